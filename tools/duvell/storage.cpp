#include "tools/duvell/storage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tools/duvell/exits.h"

namespace store {

std::array<char *, max_arenas> arenas;

namespace {

// ---------------------------------------------------------------------------
// Arenas
//
// Aligned and marked for huge pages: a large run touches tens of megabytes,
// and faulting them in 4 KiB pages costs as much time as everything else
// together.  Records and pieces are packed one after the other, each
// rounded up to whole units, so that a 32-bit reference reaches 16 GiB.

constexpr size_t arena_size = unit << units_per_arena_bits;
constexpr size_t huge_page_size = size_t{2} << 20;

size_t arena_count = 0;
uint64_t free_unit = 0;  // as a reference, past the end of the arenas while there are none
uint64_t end_unit = 0;

char *bytes_at(Ref ref) { return const_cast<char *>(at(ref)); }

// 0 when memory is exhausted.
Ref allocate(size_t size) {
  uint64_t units = (size + unit - 1) / unit;
  if (end_unit - free_unit < units) {
    if (arena_count == max_arenas) return 0;
    auto *arena = static_cast<char *>(std::aligned_alloc(huge_page_size, arena_size));
    if (arena == nullptr) return 0;
    madvise(arena, arena_size, MADV_HUGEPAGE);  // a hint; without it, small pages
    arenas[arena_count] = arena;
    free_unit = uint64_t{arena_count} << units_per_arena_bits;
    end_unit = free_unit + (uint64_t{1} << units_per_arena_bits);
    if (free_unit == 0) free_unit = 1;  // so that reference 0 names nothing
    ++arena_count;
  }
  auto ref = static_cast<Ref>(free_unit);
  free_unit += units;
  return ref;
}

Ref ref_at(const char *bytes) {
  Ref ref;
  std::memcpy(&ref, bytes, sizeof ref);
  return ref;
}

void set_ref(Ref place, Ref ref) { std::memcpy(bytes_at(place), &ref, sizeof ref); }

// Program numbers take one byte below 128, seven bits to a byte.
size_t number_size(uint32_t number) {
  size_t size = 1;
  for (; number >= 0x80; number >>= 7) ++size;
  return size;
}

char *put_number(char *to, uint32_t number) {
  for (; number >= 0x80; number >>= 7) *to++ = static_cast<char>(number | 0x80);
  *to++ = static_cast<char>(number);
  return to;
}

uint32_t take_number(const char *&from) {
  uint32_t number = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*from++);
    number |= uint32_t{byte & 0x7fu} << shift;
    if (byte < 0x80) return number;
  }
}

// ---------------------------------------------------------------------------
// Records and pieces
//
//   record: key length, with 0x80 set when the record has a chain; key;
//           program (number); first piece's length and text; and with a
//           chain, its newest piece (Ref)
//   piece:  the piece before it (Ref, 0 at the chain's oldest);
//           length, with 0x80 set when the piece begins an entry; then
//           that entry's program (number); text
//
// Most keys of a large run have only their first piece, so that a record
// has room for a chain only when it needs one: a record that gains one
// later is copied with the room, and its first copy left unused.

constexpr unsigned has_chain = 0x80;
constexpr unsigned begins_entry = 0x80;
static_assert(max_key_length < has_chain && max_piece_length < begins_entry);

struct Record {
  std::string_view key;
  uint32_t program;
  std::string_view first_piece;
  const char *chain;  // where the newest piece's reference lies; null without a chain
};

Record decode_record(Ref ref) {
  const char *bytes = at(ref);
  auto flags = static_cast<unsigned char>(*bytes);
  Record record;
  record.key = key_of(ref);
  bytes += 1 + record.key.size();
  record.program = take_number(bytes);
  auto length = static_cast<unsigned char>(*bytes++);
  record.first_piece = {bytes, length};
  record.chain = (flags & has_chain) != 0 ? bytes + length : nullptr;
  return record;
}

