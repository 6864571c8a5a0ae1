// duvell: merge the index files of several literate programs into one
// master index, written as macro source for the macro file "ctduvellmac".
//
// Every argument names a program's macro source.  Its title comes from the
// first line that begins with "\def\title{"; its index file is the argument
// with the last three characters replaced by "idx", and holds entries
//   \I<type code>{<entry text>}, <references>.
// whose references may run on over further lines up to the period.  All
// entries are collected, sorted in a collating order of our own (entries of
// equal key merged, their reference groups in reading order) and written to
// standard output.

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/util/util.h"

namespace {

enum ExitStatus {
  exit_ok = 0,
  exit_no_room_for_nodes = 254,
  exit_no_room_for_strings = 255,
};

// One read takes at most 99 bytes of a line, the newline included when it
// fits; a longer line arrives as several reads, each handled on its own.
constexpr size_t read_size = 100;
constexpr size_t max_read = read_size - 1;
constexpr std::string_view title_tag = "\\def\\title{";
constexpr size_t max_title = max_read - title_tag.size();  // 88
constexpr size_t max_key = max_read - 2;                   // code, "{", text: 97

constexpr size_t string_block_size = 8192;
constexpr size_t max_string = string_block_size - 1;
constexpr size_t records_per_block = 340;

// ---------------------------------------------------------------------------
// Collating order

// Every character that has a place in the order, lowest first.  "}" closes
// every entry text, so a text sorts before its extensions; upper-case letters
// share the weights of their lower-case forms.
constexpr std::string_view collating_sequence =
    "} "
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^`{|~_abcdefghijklmnopqrstuvwxyz0123456789";
static_assert(collating_sequence.size() == 100);

constexpr unsigned char weight_of_0x80 = 101;

constexpr std::array<unsigned char, 256> make_weight_table() {
  std::array<unsigned char, 256> weights{};  // NUL, DEL and 0x81-0xFF stay 0
  for (size_t i = 0; i < collating_sequence.size(); ++i)
    weights[static_cast<unsigned char>(collating_sequence[i])] = static_cast<unsigned char>(i + 1);
  weights[0x80] = weight_of_0x80;
  for (int c = 'A'; c <= 'Z'; ++c) weights[c] = weights[c - 'A' + 'a'];
  return weights;
}

constexpr std::array<unsigned char, 256> weight_table = make_weight_table();
static_assert(weight_table['}'] == 1 && weight_table[' '] == 2 && weight_table['_'] == 64);
static_assert(weight_table['a'] == 65 && weight_table['Z'] == 90 && weight_table['9'] == 100);

// ---------------------------------------------------------------------------
// Diagnostics

// Standard error is fully buffered and flushed after each message, so that a
// message goes out in one piece.
std::array<char, 4096> error_buffer;

template <typename... Parts>
void say(const Parts &...parts) {
  auto put = [](std::string_view part) { fwrite_unlocked(part.data(), 1, part.size(), stderr); };
  (put(std::string_view(parts)), ...);
  std::fflush(stderr);
}

// The first `limit` bytes of a read, as "%.20s" would show them (but keeping
// any NUL byte, which is an ordinary character here).
std::string_view clip(std::string_view text, size_t limit) { return text.substr(0, limit); }

// ---------------------------------------------------------------------------
// Block arenas
//
// The string and record blocks are carved from 4 MiB arenas, aligned and
// marked for huge pages: a large run touches tens of megabytes, and faulting
// them in 4 KiB pages costs as much time as everything else together.  Each
// arena links to the one before, so everything stays reachable.

constexpr size_t arena_size = size_t{4} << 20;
constexpr size_t huge_page_size = size_t{2} << 20;
constexpr size_t arena_header = 16;

void *arena_chain = nullptr;
char *arena_free = nullptr;
char *arena_end = nullptr;

// A block of `size` bytes, or null when memory is exhausted.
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
// String store
//
// Strings are copied into blocks and never freed or moved.  A saved string
// is preceded by its length in two bytes and followed by a NUL, so that a
// NUL byte read from a file is kept like any other character.

constexpr size_t length_prefix = 2;

struct StringBlock {
  char bytes[string_block_size + length_prefix];
};

char *string_free = nullptr;
char *string_end = nullptr;

using Saved = const char *;

std::string_view saved(Saved s) {
  uint16_t length;
  std::memcpy(&length, s - length_prefix, length_prefix);
  return {s, length};
}

Saved save_string(std::string_view text) {
  if (text.size() > max_string) {
    say("duvell: Huge string `", clip(text, 20), "...' will be truncated!\n");
    text = text.substr(0, max_string);
  }
  size_t need = length_prefix + text.size() + 1;
  // The string goes into the current block only if a byte stays free after it.
  if (string_free == nullptr || static_cast<size_t>(string_end - string_free) <= need) {
    auto *block = static_cast<StringBlock *>(new_block(sizeof(StringBlock)));
    if (block == nullptr)
      util::fail(exit_no_room_for_strings, "duvell: Not enough room for strings!\n");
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

// ---------------------------------------------------------------------------
// Record store

// One piece of an entry's references: what one read contributed.
struct RefNode {
  Saved title;    // the program's title on an entry's first piece, else null
  Saved text;
  RefNode *next;  // the piece read before this one; null on the first
};

struct IndexEntry {
  Saved key;      // type code, "{", entry text, closing "}"
  RefNode *refs;  // the most recently read piece
  IndexEntry *next;
};

union Record {
  RefNode ref;
  IndexEntry entry;
};
static_assert(sizeof(RefNode) == sizeof(IndexEntry));

struct RecordBlock {
  Record records[records_per_block];
};

Record *record_free = nullptr;
Record *record_end = nullptr;

// Each record is zeroed as it is handed out rather than the whole block when
// it is obtained: the same result, without a second pass over the memory.
Record *new_node() {
  if (record_free == record_end) {
    auto *block = static_cast<RecordBlock *>(new_block(sizeof(RecordBlock)));
    if (block == nullptr)
      util::fail(exit_no_room_for_nodes, "duvell: Not enough room for nodes!\n");
    record_free = block->records;
    record_end = block->records + records_per_block;
  }
  Record *record = record_free++;
  record->entry = IndexEntry{nullptr, nullptr, nullptr};
  return record;
}

RefNode *new_piece(Saved title, RefNode *before) {
  RefNode *piece = &new_node()->ref;
  piece->title = title;
  piece->next = before;
  return piece;
}

// ---------------------------------------------------------------------------
// Master list

// The head record holds no entry; its `next` is the first entry read.
IndexEntry head{nullptr, nullptr, nullptr};
IndexEntry *tail = &head;

// ---------------------------------------------------------------------------
// Reading

// The file being read, a line piece of at most 99 bytes at a time; a piece
// not seen in place is copied to line_buffer.
util::InputBuffer reader;
std::array<char, read_size> line_buffer;
std::array<char, max_title + 1> title_buffer;
std::array<char, max_key + 1> key_buffer;

// A directory opens as a stream but cannot be read: it counts as a file that
// cannot be opened.
FILE *open_for_reading(const char *name) {
  FILE *file = std::fopen(name, "r");
  struct stat status;
  if (file != nullptr && fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fclose(file);
    file = nullptr;
  }
  if (file == nullptr) say("duvell: Couldn't open file ", name, " for reading!\n");
  return file;
}

// A read error is not taken for the end of the file: it is reported, and the
// argument is given up as if the file could not be opened.
bool read_failed(const char *name) {
  if (reader.error) say("duvell: Couldn't read file ", name, "!\n");
  return reader.error != 0;
}

// The title is what follows "\def\title{" on the first read that begins with
// it, up to its first "}" or the end of the read (newline and all).
std::string_view scan_title(const char *name) {
  while (true) {
    std::string_view read = reader.line(max_read, line_buffer.data());
    if (read.empty()) break;
    if (!read.starts_with(title_tag)) continue;
    std::string_view title = read.substr(title_tag.size());
    title = title.substr(0, title.find('}'));
    std::memcpy(title_buffer.data(), title.data(), title.size());
    return {title_buffer.data(), title.size()};
  }
  if (!reader.error) say("duvell: (no title found in file ", name, ")\n");
  return {title_buffer.data(), 0};
}

// Parses the entry that begins with `read` (which starts with "\I"), and any
// reads its references continue on.  Returns false on an error that ends the
// reading of this index file.
bool parse_entry(std::string_view read, const char *name, Saved title) {
  if (read.size() < 5 || read[4] != '{') {
    say("duvell: missing brace in file ", name, ": `", clip(read, 20), "...'\n");
    return false;
  }
  size_t key_length = 0;
  key_buffer[key_length++] = read[2];
  key_buffer[key_length++] = read[3];
  key_buffer[key_length++] = '{';
  size_t i = 5;
  for (int depth = 1; depth > 0;) {
    if (i == read.size()) {
      say("duvell: unbalanced entry in file ", name, ": `", clip(read, 20), "...'\n");
      return false;
    }
    char c = read[i++];
    key_buffer[key_length++] = c;
    depth += c == '{' ? 1 : c == '}' ? -1 : 0;
  }
  std::string_view key(key_buffer.data(), key_length);
  if (i == read.size() || read[i] != ',') {
    say("duvell: missing comma in file ", name, ": `", clip(read, 20), "...'\n");
    return false;
  }
  if (i + 1 == read.size() || read[i + 1] != ' ') {
    say("duvell: missing space in file ", name, ": `", clip(read, 20), "...'\n");
    return false;
  }

  RefNode *piece = new_piece(title, nullptr);
  std::string_view rest = read.substr(i + 2);
  while (true) {
    // A read holds at most one newline, at its end.
    size_t stop = rest.find('.');
    bool complete = stop != rest.npos;
    if (!complete) stop = rest.size() - (rest.ends_with('\n') ? 1 : 0);
    piece->text = save_string(rest.substr(0, stop));
    if (complete) break;  // anything after the period is ignored
    piece = new_piece(nullptr, piece);
    rest = reader.line(max_read, line_buffer.data());
    if (rest.empty()) {
      if (!read_failed(name)) say("duvell: File ", name, " ended in middle of entry for ", key, "!\n");
      return false;
    }
  }
  IndexEntry *entry = &new_node()->entry;
  entry->key = save_string(key);
  entry->refs = piece;
  tail->next = entry;
  tail = entry;
  return true;
}

void parse_index_file(const char *name, Saved title) {
  while (true) {
    std::string_view read = reader.line(max_read, line_buffer.data());
    if (read.empty()) break;
    if (!read.starts_with("\\I")) {
      if (read[0] != '\n') say("duvell: couldn't deal with `", clip(read, 10), "...' in file ", name, "!\n");
      continue;
    }
    if (!parse_entry(read, name, title)) return;
  }
  read_failed(name);
}

void read_program(char *argument) {
  FILE *source = open_for_reading(argument);
  if (source == nullptr) return;
  reader.start(source);
  std::string_view title_text = scan_title(argument);
  std::fclose(source);
  if (read_failed(argument)) return;
  // Saved once and shared by all of the program's first pieces.
  Saved title = save_string(title_text);

  // The index file's name replaces the argument's last three characters.  An
  // argument shorter than that has no index file: it is reported under the
  // argument followed by "idx".
  size_t length = std::strlen(argument);
  if (length < 3) {
    say("duvell: Couldn't open file ", argument, "idx for reading!\n");
    return;
  }
  std::memcpy(argument + length - 3, "idx", 3);
  FILE *index = open_for_reading(argument);
  if (index == nullptr) return;
  reader.start(index);
  parse_index_file(argument, title);
  std::fclose(index);
}

// ---------------------------------------------------------------------------
// Sorting and merging
//
// Entries of identical key are merged first, in reading order, through a hash
// table of the entries kept so far; the survivors, whose keys all differ, are
// then sorted.  Neither step cares in what order the index files list their
// entries.

// Orders two entries by their texts (the key from its fourth byte on) in the
// collating order, then byte by byte, then by type code.  A text sorts before
// its extensions whatever bytes follow, so no byte, not even one of weight 0,
// makes the comparison look past the end of a text.  Only identical keys
// compare equal.
int compare_entries(const IndexEntry *a, const IndexEntry *b) {
  std::string_view key_a = saved(a->key);
  std::string_view key_b = saved(b->key);
  std::string_view text_a = key_a.substr(3);
  std::string_view text_b = key_b.substr(3);
  size_t common = std::min(text_a.size(), text_b.size());
  size_t i = 0;
  while (i < common && text_a[i] == text_b[i]) ++i;
  size_t first_difference = i;
  for (; i < common; ++i) {
    int difference = weight_table[static_cast<unsigned char>(text_a[i])] -
                     weight_table[static_cast<unsigned char>(text_b[i])];
    if (difference != 0) return difference;
  }
  if (text_a.size() != text_b.size()) return text_a.size() < text_b.size() ? -1 : 1;
  if (first_difference < common)
    return static_cast<unsigned char>(text_a[first_difference]) -
           static_cast<unsigned char>(text_b[first_difference]);
  if (key_a[0] != key_b[0]) return static_cast<signed char>(key_a[0]) - static_cast<signed char>(key_b[0]);
  return static_cast<signed char>(key_a[1]) - static_cast<signed char>(key_b[1]);
}

// The survivor's chain (newest first) gets the absorbed entry's pieces in
// front, so that after reversal the survivor's come first.
void absorb_refs(IndexEntry *survivor, IndexEntry *absorbed) {
  RefNode *oldest = absorbed->refs;
  while (oldest->next != nullptr) oldest = oldest->next;
  oldest->next = survivor->refs;
  survivor->refs = absorbed->refs;
}

// The weights of a text's first eight bytes as one number, the first weight
// in the highest byte and 0 past the end of the text.  Entries whose numbers
// differ sort as their numbers; equal numbers leave it to compare_entries.
uint64_t leading_weights(std::string_view text) {
  uint64_t weights = 0;
  for (size_t i = 0; i < sizeof weights; ++i)
    weights = weights << 8 | (i < text.size() ? weight_table[static_cast<unsigned char>(text[i])] : 0);
  return weights;
}

// An entry kept in the hash table, with its key's hash (a probe reads the
// key only when the hashes agree) and its leading weights (for the sort).
struct Slot {
  uint64_t hash;
  uint64_t weights;
  IndexEntry *entry;  // null in an empty slot
  Saved key;          // the entry's
};

// Open addressing with linear probing, at most half full; the size is a
// power of two.
Slot *table = nullptr;
size_t table_size = 0;
size_t kept_count = 0;
constexpr size_t initial_table_size = 1024;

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

Slot &home_slot(uint64_t hash) { return table[hash & (table_size - 1)]; }

// The slot that holds the entry of this key, or the empty slot where it goes.
Slot *find_slot(uint64_t hash, std::string_view key) {
  size_t mask = table_size - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot *slot = &table[i];
    if (slot->entry == nullptr || (slot->hash == hash && saved(slot->key) == key)) return slot;
  }
}

