// tessary: convert a Type 1 font from the segmented binary form (PFB) into
// the ASCII form (PFA).
//
// Text segments are copied with every carriage return turned into a line
// feed; binary segments become lowercase hexadecimal, 30 bytes to a line.
// With -v the segments are traced on standard output.

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/fontreport/fontreport.h"
#include "lib/fyndle/fyndle.h"
#include "lib/util/output.h"
#include "lib/util/program.h"

namespace {

constexpr ProgramTexts texts{
    "tessary",
    "tessary (orvel) version 1.8\n",
    "Usage: %s [-v] pfbfile [pfafile]\n",
};

constexpr int segment_marker = 128;
enum SegmentType { text_segment = 1, binary_segment = 2, end_segment = 3 };

constexpr std::string_view output_suffix = ".pfa";
constexpr size_t bytes_per_line = 30;

// Segment data goes through in blocks of whole hexadecimal lines.
constexpr size_t block_lines = 2048;
constexpr size_t block_size = bytes_per_line * block_lines;

constexpr auto hex_pairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (int b = 0; b < 256; ++b) pairs[b] = {digits[b >> 4], digits[b & 15]};
  return pairs;
}();

bool verbose = false;
const char *input_name;
const char *output_name;
FILE *input;
FILE *output;

std::array<unsigned char, block_size> in_block;
std::array<char, 2 * block_size + block_lines + 1> out_block;

struct FileNames {
  const char *input = nullptr;
  const char *output = nullptr;
};

// Options come first; the first argument without a leading dash and all
// that follow it are file names.
FileNames parse_command_line(int argc, char **argv) {
  int first_name = 1;
  for (; first_name < argc && argv[first_name][0] == '-'; ++first_name) {
    for (const char *c = argv[first_name] + 1; *c; ++c) {
      if (*c != 'v') report_invalid_option(texts, *c);
      verbose = true;
    }
  }
  switch (argc - first_name) {
    case 0: report_usage(texts);
    case 1: return {argv[first_name], nullptr};
    case 2: return {argv[first_name], argv[first_name + 1]};
    default: report_usage_line(texts);
  }
}

// The input name with its suffix (from the first dot of the last path
// component on) replaced by ".pfa"; the name itself if that is its suffix.
const char *derive_output_name(const char *name) {
  std::string_view whole = name;
  size_t slash = whole.rfind('/');
  size_t component = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = whole.find('.', component);
  size_t stem_length = dot == std::string_view::npos ? whole.size() : dot;
  if (std::string_view(name + stem_length) == output_suffix) return name;
  char *derived = static_cast<char *>(std::malloc(stem_length + output_suffix.size() + 1));
  if (!derived) report_and_exit("Out of memory\n");
  std::memcpy(derived, name, stem_length);
  std::memcpy(derived + stem_length, output_suffix.data(), output_suffix.size());
  derived[stem_length + output_suffix.size()] = '\0';
  return derived;
}

// Opening the output for writing would truncate the input before it is
// read: refuse when both names are the same, or when an existing output is
// the input's file under another name.
void refuse_same_file() {
  bool same = std::strcmp(input_name, output_name) == 0;
  struct stat in_status, out_status;
  if (!same && stat(output_name, &out_status) == 0 && fstat(fileno(input), &in_status) == 0)
    same = in_status.st_dev == out_status.st_dev && in_status.st_ino == out_status.st_ino;
  if (same) report_and_exit("%s: input and output are the same file %s\n", texts.name, output_name);
}

// Checks that everything written so far has reached the output file, so
// that a full disk never passes for a finished conversion.
void check_output() {
  if (std::fflush(output) != 0 || std::ferror(output))
    report_and_exit("%s: write error on %s: %s\n", texts.name, output_name, std::strerror(errno));
}

// A read that came up short because it failed: reported with the system's
// reason, never taken for the end of the input.
void check_input() {
  if (std::ferror(input))
    report_and_exit("%s: read error on %s: %s\n", texts.name, input_name, std::strerror(errno));
}

