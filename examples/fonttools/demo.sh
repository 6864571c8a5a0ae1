# tessary: a small generated font, traced, with the output name derived from
# the input's; a truncated one; a real one from fonts-urw-base35.
# scalet: steps to resolutions and back.  Outputs go to a scratch directory.
work=$(mktemp -d)
cp sample.pfb truncated.pfb "$work"/
cd "$work"
show tessary -v sample.pfb
show cat sample.pfa
show 'tessary truncated.pfb 2>&1'
show 'cat truncated.pfa; echo "<end of the kept output>"'
show 'tessary sample.pfa 2>&1'
font=$(ls /usr/share/fonts/X11/Type1/*.pfb 2>/dev/null | head -n 1)
if [ -n "$font" ]; then
  show tessary -v "$font" real.pfa
  show "sed -n '1,3p;/eexec/,+3p' real.pfa | cut -c1-72"
fi
show scalet 0 1 2 3 0.5 -1
show scalet -R600 1
show scalet -r 360 432 329 250
show scalet -r 0
show 'scalet -R 2>&1'
show 'scalet 2>&1'
cd - >/dev/null
rm -rf "$work"
