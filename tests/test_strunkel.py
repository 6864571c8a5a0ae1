"""strunkel: command line, the 256 single-character strings, pool listing."""

import random

import pytest

import samples
from suite import ROOT, run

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
    # The notice points at the licence file of the sources.
    assert lines[5].endswith(" see the file named")
    assert lines[6] == "LICENSE in the typesuite sources." and (ROOT / "LICENSE").is_file()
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
    strings = [bytes([65 + i % 26]) * (i % 100) for i in range(5000)]
    result, rest = listing(tmp_path, samples.pool(strings, check_sum=b"*11\n"))
    assert result.status == 0
    assert len(rest) == 5000 + 2
    assert rest[4999] == b'%d: "%s"' % (256 + 4999, bytes([65 + 4999 % 26]) * 99)
    assert rest[-2] == b"(%d characters in all.)" % (706 + sum(i % 100 for i in range(5000)))


# --- a model of the listing, for large pools ---------------------------------

def model_listing(content):
    """The lines after the 256 single-character strings, the message and the
    status, by the rules of the pool format, one byte at a time."""
    listed, total, number, pos = [], 706, 256, 0
    if not content:
        return listed, b"! I can't read the POOL file.\n", 1
    while True:
        if pos >= len(content):
            return listed, b"! POOL file contained no check sum\n", 1
        c1 = content[pos]
        c2 = content[pos + 1] if pos + 1 < len(content) else 255
        pos += 2
        check_sum = c1 == ord("*")
        if check_sum:
            pos -= c2 in b"\r\n"
        else:
            if not (chr(c1).isdigit() and chr(c2).isdigit() and c1 < 128 and c2 < 128):
                return listed, b"! POOL line doesn't begin with two digits\n", 1
            length = int(bytes([c1, c2]))
            text = content[pos:pos + length]
            cut = min([text.index(end) for end in b"\r\n" if end in text] + [len(text)])
            listed.append(b'%d: "%s"' % (number, text[:cut].replace(b'"', b'""')))
            if cut < length:
                return listed, b"! That POOL line was too short\n", 1
            total, number, pos = total + length, number + 1, pos + length
        ends = [at for at in (content.find(b"\n", pos), content.find(b"\r", pos)) if at >= 0]
        pos = min(ends) + 1 if ends else len(content)
        if ends and content[pos - 1] == ord("\r") and content[pos:pos + 1] == b"\n":
            pos += 1
        if check_sum:
            if pos < len(content):
                return listed, b"! There's junk after the check sum\n", 1
            listed.append(b"(%d characters in all.)" % total)
            return listed, b"", 0


def random_pool(rng, size):
    """String lines of every length, with double quotes, bytes of the upper
    half, all three line ends and now and then text after the string, some
    of it long enough to run past the ends of the reader's blocks."""
    alphabet = b'ab"" ^^*09\x00\x7f\xff'

    def line():
        length = rng.randrange(100)
        text = bytes(rng.choice(alphabet) for _ in range(length))
        after = b""
        if rng.random() < 0.05:
            after = bytes(rng.choice(alphabet) for _ in range(rng.choice([1, 20, 3000])))
        return b"%02d" % length + text + after + rng.choice([b"\n"] * 6 + [b"\r", b"\r\n"])

    return samples.pieces_to_size(line, size)


@pytest.mark.parametrize("fault", [b"", b"05abc\n", b"07ab\r\n", b"x1abc\n", b"*\n", b"1"])
@pytest.mark.parametrize("seed", [1, 2])
def test_large_pool_matches_the_model(tmp_path, seed, fault):
    """A listing of a few hundred KiB, and a fault somewhere inside it."""
    rng = random.Random(seed)
    lines = random_pool(rng, 400_000)
    if fault:
        lines.insert(rng.randrange(len(lines)), fault)
    content = b"".join(lines) + rng.choice([b"*271828\n", b"*", b"*\r\n"])
    result, rest = listing(tmp_path, content)
    listed, message, status = model_listing(content)
    assert (result.err, result.status) == (message, status)
    assert rest == listed + [b""]
