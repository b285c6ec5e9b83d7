#!/usr/bin/env python3
"""Writes the reference data of the advertising and variance-reduction tests.

Data sets come from R (MASS::anorexia, MASS::birthwt); the exponential delay fit from R's
survival::survreg on interval-censored lags; regressions from statsmodels OLS, moments from
scipy.stats.betabinom, adstock from scipy.signal.lfilter. Run from any directory:
    /usr/bin/python3 tests/data/ads/make_reference.py
References: R 4.2.2 (r-cran-mass, r-cran-survival), statsmodels 0.13.5, scipy 1.10.1.
"""

import csv
import json
import os
import subprocess

import numpy as np
import scipy
import scipy.signal
import scipy.stats
import statsmodels
import statsmodels.api as sm

HERE = os.path.dirname(os.path.abspath(__file__))

R_SCRIPT = r"""
suppressMessages({library(MASS); library(survival)})
write.csv(anorexia[, c("Treat", "Prewt", "Postwt")], file.path(out, "anorexia.csv"), row.names = FALSE)
write.csv(birthwt[, c("smoke", "bwt", "age", "lwt", "ptl")], file.path(out, "birthwt.csv"), row.names = FALSE)
# A lower bound of 0 is left censoring (NA) on the log scale.
lag <- data.frame(l = c(NA, 1, 3, 7), u = c(1, 3, 7, 14), w = c(50, 30, 15, 5))
fit <- survreg(Surv(l, u, type = "interval2") ~ 1, data = lag, weights = w, dist = "exponential")
b <- unname(coef(fit)[1]); se_b <- sqrt(vcov(fit)[1, 1])
cat(sprintf("%.17g %.17g %s\n", exp(-b), exp(-b) * se_b, R.version.string))
"""


def read_csv(name):
    with open(os.path.join(HERE, name), newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def adjusted(y_c, x_c, y_v, x_v):
    """statsmodels OLS of the pooled outcome on a constant and the covariates."""
    y = np.concatenate([y_c, y_v])
    x = np.vstack([x_c, x_v])
    fit = sm.OLS(y, sm.add_constant(x)).fit()
    theta = fit.params[1:]
    xbar = x.mean(axis=0)
    adj_c = y_c.mean() - theta @ (x_c.mean(axis=0) - xbar)
    adj_v = y_v.mean() - theta @ (x_v.mean(axis=0) - xbar)
    orig = y_c.var(ddof=1) / len(y_c) + y_v.var(ddof=1) / len(y_v)
    sv = np.linalg.svd(x - xbar, compute_uv=False)
    return {
        "theta": theta.tolist(),
        "r_squared": float(fit.rsquared),
        "mean_control": float(y_c.mean()),
        "mean_variant": float(y_v.mean()),
        "adjusted_mean_control": float(adj_c),
        "adjusted_mean_variant": float(adj_v),
        "effect": float(adj_v - adj_c),
        "original_variance": float(orig),
        "adjusted_variance": float((1 - fit.rsquared) * orig),
        "condition_number": float(sv.max() / sv.min()),
        "rho": float(np.corrcoef(y, x[:, 0])[0, 1]) if x.shape[1] == 1 else None,
    }


def main():
    out = subprocess.run(["Rscript", "-e", f'out <- "{HERE}"' + R_SCRIPT], check=True, capture_output=True,
                         text=True).stdout.split()
    ref = {"versions": {"R": " ".join(out[2:]), "statsmodels": statsmodels.__version__, "scipy": scipy.__version__}}
    ref["delay_survreg"] = {"buckets": [[1, 50], [3, 30], [7, 15], [14, 5]], "lambda": float(out[0]),
                            "lambda_se": float(out[1])}

    an = read_csv("anorexia.csv")
    pick = lambda rows, key, col: np.array([float(r[col]) for r in rows if r[key[0]] == key[1]])  # noqa: E731
    yc, xc = pick(an, ("Treat", "Cont"), "Postwt"), pick(an, ("Treat", "Cont"), "Prewt")
    yv, xv = pick(an, ("Treat", "FT"), "Postwt"), pick(an, ("Treat", "FT"), "Prewt")
    ref["cuped_anorexia"] = adjusted(yc, xc[:, None], yv, xv[:, None])

    bw = read_csv("birthwt.csv")
    cols = ["age", "lwt", "ptl"]
    arm = lambda s: (np.array([float(r["bwt"]) for r in bw if r["smoke"] == s]),  # noqa: E731
                     np.array([[float(r[c]) for c in cols] for r in bw if r["smoke"] == s]))
    (yc, xc), (yv, xv) = arm("0"), arm("1")
    ref["cure_birthwt"] = adjusted(yc, xc, yv, xv)

    # lwt twice: rank 1, so the ridge solve with λ = max(σmax², 1)·1e-8 in closed form.
    x = np.concatenate([xc[:, 1], xv[:, 1]])
    y = np.concatenate([yc, yv])
    xcn, ycn = x - x.mean(), y - y.mean()
    s, c = xcn @ xcn, xcn @ ycn
    lam = max(2 * s, 1.0) * 1e-8
    coef = c / (2 * s + lam)
    shift = lambda xa: 2 * coef * (xa.mean() - x.mean())  # noqa: E731
    ref["cure_birthwt_lwt_twice"] = {"ridge_lambda": lam, "coefficient": coef,
                                     "effect": float((yv.mean() - shift(xv[:, 1])) - (yc.mean() - shift(xc[:, 1])))}

    a, b = 3.571428571428573, 14.285714285714292
    ref["betabinom"] = {"alpha": a, "beta": b, "var50": float(scipy.stats.betabinom(50, a, b).var()),
                        "mean50": float(scipy.stats.betabinom(50, a, b).mean())}

    rng = np.random.default_rng(20261218)
    spend = rng.gamma(2.0, 50.0, size=200)
    ref["adstock"] = {"decay": 0.73, "spend": spend.tolist(),
                      "lfilter": scipy.signal.lfilter([1.0], [1.0, -0.73], spend).tolist()}

    with open(os.path.join(HERE, "reference.json"), "w", encoding="utf-8") as f:
        json.dump(ref, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
