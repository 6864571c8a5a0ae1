"""The vexil stand-in: descriptors, arrays and views, the two capsule tables,
and the ufunc machinery driven through the tables with ctypes loops."""

import pytest

from gen_arraytests import TRIPLET, evaluate

# Reaches the tables as an extension module does; loops are ctypes callbacks
# that record their count and steps and may run a body.
PRELUDE = '''
import ctypes
import vexil
from vexil.core import _multiarray_umath as core

api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]
array_table = ctypes.cast(api.PyCapsule_GetPointer(core._ARRAY_API, None),
                          ctypes.POINTER(ctypes.c_void_p))
ufunc_table = ctypes.cast(api.PyCapsule_GetPointer(core._UFUNC_API, None),
                          ctypes.POINTER(ctypes.c_void_p))
LOOP = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_int64),
                        ctypes.POINTER(ctypes.c_int64), ctypes.c_void_p)
NEW = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                        ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                        ctypes.c_char_p, ctypes.c_int)(ufunc_table[1])
REGISTER = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object, LOOP,
                             ctypes.c_void_p, ctypes.c_void_p)(ufunc_table[41])
CONVERT = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object,
                            ctypes.POINTER(ctypes.py_object))(array_table[174])
calls = []
keep = []
T = TRIPLET


def loop(nargs, body=None):
    def run(args, count, steps, data):
        calls.append((count[0], [steps[i] for i in range(nargs)]))
        if body:
            body([args[i] for i in range(nargs)], count[0], [steps[i] for i in range(nargs)])
    function = LOOP(run)
    keep.append(function)
    return function


def cell(address):
    return ctypes.c_int64.from_address(address)


def add(args, count, steps):
    for i in range(count):
        a, b, out = (cell(args[k] + i * steps[k]) for k in range(3))
        out.value = a.value + b.value


def scribble(args, count, steps):
    for i in range(count):
        cell(args[0] + i * steps[0]).value = 99


def typed_ufunc(codes, nin, nout, body=None):
    functions = (LOOP * 1)(loop(nin + nout, body))
    types = ctypes.create_string_buffer(bytes(codes), len(codes))
    keep.extend([functions, types])
    return NEW(ctypes.addressof(functions), None, types, 1, nin, nout, -1, b"probe", b"doc", 0)


def register(ufunc, descrs, body=None):
    array = (ctypes.py_object * len(descrs))(*descrs)
    keep.append(array)
    return REGISTER(ufunc, descrs[0], loop(len(descrs), body), ctypes.addressof(array), None)


def set_readwrite(ufunc, operand):
    flags = ctypes.c_void_p.from_address(id(ufunc) + 176).value
    ctypes.c_uint32.from_address(flags + 4 * operand).value = 0x10000


def outcome(function, *args):
    try:
        return function(*args)
    except Exception as error:
        return type(error).__name__ + ": " + str(error)


add_i8 = typed_ufunc([7, 7, 7], 2, 1, add)
'''.replace("TRIPLET", repr(TRIPLET))


def test_tables():
    assert evaluate(PRELUDE + '''
VERSION = ctypes.CFUNCTYPE(ctypes.c_uint)
result = (type(core._ARRAY_API).__name__, api.PyCapsule_GetName(core._ARRAY_API),
          api.PyCapsule_GetName(core._UFUNC_API),
          [hex(VERSION(array_table[slot])()) for slot in (0, 210, 211)],
          [array_table[slot] for slot in (1, 173, 175, 209, 212)],
          [ufunc_table[slot] for slot in (0, 2, 40, 42)])
''') == ("PyCapsule", None, None, ["0x1000009", "0x1", "0xd"], [None] * 5, [None] * 4)


