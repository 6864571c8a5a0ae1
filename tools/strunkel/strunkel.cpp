// strunkel: list the strings of a string-pool file with their numbers.
//
// The 256 single-character strings come first, numbered 0 to 255 in their
// printable pool form; then every string of the file from 256 on; then, at
// the check-sum line, the total number of characters.

#include <getopt.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/fyndle/fyndle.h"
#include "lib/util/input.h"
#include "lib/util/output.h"
#include "lib/util/program.h"
#include "tools/strunkel/printversion.h"

namespace {

constexpr const char *program_name = "strunkel";
constexpr const char *banner = "This is Strunkel, Version 3.0";
constexpr const char *author = "The typesuite authors";
constexpr const char *default_bug_address = "typesuite-bugs@example.org";

constexpr const char *help_lines[] = {
    "Usage: strunkel [OPTION]... POOLFILE[.pool]",
    "  Display the string number of each string in POOLFILE.",
    "",
    "-help       display this help and exit",
    "-version    output version information and exit",
    nullptr,
};

constexpr unsigned char invalid_code = 127;

std::array<unsigned char, 256> out_char_table;
std::array<unsigned char, 256> in_code_table;

// Whether both tables map every byte to itself, as the fast path of the
// listing needs.
bool tables_are_identity;

// Sum of the pool lengths of all strings listed so far.  Wider than the
// pool format needs, so that no input can overflow it.
long character_total = 0;

[[noreturn]] void printhelpandexit(const char *const *lines, const char *bug_address) {
  for (; *lines; ++lines) util::print("%s\n", *lines);
  util::print_and_succeed("\nEmail bug reports to %s.\n",
                          bug_address ? bug_address : default_bug_address);
}

[[noreturn]] void suggesthelpandexit(const char *name) {
  util::fail(util::exit_failure, "Try `%s --help' for more information.\n", name);
}

// The listing writes a few bytes at a time, through the output buffer.
util::OutputBuffer &out = util::output;

// Reads the options; returns only when exactly one file argument is left.
const char *parse_command_line(int argc, char **argv) {
  static const option long_options[] = {
      {"help", no_argument, nullptr, 0},
      {"version", no_argument, nullptr, 0},
      {nullptr, 0, nullptr, 0},
  };
  while (true) {
    int option_index = 0;
    int got = getopt_long_only(argc, argv, "", long_options, &option_index);
    if (got == -1) break;
    if (got == '?') suggesthelpandexit(program_name);
    std::string_view name = long_options[option_index].name;
    if (name == "help") printhelpandexit(help_lines, nullptr);
    if (name == "version") printversionandexit(banner, nullptr, author, nullptr);
  }
  if (optind + 1 != argc) {
    util::warn("%s%s\n", program_name, ": Need exactly one file argument.");
    suggesthelpandexit(program_name);
  }
  return argv[optind];
}

void set_up_tables() {
  for (int i = 0; i < 256; ++i) out_char_table[i] = static_cast<unsigned char>(i);
  in_code_table.fill(invalid_code);
  for (int i = 128; i < 256; ++i) in_code_table[out_char_table[i]] = static_cast<unsigned char>(i);
  for (int i = 0; i < 127; ++i) in_code_table[out_char_table[i]] = static_cast<unsigned char>(i);
  tables_are_identity = true;
  for (int c = 0; c < 256; ++c) {
    tables_are_identity = tables_are_identity && in_code_table[c] == c && out_char_table[c] == c;
  }
  character_total = 0;
}

// The string number in decimal, counted up in place rather than converted
// anew for every line.  The digits are followed by ": \"", so that the start
// of a listed line is one piece, and by room enough that the listing loop
// may copy a fixed `copy_size` bytes from its first digit on.
struct DecimalCounter {
  static constexpr size_t digits_end = 24;
  static constexpr size_t copy_size = 32;
  std::array<char, digits_end + copy_size> digits{};
  size_t first;

