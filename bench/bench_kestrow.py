"""kestrow against cat of the same file, on the two formats it reads: a
40000 x 40000 bitmap (200 MB) whose ink lies only near the middle, and an
8000 x 8000 pixmap (192 MB) whose white byte is 255, not 0, with its ink in
the lower right.  Nearly every row is white and scanned in full."""

from samples import pbm_header, ppm_header

BITMAP_SIDE = 40000
PIXMAP_SIDE = 8000


def write_image(path, header, white, ink, ink_first, ink_rows, height, block):
    """White rows, `ink_rows` rows of `ink` from row `ink_first`, white rows
    to `height`, written `block` rows at a time."""
    with open(path, "wb") as out:
        out.write(header)
        for _ in range(ink_first // block):
            out.write(white * block)
        out.write(ink * ink_rows)
        for _ in range((height - ink_first - ink_rows) // block):
            out.write(white * block)


def make_bitmap(path):
    row_bytes = BITMAP_SIDE // 8
    white = bytes(row_bytes)
    # A block of ink 2000 pixels square around the centre, with a ragged edge.
    middle = row_bytes // 2
    ink = bytearray(row_bytes)
    ink[middle - 125:middle + 125] = b"\x5a" * 250
    ink_rows = 2000
    write_image(path, pbm_header(BITMAP_SIDE, BITMAP_SIDE, comments=b"# bench\n"), white,
                bytes(ink), (BITMAP_SIDE - ink_rows) // 2, ink_rows, BITMAP_SIDE, 1000)


def make_pixmap(path):
    row_bytes = 3 * PIXMAP_SIDE
    white = b"\xff" * row_bytes
    # Rows 6000 to 6399 hold ink in columns 5600 to 5999: every other pixel
    # a colour, the others off white by one sample.
    ink = bytearray(white)
    ink[3 * 5600:3 * 6000] = b"\x20\x80\xc0\xff\xfe\xff" * 200
    write_image(path, ppm_header(PIXMAP_SIDE, PIXMAP_SIDE, comments=b"# bench\n"), white,
                bytes(ink), 6000, 400, PIXMAP_SIDE, 200)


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
