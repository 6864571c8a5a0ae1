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

// Memory ran out: the run ends with the status and message of what was
// being stored.
[[noreturn]] void no_room_for_nodes() {
  util::fail(exit_no_room_for_nodes, "duvell: Not enough room for nodes!\n");
}

[[noreturn]] void no_room_for_strings() {
  util::fail(exit_no_room_for_strings, "duvell: Not enough room for strings!\n");
}

// The first `limit` bytes of a read, as "%.20s" would show them (but keeping
// any NUL byte, which is an ordinary character here).
std::string_view clip(std::string_view text, size_t limit) { return text.substr(0, limit); }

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

// ---------------------------------------------------------------------------
// Piece store
//
// One piece of an entry's references: what one read contributed, its text
// stored right after it.  Pieces are packed byte by byte into blocks (most
// texts are a few bytes, and padding would cost more than the text) and never
// freed or moved.

struct [[gnu::packed]] RefNode {
  RefNode *next;     // the piece read before this one; null on the first
  uint32_t program;  // the program's number on an entry's first piece, else 0
  uint8_t length;    // of the text
};
static_assert(sizeof(RefNode) == 13 && max_read <= UINT8_MAX);

constexpr size_t piece_block_size = 8192;

char *piece_free = nullptr;
char *piece_end = nullptr;

std::string_view piece_text(const RefNode *piece) {
  return {reinterpret_cast<const char *>(piece + 1), piece->length};
}

// The text of a piece is at most one read, so it always fits a block.
RefNode *new_piece(uint32_t program, RefNode *before, std::string_view text) {
  size_t need = sizeof(RefNode) + text.size();
  if (piece_free == nullptr || static_cast<size_t>(piece_end - piece_free) < need) {
    piece_free = static_cast<char *>(new_block(piece_block_size));
    if (piece_free == nullptr) no_room_for_nodes();
    piece_end = piece_free + piece_block_size;
  }
  auto *piece = reinterpret_cast<RefNode *>(piece_free);
  piece_free += need;
  *piece = RefNode{before, program, static_cast<uint8_t>(text.size())};
  std::memcpy(piece + 1, text.data(), text.size());
  return piece;
}

// Titles by program number; number 0 is no program.
Saved *titles = nullptr;

// ---------------------------------------------------------------------------
// Merging
//
// Entries of identical key are merged as they are read: the first entry of
// a key is kept, in a dense array in reading order, and a later one gives
// its pieces to it.  A chained hash table finds the kept entry of a key.  Its
// buckets hold the kept entry's index plus one (0: none) and the entries link
// on within their bucket; doubling splits each bucket in place, so the table
// costs 4 to 8 bytes per distinct key besides the link in each kept entry,
// with no second table while it grows.

// While merging, a kept entry links on to the next entry of its bucket
// (index plus one; 0 ends the chain) and holds its key's hash.
struct Link {
  uint32_t next;
  uint32_t hash;
};

// A kept entry; for the sort, its link makes room for the key's leading
// weights.
struct Kept {
  Saved key;      // type code, "{", entry text, closing "}"
  RefNode *refs;  // the most recently read piece
  union {
    Link link;
    uint64_t weights;
  };
};

Kept *kept = nullptr;
size_t kept_count = 0;
size_t kept_capacity = 0;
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
T *grow(T *block, size_t count) {
  auto *grown = static_cast<T *>(std::realloc(block, count * sizeof(T)));
  if (grown == nullptr) no_room_for_nodes();
  return grown;
}

// Doubles the buckets; an entry of bucket b stays there or moves to b plus
// the old count, as the next bit of its hash says.  Each chain keeps its order.
void grow_buckets() {
  size_t old_count = bucket_count;
  bucket_count = old_count == 0 ? initial_count : 2 * old_count;
  buckets = grow(buckets, bucket_count);
  if (old_count == 0) {
    std::memset(buckets, 0, bucket_count * sizeof *buckets);
    return;
  }
  for (size_t b = 0; b < old_count; ++b) {
    uint32_t *low_end = &buckets[b];
    uint32_t *high_end = &buckets[b + old_count];
    for (uint32_t next = *low_end; next != 0;) {
      Kept &entry = kept[next - 1];
      uint32_t *&end = (entry.link.hash & old_count) != 0 ? high_end : low_end;
      *end = next;
      end = &entry.link.next;
      next = entry.link.next;
    }
    *low_end = 0;
    *high_end = 0;
  }
}

// The first entry of a key is kept; a later one gives its pieces to it, in
// front of the kept entry's (the chains run newest first).
void merge_entry(std::string_view key, uint64_t hash, RefNode *refs) {
  if (buckets == nullptr) grow_buckets();
  uint32_t short_hash = static_cast<uint32_t>(hash);
  for (uint32_t next = buckets[hash & (bucket_count - 1)]; next != 0;) {
    Kept &entry = kept[next - 1];
    if (entry.link.hash == short_hash && saved(entry.key) == key) {
      RefNode *oldest = refs;
      while (oldest->next != nullptr) oldest = oldest->next;
      oldest->next = entry.refs;
      entry.refs = refs;
      return;
    }
    next = entry.link.next;
  }
  if (kept_count == kept_capacity) {
    kept_capacity = kept_capacity == 0 ? initial_count : 2 * kept_capacity;
    if (kept_capacity > UINT32_MAX) no_room_for_nodes();
    kept = grow(kept, kept_capacity);
  }
  if (kept_count == bucket_count) grow_buckets();
  uint32_t &bucket = buckets[hash & (bucket_count - 1)];
  Kept &entry = kept[kept_count++];
  entry.key = save_string(key);
  entry.refs = refs;
  entry.link = Link{bucket, short_hash};
  bucket = static_cast<uint32_t>(kept_count);
}

