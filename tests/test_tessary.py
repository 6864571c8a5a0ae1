"""tessary: PFB to PFA conversion, file naming, options, trace, failures."""

import glob
import os
import struct
import subprocess

import pytest

from samples import (PFB_END as END, byte_pattern as pattern, pfb, pfb_binary as binary,
                     pfb_text as text)
from suite import BIN, run

BANNER = b"tessary (orvel) version 1.8\n"
USAGE = b"Usage: tessary [-v] pfbfile [pfafile]\n"


# --- the PFA expected of a PFB file ------------------------------------------

def hex_lines(data):
    """A binary segment as PFA: 60 digits a line, then one more line feed."""
    full = len(data) // 30 * 30
    lines = b"".join(data[i:i + 30].hex().encode() + b"\n" for i in range(0, full, 30))
    return lines + data[full:].hex().encode() + b"\n"


def pfa(*segments):
    out = b""
    for kind, data in segments:
        if kind == 1:
            out += data.replace(b"\r", b"\n")
        elif kind == 2:
            out += hex_lines(data)
    return out


def convert(tmp_path, content, *options, name="in.pfb"):
    """Runs tessary on `content` written to `name`; returns the result and
    the output file's bytes (None when it was not created)."""
    (tmp_path / name).write_bytes(content)
    result = run("tessary", *options, name, cwd=tmp_path)
    out_path = tmp_path / "in.pfa"
    return result, out_path.read_bytes() if out_path.exists() else None


# --- conversion --------------------------------------------------------------

@pytest.mark.parametrize("length, lines", [
    (0, [b""]),
    (29, [pattern(29).hex().encode()]),
    (30, [pattern(30).hex().encode(), b""]),
    (31, [pattern(30).hex().encode(), pattern(31)[30:].hex().encode()]),
    (60, [pattern(60)[:30].hex().encode(), pattern(60)[30:].hex().encode(), b""]),
])
def test_binary_segment_line_layout(tmp_path, length, lines):
    result, output = convert(tmp_path, pfb(binary(pattern(length)), END))
    assert output == b"\n".join(lines) + b"\n"
    assert result == (b"", b"", 0)


@pytest.mark.parametrize("length", [
    256,                   # every byte value
    30 * 2048 - 1,         # around the converter's block size
    30 * 2048,
    30 * 2048 + 7,
    2 * 30 * 2048 + 30,
])
def test_binary_segments_of_every_size(tmp_path, length):
    data = pattern(length)
    result, output = convert(tmp_path, pfb(binary(data), END))
    assert output == hex_lines(data)
    assert result.status == 0


@pytest.mark.parametrize("data, converted", [
    (b"", b""),
    (b"line\rnext\r", b"line\nnext\n"),
    (b"crlf\r\n", b"crlf\n\n"),                       # two line feeds
    (b"lf\n\x00\x80\xff\x1a", b"lf\n\x00\x80\xff\x1a"),  # everything else as is
    pytest.param(b"\r" * 70000, b"\n" * 70000, id="across-blocks"),
])
def test_text_segment_turns_carriage_returns_into_line_feeds(tmp_path, data, converted):
    result, output = convert(tmp_path, pfb(text(data), END))
    assert output == converted
    assert result == (b"", b"", 0)


def test_segments_in_any_order_and_nothing_read_after_end(tmp_path):
    segments = [text(b"%!PS\r"), binary(pattern(45)), text(b"mark\r\n"),
                binary(b""), text(b"cleartomark\r"), END]
    result, output = convert(tmp_path, pfb(*segments) + b"garbage \x80\x07")
    assert output == pfa(*segments)
    assert result == (b"", b"", 0)


def test_trace_goes_to_standard_output_only(tmp_path):
    segments = [text(b"a\r" * 10), binary(pattern(31)), text(b""), END]
    plain, without = convert(tmp_path, pfb(*segments))
    traced, with_trace = convert(tmp_path, pfb(*segments), "-v")
    assert with_trace == without == pfa(*segments)
    assert traced.out == (b"Type: 1,  plain text, length 20\n"
                          b"Type: 2,  binary data, length 31\n"
                          b"Type: 1,  plain text, length 0\n"
                          b"Type: 3, End of file\n")
    assert traced.err == b"" and traced.status == 0


# --- inputs that are not good PFB files --------------------------------------

@pytest.mark.parametrize("content, message, converted", [
    (b"", b"in.pfb: not a pfb file.\n", b""),
    (b"%!PS-AdobeFont", b"in.pfb: not a pfb file.\n", b""),
    (pfb(text(b"kept\r")), b"in.pfb: not a pfb file.\n", b"kept\n"),      # no end segment
    (pfb(binary(b"\x01")) + b"\x81\x03", b"in.pfb: not a pfb file.\n", b"01\n"),
    (b"\x80", b"Unknown field type: -1\n", b""),                          # ends after the marker
    (pfb(text(b"x")) + b"\x80", b"Unknown field type: -1\n", b"x"),
    (b"\x80\x00", b"Unknown field type: 0\n", b""),
    (b"\x80\x04\x00\x00\x00\x00", b"Unknown field type: 4\n", b""),
    (pfb(binary(b"\xab")) + b"\x80\xff", b"Unknown field type: 255\n", b"ab\n"),
])
def test_bad_structure_is_fatal_and_keeps_what_was_converted(tmp_path, content, message,
                                                              converted):
    result, output = convert(tmp_path, content)
    assert result == (b"", message, 1)
    assert output == converted


