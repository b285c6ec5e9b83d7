"""Measurement combination against numpy/scipy peers on generated combination inputs, peers timed in the same
run: best of 10, our call and the peer's alternating so that both see the same machine load.

solver="numerical" against scipy L-BFGS-B on the same objective: both sides fit the
gamma-variance model from the closed-form start and search the two profile-interval ends by
doubling brackets and a secant on the square-root scale. Target: at least 30x.

solver="analytic-perturbative" against a numpy transcription of the order-eps^2 profile (the
nuisance solve densely up to n*K = 128, in measurement space above), its grid-and-golden-section
minimum, its two interval-end searches and the validity checks. Target: at least 20x.

Each line is followed by the user's call (json.dumps of the input dict, the call, json.loads of the
result) timed in fresh processes, on one thread (set_threads(1)) and on the default pool, against
the peer's best time.
"""

import json
import os
import sys
import time

import numpy as np
from scipy.optimize import minimize, brentq
from scipy.stats import norm

import talvoris._core as c
from timing import describe_user_call, serve_user_call, user_call_ratios

TARGET = 30.0
TARGET_ANALYTIC = 20.0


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


def pinv_sym(a):
    try:
        L = np.linalg.cholesky(a)
        d = np.abs(np.diag(L))
        if d.max() > 0 and d.min() / d.max() >= 1e-4:
            return np.linalg.inv(a)
    except np.linalg.LinAlgError:
        pass
    lam, q = np.linalg.eigh(a)
    keep = lam > 1e-10
    return (q[:, keep] / lam[keep]) @ q[:, keep].T


def analytic_peer(spec, ci_level=0.68):
    y = np.array([m["value"] for m in spec["measurements"]])
    n = len(y)
    V = np.array(spec["stat_covariance"])
    W = pinv_sym(V)
    systs = []
    Vt = V.copy()
    for s in spec["systematics"]:
        m, C = np.array(s["magnitudes"]), np.array(s["corr"])
        systs.append((m, C, pinv_sym(C), s["error_on_error"]))
        Vt = Vt + np.outer(m, m) * C
    K = len(systs)
    Wt = pinv_sym(Vt)
    mu_fv, sig_fv = Wt.sum(0) @ y / Wt.sum(), np.sqrt(1 / Wt.sum())
    sigma_total = sig_fv
    w_box = max(np.ptp(y), sigma_total, 1)
    lo, hi = y.min() - 50 * w_box, y.max() + 50 * w_box

    def solve(r, th, tau):
        sig = [1.0] * K if tau is None else [max(t, 1e-12) for t in tau]
        p = [-t for t in th]
        if n * K <= 128:
            A = np.zeros((n * K, n * K))
            b = np.zeros(n * K)
            for a, (ma, _, Cpa, _) in enumerate(systs):
                for c, (mc, _, _, _) in enumerate(systs):
                    A[a * n:(a + 1) * n, c * n:(c + 1) * n] = ma[:, None] * W * mc
                A[a * n:(a + 1) * n, a * n:(a + 1) * n] += Cpa / sig[a]
                b[a * n:(a + 1) * n] = ma * (W @ r) + Cpa @ p[a] / sig[a]
            d = pinv_sym(A) @ b
            return [d[k * n:(k + 1) * n] for k in range(K)]
        wr = W @ r
        M = V + sum(sg * np.outer(m, m) * C for (m, C, _, _), sg in zip(systs, sig))
        c = sum(m * pk + sg * (np.outer(m, m) * C) @ wr for (m, C, _, _), sg, pk in zip(systs, sig, p))
        z = np.linalg.solve(M, c)
        return [pk + sg * C @ (m * (wr - z)) for (m, C, _, _), sg, pk in zip(systs, sig, p)]

    def sigma2(th):
        return [max((1 + 2 * e * e * (t @ Cp @ t)) / (1 + 2 * n * e * e), 1e-12) for (_, _, Cp, e), t in zip(systs, th)]

    def profile(mu):
        r0 = y - mu
        th = solve(r0, [np.zeros(n)] * K, None)
        tau = sigma2(th)
        r = r0 - sum(m * t for (m, *_), t in zip(systs, th))
        th = [a + b for a, b in zip(th, solve(r, th, tau))]
        tau = sigma2(th)
        r = r0 - sum(m * t for (m, *_), t in zip(systs, th))
        L = 0.5 * r @ W @ r
        for (_, _, Cp, e), t in zip(systs, th):
            L += (n + 1 / (2 * e * e)) / 2 * np.log1p(2 * e * e * (t @ Cp @ t))
        return L, th

    def valid(th):
        return all(2 * e * e * (t @ Cp @ t) < 1 for (_, _, Cp, e), t in zip(systs, th))

    w = max(6 * max(sig_fv, sigma_total, 1e-3), 0.01)
    a, b = max(lo, mu_fv - w), min(hi, mu_fv + w)
    grid = [a + (b - a) * (i / 24) for i in range(25)]
    vals = [profile(g)[0] for g in grid]
    D = int(np.argmin(vals))
    f, g = (grid[D - 1] if D > 0 else a), (grid[D + 1] if D < 24 else b)
    phi = 0.6180339887498948
    G, M = g - phi * (g - f), f + phi * (g - f)
    vG, vM = profile(G)[0], profile(M)[0]
    for _ in range(96):
        if abs(g - f) < 1e-6:
            break
        if vG <= vM:
            g, M, vM = M, G, vG
            G = g - phi * (g - f)
            vG = profile(G)[0]
        else:
            f, G, vG = G, M, vM
            M = f + phi * (g - f)
            vM = profile(M)[0]
    mu_hat = G if vG <= vM else M
    f_hat, th_hat = profile(mu_hat)
    assert valid(th_hat)
    target = f_hat + norm.ppf(0.5 * (1 + ci_level)) ** 2 / 2
    step = max(sigma_total, 1e-3)
    ends = []
    for d in (-1, 1):
        gap = max(target - f_hat, 0)
        P = max(1.5 * step * np.sqrt(2 * gap), step)
        t, h = mu_hat, f_hat
        while True:
            v = min(max(mu_hat + d * P, lo), hi)
            u = profile(v)[0]
            if u >= target:
                break
            P, t, h = 2 * P, v, u
        for _ in range(80):
            al, be = np.sqrt(max(h - f_hat, 0)), np.sqrt(max(u - f_hat, 0))
            C = t + (v - t) * min(max((np.sqrt(gap) - al) / (be - al), 0.05), 0.95)
            c = profile(C)[0]
            if abs(v - t) < 1e-6 or abs(c - target) < 1e-7:
                break
            if c < target:
                t, h = C, c
            else:
                v, u = C, c
        assert valid(profile(C)[1])
        ends.append(C)
    return mu_hat, ends


