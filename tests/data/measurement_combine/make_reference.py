#!/usr/bin/env python3
"""Reference values of the measurement-combination solver tests, from numpy and scipy alone.

Closed form: generalised least squares (Lyons, Gibaut, Clifford 1988). Gamma-variance fits:
scipy L-BFGS-B on the negative log-likelihood with the variance estimate of each uncertain
systematic gamma distributed with shape 1/(4 eps^2) (G. Cowan, EPJC 79 (2019) 133), once in
whitened components and once in the measurement basis, with brentq interval ends; the fit is
confirmed by profiling the scales in closed form and minimising with BFGS. Analytic solver and
Bartlett terms: a transcription of the order-eps^2 profile, its grid-and-golden-section
minimum, its interval-end search and the Lawley corrections. Run from any directory:
    /usr/bin/python3 tests/data/measurement_combine/make_reference.py
It prints every value the tests use; numpy 1.24, scipy 1.10.
"""

import numpy as np
from scipy.optimize import brentq, minimize, minimize_scalar
from scipy.stats import chi2 as chi2_dist
from scipy.stats import norm

T = dict(y=[10.2, 9.6, 10.9], stat=[[.25, .05, 0], [.05, .16, 0], [0, 0, .36]],
         systs=[dict(m=[.3, .2, .4], corr=[[1, .5, .2], [.5, 1, .3], [.2, .3, 1]], eps=0.3, aux=0.0),
                dict(m=[.1, .25, .15], corr=np.eye(3).tolist(), eps=0.2, aux=0.0)])
P = dict(y=[1.5, 1.0], stat=[[0.0225, 0], [0, 0.01]],
         systs=[dict(m=[0.3, 0.2], corr=[[1, 1], [1, 1]], eps=0.3, aux=0.0)])


def with_eps(spec, *eps, aux=None):
    s = dict(spec, systs=[dict(x) for x in spec["systs"]])
    for x, e in zip(s["systs"], eps):
        x["eps"] = e
    if aux is not None:
        s["systs"][0]["aux"] = aux
    return s


def pinv_sym(a):
    """Exact inverse when the Cholesky factor is well conditioned, else an eigen pseudo-inverse."""
    try:
        L = np.linalg.cholesky(a)
        d = np.abs(np.diag(L))
        if d.max() > 0 and d.min() / d.max() >= 1e-4:
            return np.linalg.inv(a)
    except np.linalg.LinAlgError:
        pass
    lam, q = np.linalg.eigh(a)
    inv = np.where(lam > 1e-10, 1 / np.where(lam > 1e-10, lam, 1), 0.0)
    return (q * inv) @ q.T


class Prep:
    def __init__(self, spec):
        self.y = np.array(spec["y"], float)
        self.n = len(self.y)
        self.V = np.array(spec["stat"], float)
        self.W = pinv_sym(self.V)
        self.s = []
        for x in spec["systs"]:
            C = np.array(x["corr"], float)
            lam, vec = np.linalg.eigh(C)
            keep = lam > 1e-10
            F = vec[:, keep] * np.sqrt(lam[keep])
            Cp = pinv_sym(C)
            centre = np.linalg.pinv(F) @ np.full(self.n, x["aux"])
            # aux_mean outside the correlation's span: a fixed shift the components cannot move.
            offset = np.full(self.n, x["aux"]) - F @ centre
            self.s.append(dict(m=np.array(x["m"], float), C=C, F=F, Cp=Cp, Pi=C @ Cp, r=F.shape[1],
                               eps=x["eps"], aux=x["aux"], centre=centre, offset=offset))
        Vt = self.V + sum(np.outer(s["m"], s["m"]) * s["C"] for s in self.s)
        self.sigma_total = np.sqrt(1 / pinv_sym(Vt).sum())

    def closed_form(self):
        Vt = self.V + sum(np.outer(s["m"], s["m"]) * s["C"] for s in self.s)
        Wt = pinv_sym(Vt)
        d = Wt.sum()
        mu = Wt.sum(0) @ self.y / d
        r = self.y - mu
        return mu, np.sqrt(1 / d), r @ Wt @ r

    def floor(self):
        # Smallest penalty of each systematic: its chi-square is measured above their sum.
        return sum((s["r"] / 2 + 1 / (4 * s["eps"] ** 2)) * (1 - np.log1p(2 * s["r"] * s["eps"] ** 2))
                   for s in self.s)


