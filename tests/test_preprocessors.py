"""sorvane, quiddle and bramlet: header, entities, two-byte characters, end of
input anywhere, large inputs, and real Shift_JIS and Big5 text made by iconv."""

import ctypes
import functools
import errno
import os
import random
import re
import struct
import subprocess
from typing import NamedTuple

import pytest

from samples import iconv, pieces_to_size
from suite import BIN, BUILD, SANITIZED, run

DEL = b"\x7f"
LEADS = {
    "sorvane": set(range(0x81, 0xA0)) | set(range(0xE0, 0xF0)),
    "quiddle": set(range(0xA1, 0xFF)),
    "bramlet": set(),
}
PROGRAMS = list(LEADS)
TWO_BYTE = ["sorvane", "quiddle"]
# A lead byte and a trail byte of each two-byte variant.
LEAD = {"sorvane": 0x88, "quiddle": 0xA4}


def header(program):
    return b"\\def\\VODedazoru{" + program.encode() + b" (morvish ver. 4.8.4)}"


def filtered(program, data):
    result = run(program, stdin=data)
    assert (result.err, result.status) == (b"", 0)
    assert result.out.startswith(header(program))
    return result.out[len(header(program)):]


def coded(lead, trail=None):
    """The coded form of a two-byte character (of a lone lead byte)."""
    form = DEL + bytes([lead]) + DEL
    return form if trail is None else form + b"%d" % trail + DEL


def expansion(set_name, digits):
    h = digits.upper()
    return (DEL + b"72" + DEL + set_name + DEL + DEL + b'"0' + h[:2] + DEL
            + b'"0' + h[2:] + DEL)


# --- a model, one character at a time, for inputs too large to spell out -----

HEX = set(b"0123456789ABCDEFabcdef")


def candidate(data, i):
    """(set name or None, length of the matching prefix) of the entity
    candidate at data[i] == '&'."""
    n, j = len(data), i + 1
    if j == n:
        return None, 1
    if data[j] == ord("U"):
        name = b"UTF8"
    elif data[j] == ord("C"):
        j += 1
        if j == n:
            return None, j - i
        c = data[j]
        if c == ord("0"):
            name = b"Bg5"
        elif ord("1") <= c <= ord("7"):
            name = b"CNS" + bytes([c])
        elif c in b"XY":
            name = b"CEF" + bytes([c])
        else:
            return None, j - i
    else:
        return None, 1
    j += 1
    for expected in [b"-"] + [HEX] * 4 + [b";"]:
        if j == n or data[j] not in expected:
            return None, j - i
        j += 1
    return name, j - i


def model(data, leads):
    needs_work = re.compile(b"[&" + b"".join(b"\\x%02x" % lead for lead in sorted(leads)) + b"]")
    out, i, n = bytearray(), 0, len(data)
    while i < n:
        found = needs_work.search(data, i)
        if found is None:
            out += data[i:]
            break
        out += data[i:found.start()]
        i = found.start()
        c = data[i]
        if c in leads:
            out += coded(c, data[i + 1] if i + 1 < n else None)
            i += 2
        else:  # "&"
            name, length = candidate(data, i)
            out += expansion(name, data[i + length - 5:i + length - 1]) if name \
                else data[i:i + length]
            i += length
    return bytes(out)


# --- header and the worked expansions ------------------------------------------

@pytest.mark.parametrize("program", PROGRAMS)
def test_empty_input_is_the_header_alone(program):
    assert run(program, stdin=b"") == (header(program), b"", 0)


