"""kestrow: command line, header parse, row scan and the two report lines."""

import os
import random
import resource
import subprocess

import pytest

from samples import pbm, pbm_header, ppm, ppm_header
from suite import BIN, SANITIZED, build_probe, run

REVISION = b"$Revision: 1.18 $ $Date: 2009-10-13 15:03:49 $"
USAGE = b"".join(line + b"\n" for line in [
    b"kestrow: Version " + REVISION,
    b" usage: kestrow [-l] [-r resolution] [-V] [filename]",
    b" -l: loose bounding box (kestrow is expanded by 1 point)",
    b" -r: resolution of picture in dpi",
    b" -V: version information",
    b" -h: this help",
    b" kestrow reads a rawppm or rawpbm file and prints out the",
    b" bounding box of the image. If no filename is specified",
    b" input is read from standard input.",
])
VERSION = b"kestrow: kestrow Version " + REVISION + b"\n"
READ_BLOCK = 1 << 18  # the size of kestrow's reads, from a file or a pipe


# --- the report, and kestrow run on an image ---------------------------------

def box(llx, lly, urx, ury, hires=None):
    hires = hires or ("%f %f %f %f" % (llx, lly, urx, ury)).encode()
    return b"%%%%BoundingBox: %d %d %d %d\n%%%%HiResBoundingBox: %s\n" % (
        llx, lly, urx, ury, hires)


def kestrow(*args, image=None, tmp_path=None):
    """Runs kestrow on `image` given as a file (with tmp_path) or on standard input."""
    if tmp_path is None:
        return run("kestrow", *args, stdin=image or b"")
    (tmp_path / "pic").write_bytes(image)
    return run("kestrow", *args, tmp_path / "pic")


def input_name(tmp_path, from_file):
    """The name kestrow's messages give the input that kestrow() fed it."""
    return str(tmp_path / "pic").encode() if from_file else b"- STDIN -"


def incomplete(name):
    return b"kestrow: WARNING -- fread incomplete - file %s seems to be corrupt\n" % name


def row_bytes_of(kind, width):
    return (width + 7) // 8 if kind == "pbm" else 3 * width


# --- command line ------------------------------------------------------------

@pytest.mark.parametrize("args, out", [
    (["-h"], USAGE), (["--help", "missing"], USAGE), (["missing", "-l", "-h", "-x"], USAGE),
    (["-V"], VERSION), (["--version"], VERSION), (["-r", "300", "-V", "-h"], VERSION),
])
def test_help_and_version(args, out):
    assert run("kestrow", *args) == (out, b"", 0)


@pytest.mark.parametrize("option", ["-x", "-", "-r300", "--versions", "-Vx", "-L", "--help=1", "-hl"])
def test_unknown_option(option):
    result = run("kestrow", "missing", option, "-h")
    assert result == (b"", b"kestrow: ERROR -- unknown option %s\n call kestrow -h for help on usage\n"
                      % option.encode(), 1)


@pytest.mark.parametrize("value", ["0", "abc", "", "+", " -", "-0", "0x10", "-l", "4294967296",
                                   "99999999999999999999", "-2147483649"])
def test_invalid_resolution_is_refused_before_reading(value):
    result = run("kestrow", "-r", value, "missing")
    assert result == (b"", b"kestrow: ERROR -- invalid resolution %s\n" % value.encode(), 1)


@pytest.mark.parametrize("args, expected", [
    (["-r", " 300dpi"], box(0, 0, 1, 1, b"0.240000 0.000000 0.480000 0.240000")),
    (["-r", "+300", "-l"], box(0, 0, 1, 1, b"0.239999 0.000000 0.480001 0.240001")),
    (["-l", "-r", "300"], box(0, 0, 1, 1, b"0.239999 0.000000 0.480001 0.240001")),
    # A negative resolution is its 32-bit unsigned counterpart.
    (["-r", "-1"], box(0, 0, 1, 1, b"0.000000 0.000000 0.000000 0.000000")),
    (["-r", "36", "-r", "144"], box(0, 0, 1, 1, b"0.500000 0.000000 1.000000 0.500000")),
])
def test_resolution_and_loose(tmp_path, args, expected):
    assert kestrow(*args, image=pbm(10, 1, [(1, 0)]), tmp_path=tmp_path) == (expected, b"", 0)


def test_missing_resolution_keeps_the_current_one():
    result = kestrow("-r", "144", "-r", image=pbm(16, 16, [(3, 5)]))
    assert result == (box(1, 5, 2, 6, b"1.500000 5.000000 2.000000 5.500000"),
                      b"kestrow: ERROR -- Missing resolution after -r\n", 0)


