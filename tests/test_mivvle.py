"""mivvle: page groups, sort keys, output lines, every fault and every limit."""

import os
import random
import subprocess

import pytest

from samples import (control_sequence, custom_sequence, mini_index, mini_index_entry as entry,
                     mini_index_line)
from suite import BIN, run

DONE = b"\\donewithpage"


def mivvle(data):
    return run("mivvle", stdin=data)


def padded_entry(length, key=b"k"):
    """An entry line of exactly `length` characters before its newline."""
    head = entry(key)[:-1]
    return head + b"." * (length - len(head)) + b"\n"


def assert_ok(result, expected):
    assert (result.out, result.err, result.status) == (expected, b"", 0)


def assert_fault(result, text, status, offending, out=b""):
    assert result.err == text + b"!\n" + offending
    assert result.status == status
    assert result.out == out


# --- a model of one entry line, used as the oracle for random pages ---------

def model_key(line):
    rest = line[2:]
    quoted = False
    for i, c in enumerate(rest):
        if c == ord('"'):
            quoted = not quoted
        elif c == ord(" ") and not quoted:
            break
    sequence = rest[i + 1:]
    if sequence.startswith(b"$\\"):
        return sequence[2:sequence.index(b" ")].lower()
    text = sequence[3:sequence.index(b"}")]
    return text.replace(b"\\", b"").lower().replace(b"_", b" ")


def model_output(line):
    out, quoted = bytearray(), False
    for i in range(2, len(line)):
        c = line[i]
        if c == ord('"'):
            quoted = not quoted
        elif c == ord(" "):
            if not quoted:
                return bytes(out) + line[i:]
            continue
        out.append(c)
    raise AssertionError("no separating blank")


def random_entry(rng):
    words = [b"Alpha", b"beta", b"\"x y\"", b"q\"a b\"r", b"", b"Z", b"\"\""]
    alpha = rng.choice(words)
    key_chars = b"abcXYZ_\\ 09"
    if rng.random() < 0.2:
        name = bytes(rng.choice(b"abcABC\\{") for _ in range(rng.randrange(0, 8)))
        sequence = custom_sequence(name) + rng.choice([b"", b" tail", b"}{"])
    else:
        key = bytes(rng.choice(key_chars) for _ in range(rng.randrange(0, 6)))
        if key.endswith(b"\\"):
            key += b"a"
        sequence = control_sequence(rng.choice([b"x", b"A", b"\\", b"{"]), key)
        sequence += rng.choice([b"", b" 12", b"}", b" \"u v\""])
    return mini_index_line(alpha, sequence)


def with_model_output(pages):
    """The mini-index of (page, entry lines) pages, and what the model says
    mivvle writes for it."""
    expected = b"".join(
        b"".join(model_output(line[:-1]) + b"\n" for line in sorted(lines, key=model_key))
        + DONE + page + b"\n" for page, lines in pages)
    return mini_index(pages), expected


# --- groups and their output ------------------------------------------------

@pytest.mark.parametrize("data, expected", [
    (b"", b""),
    (b"!12\n", DONE + b"12\n"),
    (b"!\n", DONE + b"\n"),
    (b"!7", DONE + b"7\n"),
    (b"!", DONE + b"\n"),
    (b"!1\n!2\n", DONE + b"1\n" + DONE + b"2\n"),
    (b"!1\n" + entry(b"b") + b"!2\n" + entry(b"a"),
     b"a \\x{b}\n" + DONE + b"1\na \\x{a}\n" + DONE + b"2\n"),
    # The page text is copied as it stands, blanks and all.
    (b"!a b\\c \n", DONE + b"a b\\c \n"),
    # A page line with no newline at the end of the input may hold 11
    # characters: only a newline would have taken the 11th place.
    (b"!12345678901", DONE + b"12345678901\n"),
    # Sorted by key.
    (b"!5\n+ b \\x{Beta}\n+ a \\x{alpha}\n", b"a \\x{alpha}\nb \\x{Beta}\n" + DONE + b"5\n"),
    # Bytes compare unsigned, and NUL is an ordinary character.
    (b"!\n" + entry(b"\xe9") + entry(b"z") + entry(b"a\x00b", alpha=b"n\x00l")
     + entry(b"a") + entry(b"a\x00"),
     b"a \\x{a}\n" + b"a \\x{a\x00}\n" + b"n\x00l \\x{a\x00b}\n"
     + b"a \\x{z}\n" + b"a \\x{\xe9}\n" + DONE + b"\n"),
])
def test_groups(data, expected):
    assert_ok(mivvle(data), expected)


