#!/usr/bin/env python3
"""Writes sample.pfb, a small font file in the segmented binary form: a text
segment with carriage-return line ends, a 45-byte binary segment, a closing
text segment and the end segment; and truncated.pfb, the same cut inside
its binary segment."""

import struct


def segment(kind, data):
    return bytes([0x80, kind]) + struct.pack("<I", len(data)) + data


head = (b"%!PS-AdobeFont-1.0: Sample 001.000\r"
        b"/FontName /Sample def\r"
        b"currentfile eexec\r")
body = bytes((i * 73 + 5) % 256 for i in range(45))
tail = b"0000000000\r" * 2 + b"cleartomark\r"

font = segment(1, head) + segment(2, body) + segment(1, tail) + b"\x80\x03"
with open("sample.pfb", "wb") as out:
    out.write(font)
with open("truncated.pfb", "wb") as out:
    out.write(font[:len(head) + 6 + 6 + 20])
