"""kanjelle through qdconv: both conversions, every character, invalid input,
chunking, module loading; and the module loaded in-process with ctypes."""

import ctypes
import itertools
import subprocess

import pytest

from samples import PLANE2_ROWS, euc_of, iconv, sjis_of
from suite import run, BUILD, KANJELLE, SANITIZED, dynamic_exports, elf_dynamic

SJIS, EUC = "Shift_JIS-2004", "EUC-JIS-2004"
FIXTURES = BUILD / "tests"
CHUNK = 64 * 1024

def all_characters():
    """(Shift_JIS-2004, EUC-JIS-2004) for every valid character."""
    pairs = [(bytes([b]), bytes([b])) for b in range(1, 0x80)]
    pairs += [(bytes([b]), bytes([0x8E, b])) for b in range(0xA1, 0xE0)]
    for plane, rows in ((1, range(1, 95)), (2, PLANE2_ROWS)):
        for row in rows:
            for cell in range(1, 95):
                pairs.append((sjis_of(plane, row, cell), euc_of(plane, row, cell)))
    return pairs


def to_euc(data, *args):
    return run("qdconv", "-f", SJIS, "-t", EUC, *args, stdin=data)


def to_sjis(data, *args):
    return run("qdconv", "-f", EUC, "-t", SJIS, *args, stdin=data)


def converted(result):
    assert (result.err, result.status) == (b"", 0)
    return result.out


def error_line(encoding, offending, offset):
    shown = " ".join(f"0x{b:02x}" for b in offending)
    return (f'qdconv: invalid byte sequence for encoding "{encoding}": {shown} '
            f"(byte offset {offset})\n").encode()


# --- the worked rows and edge cases of both directions ------------------------

ROWS = [  # Shift_JIS-2004, EUC-JIS-2004
    ("81 40", "a1 a1"), ("81 7e", "a1 df"), ("81 80", "a1 e0"), ("81 9e", "a1 fe"),
    ("81 9f", "a2 a1"), ("81 fc", "a2 fe"), ("9f fc", "de fe"), ("e0 40", "df a1"),
    ("ef fc", "fe fe"), ("f0 40", "8f a1 a1"), ("f0 9f", "8f a8 a1"),
    ("f1 40", "8f a3 a1"), ("f1 9f", "8f a4 a1"), ("f2 40", "8f a5 a1"),
    ("f2 9f", "8f ac a1"), ("f3 40", "8f ad a1"), ("f3 9f", "8f ae a1"),
    ("f4 40", "8f af a1"), ("f4 9f", "8f ee a1"), ("f5 40", "8f ef a1"),
    ("fc fc", "8f fe fe"), ("b1", "8e b1"), ("a1", "8e a1"), ("df", "8e df"),
    ("41 42 43", "41 42 43"), ("b1 41", "8e b1 41"), ("", ""),
]


@pytest.mark.parametrize("sjis, euc", ROWS)
def test_worked_rows_both_ways(sjis, euc):
    sjis, euc = bytes.fromhex(sjis), bytes.fromhex(euc)
    assert converted(to_euc(sjis)) == euc
    assert converted(to_sjis(euc)) == sjis


def test_every_character_both_ways():
    pairs = all_characters()
    assert len(pairs) == 127 + 63 + 94 * 94 + 26 * 94
    sjis = b"".join(s for s, _ in pairs)
    euc = b"".join(e for _, e in pairs)
    assert converted(to_euc(sjis)) == euc
    assert converted(to_sjis(euc)) == sjis


def iconv_lines(lines, source, target):
    return iconv(b"\n".join(lines) + b"\n", source, target, omit_missing=True).split(b"\n")[:-1]