Ref new_record(std::string_view key, uint32_t program, std::string_view first_piece,
               bool with_chain, Ref newest_piece) {
  size_t chain_size = with_chain ? sizeof newest_piece : 0;
  Ref ref = allocate(1 + key.size() + number_size(program) + 1 + first_piece.size() + chain_size);
  if (ref == 0) no_room_for_nodes();
  char *to = bytes_at(ref);
  *to++ = static_cast<char>(key.size() | (with_chain ? has_chain : 0));
  to = static_cast<char *>(std::memcpy(to, key.data(), key.size())) + key.size();
  to = put_number(to, program);
  *to++ = static_cast<char>(first_piece.size());
  to = static_cast<char *>(std::memcpy(to, first_piece.data(), first_piece.size())) +
       first_piece.size();
  std::memcpy(to, &newest_piece, chain_size);
  return ref;
}

// `program` 0: the piece continues the entry of the piece before.
Ref new_piece(Ref before, uint32_t program, std::string_view text) {
  size_t program_size = program != 0 ? number_size(program) : 0;
  Ref ref = allocate(sizeof(Ref) + 1 + program_size + text.size());
  if (ref == 0) no_room_for_nodes();
  char *to = bytes_at(ref);
  std::memcpy(to, &before, sizeof before);
  to += sizeof before;
  *to++ = static_cast<char>(text.size() | (program != 0 ? begins_entry : 0));
  if (program != 0) to = put_number(to, program);
  std::memcpy(to, text.data(), text.size());
  return ref;
}

// ---------------------------------------------------------------------------
// Merging
//
// The first entry of a key makes its record; a later one only adds its
// pieces.  A chained hash table finds a key's record: its buckets hold the
// index plus one (0: none) of an entry of a dense array, in reading order,
// that names the record and the next entry of its bucket.  The hashes are
// not kept: when the table doubles, every key is hashed again, which costs
// less time than keeping them, 4 bytes a key, costs memory.

struct TableEntry {
  Ref record;
  uint32_t next;  // index plus one; 0 ends the chain
};

TableEntry *entries = nullptr;
size_t entry_count = 0;
size_t entry_capacity = 0;
uint32_t *buckets = nullptr;
size_t bucket_count = 0;
constexpr size_t initial_count = 1024;

// Mixes the key in eight bytes at a time, the last eight overlapping the
// ones before (a key has at least four bytes: code, "{" and "}"); the table
// takes the low bits.
uint64_t hash_key(std::string_view key) {
  constexpr uint64_t multiplier = 0x9e3779b97f4a7c15;
  uint64_t hash = key.size();
  uint64_t word;
  if (key.size() < sizeof word) {
    uint32_t first, last;
    std::memcpy(&first, key.data(), sizeof first);
    std::memcpy(&last, key.data() + key.size() - sizeof last, sizeof last);
    word = uint64_t{first} << 32 | last;
  } else {
    for (; key.size() > sizeof word; key.remove_prefix(sizeof word)) {
      std::memcpy(&word, key.data(), sizeof word);
      hash = (hash ^ word) * multiplier;
      hash ^= hash >> 29;
    }
    std::memcpy(&word, key.data() + key.size() - sizeof word, sizeof word);
  }
  hash = (hash ^ word) * multiplier;
  return hash ^ hash >> 32;
}

uint32_t *bucket_of(uint64_t hash) { return &buckets[hash & (bucket_count - 1)]; }

// Every entry is linked again; the hashes are made `rehash_ahead` entries
// before, so that the bucket is fetched by the time it is needed.
constexpr size_t rehash_ahead = 16;

void grow_buckets(size_t count) {
  bucket_count = count;
  std::free(buckets);
  buckets = static_cast<uint32_t *>(std::calloc(bucket_count, sizeof *buckets));
  if (buckets == nullptr) no_room_for_nodes();
  std::array<uint32_t *, rehash_ahead> ahead;
  for (size_t i = 0; i < entry_count + rehash_ahead; ++i) {
    if (i >= rehash_ahead) {
      uint32_t *bucket = ahead[i % rehash_ahead];
      entries[i - rehash_ahead].next = *bucket;
      *bucket = static_cast<uint32_t>(i - rehash_ahead + 1);
    }
    if (i < entry_count) {
      ahead[i % rehash_ahead] = bucket_of(hash_key(key_of(entries[i].record)));
      __builtin_prefetch(ahead[i % rehash_ahead]);
    }
  }
}

