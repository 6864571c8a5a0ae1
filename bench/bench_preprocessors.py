"""sorvane, quiddle and bramlet on 256 MiB of mixed text each, against cat of
the same file.

The text is lines of macro source: ASCII words and control sequences, a
phrase of two-byte characters in every line (about a fifth of the bytes) and
an entity in every third line. sorvane reads Shift_JIS text, quiddle Big5
text; bramlet reads the Shift_JIS text, whose high bytes it copies as they
are. One 1 MiB block is made and repeated."""

import random

PROGRAMS = ["sorvane", "quiddle", "bramlet"]

SIZE = 256 * 2**20
WORDS = [b"the", b"macro", b"font", b"box", b"glue", b"\\relax", b"\\hbox{",
         b"}", b"\\kern", b"2pt", b"section", b"of", b"text", b"and", b"line"]
ENTITIES = [b"&C1-4E2D;", b"&U-00e9;", b"&C0-A440;", b"&CX-21b1;", b"&C7-6f2a;",
            b"&U-3042;", b"&C1-12G4;", b"&amp;"]


def sjis_char(rng):
    row = rng.randrange(16, 48)
    cell = rng.randrange(1, 95)
    lead = (row + 0x101) // 2
    trail = (cell + 0x3F if cell <= 63 else cell + 0x40) if row % 2 else cell + 0x9E
    return bytes([lead, trail])


def big5_char(rng):
    return bytes([rng.randrange(0xA4, 0xC7), rng.choice(BIG5_TRAILS)])


BIG5_TRAILS = list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF))


def make_block(two_byte_char, seed):
    rng = random.Random(seed)
    lines = []
    size = 0
    while size < 2**20:
        words = [rng.choice(WORDS) for _ in range(rng.randrange(8, 16))]
        phrase = b"".join(two_byte_char(rng) for _ in range(rng.randrange(4, 12)))
        words.insert(rng.randrange(len(words)), phrase)
        if rng.randrange(3) == 0:
            words.insert(rng.randrange(len(words)), rng.choice(ENTITIES))
        line = b" ".join(words) + b"\n"
        lines.append(line)
        size += len(line)
    return b"".join(lines)


def make_file(path, two_byte_char, seed):
    block = make_block(two_byte_char, seed)
    with open(path, "wb") as out:
        for _ in range(-(-SIZE // len(block))):
            out.write(block)


def cases(bench_dir, bin_dir):
    sjis = bench_dir / "preprocessors-256M.sjis"
    big5 = bench_dir / "preprocessors-256M.big5"
    if not sjis.exists():
        make_file(sjis, sjis_char, 3)
    if not big5.exists():
        make_file(big5, big5_char, 5)
    return [Case(program, text, f"{bin_dir}/{program} <{text} >/dev/null",
                 "cat", f"cat {text} >/dev/null")
            for program, text in (("sorvane", sjis), ("quiddle", big5), ("bramlet", sjis))]
