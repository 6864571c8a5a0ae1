"""Start-up: every program on a tiny valid input, against cat of a tiny
file, each run a few hundred times without a shell (whose own start would
take longer than the programs). The programs that read standard input get
an empty one; the others get the small samples of examples/, or for ostrel
and scalet one ordinary argument list. Like cat's, tessary's output goes to
/dev/null, so that making a file is not counted. Figure: at most 1.15 times
cat's time, that is a ratio of at least 1 / 1.15."""

import shutil
from pathlib import Path

PROGRAMS = ["strunkel", "quindle", "ostrel", "duvell", "mivvle", "kestrow",
            "tessary", "scalet", "sorvane", "quiddle", "bramlet"]

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
RUNS = 300
FIGURE = 1 / 1.15


def cases(bench_dir, bin_dir):
    work = bench_dir / "startup"
    work.mkdir(exist_ok=True)
    tiny = work / "tiny.txt"
    tiny.write_bytes(b"a line of text\n")
    script = work / "script"
    script.touch()
    shutil.copy(EXAMPLES / "fonttools" / "sample.pfb", work)
    # program: its arguments and the file it reads
    arguments = {
        "strunkel": (EXAMPLES / "strunkel" / "sample.pool",) * 2,
        "quindle": (EXAMPLES / "quindle" / "sample.vrk",) * 2,
        "ostrel": (f"go-w,a+x {script}", script),
        "duvell": (EXAMPLES / "duvell" / "primes.src", EXAMPLES / "duvell" / "primes.idx"),
        "kestrow": (EXAMPLES / "kestrow" / "sample.pbm",) * 2,
        "tessary": (f"{work / 'sample.pfb'} /dev/null", work / "sample.pfb"),
        "scalet": ("0 1 2 3 0.5 -1", None),
    }
    result = []
    for program in PROGRAMS:
        argument, input_file = arguments.get(program, ("", tiny))
        result.append(Case(program, input_file or tiny, f"{bin_dir}/{program} {argument}".rstrip(),
                           "cat, start-up", f"cat {tiny}", FIGURE, runs=RUNS, shell=False))
    return result
