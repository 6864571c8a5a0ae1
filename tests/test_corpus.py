"""The kept fuzz corpus as a regression check: every input that the fuzzer
kept (among them the ones that once crashed a program) runs through this
build as the fuzzer fed it, ending without a signal or a sanitizer report,
within a second."""

import os
import re
import sys
import subprocess

import pytest

from suite import BIN, ROOT, SANITIZED

sys.path.insert(0, str(ROOT / "fuzz"))
from targets import TARGETS, corpus_files, prepare, run  # noqa: E402

SANITIZER_STATUSES = (86, 87)   # set for the sanitizer build by its ctest entries
SANITIZER_REPORT = re.compile(rb"ERROR: \w+Sanitizer|runtime error:")
TIME_LIMIT = 1.0

# As when fuzzing: an allocation over the limit fails and the program's own
# memory message is what a huge header gets.
ENV = dict(os.environ)
if SANITIZED:
    ENV["ASAN_OPTIONS"] = (ENV.get("ASAN_OPTIONS", "") +
                           ":allocator_may_return_null=1:max_allocation_size_mb=256")


def run_once(target, data, work):
    # One retry, so that a moment of load on a shared machine is not taken
    # for a hang.
    try:
        return run(target, BIN, data, work, ENV, TIME_LIMIT)
    except subprocess.TimeoutExpired:
        return run(target, BIN, data, work, ENV, TIME_LIMIT)


@pytest.mark.parametrize("target", TARGETS, ids=lambda target: target.name)
def test_corpus_replays_cleanly(target, tmp_path):
    files = corpus_files(target)
    assert files, f"no corpus for {target.name}"
    prepare(target, tmp_path)
    for path in files:
        try:
            done = run_once(target, path.read_bytes(), tmp_path)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{path.name}: no end within {TIME_LIMIT} s")
        assert done.returncode >= 0, f"{path.name}: killed by signal {-done.returncode}"
        assert done.returncode not in SANITIZER_STATUSES \
            and not SANITIZER_REPORT.search(done.stderr), \
            f"{path.name}: {done.stderr.decode(errors='replace')[-2000:]}"
