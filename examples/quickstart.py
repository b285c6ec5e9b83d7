"""Quick start: import the engine and report its version and process-wide switches."""

import talvoris
from talvoris import _core

print(f"talvoris {talvoris.__version__}")
print(f"evaluation mode: {_core.get_eval_mode()}")
print(f"accelerators: cuda={_core.has_cuda()} metal={_core.has_metal()} accelerate={_core.has_accelerate()}")