def test_arguments_are_ignored():
    result = run("mivvle", "--help", "-x", "file", stdin=b"!3\n" + entry(b"k"))
    assert_ok(result, b"a \\x{k}\n" + DONE + b"3\n")


@pytest.mark.parametrize("count", [2, 5, 300])
def test_equal_keys_keep_input_order(count):
    # Equal keys mixed with distinct keys in falling order, so that the sort
    # moves every line.
    lines = [entry(b"same", alpha=b"n%03d" % i) if i % 2 == 0 else entry(b"zz%03d" % (count - i))
             for i in range(count)]
    out = mivvle(b"!1\n" + b"".join(lines)).out.split(b"\n")
    same = [line for line in out if line.endswith(b"{same}")]
    assert same == sorted(same)
    assert len(same) == (count + 1) // 2


@pytest.mark.parametrize("line, key", [
    # Backslashes left out, upper case lowered, "_" made a blank.
    (b"+ x \\x{Foo_Bar\\Baz}\n", b"foo barbaz"),
    (b"+ x \\\\{\\\\A\\}\n", b"a"),
    (b"+ x \\x{}\n", b""),
    (b"+ x \\x{a}b}\n", b"a"),
    (b"+ x \\x{\xc3\x89_}\n", b"\xc3\x89 "),
    # Custom names are only lowered: "_" and backslashes stay.
    (b"+ x $\\Name $ rest\n", b"name"),
    (b"+ x $\\A_b\\C $\n", b"a_b\\c"),
    (b"+ x $\\ $\n", b""),
    # Quoted blanks belong to the alpha part, not to the key.
    (b'+ "a \\x{z}" \\x{k}\n', b"k"),
])
def test_sort_key(line, key):
    # Equal keys keep input order, so the line comes out after a line with the
    # same key in either input order exactly when the keys are equal.
    if b" " in key:
        same = entry(key, alpha=b"same")
    else:
        same = mini_index_line(b"same", custom_sequence(key))
    for first, second in ((same, line), (line, same)):
        out = mivvle(b"!\n" + first + second).out.split(b"\n")
        assert out[:2] == [model_output(first[:-1]), model_output(second[:-1])]


@pytest.mark.parametrize("line, output", [
    (b'+ "a b" \\x{k}\n', b'"ab" \\x{k}'),
    (b'+ "a b"c" d" \\x{k}\n', b'"ab"c"d" \\x{k}'),
    (b'+ p"  q  "r \\x{k}  "s t"\n', b'p"q"r \\x{k}  "s t"'),
    (b"+ x $\\Name $ rest\n", b"x $\\Name $ rest"),
    (b"+  \\x{k}\n", b" \\x{k}"),
    (b"+ a \\x{k}\r\n", b"a \\x{k}\r"),
    # The last line of the input keeps its last character.
    (b"+ a \\x{k}", b"a \\x{k}"),
    (b"+ a \\x{k} t", b"a \\x{k} t"),
])
def test_output_line(line, output):
    assert_ok(mivvle(b"!9\n" + line), output + b"\n" + DONE + b"9\n")


@pytest.mark.parametrize("seed", range(4))
def test_random_pages_match_model(seed):
    rng = random.Random(seed)
    pages = [(b"p%d" % page, [random_entry(rng) for _ in range(rng.choice([0, 1, 7, 60, 300]))])
             for page in range(20)]
    data, expected = with_model_output(pages)
    assert_ok(mivvle(data), expected)


# Keys that agree on long prefixes and differ only past a multiple of eight
# bytes, or only in length, or in NUL, control and high bytes; prefixes that
# lead with the lowest and the highest byte; pages where one first byte leads
# many keys and pages where it leads few.
SHARED_PREFIXES = [b"", b"\x00", b"\xff", b"q" * 7, b"q" * 8, b"q" * 9, b"Q" * 15 + b"_",
                   b"q" * 17, b"q" * 23, b"\xffq" * 12, b"q" * 25, b"q" * 28]
