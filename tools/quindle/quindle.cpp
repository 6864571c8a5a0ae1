// quindle: dump a compiled translation-process file (a vrk file).
//
// The file is a sequence of 4-octet words, most significant octet first:
// seven header words, the table lengths, the table entries, the state
// lengths and the instructions.  Every value is written as soon as it is
// read, so a damaged file is dumped up to the word where it goes wrong.
// The dump does not check the file as a whole: it ends with the length the
// header announces next to the number of words read.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "lib/fyndle/fyndle.h"
#include "lib/util/input.h"
#include "lib/util/output.h"
#include "lib/util/program.h"

namespace {

constexpr const char *program_name = "quindle";
constexpr int max_tables = 99;
constexpr int max_states = 99;

constexpr size_t mnemonic_width = 19;
constexpr int opcode_count = 128;  // the first octet of a word is at most 127

constexpr std::array<std::string_view, 37> mnemonic_table = {
    "",
    "ZEM_RIGHT_OUTPUT",
    "ZEM_RIGHT_NUM",
    "ZEM_RIGHT_CHAR",
    "ZEM_RIGHT_LCHAR",
    "ZEM_RIGHT_SOME",
    "ZEM_PBACK_OUTPUT",
    "ZEM_PBACK_NUM",
    "ZEM_PBACK_CHAR",
    "ZEM_PBACK_LCHAR",
    "ZEM_PBACK_SOME",
    "ZEM_ADD",
    "ZEM_SUB",
    "ZEM_MULT",
    "ZEM_DIV",
    "ZEM_MOD",
    "ZEM_LOOKUP",
    "ZEM_PUSH_NUM",
    "ZEM_PUSH_CHAR",
    "ZEM_PUSH_LCHAR",
    "ZEM_STATE_CHANGE",
    "ZEM_STATE_PUSH",
    "ZEM_STATE_POP",
    "ZEM_LEFT_START",
    "ZEM_LEFT_RETURN",
    "ZEM_LEFT_BACKUP",
    "ZEM_GOTO",
    "ZEM_GOTO_NE",
    "ZEM_GOTO_EQ",
    "ZEM_GOTO_LT",
    "ZEM_GOTO_LE",
    "ZEM_GOTO_GT",
    "ZEM_GOTO_GE",
    "ZEM_GOTO_NO_ADVANCE",
    "ZEM_GOTO_BEG",
    "ZEM_GOTO_END",
    "ZEM_STOP",
};

constexpr bool names_fit() {
  for (std::string_view name : mnemonic_table)
    if (name.size() > mnemonic_width) return false;
  return true;
}
static_assert(names_fit());

// Opcodes 37 to 127 have no mnemonic; in its place goes this prefix and the
// opcode in decimal, padded like a name so that the columns stay aligned.
constexpr std::string_view unknown_opcode_prefix = "UNKNOWN_OPCODE_";
static_assert(unknown_opcode_prefix.size() + 3 <= mnemonic_width);

// The mnemonic column for every opcode, padded to its full width.
std::array<std::array<char, mnemonic_width>, opcode_count> mnemonic_column;

void set_up_mnemonic_column() {
  for (int opcode = 0; opcode < opcode_count; ++opcode) {
    std::array<char, mnemonic_width> &column = mnemonic_column[opcode];
    column.fill(' ');
    if (static_cast<size_t>(opcode) < mnemonic_table.size()) {
      std::string_view name = mnemonic_table[opcode];
      std::memcpy(column.data(), name.data(), name.size());
    } else {
      std::memcpy(column.data(), unknown_opcode_prefix.data(), unknown_opcode_prefix.size());
      std::array<char, 4> digits;
      int n = std::snprintf(digits.data(), digits.size(), "%d", opcode);
      std::memcpy(column.data() + unknown_opcode_prefix.size(), digits.data(),
                  static_cast<size_t>(n));
    }
  }
}

// printf's "%*x" and "%*d", written straight into a buffer: the dump is one
// line per word and printf would dominate its time.  Each returns the end
// of what it wrote, and may write up to eight bytes past that end, which a
// line's room allows for.
//
// A value of up to eight digits, as nearly all are, is formatted without a
// branch on its length (the lengths of the arguments in a dump follow no
// pattern a processor could predict): all eight digits are made at once, a
// byte each, and the leading zeros become the padding or are cut off.
// Longer values take the general path, which writes the digits from the
// last, two at a time, from a table of every pair.
template <unsigned base>
constexpr std::array<char, 2 * base * base> digit_pairs = [] {
  std::array<char, 2 * base * base> pairs{};
  for (unsigned i = 0; i < base * base; ++i) {
    pairs[2 * i] = "0123456789abcdef"[i / base];
    pairs[2 * i + 1] = "0123456789abcdef"[i % base];
  }
  return pairs;
}();

// Writes the `digits` digits of value so that they end at `end`.
template <unsigned base, typename Unsigned>
void put_digits_before(char *end, Unsigned value, int digits) {
  for (; digits >= 2; digits -= 2) {
    end -= 2;
    std::memcpy(end, &digit_pairs<base>[2 * (value % (base * base))], 2);
    value /= base * base;
  }
  if (digits) end[-1] = "0123456789abcdef"[value];
}

char *put_padding(char *p, int width, int length) {
  for (int pad = width - length; pad > 0; --pad) *p++ = ' ';
  return p;
}

constexpr uint64_t each_byte(uint8_t byte) { return 0x0101010101010101 * byte; }

// The eight hexadecimal digits of value, a digit value (0 to 15) a byte,
// the most significant in the lowest byte.
uint64_t eight_hex_digits(uint32_t value) {
  uint64_t x = value;
  x = (x | x << 16) & 0x0000FFFF0000FFFF;
  x = (x | x << 8) & 0x00FF00FF00FF00FF;
  x = (x | x << 4) & 0x0F0F0F0F0F0F0F0F;  // the least significant lowest
  return __builtin_bswap64(x);
}

// The eight decimal digits of value (below 10^8), as above: two lanes of
// four digits, then four of two, then eight of one.  Each division by 100
// or 10 is a multiplication and a shift, exact for the lane's range.
uint64_t eight_decimal_digits(uint32_t value) {
  const uint64_t fours = value / 10000 | uint64_t{value % 10000} << 32;
  const uint64_t hundreds = (fours * 10486 >> 20) & 0x0000007F0000007F;
  const uint64_t twos = (fours - hundreds * 100) << 16 | hundreds;
  const uint64_t tens = (twos * 103 >> 10) & 0x000F000F000F000F;
  return (twos - tens * 10) << 8 | tens;
}

// Writes the last `significant` of eight digit values (as above, the first
// in the lowest byte) as text, right-aligned in `width` columns (at most 8).
// The bytes go out lowest first, whatever the machine's byte order.
template <unsigned base>
char *put_eight_digits(char *p, uint64_t digits, int significant, int width) {
  uint64_t text = digits + each_byte('0');
  // 'a' - 10 + d where d is over 9: only hexadecimal has such digits.
  if (base > 10) text += (((digits + each_byte(6)) >> 4) & each_byte(1)) * ('a' - '0' - 10);
  const int leading = 8 - significant;  // below 8: a value has a digit
  const uint64_t padding = (uint64_t{1} << (8 * leading)) - 1;
  text = (text & ~padding) | (each_byte(' ') & padding);
  const int length = std::max(significant, width);
  text >>= 8 * (8 - length);
  if constexpr (std::endian::native == std::endian::big) text = __builtin_bswap64(text);
  std::memcpy(p, &text, sizeof text);
  return p + length;
}

template <typename Unsigned>
char *put_hex(char *p, Unsigned value, int width) {
  int digits = value ? (std::bit_width(value) + 3) / 4 : 1;
  if (value <= UINT32_MAX && width <= 8)
    return put_eight_digits<16>(p, eight_hex_digits(static_cast<uint32_t>(value)), digits, width);
  p = put_padding(p, width, digits);
  put_digits_before<16>(p + digits, value, digits);
  return p + digits;
}

constexpr std::array<uint64_t, 20> powers_of_10 = [] {
  std::array<uint64_t, 20> powers{};
  uint64_t power = 1;
  for (uint64_t &entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}();

// The number of decimal digits of value (0 has one, as 1 has): its bit
// length times log10 of 2 (just under 1233 / 4096) gives the count or one
// less.
template <typename Unsigned>
int decimal_digits(Unsigned value) {
  value |= 1;
  int at_least = std::bit_width(value) * 1233 >> 12;
  return at_least + (value >= powers_of_10[at_least]);
}

template <typename Integer>
char *put_decimal(char *p, Integer value, int width) {
  using Unsigned = std::make_unsigned_t<Integer>;
  Unsigned magnitude = value < 0 ? 0 - static_cast<Unsigned>(value) : static_cast<Unsigned>(value);
  int digits = decimal_digits(magnitude);
  if (value >= 0 && digits <= 8 && width <= 8)
    return put_eight_digits<10>(p, eight_decimal_digits(static_cast<uint32_t>(value)), digits,
                                width);
  p = put_padding(p, width, digits + (value < 0));
  if (value < 0) *p++ = '-';
  put_digits_before<10>(p + digits, magnitude, digits);
  return p + digits;
}

// "%<hw>x(%<dw>d" for the same value, whose hexadecimal form is that of the
// unsigned type of its width, as printf shows an int: a negative int is its
// 32-bit two's complement, the 64-bit count of words read is shown in full.
template <typename Integer>
char *put_pair(char *p, Integer value, int hex_width, int decimal_width) {
  p = put_hex(p, static_cast<std::make_unsigned_t<Integer>>(value), hex_width);
  *p++ = '(';
  return put_decimal(p, value, decimal_width);
}

char *put_text(char *p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Standard output through the output buffer.  A line is written by taking
// room for the longest line, filling it and committing its end.  The
// longest, a state entry with the widest values, is 98 bytes, and a number
// may write eight bytes past its end.
constexpr size_t longest_line = 128;
util::OutputBuffer &out = util::output;

char *room_for_line() { return out.room(longest_line); }

const char *invocation_name() {
  return fynd_def && fynd_def->invocation_name ? fynd_def->invocation_name : program_name;
}

// Ends the run: what was dumped so far stays on standard output, the
// message goes to standard error after the invocation name, as the
// path-search library writes its own fatal errors.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fatal(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  static char *message;  // static: still reachable when the run ends
  if (vasprintf(&message, format, arguments) < 0) message = nullptr;
  va_end(arguments);
  util::fail(util::exit_failure, "%s: fatal: %s.\n", invocation_name(), message ? message : format);
}

// The words of the file, read through the input buffer.
struct WordReader {
  const char *path;
  util::InputBuffer input;
  // Every word asked for, the one that fails included.  Wider than an int
  // so that no file, however long, can wrap it.
  int64_t words_read = 0;

  int octet() {
    int c = input.get();
    if (c == EOF && input.error) fatal("%s: %s", path, std::strerror(input.error));
    if (c == EOF) fatal("Unexpected end of file");
    return c;
  }
  // The next word; all four octets must be there, and the first at most 127.
  int next() {
    ++words_read;
    uint32_t word;
    if (input.end - input.pos >= 4) {
      const unsigned char *p = input.data.data() + input.pos;
      word = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      input.pos += 4;
    } else {
      word = 0;
      for (int i = 0; i < 4; ++i) word = word << 8 | static_cast<uint32_t>(octet());
    }
    if (word > 0x7fffffff) fatal("First octet > 127");
    return static_cast<int>(word);
  }
};

struct Header {
  int length;
  int no_tables;
  int no_states;
};

void put_header_line(std::string_view label, int value) {
  char *p = room_for_line();
  p = put_text(p, label);
  p = put_pair(p, value, 3, 3);
  out.commit(put_text(p, ")\n"));
}

Header dump_header(WordReader &file) {
  Header header;
  header.length = file.next();
  put_header_line("ctp_length     : ", header.length);
  put_header_line("real_ctp_length: ", header.length - 7);  // no overflow: the length is at least 0
  put_header_line("ctp_input      : ", file.next());
  put_header_line("ctp_output     : ", file.next());
  header.no_tables = file.next();
  put_header_line("ctp_no_tables  : ", header.no_tables);
  put_header_line("ctp_room_tables: ", file.next());
  header.no_states = file.next();
  put_header_line("ctp_no_states  : ", header.no_states);
  put_header_line("ctp_room_states: ", file.next());
  out.commit(put_text(room_for_line(), "\n"));
  return header;
}

// "<kind> %2x(%2d)", the start of every table and state line.
char *put_owner(char *p, std::string_view kind, int index) {
  p = put_text(p, kind);
  p = put_pair(p, index, 2, 2);
  return put_text(p, ")");
}

// "<kind> %2x(%2d), entry %3x(%3d", the start of every entry line of one
// table or state.  The owner's part is made once for all the entries; the
// index part is kept from one entry to the next: the last digit of each form
// steps on, and only where one of them would carry is it written anew (about
// one entry in seven).  It begins a line, whose room holds the whole array:
// a copy of fixed size is cheaper than one of its length.
struct EntryLineStart {
  std::array<char, 64> text{};
  size_t index_start;  // after ", entry "
  size_t length = 0;
  size_t last_hex_digit = 0;
  int index = -1;

  EntryLineStart(std::string_view kind, int owner)
      : index_start(static_cast<size_t>(put_text(put_owner(text.data(), kind, owner), ", entry ") -
                                        text.data())) {}

  // Steps on to the next entry and writes its line start at `line`.
  char *put_next(char *line) {
    ++index;
    if (index % 10 == 0 || index % 16 == 0) {
      char *hex_end = put_hex(text.data() + index_start, static_cast<unsigned>(index), 3);
      last_hex_digit = static_cast<size_t>(hex_end - text.data()) - 1;
      *hex_end = '(';
      length = static_cast<size_t>(put_decimal(hex_end + 1, index, 3) - text.data());
    } else {
      ++text[length - 1];
      char &hex = text[last_hex_digit];
      hex = hex == '9' ? 'a' : static_cast<char>(hex + 1);
    }
    static_assert(sizeof text <= longest_line);
    std::memcpy(line, text.data(), text.size());
    return line + length;
  }
};

// Reads one length word per table or state and writes its line.
void dump_lengths(WordReader &file, std::string_view kind, std::string_view entries,
                  std::array<int, 100> &lengths, int count) {
  for (int i = 0; i < count; ++i) {
    lengths[i] = file.next();
    char *p = put_owner(room_for_line(), kind, i);
    p = put_text(p, ": ");
    p = put_pair(p, lengths[i], 3, 3);
    p = put_text(p, ")");
    out.commit(put_text(p, entries));
  }
  out.commit(put_text(room_for_line(), "\n"));
}

void dump_tables(WordReader &file, int count) {
  std::array<int, 100> lengths;
  dump_lengths(file, "Table ", "entries\n", lengths, count);
  for (int i = 0; i < count; ++i) {
    EntryLineStart line_start("Table ", i);
    for (int j = 0; j < lengths[i]; ++j) {
      int value = file.next();
      char *p = line_start.put_next(room_for_line());
      p = put_text(p, "): ");
      p = put_pair(p, value, 2, 3);
      out.commit(put_text(p, ")\n"));
    }
  }
  out.commit(put_text(room_for_line(), "\n"));
}

void dump_states(WordReader &file, int count) {
  std::array<int, 100> lengths;
  dump_lengths(file, "State ", " entries\n", lengths, count);
  for (int s = 0; s < count; ++s) {
    EntryLineStart line_start("State ", s);
    for (int j = 0; j < lengths[s]; ++j) {
      int word = file.next();
      int opcode = word >> 24;
      int argument = word & 0xffffff;
      char *p = line_start.put_next(room_for_line());
      p = put_text(p, "): ");
      p = put_text(p, {mnemonic_column[opcode].data(), mnemonic_width});
      *p++ = ' ';
      p = put_pair(p, argument, 2, 3);
      // ",`c'" for a printable argument: written always and kept or not,
      // as a branch on it would be mispredicted.
      const char shown[4] = {',', '`', static_cast<char>(argument), '\''};
      std::memcpy(p, shown, sizeof shown);
      p += argument >= 32 && argument <= 126 ? sizeof shown : 0;
      out.commit(put_text(p, ")\n"));
    }
  }
}

void dump_summary(int length, int64_t words_read) {
  char *p = put_text(room_for_line(), "\nfile length should be: ");
  p = put_pair(p, length, 3, 3);
  out.commit(put_text(p, ")\n"));
  p = put_text(room_for_line(), "number words read    : ");
  p = put_pair(p, words_read, 3, 3);
  out.commit(put_text(p, ")\n"));
}

}  // namespace

int main(int argc, char **argv) {
  fynd_set_program_name(argv[0], program_name);
  util::start({.name = invocation_name(),
               .write_failure_format = "%s: fatal: Cannot write standard output: %s.\n",
               .opens_files = true});
  if (argc < 2) fatal("No file given");
  if (argc > 2) fatal("Too many arguments");
  const char *path = fynd_find_file(argv[1], fynd_vrk_format, 1);
  if (!path) fatal("%s not found", argv[1]);
  static WordReader file{path, {}};
  file.input.start(xfopen(path, "rb"));

  set_up_mnemonic_column();
  Header header = dump_header(file);
  if (header.no_tables > max_tables) fatal("Too many tables");
  if (header.no_states > max_states) fatal("Too many states");
  if (header.no_tables > 0) dump_tables(file, header.no_tables);
  if (header.no_states > 0) dump_states(file, header.no_states);
  dump_summary(header.length, file.words_read);
  return util::success();
}
