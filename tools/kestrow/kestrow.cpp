// kestrow: print the bounding box of the non-white pixels of a raw PBM (P4)
// or raw PPM (P6) image in PostScript points.
//
// The header is read line by line; then the rows are scanned where they lie
// in the input block: the white ones in one pass up to the next byte that is
// not white, a row with ink from both ends for its first non-white pixel.  A
// row that runs past the block's end is gathered in the single row buffer,
// unless its part in the block is white and the next block holds the rest.
// The rest of the input is read to its end before the two report lines are
// written.

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/util/input.h"
#include "lib/util/output.h"
#include "lib/util/program.h"

namespace {

// Image errors and short files still end with status 0; only a bad command
// line does not.
constexpr util::ExitStatus exit_usage = util::exit_failure;

constexpr const char *program_name = "kestrow";
constexpr const char *revision = "$Revision: 1.18 $ $Date: 2009-10-13 15:03:49 $";
constexpr const char *stdin_name = "- STDIN -";

constexpr const char *usage_lines[] = {
    " -l: loose bounding box (kestrow is expanded by 1 point)",
    " -r: resolution of picture in dpi",
    " -V: version information",
    " -h: this help",
    " kestrow reads a rawppm or rawpbm file and prints out the",
    " bounding box of the image. If no filename is specified",
    " input is read from standard input.",
};

struct Settings {
  uint32_t resolution = 72;  // dots per inch, never 0
  bool loose = false;
  const char *input_file = nullptr;  // none: standard input
};

enum class Kind { bitmap, pixmap };

struct Header {
  Kind kind = Kind::bitmap;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t maxval = 0;
  unsigned char white_byte = 0;
  uint64_t row_bytes = 0;  // 64 bits: 3 x width does not fit in 32
};

// Extreme coordinates of the non-white pixels seen so far.
struct Extremes {
  uint32_t min_x, min_y, max_x = 0, max_y = 0;

  explicit Extremes(const Header &image)
      : min_x(image.width ? image.width - 1 : 0), min_y(image.height ? image.height - 1 : 0) {}

  void record_pixel(uint32_t x, uint32_t y) {
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x);
    max_y = std::max(max_y, y);
  }
};

[[noreturn]] void print_usage_and_exit() {
  util::print("%s: Version %s\n", program_name, revision);
  util::print(" usage: %s [-l] [-r resolution] [-V] [filename]\n", program_name);
  for (const char *line : usage_lines) util::print("%s\n", line);
  util::succeed();
}

[[noreturn]] void print_version_and_exit() {
  util::print_and_succeed("%s: kestrow Version %s\n", program_name, revision);
}

// A decimal integer with leading blanks and an optional sign, as sscanf's
// "%u" reads it; a negative value is taken as its 32-bit unsigned
// counterpart.  Text without digits and values outside 32 bits (which
// "%u" would silently wrap) are refused.  `end` is left after the digits.
bool parse_number(const char *text, const char *&end, uint32_t &number) {
  char *digits_end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &digits_end, 10);
  end = digits_end;
  if (end == text || errno == ERANGE) return false;
  if (value < INT32_MIN || value > static_cast<long long>(UINT32_MAX)) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

// Trailing characters are ignored.  The box divides by the resolution, so
// 0 is refused too.
bool parse_resolution(const char *text, uint32_t &resolution) {
  const char *end;
  return parse_number(text, end, resolution) && resolution != 0;
}

Settings parse_command_line(int argc, char **argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "-r") {
      if (i + 1 == argc) {
        util::warn("%s: ERROR -- Missing resolution after -r\n", program_name);
        break;
      }
      ++i;
      if (!parse_resolution(argv[i], settings.resolution))
        util::fail(exit_usage, "%s: ERROR -- invalid resolution %s\n", program_name, argv[i]);
    } else if (argument == "-l") {
      settings.loose = true;
    } else if (argument == "-V" || argument == "--version") {
      print_version_and_exit();
    } else if (argument == "-h" || argument == "--help") {
      print_usage_and_exit();
    } else if (argument.starts_with('-')) {
      util::fail(exit_usage, "%s: ERROR -- unknown option %s\n call %s -h for help on usage\n",
                 program_name, argv[i], program_name);
    } else {
      settings.input_file = argv[i];
    }
  }
  return settings;
}

