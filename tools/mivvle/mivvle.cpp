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
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/util/input.h"
#include "lib/util/output.h"
#include "lib/util/program.h"

namespace {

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
constexpr size_t line_area = 100;
constexpr size_t max_lines = 300;  // entry lines of one group

// One entry line of the current group, in input order: its output line,
// kept with the newline it is written with.
struct Record {
  std::array<unsigned char, line_area> line;
  uint8_t line_length;
};

// A record's sort key as it is built: the key's bytes padded with NULs to
// 29, its length, then the record's place in the group (two bytes, high
// byte first).
using KeyBytes = std::array<unsigned char, key_capacity + 3>;

// The same bytes as the sort compares them, as big-endian words.  Compared
// word by word, keys are in the order of a plain byte comparison (of two keys
// that agree as far as the shorter goes, the shorter first) and lines of
// equal key in input order, so that no two compare equal and any sort gives
// the one order.
struct SortKey {
  std::array<uint64_t, sizeof(KeyBytes) / sizeof(uint64_t)> words;
  static_assert(sizeof words == sizeof(KeyBytes));

  SortKey() = default;
  explicit SortKey(const KeyBytes &bytes) {
    for (size_t i = 0; i < words.size(); ++i) {
      std::memcpy(&words[i], bytes.data() + i * sizeof words[i], sizeof words[i]);
      if constexpr (std::endian::native == std::endian::little)
        words[i] = __builtin_bswap64(words[i]);
    }
  }
  // The place in the group: the last two bytes.
  size_t place() const { return words.back() & 0xffff; }
  bool operator<(const SortKey &other) const { return words < other.words; }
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

// One record and key more than a group may hold: a 301st entry line is
// parsed there, so that its own faults are found before "too many lines in
// group".  The keys are sorted into group_order once the group is complete.
std::array<Record, max_lines + 1> group_records;
std::array<KeyBytes, max_lines + 1> group_keys;
std::array<SortKey, max_lines> group_order;
size_t line_count = 0;

// Reading or writing failed: status 1, apart from every fault's status.
[[noreturn]] void io_failure(const char *what, int error) {
  util::fail(util::exit_failure, "%s: error %s: %s\n", program_name, what, std::strerror(error));
}

// Writes "<text>!\n" and the offending read as it was read (NUL bytes and
// all, which no printf format writes), then ends the run; completed groups
// are written out.
[[noreturn]] void fail(const Fault &fault) {
  fwrite_unlocked(fault.text.data(), 1, fault.text.size(), stderr);
  fwrite_unlocked("!\n", 1, 2, stderr);
  fwrite_unlocked(input_read, 1, input_length, stderr);
  util::fail_without_message(util::ExitStatus{static_cast<unsigned char>(fault.code)});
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

constexpr unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// What each byte of a key text puts into the key.  In the ordinary form a
// backslash puts nothing: it writes a NUL where the next byte goes.
constexpr auto make_key_bytes(bool ordinary) {
  std::array<unsigned char, 256> bytes{};
  for (size_t c = 0; c < bytes.size(); ++c) bytes[c] = lower(static_cast<unsigned char>(c));
  if (ordinary) {
    bytes['_'] = ' ';
    bytes['\\'] = 0;
  }
  return bytes;
}
constexpr auto ordinary_key_bytes = make_key_bytes(true);
constexpr auto custom_key_bytes = make_key_bytes(false);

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

// Builds the sort key of the group's next entry line from the control
// sequence that starts at `at`.  The key text is gathered in full, so that
// an overlong key is found once its form has been checked.
void build_key(size_t at) {
  const unsigned char *read = input_read;
  const size_t end = input_length;
  // The bytes past the key stay NUL.  The bytes of an overlong key past the
  // 29th all land in its last place, for the fault that follows.
  KeyBytes &key = group_keys[line_count];
  key.fill(0);
  size_t length = 0;
  auto place = [&] { return std::min(length, key_capacity); };
  if (at < end && read[at] == '$') {
    // Custom form: "$\<name> $".
    if (at + 1 >= end || read[at + 1] != '\\') fail(fault_missing_custom_backslash);
    size_t i = at + 2;
    for (; i < end && read[i] != ' '; ++i) {
      key[place()] = custom_key_bytes[read[i]];
      ++length;
    }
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
      key[place()] = ordinary_key_bytes[c];
      length += c != '\\';
    }
    if (i == end) fail(fault_missing_right_brace);
  }
  if (length > key_capacity) fail(fault_key_too_long);
  key[key_capacity] = static_cast<unsigned char>(length);
  key[key_capacity + 1] = static_cast<unsigned char>(line_count >> 8);
  key[key_capacity + 2] = static_cast<unsigned char>(line_count);
}

void add_entry() {
  const unsigned char *read = input_read;
  const size_t end = input_length;
  if (end < 2 || read[1] != ' ') fail(fault_missing_blank_after_plus);

  // The alpha part ends at the first blank outside double quotes; in the
  // most, which have no quotes, at the first blank.
  size_t blank = 2;
  while (blank < end && read[blank] != ' ' && read[blank] != '"') ++blank;
  const bool has_quotes = blank < end && read[blank] == '"';
  if (has_quotes) {
    bool quoted = false;
    for (; blank < end; ++blank) {
      if (read[blank] == '"') {
        quoted = !quoted;
      } else if (read[blank] == ' ' && !quoted) {
        break;
      }
    }
  }
  if (blank == end) fail(fault_missing_blank_after_alpha);

  build_key(blank + 1);

  // The output line: the alpha part with its quoted blanks closed up, then
  // the rest of the read as it stands.
  Record &record = group_records[line_count];
  unsigned char *line = record.line.data();
  size_t length = 0;
  size_t copied_from = 2;
  if (has_quotes) {
    bool quoted = false;
    for (size_t i = 2; i < blank; ++i) {
      unsigned char c = read[i];
      if (c == '"') quoted = !quoted;
      if (c == ' ' && quoted) continue;
      line[length++] = c;
    }
    copied_from = blank;
  }
  std::memcpy(line + length, read + copied_from, end - copied_from);
  length += end - copied_from;

  if (end == read_size - 1) fail(fault_entry_too_long);
  // The last line of the input may lack its newline; its last character is
  // kept, and the newline every output line is written with is supplied.
  if (read[end - 1] != '\n') line[length++] = '\n';
  record.line_length = static_cast<uint8_t>(length);

  if (line_count == max_lines) fail(fault_too_many_lines_in_group);
  ++line_count;
}

// Straight insertion: quick for a short run or one nearly in order.
void insertion_sort(SortKey *first, SortKey *last) {
  for (SortKey *next = first + 1; next < last; ++next) {
    SortKey key = *next;
    SortKey *place = next;
    for (; place > first && key < place[-1]; --place) *place = place[-1];
    *place = key;
  }
}

// Sorts the group's keys into group_order: spread by their first byte, as a
// counting sort does, then each run of one first byte sorted on its own.
void sort_group() {
  std::array<uint16_t, 257> starts{};  // of each first byte's run, and the end
  for (size_t i = 0; i < line_count; ++i) ++starts[group_keys[i][0] + 1];
  for (size_t byte = 1; byte < starts.size(); ++byte) starts[byte] += starts[byte - 1];
  std::array<uint16_t, 256> next;
  std::copy_n(starts.begin(), next.size(), next.begin());
  for (size_t i = 0; i < line_count; ++i)
    group_order[next[group_keys[i][0]]++] = SortKey(group_keys[i]);

  constexpr std::ptrdiff_t short_run = 32;
  for (size_t byte = 0; byte < next.size(); ++byte) {
    SortKey *first = group_order.data() + starts[byte];
    SortKey *last = group_order.data() + starts[byte + 1];
    if (last - first > short_run) {
      std::sort(first, last);
    } else {
      insertion_sort(first, last);
    }
  }
}

void write_group() {
  sort_group();
  // Each line area is copied whole, a copy of fixed size being the quicker,
  // and the output taken to the line's end.
  util::OutputBuffer &out = util::output;
  for (size_t i = 0; i < line_count; ++i) {
    const Record &record = group_records[group_order[i].place()];
    char *to = out.room(line_area);
    std::memcpy(to, record.line.data(), line_area);
    out.commit(to + record.line_length);
  }
  out.write("\\donewithpage");
  out.write(page_text.data(), page_length);
  out.put('\n');
}

}  // namespace

int main() {
  util::start(
      {.name = program_name, .write_failure_format = "%s: error writing standard output: %s\n"});
  input.start(stdin);
  if (!read_line()) return util::success();
  while (true) {
    start_group();
    while (read_line() && input_read[0] == '+') add_entry();
    write_group();
    if (input_length == 0) return util::success();  // standard input is exhausted
  }
}
