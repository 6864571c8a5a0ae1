// _plexor: a ufunc "add_triplet" with no loops of its own and one loop
// registered for a structured type of three unsigned 64-bit fields, which
// adds two arrays of triplets field by field. `register_fail` registers the
// same loop twice on a fresh ufunc, to show how the library treats the
// second registration.

#include "modules/arraytests/array_import.h"

using namespace arraytests;

namespace {

constexpr int python_api_version = 1013;
constexpr int field_count = 3;

uint64_t load(const char *at) { return *reinterpret_cast<const unaligned_u64 *>(at); }
void store(char *at, uint64_t value) { *reinterpret_cast<unaligned_u64 *>(at) = value; }

// out = a + b field by field, each sum modulo 2^64. A field is read from
// both inputs before it is written, so an output that coincides with an
// input element for element still gets the right sums.
void triplet_loop(char **args, const int64_t *count, const int64_t *steps, void *) {
  const char *a = args[0];
  const char *b = args[1];
  char *out = args[2];
  for (int64_t i = 0; i < *count; ++i) {
    for (int field = 0; field < field_count; ++field) {
      int offset = field * 8;
      store(out + offset, load(a + offset) + load(b + offset));
    }
    a += steps[0];
    b += steps[1];
    out += steps[2];
  }
}

// A ufunc "add_triplet" with two inputs, one output and no loops; null with
// the library's error set when creation fails.
PyObject *new_triplet_ufunc() {
  auto create = ufunc_entry<NewUfunc>(slot_new_ufunc);
  if (!create) return nullptr;
  return create(nullptr, nullptr, nullptr, 0, 2, 1, -1, "add_triplet", "add_triplet_docstring", 0);
}

// The descriptor of the triplet type, a new reference; null with an error
// set when the library cannot make it.
PyObject *new_triplet_descr() {
  auto convert = array_entry<DescrConverter>(slot_descr_converter);
  if (!convert) return nullptr;
  PyObject *fields = Py_BuildValue("[(s, s), (s, s), (s, s)]", "f0", "u8", "f1", "u8", "f2", "u8");
  if (!fields) return nullptr;
  PyObject *descr = nullptr;
  int converted = convert(fields, &descr);
  Py_DECREF(fields);
  return converted ? descr : nullptr;
}

// Registers the triplet loop for the triplet type: 0, or negative with the
// library's error set.
int register_triplet_loop(PyObject *ufunc, PyObject *descr) {
  auto register_loop = ufunc_entry<RegisterLoop>(slot_register_loop);
  if (!register_loop) return -1;
  PyObject *arg_descrs[] = {descr, descr, descr};
  return register_loop(ufunc, descr, triplet_loop, arg_descrs, nullptr);
}

// A new "add_triplet" ufunc with the triplet loop registered `times` times;
// null with the library's error set as soon as a step fails (a failed
// registration included: rather than hand Python a result together with a
// stray exception).
PyObject *new_add_triplet(int times) {
  PyObject *ufunc = new_triplet_ufunc();
  if (!ufunc) return nullptr;
  PyObject *descr = new_triplet_descr();
  if (!descr) {
    Py_DECREF(ufunc);
    return nullptr;
  }
  int registered = 0;
  for (int i = 0; i < times && registered == 0; ++i)
    registered = register_triplet_loop(ufunc, descr);
  Py_DECREF(descr);  // the library keeps what it needs
  if (registered < 0) {
    Py_DECREF(ufunc);
    return nullptr;
  }
  return ufunc;
}

// Registers the loop twice on a fresh ufunc: None if the library accepts
// both, else null with the library's error.
PyObject *register_fail(PyObject *, PyObject *) {
  PyObject *ufunc = new_add_triplet(2);
  if (!ufunc) return nullptr;
  Py_DECREF(ufunc);
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"register_fail", register_fail, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_plexor", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__plexor(void) {
  PyObject *module = PyModule_Create2(&definition, python_api_version);
  if (!module) return nullptr;
  if (import_array_tables() < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  PyObject *ufunc = new_add_triplet(1);
  if (!ufunc) {
    Py_DECREF(module);
    return nullptr;
  }
  // The module's dictionary holds the only reference to the ufunc.
  int stored = PyDict_SetItemString(PyModule_GetDict(module), "add_triplet", ufunc);
  Py_DECREF(ufunc);
  if (stored < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
