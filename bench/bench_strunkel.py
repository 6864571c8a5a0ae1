"""strunkel on two pool files of 100 MiB, against cat -n of the same file.

The first pool's strings are made of words, with a double quote or a caret
now and then, as in the pools that the toolchain writes.  The second one's
are random printable ASCII, so that about one character in 95 is a double
quote, which the listing doubles."""

import random

from samples import POOL_CHECK_SUM, pool_line

VOCABULARY = [b"the", b"macro", b"font", b"box", b"glue", b"penalty", b"\\relax",
              b"missing", b"number,", b"treated", b"as", b"zero", b'"quoted"',
              b"^^M", b"{group}", b"Overfull", b"hbox", b"(badness", b"10000)"]


def word_string(rng, length):
    words = []
    while sum(map(len, words)) < length:
        words.append(rng.choice(VOCABULARY))
    return b" ".join(words)[:length]


def printable_string(rng, length):
    return bytes(rng.randrange(32, 127) for _ in range(length))


def make_pool(path, size, make_string, seed):
    """Repeats a block of 4096 lines of random length to `size` bytes."""
    rng = random.Random(seed)
    lines = []
    for _ in range(4096):
        length = rng.randrange(100)
        lines.append(pool_line(make_string(rng, length)))
    block = b"".join(lines)
    with open(path, "wb") as out:
        for _ in range(size // len(block)):
            out.write(block)
        out.write(POOL_CHECK_SUM)


def cases(bench_dir, bin_dir):
    made = []
    for name, make_string, seed in (("strunkel-100M.pool", word_string, 1),
                                    ("strunkel-printable-100M.pool", printable_string, 2)):
        pool = bench_dir / name
        if not pool.exists():
            make_pool(pool, 100 * 2**20, make_string, seed)
        made.append(Case("strunkel", pool, f"{bin_dir}/strunkel {pool} >/dev/null",
                         "cat -n", f"cat -n {pool} >/dev/null", figure=1.5))
    return made
