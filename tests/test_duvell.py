"""duvell: titles, index file parsing and its diagnostics, collating order,
merging of equal keys, output forms."""

import random
import resource
import subprocess

import pytest

from samples import numbered_index, title_line, write_program
from suite import BIN, run

HEAD = b"\\input ctduvellmac\n"
FIN = b"\\fin\n"
TITLE = title_line(b"T")


def program(tmp_path, name, index, title=TITLE):
    """Writes <name>.src, whose text is `title`, and (unless index is None)
    <name>.idx; returns the argument that names the program."""
    return write_program(tmp_path, name, title, index)


def duvell(tmp_path, *args):
    return run("duvell", *args, cwd=tmp_path)


def body(result):
    """The master index between its first and last line."""
    assert result.out.startswith(HEAD) and result.out.endswith(FIN)
    return result.out[len(HEAD):-len(FIN)]


def merged(tmp_path, index, title=TITLE):
    return duvell(tmp_path, program(tmp_path, "p", index, title))


# --- titles ------------------------------------------------------------------

NO_TITLE = b"duvell: (no title found in file p.src)\n"


@pytest.mark.parametrize("source, title, err", [
    (b"\\def\\title{Name}\n", b"Name", b""),
    (b"% intro\n\\def\\title{Name} and }\n\\def\\title{Later}\n", b"Name", b""),
    (b"\\def\\title{Name\n", b"Name\n", b""),
    (b"\\def\\title{Name", b"Name", b""),
    (b"x" * 99 + b"\\def\\title{Split}\n", b"Split", b""),
    (b"\\def\\title{" + b"t" * 100 + b"}\n", b"t" * 88, b""),
    (b"\\def\\title{A\0B}\n", b"A\0B", b""),
    # Not found: the title is left empty.
    (b"", b"", NO_TITLE),
    (b" \\def\\title{Name}\n", b"", NO_TITLE),
    (b"\\def\\titl{X}\n", b"", NO_TITLE),
])
def test_title(tmp_path, source, title, err):
    result = merged(tmp_path, b"\\I  {x}, 1.\n", source)
    assert body(result) == b"\\I{x}\\unskip, {\\sc " + title + b"}~1.\n"
    assert result.err == err and result.status == 0


# --- files that cannot be opened ----------------------------------------------

def test_unopenable_files_are_reported_and_skipped(tmp_path):
    good = program(tmp_path, "good", b"\\I  {x}, 1.\n")
    (tmp_path / "dir.src").mkdir()
    no_index = program(tmp_path, "lone", None, title=b"")
    (tmp_path / "dir.idx").write_bytes(b"\\I  {never}, 1.\n")
    program(tmp_path, "isdir", None)
    (tmp_path / "isdir.idx").mkdir()
    result = duvell(tmp_path, "missing.src", "dir.src", no_index, "isdir.src", good)
    assert result.err == (b"duvell: Couldn't open file missing.src for reading!\n"
                          b"duvell: Couldn't open file dir.src for reading!\n"
                          b"duvell: (no title found in file lone.src)\n"
                          b"duvell: Couldn't open file lone.idx for reading!\n"
                          b"duvell: Couldn't open file isdir.idx for reading!\n")
    assert body(result) == b"\\I{x}\\unskip, {\\sc T}~1.\n"
    assert result.status == 0


@pytest.mark.parametrize("argument, index_name", [
    ("ab", "abidx"), ("a", "aidx"), ("-x", "-xidx"), ("abc", "idx"), ("-p.src", "-p.idx")])
def test_index_file_name(tmp_path, argument, index_name):
    (tmp_path / argument).write_bytes(TITLE)
    (tmp_path / index_name).write_bytes(b"\\I  {x}, 1.\n")
    result = duvell(tmp_path, argument)
    if len(argument) < 3:
        # Too short to form an index file name: reported under name + "idx".
        assert result.err == f"duvell: Couldn't open file {index_name} for reading!\n".encode()
        assert body(result) == b""
    else:
        assert result.err == b""
        assert body(result) == b"\\I{x}\\unskip, {\\sc T}~1.\n"


