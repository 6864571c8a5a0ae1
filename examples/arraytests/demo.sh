# _plexor and _ventrel, imported with the vexil stand-in from build/python.
export PYTHONPATH="$SUITE_BUILD/python"
show /usr/bin/python3 triplets.py
show /usr/bin/python3 inplace.py
show '/usr/bin/python3 no_library.py 2>&1'
