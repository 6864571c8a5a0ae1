#!/usr/bin/env python3
"""Writes three small literate programs (the macro source's head, with its
title line, and the index file) for the duvell demo, plus one whose index
file has a broken entry.  Run in this directory."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from samples import macro_source, write_program

PROGRAMS = {
    "primes": ("PRIMES", [
        b"\\I\\\\{argc}, 2, 5.",
        b"\\I\\&{int}, 2, 3, 4.",
        b"\\I\\9{main}, \\[2].",
        b"\\I\\\\{print\\_primes}, \\[4], 6.",
        b"\\I\\.{\"\\%d\\\\n\"}, 6.",
        b"\\I\\${p_k}, 4.",
    ]),
    "wordcount": ("WC", [
        b"\\I\\\\{argc}, 3, 7, 8.",
        b"\\I\\\\{buffer}, \\[5], 6, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,\n"
        b"24, 25, 26.",
        b"\\I\\&{int}, 3, 5.",
        b"\\I\\9{main}, \\[3].",
        b"\\I  {Usage message}, 7.",
    ]),
    "sorter": ("SORTER", [
        b"\\I\\\\{Buffer}, 4.",
        b"\\I\\\\{argc}, 2.",
        b"\\I\\&{int}, 2.",
        b"\\I\\9{main}, \\[2].",
        b"\\I  {Usage message}, 3, 5.",
    ]),
    "broken": ("BROKEN", [
        b"\\I\\\\{fine}, 1.",
        b"% a comment has no place here",
        b"\\I\\\\{no\\_comma} 2.",
        b"\\I\\\\{never\\_read}, 3.",
    ]),
}

for name, (title, entries) in PROGRAMS.items():
    index = b"".join(entry.replace(b"\\_", b"_") + b"\n" for entry in entries)
    write_program(Path("."), name, macro_source(title.encode()), index)
