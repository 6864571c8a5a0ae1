// vexil.core._multiarray_umath: descriptors, one-dimensional arrays and
// universal functions, and the two function tables ("_ARRAY_API",
// "_UFUNC_API") through which extension modules create ufuncs and register
// loops without linking the library.
//
// Everything is one-dimensional. A ufunc call picks the loop whose operand
// types equal the operands' descriptors exactly (no casting), broadcasts
// operands of length 1 with stride 0, and calls the loop once over all
// elements. Inputs that are not marked read-write reach the loop as private
// copies, so a loop can only ever write back into read-write operands.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/vexil/vexil_api.h"

namespace {

using namespace vexil_api;

// Upper bound on a ufunc's operands. new_ufunc refuses more, and that is what lets ufunc_call keep
// its operand, pointer, step and output arrays at this fixed size on the stack.
constexpr int max_operands = 32;

// Converts a function of another signature to PyCFunction by passing it through a plain
// function-pointer type. It is used for make_array, whose three parameters follow the
// METH_KEYWORDS convention rather than PyCFunction's two.
template <typename Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---------------------------------------------------------------------------
// Descriptors

struct Descr {
  PyObject ob_base;
  // One of the header's TypeCode values; code_structured marks a descriptor made from a field
  // list.
  int type_code;
  // 8 for every built-in type and 8 per field for structured types, so field i always sits at byte
  // offset 8*i.
  Py_ssize_t itemsize;
  PyObject *names;  // structured types: tuple of field names; otherwise null
};

struct BuiltinType {
  const char *spec;
  TypeCode code;
};

// The Python spellings and codes of the built-in types, all 8 bytes wide; builtin_descrs is
// indexed in this same order.
constexpr BuiltinType builtin_types[] = {{"i8", code_i8}, {"u8", code_u8}, {"f8", code_f8}};
constexpr size_t builtin_count = sizeof builtin_types / sizeof builtin_types[0];

// One shared descriptor per built-in type, made at module initialisation.
Descr *builtin_descrs[builtin_count];

// Forward declarations: the functions below check and create objects of these types before the
// type objects are defined near the end.
extern PyTypeObject descr_type;
extern PyTypeObject array_type;
extern PyTypeObject ufunc_type;

// Both accept null, so pointers handed in from C, as in register_loop, need no separate null test.
bool is_descr(PyObject *object) { return object && PyObject_TypeCheck(object, &descr_type); }
bool is_array(PyObject *object) { return object && PyObject_TypeCheck(object, &array_type); }

// Linear search returning a borrowed pointer to the shared descriptor, or null for a code with no
// built-in type, such as code_structured or an unknown code in a ufunc's type table, which
// select_loop turns into an error.
Descr *builtin_descr(int code) {
  for (size_t i = 0; i < builtin_count; ++i)
    if (builtin_types[i].code == code) return builtin_descrs[i];
  return nullptr;
}

const char *builtin_spec(int code) {
  for (const auto &type : builtin_types)
    if (type.code == code) return type.spec;
  return "?";
}

// Takes over the caller's reference to names rather than adding one; structured_descr relies on
// this and releases names itself only when creation fails.
Descr *new_descr(int code, Py_ssize_t itemsize, PyObject *names) {
  Descr *descr = PyObject_New(Descr, &descr_type);
  if (!descr) return nullptr;
  descr->type_code = code;
  descr->itemsize = itemsize;
  descr->names = names;
  return descr;
}

// Descriptors are equal when their structure is: same type, and for
// structured types the same field names in the same order.
bool descr_equal(const Descr *a, const Descr *b) {
  // Built-in descriptors are shared objects, so two operands of the same built-in type end at this
  // identity test.
  if (a == b) return true;
  if (a->type_code != b->type_code) return false;
  // Built-in types carry no further structure: equal codes mean equal types.
  if (a->type_code != code_structured) return true;
  int equal = PyObject_RichCompareBool(a->names, b->names, Py_EQ);
  if (equal < 0) PyErr_Clear();  // names are strings; comparing them cannot fail
  return equal == 1;
}

// The spec that makes the descriptor again: "i8", or [("f0", "u8"), ...].
PyObject *descr_spec(const Descr *descr) {
  if (descr->type_code != code_structured)
    return PyUnicode_FromString(builtin_spec(descr->type_code));
  Py_ssize_t count = PyTuple_GET_SIZE(descr->names);
  PyObject *fields = PyList_New(count);
  if (!fields) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Every field of a structured type is u8, so the spec is rebuilt from the names alone: names
    // ("a", "b") give [("a", "u8"), ("b", "u8")].
    PyObject *field = Py_BuildValue("(Os)", PyTuple_GET_ITEM(descr->names, i), "u8");
    if (!field) {
      Py_DECREF(fields);
      return nullptr;
    }
    PyList_SET_ITEM(fields, i, field);
  }
  return fields;
}

// Accepts either the string "u8" or a descriptor object whose code is u8.
bool is_u8_spec(PyObject *spec) {
  if (is_descr(spec)) return reinterpret_cast<Descr *>(spec)->type_code == code_u8;
  return PyUnicode_Check(spec) && PyUnicode_CompareWithASCIIString(spec, "u8") == 0;
}

// A packed structured type from a list of (name, "u8") pairs.
Descr *structured_descr(PyObject *list) {
  Py_ssize_t count = PyList_GET_SIZE(list);
  if (count == 0) {
    PyErr_SetString(PyExc_ValueError, "a structured type needs at least one field");
    return nullptr;
  }
  PyObject *names = PyTuple_New(count);
  if (!names) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *field = PyList_GET_ITEM(list, i);
    if (!PyTuple_Check(field) || PyTuple_GET_SIZE(field) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(field, 0))) {
      PyErr_SetString(PyExc_TypeError, "structured type fields must be (name, 'u8') pairs");
      Py_DECREF(names);
      return nullptr;
    }
    PyObject *name = PyTuple_GET_ITEM(field, 0);
    if (!is_u8_spec(PyTuple_GET_ITEM(field, 1))) {
      PyErr_Format(PyExc_TypeError, "field %R of a structured type must be 'u8'", name);
      Py_DECREF(names);
      return nullptr;
    }
    // Compares the new name with every earlier one; a repeated name raises ValueError before the
    // descriptor exists.
    for (Py_ssize_t j = 0; j < i; ++j) {
      if (PyUnicode_Compare(PyTuple_GET_ITEM(names, j), name) == 0) {
        PyErr_Format(PyExc_ValueError, "duplicate field name %R", name);
        Py_DECREF(names);
        return nullptr;
      }
    }
    // PyTuple_SET_ITEM takes over a reference while the field tuple keeps its own, so one is added
    // first.
    Py_INCREF(name);
    PyTuple_SET_ITEM(names, i, name);
  }
  // Two fields give a 16-byte element with field 1 at byte 8, the layout get_element and
  // set_element read.
  Descr *descr = new_descr(code_structured, count * 8, names);
  if (!descr) Py_DECREF(names);
  return descr;
}

