"""ostrel: argument handling, the mode parser, stat and the result."""

import os
import stat
import subprocess

import pytest

from suite import BIN, run

PROGRAM = str(BIN / "ostrel")


def need_two(name):
    return (b"%s: Need exactly two arguments.\nTry `%s --help' for more information.\n"
            % (name, name))


def file_with_mode(tmp_path, mode, name="f"):
    path = tmp_path / name
    path.write_bytes(b"")
    os.chmod(path, mode)
    return path


# --- the result ---------------------------------------------------------------

@pytest.mark.parametrize("file_mode, mode, printed", [
    (0o644, "=", b"644"),
    (0o644, "+", b"644"),
    (0o644, "-", b"644"),
    (0o755, "u+s", b"4755"),
    (0o755, "g+s", b"2755"),
    (0o755, "o+s", b"755"),
    (0o755, "+t", b"1755"),
    (0o755, "o+t", b"1755"),
    (0o755, "a+t", b"1755"),
    (0o755, "u+t", b"755"),
    (0o755, "g+t", b"755"),
    (0o664, "go-w,a+x", b"755"),
    (0o755, "u-x,u+x", b"655"),
    (0o755, "u+x,u-x", b"655"),
    (0o755, "u=r", b"755"),
    (0o000, "+rwx", b"777"),
    (0o000, "ugo+rwxst", b"7777"),
    (0o000, "uuug+r", b"440"),
    (0o000, "ua+w", b"222"),
    (0o000, "+s", b"6000"),
    (0o000, "u+xxrr", b"500"),
    (0o777, "a-rwx", b"0"),
    (0o777, "o-r,g-w,u-x", b"653"),
    (0o644, "u+r,g=,o+w", b"646"),
    # set-user-id, set-group-id and sticky bits of the file appear
    (0o4755, "=", b"4755"),
    (0o2750, "=", b"2750"),
    (0o1777, "=", b"1777"),
    (0o7000, "=", b"7000"),
    (0o6755, "u-s", b"2755"),
    (0o6755, "g-s", b"4755"),
    (0o1777, "o-t", b"777"),
    (0o7777, "-st", b"777"),
    (0o7777, "a-x", b"7666"),
])
def test_result(tmp_path, file_mode, mode, printed):
    path = file_with_mode(tmp_path, file_mode)
    assert run("ostrel", mode, path) == (printed + b"\n", b"", 0)


