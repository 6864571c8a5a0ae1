#!/bin/sh
# Makes sample.sjis, the Shift_JIS-2004 text of the demo, from sample.utf8.
set -eu
cd "$(dirname "$0")"
iconv -f UTF-8 -t SHIFT_JISX0213 sample.utf8 > sample.sjis
