// A test fixture: a module that looks like the conversion module but is
// wrong in one way, chosen by FIXTURE_VARIANT at build time:
//   1  magic record built for another server version
//   2  no magic function at all
//   3  Shift_JIS-2004 to EUC-JIS-2004 described with call convention 0;
//      the reverse entry point described but missing
//   4  writes one byte past the destination its contract asks for

#include "platform/qdserver/qdmodule.h"

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr QdFinfo finfo_current = {1};
constexpr QdFinfo finfo_old = {0};
}  // namespace

#if FIXTURE_VARIANT != 2
FIXTURE_EXPORT const QdMagic *Qd_magic_func(void) {
  static constexpr QdMagic magic_record = {28, FIXTURE_VARIANT == 1 ? 905 : 906, 100, 32, 64, 1, 1};
  return &magic_record;
}
#endif

FIXTURE_EXPORT const QdFinfo *qd_finfo_shift_jis_2004_to_euc_jis_2004(void) {
  return FIXTURE_VARIANT == 3 ? &finfo_old : &finfo_current;
}

FIXTURE_EXPORT const QdFinfo *qd_finfo_euc_jis_2004_to_shift_jis_2004(void) {
  return &finfo_current;
}

FIXTURE_EXPORT QdDatum shift_jis_2004_to_euc_jis_2004(QdCallInfo *fcinfo) {
  unsigned char *out = reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(fcinfo->args[3]));
  const int32_t length = static_cast<int32_t>(fcinfo->args[4]);
  const int32_t written = FIXTURE_VARIANT == 4 ? 2 * length + 1 : 0;
  for (int32_t i = 0; i < written; ++i) out[i] = 'x';
  out[written] = 0;
  return 0;
}

#if FIXTURE_VARIANT != 3
FIXTURE_EXPORT QdDatum euc_jis_2004_to_shift_jis_2004(QdCallInfo *fcinfo) {
  *reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(fcinfo->args[3])) = 0;
  return 0;
}
#endif
