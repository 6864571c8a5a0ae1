"""Helpers for the tests of vexil, _plexor and _ventrel: running Python code
in a fresh interpreter that finds the built modules, and writing fake vexil
packages whose capsule tables hold chosen entries."""

import os
import subprocess
import textwrap
from pathlib import Path

from suite import PYTHON_DIR, Result

PYTHON = "/usr/bin/python3"
TRIPLET = [("f0", "u8"), ("f1", "u8"), ("f2", "u8")]


def module_path(name):
    """The built extension module `name` (any extension suffix)."""
    found = sorted(PYTHON_DIR.glob(f"{name}*.so"))
    assert found, f"{name} is not built in {PYTHON_DIR}"
    return found[0]


def run_python(code, path=()):
    """Runs `code` in a fresh interpreter; `path` goes before the build's
    python directory on sys.path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*map(str, path), str(PYTHON_DIR)])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.pop("PYTHONHOME", None)
    done = subprocess.run([PYTHON, "-X", "faulthandler", "-c", textwrap.dedent(code)],
                          env=env, capture_output=True, timeout=60)
    return Result(done.stdout, done.stderr, done.returncode)


def evaluate(code, path=()):
    """Runs `code`, which sets `result`, and returns repr-evaluated result."""
    done = run_python(code + "\nprint(repr(result))\n", path)
    assert done.status == 0, done.err.decode()
    return eval(done.out.decode())  # noqa: S307 - output of our own script


# The core module of a fake vexil package. CONFIG names what to change:
#   "array", "ufunc": {slot: value}, value an int (the slot returns it),
#       None (the slot is null) or the name of a Python C API function;
#   "array_attr", "ufunc_attr": "capsule", "missing", "object" (a list),
#       "named" (a capsule with a name, so that a null name finds no pointer);
#   "drop_after_array": the module leaves sys.modules once _ARRAY_API is read.
# Slots not named come from the real library, loaded without an import.
FAKE_CORE = '''
import ctypes
import sys

api = ctypes.pythonapi
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

_real = ctypes.PyDLL(CONFIG["real"])
_real.PyInit__multiarray_umath.restype = ctypes.py_object
_real_module = _real.PyInit__multiarray_umath()
_keep = []


def _table(capsule_name, used, size):
    real = ctypes.cast(api.PyCapsule_GetPointer(getattr(_real_module, capsule_name), None),
                       ctypes.POINTER(ctypes.c_void_p))
    table = (ctypes.c_void_p * size)()
    for slot in used:
        table[slot] = real[slot]
    for slot, value in CONFIG.get(capsule_name[1:-4].lower(), {}).items():
        if value is None:
            table[slot] = None
        elif isinstance(value, str):
            table[slot] = ctypes.cast(getattr(api, value), ctypes.c_void_p).value
        else:
            function = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda value=value: value)
            _keep.append(function)
            table[slot] = ctypes.cast(function, ctypes.c_void_p).value
    _keep.append(table)
    return table


def _attribute(kind, table):
    if kind == "object":
        return [kind]
    name = b"other" if kind == "named" else None
    return api.PyCapsule_New(ctypes.addressof(table), name, None)


_array = _table("_ARRAY_API", (0, 174, 210, 211), 320)
_ufunc = _table("_UFUNC_API", (1, 41), 48)
_attributes = {}
for _name, _table_object in (("_ARRAY_API", _array), ("_UFUNC_API", _ufunc)):
    _kind = CONFIG.get(_name[1:-4].lower() + "_attr", "capsule")
    if _kind != "missing":
        _attributes[_name] = _attribute(_kind, _table_object)

if CONFIG.get("drop_after_array"):
    def __getattr__(name):
        if name == "_ARRAY_API":
            sys.modules[__name__] = None
            return _attributes[name]
        raise AttributeError(name)
else:
    globals().update(_attributes)
'''


def make_fake_vexil(directory, core=True, **config):
    """Writes a package `vexil` into `directory` and returns `directory`."""
    real = PYTHON_DIR / "vexil" / "core"
    config["real"] = str(sorted(real.glob("_multiarray_umath*.so"))[0])
    package = Path(directory) / "vexil"
    (package / "core").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "core" / "__init__.py").write_text("")
    if core:
        (package / "core" / "_multiarray_umath.py").write_text(f"CONFIG = {config!r}\n" + FAKE_CORE)
    return Path(directory)


# Imports a module and prints how that ended: "imported", or the exception.
IMPORT_REPORT = '''
import sys
try:
    import {module}
except BaseException as error:
    sys.stderr.flush()
    print(type(error).__name__ + ": " + str(error))
else:
    print("imported")
'''


def try_import(module, path=()):
    return run_python(IMPORT_REPORT.format(module=module), path)


