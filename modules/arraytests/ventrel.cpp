// _ventrel: a ufunc "inplace_add" with two inputs and no output whose one
// loop adds the second operand into the first; flags on the ufunc object
// mark the first operand read-write so that the library writes it back.

#include "modules/arraytests/array_import.h"

using namespace arraytests;

namespace {

constexpr int python_api_version = 1013;
constexpr char type_long = code_i8;
constexpr uint32_t iter_flags = 0x80;

// a += b element by element, modulo 2^64.
void inplace_add_loop(char **args, const int64_t *count, const int64_t *steps, void *) {
  char *a = args[0];
  const char *b = args[1];
  for (int64_t i = 0; i < *count; ++i) {
    *reinterpret_cast<unaligned_u64 *>(a) += *reinterpret_cast<const unaligned_u64 *>(b);
    a += steps[0];
    b += steps[1];
  }
}

// The ufunc keeps pointing at these tables, so they live as long as the process.
void *loop_data[] = {nullptr};
char loop_types[] = {type_long, type_long};

PyMethodDef methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_ventrel", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The module's loop list, exported as a data object.
extern "C" {
__attribute__((visibility("default"))) LoopFunction funcs[] = {inplace_add_loop};
}

PyMODINIT_FUNC PyInit__ventrel(void) {
  PyObject *module = PyModule_Create2(&definition, python_api_version);
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "cannot load _ventrel module.");
    return nullptr;
  }
  if (import_array_tables() < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  // No flag is written into an object that was never made.
  auto create = ufunc_entry<NewUfunc>(slot_new_ufunc);
  PyObject *ufunc = create ? create(funcs, loop_data, loop_types, 1, 2, 0, -1, "inplace_add",
                                    "inplace_add_docstring", 0)
                           : nullptr;
  if (!ufunc) {
    Py_DECREF(module);
    return nullptr;
  }
  char *object = reinterpret_cast<char *>(ufunc);
  uint32_t *op_flags = *reinterpret_cast<uint32_t **>(object + ufunc_op_flags_offset);
  op_flags[0] = op_readwrite;
  *reinterpret_cast<uint32_t *>(object + ufunc_iter_flags_offset) = iter_flags;
  // PyModule_AddObject takes the reference only when it succeeds.
  if (PyModule_AddObject(module, "inplace_add", ufunc) < 0) {
    Py_DECREF(ufunc);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