@pytest.mark.parametrize("program", PROGRAMS)
def test_arguments_are_ignored_and_the_first_line_continues_the_header(program):
    assert run(program, "--help", "-x", "file", stdin=b"a\n") == (header(program) + b"a\n", b"", 0)


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("text, expected", [
    # Worked byte for byte.
    (b"&C1-4e2d;", bytes.fromhex("7F 37 32 7F 43 4E 53 31 7F 7F 22 30 34 45 7F 22 30 32 44 7F")),
    (b"&U-00e9;", bytes.fromhex("7F 37 32 7F 55 54 46 38 7F 7F 22 30 30 30 7F 22 30 45 39 7F")),
    # Every set name.
    *[(b"a&" + selector + b"-12aF;b", b"a" + expansion(set_name, b"12AF") + b"b")
      for selector, set_name in [(b"C0", b"Bg5"), *[(b"C%d" % d, b"CNS%d" % d) for d in range(1, 8)],
                                 (b"CX", b"CEFX"), (b"CY", b"CEFY"), (b"U", b"UTF8")]],
    # The digits are written in upper case.
    *[(b"&C7-" + digits + b";", expansion(b"CNS7", digits))
      for digits in [b"0000", b"FFFF", b"ffff", b"a1B2", b"9aFc"]],
])
def test_entities_are_expanded(program, text, expected):
    assert filtered(program, text) == expected


# --- what is not an entity -----------------------------------------------------

NOT_ENTITIES = [
    b"&C8-1234;", b"&CZ-1234;", b"&U+1234;", b"&C1-12G4;", b"&C1-1234:", b"&C1-1234 ;",
    b"&c1-4e2d;", b"&u-00e9;", b"&Cx-1234;", b"&Cy-1234;", b"&C-1234;", b"&UTF8;",
    b"&amp;", b"& C1-1234;", b"&C11-1234;", b"&U-12345;", b"&U-123;", b"&C9-1234;",
    b"&C/-1234;", b"&C:-1234;", b"&U--1234;", b"&", b"&\n", b"&\x00", b"&\x7f",
]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("text", NOT_ENTITIES)
def test_non_entities_are_copied(program, text):
    assert filtered(program, text + b"x") == text + b"x"


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("entity", [b"&C1-4E2D;", b"&U-00e9;", b"&CY-beef;"])
def test_entity_cut_by_the_end_of_input_is_copied(program, entity):
    for cut in range(1, len(entity)):
        assert filtered(program, b"text " + entity[:cut]) == b"text " + entity[:cut]


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("text, expected", [
    (b"&&C1-4E2D;", b"&" + expansion(b"CNS1", b"4E2D")),
    (b"&&&U-00e9;&", b"&&" + expansion(b"UTF8", b"00E9") + b"&"),
    (b"&C1-4E2&U-00e9;", b"&C1-4E2" + expansion(b"UTF8", b"00E9")),
    (b"&C1-4E2D&C0-a440;", b"&C1-4E2D" + expansion(b"Bg5", b"A440")),
    (b"&C&CX-0001;", b"&C" + expansion(b"CEFX", b"0001")),
    (b"&U-&U-ABCD;;", b"&U-" + expansion(b"UTF8", b"ABCD") + b";"),
    (b"&C1-4E2D;&C1-4E2D;", expansion(b"CNS1", b"4E2D") * 2),
])
def test_mismatching_byte_is_examined_afresh(program, text, expected):
    assert filtered(program, text) == expected


# --- two-byte characters -------------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    ("88 9F", "7F 88 7F 31 35 39 7F"),
    ("88 0A", "7F 88 7F 31 30 7F"),
    ("88", "7F 88 7F"),
    ("41 E0 40", "41 7F E0 7F 36 34 7F"),
    ("88 00", "7F 88 7F 30 7F"),
    ("88 FF", "7F 88 7F 32 35 35 7F"),
    ("88 88 88 9F", "7F 88 7F 31 33 36 7F 7F 88 7F 31 35 39 7F"),
    ("88 9F 88", "7F 88 7F 31 35 39 7F 7F 88 7F"),
])
def test_sorvane_coded_forms(data, expected):
    assert filtered("sorvane", bytes.fromhex(data)) == bytes.fromhex(expected)


@pytest.mark.parametrize("program", TWO_BYTE)
def test_every_lead_byte_is_coded(program):
    leads = sorted(LEADS[program])
    data = b"".join(bytes([lead, 0x40 + i % 0x3F]) for i, lead in enumerate(leads))
    expected = b"".join(coded(lead, 0x40 + i % 0x3F) for i, lead in enumerate(leads))
    assert filtered(program, data) == expected


