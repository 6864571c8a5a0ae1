#include "tools/duvell/sort.h"

#include <algorithm>
#include <array>

#include "tools/duvell/collating_order.h"

// The keys are mostly told apart by a few leading weights, and reading a
// key costs a cache miss on its record.  So the entries are sorted on their
// first eight weights alone, by a radix sort, most significant weight first
// and in place (it needs no second array); then each run that agrees in all
// eight, its records fetched ahead, on the weights that follow, and by the
// whole keys where every weight agrees.

namespace {

using store::SortEntry;

constexpr size_t small_range = 64;
constexpr size_t digit_count = 128;  // every weight is below 128
static_assert(collating_order::weight_of_0x80 < digit_count);

unsigned digit(const SortEntry &entry, size_t position) {
  return entry.leading_weights >> (8 * (collating_order::weights_per_word - 1 - position)) & 0xff;
}

bool weights_before(const SortEntry &a, const SortEntry &b) {
  return a.leading_weights < b.leading_weights;
}

// The range agrees in the weights before `position`.
void sort_by_weights(SortEntry *first, SortEntry *last, size_t position) {
  auto size = static_cast<size_t>(last - first);
  if (size <= small_range) return std::sort(first, last, weights_before);
  std::array<size_t, digit_count> counts;
  for (;; ++position) {
    if (position == collating_order::weights_per_word) return;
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

bool keys_before(const SortEntry &a, const SortEntry &b) {
  return collating_order::compare_keys(store::key_of(a.record), store::key_of(b.record)) < 0;
}

template <typename Sort>
void for_each_run(SortEntry *first, SortEntry *last, Sort sort_run) {
  while (first != last) {
    SortEntry *run_end = first + 1;
    while (run_end != last && run_end->leading_weights == first->leading_weights) ++run_end;
    if (run_end - first > 1) sort_run(first, run_end);
    first = run_end;
  }
}

// A run whose texts agree in the weights of their first `offset` bytes is
// sorted on the weights of the next eight, kept in the entries' own field
// from now on, and so on until the texts end; keys equal in every weight
// are compared.
void sort_run(SortEntry *first, SortEntry *last, size_t offset) {
  size_t longest = 0;
  for (SortEntry *entry = first; entry != last; ++entry) {
    std::string_view key = store::key_of(entry->record);
    longest = std::max(longest, key.size() - 3);
    entry->leading_weights = collating_order::weight_word(key, offset);
  }
  if (longest <= offset) return std::sort(first, last, keys_before);
  std::sort(first, last, weights_before);
  for_each_run(first, last, [offset](SortEntry *run, SortEntry *run_end) {
    sort_run(run, run_end, offset + collating_order::weights_per_word);
  });
}

// How far ahead of the sorting the records of tied entries are fetched.
constexpr size_t fetch_distance = 16;

void sort_runs(std::span<SortEntry> entries) {
  auto tied = [entries](size_t i) {
    return (i > 0 && entries[i - 1].leading_weights == entries[i].leading_weights) ||
           (i + 1 < entries.size() && entries[i + 1].leading_weights == entries[i].leading_weights);
  };
  size_t fetched = 0;
  auto fetch_until = [&](size_t end) {
    for (; fetched < std::min(end, entries.size()); ++fetched)
      if (tied(fetched)) store::prefetch_record(entries[fetched].record, store::usual_key_size);
  };
  fetch_until(fetch_distance);
  for_each_run(entries.data(), entries.data() + entries.size(),
               [&](SortEntry *run, SortEntry *run_end) {
                 fetch_until(static_cast<size_t>(run_end - entries.data()) + fetch_distance);
                 sort_run(run, run_end, collating_order::weights_per_word);
               });
}

}  // namespace

void sort_entries(std::span<SortEntry> entries) {
  for (SortEntry &entry : entries)
    entry.leading_weights = collating_order::weight_word(store::key_of(entry.record), 0);
  if (entries.empty()) return;
  sort_by_weights(entries.data(), entries.data() + entries.size(), 0);
  sort_runs(entries);
}
