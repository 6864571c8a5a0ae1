// What the entity engine's paths share, so that each coded form is written
// once: the output block and the room in it, the code of each trail byte,
// and the expansion of an entity.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/util/output.h"

namespace preprocessors {

// The delimiter of every coded form in the output.
inline constexpr unsigned char delimiter = 0x7F;

inline constexpr size_t vector_step = 64;              // bytes a vector path takes per step
inline constexpr size_t flush_mark = size_t{1} << 17;  // output written out from this fill on
inline constexpr size_t output_slack = 256;            // what one step may write past the mark

// Filled up to the mark, then written out in one write.  (Hidden: clang
// would otherwise reach it through the global offset table, and the wide
// steps keep the mark on the stack rather than build it where needed.)
alignas(64) extern unsigned char output[flush_mark + output_slack]
    __attribute__((visibility("hidden")));

// A failed write ends the run: "<program>: write error: <reason>", status 1.
inline void flush(unsigned char *&out) {
  util::write(output, static_cast<size_t>(out - output));
  out = output;
}

// Leaves room for one step: output_slack bytes.
inline void make_room(unsigned char *&out) {
  if (out >= output + flush_mark) flush(out);
}

// For each trail byte T: its decimal digits and the delimiter, in the low
// four bytes (first byte lowest), and their count in the top byte, so that
// one store and one add write any of them.
inline constexpr std::array<uint64_t, 256> trail_codes = [] {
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

// Writes the expansion of an entity: 7F 7 2 7F, its set name, 7F 7F " 0 D0
// D1 7F " 0 D2 D3 7F.  `name` holds the set name's bytes (the first lowest),
// of which name_length (3 or 4) are kept, and `digits` the entity's four
// digits in upper case.  Returns the end of the expansion.
inline unsigned char *write_expansion(uint32_t name, size_t name_length, uint32_t digits,
                                      unsigned char *out) {
  constexpr uint32_t head = delimiter | '7' << 8 | '2' << 16 | delimiter << 24;
  const uint64_t tail_start = 0x22'7F'00'00'30'22'7F'7Full | uint64_t{digits & 0xFFFF} << 32;
  const uint32_t tail_end = 0x7F'00'00'30u | (digits >> 16) << 8;
  std::memcpy(out, &head, 4);
  std::memcpy(out + 4, &name, 4);
  out += 4 + name_length;
  std::memcpy(out, &tail_start, 8);
  std::memcpy(out + 8, &tail_end, 4);
  return out + 12;
}

}  // namespace preprocessors
