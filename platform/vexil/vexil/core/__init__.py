"""The core extension of vexil; _multiarray_umath publishes the C tables."""

from . import _multiarray_umath  # noqa: F401
