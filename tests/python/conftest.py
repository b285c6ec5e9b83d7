import os
import sys

# TL_PACKAGE_ROOT selects another build of the package (e.g. the sanitizer build).
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT") or os.path.join(os.path.dirname(__file__), "..", "..", "python"))
