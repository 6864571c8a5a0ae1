#!/usr/bin/env python3
"""Writes the demo inputs of mivvle: sample.idx, a mini-index of three pages
as the typesetter writes it (entries in order of appearance), and broken.idx,
whose second page has an entry with an unclosed key."""

PAGES = [
    (b"17", [
        b'+ vskip \\\\{vskip} 17',
        b'+ box \\.{Box\\_register} 17',
        b'+ "font size" \\9{font_size} 17',
        b'+ alpha \\|{Alpha} 17',
        b'+ baseline $\\Baseline $ 17, 18',
        b'+ box \\.{box_register} 17',
    ]),
    (b"18", [
        b'+ penalty \\\\{penalty} 18',
        b'+ glue \\&{Glue} 18',
        b'+ kern \\\\{kern} 18',
    ]),
    (b"xii", []),
]


def write(name, pages):
    with open(name, "wb") as out:
        for page, entries in pages:
            out.write(b"!" + page + b"\n")
            for line in entries:
                out.write(line + b"\n")


write("sample.idx", PAGES)
write("broken.idx", [PAGES[0], (b"18", [b"+ glue \\&{Glue 18"])])