@pytest.mark.parametrize("source_name, target_name, index", [
    ("SHIFT_JISX0213", "EUC-JISX0213", 0), ("EUC-JISX0213", "SHIFT_JISX0213", 1),
])
def test_agrees_with_iconv(source_name, target_name, index):
    # One character a line; iconv leaves a line empty where it has no
    # conversion (the line feed also keeps combining sequences apart).
    # iconv passes through Unicode, where a few characters share a code
    # point with another; only those that iconv brings back are compared.
    pairs = [p for p in all_characters() if p[0] != b"\n"]
    source = [p[index] for p in pairs]
    ours = [p[1 - index] for p in pairs]
    theirs = iconv_lines(source, source_name, target_name)
    back = iconv_lines(theirs, target_name, source_name)
    assert len(theirs) == len(back) == len(ours)
    compared = [(o, t) for o, t, s, b in zip(ours, theirs, source, back) if t and b == s]
    assert len(compared) > 11000
    assert [pair for pair in compared if pair[0] != pair[1]] == []
    convert = to_euc if index == 0 else to_sjis
    assert converted(convert(b"\n".join(source))) == b"\n".join(ours)


# --- invalid input ------------------------------------------------------------

SJIS_INVALID = [  # input, output before the error, offending bytes listed, offset
    (b"\x00", b"", b"\x00", 0),
    (b"AB\x00", b"AB", b"\x00", 2),
    (b"A\x00\x81\x40", b"A", b"\x00", 1),
    (b"\x81\x40\xb1X\x81\x3f", b"\xa1\xa1\x8e\xb1X", b"\x81\x3f", 4),
    (b"\x81\x7f", b"", b"\x81\x7f", 0),
    (b"\xe0\xfd", b"", b"\xe0\xfd", 0),
    (b"\xfc\xff", b"", b"\xfc\xff", 0),
    (b"\x9f\x00", b"", b"\x9f\x00", 0),
    (b"\x81\x0aX", b"", b"\x81\x0a", 0),
    (b"Q\x80\x40", b"Q", b"\x80", 1),
    (b"\xa0\x40", b"", b"\xa0", 0),
    (b"\xfd\x40", b"", b"\xfd", 0),
    (b"\xff", b"", b"\xff", 0),
    (b"AB\x81", b"AB", b"\x81", 2),
]

EUC_INVALID = [
    (b"AB\x00", b"AB", b"\x00", 2),
    (b"AB\xa1\xa1\x8f\xa2\xa1", b"AB\x81\x40", b"\x8f\xa2\xa1", 4),
    (b"\x8f\xed\xa1", b"", b"\x8f\xed\xa1", 0),
    (b"\x8f\xb0\xa1", b"", b"\x8f\xb0\xa1", 0),
    (b"\x8f\xa0\xa1", b"", b"\x8f\xa0\xa1", 0),
    (b"\x8f\xa1\xff", b"", b"\x8f\xa1\xff", 0),
    (b"\x8f\x41\x42", b"", b"\x8f\x41\x42", 0),
    (b"\x8e\xe0", b"", b"\x8e\xe0", 0),
    (b"\x8e\xa0", b"", b"\x8e\xa0", 0),
    (b"\xa1\x41", b"", b"\xa1\x41", 0),
    (b"\xa2\xff", b"", b"\xa2\xff", 0),
    (b"\xa1\xff", b"", b"\xa1\xff", 0),
    (b"x\x80\xa1", b"x", b"\x80", 1),
    (b"\xa0\xa1", b"", b"\xa0", 0),
    (b"\xff\xa1", b"", b"\xff", 0),
    (b"z\xa1", b"z", b"\xa1", 1),
    (b"\x8f\xa1", b"", b"\x8f\xa1", 0),
    (b"\x8e", b"", b"\x8e", 0),
]


@pytest.mark.parametrize("direction, encoding, data, before, offending, offset",
                         [("to_euc", SJIS, *case) for case in SJIS_INVALID]
                         + [("to_sjis", EUC, *case) for case in EUC_INVALID])
def test_invalid_input(direction, encoding, data, before, offending, offset):
    result = (to_euc if direction == "to_euc" else to_sjis)(data)
    assert result.out == before
    assert result.err == error_line(encoding, offending, offset)
    assert result.status == 1


# --- chunks of 64 KiB ---------------------------------------------------------

