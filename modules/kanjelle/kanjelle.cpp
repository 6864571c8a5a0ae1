// kanjelle: conversion between Shift_JIS-2004 and EUC-JIS-2004 for the
// database server, in both directions, by arithmetic on the byte values.
//
// Both encodings address the same JIS X 0213 planes by row and cell (1-94
// each); a two-byte Shift_JIS-2004 lead byte covers two rows, and its trail
// byte tells which. The module exports its records and two entry points,
// keeps no state, allocates nothing and links against nothing: the three
// server functions are resolved from the loading server. Text of ASCII and
// plane-1 characters is converted sixteen bytes at a time.

#include <emmintrin.h>

#include "platform/qdserver/qdmodule.h"

#define KANJELLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr QdMagic magic_record = QD_MAGIC_INITIALIZER;
constexpr QdFinfo finfo_sjis_to_euc = {qd_call_convention_version};
constexpr QdFinfo finfo_euc_to_sjis = {qd_call_convention_version};

constexpr unsigned char ss2 = 0x8E;  // EUC: half-width katakana follows
constexpr unsigned char ss3 = 0x8F;  // EUC: a plane-2 character follows

// The five arguments of a conversion call, from the call-information record.
struct Arguments {
  int32_t source_encoding;
  int32_t destination_encoding;
  const unsigned char *source;
  unsigned char *destination;
  int32_t length;
};

int32_t integer_slot(const QdCallInfo *fcinfo, int slot) {
  return static_cast<int32_t>(static_cast<uint32_t>(fcinfo->args[slot]));
}

Arguments read_arguments(const QdCallInfo *fcinfo) {
  return Arguments{
      integer_slot(fcinfo, 0),
      integer_slot(fcinfo, 1),
      reinterpret_cast<const unsigned char *>(static_cast<uintptr_t>(fcinfo->args[2])),
      reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(fcinfo->args[3])),
      integer_slot(fcinfo, 4),
  };
}

[[noreturn]] void report_invalid(int32_t encoding, const unsigned char *position,
                                 int32_t remaining) {
  report_invalid_encoding(encoding, reinterpret_cast<const char *>(position), remaining);
}

bool in_range(unsigned byte, unsigned low, unsigned high) { return byte - low <= high - low; }

// Shift_JIS-2004 lead byte of a two-byte character: its plane and the rows
// of its odd and even halves; plane 0 for a byte that leads no character.
struct LeadRows {
  int plane;
  int odd_row;
  int even_row;
};

LeadRows rows_of_lead(unsigned lead) {
  if (in_range(lead, 0x81, 0x9F)) return {1, int(2 * lead) - 0x101, int(2 * lead) - 0x100};
  if (in_range(lead, 0xE0, 0xEF)) return {1, int(2 * lead) - 0x181, int(2 * lead) - 0x180};
  if (in_range(lead, 0xF5, 0xFC)) return {2, int(2 * lead) - 0x19B, int(2 * lead) - 0x19A};
  // Plane 2 keeps only some of its low rows; the first five lead bytes
  // share them out in pairs.
  switch (lead) {
    case 0xF0: return {2, 1, 8};
    case 0xF1: return {2, 3, 4};
    case 0xF2: return {2, 5, 12};
    case 0xF3: return {2, 13, 14};
    case 0xF4: return {2, 15, 78};
    default: return {0, 0, 0};
  }
}

// Second Shift_JIS-2004 byte from the EUC cell byte and the row's parity:
// in an odd row cells 1-63 give 0x40-0x7E and cells 64-94 give 0x80-0x9E,
// in an even row cells 1-94 give 0x9F-0xFC. -1 when the cell byte is not
// 0xA1-0xFE. Without branches on the parity, which alternates
// unpredictably in real text.
int trail_of_cell(unsigned cell_byte, unsigned row_byte) {
  if (!in_range(cell_byte, 0xA1, 0xFE)) return -1;
  const int odd = int(row_byte & 1);
  return int(cell_byte) - 2 - odd * (0x5F - (cell_byte >= 0xE0));
}

