#!/usr/bin/env python3
"""Feeds the programs mutated inputs and keeps every run that crashes, hangs
or trips a sanitizer.

Usage: run.py BUILD_DIR [--seconds N] [--seed S] [PROGRAM...]

BUILD_DIR is best a sanitizer build (build-sanitize, made by
`make check-sanitize`), where an overrun or undefined behaviour ends the run
with status 86 or 87 instead of passing unnoticed. Each program gets N
seconds (default 30) of inputs made by mutating its seeds: the examples
beside the program and a few small inputs made here. A run is a finding
when it dies of a signal, ends with a sanitizer's status, or takes longer
than the time limit; its input is saved as BUILD_DIR/fuzz/<program>/<n>.in
with the command line and what it wrote to standard error beside it (the
findings of an earlier run are removed first). The exit status is 1 when
anything was found, else 0."""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, NamedTuple

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"

SANITIZER_STATUSES = {86: "AddressSanitizer", 87: "UndefinedBehaviorSanitizer"}
TIME_LIMIT = 10  # seconds; every program handles its seeds in well under one
SANITIZER_ENV = {
    "ASAN_OPTIONS": "exitcode=86:detect_leaks=1",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1:exitcode=87",
}


class Invocation(NamedTuple):
    args: list          # arguments after the program name
    stdin: bytes


class Target(NamedTuple):
    seeds: list                                   # inputs to mutate
    invoke: Callable[[bytes, Path, random.Random], Invocation]


# --- How each program takes its input --------------------------------------

def on_stdin(options=((),)):
    def invoke(data, _work, rng):
        return Invocation(list(rng.choice(options)), data)
    return invoke


def as_file(name, args, options=((),)):
    """The input becomes the file `name` in the work directory."""
    def invoke(data, work, rng):
        (work / name).write_bytes(data)
        return Invocation([*rng.choice(options), *args], b"")
    return invoke


def as_arguments(files=()):
    """The input's lines become the arguments (a NUL cannot be passed)."""
    def invoke(data, work, _rng):
        for name in files:
            (work / name).write_bytes(b"")
        args = [os.fsdecode(line) for line in data.replace(b"\0", b"").split(b"\n")]
        return Invocation(args, b"")
    return invoke


