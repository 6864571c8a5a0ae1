"""strunkel on a 100 MiB pool file, against cat -n of the same file.

The strings are made of words, with a double quote or a caret now and then,
as in the pools that the toolchain writes."""

import random


VOCABULARY = [b"the", b"macro", b"font", b"box", b"glue", b"penalty", b"\\relax",
              b"missing", b"number,", b"treated", b"as", b"zero", b'"quoted"',
              b"^^M", b"{group}", b"Overfull", b"hbox", b"(badness", b"10000)"]


def make_pool(path, size):
    rng = random.Random(1)
    lines = []
    for _ in range(4096):
        length = rng.randrange(100)
        words = []
        while sum(map(len, words)) < length:
            words.append(rng.choice(VOCABULARY))
        text = b" ".join(words)[:length]
        lines.append(b"%02d" % length + text + b"\n")
    block = b"".join(lines)
    with open(path, "wb") as out:
        for _ in range(size // len(block)):
            out.write(block)
        out.write(b"*123456789\n")


def cases(bench_dir, bin_dir):
    pool = bench_dir / "strunkel-100M.pool"
    if not pool.exists():
        make_pool(pool, 100 * 2**20)
    return [Case("strunkel", pool, f"{bin_dir}/strunkel {pool} >/dev/null",
                 "cat -n", f"cat -n {pool} >/dev/null")]
