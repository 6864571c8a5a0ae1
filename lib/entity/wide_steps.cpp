// The wide path of the entity engine (see paths.h): whole 64-byte steps
// coded with AVX-512 byte shuffles, on processors that have them (checked
// at run time).
//
// Which bytes are lead bytes cannot be read off one byte: a byte in a lead
// range that follows a lead byte is a trail byte, so in a run of such bytes
// every other one leads.  The run parity is worked out for 64 bytes at once
// with one carrying addition, as for runs of escape characters.  Each byte
// then gets its code in four byte planes (a plain byte: itself; a lead byte:
// 0x7F L 0x7F; a trail byte: its decimal digits and 0x7F) and a length of
// 1 to 4; the planes are interleaved into slots of four bytes, sixteen input
// bytes at a time, and the unused slot bytes are squeezed out with one
// compress.  Entities are found with masks of the bytes that may fill each
// place of one, and their bytes coded in the same planes, at most four
// output bytes for each; a step without an "&" skips that work, and without
// lead ranges it is a plain copy.  No branch depends on a character or an
// entity.

#include "lib/entity/paths.h"

#ifdef ENTITY_ENGINE_WIDE_PATH

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/entity/coded_output.h"

namespace preprocessors {
namespace {

// v, with its value hidden from the compiler.  A vector of one byte value
// that the compiler can see, it builds afresh at every use from a general
// register, and such moves into the vector unit (one a cycle, as are moves
// of masks) held up the steps; hidden, v is kept where it is, in a register
// or on the stack.
WIDE_TARGET inline __m512i hidden_from_compiler(__m512i v) {
  asm("" : "+v"(v));
  return v;
}

// The byte values the wide path compares with and blends in, as vectors
// made once per call of code_wide_steps.
// clang-format off
constexpr std::array<char, 23> step_bytes = {
    static_cast<char>(delimiter), 1, 2, 3, 4, 5, 7, 9, 10, 100, 0x20,
    '0', 'A', 'a', 'X', '-', ';', 'C', 'U', '"', '7', '2', '&'};
// clang-format on

struct StepConstants {
  __m512i vectors[step_bytes.size()];