STRADDLING = [  # a character of each length, placed across a chunk's end
    ("to_euc", b"\x81\x40", b"\xa1\xa1"), ("to_euc", b"\xf4\x9f", b"\x8f\xee\xa1"),
    ("to_euc", b"\xb1", b"\x8e\xb1"), ("to_sjis", b"\x8f\xa1\xa1", b"\xf0\x40"),
    ("to_sjis", b"\x8e\xb1", b"\xb1"), ("to_sjis", b"\xfe\xfe", b"\xef\xfc"),
]


@pytest.mark.parametrize("direction, char, expected", STRADDLING)
@pytest.mark.parametrize("shift", [3, 2, 1, 0])
def test_characters_across_chunk_ends(direction, char, expected, shift):
    lead = b"y" * (CHUNK - shift)
    data = lead + char * 40000 + b"!"
    want = lead + expected * 40000 + b"!"
    convert = to_euc if direction == "to_euc" else to_sjis
    assert converted(convert(data)) == want


def test_output_does_not_depend_on_chunk_ends():
    # Every character, shifted by 0 to 3 bytes, repeated past several chunks.
    pairs = all_characters()
    sjis = b"".join(s for s, _ in pairs)
    euc = b"".join(e for _, e in pairs)
    for prefix in (b"", b"a", b"ab", b"abc"):
        assert converted(to_euc(prefix + sjis * 7)) == prefix + euc * 7
        assert converted(to_sjis(prefix + euc * 7)) == prefix + sjis * 7


