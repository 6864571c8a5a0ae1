# strunkel: the 256 single-character strings, then the file's strings.
show sh -c 'strunkel sample | sed -n "1p;35p;256,\$p"'
show strunkel missing
