"""quindle: command line, file look-up, the dump, and every fatal message."""

import os
import random
import subprocess

import pytest

from samples import instruction, vrk, vrk_words as words
from suite import BIN, LIB, build_probe, run

MNEMONICS = [
    "", "ZEM_RIGHT_OUTPUT", "ZEM_RIGHT_NUM", "ZEM_RIGHT_CHAR", "ZEM_RIGHT_LCHAR",
    "ZEM_RIGHT_SOME", "ZEM_PBACK_OUTPUT", "ZEM_PBACK_NUM", "ZEM_PBACK_CHAR",
    "ZEM_PBACK_LCHAR", "ZEM_PBACK_SOME", "ZEM_ADD", "ZEM_SUB", "ZEM_MULT",
    "ZEM_DIV", "ZEM_MOD", "ZEM_LOOKUP", "ZEM_PUSH_NUM", "ZEM_PUSH_CHAR",
    "ZEM_PUSH_LCHAR", "ZEM_STATE_CHANGE", "ZEM_STATE_PUSH", "ZEM_STATE_POP",
    "ZEM_LEFT_START", "ZEM_LEFT_RETURN", "ZEM_LEFT_BACKUP", "ZEM_GOTO",
    "ZEM_GOTO_NE", "ZEM_GOTO_EQ", "ZEM_GOTO_LT", "ZEM_GOTO_LE", "ZEM_GOTO_GT",
    "ZEM_GOTO_GE", "ZEM_GOTO_NO_ADVANCE", "ZEM_GOTO_BEG", "ZEM_GOTO_END",
    "ZEM_STOP",
]


# --- an independent model of the dump, written from the file format ---------

def pair(value, hex_width, dec_width):
    return "%*x(%*d" % (hex_width, value & 0xFFFFFFFF, dec_width, value)


def mnemonic(opcode):
    name = MNEMONICS[opcode] if opcode < 37 else "UNKNOWN_OPCODE_%d" % opcode
    return name.ljust(19)


def model_dump(tables=(), states=(), length=None, extra=(0, 0, 0, 0)):
    body_words = len(tables) + sum(map(len, tables)) + len(states) + sum(map(len, states))
    if length is None:
        length = 7 + body_words
    inp, outp, room_t, room_s = extra
    text = "ctp_length     : %s)\n" % pair(length, 3, 3)
    text += "real_ctp_length: %s)\n" % pair(length - 7, 3, 3)
    for label, value in [("ctp_input      ", inp), ("ctp_output     ", outp),
                         ("ctp_no_tables  ", len(tables)), ("ctp_room_tables", room_t),
                         ("ctp_no_states  ", len(states)), ("ctp_room_states", room_s)]:
        text += "%s: %s)\n" % (label, pair(value, 3, 3))
    text += "\n"
    if tables:
        for i, t in enumerate(tables):
            text += "Table %s): %s)entries\n" % (pair(i, 2, 2), pair(len(t), 3, 3))
        text += "\n"
        for i, t in enumerate(tables):
            for j, v in enumerate(t):
                text += "Table %s), entry %s): %s)\n" % (pair(i, 2, 2), pair(j, 3, 3), pair(v, 2, 3))
        text += "\n"
    if states:
        for s, instructions in enumerate(states):
            text += "State %s): %s) entries\n" % (pair(s, 2, 2), pair(len(instructions), 3, 3))
        text += "\n"
        for s, instructions in enumerate(states):
            for j, w in enumerate(instructions):
                a = w & 0xFFFFFF
                shown = ",`%c'" % a if 32 <= a <= 126 else ""
                text += "State %s), entry %s): %s %s%s)\n" % (
                    pair(s, 2, 2), pair(j, 3, 3), mnemonic(w >> 24), pair(a, 2, 3), shown)
    text += "\nfile length should be: %s)\n" % pair(length, 3, 3)
    text += "number words read    : %s)\n" % pair(7 + body_words, 3, 3)
    return text.encode()


def dump(tmp_path, content, name="t.vrk", **kwargs):
    (tmp_path / name).write_bytes(content)
    return run("quindle", name, cwd=tmp_path, argv0="quindle", **kwargs)


def fatal(message):
    return b"quindle: fatal: " + message + b".\n"


# --- the dump ---------------------------------------------------------------