void grow_table() {
  Slot *old_table = table;
  size_t old_size = table_size;
  table_size = old_size == 0 ? initial_table_size : 2 * old_size;
  table = static_cast<Slot *>(std::calloc(table_size, sizeof(Slot)));
  if (table == nullptr) {
    say("duvell: Not enough room for nodes!\n");
    std::exit(exit_no_room_for_nodes);
  }
  for (size_t i = 0; i < old_size; ++i) {
    const Slot &kept = old_table[i];
    if (kept.entry != nullptr) *find_slot(kept.hash, saved(kept.key)) = kept;
  }
  std::free(old_table);
}

struct Pending {
  IndexEntry *entry;
  uint64_t hash;
};

// The first entry of a key is kept; a later one is absorbed by it.
void merge_entry(const Pending &pending) {
  if (2 * (kept_count + 1) > table_size) grow_table();
  std::string_view key = saved(pending.entry->key);
  Slot *slot = find_slot(pending.hash, key);
  if (slot->entry != nullptr) {
    absorb_refs(slot->entry, pending.entry);
  } else {
    *slot = Slot{pending.hash, leading_weights(key.substr(3)), pending.entry, pending.entry->key};
    ++kept_count;
  }
}

// What a lookup will read once its slot is at hand: the key and the entry
// kept there.
void prefetch_kept(uint64_t hash) {
  const Slot &slot = home_slot(hash);
  if (slot.entry == nullptr) return;
  __builtin_prefetch(slot.key - length_prefix);
  __builtin_prefetch(slot.entry);
}

