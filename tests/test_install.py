"""What an install leaves behind, under a fresh prefix each time, and the
Debian packages: everything runs without the build tree, the library can be
built against with pkg-config and with CMake, exports its interface alone and
keeps its own calls inside, and the packages are split as the archive splits
them, complete and clean."""

import fnmatch
import functools
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from suite import BUILD, CACHE, ROOT, SANITIZED, dynamic_exports, elf_dynamic, run

FYNDLE_VERSION = re.search(r'FYNDLE_VERSION "(.*)"',
                           (BUILD / "generated/suite_version.h").read_text())[1]
LIBDIR = CACHE["CMAKE_INSTALL_LIBDIR"]
PROGRAMS = sorted(path.name for path in (BUILD / "bin").iterdir())
FYNDLE_PROGRAMS = ["quindle", "strunkel", "tessary"]
SAMPLE_VRK = ROOT / "examples/quindle/sample.vrk"
# The client that debian/tests builds against the installed packages.
CLIENT = ROOT / "debian/tests/client"
EXPORTS = {
    "libfyndle.so.6": ["extend_filename", "fynd_def", "fynd_fclose_trace", "fynd_find_file",
                       "fynd_fopen_trace", "fynd_set_program_name", "fyndle_version_string",
                       "xfopen", "xmalloc"],
    "qdconv": ["check_encoding_conversion_args", "qd_encoding_verifymb",
               "report_invalid_encoding"],
}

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

