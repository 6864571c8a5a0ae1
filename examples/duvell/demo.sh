# duvell: three programs' index files merged into one master index.
show 'head -2 primes.tex; cat primes.idx'
show duvell primes.tex wordcount.tex sorter.tex
# A program that is not there, and an index file with faults: reported on
# standard error, and the rest is still merged.
show 'duvell primes.tex nowhere.tex broken.tex 2>&1'
