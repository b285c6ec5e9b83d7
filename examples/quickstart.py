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

# A regression model through the same fit: logistic regression of transmission (am) on weight
# and horsepower in R's mtcars data; the uncertainties come from the fit's Hessian.
MTCARS_WT = [2.62, 2.875, 2.32, 3.215, 3.44, 3.46, 3.57, 3.19, 3.15, 3.44, 3.44, 4.07, 3.73, 3.78, 5.25, 5.424,
             5.345, 2.2, 1.615, 1.835, 2.465, 3.52, 3.435, 3.84, 3.845, 1.935, 2.14, 1.513, 3.17, 2.77, 3.57, 2.78]
MTCARS_HP = [110, 110, 93, 110, 175, 105, 245, 62, 95, 123, 123, 180, 180, 180, 205, 215, 230, 66, 52, 65, 97, 150,
             150, 245, 175, 66, 91, 113, 264, 175, 335, 109]
MTCARS_AM = [1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1]
logit = _core.LogisticRegressionModel([[w, h] for w, h in zip(MTCARS_WT, MTCARS_HP)], MTCARS_AM)
fit = _core.fit(logit)
print()
print(f"logistic regression am ~ wt + hp (mtcars): NLL {fit.nll:.6f}")
for name, value, se in zip(["intercept", "wt", "hp"], fit.parameters, fit.uncertainties):
    print(f"  {name:<10} {value:>10.5f} +/- {se:.5f}")
