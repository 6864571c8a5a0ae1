#include "tools/duvell/sort.h"

#include <algorithm>
#include <array>

#include "tools/duvell/collating_order.h"

// The keys are mostly told apart by a few leading weights, and comparing
// two keys costs a cache miss on each record.  So the entries are sorted on
// their leading weights alone, by a radix sort, most significant weight
// first and in place (it needs no second array); then the runs that agree
// in all of them are sorted by their keys, with the records fetched ahead.

namespace {

using store::SortEntry;

constexpr size_t small_range = 32;
constexpr size_t digit_count = 128;  // every weight is below 128
static_assert(collating_order::weight_of_0x80 < digit_count);

unsigned digit(const SortEntry &entry, size_t position) {
  return entry.leading_weights >> (8 * (collating_order::leading_count - 1 - position)) & 0xff;
}

bool weights_before(const SortEntry &a, const SortEntry &b) { return a.leading_weights < b.leading_weights; }

// The range agrees in the weights before `position`.
void sort_by_weights(SortEntry *first, SortEntry *last, size_t position) {
  auto size = static_cast<size_t>(last - first);
  if (size <= small_range) return std::sort(first, last, weights_before);
  std::array<size_t, digit_count> counts;
  for (;; ++position) {
    if (position == collating_order::leading_count) return;
    counts.fill(0);
    for (SortEntry *entry = first; entry != last; ++entry) ++counts[digit(*entry, position)];
    if (counts[digit(*first, position)] != size) break;
  }
  // Each entry is swapped straight into its digit's part of the range.
  std::array<SortEntry *, digit_count> next_free, part_end;
  SortEntry *start = first;
  for (size_t d = 0; d < digit_count; ++d) {
    next_free[d] = start;
    start += counts[d];
    part_end[d] = start;
  }
  for (size_t d = 0; d < digit_count; ++d) {
    while (next_free[d] != part_end[d]) {
      SortEntry moving = *next_free[d];
      for (unsigned home = digit(moving, position); home != d; home = digit(moving, position))
        std::swap(moving, *next_free[home]++);
      *next_free[d]++ = moving;
    }
  }
  SortEntry *part = first;
  for (size_t d = 0; d < digit_count; ++d) {
    if (counts[d] > 1) sort_by_weights(part, part + counts[d], position + 1);
    part += counts[d];
  }
}

// How far ahead of the sorting the records of tied entries are fetched.
constexpr size_t fetch_distance = 16;

bool tied(std::span<const SortEntry> entries, size_t i) {
  return (i > 0 && entries[i - 1].leading_weights == entries[i].leading_weights) ||
         (i + 1 < entries.size() && entries[i + 1].leading_weights == entries[i].leading_weights);
}

void sort_ties_by_keys(std::span<SortEntry> entries) {
  for (size_t i = 0; i < std::min(fetch_distance, entries.size()); ++i)
    if (tied(entries, i)) store::prefetch_record(entries[i].record);
  for (size_t i = 0; i < entries.size();) {
    size_t run_end = i + 1;
    while (run_end < entries.size() && entries[run_end].leading_weights == entries[i].leading_weights) ++run_end;
    for (size_t ahead = i + fetch_distance; ahead < std::min(run_end + fetch_distance, entries.size()); ++ahead)
      if (tied(entries, ahead)) store::prefetch_record(entries[ahead].record);
    std::sort(entries.begin() + i, entries.begin() + run_end, [](const SortEntry &a, const SortEntry &b) {
      return collating_order::compare_keys(store::key_of(a.record), store::key_of(b.record)) < 0;
    });
    i = run_end;
  }
}

}  // namespace

void sort_entries(std::span<SortEntry> entries) {
  for (SortEntry &entry : entries) entry.leading_weights = collating_order::leading_weights(store::key_of(entry.record));
  if (entries.empty()) return;
  sort_by_weights(entries.data(), entries.data() + entries.size(), 0);
  sort_ties_by_keys(entries);
}