// Any accepted spec to a new descriptor reference; null with an error set.
Descr *descr_from_spec(PyObject *spec) {
  // A descriptor object is returned itself with a new reference, so dtype(d) is d.
  if (is_descr(spec)) {
    Py_INCREF(spec);
    return reinterpret_cast<Descr *>(spec);
  }
  // Strings match only the exact built-in spellings; any other string falls through to the
  // TypeError below.
  if (PyUnicode_Check(spec)) {
    for (size_t i = 0; i < builtin_count; ++i) {
      if (PyUnicode_CompareWithASCIIString(spec, builtin_types[i].spec) == 0) {
        Py_INCREF(builtin_descrs[i]);
        return builtin_descrs[i];
      }
    }
  }
  if (PyList_Check(spec)) return structured_descr(spec);
  PyErr_Format(PyExc_TypeError, "data type %R not understood", spec);
  return nullptr;
}

// Array table slot 174: a converter in the style of PyArg_Parse's "O&".
int descr_converter(PyObject *spec, Descr **out) {
  *out = descr_from_spec(spec);
  // The O& protocol: 1 with *out holding a new reference, or 0 with an exception set and *out
  // null.
  return *out ? 1 : 0;
}

// Ignores the subtype argument: the result is always a vexil.dtype, and for a built-in spec it is
// the shared instance rather than a new object.
PyObject *descr_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
  PyObject *spec;
  if (kwds && PyDict_GET_SIZE(kwds)) {
    PyErr_SetString(PyExc_TypeError, "dtype() takes no keyword arguments");
    return nullptr;
  }
  if (!PyArg_ParseTuple(args, "O:dtype", &spec)) return nullptr;
  return reinterpret_cast<PyObject *>(descr_from_spec(spec));
}

void descr_dealloc(PyObject *self) {
  // Only structured descriptors own a names tuple; built-in ones hold null, hence the X form.
  Py_XDECREF(reinterpret_cast<Descr *>(self)->names);
  Py_TYPE(self)->tp_free(self);
}

// repr wraps the spec in Python syntax, e.g. dtype('i8') or dtype([('a', 'u8')]); descr_str below
// gives the bare spec, i8.
PyObject *descr_repr(PyObject *self) {
  PyObject *spec = descr_spec(reinterpret_cast<Descr *>(self));
  if (!spec) return nullptr;
  PyObject *text = PyUnicode_FromFormat("dtype(%R)", spec);
  Py_DECREF(spec);
  return text;
}

PyObject *descr_str(PyObject *self) {
  PyObject *spec = descr_spec(reinterpret_cast<Descr *>(self));
  if (!spec) return nullptr;
  PyObject *text = PyObject_Str(spec);
  Py_DECREF(spec);
  return text;
}