# A read that fails is reported with the system's reason, not taken for the
# end of the input; nothing is printed, and the status stays 0.
@pytest.mark.parametrize("args, reason", [
    (["/proc/self/mem"], b"Input/output error"),
    (["."], b"Is a directory"),
    ([], b"Bad file descriptor"),  # standard input closed
])
def test_read_error_gives_the_reason(args, reason):
    done = subprocess.run([BIN / "kestrow", *args], capture_output=True,
                          preexec_fn=None if args else lambda: os.close(0))
    name = args[0].encode() if args else b"- STDIN -"
    assert (done.stdout, done.stderr, done.returncode) == (
        b"", b"kestrow: ERROR -- could not read file %s: %s\n" % (name, reason), 0)


def test_last_file_name_wins_and_open_failure(tmp_path):
    (tmp_path / "b.pbm").write_bytes(pbm(8, 1, [(0, 0)]))
    assert run("kestrow", "a.pbm", "b.pbm", cwd=tmp_path) == (box(0, 0, 1, 1), b"", 0)
    assert run("kestrow", "b.pbm", "a.pbm", cwd=tmp_path) == (
        b"", b"kestrow: ERROR -- could not open file a.pbm\n", 0)


# --- header ------------------------------------------------------------------

@pytest.mark.parametrize("header, error", [
    (b"", b"is not in ppmraw or pbmraw format"),
    (b"P4 8 8\n", b"is not in ppmraw or pbmraw format"),
    (b"P4\r\n8 8\n", b"is not in ppmraw or pbmraw format"),
    (b"P5\n8 8\n255\n", b"is not in ppmraw or pbmraw format"),
    # A long line is passed over whole, even where it ends in "P4".
    (b"x" * 1023 + b"P4\n8 8\n", b"is not in ppmraw or pbmraw format"),
    (b"P4\n", b"has no valid image size"),
    (b"P4\n# only\n# comments\n", b"has no valid image size"),
    (b"P4\n8\n", b"has no valid image size"),
    (b"P6\nx 8\n255\n", b"has no valid image size"),
    # Numbers outside 32 bits are refused, not wrapped (a negative one is
    # its 32-bit unsigned counterpart, as for the resolution).
    (b"P4\n4294967304 1\n", b"has no valid image size"),
    (b"P4\n1 99999999999\n", b"has no valid image size"),
    (b"P4\n-2147483649 1\n", b"has no valid image size"),
    (b"P6\n8 8\n4294967551\n", b"has no valid maximum value"),
    (b"P6\n8 8\n", b"has no valid maximum value"),
    (b"P6\n8 8\n# no comments here\n255\n", b"has no valid maximum value"),
    (b"P6\n8 8\n256\n", b"has two-byte samples, which are not supported"),
    (b"P6\n8 8\n65535\n", b"has two-byte samples, which are not supported"),
])
@pytest.mark.parametrize("from_file", [False, True])
def test_header_errors(tmp_path, header, error, from_file):
    result = kestrow(image=header + bytes(64), tmp_path=tmp_path if from_file else None)
    assert result == (b"", b"kestrow: ERROR -- %s %s\n" % (input_name(tmp_path, from_file), error), 0)


@pytest.mark.parametrize("header", [
    b"P4\n3 2\n",
    b"junk before\nP4 too\n\nP4\n3 2\n",
    b"P4\n# one\n#\n# " + b"c" * 3000 + b"\n3 2\n",     # a long comment is skipped whole
    b"P4\n3 2" + b" " * 2000 + b"\n",                   # rows start after the newline
])
def test_header_forms(header):
    assert kestrow(image=pbm(3, 2, [(2, 1)], header=header)) == (box(2, 0, 3, 1), b"", 0)


def test_pixmap_with_comments():
    image = ppm(3, 2, {(2, 1): (255, 255, 0)}, comments=b"# one\n# two\n")
    assert kestrow(image=image) == (box(2, 0, 3, 1), b"", 0)


# --- row scan and report -----------------------------------------------------

