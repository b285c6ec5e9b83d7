"""Plot-artifact scans: cls_curve and profile_scan against the same procedures written with
numpy and scipy.optimize.minimize(method="L-BFGS-B", jac=...), in the same run.

Model: the generated workspace of bench/inference_bench.py (100 nuisance parameters: 60 normsys,
40 histosys; 200 bins), its likelihood and analytic gradient in vectorised numpy for the peer.
  1. cls_curve over 30 grid points. The peer runs the two-pass asymptotic scan: the context
     (free fit, background-only fit, Asimov data set, free Asimov fit), then one q~mu test per
     grid value (a fixed fit on the observed and one on the Asimov data, each from the initial
     values), then the limit scan (warm-started fixed fits on both) interpolated at alpha.
  2. profile_scan over 30 values: a free fit and one warm-started fixed fit per value.
Target: talvoris at least 20x faster for both. Each is also timed as the user's call in fresh
processes, on one thread (set_threads(1)) and on the default pool.

Run: /usr/bin/python3 bench/viz_bench.py (after make build).
"""

import math
import os
import sys

import numpy as np
from scipy.stats import norm

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# TL_PACKAGE_ROOT: a package built into the build directory (-DTL_PACKAGE_IN_BUILD=ON).
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import json  # noqa: E402

import talvoris._core as c  # noqa: E402
from inference_bench import NumpyModel, best_time, make_workspace, scipy_fit  # noqa: E402
from timing import describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

BAND = (2, 1, 0, -1, -2)


def fixed_bounds(bounds, poi, mu):
    b = list(bounds)
    b[poi] = (mu, mu)
    return b


def cls_from_q(qo, qa):
    sa = math.sqrt(qa)
    h = math.sqrt(qo) - sa if math.sqrt(qo) <= sa else (qo - qa) / (2 * max(sa, 1e-16))
    clsb, clb = norm.sf(sa + h), norm.sf(h)
    return 0.0 if clb <= 1e-300 else min(max(clsb / clb, 0.0), 1.0)


def band_from_qa(qa):
    sa = math.sqrt(qa)
    return [min(max(norm.sf(sa + n) / norm.sf(n), 0.0), 1.0) for n in BAND]


def interp(mu, ys, alpha):
    for i in range(len(mu) - 1):
        if ys[i] >= alpha >= ys[i + 1] and abs(ys[i + 1] - ys[i]) >= 1e-18:
            return mu[i] + (alpha - ys[i]) / (ys[i + 1] - ys[i]) * (mu[i + 1] - mu[i])
    return mu[int(np.argmin(np.abs(np.asarray(ys) - alpha)))]


def scipy_cls_curve(model, init, bounds, poi, grid, alpha=0.05):
    init = np.array(init, dtype=float)
    xh, nll_hat = scipy_fit(model, init, bounds)
    mu_hat = xh[poi]
    x0, _ = scipy_fit(model, np.where(np.arange(len(init)) == poi, 0.0, init), fixed_bounds(bounds, poi, 0.0))
    asimov = model.with_data(model.expected(x0)).with_centers(x0)
    xa, nll_hat_a = scipy_fit(asimov, init, bounds)
    mu_hat_a = xa[poi]
    free = {id(model): (nll_hat, mu_hat), id(asimov): (nll_hat_a, mu_hat_a)}

    def q(m, mu, start):
        x0 = start.copy()
        x0[poi] = mu
        x, nll = scipy_fit(m, x0, fixed_bounds(bounds, poi, mu))
        nll_free, mu_free = free[id(m)]
        return (0.0 if mu_free >= mu else max(2 * (nll - nll_free), 0.0)), x

    # First pass: one test per value, fits from the initial values.
    cls_obs, cls_exp = [], []
    for mu in grid:
        qo, _ = q(model, mu, init)
        qa, _ = q(asimov, mu, init)
        cls_obs.append(cls_from_q(qo, qa))
        cls_exp.append(band_from_qa(qa))
    # Second pass: the limit scan with warm starts.
    warm_o, warm_a = init, init
    scan_obs, scan_exp = [], []
    for mu in grid:
        qo, warm_o = q(model, mu, warm_o)
        qa, warm_a = q(asimov, mu, warm_a)
        scan_obs.append(cls_from_q(qo, qa))
        scan_exp.append(band_from_qa(qa))
    scan_exp = np.array(scan_exp)
    return interp(grid, scan_obs, alpha), [interp(grid, scan_exp[:, k], alpha) for k in range(5)], cls_obs


