"""Reference values of tests/python/test_population_saem.py and tests/cpp/population/saem_test.cpp.

1. The bootstrap interval of ten replicate values (numpy.quantile, scipy.stats.norm).
2. The exact maximum-likelihood theta and Omega SDs of the generated data (100 subjects, the
   generator of the Python test) at the fixed proportional sigma 0.1: the marginal likelihood by
   adaptive Gauss-Hermite quadrature (5 nodes per random effect, centred and scaled at each
   subject's posterior mode), maximised over log theta and the Cholesky factor of Omega.
3. nlme (R with r-cran-nlme) on the same data with varPower(fixed = 1), when Rscript is found.

  /usr/bin/python3 tests/data/population/make_saem_reference.py   (a few minutes)
"""

import itertools
import os
import shutil
import subprocess
import tempfile

import numpy as np
from scipy import optimize, stats

TIMES = np.array([0.5, 1, 2, 4, 6, 8, 12, 24.0])


def generated(n_subjects=100, seed=7):
    """The generator of tests/python/test_population_saem.py."""
    rng = np.random.default_rng(seed)
    sd = np.array([0.3, 0.25, 0.4])
    corr = np.eye(3)
    corr[0, 1] = corr[1, 0] = 0.4
    chol = np.linalg.cholesky(np.outer(sd, sd) * corr)
    t, y, idx = [], [], []
    for s in range(n_subjects):
        cl, v, ka = np.array([2.0, 20.0, 1.2]) * np.exp(chol @ rng.standard_normal(3))
        k = cl / v
        conc = 100 * ka / (v * (ka - k)) * (np.exp(-k * TIMES) - np.exp(-ka * TIMES))
        t += TIMES.tolist()
        y += (conc * (1 + 0.1 * rng.standard_normal(TIMES.size))).tolist()
        idx += [s] * TIMES.size
    return t, y, idx, [100.0] * n_subjects


def interval_reference():
    v = np.array([1.0, 1.2, 0.9, 1.5, 1.1, 1.3, 0.8, 1.4, 1.05, 1.25])
    print("percentile", np.quantile(v, [0.05, 0.95]).tolist())
    z0 = stats.norm.ppf((np.sum(v < 1.0) + 0.5 * np.sum(v == 1.0)) / v.size)
    lo, hi = stats.norm.ppf(0.05), stats.norm.ppf(0.95)
    levels = stats.norm.cdf([2 * z0 + lo, 2 * z0 + hi])
    print("z0", repr(z0), "bias-corrected", np.quantile(v, levels).tolist())


