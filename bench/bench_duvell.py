"""duvell merging 1,000,000 entries from 20 programs, against GNU sort -f of
the same entry lines.

Each program's index file is written, as the tool that makes index files
writes it, in the collating order; the programs share most of their
identifiers, so many keys occur in several files. A few entries run on over
a continuation line. A second set of programs holds the same entries with
the lines of each index file in random order (a continuation line stays
with its entry), as an index file edited or made by other tools may be.
A third case is one program whose keys all differ, in random order: the
shuffled entries, each text given its line number."""

import random

from samples import index_entry, macro_source, write_program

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
        keys.add((text, rng.choice(CODES)))
    # Sorted as duvell sorts: by weights (with the closing brace), then by
    # the type code.
    return sorted(keys, key=lambda key: ((key[0] + b"}").translate(ORDER), key[1]))


def references(rng):
    pages = sorted(rng.sample(range(1, 600), rng.randrange(1, 7)))
    words = [b"\\[%d]" % p if rng.random() < 0.15 else b"%d" % p for p in pages]
    if len(words) > 3 and rng.random() < 0.1:
        return b", ".join(words[:3]) + b",\n" + b", ".join(words[3:])
    return b", ".join(words)


def write_numbered_program(directory, number, entries):
    """Writes progNN.src and progNN.idx; returns the index file's bytes."""
    index = b"".join(entries)
    write_program(directory, f"prog{number:02d}", macro_source(b"PROG%02d" % number), index)
    return index


def make_programs(directory, shuffled_directory):
    rng = random.Random(5)
    shuffler = random.Random(6)
    vocabulary = make_vocabulary(rng)
    everything = []
    shuffled_everything = []
    for number in range(1, PROGRAM_COUNT + 1):
        chosen = sorted(rng.sample(range(VOCABULARY), ENTRIES_PER_PROGRAM))
        entries = [index_entry(vocabulary[i][1], vocabulary[i][0], references(rng)) for i in chosen]
        everything.append(write_numbered_program(directory, number, entries))
        shuffler.shuffle(entries)
        shuffled_everything.append(write_numbered_program(shuffled_directory, number, entries))
    (directory / "all-entries.idx").write_bytes(b"".join(everything))
    (directory / "shuffled-entries.idx").write_bytes(b"".join(shuffled_everything))


def make_distinct(shuffled_everything, distinct_directory):
    lines = shuffled_everything.read_bytes().splitlines(keepends=True)
    distinct = [line.replace(b"}, ", b"%d}, " % n, 1) if line.startswith(b"\\I") else line
                for n, line in enumerate(lines)]
    distinct_directory.mkdir(exist_ok=True)
    write_numbered_program(distinct_directory, 1, distinct)


def cases(bench_dir, bin_dir):
    directory = bench_dir / "duvell-1M"
    shuffled_directory = directory / "shuffled"
    everything = directory / "all-entries.idx"
    shuffled_everything = directory / "shuffled-entries.idx"
    # Inputs made before the sources were named .src are made again.
    if not shuffled_everything.exists() or not (directory / "prog01.src").exists():
        shuffled_directory.mkdir(parents=True, exist_ok=True)
        make_programs(directory, shuffled_directory)
    distinct_directory = directory / "distinct"
    distinct = distinct_directory / "prog01.idx"
    if not distinct.exists():
        make_distinct(shuffled_everything, distinct_directory)

    def case(programs, lines, figure, count=PROGRAM_COUNT):
        sources = " ".join(f"{programs}/prog{n:02d}.src" for n in range(1, count + 1))
        return Case("duvell", lines, f"{bin_dir}/duvell {sources} >/dev/null",
                    "LC_ALL=C sort -f", f"LC_ALL=C sort -f {lines} >/dev/null", figure)

    # Twice as fast as sort on files in order, and no slower on shuffled ones;
    # one file of keys that all differ, the worst shape for memory (at most
    # 1.5 times the input), twice as fast as sort too.
    return [case(directory, everything, 2.0), case(shuffled_directory, shuffled_everything, 1.0),
            case(distinct_directory, distinct, 2.0, count=1)]
