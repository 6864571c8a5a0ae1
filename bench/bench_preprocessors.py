"""sorvane, quiddle and bramlet on three shapes of text.

Mixed text (256 MiB): lines of macro source, ASCII words and control
sequences with a phrase of two-byte characters in every line (about a fifth
of the bytes) and an entity in every third line. sorvane reads Shift_JIS
text, quiddle Big5 text, each against iconv converting the same file to
UTF-8; bramlet reads the Shift_JIS text, whose high bytes it copies as they
are, against cat.

Running text (128 MiB): Japanese text where most characters are two-byte,
made in Shift_JIS by iconv and, of the characters Big5 has, in Big5; against
iconv converting it to UTF-8.

Entity-dense text (256 MiB): an entity about every 24 bytes, "&C1-4E2D;",
"&U-00e9;" and "&amp;" alike, between ASCII words and two-byte characters;
against sed doubling every "&". bramlet reads the Shift_JIS text.

Each file is one block of about 1 MiB, repeated."""

import random

from samples import BIG5_TRAILS, iconv, pieces_to_size, sjis_of

PROGRAMS = ["sorvane", "quiddle", "bramlet"]

MIXED_SIZE = 256 * 2**20
RUNNING_SIZE = 128 * 2**20
DENSE_SIZE = 256 * 2**20
WORDS = [b"the", b"macro", b"font", b"box", b"glue", b"\\relax", b"\\hbox{",
         b"}", b"\\kern", b"2pt", b"section", b"of", b"text", b"and", b"line"]
ENTITIES = [b"&C1-4E2D;", b"&U-00e9;", b"&C0-A440;", b"&CX-21b1;", b"&C7-6f2a;",
            b"&U-3042;", b"&C1-12G4;", b"&amp;"]
DENSE_ENTITIES = [b"&C1-4E2D;", b"&U-00e9;", b"&amp;"]


def sjis_char(rng):
    row = rng.randrange(16, 47)  # the full rows of level-1 kanji
    return sjis_of(1, row, rng.randrange(1, 95))


def big5_char(rng):
    return bytes([rng.randrange(0xA4, 0xC7), rng.choice(BIG5_TRAILS)])


def make_block(two_byte_char, seed):
    rng = random.Random(seed)

    def line():
        words = [rng.choice(WORDS) for _ in range(rng.randrange(8, 16))]
        phrase = b"".join(two_byte_char(rng) for _ in range(rng.randrange(4, 12)))
        words.insert(rng.randrange(len(words)), phrase)
        if rng.randrange(3) == 0:
            words.insert(rng.randrange(len(words)), rng.choice(ENTITIES))
        return b" ".join(words) + b"\n"

    return b"".join(pieces_to_size(line, 2**20))


def make_dense_block(two_byte_char, seed):
    """Lines of entities, each after two to four ASCII words or short
    phrases of two-byte characters: an entity every 24 bytes or so."""
    rng = random.Random(seed)

    def line():
        items = []
        for _ in range(rng.randrange(2, 6)):
            for _ in range(rng.randrange(2, 5)):
                if rng.randrange(2):
                    items.append(rng.choice(WORDS))
                else:
                    items.append(b"".join(two_byte_char(rng) for _ in range(rng.randrange(1, 5))))
            items.append(rng.choice(DENSE_ENTITIES))
        return b" ".join(items) + b"\n"

    return b"".join(pieces_to_size(line, 2**20))


def japanese_text(seed):
    """About 1 MiB of running Japanese text in UTF-8: mostly hiragana and
    kanji, some katakana, punctuation, and now and then a number."""
    rng = random.Random(seed)
    kanji = [bytes([lead, trail]).decode("shift_jis")
             for lead in range(0x88, 0x98) for trail in range(0x9F, 0xFD)]
    hiragana = [chr(c) for c in range(0x3041, 0x3094)]
    katakana = [chr(c) for c in range(0x30A1, 0x30F4)]

    def line():
        sentence = []
        for _ in range(rng.randrange(3, 8)):
            sentence += rng.choices(kanji, k=rng.randrange(1, 4))
            sentence += rng.choices(hiragana, k=rng.randrange(1, 5))
            if rng.randrange(4) == 0:
                sentence += rng.choices(katakana, k=rng.randrange(2, 6))
            if rng.randrange(10) == 0:
                sentence.append(str(rng.randrange(1, 2000)))
            sentence.append("、")
        sentence[-1] = "。"
        return ("".join(sentence) + ("\n" if rng.randrange(3) == 0 else "")).encode()

    return b"".join(pieces_to_size(line, 2**20))


def iconv_block(text, encoding):
    """text in encoding, by iconv; the characters it lacks are left out."""
    block = iconv(text, "UTF-8", encoding, omit_missing=True)
    if not block:
        raise RuntimeError(f"iconv to {encoding} wrote nothing")
    return block


def write_repeated(path, block, size):
    with open(path, "wb") as out:
        for _ in range(-(-size // len(block))):
            out.write(block)


def cases(bench_dir, bin_dir):
    files = {
        "mixed-256M.sjis": (MIXED_SIZE, lambda: make_block(sjis_char, 3)),
        "mixed-256M.big5": (MIXED_SIZE, lambda: make_block(big5_char, 5)),
        "running-128M.sjis": (RUNNING_SIZE, lambda: iconv_block(japanese_text(7), "SHIFT_JIS")),
        "running-128M.big5": (RUNNING_SIZE, lambda: iconv_block(japanese_text(7), "BIG5")),
        "entities-256M.sjis": (DENSE_SIZE, lambda: make_dense_block(sjis_char, 11)),
        "entities-256M.big5": (DENSE_SIZE, lambda: make_dense_block(big5_char, 13)),
    }
    for name, (size, make) in files.items():
        if not (bench_dir / name).exists():
            write_repeated(bench_dir / name, make(), size)

    # A run of a filter is short (some 50 ms), so that a spell of load on
    # the machine, or of the kernel paging back an input that lay idle
    # while other cases ran, covers several runs: eleven take the median
    # past it.
    def case(program, name, baseline, baseline_command, figure):
        text = bench_dir / name
        return Case(program, text, f"{bin_dir}/{program} <{text} >/dev/null",
                    baseline, baseline_command.format(text), figure, runs=11)

    result = []
    for program, encoding, suffix in (("sorvane", "SHIFT_JIS", "sjis"), ("quiddle", "BIG5", "big5")):
        iconv_command = f"iconv -f {encoding} -t UTF-8 {{}} >/dev/null"
        result.append(case(program, f"mixed-256M.{suffix}", "iconv", iconv_command, 10))
        result.append(case(program, f"running-128M.{suffix}", "iconv", iconv_command, 5))
    result.append(case("bramlet", "mixed-256M.sjis", "cat", "cat {} >/dev/null", 0.5))
    for program, suffix in (("sorvane", "sjis"), ("quiddle", "big5"), ("bramlet", "sjis")):
        result.append(case(program, f"entities-256M.{suffix}", "sed",
                           "sed 's/&/\\&amp;/g' {} >/dev/null", 10))
    return result
