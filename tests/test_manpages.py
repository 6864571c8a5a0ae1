"""Every program has a manual page beside its source that formats cleanly."""

import re
import shutil
import subprocess

import pytest

from suite import BIN, ROOT

# Every program's page lives in its own folder; qdconv's beside its source;
# the library's, in section 3, beside its header.
PAGES = {page.stem: page for page in
         [*ROOT.glob("tools/*/*.1"), ROOT / "platform/qdserver/qdconv.1"]}
LIBRARY_PAGES = {"fyndle": ROOT / "lib/fyndle/fyndle.3"}


@pytest.mark.skipif(shutil.which("groff") is None, reason="groff is not installed")
@pytest.mark.parametrize("program", sorted(PAGES) + sorted(LIBRARY_PAGES))
def test_page_formats_without_warnings(program):
    page = PAGES.get(program) or LIBRARY_PAGES[program]
    done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", str(page)],
                          capture_output=True)
    assert done.returncode == 0 and done.stderr == b""
    text = page.read_text()
    assert re.search(rf'^\.TH "?{program}"? "?{page.suffix[1:]}', text, re.IGNORECASE | re.MULTILINE)
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS" if program in PAGES else "RETURN VALUE"):
        assert re.search(rf'^\.SH "?{section}"?$', text, re.MULTILINE), section


def test_every_built_program_has_a_page():
    assert sorted(path.name for path in BIN.iterdir()) == sorted(PAGES)
