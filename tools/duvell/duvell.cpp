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

#include "lib/util/input.h"
#include "lib/util/output.h"
#include "lib/util/program.h"
#include "tools/duvell/exits.h"
#include "tools/duvell/sort.h"
#include "tools/duvell/storage.h"

namespace {

// One read takes at most 99 bytes of a line, the newline included when it
// fits; a longer line arrives as several reads, each handled on its own.
constexpr size_t read_size = 100;
constexpr size_t max_read = read_size - 1;
constexpr std::string_view title_tag = "\\def\\title{";
constexpr size_t max_title = max_read - title_tag.size();  // 88
constexpr size_t max_key = max_read - 2;                   // code, "{", text: 97
static_assert(max_key <= store::max_key_length && max_read <= store::max_piece_length);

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

// What begins each program's group of references, its title in it, by
// program number; number 0 is no program.
constexpr std::string_view group_start = "\\unskip, {\\sc ", group_title_end = "}~";
std::string_view *group_starts = nullptr;

// ---------------------------------------------------------------------------
// Reading

// The file being read, a line piece of at most 99 bytes at a time; a piece
// not seen in place is copied to line_buffer.
util::InputBuffer reader;
std::array<char, read_size> line_buffer;

// A directory opens as a stream but cannot be read: it counts as a file that
// cannot be opened.  `status` is the open file's.
FILE *open_for_reading(const char *name, struct stat &status) {
  FILE *file = std::fopen(name, "r");
  if (file != nullptr && fstat(fileno(file), &status) != 0) status = {};
  if (file != nullptr && S_ISDIR(status.st_mode)) {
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
// it, up to its first "}" or the end of the read (newline and all); seen in
// the read, so valid until the next one.
std::string_view scan_title(const char *name) {
  while (true) {
    std::string_view read = reader.line(max_read, line_buffer.data());
    if (read.empty()) break;
    if (!read.starts_with(title_tag)) continue;
    std::string_view title = read.substr(title_tag.size());
    return title.substr(0, title.find('}'));
  }
  if (!reader.error) diagnose("duvell: (no title found in file ", name, ")\n");
  return {};
}

// Past the "}" that closes the text beginning at `start`, or npos when the
// read ends first.  Most texts hold no brace of their own: two searches
// find their end.
size_t text_end(std::string_view read, size_t start) {
  size_t close = read.find('}', start);
  if (close == read.npos) return read.npos;
  if (read.substr(start, close - start).find('{') == read.npos) return close + 1;
  for (int depth = 1; start < read.size();) {
    char c = read[start++];
    depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    if (depth == 0) return start;
  }
  return read.npos;
}

// Splits the entry that begins `read` (with "\\I") into its key and the
// references after ", "; or returns the fault that ends the reading of the
// index file.
const char *split_entry(std::string_view read, std::string_view &key,
                        std::string_view &references) {
  if (read.size() < 5 || read[4] != '{') return "missing brace";
  size_t key_end = text_end(read, 5);
  if (key_end == read.npos) return "unbalanced entry";
  key = read.substr(2, key_end - 2);
  if (key_end == read.size() || read[key_end] != ',') return "missing comma";
  if (key_end + 1 == read.size() || read[key_end + 1] != ' ') return "missing space";
  references = read.substr(key_end + 2);
  return nullptr;
}

// The piece of a read's references: up to the period, or else to the end
// of the read (a read holds at most one newline, at its end).
std::string_view piece_of(std::string_view read, bool &complete) {
  size_t stop = read.find('.');
  complete = stop != read.npos;
  if (!complete) stop = read.size() - (read.ends_with('\n') ? 1 : 0);
  return read.substr(0, stop);  // anything after the period is ignored
}

// Returns false on an error that ends the reading of the index file.
bool parse_entry(std::string_view read, const char *name, uint32_t program) {
  std::string_view key, references;
  if (const char *fault = split_entry(read, key, references)) {
    diagnose("duvell: ", fault, " in file ", name, ": `", first_bytes(read, 20), "...'\n");
    return false;
  }
  bool complete;
  key = store::begin_entry(key, program, piece_of(references, complete));
  while (!complete) {
    references = reader.line(max_read, line_buffer.data());
    if (references.empty()) {
      if (!read_failed(name))
        diagnose("duvell: File ", name, " ended in middle of entry for ", key, "!\n");
      return false;
    }
    store::continue_entry(piece_of(references, complete));
  }
  store::end_entry();
  return true;
}

void parse_index_file(const char *name, uint32_t program) {
  while (true) {
    std::string_view read = reader.line(max_read, line_buffer.data());
    if (read.empty()) break;
    if (!read.starts_with("\\I")) {
      if (read[0] != '\n')
        diagnose("duvell: couldn't deal with `", first_bytes(read, 10), "...' in file ", name,
                 "!\n");
      continue;
    }
    if (!parse_entry(read, name, program)) return;
  }
  read_failed(name);
}

void read_program(char *argument, uint32_t program) {
  struct stat status;
  FILE *source = open_for_reading(argument, status);
  if (source == nullptr) return;
  reader.start(source);
  std::string_view title_text = scan_title(argument);
  std::fclose(source);
  if (read_failed(argument)) return;
  std::array<char, group_start.size() + max_title + group_title_end.size()> group_text;
  char *end = std::copy(group_start.begin(), group_start.end(), group_text.data());
  end = std::copy(title_text.begin(), title_text.end(), end);
  end = std::copy(group_title_end.begin(), group_title_end.end(), end);
  group_starts[program] =
      store::store_string({group_text.data(), static_cast<size_t>(end - group_text.data())});

  // The index file's name replaces the argument's last three characters.  An
  // argument shorter than that has no index file: it is reported under the
  // argument followed by "idx".
  size_t length = std::strlen(argument);
  if (length < 3) {
    diagnose("duvell: Couldn't open file ", argument, "idx for reading!\n");
    return;
  }
  std::memcpy(argument + length - 3, "idx", 3);
  FILE *index = open_for_reading(argument, status);
  if (index == nullptr) return;
  // The table of keys grows at once for one key in 64 bytes of the file:
  // fewer than a file of distinct keys holds (some 40 bytes a key), so that
  // the table is seldom larger than the keys need, and spared most doublings.
  if (S_ISREG(status.st_mode)) store::expect_keys(static_cast<size_t>(status.st_size) / 64);
  reader.start(index);
  parse_index_file(argument, program);
  std::fclose(index);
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
  std::string_view rest = key.substr(2);
  for (size_t underscore; (underscore = rest.find('_')) != rest.npos;
       rest.remove_prefix(underscore + 1)) {
    out.write(rest.substr(0, underscore));
    out.write("\\_");
  }
  out.write(rest);
}

// Records are fetched this many entries ahead, as they lie all over memory.
constexpr size_t prefetch_distance = 8;

void write_master_index(std::span<const store::SortEntry> entries) {
  out.write("\\input ctduvellmac\n");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + prefetch_distance < entries.size())
      store::prefetch_record(entries[i + prefetch_distance].record, store::usual_record_size);
    write_key(store::key_of(entries[i].record));
    for (store::Piece piece = store::first_piece(entries[i].record);;
         piece = store::piece_at(piece.next)) {
      if (piece.program != 0) out.write(group_starts[piece.program]);
      out.write(piece.text);
      if (piece.next == 0) break;
      out.put('\n');
    }
    out.write(".\n");
  }
  out.write("\\fin\n");
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stderr, error_buffer.data(), _IOFBF, error_buffer.size());
  // A master index that did not reach its destination is no success.
  util::start({.name = "duvell",
               .write_failure_format = "duvell: Couldn't write the master index!\n",
               .opens_files = true});

  group_starts = static_cast<std::string_view *>(std::calloc(argc, sizeof *group_starts));
  if (group_starts == nullptr) no_room_for_strings();
  for (int i = 1; i < argc; ++i) read_program(argv[i], static_cast<uint32_t>(i));
  std::span<store::SortEntry> entries = store::finish_merging();
  sort_entries(entries);
  write_master_index(entries);
  return util::success();
}
