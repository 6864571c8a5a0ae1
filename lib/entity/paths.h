// The entity engine's instruction-set paths, and what each must do.
//
// The read loop (entity_engine.cpp) hands a path the bytes [p, limit) of a
// block.  The path codes as much of them as it can, whole characters and
// entities only, and returns where the reference path (the byte-by-byte
// coders beside the read loop) goes on; they code what the path left, up to
// limit.  The same output comes out whichever path codes which bytes: the
// tests run each program built with fewer paths against the same inputs.
//
// What a path may rely on, and must keep to:
// - end, the end of the block's data, is the end of the input or at least
//   `lookahead` bytes past limit, so that whatever starts before limit ends
//   before end;
// - it may read, but never use, up to vector_step bytes past end;
// - before each step it calls make_room(out), and a step writes at most
//   output_slack bytes from out (those past the new end of the output are
//   overwritten later).
//
// The paths:
// - Sse2Scanner<Ranges>::copy_plain (sse2_scanner.h) copies the plain bytes
//   up to the first byte that needs work, 64 at a time.  It runs after
//   every character that needs work, so it is inline in the read loop,
//   where a call would add to the cost of every run.
// - code_wide_steps<Ranges> (wide_steps.cpp) codes whole 64-byte steps of
//   plain bytes, two-byte characters and entities with AVX-512 byte
//   shuffles, where the processor has them; it runs once per block, before
//   the scanner.

#pragma once

#include <cstddef>

#include "lib/entity/entity_engine.h"

// Which paths the build has.  The programs have every path that the
// processor may offer, and take what it does; the tests also build them
// with the reference path alone (ENTITY_ENGINE_REFERENCE_ONLY) and without
// the wide path (ENTITY_ENGINE_WITHOUT_WIDE_PATH), so that each path meets
// every test on any processor.
#if defined(__x86_64__) && !defined(ENTITY_ENGINE_REFERENCE_ONLY)
#define ENTITY_ENGINE_SSE2_PATH 1
#ifndef ENTITY_ENGINE_WITHOUT_WIDE_PATH
#define ENTITY_ENGINE_WIDE_PATH 1
#endif
#endif

namespace preprocessors {

// The longest entity, "&C0-12AF;".
inline constexpr size_t longest_entity = 9;
inline constexpr size_t lookahead = 16;
static_assert(longest_entity <= lookahead);

#ifdef ENTITY_ENGINE_WIDE_PATH

// The instructions the wide path is compiled for, whatever the build's
// target.  (With BMI, the compiler keeps the mask arithmetic in general
// registers, where "and not" is one instruction, rather than in mask
// registers.)
#define WIDE_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi,bmi2")))

// Whether this processor has them.  (Inline: as a call, it changes how the
// compiler keeps the read loop's values in registers, for the worse.)
inline bool wide_path_available() {
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}

// Codes whole 64-byte steps from p while they lie before `limit`, for a
// variant with `Ranges` lead ranges.  A lead byte at the end of a step
// carries its trail byte into the next step; after the last step such a
// trail byte is coded too (unless the input ended after the lead byte).
template <int Ranges>
WIDE_TARGET const unsigned char *code_wide_steps(const Variant &variant, const unsigned char *p,
                                                 const unsigned char *limit,
                                                 const unsigned char *end, unsigned char *&out);

#endif

}  // namespace preprocessors