// One Shift_JIS-2004 character of `length` bytes to EUC-JIS-2004. Any other
// length than the two known ones names no character: passing over its bytes
// would lose them, and a length of 0 would never advance.
bool code_sjis_character(const unsigned char *character, int32_t length, unsigned char *&out) {
  const unsigned lead = character[0];
  if (length == 1 && in_range(lead, 0xA1, 0xDF)) {
    *out++ = ss2;
    *out++ = static_cast<unsigned char>(lead);
    return true;
  }
  if (length != 2) return false;
  const LeadRows rows = rows_of_lead(lead);
  if (rows.plane == 0) return false;
  // Trail byte: 0x40-0x7E and 0x80-0x9E give cells 1-94 of the odd half,
  // 0x9F-0xFC cells 1-94 of the even half. Worked out without branches, as
  // the halves alternate unpredictably in real text.
  const unsigned trail = character[1];
  if (trail < 0x40 || trail == 0x7F || trail > 0xFC) return false;
  const int even_half = int(trail + 0x61) >> 8;  // 1 for 0x9F and above
  const int cell = int(trail) - 0x3F - int(trail >> 7) - even_half * 0x5E;
  const int row = rows.odd_row + even_half * (rows.even_row - rows.odd_row);
  if (rows.plane == 2) *out++ = ss3;
  *out++ = static_cast<unsigned char>(row + 0xA0);
  *out++ = static_cast<unsigned char>(cell + 0xA0);
  return true;
}

// One EUC-JIS-2004 character of `length` bytes to Shift_JIS-2004. The
// katakana byte and an even row's cell byte are range-checked here too (the
// verifier should have done it): anything else would come out as wrong
// Shift_JIS-2004 bytes.
bool code_euc_character(const unsigned char *character, int32_t length, unsigned char *&out) {
  const unsigned lead = character[0];
  if (lead == ss2 && length == 2) {
    const unsigned kana = character[1];
    if (!in_range(kana, 0xA1, 0xDF)) return false;
    *out++ = static_cast<unsigned char>(kana);
    return true;
  }
  unsigned first;
  unsigned row_byte;
  const unsigned char *cell;
  if (lead == ss3 && length == 3) {
    row_byte = character[1];
    cell = character + 2;
    const unsigned row = row_byte - 0xA0;
    // Plane 2 keeps rows 1, 3, 4, 5, 8, 12, 13, 14, 15 (bit mask 0xF13A)
    // and 78-94.
    if (row < 16 && ((0xF13Au >> row) & 1)) {
      first = (row_byte + 0x13F) / 2 - 3 * (row / 8);
    } else if (in_range(row_byte, 0xEE, 0xFE)) {
      first = (row_byte + 0xFB) / 2;
    } else {
      return false;
    }
  } else if (length == 2) {
    row_byte = lead;
    cell = character + 1;
    if (in_range(row_byte, 0xA1, 0xDE)) {
      first = (row_byte + 0x61) / 2;
    } else if (in_range(row_byte, 0xDF, 0xFE)) {
      first = (row_byte + 0xE1) / 2;
    } else {
      return false;
    }
  } else {
    return false;
  }
  // The first byte is written before the cell byte is judged, as the
  // server's callers expect of a report made on the cell byte.
  *out++ = static_cast<unsigned char>(first);
  const int second = trail_of_cell(*cell, row_byte);
  if (second < 0) return false;
  *out++ = static_cast<unsigned char>(second);
  return true;
}

// Sixteen source bytes at a time, for text of ASCII and plane-1 characters
// (most Japanese text, and running English): the module checks and converts
// such a block itself, with the range tests of the coders above, without
// asking the server's verifier, which measures every plane-1 character that
// passes them as two bytes. Both encodings spell these characters in as
// many bytes, so the block's converted bytes take its place in the
// destination, and exactly those are written. A block holding anything else
// is left to the coders, character by character.
using Block = __m128i;

