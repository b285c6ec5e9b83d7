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

# Frequentist inference on the same model: maximum-likelihood fit, asymptotic CLs test of
# mu = 1 and the 95 % CL upper limits (observed and the expected band).
poi = model.poi_index()
fit = _core.fit(model)
print()
print(f"fit: mu_hat = {fit.parameters[poi]:.4f} +/- {fit.uncertainties[poi]:.4f} (NLL {fit.nll:.6f})")
cls, (clsb, clb) = _core.hypotest(1.0, model, return_tail_probs=True)
print(f"observed CLs at mu = 1: {cls:.6f} (CLs+b {clsb:.6f}, CLb {clb:.6f})")
observed, expected = _core.upper_limit(model, method="root")
print(f"95% CL upper limit on mu: observed {observed:.4f}")
print("  expected -2s/-1s/median/+1s/+2s: " + " / ".join(f"{v:.4f}" for v in expected))
