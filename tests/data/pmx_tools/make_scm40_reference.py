"""The data set SCM-40 and the FOCEI minima of the covariate models the search compares on it, by
an independent numpy/scipy Laplace evaluation, for tests/python/test_pmx_tools.py and
tests/cpp/workflows/pharmacometrics/scm_test.cpp.

    /usr/bin/python3 tests/data/pmx_tools/make_scm40_reference.py   (from the repository root; ~10 min)

SCM-40 draws no random numbers: subjects i = 0..39 with WT = 40 + 2i, AGE = 20 + 1.5 ((13 i) mod 40),
z(a, k, m) = Phi^-1(((a k mod m) + 0.5) / m), eta = (0.15 z(7, i, 40), 0.2 z(11, i, 40), 0.25 z(3, i, 40)),
CL = 2 (WT/79)^0.75 e^eta0, V = 20 e^eta1, Ka = e^eta2, an oral dose of 100 at t = 0, times 0.5, 1, 2,
3, 4, 6, 8, 12 and y = C (1 + 0.1 z(37, 8 i + j, 320)).

Each model (power effects centred on the median, proportional error with its sigma estimated, a
full Omega) is fitted by minimising -2 ln L, L the product over subjects of the Laplace
approximation of the marginal likelihood: the mode of each subject's objective by Newton's
method, its eta-Hessian by central differences, the minimum over (ln CL, ln V, ln Ka, the
coefficients, Omega's Cholesky factor, ln sigma) by BFGS: the base model from the generator's
values, every larger model from the minimum of the model it extends with its new coefficient at
0 (where the two objectives are equal). The file
records the objective as the estimator reports it, -2 ln L - 3 N ln(2 pi) (N subjects, three
random effects), which shifts every model by the same constant. Writes scm40_reference.json
beside this script."""

import json
import math
import os
import pathlib
from multiprocessing import Pool

# One thread a process: the fits run side by side.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.optimize import minimize  # noqa: E402
from scipy.special import ndtri  # noqa: E402

TIMES = [0.5, 1.0, 2.0, 3.0, 4.0, 6.0, 8.0, 12.0]
LN2PI = math.log(2.0 * math.pi)
PARAMS = ["CL", "V", "Ka"]


def z(a, k, m):
    return float(ndtri((((a * k) % m) + 0.5) / m))


def scm40():
    t, y, idx, wt, age = [], [], [], [], []
    for i in range(40):
        w = 40.0 + 2.0 * i
        a = 20.0 + 1.5 * ((13 * i) % 40)
        e = (0.15 * z(7, i, 40), 0.2 * z(11, i, 40), 0.25 * z(3, i, 40))
        cl = 2.0 * (w / 79.0) ** 0.75 * math.exp(e[0])
        v = 20.0 * math.exp(e[1])
        ka = math.exp(e[2])
        ke = cl / v
        for j, tt in enumerate(TIMES):
            c = 100.0 * ka / (v * (ka - ke)) * (math.exp(-ke * tt) - math.exp(-ka * tt))
            t.append(tt)
            y.append(c * (1.0 + 0.1 * z(37, 8 * i + j, 320)))
            idx.append(i)
            wt.append(w)
            age.append(a)
    return t, y, idx, wt, age


T, Y_LIST, IDX, WT_OBS, AGE_OBS = scm40()
Y = np.array(Y_LIST).reshape(40, 8)
TT = np.array(TIMES)
COV = {"WT": np.array(WT_OBS[::8]), "AGE": np.array(AGE_OBS[::8])}
REF = {k: float(np.median(v)) for k, v in COV.items()}


def typical(theta, effects):
    p = np.tile(np.asarray(theta[:3], float), (40, 1))
    for k, (cov, par) in enumerate(effects):
        p[:, par] *= np.maximum(np.abs(COV[cov] / REF[cov]), 1e-10) ** theta[3 + k]
    return p


def subject_objective(eta, p, sigma, omega_inv):
    """Each subject's -ln p(y | eta) - ln p(eta) without the constants (one row per subject)."""
    cl, v, ka = (p[:, k:k + 1] * np.exp(eta[:, k:k + 1]) for k in range(3))
    ke = cl / v
    c = np.maximum(100.0 * ka / (v * (ka - ke)) * (np.exp(-ke * TT) - np.exp(-ka * TT)), 1e-30)
    w = (sigma * c) ** 2
    return np.sum(0.5 * (Y - c) ** 2 / w + 0.5 * np.log(w), axis=1) + 0.5 * np.einsum("ij,jk,ik->i", eta, omega_inv,
                                                                                   eta)


def derivatives(fun, eta, h):
    n = eta.shape[0]
    g, hess, f0 = np.zeros((n, 3)), np.zeros((n, 3, 3)), fun(eta)
    e = np.eye(3) * h
    for k in range(3):
        fp, fm = fun(eta + e[k]), fun(eta - e[k])
        g[:, k] = (fp - fm) / (2 * h)
        hess[:, k, k] = (fp - 2 * f0 + fm) / h ** 2
        for m in range(k):
            v = (fun(eta + e[k] + e[m]) - fun(eta + e[k] - e[m]) - fun(eta - e[k] + e[m]) +
                 fun(eta - e[k] - e[m])) / (4 * h * h)
            hess[:, k, m] = hess[:, m, k] = v
    return f0, g, hess


