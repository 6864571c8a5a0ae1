#!/usr/bin/env python3
"""Writes sample.vrk, a small compiled translation process: one table that
maps three codes, and two states whose instructions turn "a" into "A" and
look everything else up in the table.  Also writes truncated.vrk, the same
file cut off inside the word after the header."""

import struct

MNEMONIC = {"LEFT_START": 23, "GOTO_NE": 27, "RIGHT_CHAR": 3, "LEFT_RETURN": 24,
            "LOOKUP": 16, "RIGHT_OUTPUT": 1, "STATE_CHANGE": 20, "STOP": 36}


def op(name, argument=0):
    return MNEMONIC[name] << 24 | argument


tables = [[0x61, 0x41, 0x3B1]]
states = [
    [op("LEFT_START"), op("GOTO_NE", ord("a")), op("RIGHT_CHAR", ord("A")),
     op("LEFT_RETURN"), op("LOOKUP", 0), op("RIGHT_OUTPUT"), op("STATE_CHANGE", 1)],
    [op("STOP")],
]

body = [len(t) for t in tables] + [v for t in tables for v in t]
body += [len(s) for s in states] + [v for s in states for v in s]
header = [7 + len(body), 1, 2, len(tables), 10, len(states), 10]
data = b"".join(struct.pack(">I", w) for w in header + body)
with open("sample.vrk", "wb") as out:
    out.write(data)
with open("truncated.vrk", "wb") as out:
    out.write(data[:7 * 4 + 2])