@pytest.mark.parametrize("program, copied", [
    ("sorvane", [0x80, *range(0xA0, 0xE0), *range(0xF0, 0x100)]),
    ("quiddle", [*range(0x80, 0xA1), 0xFF]),
    ("bramlet", list(range(0x80, 0x100))),
])
def test_bytes_outside_the_lead_ranges_are_copied(program, copied):
    # With every byte below 0x80, NUL and the control bytes among them.
    data = bytes(copied) + bytes(range(0x80))
    assert filtered(program, data) == data
    # Every other high byte is a lead byte.
    assert set(range(0x80, 0x100)) - set(copied) == LEADS[program]


@pytest.mark.parametrize("program", TWO_BYTE)
@pytest.mark.parametrize("trail", [b"&", b"\n", b"\x7f", b"\x00", b"\xff"])
def test_any_byte_is_a_trail_byte(program, trail):
    lead = LEAD[program]
    data = bytes([lead]) + trail + b"C1-4E2D;"
    assert filtered(program, data) == coded(lead, trail[0]) + b"C1-4E2D;"


@pytest.mark.parametrize("program", TWO_BYTE)
def test_lead_byte_inside_a_candidate_ends_it(program):
    lead = LEAD[program]
    for prefix in [b"&", b"&C", b"&C1", b"&C1-", b"&C1-4E2D", b"&U-00"]:
        data = prefix + bytes([lead, 0x41]) + b"x"
        assert filtered(program, data) == prefix + coded(lead, 0x41) + b"x"
        # ... and a lead byte as the last byte after a candidate.
        assert filtered(program, prefix + bytes([lead])) == prefix + coded(lead)


@pytest.mark.parametrize("program", PROGRAMS)
def test_byte_ff_is_data(program):
    data = b"a\xffb&\xff&C1-\xff\xff"
    expected = model(data, LEADS[program])
    assert filtered(program, data) == expected
    if program != "quiddle":
        assert expected == data


# --- every path against the model ----------------------------------------------
#
# The engine codes what it can with the fastest path the processor offers
# and leaves the rest to its reference path, one character at a time. Each
# program is also built with the reference path alone and without the wide
# path (build/tests/), and every path must write what the model does on
# inputs that put work at each place where a path may go wrong.

PATHS = ["reference", "sse2", "wide"]
# What the wide path needs, as /proc/cpuinfo names it.
WIDE_PATH_FLAGS = {"avx512f", "avx512bw", "avx512vbmi", "avx512_vbmi2", "popcnt", "bmi1", "bmi2"}


@functools.cache
def cpu_flags():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def path_binary(program, path):
    if path != "wide":
        return BUILD / "tests" / f"{program}-{path}"
    missing = WIDE_PATH_FLAGS - cpu_flags()
    if missing:
        pytest.skip(f"the processor lacks {' '.join(sorted(missing))}: the program takes"
                    " the SSE2 path, which the sse2 case tests")
    return BIN / program


PIECES = [b"&C1-4E2D;", b"&U-00e9;", b"&C", b"&&", b"&C1-4E", b"&U+1", b"\xff",
          b"\x88", b"\x9f", b"\xa4", b"\xe0", b"\xa1", b"\xfe", b"\n", b"x", b"&CX-",
          b"plain words ", b"\x88\x9f", b"\xa4\x40\xa4\x41"]


def mixed_text(program):
    rng = random.Random(PROGRAMS.index(program))
    yield b"".join(pieces_to_size(
        lambda: rng.choice(PIECES) if rng.random() < 0.7 else b"y" * rng.randrange(1, 200),
        700_000))