class Model:
    def __init__(self, effects):
        self.effects = effects

    def unpack(self, x):
        nc = len(self.effects)
        theta = np.concatenate([np.exp(x[:3]), x[3:3 + nc]])
        chol, at = np.zeros((3, 3)), 3 + nc
        for i in range(3):
            for j in range(i + 1):
                chol[i, j] = math.exp(x[at]) if i == j else x[at]
                at += 1
        return theta, chol @ chol.T, math.exp(x[at])

    def ofv(self, x):
        theta, omega, sigma = self.unpack(x)
        p, omega_inv = typical(theta, self.effects), np.linalg.inv(omega)

        def fun(e):
            return subject_objective(e, p, sigma, omega_inv)

        # Every evaluation searches the modes from 0, so that the objective has no history.
        eta = np.zeros((40, 3))
        for _ in range(50):
            f0, g, hess = derivatives(fun, eta, 1e-5)
            # Newton on the Hessian raised to positive definite where it is not (far from the
            # mode), so that every step goes downhill.
            lowest = np.linalg.eigvalsh(hess)[:, 0]
            hess = hess + np.maximum(1e-3 - lowest, 0.0)[:, None, None] * np.eye(3)
            step = np.linalg.solve(hess, g[..., None])[..., 0]
            t = np.ones(40)
            for _ in range(30):
                cand = eta - t[:, None] * step
                fc = fun(cand)
                worse = ~(fc <= f0)
                if not worse.any():
                    break
                t[worse] *= 0.5
            eta = np.where((fc <= f0)[:, None], cand, eta)
            if np.max(np.abs(step)) < 1e-9:
                break
        f0, _, hess = derivatives(fun, eta, 1e-4)
        ld_h = np.linalg.slogdet(hess)[1]
        ld_o = np.linalg.slogdet(omega)[1]
        # -2 ln L: 8 ln(2 pi) + ln det Omega + 2 f + ln det H per subject.
        return float(np.sum(8 * LN2PI + ld_o + 2 * f0 + ld_h))


def fit(names, start=None):
    """The minimum of one model from `start` (x of a model it contains, the new coefficients 0:
    the same objective), else from the generator's values."""
    effects = [(n.split("_on_")[0], PARAMS.index(n.split("_on_")[1])) for n in names]
    model = Model(effects)
    if start is None:
        x0 = np.concatenate([np.log([2.0, 20.0, 1.0]), [math.log(0.15), 0.0, math.log(0.2), 0.0, 0.0, math.log(0.25)],
                             [math.log(0.1)]])
    else:
        x0 = np.array(start["x"])
    x0 = np.concatenate([x0[:3 + len(start["effects"]) if start else 3],
                         [0.0] * (len(effects) - (len(start["effects"]) if start else 0)),
                         x0[3 + (len(start["effects"]) if start else 0):]])

    def objective(x):
        v = model.ofv(x)
        return v if math.isfinite(v) else 1e10

    r = minimize(objective, x0, method="BFGS", options={"gtol": 1e-4, "eps": 1e-5, "maxiter": 300})
    # A restart from the end point, with fresh curvature.
    r2 = minimize(objective, r.x, method="BFGS", options={"gtol": 1e-5, "eps": 1e-5, "maxiter": 300})
    best = r2 if r2.fun < r.fun else r
    return {"effects": names, "ofv": model.ofv(best.x) - 40 * 3 * LN2PI,
            "coefficients": [float(v) for v in best.x[3:3 + len(effects)]], "x": [float(v) for v in best.x]}


def fit_from(args):
    return fit(*args)


def search_fits(map_fn=map):
    """The base model, the six one-covariate models and the five that add one to WT on CL."""
    candidates = [c + "_on_" + p for c in ["WT", "AGE"] for p in PARAMS]
    base = fit([])
    singles = list(map_fn(fit_from, [([c], base) for c in candidates]))
    pairs = list(map_fn(fit_from, [(["WT_on_CL", c], singles[0]) for c in candidates[1:]]))
    return [base] + singles + pairs


def main():
    with Pool(6) as pool:
        fits = search_fits(pool.map)
    base, wt_cl = fits[0], fits[1]
    search = {"base_ofv": base["ofv"], "final_ofv": wt_cl["ofv"], "coefficient": wt_cl["coefficients"][0]}
    for f in fits:
        del f["x"]
    out = {"data": {"times": T, "y": Y_LIST, "subject_idx": IDX, "WT": WT_OBS, "AGE": AGE_OBS},
           "reference": {"fits": fits, "search": search}}
    path = pathlib.Path(__file__).with_name("scm40_reference.json")
    path.write_text(json.dumps(out, indent=1) + "\n")
    print(json.dumps(out["reference"], indent=1))


if __name__ == "__main__":
    main()
