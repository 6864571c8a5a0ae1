#!/usr/bin/env python3
"""Times each program against a named baseline on the same large input.

Usage: run.py BUILD_DIR [PROGRAM...]

Every bench/bench_<name>.py module names the programs it times in PROGRAMS
(default: [<name>]) and offers cases(bench_dir, bin_dir), which
makes its inputs under BUILD_DIR/bench (once; they are kept between runs)
and returns a list of Case. Each case is timed with hyperfine, and the peak
resident memory of one run of the program is measured.

Besides printing the table, it writes BUILD_DIR/bench/report.md (the table
with the processor and the date) and report.png, a bar chart of every
case's ratio with the case's figure drawn across its bar."""

import datetime
import importlib.util
import json
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import NamedTuple, Optional

HERE = Path(__file__).resolve().parent
# The bench modules build their inputs from the tests' generators.
sys.path.insert(0, str(HERE.parent / "tests"))


class Case(NamedTuple):
    program: str        # name shown in the table
    input: Path         # the input, for its size
    command: str        # command line that runs the program
    baseline: str       # name of the baseline
    baseline_command: str
    figure: Optional[float] = None  # the least ratio the case must reach
    runs: int = 5       # timed runs of each command
    shell: bool = True  # False: the commands are run without a shell, for
                        # timings so short that the shell's own would swamp them


def run_times(command, runs, shell):
    """The times of `runs` runs of command, by hyperfine."""
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        subprocess.run(["hyperfine", "--style", "none", "--warmup", str(max(1, runs // 10)),
                        "--runs", str(runs), "--export-json", export.name,
                        *([] if shell else ["--shell=none"]), "--", command], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return json.load(open(export.name))["results"][0]["times"]


def median_seconds(case):
    """The medians of the program's and the baseline's times. Long series
    are taken in rounds of at most 50 runs, the two commands in turn, so
    that a spell of load on the machine falls on both alike."""
    rounds = -(-case.runs // 50)
    ours, theirs = [], []
    for _ in range(rounds):
        ours += run_times(case.command, -(-case.runs // rounds), case.shell)
        theirs += run_times(case.baseline_command, -(-case.runs // rounds), case.shell)
    return statistics.median(ours), statistics.median(theirs)


def peak_memory_kib(command):
    """Peak resident memory of one run, measured by GNU time: a Python
    parent would charge its own size to the forked child before the exec."""
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", command],
                          capture_output=True, text=True, check=True)
    return int(done.stderr.split()[-1])


def load_cases(bench_dir, bin_dir, wanted):
    cases = []
    for module_path in sorted(HERE.glob("bench_*.py")):
        spec = importlib.util.spec_from_file_location(module_path.stem, module_path)
        module = importlib.util.module_from_spec(spec)
        module.Case = Case
        spec.loader.exec_module(module)
        programs = getattr(module, "PROGRAMS", [module_path.stem[len("bench_"):]])
        if wanted and not wanted.intersection(programs):
            continue  # its inputs are not even made
        for case in module.cases(bench_dir, bin_dir):
            if not wanted or case.program in wanted:
                cases.append(case)
    return cases


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def cpu_model():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return "unknown processor"


def draw_chart(path, rows):
    """A bar per case, its ratio on a logarithmic scale, and the case's
    figure as a line across the bar (red when the ratio falls short)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = [f"{case.program}\n{case.input.name}\nvs {case.baseline}" for case, _ in rows]
    ratios = [ratio for _, ratio in rows]
    fig, ax = plt.subplots(figsize=(max(8, 0.9 * len(rows)), 6), layout="constrained")
    ax.bar(range(len(rows)), ratios, color="tab:blue")
    for x, (case, ratio) in enumerate(rows):
        if case.figure is not None:
            color = "black" if ratio >= case.figure else "tab:red"
            ax.hlines(case.figure, x - 0.45, x + 0.45, colors=color, linewidth=2)
    ax.set_yscale("log")
    ax.axhline(1, color="grey", linewidth=0.5)
    ax.set_xticks(range(len(rows)), labels, rotation=90, fontsize=7)
    ax.set_ylabel("ratio: baseline time / program time (line: the figure)")
    ax.set_title(f"make bench, {cpu_model()}, {now()}")
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    wanted = set(sys.argv[2:])
    bench_dir = build / "bench"
    bench_dir.mkdir(parents=True, exist_ok=True)
    cases = load_cases(bench_dir, build / "bin", wanted)

    header = ("program", "input", "size MiB", "median s", "MiB/s",
              "baseline", "baseline s", "ratio", "figure", "peak RSS MiB")
    machine = f"{cpu_model()}, {now()}"
    table = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    print(machine + "\n\n" + "\n".join(table))
    rows = []
    for case in cases:
        size = case.input.stat().st_size / 2**20
        ours, theirs = median_seconds(case)
        peak = peak_memory_kib(case.command) / 1024
        ratio = theirs / ours
        figure = "" if case.figure is None else \
            f"{case.figure:.3g} " + ("met" if ratio >= case.figure else "NOT MET")
        row = (case.program, case.input.name, f"{size:.3g}" if size >= 1 else f"{size:.2f}", f"{ours:.4g}",
               f"{size / ours:.0f}", case.baseline, f"{theirs:.4g}",
               f"{ratio:.2f}", figure, f"{peak:.1f}")
        table.append("| " + " | ".join(row) + " |")
        print(table[-1], flush=True)
        rows.append((case, ratio))
    note = "ratio: baseline time / program time (above 1: the program is faster)."
    print("\n" + note)

    with open(bench_dir / "report.md", "w") as report:
        report.write(f"# make bench\n\n{machine}\n\n")
        report.write("\n".join(table) + f"\n\n{note}\nfigure: the least ratio the case must reach.\n")
    draw_chart(bench_dir / "report.png", rows)
    print(f"report: {bench_dir / 'report.md'}, {bench_dir / 'report.png'}")


if __name__ == "__main__":
    main()
