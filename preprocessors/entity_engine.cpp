// The entity engine: copies standard input to standard output, expanding the
// entities &C0-hhhh; &C1-hhhh; to &C7-hhhh; &CX-hhhh; &CY-hhhh; and
// &U-hhhh; and coding every two-byte character of the host encoding.
//
// The input is read in large blocks and scanned with vector compares for the
// bytes that need work ("&" and the variant's lead bytes); the plain bytes
// between them are copied in runs into an output block.  A block is only
// worked on up to `lookahead` bytes before its end, so that an entity or a
// two-byte character never straddles two blocks: the unworked rest is
// carried to the front of the next block.  Memory is the two static blocks,
// whatever the length of the input.

#include "preprocessors/entity_engine.h"

#ifdef __x86_64__
#include <emmintrin.h>
#endif

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace preprocessors {
namespace {

enum ExitStatus { exit_ok = 0, exit_io_error = 1 };

// The delimiter of every coded form in the output.
constexpr unsigned char delimiter = 0x7F;

constexpr size_t block_size = size_t{1} << 17;  // bytes asked for per read
constexpr size_t lookahead = 16;                // >= the longest entity, 9 bytes
constexpr size_t carry_room = 64;               // before a block, for the carried bytes
constexpr size_t vector_step = 64;              // bytes scanned per step
constexpr size_t flush_mark = size_t{1} << 17;  // output written out from this fill on
constexpr size_t output_slack = 128;            // what one step may write past the mark

static_assert(lookahead <= carry_room);

// The block is followed by one step's worth of bytes that the scanner may
// read (but never uses) past the end of the data.
alignas(64) unsigned char input[carry_room + block_size + vector_step];
alignas(64) unsigned char output[flush_mark + output_slack];

enum ByteKind : unsigned char { plain_byte, lead_byte, ampersand };

std::array<ByteKind, 256> byte_kind;
const char *program_name = "";

// For each trail byte T: its decimal digits and the delimiter, in the low
// four bytes (first byte lowest), and their count in the top byte.
constexpr std::array<uint64_t, 256> trail_codes = [] {
  std::array<uint64_t, 256> codes{};
  for (unsigned t = 0; t < 256; ++t) {
    unsigned char text[4];
    unsigned n = 0;
    if (t >= 100) text[n++] = static_cast<unsigned char>('0' + t / 100);
    if (t >= 10) text[n++] = static_cast<unsigned char>('0' + t / 10 % 10);
    text[n++] = static_cast<unsigned char>('0' + t % 10);
    text[n++] = delimiter;
    uint64_t code = 0;
    for (unsigned i = 0; i < n; ++i) code |= uint64_t{text[i]} << (8 * i);
    codes[t] = code | uint64_t{n} << 56;
  }
  return codes;
}();

// Upper-case form of each hexadecimal digit; 0 for every other byte.
constexpr std::array<unsigned char, 256> hex_digit = [] {
  std::array<unsigned char, 256> digits{};
  for (int c = '0'; c <= '9'; ++c) digits[c] = static_cast<unsigned char>(c);
  for (int c = 'A'; c <= 'F'; ++c) digits[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'f'; ++c) digits[c] = static_cast<unsigned char>(c - 'a' + 'A');
  return digits;
}();

[[noreturn]] void fail(const char *what) {
  int error = errno;
  std::fprintf(stderr, "%s: %s error: %s\n", program_name, what, std::strerror(error));
  std::exit(exit_io_error);
}

void flush(unsigned char *&out) {
  size_t n = static_cast<size_t>(out - output);
  if (n != 0 && fwrite_unlocked(output, 1, n, stdout) != n) fail("write");
  out = output;
}

void make_room(unsigned char *&out) {
  if (out >= output + flush_mark) flush(out);
}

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
const unsigned char *expand_entity(const unsigned char *p, const unsigned char *end, unsigned char *&out) {
  make_room(out);
  const unsigned char *q = p + 1;
  unsigned char set[4] = {};
  size_t set_length = 0;
  unsigned char digits[4];
  auto mismatch = [&] {
    std::memcpy(out, p, static_cast<size_t>(q - p));
    out += q - p;
    return q;
  };

  if (q == end) return mismatch();
  if (*q == 'U') {
    std::memcpy(set, "UTF8", 4);
    set_length = 4;
  } else if (*q == 'C') {
    if (++q == end) return mismatch();
    set_length = set_name_after_c(*q, set);
    if (set_length == 0) return mismatch();
  } else {
    return mismatch();
  }
  if (++q == end || *q != '-') return mismatch();
  for (unsigned char &digit : digits) {
    if (++q == end || (digit = hex_digit[*q]) == 0) return mismatch();
  }
  if (++q == end || *q != ';') return mismatch();

  const unsigned char head[4] = {delimiter, '7', '2', delimiter};
  const unsigned char tail[12] = {delimiter, delimiter, '"', '0', digits[0], digits[1],
                                  delimiter, '"',       '0', digits[2], digits[3], delimiter};
  std::memcpy(out, head, 4);
  std::memcpy(out + 4, set, 4);  // only set_length of them are kept
  out += 4 + set_length;
  std::memcpy(out, tail, 12);
  out += 12;
  return q + 1;
}

// Codes the run of two-byte characters that starts with the lead byte at p:
// 0x7F, the lead byte, 0x7F, the trail byte in decimal, 0x7F.  A lead byte
// at the end of the input gets the first three alone.  The run goes on while
// a new character starts before `limit`, for at most `run_length`
// characters, so that one check for room in the output covers them all.
constexpr int run_length = 16;
static_assert(run_length * 8 <= output_slack);

const unsigned char *code_two_byte_run(const unsigned char *p, const unsigned char *limit,
                                       const unsigned char *end, unsigned char *&out) {
  make_room(out);
  unsigned char *to = out;
  int left = run_length;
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

#ifdef __x86_64__

// Finds the bytes that need work, 16 at a time (SSE2, which every x86-64
// processor has): "&" and the bytes of the first `Ranges` lead ranges.  A
// byte x lies in first..last when x - first, taken modulo 256, is at most
// last - first.  copy_step stores one step of input at `to` and returns the
// mask of its bytes that need work.  (Wider vectors were tried: the time
// goes to the bytes that need work, not to the scan.)
template <int Ranges>
struct Scanner {
  __m128i amp;
  __m128i first[2];
  __m128i width[2];

  explicit Scanner(const Variant &variant) {
    amp = _mm_set1_epi8('&');
    for (int r = 0; r < Ranges; ++r) {
      const LeadRange &range = variant.lead_ranges[static_cast<size_t>(r)];
      first[r] = _mm_set1_epi8(static_cast<char>(range.first));
      width[r] = _mm_set1_epi8(static_cast<char>(range.last - range.first));
    }
  }

  uint64_t copy_16(const unsigned char *from, unsigned char *to) const {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
    __m128i found = _mm_cmpeq_epi8(v, amp);
    for (int r = 0; r < Ranges; ++r) {
      __m128i offset = _mm_sub_epi8(v, first[r]);
      found = _mm_or_si128(found, _mm_cmpeq_epi8(_mm_max_epu8(offset, width[r]), width[r]));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(found));
  }

  uint64_t copy_step(const unsigned char *from, unsigned char *to) const {
    return copy_16(from, to) | copy_16(from + 16, to + 16) << 16 | copy_16(from + 32, to + 32) << 32 |
           copy_16(from + 48, to + 48) << 48;
  }
};

// Copies the plain bytes from p to the first byte that needs work, or to
// `limit`; returns where it stopped.  Whole steps are loaded and stored; what
// was written past the stopping point is taken back.
template <int Ranges>
const unsigned char *copy_plain(const Scanner<Ranges> &scanner, const unsigned char *p,
                                const unsigned char *limit, unsigned char *&out) {
  while (p < limit) {
    make_room(out);
    uint64_t mask = scanner.copy_step(p, out);
    if (mask == 0) {
      p += vector_step;
      out += vector_step;
      continue;
    }
    unsigned skip = static_cast<unsigned>(__builtin_ctzll(mask));
    p += skip;
    out += skip;
    break;
  }
  if (p > limit) {
    out -= p - limit;
    p = limit;
  }
  return p;
}

#else

// Byte by byte, on other processors.
template <int Ranges>
struct Scanner {
  explicit Scanner(const Variant &) {}
};

template <int Ranges>
const unsigned char *copy_plain(const Scanner<Ranges> &, const unsigned char *p, const unsigned char *limit,
                                unsigned char *&out) {
  while (p < limit && byte_kind[*p] == plain_byte) {
    make_room(out);
    *out++ = *p++;
  }
  return p;
}

#endif

// The main loop over the whole input.
template <int Ranges>
void filter(const Variant &variant, unsigned char *out) {
  const Scanner<Ranges> scanner(variant);
  unsigned char *const block = input + carry_room;
  const unsigned char *p = block;
  const unsigned char *end = block;
  bool input_ended = false;
  while (!input_ended) {
    // The bytes not yet worked on go just before the block, then the block
    // is filled.  A short read is the end of the input.
    size_t carried = static_cast<size_t>(end - p);
    unsigned char *start = block - carried;
    std::memmove(start, p, carried);
    size_t got = fread_unlocked(block, 1, block_size, stdin);
    if (got < block_size) {
      if (std::ferror(stdin)) {
        int error = errno;
        flush(out);  // what was read before the error is not lost
        errno = error;
        fail("read");
      }
      input_ended = true;
    }
    p = start;
    end = block + got;
    const unsigned char *limit = input_ended ? end : end - lookahead;
    while (p < limit) {
      p = copy_plain(scanner, p, limit, out);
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
  program_name = variant.name;
  byte_kind.fill(plain_byte);
  for (const LeadRange &range : variant.lead_ranges) {
    for (unsigned c = range.first; c <= range.last; ++c) byte_kind[c] = lead_byte;
  }
  byte_kind['&'] = ampersand;

  unsigned char *out = output;
  out += std::snprintf(reinterpret_cast<char *>(out), flush_mark, "\\def\\VODedazoru{%s}", variant.banner);

  switch (variant.lead_ranges.size()) {
    case 0: filter<0>(variant, out); break;
    case 1: filter<1>(variant, out); break;
    default: filter<2>(variant, out); break;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail("write");
  return exit_ok;
}

}  // namespace preprocessors