// Large blocks come from realloc, which moves their pages rather than copy
// them, so that growing costs no second copy.
void *reallocate(void *block, size_t size) {
  void *grown = std::realloc(block, size);
  if (grown == nullptr) no_room_for_nodes();
  return grown;
}

// An entry between begin_entry and merging.
struct WaitingEntry {
  uint64_t hash;
  uint32_t program;
  Ref newest_further;  // its pieces after the first read, newest first
  Ref oldest_further;
  uint8_t key_length;
  uint8_t first_piece_length;
  std::array<char, max_key_length> key;
  std::array<char, max_piece_length> first_piece;
};

// The later entry's pieces go in front of the record's chain.
void add_pieces(Ref &record, const WaitingEntry &entry) {
  Record found = decode_record(record);
  if (found.chain == nullptr) {
    record = new_record(found.key, found.program, found.first_piece, true, 0);
    found = decode_record(record);
  }
  auto *chain = const_cast<char *>(found.chain);
  Ref older = ref_at(chain);
  Ref first = new_piece(older, entry.program, {entry.first_piece.data(), entry.first_piece_length});
  if (entry.oldest_further != 0) set_ref(entry.oldest_further, first);
  Ref newest = entry.newest_further != 0 ? entry.newest_further : first;
  std::memcpy(chain, &newest, sizeof newest);
}

void merge_entry(const WaitingEntry &entry) {
  std::string_view key(entry.key.data(), entry.key_length);
  if (buckets == nullptr) grow_buckets(initial_count);
  for (uint32_t next = *bucket_of(entry.hash); next != 0; next = entries[next - 1].next) {
    Ref &record = entries[next - 1].record;
    if (key_of(record) == key) return add_pieces(record, entry);
  }
  if (entry_count == entry_capacity) {
    entry_capacity = entry_capacity == 0 ? initial_count : 2 * entry_capacity;
    if (entry_capacity >= UINT32_MAX) no_room_for_nodes();
    entries = static_cast<TableEntry *>(reallocate(entries, entry_capacity * sizeof *entries));
  }
  Ref record = new_record(key, entry.program, {entry.first_piece.data(), entry.first_piece_length},
                          entry.newest_further != 0, entry.newest_further);
  entries[entry_count++] = TableEntry{record, 0};
  if (entry_count > bucket_count) {
    grow_buckets(2 * bucket_count);  // which links the new entry too
    return;
  }
  uint32_t *bucket = bucket_of(entry.hash);
  entries[entry_count - 1].next = *bucket;
  *bucket = static_cast<uint32_t>(entry_count);
}

// Entries wait a little before they are merged: a lookup misses the cache on
// its bucket, then on each table entry of the bucket's chain and on its
// record, each miss waiting for the one before.  So each step is fetched
// `lookahead` entries after the one before, as far as the second table
// entry of a chain (a third is rare), and the misses of many lookups
// overlap.  (A fetch made before the table changes is wasted, not wrong.)
constexpr size_t lookahead = 4;
constexpr size_t steps_fetched = 4;
std::array<WaitingEntry, steps_fetched * lookahead> waiting;  // entry number n at n % size
size_t arrived = 0;
size_t merged = 0;

WaitingEntry &entry_number(size_t n) { return waiting[n % waiting.size()]; }

// The nth table entry of the chain of the entry that arrived `age` entries
// ago, or null; its lines were fetched at the steps before.
const TableEntry *chain_member(size_t age, size_t n) {
  uint32_t next = *bucket_of(entry_number(arrived - 1 - age).hash);
  for (; next != 0 && n > 0; --n) next = entries[next - 1].next;
  return next != 0 ? &entries[next - 1] : nullptr;
}

}  // namespace