// The header, one read at a time: a read holds at most 1023 bytes of a line,
// up to and including its newline, so a longer line arrives as several reads.
// The header rules look at whole lines: a read that continues a line is
// never taken for the start of one.
struct HeaderReader {
  util::InputBuffer &in;
  std::array<char, 1024> header_line{};  // a read and a NUL, for strtoll
  size_t length = 0;
  bool starts_line = true;  // this read begins a line
  bool ends_line = true;    // this read ends with the newline

  // The next read; false at the end of the input.
  bool next() {
    starts_line = ends_line;
    std::string_view read = in.line(header_line.size() - 1, header_line.data());
    length = read.size();
    std::memmove(header_line.data(), read.data(), length);
    header_line[length] = '\0';
    ends_line = length > 0 && header_line[length - 1] == '\n';
    return length > 0;
  }
  // Reads on to the end of the current line, so that the next read starts one.
  void finish_line() {
    while (!ends_line && next()) {
    }
  }
  std::string_view text() const { return {header_line.data(), length}; }
};

enum class HeaderFault { none, not_raw_format, no_image_size, no_maximum_value, two_byte_samples };

HeaderFault parse_header(util::InputBuffer &in, Header &image) {
  HeaderReader reader{in};
  while (true) {
    if (!reader.next()) return HeaderFault::not_raw_format;
    if (!reader.starts_line) continue;
    if (reader.text() == "P4\n") {
      image.kind = Kind::bitmap;
      break;
    }
    if (reader.text() == "P6\n") {
      image.kind = Kind::pixmap;
      break;
    }
  }
  // Comment lines; the first line that does not begin with "#" gives the size.
  while (true) {
    if (!reader.next()) return HeaderFault::no_image_size;
    if (reader.header_line[0] != '#') break;
    reader.finish_line();
  }
  const char *rest;
  if (!parse_number(reader.header_line.data(), rest, image.width) ||
      !parse_number(rest, rest, image.height)) {
    return HeaderFault::no_image_size;
  }
  reader.finish_line();  // the rows start after the newline

  if (image.kind == Kind::bitmap) {
    image.white_byte = 0;
    image.row_bytes = (uint64_t{image.width} + 7) / 8;
    return HeaderFault::none;
  }
  // The maximum value follows on the very next line; without one there is
  // nothing to tell white from.
  if (!reader.next()) return HeaderFault::no_maximum_value;
  if (!parse_number(reader.header_line.data(), rest, image.maxval)) {
    return HeaderFault::no_maximum_value;
  }
  reader.finish_line();
  if (image.maxval > 255) return HeaderFault::two_byte_samples;
  image.white_byte = static_cast<unsigned char>(image.maxval);
  image.row_bytes = uint64_t{image.width} * 3;
  return HeaderFault::none;
}

void report_header_fault(HeaderFault fault, const char *input_name) {
  switch (fault) {
    case HeaderFault::none: break;
    case HeaderFault::not_raw_format:
      util::warn("%s: ERROR -- %s is not in ppmraw or pbmraw format\n", program_name, input_name);
      break;
    case HeaderFault::no_image_size:
      util::warn("%s: ERROR -- %s has no valid image size\n", program_name, input_name);
      break;
    case HeaderFault::no_maximum_value:
      util::warn("%s: ERROR -- %s has no valid maximum value\n", program_name, input_name);
      break;
    case HeaderFault::two_byte_samples:
      util::warn("%s: ERROR -- %s has two-byte samples, which are not supported\n", program_name,
                 input_name);
      break;
  }
}

