"""Every program, on every path that writes standard output, fails with
status 1 and a one-line message naming the program and the reason when the
output cannot be written (standard output is /dev/full).  Small outputs
fail at the final flush, large ones in the middle of the run."""

import os
import struct
import subprocess

import pytest

from suite import BIN

FULL = b"No space left on device"


def pool(lines):
    return b"".join(b"%02d%s\n" % (len(s), s) for s in lines) + b"*123456789\n"


def vrk(entries):
    """One table of `entries` words."""
    words = [7 + 1 + entries, 0, 0, 1, 0, 0, 0, entries] + list(range(entries))
    return b"".join(struct.pack(">I", w) for w in words)


def index(entries):
    return b"".join(b"\\I  {key%06d}, %d.\n" % (n, n) for n in range(entries))


def pages(count):
    page = b"".join(b"+ a \\x{k%03d}\n" % n for n in range(100))
    return b"".join(b"!%d\n" % n + page for n in range(count))


PBM = b"P4\n8 2\n\x00\x18"
PFB = b"\x80\x01" + struct.pack("<I", 5) + b"%!PS\n" + b"\x80\x03"
SJIS_TEXT = b"\x81\x40" * 100000

# (case id, argv, files to create, standard input, message after "<program>: ")
CASES = [
    ("strunkel-listing", ["strunkel", "p.pool"], {"p.pool": pool([b"abc"])}, b"",
     b"write error: %s\n" % FULL),
    ("strunkel-long-listing", ["strunkel", "p.pool"], {"p.pool": pool([b"x" * 99] * 2000)}, b"",
     b"write error: %s\n" % FULL),
    ("strunkel-help", ["strunkel", "-help"], {}, b"", b"write error: %s\n" % FULL),
    ("strunkel-version", ["strunkel", "-version"], {}, b"", b"write error: %s\n" % FULL),
    ("quindle-dump", ["quindle", "t.vrk"], {"t.vrk": vrk(3)}, b"",
     b"fatal: Cannot write standard output: %s.\n" % FULL),
    ("quindle-long-dump", ["quindle", "t.vrk"], {"t.vrk": vrk(5000)}, b"",
     b"fatal: Cannot write standard output: %s.\n" % FULL),
    ("ostrel-report", ["ostrel", "u+x", "."], {}, b"", b"write error: %s\n" % FULL),
    ("ostrel-help", ["ostrel", "--help"], {}, b"", b"write error: %s\n" % FULL),
    ("ostrel-version", ["ostrel", "--version"], {}, b"", b"write error: %s\n" % FULL),
    # duvell's message has always been its own, without the reason.
    ("duvell-index", ["duvell"], {}, b"", b"Couldn't write the master index!\n"),
    ("duvell-long-index", ["duvell", "p.src"],
     {"p.src": b"\\def\\title{P}\n", "p.idx": index(5000)}, b"",
     b"Couldn't write the master index!\n"),
    ("mivvle-groups", ["mivvle"], {}, pages(1), b"error writing standard output: %s\n" % FULL),
    ("mivvle-many-groups", ["mivvle"], {}, pages(100),
     b"error writing standard output: %s\n" % FULL),
    ("kestrow-report", ["kestrow", "i.pbm"], {"i.pbm": PBM}, b"", b"write error: %s\n" % FULL),
    ("kestrow-help", ["kestrow", "-h"], {}, b"", b"write error: %s\n" % FULL),
    ("kestrow-version", ["kestrow", "-V"], {}, b"", b"write error: %s\n" % FULL),
    ("tessary-trace", ["tessary", "-v", "f.pfb"], {"f.pfb": PFB}, b"",
     b"write error on standard output: %s\n" % FULL),
    ("scalet-resolutions", ["scalet", "1", "2"], {}, b"",
     b"write error on standard output: %s\n" % FULL),
    ("scalet-steps", ["scalet", "-r", "360"], {}, b"",
     b"write error on standard output: %s\n" % FULL),
    ("sorvane", ["sorvane"], {}, b"", b"write error: %s\n" % FULL),
    ("quiddle", ["quiddle"], {}, SJIS_TEXT, b"write error: %s\n" % FULL),
    ("bramlet", ["bramlet"], {}, b"abc", b"write error: %s\n" % FULL),
    ("qdconv-conversion", ["qdconv", "-f", "Shift_JIS-2004", "-t", "EUC-JIS-2004"], {}, b"a",
     b"write error: %s\n" % FULL),
    ("qdconv-help", ["qdconv", "--help"], {}, b"", b"write error: %s\n" % FULL),
]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("argv, files, stdin, message", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_failed_write_of_standard_output_is_a_failure(tmp_path, argv, files, stdin, message):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
    program = argv[0]
    with open("/dev/full", "wb") as full:
        done = subprocess.run(argv, executable=(BIN / program).resolve(), cwd=tmp_path,
                              input=stdin, stdout=full, stderr=subprocess.PIPE)
    assert (done.returncode, done.stderr) == (1, program.encode() + b": " + message)
