// strunkel: list the strings of a string-pool file with their numbers.
//
// The 256 single-character strings come first, numbered 0 to 255 in their
// printable pool form; then every string of the file from 256 on; then, at
// the check-sum line, the total number of characters.

#include <getopt.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pathsearch/fyndle.h"
#include "strunkel/printversion.h"

namespace {

enum ExitStatus { exit_ok = 0, exit_failure = 1 };

constexpr const char *program_name = "strunkel";
constexpr const char *banner = "This is Strunkel, Version 3.0";
constexpr const char *author = "Ilse Marwood";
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

// Sum of the pool lengths of all strings listed so far.  Wider than the
// pool format needs, so that no input can overflow it.
long character_total = 0;

[[noreturn]] void printhelpandexit(const char *const *lines, const char *bug_address) {
  for (; *lines; ++lines) std::puts(*lines);
  std::printf("\nEmail bug reports to %s.\n", bug_address ? bug_address : default_bug_address);
  std::exit(exit_ok);
}

[[noreturn]] void suggesthelpandexit(const char *name) {
  std::fprintf(stderr, "Try `%s --help' for more information.\n", name);
  std::exit(exit_failure);
}

[[noreturn]] void fail(const char *message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message);
  std::exit(exit_failure);
}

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
    std::fprintf(stderr, "%s%s\n", program_name, ": Need exactly one file argument.");
    suggesthelpandexit(program_name);
  }
  return argv[optind];
}

void set_up_tables() {
  for (int i = 0; i < 256; ++i) out_char_table[i] = static_cast<unsigned char>(i);
  in_code_table.fill(invalid_code);
  for (int i = 128; i < 256; ++i) in_code_table[out_char_table[i]] = static_cast<unsigned char>(i);
  for (int i = 0; i < 127; ++i) in_code_table[out_char_table[i]] = static_cast<unsigned char>(i);
  character_total = 0;
}

// Writes "<number>: \"" without the cost of printf on every line.
void put_number_and_quote(long number) {
  char digits[24];
  char *end = digits + sizeof digits;
  char *p = end;
  unsigned long n = static_cast<unsigned long>(number);
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  fwrite_unlocked(p, 1, static_cast<size_t>(end - p), stdout);
  fwrite_unlocked(": \"", 1, 3, stdout);
}

void put_char(unsigned char c) { putchar_unlocked(c); }

// Codes 0-255 in their pool form: printable as is (a double quote doubled),
// control codes as ^^ and a character, the upper half as ^^ and two hex digits.
void list_single_character_strings() {
  constexpr const char *hex_digits = "0123456789abcdef";
  for (int k = 0; k < 256; ++k) {
    put_number_and_quote(k);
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

// Buffered reading of the pool file with one byte of look-ahead; once the
// end of the file is met it stays met, as with a stream's end-of-file
// indicator.
struct PoolReader {
  FILE *stream;
  std::array<unsigned char, 1 << 16> buffer;
  size_t pos = 0;
  size_t end = 0;
  bool at_eof = false;

  bool fill() {
    if (at_eof) return false;
    end = fread_unlocked(buffer.data(), 1, buffer.size(), stream);
    pos = 0;
    if (end == 0) at_eof = true;
    return end != 0;
  }
  int peek() {
    if (pos == end && !fill()) return EOF;
    return buffer[pos];
  }
  int get() {
    if (pos == end && !fill()) return EOF;
    return buffer[pos++];
  }
  bool end_of_file() { return stream == nullptr || peek() == EOF; }
  bool end_of_line() {
    int c = peek();
    return c == EOF || c == '\n' || c == '\r';
  }
  // Up to and including the line end: LF, CR, or CR LF.
  void skip_line() {
    while (true) {
      int c = get();
      if (c == EOF || c == '\n') return;
      if (c == '\r') {
        if (peek() == '\n') ++pos;
        return;
      }
    }
  }
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void list_pool(PoolReader &pool) {
  long string_number = 256;
  bool check_sum_seen = false;
  if (pool.end_of_file()) fail("! I can't read the POOL file.");
  while (true) {
    if (pool.end_of_file()) fail("! POOL file contained no check sum");
    int c1 = pool.get();
    int c2 = pool.get();
    if (c2 == EOF) c2 = 255;
    if (c1 == '*') {
      check_sum_seen = true;
    } else {
      unsigned char d1 = in_code_table[c1];
      unsigned char d2 = in_code_table[c2];
      if (!is_digit(d1) || !is_digit(d2)) fail("! POOL line doesn't begin with two digits");
      int length = (d1 - '0') * 10 + (d2 - '0');
      put_number_and_quote(string_number);
      character_total += length;
      for (int i = 0; i < length; ++i) {
        if (pool.end_of_line()) {
          put_char('"');
          put_char('\n');
          fail("! That POOL line was too short");
        }
        unsigned char code = in_code_table[pool.get()];
        put_char(out_char_table[code]);
        if (code == '"') put_char(out_char_table['"']);
      }
      put_char('"');
      put_char('\n');
      ++string_number;
    }
    pool.skip_line();
    if (check_sum_seen) {
      if (!pool.end_of_file()) fail("! There's junk after the check sum");
      std::printf("%c%ld%s\n", '(', character_total, " characters in all.)");
      std::exit(exit_ok);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  fynd_set_program_name(argv[0], program_name);
  const char *argument = parse_command_line(argc, argv);
  const char *pool_name = extend_filename(argument, "pool");
  static PoolReader pool{xfopen(pool_name, "rb"), {}};

  static char output_buffer[1 << 16];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  set_up_tables();
  list_single_character_strings();
  list_pool(pool);
}
