"""How the programs start: the loader finds their libraries in the system and
in the build's lib/ alone, never in the current directory, and none of them
loads the shared C++ runtime."""

import pytest

from suite import BIN, elf_dynamic, run

PROGRAMS = sorted(path.name for path in BIN.iterdir())


@pytest.mark.parametrize("program", PROGRAMS)
def test_libraries_in_the_current_directory_are_not_loaded(program, tmp_path):
    # An empty entry in a search path is the current directory: a file there
    # named like a library the program needs would be loaded, or, as these,
    # stop it from starting.
    for name in ("libc.so.6", "libm.so.6", "libfyndle.so.6", "libstdc++.so.6"):
        (tmp_path / name).write_bytes(b"not a library\n")
    result = run((BIN / program).resolve(), cwd=tmp_path)
    assert b"error while loading shared libraries" not in result.err
    assert result.status != 127


@pytest.mark.parametrize("program", PROGRAMS)
def test_no_program_loads_the_cpp_runtime(program):
    needed = set(elf_dynamic(BIN / program)[0])
    if any(name.startswith("libasan") for name in needed):
        pytest.skip("the sanitizer runtime needs the shared C++ runtime")
    assert not needed & {"libstdc++.so.6", "libgcc_s.so.1"}