def scipy_profile_scan(model, init, bounds, poi, mus):
    init = np.array(init, dtype=float)
    xh, nll_hat = scipy_fit(model, init, bounds)
    mu_hat = xh[poi]
    warm, out = xh, []
    for mu in mus:
        x0 = warm.copy()
        x0[poi] = mu
        x, nll = scipy_fit(model, x0, fixed_bounds(bounds, poi, mu))
        warm = x
        out.append(0.0 if mu_hat > mu else max(2 * (nll - nll_hat), 0.0))
    return mu_hat, out


def scan_case(kind):
    m = c.from_pyhf(json.dumps(make_workspace()))
    obs = c.upper_limit(m)
    grid = list(np.linspace(0.1 * obs, 3.0 * obs, 30))
    scan = c.cls_curve if kind == "cls_curve" else c.profile_scan
    return lambda: scan(m, grid)


# The user's calls (the model built once, as the peer's likelihood is), timed in fresh processes
# on one thread and on the default pool.
CASES = {"cls_curve": lambda: scan_case("cls_curve"), "profile_scan": lambda: scan_case("profile_scan")}


def main():
    ws = make_workspace()
    m = c.from_pyhf(json.dumps(ws))
    peer = NumpyModel(ws, m.parameter_names())
    x = np.array(m.suggested_init()) + 0.1
    nll_np, _ = peer.nll_grad(x)
    assert abs(nll_np - m.nll(list(x))) < 1e-8 * abs(nll_np)
    init, bounds, poi = m.suggested_init(), [tuple(b) for b in m.suggested_bounds()], m.poi_index()
    obs = c.upper_limit(m)
    grid = list(np.linspace(0.1 * obs, 3.0 * obs, 30))

    t_tl, curve = best_time(lambda: c.cls_curve(m, grid))
    t_sp, (obs_sp, exp_sp, cls_sp) = best_time(lambda: scipy_cls_curve(peer, init, bounds, poi, grid), repeat=1)
    print(f"cls_curve, {m.dim()} parameters, 200 bins, 30 grid points:")
    print(f"  talvoris {t_tl * 1e3:9.1f} ms   limits {curve['obs_limit']:.4f} "
          f"{[round(v, 4) for v in curve['exp_limits']]}")
    print(f"  scipy    {t_sp * 1e3:9.1f} ms   limits {obs_sp:.4f} {[round(v, 4) for v in exp_sp]}")
    # Largest next to mu_hat, where CLs moves with sqrt(q) and q is the difference of two fits.
    print(f"  largest CLs difference {max(abs(a - b) for a, b in zip(curve['cls_obs'], cls_sp)):.2e}")
    print(f"  speed-up {t_sp / t_tl:.1f}x (target >= 20x)")
    print("  " + describe_user_call(user_call_ratios(__file__, "cls_curve", t_sp, repeat=3)))

    t_tl, prof = best_time(lambda: c.profile_scan(m, grid))
    t_sp, (mu_hat_sp, q_sp) = best_time(lambda: scipy_profile_scan(peer, init, bounds, poi, grid), repeat=1)
    q_tl = [p["q_mu"] for p in prof["points"]]
    print(f"profile_scan, {m.dim()} parameters, 200 bins, 30 values:")
    print(f"  talvoris {t_tl * 1e3:9.1f} ms   mu_hat {prof['mu_hat']:.5f}")
    print(f"  scipy    {t_sp * 1e3:9.1f} ms   mu_hat {mu_hat_sp:.5f}")
    print(f"  largest q_mu difference {max(abs(a - b) for a, b in zip(q_tl, q_sp)):.2e}")
    print(f"  speed-up {t_sp / t_tl:.1f}x (target >= 20x)")
    print("  " + describe_user_call(user_call_ratios(__file__, "profile_scan", t_sp, repeat=3)))


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