// Index of the first byte of bytes[0, length) that is not `white`, or length.
size_t first_non_white_sse2(const unsigned char *bytes, size_t length, unsigned char white) {
  size_t j = 0;
#ifdef __SSE2__
  const __m128i w = _mm_set1_epi8(static_cast<char>(white));
  auto load = [bytes](size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at));
  };
  for (; j + 64 <= length; j += 64) {
    __m128i same = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(load(j), w), _mm_cmpeq_epi8(load(j + 16), w)),
        _mm_and_si128(_mm_cmpeq_epi8(load(j + 32), w), _mm_cmpeq_epi8(load(j + 48), w)));
    if (_mm_movemask_epi8(same) != 0xFFFF) break;
  }
  for (; j + 16 <= length; j += 16) {
    unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(j), w)));
    if (same != 0xFFFF) return j + static_cast<size_t>(__builtin_ctz(~same));
  }
#endif
  while (j < length && bytes[j] == white) ++j;
  return j;
}

#ifdef __SSE2__
// The same, 32 bytes at a time, for a processor with AVX2.
__attribute__((target("avx2"))) inline __m256i equal_32(const unsigned char *at, __m256i white) {
  return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)), white);
}

__attribute__((target("avx2"))) size_t first_non_white_avx2(const unsigned char *bytes,
                                                            size_t length, unsigned char white) {
  const __m256i w = _mm256_set1_epi8(static_cast<char>(white));
  size_t j = 0;
  for (; j + 128 <= length; j += 128) {
    __m256i same = _mm256_and_si256(
        _mm256_and_si256(equal_32(bytes + j, w), equal_32(bytes + j + 32, w)),
        _mm256_and_si256(equal_32(bytes + j + 64, w), equal_32(bytes + j + 96, w)));
    if (_mm256_movemask_epi8(same) != -1) break;
  }
  for (; j + 32 <= length; j += 32) {
    auto same = static_cast<uint32_t>(_mm256_movemask_epi8(equal_32(bytes + j, w)));
    if (same != 0xFFFFFFFF) return j + static_cast<size_t>(__builtin_ctz(~same));
  }
  return j + first_non_white_sse2(bytes + j, length - j, white);
}

bool avx2_usable() {
  __builtin_cpu_init();  // this may run before the runtime's own initialisation
  return __builtin_cpu_supports("avx2");
}

// Chosen once, for the processor the program runs on.
using FirstNonWhite = size_t(const unsigned char *, size_t, unsigned char);
FirstNonWhite *const first_non_white = avx2_usable() ? first_non_white_avx2 : first_non_white_sse2;
#else
constexpr auto first_non_white = first_non_white_sse2;
#endif

// Index of the last byte of row[0, length) that is not `white`; the row must
// hold one.
size_t last_non_white(const unsigned char *row, size_t length, unsigned char white) {
  size_t end = length;
#ifdef __SSE2__
  const __m128i w = _mm_set1_epi8(static_cast<char>(white));
  auto load = [row](size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + at));
  };
  for (; end >= 64; end -= 64) {
    __m128i same = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(load(end - 64), w), _mm_cmpeq_epi8(load(end - 48), w)),
        _mm_and_si128(_mm_cmpeq_epi8(load(end - 32), w), _mm_cmpeq_epi8(load(end - 16), w)));
    if (_mm_movemask_epi8(same) != 0xFFFF) break;
  }
  for (; end >= 16; end -= 16) {
    unsigned differ =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load(end - 16), w))) & 0xFFFF;
    if (differ) return end - 16 + static_cast<size_t>(31 - __builtin_clz(differ));
  }
#endif
  while (row[end - 1] == white) --end;
  return end - 1;
}