def dense_entities(program):
    """Entities of every set, a third of them spoilt by one byte, several
    to a step, side by side or between short words and two-byte
    characters."""
    rng = random.Random(PROGRAMS.index(program))
    lead = LEAD.get(program, 0x88)
    selectors = [b"C0", *[b"C%d" % d for d in range(1, 8)], b"CX", b"CY", b"U"]
    parts = []
    for _ in range(40_000):
        digits = bytes(rng.choice(b"0123456789ABCDEFabcdef") for _ in range(4))
        entity = b"&" + rng.choice(selectors) + b"-" + digits + b";"
        if rng.random() < 0.3:
            at = rng.randrange(1, len(entity))
            entity = entity[:at] + bytes([rng.choice(b"&;-CUXg\n\x88\xa4")]) + entity[at + 1:]
        parts.append(entity)
        gap = rng.random()
        if gap < 0.3:
            parts.append(b"w" * rng.randrange(1, 8))
        elif gap < 0.5:
            parts.append(bytes([lead, rng.randrange(256)]) * rng.randrange(1, 3))
    yield b"".join(parts)


def runs_of_lead_range_bytes(program):
    """Text dense in runs of lead-range bytes of every length, with stray
    trail values, "&" and entities between them: in a run every other byte
    leads, so the parity of long runs must survive every step and block
    boundary, and a trail byte may be any byte, "&" included."""
    leads = sorted(LEADS[program])
    pieces = [b"&C1-4E2D;", b"&U-00e9;", b"&", b"&C", b"\n", b"&CX-21b1;"]

    def part(rng):
        kind = rng.random()
        if kind < 0.5:
            return bytes(rng.choice(leads) for _ in range(rng.randrange(1, 150)))
        if kind < 0.7:
            return bytes([rng.randrange(256)])
        if kind < 0.85:
            return rng.choice(pieces)
        return b"p" * rng.randrange(1, 90)

    for seed in (1, 2, 3):
        rng = random.Random(seed)
        yield b"".join(pieces_to_size(lambda: part(rng), 300_000))


# Each sort of entity and each near miss, wherever it falls in a step, after
# lead-range bytes of either parity (after one, the "&" is a trail byte).
CANDIDATES = [b"&C1-4E2D;", b"&U-00e9;", b"&amp;", b"&C0-a440;", b"&CY-fFfF;", b"&C1-4E2",
              b"&U-00e", b"&C8-1234;", b"&U-12G4;", b"&C1-4E2D:", b"&&U-00e9;", b"&C1-4E2D;;"]


def entities_at_every_step_offset(program):
    lead = bytes([LEAD.get(program, 0x88)])
    yield b"".join(b"q" * offset + lead * leads + candidate
                   for candidate in CANDIDATES for offset in range(67) for leads in (0, 1, 2))


def trail_values_at_every_step_offset(program):
    lead = LEAD[program]
    yield b"".join(b"q" * (t % 67) + bytes([lead, t]) for t in range(256)) * 2


def lead_runs_at_every_step_offset(program):
    lead = LEAD[program]
    for run_length in (1, 2, 63, 64, 65, 129):
        for offset in range(0, 70, 3):
            for after in (b"&C1-4E2D;" + b"z" * 80, b"&" + b"z" * 80, b"z" * 80):
                yield b"y" * offset + bytes([lead]) * run_length + after


def lead_runs_at_a_block_end(program):
    # Input is read in blocks of 128 KiB and worked on in steps of 64 bytes
    # up to 16 bytes before the block end: end runs of lead bytes (odd and
    # even) on each byte around the last whole step and the block end, and
    # the input itself there.
    lead = LEAD[program]
    for run_length in (1, 2, 3, 64, 65):
        for shift in list(range(-70, -58)) + list(range(-20, 3)):
            plain = b"w" * (131072 + shift - run_length - 60)
            tail = b"w" * 60 + bytes([lead]) * run_length
            for rest in (b"&U-00e9;" + b"w" * 200, b"\xa4\x40" * 40, b""):
                yield plain + tail + rest


def work_near_power_of_two_sizes(program):
    # Blocks end at every 128 KiB of a pipe, and first at 128 KiB of a file:
    # put the bytes that need work across each position around the first
    # two such ends.
    for work in (b"&C1-4E2D;", b"&U-00e9", b"\x88\x9f", b"\xa4", b"&"):
        for size in (131072, 262144):
            for shift in range(-10, 2):
                for rest in (work + b"z" * 20, work):
                    yield b"z" * (size + shift) + rest