  WIDE_TARGET StepConstants() {
    for (size_t i = 0; i < step_bytes.size(); ++i) {
      vectors[i] = hidden_from_compiler(_mm512_set1_epi8(step_bytes[i]));
    }
  }
  // The vector whose 64 bytes are C (one of step_bytes).
  template <char C>
  WIDE_TARGET __m512i filled_with() const {
    constexpr size_t slot = [] {
      size_t i = 0;
      while (step_bytes[i] != C) ++i;
      return i;
    }();
    return vectors[slot];
  }
};

// Bytes 0 to 2 of each trail byte's code (digits, then the delimiter) as
// three 256-entry tables; byte 3 is the delimiter when it is used at all.
struct alignas(64) TrailPlanes {
  unsigned char plane[3][256];
};
constexpr TrailPlanes trail_planes = [] {
  TrailPlanes planes{};
  for (unsigned t = 0; t < 256; ++t) {
    for (unsigned k = 0; k < 3; ++k) {
      planes.plane[k][t] = static_cast<unsigned char>(trail_codes[t] >> (8 * k));
    }
  }
  return planes;
}();

// For the 64 bytes of an output slot vector: the input byte of the slot
// (j / 4), plus 64 in the odd slot bytes so that one index picks planes 0
// and 2 from the first table and planes 1 and 3 from the second.
struct alignas(64) SlotTables {
  unsigned char source[64];
  unsigned char byte_in_slot[64];
};
constexpr SlotTables slot_tables = [] {
  SlotTables tables{};
  for (unsigned j = 0; j < 64; ++j) {
    tables.source[j] = static_cast<unsigned char>(j / 4 + (j % 2 ? 64 : 0));
    tables.byte_in_slot[j] = static_cast<unsigned char>(j % 4);
  }
  return tables;
}();
constexpr uint64_t upper_slot_half = 0xCCCCCCCCCCCCCCCCull;  // slot bytes 2 and 3

// table[index] for 64 indices into a 256-byte table: two 128-entry shuffles,
// chosen between by the top bit of the index.  (The quarters are hidden
// from the compiler: one quarter of a trail table is a single value.)
WIDE_TARGET inline __m512i lookup_256(const unsigned char *table, __m512i index) {
  __m512i quarter[4];
  for (int i = 0; i < 4; ++i) quarter[i] = hidden_from_compiler(_mm512_load_si512(table + 64 * i));
  __m512i low = _mm512_permutex2var_epi8(quarter[0], index, quarter[1]);
  __m512i high = _mm512_permutex2var_epi8(quarter[2], index, quarter[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
}

// The entities of a step, by where each sort starts: "&C1-4e2d;" (c_form)
// and "&U-00e9;" (u_form).
struct StepEntities {
  uint64_t c_form;
  uint64_t u_form;
};

// The set name coded for the byte that names the set (the one after "&C",
// or the "U" of "&U"), as four planes indexed by the byte's low six bits,
// which tell the eleven such bytes apart.  "Bg5" is one byte short.
struct alignas(64) NameTables {
  unsigned char plane[4][64];
};
constexpr NameTables name_tables = [] {
  NameTables tables{};
  for (const char c : {'0', '1', '2', '3', '4', '5', '6', '7', 'X', 'Y', 'U'}) {
    const char *stem = c == '0' ? "Bg5" : c == 'U' ? "UTF" : c == 'X' || c == 'Y' ? "CEF" : "CNS";
    for (unsigned k = 0; k < 3; ++k) tables.plane[k][c & 63] = static_cast<unsigned char>(stem[k]);
    tables.plane[3][c & 63] = static_cast<unsigned char>(c == 'U' ? '8' : c);
  }
  return tables;
}();

// The same names as four bytes for each byte that names a set.
constexpr std::array<unsigned char, 4 * 64> name_codes = [] {
  std::array<unsigned char, 4 * 64> codes{};
  for (unsigned i = 0; i < 64; ++i) {
    for (unsigned k = 0; k < 4; ++k) codes[4 * i + k] = name_tables.plane[k][i];
  }
  return codes;
}();

template <char C>
WIDE_TARGET inline uint64_t bytes_equal(__m512i bytes, const StepConstants &constants) {
  return _mm512_cmpeq_epi8_mask(bytes, constants.filled_with<C>());
}

template <char First, char Last>
WIDE_TARGET inline uint64_t bytes_within(__m512i bytes, const StepConstants &constants) {
  return _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, constants.filled_with<First>()),
                                constants.filled_with<static_cast<char>(Last - First)>());
}

// The entities that lie wholly in the step, among the candidates `ampersands`.
WIDE_TARGET inline StepEntities find_entities(__m512i bytes, uint64_t ampersands,
                                              const StepConstants &constants) {
  uint64_t hex = bytes_within<'0', '9'>(bytes, constants) |
                 bytes_within<'A', 'F'>(bytes, constants) |
                 bytes_within<'a', 'f'>(bytes, constants);
  uint64_t four_hex = hex & hex >> 1 & hex >> 2 & hex >> 3;
  uint64_t set =
      bytes_within<'0', '7'>(bytes, constants) | bytes_within<'X', 'Y'>(bytes, constants);
  uint64_t dash = bytes_equal<'-'>(bytes, constants);
  uint64_t semicolon = bytes_equal<';'>(bytes, constants);
  uint64_t c_form = ampersands & bytes_equal<'C'>(bytes, constants) >> 1 & set >> 2 & dash >> 3 &
                    four_hex >> 4 & semicolon >> 8;
  uint64_t u_form = ampersands & bytes_equal<'U'>(bytes, constants) >> 1 & dash >> 2 &
                    four_hex >> 3 & semicolon >> 7;
  return {c_form, u_form};
}

// Writes the codes of the step's bytes selected by `valid` (a run from
// byte 0, in order), given which of them are lead and trail bytes and where
// entities start; returns the new end of the output.  Writes at most 256
// bytes from out.
template <bool WithEntities>
WIDE_TARGET inline unsigned char *code_step(__m512i bytes, uint64_t leads, uint64_t trails,
                                            StepEntities entities, uint64_t valid,
                                            unsigned char *out, const StepConstants &constants) {
  const __m512i delimiters = constants.filled_with<static_cast<char>(delimiter)>();
  __m512i plane0 = _mm512_mask_blend_epi8(leads, bytes, delimiters);
  plane0 = _mm512_mask_blend_epi8(trails, plane0, lookup_256(trail_planes.plane[0], bytes));
  __m512i plane1 = _mm512_mask_blend_epi8(trails, bytes, lookup_256(trail_planes.plane[1], bytes));
  __m512i plane2 =
      _mm512_mask_blend_epi8(trails, delimiters, lookup_256(trail_planes.plane[2], bytes));
  __m512i plane3 = delimiters;

  // Code lengths: 1 for a plain byte, 3 for a lead byte, 2 to 4 for a trail
  // byte by its number of digits; 0 past the valid bytes.
  const __m512i one = constants.filled_with<1>();
  __m512i length = _mm512_mask_blend_epi8(leads, one, constants.filled_with<3>());
  length = _mm512_mask_blend_epi8(trails, length, constants.filled_with<2>());
  uint64_t from_10 = trails & _mm512_cmpge_epu8_mask(bytes, constants.filled_with<10>());
  uint64_t from_100 = trails & _mm512_cmpge_epu8_mask(bytes, constants.filled_with<100>());
  length = _mm512_mask_add_epi8(length, from_10, length, one);
  length = _mm512_mask_add_epi8(length, from_100, length, one);

  if constexpr (WithEntities) {
    // Each byte of an entity codes a piece of the expansion, so that an
    // entity never leaves the step.  "&C1-4e2d;" gives, byte by byte,
    // [7F 7 2 7F] [] [C N S 1] [7F 7F " 0] [4] [E 7F] [" 0 2] [D 7F] [], and
    // "&U-00e9;" the same with U T F 8 for its "U" and no "C".
    uint64_t starts = entities.c_form | entities.u_form;
    uint64_t name = entities.c_form << 2 | entities.u_form << 1;
    uint64_t dash = name << 1;
    uint64_t digit0 = dash << 1, digit1 = dash << 2, digit2 = dash << 3, digit3 = dash << 4;
    uint64_t writes_nothing = entities.c_form << 1 | dash << 5;  // "C" and ";"
    __m512i upper_case = _mm512_mask_sub_epi8(bytes, bytes_within<'a', 'f'>(bytes, constants),
                                              bytes, constants.filled_with<0x20>());
    __m512i name_plane[4];
    for (int plane = 0; plane < 4; ++plane) {
      name_plane[plane] = _mm512_maskz_permutexvar_epi8(
          ~__mmask64{0}, bytes, _mm512_load_si512(name_tables.plane[plane]));
    }
    plane0 = _mm512_mask_blend_epi8(starts | dash, plane0, delimiters);
    plane0 = _mm512_mask_blend_epi8(name, plane0, name_plane[0]);
    plane0 = _mm512_mask_blend_epi8(digit0 | digit1 | digit3, plane0, upper_case);
    plane0 = _mm512_mask_blend_epi8(digit2, plane0, constants.filled_with<'"'>());
    plane1 = _mm512_mask_blend_epi8(starts, plane1, constants.filled_with<'7'>());
    plane1 = _mm512_mask_blend_epi8(dash | digit1 | digit3, plane1, delimiters);
    plane1 = _mm512_mask_blend_epi8(name, plane1, name_plane[1]);
    plane1 = _mm512_mask_blend_epi8(digit2, plane1, constants.filled_with<'0'>());
    plane2 = _mm512_mask_blend_epi8(starts, plane2, constants.filled_with<'2'>());
    plane2 = _mm512_mask_blend_epi8(dash, plane2, constants.filled_with<'"'>());
    plane2 = _mm512_mask_blend_epi8(name, plane2, name_plane[2]);
    plane2 = _mm512_mask_blend_epi8(digit2, plane2, upper_case);
    plane3 = _mm512_mask_blend_epi8(dash, plane3, constants.filled_with<'0'>());
    plane3 = _mm512_mask_blend_epi8(name, plane3, name_plane[3]);
    length = _mm512_mask_mov_epi8(length, starts | dash | name, constants.filled_with<4>());
    length = _mm512_mask_mov_epi8(length, digit2 | (name & bytes_equal<'0'>(bytes, constants)),
                                  constants.filled_with<3>());
    length = _mm512_mask_mov_epi8(length, digit1 | digit3, constants.filled_with<2>());
    length = _mm512_maskz_mov_epi8(~writes_nothing, length);
  }
  length = _mm512_maskz_mov_epi8(valid, length);

  const __m512i source = _mm512_load_si512(slot_tables.source);
  const __m512i byte_in_slot = _mm512_load_si512(slot_tables.byte_in_slot);
  for (int quarter = 0; quarter < 4; ++quarter) {
    __m512i index = _mm512_add_epi8(source, _mm512_set1_epi8(static_cast<char>(16 * quarter)));
    __m512i slots =
        _mm512_mask_blend_epi8(upper_slot_half, _mm512_permutex2var_epi8(plane0, index, plane1),
                               _mm512_permutex2var_epi8(plane2, index, plane3));
    // (The zero-masking form with every lane selected: the plain form trips
    // a false uninitialised-value warning in the compiler's own header.)
    __m512i slot_length = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, length);
    __mmask64 keep = _mm512_cmpgt_epu8_mask(slot_length, byte_in_slot);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, slots));
    out += __builtin_popcountll(keep);
  }
  return out;
}