// Walks the master list in reading order, merging entries of equal key.
//
// A lookup misses the cache on its slot, then on what the slot points to,
// each miss waiting for the one before.  So the slot is fetched two
// `lookahead`s ahead and what it points to one ahead, and the misses of many
// lookups overlap.  (A fetch made before the table grows is wasted, not
// wrong.)
void merge_equal_keys() {
  constexpr size_t lookahead = 8;
  std::array<Pending, 4 * lookahead> pending;  // entry number n at n % size
  IndexEntry *next_to_hash = head.next;
  size_t hashed = 0;
  grow_table();
  for (size_t n = 0; n < hashed || next_to_hash != nullptr; ++n) {
    for (; next_to_hash != nullptr && hashed <= n + 2 * lookahead; next_to_hash = next_to_hash->next) {
      uint64_t hash = hash_key(saved(next_to_hash->key));
      pending[hashed++ % pending.size()] = Pending{next_to_hash, hash};
      __builtin_prefetch(&home_slot(hash));
    }
    if (n + lookahead < hashed) prefetch_kept(pending[(n + lookahead) % pending.size()].hash);
    merge_entry(pending[n % pending.size()]);
  }
}

// Merges entries of identical key, then sorts the survivors, packed to the
// front of the table, and links them into the master list in that order.
void sort_and_merge() {
  merge_equal_keys();
  size_t count = 0;
  for (size_t i = 0; i < table_size; ++i) {
    if (table[i].entry != nullptr) table[count++] = table[i];
  }
  std::sort(table, table + count, [](const Slot &a, const Slot &b) {
    if (a.weights != b.weights) return a.weights < b.weights;
    return compare_entries(a.entry, b.entry) < 0;
  });
  IndexEntry *last = &head;
  for (size_t i = 0; i < count; ++i) last = last->next = table[i].entry;
  last->next = nullptr;
}