PyObject *descr_richcompare(PyObject *self, PyObject *other, int op) {
  // Only other descriptors and only == and != are handled; anything else returns NotImplemented,
  // so Python tries the reflected operation or falls back to identity.
  if (!is_descr(other) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = descr_equal(reinterpret_cast<Descr *>(self), reinterpret_cast<Descr *>(other));
  return PyBool_FromLong(equal == (op == Py_EQ));
}

// Kept in step with descr_equal: built-in types hash by code alone and structured types by their
// names tuple, so descriptors that compare equal hash equal.
Py_hash_t descr_hash(PyObject *self) {
  const Descr *descr = reinterpret_cast<Descr *>(self);
  if (descr->type_code != code_structured) return descr->type_code;
  Py_hash_t hash = PyObject_Hash(descr->names);
  if (hash == -1) return -1;
  hash ^= code_structured;
  return hash == -1 ? -2 : hash;  // -1 would signal an error
}

PyObject *descr_get_itemsize(PyObject *self, void *) {
  return PyLong_FromSsize_t(reinterpret_cast<Descr *>(self)->itemsize);
}

PyObject *descr_get_num(PyObject *self, void *) {
  return PyLong_FromLong(reinterpret_cast<Descr *>(self)->type_code);
}

PyObject *descr_get_names(PyObject *self, void *) {
  PyObject *names = reinterpret_cast<Descr *>(self)->names;
  // Built-in types have no field names and report None.
  if (!names) Py_RETURN_NONE;
  Py_INCREF(names);
  return names;
}

PyObject *descr_get_spec(PyObject *self, void *) {
  return descr_spec(reinterpret_cast<Descr *>(self));
}

// All four attributes are read-only: none has a setter.
PyGetSetDef descr_getset[] = {
    {"itemsize", descr_get_itemsize, nullptr, "bytes per element", nullptr},
    {"num", descr_get_num, nullptr, "type code", nullptr},
    {"names", descr_get_names, nullptr, "field names, or None", nullptr},
    {"descr", descr_get_spec, nullptr, "the spec that makes this type", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Arrays

struct Array {
  PyObject ob_base;
  Descr *descr;
  // Address of element 0; for a view it points into the owner's memory, anywhere within it.
  char *data;
  Py_ssize_t length;
  // Equals itemsize for a freshly made array; slicing can make it a multiple of itemsize, zero
  // never arises from slicing.
  Py_ssize_t stride;  // bytes from one element to the next; may be negative
  PyObject *base;     // the array that owns the memory of a view; null for an owner
};

// A new zero-filled contiguous array; steals nothing, takes its own
// reference to `descr`.
Array *new_array(Descr *descr, Py_ssize_t length) {
  if (length < 0) {
    PyErr_SetString(PyExc_ValueError, "negative array length");
    return nullptr;
  }
  // A zero-length array still gets one element's worth of memory, so a successful call never
  // leaves data null and views and loops always hold a real pointer.
  char *data = static_cast<char *>(
      PyMem_Calloc(length ? static_cast<size_t>(length) : 1, static_cast<size_t>(descr->itemsize)));
  if (!data) return reinterpret_cast<Array *>(PyErr_NoMemory());
  Array *array = PyObject_New(Array, &array_type);
  if (!array) {
    PyMem_Free(data);
    return nullptr;
  }
  Py_INCREF(descr);
  array->descr = descr;
  array->data = data;
  array->length = length;
  // New arrays are contiguous: element i lies at data + i * itemsize.
  array->stride = descr->itemsize;
  array->base = nullptr;
  return array;
}

Array *new_view(Array *source, char *data, Py_ssize_t length, Py_ssize_t stride) {
  Array *view = PyObject_New(Array, &array_type);
  if (!view) return nullptr;
  // base always names the owner, never an intermediate view: a slice of a slice of a holds a
  // itself, so dropping the middle view frees nothing still in use.
  PyObject *owner = source->base ? source->base : reinterpret_cast<PyObject *>(source);
  Py_INCREF(source->descr);
  Py_INCREF(owner);
  view->descr = source->descr;
  view->data = data;
  view->length = length;
  view->stride = stride;
  view->base = owner;
  return view;
}

// memcpy reads the 8 bytes without depending on the address's alignment or declared type.
uint64_t load_u64(const char *at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void store_u64(char *at, uint64_t value) { std::memcpy(at, &value, sizeof value); }

PyObject *get_element(const Descr *descr, const char *at) {
  switch (descr->type_code) {
    // i8 reads the same bits as u8 and reinterprets them as signed: the all-ones pattern reads
    // back as -1 through i8 and as 18446744073709551615 through u8.
    case code_i8: return PyLong_FromLongLong(static_cast<long long>(load_u64(at)));
    case code_u8: return PyLong_FromUnsignedLongLong(load_u64(at));
    case code_f8: {
      double value;
      std::memcpy(&value, at, sizeof value);
      return PyFloat_FromDouble(value);
    }
    // Structured elements become a tuple of unsigned ints, one per field at offset 8*i.
    default: {
      Py_ssize_t count = PyTuple_GET_SIZE(descr->names);
      PyObject *fields = PyTuple_New(count);
      if (!fields) return nullptr;
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *field = PyLong_FromUnsignedLongLong(load_u64(at + 8 * i));
        if (!field) {
          Py_DECREF(fields);
          return nullptr;
        }
        PyTuple_SET_ITEM(fields, i, field);
      }
      return fields;
    }
  }
}

// An integer element (i8, u8, or a structured field) from a Python object;
// range errors come from Python's own conversions.
int set_integer(int code, char *at, PyObject *value) {
  // PyNumber_Index accepts ints and objects with __index__ but refuses floats with TypeError, so
  // 2.5 cannot be stored into an integer element.
  PyObject *number = PyNumber_Index(value);
  if (!number) return -1;
  uint64_t bits;
  if (code == code_i8) {
    long long v = PyLong_AsLongLong(number);
    bits = static_cast<uint64_t>(v);
  } else {
    bits = PyLong_AsUnsignedLongLong(number);
  }
  Py_DECREF(number);
  // Checked after the reference is dropped: -1 is a valid i8 result, so only the error indicator
  // separates real values from overflow, such as 2**64 or -1 stored into u8.
  if (PyErr_Occurred()) return -1;
  store_u64(at, bits);
  return 0;
}

// index is used only to name the element in the structured-type error message.
int set_element(const Descr *descr, char *at, PyObject *value, Py_ssize_t index) {
  switch (descr->type_code) {
    case code_i8:
    case code_u8: return set_integer(descr->type_code, at, value);
    case code_f8: {
      // Accepts anything PyFloat_AsDouble converts, ints included; -1.0 is a valid value, so the
      // error indicator decides.
      double v = PyFloat_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) return -1;
      std::memcpy(at, &v, sizeof v);
      return 0;
    }
    default: {
      Py_ssize_t count = PyTuple_GET_SIZE(descr->names);
      // Converting a field runs Python code, which may change a list
      // element: the fields are taken from a tuple that holds them.
      const bool sequence = PyTuple_Check(value) || PyList_Check(value);
      PyObject *fields = sequence ? PySequence_Tuple(value) : nullptr;
      // A wrong-length tuple is dropped without an error set, so the TypeError below names the
      // expected field count; an error raised by PySequence_Tuple itself is kept.
      if (fields && PyTuple_GET_SIZE(fields) != count) Py_CLEAR(fields);
      if (!fields) {
        if (!PyErr_Occurred())
          PyErr_Format(PyExc_TypeError, "element %zd must be a tuple of %zd ints", index, count);
        return -1;
      }
      int status = 0;
      // Stops at the first failing field; fields already stored stay written.
      for (Py_ssize_t i = 0; status == 0 && i < count; ++i)
        status = set_integer(code_u8, at + 8 * i, PyTuple_GET_ITEM(fields, i));
      Py_DECREF(fields);
      return status;
    }
  }
}

// The dtype that array() gives values when none is named: "f8" if any value
// is a float, else "i8".
Descr *inferred_descr(PyObject *items) {
  // Example: [1, 2.5] gives f8, while [1, 2] and [] give i8 and [1, "x"] raises TypeError; True
  // counts as an int, bool being a subclass of int.
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
  int code = code_i8;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *item = PySequence_Fast_GET_ITEM(items, i);
    if (PyFloat_Check(item)) {
      code = code_f8;
    } else if (!PyLong_Check(item)) {
      PyErr_SetString(PyExc_TypeError,
                      "array() needs a dtype for values other than ints and floats");
      return nullptr;
    }
  }
  // builtin_descr lends its pointer; callers expect a new reference, as descr_from_spec gives.
  Descr *descr = builtin_descr(code);
  Py_INCREF(descr);
  return descr;
}

PyObject *make_array(PyObject *, PyObject *args, PyObject *kwds) {
  static char values_keyword[] = "values";
  static char dtype_keyword[] = "dtype";
  static char *keywords[] = {values_keyword, dtype_keyword, nullptr};
  PyObject *values;
  PyObject *spec = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:array", keywords, &values, &spec))
    return nullptr;
  PyObject *items = PySequence_Fast(values, "array() needs a sequence of values");
  if (!items) return nullptr;
  // Converting a value runs Python code, which may change the caller's
  // list: the values are taken from a tuple that holds them.
  if (PyList_Check(items)) Py_SETREF(items, PyList_AsTuple(items));
  if (!items) return nullptr;
  // With an explicit dtype the values are not inspected here; set_element reports the first one
  // that does not fit, with its index.
  Descr *descr = spec == Py_None ? inferred_descr(items) : descr_from_spec(spec);
  if (!descr) {
    Py_DECREF(items);
    return nullptr;
  }
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
  // new_array takes its own reference to descr, so the local one is dropped whether or not
  // creation succeeded.
  Array *array = new_array(descr, count);
  Py_DECREF(descr);
  // Py_CLEAR on a failed conversion nulls array, which ends the loop and returns null with the
  // converter's error set; a failed new_array ends it the same way.
  for (Py_ssize_t i = 0; array && i < count; ++i) {
    if (set_element(array->descr, array->data + i * array->stride,
                    PySequence_Fast_GET_ITEM(items, i), i) < 0)
      Py_CLEAR(array);
  }
  Py_DECREF(items);
  return reinterpret_cast<PyObject *>(array);
}

PyObject *make_zeros(PyObject *, PyObject *args) {
  Py_ssize_t length;
  PyObject *spec;
  // A negative length passes parsing and is refused by new_array with ValueError.
  if (!PyArg_ParseTuple(args, "nO:zeros", &length, &spec)) return nullptr;
  Descr *descr = descr_from_spec(spec);
  if (!descr) return nullptr;
  Array *array = new_array(descr, length);
  Py_DECREF(descr);
  return reinterpret_cast<PyObject *>(array);
}

void array_dealloc(PyObject *self) {
  Array *array = reinterpret_cast<Array *>(self);
  // A view only drops its owner; the owner alone frees the memory, which therefore lives as long
  // as any view of it.
  if (array->base)
    Py_DECREF(array->base);
  else
    PyMem_Free(array->data);
  Py_DECREF(array->descr);
  Py_TYPE(self)->tp_free(self);
}

// Serves len() through both the sequence and the mapping table.
Py_ssize_t array_length(PyObject *self) { return reinterpret_cast<Array *>(self)->length; }

PyObject *array_tolist(PyObject *self, PyObject *) {
  Array *array = reinterpret_cast<Array *>(self);
  PyObject *list = PyList_New(array->length);
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < array->length; ++i) {
    PyObject *item = get_element(array->descr, array->data + i * array->stride);
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i, item);
  }
  return list;
}

