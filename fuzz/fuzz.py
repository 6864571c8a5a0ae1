#!/usr/bin/env python3
"""Coverage-guided fuzzing of every input format with AFL++.

  fuzz.py run [--seconds N] BUILD [TARGET...]
      Fuzzes each target (default: all) for N seconds, two at a time, from
      its kept corpus fuzz/corpus/<target>/ with its dictionary
      fuzz/dict/<target>.dict; then minimises the corpus and what the run
      found into fuzz/corpus/<target>/ with afl-cmin, writes afl-plot graphs
      to BUILD/plots/<target>/ and prints a table. Status 1 when anything
      crashed or hung; each such input is listed with the command that
      replays it.
  fuzz.py replay BUILD TARGET FILE
      Runs the target once on FILE as the fuzzer ran it and shows what it did.
  fuzz.py coverage BUILD
      Replays every kept corpus through BUILD (the coverage build) and
      prints the line coverage per program: of all its lines, and of those
      outside the texts that only the command line (usage, version, option
      errors, a missing file, a refused module) or a failing standard
      output reaches.

BUILD is build-fuzz (preset fuzz) for run and replay. Work directories and
fuzzer state live under BUILD/afl/<target>/."""

import argparse
import hashlib
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from targets import BY_NAME, TARGETS, corpus_files, invocation, prepare, run

ROOT = Path(__file__).resolve().parent.parent
TIMEOUT_MS = 1000       # an input that takes longer is a hang
PARALLEL = 2            # the machines have two cores
LARGE = 8 * 1024        # no new file over this size joins the kept corpus

# A sanitizer report ends the run with SIGABRT, which AFL counts as a crash.
# The allocation limit is built into the programs (sanitizer_defaults.cpp).
SANITIZER_ENV = {
    "ASAN_OPTIONS": "abort_on_error=1:symbolize=0:detect_leaks=0",
    "UBSAN_OPTIONS": "halt_on_error=1:abort_on_error=1:symbolize=0",
}
AFL_ENV = {
    "AFL_NO_UI": "1",
    "AFL_SKIP_CPUFREQ": "1",
    "AFL_NO_AFFINITY": "1",          # the cores are shared with other work
    "AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES": "1",
    "AFL_FAST_CAL": "1",
    # afl-cmin refuses a checkout under /tmp; its scratch folders here are
    # private ones made by tempfile, which is what that check guards.
    "AFL_ALLOW_TMP": "1",
}


def target_env(target, build):
    env = dict(os.environ, **SANITIZER_ENV)
    if target.module:
        # The instrumented module must be mapped before the fork server
        # starts; qdconv's dlopen then finds it loaded.
        env["AFL_PRELOAD"] = str(build / "lib" / "qdserver" / "kanjelle.so")
    return env


def afl_command(target, build, work):
    """afl-fuzz's options for how the input is fed, and the command line."""
    options, program = [], target.program
    if target.feed == "file":
        options = ["-f", str(work / target.file)]
    elif target.feed == "argv":
        program += "-argv"
    command = [str(build / "bin" / program), *target.args]
    if target.feed == "argv":
        command.append("@@")
    return options, command


def content_name(data):
    return hashlib.sha1(data).hexdigest()[:16]


# --- run ---------------------------------------------------------------------

def read_stats(path):
    stats = {}
    if path.exists():
        for line in path.read_text().splitlines():
            key, _, value = line.partition(":")
            stats[key.strip()] = value.strip()
    return stats


def minimise(target, build, work, sources):
    """Replaces the kept corpus by an afl-cmin minimum of the files in
    `sources`. Files over LARGE bytes are not added, so the corpus stays
    small; the large ones it has (inputs of more than one of qdconv's
    64 KiB chunks) stay as they are."""
    large = {path.name: path.read_bytes() for path in corpus_files(target)
             if path.stat().st_size > LARGE}
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        pool, kept = Path(scratch) / "pool", Path(scratch) / "kept"
        pool.mkdir()
        for source in sources:
            for path in source.glob("*"):
                if path.is_file() and path.stat().st_size <= LARGE:
                    data = path.read_bytes()
                    (pool / content_name(data)).write_bytes(data)
        options, command = afl_command(target, build, work)
        done = subprocess.run(["afl-cmin", "-i", str(pool), "-o", str(kept), "-m", "none",
                               "-t", str(TIMEOUT_MS), *options, "--", *command],
                              cwd=work, env=dict(target_env(target, build), **AFL_ENV),
                              capture_output=True, text=True)
        if done.returncode != 0 or not any(kept.iterdir()):
            print(f"{target.name}: afl-cmin failed, corpus left as it was:\n{done.stdout}"
                  f"{done.stderr}", file=sys.stderr)
            return
        shutil.rmtree(target.corpus, ignore_errors=True)
        target.corpus.mkdir(parents=True)
        for path in kept.iterdir():
            shutil.copyfile(path, target.corpus / path.name)
        for name, data in large.items():
            (target.corpus / name).write_bytes(data)