@pytest.mark.parametrize("image, args, expected", [
    (pbm(16, 16, [(3, 5)]), [], box(3, 10, 4, 11)),
    (pbm(16, 16, [(3, 5)]), ["-l"],
     box(2, 9, 5, 12, b"2.999999 9.999999 4.000001 11.000001")),
    (b"P4\n8 1\n\x3c", [], box(2, 0, 6, 1)),
    (pbm(10, 20), [], box(9, 19, 1, 1)),
    (pbm(10, 20, padding=True), [], box(9, 19, 1, 1)),
    (pbm(10, 20, padding=True), ["-l"],
     box(8, 18, 2, 2, b"8.999999 18.999999 1.000001 1.000001")),
    (ppm(2, 2, {(1, 0): (255, 255, 255)}, maxval=200), [], box(1, 1, 2, 2)),
    (pbm(0, 5), [], box(0, 4, 1, 1)),
    (pbm(5, 0), [], box(4, 0, 1, 0)),
])
def test_examples(image, args, expected):
    assert kestrow(*args, image=image) == (expected, b"", 0)


@pytest.mark.parametrize("kind", ["pbm", "ppm"])
@pytest.mark.parametrize("width", [1, 7, 8, 9, 16, 17, 63, 64, 65, 127, 128, 129, 521, 1000])
def test_extremes_match_the_ink(kind, width):
    rng = random.Random(width)
    height = rng.randrange(1, 12)
    for trial in range(6):
        if trial < 2:   # ink touching the first and last columns and rows
            ink = [(0, rng.randrange(height)), (width - 1, height - 1), (rng.randrange(width), 0)]
        else:
            ink = [(rng.randrange(width), rng.randrange(height)) for _ in range(rng.randrange(1, 4))]
        if kind == "pbm":
            image = pbm(width, height, ink, padding=True)
        else:
            image = ppm(width, height, {p: (rng.randrange(255), 255, 255) for p in ink})
        xs, ys = [x for x, _ in ink], [y for _, y in ink]
        expected = box(min(xs), height - 1 - max(ys), max(xs) + 1, height - min(ys))
        assert kestrow(image=image) == (expected, b"", 0), ink


@pytest.mark.parametrize("kind, width, height", [("pbm", 1000, 5), ("ppm", 70, 4)])
def test_one_ink_byte_anywhere_in_white_rows(kind, width, height):
    """The rows are scanned as one run up to the first byte that is not
    white; a lone ink byte at each edge of the vector steps, of a row and
    of the run is found where it is."""
    row_bytes = row_bytes_of(kind, width)
    span = row_bytes * height
    places = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 127, 128, 129, 255, 256,
              row_bytes - 1, row_bytes, span - 33, span - 32, span - 17, span - 16, span - 1}
    for place in sorted(places):
        y, j = divmod(place, row_bytes)
        if kind == "pbm":
            x = 8 * j  # bit 7 of the byte, inside the width even in the last byte
            image = pbm(width, height, [(x, y)])
        else:
            x = j // 3
            image = ppm(width, height, {(x, y): tuple(0 if i == j % 3 else 255 for i in range(3))})
        expected = box(x, height - 1 - y, x + 1, height - y)
        assert kestrow(image=image) == (expected, b"", 0), place


# The scan of white bytes has a path for processors with AVX2, chosen when
# the program starts; it is held to the baseline path by a small program
# built from kestrow's own source, on every length, start and ink place.
SCAN_PROBE = r'''
#define main kestrow_main
#include "tools/kestrow/kestrow.cpp"
#undef main
int main() {
  if (!avx2_usable()) return 77;
  std::array<unsigned char, 400> bytes;
  for (unsigned white : {0x00, 0xff, 0x5a})
    for (size_t start : {0, 1, 31})
      for (size_t length = 0; length <= 300; ++length)
        for (size_t ink = 0; ink <= length; ++ink) {
          // Not white after the end either: what lies there is never seen.
          bytes.fill(static_cast<unsigned char>(~white));
          std::fill_n(bytes.begin() + start, ink, static_cast<unsigned char>(white));
          auto white_byte = static_cast<unsigned char>(white);
          size_t wide = first_non_white_avx2(bytes.data() + start, length, white_byte);
          size_t baseline = first_non_white_sse2(bytes.data() + start, length, white_byte);
          if (wide != ink || baseline != ink) {
            std::printf("%u %zu %zu %zu: %zu %zu\n", white, start, length, ink, wide, baseline);
            return 1;
          }
        }
}
'''


def test_wide_scan_matches_the_baseline(tmp_path):
    result = run(build_probe(tmp_path, SCAN_PROBE, "-O1"))
    if result.status == 77:
        pytest.skip("the processor has no AVX2")
    assert result == (b"", b"", 0)


@pytest.mark.parametrize("from_file", [False, True])
def test_short_file_reports_the_rows_read(tmp_path, from_file):
    image = ppm(3, 4, {(0, 0): (0, 0, 0), (2, 1): (0, 0, 0)})[:-(2 * 9 + 4)]
    result = kestrow(image=image, tmp_path=tmp_path if from_file else None)
    assert result == (box(0, 3, 1, 4), incomplete(input_name(tmp_path, from_file)), 0)