@pytest.mark.parametrize("content, converted", [
    (b"\x80\x01\x05\x00\x00\x00ab\rc", b"ab\nc"),
    (b"\x80\x02\x05\x00\x00\x00\x01\x02", b"0102"),
    (b"\x80\x02\x40\x00\x00\x00" + pattern(31), hex_lines(pattern(31))[:-1]),
    (b"\x80\x02\x00\x00\x00\x80" + pattern(100), hex_lines(pattern(100))[:-1]),  # 2^31
    (b"\x80\x02\x00\x00\x01\x00" + pattern(90), hex_lines(pattern(90))[:-1]),
    (b"\x80\x01\x05\x00", b""),                              # length cut short
    (b"\x80\x02", b""),
])
def test_input_ending_inside_a_segment_is_an_error(tmp_path, content, converted):
    result, output = convert(tmp_path, content)
    assert result.err == b"in.pfb: file ends inside a segment.\n"
    assert result.status == 1
    assert output == converted


def test_trace_prints_lengths_as_unsigned(tmp_path):
    result, _ = convert(tmp_path, b"\x80\x02\x00\x00\x00\x80", "-v")
    assert result.out == b"Type: 2,  binary data, length 2147483648\n"


# --- command line ---------------------------------------------------------------

@pytest.mark.parametrize("args", [[], ["-"], ["-v"], ["-vv", "-"]])
def test_no_file_name_writes_banner_and_usage(tmp_path, args):
    assert run("tessary", *args, cwd=tmp_path) == (b"", BANNER + USAGE, 1)


def test_more_than_two_file_names_write_usage_alone(tmp_path):
    (tmp_path / "a").write_bytes(pfb(END))
    assert run("tessary", "-v", "a", "b", "c", cwd=tmp_path) == (b"", USAGE, 1)
    assert sorted(os.listdir(tmp_path)) == ["a"]


@pytest.mark.parametrize("args, char", [
    (["-x", "in.pfb"], b"x"),
    (["-vvq", "in.pfb"], b"q"),
    (["-v", "--verbose", "in.pfb"], b"-"),
    (["-V"], b"V"),
])
def test_invalid_option(tmp_path, args, char):
    assert run("tessary", *args, cwd=tmp_path) == (b"", b"tessary: " + char + b" invalid option\n", 1)


def test_arguments_after_the_first_file_name_are_file_names(tmp_path):
    (tmp_path / "in.pfb").write_bytes(pfb(text(b"t\r"), END))
    result = run("tessary", "in.pfb", "-v", cwd=tmp_path)
    assert result == (b"", b"", 0)
    assert (tmp_path / "-v").read_bytes() == b"t\n"
    assert not (tmp_path / "in.pfa").exists()


@pytest.mark.parametrize("input_name, output_name", [
    ("font.pfb", "font.pfa"),
    ("dir/font", "dir/font.pfa"),
    ("a.b/c.d.pfb", "a.b/c.pfa"),
    ("dir/.pfb", "dir/.pfa"),
    ("font.PFB", "font.pfa"),
    ("font.pfa.pfb", "font.pfa"),
    ("font.", "font.pfa"),
    ("./font", "./font.pfa"),
])
def test_output_name_is_derived_beside_the_input(tmp_path, input_name, output_name):
    (tmp_path / input_name).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / input_name).write_bytes(pfb(binary(b"\x10"), END))
    assert run("tessary", input_name, cwd=tmp_path) == (b"", b"", 0)
    assert (tmp_path / output_name).read_bytes() == b"10\n"


def test_explicit_output_name_is_used_as_given(tmp_path):
    (tmp_path / "in.pfb").write_bytes(pfb(binary(b"\x10"), END))
    assert run("tessary", "in.pfb", "out", cwd=tmp_path) == (b"", b"", 0)
    assert (tmp_path / "out").read_bytes() == b"10\n"
    assert not (tmp_path / "in.pfa").exists()


# --- files --------------------------------------------------------------------

def test_missing_input_creates_no_output(tmp_path):
    result = run("tessary", "nothere.pfb", cwd=tmp_path)
    assert result == (b"", b"Can't open nothere.pfb\n", 1)
    assert os.listdir(tmp_path) == []


def test_output_that_cannot_be_opened(tmp_path):
    (tmp_path / "in.pfb").write_bytes(pfb(END))
    result = run("tessary", "in.pfb", "no/such/dir.pfa", cwd=tmp_path)
    assert result == (b"", b"Can't open no/such/dir.pfa\n", 1)


