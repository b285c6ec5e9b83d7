"""Measurement combination, solver="numerical", against scipy L-BFGS-B on the same objective.

Both sides fit the gamma-variance model from the closed-form start and search the two
profile-interval ends by doubling brackets and a secant on the square-root scale. Best of 3,
peers timed in the same run. Target: at least 30x.
"""

import json
import time

import numpy as np
from scipy.optimize import minimize, brentq
from scipy.stats import norm

import talvoris._core as c

TARGET = 30.0


def make_spec(n, k, eps, seed):
    rng = np.random.default_rng(seed)
    y = 10 + rng.normal(0, 0.3, n)
    stat = np.diag(rng.uniform(0.04, 0.09, n))
    systs = []
    for s in range(k):
        rho = rng.uniform(0.1, 0.6)
        corr = rho ** np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
        systs.append({"name": f"s{s}", "magnitudes": rng.uniform(0.05, 0.2, n).tolist(),
                      "corr": corr.tolist(), "error_on_error": eps})
    return {"schema_version": "talvoris_measurement_combination_v0", "poi": "mu",
            "measurements": [{"name": f"m{i}", "value": float(v)} for i, v in enumerate(y)],
            "stat_covariance": stat.tolist(), "systematics": systs}


def numpy_peer(spec, ci_level=0.68):
    y = np.array([m["value"] for m in spec["measurements"]])
    P = np.linalg.inv(np.array(spec["stat_covariance"]))
    blocks = []
    V = np.array(spec["stat_covariance"])
    for s in spec["systematics"]:
        m = np.array(s["magnitudes"])
        lam, vec = np.linalg.eigh(np.array(s["corr"]))
        keep = lam > 1e-10
        f = vec[:, keep] * np.sqrt(lam[keep])
        blocks.append((m[:, None] * f, s["error_on_error"], f.shape[1]))
        V = V + np.outer(m, m) * np.array(s["corr"])
    W = np.linalg.inv(V)
    mu0 = W.sum(0) @ y / W.sum()
    sigma0 = np.sqrt(1 / W.sum())
    npar = 1 + sum(k + 1 for *_, k in blocks)

    def fg(x):
        r = y - x[0]
        i = 1
        terms = []
        for L, e, k in blocks:
            th = x[i:i + k]
            r = r - L @ th
            terms.append((i, k, L, e, th, x[i + k]))
            i += k + 1
        w = P @ r
        val = 0.5 * r @ w
        g = np.zeros_like(x)
        g[0] = -w.sum()
        for i, k, L, e, th, lam in terms:
            v = np.exp(lam)
            q = th @ th
            val += q / (2 * v) + 1 / (4 * e * e * v) + (k / 2 + 1 / (4 * e * e)) * lam
            g[i:i + k] = -(L.T @ w) + th / v
            g[i + k] = k / 2 + 1 / (4 * e * e) - q / (2 * v) - 1 / (4 * e * e * v)
        return val, g

    bounds = [(mu0 - 1e3, mu0 + 1e3)] + [(-50, 50)] * (npar - 1)
    x0 = np.zeros(npar)
    x0[0] = mu0
    fit = minimize(fg, x0, jac=True, method="L-BFGS-B", bounds=bounds, options={"maxiter": 5000, "gtol": 1e-9})
    t = norm.ppf(0.5 * (1 + ci_level)) ** 2
    target = fit.fun + t / 2

    def prof(mu):
        b = list(bounds)
        b[0] = (mu, mu)
        x = fit.x.copy()
        x[0] = mu
        return minimize(fg, x, jac=True, method="L-BFGS-B", bounds=b, options={"maxiter": 5000, "gtol": 1e-9}).fun

    ends = []
    for d in (-1, 1):
        step = max(sigma0, 1e-3)
        while prof(fit.x[0] + d * step) < target:
            step *= 2
        ends.append(brentq(lambda m: prof(m) - target, fit.x[0], fit.x[0] + d * step, xtol=1e-7))
    return fit.x[0], ends


def best_of(f, reps=3):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    for n, k in [(10, 5), (30, 10)]:
        spec = make_spec(n, k, 0.3, seed=n)
        text = json.dumps(spec)
        ours = json.loads(c.measurement_combine_json(text, solver="numerical"))
        peer_mu, peer_ends = numpy_peer(spec)
        t_ours = best_of(lambda: c.measurement_combine_json(text, solver="numerical"))
        t_peer = best_of(lambda: numpy_peer(spec))
        ratio = t_peer / t_ours
        print(f"n={n} K={k}: talvoris {t_ours * 1e3:.2f} ms, scipy {t_peer * 1e3:.1f} ms, "
              f"ratio {ratio:.1f}x (target {TARGET:.0f}x) {'ok' if ratio >= TARGET else 'BELOW TARGET'}; "
              f"mu_hat diff {abs(ours['mu_hat'] - peer_mu):.1e}, interval diff "
              f"{max(abs(ours['confidence_interval']['lower'] - peer_ends[0]), abs(ours['confidence_interval']['upper'] - peer_ends[1])):.1e}")


if __name__ == "__main__":
    main()