@pytest.mark.parametrize("direction, encoding, tail, offending", [
    ("to_euc", SJIS, b"\x81\x20more", b"\x81\x20"),
    ("to_euc", SJIS, b"\x81", b"\x81"),
    ("to_sjis", EUC, b"\x8f\xa2\xa1more", b"\x8f\xa2\xa1"),
    ("to_sjis", EUC, b"\xa1\x41more", b"\xa1\x41"),
    ("to_sjis", EUC, b"\x8f\xa1", b"\x8f\xa1"),
    ("to_sjis", EUC, b"\x8fAB", b"\x8fAB"),
])
@pytest.mark.parametrize("before", [CHUNK - 3, CHUNK - 2, CHUNK - 1, CHUNK, 3 * CHUNK + 5])
@pytest.mark.parametrize("kana", [True, False])
def test_invalid_input_after_the_first_chunk(direction, encoding, tail, offending, before, kana):
    # Kana text has no byte that always ends a character; ASCII text has
    # one everywhere: the two ways a chunk's end is found.
    sjis, euc = (b"\x82\xa0", b"\xa4\xa2") if kana else (b"yy", b"yy")
    source, target = (sjis, euc) if direction == "to_euc" else (euc, sjis)
    result = (to_euc if direction == "to_euc" else to_sjis)(
        source * (before // 2) + b"q" * (before % 2) + tail)
    assert result.out == target * (before // 2) + b"q" * (before % 2)
    assert result.err == error_line(encoding, offending, before)
    assert result.status == 1


def test_file_argument(tmp_path):
    (tmp_path / "in.txt").write_bytes(b"\x88\x9f\x81\x40")
    result = run("qdconv", "-f", SJIS, "-t", EUC, tmp_path / "in.txt")
    assert converted(result) == b"\xb0\xa1\xa1\xa1"


def test_unreadable_input(tmp_path):
    result = run("qdconv", "-f", SJIS, "-t", EUC, tmp_path)
    assert result == (b"", f'qdconv: cannot read {tmp_path}: Is a directory\n'.encode(), 1)


def test_write_error_is_reported():
    with open("/dev/full", "wb") as full:
        done = subprocess.run([str(BUILD / "bin" / "qdconv"), "-f", SJIS, "-t", EUC],
                              input=b"\x81\x40" * 100000, stdout=full, stderr=subprocess.PIPE)
    assert done.stderr == b"qdconv: write error: No space left on device\n"
    assert done.returncode == 1


# --- the encoding pair, the module, the command line --------------------------

@pytest.mark.parametrize("entry, source, target, message", [
    ("shift_jis_2004_to_euc_jis_2004", EUC, SJIS,
     'expected source encoding "Shift_JIS-2004", but got "EUC-JIS-2004"'),
    ("shift_jis_2004_to_euc_jis_2004", SJIS, SJIS,
     'expected destination encoding "EUC-JIS-2004", but got "Shift_JIS-2004"'),
    ("euc_jis_2004_to_shift_jis_2004", SJIS, EUC,
     'expected source encoding "EUC-JIS-2004", but got "Shift_JIS-2004"'),
    ("euc_jis_2004_to_shift_jis_2004", EUC, EUC,
     'expected destination encoding "Shift_JIS-2004", but got "EUC-JIS-2004"'),
])
@pytest.mark.parametrize("data", [b"", b"plain text\n"])
def test_wrong_pair_is_refused_by_the_module(entry, source, target, message, data):
    result = run("qdconv", "--entry", entry, "-f", source, "-t", target, stdin=data)
    assert result == (b"", f"qdconv: {message}\n".encode(), 1)


def test_entry_with_the_right_pair_converts():
    result = run("qdconv", "--entry", "euc_jis_2004_to_shift_jis_2004", "-f", "euc_jis_2004",
                 "-t", "SHIFT-JIS-2004", stdin=b"\xa4\xa2")
    assert converted(result) == b"\x82\xa0"


def module_failure(module, *args, entry=None):
    options = ["-m", module] + (["--entry", entry] if entry else [])
    return run("qdconv", *options, *(args or ["-f", SJIS, "-t", EUC]), stdin=b"abc")


@pytest.mark.parametrize("name, args, entry, message", [
    ("qdfixture_badmagic.so", (), None,
     "incompatible magic record: server_version is 905, expected 906"),
    ("qdfixture_nomagic.so", (), None, 'missing symbol "Qd_magic_func"'),
    ("qdfixture_badfinfo.so", (), None, 'function "shift_jis_2004_to_euc_jis_2004" '
     "has call convention version 0, expected 1"),
    ("qdfixture_badfinfo.so", ("-f", EUC, "-t", SJIS), None,
     'missing symbol "euc_jis_2004_to_shift_jis_2004"'),
])
def test_fixture_modules_are_refused(name, args, entry, message):
    module = FIXTURES / name
    result = module_failure(module, *args, entry=entry)
    assert result == (b"", f'qdconv: module "{module}": {message}\n'.encode(), 1)


def test_unknown_entry_point():
    result = module_failure(KANJELLE, entry="nosuch")
    assert result.err == f'qdconv: module "{KANJELLE}": missing symbol ' \
                         f'"qd_finfo_nosuch"\n'.encode()
    assert result.status == 1


@pytest.mark.parametrize("kind", ["missing", "not a library"])
def test_unloadable_module(tmp_path, kind):
    module = tmp_path / "kanjelle.so"
    if kind == "not a library":
        module.write_bytes(b"not a shared object\n")
    result = module_failure(module)
    assert result.err.startswith(f'qdconv: module "{module}": cannot load: '.encode())
    assert result.err.count(b"\n") == 1 and result.status == 1 and result.out == b""


def test_module_overrunning_its_destination_is_caught():
    result = module_failure(FIXTURES / "qdfixture_overrun.so")
    assert result.err == b"qdconv: the module wrote past the end of its destination buffer\n"
    assert result.status == 1


@pytest.mark.parametrize("args, message", [
    (["-f", "UTF-8", "-t", EUC], b'qdconv: unknown encoding "UTF-8"\n'),
    (["-f", SJIS, "-t", "sjis"], b'qdconv: unknown encoding "sjis"\n'),
    (["-f", SJIS, "-t", "shift_jis_2004"],
     b'qdconv: no conversion from "Shift_JIS-2004" to "Shift_JIS-2004"\n'),
    (["-f", SJIS], b"qdconv: usage: qdconv [-m MODULE] [--entry FUNCTION] -f FROM -t TO [FILE]\n"),
    (["-x", "-f", SJIS, "-t", EUC],
     b"qdconv: usage: qdconv [-m MODULE] [--entry FUNCTION] -f FROM -t TO [FILE]\n"),
    (["-f", SJIS, "-t", EUC, "a", "b"],
     b"qdconv: usage: qdconv [-m MODULE] [--entry FUNCTION] -f FROM -t TO [FILE]\n"),
    (["-f", SJIS, "-t", EUC, "/nonexistent/file"],
     b'qdconv: cannot open "/nonexistent/file": No such file or directory\n'),
    # An empty module name is the current directory's own, not the default.
    (["-m", "", "-f", SJIS, "-t", EUC],
     b'qdconv: module "./": cannot load: ./: cannot read file data: Is a directory\n'),
])
def test_command_line_errors(args, message):
    assert run("qdconv", *args) == (b"", message, 1)


def test_help():
    assert run("qdconv", "--help") == (
        b"usage: qdconv [-m MODULE] [--entry FUNCTION] -f FROM -t TO [FILE]\n", b"", 0)


# --- the module in-process ----------------------------------------------------

# The sanitized module needs the sanitizer runtime of a sanitized host, which
# this Python is not: the in-process tests load the plain copy that the
# sanitizer build makes beside the fixtures.
IN_PROCESS_MODULE = FIXTURES / "kanjelle.so" if SANITIZED else KANJELLE


@pytest.fixture(scope="module")
def host():
    server = ctypes.CDLL(str(FIXTURES / "qdtestserver.so"), mode=ctypes.RTLD_GLOBAL)
    server.qdtest_call.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32,
                                   ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int32,
                                   ctypes.POINTER(ctypes.c_uint64)]
    server.qdtest_check_arguments.restype = ctypes.POINTER(ctypes.c_int32)
    server.qdtest_report.restype = ctypes.c_void_p
    server.qdtest_report.argtypes = [ctypes.POINTER(ctypes.c_int32)] * 2
    module = ctypes.CDLL(str(IN_PROCESS_MODULE))
    yield server, module
    server.qdtest_override_verifier(0, 0)


def call(host, entry, data, length=None, ids=None, verifier=None):
    """Calls an entry point; returns (outcome, destination, report)."""
    server, module = host
    length = len(data) if length is None else length
    forward = entry == "shift_jis_2004_to_euc_jis_2004"
    ids = ids or ((41, 5) if forward else (5, 41))
    source = ctypes.create_string_buffer(data, len(data))
    destination = ctypes.create_string_buffer(b"\xee" * (2 * len(data) + 8), 2 * len(data) + 8)
    result = ctypes.c_uint64(99)
    server.qdtest_override_verifier(verifier or 0, verifier is not None)
    outcome = server.qdtest_call(ctypes.cast(getattr(module, entry), ctypes.c_void_p),
                                 *ids, source, destination, length, ctypes.byref(result))
    server.qdtest_override_verifier(0, 0)
    report = None
    if outcome == 1:
        encoding, remaining = ctypes.c_int32(), ctypes.c_int32()
        position = server.qdtest_report(ctypes.byref(encoding), ctypes.byref(remaining))
        report = (encoding.value, position - ctypes.addressof(source), remaining.value)
    if outcome == 0:
        assert result.value == 0
    return outcome, destination.raw, report


def test_records_and_exports(host):
    _, module = host
    magic_func = module.Qd_magic_func
    magic_func.restype = ctypes.POINTER(ctypes.c_int32 * 7)
    assert list(magic_func().contents) == [28, 906, 100, 32, 64, 1, 1]
    assert ctypes.addressof(magic_func().contents) == ctypes.addressof(magic_func().contents)
    addresses = set()
    for name in ("qd_finfo_shift_jis_2004_to_euc_jis_2004",
                 "qd_finfo_euc_jis_2004_to_shift_jis_2004"):
        finfo = getattr(module, name)
        finfo.restype = ctypes.POINTER(ctypes.c_int32)
        assert finfo().contents.value == 1
        addresses.add(ctypes.addressof(finfo().contents))
    assert len(addresses) == 2

    so = str(IN_PROCESS_MODULE)
    assert dynamic_exports(so) == sorted([
        "Qd_magic_func", "qd_finfo_shift_jis_2004_to_euc_jis_2004",
        "qd_finfo_euc_jis_2004_to_shift_jis_2004", "shift_jis_2004_to_euc_jis_2004",
        "euc_jis_2004_to_shift_jis_2004"])
    assert elf_dynamic(so)[0] == ["libc.so.6"]


ENTRIES = ["shift_jis_2004_to_euc_jis_2004", "euc_jis_2004_to_shift_jis_2004"]


@pytest.mark.parametrize("entry", ENTRIES)
def test_length_zero_and_ascii(host, entry):
    server, _ = host
    assert call(host, entry, b"XYZ", length=0)[:2] == (0, b"\x00" + b"\xee" * 13)
    assert server.qdtest_verifier_calls(0) == 0
    # Exactly `length` bytes are read: the zero byte after them is not.
    assert call(host, entry, b"ABC\x00", length=3)[1][:5] == b"ABC\x00\xee"
    expected = (41, 5) if entry == ENTRIES[0] else (5, 41)
    assert server.qdtest_check_arguments()[:5] == [*expected, 3, *expected]


@pytest.mark.parametrize("entry, data, multibyte", [
    (ENTRIES[0], b"a\x81\x40b\xb1\xf0\x40c", 3),
    (ENTRIES[1], b"a\xa1\xa1b\x8e\xb1\x8f\xa1\xa1c", 3),
])
def test_verifier_called_once_per_multibyte_character(host, entry, data, multibyte):
    server, _ = host
    assert call(host, entry, data)[0] == 0
    assert server.qdtest_verifier_calls(0) == multibyte
    assert server.qdtest_verifier_calls(1) == 0


@pytest.mark.parametrize("entry, ids", [
    (ENTRIES[0], (5, 41)), (ENTRIES[0], (41, 41)), (ENTRIES[1], (41, 5)), (ENTRIES[1], (5, 5)),
])
def test_wrong_pair_stops_before_any_byte(host, entry, ids):
    server, _ = host
    outcome, destination, _ = call(host, entry, b"\x81\x40abc", ids=ids)
    assert outcome == 2 and set(destination) == {0xEE}
    assert server.qdtest_verifier_calls(0) == 0


@pytest.mark.parametrize("entry, data, verifier, report, written", [
    # the module's own reports, each with the offending character's offset
    (ENTRIES[0], b"ab\x00", None, (41, 2, 1), b"ab"),
    (ENTRIES[0], b"\xb1\x81\x7f", None, (41, 1, 2), b"\x8e\xb1"),
    (ENTRIES[0], b"\xa0\x40", 2, (41, 0, 2), b""),
    (ENTRIES[0], b"\x81\xfd", 2, (41, 0, 2), b""),
    (ENTRIES[1], b"\xa1\xff", 2, (5, 0, 2), b"\x81"),
    (ENTRIES[1], b"z\x8f\xa2\xa1", 3, (5, 1, 3), b"z"),
    (ENTRIES[1], b"\x8f\xa1\xa1", 2, (5, 0, 3), b""),
    # a verifier that breaks its contract: no hang, no lost bytes, no
    # reading past the source, no byte outside the target encoding
    (ENTRIES[0], b"\x81\x40", 0, (41, 0, 2), b""),
    (ENTRIES[0], b"\x81\x40", 1, (41, 0, 2), b""),
    (ENTRIES[0], b"\x81\x40", 3, (41, 0, 2), b""),
    (ENTRIES[1], b"\xa1", 2, (5, 0, 1), b""),
    (ENTRIES[1], b"\xa2\x41", 2, (5, 0, 2), b"\x81"),
    (ENTRIES[1], b"\x8e\x41", 2, (5, 0, 2), b""),
    (ENTRIES[1], b"\x8e\xb1", 0, (5, 0, 2), b""),
])
def test_reports(host, entry, data, verifier, report, written):
    outcome, destination, got = call(host, entry, data, verifier=verifier)
    assert (outcome, got) == (1, report)
    assert destination[:len(written) + 1] == written + b"\xee"


# --- long text: every offset of a character around sixteen-byte blocks ---------

PLANE1 = [pair for pair in all_characters() if len(pair[0]) == len(pair[1]) == 2]


def mixed_text(length, seed, ascii_only=False):
    """ASCII and plane-1 characters, `length` bytes in either encoding:
    (Shift_JIS-2004, EUC-JIS-2004)."""
    pieces, size = [], 0
    while size < length:
        seed += 1
        pair = (b"x", b"x") if ascii_only or seed % 5 == 0 or size == length - 1 else \
            PLANE1[seed * 97 % len(PLANE1)]
        pieces.append(pair)
        size += len(pair[0])
    return b"".join(s for s, _ in pieces), b"".join(e for _, e in pieces)


def text_around(entry, before, middle, after=37, ascii_only=False):
    """(source, target) of `before` bytes of mixed text, the pair `middle`,
    `after` bytes of mixed text, in the direction of `entry`."""
    parts = [mixed_text(before, before, ascii_only), middle,
             mixed_text(after, before + 1, ascii_only)]
    index = 0 if entry == ENTRIES[0] else 1
    return b"".join(p[index] for p in parts), b"".join(p[1 - index] for p in parts)


@pytest.mark.parametrize("middle", [
    (b"\xb1", b"\x8e\xb1"), (b"\x7f", b"\x7f"), (b"", b""),
    *((sjis_of(*c), euc_of(*c)) for c in [(2, 8, 1), (2, 94, 94), (1, 63, 1), (1, 93, 94),
                                          (1, 2, 1)]),
])
@pytest.mark.parametrize("entry", ENTRIES)
def test_long_text_at_every_offset(host, entry, middle):
    for before in range(34):
        source, target = text_around(entry, before, middle)
        outcome, destination, _ = call(host, entry, source)
        assert outcome == 0, before
        assert destination[:len(target) + 2] == target + b"\x00\xee"


@pytest.mark.parametrize("entry, offending, verifier, written", [
    *((ENTRIES[0], offending, None, b"") for offending in [
        b"\x00", b"\x81\x7f", b"\x9f\x0a", b"\xe0\xfd", b"\xf0\x3f", b"\x80", b"\xa0",
        b"\xfd\x40"]),
    *((ENTRIES[1], offending, None, b"") for offending in [
        b"\x00", b"\xa1\x41", b"\xa1\xff", b"\xa1\xa0", b"\x80\xa1", b"\xff", b"\x8e\xe0",
        b"\x8f\xa2\xa1"]),
    # cut off by the end of the text
    (ENTRIES[0], b"\x81", None, None), (ENTRIES[1], b"\xa1", None, None),
    (ENTRIES[1], b"\x8f\xa1", None, None),
    # a verifier that accepts the character: the module's own report, made
    # after the first byte of the character is written
    (ENTRIES[1], b"\xa2\x41", 2, b"\x81"), (ENTRIES[1], b"\xa1\xff", 2, b"\x81"),
])
def test_first_invalid_character_in_long_text(host, entry, offending, verifier, written):
    encoding, middle = (41, (offending, b"")) if entry == ENTRIES[0] else (5, (b"", offending))
    for before, ascii_only in itertools.product(range(34), (False, True)):
        source, target = text_around(entry, before, middle, 0 if written is None else 37,
                                     ascii_only)
        outcome, destination, report = call(host, entry, source, verifier=verifier)
        assert (outcome, report) == (1, (encoding, before, len(source) - before))
        written_before = target[:before] + (written or b"")
        assert destination[:len(written_before) + 1] == written_before + b"\xee"
