"""Shared helpers for the end-to-end tests: where the build is, and how to
run a built program and capture what it does."""

import os
import re
import subprocess
from pathlib import Path
from typing import NamedTuple

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SUITE_BUILD", ROOT / "build"))
BIN = BUILD / "bin"
LIB = BUILD / "lib"
KANJELLE = LIB / "qdserver" / "kanjelle.so"
PYTHON_DIR = BUILD / "python"
# The build under test is the sanitizer build (set by its ctest entries).
SANITIZED = os.environ.get("SUITE_SANITIZED") == "1"


def elf_dynamic(path):
    """What an ELF file's dynamic section names: (the libraries it needs, in
    order; its run path or None; its soname or None)."""
    dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True,
                             check=True).stdout
    def tagged(tag):
        found = re.search(r"\((?:%s)\).*\[(.*)\]" % tag, dynamic)
        return found and found[1]
    return re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic), tagged("RUNPATH|RPATH"), tagged("SONAME")


def dynamic_exports(path):
    """The names an ELF file defines in its dynamic symbol table, sorted."""
    return sorted(subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True,
                                 text=True, check=True).stdout.split()[2::3])


# The settings of the build under test, by name.
CACHE = dict(re.findall(r"^(\w+):\w+=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.M))


def build_probe(directory, source, *options):
    """Compiles `source`, a program that includes a tool's own source to
    call its functions in-process, with the build's C++ compiler and
    lib/util, into `directory`/probe; returns its path."""
    (directory / "probe.cpp").write_text(source)
    subprocess.run([CACHE["CMAKE_CXX_COMPILER"], "-std=c++20", f"-I{ROOT}", "probe.cpp",
                    *sorted((ROOT / "lib/util").glob("*.cpp")), *options, "-o", "probe"],
                   cwd=directory, check=True)
    return directory / "probe"


class Result(NamedTuple):
    out: bytes
    err: bytes
    status: int


def run(program, *args, stdin=b"", cwd=None, env=None, argv0=None, timeout=60):
    """Runs build/bin/<program> with the given arguments and standard input.

    `env` entries are added to (or, with value None, removed from) the
    current environment. `argv0` replaces the program's argv[0]."""
    path = program if os.sep in str(program) else BIN / program
    environment = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            environment.pop(key, None)
        else:
            environment[key] = value
    argv = [str(argv0 if argv0 is not None else path), *map(os.fsdecode, args)]
    done = subprocess.run(argv, executable=str(path), input=stdin, cwd=cwd,
                          env=environment, capture_output=True, timeout=timeout)
    return Result(done.stdout, done.stderr, done.returncode)