KEY_TAILS = [b"", b"\x00", b"\x01", b"\x7f", b"\x80", b"\xff", b"a", b"A", b"_", b"\\b"]


@pytest.mark.parametrize("seed", range(3))
def test_keys_that_differ_late_match_model(seed):
    rng = random.Random(seed)
    pages = []
    for page, size in enumerate([300, 120, 33, 7]):
        lines = []
        for number in range(size):
            text = rng.choice(SHARED_PREFIXES) + rng.choice(KEY_TAILS) + rng.choice(KEY_TAILS)
            while len(text.replace(b"\\", b"")) > 29:
                text = text[:-1]
            lines.append(entry(text, alpha=b"n%d" % number))
        pages.append((b"p%d" % page, lines))
    data, expected = with_model_output(pages)
    assert_ok(mivvle(data), expected)


# --- faults -----------------------------------------------------------------

LONG_KEY = b"k" * 30


@pytest.mark.parametrize("line, text, status", [
    (b"\n", b"missing '!'", 255),
    (b"12\n", b"missing '!'", 255),
    (b"!123456789012", b"page number too long", 254),
    (b"+\n", b"missing blank after +", 253),
    (b"+x \\x{k}\n", b"missing blank after +", 253),
    (b"+ abc\n", b"missing blank after alpha", 252),
    (b'+ "a \\x{k}\n', b"missing blank after alpha", 252),
    (b"+ a x{k}\n", b"missing backslash", 251),
    (b"+ a \n", b"missing backslash", 251),
    (b"+ a ", b"missing backslash", 251),
    (b"+ a \\", b"missing control code", 250),
    (b"+ a \\x\n", b"missing left brace", 249),
    (b"+ a \\x", b"missing left brace", 249),
    (b"+ a \\xk}\n", b"missing left brace", 249),
    (b"+ a \\x{k\n", b"missing right brace", 248),
    (b"+ a \\x{k", b"missing right brace", 248),
    (b"+ a $x $\n", b"missing custom backlash", 245),
    (b"+ a $", b"missing custom backlash", 245),
    (b"+ a $\\name\n", b"missing custom space", 244),
    (b"+ a $\\name", b"missing custom space", 244),
    (b"+ a $\\name x\n", b"missing custom dollarsign", 243),
    (b"+ a $\\name ", b"missing custom dollarsign", 243),
])
def test_fault_in_first_group(line, text, status):
    # A line that is no entry line completes the group before it is examined.
    out = b"" if line.startswith(b"+") else b"a \\x{k}\n" + DONE + b"1\n"
    assert_fault(mivvle(b"!1\n" + entry(b"k") + line), text, status, line, out)


def test_fault_keeps_completed_groups_and_drops_the_current_one():
    data = b"!1\n" + entry(b"b") + entry(b"a") + b"!2\n" + entry(b"c") + b"+ bad\n"
    assert_fault(mivvle(data), b"missing blank after alpha", 252, b"+ bad\n",
                 b"a \\x{a}\na \\x{b}\n" + DONE + b"1\n")


@pytest.mark.parametrize("data, text, status, offending", [
    (b"+ a \\x{k}\n", b"missing '!'", 255, b"+ a \\x{k}\n"),
    (b"!1\n\n!2\n", b"missing '!'", 255, b"\n"),
    # A page line longer than a read: the message shows the first read.
    (b"!" + b"9" * 150 + b"\n", b"page number too long", 254, b"!" + b"9" * 98),
    # An entry line longer than a read: only its first 99 characters are read.
    (b"!\n" + padded_entry(150), b"entry too long", 246, padded_entry(150)[:99]),
])
def test_fault_offending_read(data, text, status, offending):
    result = mivvle(data)
    assert result.err == text + b"!\n" + offending
    assert result.status == status