def fuzz_one(target, build, seconds):
    work = build / "afl" / target.name
    shutil.rmtree(work, ignore_errors=True)
    prepare(target, work)
    out = work / "out"
    options, command = afl_command(target, build, work)
    with open(work / "afl.log", "w") as log:
        subprocess.run(["afl-fuzz", "-i", str(target.corpus), "-o", str(out),
                        "-x", str(target.dictionary), "-m", "none", "-t", f"{TIMEOUT_MS}+",
                        "-V", str(seconds), *options, "--", *command],
                       cwd=work, env=dict(target_env(target, build), **AFL_ENV),
                       stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    state = out / "default"
    stats = read_stats(state / "fuzzer_stats")
    if not stats:
        tail = (work / "afl.log").read_text(errors="replace").splitlines()[-15:]
        print(f"{target.name}: afl-fuzz did not start:\n  " + "\n  ".join(tail),
              file=sys.stderr)
        return target, None, []
    findings = sorted(path for kind in ("crashes", "hangs") for path in (state / kind).glob("id:*"))
    plots = build / "plots" / target.name
    plots.mkdir(parents=True, exist_ok=True)
    subprocess.run(["afl-plot", str(state), str(plots)], capture_output=True)
    minimise(target, build, work, [target.corpus, state / "queue"])
    return target, stats, findings


def print_table(results):
    header = ("target", "executions", "execs/s", "corpus", "kept", "edges", "crashes", "hangs")
    rows = [header]
    for target, stats, findings in results:
        if stats is None:
            rows.append((target.name, "failed", "", "", "", "", "", ""))
            continue
        kept = corpus_files(target)
        rows.append((target.name, stats["execs_done"], stats["execs_per_sec"],
                     stats["corpus_count"],
                     f"{len(kept)} ({sum(p.stat().st_size for p in kept) // 1024} KiB)",
                     f"{stats['edges_found']}/{stats['total_edges']}",
                     stats.get("saved_crashes", stats.get("unique_crashes", "?")),
                     stats.get("saved_hangs", stats.get("unique_hangs", "?"))))
    widths = [max(len(str(row[i])) for row in rows) for i in range(len(header))]
    for row in rows:
        print("  ".join(str(cell).rjust(width) if i else str(cell).ljust(width)
                        for i, (cell, width) in enumerate(zip(row, widths))))


def command_run(options):
    build = options.build.resolve()
    chosen = [BY_NAME[name] for name in options.targets] if options.targets else TARGETS
    print(f"fuzzing {len(chosen)} targets for {options.seconds} s each, {PARALLEL} at a time",
          flush=True)
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda t: fuzz_one(t, build, options.seconds), chosen))
    print_table(results)
    status = 0
    for target, stats, findings in results:
        if stats is None:
            status = 1
        for path in findings:
            status = 1
            print(f"{target.name}: {path.parent.name[:-1]}: {path}\n  replay: "
                  f"python3 fuzz/fuzz.py replay {options.build} {target.name} '{path}'")
    print(f"graphs: {build / 'plots'}/<target>/index.html")
    return status


# --- replay ------------------------------------------------------------------

def command_replay(options):
    build = options.build.resolve()
    target = BY_NAME[options.target]
    work = build / "afl" / target.name / "replay"
    prepare(target, work)
    env = dict(target_env(target, build), ASAN_OPTIONS=SANITIZER_ENV["ASAN_OPTIONS"]
               .replace("symbolize=0", "symbolize=1"))
    if "AFL_PRELOAD" in env:
        env["LD_PRELOAD"] = env.pop("AFL_PRELOAD")
    started = time.monotonic()
    done = run(target, build / "bin", options.file.read_bytes(), work, env, timeout=None)
    print(f"status {done.returncode} after {time.monotonic() - started:.2f} s")
    sys.stdout.flush()
    sys.stdout.buffer.write(b"--- standard output\n" + done.stdout[:4000] +
                            b"\n--- standard error\n" + done.stderr[-8000:] + b"\n")
    return 0