def whitened(p):
    """Value and gradient over (mu, per systematic its r components and log scale)."""
    def fg(x):
        r = p.y - x[0]
        i, parts = 1, []
        for s in p.s:
            t = x[i:i + s["r"]]
            r = r - s["m"] * (s["F"] @ t + s["offset"])
            parts.append((i, s, t, x[i + s["r"]]))
            i += s["r"] + 1
        w = p.W @ r
        val = 0.5 * r @ w
        g = np.zeros_like(x)
        g[0] = -w.sum()
        for i, s, t, lam in parts:
            v, a = np.exp(lam), 1 / (4 * s["eps"] ** 2)
            d = t - s["centre"]
            q = d @ d
            val += q / (2 * v) + a / v + (s["r"] / 2 + a) * lam
            g[i:i + s["r"]] = -(s["F"].T @ (s["m"] * w)) + d / v
            g[i + s["r"]] = s["r"] / 2 + a - q / (2 * v) - a / v
        return val, g
    npar = 1 + sum(s["r"] + 1 for s in p.s)

    def thetas(x):
        out, i = [], 1
        for s in p.s:
            out.append(s["F"] @ x[i:i + s["r"]] + s["offset"])
            i += s["r"] + 1
        return out, [np.exp(x[i - 1]) for i in np.cumsum([1] + [s["r"] + 1 for s in p.s])[1:]]
    return fg, npar, thetas


def measurement_basis(p):
    """The same model with one nuisance per measurement, constrained through C^+; directions
    outside the correlation's span are held at aux_mean."""
    n = p.n

    def fg(x):
        r = p.y - x[0]
        parts = []
        for k, s in enumerate(p.s):
            i = 1 + k * (n + 1)
            th = x[i:i + n]
            phi = s["aux"] + s["Pi"] @ (th - s["aux"])
            r = r - s["m"] * phi
            parts.append((i, s, th, x[i + n]))
        w = p.W @ r
        val = 0.5 * r @ w
        g = np.zeros_like(x)
        g[0] = -w.sum()
        for i, s, th, lam in parts:
            tau, a = np.exp(lam), 1 / (4 * s["eps"] ** 2)
            q = s["Cp"] @ (th - s["aux"])
            Q = 0.5 * (th - s["aux"]) @ q
            B = a + s["r"] / 2
            val += a / tau + Q / tau + B * lam
            g[i:i + n] = q / tau - s["Pi"] @ (w * s["m"])
            g[i + n] = B - Q / tau - a / tau
        return val, g
    return fg, 1 + len(p.s) * (n + 1)


def lbfgsb(fg, x0, bounds):
    return minimize(fg, x0, jac=True, method="L-BFGS-B", bounds=bounds,
                    options={"maxiter": 20000, "maxfun": 50000, "gtol": 1e-12, "ftol": 1e-16, "maxcor": 30})


def gvm_fit(p, fg, npar, ci_level):
    mu0 = p.closed_form()[0]
    bounds = [(mu0 - 100, mu0 + 100)] + [(-50, 50)] * (npar - 1)
    x0 = np.zeros(npar)
    x0[0] = mu0
    fit = lbfgsb(fg, x0, bounds)
    t = chi2_dist.ppf(ci_level, 1)
    target = fit.fun + t / 2

    def prof(mu):
        b = list(bounds)
        b[0] = (mu, mu)
        x = fit.x.copy()
        x[0] = mu
        return lbfgsb(fg, x, b).fun

    ends = []
    for d in (-1, 1):
        step = p.sigma_total
        while prof(fit.x[0] + d * step) < target:
            step *= 2
        ends.append(brentq(lambda m: prof(m) - target, fit.x[0], fit.x[0] + d * step, xtol=1e-12))
    return fit, ends


def scales_in_closed_form(p):
    """The whitened objective with every log scale profiled out analytically, for BFGS."""
    def fg(z):
        r = p.y - z[0]
        i, pen, parts = 1, 0.0, []
        for s in p.s:
            t = z[i:i + s["r"]]
            r = r - s["m"] * (s["F"] @ t + s["offset"])
            d = t - s["centre"]
            a = 1 / (4 * s["eps"] ** 2)
            v = (d @ d / 2 + a) / (s["r"] / 2 + a)
            pen += (d @ d / 2 + a) / v + (s["r"] / 2 + a) * np.log(v)
            parts.append((i, s, d, v))
            i += s["r"]
        w = p.W @ r
        g = np.zeros_like(z)
        g[0] = -w.sum()
        for i, s, d, v in parts:  # the scale is at its optimum: only the explicit dependence
            g[i:i + s["r"]] = -(s["F"].T @ (s["m"] * w)) + d / v
        return 0.5 * r @ w + pen, g
    return fg, 1 + sum(s["r"] for s in p.s)


