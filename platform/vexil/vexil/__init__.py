"""vexil: a minimal one-dimensional array library with universal functions.

Descriptors ("i8", "u8", "f8" and packed structured types of "u8" fields),
arrays with indexing and strided views, and ufuncs whose loops are
registered from C through the capsule tables of vexil.core._multiarray_umath.
"""

from .core._multiarray_umath import array, dtype, ndarray, ufunc, zeros

__all__ = ["array", "dtype", "ndarray", "ufunc", "zeros"]
