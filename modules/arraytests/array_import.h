// The array library as the test modules see it: its two function tables,
// reached through the capsules of its core module and called by slot index.
//
// array_import.cpp is compiled into each module, so every module has its own
// import sequence and its own pair of table pointers; the symbols are hidden
// and nothing is shared between modules.

#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "platform/vexil/vexil_api.h"

namespace arraytests {

using namespace vexil_api;

// A 64-bit element at any alignment the library hands a loop.
using unaligned_u64 = uint64_t __attribute__((aligned(1), may_alias));

// The signatures of the table slots the modules call.
using AbiVersionFunction = unsigned (*)();
using ApiVersionFunction = unsigned (*)();
using ByteOrderFunction = int (*)();
using DescrConverter = int (*)(PyObject *spec, PyObject **descr);
using NewUfunc = PyObject *(*)(LoopFunction *functions, void **data, char *types, int ntypes,
                               int nin, int nout, int identity, const char *name, const char *doc,
                               int unused);
using RegisterLoop = int (*)(PyObject *ufunc, PyObject *user_descr, LoopFunction function,
                             PyObject **arg_descrs, void *data);

// Set by import_array_tables, null until then; never released.
extern void **array_table;
extern void **ufunc_table;

// Fetches and checks both tables. 0, or -1 with ImportError set (the cause
// has been printed to standard error).
int import_array_tables();

// The entry at `slot`, or null with RuntimeError set when the library left
// the slot empty (calling it would crash the interpreter).
void *table_entry(void **table, const char *table_name, int slot);

template <typename Function>
Function array_entry(int slot) {
  return reinterpret_cast<Function>(table_entry(array_table, "_ARRAY_API", slot));
}

template <typename Function>
Function ufunc_entry(int slot) {
  return reinterpret_cast<Function>(table_entry(ufunc_table, "_UFUNC_API", slot));
}

}  // namespace arraytests