# --- analytic order-eps^2 profile --------------------------------------------------------

def sigma2(p, th):
    out = []
    for s, t in zip(p.s, th):
        d = t - s["aux"]
        e2 = s["eps"] ** 2
        out.append(max((1 + 2 * e2 * (d @ s["Cp"] @ d)) / (1 + 2 * s["r"] * e2), 1e-12))
    return out


def solve(p, r, th, tau):
    K, n = len(p.s), p.n
    sig = [1.0] * K if tau is None else [max(t, 1e-12) for t in tau]
    ps = [s["aux"] * np.ones(n) - (0 if th is None else th[k]) for k, s in enumerate(p.s)]
    G = [s["m"][:, None] * s["Pi"] for s in p.s]  # D_s Pi_s
    A = np.zeros((n * K, n * K))
    b = np.zeros(n * K)
    for a in range(K):
        for c in range(K):
            A[a * n:(a + 1) * n, c * n:(c + 1) * n] = G[a].T @ p.W @ G[c]
        A[a * n:(a + 1) * n, a * n:(a + 1) * n] += p.s[a]["Cp"] / sig[a]
        b[a * n:(a + 1) * n] = G[a].T @ (p.W @ r) + p.s[a]["Cp"] @ ps[a] / sig[a]
    d = pinv_sym(A) @ b
    return [d[k * n:(k + 1) * n] for k in range(K)]


def project(p, th):
    return [s["aux"] + s["Pi"] @ (t - s["aux"]) for s, t in zip(p.s, th)]


def profile_raw(p, mu):
    r0 = p.y - mu
    start = project(p, [np.zeros(p.n) for _ in p.s])
    r = r0 - sum(s["m"] * t for s, t in zip(p.s, start))
    th = project(p, [a + b for a, b in zip(start, solve(p, r, start, None))])
    tau = sigma2(p, th)
    r = r0 - sum(s["m"] * t for s, t in zip(p.s, th))
    th = project(p, [a + b for a, b in zip(th, solve(p, r, th, tau))])
    tau = sigma2(p, th)
    r = r0 - sum(s["m"] * t for s, t in zip(p.s, th))
    L = 0.5 * r @ p.W @ r
    for s, t in zip(p.s, th):
        d = t - s["aux"]
        L += (s["r"] + 1 / (2 * s["eps"] ** 2)) / 2 * np.log1p(2 * s["eps"] ** 2 * (d @ s["Cp"] @ d))
    return dict(mu=mu, value=L, thetas=th, taus=tau)


def analytic_minimum(p, lo, hi):
    mu_fv, sig_fv, _ = p.closed_form()
    w = max(6 * max(sig_fv, p.sigma_total, 1e-3), 0.01)
    a, b = max(lo, mu_fv - w), min(hi, mu_fv + w)
    grid = [profile_raw(p, a + (b - a) * (i / 24)) for i in range(25)]
    D = int(np.argmin([g["value"] for g in grid]))
    f = grid[D - 1]["mu"] if D > 0 else a
    g = grid[D + 1]["mu"] if D < 24 else b
    phi = 0.6180339887498948
    G, M = g - phi * (g - f), f + phi * (g - f)
    pG, pM = profile_raw(p, G), profile_raw(p, M)
    for _ in range(96):
        if abs(g - f) < 1e-6:
            break
        if pG["value"] <= pM["value"]:
            g, M, pM = M, G, pG
            G = g - phi * (g - f)
            pG = profile_raw(p, G)
        else:
            f, G, pG = G, M, pM
            M = f + phi * (g - f)
            pM = profile_raw(p, M)
    return pG if pG["value"] <= pM["value"] else pM


