// The SSE2 path of the entity engine (see paths.h): the plain bytes copied
// in runs, found 16 at a time with vector compares.  Every x86-64
// processor has SSE2.  (Wider vectors were tried: the time goes to the
// bytes that need work, not to the scan.)

#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "lib/entity/coded_output.h"
#include "lib/entity/entity_engine.h"

namespace preprocessors {

// The bytes that need work are "&" and those of the first `Ranges` lead
// ranges.  A byte x lies in first..last when x - first, taken modulo 256,
// is at most last - first: one subtraction and one unsigned compare (which
// SSE2 makes of a maximum and an equality).
template <int Ranges>
struct Sse2Scanner {
  __m128i ampersand;
  __m128i first[2];
  __m128i width[2];

  explicit Sse2Scanner(const Variant &variant) {
    ampersand = _mm_set1_epi8('&');
    for (int r = 0; r < Ranges; ++r) {
      const LeadRange &range = variant.lead_ranges[static_cast<size_t>(r)];
      first[r] = _mm_set1_epi8(static_cast<char>(range.first));
      width[r] = _mm_set1_epi8(static_cast<char>(range.last - range.first));
    }
  }

  // Stores 16 bytes of input at `to`; returns the mask of those that need
  // work.
  uint64_t copy_16(const unsigned char *from, unsigned char *to) const {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
    __m128i needs_work = _mm_cmpeq_epi8(v, ampersand);
    for (int r = 0; r < Ranges; ++r) {
      __m128i offset = _mm_sub_epi8(v, first[r]);
      needs_work =
          _mm_or_si128(needs_work, _mm_cmpeq_epi8(_mm_max_epu8(offset, width[r]), width[r]));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(needs_work));
  }

  uint64_t copy_step(const unsigned char *from, unsigned char *to) const {
    return copy_16(from, to) | copy_16(from + 16, to + 16) << 16 |
           copy_16(from + 32, to + 32) << 32 | copy_16(from + 48, to + 48) << 48;
  }

  // Copies the plain bytes from p to the first byte that needs work, or to
  // `limit`; returns where it stopped.  Each step is stored whole as it is
  // scanned, so that a run costs one pass; what was written past the
  // stopping point is taken back, to be overwritten.
  const unsigned char *copy_plain(const unsigned char *p, const unsigned char *limit,
                                  unsigned char *&out) const {
    while (p < limit) {
      make_room(out);
      uint64_t mask = copy_step(p, out);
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
};

}  // namespace preprocessors