def duvell_invoke(data, work, _rng):
    (work / "prog.tex").write_bytes(b"\\def\\title{PROG}\n")
    (work / "prog.idx").write_bytes(data)
    (work / "other.tex").write_bytes(b"\\def\\title{OTHER}\n")
    (work / "other.idx").write_bytes(data[len(data) // 2:])
    return Invocation(["prog.tex", "other.tex"], b"")


def qdconv_invoke(data, work, rng):
    (work / "in").write_bytes(data)
    codes = ["Shift_JIS-2004", "EUC-JIS-2004"]
    rng.shuffle(codes)
    return Invocation(["-f", codes[0], "-t", codes[1], "in"], b"")


# --- Seeds ---------------------------------------------------------------

def example_files(directory, *patterns):
    found = []
    for pattern in patterns:
        found += sorted((EXAMPLES / directory).glob(pattern))
    return [path.read_bytes() for path in found]


def pfb_segment(kind, body):
    return bytes([0x80, kind]) + len(body).to_bytes(4, "little") + body


TARGETS = {
    "strunkel": Target(example_files("strunkel", "*.pool") + [b"03abc\n*12345\n"] +
                       # long enough for the in-place listing of whole lines
                       [b"".join(b"%02d" % n + (b'ab"c\xff' * 20)[:n] + (b"\n", b"\r\n", b"\r")[n % 3]
                                 for n in range(0, 100, 7)) + b"*1\n"],
                       as_file("f.pool", ["f"])),
    "quindle": Target(example_files("quindle", "*.vrk") + [bytes(range(40)) * 4],
                      as_file("f.vrk", ["f"])),
    "ostrel": Target([b"u+x\nfile", b"go-w,a+rX\nfile", b"=\nfile", b"0755\nfile",
                      b"u=g,o+t\nfile"], as_arguments(["file"])),
    "duvell": Target(example_files("duvell", "*.idx") +
                     [b"\\I\\\\{argc}, 2, 5.\n\\I\\${p_k}, 4.\n\\I  {x}, 1,\n 2.\n"],
                     duvell_invoke),
    "mivvle": Target(example_files("mivvle", "*.idx") +
                     [b"!3\n+ box \\.{Box} 3\n+ \"a b\" \\9{a_b} 3\n!4\n+ x \\|{x} 4\n"],
                     on_stdin()),
    "kestrow": Target(example_files("kestrow", "*.p?m") +
                      [b"P4\n# c\n8 2\n\x81\x00", b"P6\n2 1\n65535\n" + bytes(12)],
                      on_stdin((("-l",), (), ("-r", "300"), ("-r", "1")))),
    "tessary": Target(example_files("fonttools", "*.pfb") +
                      [pfb_segment(1, b"%!PS\rcurrentfile eexec\r") +
                       pfb_segment(2, bytes(range(256))) + b"\x80\x03"],
                      as_file("in.pfb", ["in.pfb", "out.pfa"], ((), ("-v",)))),
    "scalet": Target([b"0\n1\n2\n0.5\n-1", b"-r\n360\n329", b"-R600\n1", b"-R\n-300\n2",
                      b"-r\n1e39\n0\nnan"], as_arguments()),
    "sorvane": Target(example_files("preprocessors", "*.sjis") +
                      [b"&C1-4e2d;&&U-00e9;\x88\x9f&C1-12G4\x81"], on_stdin()),
    "quiddle": Target(example_files("preprocessors", "*.big5") +
                      [b"&C0-A440;\xa4\x40&U-00E9\xfe"], on_stdin()),
    "bramlet": Target(example_files("preprocessors", "*.sjis") + [b"&CX-21b1;&&CY-"],
                      on_stdin()),
    "qdconv": Target(example_files("kanjelle", "*.sjis") + [b"abc\x81\x40\xa4\xa2\x8e\xb1"],
                     qdconv_invoke),
}


# --- Mutation ------------------------------------------------------------

INTERESTING = [b"\0", b"\xff", b"\x7f", b"\x80", b"&", b"\n", b"\r", b"\\", b"{", b"}",
               b"-", b"%", b"9", b"255", b"65536", b"4294967296", b"-1", b"\xff" * 4]


def mutate(data, seeds, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.randrange(8)
        at = rng.randint(0, len(data))
        if choice == 0 and data:                         # flip a bit
            at = rng.randrange(len(data))
            data[at] ^= 1 << rng.randrange(8)
        elif choice == 1 and data:                       # replace a byte
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif choice == 2:                                # insert a telling token
            data[at:at] = rng.choice(INTERESTING)
        elif choice == 3:                                # insert random bytes
            data[at:at] = rng.randbytes(rng.randint(1, 16))
        elif choice == 4 and data:                       # delete a stretch
            data[at:at + rng.randint(1, 64)] = b""
        elif choice == 5 and data:                       # repeat a stretch
            start = rng.randrange(len(data))
            piece = data[start:start + rng.randint(1, 64)]
            data[at:at] = piece * rng.randint(1, 40)
        elif choice == 6:                                # splice another seed
            other = rng.choice(seeds)
            start = rng.randint(0, len(other))
            data[at:] = other[start:]
        else:                                            # cut the input short
            del data[at:]
    return bytes(data)


# --- Running -------------------------------------------------------------

def describe(status, timed_out):
    if timed_out:
        return f"no end within {TIME_LIMIT} s"
    if status < 0:
        return f"killed by {signal.Signals(-status).name}"
    return SANITIZER_STATUSES.get(status)


def fuzz(program, target, build, seconds, rng, findings_dir):
    executable = build / "bin" / program
    environment = dict(os.environ, **SANITIZER_ENV)
    runs = found = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        data = mutate(rng.choice(target.seeds), target.seeds, rng)
        with tempfile.TemporaryDirectory(prefix=f"fuzz-{program}-") as work:
            invocation = target.invoke(data, Path(work), rng)
            try:
                done = subprocess.run([str(executable), *invocation.args], input=invocation.stdin,
                                      cwd=work, env=environment, capture_output=True,
                                      timeout=TIME_LIMIT)
                status, err, timed_out = done.returncode, done.stderr, False
            except subprocess.TimeoutExpired as expired:
                status, err, timed_out = 0, expired.stderr or b"", True
        runs += 1
        problem = describe(status, timed_out)
        if problem is None:
            continue
        found += 1
        findings_dir.mkdir(parents=True, exist_ok=True)
        stem = findings_dir / str(found)
        stem.with_suffix(".in").write_bytes(data)
        stem.with_suffix(".txt").write_bytes(
            f"{program} {' '.join(invocation.args)}\n{problem}\n".encode() + err)
        print(f"{program}: {problem}: saved as {stem}.in", flush=True)
    print(f"{program}: {runs} runs, {found} findings", flush=True)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=Path)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("programs", nargs="*", metavar="PROGRAM")
    options = parser.parse_intermixed_args()
    unknown = set(options.programs) - set(TARGETS)
    if unknown:
        parser.error(f"no fuzz target for {', '.join(sorted(unknown))}")
    seed = options.seed if options.seed is not None else random.randrange(2**32)
    print(f"seed {seed}", flush=True)
    options.build = options.build.resolve()
    findings_root = options.build / "fuzz"
    shutil.rmtree(findings_root, ignore_errors=True)
    total = 0
    for program in options.programs or TARGETS:
        rng = random.Random(f"{seed}-{program}")
        total += fuzz(program, TARGETS[program], options.build, options.seconds, rng,
                      findings_root / program)
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