Block load(const unsigned char *source) {
  return _mm_loadu_si128(reinterpret_cast<const Block *>(source));
}

Block filled_with(unsigned byte) { return _mm_set1_epi8(static_cast<char>(byte)); }

// 0xFF in the bytes that lie in low-high, 0 in the others.
Block within(Block bytes, unsigned low, unsigned high) {
  const Block offset = _mm_sub_epi8(bytes, filled_with(low));
  return _mm_cmpeq_epi8(_mm_min_epu8(offset, filled_with(high - low)), offset);
}

Block at_least(Block bytes, unsigned low) {
  return _mm_cmpeq_epi8(_mm_max_epu8(bytes, filled_with(low)), bytes);
}

// Bit i for byte i, and back.
unsigned bits_of(Block bytes) { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); }

unsigned nul_bits(Block bytes) { return bits_of(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())); }

Block bytes_of(unsigned bits) {
  Block spread = _mm_cvtsi32_si128(static_cast<int>(bits));
  spread = _mm_unpacklo_epi8(spread, spread);
  spread = _mm_unpacklo_epi16(spread, spread);
  spread = _mm_unpacklo_epi32(spread, spread);
  const Block bit = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  return _mm_cmpeq_epi8(_mm_and_si128(spread, bit), bit);
}

// The lead bytes of a block that starts on a character boundary, from the
// bytes that can lead a two-byte character: in each run of these, every
// other byte from the run's first, the others being trail bytes. A 1 added
// at the start of a run carries through it, which picks out the runs that
// start at an odd offset.
unsigned leads_of(unsigned can_lead) {
  const unsigned starts = can_lead & ~(can_lead << 1);
  const unsigned starting_odd = can_lead & ~(can_lead + (starts & 0xAAAA));
  return can_lead & (0x5555 ^ starting_odd);
}

// How many bytes of a block the coders accept: 16, or 15 when its last
// byte leads a character (left to the next block), if the bytes are its
// lead bytes, the bytes after them and ASCII bytes other than NUL, and no
// byte is marked `unfit`; else 0.
int fitting_length(Block bytes, unsigned leads, unsigned unfit) {
  const unsigned runs_past = leads >> 15;
  const unsigned alone = ~(leads | leads << 1);
  unfit = (unfit | (alone & (bits_of(bytes) | nul_bits(bytes)))) & (0xFFFF >> runs_past);
  return unfit == 0 ? 16 - static_cast<int>(runs_past) : 0;
}

// The converted block: `lead` in the place of lead bytes, `trail` in the
// place of the bytes after them, ASCII bytes as they are.
Block converted_block(Block bytes, unsigned leads, Block lead, Block trail) {
  const Block is_lead = bytes_of(leads);
  const Block is_trail = _mm_slli_si128(is_lead, 1);
  const Block ascii = _mm_andnot_si128(_mm_or_si128(is_lead, is_trail), bytes);
  const Block coded = _mm_or_si128(_mm_and_si128(is_lead, lead), _mm_and_si128(is_trail, trail));
  return _mm_or_si128(ascii, coded);
}

// Writes the first `length` (15 or 16) bytes and nothing past them: eight
// bytes, and the eight that end at `length`, chosen without a branch (the
// length varies from block to block).
void store(unsigned char *out, Block bytes, int length) {
  const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(bytes));
  const uint64_t high = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(bytes, 8)));
  const uint64_t short_block = 0 - static_cast<uint64_t>(16 - length);
  const uint64_t end = high ^ ((high ^ (low >> 56 | high << 8)) & short_block);
  _mm_storel_epi64(reinterpret_cast<Block *>(out), bytes);
  _mm_storel_epi64(reinterpret_cast<Block *>(out + length - 8),
                   _mm_cvtsi64_si128(static_cast<long long>(end)));
}