// ---------------------------------------------------------------------------
// Output

util::OutputBuffer &out = util::output;

// Type codes written as a backslash and their second character.
constexpr std::string_view backslash_codes = "&\\|.9";

void write_key(std::string_view key) {
  std::string_view code = key.substr(0, 2);
  out.write("\\I");
  if (code == "\\$") {
    // Math mode: the text up to its first "}", each "_" written as "x".
    std::string_view text = key.substr(3);
    text = text.substr(0, text.find('}'));
    out.write("$\\");
    for (char c : text) out.put(c == '_' ? 'x' : c);
    out.put('$');
    return;
  }
  if (code[0] == '\\' && backslash_codes.find(code[1]) != backslash_codes.npos) {
    out.put('\\');
    out.put(code[1]);
  } else if (code != "  ") {
    say("duvell: `", key, "' has unknown format!\n");
  }
  for (char c : key.substr(2)) {
    if (c == '_') out.put('\\');
    out.put(c);
  }
}

// Puts the chain into reading order and returns its first piece.
RefNode *reverse(RefNode *newest) {
  RefNode *first = nullptr;
  while (newest != nullptr) {
    RefNode *earlier = newest->next;
    newest->next = first;
    first = newest;
    newest = earlier;
  }
  return first;
}

void write_master_index() {
  out.write("\\input ctduvellmac\n");
  for (IndexEntry *entry = head.next; entry != nullptr && entry != &head; entry = entry->next) {
    write_key(saved(entry->key));
    for (RefNode *piece = reverse(entry->refs); piece != nullptr; piece = piece->next) {
      if (piece->title != nullptr) {
        out.write("\\unskip, {\\sc ");
        out.write(saved(piece->title));
        out.write("}~");
      }
      out.write(saved(piece->text));
      out.put(piece->next != nullptr ? '\n' : '.');
    }
    out.put('\n');
  }
  out.write("\\fin\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stderr, error_buffer.data(), _IOFBF, error_buffer.size());
  // A master index that did not reach its destination is no success.
  util::set_program("duvell", "duvell: Couldn't write the master index!\n");

  for (int i = 1; i < argc; ++i) read_program(argv[i]);
  sort_and_merge();
  write_master_index();
  util::finish_output();
  return exit_ok;
}
