"""Every program, on every path that writes standard output, fails with
status 1 and a one-line message naming the program and the reason when the
output cannot be written (standard output is /dev/full).  Small outputs
fail at the final flush, large ones in the middle of the run."""

import os
import subprocess

import pytest

from samples import (PFB_END, mini_index, mini_index_entry, numbered_index, pbm, pfb, pfb_text,
                     pool, title_line, vrk)
from suite import BIN

FULL = b"No space left on device"


PAGE = [mini_index_entry(b"k%03d" % n) for n in range(100)]
PBM = pbm(8, 2, [(3, 1), (4, 1)])
PFB = pfb(pfb_text(b"%!PS\n"), PFB_END)
SJIS_TEXT = b"\x81\x40" * 100000

# (case id, argv, files to create, standard input, message after "<program>: ")
CASES = [
    ("strunkel-listing", ["strunkel", "p.pool"], {"p.pool": pool([b"abc"])}, b"",
     b"write error: %s\n" % FULL),
    ("strunkel-long-listing", ["strunkel", "p.pool"], {"p.pool": pool([b"x" * 99] * 2000)}, b"",
     b"write error: %s\n" % FULL),
    ("strunkel-help", ["strunkel", "-help"], {}, b"", b"write error: %s\n" % FULL),
    ("strunkel-version", ["strunkel", "-version"], {}, b"", b"write error: %s\n" % FULL),
    ("quindle-dump", ["quindle", "t.vrk"], {"t.vrk": vrk(tables=[range(3)])}, b"",
     b"fatal: Cannot write standard output: %s.\n" % FULL),
    ("quindle-long-dump", ["quindle", "t.vrk"], {"t.vrk": vrk(tables=[range(5000)])}, b"",
     b"fatal: Cannot write standard output: %s.\n" % FULL),
    ("ostrel-report", ["ostrel", "u+x", "."], {}, b"", b"write error: %s\n" % FULL),
    ("ostrel-help", ["ostrel", "--help"], {}, b"", b"write error: %s\n" % FULL),
    ("ostrel-version", ["ostrel", "--version"], {}, b"", b"write error: %s\n" % FULL),
    # duvell's message has always been its own, without the reason.
    ("duvell-index", ["duvell"], {}, b"", b"Couldn't write the master index!\n"),
    ("duvell-long-index", ["duvell", "p.src"],
     {"p.src": title_line(b"P"), "p.idx": numbered_index(5000, b"key%06d")}, b"",
     b"Couldn't write the master index!\n"),
    ("mivvle-groups", ["mivvle"], {}, mini_index([(b"0", PAGE)]),
     b"error writing standard output: %s\n" % FULL),
    ("mivvle-many-groups", ["mivvle"], {}, mini_index((b"%d" % n, PAGE) for n in range(100)),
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