// Shift_JIS-2004: plane-1 lead bytes 0x81-0x9F and 0xE0-0xEF, trail bytes
// 0x40-0x7E and 0x80-0xFC, as in code_sjis_character; the plane-2 lead
// bytes take part in finding where the characters start.
int code_sjis_block(const unsigned char *source, unsigned char *out) {
  const Block bytes = load(source);
  const Block plane1 = _mm_or_si128(within(bytes, 0x81, 0x9F), within(bytes, 0xE0, 0xEF));
  const unsigned leads = leads_of(bits_of(_mm_or_si128(plane1, within(bytes, 0xF0, 0xFC))));
  const Block trail = _mm_or_si128(within(bytes, 0x40, 0x7E), within(bytes, 0x80, 0xFC));
  const int converted =
      fitting_length(bytes, leads, (leads & ~bits_of(plane1)) | (leads << 1 & ~bits_of(trail)));
  if (converted == 0) return 0;

  // The arithmetic of code_sjis_character in every byte at once; a lead
  // byte sees whether its trail byte is of the even half.
  const Block even = at_least(bytes, 0x9F);
  const Block upper_rows = _mm_and_si128(bytes, filled_with(0x40));
  Block row = _mm_sub_epi8(_mm_add_epi8(bytes, bytes), filled_with(0x61));
  row = _mm_sub_epi8(row, _mm_add_epi8(upper_rows, upper_rows));
  row = _mm_sub_epi8(row, _mm_srli_si128(even, 1));
  Block cell = _mm_add_epi8(bytes, filled_with(0x61));
  cell = _mm_add_epi8(cell, _mm_cmplt_epi8(bytes, _mm_setzero_si128()));
  cell = _mm_sub_epi8(cell, _mm_and_si128(even, filled_with(0x5E)));
  store(out, converted_block(bytes, leads, row, cell), converted);
  return converted;
}

// EUC-JIS-2004: row and cell bytes 0xA1-0xFE, as in code_euc_character;
// all bytes of 0x80 or above take part in finding where the characters
// start.
int code_euc_block(const unsigned char *source, unsigned char *out) {
  const Block bytes = load(source);
  const unsigned high = bits_of(bytes);
  const unsigned leads = leads_of(high);
  const int converted = fitting_length(
      bytes, leads, (high & ~bits_of(within(bytes, 0xA1, 0xFE))) | (leads & ~(high >> 1)));
  if (converted == 0) return 0;

  // The arithmetic of code_euc_character in every byte at once; a cell byte
  // sees its row byte's parity. The average rounds up, so one less is
  // added to the row byte.
  const Block from_row_63 = _mm_and_si128(at_least(bytes, 0xDF), filled_with(0x80));
  const Block first = _mm_avg_epu8(bytes, _mm_or_si128(filled_with(0x60), from_row_63));
  const Block odd_row =
      _mm_slli_si128(_mm_cmpeq_epi8(_mm_and_si128(bytes, filled_with(1)), filled_with(1)), 1);
  Block second = _mm_sub_epi8(bytes, filled_with(2));
  second = _mm_sub_epi8(second, _mm_and_si128(odd_row, filled_with(0x5F)));
  second = _mm_sub_epi8(second, _mm_and_si128(odd_row, at_least(bytes, 0xE0)));
  store(out, converted_block(bytes, leads, first, second), converted);
  return converted;
}

