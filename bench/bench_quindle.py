"""quindle on a vrk file of 2^23 instructions (32 MiB), against od -tx4.

64 states of 2^17 instructions each; the instructions cycle through every
opcode from 0 to 127 and through printable and other arguments, so every
branch of the dump is taken."""

import random

from samples import instruction, vrk_header, vrk_words

STATES = 64
PER_STATE = 2**17


def make_vrk(path):
    rng = random.Random(1)
    block = vrk_words(*(
        instruction(rng.randrange(128), rng.choice((rng.randrange(32, 127), rng.randrange(2**24))))
        for _ in range(4096)))
    header = vrk_header(7 + STATES + STATES * PER_STATE, 0, STATES, extra=(1, 2, 0, STATES))
    lengths = vrk_words(PER_STATE) * STATES
    with open(path, "wb") as out:
        out.write(header + lengths)
        out.write(block * (STATES * PER_STATE // 4096))


def cases(bench_dir, bin_dir):
    vrk = bench_dir / "quindle-2p23.vrk"
    if not vrk.exists():
        make_vrk(vrk)
    return [Case("quindle", vrk, f"{bin_dir}/quindle {vrk} >/dev/null",
                 "od -An -v -tx4", f"od -An -v -tx4 {vrk} >/dev/null", figure=5)]
