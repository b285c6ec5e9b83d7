#!/usr/bin/env python3
"""Reference for the toy calibration of fixture T in the measurement-basis modes
("numerical-paper", "analytic-perturbative", "auto"), from numpy and scipy alone.

It reuses the transcriptions of make_reference.py beside it: the measurement-basis objective
(one nuisance per measurement and systematic, constrained through C+, with its log scale), the
order-eps^2 analytic profile with its grid-and-golden-section minimum and interval-end search,
and the Bartlett terms.

1. Generation context: the measurement-basis fit of the observed values (scipy L-BFGS-B from the
   closed form), each uncertain systematic's unbiased variance estimate at that point, and the
   covariance the toys are drawn from, stat + sum_s sigma2_s D_s C_s D_s.
2. Two fixed toy vectors refitted as a toy is: Y1 inside the validity radius (measurement-basis
   fit with a brentq interval, and the analytic profile), Y2 outside it (the analytic minimum
   leaves the radius, so only the measurement-basis values apply). For each: q, q_star, sigma,
   sigma_star with q = 2 max(f_min - sum_s f_s, 0) (the analytic q is 2 max(L_min, 0)).
3. 400 toys drawn with numpy around the context of 1 and refitted with the analytic profile
   (every draw lies inside the radius here): the mean of the analytic q.

Run from any directory (numpy 1.24, scipy 1.10):
    /usr/bin/python3 tests/data/measurement_combine/calibration_modes_reference.py
"""

import os
import sys

import numpy as np
from scipy.stats import chi2 as chi2_dist

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_reference as mr  # noqa: E402

CI = 0.68
Y1 = [10.6, 9.8, 10.1]
Y2 = [8.0, 12.0, 10.0]


def mu_box(p):
    # Every toy keeps the observed specification's box.
    w = max(np.ptp(p.y), p.sigma_total, 1.0)
    return p.y.min() - 50 * w, p.y.max() + 50 * w


def paper_state(p, x):
    th, tau = [], []
    for k, s in enumerate(p.s):
        i = 1 + k * (p.n + 1)
        th.append(s["aux"] + s["Pi"] @ (x[i:i + p.n] - s["aux"]))
        tau.append(np.exp(x[i + p.n]))
    return th, tau


def context(p):
    fg, npar = mr.measurement_basis(p)
    fit, _ = mr.gvm_fit(p, fg, npar, CI)
    th, tau = paper_state(p, fit.x)
    s2 = mr.bartlett(p, th, tau, p.n - 1, 1.0, 0.0)["sigma2_unbiased"]
    cov = p.V + sum(v * np.outer(s["m"], s["m"]) * s["C"] for v, s in zip(s2, p.s))
    return fit.x[0], s2, cov


def paper_toy(y):
    p = mr.Prep(dict(mr.T, y=y))
    fg, npar = mr.measurement_basis(p)
    fit, ends = mr.gvm_fit(p, fg, npar, CI)
    q = 2 * max(fit.fun - p.floor(), 0)
    sigma = (ends[1] - ends[0]) / 2
    th, tau = paper_state(p, fit.x)
    b = mr.bartlett(p, th, tau, p.n - 1, sigma, q)
    return dict(q=q, q_star=b["q_star"], sigma=sigma, sigma_star=b["sigma_star"])


def analytic_toy(y, box):
    p = mr.Prep(dict(mr.T, y=y))
    lo, hi = box
    pt = mr.analytic_minimum(p, lo, hi)
    cond = mr.validity(p, pt["thetas"])
    if max(cond) >= 1:
        return dict(outside_validity_radius=cond)
    target = pt["value"] + chi2_dist.ppf(CI, 1) / 2
    step = max(p.sigma_total, 1e-3)
    ends = [mr.analytic_bound(p, pt["mu"], d, step, target, lo, hi) for d in (-1.0, 1.0)]
    q = 2 * max(pt["value"], 0)
    sigma = (ends[1] - ends[0]) / 2
    b = mr.bartlett(p, pt["thetas"], pt["taus"], p.n - 1, sigma, q)
    return dict(q=q, q_star=b["q_star"], sigma=sigma, sigma_star=b["sigma_star"])


def main(n_toys=400, seed=42):
    p = mr.Prep(mr.T)
    box = mu_box(p)
    mu_hat, s2, cov = context(p)
    mr.show("context, measurement basis", mu_hat=mu_hat, sigma2_unbiased=s2, covariance=cov.tolist())
    mr.show("Y1 measurement basis", **paper_toy(Y1))
    mr.show("Y1 analytic", **analytic_toy(Y1, box))
    mr.show("Y2 measurement basis", **paper_toy(Y2))
    mr.show("Y2 analytic", **analytic_toy(Y2, box))
    rng = np.random.default_rng(seed)
    qs = np.array([analytic_toy(y, box)["q"] for y in rng.multivariate_normal(np.full(p.n, mu_hat), cov, n_toys)])
    print(f"analytic toys: mean q {qs.mean():.3f} (sd {qs.std(ddof=1):.3f}, "
          f"sem {qs.std(ddof=1) / np.sqrt(n_toys):.3f}) over {n_toys} toys, df {p.n - 1}")


if __name__ == "__main__":
    main()
