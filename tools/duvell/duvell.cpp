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

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "lib/util/util.h"
#include "tools/duvell/exits.h"
#include "tools/duvell/storage.h"

namespace {

// One read takes at most 99 bytes of a line, the newline included when it
// fits; a longer line arrives as several reads, each handled on its own.
constexpr size_t read_size = 100;
constexpr size_t max_read = read_size - 1;
constexpr std::string_view title_tag = "\\def\\title{";
constexpr size_t max_title = max_read - title_tag.size();  // 88
constexpr size_t max_key = max_read - 2;                   // code, "{", text: 97
static_assert(max_key <= store::max_key_length && max_title <= store::max_string_length);
static_assert(max_read <= store::max_piece_length);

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
void diagnose(const Parts &...parts) {
  auto put = [](std::string_view part) { fwrite_unlocked(part.data(), 1, part.size(), stderr); };
  (put(std::string_view(parts)), ...);
  std::fflush(stderr);
}

// A read as "%.20s" would show it, but keeping any NUL byte, which is an
// ordinary character here.
std::string_view first_bytes(std::string_view read, size_t limit) { return read.substr(0, limit); }

// Titles by program number; number 0 is no program.
store::StoredString *titles = nullptr;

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
  if (file == nullptr) diagnose("duvell: Couldn't open file ", name, " for reading!\n");
  return file;
}

// A read error is not taken for the end of the file: it is reported, and the
// argument is given up as if the file could not be opened.
bool read_failed(const char *name) {
  if (reader.error) diagnose("duvell: Couldn't read file ", name, "!\n");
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
  if (!reader.error) diagnose("duvell: (no title found in file ", name, ")\n");
  return {title_buffer.data(), 0};
}

// Splits the entry that begins `read` (with "\\I") into its key, copied to
// key_buffer, and the references after ", "; or returns the fault that ends
// the reading of the index file.
const char *split_entry(std::string_view read, std::string_view &key, std::string_view &references) {
  if (read.size() < 5 || read[4] != '{') return "missing brace";
  size_t key_length = 0;
  key_buffer[key_length++] = read[2];
  key_buffer[key_length++] = read[3];
  key_buffer[key_length++] = '{';
  size_t i = 5;
  for (int depth = 1; depth > 0;) {
    if (i == read.size()) return "unbalanced entry";
    char c = read[i++];
    key_buffer[key_length++] = c;
    depth += c == '{' ? 1 : c == '}' ? -1 : 0;
  }
  key = {key_buffer.data(), key_length};
  if (i == read.size() || read[i] != ',') return "missing comma";
  if (i + 1 == read.size() || read[i + 1] != ' ') return "missing space";
  references = read.substr(i + 2);
  return nullptr;
}

// Stores the references, one piece per read up to the one with the period;
// null when the file ends first.
store::RefPiece *store_references(std::string_view references, uint32_t program) {
  store::RefPiece *piece = nullptr;
  while (true) {
    // A read holds at most one newline, at its end.
    size_t stop = references.find('.');
    bool complete = stop != references.npos;
    if (!complete) stop = references.size() - (references.ends_with('\n') ? 1 : 0);
    piece = store::new_piece(piece == nullptr ? program : 0, piece, references.substr(0, stop));
    if (complete) return piece;  // anything after the period is ignored
    references = reader.line(max_read, line_buffer.data());
    if (references.empty()) return nullptr;
  }
}

// Returns false on an error that ends the reading of the index file.
bool parse_entry(std::string_view read, const char *name, uint32_t program) {
  std::string_view key, references;
  if (const char *fault = split_entry(read, key, references)) {
    diagnose("duvell: ", fault, " in file ", name, ": `", first_bytes(read, 20), "...'\n");
    return false;
  }
  store::RefPiece *newest_piece = store_references(references, program);
  if (newest_piece == nullptr) {
    if (!read_failed(name)) diagnose("duvell: File ", name, " ended in middle of entry for ", key, "!\n");
    return false;
  }
  store::add_entry(key, newest_piece);
  return true;
}

void parse_index_file(const char *name, uint32_t program) {
  while (true) {
    std::string_view read = reader.line(max_read, line_buffer.data());
    if (read.empty()) break;
    if (!read.starts_with("\\I")) {
      if (read[0] != '\n') diagnose("duvell: couldn't deal with `", first_bytes(read, 10), "...' in file ", name, "!\n");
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
  // Stored once and named by all of the program's first pieces.
  titles[program] = store::store_string(title_text);

  // The index file's name replaces the argument's last three characters.  An
  // argument shorter than that has no index file: it is reported under the
  // argument followed by "idx".
  size_t length = std::strlen(argument);
  if (length < 3) {
    diagnose("duvell: Couldn't open file ", argument, "idx for reading!\n");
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
// The merged entries, whose keys all differ, are sorted once all are read.
// Neither the merge nor the sort cares in what order the index files list
// their entries.

// Orders two keys by their texts (the key from its fourth byte on) in the
// collating order, then byte by byte, then by type code.  A text sorts before
// its extensions whatever bytes follow, so no byte, not even one of weight 0,
// makes the comparison look past the end of a text.  Only identical keys
// compare equal.
int compare_keys(std::string_view key_a, std::string_view key_b) {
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

void sort_entries(std::span<store::MergedEntry> entries) {
  for (store::MergedEntry &entry : entries) entry.leading_weights = leading_weights(store::text_of(entry.key).substr(3));
  std::sort(entries.begin(), entries.end(), [](const store::MergedEntry &a, const store::MergedEntry &b) {
    if (a.leading_weights != b.leading_weights) return a.leading_weights < b.leading_weights;
    return compare_keys(store::text_of(a.key), store::text_of(b.key)) < 0;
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
    diagnose("duvell: `", key, "' has unknown format!\n");
  }
  for (char c : key.substr(2)) {
    if (c == '_') out.put('\\');
    out.put(c);
  }
}

// Turns the chain around, once, so that it runs in reading order.
store::RefPiece *oldest_first(store::RefPiece *newest) {
  store::RefPiece *first = nullptr;
  while (newest != nullptr) {
    store::RefPiece *earlier = newest->next;
    newest->next = first;
    first = newest;
    newest = earlier;
  }
  return first;
}

void write_master_index(std::span<store::MergedEntry> entries) {
  out.write("\\input ctduvellmac\n");
  for (store::MergedEntry &entry : entries) {
    write_key(store::text_of(entry.key));
    for (store::RefPiece *piece = oldest_first(entry.newest_piece); piece != nullptr; piece = piece->next) {
      if (piece->program != 0) {
        out.write("\\unskip, {\\sc ");
        out.write(store::text_of(titles[piece->program]));
        out.write("}~");
      }
      out.write(store::piece_text(piece));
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

  titles = static_cast<store::StoredString *>(std::calloc(argc, sizeof *titles));
  if (titles == nullptr) no_room_for_strings();
  for (int i = 1; i < argc; ++i) read_program(argv[i], static_cast<uint32_t>(i));
  std::span<store::MergedEntry> entries = store::finish_merging();
  sort_entries(entries);
  write_master_index(entries);
  util::finish_output();
  return exit_ok;
}
