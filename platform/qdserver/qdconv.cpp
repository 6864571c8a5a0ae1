// qdconv: convert a file between Shift_JIS-2004 and EUC-JIS-2004 with a
// conversion module, loaded and called the way the database server does it.
//
// The host exports the three server functions that the module calls; their
// error mechanism is a non-local jump back into the host. Input is converted
// in chunks of at most 64 KiB that end on character boundaries, each into a
// destination of exactly the size the module's contract asks for, followed
// by guard bytes that are checked after every call.

#include <dlfcn.h>
#include <getopt.h>
#include <setjmp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/util/output.h"
#include "lib/util/program.h"
#include "platform/qdserver/qdmodule.h"
#include "platform/qdserver/qdverify.h"

namespace {

constexpr const char *usage = "usage: qdconv [-m MODULE] [--entry FUNCTION] -f FROM -t TO [FILE]";

struct Encoding {
  std::string_view name;
  int32_t id;
};
constexpr std::array<Encoding, 2> encodings = {{
    {"Shift_JIS-2004", qd_shift_jis_2004},
    {"EUC-JIS-2004", qd_euc_jis_2004},
}};

// The module's entry points and the destination each needs: `growth` bytes
// per source byte, plus one for the terminating NUL.
struct EntryPoint {
  std::string_view function;
  int32_t from;
  int32_t to;
  size_t growth;
};
constexpr std::array<EntryPoint, 2> entry_points = {{
    {"shift_jis_2004_to_euc_jis_2004", qd_shift_jis_2004, qd_euc_jis_2004, 2},
    {"euc_jis_2004_to_shift_jis_2004", qd_euc_jis_2004, qd_shift_jis_2004, 1},
}};
// For a function named with --entry that is none of the above.
constexpr size_t largest_growth = 2;

constexpr size_t chunk_limit = 64 * 1024;
constexpr size_t guard_size = 32;
constexpr unsigned char guard_byte = 0xFF;  // never part of either encoding's output

std::array<unsigned char, chunk_limit> input_buffer;
std::array<unsigned char, largest_growth * chunk_limit + 1 + guard_size> destination;

// How the last module call was abandoned, filled in by the server functions
// just before they jump back into call_module.
enum class Abandoned { invalid_input = 1, refused = 2 };
jmp_buf call_abandoned;
bool call_active = false;
struct {
  Abandoned how;
  int32_t encoding;
  const unsigned char *position;
  std::array<char, 256> message;
} fault;

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...) {
  std::array<char, 1024> message;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message.data(), message.size(), format, arguments);
  va_end(arguments);
  util::fail(util::exit_failure, "qdconv: %s\n", message.data());
}

std::string_view encoding_name(int32_t id) {
  for (const Encoding &e : encodings)
    if (e.id == id) return e.name;
  return "unknown";
}