def test_read_error_is_not_taken_for_end_of_file(tmp_path):
    result = duvell(tmp_path, "/proc/self/mem")
    assert result.err == b"duvell: Couldn't read file /proc/self/mem!\n"
    assert result.out == HEAD + FIN and result.status == 0


def test_failed_write_is_reported(tmp_path):
    arg = program(tmp_path, "p", b"\\I  {x}, 1.\n")
    with open("/dev/full", "wb") as full:
        done = subprocess.run([BIN / "duvell", arg], cwd=tmp_path, stdout=full,
                              stderr=subprocess.PIPE)
    assert done.stderr == b"duvell: Couldn't write the master index!\n"
    assert done.returncode == 1


# --- parse diagnostics ----------------------------------------------------------

@pytest.mark.parametrize("line, message", [
    (b"\\I  {abc}7.\n", b"missing comma in file p.idx: `\\I  {abc}7.\n...'"),
    (b"\\I  {abc},7.\n", b"missing space in file p.idx: `\\I  {abc},7.\n...'"),
    (b"\\I  abc}, 7.\n", b"missing brace in file p.idx: `\\I  abc}, 7.\n...'"),
    (b"\\I  {ab{c}, 7.\n", b"unbalanced entry in file p.idx: `\\I  {ab{c}, 7.\n...'"),
    (b"\\I  {ab{c}, 7, and a rather long tail.\n",
     b"unbalanced entry in file p.idx: `\\I  {ab{c}, 7, and a...'"),
    (b"\\I  {" + b"x" * 100 + b"}, 7.\n",
     b"unbalanced entry in file p.idx: `\\I  {xxxxxxxxxxxxxxx...'"),
    (b"\\I\n", b"missing brace in file p.idx: `\\I\n...'"),
    (b"\\I  {a}\n", b"missing comma in file p.idx: `\\I  {a}\n...'"),
    (b"\\I  {a},\n", b"missing space in file p.idx: `\\I  {a},\n...'"),
])
@pytest.mark.parametrize("at_end_of_file", [False, True])
def test_entry_errors_end_the_file(tmp_path, line, message, at_end_of_file):
    before = b"\\I  {kept}, 1.\n"
    after = b"\\I  {lost}, 2.\n"
    if at_end_of_file:
        line = line.rstrip(b"\n")  # a last line without its newline
        message = message.replace(b"\n...", b"...")
    other = program(tmp_path, "q", b"\\I  {other}, 3.\n")
    result = duvell(tmp_path, program(tmp_path, "p", before + line + (b"" if at_end_of_file else after)),
                    other)
    assert result.err == b"duvell: " + message + b"\n"
    assert body(result) == b"\\I{kept}\\unskip, {\\sc T}~1.\n\\I{other}\\unskip, {\\sc T}~3.\n"
    assert result.status == 0


@pytest.mark.parametrize("tail, key", [
    (b"\\I  {a}, 1,\n", b"  {a}"), (b"\\I  {a}, 1,", b"  {a}"),
    (b"\\I\\\\{a{b}}, 1,\n2\n", b"\\\\{a{b}}"), (b"\\I  {a}, 1,\n" + b"2, " * 60, b"  {a}")])
def test_file_ending_inside_an_entry_drops_it(tmp_path, tail, key):
    other = program(tmp_path, "q", b"\\I  {other}, 3.\n")
    result = duvell(tmp_path, program(tmp_path, "p", b"\\I  {kept}, 1.\n" + tail), other)
    assert result.err == b"duvell: File p.idx ended in middle of entry for " + key + b"!\n"
    assert body(result) == b"\\I{kept}\\unskip, {\\sc T}~1.\n\\I{other}\\unskip, {\\sc T}~3.\n"
    assert result.status == 0


def test_unusable_lines_are_skipped(tmp_path):
    index = (b"\n% comment line\n\\I  {a}, 1.\nx\n\\i  {b}, 2.\n\n\\I  {c}, 3.\n")
    result = merged(tmp_path, index)
    assert result.err == (b"duvell: couldn't deal with `% comment ...' in file p.idx!\n"
                          b"duvell: couldn't deal with `x\n...' in file p.idx!\n"
                          b"duvell: couldn't deal with `\\i  {b}, 2...' in file p.idx!\n")
    assert body(result) == b"\\I{a}\\unskip, {\\sc T}~1.\n\\I{c}\\unskip, {\\sc T}~3.\n"


