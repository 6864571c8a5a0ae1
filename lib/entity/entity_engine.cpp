// The entity engine: copies standard input to standard output, expanding the
// entities &C0-hhhh; &C1-hhhh; to &C7-hhhh; &CX-hhhh; &CY-hhhh; and
// &U-hhhh; and coding every two-byte character of the host encoding.
//
// This file holds the behaviour: the variant's byte classes, the read loop,
// and the reference path, which codes one entity or one character at a time.
// The instruction-set paths (paths.h) code the common cases faster and leave
// the rest to the reference path.
//
// The input is read in large blocks.  A block is only worked on up to
// `lookahead` bytes before its end, so that an entity or a two-byte
// character never straddles two blocks: the unworked rest is carried to the
// front of the next block.  A long input file is read ahead (ReadAhead), so
// that reading costs no time of its own.  Memory is the static blocks,
// whatever the length of the input.

#include "lib/entity/entity_engine.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "lib/entity/coded_output.h"
#include "lib/entity/paths.h"
#include "lib/entity/read_ahead.h"
#include "lib/util/program.h"

#ifdef ENTITY_ENGINE_SSE2_PATH
#include "lib/entity/sse2_scanner.h"
#endif

namespace preprocessors {

alignas(64) unsigned char output[flush_mark + output_slack];

namespace {

constexpr size_t block_size = size_t{1} << 17;  // bytes asked for per plain read
// Per read ahead: large, so that the reads are few, as each wakes the
// kernel's worker.
constexpr size_t read_ahead_size = size_t{1} << 20;
constexpr size_t carry_room = 64;  // before a block, for the carried bytes

static_assert(lookahead <= carry_room);

// Blocks filled in turn.  Each is followed by one step's worth of bytes
// that the scanner may read (but never uses) past the end of the data.
alignas(64) unsigned char input[ReadAhead::place_count][carry_room + read_ahead_size + vector_step];

enum ByteKind : unsigned char { plain_byte, lead_byte, ampersand };

std::array<ByteKind, 256> byte_kind;

// Upper-case form of each hexadecimal digit; 0 for every other byte.
constexpr std::array<unsigned char, 256> hex_digit = [] {
  std::array<unsigned char, 256> digits{};
  for (int c = '0'; c <= '9'; ++c) digits[c] = static_cast<unsigned char>(c);
  for (int c = 'A'; c <= 'F'; ++c) digits[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'f'; ++c) digits[c] = static_cast<unsigned char>(c - 'a' + 'A');
  return digits;
}();

// The set name that follows "&C" and the byte c, into name; its length, or
// 0 when c names no set.
size_t set_name_after_c(unsigned char c, unsigned char *name) {
  const char *stem = nullptr;
  if (c == '0') {
    std::memcpy(name, "Bg5", 3);
    return 3;
  }
  if (c >= '1' && c <= '7') stem = "CNS";
  if (c == 'X' || c == 'Y') stem = "CEF";
  if (stem == nullptr) return 0;
  std::memcpy(name, stem, 3);
  name[3] = c;
  return 4;
}

// Recognises the entity candidate that starts with the "&" at p, and writes
// its expansion.  On a mismatch the bytes before the mismatching byte are
// written as they were read and the mismatching byte is left to be examined
// afresh.  `end` is where the data end; the caller guarantees that it is
// the end of the input or at least `lookahead` bytes away.  Returns where
// the main loop goes on.
const unsigned char *expand_entity(const unsigned char *p, const unsigned char *end,
                                   unsigned char *&out) {
  make_room(out);
  const unsigned char *q = p + 1;
  unsigned char set_name[4] = {};
  size_t set_name_length = 0;
  unsigned char digits[4];
  auto mismatch = [&] {
    std::memcpy(out, p, static_cast<size_t>(q - p));
    out += q - p;
    return q;
  };

  if (q == end) return mismatch();
  if (*q == 'U') {
    std::memcpy(set_name, "UTF8", 4);
    set_name_length = 4;
  } else if (*q == 'C') {
    if (++q == end) return mismatch();
    set_name_length = set_name_after_c(*q, set_name);
    if (set_name_length == 0) return mismatch();
  } else {
    return mismatch();
  }
  if (++q == end || *q != '-') return mismatch();
  for (unsigned char &digit : digits) {
    if (++q == end || (digit = hex_digit[*q]) == 0) return mismatch();
  }
  if (++q == end || *q != ';') return mismatch();

  uint32_t name;
  uint32_t digit_bytes;
  std::memcpy(&name, set_name, 4);
  std::memcpy(&digit_bytes, digits, 4);
  out = write_expansion(name, set_name_length, digit_bytes, out);
  return q + 1;
}

// Codes the run of two-byte characters that starts with the lead byte at p:
// 0x7F, the lead byte, 0x7F, the trail byte in decimal, 0x7F.  A lead byte
// at the end of the input gets the first three alone.  The run goes on while
// a new character starts before `limit`, for at most
// `characters_per_room_check` characters, so that one check for room in the
// output covers them all.
constexpr int characters_per_room_check = 16;
static_assert(characters_per_room_check * 8 <= output_slack);

const unsigned char *code_two_byte_run(const unsigned char *p, const unsigned char *limit,
                                       const unsigned char *end, unsigned char *&out) {
  make_room(out);
  unsigned char *to = out;
  int left = characters_per_room_check;
  do {
    uint64_t lead = p[0];
    uint64_t coded = delimiter | lead << 8 | uint64_t{delimiter} << 16;
    if (p + 1 == end) {
      std::memcpy(to, &coded, 8);  // little-endian: the first byte lowest
      out = to + 3;
      return end;
    }
    uint64_t trail = trail_codes[p[1]];
    coded |= trail << 24;
    std::memcpy(to, &coded, 8);
    to += 3 + (trail >> 56);
    p += 2;
  } while (--left != 0 && p < limit && byte_kind[*p] == lead_byte);
  out = to;
  return p;
}

#ifdef ENTITY_ENGINE_SSE2_PATH
template <int Ranges>
using Scanner = Sse2Scanner<Ranges>;
#else
// The reference path's copy of plain bytes, one at a time.
struct ByteScanner {
  explicit ByteScanner(const Variant &) {}

