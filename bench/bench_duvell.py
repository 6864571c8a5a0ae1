"""duvell merging 1,000,000 entries from 20 programs, against GNU sort -f of
the same entry lines.

Each program's index file is written, as the tool that makes index files
writes it, in the collating order; the programs share most of their
identifiers, so many keys occur in several files. A few entries run on over
a continuation line."""

import random

PROGRAM_COUNT = 20
ENTRIES_PER_PROGRAM = 50_000
VOCABULARY = 120_000

# The collating order for the characters used here: "}" lowest, then "_",
# then the letters, then the digits.
ORDER = bytes.maketrans(b"}_abcdefghijklmnopqrstuvwxyz0123456789",
                        bytes(range(1, 39)))
CODES = [b"\\\\"] * 6 + [b"  ", b"\\&", b"\\.", b"\\|"]


def make_vocabulary(rng):
    letters = b"abcdefghijklmnopqrstuvwxyz"
    keys = set()
    while len(keys) < VOCABULARY:
        length = rng.randrange(3, 16)
        text = bytes(rng.choice(letters) for _ in range(length))
        if rng.random() < 0.3:
            cut = rng.randrange(1, length)
            text = text[:cut] + b"_" + text[cut:]
        if rng.random() < 0.1:
            text += b"%d" % rng.randrange(10)
        keys.add((text + b"}", rng.choice(CODES)))
    # Sorted as duvell sorts: by weights, then by the type code.
    return sorted(keys, key=lambda key: (key[0].translate(ORDER), key[1]))


def references(rng):
    pages = sorted(rng.sample(range(1, 600), rng.randrange(1, 7)))
    words = [b"\\[%d]" % p if rng.random() < 0.15 else b"%d" % p for p in pages]
    if len(words) > 3 and rng.random() < 0.1:
        return b", ".join(words[:3]) + b",\n" + b", ".join(words[3:])
    return b", ".join(words)


def make_programs(directory):
    rng = random.Random(5)
    vocabulary = make_vocabulary(rng)
    everything = []
    for number in range(1, PROGRAM_COUNT + 1):
        name = directory / f"prog{number:02d}"
        name.with_suffix(".src").write_bytes(
            b"\\input litmac\n\\def\\title{PROG%02d}\n\\chapter{Introduction}\n" % number)
        chosen = sorted(rng.sample(range(VOCABULARY), ENTRIES_PER_PROGRAM))
        index = b"".join(b"\\I%s{%s, %s.\n" % (vocabulary[i][1], vocabulary[i][0], references(rng))
                         for i in chosen)
        name.with_suffix(".idx").write_bytes(index)
        everything.append(index)
    (directory / "all-entries.idx").write_bytes(b"".join(everything))


def cases(bench_dir, bin_dir):
    directory = bench_dir / "duvell-1M"
    everything = directory / "all-entries.idx"
    # The sources are looked at too: inputs made before they were named .src
    # are made again.
    if not everything.exists() or not (directory / "prog01.src").exists():
        directory.mkdir(parents=True, exist_ok=True)
        make_programs(directory)
    sources = " ".join(f"{directory}/prog{n:02d}.src" for n in range(1, PROGRAM_COUNT + 1))
    return [Case("duvell", everything, f"{bin_dir}/duvell {sources} >/dev/null",
                 "LC_ALL=C sort -f", f"LC_ALL=C sort -f {everything} >/dev/null")]
