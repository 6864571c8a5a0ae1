"""kestrow on a 40000 x 40000 bitmap (200 MB) whose ink lies only near the
middle, against cat of the same file: every white row is scanned in full."""

SIDE = 40000


def make_bitmap(path):
    row_bytes = SIDE // 8
    white = bytes(row_bytes)
    # A block of ink 2000 pixels square around the centre, with a ragged edge.
    middle = row_bytes // 2
    ink = bytearray(row_bytes)
    ink[middle - 125:middle + 125] = b"\x5a" * 250
    ink = bytes(ink)
    ink_rows = 2000
    margin = (SIDE - ink_rows) // 2
    with open(path, "wb") as out:
        out.write(b"P4\n# bench\n%d %d\n" % (SIDE, SIDE))
        block = 1000
        for _ in range(margin // block):
            out.write(white * block)
        out.write(ink * ink_rows)
        for _ in range((SIDE - margin - ink_rows) // block):
            out.write(white * block)


def cases(bench_dir, bin_dir):
    bitmap = bench_dir / "kestrow-40000.pbm"
    if not bitmap.exists():
        make_bitmap(bitmap)
    return [Case("kestrow", bitmap, f"{bin_dir}/kestrow {bitmap} >/dev/null",
                 "cat", f"cat {bitmap} >/dev/null", figure=0.8)]
