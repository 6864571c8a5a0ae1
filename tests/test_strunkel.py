"""strunkel: command line, the 256 single-character strings, pool listing."""

import pytest

from suite import run

SUGGEST = b"Try `strunkel --help' for more information.\n"


def pool(tmp_path, content, name="p.pool"):
    (tmp_path / name).write_bytes(content)
    return tmp_path / name


def listing(tmp_path, content):
    """Runs strunkel on a pool file; returns the lines after the first 256."""
    result = run("strunkel", pool(tmp_path, content))
    lines = result.out.split(b"\n")
    return result, lines[256:]


# --- command line -----------------------------------------------------------

@pytest.mark.parametrize("option", ["-help", "--help", "-h", "--he"])
def test_help(option):
    result = run("strunkel", option, "nonexistent")
    lines = result.out.decode().split("\n")
    assert lines[:5] == [
        "Usage: strunkel [OPTION]... POOLFILE[.pool]",
        "  Display the string number of each string in POOLFILE.",
        "",
        "-help       display this help and exit",
        "-version    output version information and exit",
    ]
    assert lines[5] == ""
    assert lines[6].startswith("Email bug reports to ") and lines[6].endswith(".")
    assert lines[7:] == [""]
    assert result.err == b"" and result.status == 0


@pytest.mark.parametrize("option", ["-version", "--version"])
def test_version(option):
    result = run("strunkel", option)
    lines = result.out.decode().splitlines()
    assert len(lines) == 8
    assert lines[0].startswith("Strunkel 3.0 (") and lines[0].endswith(")")
    assert lines[1] == "fyndle version 6.3.1"
    assert lines[2] == "Copyright 2026 The typesuite authors."
    assert lines[7] == "Primary author of Strunkel: The typesuite authors."
    assert result.err == b"" and result.status == 0


@pytest.mark.parametrize("args, first", [
    (["-help", "-version"], "Usage:"),
    (["--version", "--help"], "Strunkel 3.0"),
])
def test_first_of_help_and_version_wins(args, first):
    result = run("strunkel", *args)
    assert result.out.decode().startswith(first)
    assert result.status == 0


@pytest.mark.parametrize("args", [[], ["a", "b"], ["a", "b", "c"]])
def test_needs_exactly_one_file(args):
    result = run("strunkel", *args)
    assert result.out == b""
    assert result.err == b"strunkel: Need exactly one file argument.\n" + SUGGEST
    assert result.status == 1


def test_unknown_option_uses_fixed_name_after_library_diagnostic():
    result = run("strunkel", "-bogus", "x", argv0="/some/where/renamed")
    assert result.err.endswith(b"\n" + SUGGEST)
    assert b"bogus" in result.err.split(b"\n")[0]
    assert result.out == b"" and result.status == 1


def test_missing_file_is_fatal_through_the_library(tmp_path):
    result = run("strunkel", "nothere", cwd=tmp_path, argv0="strunkel")
    assert result.out == b""
    assert result.err == b"strunkel: fatal: nothere.pool: No such file or directory.\n"
    assert result.status == 1


@pytest.mark.parametrize("argument, file_name", [
    ("p", "p.pool"),          # suffix completed
    ("p.pool", "p.pool"),     # already there
    ("p.txt", "p.txt"),       # another suffix is kept
])
def test_suffix_completion(tmp_path, argument, file_name):
    pool(tmp_path, b"*\n", file_name)
    result = run("strunkel", argument, cwd=tmp_path)
    assert result.status == 0
    assert result.out.endswith(b"(706 characters in all.)\n")


# --- the single-character strings -------------------------------------------

def expected_single_character_text(k):
    if k == 34:
        return b'""'
    if 32 <= k <= 126:
        return bytes([k])
    if k < 32:
        return b"^^" + bytes([k + 64])
    if k == 127:
        return b"^^?"
    return b"^^" + b"%02x" % k


def test_single_character_strings_and_total(tmp_path):
    result, rest = listing(tmp_path, b"*\n")
    lines = result.out.split(b"\n")[:256]
    assert lines == [b'%d: "%s"' % (k, expected_single_character_text(k)) for k in range(256)]
    assert lines[34] == b'34: """"'
    assert rest == [b"(706 characters in all.)", b""]


def test_single_character_strings_come_before_a_bad_file(tmp_path):
    result, rest = listing(tmp_path, b"")
    assert len(result.out.split(b"\n")) == 257
    assert rest == [b""]
    assert result.err == b"! I can't read the POOL file.\n"
    assert result.status == 1


# --- the pool listing --------------------------------------------------------

@pytest.mark.parametrize("content, listed, total", [
    (b"00\n*\n", [b'256: ""'], 706),
    (b"03abcdef\n*\n", [b'256: "abc"'], 709),
    (b'04a"b"\n*\n', [b'256: "a""b"""'], 710),
    (b"02ab\r03cde\r\n01f\n*", [b'256: "ab"', b'257: "cde"', b'258: "f"'], 712),
    (b"02ab\r\n*\r\n", [b'256: "ab"'], 708),
    (b"01\xff\n01\x00\n*\n", [b'256: "\xff"', b'257: "\x00"'], 708),
    (b"*", [], 706),
    (b"*checksum 12345", [], 706),
    (b"*\r", [], 706),
    (b"*\r\n", [], 706),
])
def test_listing(tmp_path, content, listed, total):
    result, rest = listing(tmp_path, content)
    assert rest == listed + [b"(%d characters in all.)" % total, b""]
    assert result.err == b"" and result.status == 0


@pytest.mark.parametrize("content, listed, message", [
    (b"03abc\n", [b'256: "abc"'], b"! POOL file contained no check sum"),
    (b"05abc\n*\n", [b'256: "abc"'], b"! That POOL line was too short"),
    (b"02a\r\n*\n", [b'256: "a"'], b"! That POOL line was too short"),
    (b"03ab", [b'256: "ab"'], b"! That POOL line was too short"),
    (b"ab\n*\n", [], b"! POOL line doesn't begin with two digits"),
    (b"01a\n5", [b'256: "a"'], b"! POOL line doesn't begin with two digits"),
    (b"1\n*\n", [], b"! POOL line doesn't begin with two digits"),
    (b"\n*\n", [], b"! POOL line doesn't begin with two digits"),
    # a lone "*" line: its line end is not taken for part of the check sum
    (b"*\n\n", [], b"! There's junk after the check sum"),
    (b"*\n01a\n", [], b"! There's junk after the check sum"),
    (b"*\r\r", [], b"! There's junk after the check sum"),
])
def test_faults(tmp_path, content, listed, message):
    result, rest = listing(tmp_path, content)
    assert rest == listed + [b""]
    assert result.err == message + b"\n"
    assert result.status == 1


def test_long_pool_streams(tmp_path):
    strings = [b"%02d" % (i % 100) + bytes([65 + i % 26]) * (i % 100) for i in range(5000)]
    result, rest = listing(tmp_path, b"\n".join(strings) + b"\n*11\n")
    assert result.status == 0
    assert len(rest) == 5000 + 2
    assert rest[4999] == b'%d: "%s"' % (256 + 4999, bytes([65 + 4999 % 26]) * 99)
    assert rest[-2] == b"(%d characters in all.)" % (706 + sum(i % 100 for i in range(5000)))