def test_input_is_opened_before_output(tmp_path):
    (tmp_path / "in.pfb").write_bytes(pfb(END))
    result = run("tessary", "in.pfb", cwd=tmp_path, env={"FYNDLE_DEBUG": "1"})
    assert result.err.startswith(b"fyndle: fopen(in.pfb, rb) => ok\n"
                                 b"fyndle: fopen(in.pfa, wb) => ok\n")
    assert result.status == 0


@pytest.mark.parametrize("args, link", [
    (["font.pfa"], None),                  # derived name is the input's own
    (["font.pfb", "font.pfb"], None),      # the same name twice
    (["font.pfb", "./font.pfb"], None),    # the same file under another name
    (["font.pfb", "hard.pfa"], "hard"),
    (["font.pfb", "soft.pfa"], "soft"),
])
def test_output_that_is_the_input_is_refused(tmp_path, args, link):
    content = pfb(text(b"precious\r"), END)
    source = tmp_path / args[0]
    source.write_bytes(content)
    if link == "hard":
        os.link(source, tmp_path / args[1])
    elif link == "soft":
        os.symlink(args[0], tmp_path / args[1])
    output_name = args[-1] if len(args) == 2 else args[0]
    result = run("tessary", *args, cwd=tmp_path)
    assert result == (b"", b"tessary: input and output are the same file "
                      + output_name.encode() + b"\n", 1)
    assert source.read_bytes() == content


# A read that fails is reported with the system's reason, not taken for a
# file that is no PFB file.
@pytest.mark.parametrize("name, reason", [
    ("/proc/self/mem", b"Input/output error"),
    (".", b"Is a directory"),
])
def test_read_error_gives_the_reason(tmp_path, name, reason):
    result = run("tessary", name, tmp_path / "out.pfa", cwd=tmp_path)
    assert result == (b"", b"tessary: read error on %s: %s\n" % (name.encode(), reason), 1)


def test_write_error_is_not_success(tmp_path):
    (tmp_path / "in.pfb").write_bytes(pfb(binary(pattern(300)), END))
    result = run("tessary", "in.pfb", "/dev/full", cwd=tmp_path)
    assert result.err.startswith(b"tessary: write error on /dev/full: ")
    assert result.status == 1


# Closed standard descriptors are not taken by the input and the output: the
# trace and the library's messages, meant for them, never reach the font.
@pytest.mark.parametrize("closed", [(0, 1), (1, 2), (0, 1, 2)])
def test_closed_standard_descriptors_keep_the_font_clean(tmp_path, closed):
    segments = [text(b"%!PS\r"), binary(pattern(40)), END]
    (tmp_path / "in.pfb").write_bytes(pfb(*segments))
    done = subprocess.run([str(BIN / "tessary"), "-v", "in.pfb"], cwd=tmp_path,
                          capture_output=True, env={**os.environ, "FYNDLE_DEBUG": "1"},
                          preexec_fn=lambda: [os.close(fd) for fd in closed])
    assert (tmp_path / "in.pfa").read_bytes() == pfa(*segments)
    assert done.returncode == 1  # the trace was lost
    if 2 not in closed:
        assert done.stderr.endswith(b"tessary: write error on standard output: "
                                    b"Bad file descriptor\n")


# --- real fonts -------------------------------------------------------------

FONT_PATTERNS = ["/usr/share/fonts/X11/Type1/*.pfb",
                 "/usr/share/texmf/fonts/type1/public/lm/*.pfb",
                 "/usr/share/fonts/type1/*/*.pfb"]
REAL_FONTS = sorted({path for pattern_ in FONT_PATTERNS for path in glob.glob(pattern_)})[:4]


def read_segments(content):
    """The (type, data) segments of a well-formed PFB file, up to its end."""
    segments, pos = [], 0
    while True:
        assert content[pos] == 0x80
        kind = content[pos + 1]
        if kind == 3:
            return segments + [END]
        length = struct.unpack_from("<I", content, pos + 2)[0]
        segments.append((kind, content[pos + 6:pos + 6 + length]))
        pos += 6 + length


@pytest.mark.skipif(not REAL_FONTS, reason="no Type 1 font in PFB form installed")
@pytest.mark.parametrize("font", REAL_FONTS)
def test_real_font_hex_lines_decode_to_its_binary_segments(tmp_path, font):
    content = open(font, "rb").read()
    segments = read_segments(content)
    result = run("tessary", font, tmp_path / "out.pfa")
    assert result == (b"", b"", 0)
    output = (tmp_path / "out.pfa").read_bytes()
    assert output.startswith(b"%!PS-AdobeFont-1")
    pos = 0
    for kind, data in segments:
        if kind == 1:
            assert output[pos:pos + len(data)] == data.replace(b"\r", b"\n")
            pos += len(data)
        elif kind == 2:
            end = pos + 2 * len(data) + len(data) // 30 + 1
            lines = output[pos:end].split(b"\n")
            assert lines[-1] == b"" and all(len(line) == 60 for line in lines[:-2])
            assert bytes.fromhex(b"".join(lines).decode()) == data
            pos = end
    assert pos == len(output)