// Records the leftmost and rightmost non-white pixels of row y from `piece`,
// the bytes of the row from byte `offset` to its end (the bytes before it
// are white), whose first byte that is not white is piece[left].
void record_row(const unsigned char *piece, size_t offset, size_t left, uint32_t y,
                const Header &image, Extremes &box) {
  const size_t length = image.row_bytes - offset;
  if (image.kind == Kind::pixmap) {
    const size_t right = last_non_white(piece, length, image.white_byte);
    box.record_pixel(static_cast<uint32_t>((offset + left) / 3), y);
    box.record_pixel(static_cast<uint32_t>((offset + right) / 3), y);
    return;
  }
  // Bitmap padding: the bits of the last byte at or beyond the width.
  const unsigned pad_bits = (8 - image.width % 8) % 8;
  const size_t last = length - 1;
  const auto last_byte = static_cast<unsigned char>(piece[last] & (0xFF << pad_bits));
  if (left == last && !last_byte) return;
  const unsigned char left_byte = left == last ? last_byte : piece[left];
  const size_t right = last_byte ? last : last_non_white(piece, last, 0);
  const unsigned char right_byte = right == last ? last_byte : piece[right];
  // Most significant bit first: bit 7 of byte j is pixel 8j.
  box.record_pixel(static_cast<uint32_t>(8 * (offset + left) + __builtin_clz(left_byte) - 24), y);
  box.record_pixel(static_cast<uint32_t>(8 * (offset + right) + 7 - __builtin_ctz(right_byte)), y);
}

// Records the ink of `count` whole rows at `rows`, the first of them row y.
// White rows are passed over in one scan up to the next byte that is not
// white; only the row that holds it is looked at by itself.  (A bitmap's
// padding bits can stop that scan in a row that proves white.)
void scan_held_rows(const unsigned char *rows, uint64_t count, uint32_t y, const Header &image,
                    Extremes &box) {
  const size_t row_bytes = image.row_bytes;
  const size_t span = count * row_bytes;
  for (size_t at = 0; at < span;) {
    const size_t ink = at + first_non_white(rows + at, span - at, image.white_byte);
    if (ink == span) return;
    const size_t row = ink / row_bytes;
    record_row(rows + row * row_bytes, 0, ink - row * row_bytes, static_cast<uint32_t>(y + row),
               image, box);
    at = (row + 1) * row_bytes;
  }
}

// Reads the rows and records their leftmost and rightmost non-white pixels.
// A row that the input cannot supply in full ends the scan; the rows not
// read count as white.
void scan_rows(util::InputBuffer &in, const char *input_name, const Header &image,
               unsigned char *row_buffer, Extremes &box) {
  const size_t row_bytes = image.row_bytes;
  // Rows of width 0 hold no bytes and no ink: there is nothing to read.
  if (row_bytes == 0) return;
  for (uint32_t y = 0; y < image.height;) {
    // The rows that the input buffer holds whole are scanned where they lie.
    const uint64_t held = std::min<uint64_t>((in.end - in.pos) / row_bytes, image.height - y);
    if (held) {
      scan_held_rows(in.data.data() + in.pos, held, y, image, box);
      in.pos += held * row_bytes;
      y += static_cast<uint32_t>(held);
      continue;
    }
    // The row runs past the buffer's end.  Where the part that the buffer
    // holds is white and the next block holds the rest, the rest is scanned
    // there; otherwise the row is gathered in the row buffer.
    const size_t head = in.end - in.pos;
    const size_t rest = row_bytes - head;
    if (rest <= in.capacity &&
        first_non_white(in.data.data() + in.pos, head, image.white_byte) == head) {
      in.pos = in.end;
      if (in.fill() && in.end >= rest) {
        const unsigned char *piece = in.data.data();
        const size_t left = first_non_white(piece, rest, image.white_byte);
        if (left < rest) record_row(piece, head, left, y, image, box);
        in.pos = rest;
        ++y;
        continue;
      }
    } else if (const unsigned char *row = in.take(row_bytes, row_buffer)) {
      scan_held_rows(row, 1, y, image, box);
      ++y;
      continue;
    }
    // A read that failed is reported as such by the caller.
    if (!in.error)
      util::warn("%s: WARNING -- fread incomplete - file %s seems to be corrupt\n", program_name,
                 input_name);
    return;
  }
}

