// The import sequence: fetch the array library's two tables from the
// capsules of "vexil.core._multiarray_umath" and check that the running
// library matches the one the module was built for.

#include "modules/arraytests/array_import.h"

namespace arraytests {

void **array_table = nullptr;
void **ufunc_table = nullptr;

namespace {

constexpr const char *core_module = "vexil.core._multiarray_umath";

// Steps shared by both tables: the core module's attribute `name` must be an
// exact capsule whose pointer (null name) becomes the table. It takes over
// the caller's reference to `core`: every reference, that one included, is
// released before it returns.
int fetch_table(PyObject *core, const char *name, void ***table) {
  PyObject *capsule = PyObject_GetAttrString(core, name);
  Py_DECREF(core);
  if (!capsule) {
    PyErr_Format(PyExc_AttributeError, "%s not found", name);
    return -1;
  }
  if (Py_TYPE(capsule) != &PyCapsule_Type) {
    PyErr_Format(PyExc_RuntimeError, "%s is not PyCapsule object", name);
    Py_DECREF(capsule);
    return -1;
  }
  *table = static_cast<void **>(PyCapsule_GetPointer(capsule, nullptr));
  Py_DECREF(capsule);
  if (!*table) {
    PyErr_Format(PyExc_RuntimeError, "%s is NULL pointer", name);
    return -1;
  }
  return 0;
}

int import_multiarray_table() {
  PyObject *core = PyImport_ImportModule(core_module);
  if (!core) return -1;
  if (fetch_table(core, "_ARRAY_API", &array_table) < 0) return -1;

  auto abi = array_entry<AbiVersionFunction>(slot_abi_version);
  if (!abi) return -1;
  if (abi() != abi_version) {
    // The message asks the library a second time for the value it prints.
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against ABI version 0x%x but this version of vexil is 0x%x",
                 abi_version, abi());
    return -1;
  }
  auto api = array_entry<ApiVersionFunction>(slot_api_version);
  if (!api) return -1;
  if (api() < api_version) {
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against API version 0x%x but this version of vexil is 0x%x",
                 api_version, api());
    return -1;
  }
  auto byte_order = array_entry<ByteOrderFunction>(slot_byte_order);
  if (!byte_order) return -1;
  int order = byte_order();
  if (order == byte_order_unknown) {
    PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
    return -1;
  }
  if (order != byte_order_little) {
    PyErr_SetString(PyExc_RuntimeError,
                    "FATAL: module compiled as little endian, but detected different "
                    "endianness at runtime");
    return -1;
  }
  return 0;
}

int import_umath_table() {
  PyObject *core = PyImport_ImportModule(core_module);
  if (!core) {
    PyErr_SetString(PyExc_ImportError, "vexil.core._multiarray_umath failed to import");
    return -1;
  }
  return fetch_table(core, "_UFUNC_API", &ufunc_table);
}

}  // namespace

void *table_entry(void **table, const char *table_name, int slot) {
  void *entry = table[slot];
  if (!entry) PyErr_Format(PyExc_RuntimeError, "%s slot %d is NULL pointer", table_name, slot);
  return entry;
}

int import_array_tables() {
  // Each failure prints its cause and leaves one ImportError naming the stage.
  if (import_multiarray_table() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "vexil.core.multiarray failed to import");
    return -1;
  }
  if (import_umath_table() < 0) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "vexil.core.umath failed to import");
    return -1;
  }
  return 0;
}

}  // namespace arraytests