// Entries wait a little before they are merged: a lookup misses the cache on
// its bucket, then on the entry kept there, each miss waiting for the one
// before.  So an entry's bucket is fetched as it arrives and the entry the
// bucket names `lookahead` entries later, and the misses of many lookups
// overlap.  (A fetch made before the table changes is wasted, not wrong.)
struct Pending {
  uint64_t hash;
  RefNode *refs;
  uint8_t length;
  std::array<char, max_key> key;
};

constexpr size_t lookahead = 8;
std::array<Pending, 2 * lookahead> pending;  // entry number n at n % size
size_t pending_in = 0;
size_t pending_out = 0;

void merge_oldest_pending() {
  const Pending &oldest = pending[pending_out++ % pending.size()];
  merge_entry({oldest.key.data(), oldest.length}, oldest.hash, oldest.refs);
}

void add_entry(std::string_view key, RefNode *refs) {
  if (pending_in - pending_out == pending.size()) merge_oldest_pending();
  uint64_t hash = hash_key(key);
  Pending &newest = pending[pending_in++ % pending.size()];
  newest.hash = hash;
  newest.refs = refs;
  newest.length = static_cast<uint8_t>(key.size());
  std::memcpy(newest.key.data(), key.data(), key.size());
  if (buckets == nullptr) return;
  __builtin_prefetch(&buckets[hash & (bucket_count - 1)]);
  if (pending_in - pending_out > lookahead) {
    const Pending &middle = pending[(pending_in - lookahead) % pending.size()];
    uint32_t first = buckets[middle.hash & (bucket_count - 1)];
    if (first != 0) __builtin_prefetch(&kept[first - 1]);
  }
}

void finish_merging() {
  while (pending_out < pending_in) merge_oldest_pending();
  std::free(buckets);
  buckets = nullptr;
}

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
bool parse_entry(std::string_view read, const char *name, uint32_t program) {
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

  RefNode *piece = nullptr;
  uint32_t first_program = program;
  std::string_view rest = read.substr(i + 2);
  while (true) {
    // A read holds at most one newline, at its end.
    size_t stop = rest.find('.');
    bool complete = stop != rest.npos;
    if (!complete) stop = rest.size() - (rest.ends_with('\n') ? 1 : 0);
    piece = new_piece(first_program, piece, rest.substr(0, stop));
    first_program = 0;
    if (complete) break;  // anything after the period is ignored
    rest = reader.line(max_read, line_buffer.data());
    if (rest.empty()) {
      if (!read_failed(name)) say("duvell: File ", name, " ended in middle of entry for ", key, "!\n");
      return false;
    }
  }
  add_entry(key, piece);
  return true;
}

void parse_index_file(const char *name, uint32_t program) {
  while (true) {
    std::string_view read = reader.line(max_read, line_buffer.data());
    if (read.empty()) break;
    if (!read.starts_with("\\I")) {
      if (read[0] != '\n') say("duvell: couldn't deal with `", clip(read, 10), "...' in file ", name, "!\n");
      continue;
    }
    if (!parse_entry(read, name, program)) return;
  }
  read_failed(name);
}

void read_program(char *argument, uint32_t program) {
  FILE *source = open_for_reading(argument);
  if (source == nullptr) return;
  reader.start(source);
  std::string_view title_text = scan_title(argument);
  std::fclose(source);
  if (read_failed(argument)) return;
  // Saved once and named by all of the program's first pieces.
  titles[program] = save_string(title_text);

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
  parse_index_file(argument, program);
  std::fclose(index);
}

// ---------------------------------------------------------------------------
// Sorting
//
// The kept entries, whose keys all differ, are sorted once all are read.
// Neither the merge nor the sort cares in what order the index files list
// their entries.

// Orders two keys by their texts (the key from its fourth byte on) in the
// collating order, then byte by byte, then by type code.  A text sorts before
// its extensions whatever bytes follow, so no byte, not even one of weight 0,
// makes the comparison look past the end of a text.  Only identical keys
// compare equal.
int compare_keys(Saved a, Saved b) {
  std::string_view key_a = saved(a);
  std::string_view key_b = saved(b);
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

// The weights of a text's first eight bytes as one number, the first weight
// in the highest byte and 0 past the end of the text.  Entries whose numbers
// differ sort as their numbers; equal numbers leave it to compare_keys.
uint64_t leading_weights(std::string_view text) {
  uint64_t weights = 0;
  for (size_t i = 0; i < sizeof weights; ++i)
    weights = weights << 8 | (i < text.size() ? weight_table[static_cast<unsigned char>(text[i])] : 0);
  return weights;
}

void sort_kept() {
  for (size_t i = 0; i < kept_count; ++i) kept[i].weights = leading_weights(saved(kept[i].key).substr(3));
  std::sort(kept, kept + kept_count, [](const Kept &a, const Kept &b) {
    if (a.weights != b.weights) return a.weights < b.weights;
    return compare_keys(a.key, b.key) < 0;
  });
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
  for (size_t i = 0; i < kept_count; ++i) {
    write_key(saved(kept[i].key));
    for (RefNode *piece = reverse(kept[i].refs); piece != nullptr; piece = piece->next) {
      if (piece->program != 0) {
        out.write("\\unskip, {\\sc ");
        out.write(saved(titles[piece->program]));
        out.write("}~");
      }
      out.write(piece_text(piece));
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
  util::ensure_standard_fds();

  titles = static_cast<Saved *>(std::calloc(argc, sizeof *titles));
  if (titles == nullptr) no_room_for_strings();
  for (int i = 1; i < argc; ++i) read_program(argv[i], static_cast<uint32_t>(i));
  finish_merging();
  sort_kept();
  write_master_index();
  util::finish_output();
  return exit_ok;
}