  explicit DecimalCounter(long start) {
    char *end = digits.data() + digits_end;
    char *p = end;
    do {
      *--p = static_cast<char>('0' + start % 10);
      start /= 10;
    } while (start);
    first = static_cast<size_t>(p - digits.data());
    std::memcpy(end, ": \"", 3);
  }
  void increment() {
    size_t i = digits_end;
    while (i > first && digits[i - 1] == '9') digits[--i] = '0';
    if (i > first) {
      ++digits[i - 1];
    } else {
      digits[--first] = '1';
    }
  }
  // "<number>: \"", the start of every listed line; never longer than
  // copy_size.
  std::string_view line_start() const { return {digits.data() + first, digits_end + 3 - first}; }
};

void put_line_start(const DecimalCounter &number) { out.write(number.line_start()); }

void put_char(unsigned char c) { out.put(static_cast<char>(c)); }

// Codes 0-255 in their pool form: printable as is (a double quote doubled),
// control codes as ^^ and a character, the upper half as ^^ and two hex digits.
void list_single_character_strings() {
  constexpr const char *hex_digits = "0123456789abcdef";
  for (int k = 0; k < 256; ++k) {
    put_line_start(DecimalCounter(k));
    if (k == '"') {
      put_char(out_char_table['"']);
      put_char(out_char_table['"']);
      character_total += 1;
    } else if (k >= 32 && k <= 126) {
      put_char(out_char_table[k]);
      character_total += 1;
    } else if (k < 32 || k == 127) {
      put_char(out_char_table['^']);
      put_char(out_char_table['^']);
      put_char(out_char_table[k < 32 ? k + 64 : k - 64]);
      character_total += 3;
    } else {
      put_char(out_char_table['^']);
      put_char(out_char_table['^']);
      put_char(out_char_table[static_cast<unsigned char>(hex_digits[k >> 4])]);
      put_char(out_char_table[static_cast<unsigned char>(hex_digits[k & 15])]);
      character_total += 4;
    }
    put_char('"');
    put_char('\n');
  }
}

// The pool file is read with one byte of look-ahead (a read error counts as
// its end).
using PoolReader = util::InputBuffer;

bool end_of_file(PoolReader &pool) { return pool.peek() == EOF; }

bool end_of_line(PoolReader &pool) {
  int c = pool.peek();
  return c == EOF || c == '\n' || c == '\r';
}

// Up to and including the line end: LF, CR, or CR LF.
void skip_line(PoolReader &pool) {
  while (true) {
    int c = pool.get();
    if (c == EOF || c == '\n') return;
    if (c == '\r') {
      if (pool.peek() == '\n') ++pool.pos;
      return;
    }
  }
}

// Lists the next `length` characters of the line, a double quote doubled;
// false when the line ends first.
bool copy_string(PoolReader &pool, int length) {
  for (int i = 0; i < length; ++i) {
    if (end_of_line(pool)) return false;
    unsigned char code = in_code_table[pool.get()];
    put_char(out_char_table[code]);
    if (code == '"') put_char(out_char_table['"']);
  }
  return true;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

#ifdef __SSE2__
// The fast path, for a string line that the input block holds whole with
// room to spare: nearly every line of a large pool.  It lists the line where
// it lies, sixteen bytes at a time, into room taken once for the whole line.
// It needs the identity tables.

// Bytes of the block from the line's start on that the fast path may read:
// two digits, 99 characters and the 16 bytes after them that a load may
// read (which cover a CR LF).
constexpr size_t in_place_span = 2 + 99 + 16;
// Output room for one line: its start, 99 doubled quotes and the closing
// quote and newline, and 15 bytes that a store writes past them.
constexpr size_t in_place_room = DecimalCounter::copy_size + 2 * 99 + 2 + 15;
static_assert(in_place_room <= util::OutputBuffer::capacity);

// Copies the `length` characters at `in` to `to`, each double quote doubled,
// and returns the end of the copy; null when a line end comes first.  Loads
// and stores whole vectors: it reads up to 16 bytes past the characters and
// writes up to 15 bytes past the end of the copy.
char *copy_doubling_quotes(const unsigned char *in, size_t length, char *to) {
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  const __m128i quote = _mm_set1_epi8('"');
  size_t done = 0;
  while (true) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + done));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), bytes);
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, line_feed), _mm_cmpeq_epi8(bytes, carriage_return)),
        _mm_cmpeq_epi8(bytes, quote))));
    size_t left = length - done;
    if (left < 16) hits &= (1u << left) - 1;
    if (hits == 0) {
      if (left <= 16) return to + left;
      done += 16;
      to += 16;
      continue;
    }
    auto at = static_cast<size_t>(__builtin_ctz(hits));
    if (in[done + at] != '"') return nullptr;
    to[at + 1] = '"';  // the quote, listed twice
    to += at + 2;
    done += at + 1;
  }
}