def test_directory_shows_no_file_type_bits(tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    os.chmod(d, 0o1755)
    assert run("ostrel", "=", d) == (b"1755\n", b"", 0)


def test_symbolic_link_is_followed(tmp_path):
    target = file_with_mode(tmp_path, 0o600)
    (tmp_path / "link").symlink_to(target)
    assert run("ostrel", "g+r", tmp_path / "link") == (b"640\n", b"", 0)


def test_nothing_on_disk_changes(tmp_path):
    path = file_with_mode(tmp_path, 0o640)
    os.utime(path, (1_000_000, 1_000_000))
    before = os.stat(path)
    assert run("ostrel", "a+rwxst", path).out == b"7777\n"
    after = os.stat(path)
    assert stat.S_IMODE(after.st_mode) == 0o640
    assert (after.st_mtime_ns, after.st_ctime_ns) == (before.st_mtime_ns, before.st_ctime_ns)


# --- invalid modes ----------------------------------------------------------------

@pytest.mark.parametrize("mode, message", [
    ("", b"Invalid mode\n"),
    ("u", b"Invalid mode\n"),
    ("ugoa", b"Invalid mode\n"),
    ("u+x,", b"Invalid mode\n"),       # trailing comma: an empty clause
    (",u+x", b"Invalid mode\n"),
    ("u+x,,g+x", b"Invalid mode\n"),
    ("ux+r", b"Invalid mode\n"),       # x stands where the operator goes
    ("r", b"Invalid mode\n"),
    ("u*r", b"Invalid mode\n"),
    ("U+r", b"Invalid mode\n"),
    ("u+rq", b"Invalid mode.\n"),
    ("u+r+w", b"Invalid mode.\n"),
    ("a+X", b"Invalid mode.\n"),
    ("u+u", b"Invalid mode.\n"),
    ("u+v", b"Invalid mode.\n"),
    ("u=g", b"Invalid mode.\n"),
    ("u+r g+w", b"Invalid mode.\n"),
    ("u+r,g+w.", b"Invalid mode.\n"),
])
def test_invalid_mode_before_the_file_is_looked_at(tmp_path, mode, message):
    result = run("ostrel", mode, tmp_path / "missing", argv0="./bin/../os-trel")
    assert result == (b"", b"./bin/../os-trel: " + message, 1)


# --- arguments -------------------------------------------------------------------

@pytest.mark.parametrize("args", [[], ["u+x"], ["--helpx"], ["-help"], ["u+x", "f", "g"],
                                  ["--", "u+x", "f"]])
def test_needs_exactly_two_arguments(args):
    result = run("ostrel", *args, argv0="some/dir/ostrel")
    assert result == (b"", need_two(b"some/dir/ostrel"), 1)


HELP = (b"Usage: %s MODE FILE\n"
        b"  Print octal permissions of FILE as modified by MODE on standard output.\n"
        b"  MODE is a subset of the symbolic permissions accepted by chmod.\n"
        b"  Use MODE = to obtain the unchanged permissions.\n"
        b"\n"
        b"--help      display this help and exit\n"
        b"--version   output version information and exit\n"
        b"\n")


@pytest.mark.parametrize("extra", [[], ["x"], ["u+x", "f", "more"], ["--version"]])
def test_help(extra):
    result = run("ostrel", "--help", *extra, argv0="./ostrel")
    assert result.out.startswith(HELP % b"./ostrel")
    last = result.out[len(HELP % b"./ostrel"):]
    assert last.startswith(b"Email bug reports to ") and last.endswith(b".\n")
    assert last.count(b"\n") == 1
    assert result.err == b"" and result.status == 0


@pytest.mark.parametrize("extra", [[], ["x"], ["--help"], ["a", "b", "c"]])
def test_version(extra):
    result = run("ostrel", "--version", *extra, argv0="/usr/local/bin/ostrel")
    lines = result.out.split(b"\n")
    assert lines[:2] == [b"/usr/local/bin/ostrel (fyndle version 6.3.1)",
                         b"Copyright 2026 The typesuite authors."]
    assert lines[-2:] == [b"Primary author of ostrel: The typesuite authors.", b""]
    assert result.err == b"" and result.status == 0


def test_help_is_judged_only_as_first_argument(tmp_path):
    result = run("ostrel", "u+x", "--help", cwd=tmp_path, argv0="ostrel")
    assert result == (b"", b"ostrel: --help: No such file or directory\n", 1)


# --- stat failures ---------------------------------------------------------------

@pytest.mark.parametrize("name, reason", [
    ("missing", b"No such file or directory"),
    ("f/below", b"Not a directory"),
    ("dangling", b"No such file or directory"),
])
def test_stat_failure(tmp_path, name, reason):
    file_with_mode(tmp_path, 0o644)
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    result = run("ostrel", "u+x", name, cwd=tmp_path, argv0="/x/ostrel")
    assert result == (b"", b"/x/ostrel: %s: %s\n" % (name.encode(), reason), 1)


def test_empty_file_name_as_perror_writes_it(tmp_path):
    # perror writes no name and no colon for an empty string
    result = run("ostrel", "=", "", cwd=tmp_path, argv0="ostrel")
    assert result == (b"", b"ostrel: No such file or directory\n", 1)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("args", [["u+x", "."], ["--help"], ["--version"]])
def test_write_error_is_a_failure(args):
    with open("/dev/full", "wb") as full:
        done = subprocess.run([PROGRAM, *args], stdout=full, stderr=subprocess.PIPE)
    assert done.returncode == 1
    assert done.stderr == b"%s: write error: No space left on device\n" % PROGRAM.encode()