# --- entries and their references -----------------------------------------------

@pytest.mark.parametrize("index, written", [
    (b"\\I  {a{b}c}, 7.\n", b"\\I{a{b}c}\\unskip, {\\sc T}~7.\n"),
    (b"\\I  {x}, 1, 2,\n3, 4.\n", b"\\I{x}\\unskip, {\\sc T}~1, 2,\n3, 4.\n"),
    (b"\\I  {x}, 1\n\n\\I  {y}, 2.\n", b"\\I{x}\\unskip, {\\sc T}~1\n\n\\I  {y}, 2.\n"),
    (b"\\I  {x}, 1. ignored, 2.\n", b"\\I{x}\\unskip, {\\sc T}~1.\n"),
    (b"\\I  {x}, .\n", b"\\I{x}\\unskip, {\\sc T}~.\n"),
    (b"\\I  {x}, 1\r\n2.\r\n", b"\\I{x}\\unskip, {\\sc T}~1\r\n2.\n"),
    (b"\\I  {a\0b}, 1\0 2.\n", b"\\I{a\0b}\\unskip, {\\sc T}~1\0 2.\n"),
    (b"\\I  {" + b"k" * 89 + b"}, 1.\n", b"\\I{" + b"k" * 89 + b"}\\unskip, {\\sc T}~1.\n"),
])
def test_entry_forms(tmp_path, index, written):
    result = merged(tmp_path, index)
    assert body(result) == written and result.err == b""


def test_long_reference_line_is_split_at_99(tmp_path):
    refs = b", ".join(b"%d" % n for n in range(100, 125))
    line = b"\\I  {x}, " + refs + b".\n"
    result = merged(tmp_path, line)
    assert body(result) == b"\\I{x}\\unskip, {\\sc T}~" + line[9:99] + b"\n" + line[99:]


# --- output forms of the type codes ------------------------------------------------

@pytest.mark.parametrize("code, written, err", [
    (b"  ", b"\\I{a\\_b}", b""),
    (b"\\\\", b"\\I\\\\{a\\_b}", b""),
    (b"\\&", b"\\I\\&{a\\_b}", b""),
    (b"\\|", b"\\I\\|{a\\_b}", b""),
    (b"\\.", b"\\I\\.{a\\_b}", b""),
    (b"\\9", b"\\I\\9{a\\_b}", b""),
    (b"\\$", b"\\I$\\axb$", b""),
    (b"\\x", b"\\I{a\\_b}", b"duvell: `\\x{a_b}' has unknown format!\n"),
    (b" \\", b"\\I{a\\_b}", b"duvell: ` \\{a_b}' has unknown format!\n"),
])
def test_type_code_output(tmp_path, code, written, err):
    result = merged(tmp_path, b"\\I" + code + b"{a_b}, 1.\n")
    assert body(result) == written + b"\\unskip, {\\sc T}~1.\n"
    assert result.err == err and result.status == 0


def test_math_form_stops_at_first_closing_brace(tmp_path):
    result = merged(tmp_path, b"\\I\\${a_{b}_c}, 1.\n")
    assert body(result) == b"\\I$\\ax{b$\\unskip, {\\sc T}~1.\n"


# --- collating order ------------------------------------------------------------

def written_form(key):
    """How a key (code + "{text}") begins its line of the master index."""
    code, rest = key[:2], key[2:]
    if code == b"\\$":
        return b"\\I$\\" + rest[1:].split(b"}")[0].replace(b"_", b"x") + b"$"
    return b"\\I" + (b"" if code == b"  " else code) + rest.replace(b"_", b"\\_")


def written_keys(tmp_path, keys):
    """The keys (code + "{text}") in the order duvell writes them, given them
    in reverse order of the expected one."""
    index = b"".join(b"\\I%s, %d.\n" % (key, n) for n, key in enumerate(reversed(keys)))
    result = merged(tmp_path, index)
    assert result.err == b""
    return [line.split(b"\\unskip")[0] for line in body(result).splitlines()]


