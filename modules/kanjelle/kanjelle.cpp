// kanjelle: conversion between Shift_JIS-2004 and EUC-JIS-2004 for the
// database server, in both directions, by arithmetic on the byte values.
//
// Both encodings address the same JIS X 0213 planes by row and cell (1-94
// each); a two-byte Shift_JIS-2004 lead byte covers two rows, and its trail
// byte tells which. The module exports its records and two entry points,
// keeps no state, allocates nothing and links against nothing: the three
// server functions are resolved from the loading server.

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

[[noreturn]] void invalid(int32_t encoding, const unsigned char *position, int32_t remaining) {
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

// The loop both directions share. ASCII bytes are copied as they are (a NUL
// is invalid) without asking the server; every other character is measured
// by the server's verifier, its length checked against the bytes left (so
// that a lax verifier cannot make the module read past the source), and
// handed to `code_character`, which writes the converted form and returns
// false for a character it cannot convert. Any invalid character is
// reported through the server, which does not return. Ends the destination
// with a NUL.
template <typename CodeCharacter>
void convert(const Arguments &a, int32_t from, CodeCharacter code_character) {
  const unsigned char *position = a.source;
  unsigned char *out = a.destination;
  int32_t remaining = a.length;
  while (remaining > 0) {
    const unsigned lead = *position;
    if (lead < 0x80) {
      if (lead == 0) invalid(from, position, remaining);
      *out++ = static_cast<unsigned char>(lead);
      ++position;
      --remaining;
      continue;
    }
    const int32_t length =
        qd_encoding_verifymb(from, reinterpret_cast<const char *>(position), remaining);
    if (length < 0 || length > remaining || !code_character(position, length, out))
      invalid(from, position, remaining);
    position += length;
    remaining -= length;
  }
  *out = 0;
}

// One Shift_JIS-2004 character of `length` bytes to EUC-JIS-2004. Any other
// length than the two known ones names no character: passing over its bytes
// would lose them, and a length of 0 would never advance.
bool code_sjis_character(const unsigned char *c, int32_t length, unsigned char *&out) {
  const unsigned lead = c[0];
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
  const unsigned trail = c[1];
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
bool code_euc_character(const unsigned char *c, int32_t length, unsigned char *&out) {
  const unsigned lead = c[0];
  if (lead == ss2 && length == 2) {
    const unsigned kana = c[1];
    if (!in_range(kana, 0xA1, 0xDF)) return false;
    *out++ = static_cast<unsigned char>(kana);
    return true;
  }
  unsigned first;
  unsigned row_byte;
  const unsigned char *cell;
  if (lead == ss3 && length == 3) {
    row_byte = c[1];
    cell = c + 2;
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
    cell = c + 1;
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
  const Arguments a = read_arguments(fcinfo);
  check_encoding_conversion_args(a.source_encoding, a.destination_encoding, a.length,
                                 qd_shift_jis_2004, qd_euc_jis_2004);
  convert(a, qd_shift_jis_2004, code_sjis_character);
  return 0;
}

// Destination must hold length + 1 bytes: no character grows.
KANJELLE_EXPORT QdDatum euc_jis_2004_to_shift_jis_2004(QdCallInfo *fcinfo) {
  const Arguments a = read_arguments(fcinfo);
  check_encoding_conversion_args(a.source_encoding, a.destination_encoding, a.length,
                                 qd_euc_jis_2004, qd_shift_jis_2004);
  convert(a, qd_euc_jis_2004, code_euc_character);
  return 0;
}
