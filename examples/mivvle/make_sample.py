#!/usr/bin/env python3
"""Writes the demo inputs of mivvle: sample.idx, a mini-index of three pages
as the typesetter writes it (entries in order of appearance), and broken.idx,
whose second page has an entry with an unclosed key."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from samples import mini_index

PAGES = [
    (b"17", [
        b'+ vskip \\\\{vskip} 17\n',
        b'+ box \\.{Box\\_register} 17\n',
        b'+ "font size" \\9{font_size} 17\n',
        b'+ alpha \\|{Alpha} 17\n',
        b'+ baseline $\\Baseline $ 17, 18\n',
        b'+ box \\.{box_register} 17\n',
    ]),
    (b"18", [
        b'+ penalty \\\\{penalty} 18\n',
        b'+ glue \\&{Glue} 18\n',
        b'+ kern \\\\{kern} 18\n',
    ]),
    (b"xii", []),
]

with open("sample.idx", "wb") as out:
    out.write(mini_index(PAGES))
with open("broken.idx", "wb") as out:
    out.write(mini_index([PAGES[0], (b"18", [b"+ glue \\&{Glue 18\n"])]))
