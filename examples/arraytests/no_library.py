"""Without the array library the import sequence prints the cause on
standard error and the import fails with the stage that failed."""

import importlib
import sys

sys.modules["vexil"] = None  # as if vexil were not installed
try:
    importlib.import_module("_ventrel")
except ImportError as error:
    sys.stderr.flush()
    print("ImportError:", error)
