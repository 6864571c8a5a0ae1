"""_plexor at work: add_triplet adds arrays of (f0, f1, f2) triplets of
unsigned 64-bit fields, field by field and modulo 2**64."""

import vexil
import _plexor

triplet = vexil.dtype([("f0", "u8"), ("f1", "u8"), ("f2", "u8")])
a = vexil.array([(1, 2, 3), (2**64 - 1, 7, 100), (5, 5, 5), (0, 0, 1)], dtype=triplet)
b = vexil.array([(10, 20, 30), (1, 8, 0), (6, 6, 6), (1, 1, 1)], dtype=triplet)

print("a             =", a.tolist())
print("b             =", b.tolist())
print("add(a, b)     =", _plexor.add_triplet(a, b).tolist())
print("add(a[::2], b[:1]) =", _plexor.add_triplet(a[::2], b[:1]).tolist())
try:
    _plexor.add_triplet(vexil.array([1, 2]), vexil.array([3, 4]))
except TypeError as error:
    print("i8 operands:", error)
try:
    _plexor.register_fail()
except RuntimeError as error:
    print("register_fail:", error)