def best_of_alternating(f, g, reps=10):
    """Best wall-clock times of f and g over `reps` rounds, each round timing f then g."""
    best_f = best_g = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        best_f = min(best_f, time.perf_counter() - t0)
        t0 = time.perf_counter()
        g()
        best_g = min(best_g, time.perf_counter() - t0)
    return best_f, best_g


def report(label, target, t_ours, t_peer, ours, peer_mu, peer_ends):
    ratio = t_peer / t_ours
    ci = ours["confidence_interval"]
    print(f"{label}: talvoris {t_ours * 1e3:.2f} ms, peer {t_peer * 1e3:.1f} ms, "
          f"ratio {ratio:.1f}x (target {target:.0f}x) {'ok' if ratio >= target else 'BELOW TARGET'}; "
          f"mu_hat diff {abs(ours['mu_hat'] - peer_mu):.1e}, interval diff "
          f"{max(abs(ci['lower'] - peer_ends[0]), abs(ci['upper'] - peer_ends[1])):.1e}")


def user_case(solver, n, k):
    spec = make_spec(n, k, 0.3, seed=n)
    return lambda: json.loads(c.measurement_combine_json(json.dumps(spec), solver=solver))


# The user's calls, "solver:n:k", timed in fresh processes on one thread and on the default pool.
CASES = {f"{solver}:{n}:{k}": (lambda solver=solver, n=n, k=k: user_case(solver, n, k))
         for solver in ("numerical", "analytic-perturbative") for n, k in [(10, 5), (30, 10)]}


def main():
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}; best of 10, alternating with the peer")
    for n, k in [(10, 5), (30, 10)]:
        spec = make_spec(n, k, 0.3, seed=n)
        text = json.dumps(spec)
        for solver, peer, target in [("numerical", numpy_peer, TARGET),
                                     ("analytic-perturbative", analytic_peer, TARGET_ANALYTIC)]:
            ours = json.loads(c.measurement_combine_json(text, solver=solver))
            peer_mu, peer_ends = peer(spec)
            t_ours, t_peer = best_of_alternating(lambda: c.measurement_combine_json(text, solver=solver),
                                                 lambda: peer(spec))
            report(f"{solver} n={n} K={k}", target, t_ours, t_peer, ours, peer_mu, peer_ends)
            print("  " + describe_user_call(user_call_ratios(__file__, f"{solver}:{n}:{k}", t_peer, repeat=10)))


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
