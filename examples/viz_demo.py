"""Plot artifacts: the CLs curve with its expected band over a grid of mu on the bundled
workspace, its limits beside upper_limit's, and the profile-likelihood curve; then both drawn
with render_viz into demo-output/ (cls.svg, cls.png at 220 dpi, profile.png) for a person to
look at."""

import json
import os

from talvoris import _core

workspace_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "simple_workspace.json")
with open(workspace_path, encoding="utf-8") as f:
    model = _core.from_pyhf(f.read())

grid = [5.0 * i / 20 for i in range(21)]
curve = _core.cls_curve(model, grid)
print(f"CLs curve over mu = 0 ... 5 in {len(grid)} steps (alpha {curve['alpha']}):")
print("     mu   CLs obs   expected (+2, +1, 0, -1, -2 sigma)")
for p in curve["points"][::4]:
    print(f"  {p['mu']:5.2f}  {p['cls']:.6f}  " + " ".join(f"{e:.6f}" for e in p["expected"]))
observed, expected = _core.upper_limit(model, method="root")
print("95% CL upper limits on mu       observed   expected (+2 ... -2 sigma)")
print(f"  cls_curve (grid, linear)     {curve['obs_limit']:.4f}     " +
      " ".join(f"{v:.4f}" for v in curve["exp_limits"]))
print(f"  upper_limit (bisection)      {observed:.4f}     " + " ".join(f"{v:.4f}" for v in sorted(expected)))

profile = _core.profile_scan(model, [0.0, 0.5, 1.0, 1.5, 2.0], return_curve=True)
print(f"profile scan: mu_hat {profile['mu_hat']:.4f}, NLL {profile['nll_hat']:.6f}")
for mu, q, d in zip(profile["mu_values"], profile["q_mu_values"], profile["twice_delta_nll"]):
    print(f"  mu {mu:4.2f}  q_mu {q:.6f}  2 dNLL {d:.6f}")

out_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo-output")
os.makedirs(out_dir, exist_ok=True)
cls_json = json.dumps(curve)
outputs = {
    "cls.svg": _core.render_viz(cls_json, "cls"),
    "cls.png": _core.render_viz(cls_json, "cls", "png", dpi=220),
    "profile.png": _core.render_viz(json.dumps(profile), "profile", "png", dpi=220),
}
print("plots:")
for name, data in outputs.items():
    path = os.path.join(out_dir, name)
    with open(path, "wb") as f:
        f.write(data)
    print(f"  {path} ({len(data)} bytes)")
