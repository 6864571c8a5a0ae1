// A test fixture: the three server functions for loading a conversion
// module in-process (from Python with ctypes, loaded RTLD_GLOBAL first),
// with hooks that let a test call an entry point, force the verifier's
// result and see what the module passed to the server.

#include <setjmp.h>
#include <string.h>

#include "platform/qdserver/qdmodule.h"
#include "platform/qdserver/qdverify.h"

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum CallOutcome { returned = 0, invalid_input = 1, refused = 2, record_written = 3 };

jmp_buf call_abandoned;

constexpr int32_t no_override = -0x7FFFFFFF - 1;
int32_t verifier_override = no_override;
int32_t verifier_calls = 0;
int32_t verifier_calls_below_0x80 = 0;

int32_t check_arguments[5];
int32_t report_encoding;
const char *report_position;
int32_t report_remaining;

}  // namespace

extern "C" int32_t check_encoding_conversion_args(int32_t source_encoding,
                                                  int32_t destination_encoding, int32_t length,
                                                  int32_t expected_source,
                                                  int32_t expected_destination) {
  const int32_t arguments[5] = {source_encoding, destination_encoding, length, expected_source,
                                expected_destination};
  memcpy(check_arguments, arguments, sizeof arguments);
  if (source_encoding != expected_source || destination_encoding != expected_destination ||
      length < 0)
    longjmp(call_abandoned, refused);
  return 0;
}

extern "C" int32_t qd_encoding_verifymb(int32_t encoding, const char *text, int32_t length) {
  ++verifier_calls;
  if (static_cast<unsigned char>(*text) < 0x80) ++verifier_calls_below_0x80;
  if (verifier_override != no_override) return verifier_override;
  return qd::verify_character(encoding, reinterpret_cast<const unsigned char *>(text), length);
}

extern "C" void report_invalid_encoding(int32_t encoding, const char *text, int32_t length) {
  report_encoding = encoding;
  report_position = text;
  report_remaining = length;
  longjmp(call_abandoned, invalid_input);
}

// Calls `entry` with a call-information record whose header and unused
// slots hold a filler pattern; returns a CallOutcome.
TEST_EXPORT int qdtest_call(QdEntryFunction entry, int32_t source_encoding,
                            int32_t destination_encoding, const char *source, char *destination,
                            int32_t length, uint64_t *result) {
  static QdCallInfo fcinfo;
  static QdCallInfo before;
  memset(&fcinfo, 0xA7, sizeof fcinfo);
  // Integers fill only the slot's low half; the high half keeps the filler.
  fcinfo.args[0] = (fcinfo.args[0] & ~0xFFFFFFFFull) | static_cast<uint32_t>(source_encoding);
  fcinfo.args[1] = (fcinfo.args[1] & ~0xFFFFFFFFull) | static_cast<uint32_t>(destination_encoding);
  fcinfo.args[2] = reinterpret_cast<uintptr_t>(source);
  fcinfo.args[3] = reinterpret_cast<uintptr_t>(destination);
  fcinfo.args[4] = (fcinfo.args[4] & ~0xFFFFFFFFull) | static_cast<uint32_t>(length);
  memcpy(&before, &fcinfo, sizeof fcinfo);
  verifier_calls = verifier_calls_below_0x80 = 0;
  report_position = nullptr;
  if (int outcome = setjmp(call_abandoned)) return outcome;
  *result = entry(&fcinfo);
  return memcmp(&before, &fcinfo, sizeof fcinfo) == 0 ? returned : record_written;
}

TEST_EXPORT void qdtest_override_verifier(int32_t value, int enabled) {
  verifier_override = enabled ? value : no_override;
}

TEST_EXPORT int32_t qdtest_verifier_calls(int below_0x80) {
  return below_0x80 ? verifier_calls_below_0x80 : verifier_calls;
}

TEST_EXPORT const int32_t *qdtest_check_arguments(void) { return check_arguments; }

TEST_EXPORT const char *qdtest_report(int32_t *encoding, int32_t *remaining) {
  *encoding = report_encoding;
  *remaining = report_remaining;
  return report_position;
}
