"""tessary on a font with one 64 MiB binary segment, against xxd -p -c 30
(the same hexadecimal lines) on the same file."""

import os

from samples import PFB_END, pfb, pfb_segment_head, pfb_text

PROGRAMS = ["tessary"]

SEGMENT = 64 * 2**20


def make_font(path):
    with open(path, "wb") as out:
        out.write(pfb(pfb_text(b"%!PS-Font\r\r")))
        out.write(pfb_segment_head(2, SEGMENT))
        block = os.urandom(2**20)
        for _ in range(SEGMENT // len(block)):
            out.write(block)
        out.write(pfb(PFB_END))


def cases(bench_dir, bin_dir):
    font = bench_dir / "tessary-64M.pfb"
    if not font.exists():
        make_font(font)
    return [Case("tessary", font, f"{bin_dir}/tessary {font} /dev/null",
                 "xxd -p -c 30", f"xxd -p -c 30 {font} >/dev/null")]