std::string_view store_string(std::string_view string) {
  Ref ref = allocate(string.size());
  if (ref == 0) no_room_for_strings();
  return {static_cast<char *>(std::memcpy(bytes_at(ref), string.data(), string.size())),
          string.size()};
}

void expect_keys(size_t count) {
  size_t wanted = std::max(bucket_count, initial_count);
  while (wanted < entry_count + count) wanted *= 2;
  if (wanted > bucket_count) grow_buckets(wanted);
}

std::string_view begin_entry(std::string_view key, uint32_t program, std::string_view first_piece) {
  if (arrived - merged == waiting.size()) merge_entry(entry_number(merged++));
  WaitingEntry &entry = entry_number(arrived);
  entry.hash = hash_key(key);
  entry.program = program;
  entry.newest_further = 0;
  entry.oldest_further = 0;
  entry.key_length = static_cast<uint8_t>(key.size());
  entry.first_piece_length = static_cast<uint8_t>(first_piece.size());
  std::memcpy(entry.key.data(), key.data(), key.size());
  std::memcpy(entry.first_piece.data(), first_piece.data(), first_piece.size());
  return {entry.key.data(), key.size()};
}

void continue_entry(std::string_view piece) {
  WaitingEntry &entry = entry_number(arrived);
  entry.newest_further = new_piece(entry.newest_further, 0, piece);
  if (entry.oldest_further == 0) entry.oldest_further = entry.newest_further;
}

void end_entry() {
  ++arrived;
  if (buckets == nullptr) return;
  size_t waiting_count = arrived - merged;
  __builtin_prefetch(bucket_of(entry_number(arrived - 1).hash));
  if (waiting_count > lookahead) {
    if (const TableEntry *first = chain_member(lookahead, 0)) __builtin_prefetch(first);
  }
  if (waiting_count > 2 * lookahead) {
    if (const TableEntry *first = chain_member(2 * lookahead, 0)) {
      prefetch_record(first->record, usual_key_size);
      if (first->next != 0) __builtin_prefetch(&entries[first->next - 1]);
    }
  }
  if (waiting_count > 3 * lookahead) {
    if (const TableEntry *second = chain_member(3 * lookahead, 1))
      prefetch_record(second->record, usual_key_size);
  }
}

std::span<SortEntry> finish_merging() {
  while (merged < arrived) merge_entry(entry_number(merged++));
  std::free(buckets);
  buckets = nullptr;
  // Each table entry widens in place to a sort entry, from the last on.
  if (entry_count * sizeof(SortEntry) > entry_capacity * sizeof(TableEntry))
    entries = static_cast<TableEntry *>(reallocate(entries, entry_count * sizeof(SortEntry)));
  auto *bytes = reinterpret_cast<char *>(entries);
  for (size_t i = entry_count; i-- > 0;) {
    SortEntry widened{0, ref_at(bytes + i * sizeof(TableEntry))};
    std::memcpy(bytes + i * sizeof(SortEntry), &widened, sizeof widened);
  }
  return {reinterpret_cast<SortEntry *>(bytes), entry_count};
}

Piece first_piece(Ref ref) {
  Record record = decode_record(ref);
  Ref newer = 0;
  for (Ref piece = record.chain != nullptr ? ref_at(record.chain) : 0; piece != 0;) {
    Ref older = ref_at(at(piece));
    set_ref(piece, newer);
    newer = piece;
    piece = older;
  }
  return {record.first_piece, record.program, newer};
}

Piece piece_at(Ref piece) {
  const char *bytes = at(piece);
  Ref next = ref_at(bytes);
  bytes += sizeof next;
  auto length = static_cast<unsigned char>(*bytes++);
  uint32_t program = 0;
  if ((length & begins_entry) != 0) {
    length &= ~begins_entry;
    program = take_number(bytes);
  }
  return {{bytes, length}, program, next};
}

}  // namespace store
