"""Every program has a manual page beside its source that formats cleanly."""

import re
import shutil
import subprocess

import pytest

from suite import BIN, ROOT

PAGES = {
    "strunkel": "strunkel/strunkel.1",
    "quindle": "quindle/quindle.1",
    "ostrel": "ostrel/ostrel.1",
    "duvell": "indextools/duvell/duvell.1",
    "mivvle": "indextools/mivvle/mivvle.1",
    "kestrow": "kestrow/kestrow.1",
    "tessary": "fonttools/tessary/tessary.1",
    "scalet": "fonttools/scalet/scalet.1",
    "sorvane": "preprocessors/sorvane.1",
    "quiddle": "preprocessors/quiddle.1",
    "bramlet": "preprocessors/bramlet.1",
    "qdconv": "platform/qdserver/qdconv.1",
}


@pytest.mark.skipif(shutil.which("groff") is None, reason="groff is not installed")
@pytest.mark.parametrize("program", sorted(PAGES))
def test_page_formats_without_warnings(program):
    page = ROOT / PAGES[program]
    done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", str(page)],
                          capture_output=True)
    assert done.returncode == 0 and done.stderr == b""
    text = page.read_text()
    assert re.search(rf'^\.TH "?{program}"? "?1', text, re.IGNORECASE | re.MULTILINE)
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS"):
        assert re.search(rf'^\.SH "?{section}"?$', text, re.MULTILINE), section


def test_every_built_program_has_a_page():
    assert sorted(path.name for path in BIN.iterdir()) == sorted(PAGES)
