// The array library's published interface: what an extension module
// compiles against to reach the library at run time through the capsules
// "_ARRAY_API" and "_UFUNC_API" of vexil.core._multiarray_umath, without
// linking it. Plain constants only, so that modules written in the
// C-compatible subset can include it.

#pragma once

#include <stdint.h>

namespace vexil_api {

// What the library reports through the array table.
constexpr unsigned abi_version = 0x1000009;
constexpr unsigned api_version = 13;
constexpr int byte_order_little = 1;
constexpr int byte_order_unknown = 0;

// Array-table slots.
constexpr int slot_abi_version = 0;        // unsigned (void)
constexpr int slot_descr_converter = 174;  // int (PyObject *spec, PyObject **descr)
constexpr int slot_byte_order = 210;       // int (void)
constexpr int slot_api_version = 211;      // unsigned (void)

// Ufunc-table slots.
constexpr int slot_new_ufunc = 1;
constexpr int slot_register_loop = 41;

// Element type codes.
enum TypeCode : int { code_i8 = 7, code_u8 = 8, code_f8 = 12, code_structured = 20 };

// Two fields of the ufunc object that modules write: a pointer to one 32-bit
// flag word per operand, and the 32-bit iterator-flags word.
constexpr int ufunc_op_flags_offset = 176;
constexpr int ufunc_iter_flags_offset = 184;

// Per-operand flag: the operand is read and written in place.
constexpr uint32_t op_readwrite = 0x10000;

// The inner-loop signature: data pointers (inputs, then outputs), element
// count, byte strides per operand, loop data.
using LoopFunction = void (*)(char **args, const int64_t *count, const int64_t *steps, void *data);

}  // namespace vexil_api