HEADER_ONLY = (
    b"ctp_length     :   7(  7)\n"
    b"real_ctp_length:   0(  0)\n"
    b"ctp_input      :   0(  0)\n"
    b"ctp_output     :   0(  0)\n"
    b"ctp_no_tables  :   0(  0)\n"
    b"ctp_room_tables:   0(  0)\n"
    b"ctp_no_states  :   0(  0)\n"
    b"ctp_room_states:   0(  0)\n"
    b"\n"
    b"\n"
    b"file length should be:   7(  7)\n"
    b"number words read    :   7(  7)\n"
)


def test_header_only(tmp_path):
    result = dump(tmp_path, words(7, 0, 0, 0, 0, 0, 0))
    assert result == (HEADER_ONLY, b"", 0)


def test_tables_and_states_written_out(tmp_path):
    content = vrk(tables=[[10, 0x1000041]], states=[[instruction(1, 65), instruction(36, 0)]],
                  extra=(3, 4, 200, 300))
    result = dump(tmp_path, content)
    assert result.out == (
        b"ctp_length     :   d( 13)\n"
        b"real_ctp_length:   6(  6)\n"
        b"ctp_input      :   3(  3)\n"
        b"ctp_output     :   4(  4)\n"
        b"ctp_no_tables  :   1(  1)\n"
        b"ctp_room_tables:  c8(200)\n"
        b"ctp_no_states  :   1(  1)\n"
        b"ctp_room_states: 12c(300)\n"
        b"\n"
        b"Table  0( 0):   2(  2)entries\n"
        b"\n"
        b"Table  0( 0), entry   0(  0):  a( 10)\n"
        # a table entry is a plain value, never decoded as an instruction
        b"Table  0( 0), entry   1(  1): 1000041(16777281)\n"
        b"\n"
        b"State  0( 0):   2(  2) entries\n"
        b"\n"
        b"State  0( 0), entry   0(  0): ZEM_RIGHT_OUTPUT    41( 65,`A')\n"
        b"State  0( 0), entry   1(  1): ZEM_STOP             0(  0)\n"
        b"\n"
        b"file length should be:   d( 13)\n"
        b"number words read    :   d( 13)\n"
    )
    assert result.err == b"" and result.status == 0


@pytest.mark.parametrize("tables, states", [
    ([[1, 2, 3], [], [0x7FFFFFFF]], []),                       # tables only
    ([], [[instruction(2, 7)], [instruction(3, 0x20)] * 3]),   # states only
    ([[5]], [[]]),                                             # an empty state
    ([[]] * 99, [[0]] * 99),                                   # both at the limit
])
def test_sections_are_left_out_when_empty(tmp_path, tables, states):
    result = dump(tmp_path, vrk(tables, states))
    assert result == (model_dump(tables, states), b"", 0)
    assert (b"Table" in result.out) == bool(tables)
    assert (b"State" in result.out) == bool(states)


@pytest.mark.parametrize("argument, shown", [
    (0, b" 0(  0)"),
    (31, b"1f( 31)"),
    (32, b"20( 32,` ')"),
    (65, b"41( 65,`A')"),
    (126, b"7e(126,`~')"),
    (127, b"7f(127)"),
    (0xFFFFFF, b"ffffff(16777215)"),
])
def test_instruction_argument(tmp_path, argument, shown):
    result = dump(tmp_path, vrk(states=[[instruction(16, argument)]]))
    line = b"State  0( 0), entry   0(  0): ZEM_LOOKUP          " + shown + b"\n"
    assert line in result.out
    assert result.status == 0


@pytest.mark.parametrize("opcode, column", [
    (0, b" " * 19),
    (33, b"ZEM_GOTO_NO_ADVANCE"),
    (36, b"ZEM_STOP           "),
    (37, b"UNKNOWN_OPCODE_37  "),
    (99, b"UNKNOWN_OPCODE_99  "),
    (100, b"UNKNOWN_OPCODE_100 "),
    (127, b"UNKNOWN_OPCODE_127 "),
])
def test_mnemonic_column_is_19_wide(tmp_path, opcode, column):
    result = dump(tmp_path, vrk(states=[[instruction(opcode, 1)]]))
    assert b"entry   0(  0): " + column + b"  1(  1)\n" in result.out
    assert result.status == 0