// Without lead ranges a step is plain bytes and entities: the plain bytes
// are copied in runs and each entity written as a head, its set name and a
// tail with its digits.  Writes at most 224 bytes from out, and reads at
// most 64 bytes past the step.
WIDE_TARGET inline unsigned char *copy_with_entities(const unsigned char *p, StepEntities entities,
                                                     size_t taken, unsigned char *out) {
  size_t run_start = 0;
  for (uint64_t starts = entities.c_form | entities.u_form; starts != 0; starts &= starts - 1) {
    size_t entity_start = static_cast<size_t>(__builtin_ctzll(starts));
    _mm512_storeu_si512(out, _mm512_loadu_si512(p + run_start));
    out += entity_start - run_start;
    const size_t u_form = entities.u_form >> entity_start & 1;  // the name one byte earlier
    const unsigned char set_byte = p[entity_start + 2 - u_form];
    uint32_t name;
    std::memcpy(&name, name_codes.data() + 4 * (set_byte & 63), 4);
    uint32_t digits;
    std::memcpy(&digits, p + entity_start + 4 - u_form, 4);
    digits &= ~((digits & 0x40404040u) >> 1);  // a-f to upper case
    out = write_expansion(name, set_byte == '0' ? 3 : 4, digits, out);
    run_start = entity_start + longest_entity - u_form;
  }
  _mm512_storeu_si512(out, _mm512_loadu_si512(p + run_start));
  return out + (taken - run_start);
}