// Characters one by one as the module contract describes it, from
// `position` up to `stop` or just past it. An ASCII byte is copied as it is
// (a NUL is invalid) without asking the server; any other character is
// measured by the server's verifier, its length checked against the bytes
// left (so that a lax verifier cannot make the module read past the
// source), and handed to `code_character`, which writes the converted form
// and returns false for a character it cannot convert. An invalid character
// is reported through the server, which does not return.
template <auto code_character>
void convert_characters(int32_t source_encoding, const unsigned char *&position,
                        const unsigned char *stop, const unsigned char *end, unsigned char *&out) {
  const unsigned char *at = position;
  unsigned char *to = out;
  int32_t remaining = static_cast<int32_t>(end - at);
  while (at < stop) {
    const unsigned lead = *at;
    if (lead < 0x80) {
      if (lead == 0) report_invalid(source_encoding, at, remaining);
      *to++ = static_cast<unsigned char>(lead);
      ++at;
      --remaining;
      continue;
    }
    const int32_t length =
        qd_encoding_verifymb(source_encoding, reinterpret_cast<const char *>(at), remaining);
    if (length < 0 || length > remaining || !code_character(at, length, to))
      report_invalid(source_encoding, at, remaining);
    at += length;
    remaining -= length;
  }
  position = at;
  out = to;
}

// A block of ASCII alone, other than NUL, is copied as it is: 16 bytes
// converted, else 0.
int copy_ascii_block(const unsigned char *source, unsigned char *out) {
  const Block bytes = load(source);
  if ((bits_of(bytes) | nul_bits(bytes)) != 0) return 0;
  _mm_storeu_si128(reinterpret_cast<Block *>(out), bytes);
  return 16;
}

// The loop both directions share: blocks while sixteen bytes are left, and
// the last bytes one by one. After a block that does not fit, the text is
// converted character by character for 16 bytes, for twice as many after
// each further one up to 1 KiB, so that text mostly of other characters
// spends little on blocks. Ends the destination with a NUL.
template <auto code_block, auto code_character>
void convert(const Arguments &arguments, int32_t source_encoding) {
  const unsigned char *position = arguments.source;
  const unsigned char *const end = position + (arguments.length > 0 ? arguments.length : 0);
  unsigned char *out = arguments.destination;
  long by_character = 16;
  while (end - position >= 16) {
    int converted = copy_ascii_block(position, out);
    if (converted == 0) converted = code_block(position, out);
    if (converted != 0) {
      position += converted;
      out += converted;
      by_character = 16;
      continue;
    }
    const unsigned char *const stop = end - position > by_character ? position + by_character : end;
    convert_characters<code_character>(source_encoding, position, stop, end, out);
    if (by_character < 1024) by_character *= 2;
  }
  convert_characters<code_character>(source_encoding, position, end, end, out);
  *out = 0;
}

}  // namespace

KANJELLE_EXPORT const QdMagic *Qd_magic_func(void) { return &magic_record; }

KANJELLE_EXPORT const QdFinfo *qd_finfo_shift_jis_2004_to_euc_jis_2004(void) {
  return &finfo_sjis_to_euc;
}

KANJELLE_EXPORT const QdFinfo *qd_finfo_euc_jis_2004_to_shift_jis_2004(void) {
  return &finfo_euc_to_sjis;
}

// Destination must hold 2 * length + 1 bytes: a katakana byte grows to two,
// a plane-2 character from two bytes to three.
KANJELLE_EXPORT QdDatum shift_jis_2004_to_euc_jis_2004(QdCallInfo *fcinfo) {
  const Arguments arguments = read_arguments(fcinfo);
  check_encoding_conversion_args(arguments.source_encoding, arguments.destination_encoding,
                                 arguments.length, qd_shift_jis_2004, qd_euc_jis_2004);
  convert<code_sjis_block, code_sjis_character>(arguments, qd_shift_jis_2004);
  return 0;
}

// Destination must hold length + 1 bytes: no character grows.
KANJELLE_EXPORT QdDatum euc_jis_2004_to_shift_jis_2004(QdCallInfo *fcinfo) {
  const Arguments arguments = read_arguments(fcinfo);
  check_encoding_conversion_args(arguments.source_encoding, arguments.destination_encoding,
                                 arguments.length, qd_euc_jis_2004, qd_shift_jis_2004);
  convert<code_euc_block, code_euc_character>(arguments, qd_euc_jis_2004);
  return 0;
}
