// mivvle: sort the entry lines of a mini-index page by page.
//
// Standard input is a sequence of groups: a page line "!<page>" followed by
// entry lines "+ <alpha> <control sequence>...".  Each group is written, once
// it is complete, as its output lines in the order of their sort keys and a
// closing "\donewithpage<page>" line.  The first malformed line ends the run
// with a message and a status that names the fault.  Everything lives in
// fixed static storage: nothing is allocated.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/util/util.h"

namespace {

enum ExitStatus : int {
  exit_ok = 0,
  exit_io_error = 1,  // reading or writing failed; apart from every fault status
};

// A malformed line ends the run with the fault's status: its negative code
// taken as an unsigned byte.  Two faults share the code -11.
struct Fault {
  std::string_view text;
  int code;
};

constexpr Fault fault_missing_bang{"missing '!'", -1};
constexpr Fault fault_page_number_too_long{"page number too long", -2};
constexpr Fault fault_missing_blank_after_plus{"missing blank after +", -3};
constexpr Fault fault_missing_blank_after_alpha{"missing blank after alpha", -4};
constexpr Fault fault_missing_backslash{"missing backslash", -5};
constexpr Fault fault_missing_control_code{"missing control code", -6};
constexpr Fault fault_missing_left_brace{"missing left brace", -7};
constexpr Fault fault_missing_right_brace{"missing right brace", -8};
constexpr Fault fault_key_too_long{"key too long", -9};
constexpr Fault fault_entry_too_long{"entry too long", -10};
constexpr Fault fault_too_many_lines_in_group{"too many lines in group", -11};
constexpr Fault fault_missing_custom_backslash{"missing custom backlash", -11};
constexpr Fault fault_missing_custom_space{"missing custom space", -12};
constexpr Fault fault_missing_custom_dollarsign{"missing custom dollarsign", -13};

constexpr const char *program_name = "mivvle";
constexpr size_t read_size = 100;     // input buffer; one read takes at most 99 bytes
constexpr size_t page_capacity = 11;  // characters after "!", newline counted
constexpr size_t key_capacity = 29;   // characters of a sort key
constexpr size_t key_area = 30;
constexpr size_t line_area = 100;
constexpr size_t max_lines = 300;  // entry lines of one group

// One entry line of the current group: its sort key, then its output line.
// The output line is kept with the newline it is written with.
struct Record {
  std::array<unsigned char, key_area> key;
  std::array<unsigned char, line_area> line;
  uint8_t key_length;
  uint8_t line_length;
};

// Standard input, and the current read: in place in the input buffer or
// copied to input_line.  Its length is counted, not found by a terminator,
// so that a NUL byte is an ordinary character like any other.
util::InputBuffer input;
std::array<unsigned char, read_size> input_line;
const unsigned char *input_read = input_line.data();
size_t input_length = 0;

std::array<unsigned char, page_capacity> page_text;
size_t page_length = 0;

// One record more than a group may hold: a 301st entry line is parsed there,
// so that its own faults are found before "too many lines in group".
std::array<Record, max_lines + 1> group_records;
std::array<const Record *, max_lines> group_order;
size_t line_count = 0;

[[noreturn]] void io_failure(const char *what, int error) {
  util::fail(exit_io_error, "%s: error %s: %s\n", program_name, what, std::strerror(error));
}

// Writes "<text>!\n" and the offending read as it was read (NUL bytes and
// all, which no printf format writes), then ends the run; completed groups
// are written out.
[[noreturn]] void fail(const Fault &fault) {
  fwrite_unlocked(fault.text.data(), 1, fault.text.size(), stderr);
  fwrite_unlocked("!\n", 1, 2, stderr);
  fwrite_unlocked(input_read, 1, input_length, stderr);
  util::abandon(static_cast<unsigned char>(fault.code));
}

// Reads at most 99 bytes of a line, its newline included when it fits; a
// longer line arrives as several reads.  False once standard input is
// exhausted.  A read error is not taken for the end of the input: a read
// that it cut short is not used.
bool read_line() {
  constexpr size_t limit = read_size - 1;
  std::string_view read = input.line(limit, reinterpret_cast<char *>(input_line.data()));
  if (input.error && read.size() < limit && !read.ends_with('\n'))
    io_failure("reading standard input", input.error);
  input_read = reinterpret_cast<const unsigned char *>(read.data());
  input_length = read.size();
  return input_length > 0;
}

unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Plain byte comparison of two sort keys.
bool key_less(const Record *a, const Record *b) {
  int order = std::memcmp(a->key.data(), b->key.data(), std::min(a->key_length, b->key_length));
  return order < 0 || (order == 0 && a->key_length < b->key_length);
}

// Checks the page line and keeps its text.
void start_group() {
  const unsigned char *read = input_read;
  if (read[0] != '!') fail(fault_missing_bang);
  size_t length = input_length - 1;
  if (length > page_capacity) fail(fault_page_number_too_long);
  if (length > 0 && read[input_length - 1] == '\n') --length;
  std::memcpy(page_text.data(), read + 1, length);
  page_length = length;
  line_count = 0;
}

// Builds the sort key of an entry line from the control sequence that starts
// at `at`; the key's length is counted in full but at most the key area is
// written, so an overlong key is found afterwards without any overrun.
void build_key(Record &record, size_t at) {
  const unsigned char *read = input_read;
  const size_t end = input_length;
  size_t length = 0;
  auto put = [&](unsigned char c) {
    if (length < key_area) record.key[length] = c;
    ++length;
  };
  if (at < end && read[at] == '$') {
    // Custom form: "$\<name> $".
    if (at + 1 >= end || read[at + 1] != '\\') fail(fault_missing_custom_backslash);
    size_t i = at + 2;
    for (; i < end && read[i] != ' '; ++i) put(lower(read[i]));
    if (i == end) fail(fault_missing_custom_space);
    if (i + 1 >= end || read[i + 1] != '$') fail(fault_missing_custom_dollarsign);
  } else {
    // Ordinary form: "\<code>{<key text>}".
    if (at >= end || read[at] != '\\') fail(fault_missing_backslash);
    if (at + 1 >= end) fail(fault_missing_control_code);
    if (at + 2 >= end || read[at + 2] != '{') fail(fault_missing_left_brace);
    size_t i = at + 3;
    for (; i < end && read[i] != '}'; ++i) {
      unsigned char c = read[i];
      if (c == '\\') continue;
      put(c == '_' ? ' ' : lower(c));
    }
    if (i == end) fail(fault_missing_right_brace);
  }
  if (length > key_capacity) fail(fault_key_too_long);
  record.key_length = static_cast<uint8_t>(length);
}

// Puts the record after every stored record whose key is less or equal, so
// that lines of equal key keep their input order.  Pages often come nearly
// sorted, hence the look at the last record first.
void insert_in_order(const Record *record) {
  auto first = group_order.begin();
  auto last = first + static_cast<std::ptrdiff_t>(line_count);
  auto place = last;
  if (line_count > 0 && key_less(record, *(last - 1))) {
    place = std::upper_bound(first, last - 1, record, key_less);
    std::copy_backward(place, last, last + 1);
  }
  *place = record;
  ++line_count;
}

void add_entry() {
  const unsigned char *read = input_read;
  const size_t end = input_length;
  if (end < 2 || read[1] != ' ') fail(fault_missing_blank_after_plus);

  // The alpha part ends at the first blank outside double quotes.
  size_t blank = 2;
  bool quoted = false;
  for (; blank < end; ++blank) {
    if (read[blank] == '"') {
      quoted = !quoted;
    } else if (read[blank] == ' ' && !quoted) {
      break;
    }
  }
  if (blank == end) fail(fault_missing_blank_after_alpha);

  Record &record = group_records[line_count];
  build_key(record, blank + 1);

  // The output line: the alpha part with its quoted blanks closed up, then
  // the rest of the read as it stands.
  unsigned char *line = record.line.data();
  size_t length = 0;
  quoted = false;
  for (size_t i = 2; i < blank; ++i) {
    unsigned char c = read[i];
    if (c == '"') quoted = !quoted;
    if (c == ' ' && quoted) continue;
    line[length++] = c;
  }
  std::memcpy(line + length, read + blank, end - blank);
  length += end - blank;

  if (end == read_size - 1) fail(fault_entry_too_long);
  // The last line of the input may lack its newline; its last character is
  // kept, and the newline every output line is written with is supplied.
  if (line[length - 1] != '\n') line[length++] = '\n';
  record.line_length = static_cast<uint8_t>(length);

  if (line_count == max_lines) fail(fault_too_many_lines_in_group);
  insert_in_order(&record);
}

void write_group() {
  util::OutputBuffer &out = util::output;
  for (size_t i = 0; i < line_count; ++i) {
    const Record *record = group_order[i];
    out.write(record->line.data(), record->line_length);
  }
  out.write("\\donewithpage");
  out.write(page_text.data(), page_length);
  out.put('\n');
}

[[noreturn]] void finish() {
  util::finish_output();
  std::exit(exit_ok);
}

}  // namespace

int main() {
  util::set_program(program_name, "%s: error writing standard output: %s\n");
  input.start(stdin);
  if (!read_line()) finish();
  while (true) {
    start_group();
    while (read_line() && input_read[0] == '+') add_entry();
    write_group();
    if (input_length == 0) finish();  // standard input is exhausted
  }
}
