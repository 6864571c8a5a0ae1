// qdverify.h: the server's own view of the two encodings: the verifier that
// modules call, and the length a lead byte calls for.

#pragma once

#include <stdint.h>

#include "platform/qdserver/qdmodule.h"

namespace qd {

constexpr bool in_range(unsigned byte, unsigned low, unsigned high) {
  return byte - low <= high - low;
}

constexpr bool is_sjis_lead(unsigned byte) {
  return in_range(byte, 0x81, 0x9F) || in_range(byte, 0xE0, 0xFC);
}

// Bytes the character led by `lead` takes, as its lead byte alone tells;
// 1 for a byte that leads nothing (it is then a character of its own).
constexpr int lead_length(int32_t encoding, unsigned lead) {
  if (encoding == qd_shift_jis_2004) return is_sjis_lead(lead) ? 2 : 1;
  if (lead == 0x8F) return 3;
  return lead == 0x8E || in_range(lead, 0xA1, 0xFE) ? 2 : 1;
}

// Which bytes may follow a lead byte: a Shift_JIS-2004 trail byte, and the
// EUC-JIS-2004 bytes 0xA1-0xFE. Tables, so that the verifier does not
// branch on bytes that vary from character to character.
struct ByteSet {
  bool member[256];
};
constexpr ByteSet sjis_trail = [] {
  ByteSet set{};
  for (unsigned b = 0; b < 256; ++b)
    set.member[b] = in_range(b, 0x40, 0x7E) || in_range(b, 0x80, 0xFC);
  return set;
}();
constexpr ByteSet euc_byte = [] {
  ByteSet set{};
  for (unsigned b = 0; b < 256; ++b) set.member[b] = in_range(b, 0xA1, 0xFE);
  return set;
}();

// Length of the valid character at `text`, or -1 (also when it is cut off).
inline int32_t verify_character(int32_t encoding, const unsigned char *text, int32_t length) {
  if (length <= 0) return -1;
  const unsigned lead = text[0];
  if (encoding == qd_shift_jis_2004) {
    if (is_sjis_lead(lead)) return length >= 2 && sjis_trail.member[text[1]] ? 2 : -1;
    return in_range(lead, 0xA1, 0xDF) ? 1 : -1;
  }
  if (encoding == qd_euc_jis_2004) {
    if (euc_byte.member[lead]) return length >= 2 && euc_byte.member[text[1]] ? 2 : -1;
    if (lead == 0x8E) return length >= 2 && in_range(text[1], 0xA1, 0xDF) ? 2 : -1;
    if (lead == 0x8F)
      return length >= 3 && euc_byte.member[text[1]] & euc_byte.member[text[2]] ? 3 : -1;
    return -1;
  }
  return -1;
}

}  // namespace qd