PyObject *array_subscript(PyObject *self, PyObject *key) {
  Array *array = reinterpret_cast<Array *>(self);
  if (PySlice_Check(key)) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    // Example: length 5, stride 8 and slice [4:0:-2] give start 4 and length 2, so data sits at
    // byte 32 with stride -16, selecting elements 4 and 2.
    Py_ssize_t length = PySlice_AdjustIndices(array->length, &start, &stop, step);
    // An empty view keeps the start of the data (its start index may lie
    // outside the array); a view of one element keeps the element stride
    // (a huge step would overflow the product).
    char *data = length ? array->data + start * array->stride : array->data;
    Py_ssize_t stride = length > 1 ? array->stride * step : array->stride;
    return reinterpret_cast<PyObject *>(new_view(array, data, length, stride));
  }
  if (!PyIndex_Check(key)) {
    PyErr_SetString(PyExc_TypeError, "array indices must be integers or slices");
    return nullptr;
  }
  // An int too large for Py_ssize_t raises IndexError here rather than OverflowError.
  Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
  if (index == -1 && PyErr_Occurred()) return nullptr;
  // Negative indices count from the end: -1 on length 5 is position 4, while -6 stays negative and
  // is refused.
  Py_ssize_t position = index < 0 ? index + array->length : index;
  if (position < 0 || position >= array->length) {
    PyErr_Format(PyExc_IndexError, "index %zd is out of bounds for length %zd", index,
                 array->length);
    return nullptr;
  }
  return get_element(array->descr, array->data + position * array->stride);
}

PyObject *array_repr(PyObject *self) {
  PyObject *list = array_tolist(self, nullptr);
  if (!list) return nullptr;
  PyObject *spec = descr_spec(reinterpret_cast<Array *>(self)->descr);
  // If the spec cannot be built, text stays null and the spec's error propagates; the list is
  // released on both paths.
  PyObject *text = spec ? PyUnicode_FromFormat("array(%R, dtype=%R)", list, spec) : nullptr;
  Py_XDECREF(spec);
  Py_DECREF(list);
  return text;
}

PyObject *array_get_dtype(PyObject *self, void *) {
  Descr *descr = reinterpret_cast<Array *>(self)->descr;
  // The array's own descriptor object is returned, so a.dtype is the dtype the array was made
  // with.
  Py_INCREF(descr);
  return reinterpret_cast<PyObject *>(descr);
}

PyObject *array_get_stride(PyObject *self, void *) {
  return PyLong_FromSsize_t(reinterpret_cast<Array *>(self)->stride);
}

