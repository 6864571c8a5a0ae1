# quindle: a small translation process (made by make_sample.py), found with
# its ".vrk" completed, then through VRKINPUTS; a file cut off inside a word.
show quindle sample
show '(cd / && VRKINPUTS="$OLDPWD" quindle sample.vrk | tail -3)'
show quindle truncated
show quindle nothere