@pytest.mark.parametrize("prefix", [0, 4096 + 3])
def test_trailing_data_is_read_to_the_end(tmp_path, prefix):
    """Standard input is left at its end, from wherever it started."""
    path = tmp_path / "pic"
    path.write_bytes(bytes(prefix) + pbm(8, 2, [(4, 1)]) + b"trailer\n" * 500_000)
    with open(path, "rb") as image:
        image.seek(prefix)
        done = subprocess.run([BIN / "kestrow"], stdin=image, capture_output=True)
        assert os.lseek(image.fileno(), 0, os.SEEK_CUR) == path.stat().st_size
    assert (done.stdout, done.returncode) == (box(4, 0, 5, 1), 0)


@pytest.mark.parametrize("header, ink, expected", [
    # Coordinates times 72 beyond 32 bits: the true box, printed in full.
    (b"P4\n60000000 1\n", (59999999, 0), box(59999999, 0, 60000000, 1)),
    (b"P4\n8 4294967295\n", (0, 0), box(0, 4294967294, 1, 4294967295)),
])
def test_huge_images(header, ink, expected):
    width = int(header.split()[1])
    result = kestrow(image=pbm(width, 1, [ink], header=header))
    warning = b"" if b" 1\n" in header else incomplete(b"- STDIN -")
    assert result == (expected, warning, 0)


def test_row_that_cannot_be_allocated():
    image = b"P6\n4294967295 1\n255\n" + bytes(100)
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")
           + ":allocator_may_return_null=1:max_allocation_size_mb=4096"}
    limit = None if SANITIZED else lambda: resource.setrlimit(
        resource.RLIMIT_AS, (1 << 31, 1 << 31))
    done = subprocess.run([BIN / "kestrow"], input=image, capture_output=True,
                          env={**os.environ, **env}, preexec_fn=limit)
    message = b"kestrow: ERROR -- not enough memory to read in one row of the picture\n"
    # The sanitizer's allocator warns before it returns null.
    err = done.stderr.split(b"\n", 1)[1] if SANITIZED else done.stderr
    assert (done.stdout, err, done.returncode) == (b"", message, 0)


@pytest.mark.parametrize("kind", ["pbm", "ppm"])
@pytest.mark.parametrize("from_file", [False, True])
def test_rows_across_the_input_blocks(tmp_path, kind, from_file):
    """Rows are read in blocks and scanned where they lie; a row that runs
    past a block's end is gathered first.  The extremes lie in such rows,
    and in a bitmap the padding bits past the width are set."""
    width, block = 2003, READ_BLOCK
    row_bytes = row_bytes_of(kind, width)
    height = 3 * block // row_bytes + 2
    header = pbm_header(width, height) if kind == "pbm" else ppm_header(width, height)
    straddling = [y for y in range(height)
                  if (len(header) + y * row_bytes) // block
                  != (len(header) + (y + 1) * row_bytes - 1) // block]
    top, middle, bottom = straddling[0], straddling[1], straddling[-1]
    ink = [(0, middle), (width - 1, top), (width // 2, bottom), (5, 1)]
    if kind == "pbm":
        image = pbm(width, height, ink, padding=True, header=header)
    else:
        image = ppm(width, height, {p: (255, 254, 255) for p in ink})
    expected = box(0, height - 1 - bottom, width, height - 1)
    assert kestrow(image=image, tmp_path=tmp_path if from_file else None) == (expected, b"", 0)


@pytest.mark.parametrize("kind", ["pbm", "ppm"])
@pytest.mark.parametrize("from_file", [False, True])
def test_input_ending_in_a_row_across_the_blocks(tmp_path, kind, from_file):
    """A row whose part in one block is white is finished from the next
    block; where the input ends first, the row is incomplete, and what the
    buffer held before does not stand in for the missing bytes."""
    width, block = 2003, READ_BLOCK
    row_bytes = row_bytes_of(kind, width)
    height = block // row_bytes + 2
    if kind == "pbm":
        image = pbm(width, height, [(7, 0), (width - 1, 1)])
    else:
        image = ppm(width, height, {(1, 0): (0, 0, 0), (width - 1, 1): (0, 0, 0)})
    image = image[:block + 10]  # ends ten bytes into the second block
    x = 7 if kind == "pbm" else 1
    assert kestrow(image=image, tmp_path=tmp_path if from_file else None) == (
        box(x, height - 2, width, height), incomplete(input_name(tmp_path, from_file)), 0)