@pytest.mark.parametrize("length, shown", [
    (6, b"ffffffff( -1)"),
    (0, b"fffffff9( -7)"),
    (0x7FFFFFFF, b"7ffffff8(2147483640)"),
])
def test_real_length_is_length_minus_seven(tmp_path, length, shown):
    result = dump(tmp_path, vrk(length=length))
    assert result.out.split(b"\n")[1] == b"real_ctp_length: " + shown
    assert result.status == 0


def test_length_disagreement_shows_only_in_closing_lines(tmp_path):
    # the words after the last instruction are never read, whatever they are
    content = vrk(tables=[[1]], length=100) + b"\xff\xff\xff\xff" + b"\x01"
    result = dump(tmp_path, content)
    assert result.out.endswith(b"\nfile length should be:  64(100)\n"
                               b"number words read    :   9(  9)\n")
    assert result.err == b"" and result.status == 0


# A file of more than 2^32 words is 16 GiB: the closing lines are made by
# quindle's own code, built into a small program that gives it the count.
SUMMARY_PROBE = r'''
#define main quindle_main
#include "tools/quindle/quindle.cpp"
#undef main
int main(int, char **argv) {
  dump_summary(7, std::strtoll(argv[1], nullptr, 10));
  util::finish_output();
}
'''


def test_count_of_words_read_is_shown_in_64_bits(tmp_path):
    probe = build_probe(tmp_path, SUMMARY_PROBE, f"-L{LIB}", "-lfyndle", f"-Wl,-rpath,{LIB}")
    for count, shown in [(2**32 - 1, b"ffffffff(4294967295)"),
                         (2**32 + 7, b"100000007(4294967303)"),
                         (2**63 - 1, b"7fffffffffffffff(9223372036854775807)")]:
        result = run(probe, str(count))
        assert result == (b"\nfile length should be:   7(  7)\nnumber words read    : "
                          + shown + b"\n", b"", 0)


def test_large_file_matches_model(tmp_path):
    # values of every width, and more words than one read buffer holds
    rng = random.Random(5)
    def value():
        return rng.randrange(2 ** rng.randrange(1, 32))
    tables = [[value() for _ in range(rng.randrange(300))] for _ in range(40)]
    states = [[instruction(rng.randrange(128), value() & 0xFFFFFF)
               for _ in range(rng.randrange(2000))] for _ in range(60)]
    # entry numbers past the field widths, in both kinds of section
    tables.append([1] * 5000)
    states.append([instruction(1, 1)] * 5000)
    extra = (value(), value(), value(), value())
    result = dump(tmp_path, vrk(tables, states, extra=extra))
    assert result.err == b"" and result.status == 0
    assert result.out == model_dump(tables, states, extra=extra)


def test_values_at_the_digit_boundaries_match_model(tmp_path):
    # each side of every power of 10 and of 16 that a word can hold
    edges = sorted({v for base in (10, 16) for k in range(1, 10) for v in (base**k - 1, base**k)
                    if v < 2**31} | {0, 1, 2**31 - 1})
    tables = [edges]
    states = [[instruction(1, v) for v in edges if v < 2**24]]
    result = dump(tmp_path, vrk(tables, states, extra=(edges[-1], 99, 100, 9)))
    assert result.out == model_dump(tables, states, extra=(edges[-1], 99, 100, 9))


# --- counts over the limits --------------------------------------------------

@pytest.mark.parametrize("tables, states, message", [
    (100, 0, b"Too many tables"),
    (0, 100, b"Too many states"),
    (100, 100, b"Too many tables"),
    (0x7FFFFFFF, 0x7FFFFFFF, b"Too many tables"),
])
def test_too_many(tmp_path, tables, states, message):
    result = dump(tmp_path, words(7, 0, 0, tables, 0, states, 0) + words(*range(500)))
    assert result.out.endswith(b"ctp_room_states:   0(  0)\n\n")
    assert result.out.count(b"\n") == 9
    assert result.err == fatal(message)
    assert result.status == 1


# --- damaged files -----------------------------------------------------------

FULL = vrk(tables=[[1, 2]], states=[[instruction(1, 65), instruction(2, 66)]])


