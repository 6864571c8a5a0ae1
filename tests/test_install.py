"""What an install leaves behind, under a fresh prefix each time, and the
Debian package: everything runs without the build tree, the library can be
built against with pkg-config and with CMake, and the package is complete."""

import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

from suite import BUILD, ROOT, run

CACHE = dict(re.findall(r"^(\w+):\w+=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.M))
FYNDLE_VERSION = re.search(r'FYNDLE_VERSION "(.*)"',
                           (BUILD / "generated/suite_version.h").read_text())[1]
PROGRAMS = sorted(path.name for path in (BUILD / "bin").iterdir())
SAMPLE_VRK = ROOT / "examples/quindle/sample.vrk"
EXPORTED = ["extend_filename", "fynd_def", "fynd_fclose_trace", "fynd_find_file",
            "fynd_fopen_trace", "fynd_set_program_name", "fyndle_version_string",
            "xfopen", "xmalloc"]

# A run of each program that ends with status 0: its version where it has
# one, otherwise an input of its own kind. quindle finds its file in the
# library's default directory, qdconv its module in ../lib/qdserver.
RUNS = {
    "strunkel": (["-version"], b""),
    "quindle": (["sample"], b""),
    "tessary": ([ROOT / "examples/fonttools/sample.pfb", "out.pfa"], b""),
    "scalet": (["10"], b""),
    "qdconv": (["-f", "Shift_JIS-2004", "-t", "EUC-JIS-2004"], b"plain\n"),
}

PROBE = r"""
#include <fyndle.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  (void)argc;
  fynd_set_program_name(argv[0], "probe");
  char *path = fynd_find_file("sample", fynd_vrk_format, 1);
  if (path == NULL) return 1;
  fynd_fclose_trace(xfopen(path, "rb"));
  printf("%s %s\n", path, fyndle_version_string);
  free(path);
  return 0;
}
"""

PROBE_PROJECT = """
cmake_minimum_required(VERSION 3.25)
project(probe C)
find_package(fyndle 6 CONFIG REQUIRED)
add_executable(probe probe.c)
target_link_libraries(probe PRIVATE fyndle::fyndle)
"""


def clean_env(**extra):
    """The environment without any path into the build."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("SUITE_BUILD", "LD_LIBRARY_PATH", "PYTHONPATH", "VRKINPUTS")}
    env.update(extra)
    return env


def check(*argv, **kwargs):
    return subprocess.run([str(arg) for arg in argv], check=True, capture_output=True,
                          text=True, **kwargs).stdout


@pytest.fixture
def prefix(tmp_path):
    """A fresh install, with the vrk sample in the library's default directory."""
    root = tmp_path / "prefix"
    check("cmake", "--install", BUILD, "--prefix", root)
    shutil.copy(SAMPLE_VRK, root / "share/fyndle/vrk")
    return root


def run_programs(bin_dir, work_dir, env):
    for program in PROGRAMS:
        args, stdin = RUNS.get(program, (["--version"], b""))
        result = run(bin_dir / program, *args, stdin=stdin, cwd=work_dir, env=env)
        assert result.status == 0, (program, result)
        if program == "qdconv":
            assert result.out == b"plain\n"


def test_programs_run_from_the_prefix(prefix, tmp_path):
    run_programs(prefix / "bin", tmp_path, clean_env())
    traced = check(prefix / "bin/quindle", env=clean_env(LD_TRACE_LOADED_OBJECTS="1"))
    loaded = re.search(r"libfyndle\.so\.6 => (\S+)", traced)[1]
    assert Path(loaded).resolve() == (prefix / "lib/libfyndle.so.6").resolve()
    pages = sorted(path.name for path in (prefix / "share/man/man1").iterdir())
    assert pages == [f"{program}.1.gz" for program in PROGRAMS]


def test_library_needs_only_libc_and_exports_its_interface(prefix):
    library = prefix / "lib/libfyndle.so.6"
    dynamic = check("readelf", "-d", library)
    assert re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic) == ["libc.so.6"]
    assert "Library soname: [libfyndle.so.6]" in dynamic
    assert (prefix / "lib/libfyndle.so").resolve() == library.resolve()
    symbols = check("nm", "-D", "--defined-only", library).split()[2::3]
    assert sorted(symbols) == EXPORTED


@pytest.mark.parametrize("how", ["pkg-config", "cmake"])
def test_program_built_against_the_installed_library(prefix, tmp_path, how):
    work = tmp_path / "probe"
    work.mkdir()
    (work / "probe.c").write_text(PROBE)
    compiler = CACHE["CMAKE_C_COMPILER"]
    if how == "pkg-config":
        env = clean_env(PKG_CONFIG_PATH=str(prefix / "lib/pkgconfig"))
        assert check("pkg-config", "--modversion", "fyndle", env=env).strip() == FYNDLE_VERSION
        flags = check("pkg-config", "--cflags", "--libs", "fyndle", env=env).split()
        check(compiler, "-std=c99", "-pedantic-errors", "-Wall", "-Wextra", "-Werror",
              work / "probe.c", *flags, "-o", work / "probe")
    else:
        (work / "CMakeLists.txt").write_text(PROBE_PROJECT)
        check("cmake", "-S", work, "-B", work / "build", f"-DCMAKE_C_COMPILER={compiler}",
              f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_C_FLAGS=-Werror", env=clean_env())
        check("cmake", "--build", work / "build", env=clean_env())
        (work / "build/probe").rename(work / "probe")
    vrk_dir = tmp_path / "vrk"
    vrk_dir.mkdir()
    shutil.copy(SAMPLE_VRK, vrk_dir)
    found = check(work / "probe", cwd=tmp_path,
                  env=clean_env(LD_LIBRARY_PATH=str(prefix / "lib"),
                                VRKINPUTS=f"/nonexistent:{vrk_dir}"))
    assert found == f"{vrk_dir}/sample.vrk fyndle version {FYNDLE_VERSION}\n"


def python_modules_work(site_dir, tmp_path):
    script = """
import _plexor, _ventrel, vexil
for module in (_plexor, _ventrel, vexil):
    print(module.__file__)
T = [("f0", "u8"), ("f1", "u8"), ("f2", "u8")]
a = vexil.array([(1, 2, 3), (2**64 - 1, 0, 7)], dtype=T)
print(_plexor.add_triplet(a, a).tolist())
"""
    out = check("/usr/bin/python3", "-c", script, cwd=tmp_path,
                env=clean_env(PYTHONPATH=str(site_dir)))
    *files, sums = out.splitlines()
    assert all(file.startswith(f"{site_dir}/") for file in files)
    assert sums == f"[(2, 4, 6), ({2**64 - 2}, 0, 14)]"


def test_python_modules_import_from_the_site_directory(prefix, tmp_path):
    [plexor] = prefix.glob("lib/**/_plexor.*.so")
    python_modules_work(plexor.parent, tmp_path)


# The package, built once: an install under /usr.

@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if shutil.which("dpkg-deb") is None or shutil.which("dpkg-shlibdeps") is None:
        pytest.skip("dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed to build the package")
    out = tmp_path_factory.mktemp("package")
    check("cpack", "--config", BUILD / "CPackConfig.cmake", "-B", out)
    debs = list(out.glob("*.deb"))
    assert [deb.name for deb in debs] == [f"typesuite_{CACHE['CMAKE_PROJECT_VERSION']}_amd64.deb"]
    return debs[0]


def test_package_fields(package):
    fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", check("dpkg-deb", "-I", package), re.M))
    assert fields["Package"] == "typesuite"
    assert fields["Version"] == CACHE["CMAKE_PROJECT_VERSION"]
    assert fields["Architecture"] == "amd64"
    assert re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields["Maintainer"])
    assert fields["Section"] and fields["Description"]
    depends = fields["Depends"].split(", ")
    major, minor = check("/usr/bin/python3", "-c", "import sys; print(*sys.version_info[:2])").split()
    assert f"python3 (>= {major}.{minor})" in depends
    assert f"python3 (<< {major}.{int(minor) + 1})" in depends
    assert any(depend.startswith("libc6 ") for depend in depends)
    long_description = check("dpkg-deb", "-f", package, "Description").splitlines()[1:]
    assert len(long_description) > 2


def test_package_contents_run(package, tmp_path):
    root = tmp_path / "root"
    check("dpkg-deb", "-x", package, root)
    usr = root / "usr"
    [library] = usr.glob("lib/*-linux-gnu/libfyndle.so.6")
    for program in PROGRAMS:
        assert not re.search(r"\((RUN)?PATH\)", check("readelf", "-d", usr / "bin" / program))
        assert (usr / f"share/man/man1/{program}.1.gz").exists()
    for doc in ("copyright", "changelog.gz"):
        assert (usr / "share/doc/typesuite" / doc).exists()
    shutil.copy(SAMPLE_VRK, usr / "share/fyndle/vrk")
    run_programs(usr / "bin", tmp_path, clean_env(LD_LIBRARY_PATH=str(library.parent)))
    python_modules_work(usr / "lib/python3/dist-packages", tmp_path)


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian is not installed")
def test_lintian_reports_no_error(package):
    done = subprocess.run(["lintian", "--no-cfg", str(package)], capture_output=True, text=True)
    errors = [line for line in done.stdout.splitlines() if line.startswith("E:")]
    assert errors == []
