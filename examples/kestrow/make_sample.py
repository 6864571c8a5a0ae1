#!/usr/bin/env python3
"""Makes the small images that the kestrow demo reports on:
sample.pbm  a 40 x 24 bitmap with a letter T away from the edges;
wide.pbm    a 45 x 3 bitmap with one pixel in its last column and every
            padding bit set, which must not count as ink;
sample.ppm  a 12 x 8 pixmap with a comment line and a coloured block;
short.ppm   the same pixmap cut off in its fifth row."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests"))
from samples import pbm, ppm


def letter_t(left, top):
    bar = [(x, top) for x in range(left, left + 9)]
    stem = [(left + 4, y) for y in range(top + 1, top + 12)]
    return bar + stem


def main():
    (HERE / "sample.pbm").write_bytes(pbm(40, 24, letter_t(12, 6)))
    (HERE / "wide.pbm").write_bytes(pbm(45, 3, [(44, 1)], padding=True))
    block = {(x, y): (200, 30, 30) for x in range(3, 7) for y in range(2, 6)}
    image = ppm(12, 8, block, comments=b"# made by make_sample.py\n")
    (HERE / "sample.ppm").write_bytes(image)
    (HERE / "short.ppm").write_bytes(image[:len(image) - 3 * 12 * 4 + 5])


if __name__ == "__main__":
    main()