def marginal_ml(t, y, idx, sigma=0.1, nodes=5):
    y = np.asarray(y).reshape(-1, TIMES.size)  # subjects in order, 8 samples each
    n = y.shape[0]
    x, w = np.polynomial.hermite.hermgauss(nodes)
    grid = np.array(list(itertools.product(x, repeat=3)))  # (K, 3)
    log_w = np.log(np.array([np.prod(c) for c in itertools.product(w, repeat=3)])) + np.sum(grid**2, axis=1)

    def pred(theta, eta):  # eta (..., 3) -> (..., 8)
        cl, v, ka = (theta[k] * np.exp(eta[..., k]) for k in range(3))
        k = cl / v
        tt = TIMES
        return 100 * (ka / (v * (ka - k)))[..., None] * (np.exp(-k[..., None] * tt) - np.exp(-ka[..., None] * tt))

    def log_joint(theta, omega_inv, log_det, eta, ys):  # per subject (and node)
        p = np.maximum(pred(theta, eta), 1e-30)
        sd = sigma * p
        ll = -0.5 * np.sum(((ys - p) / sd) ** 2 + 2 * np.log(sd) + np.log(2 * np.pi), axis=-1)
        q = np.einsum("...i,ij,...j->...", eta, omega_inv, eta)
        return ll - 0.5 * q - 0.5 * log_det - 1.5 * np.log(2 * np.pi)

    warm = {"eta": np.zeros((n, 3))}

    def modes(theta, omega_inv, log_det):
        eta = warm["eta"].copy()
        h = 1e-4
        eye = np.eye(3) * h
        f = lambda e: -log_joint(theta, omega_inv, log_det, e, y)  # noqa: E731
        for _ in range(50):
            f0 = f(eta)
            g = np.stack([(f(eta + eye[i]) - f(eta - eye[i])) / (2 * h) for i in range(3)], axis=1)
            hess = np.empty((n, 3, 3))
            for i in range(3):
                for j in range(3):
                    hess[:, i, j] = (f(eta + eye[i] + eye[j]) - f(eta + eye[i] - eye[j]) - f(eta - eye[i] + eye[j])
                                     + f(eta - eye[i] - eye[j])) / (4 * h * h)
            # Damped where the Hessian is not positive definite (far from the mode).
            if not np.all(np.isfinite(hess)):
                raise np.linalg.LinAlgError("non-finite Hessian")
            shift = np.maximum(0.0, 1e-3 - np.linalg.eigvalsh(hess)[:, 0])
            step = np.linalg.solve(hess + shift[:, None, None] * np.eye(3), g[..., None])[..., 0]
            scale = np.ones(n)
            for _ in range(20):
                trial = eta - scale[:, None] * step
                worse = ~(f(trial) <= f0)
                if not worse.any():
                    break
                scale[worse] *= 0.5
            eta = eta - scale[:, None] * step
            if np.max(np.abs(g)) < 1e-7:
                break
        warm["eta"] = eta
        return eta, hess

    def nll(params):
        try:
            with np.errstate(all="ignore"):
                v = nll_at(params)
        except np.linalg.LinAlgError:
            v = np.nan
        if not np.isfinite(v):
            warm["eta"] = np.zeros((n, 3))
            return 1e300
        return v

    def nll_at(params):
        theta = np.exp(params[:3])
        low = np.zeros((3, 3))
        low[np.tril_indices(3)] = params[3:]
        low[np.diag_indices(3)] = np.exp(np.diag(low))
        omega = low @ low.T
        omega_inv = np.linalg.inv(omega)
        log_det = np.linalg.slogdet(omega)[1]
        mode, hess = modes(theta, omega_inv, log_det)
        c = np.linalg.cholesky(np.linalg.inv(hess))  # (n, 3, 3)
        eta = mode[:, None, :] + np.sqrt(2.0) * np.einsum("nij,kj->nki", c, grid)
        lj = log_joint(theta, omega_inv, log_det, eta, y[:, None, :])  # (n, K)
        log_int = 1.5 * np.log(2.0) + np.log(np.abs(np.linalg.det(c)))[:, None] + log_w[None, :] + lj
        m = log_int.max(axis=1, keepdims=True)
        return -float(np.sum(m[:, 0] + np.log(np.sum(np.exp(log_int - m), axis=1))))

    start = np.array([np.log(2.0), np.log(20.0), np.log(1.2), np.log(0.3), 0.0, np.log(0.25), 0.0, 0.0, np.log(0.4)])
    res = optimize.minimize(nll, start, method="Nelder-Mead",
                            options={"maxiter": 20000, "maxfev": 20000, "xatol": 1e-7, "fatol": 1e-9})
    res = optimize.minimize(nll, res.x, method="BFGS", options={"gtol": 1e-6})
    low = np.zeros((3, 3))
    low[np.tril_indices(3)] = res.x[3:]
    low[np.diag_indices(3)] = np.exp(np.diag(low))
    print("exact ML theta", np.exp(res.x[:3]).tolist(), "omega SDs", np.sqrt(np.diag(low @ low.T)).tolist(),
          "-2 log L", 2 * res.fun)


NLME_R = r"""
suppressMessages(library(nlme))
d <- read.csv(commandArgs(trailingOnly = TRUE)[1])
d$Subject <- factor(d$id)
fit <- nlme(conc ~ SSfol(dose, time, lKe, lKa, lCl), data = d, fixed = lKe + lKa + lCl ~ 1,
            random = pdSymm(lKe + lKa + lCl ~ 1), groups = ~Subject, start = c(log(0.1), 0, log(2)),
            weights = varPower(fixed = 1))
fe <- fixef(fit)
cat(exp(fe[["lCl"]]), exp(fe[["lCl"]] - fe[["lKe"]]), exp(fe[["lKa"]]), fit$sigma, "\n")
"""


def nlme_reference(t, y, idx):
    if shutil.which("Rscript") is None:
        print("no Rscript: nlme skipped")
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "gen.csv")
        with open(path, "w") as f:
            f.write("id,time,conc,dose\n")
            for ti, yi, si in zip(t, y, idx):
                f.write(f"{si},{ti!r},{yi!r},100\n")
        script = os.path.join(tmp, "fit.R")
        with open(script, "w") as f:
            f.write(NLME_R)
        out = subprocess.run(["Rscript", script, path], capture_output=True, text=True, check=True)
    print("nlme theta and sigma", out.stdout.split())


def main():
    interval_reference()
    t, y, idx, _ = generated()
    nlme_reference(t, y, idx)
    marginal_ml(t, y, idx)


if __name__ == "__main__":
    main()