void write_out(const char *data, size_t length) {
  if (fwrite_unlocked(data, 1, length, output) != length) check_output();
}

// A declared length that runs past the end of the input: what was converted
// stays in the output, and the truncated font is reported, never passed as
// good.
[[noreturn]] void report_truncated() {
  check_input();
  check_output();
  fynd_fclose_trace(output);
  fynd_fclose_trace(input);
  report_and_exit("%s: file ends inside a segment.\n", input_name);
}

// The little-endian 32-bit length that follows the type byte.
uint32_t read_length() {
  std::array<unsigned char, 4> bytes;
  if (fread_unlocked(bytes.data(), 1, bytes.size(), input) != bytes.size()) report_truncated();
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

size_t next_block_size(uint32_t remaining) {
  return remaining < block_size ? remaining : block_size;
}

// Up to `wanted` bytes; fewer when the input ends inside the segment.  A
// read error ends the run.
size_t read_block(size_t wanted) {
  size_t got = fread_unlocked(in_block.data(), 1, wanted, input);
  if (got < wanted) check_input();
  return got;
}

void convert_text(uint32_t length) {
  while (length > 0) {
    size_t wanted = next_block_size(length);
    size_t got = read_block(wanted);
    for (size_t i = 0; i < got; ++i)
      if (in_block[i] == '\r') in_block[i] = '\n';
    write_out(reinterpret_cast<const char *>(in_block.data()), got);
    if (got < wanted) report_truncated();
    length -= static_cast<uint32_t>(got);
  }
}

// Blocks hold whole lines, so every block but the last of the segment
// ends at the end of a line.
void convert_binary(uint32_t length) {
  while (length > 0) {
    size_t wanted = next_block_size(length);
    size_t got = read_block(wanted);
    char *out = out_block.data();
    for (size_t start = 0; start < got; start += bytes_per_line) {
      size_t end = start + bytes_per_line < got ? start + bytes_per_line : got;
      for (size_t i = start; i < end; ++i, out += 2)
        std::memcpy(out, hex_pairs[in_block[i]].data(), 2);
      if (end - start == bytes_per_line) *out++ = '\n';
    }
    write_out(out_block.data(), static_cast<size_t>(out - out_block.data()));
    if (got < wanted) report_truncated();
    length -= static_cast<uint32_t>(got);
  }
  write_out("\n", 1);
}

[[noreturn]] void convert() {
  while (true) {
    if (getc_unlocked(input) != segment_marker) {
      check_input();
      report_and_exit("%s: not a pfb file.\n", input_name);
    }
    int type = getc_unlocked(input);
    if (type == EOF) check_input();
    if (verbose) util::print("Type: %d, ", type);
    switch (type) {
      case text_segment: {
        uint32_t length = read_length();
        if (verbose) util::print(" plain text, length %u\n", length);
        convert_text(length);
        break;
      }
      case binary_segment: {
        uint32_t length = read_length();
        if (verbose) util::print(" binary data, length %u\n", length);
        convert_binary(length);
        break;
      }
      case end_segment:
        // Whatever follows the end segment is never looked at.
        if (verbose) util::print("End of file\n");
        check_output();
        util::succeed();  // which checks the -v trace too
      default: report_and_exit("Unknown field type: %d\n", type);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  util::start(
      {.name = texts.name, .write_failure_format = font_tool_write_failure, .opens_files = true});
  FileNames names = parse_command_line(argc, argv);
  input_name = names.input;
  output_name = names.output ? names.output : derive_output_name(input_name);

  input = fynd_fopen_trace(input_name, "rb");
  if (!input) report_and_exit("Can't open %s\n", input_name);
  refuse_same_file();
  output = fynd_fopen_trace(output_name, "wb");
  if (!output) report_and_exit("Can't open %s\n", output_name);

  convert();
}
