# kanjelle, loaded by qdconv: a Shift_JIS-2004 sample to EUC-JIS-2004 and back.
show 'od -An -tx1 sample.sjis | head -2'
show 'qdconv -f Shift_JIS-2004 -t EUC-JIS-2004 sample.sjis | od -An -tx1 | head -2'
show 'qdconv -f Shift_JIS-2004 -t EUC-JIS-2004 sample.sjis | iconv -f EUC-JISX0213 -t UTF-8'
show 'qdconv -f Shift_JIS-2004 -t EUC-JIS-2004 sample.sjis | qdconv -f EUC-JIS-2004 -t Shift_JIS-2004 | cmp - sample.sjis && echo "round trip exact"'
# The first invalid character ends the run; what came before it is written.
show 'printf "plain text, then \201\040" | qdconv -f Shift_JIS-2004 -t EUC-JIS-2004 2>&1'
# A wrong pair reaches the module with --entry, which refuses it.
show 'qdconv --entry euc_jis_2004_to_shift_jis_2004 -f Shift_JIS-2004 -t EUC-JIS-2004 sample.sjis 2>&1'