// Lists the string line at the reader's position, which has at least
// in_place_span bytes in the block; false, with nothing of the line read or
// listed, when it is not a whole string line (the check-sum line, or a
// fault), which the byte-by-byte path then takes.
bool list_line_in_place(PoolReader &pool, DecimalCounter &string_number) {
  const unsigned char *line = pool.data.data() + pool.pos;
  if (!is_digit(line[0]) || !is_digit(line[1])) return false;
  size_t length = static_cast<size_t>((line[0] - '0') * 10 + (line[1] - '0'));
  char *start = out.room(in_place_room);
  std::string_view line_start = string_number.line_start();
  std::memcpy(start, line_start.data(), DecimalCounter::copy_size);
  char *to = copy_doubling_quotes(line + 2, length, start + line_start.size());
  if (!to) return false;
  to[0] = '"';
  to[1] = '\n';
  out.commit(to + 2);
  character_total += static_cast<long>(length);
  string_number.increment();
  size_t next = 2 + length;  // the line end, as a rule
  if (line[next] == '\n') {
    pool.pos += next + 1;
  } else if (line[next] == '\r') {
    pool.pos += next + 1 + (line[next + 1] == '\n');
  } else {
    pool.pos += next;
    skip_line(pool);  // what follows the string, up to the line end
  }
  return true;
}
#endif

[[noreturn]] void list_pool(PoolReader &pool) {
  DecimalCounter string_number(256);
  bool check_sum_seen = false;
  if (end_of_file(pool)) util::fail(util::exit_failure, "! I can't read the POOL file.\n");
  while (true) {
#ifdef __SSE2__
    if (tables_are_identity && pool.end - pool.pos >= in_place_span &&
        list_line_in_place(pool, string_number))
      continue;
#endif
    if (end_of_file(pool)) util::fail(util::exit_failure, "! POOL file contained no check sum\n");
    int first_byte = pool.get();
    int second_byte = pool.get();
    if (second_byte == EOF) second_byte = 255;  // no digit: a one-byte line is no string line
    if (first_byte == '*') {
      // A lone "*" must not let its line end hide what follows it.
      if (second_byte == '\n' || second_byte == '\r') --pool.pos;
      check_sum_seen = true;
    } else {
      unsigned char tens = in_code_table[first_byte];
      unsigned char units = in_code_table[second_byte];
      if (!is_digit(tens) || !is_digit(units))
        util::fail(util::exit_failure, "! POOL line doesn't begin with two digits\n");
      int length = (tens - '0') * 10 + (units - '0');
      put_line_start(string_number);
      character_total += length;
      if (!copy_string(pool, length)) {
        put_char('"');
        put_char('\n');
        util::fail(util::exit_failure, "! That POOL line was too short\n");
      }
      put_char('"');
      put_char('\n');
      string_number.increment();
    }
    skip_line(pool);
    if (check_sum_seen) {
      if (!end_of_file(pool))
        util::fail(util::exit_failure, "! There's junk after the check sum\n");
      util::print_and_succeed("%c%ld%s\n", '(', character_total, " characters in all.)");
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  fynd_set_program_name(argv[0], program_name);
  util::start({.name = program_name, .opens_files = true});
  const char *argument = parse_command_line(argc, argv);
  const char *pool_name = extend_filename(argument, "pool");
  static PoolReader pool;
  pool.start(xfopen(pool_name, "rb"));

  set_up_tables();
  list_single_character_strings();
  list_pool(pool);
}
