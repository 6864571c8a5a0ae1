"""_ventrel at work: inplace_add(x, y) adds y into x and returns None; x is
written in place, y is left as it was."""

import vexil
import _ventrel

x = vexil.array([1, 2, 3])
y = vexil.array([10, 20, 30])
print("x, y before:", x.tolist(), y.tolist())
print("returns:", _ventrel.inplace_add(x, y))
print("x, y after: ", x.tolist(), y.tolist())

_ventrel.inplace_add(x, 100)
print("x + 100:    ", x.tolist())

big = vexil.array([2**63 - 1])
_ventrel.inplace_add(big, 1)
print("2**63-1 + 1:", big.tolist())

base = vexil.zeros(6, "i8")
_ventrel.inplace_add(base[::2], vexil.array([7, 8, 9]))
print("base after adding into base[::2]:", base.tolist())