@pytest.mark.parametrize("keys", [
    [b"  {ab}", b"  {abc}"],
    [b"  {a}", b"  {a b}", b"  {ab}"],
    [b"  {z}", b"  {0}"],
    [b"  {~}", b"  {_}", b"  {a}"],
    [b"  {Apple}", b"  {applE}", b"  {apple}"],
    [b"  {name}", b"\\\\{name}"],
    [b"\\${n}", b"\\&{n}", b"\\.{n}", b"\\9{n}", b"\\\\{n}", b"\\|{n}"],
    [b"  {}", b"  { }", b"  {\x01}", b"  {!}", b"  {:}", b"  {[}", b"  {{}}", b"  {a}"],
    [b"  {a{b}}", b"  {a{b}c}", b"  {a1}"],
    # Texts that agree in their first eight weights or more.
    [b"  {ABCDEFGHij}", b"  {abcdefghIJ}", b"  {abcdefghij}", b"  {abcdefghij }", b"  {abcdefghijk}"],
    [b"  {" + b"\x81" * 9 + b"}", b"  {" + b"\x81" * 8 + b"}", b"  {" + b"\x81" * 7 + b"\xff}"],
    # Weight 0 sorts below "}", an equal prefix puts the shorter text first,
    # byte 0x80 sorts above every other character.
    [b"  {\x7f\x81\x81}", b"  {\x7f\x81}", b"  {\x81}", b"  {\xff}", b"  {a\xff}",
     b"  {a}", b"  {\x80}", b"\\\\{\x80}", b"  {\x80\x80}"],
])
def test_collating_order(tmp_path, keys):
    assert written_keys(tmp_path, keys) == [written_form(key) for key in keys]


# --- merging -----------------------------------------------------------------------

def test_merging_across_programs_and_within_a_file(tmp_path):
    first = program(tmp_path, "first", b"\\I\\\\{name}, 12, 15.\n\\I  {b}, 1.\n\\I  {b}, 2.\n",
                    title_line(b"First"))
    second = program(tmp_path, "second", b"\\I\\\\{name}, 7.\n", title_line(b"Second"))
    third = program(tmp_path, "third", b"\\I\\\\{name}, 3,\n4.\n", title_line(b"Third"))
    result = duvell(tmp_path, first, second, third, second)
    assert body(result) == (b"\\I{b}\\unskip, {\\sc First}~1\n\\unskip, {\\sc First}~2.\n"
                            b"\\I\\\\{name}\\unskip, {\\sc First}~12, 15\n"
                            b"\\unskip, {\\sc Second}~7\n\\unskip, {\\sc Third}~3,\n4\n"
                            b"\\unskip, {\\sc Second}~7.\n")


WEIGHTS = {c: i for i, c in enumerate(
    b"} " + bytes(range(1, 32)) + b"!\"#$%&'()*+,-./:;<=>?@[\\]^`{|~_"
    b"abcdefghijklmnopqrstuvwxyz0123456789", 1)}
WEIGHTS.update({c: WEIGHTS[c + 32] for c in range(65, 91)})
WEIGHTS[0x80] = 101


def model_key(key):
    """The order duvell promises: weights, then bytes, then signed type code."""
    text = key[3:]
    signed = tuple(c - 256 if c > 127 else c for c in key[:2])
    return (tuple(WEIGHTS.get(c, 0) for c in text), text, signed)


# Texts of one to three symbols, and texts of one to six symbols in long
# runs equal in their leading weights, told apart by case, by NUL and bytes
# from 0x80 on, or only by the type code.
MIXED = ([b"a", b"A", b"b", b"_", b" ", b"0", b"~", b"\x7f", b"\xe9", b"\x80", b"{x}", b"Stemword"], 3)
TIED = ([b"Stem", b"STEM", b"stem", b"\0", b"\x80", b"\x81", b"\xff", b"a", b"A"], 6)