// A read that failed ends the run as a fault of the image does, with the
// system's reason rather than what the bytes read before it would suggest.
bool report_read_error(const util::InputBuffer &in, const char *input_name) {
  if (!in.error) return false;
  util::warn("%s: ERROR -- could not read file %s: %s\n", program_name, input_name,
             std::strerror(in.error));
  return true;
}

// Reads the input to its end, so that a writer feeding it is not cut off.
void drain(util::InputBuffer &in) {
  while (in.fill()) {
  }
}

// Converts the extremes to points and writes the two report lines.  The
// arithmetic is 64-bit, so no coordinate of a 32-bit image overflows.
void report(const Header &image, const Extremes &box, const Settings &settings) {
  const uint64_t resolution = settings.resolution;
  const uint64_t last_row = image.height ? image.height - 1 : 0;
  const uint64_t left = uint64_t{box.min_x} * 72;
  const uint64_t bottom = (last_row - box.max_y) * 72;
  const uint64_t right = (uint64_t{box.max_x} + 1) * 72;
  const uint64_t top = (uint64_t{image.height} - box.min_y) * 72;

  int64_t llx = static_cast<int64_t>(left / resolution);
  int64_t lly = static_cast<int64_t>(bottom / resolution);
  int64_t urx = static_cast<int64_t>(right / resolution);
  int64_t ury = static_cast<int64_t>(top / resolution);
  double hires_llx = static_cast<double>(left) / static_cast<double>(resolution);
  double hires_lly = static_cast<double>(bottom) / static_cast<double>(resolution);
  double hires_urx = static_cast<double>(right) / static_cast<double>(resolution);
  double hires_ury = static_cast<double>(top) / static_cast<double>(resolution);

  if (settings.loose) {
    if (left >= resolution) --llx;
    if (bottom >= resolution) --lly;
    ++urx;
    ++ury;
    constexpr double nudge = 0.000001;
    if (hires_llx - nudge >= 0) hires_llx -= nudge;
    if (hires_lly - nudge >= 0) hires_lly -= nudge;
    hires_urx += nudge;
    hires_ury += nudge;
  } else {
    if (right % resolution) ++urx;
    if (top % resolution) ++ury;
  }
  util::print("%%%%BoundingBox: %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n", llx, lly, urx,
              ury);
  util::print("%%%%HiResBoundingBox: %f %f %f %f\n", hires_llx, hires_lly, hires_urx, hires_ury);
}

}  // namespace

int main(int argc, char **argv) {
  util::start({.name = program_name, .opens_files = true});
  const Settings settings = parse_command_line(argc, argv);

  FILE *in = stdin;
  const char *input_name = stdin_name;
  if (settings.input_file) {
    input_name = settings.input_file;
    in = std::fopen(input_name, "rb");
    if (!in) {
      util::warn("%s: ERROR -- could not open file %s\n", program_name, input_name);
      return util::exit_ok;
    }
  }
  static util::InputBuffer input;
  input.start(in);

  Header image;
  if (HeaderFault fault = parse_header(input, image); fault != HeaderFault::none) {
    if (!report_read_error(input, input_name)) report_header_fault(fault, input_name);
    std::fclose(in);
    return util::exit_ok;
  }
  // One row is all the image memory.
  auto *row_buffer =
      static_cast<unsigned char *>(std::malloc(std::max<uint64_t>(image.row_bytes, 1)));
  if (!row_buffer) {
    util::warn("%s: ERROR -- not enough memory to read in one row of the picture\n", program_name);
    std::fclose(in);
    return util::exit_ok;
  }

  Extremes box(image);
  scan_rows(input, input_name, image, row_buffer, box);
  drain(input);
  // Only an input read to its end gets a box.
  if (!report_read_error(input, input_name)) report(image, box, settings);
  std::fclose(in);
  std::free(row_buffer);
  return util::success();
}