# --- coverage ----------------------------------------------------------------

# Lines of a program: its own folder, reported per program; the shared
# libraries each get a row of their own.
COVERAGE_GROUPS = {
    "strunkel": ["tools/strunkel/"], "quindle": ["tools/quindle/"], "ostrel": ["tools/ostrel/"],
    "duvell": ["tools/duvell/"], "mivvle": ["tools/mivvle/"], "kestrow": ["tools/kestrow/"],
    "tessary": ["tools/tessary/"], "scalet": ["tools/scalet/"],
    "lib/fontreport": ["lib/fontreport/"],
    "sorvane": ["tools/sorvane/"], "quiddle": ["tools/quiddle/"], "bramlet": ["tools/bramlet/"],
    "lib/entity": ["lib/entity/"],
    "qdconv": ["platform/qdserver/qdconv.cpp", "platform/qdserver/qdverify.h"],
    "kanjelle": ["modules/kanjelle/"],
}

# The runs that only reach the command line's texts (usage, version, option
# errors, a file that is not there, a module that is refused): their lines
# are left out of the second figure, as no input of a target reaches them.
COMMAND_LINE_RUNS = {
    "strunkel": [[], ["-help"], ["-version"], ["-bad"], ["a", "b"], ["nosuchfile"]],
    "quindle": [[], ["a", "b"], ["nosuchfile"]],
    "ostrel": [[], ["--help"], ["--version"]],
    "duvell": [["nosuchfile.src"], ["/"], ["ab"]],   # "ab": too short for an index name
    "kestrow": [["-h"], ["-V"], ["-x"], ["-r"], ["-r", "0"], ["nosuchfile"]],
    "tessary": [[], ["-x"], ["a", "b", "c"], ["nosuchfile"]],
    "scalet": [[], ["-x"], ["-R"]],
    "qdconv": [["--help"], [], ["-f", "x", "-t", "y"], ["-f", "EUC-JIS-2004", "-t", "EUC-JIS-2004"],
               ["-f", "EUC-JIS-2004", "-t", "Shift_JIS-2004", "nosuchfile"]] +
              [["-m", f"{{tests}}/qdfixture_{fault}.so", "-f", "EUC-JIS-2004", "-t",
                "Shift_JIS-2004", "/dev/null"] for fault in ("badmagic", "nomagic", "badfinfo")],
}


def line_hits(profile, binaries):
    """{source path: {line: count}} from llvm-cov for the given binaries."""
    objects = []
    for binary in binaries:
        objects += ["-object", str(binary)]
    lcov = subprocess.run(["llvm-cov", "export", "-format=lcov", f"-instr-profile={profile}",
                           *objects], capture_output=True, text=True, check=True).stdout
    hits, current = {}, None
    for line in lcov.splitlines():
        if line.startswith("SF:"):
            current = hits.setdefault(os.path.relpath(line[3:], ROOT), {})
        elif line.startswith("DA:"):
            number, count = line[3:].split(",")[:2]
            current[int(number)] = current.get(int(number), 0) + int(count)
    return hits


def merge_profiles(raw_dir, profile):
    raws = [str(path) for path in raw_dir.glob("*.profraw")]
    subprocess.run(["llvm-profdata", "merge", "-sparse", "-o", str(profile), *raws],
                   check=True)


def limit_memory():
    """As when fuzzing, an allocation over 256 MiB fails (there by the
    sanitizer's limit, here by the address-space limit)."""
    resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))


def replay_corpus(bin_dir, work_root, env, stdout):
    """Runs every target on every file of its kept corpus; returns the count."""
    replayed = 0
    for target in TARGETS:
        work = work_root / target.name
        prepare(target, work)
        for path in corpus_files(target):
            command, stdin = invocation(target, bin_dir, path.read_bytes(), work)
            try:
                subprocess.run(command, input=stdin, cwd=work, env=env, stdout=stdout,
                               stderr=subprocess.DEVNULL, timeout=10, preexec_fn=limit_memory)
            except subprocess.TimeoutExpired:
                print(f"{target.name}: {path.name} took over 10 s", file=sys.stderr)
            replayed += 1
    return replayed


