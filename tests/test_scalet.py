"""scalet: steps to resolutions and back, options, usage errors."""

import re
import subprocess

import pytest

from suite import BIN, run

USAGE_ERROR = (b"", b"scalet (orvel) version 1.8\nUsage: scalet [-r] [-Rdpi] size . . .\n", 1)


def invalid(char):
    return (b"", b"scalet: " + char + b" invalid option\n", 1)


@pytest.mark.parametrize("args, line", [
    ("0", "300"),
    ("1", "360"),
    ("0.5", "329"),
    ("2 3", "432 518"),
    ("-1", "250"),
    ("-R600 1", "720"),
    ("-r 360", "1"),
    ("-r 329", "0.500000"),
    ("-r 250", "-1"),
    ("-r 600", "3.800000"),
    ("-r 300", "0"),
    ("-5", "121"),
    ("-r 360 432 300 250 329", "1 2 0 -1 0.500000"),
    ("-r 200", "-2.200000"),
    ("-r 1", "-31.299999"),          # a step kept in single precision
    ("-r 301", "0"),
    ("16", "5547"),
])
def test_results(args, line):
    assert run("scalet", *args.split()) == (line.encode() + b"\n", b"", 0)


@pytest.mark.parametrize("args, line", [
    (["-R", "600", "1"], "720"),          # resolution in the next argument
    (["-R", "-300", "0"], "-299"),        # taken whatever it looks like
    (["-rR300", "360"], "1"),
    (["-R300r", "1"], "360"),             # text after the number is no option
    (["-R600", "-R300", "1"], "360"),     # the last wins
    (["-r", "-r", "360"], "1"),
    (["-", "1"], "360"),                  # a lone dash is skipped
    (["-Rabc", "1"], "0"),                # no number: base resolution 0
    (["-R0x12c", "1"], "360"),
    (["-R", " 3e2", "1"], "360"),
    (["1", "-r"], "360 300"),             # after the first size, all are sizes
    (["-r", "360", "-r"], "1 -inf"),
    ([" 2"], "432"),
    (["2abc"], "432"),
    (["abc"], "300"),
    (["0x1p1"], "432"),
    ([" -inf"], "0"),                    # a blank first: a size, not options
    ([""], "300"),
])
def test_option_and_number_forms(args, line):
    assert run("scalet", *args) == (line.encode() + b"\n", b"", 0)


@pytest.mark.parametrize("args", [[], ["-r"], ["-"], ["-R", "360"], ["-R600"], ["-r", "-R300"]])
def test_no_size_is_a_usage_error(args):
    assert run("scalet", *args) == USAGE_ERROR


@pytest.mark.parametrize("args, char", [
    (["-x", "1"], b"x"),
    (["-.5"], b"."),
    (["-rx", "1"], b"x"),
    (["--r", "1"], b"-"),
    (["-R"], b"R"),
    (["-r", "-R"], b"R"),
    (["-rR"], b"R"),
    (["-inf"], b"i"),                      # a dash and no digit: options
])
def test_invalid_options(args, char):
    assert run("scalet", *args) == invalid(char)


@pytest.mark.parametrize("args, line", [
    ("-r 0", "-inf"),
    ("-r abc", "-inf"),
    ("-R0 -r 300", "inf"),
    ("inf", "inf"),
    ("-R-1 inf", "-inf"),
    ("nan", "nan"),
    ("200", "2057645071178700032.000000"),
    ("-R2147483520 0", "2147483520"),                  # the largest that fits
    ("-R2147483647 0", "2147483648.500000"),           # rounds to 2^31 in single precision
    ("-R-2147483648 0", "-2147483647"),
    ("-R-2147483904 0", "-2147483903.500000"),
])
def test_results_beyond_an_int(args, line):
    assert run("scalet", *args.split()) == (line.encode() + b"\n", b"", 0)


@pytest.mark.parametrize("args", ["-r -1", "-r nan", "-R-300 -r 300"])
def test_steps_that_are_not_a_number(args):
    result = run("scalet", *args.split())
    assert re.fullmatch(rb"-?nan\n", result.out)
    assert result.status == 0


def test_write_error_is_not_success():
    with open("/dev/full", "wb") as full:
        done = subprocess.run([BIN / "scalet", "1", "2"], stdout=full, stderr=subprocess.PIPE)
    assert done.stderr.startswith(b"scalet: write error on standard output: ")
    assert done.returncode == 1