def analytic_bound(p, mu_hat, direction, step, target, lo, hi):
    f_hat = profile_raw(p, mu_hat)["value"]
    gap = max(target - f_hat, 0)
    s0 = max(step, 1e-3)
    P_ = max(1.5 * s0 * np.sqrt(2 * gap), s0)
    t, h = mu_hat, f_hat
    for k in range(40):
        v = min(max(mu_hat + direction * P_, lo), hi)
        u = profile_raw(p, v)["value"]
        if u >= target or abs(v - t) < 1e-12:
            if v == t:
                return v
            break
        P_, t, h = 2 * P_, v, u
    else:
        return v
    for _ in range(80):
        width = abs(v - t)
        if not np.isfinite(width) or width < 1e-12:
            C = t
        else:
            al, be = np.sqrt(max(h - f_hat, 0)), np.sqrt(max(u - f_hat, 0))
            if not np.isfinite(be - al) or abs(be - al) < 1e-12:
                C = (t + v) / 2
            else:
                C = t + (v - t) * min(max((np.sqrt(gap) - al) / (be - al), 0.05), 0.95)
        c = profile_raw(p, C)["value"]
        if width < 1e-6 or abs(c - target) < 1e-7:
            return C
        if c < target:
            t, h = C, c
        else:
            v, u = C, c
    return (t + v) / 2


def validity(p, th):
    return [2 * s["eps"] ** 2 * (t @ s["Cp"] @ t) for s, t in zip(p.s, th)]


# --- Bartlett corrections ----------------------------------------------------------------

def bartlett(p, th, tau, dof, sigma, q):
    n, K = p.n, len(p.s)
    d = n * K
    w = p.W @ np.ones(n)
    G = [s["m"][:, None] * s["Pi"] for s in p.s]
    H = np.zeros((d, d))
    for a in range(K):
        for c in range(K):
            H[a * n:(a + 1) * n, c * n:(c + 1) * n] = G[a].T @ p.W @ G[c]
        H[a * n:(a + 1) * n, a * n:(a + 1) * n] += p.s[a]["Cp"] / tau[a]
    g = np.concatenate([G[a].T @ w for a in range(K)])
    J = np.zeros((d + 1, d + 1))
    J[0, 0] = w.sum()
    J[0, 1:] = g
    J[1:, 0] = g
    J[1:, 1:] = H
    Jp, Hp = pinv_sym(J), pinv_sym(H)
    b_mu_theta = b_tilde = 0.0
    unbiased = []
    for j, s in enumerate(p.s):
        A = Jp[1 + j * n:1 + (j + 1) * n, 1 + j * n:1 + (j + 1) * n]
        B = Hp[j * n:(j + 1) * n, j * n:(j + 1) * n]
        e2 = s["eps"] ** 2

        def T_(M):
            x = np.trace(M @ s["Cp"])
            y = np.trace(M @ s["Cp"] @ M @ s["Cp"])
            return 4 * x / tau[j] + (x * x - 2 * y) / tau[j] ** 2
        b_mu_theta += e2 * T_(A)
        b_tilde += e2 * T_(B)
        e = (1 + 2 * e2 * (th[j] @ s["Cp"] @ th[j] + np.trace(A @ s["Cp"]))) / (1 + 2 * s["r"] * e2)
        unbiased.append(min(max(e, 1e-12), 1e6 * max(tau[j], 1e-12)))
    b_q = (2 * n + n * n) * sum(s["eps"] ** 2 for s in p.s) - b_mu_theta
    out = dict(b_mu_theta=b_mu_theta, b_tilde_theta=b_tilde, b_mu=b_mu_theta - b_tilde, b_q=b_q,
               w_mu_scale=1 + b_mu_theta - b_tilde, sigma_star=sigma * np.sqrt(1 + b_mu_theta - b_tilde),
               sigma2_unbiased=unbiased)
    if dof > 0:
        qs = 1 + b_q / dof
        out.update(q_scale=qs, q_star=q / qs, p_value_star=chi2_dist.sf(q / qs, dof))
    return out


# --- nuisance components eliminated: valid for a singular statistical covariance ----------

