// strunkel: list the strings of a string-pool file with their numbers.
//
// The 256 single-character strings come first, numbered 0 to 255 in their
// printable pool form; then every string of the file from 256 on; then, at
// the check-sum line, the total number of characters.

#include <getopt.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/fyndle/fyndle.h"
#include "lib/util/util.h"
#include "tools/strunkel/printversion.h"

namespace {

enum ExitStatus { exit_ok = 0, exit_failure = 1 };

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

// For the listing loop: the byte written for each byte read, and which bytes
// read need a second look (line ends, and what reads as a double quote).
std::array<unsigned char, 256> listed_form;
std::array<bool, 256> needs_attention;
bool listing_is_identity;

// Sum of the pool lengths of all strings listed so far.  Wider than the
// pool format needs, so that no input can overflow it.
long character_total = 0;

[[noreturn]] void printhelpandexit(const char *const *lines, const char *bug_address) {
  for (; *lines; ++lines) util::print("%s\n", *lines);
  util::print("\nEmail bug reports to %s.\n", bug_address ? bug_address : default_bug_address);
  util::finish_output();
  std::exit(exit_ok);
}

[[noreturn]] void suggesthelpandexit(const char *name) {
  util::fail(exit_failure, "Try `%s --help' for more information.\n", name);
}

// The listing writes a few bytes at a time, through the output buffer.
util::OutputBuffer &out = util::output;

[[noreturn]] void fail(const char *message) { util::fail(exit_failure, "%s\n", message); }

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
  listing_is_identity = true;
  for (int c = 0; c < 256; ++c) {
    listed_form[c] = out_char_table[in_code_table[c]];
    needs_attention[c] = c == '\n' || c == '\r' || in_code_table[c] == '"';
    listing_is_identity = listing_is_identity && listed_form[c] == c;
  }
  character_total = 0;
}

// The string number in decimal, counted up in place rather than converted
// anew for every line.
struct DecimalCounter {
  std::array<char, 24> digits;
  size_t first;

  explicit DecimalCounter(long start) {
    char *end = digits.data() + digits.size();
    char *p = end;
    do {
      *--p = static_cast<char>('0' + start % 10);
      start /= 10;
    } while (start);
    first = static_cast<size_t>(p - digits.data());
  }
  void increment() {
    size_t i = digits.size();
    while (i > first && digits[i - 1] == '9') digits[--i] = '0';
    if (i > first) {
      ++digits[i - 1];
    } else {
      digits[--first] = '1';
    }
  }
  std::string_view text() const {
    return {digits.data() + first, digits.size() - first};
  }
};

// Writes "<number>: \"", the start of every listed line.
void put_number_and_quote(std::string_view number) {
  out.write(number.data(), number.size());
  out.write(": \"", 3);
}

void put_char(unsigned char c) { out.put(static_cast<char>(c)); }

// Codes 0-255 in their pool form: printable as is (a double quote doubled),
// control codes as ^^ and a character, the upper half as ^^ and two hex digits.
void list_single_character_strings() {
  constexpr const char *hex_digits = "0123456789abcdef";
  for (int k = 0; k < 256; ++k) {
    put_number_and_quote(DecimalCounter(k).text());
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

// Length of the run of bytes at `in` (at most `span`) that are listed as
// they are.  With the identity tables those are all bytes but LF, CR and
// the double quote, which SSE2 finds sixteen at a time.
size_t plain_run(const unsigned char *in, size_t span) {
  size_t run = 0;
#ifdef __SSE2__
  if (listing_is_identity) {
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    const __m128i quote = _mm_set1_epi8('"');
    for (; run + 16 <= span; run += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + run));
      __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, line_feed),
                                               _mm_cmpeq_epi8(bytes, carriage_return)),
                                  _mm_cmpeq_epi8(bytes, quote));
      if (int mask = _mm_movemask_epi8(hits)) return run + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
#endif
  while (run < span && !needs_attention[in[run]]) ++run;
  return run;
}

// Lists the next `length` characters of the line, a double quote doubled;
// false when the line ends first.  This loop carries nearly all of a large
// pool's bytes, so it finds runs of plain bytes and copies them whole.
bool copy_string(PoolReader &pool, int length) {
  // A string has at most 99 characters (its length is two digits), so a
  // run and a doubled quote always fit an emptied output buffer.
  static_assert(99 + 2 <= util::OutputBuffer::capacity);
  size_t wanted = static_cast<size_t>(length);
  while (wanted > 0) {
    if (end_of_line(pool)) return false;
    size_t span = std::min(wanted, pool.end - pool.pos);
    const unsigned char *in = pool.data.data() + pool.pos;
    size_t run = plain_run(in, span);
    char *written = out.room(run + 2);
    if (listing_is_identity) {
      std::memcpy(written, in, run);
    } else {
      for (size_t i = 0; i < run; ++i) written[i] = static_cast<char>(listed_form[in[i]]);
    }
    out.commit(written + run);
    pool.pos += run;
    wanted -= run;
    if (run < span) {
      unsigned char c = in[run];
      if (c == '\n' || c == '\r') return false;
      put_char(out_char_table['"']);  // a double quote, listed twice
      put_char(listed_form[c]);
      ++pool.pos;
      --wanted;
    }
  }
  return true;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void list_pool(PoolReader &pool) {
  DecimalCounter string_number(256);
  bool check_sum_seen = false;
  if (end_of_file(pool)) fail("! I can't read the POOL file.");
  while (true) {
    if (end_of_file(pool)) fail("! POOL file contained no check sum");
    int c1 = pool.get();
    int c2 = pool.get();
    if (c2 == EOF) c2 = 255;
    if (c1 == '*') {
      // A lone "*" must not let its line end hide what follows it.
      if (c2 == '\n' || c2 == '\r') --pool.pos;
      check_sum_seen = true;
    } else {
      unsigned char d1 = in_code_table[c1];
      unsigned char d2 = in_code_table[c2];
      if (!is_digit(d1) || !is_digit(d2)) fail("! POOL line doesn't begin with two digits");
      int length = (d1 - '0') * 10 + (d2 - '0');
      put_number_and_quote(string_number.text());
      character_total += length;
      if (!copy_string(pool, length)) {
        put_char('"');
        put_char('\n');
        fail("! That POOL line was too short");
      }
      put_char('"');
      put_char('\n');
      string_number.increment();
    }
    skip_line(pool);
    if (check_sum_seen) {
      if (!end_of_file(pool)) fail("! There's junk after the check sum");
      util::print("%c%ld%s\n", '(', character_total, " characters in all.)");
      util::finish_output();
      std::exit(exit_ok);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  fynd_set_program_name(argv[0], program_name);
  util::set_program(program_name);
  const char *argument = parse_command_line(argc, argv);
  const char *pool_name = extend_filename(argument, "pool");
  static PoolReader pool;
  pool.start(xfopen(pool_name, "rb"));

  set_up_tables();
  list_single_character_strings();
  list_pool(pool);
}