@pytest.mark.parametrize("line, text", [
    # The checks come in a fixed order: each fault is the first that applies.
    (b"+x", b"missing blank after +"),
    (b"+ abc \\x{" + LONG_KEY, b"missing right brace"),
    (b"+ a $\\" + LONG_KEY + b"\n", b"missing custom space"),
    (b"+ a $\\" + LONG_KEY + b" \n", b"missing custom dollarsign"),
    (b"+ a \\x{" + b"k" * 40 + b"}" + b"." * 60 + b"\n", b"key too long"),
    (b"+ a" + b"a" * 97 + b" \\x{k}\n", b"missing blank after alpha"),
])
def test_order_of_checks(line, text):
    result = mivvle(b"!\n" + line)
    assert result.err.startswith(text + b"!\n")


# --- limits -----------------------------------------------------------------

@pytest.mark.parametrize("page, accepted", [
    (b"", True), (b"1234567890", True), (b"12345678901", False),
])
def test_page_text_limit(page, accepted):
    result = mivvle(b"!" + page + b"\n")
    if accepted:
        assert_ok(result, DONE + page + b"\n")
    else:
        assert_fault(result, b"page number too long", 254, b"!" + page + b"\n")


@pytest.mark.parametrize("line, accepted", [
    (entry(b"k" * 29), True),
    (entry(b"K" * 28 + b"_"), True),
    (entry(b"\\k" * 29 + b"\\"), True),     # backslashes do not count
    (b"+ a $\\" + b"N" * 29 + b" $\n", True),
    (entry(b"k" * 30), False),
    (entry(b"\\k" * 30), False),
    (b"+ a $\\" + b"N" * 30 + b" $\n", False),
])
def test_key_length_limit(line, accepted):
    result = mivvle(b"!\n" + line)
    if accepted:
        assert_ok(result, model_output(line[:-1]) + b"\n" + DONE + b"\n")
    else:
        assert_fault(result, b"key too long", 247, line)


@pytest.mark.parametrize("data, accepted", [
    (padded_entry(97), True),
    (padded_entry(98), False),
    (padded_entry(98)[:-1], True),    # 98 characters at the end of the input
    (padded_entry(99)[:-1], False),   # 99 characters fill the read
])
def test_entry_length_limit(data, accepted):
    result = mivvle(b"!\n" + data)
    if accepted:
        assert_ok(result, data.rstrip(b"\n")[2:] + b"\n" + DONE + b"\n")
    else:
        assert_fault(result, b"entry too long", 246, data[:99])


def group_of(count):
    return mini_index([(b"g", [entry(b"%03d" % (count - i)) for i in range(count)])])


def test_group_of_300_lines_is_accepted():
    result = mivvle(group_of(300) + b"!h\n")
    lines = result.out.split(b"\n")
    assert lines[:300] == [b"a \\x{%03d}" % i for i in range(1, 301)]
    assert lines[300:] == [DONE + b"g", DONE + b"h", b""]
    assert result.status == 0


@pytest.mark.parametrize("data, text, status, offending, out", [
    (b"!f\n" + entry(b"x") + group_of(301), b"too many lines in group", 245, entry(b"001"),
     b"a \\x{x}\n" + DONE + b"f\n"),
    # A malformed 301st line reports its own fault.
    (group_of(300) + b"+ a \\x{z\n", b"missing right brace", 248, b"+ a \\x{z\n", b""),
])
def test_301st_line(data, text, status, offending, out):
    assert_fault(mivvle(data), text, status, offending, out)


def test_next_group_starts_empty():
    result = mivvle(group_of(300) + group_of(300))
    assert result.status == 0
    assert result.out.count(b"\n") == 602


# --- input and output failures ----------------------------------------------

def test_write_failure_is_reported():
    with open("/dev/full", "wb") as full:
        done = subprocess.run([BIN / "mivvle"], input=b"!1\n" + entry(b"k"),
                              stdout=full, stderr=subprocess.PIPE)
    assert done.stderr == b"mivvle: error writing standard output: No space left on device\n"
    assert done.returncode == 1


def test_read_failure_is_not_taken_for_the_end(tmp_path):
    directory = os.open(tmp_path, os.O_RDONLY)
    try:
        done = subprocess.run([BIN / "mivvle"], stdin=directory, capture_output=True)
    finally:
        os.close(directory)
    assert done.stderr == b"mivvle: error reading standard input: Is a directory\n"
    assert (done.stdout, done.returncode) == (b"", 1)