// Lead and trail bytes of a step, given the bytes that lie in a lead range
// and whether byte 0 is the trail of a lead byte in the previous step
// (carry).  In a run of in-range bytes those at an even distance from the
// start of the run lead; the others, and the byte after a run of odd
// length, are trail bytes.  Runs that start at odd positions are found by
// the carries of adding their starts to the run bits.  carry_out: the last
// byte is a lead byte.
struct RunParity {
  uint64_t leads;
  uint64_t trails;
  uint64_t carry_out;
};

inline RunParity run_parity(uint64_t in_range, uint64_t carry) {
  constexpr uint64_t even_bits = 0x5555555555555555ull;
  uint64_t candidates = in_range & ~carry;
  uint64_t follows = candidates << 1 | carry;
  uint64_t odd_starts = candidates & ~even_bits & ~follows;
  uint64_t runs_from_even;
  uint64_t carry_out = __builtin_add_overflow(odd_starts, candidates, &runs_from_even);
  uint64_t trails = (even_bits ^ runs_from_even << 1) & follows;
  return {candidates & ~trails, trails, carry_out};
}

}  // namespace

template <int Ranges>
WIDE_TARGET const unsigned char *code_wide_steps(const Variant &variant, const unsigned char *p,
                                                 const unsigned char *limit,
                                                 const unsigned char *end, unsigned char *&out) {
  __m512i first[2];
  __m512i width[2];
  for (int r = 0; r < Ranges; ++r) {
    const LeadRange &range = variant.lead_ranges[static_cast<size_t>(r)];
    first[r] = _mm512_set1_epi8(static_cast<char>(range.first));
    width[r] = _mm512_set1_epi8(static_cast<char>(range.last - range.first));
  }
  const StepConstants constants;
  const __m512i ampersand = constants.filled_with<'&'>();
  uint64_t carry = 0;  // 1: byte 0 of this step is the trail of a lead byte
  while (limit - p >= static_cast<ptrdiff_t>(vector_step)) {
    make_room(out);
    __m512i bytes = _mm512_loadu_si512(p);
    uint64_t in_range = 0;
    for (int r = 0; r < Ranges; ++r) {
      in_range |= _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, first[r]), width[r]);
    }

    // Lead and trail bytes for both values of the carry, which then only
    // picks one: the chain from step to step is a selection, not the whole
    // computation (which, made after the carry, held up every step).
    const RunParity if_not_carried = run_parity(in_range, 0);
    const RunParity if_carried = run_parity(in_range, 1);
    const uint64_t leads = carry ? if_carried.leads : if_not_carried.leads;
    const uint64_t trails = carry ? if_carried.trails : if_not_carried.trails;
    uint64_t carry_out = carry ? if_carried.carry_out : if_not_carried.carry_out;

    uint64_t ampersands = _mm512_cmpeq_epi8_mask(bytes, ampersand) & ~trails;
    if (ampersands == 0) {
      if constexpr (Ranges == 0) {
        _mm512_storeu_si512(out, bytes);
        out += vector_step;
      } else {
        out = code_step<false>(bytes, leads, trails, {}, ~uint64_t{0}, out, constants);
      }
      p += vector_step;
      carry = carry_out;
      continue;
    }
    // An "&" near the end, whose candidate may go on past the step, starts
    // the next step instead (it is no trail byte, so no carry goes over).
    // Every entity before it lies wholly in this step.  (Where the next
    // step starts is known from the "&"s alone, before the entities are
    // found: that work holds up no other step.  It is worked out without
    // a branch, as whether there is such an "&" is hard to foresee.)
    StepEntities entities = find_entities(bytes, ampersands, constants);
    const uint64_t near_end = ampersands & ~uint64_t{0} << (vector_step - longest_entity);
    const size_t taken = _tzcnt_u64(near_end);  // 64 without one
    const uint64_t valid = _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(taken));
    entities = {entities.c_form & valid, entities.u_form & valid};
    carry_out &= near_end == 0;
    if constexpr (Ranges == 0) {
      out = copy_with_entities(p, entities, taken, out);
    } else {
      out = code_step<true>(bytes, leads, trails, entities, valid, out, constants);
    }
    p += taken;
    carry = carry_out;
  }
  if (carry != 0 && p < end) {
    make_room(out);
    uint64_t code = trail_codes[*p++];
    std::memcpy(out, &code, 4);
    out += code >> 56;
  }
  return p;
}

template const unsigned char *code_wide_steps<0>(const Variant &, const unsigned char *,
                                                 const unsigned char *, const unsigned char *,
                                                 unsigned char *&);
template const unsigned char *code_wide_steps<1>(const Variant &, const unsigned char *,
                                                 const unsigned char *, const unsigned char *,
                                                 unsigned char *&);
template const unsigned char *code_wide_steps<2>(const Variant &, const unsigned char *,
                                                 const unsigned char *, const unsigned char *,
                                                 unsigned char *&);

}  // namespace preprocessors

#endif
