#!/bin/sh
# Makes the demo's inputs: sample.sjis (Shift_JIS) from sample-ja.utf8 and
# sample.big5 (Big5) from sample-zh.utf8.
set -eu
cd "$(dirname "$0")"
iconv -f UTF-8 -t SHIFT_JIS sample-ja.utf8 > sample.sjis
iconv -f UTF-8 -t BIG5 sample-zh.utf8 > sample.big5