# A file is read 128 KiB at first, then (when that read came back full) in
# reads of 1 MiB made ahead of the work; a pipe always 128 KiB at a time.
FIRST_READ, READ_AHEAD = 131072, 1048576


def files_with_work_across_read_ends(program):
    """Plain bytes with a stretch dense in lead-range bytes, entities and
    near misses across each place where a read of the file ends."""
    for size in (FIRST_READ - 1, FIRST_READ, FIRST_READ + 1, FIRST_READ + 2 * READ_AHEAD + 5000):
        rng = random.Random(size)
        data = bytearray(b"f" * size)
        for end in range(FIRST_READ, size, READ_AHEAD):
            dense = b"".join(rng.choice(PIECES) for _ in range(80))
            at = end - rng.randrange(100, 300)
            data[at:at + len(dense)] = dense
        yield bytes(data)


class Inputs(NamedTuple):
    programs: list
    make: object      # program -> the inputs, each coded by a run of its own
    feed: str = "pipe"  # or "file", or "file, io_uring forbidden"
    paths: list = PATHS


# The reference path takes no steps: offsets in a step mean nothing to it.
VECTOR_PATHS = ["sse2", "wide"]


INPUTS = {
    "mixed text": Inputs(PROGRAMS, mixed_text),
    "dense entities": Inputs(PROGRAMS, dense_entities),
    "runs of lead-range bytes": Inputs(TWO_BYTE, runs_of_lead_range_bytes),
    "entities at every step offset": Inputs(PROGRAMS, entities_at_every_step_offset,
                                            paths=VECTOR_PATHS),
    "trail values at every step offset": Inputs(TWO_BYTE, trail_values_at_every_step_offset,
                                                paths=VECTOR_PATHS),
    "lead runs at every step offset": Inputs(TWO_BYTE, lead_runs_at_every_step_offset,
                                             paths=VECTOR_PATHS),
    "lead runs at a block end": Inputs(TWO_BYTE, lead_runs_at_a_block_end),
    "work near power-of-two sizes": Inputs(PROGRAMS, work_near_power_of_two_sizes),
    "files read ahead": Inputs(PROGRAMS, files_with_work_across_read_ends, "file"),
    "files, io_uring forbidden": Inputs(PROGRAMS, files_with_work_across_read_ends,
                                        "file, io_uring forbidden"),
}