def gvm_components_eliminated(y, stat, systs, ci_level=0.68):
    """The gamma-variance fit with every systematic's components minimised out in closed form:
    for variance scales v_s the data term is 1/2 r' (V + sum_s v_s D_s C_s D_s)^-1 r, which stays
    finite when V itself is singular (a measurement without statistical variance). The log
    scales are minimised by Nelder-Mead then BFGS at each mu, mu by Brent, the ends by brentq.
    systs: (magnitudes, corr, eps) with full-rank corr."""
    y, stat = np.asarray(y, float), np.asarray(stat, float)
    systs = [(np.asarray(m, float), np.asarray(C, float), e) for m, C, e in systs]
    k = [np.linalg.matrix_rank(C) for _, C, _ in systs]

    def f(mu, lams):
        M = stat + sum(np.exp(lam) * np.outer(m, m) * C for (m, C, _), lam in zip(systs, lams))
        r = y - mu
        val = 0.5 * r @ np.linalg.solve(M, r)
        for (_, _, e), lam, kk in zip(systs, lams, k):
            val += 0.25 / e ** 2 * (np.expm1(-lam) + lam) + 0.5 * kk * lam
        return val

    def prof(mu):
        res = minimize(lambda lam: f(mu, lam), np.zeros(len(systs)), method="Nelder-Mead",
                       options=dict(xatol=1e-13, fatol=1e-15, maxiter=20000))
        return minimize(lambda lam: f(mu, lam), res.x, method="BFGS", options=dict(gtol=1e-12)).fun

    Vt = stat + sum(np.outer(m, m) * C for m, C, _ in systs)
    Wt = np.linalg.inv(Vt)
    mu0 = Wt.sum(0) @ y / Wt.sum()
    best = minimize_scalar(prof, bracket=(mu0 - 0.1, mu0 + 0.1), tol=1e-12)
    floor = sum(0.5 * kk - (0.5 * kk + 0.25 / e ** 2) * np.log1p(2 * kk * e ** 2) for (_, _, e), kk in zip(systs, k))
    target = best.fun + chi2_dist.ppf(ci_level, 1) / 2
    lo = brentq(lambda x: prof(x) - target, best.x - 5, best.x, xtol=1e-13)
    hi = brentq(lambda x: prof(x) - target, best.x, best.x + 5, xtol=1e-13)
    r0 = y - mu0
    return dict(mu_hat=best.x, lower=lo, upper=hi, chi2=2 * max(best.fun - floor, 0),
                closed_form_mu=mu0, closed_form_sigma=1 / np.sqrt(Wt.sum()), closed_form_chi2=r0 @ Wt @ r0)


def show(label, **values):
    print(label)
    for k, v in values.items():
        print(f"  {k} = {v!r}")


def numerical_case(label, spec, ci_level=0.68, with_paper=True, with_bartlett=False):
    p = Prep(spec)
    fg, npar, thetas = whitened(p)
    fit, ends = gvm_fit(p, fg, npar, ci_level)
    chi2 = 2 * max(fit.fun - p.floor(), 0)
    th, tau = thetas(fit.x)
    f, nz = scales_in_closed_form(p)
    z0 = np.concatenate([[fit.x[0]]] + [np.zeros(s["r"]) for s in p.s])
    check = minimize(f, z0, jac=True, method="BFGS", options={"gtol": 1e-10})
    values = dict(mu_hat=fit.x[0], lower=ends[0], upper=ends[1], sigma=(ends[1] - ends[0]) / 2, chi2=chi2,
                  p_value=chi2_dist.sf(chi2, p.n - 1), scales=tau,
                  bfgs_check=abs(check.x[0] - fit.x[0]), f_check=abs(check.fun - fit.fun))
    if with_paper:
        pfg, pnpar = measurement_basis(p)
        pfit, pends = gvm_fit(p, pfg, pnpar, ci_level)
        values.update(paper_mu_diff=abs(pfit.x[0] - fit.x[0]),
                      paper_end_diff=max(abs(a - b) for a, b in zip(pends, ends)),
                      paper_chi2_diff=abs(2 * max(pfit.fun - p.floor(), 0) - chi2))
    if with_bartlett:
        b = bartlett(p, th, tau, p.n - 1, (ends[1] - ends[0]) / 2, chi2)
        values.update(q_star=b["q_star"], sigma_star=b["sigma_star"], b_q=b["b_q"])
    show(label, **values)


def analytic_case(label, spec, ci_level=0.68):
    p = Prep(spec)
    lo, hi = p.y.min() - 50 * max(np.ptp(p.y), p.sigma_total, 1), p.y.max() + 50 * max(np.ptp(p.y), p.sigma_total, 1)
    pt = analytic_minimum(p, lo, hi)
    cond = validity(p, pt["thetas"])
    if max(cond) >= 1:
        show(label, mu_hat=pt["mu"], outside_validity_radius=cond)
        return
    t = chi2_dist.ppf(ci_level, 1)
    target = pt["value"] + t / 2
    step = max(p.sigma_total, 1e-3)
    ends = [analytic_bound(p, pt["mu"], d, step, target, lo, hi) for d in (-1.0, 1.0)]
    crossings = [brentq(lambda m: profile_raw(p, m)["value"] - target, pt["mu"], pt["mu"] + d * 10 * step,
                        xtol=1e-13) for d in (-1, 1)]
    chi2 = 2 * max(pt["value"], 0)
    sigma = (ends[1] - ends[0]) / 2
    b = bartlett(p, pt["thetas"], pt["taus"], p.n - 1, sigma, chi2)
    show(label, mu_hat=pt["mu"], lower=ends[0], upper=ends[1], crossing_diff=max(
        abs(a - c) for a, c in zip(ends, crossings)), chi2=chi2, p_value=chi2_dist.sf(chi2, p.n - 1),
        scales=pt["taus"], end_validity=[max(validity(p, profile_raw(p, e)["thetas"])) for e in ends],
        q_star=b["q_star"], sigma_star=b["sigma_star"])