@pytest.mark.parametrize("seed, vocabulary_size, entries_per_program, shape",
                         [(seed, 60, 200, MIXED) for seed in range(6)] +
                         [(8, 3000, 4000, MIXED), (9, 3000, 4000, MIXED), (10, 3000, 4000, TIED)])
def test_random_programs_against_a_model(tmp_path, seed, vocabulary_size, entries_per_program, shape):
    # The larger vocabularies give over a thousand distinct keys; the stem
    # makes texts that agree in their first eight weights and more.
    rng = random.Random(seed)
    symbols, most = shape
    vocabulary = [rng.choice([b"  ", b"\\\\", b"\\&", b"\\|"]) + b"{" +
                  b"".join(rng.choice(symbols) for _ in range(rng.randrange(1, most + 1))) + b"}"
                  for _ in range(vocabulary_size)]
    groups = {}
    args = []
    for p in range(rng.randrange(1, 5)):
        entries = [rng.choice(vocabulary) for _ in range(rng.randrange(0, entries_per_program))]
        if seed % 2:
            entries.sort(key=model_key)
        lines = []
        for n, key in enumerate(entries):
            pieces = rng.choice([[b"%d, %d" % (p, n)], [b"%d, %d," % (p, n), b"+%d" % n]])
            lines.append(b"\\I" + key + b", " + b"\n".join(pieces) + b".\n")
            groups.setdefault(key, []).append((b"P%d" % p, pieces))
        args.append(program(tmp_path, f"prog{p}", b"".join(lines), title_line(b"P%d" % p)))
    expected = b""
    for key in sorted(groups, key=model_key):
        texts = [b"\\unskip, {\\sc %s}~" % title + b"\n".join(pieces) for title, pieces in groups[key]]
        expected += written_form(key) + b"\n".join(texts) + b".\n"
    result = duvell(tmp_path, *args)
    assert result.err == b"" and body(result) == expected


def test_program_numbers_past_one_byte(tmp_path):
    # Program numbers from 128 on, which take more than a byte where stored.
    count = 300
    args = [program(tmp_path, f"p{n}", b"\\I  {shared}, %d.\n\\I  {own%d}, %d,\n+.\n" % (n, n, n),
                    title_line(b"P%d" % n)) for n in range(count)]
    result = duvell(tmp_path, *args)
    own = sorted(range(count), key=lambda n: model_key(b"  {own%d}" % n))
    expected = b"".join(b"\\I{own%d}\\unskip, {\\sc P%d}~%d,\n+.\n" % (n, n, n) for n in own)
    expected += b"\\I{shared}" + b"\n".join(b"\\unskip, {\\sc P%d}~%d" % (n, n) for n in range(count)) + b".\n"
    assert result.err == b"" and body(result) == expected


# --- empty runs and exhausted memory ------------------------------------------------

@pytest.mark.parametrize("args", [[], ["missing.src"], ["empty.src"]])
def test_empty_run(tmp_path, args):
    program(tmp_path, "empty", b"\n")
    result = duvell(tmp_path, *args)
    assert result.out == HEAD + FIN and result.status == 0


NO_ROOM_FOR_NODES = (254, b"duvell: Not enough room for nodes!\n")
NO_ROOM_FOR_STRINGS = (255, b"duvell: Not enough room for strings!\n")


@pytest.mark.parametrize("keys, limit_mib, outcomes", [
    (600_000, 20, [NO_ROOM_FOR_NODES, NO_ROOM_FOR_STRINGS]),
    # The title fits, but the records of the keys do not.
    (600_000, 30, [NO_ROOM_FOR_NODES]),
    # Not even the title fits.
    (1, 5, [NO_ROOM_FOR_STRINGS]),
])
def test_exhausted_memory_ends_the_run(tmp_path, keys, limit_mib, outcomes):
    if b"__asan_init" in (BIN / "duvell").read_bytes():
        pytest.skip("the sanitizer runtime needs more address space than the limit")
    arg = program(tmp_path, "big", numbered_index(keys))
    limit = limit_mib * 2**20
    done = subprocess.run(
        [BIN / "duvell", arg], cwd=tmp_path, capture_output=True,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    assert (done.returncode, done.stderr) in outcomes
    assert done.stdout == b""