@pytest.mark.parametrize("spec, text, itemsize, num", [
    ("i8", "i8", 8, 7),
    ("u8", "u8", 8, 8),
    ("f8", "f8", 8, 12),
    (TRIPLET, str(TRIPLET), 24, 20),
    ([("only", "u8")], "[('only', 'u8')]", 8, 20),
])
def test_dtype(spec, text, itemsize, num):
    assert evaluate(f'''
import vexil
d = vexil.dtype({spec!r})
result = (str(d), d.itemsize, d.num, d == vexil.dtype(d.descr), hash(d) == hash(vexil.dtype(d.descr)),
          d == vexil.dtype([("other", "u8")]))
''') == (text, itemsize, num, True, True, False)


@pytest.mark.parametrize("spec, error", [
    ("'i4'", "TypeError: data type 'i4' not understood"),
    ("5", "TypeError: data type 5 not understood"),
    ("[]", "ValueError: a structured type needs at least one field"),
    ("[('f0', 'i8')]", "TypeError: field 'f0' of a structured type must be 'u8'"),
    ("[('f0', 'u8'), ('f0', 'u8')]", "ValueError: duplicate field name 'f0'"),
    ("[('f0',)]", "TypeError: structured type fields must be (name, 'u8') pairs"),
    ("[(0, 'u8')]", "TypeError: structured type fields must be (name, 'u8') pairs"),
])
def test_dtype_refused(spec, error):
    assert evaluate(PRELUDE + f"result = outcome(vexil.dtype, {spec})") == error


@pytest.mark.parametrize("values, dtype, stored", [
    ([-2**63, 0, 2**63 - 1], "i8", [-2**63, 0, 2**63 - 1]),
    ([0, 2**64 - 1], "u8", [0, 2**64 - 1]),
    ([1.5, -2, 0.25], "f8", [1.5, -2.0, 0.25]),
    ([(1, 2, 3), [2**64 - 1, 0, 7]], TRIPLET, [(1, 2, 3), (2**64 - 1, 0, 7)]),
    ([1, 2], None, [1, 2]),
    ([1, 2.5], None, [1.0, 2.5]),
    ([], None, []),
])
def test_array_values(values, dtype, stored):
    assert evaluate(f'''
import vexil
a = vexil.array({values!r}, dtype={dtype!r})
result = (a.tolist(), len(a), str(a.dtype))
''') == (stored, len(stored), dtype and str(dtype) or ("f8" if 2.5 in values else "i8"))


# A value whose conversion empties the list L that it came from: the array
# holds what the list held when array() was called.
@pytest.mark.parametrize("values, dtype, stored", [
    ("L += [Clearing(1), 1, 2, 3]; values = L", "'i8'", [1, 1, 2, 3]),
    ("L += [Clearing(5), 2, 3]; values = [L, (4, 5, 6)]", "T", [(5, 2, 3), (4, 5, 6)]),
])
def test_array_values_changed_while_converted(values, dtype, stored):
    assert evaluate(PRELUDE + f'''
class Clearing:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        L.clear()
        return self.value
L = []
{values}
result = vexil.array(values, dtype={dtype}).tolist(), L
''') == (stored, [])


@pytest.mark.parametrize("call, error", [
    ("vexil.array([2**63], dtype='i8')", "OverflowError"),
    ("vexil.array([-1], dtype='u8')", "OverflowError"),
    ("vexil.array([2**64], dtype='u8')", "OverflowError"),
    ("vexil.array([1.5], dtype='i8')", "TypeError"),
    ("vexil.array([(1, 2)], dtype=T)", "TypeError"),
    ("vexil.array([(1, 2, -3)], dtype=T)", "OverflowError"),
    ("vexil.array([(1, 2, 3)])", "TypeError"),
    ("vexil.array(5)", "TypeError"),
    ("vexil.zeros(-1, 'i8')", "ValueError"),
    ("vexil.zeros(2**62, T)", "MemoryError"),
])
def test_array_refused(call, error):
    assert evaluate(PRELUDE + f"result = outcome(lambda: {call}).split(':')[0]") == error


