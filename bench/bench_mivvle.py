"""mivvle on 100 MiB of mini-index pages of 300 entries each, against GNU sort
of the same file (in the C locale, its fastest collation).

Entries are in random order within a page, with the mix a mini-index has:
ordinary control sequences with upper case, underscores and backslashes in
their keys, a quoted alpha part now and then, and custom macro entries."""

import random

from samples import control_sequence, custom_sequence, mini_index, mini_index_line

WORDS = [b"box", b"Glue", b"penalty", b"font_size", b"Kern", b"vskip", b"par",
         b"output", b"mark", b"insert", b"Leaders", b"\\relax", b"hbox_to",
         b"baseline", b"skip", b"Token", b"list", b"macro", b"def", b"count"]
CODES = [b"\\", b".", b"9", b"[", b"&", b"|", b"?"]


def make_entry(rng, number):
    key = b"_".join(rng.choice(WORDS) for _ in range(rng.randrange(1, 3)))[:26]
    if rng.random() < 0.1:
        alpha = b'"' + rng.choice(WORDS)[:5] + b" " + rng.choice(WORDS)[:5] + b'"'
    else:
        alpha = rng.choice(WORDS).lstrip(b"\\")[:8]
    if rng.random() < 0.05:
        name = key.replace(b"_", b"").replace(b"\\", b"")[:20]
        sequence = custom_sequence(name)
    else:
        sequence = control_sequence(rng.choice(CODES), key)
    return mini_index_line(alpha, sequence + b" %d, %d." % (number, number * 7 % 997))


def make_pages(path, size):
    rng = random.Random(1)
    block = mini_index((b"%d" % (page + 1), [make_entry(rng, page * 300 + i) for i in range(300)])
                       for page in range(64))
    with open(path, "wb") as out:
        for _ in range(size // len(block) + 1):
            out.write(block)


def cases(bench_dir, bin_dir):
    pages = bench_dir / "mivvle-100M.idx"
    if not pages.exists():
        make_pages(pages, 100 * 2**20)
    return [Case("mivvle", pages, f"{bin_dir}/mivvle <{pages} >/dev/null",
                 "sort", f"LC_ALL=C sort {pages} >/dev/null", figure=3)]
