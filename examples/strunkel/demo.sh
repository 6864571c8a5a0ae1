# strunkel: the 256 single-character strings, then the file's strings.
show 'strunkel sample | sed -n "1p;35p;256,\$p"'
show strunkel missing