@pytest.mark.parametrize("expression, expected", [
    ("a[3]", 3), ("a[-1]", 9), ("a[-10]", 0),
    ("a[2:8:3].tolist()", [2, 5]),
    ("a[::-1].tolist()", list(range(9, -1, -1))),
    ("a[8:2:-2].tolist()", [8, 6, 4]),
    ("a[::2][::-1].tolist()", [8, 6, 4, 2, 0]),
    ("a[::2][1:3].stride", 16),
    ("a[5:5].tolist()", []),
    ("a[100:].tolist()", []),
    ("a[::-1][:0].tolist()", []),
    ("(a[3::2**62].tolist(), a[3::2**62].stride, a[::-2**62].tolist())", ([3], 8, [9])),
    ("outcome(lambda: a[10])", "IndexError: index 10 is out of bounds for length 10"),
    ("outcome(lambda: a[-11])", "IndexError: index -11 is out of bounds for length 10"),
    ("outcome(lambda: a['x'])", "TypeError: array indices must be integers or slices"),
    ("vexil.zeros(2, T)[1]", (0, 0, 0)),
    ("repr(vexil.array([1, 2]))", "array([1, 2], dtype='i8')"),
])
def test_indexing_and_views(expression, expected):
    assert evaluate(PRELUDE + f"a = vexil.array(list(range(10)))\nresult = {expression}") == expected


@pytest.mark.parametrize("operands, result, loop_calls", [
    ("vexil.array([1, 2, 3]), vexil.array([10, 20, 30])", [11, 22, 33], [(3, [8, 8, 8])]),
    # Read-only inputs reach the loop as contiguous copies; one element is
    # broadcast with stride 0.
    ("vexil.array([1, 2, 3, 4, 5])[::2], vexil.array([10, 20, 30])[::-1]", [31, 23, 15],
     [(3, [8, 8, 8])]),
    ("vexil.array([1, 2, 3]), vexil.array([5])", [6, 7, 8], [(3, [8, 0, 8])]),
    ("vexil.array([5]), 7", [12], [(1, [8, 0, 8])]),
    ("vexil.array([]), vexil.array([])", [], []),
    ("vexil.array([]), vexil.array([5])", [], []),
])
def test_typed_loop_call(operands, result, loop_calls):
    assert evaluate(PRELUDE + f'''
out = add_i8({operands})
result = (out.tolist(), str(out.dtype), calls)
''') == (result, "i8", loop_calls)


@pytest.mark.parametrize("operands, error", [
    ("vexil.array([1], dtype='u8'), vexil.array([1], dtype='u8')",
     "TypeError: ufunc 'probe' has no loop for types (u8, u8)"),
    ("vexil.array([1.0]), vexil.array([1])", "TypeError: ufunc 'probe' has no loop for types (f8, i8)"),
    ("vexil.array([1, 2]), vexil.array([1, 2, 3])",
     "ValueError: ufunc 'probe': operands could not be broadcast together (lengths 2 and 3)"),
    ("vexil.array([1])", "TypeError: ufunc 'probe' takes 2 operands (1 given)"),
    ("vexil.array([1]), 'x'", "TypeError: ufunc 'probe' operand 1 is not a vexil array (got str)"),
    ("vexil.array([1]), 2**63", "OverflowError: int too big to convert"),
])
def test_call_refused(operands, error):
    assert evaluate(PRELUDE + f"result = (outcome(add_i8, {operands}), calls)") == (error, [])


def test_keywords_refused():
    assert evaluate(PRELUDE + "result = outcome(lambda: add_i8(1, 2, out=3))") == \
        "TypeError: ufunc 'probe' takes no keyword arguments"


@pytest.mark.parametrize("readwrite, target, written, loop_calls", [
    # Without the read-write flag the loop writes into a private copy.
    (False, "base", [1, 2, 3, 4], [(4, [8, 8])]),
    (True, "base", [99, 99, 99, 99], [(4, [8, 8])]),
    (True, "base[::-2]", [1, 99, 3, 99], [(2, [-16, 8])]),
])
def test_readwrite_operand(readwrite, target, written, loop_calls):
    assert evaluate(PRELUDE + f'''
u = typed_ufunc([7, 7], 2, 0, scribble)
if {readwrite}:
    set_readwrite(u, 0)
base = vexil.array([1, 2, 3, 4])
target = {target}
returned = u(target, vexil.array([0] * len(target)))
result = (returned, base.tolist(), calls)
''') == (None, written, loop_calls)


