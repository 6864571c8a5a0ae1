// qdmodule.h: what crosses between the database server and a loadable
// conversion module: the records the module exports, the call-information
// record it reads, and the server functions it calls.
//
// Written in the C-compatible subset so that modules carry no C++ runtime.

#pragma once

#include <stdint.h>

// Encoding ids, the server's numbering.
enum QdEncoding : int32_t {
  qd_euc_jis_2004 = 5,
  qd_shift_jis_2004 = 41,
};

// Build parameters compared when a module is loaded; 28 bytes.
struct QdMagic {
  int32_t record_size;
  int32_t server_version;
  int32_t max_call_arguments;
  int32_t max_index_columns;
  int32_t name_length;
  int32_t single_float_by_value;
  int32_t double_float_by_value;
};
static_assert(sizeof(QdMagic) == 28, "magic record is seven 32-bit fields");

// The server's own build parameters (9.6).
#define QD_MAGIC_INITIALIZER \
  { 28, 906, 100, 32, 64, 1, 1 }

// Function-information record: how the named function takes its arguments.
struct QdFinfo {
  int32_t call_convention_version;
};

constexpr int32_t qd_call_convention_version = 1;
constexpr int qd_max_call_arguments = 100;

// Call-information record (version-1 calling convention). The server's own
// header fields fill the first 32 bytes; one 64-bit slot per argument
// follows. Integers sit in a slot's low 32 bits, pointers fill it.
struct QdCallInfo {
  unsigned char header[32];
  uint64_t args[qd_max_call_arguments];
};
static_assert(__builtin_offsetof(QdCallInfo, args) == 32, "argument slots start 32 bytes in");

// The result word of a server-callable function.
typedef uint64_t QdDatum;

typedef const QdMagic *(*QdMagicFunction)(void);
typedef const QdFinfo *(*QdFinfoFunction)(void);
typedef QdDatum (*QdEntryFunction)(QdCallInfo *fcinfo);

// Server functions that modules call; the loading host defines and exports
// them.
#pragma GCC visibility push(default)
extern "C" {
// Ends the call through the server's error mechanism unless the ids are the
// expected pair and the length is acceptable.
int32_t check_encoding_conversion_args(int32_t source_encoding, int32_t destination_encoding,
                                       int32_t length, int32_t expected_source,
                                       int32_t expected_destination);
// Byte length of the character at `text` (at most `length` bytes there), or
// a negative value when they do not begin a valid character.
int32_t qd_encoding_verifymb(int32_t encoding, const char *text, int32_t length);
// Reports the invalid character at `text`; never returns.
[[noreturn]] void report_invalid_encoding(int32_t encoding, const char *text, int32_t length);
}
#pragma GCC visibility pop
