"""kestrow against cat of the same file, on the two formats it reads: a
40000 x 40000 bitmap (200 MB) whose ink lies only near the middle, and an
8000 x 8000 pixmap (192 MB) whose white byte is 255, not 0, with its ink in
the lower right.  Nearly every row is white and scanned in full."""

from samples import pbm_header, ppm_header

BITMAP_SIDE = 40000
PIXMAP_SIDE = 8000


def make_bitmap(path):
    row_bytes = BITMAP_SIDE // 8
    white = bytes(row_bytes)
    # A block of ink 2000 pixels square around the centre, with a ragged edge.
    middle = row_bytes // 2
    ink = bytearray(row_bytes)
    ink[middle - 125:middle + 125] = b"\x5a" * 250
    ink = bytes(ink)
    ink_rows = 2000
    margin = (BITMAP_SIDE - ink_rows) // 2
    with open(path, "wb") as out:
        out.write(pbm_header(BITMAP_SIDE, BITMAP_SIDE, comments=b"# bench\n"))
        block = 1000
        for _ in range(margin // block):
            out.write(white * block)
        out.write(ink * ink_rows)
        for _ in range((BITMAP_SIDE - margin - ink_rows) // block):
            out.write(white * block)


def make_pixmap(path):
    row_bytes = 3 * PIXMAP_SIDE
    white = b"\xff" * row_bytes
    # Rows 6000 to 6399 hold ink in columns 5600 to 5999: every other pixel
    # a colour, the others off white by one sample.
    ink = bytearray(white)
    ink[3 * 5600:3 * 6000] = b"\x20\x80\xc0\xff\xfe\xff" * 200
    ink = bytes(ink)
    with open(path, "wb") as out:
        out.write(ppm_header(PIXMAP_SIDE, PIXMAP_SIDE, comments=b"# bench\n"))
        for _ in range(6000 // 200):
            out.write(white * 200)
        out.write(ink * 400)
        for _ in range((PIXMAP_SIDE - 6400) // 200):
            out.write(white * 200)


def cases(bench_dir, bin_dir):
    images = [(bench_dir / "kestrow-40000.pbm", make_bitmap),
              (bench_dir / "kestrow-8000.ppm", make_pixmap)]
    for path, make in images:
        if not path.exists():
            make(path)
    # Runs of about 25 ms: more of them than the default, for a steadier median.
    return [Case("kestrow", path, f"{bin_dir}/kestrow {path} >/dev/null",
                 "cat", f"cat {path} >/dev/null", figure=0.95, runs=21)
            for path, _ in images]