# A client with an xmalloc of its own, which the library's calls must not
# reach: it counts the calls it gets.
OWN_XMALLOC = r"""
#include <fyndle.h>
#include <stdlib.h>

static int calls;

void *xmalloc(size_t size) {
  ++calls;
  return malloc(size ? size : 1);
}

int main(int argc, char **argv) {
  (void)argc;
  fynd_set_program_name(argv[0], "client");
  free(fynd_find_file("sample", fynd_vrk_format, 1));
  free(fynd_find_file("missing", fynd_vrk_format, 1));
  (void)extend_filename("name", "pool");
  printf("%d\n", calls);
  return 0;
}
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


def runpath(path):
    return elf_dynamic(path)[1]


def library_env(root, libdir):
    """What the programs installed under root need to find the library there:
    nothing where they carry an RPATH; where they do not (the library
    directory is the system's), the library directory."""
    return {} if runpath(root / "bin/quindle") else {"LD_LIBRARY_PATH": str(root / libdir)}


@pytest.fixture(scope="module")
def relinked():
    """The build ready for cmake --install: a program whose installed RPATH
    is not the build tree's is linked again (the target preinstall)."""
    check("cmake", "--build", BUILD, "--target", "preinstall")


@pytest.fixture
def prefix(tmp_path, relinked):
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
    env = clean_env(**library_env(prefix, LIBDIR))
    run_programs(prefix / "bin", tmp_path, env)
    traced = check(prefix / "bin/quindle", env={**env, "LD_TRACE_LOADED_OBJECTS": "1"})
    loaded = re.search(r"libfyndle\.so\.6 => (\S+)", traced)[1]
    assert Path(loaded).resolve() == (prefix / LIBDIR / "libfyndle.so.6").resolve()
    # Only the programs that link the library have a search path: the way
    # from bin/ to it, or none at all where it is the system's.
    way = runpath(prefix / "bin/quindle")
    assert way in (None, f"$ORIGIN/{os.path.relpath(prefix / LIBDIR, prefix / 'bin')}")
    assert {program: runpath(prefix / "bin" / program) for program in PROGRAMS} == \
        {program: way if program in FYNDLE_PROGRAMS else None for program in PROGRAMS}
    pages = sorted(path.name for path in (prefix / "share/man/man1").iterdir())
    assert pages == [f"{program}.1.gz" for program in PROGRAMS]
    assert (prefix / "share/man/man3/fyndle.3.gz").exists()
    assert (prefix / "share/doc/typesuite/LICENSE").read_bytes() == (ROOT / "LICENSE").read_bytes()


def test_library_needs_only_libc(prefix):
    library = prefix / LIBDIR / "libfyndle.so.6"
    needed, _, soname = elf_dynamic(library)
    assert needed == ["libc.so.6"] and soname == "libfyndle.so.6"
    assert (prefix / LIBDIR / "libfyndle.so").resolve() == library.resolve()


@pytest.mark.parametrize("path", [f"{LIBDIR}/libfyndle.so.6", "bin/qdconv"])
def test_exports_only_its_interface(prefix, path):
    if "libstdc++.so.6" in elf_dynamic(prefix / path)[0]:
        pytest.skip("linked with the shared C++ runtime (as for the sanitizers), a program exports "
                    "its copies of the runtime's inline functions, so that one copy is used")
    # Less the C library's variables that copy relocations place in an executable.
    exports = [name for name in dynamic_exports(prefix / path) if "@" not in name]
    assert exports == EXPORTS[Path(path).name]


def test_library_keeps_its_own_calls(prefix, tmp_path):
    (tmp_path / "client.c").write_text(OWN_XMALLOC)
    check(CACHE["CMAKE_C_COMPILER"], "-Wall", "-Wextra", "-Werror", tmp_path / "client.c",
          f"-I{prefix}/include", f"-L{prefix / LIBDIR}", "-lfyndle", "-Wl,--export-dynamic",
          "-o", tmp_path / "client")
    shutil.copy(SAMPLE_VRK, tmp_path)
    calls = check(tmp_path / "client", cwd=tmp_path,
                  env=clean_env(LD_LIBRARY_PATH=str(prefix / LIBDIR)))
    assert calls == "0\n"


@pytest.mark.parametrize("how", ["pkg-config", "cmake"])
def test_program_built_against_the_installed_library(prefix, tmp_path, how):
    work = tmp_path / "client"
    shutil.copytree(CLIENT, work)
    compiler = CACHE["CMAKE_C_COMPILER"]
    if how == "pkg-config":
        env = clean_env(PKG_CONFIG_PATH=str(prefix / LIBDIR / "pkgconfig"))
        # The file names the configured prefix; the install is elsewhere.
        assert check("pkg-config", "--variable=prefix", "fyndle", env=env).strip() == \
            CACHE["CMAKE_INSTALL_PREFIX"]
        assert check("pkg-config", "--modversion", "fyndle", env=env).strip() == FYNDLE_VERSION
        flags = check("pkg-config", f"--define-variable=prefix={prefix}", "--cflags", "--libs",
                      "fyndle", env=env).split()
        check(compiler, "-std=c99", "-pedantic-errors", "-Wall", "-Wextra", "-Werror",
              work / "client.c", *flags, "-o", work / "client")
    else:
        check("cmake", "-S", work, "-B", work / "build", f"-DCMAKE_C_COMPILER={compiler}",
              f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_C_FLAGS=-Werror", env=clean_env())
        check("cmake", "--build", work / "build", env=clean_env())
        (work / "build/client").rename(work / "client")
    vrk_dir = tmp_path / "vrk"
    vrk_dir.mkdir()
    shutil.copy(SAMPLE_VRK, vrk_dir)
    found = check(work / "client", cwd=tmp_path,
                  env=clean_env(LD_LIBRARY_PATH=str(prefix / LIBDIR),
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
    python_modules_work(prefix / CACHE["SUITE_PYTHON_INSTALL_DIR"], tmp_path)


# The Debian packages, built once from the sources by dpkg-buildpackage.

# What each package holds besides usr/share/doc/<package>/ (fnmatch
# patterns; MA is the multiarch directory).
SPLIT = {
    "typesuite": [f"usr/bin/{program}" for program in PROGRAMS if program != "qdconv"]
                 + [f"usr/share/man/man1/{program}.1.gz" for program in PROGRAMS
                    if program != "qdconv"],
    "libfyndle6": ["usr/lib/MA/libfyndle.so.6", f"usr/lib/MA/libfyndle.so.{FYNDLE_VERSION}",
                   "usr/share/fyndle/vrk/", "usr/share/lintian/overrides/libfyndle6"],
    "libfyndle-dev": ["usr/include/fyndle.h", "usr/share/man/man3/fyndle.3.gz", "usr/lib/MA/libfyndle.so",
                      "usr/lib/MA/pkgconfig/fyndle.pc", "usr/lib/MA/cmake/fyndle/*.cmake"],
    "qdconv": ["usr/bin/qdconv", "usr/lib/qdserver/kanjelle.so", "usr/share/man/man1/qdconv.1.gz"],
    "python3-vexil": ["usr/lib/python3/dist-packages/vexil/__init__.py",
                      "usr/lib/python3/dist-packages/vexil/core/__init__.py",
                      "usr/lib/python3/dist-packages/vexil/core/_multiarray_umath.cpython-*.so"],
    "python3-arraytests": ["usr/lib/python3/dist-packages/_plexor.cpython-*.so",
                           "usr/lib/python3/dist-packages/_ventrel.cpython-*.so"],
}
AUTOPKGTESTS = re.findall(r"^Tests: (.*)$", (ROOT / "debian/tests/control").read_text(), re.M)


def packages_not_buildable():
    """Why the packages are not built in this run, or None."""
    if os.environ.get("SUITE_PACKAGE_BUILD"):
        return "this is the packages' own build"
    if SANITIZED or "clang" in Path(CACHE["CMAKE_CXX_COMPILER"]).name:
        return "the packages do not depend on the build under test: the release build's run builds them"
    if shutil.which("dpkg-buildpackage") is None:
        return "dpkg-buildpackage (dpkg-dev) is not installed"
    unmet = subprocess.run(["dpkg-checkbuilddeps"], cwd=ROOT, capture_output=True, text=True)
    return unmet.stderr.strip() if unmet.returncode else None


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """The .deb files by package name: those in $SUITE_PACKAGES, where a
    build of this tree left them (CI's make package), else built here from
    the tree as it is, running no tests, which are this run."""
    reason = packages_not_buildable()
    if reason:
        pytest.skip(reason)
    built = os.environ.get("SUITE_PACKAGES")
    debs = Path(built) if built else tmp_path_factory.mktemp("packages") / "debs"
    if not built:
        done = subprocess.run([ROOT / ".ci/package", debs, debs.parent / "work"],
                              capture_output=True, text=True,
                              env=clean_env(DEB_BUILD_OPTIONS="nocheck"))
        assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return {deb.name.split("_")[0]: deb for deb in debs.glob("*.deb")}


@pytest.fixture(scope="module")
def package_root(packages, tmp_path_factory):
    """Every package unpacked into one scratch root, with the vrk sample in
    the library's default directory."""
    root = tmp_path_factory.mktemp("root")
    for deb in packages.values():
        check("dpkg-deb", "-x", deb, root)
    shutil.copy(SAMPLE_VRK, root / "usr/share/fyndle/vrk")
    return root


@functools.cache
def multiarch():
    return check("dpkg-architecture", "-qDEB_HOST_MULTIARCH").strip()


def test_package_split(packages):
    assert sorted(packages) == sorted(SPLIT)
    for name, deb in packages.items():
        listed = [line.split()[5] for line in check("dpkg-deb", "-c", deb).splitlines()]
        files = [path.removeprefix("./") for path in listed
                 if not path.endswith("/") or path.endswith("/vrk/")]
        patterns = [pattern.replace("MA", multiarch()) for pattern in SPLIT[name]]
        patterns += [f"usr/share/doc/{name}/copyright", f"usr/share/doc/{name}/changelog.gz"]
        for path in files:
            assert any(fnmatch.fnmatch(path, pattern) for pattern in patterns), (name, path)
        for pattern in patterns:
            assert fnmatch.filter(files, pattern), (name, pattern)


def test_package_fields(packages):
    # The library's packages carry its own version, the others the suite's.
    suite_version = check("dpkg-parsechangelog", "-l", ROOT / "debian/changelog",
                          "-S", "Version").strip()
    versions = {name: FYNDLE_VERSION if "fyndle" in name else suite_version for name in SPLIT}
    fields = {}
    for name, deb in packages.items():
        fields[name] = dict(re.findall(r"^ ([\w-]+): (.*)$", check("dpkg-deb", "-I", deb), re.M))
        assert fields[name]["Version"] == versions[name]
        assert re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields[name]["Maintainer"])
        assert len(check("dpkg-deb", "-f", deb, "Description").splitlines()) > 2
    depends = {name: field.get("Depends", "").split(", ") for name, field in fields.items()}
    assert f"libfyndle6 (>= {FYNDLE_VERSION})" in depends["typesuite"]
    assert f"libfyndle6 (= {FYNDLE_VERSION})" in depends["libfyndle-dev"]
    assert f"python3-vexil (= {suite_version})" in depends["python3-arraytests"]
    major, minor = check("/usr/bin/python3", "-c", "import sys; print(*sys.version_info[:2])").split()
    for name in ("python3-vexil", "python3-arraytests"):
        assert f"python3 (<< {major}.{int(minor) + 1})" in depends[name]
    assert all(any(depend.startswith("libc6 ") for depend in depends[name])
               for name in SPLIT if name != "libfyndle-dev")
    for name in ("libfyndle6", "libfyndle-dev"):
        assert fields[name]["Multi-Arch"] == "same"


def test_library_package_control_files(packages, tmp_path):
    check("dpkg-deb", "-e", packages["libfyndle6"], tmp_path)
    assert (tmp_path / "shlibs").read_text() == f"libfyndle 6 libfyndle6 (>= {FYNDLE_VERSION})\n"
    symbols = (tmp_path / "symbols").read_text().splitlines()
    assert symbols[0] == "libfyndle.so.6 libfyndle6 #MINVER#"
    assert sorted(line.split()[0] for line in symbols if line.startswith(" ")) == \
        [f"{name}@Base" for name in EXPORTS["libfyndle.so.6"]]
    # ldconfig runs through dpkg's trigger, not through maintainer scripts.
    assert "activate-noawait ldconfig" in (tmp_path / "triggers").read_text()
    assert not (tmp_path / "postinst").exists() and not (tmp_path / "postrm").exists()


def test_package_contents_run(package_root, tmp_path):
    usr = package_root / "usr"
    for program in PROGRAMS:
        assert runpath(usr / "bin" / program) is None
    env = clean_env(LD_LIBRARY_PATH=str(usr / "lib" / multiarch()))
    run_programs(usr / "bin", tmp_path, env)
    python_modules_work(usr / "lib/python3/dist-packages", tmp_path)


# The search path of a system without local installs, as autopkgtest's.
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


@pytest.fixture(scope="module")
def usr_overlay(package_root):
    """The command prefix that runs a command in a mount namespace of its
    own, where the packages' files lie over /usr: as if installed, and
    reached through /lib as well (a link to usr/lib)."""
    command = ["unshare", "--mount", "sh", "-c",
               'mount -t overlay overlay -o "lowerdir=$0/usr:/usr" /usr && exec "$@"', package_root]
    if subprocess.run([*command, "true"], capture_output=True).returncode:
        pytest.skip("no overlay over /usr in a mount namespace of its own (needs root)")
    return command


@pytest.mark.parametrize("test", AUTOPKGTESTS)
def test_autopkgtest_in_usr_overlay(usr_overlay, tmp_path, test):
    done = subprocess.run([*usr_overlay, f"debian/tests/{test}"], cwd=ROOT, capture_output=True,
                          text=True, env=clean_env(AUTOPKGTEST_TMP=str(tmp_path), PATH=SYSTEM_PATH))
    assert (done.returncode, done.stderr) == (0, "")


def test_library_finds_its_configured_directory_through_lib(usr_overlay, tmp_path):
    # Loaded as /lib/<multiarch>/libfyndle.so.6, the library still takes the
    # configured /usr/share/fyndle/vrk, where package_root put the sample.
    env = clean_env(PATH=SYSTEM_PATH, LD_LIBRARY_PATH=f"/lib/{multiarch()}")
    traced = check(*usr_overlay, "ldd", "/usr/bin/quindle", cwd=tmp_path, env=env)
    assert f"=> /lib/{multiarch()}/libfyndle.so.6 " in traced
    dump = check(*usr_overlay, "quindle", "sample", cwd=tmp_path, env=env)
    assert dump == check(*usr_overlay, "quindle", SAMPLE_VRK, cwd=tmp_path, env=env) != ""


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian is not installed")
def test_lintian_reports_nothing(packages):
    done = subprocess.run(["lintian", "--no-cfg", "--pedantic", "-I", "-E", *packages.values()],
                          capture_output=True, text=True)
    assert done.stdout.splitlines() == []
