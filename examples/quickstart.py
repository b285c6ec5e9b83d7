"""Quick start: import the engine, report its switches, and evaluate a bundled HistFactory
workspace (negative log-likelihood at the initial point and the expected data)."""

import os

import talvoris
from talvoris import _core

print(f"talvoris {talvoris.__version__}")
print(f"evaluation mode: {_core.get_eval_mode()}")
print(f"accelerators: cuda={_core.has_cuda()} metal={_core.has_metal()} accelerate={_core.has_accelerate()}")

workspace_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "simple_workspace.json")
with open(workspace_path, encoding="utf-8") as f:
    model = _core.from_pyhf(f.read())

init = model.suggested_init()
print()
print(f"HistFactory model from {os.path.relpath(workspace_path)}: {model.n_params()} parameters")
for name, value, (lo, hi) in zip(model.parameter_names(), init, model.suggested_bounds()):
    print(f"  {name:<24} init {value:<6g} bounds [{lo:g}, {hi:g}]")
print(f"NLL at the initial point: {model.nll(init):.10f}")
main = model.expected_data(init, include_auxdata=False)
full = model.expected_data(init)
print("expected main-bin yields:", ", ".join(f"{v:.4f}" for v in main))
print("expected auxiliary data: ", ", ".join(f"{v:.4f}" for v in full[len(main):]))
for channel in model.expected_main_by_channel_sample(init):
    samples = "; ".join(f"{s['sample_name']} {[round(v, 4) for v in s['y']]}" for s in channel["samples"])
    print(f"  {channel['channel_name']}: {samples}")