@pytest.mark.parametrize("operands, error", [
    ("3, vexil.array([1])",
     "TypeError: ufunc 'probe' operand 0 is read-write and must be a vexil array of dtype i8"),
    ("vexil.array([1]), vexil.array([1, 2])",
     "ValueError: ufunc 'probe' read-write operand 0 cannot be broadcast to length 2"),
])
def test_readwrite_operand_refused(operands, error):
    assert evaluate(PRELUDE + f'''
u = typed_ufunc([7, 7], 2, 0, scribble)
set_readwrite(u, 0)
result = (outcome(u, {operands}), calls)
''') == (error, [])


def test_new_ufunc_fields():
    assert evaluate(PRELUDE + '''
u = NEW(None, None, None, 0, 3, 2, -1, b"five", None, 0)
flags = ctypes.c_void_p.from_address(id(u) + 176).value
result = (list((ctypes.c_uint32 * 5).from_address(flags)),
          ctypes.c_uint32.from_address(id(u) + 184).value, u.__name__, u.__doc__, u.ntypes, repr(u))
''') == ([0] * 5, 0, "five", None, 0, "<ufunc 'five'>")


@pytest.mark.parametrize("arguments, error", [
    ("None, None, None, 0, 0, 0, -1, b'x', None, 0",
     "ValueError: a ufunc takes 1 to 32 operands (nin 0, nout 0)"),
    ("None, None, None, 0, 30, 3, -1, b'x', None, 0",
     "ValueError: a ufunc takes 1 to 32 operands (nin 30, nout 3)"),
    ("None, None, None, 1, 2, 1, -1, b'x', None, 0",
     "ValueError: ufunc loops need functions and type codes"),
    ("None, None, None, 0, 2, 1, -1, None, None, 0", "ValueError: a ufunc needs a name"),
])
def test_new_ufunc_refused(arguments, error):
    assert evaluate(PRELUDE + f"result = outcome(NEW, {arguments})") == error


def test_user_loops():
    assert evaluate(PRELUDE + '''
def add_fields(args, count, steps):
    for i in range(count):
        for field in range(3):
            a, b, out = (ctypes.c_uint64.from_address(args[k] + i * steps[k] + 8 * field)
                         for k in range(3))
            out.value = a.value + b.value

u = NEW(None, None, None, 0, 2, 1, -1, b"probe", None, 0)
d = vexil.dtype(T)
first = register(u, [d, d, d], add_fields)
# The same signature again, from descriptors equal only in structure.
again = outcome(register, u, [vexil.dtype(T)] * 3)
pair = vexil.dtype(T[:2])
other = register(u, [pair, pair, pair])
x = vexil.array([(1, 2, 3)], dtype=T)
out = u(x, vexil.array([(4, 5, 6)], dtype=list(T)))
renamed = vexil.array([(1, 2, 3)], dtype=[("a", "u8"), ("b", "u8"), ("c", "u8")])
result = (first, again, other, out.tolist(), out.dtype == d, u.ntypes,
          outcome(u, renamed, renamed).split(" (")[0], outcome(register, u, [d, None, d]),
          outcome(register, 5, [d, d, d]))
''') == (0, "RuntimeError: a loop for this signature is already registered with ufunc 'probe'",
         0, [(5, 7, 9)], True, 2, "TypeError: ufunc 'probe' has no loop for types",
         "TypeError: operand 1 of the loop has no vexil dtype",
         "TypeError: loops can only be registered with a vexil ufunc")


def test_descr_converter():
    assert evaluate(PRELUDE + '''
slot = ctypes.py_object()
status = CONVERT(T, ctypes.byref(slot))
result = (status, slot.value == vexil.dtype(T), outcome(CONVERT, "x4", ctypes.byref(slot)))
''') == (1, True, "TypeError: data type 'x4' not understood")
