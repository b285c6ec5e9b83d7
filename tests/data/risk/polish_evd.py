"""Polishes the evd optima of evd_reference.json by Newton steps (finite-difference derivatives)
on the same likelihoods, written here in numpy, and prints the reference values of the tests: the
optima on the (mu, log_sigma, xi) and (log_sigma, xi) scales, the nll, the inverse-Hessian
standard errors, the 100-year return level, the 0.99 excess quantile and the profile interval of
the GEV shape (scipy brentq where the profiled nll crosses its minimum + 3.841 / 2).

    python3 polish_evd.py
"""

import json
import math
import os

import numpy as np
from scipy import optimize

HERE = os.path.dirname(os.path.abspath(__file__))
ref = json.load(open(os.path.join(HERE, "evd_reference.json"), encoding="utf-8"))


def gev_nll(p, x):
    mu, ls, xi = p
    s = math.exp(ls)
    t = 1 + xi * (x - mu) / s
    if np.any(t <= 0):
        return np.inf
    return len(x) * ls + np.sum(t ** (-1 / xi) + (1 + 1 / xi) * np.log(t))


def gpd_nll(p, y):
    ls, xi = p
    t = 1 + xi * y / math.exp(ls)
    if np.any(t <= 0):
        return np.inf
    return len(y) * ls + (1 + 1 / xi) * np.sum(np.log(t))


def hessian(f, p, h=1e-5):
    p = np.asarray(p, float)
    n = len(p)
    H = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            ei = np.eye(n)[i] * h
            ej = np.eye(n)[j] * h
            H[i, j] = (f(p + ei + ej) - f(p + ei - ej) - f(p - ei + ej) + f(p - ei - ej)) / (4 * h * h)
    return H


def gradient(f, p, h=1e-7):
    p = np.asarray(p, float)
    return np.array([(f(p + h * e) - f(p - h * e)) / (2 * h) for e in np.eye(len(p))])


def newton(f, p, steps=8):
    p = np.asarray(p, float)
    for _ in range(steps):
        p = p - np.linalg.solve(hessian(f, p), gradient(f, p))
    return p


x = np.array(ref["portpirie"])
g = ref["gev"]
p = newton(lambda q: gev_nll(q, x), [g["loc"], math.log(g["scale"]), g["shape"]])
se = np.sqrt(np.diag(np.linalg.inv(hessian(lambda q: gev_nll(q, x), p))))
mu, s, xi = p[0], math.exp(p[1]), p[2]
yp = -math.log(0.99)
print("gev", p.tolist(), gev_nll(p, x), se.tolist(), mu + s / xi * (yp ** -xi - 1))

y = np.array(ref["lossalae_excess"])
q = ref["gpd"]
p = newton(lambda r: gpd_nll(r, y), [math.log(q["scale"]), q["shape"]])
print("gpd", p.tolist(), gpd_nll(p, y), math.exp(p[0]) / p[1] * (0.01 ** -p[1] - 1))

# Profile interval of the GEV shape: nll profiled over (mu, log_sigma) crosses min + 3.841 / 2.
best = gev_nll(newton(lambda q: gev_nll(q, x), [g["loc"], math.log(g["scale"]), g["shape"]]), x)


def profile(xi_fixed):
    r = optimize.minimize(lambda q: gev_nll([q[0], q[1], xi_fixed], x), [g["loc"], math.log(g["scale"])],
                          method="Nelder-Mead", options={"xatol": 1e-12, "fatol": 1e-14, "maxiter": 20000})
    return r.fun - best - 3.841 / 2


print("xi profile", optimize.brentq(profile, -0.6, -0.05), optimize.brentq(profile, -0.05, 0.6))
