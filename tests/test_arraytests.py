"""The import sequence that _plexor and _ventrel share, exercised through
fake vexil packages whose capsule tables hold chosen entries, and the
modules' dynamic symbols."""

import pytest

from gen_arraytests import IMPORT_REPORT, make_fake_vexil, module_path, run_python
from suite import dynamic_exports, elf_dynamic

MODULES = ["_plexor", "_ventrel"]
ARRAY_STAGE = "ImportError: vexil.core.multiarray failed to import"
UFUNC_STAGE = "ImportError: vexil.core.umath failed to import"

# Imports the module with the fake first on sys.path; prints how the import
# ended, then whether the references the sequence touched are back where
# they were.
REPORT = '''
import sys
try:
    import vexil.core._multiarray_umath as core
except ImportError:
    core = None

def counts():
    if core is None:
        return []
    tables = [value for key, value in sorted(vars(core).items())
              if key in ("_ARRAY_API", "_UFUNC_API")]
    return [sys.getrefcount(core)] + [sys.getrefcount(value) for value in tables]

before = counts()
''' + IMPORT_REPORT + '''
print("references kept" if counts() == before else "references changed")
'''

ABI = "RuntimeError: module compiled against ABI version 0x1000009 but this version of vexil is "

CASES = {
    "abi above": ({"array": {0: 0x100000A}}, ABI + "0x100000a", ARRAY_STAGE),
    "abi below": ({"array": {0: 0x1000008}}, ABI + "0x1000008", ARRAY_STAGE),
    "abi zero": ({"array": {0: 0}}, ABI + "0x0", ARRAY_STAGE),
    "abi checked first": ({"array": {0: 0x2000000, 211: 12, 210: 0}}, ABI + "0x2000000",
                          ARRAY_STAGE),
    "api 12": ({"array": {211: 12}},
               "RuntimeError: module compiled against API version 0xd but this version of vexil "
               "is 0xc", ARRAY_STAGE),
    "api before byte order": ({"array": {211: 0, 210: 2}},
                              "RuntimeError: module compiled against API version 0xd but this "
                              "version of vexil is 0x0", ARRAY_STAGE),
    "api 13": ({"array": {211: 13}}, None, "imported"),
    "api 14": ({"array": {211: 14}}, None, "imported"),
    "tables as they are": ({}, None, "imported"),
    "byte order unknown": ({"array": {210: 0}},
                           "RuntimeError: FATAL: module compiled as unknown endian", ARRAY_STAGE),
    "byte order other": ({"array": {210: 2}},
                         "RuntimeError: FATAL: module compiled as little endian, but detected "
                         "different endianness at runtime", ARRAY_STAGE),
    "array table missing": ({"array_attr": "missing"}, "AttributeError: _ARRAY_API not found",
                            ARRAY_STAGE),
    "array table not a capsule": ({"array_attr": "object"},
                                  "RuntimeError: _ARRAY_API is not PyCapsule object", ARRAY_STAGE),
    "array table null": ({"array_attr": "named"}, "RuntimeError: _ARRAY_API is NULL pointer",
                         ARRAY_STAGE),
    "ufunc table missing": ({"ufunc_attr": "missing"}, "AttributeError: _UFUNC_API not found",
                            UFUNC_STAGE),
    "ufunc table not a capsule": ({"ufunc_attr": "object"},
                                  "RuntimeError: _UFUNC_API is not PyCapsule object", UFUNC_STAGE),
    "ufunc table null": ({"ufunc_attr": "named"}, "RuntimeError: _UFUNC_API is NULL pointer",
                         UFUNC_STAGE),
    "second import fails": ({"drop_after_array": True},
                            "ImportError: vexil.core._multiarray_umath failed to import",
                            UFUNC_STAGE),
    # An empty slot is refused rather than called.
    "version slot empty": ({"array": {0: None}}, "RuntimeError: _ARRAY_API slot 0 is NULL pointer",
                           ARRAY_STAGE),
    "byte order slot empty": ({"array": {210: None}},
                              "RuntimeError: _ARRAY_API slot 210 is NULL pointer", ARRAY_STAGE),
}


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("case", CASES)
def test_import_sequence(tmp_path, module, case):
    config, cause, ending = CASES[case]
    fake = make_fake_vexil(tmp_path, **config)
    done = run_python(REPORT.format(module=module), [fake])
    assert done.status == 0, done.err.decode()
    ending_line, references = done.out.decode().splitlines()
    assert ending_line == ending
    assert done.err.decode() == (cause + "\n" if cause else "")
    if not config.get("drop_after_array"):  # that fake itself leaves sys.modules
        assert references == "references kept"


@pytest.mark.parametrize("module", MODULES)
def test_core_module_missing(tmp_path, module):
    fake = make_fake_vexil(tmp_path, core=False)
    done = run_python(REPORT.format(module=module), [fake])
    assert done.out.decode().splitlines()[0] == ARRAY_STAGE
    assert done.err.decode().splitlines()[-1] == \
        "ModuleNotFoundError: No module named 'vexil.core._multiarray_umath'"


# Failures after the sequence: the library's error is what the import raises,
# and nothing the library did not make is touched.
LATER_FAILURES = [
    ("_plexor", {"ufunc": {1: "PyErr_NoMemory"}}, "MemoryError: "),
    ("_plexor", {"array": {174: "PyErr_BadArgument"}},
     "TypeError: bad argument type for built-in operation"),
    ("_plexor", {"ufunc": {41: "PyObject_DelItem"}},
     "TypeError: 'vexil.ufunc' object does not support item deletion"),
    ("_plexor", {"ufunc": {41: None}}, "RuntimeError: _UFUNC_API slot 41 is NULL pointer"),
    ("_plexor", {"array": {174: None}}, "RuntimeError: _ARRAY_API slot 174 is NULL pointer"),
    ("_ventrel", {"ufunc": {1: "PyErr_NoMemory"}}, "MemoryError: "),
    ("_ventrel", {"ufunc": {1: None}}, "RuntimeError: _UFUNC_API slot 1 is NULL pointer"),
]


@pytest.mark.parametrize("module, config, ending", LATER_FAILURES)
def test_library_failures_after_import(tmp_path, module, config, ending):
    fake = make_fake_vexil(tmp_path, **config)
    done = run_python(REPORT.format(module=module), [fake])
    assert done.status == 0, done.err.decode()
    assert done.out.decode().splitlines() == [ending, "references kept"]
    assert done.err == b""


@pytest.mark.parametrize("module, exports", [
    ("_plexor", {"PyInit__plexor"}),
    ("_ventrel", {"PyInit__ventrel", "funcs"}),
])
def test_dynamic_symbols(module, exports):
    assert set(dynamic_exports(module_path(module))) == exports
    # The C API comes from the interpreter; no C++ runtime: the C library is
    # the only library named.
    assert set(elf_dynamic(module_path(module))[0]) == {"libc.so.6"}


@pytest.mark.parametrize("module", MODULES)
def test_api_version_matches_interpreter(module):
    # A module built for another C API version draws a RuntimeWarning.
    done = run_python(f"import warnings\nwarnings.simplefilter('error')\nimport {module}\n")
    assert (done.status, done.err) == (0, b"")