def main():
    mu, sigma, chi2 = Prep(with_eps(P, 0.0)).closed_form()
    show("P closed form", mu_hat=mu, sigma=sigma, chi2=chi2, p_value=chi2_dist.sf(chi2, 1))
    mu, sigma, chi2 = Prep(T).closed_form()
    z = norm.ppf(0.5 * (1 + 0.6826894921370859))
    show("T closed form", mu_hat=mu, sigma=sigma, chi2=chi2, z_at_one_sigma=z)

    numerical_case("T numerical and numerical-paper, ci 0.68", T, with_bartlett=True)
    analytic_case("T analytic-perturbative, ci 0.68", T)
    numerical_case("T eps 1e-3, ci 0.6826894921370859", with_eps(T, 1e-3, 1e-3), 0.6826894921370859)
    analytic_case("T eps 1e-3 analytic, ci 0.6826894921370859", with_eps(T, 1e-3, 1e-3), 0.6826894921370859)
    numerical_case("P eps 0.3", P)
    analytic_case("P eps 0.3 analytic", P)
    numerical_case("T aux_mean 0.5 on s1", with_eps(T, 0.3, 0.2, aux=0.5))
    # Rank-one correlation inside the validity radius: the free directions stay at aux_mean.
    numerical_case("P eps 0.1", with_eps(P, 0.1))
    analytic_case("P eps 0.1 analytic", with_eps(P, 0.1))
    analytic_case("T eps 1e-4 analytic, ci 0.6826894921370859", with_eps(T, 1e-4, 1e-4), 0.6826894921370859)
    # Fully anti-correlated pair centred at 0.7: 1 is outside the correlation's span, so the
    # shift 0.7 per unit magnitude stays and mu_hat is 2 - 0.7 in every solver.
    A = dict(y=[1.0, 3.0], stat=[[1, 0], [0, 1]],
             systs=[dict(m=[1, 1], corr=[[1, -1], [-1, 1]], eps=0.3, aux=0.7)])
    numerical_case("anti-correlated pair, aux_mean 0.7", A)
    analytic_case("anti-correlated pair, aux_mean 0.7, analytic", A)
    # A measurement without statistical variance (5.0), and no statistical variance at all; one
    # systematic (s1 of T) with error_on_error 1e-3: the fits are close to the closed form.
    for label, stat in [("first measurement without statistical variance", np.diag([0, .16, .36])),
                        ("no statistical variance", np.zeros((3, 3)))]:
        show(label + ", eps 1e-3",
             **gvm_components_eliminated([5.0, 9.6, 10.9], stat, [(T["systs"][0]["m"], T["systs"][0]["corr"], 1e-3)]))
    # wide() of test_measurement_combine_solve.py (48 measurements, three systematics, so that the
    # analytic solver works in measurement space) with no statistical variance on measurements 0
    # and 5, the first moved to 8.0, error_on_error 1e-3.
    n = 48
    y = [10 + 0.3 * np.sin(i) for i in range(n)]
    y[0] = 8.0
    stat = np.diag([0.04 + 0.001 * (i % 5) for i in range(n)])
    stat[0, 0] = stat[5, 5] = 0.0
    systs = [([0.05 + 0.003 * ((7 * i + k) % 50) for i in range(n)],
              [[(0.2 + 0.15 * k) ** abs(i - j) for j in range(n)] for i in range(n)], 1e-3) for k in range(3)]
    show("wide input without statistical variance on two measurements", **gvm_components_eliminated(y, stat, systs))
    show("T without statistical variance",
         **gvm_components_eliminated(T["y"], np.zeros((3, 3)), [(s["m"], s["corr"], s["eps"]) for s in T["systs"]]))


if __name__ == "__main__":
    main()
