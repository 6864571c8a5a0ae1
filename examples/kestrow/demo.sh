# kestrow: the bounding box of a bitmap, tight and loose, at 72 and 300 dpi;
# a pixmap from standard input; a file cut short; a bad resolution.
show kestrow sample.pbm
show kestrow -l sample.pbm
show kestrow -r 300 sample.pbm
show kestrow wide.pbm
show 'kestrow < sample.ppm'
show 'kestrow short.ppm 2>&1'
show 'kestrow -r 0 sample.pbm 2>&1'