  const unsigned char *copy_plain(const unsigned char *p, const unsigned char *limit,
                                  unsigned char *&out) const {
    while (p < limit && byte_kind[*p] == plain_byte) {
      make_room(out);
      *out++ = *p++;
    }
    return p;
  }
};

template <int>
using Scanner = ByteScanner;
#endif

// The read loop, made for each number of lead ranges (0 to 2): the paths'
// compares with the ranges unroll, and without ranges they vanish.
template <int Ranges>
void filter(const Variant &variant, unsigned char *out) {
  const Scanner<Ranges> scanner(variant);
#ifdef ENTITY_ENGINE_WIDE_PATH
  const bool wide = wide_path_available();
#endif
  std::array<unsigned char *, ReadAhead::place_count> blocks;
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = input[i] + carry_room;
  ReadAhead reader(STDIN_FILENO, blocks, read_ahead_size, block_size);
  unsigned char carried_bytes[carry_room];
  const unsigned char *p = nullptr;
  const unsigned char *end = nullptr;
  bool input_ended = false;
  while (!input_ended) {
    // The bytes not yet worked on are kept aside, as the reader may read
    // into their block, then go just before the next block.  An empty read
    // is the end of the input.
    const size_t carried = static_cast<size_t>(end - p);
    if (carried != 0) std::memcpy(carried_bytes, p, carried);
    unsigned char *block;
    const ptrdiff_t got = reader.next(block);
    if (got < 0) {
      const int error = errno;
      flush(out);  // what was read before the error is not lost
      util::fail(util::exit_failure, "%s: read error: %s\n", variant.name, std::strerror(error));
    }
    input_ended = got == 0;
    unsigned char *start = block - carried;
    if (carried != 0) std::memcpy(start, carried_bytes, carried);
    p = start;
    end = block + got;
    const unsigned char *limit = input_ended ? end : end - lookahead;
#ifdef ENTITY_ENGINE_WIDE_PATH
    if (wide) p = code_wide_steps<Ranges>(variant, p, limit, end, out);
#endif
    while (p < limit) {
      p = scanner.copy_plain(p, limit, out);
      if (p == limit) break;
      if (*p == '&') {
        p = expand_entity(p, end, out);
      } else {
        p = code_two_byte_run(p, limit, end, out);
      }
    }
  }
  flush(out);
}

}  // namespace

int run_entity_engine(const Variant &variant) {
  // The ring that reads ahead takes a descriptor, which must not be one of
  // the standard three.
  util::start({.name = variant.name, .opens_files = true});
  // The engine hands out whole blocks of its own: unbuffered, each goes out
  // in one write, where a buffered stream splits it into two and a copy.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  byte_kind.fill(plain_byte);
  for (const LeadRange &range : variant.lead_ranges) {
    for (unsigned c = range.first; c <= range.last; ++c) byte_kind[c] = lead_byte;
  }
  byte_kind['&'] = ampersand;

  unsigned char *out = output;
  out += std::snprintf(reinterpret_cast<char *>(out), flush_mark, "\\def\\VODedazoru{%s}",
                       variant.banner);

  switch (variant.lead_ranges.size()) {
    case 0: filter<0>(variant, out); break;
    case 1: filter<1>(variant, out); break;
    default: filter<2>(variant, out); break;
  }
  return util::success();
}

}  // namespace preprocessors