@pytest.mark.parametrize("cut, lines_kept", [
    (0, 0),           # empty file
    (3, 0),           # inside ctp_length
    (4, 2),           # after ctp_length: its line and the real length
    (27, 7),          # inside ctp_room_states
    (28, 9),          # header complete, table length missing
    (30, 9),          # inside the table length
    (32, 11),         # table entries missing
    (38, 12),         # inside the second table entry
    (41, 14),         # inside the state length
    (50, 17),         # inside the last instruction
])
def test_end_of_file_keeps_complete_lines(tmp_path, cut, lines_kept):
    assert len(FULL) == 52
    result = dump(tmp_path, FULL[:cut])
    expected = model_dump(tables=[[1, 2]], states=[[instruction(1, 65), instruction(2, 66)]])
    assert result.out == b"".join(expected.splitlines(keepends=True)[:lines_kept])
    assert result.err == fatal(b"Unexpected end of file")
    assert result.status == 1


@pytest.mark.parametrize("position, lines_kept", [(0, 0), (3, 4), (7, 9), (9, 12), (12, 17)])
def test_first_octet_over_127(tmp_path, position, lines_kept):
    content = bytearray(FULL)
    content[position * 4] = 0x80
    result = dump(tmp_path, bytes(content))
    expected = model_dump(tables=[[1, 2]], states=[[instruction(1, 65), instruction(2, 66)]])
    assert result.out == b"".join(expected.splitlines(keepends=True)[:lines_kept])
    assert result.err == fatal(b"First octet > 127")
    assert result.status == 1


def test_end_of_file_is_judged_before_the_first_octet(tmp_path):
    result = dump(tmp_path, words(7, 0, 0, 0, 0, 0) + b"\xff\x00")
    assert result.err == fatal(b"Unexpected end of file")


# --- command line and look-up ---------------------------------------------------

@pytest.mark.parametrize("args, message", [
    ([], b"No file given"),
    (["a", "b"], b"Too many arguments"),
    (["a", "b", "c"], b"Too many arguments"),
    (["nothere"], b"nothere not found"),
    ([""], b" not found"),
])
def test_command_line_faults_name_the_invocation(tmp_path, args, message):
    result = run("quindle", *args, cwd=tmp_path, argv0="/some/where/qd-renamed")
    assert result == (b"", b"qd-renamed: fatal: " + message + b".\n", 1)


@pytest.mark.parametrize("file_name, argument, where", [
    ("t.vrk", "t", "cwd"),
    ("t.vrk", "t.vrk", "cwd"),
    ("t", "t", "cwd"),
    ("t.vrk", "t", "second"),       # through VRKINPUTS
    ("t", "t", "first"),
    ("t.vrk", "t.vrk", "first"),
])
def test_look_up(tmp_path, file_name, argument, where):
    first, second, cwd = tmp_path / "first", tmp_path / "second", tmp_path / "cwd"
    for d in (first, second, cwd):
        d.mkdir()
    (tmp_path / where / file_name).write_bytes(words(7, 0, 0, 0, 0, 0, 0))
    result = run("quindle", argument, cwd=cwd, env={"VRKINPUTS": f"{first}::{second}"})
    assert result == (HEADER_ONLY, b"", 0)


def test_current_directory_comes_before_vrkinputs(tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    (tmp_path / "t.vrk").write_bytes(words(7, 0, 0, 0, 0, 0, 0))
    (other / "t.vrk").write_bytes(words(8, 0, 0, 0, 0, 0, 0))
    result = run("quindle", "t", cwd=tmp_path, env={"VRKINPUTS": str(other)})
    assert result.out.startswith(b"ctp_length     :   7(  7)\n")


def test_not_found_without_vrkinputs(tmp_path):
    result = run("quindle", "t", cwd=tmp_path, argv0="quindle", env={"VRKINPUTS": None})
    assert result == (b"", fatal(b"t not found"), 1)


def test_read_error_is_not_taken_for_end_of_file(tmp_path):
    (tmp_path / "d.vrk").mkdir()
    result = run("quindle", "d", cwd=tmp_path, argv0="quindle")
    assert result == (b"", fatal(b"d.vrk: Is a directory"), 1)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_write_error_is_a_failure(tmp_path):
    (tmp_path / "t.vrk").write_bytes(FULL)
    with open("/dev/full", "wb") as full:
        done = subprocess.run([str(BIN / "quindle"), "t.vrk"], cwd=tmp_path, stdout=full,
                              stderr=subprocess.PIPE)
    assert done.returncode == 1
    assert done.stderr.startswith(b"quindle: fatal: Cannot write standard output: ")
