# duvell: three programs' index files merged into one master index.
show 'head -2 primes.src; cat primes.idx'
show duvell primes.src wordcount.src sorter.src
# A program that is not there, and an index file with faults: reported on
# standard error, and the rest is still merged.
show 'duvell primes.src nowhere.src broken.src 2>&1'