def forbid_io_uring():
    """In the child, before it runs the program: io_uring_setup fails with
    ENOSYS, as in a sandbox that forbids it (a seccomp filter)."""
    libc = ctypes.CDLL(None, use_errno=True)
    # ld [nr]; jeq #425 (io_uring_setup), else allow; ret ERRNO(ENOSYS)
    program = struct.pack("<HBBI", 0x20, 0, 0, 0) + struct.pack("<HBBI", 0x15, 0, 1, 425) \
        + struct.pack("<HBBI", 0x06, 0, 0, 0x00050000 | errno.ENOSYS) \
        + struct.pack("<HBBI", 0x06, 0, 0, 0x7FFF0000)
    code = ctypes.create_string_buffer(program)
    fprog = struct.pack("<HxxxxxxQ", len(program) // 8, ctypes.addressof(code))
    if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp")


# The engine allocates nothing, so a sanitized build's leak check at exit
# can find no leak of its own, yet it scans the static blocks (over 3 MiB)
# on every run: most of the time of the runs below, which are many.  They go
# without it; the other tests of the programs keep it.
FED_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"} \
    if SANITIZED else {}


def run_fed(binary, data, feed, tmp_path):
    """What the program writes for `data` on standard input, a pipe or a file."""
    if feed == "pipe":
        done = run(binary, stdin=data, env=FED_ENV)
        assert (done.err, done.status) == (b"", 0)
        return done.out
    path = tmp_path / "input"
    path.write_bytes(data)
    with open(path, "rb") as file:
        done = subprocess.run([str(binary)], stdin=file, capture_output=True, timeout=60,
                              env={**os.environ, **FED_ENV},
                              preexec_fn=forbid_io_uring if "forbidden" in feed else None)
        # What the program read, and no more, is read for whoever reads the
        # file next.
        assert os.lseek(file.fileno(), 0, os.SEEK_CUR) == len(data)
    assert (done.stderr, done.returncode) == (b"", 0)
    return done.stdout


def first_difference(a, b):
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


@pytest.mark.parametrize("program, case, path", [
    pytest.param(program, case, path, id=f"{program}-{case}-{path}")
    for case, inputs in INPUTS.items() for program in inputs.programs for path in inputs.paths])
def test_every_path_writes_what_the_model_does(program, case, path, tmp_path):
    binary = path_binary(program, path)
    inputs = INPUTS[case]
    for number, data in enumerate(inputs.make(program)):
        out = run_fed(binary, data, inputs.feed, tmp_path)
        expected = header(program) + model(data, LEADS[program])
        if out != expected:
            pytest.fail(f"input {number} ({len(data)} bytes): the output differs from the"
                        f" model's from byte {first_difference(out, expected)} on")


# --- errors that must not pass for success ----------------------------------------

@pytest.mark.parametrize("program", PROGRAMS)
def test_write_error_is_reported(program):
    with open("/dev/full", "wb") as full:
        done = subprocess.run([str(BIN / program)], input=b"abc" * 1000,
                              stdout=full, stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 1
    assert done.stderr == program.encode() + b": write error: No space left on device\n"


@pytest.mark.parametrize("program", PROGRAMS)
def test_read_error_is_reported(program, tmp_path):
    directory = os.open(tmp_path, os.O_RDONLY)
    try:
        done = subprocess.run([str(BIN / program)], stdin=directory, capture_output=True,
                              timeout=60)
    finally:
        os.close(directory)
    assert (done.stdout, done.returncode) == (header(program), 1)
    assert done.stderr == program.encode() + b": read error: Is a directory\n"


# --- real text, encoded by iconv ----------------------------------------------

JAPANESE = """\
吾輩は猫である。名前はまだ無い。
どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所で
ニャーニャー泣いていた事だけは記憶している。
ASCII words & entities &C1-4E2D; stay between them: 東京、大阪、「京都」。
"""
CHINESE = """\
學而時習之，不亦說乎？有朋自遠方來，不亦樂乎？
人不知而不慍，不亦君子乎？
ASCII words & entities &U-00e9; stay between them: 臺北、香港、「澳門」。
"""


def uncoded(out, leads):
    """The input bytes behind the coded forms; counts the coded forms."""
    data, count, i = bytearray(), 0, 0
    while i < len(out):
        if out[i] == 0x7F and i + 2 < len(out) and out[i + 1] in leads and out[i + 2] == 0x7F:
            end = out.index(DEL, i + 3)
            data += bytes([out[i + 1], int(out[i + 3:end])])
            count += 1
            i = end + 1
        else:
            data.append(out[i])
            i += 1
    return bytes(data), count


@pytest.mark.parametrize("program, encoding, text", [
    ("sorvane", "SHIFT_JIS", JAPANESE),
    ("quiddle", "BIG5", CHINESE),
])
def test_real_text_every_two_byte_character_is_coded(program, encoding, text):
    encoded = iconv(text.encode(), "UTF-8", encoding)
    out = filtered(program, encoded)
    entity, set_name, digits = (b"&C1-4E2D;", b"CNS1", b"4E2D") if program == "sorvane" \
        else (b"&U-00e9;", b"UTF8", b"00E9")
    before, after = out.split(expansion(set_name, digits))
    data, count = uncoded(before + entity + after, LEADS[program])
    assert data == encoded
    assert count == sum(1 for ch in text if ord(ch) > 0x7F)
    assert out.count(b"\n") == text.count("\n")


def test_bramlet_copies_real_text_and_expands_entities():
    encoded = iconv(JAPANESE.encode(), "UTF-8", "SHIFT_JIS")
    expected = encoded.replace(b"&C1-4E2D;", expansion(b"CNS1", b"4E2D"))
    assert filtered("bramlet", encoded) == expected
