"""_plexor: the triplet ufunc add_triplet and register_fail, run with the
vexil stand-in, each case in a fresh interpreter."""

import pytest

from gen_arraytests import TRIPLET, evaluate, make_fake_vexil

TOP = 2**64 - 1

PRELUDE = f'''
import vexil, _plexor
T = {TRIPLET!r}
def triplets(values):
    return vexil.array(values, dtype=T)
'''

SIX = [(i, 10 * i, 100 * i) for i in range(6)]


@pytest.mark.parametrize("a, b, expected", [
    ("triplets([(1, 2, 3)])", "triplets([(10, 20, 30)])", [(11, 22, 33)]),
    # Each field wraps on its own; its neighbours are untouched.
    (f"triplets([({TOP}, 7, {TOP})])", "triplets([(1, 8, 0)])", [(0, 15, TOP)]),
    (f"triplets([({TOP}, {TOP}, {TOP})])", f"triplets([({TOP}, 1, 2)])", [(TOP - 1, 0, 1)]),
    ("triplets([])", "triplets([])", []),
    ("triplets([])", "triplets([(1, 2, 3)])", []),
    # Strided and reversed views, and a length-1 operand broadcast.
    (f"triplets({SIX!r})[::2]", f"triplets({SIX!r})[5::-2]",
     [(5, 50, 500), (5, 50, 500), (5, 50, 500)]),
    (f"triplets({SIX!r})[1:4]", "triplets([(1, 1, 1)])", [(2, 11, 101), (3, 21, 201), (4, 31, 301)]),
    ("triplets([(1, 1, 1)])", f"triplets({SIX!r})[:2]", [(1, 1, 1), (2, 11, 101)]),
])
def test_add_triplet(a, b, expected):
    result = evaluate(PRELUDE + f'''
a, b = {a}, {b}
before = (a.tolist(), b.tolist())
out = _plexor.add_triplet(a, b)
assert (a.tolist(), b.tolist()) == before and out.dtype == vexil.dtype(T)
result = out.tolist()
''')
    assert result == expected


def test_same_array_as_both_inputs():
    assert evaluate(PRELUDE + '''
a = triplets([(1, 2, 3), (4, 5, 6)])
out = _plexor.add_triplet(a, a)
result = out.tolist()
''') == [(2, 4, 6), (8, 10, 12)]


@pytest.mark.parametrize("a, b, types", [
    ("vexil.array([1])", "vexil.array([2])", "i8, i8"),
    ("vexil.array([1], dtype='u8')", "vexil.array([2], dtype='u8')", "u8, u8"),
    ("vexil.array([1.0])", "vexil.array([2.0])", "f8, f8"),
    ("triplets([(1, 2, 3)])", "vexil.array([1])", f"{TRIPLET}, i8"),
    ("1", "2", "i8, i8"),
    ("vexil.array([(1, 2, 3)], dtype=[('a', 'u8'), ('b', 'u8'), ('c', 'u8')])",
     "vexil.array([(1, 2, 3)], dtype=[('a', 'u8'), ('b', 'u8'), ('c', 'u8')])",
     "[('a', 'u8'), ('b', 'u8'), ('c', 'u8')], [('a', 'u8'), ('b', 'u8'), ('c', 'u8')]"),
    ("vexil.array([(1, 2)], dtype=T[:2])", "vexil.array([(1, 2)], dtype=T[:2])",
     f"{TRIPLET[:2]}, {TRIPLET[:2]}"),
])
def test_no_loop_for_other_types(a, b, types):
    result = evaluate(PRELUDE + f'''
try:
    _plexor.add_triplet({a}, {b})
except TypeError as error:
    result = str(error)
''')
    assert result == f"ufunc 'add_triplet' has no loop for types ({types})"


def test_register_fail_raises_the_library_error():
    # vexil refuses a second loop for the same signature, every time.
    result = evaluate(PRELUDE + '''
result = []
for attempt in range(2):
    try:
        _plexor.register_fail()
    except RuntimeError as error:
        result.append(str(error))
''')
    assert result == ["a loop for this signature is already registered with ufunc 'add_triplet'"] * 2


def test_register_fail_accepted(tmp_path):
    # A library that accepts every registration (its slot 41 is a C API
    # function that returns 0 for a true object): register_fail returns None.
    fake = make_fake_vexil(tmp_path, ufunc={41: "PyObject_Not"})
    assert evaluate("import _plexor\nresult = _plexor.register_fail()", [fake]) is None


def test_module_contents():
    result = evaluate(PRELUDE + '''
import sys
references = sys.getrefcount(vars(_plexor)["add_triplet"])
u = _plexor.add_triplet
result = (u.__name__, u.__doc__, u.nin, u.nout, u.ntypes, _plexor.__doc__,
          sorted(k for k in vars(_plexor) if not k.startswith("__")), references)
try:
    _plexor.register_fail(1)
except TypeError:
    result += ("no arguments",)
''')
    # References to the ufunc: the module's dictionary, the copy of it that
    # Python keeps for a module initialised once, and getrefcount's argument.
    assert result == ("add_triplet", "add_triplet_docstring", 2, 1, 1, None,
                      ["add_triplet", "register_fail"], 3, "no arguments")
