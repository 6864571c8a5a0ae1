"""_ventrel: the in-place ufunc inplace_add with the vexil stand-in, the
flags it writes into the ufunc object, and its exported loop list."""

import pytest

from gen_arraytests import evaluate, module_path

LOW, HIGH = -2**63, 2**63 - 1

PRELUDE = '''
import vexil, _ventrel
from vexil import array
'''


@pytest.mark.parametrize("x, y, expected", [
    ("array([1, 2, 3])", "array([10, 20, 30])", [11, 22, 33]),
    (f"array([{HIGH}])", "array([1])", [LOW]),
    (f"array([{LOW}, -1, 5])", f"array([-1, {LOW}, -5])", [HIGH, HIGH, 0]),
    # One value broadcast with stride 0, from an array or a Python int.
    ("array([1, 2, 3])", "array([100])", [101, 102, 103]),
    ("array([1, 2, 3])", "-1", [0, 1, 2]),
    ("array([])", "array([])", []),
    ("array([])", "array([7])", []),
    ("array([5])", "array([7])", [12]),
    # Strided and reversed views of either operand.
    ("array([1, 2, 3, 4, 5, 6])[::2]", "array([10, 20, 30])[::-1]", [31, 23, 15]),
])
def test_inplace_add(x, y, expected):
    result = evaluate(PRELUDE + f'''
x, y = {x}, {y}
y_before = y.tolist() if isinstance(y, vexil.ndarray) else y
assert _ventrel.inplace_add(x, y) is None
assert (y.tolist() if isinstance(y, vexil.ndarray) else y) == y_before
result = x.tolist()
''')
    assert result == expected


@pytest.mark.parametrize("calls, expected", [
    (["base[::2], array([1, 2, 3])", "base[::-2], 10"], [1, 10, 2, 10, 3, 10]),
    # Overlapping operands: the second is read as it was before the call.
    (["base[1:], base[:-1]"], [0, 0, 0, 0, 0, 0]),
    (["base, array([1, 2, 3, 4, 5, 6])", "base[1:], base[:-1]"], [1, 3, 5, 7, 9, 11]),
])
def test_views_write_into_their_base(calls, expected):
    code = "".join(f"_ventrel.inplace_add({call})\n" for call in calls)
    assert evaluate(PRELUDE + 'base = vexil.zeros(6, "i8")\n' + code + "result = base.tolist()") \
        == expected


@pytest.mark.parametrize("x, y, error", [
    ("5", "array([1])",
     "TypeError: ufunc 'inplace_add' operand 0 is read-write and must be a vexil array of dtype i8"),
    ("array([1], dtype='u8')", "array([1], dtype='u8')",
     "TypeError: ufunc 'inplace_add' has no loop for types (u8, u8)"),
    ("array([1.0])", "array([1])", "TypeError: ufunc 'inplace_add' has no loop for types (f8, i8)"),
    ("array([1, 2])", "array([1, 2, 3])",
     "ValueError: ufunc 'inplace_add': operands could not be broadcast together (lengths 2 and 3)"),
    ("array([1])", "array([1, 2, 3])",
     "ValueError: ufunc 'inplace_add' read-write operand 0 cannot be broadcast to length 3"),
])
def test_refused_operands(x, y, error):
    assert evaluate(PRELUDE + f'''
x = {x}
before = x.tolist() if isinstance(x, vexil.ndarray) else x
try:
    _ventrel.inplace_add(x, {y})
except Exception as error:
    result = type(error).__name__ + ": " + str(error)
assert (x.tolist() if isinstance(x, vexil.ndarray) else x) == before
''') == error


def test_flags_written_into_the_ufunc():
    # The per-operand flag words (pointer at byte 176) and the iterator
    # flags (byte 184) of the library's ufunc object.
    assert evaluate(PRELUDE + '''
import ctypes
u = _ventrel.inplace_add
flags = ctypes.c_void_p.from_address(id(u) + 176).value
result = (list((ctypes.c_uint32 * 2).from_address(flags)),
          ctypes.c_uint32.from_address(id(u) + 184).value)
''') == ([0x10000, 0], 0x80)


def test_module_contents():
    assert evaluate(PRELUDE + '''
u = _ventrel.inplace_add
result = (u.__name__, u.__doc__, u.nin, u.nout, u.ntypes, _ventrel.__doc__,
          sorted(k for k in vars(_ventrel) if not k.startswith("__")))
''') == ("inplace_add", "inplace_add_docstring", 2, 0, 1, None, ["inplace_add"])


@pytest.mark.parametrize("count, steps, expected", [
    (3, (8, 8), [11, 22, 33]),
    (2, (8, 0), [11, 12, 3]),
    (2, (16, 8), [11, 2, 23]),
    (0, (8, 8), [1, 2, 3]),
    (-1, (8, 8), [1, 2, 3]),
])
def test_exported_loop(count, steps, expected):
    # The loop behind `funcs`, called directly as the library would.
    assert evaluate(f'''
import ctypes
lib = ctypes.CDLL({str(module_path("_ventrel"))!r})
LOOP = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_int64),
                        ctypes.POINTER(ctypes.c_int64), ctypes.c_void_p)
loop = LOOP(ctypes.c_void_p.in_dll(lib, "funcs").value)
a = (ctypes.c_int64 * 3)(1, 2, 3)
b = (ctypes.c_int64 * 3)(10, 20, 30)
args = (ctypes.c_void_p * 2)(ctypes.addressof(a), ctypes.addressof(b))
loop(args, ctypes.byref(ctypes.c_int64({count})), (ctypes.c_int64 * 2)(*{steps!r}), None)
assert list(b) == [10, 20, 30]
result = list(a)
''') == expected
