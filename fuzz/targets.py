"""The fuzz targets: one per input format, each fed the way its program
takes it. Shared by fuzz/fuzz.py (fuzzing, minimising, coverage) and
tests/test_corpus.py (the corpus replayed as a regression check)."""

import os
import subprocess
from pathlib import Path
from typing import NamedTuple

FUZZ_DIR = Path(__file__).resolve().parent
CORPUS_DIR = FUZZ_DIR / "corpus"
DICT_DIR = FUZZ_DIR / "dict"

SJIS_SAMPLE = b"plain \x82\xa0\x88\x9f\xb1\n"


class Target(NamedTuple):
    name: str
    program: str     # executable in <build>/bin
    feed: str        # "stdin", "file" (written as `file`) or "argv" (NUL-separated words)
    args: tuple = ()           # arguments; for "argv" the input's words follow them
    file: str = ""             # the input's name in the work directory, for "file"
    setup: tuple = ()          # (name, bytes) written to the work directory first
    links: tuple = ()          # (name, target) symbolic links made in the work directory
    module: bool = False       # loads build/lib/qdserver/kanjelle.so

    @property
    def corpus(self):
        return CORPUS_DIR / self.name

    @property
    def dictionary(self):
        return DICT_DIR / f"{self.name}.dict"


TARGETS = [
    Target("strunkel", "strunkel", "file", ("in.pool",), file="in.pool"),
    Target("quindle", "quindle", "file", ("in",), file="in.vrk"),
    Target("ostrel", "ostrel", "argv", setup=(("f", b""),)),
    # The input is the index of the second and the third source, so that
    # entries merge with the same entries of another program and with a
    # fixed first index.
    Target("duvell", "duvell", "file", ("first.src", "second.src", "third.src"),
           file="second.idx",
           setup=(("first.src", b"\\def\\title{FIRST}\n"),
                  ("first.idx", b"\\I\\\\{argc}, 2, 5.\n\\I\\${p_k}, 4.\n\\I  {x y}, \\[1].\n"),
                  ("second.src", b"\\def\\title{SECOND}\n"),
                  ("third.src", b"% a source without a title\n")),
           links=(("third.idx", "second.idx"),)),
    Target("mivvle", "mivvle", "stdin"),
    # A loose box at 300 dpi: the arithmetic of the resolution and of -l.
    Target("kestrow", "kestrow", "stdin", ("-l", "-r", "300")),
    # The output named after the input (in.pfa), with the -v trace.
    Target("tessary", "tessary", "file", ("-v", "in.pfb"), file="in.pfb"),
    Target("scalet", "scalet", "argv"),
    Target("sorvane", "sorvane", "stdin"),
    Target("quiddle", "quiddle", "stdin"),
    Target("bramlet", "bramlet", "stdin"),
    Target("qdconv-sjis", "qdconv", "file", ("-f", "Shift_JIS-2004", "-t", "EUC-JIS-2004", "in"),
           file="in", module=True),
    Target("qdconv-euc", "qdconv", "file", ("-f", "EUC-JIS-2004", "-t", "Shift_JIS-2004", "in"),
           file="in", module=True),
    # The command line itself: --entry, encoding names, options; the file
    # "in" holds a little Shift_JIS-2004 text.
    Target("qdconv-entry", "qdconv", "argv", setup=(("in", SJIS_SAMPLE),), module=True),
]
BY_NAME = {target.name: target for target in TARGETS}


def prepare(target, work):
    """Makes the work directory with the target's fixed files."""
    work.mkdir(parents=True, exist_ok=True)
    for name, data in target.setup:
        (work / name).write_bytes(data)
    for name, points_to in target.links:
        link = work / name
        if not link.is_symlink():
            link.symlink_to(points_to)


def words(data):
    """An argv input's words: NUL ends a word; a last word may lack it."""
    if not data:
        return []
    if data.endswith(b"\0"):
        data = data[:-1]
    return data.split(b"\0")


def invocation(target, bin_dir, data, work):
    """The command line and standard input that run `target` on `data` in
    the prepared directory `work`."""
    command = [str(bin_dir.resolve() / target.program), *target.args]
    stdin = b""
    if target.feed == "stdin":
        stdin = data
    elif target.feed == "file":
        (work / target.file).write_bytes(data)
    else:
        command += [os.fsdecode(word) for word in words(data)]
    return command, stdin


def run(target, bin_dir, data, work, env, timeout, preexec_fn=None):
    """Runs the target once; returns the finished process (output captured)."""
    command, stdin = invocation(target, bin_dir, data, work)
    return subprocess.run(command, input=stdin, cwd=work, env=env, capture_output=True,
                          timeout=timeout, preexec_fn=preexec_fn)


def corpus_files(target):
    return sorted(path for path in target.corpus.iterdir() if path.is_file())
