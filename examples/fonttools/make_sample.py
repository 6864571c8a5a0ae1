#!/usr/bin/env python3
"""Writes sample.pfb, a small font file in the segmented binary form: a text
segment with carriage-return line ends, a 45-byte binary segment, a closing
text segment and the end segment; and truncated.pfb, the same cut inside
its binary segment."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests"))
from samples import PFB_END, byte_pattern, pfb, pfb_binary, pfb_text

head = (b"%!PS-AdobeFont-1.0: Sample 001.000\r"
        b"/FontName /Sample def\r"
        b"currentfile eexec\r")
body = byte_pattern(45, step=73, start=5)
tail = b"0000000000\r" * 2 + b"cleartomark\r"

font = pfb(pfb_text(head), pfb_binary(body), pfb_text(tail), PFB_END)
with open("sample.pfb", "wb") as out:
    out.write(font)
with open("truncated.pfb", "wb") as out:
    out.write(font[:len(head) + 6 + 6 + 20])