PyMethodDef array_methods[] = {
    {"tolist", array_tolist, METH_NOARGS, "the elements as a list of Python values"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef array_getset[] = {
    {"dtype", array_get_dtype, nullptr, "element type", nullptr},
    {"stride", array_get_stride, nullptr, "bytes between elements", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python's slot tables are wide and sparse; the fields not named are zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

PySequenceMethods array_as_sequence = {.sq_length = array_length};
// Only length and subscript are provided: arrays are read by indexing and slicing and have no item
// assignment.
PyMappingMethods array_as_mapping = {.mp_length = array_length, .mp_subscript = array_subscript};

#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Ufuncs

struct UserLoop {
  // nargs entries, inputs first then outputs, each holding a reference released in ufunc_dealloc.
  Descr **signature;  // one descriptor per operand, owned
  LoopFunction function;
  // Passed unchanged as the loop function's last argument.
  void *data;
};

// The layout up to iter_flags is fixed: extension modules write the two
// flag fields at the offsets the published header gives.
struct UFunc {
  PyObject ob_base;
  int nin;
  int nout;
  // nin + nout; it sizes each type-code row, each registered signature and op_flags.
  int nargs;
  int identity;
  LoopFunction *functions;  // type-code loops: the caller's tables, kept as given
  // One pointer per type-code loop, or null as a whole, which gives every such loop null data.
  void **data;
  int ntypes;
  int reserved_int;
  char *name;
  char *types;  // ntypes rows of nargs type codes
  char *doc;
  // Grown by one per register_loop call and searched before the type-code loops.
  UserLoop *user_loops;
  Py_ssize_t user_loop_count;
  void *reserved[10];
  // Written by extension modules through this pointer; an input whose word has op_readwrite set is
  // written in place.
  uint32_t *op_flags;   // one word per operand, zeroed at creation
  uint32_t iter_flags;  // kept for the modules that set it; the calls do not depend on it
};

// These asserts keep the layout at the offsets that modules write to, as given by the header's
// constants.
static_assert(offsetof(UFunc, op_flags) == ufunc_op_flags_offset, "per-operand flags pointer");
static_assert(offsetof(UFunc, iter_flags) == ufunc_iter_flags_offset, "iterator-flags word");

// Returns null when allocation fails; new_ufunc checks for it.
char *copy_string(const char *text) {
  size_t size = std::strlen(text) + 1;
  char *copy = static_cast<char *>(PyMem_Malloc(size));
  if (copy) std::memcpy(copy, text, size);
  return copy;
}

// Ufunc table slot 1. `functions`, `data` and `types` are kept as pointers:
// the caller keeps them alive as long as the ufunc.
PyObject *new_ufunc(LoopFunction *functions, void **data, char *types, int ntypes, int nin,
                    int nout, int identity, const char *name, const char *doc, int) {
  // Example: nin 2, nout 1 is accepted with nargs 3; zero operands or more than 32 are refused,
  // which keeps nargs within ufunc_call's fixed arrays.
  if (nin < 0 || nout < 0 || nin + nout < 1 || nin + nout > max_operands) {
    PyErr_Format(PyExc_ValueError, "a ufunc takes 1 to %d operands (nin %d, nout %d)", max_operands,
                 nin, nout);
    return nullptr;
  }
  // ntypes 0 makes a ufunc with no type-code loops, whose calls can only succeed after
  // register_loop.
  if (ntypes < 0 || (ntypes > 0 && (!functions || !types))) {
    PyErr_SetString(PyExc_ValueError, "ufunc loops need functions and type codes");
    return nullptr;
  }
  for (int i = 0; i < ntypes; ++i) {
    if (!functions[i]) {
      PyErr_Format(PyExc_ValueError, "ufunc loop %d has no function", i);
      return nullptr;
    }
  }
  if (!name) {
    PyErr_SetString(PyExc_ValueError, "a ufunc needs a name");
    return nullptr;
  }
  UFunc *ufunc = PyObject_New(UFunc, &ufunc_type);
  if (!ufunc) return nullptr;
  // Zeroes every field after the object header, so a failure below can go through ufunc_dealloc,
  // whose frees and loops then meet null pointers and zero counts.
  std::memset(reinterpret_cast<char *>(ufunc) + sizeof(PyObject), 0,
              sizeof(UFunc) - sizeof(PyObject));
  ufunc->nin = nin;
  ufunc->nout = nout;
  ufunc->nargs = nin + nout;
  ufunc->identity = identity;
  ufunc->functions = functions;
  ufunc->data = data;
  ufunc->ntypes = ntypes;
  ufunc->types = types;
  // name and doc are copied, unlike the three tables.
  ufunc->name = copy_string(name);
  ufunc->doc = doc ? copy_string(doc) : nullptr;
  // Zeroed flags make every input read-only until a module sets op_readwrite.
  ufunc->op_flags =
      static_cast<uint32_t *>(PyMem_Calloc(static_cast<size_t>(ufunc->nargs), sizeof(uint32_t)));
  if (!ufunc->name || (doc && !ufunc->doc) || !ufunc->op_flags) {
    Py_DECREF(ufunc);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject *>(ufunc);
}

bool same_signature(const UFunc *ufunc, Descr *const *a, Descr *const *b) {
  // Compares all nargs descriptors, outputs included.
  for (int j = 0; j < ufunc->nargs; ++j)
    if (!descr_equal(a[j], b[j])) return false;
  return true;
}

// Ufunc table slot 41: a loop for a signature of descriptors. A second loop
// for a signature that is already there is refused.
int register_loop(PyObject *object, Descr *user, LoopFunction function, Descr **arg_descrs,
                  void *data) {
  if (!object || !PyObject_TypeCheck(object, &ufunc_type)) {
    PyErr_SetString(PyExc_TypeError, "loops can only be registered with a vexil ufunc");
    return -1;
  }
  UFunc *ufunc = reinterpret_cast<UFunc *>(object);
  // user is only checked to be a vexil descriptor; nothing else here reads it.
  if (!is_descr(reinterpret_cast<PyObject *>(user)) || !function || !arg_descrs) {
    PyErr_SetString(PyExc_TypeError, "a loop needs a user dtype, a function and operand dtypes");
    return -1;
  }
  for (int j = 0; j < ufunc->nargs; ++j) {
    if (!is_descr(reinterpret_cast<PyObject *>(arg_descrs[j]))) {
      PyErr_Format(PyExc_TypeError, "operand %d of the loop has no vexil dtype", j);
      return -1;
    }
  }
  // A duplicate is a match on every operand, outputs included. select_loop matches inputs only, so
  // of two loops that differ only in outputs the first registered is the one called.
  for (Py_ssize_t i = 0; i < ufunc->user_loop_count; ++i) {
    if (same_signature(ufunc, ufunc->user_loops[i].signature, arg_descrs)) {
      PyErr_Format(PyExc_RuntimeError,
                   "a loop for this signature is already registered with ufunc '%s'", ufunc->name);
      return -1;
    }
  }
  auto *signature =
      static_cast<Descr **>(PyMem_Calloc(static_cast<size_t>(ufunc->nargs), sizeof(Descr *)));
  // If reallocation succeeds while the signature allocation fails, the larger block is kept but
  // the count stays unchanged, leaving the extra slot unused.
  auto *loops = static_cast<UserLoop *>(PyMem_Realloc(
      ufunc->user_loops, static_cast<size_t>(ufunc->user_loop_count + 1) * sizeof(UserLoop)));
  if (loops) ufunc->user_loops = loops;
  if (!signature || !loops) {
    PyMem_Free(signature);
    PyErr_NoMemory();
    return -1;
  }
  // References are taken only after both allocations succeed, so a failure leaves nothing to undo.
  for (int j = 0; j < ufunc->nargs; ++j) {
    Py_INCREF(arg_descrs[j]);
    signature[j] = arg_descrs[j];
  }
  loops[ufunc->user_loop_count++] = UserLoop{signature, function, data};
  return 0;
}

void ufunc_dealloc(PyObject *self) {
  UFunc *ufunc = reinterpret_cast<UFunc *>(self);
  // Registered signatures own their descriptor references; the tables given to new_ufunc belong to
  // the caller and are not freed.
  for (Py_ssize_t i = 0; i < ufunc->user_loop_count; ++i) {
    for (int j = 0; j < ufunc->nargs; ++j) Py_DECREF(ufunc->user_loops[i].signature[j]);
    PyMem_Free(ufunc->user_loops[i].signature);
  }
  PyMem_Free(ufunc->user_loops);
  PyMem_Free(ufunc->op_flags);
  PyMem_Free(ufunc->name);
  PyMem_Free(ufunc->doc);
  Py_TYPE(self)->tp_free(self);
}

// One operand of a call as the loop sees it.
struct Operand {
  Descr *descr;  // borrowed
  Array *array;  // borrowed; null for a Python int
  // Where the loop finds this operand's first element: the array's memory, the scalar field below,
  // a private copy, or an output array's memory.
  char *data;
  Py_ssize_t length;
  // 0 for a broadcast operand, so every step reads the same element.
  Py_ssize_t stride;
  // data points at this field, so the Operand must stay in place until the loop returns.
  int64_t scalar;  // a Python int operand's value
  // Freed at the end of ufunc_call on every path.
  char *copy;      // private copy of a read-only input, owned
};

struct Selection {
  LoopFunction function;
  void *data;
  // Taken from a registered signature or from the shared built-in descriptors.
  Descr *output_descrs[max_operands];  // borrowed
};

// The loop whose input types equal the operands' exactly: 1 found, 0 none,
// -1 with an error set.
int select_loop(const UFunc *ufunc, const Operand *ops, Selection *selection) {
  // Registered loops are tried first in registration order, then the type-code rows in table
  // order; the first match wins.
  for (Py_ssize_t i = 0; i < ufunc->user_loop_count; ++i) {
    const UserLoop &loop = ufunc->user_loops[i];
    bool match = true;
    for (int j = 0; match && j < ufunc->nin; ++j)
      match = descr_equal(loop.signature[j], ops[j].descr);
    if (!match) continue;
    selection->function = loop.function;
    selection->data = loop.data;
    for (int k = 0; k < ufunc->nout; ++k)
      selection->output_descrs[k] = loop.signature[ufunc->nin + k];
    return 1;
  }
  for (int i = 0; i < ufunc->ntypes; ++i) {
    // With nargs 3, row i is types[3*i] to types[3*i+2]: two input codes, then the output code.
    const char *row = ufunc->types + i * ufunc->nargs;
    bool match = true;
    for (int j = 0; match && j < ufunc->nin; ++j)
      match = ops[j].descr->type_code != code_structured && row[j] == ops[j].descr->type_code;
    if (!match) continue;
    selection->function = ufunc->functions[i];
    selection->data = ufunc->data ? ufunc->data[i] : nullptr;
    for (int k = 0; k < ufunc->nout; ++k) {
      selection->output_descrs[k] = builtin_descr(row[ufunc->nin + k]);
      if (!selection->output_descrs[k]) {
        PyErr_Format(PyExc_RuntimeError, "ufunc '%s' loop %d has unknown output type code %d",
                     ufunc->name, i, row[ufunc->nin + k]);
        return -1;
      }
    }
    return 1;
  }
  return 0;
}

// Lists the inputs' dtypes by str, e.g. "ufunc 'add' has no loop for types (i8, f8)"; if building
// the message fails, that step's error is left set instead.
void set_no_loop_error(const UFunc *ufunc, const Operand *ops) {
  PyObject *names = PyList_New(ufunc->nin);
  for (int j = 0; names && j < ufunc->nin; ++j) {
    PyObject *name = PyObject_Str(reinterpret_cast<PyObject *>(ops[j].descr));
    if (!name) {
      Py_CLEAR(names);
      break;
    }
    PyList_SET_ITEM(names, j, name);
  }
  if (!names) return;
  PyObject *separator = PyUnicode_FromString(", ");
  PyObject *joined = separator ? PyUnicode_Join(separator, names) : nullptr;
  if (joined)
    PyErr_Format(PyExc_TypeError, "ufunc '%s' has no loop for types (%U)", ufunc->name, joined);
  Py_XDECREF(joined);
  Py_XDECREF(separator);
  Py_DECREF(names);
}

// Reads the inputs: vexil arrays, or Python ints as one "i8" element.
int read_operands(const UFunc *ufunc, PyObject *args, Operand *ops) {
  for (int j = 0; j < ufunc->nin; ++j) {
    PyObject *object = PyTuple_GET_ITEM(args, j);
    Operand &op = ops[j];
    if (is_array(object)) {
      op.array = reinterpret_cast<Array *>(object);
      op.descr = op.array->descr;
      op.data = op.array->data;
      op.length = op.array->length;
      op.stride = op.array->stride;
    } else if (PyLong_Check(object)) {
      // An int outside the int64 range raises OverflowError here.
      op.scalar = PyLong_AsLongLong(object);
      if (op.scalar == -1 && PyErr_Occurred()) return -1;
      // Python ints count as i8, so they match only loops taking i8 in that position.
      op.descr = builtin_descr(code_i8);
      op.data = reinterpret_cast<char *>(&op.scalar);
      op.length = 1;
      op.stride = 0;
    } else {
      PyErr_Format(PyExc_TypeError, "ufunc '%s' operand %d is not a vexil array (got %.100s)",
                   ufunc->name, j, Py_TYPE(object)->tp_name);
      return -1;
    }
  }
  return 0;
}

// The common length of the operands, those of length 1 being broadcast;
// -1 with an error set when they disagree.
Py_ssize_t broadcast_length(const UFunc *ufunc, Operand *ops) {
  // Example: lengths 1, 4, 1 give 4 and the two length-1 operands get stride 0; lengths 3 and 4
  // are refused; all lengths 1 leave -1, which becomes 1.
  Py_ssize_t length = -1;
  for (int j = 0; j < ufunc->nin; ++j) {
    if (ops[j].length == 1) continue;
    if (length >= 0 && ops[j].length != length) {
      PyErr_Format(PyExc_ValueError,
                   "ufunc '%s': operands could not be broadcast together (lengths %zd and %zd)",
                   ufunc->name, length, ops[j].length);
      return -1;
    }
    length = ops[j].length;
  }
  if (length < 0) length = 1;
  for (int j = 0; j < ufunc->nin; ++j)
    if (ops[j].length == 1 && length != 1) ops[j].stride = 0;
  return length;
}

// Read-write operands must be arrays of full length, written in place;
// every other array input is handed to the loop as a private copy.
int prepare_inputs(const UFunc *ufunc, Operand *ops, Py_ssize_t length) {
  for (int j = 0; j < ufunc->nin; ++j) {
    Operand &op = ops[j];
    if (ufunc->op_flags[j] & op_readwrite) {
      if (!op.array) {
        PyErr_Format(PyExc_TypeError,
                     "ufunc '%s' operand %d is read-write and must be a vexil array of dtype %S",
                     ufunc->name, j, reinterpret_cast<PyObject *>(op.descr));
        return -1;
      }
      // A length-1 read-write operand broadcast over more elements is refused, since the loop
      // would write every step into its single element.
      if (op.length != length) {
        PyErr_Format(PyExc_ValueError,
                     "ufunc '%s' read-write operand %d cannot be broadcast to length %zd",
                     ufunc->name, j, length);
        return -1;
      }
      continue;
    }
    // Python ints already live in the Operand, and at length 0 the loop is never called, so
    // neither needs a copy.
    if (!op.array || length == 0) continue;
    // A broadcast operand copies its one element and keeps stride 0; otherwise the elements are
    // gathered contiguously, e.g. stride -16 and length 3 copy from bytes 0, -16 and -32 into 24
    // bytes with stride 8.
    Py_ssize_t count = op.stride == 0 ? 1 : length;
    Py_ssize_t itemsize = op.descr->itemsize;
    op.copy = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(count * itemsize)));
    if (!op.copy) {
      PyErr_NoMemory();
      return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i)
      std::memcpy(op.copy + i * itemsize, op.data + i * op.stride, static_cast<size_t>(itemsize));
    // If a later operand fails, copies already made stay in ops and ufunc_call frees them.
    op.data = op.copy;
    if (op.stride != 0) op.stride = itemsize;
  }
  return 0;
}

PyObject *ufunc_call(PyObject *self, PyObject *args, PyObject *kwds) {
  UFunc *ufunc = reinterpret_cast<UFunc *>(self);
  if (kwds && PyDict_GET_SIZE(kwds)) {
    PyErr_Format(PyExc_TypeError, "ufunc '%s' takes no keyword arguments", ufunc->name);
    return nullptr;
  }
  if (PyTuple_GET_SIZE(args) != ufunc->nin) {
    PyErr_Format(PyExc_TypeError, "ufunc '%s' takes %d operands (%zd given)", ufunc->name,
                 ufunc->nin, PyTuple_GET_SIZE(args));
    return nullptr;
  }
  // Zeroed so every copy and output pointer is null until set, which the cleanup at done relies on
  // whichever step fails.
  Operand ops[max_operands] = {};
  Array *outputs[max_operands] = {};
  Selection selection;
  PyObject *result = nullptr;
  Py_ssize_t length = -1;
  int found;
  if (read_operands(ufunc, args, ops) < 0) goto done;
  found = select_loop(ufunc, ops, &selection);
  // -1 already carries select_loop's error; only 0 needs the no-loop message.
  if (found <= 0) {
    if (found == 0) set_no_loop_error(ufunc, ops);
    goto done;
  }
  length = broadcast_length(ufunc, ops);
  if (length < 0 || prepare_inputs(ufunc, ops, length) < 0) goto done;
  // Outputs are new zero-filled contiguous arrays of the broadcast length with the selected
  // dtypes; a failure releases the earlier ones at done.
  for (int k = 0; k < ufunc->nout; ++k) {
    outputs[k] = new_array(selection.output_descrs[k], length);
    if (!outputs[k]) goto done;
    ops[ufunc->nin + k].data = outputs[k]->data;
    ops[ufunc->nin + k].stride = outputs[k]->stride;
  }
  // A zero-length call skips the loop but still returns empty outputs.
  if (length > 0) {
    char *pointers[max_operands];
    int64_t steps[max_operands];
    for (int j = 0; j < ufunc->nargs; ++j) {
      pointers[j] = ops[j].data;
      steps[j] = ops[j].stride;
    }
    int64_t count = length;
    // One call covers every element: pointers give each operand's first element and steps the
    // bytes per element, inputs before outputs.
    selection.function(pointers, &count, steps, selection.data);
  }
  // With no outputs the result is None; the call's effect is the loop's writes into read-write
  // inputs.
  if (ufunc->nout == 0) {
    result = Py_None;
    Py_INCREF(result);
  } else if (ufunc->nout == 1) {
    result = reinterpret_cast<PyObject *>(outputs[0]);
    outputs[0] = nullptr;
  } else {
    result = PyTuple_New(ufunc->nout);
    // If PyTuple_New fails, result is null and the outputs stay in outputs[] for done to release;
    // PyTuple_SET_ITEM takes each output over, so its slot is cleared.
    for (int k = 0; result && k < ufunc->nout; ++k) {
      PyTuple_SET_ITEM(result, k, reinterpret_cast<PyObject *>(outputs[k]));
      outputs[k] = nullptr;
    }
  }
done:
  // Runs on success and on every failure path.
  for (int j = 0; j < ufunc->nin; ++j) PyMem_Free(ops[j].copy);
  for (int k = 0; k < ufunc->nout; ++k) Py_XDECREF(outputs[k]);
  return result;
}

PyObject *ufunc_repr(PyObject *self) {
  return PyUnicode_FromFormat("<ufunc '%s'>", reinterpret_cast<UFunc *>(self)->name);
}

PyObject *ufunc_get_name(PyObject *self, void *) {
  return PyUnicode_FromString(reinterpret_cast<UFunc *>(self)->name);
}

PyObject *ufunc_get_doc(PyObject *self, void *) {
  const char *doc = reinterpret_cast<UFunc *>(self)->doc;
  if (!doc) Py_RETURN_NONE;
  return PyUnicode_FromString(doc);
}

PyObject *ufunc_get_nin(PyObject *self, void *) {
  return PyLong_FromLong(reinterpret_cast<UFunc *>(self)->nin);
}
PyObject *ufunc_get_nout(PyObject *self, void *) {
  return PyLong_FromLong(reinterpret_cast<UFunc *>(self)->nout);
}

PyObject *ufunc_get_ntypes(PyObject *self, void *) {
  const UFunc *ufunc = reinterpret_cast<UFunc *>(self);
  // Counts type-code loops and registered loops together.
  return PyLong_FromSsize_t(ufunc->ntypes + ufunc->user_loop_count);
}

PyGetSetDef ufunc_getset[] = {
    {"__name__", ufunc_get_name, nullptr, nullptr, nullptr},
    {"__doc__", ufunc_get_doc, nullptr, nullptr, nullptr},
    {"nin", ufunc_get_nin, nullptr, "number of inputs", nullptr},
    {"nout", ufunc_get_nout, nullptr, "number of outputs", nullptr},
    {"ntypes", ufunc_get_ntypes, nullptr, "number of loops", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// clang-format off: the head macro carries its own comma, which the
// formatter cannot see.
PyTypeObject descr_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)  //
                   .tp_name = "vexil.dtype",
    .tp_basicsize = sizeof(Descr),
    .tp_dealloc = descr_dealloc,
    .tp_repr = descr_repr,
    .tp_hash = descr_hash,
    .tp_str = descr_str,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "dtype(spec): 'i8', 'u8', 'f8', or a list of (name, 'u8') pairs",
    .tp_richcompare = descr_richcompare,
    .tp_getset = descr_getset,
    .tp_new = descr_new,
};

// No tp_new: Python code cannot call vexil.ndarray(); arrays come from array(), zeros(), slicing
// and ufunc calls.
PyTypeObject array_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)  //
                   .tp_name = "vexil.ndarray",
    .tp_basicsize = sizeof(Array),
    .tp_dealloc = array_dealloc,
    .tp_repr = array_repr,
    .tp_as_sequence = &array_as_sequence,
    .tp_as_mapping = &array_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "a one-dimensional array; made by vexil.array and vexil.zeros",
    .tp_methods = array_methods,
    .tp_getset = array_getset,
};

// No tp_new either: ufuncs are made through the table's new_ufunc slot.
PyTypeObject ufunc_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)  //
                   .tp_name = "vexil.ufunc",
    .tp_basicsize = sizeof(UFunc),
    .tp_dealloc = ufunc_dealloc,
    .tp_repr = ufunc_repr,
    .tp_call = ufunc_call,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_getset = ufunc_getset,
};
// clang-format on

