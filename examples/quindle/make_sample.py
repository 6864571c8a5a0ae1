#!/usr/bin/env python3
"""Writes sample.vrk, a small compiled translation process: one table that
maps three codes, and two states whose instructions turn "a" into "A" and
look everything else up in the table.  Also writes truncated.vrk, the same
file cut off inside the word after the header."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from samples import instruction, vrk

MNEMONIC = {"LEFT_START": 23, "GOTO_NE": 27, "RIGHT_CHAR": 3, "LEFT_RETURN": 24,
            "LOOKUP": 16, "RIGHT_OUTPUT": 1, "STATE_CHANGE": 20, "STOP": 36}


def op(name, argument=0):
    return instruction(MNEMONIC[name], argument)


tables = [[0x61, 0x41, 0x3B1]]
states = [
    [op("LEFT_START"), op("GOTO_NE", ord("a")), op("RIGHT_CHAR", ord("A")),
     op("LEFT_RETURN"), op("LOOKUP", 0), op("RIGHT_OUTPUT"), op("STATE_CHANGE", 1)],
    [op("STOP")],
]

# ctp_input 1, ctp_output 2, room for 10 tables and 10 states
data = vrk(tables, states, extra=(1, 2, 10, 10))
with open("sample.vrk", "wb") as out:
    out.write(data)
with open("truncated.vrk", "wb") as out:
    out.write(data[:7 * 4 + 2])