def command_coverage(options):
    build = options.build.resolve()
    bin_dir = build / "bin"
    scratch = build / "fuzz-coverage"
    shutil.rmtree(scratch, ignore_errors=True)
    corpus_raw, usage_raw = scratch / "corpus", scratch / "usage"
    env = dict(os.environ, LLVM_PROFILE_FILE=str(corpus_raw / "%4m.profraw"))
    replayed = replay_corpus(bin_dir, scratch / "work", env, subprocess.DEVNULL)

    # The lines left out of the second figure: the command line's texts,
    # and what a failing standard output reaches (the corpus again, its
    # output going to a full device).
    env["LLVM_PROFILE_FILE"] = str(usage_raw / "%4m.profraw")
    (scratch / "ab").write_bytes(b"\\def\\title{AB}\n")
    for program, runs in COMMAND_LINE_RUNS.items():
        for args in runs:
            args = [arg.replace("{tests}", str(build / "tests")) for arg in args]
            subprocess.run([str(bin_dir / program), *args], env=env, capture_output=True,
                           stdin=subprocess.DEVNULL, cwd=scratch)
    with open("/dev/full", "wb") as full:
        replay_corpus(bin_dir, scratch / "full", env, full)

    binaries = [bin_dir / name for name in
                ("strunkel", "quindle", "ostrel", "duvell", "mivvle", "kestrow", "tessary",
                 "scalet", "sorvane", "quiddle", "bramlet", "qdconv")] + [build / "lib" / "qdserver" / "kanjelle.so"]
    merge_profiles(corpus_raw, scratch / "corpus.profdata")
    merge_profiles(usage_raw, scratch / "usage.profdata")
    corpus_hits = line_hits(scratch / "corpus.profdata", binaries)
    usage_hits = line_hits(scratch / "usage.profdata", binaries)

    print(f"line coverage of {replayed} corpus files")
    print(f"{'program':16} {'lines':>6} {'covered':>8} {'':>7}   outside command-line and output-error texts")
    uncovered_report = []
    for group, prefixes in COVERAGE_GROUPS.items():
        lines = covered = usage_only = 0
        for path, counts in corpus_hits.items():
            if not any(path.startswith(prefix) for prefix in prefixes):
                continue
            used = usage_hits.get(path, {})
            missed = []
            for number, count in sorted(counts.items()):
                lines += 1
                if count:
                    covered += 1
                elif used.get(number):
                    usage_only += 1
                else:
                    missed.append(number)
            if missed:
                uncovered_report.append(f"{path}: {compress(missed)}")
        outside = lines - usage_only
        print(f"{group:16} {lines:6} {covered:8} {percent(covered, lines):>7}   "
              f"{percent(covered, outside):>7} of {outside}")
    (scratch / "uncovered.txt").write_text("\n".join(uncovered_report) + "\n")
    print(f"lines no corpus file reaches: {scratch / 'uncovered.txt'}")
    return 0


def percent(part, whole):
    return f"{100 * part / whole:.1f} %" if whole else "-"


def compress(numbers):
    """[1, 2, 3, 7] as "1-3 7"."""
    ranges, start = [], None
    for i, number in enumerate(numbers):
        if start is None:
            start = number
        if i + 1 == len(numbers) or numbers[i + 1] != number + 1:
            ranges.append(str(start) if start == number else f"{start}-{number}")
            start = None
    return " ".join(ranges)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    run_parser = commands.add_parser("run")
    run_parser.add_argument("build", type=Path)
    run_parser.add_argument("--seconds", type=int, default=60)
    run_parser.add_argument("targets", nargs="*", metavar="TARGET")
    replay_parser = commands.add_parser("replay")
    replay_parser.add_argument("build", type=Path)
    replay_parser.add_argument("target", choices=list(BY_NAME))
    replay_parser.add_argument("file", type=Path)
    coverage_parser = commands.add_parser("coverage")
    coverage_parser.add_argument("build", type=Path)
    options = parser.parse_args()
    unknown = set(getattr(options, "targets", [])) - set(BY_NAME)
    if unknown:
        parser.error(f"no fuzz target {', '.join(sorted(unknown))}; there are {', '.join(BY_NAME)}")
    return {"run": command_run, "replay": command_replay,
            "coverage": command_coverage}[options.command](options)


if __name__ == "__main__":
    sys.exit(main())
