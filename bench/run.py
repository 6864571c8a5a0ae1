#!/usr/bin/env python3
"""Times each program against a named baseline on the same large input.

Usage: run.py BUILD_DIR [PROGRAM...]

Every bench/bench_<name>.py module names the programs it times in PROGRAMS
(default: [<name>]) and offers cases(bench_dir, bin_dir), which
makes its inputs under BUILD_DIR/bench (once; they are kept between runs)
and returns a list of Case. Each case is timed with hyperfine, and the peak
resident memory of one run of the program is measured."""

import importlib.util
import json
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import NamedTuple

HERE = Path(__file__).resolve().parent


class Case(NamedTuple):
    program: str        # name shown in the table
    input: Path         # the input, for its size
    command: str        # shell command that runs the program
    baseline: str       # name of the baseline
    baseline_command: str


def median_seconds(command, runs):
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        subprocess.run(["hyperfine", "--style", "none", "--warmup", "1",
                        "--runs", str(runs), "--export-json", export.name,
                        "--", command], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return json.load(open(export.name))["results"][0]["median"]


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


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    wanted = set(sys.argv[2:])
    bench_dir = build / "bench"
    bench_dir.mkdir(parents=True, exist_ok=True)
    cases = load_cases(bench_dir, build / "bin", wanted)

    header = ("program", "input", "size MiB", "median s", "MiB/s",
              "baseline", "baseline s", "ratio", "peak RSS MiB")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for case in cases:
        size = case.input.stat().st_size / 2**20
        runs = 5
        ours = median_seconds(case.command, runs)
        theirs = median_seconds(case.baseline_command, runs)
        peak = peak_memory_kib(case.command) / 1024
        row = (case.program, case.input.name, f"{size:.0f}", f"{ours:.3f}",
               f"{size / ours:.0f}", case.baseline, f"{theirs:.3f}",
               f"{theirs / ours:.2f}", f"{peak:.1f}")
        print("| " + " | ".join(row) + " |", flush=True)
    print("\nratio: baseline time / program time (above 1: the program is faster).")


if __name__ == "__main__":
    main()