#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// The function tables, and the module

unsigned get_abi_version() { return abi_version; }
unsigned get_api_version() { return api_version; }
int get_byte_order() { return byte_order_little; }

// Each slot index that fill_tables uses must lie below these sizes.
constexpr int array_table_size = 320;
constexpr int ufunc_table_size = 48;

// Filled at initialisation; every slot not listed stays null.
void *array_table[array_table_size];
void *ufunc_table[ufunc_table_size];

template <typename Function>
void *entry(Function function) {
  return reinterpret_cast<void *>(function);
}

// Must run before set_up publishes the capsules, since modules read the function pointers out of
// these tables.
void fill_tables() {
  array_table[slot_abi_version] = entry(get_abi_version);
  array_table[slot_descr_converter] = entry(descr_converter);
  array_table[slot_byte_order] = entry(get_byte_order);
  array_table[slot_api_version] = entry(get_api_version);
  ufunc_table[slot_new_ufunc] = entry(new_ufunc);
  ufunc_table[slot_register_loop] = entry(register_loop);
}

PyMethodDef module_methods[] = {
    {"array", as_method(make_array), METH_VARARGS | METH_KEYWORDS,
     "array(values, dtype=None): a new array holding the values"},
    {"zeros", make_zeros, METH_VARARGS, "zeros(length, dtype): a new zero-filled array"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_multiarray_umath",
    "vexil's core: dtypes, arrays, ufuncs and the C tables",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int add_capsule(PyObject *module, const char *name, void **table) {
  // No capsule name and no destructor: the table is a static array that outlives the module.
  // PyModule_AddObject takes the capsule over only on success, hence the release on failure.
  PyObject *capsule = PyCapsule_New(table, nullptr, nullptr);
  if (!capsule) return -1;
  if (PyModule_AddObject(module, name, capsule) < 0) {
    Py_DECREF(capsule);
    return -1;
  }
  return 0;
}

int add_type(PyObject *module, const char *name, PyTypeObject *type) {
  // The static type gets an extra reference, because PyModule_AddObject takes one over on success.
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject *>(type)) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

int set_up(PyObject *module) {
  // The types must be ready before any descriptor object is created below.
  if (PyType_Ready(&descr_type) < 0 || PyType_Ready(&array_type) < 0 ||
      PyType_Ready(&ufunc_type) < 0)
    return -1;
  for (size_t i = 0; i < builtin_count; ++i) {
    // The built-ins are made once; a repeated initialisation keeps the existing shared
    // descriptors.
    if (!builtin_descrs[i]) builtin_descrs[i] = new_descr(builtin_types[i].code, 8, nullptr);
    if (!builtin_descrs[i]) return -1;
  }
  fill_tables();
  if (add_type(module, "dtype", &descr_type) < 0 || add_type(module, "ndarray", &array_type) < 0 ||
      add_type(module, "ufunc", &ufunc_type) < 0)
    return -1;
  if (add_capsule(module, "_ARRAY_API", array_table) < 0 ||
      add_capsule(module, "_UFUNC_API", ufunc_table) < 0)
    return -1;
  return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__multiarray_umath(void) {
  PyObject *module = PyModule_Create(&module_definition);
  if (!module) return nullptr;
  // On failure the partly filled module is released; objects already made, such as the shared
  // descriptors, stay in the globals.
  if (set_up(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