// Names match case-insensitively, with "-" and "_" alike.
bool same_encoding_name(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    if (c == '_') return '-';
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

int32_t encoding_id(const char *name) {
  for (const Encoding &e : encodings)
    if (same_encoding_name(name, e.name)) return e.id;
  fail("unknown encoding \"%s\"", name);
}

struct Options {
  std::string module;
  const char *entry = nullptr;
  const char *from = nullptr;
  const char *to = nullptr;
  const char *file = nullptr;
};

// The default module, at its place relative to bin/: the same in the build
// tree as in an install.
std::string default_module() {
  std::array<char, 4096> executable{};
  ssize_t length = readlink("/proc/self/exe", executable.data(), executable.size() - 1);
  if (length <= 0) fail("cannot find the directory of the qdconv executable");
  std::string path(executable.data(), static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + "../lib/qdserver/kanjelle.so";
}

Options parse_command_line(int argc, char **argv) {
  static const option long_options[] = {
      {"entry", required_argument, nullptr, 'e'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  const char *named_module = nullptr;  // by -m, empty or not
  opterr = 0;
  int got;
  while ((got = getopt_long(argc, argv, "m:f:t:", long_options, nullptr)) != -1) {
    switch (got) {
      case 'm': named_module = optarg; break;
      case 'e': options.entry = optarg; break;
      case 'f': options.from = optarg; break;
      case 't': options.to = optarg; break;
      case 'h': util::print_and_succeed("%s\n", usage);
      default: fail("%s", usage);
    }
  }
  if (!options.from || !options.to || argc - optind > 1) fail("%s", usage);
  if (optind < argc) options.file = argv[optind];
  options.module = named_module ? named_module : default_module();
  // A bare file name means the file here, not a search of the library path;
  // an empty one is the directory itself, which does not load.
  if (options.module.find('/') == std::string::npos) options.module.insert(0, "./");
  return options;
}

EntryPoint choose_entry_point(const Options &options, int32_t from, int32_t to) {
  for (const EntryPoint &e : entry_points) {
    if (options.entry ? e.function == options.entry : e.from == from && e.to == to) return e;
  }
  if (options.entry) return {options.entry, from, to, largest_growth};
  fail("no conversion from \"%s\" to \"%s\"", encoding_name(from).data(), encoding_name(to).data());
}

// Loads the module and finds the entry point as the server does: the magic
// record must equal the host's own, and the function-information record
// must name the version-1 calling convention.
QdEntryFunction load_module(const std::string &path, std::string_view function) {
  const char *module = path.c_str();
  void *handle = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (!handle) fail("module \"%s\": cannot load: %s", module, dlerror());
  auto find = [&](const std::string &symbol) {
    void *address = dlsym(handle, symbol.c_str());
    if (!address) fail("module \"%s\": missing symbol \"%s\"", module, symbol.c_str());
    return address;
  };

  const QdMagic *magic = reinterpret_cast<QdMagicFunction>(find("Qd_magic_func"))();
  constexpr QdMagic host_magic = QD_MAGIC_INITIALIZER;
  constexpr std::array<std::pair<const char *, int32_t QdMagic::*>, 7> fields = {{
      {"record_size", &QdMagic::record_size},
      {"server_version", &QdMagic::server_version},
      {"max_call_arguments", &QdMagic::max_call_arguments},
      {"max_index_columns", &QdMagic::max_index_columns},
      {"name_length", &QdMagic::name_length},
      {"single_float_by_value", &QdMagic::single_float_by_value},
      {"double_float_by_value", &QdMagic::double_float_by_value},
  }};
  if (!magic) fail("module \"%s\": no magic record", module);
  // record_size comes first, so a shorter record is not read past its end.
  for (const auto &[name, field] : fields) {
    if (magic->*field != host_magic.*field)
      fail("module \"%s\": incompatible magic record: %s is %d, expected %d", module, name,
           magic->*field, host_magic.*field);
  }

  const std::string name(function);
  const QdFinfo *finfo = reinterpret_cast<QdFinfoFunction>(find("qd_finfo_" + name))();
  if (!finfo) fail("module \"%s\": no function information for \"%s\"", module, name.c_str());
  if (finfo->call_convention_version != qd_call_convention_version)
    fail("module \"%s\": function \"%s\" has call convention version %d, expected %d", module,
         name.c_str(), finfo->call_convention_version, qd_call_convention_version);
  return reinterpret_cast<QdEntryFunction>(find(name));
}

// One conversion call. False when the server functions abandoned it; then
// `fault` says why.
bool call_module(QdEntryFunction entry, QdCallInfo *fcinfo) {
  if (setjmp(call_abandoned) != 0) {
    call_active = false;
    return false;
  }
  call_active = true;
  entry(fcinfo);
  call_active = false;
  return true;
}

[[noreturn]] void abandon_call(Abandoned how) {
  if (!call_active) fail("a server function was called outside a conversion call");
  fault.how = how;
  longjmp(call_abandoned, static_cast<int>(how));
}

// Where a chunk may end. Every chunk but the last ends before at least two
// bytes, so that all bytes of a character reported at the chunk's end are
// still in the buffer for the error line.
//
// A byte that never begins a valid multibyte character always ends one:
// for Shift_JIS-2004 any byte that is not a lead byte, for EUC-JIS-2004 any
// byte other than SS2, SS3 and 0xA1-0xFE. Cutting after the last such byte
// splits no valid character. A chunk without one is parsed from its start,
// each character as long as its lead byte calls for.
constexpr auto lead_length_table(int32_t encoding) {
  std::array<unsigned char, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte)
    table[byte] = static_cast<unsigned char>(qd::lead_length(encoding, byte));
  return table;
}
constexpr auto sjis_lengths = lead_length_table(qd_shift_jis_2004);
constexpr auto euc_lengths = lead_length_table(qd_euc_jis_2004);

bool ends_character(int32_t encoding, unsigned byte) {
  if (encoding == qd_shift_jis_2004) return !qd::is_sjis_lead(byte);
  return byte != 0x8E && byte != 0x8F && !qd::in_range(byte, 0xA1, 0xFE);
}

size_t character_boundary(const unsigned char *text, size_t length, int32_t encoding) {
  for (size_t i = length - 2; i-- > 0;)
    if (ends_character(encoding, text[i])) return i + 1;
  const auto &lengths = encoding == qd_shift_jis_2004 ? sjis_lengths : euc_lengths;
  size_t at = 0;
  while (at + lengths[text[at]] <= length - 2) at += lengths[text[at]];
  return at;
}

struct Conversion {
  QdEntryFunction entry;
  int32_t from;
  int32_t to;
  size_t growth;
};

// Converts `length` bytes; returns the length of the output in
// `destination`, or -1 when the module abandoned the call.
long convert(const Conversion &conversion, const unsigned char *source, size_t length) {
  const size_t capacity = conversion.growth * length + 1;
  std::memset(destination.data() + capacity, guard_byte, guard_size);
  static QdCallInfo fcinfo;
  fcinfo.args[0] = static_cast<uint32_t>(conversion.from);
  fcinfo.args[1] = static_cast<uint32_t>(conversion.to);
  fcinfo.args[2] = reinterpret_cast<uintptr_t>(source);
  fcinfo.args[3] = reinterpret_cast<uintptr_t>(destination.data());
  fcinfo.args[4] = static_cast<uint32_t>(length);
  const bool done = call_module(conversion.entry, &fcinfo);
  for (size_t i = 0; i < guard_size; ++i)
    if (destination[capacity + i] != guard_byte)
      fail("the module wrote past the end of its destination buffer");
  if (!done) return -1;
  const void *end = std::memchr(destination.data(), 0, capacity);
  if (!end) fail("the module did not terminate its output");
  return static_cast<const unsigned char *>(end) - destination.data();
}

// A failed write ends the run: "qdconv: write error: <reason>", status 1.
void write_output(size_t length) { util::write(destination.data(), length); }

// The module found an invalid character in the chunk at `chunk_offset` of
// the input: writes the conversion of everything before it, then the error.
// `available` bytes from the chunk's start are at hand for the error line.
[[noreturn]] void report_invalid_input(const Conversion &conversion, const unsigned char *chunk,
                                       size_t length, size_t available,
                                       unsigned long long chunk_offset) {
  if (fault.position < chunk || fault.position >= chunk + length)
    fail("the module reported a position outside its source");
  const size_t before = static_cast<size_t>(fault.position - chunk);
  const long converted = convert(conversion, chunk, before);
  if (converted < 0) fail("the module refused text that it had accepted");
  write_output(static_cast<size_t>(converted));
  std::fflush(stdout);

  const size_t left = available - before;
  size_t shown = static_cast<size_t>(qd::lead_length(fault.encoding, *fault.position));
  if (shown > left) shown = left;
  std::fprintf(stderr, "qdconv: invalid byte sequence for encoding \"%s\":",
               encoding_name(fault.encoding).data());
  for (size_t i = 0; i < shown; ++i) std::fprintf(stderr, " 0x%02x", fault.position[i]);
  std::fprintf(stderr, " (byte offset %llu)\n", chunk_offset + before);
  util::fail_without_message(util::exit_failure);
}

}  // namespace

// The server functions that modules call, exported from this executable.

extern "C" int32_t check_encoding_conversion_args(int32_t source_encoding,
                                                  int32_t destination_encoding, int32_t length,
                                                  int32_t expected_source,
                                                  int32_t expected_destination) {
  const char *which = nullptr;
  int32_t expected = 0, got = 0;
  if (source_encoding != expected_source) {
    which = "source", expected = expected_source, got = source_encoding;
  } else if (destination_encoding != expected_destination) {
    which = "destination", expected = expected_destination, got = destination_encoding;
  }
  // The message is made before the jump, so that no object is left behind.
  if (which) {
    std::snprintf(fault.message.data(), fault.message.size(),
                  "expected %s encoding \"%s\", but got \"%s\"", which,
                  encoding_name(expected).data(), encoding_name(got).data());
    abandon_call(Abandoned::refused);
  }
  if (length < 0) {
    std::snprintf(fault.message.data(), fault.message.size(), "invalid conversion length %d",
                  length);
    abandon_call(Abandoned::refused);
  }
  return 0;
}

extern "C" int32_t qd_encoding_verifymb(int32_t encoding, const char *text, int32_t length) {
  return qd::verify_character(encoding, reinterpret_cast<const unsigned char *>(text), length);
}

// The bytes that remain are known to the host from the position.
extern "C" void report_invalid_encoding(int32_t encoding, const char *text, int32_t) {
  fault.encoding = encoding;
  fault.position = reinterpret_cast<const unsigned char *>(text);
  abandon_call(Abandoned::invalid_input);
}

int main(int argc, char **argv) {
  util::start({.name = "qdconv", .opens_files = true});
  const Options options = parse_command_line(argc, argv);
  const int32_t from = encoding_id(options.from);
  const int32_t to = encoding_id(options.to);
  const EntryPoint entry = choose_entry_point(options, from, to);
  const Conversion conversion{load_module(options.module, entry.function), from, to, entry.growth};

  FILE *input = stdin;
  if (options.file && !(input = std::fopen(options.file, "rb")))
    fail("cannot open \"%s\": %s", options.file, std::strerror(errno));
  const char *input_name = options.file ? options.file : "standard input";

  // Every chunk but the last ends on a character boundary; the bytes of a
  // character cut off by the chunk's end are carried to the next one. The
  // last chunk takes everything left, so that a character cut off by the end
  // of the input reaches the module and is reported. Even empty input makes
  // one call, so that the module always checks the encoding pair.
  unsigned long long chunk_offset = 0;
  size_t carried = 0;
  bool at_end = false;
  while (!at_end) {
    size_t buffered = carried;
    while (buffered < chunk_limit) {
      const size_t got =
          fread_unlocked(input_buffer.data() + buffered, 1, chunk_limit - buffered, input);
      if (got == 0) break;
      buffered += got;
    }
    if (ferror(input)) fail("cannot read %s: %s", input_name, std::strerror(errno));
    at_end = buffered < chunk_limit;
    const size_t length =
        at_end ? buffered : character_boundary(input_buffer.data(), buffered, from);

    const long converted = convert(conversion, input_buffer.data(), length);
    if (converted < 0) {
      if (fault.how == Abandoned::refused) fail("%s", fault.message.data());
      report_invalid_input(conversion, input_buffer.data(), length, buffered, chunk_offset);
    }
    write_output(static_cast<size_t>(converted));

    chunk_offset += length;
    carried = buffered - length;
    std::memmove(input_buffer.data(), input_buffer.data() + length, carried);
  }
  return util::success();
}
