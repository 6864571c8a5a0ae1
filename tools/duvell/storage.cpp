#include "tools/duvell/storage.h"

#include <sys/mman.h>

#include <array>
#include <cstdlib>

#include "tools/duvell/exits.h"

namespace store {
namespace {

// ---------------------------------------------------------------------------
// Block arenas
//
// The string and piece blocks are carved from 4 MiB arenas, aligned and
// marked for huge pages: a large run touches tens of megabytes, and faulting
// them in 4 KiB pages costs as much time as everything else together.  Each
// arena links to the one before, so everything stays reachable.

constexpr size_t arena_size = size_t{4} << 20;
constexpr size_t huge_page_size = size_t{2} << 20;
constexpr size_t arena_header = 16;

void *arena_chain = nullptr;
char *arena_free = nullptr;
char *arena_end = nullptr;

// Null when memory is exhausted.
void *new_block(size_t size) {
  size = (size + 15) & ~size_t{15};
  if (arena_free == nullptr || static_cast<size_t>(arena_end - arena_free) < size) {
    auto *arena = static_cast<char *>(std::aligned_alloc(huge_page_size, arena_size));
    if (arena == nullptr) return nullptr;
    madvise(arena, arena_size, MADV_HUGEPAGE);  // a hint; without it, small pages
    std::memcpy(arena, &arena_chain, sizeof arena_chain);
    arena_chain = arena;
    arena_free = arena + arena_header;
    arena_end = arena + arena_size;
  }
  void *block = arena_free;
  arena_free += size;
  return block;
}

// ---------------------------------------------------------------------------
// Strings: packed into blocks, each after its length and before a NUL.

constexpr size_t string_block_size = max_string_length + 1;
constexpr size_t length_prefix = sizeof(uint16_t);

struct StringBlock {
  char bytes[string_block_size + length_prefix];
};

char *string_free = nullptr;
char *string_end = nullptr;

// ---------------------------------------------------------------------------
// Pieces: packed byte by byte into blocks.

constexpr size_t piece_block_size = 8192;
static_assert(sizeof(RefPiece) + max_piece_length <= piece_block_size);

char *piece_free = nullptr;
char *piece_end = nullptr;

// ---------------------------------------------------------------------------
// Merging
//
// The first entry of a key is kept, in a dense array in reading order, and a
// later one gives its pieces to it.  A chained hash table finds the kept
// entry of a key.  Its buckets hold the entry's index plus one (0: none) and
// the entries link on within their bucket; doubling splits each bucket in
// place, so the table costs 4 to 8 bytes per distinct key besides the link
// in each entry, with no second table while it grows.

MergedEntry *entries = nullptr;
size_t entry_count = 0;
size_t entry_capacity = 0;
uint32_t *buckets = nullptr;
size_t bucket_count = 0;
constexpr size_t initial_count = 1024;

// Mixes the key in eight bytes at a time; the table takes the low bits.
uint64_t hash_key(std::string_view key) {
  constexpr uint64_t multiplier = 0x9e3779b97f4a7c15;
  uint64_t hash = key.size();
  uint64_t word;
  for (; key.size() >= sizeof word; key.remove_prefix(sizeof word)) {
    std::memcpy(&word, key.data(), sizeof word);
    hash = (hash ^ word) * multiplier;
    hash ^= hash >> 29;
  }
  word = 0;
  std::memcpy(&word, key.data(), key.size());
  hash = (hash ^ word) * multiplier;
  return hash ^ hash >> 32;
}

// Large blocks come from realloc, which moves their pages rather than copy
// them, so that growing costs no second copy.
template <typename T>
T *reallocate(T *block, size_t count) {
  auto *grown = static_cast<T *>(std::realloc(block, count * sizeof(T)));
  if (grown == nullptr) no_room_for_nodes();
  return grown;
}

// An entry of bucket b stays there or moves to b plus the old count, as the
// next bit of its hash says.  Each chain keeps its order.
void double_buckets() {
  size_t old_count = bucket_count;
  bucket_count = old_count == 0 ? initial_count : 2 * old_count;
  buckets = reallocate(buckets, bucket_count);
  if (old_count == 0) {
    std::memset(buckets, 0, bucket_count * sizeof *buckets);
    return;
  }
  for (size_t b = 0; b < old_count; ++b) {
    uint32_t *low_end = &buckets[b];
    uint32_t *high_end = &buckets[b + old_count];
    for (uint32_t next = *low_end; next != 0;) {
      MergedEntry &entry = entries[next - 1];
      uint32_t *&end = (entry.link.hash & old_count) != 0 ? high_end : low_end;
      *end = next;
      end = &entry.link.next;
      next = entry.link.next;
    }
    *low_end = 0;
    *high_end = 0;
  }
}

// The pieces of a later entry go in front of the kept entry's, as the
// chains run newest first.
void merge_entry(std::string_view key, uint64_t hash, RefPiece *newest_piece) {
  if (buckets == nullptr) double_buckets();
  uint32_t short_hash = static_cast<uint32_t>(hash);
  for (uint32_t next = buckets[hash & (bucket_count - 1)]; next != 0;) {
    MergedEntry &entry = entries[next - 1];
    if (entry.link.hash == short_hash && text_of(entry.key) == key) {
      RefPiece *oldest = newest_piece;
      while (oldest->next != nullptr) oldest = oldest->next;
      oldest->next = entry.newest_piece;
      entry.newest_piece = newest_piece;
      return;
    }
    next = entry.link.next;
  }
  if (entry_count == entry_capacity) {
    entry_capacity = entry_capacity == 0 ? initial_count : 2 * entry_capacity;
    if (entry_capacity > UINT32_MAX) no_room_for_nodes();
    entries = reallocate(entries, entry_capacity);
  }
  if (entry_count == bucket_count) double_buckets();
  uint32_t &bucket = buckets[hash & (bucket_count - 1)];
  MergedEntry &entry = entries[entry_count++];
  entry.key = store_string(key);
  entry.newest_piece = newest_piece;
  entry.link = BucketLink{bucket, short_hash};
  bucket = static_cast<uint32_t>(entry_count);
}

// Entries wait a little before they are merged: a lookup misses the cache on
// its bucket, then on the entry kept there, each miss waiting for the one
// before.  So an entry's bucket is fetched as it arrives and the entry the
// bucket names `lookahead` entries later, and the misses of many lookups
// overlap.  (A fetch made before the table changes is wasted, not wrong.)
struct WaitingEntry {
  uint64_t hash;
  RefPiece *newest_piece;
  uint8_t length;
  std::array<char, max_key_length> key;
};

constexpr size_t lookahead = 8;
std::array<WaitingEntry, 2 * lookahead> waiting;  // entry number n at n % size
size_t arrived = 0;
size_t merged = 0;

void merge_oldest_waiting() {
  const WaitingEntry &oldest = waiting[merged++ % waiting.size()];
  merge_entry({oldest.key.data(), oldest.length}, oldest.hash, oldest.newest_piece);
}

}  // namespace

StoredString store_string(std::string_view text) {
  size_t need = length_prefix + text.size() + 1;
  // The string goes into the current block only if a byte stays free after it.
  if (string_free == nullptr || static_cast<size_t>(string_end - string_free) <= need) {
    auto *block = static_cast<StringBlock *>(new_block(sizeof(StringBlock)));
    if (block == nullptr) no_room_for_strings();
    string_free = block->bytes;
    string_end = block->bytes + sizeof block->bytes;
  }
  uint16_t length = static_cast<uint16_t>(text.size());
  std::memcpy(string_free, &length, length_prefix);
  char *copy = string_free + length_prefix;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  string_free = copy + text.size() + 1;
  return copy;
}

RefPiece *new_piece(uint32_t program, RefPiece *before, std::string_view text) {
  size_t need = sizeof(RefPiece) + text.size();
  if (piece_free == nullptr || static_cast<size_t>(piece_end - piece_free) < need) {
    piece_free = static_cast<char *>(new_block(piece_block_size));
    if (piece_free == nullptr) no_room_for_nodes();
    piece_end = piece_free + piece_block_size;
  }
  auto *piece = reinterpret_cast<RefPiece *>(piece_free);
  piece_free += need;
  *piece = RefPiece{before, program, static_cast<uint8_t>(text.size())};
  std::memcpy(piece + 1, text.data(), text.size());
  return piece;
}

void add_entry(std::string_view key, RefPiece *newest_piece) {
  if (arrived - merged == waiting.size()) merge_oldest_waiting();
  uint64_t hash = hash_key(key);
  WaitingEntry &newest = waiting[arrived++ % waiting.size()];
  newest.hash = hash;
  newest.newest_piece = newest_piece;
  newest.length = static_cast<uint8_t>(key.size());
  std::memcpy(newest.key.data(), key.data(), key.size());
  if (buckets == nullptr) return;
  __builtin_prefetch(&buckets[hash & (bucket_count - 1)]);
  if (arrived - merged > lookahead) {
    const WaitingEntry &middle = waiting[(arrived - lookahead) % waiting.size()];
    uint32_t first = buckets[middle.hash & (bucket_count - 1)];
    if (first != 0) __builtin_prefetch(&entries[first - 1]);
  }
}

std::span<MergedEntry> finish_merging() {
  while (merged < arrived) merge_oldest_waiting();
  std::free(buckets);
  buckets = nullptr;
  return {entries, entry_count};
}

}  // namespace store
