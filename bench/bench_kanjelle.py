"""qdconv with kanjelle on 256 MiB of Japanese text, both directions, against
iconv converting the same file between the same two encodings.

The text is lines of kana and kanji (plane 1, rows 4, 5 and 16-46) with
some ASCII between them; one 1 MiB block is made and repeated. The EUC-JIS-2004
file is the same text, converted by iconv."""

import random
import subprocess

from samples import pieces_to_size, sjis_of

PROGRAMS = ["qdconv"]

SIZE = 256 * 2**20
ROWS = [4] * 6 + [5] * 3 + list(range(16, 47))


def make_block():
    rng = random.Random(7)

    def line():
        text = bytearray()
        for _ in range(rng.randrange(20, 60)):
            if rng.random() < 0.1:
                text += rng.choice([b" ", b"2024", b"ABC", b"(", b")", b"-"])
            else:
                row = rng.choice(ROWS)
                cell = rng.randrange(1, 84 if row == 4 else 87 if row == 5 else 95)
                text += sjis_of(1, row, cell)
        return bytes(text) + b"\n"

    return b"".join(pieces_to_size(line, 2**20))


def cases(bench_dir, bin_dir):
    sjis = bench_dir / "kanjelle-256M.sjis"
    euc = bench_dir / "kanjelle-256M.euc"
    if not sjis.exists() or not euc.exists():
        block = make_block()
        with open(sjis, "wb") as out:
            for _ in range(-(-SIZE // len(block))):
                out.write(block)
        with open(euc, "wb") as out:
            subprocess.run(["iconv", "-f", "SHIFT_JISX0213", "-t", "EUC-JISX0213", str(sjis)],
                           stdout=out, check=True)
    qdconv = bin_dir / "qdconv"
    return [
        Case("qdconv", sjis, f"{qdconv} -f Shift_JIS-2004 -t EUC-JIS-2004 {sjis} >/dev/null",
             "iconv", f"iconv -f SHIFT_JISX0213 -t EUC-JISX0213 {sjis} >/dev/null", figure=4),
        Case("qdconv", euc, f"{qdconv} -f EUC-JIS-2004 -t Shift_JIS-2004 {euc} >/dev/null",
             "iconv", f"iconv -f EUC-JISX0213 -t SHIFT_JISX0213 {euc} >/dev/null", figure=4),
    ]
