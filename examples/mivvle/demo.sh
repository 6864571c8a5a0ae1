# mivvle: the entries of each page sorted by key, then the page's closing line.
show 'mivvle <sample.idx'
# A malformed line: the pages before it are written, then the fault and its status.
show 'mivvle <broken.idx'
