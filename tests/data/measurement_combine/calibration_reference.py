"""Reference for the toy calibration of fixture T (three measurements, systematics s1 with
error_on_error 0.3 and s2 with 0.2), written with numpy and scipy only.

Toys are drawn as the calibration prescribes: the gamma-variance model is fitted to the observed
values (scipy L-BFGS-B on the objective with the 1/(4 eps^2) gamma term), each uncertain
systematic's variance scale is replaced by its unbiased estimate (1 + 2 eps^2 (theta' C+ theta +
tr(P C+))) / (1 + 2 k eps^2), P the systematic's block of the inverse information with mu
profiled, and toys are mu_hat + N(0, stat + sum_s sigma2_s D_s C_s D_s). Each toy is refitted
and q = 2 max(f_min - sum_s f_s, 0) with f_s the smallest value of systematic s's penalty.

Run: python3 calibration_reference.py  ->  mean q 2.09 (sd 2.13, sem 0.106) over 400 toys, df 2
(numpy default_rng(42); seeds 0 to 4 give 2.07 to 2.23).
"""

import numpy as np
from scipy.optimize import minimize

Y = np.array([10.2, 9.6, 10.9])
STAT = np.array([[.25, .05, 0], [.05, .16, 0], [0, 0, .36]])
SYST = [(np.array([.3, .2, .4]), np.array([[1, .5, .2], [.5, 1, .3], [.2, .3, 1]]), 0.3),
        (np.array([.1, .25, .15]), np.eye(3), 0.2)]


def blocks():
    out = []
    for m, corr, eps in SYST:
        lam, vec = np.linalg.eigh(corr)
        keep = lam > 1e-10
        f = vec[:, keep] * np.sqrt(lam[keep])
        out.append((m, corr, f, eps))
    return out


B = blocks()
P = np.linalg.inv(STAT)
N = len(Y)
FLOOR = sum((f.shape[1] / 2 + 1 / (4 * e * e)) * (1 - np.log1p(2 * f.shape[1] * e * e)) for _, _, f, e in B)


def fit(y):
    def fg(x):
        r = y - x[0]
        i, terms = 1, []
        for m, _, f, e in B:
            k = f.shape[1]
            th = x[i:i + k]
            r = r - (m[:, None] * f) @ th
            terms.append((i, k, m[:, None] * f, e, th, x[i + k]))
            i += k + 1
        w = P @ r
        val, g = 0.5 * r @ w, np.zeros_like(x)
        g[0] = -w.sum()
        for i, k, L, e, th, lam in terms:
            v, q = np.exp(lam), th @ th
            val += q / (2 * v) + 1 / (4 * e * e * v) + (k / 2 + 1 / (4 * e * e)) * lam
            g[i:i + k] = -(L.T @ w) + th / v
            g[i + k] = k / 2 + 1 / (4 * e * e) - q / (2 * v) - 1 / (4 * e * e * v)
        return val, g

    npar = 1 + sum(f.shape[1] + 1 for _, _, f, _ in B)
    V = STAT + sum(np.outer(m, m) * c for m, c, _, _ in B)
    w = np.linalg.inv(V).sum(0)
    x0 = np.zeros(npar)
    x0[0] = w @ y / w.sum()
    bounds = [(x0[0] - 1e3, x0[0] + 1e3)] + [(-50, 50)] * (npar - 1)
    return minimize(fg, x0, jac=True, method="L-BFGS-B", bounds=bounds,
                    options={"maxiter": 5000, "gtol": 1e-9, "ftol": 1e-15})


def unbiased_sigma2(x):
    d = N * len(B)
    J = np.zeros((d + 1, d + 1))
    J[0, 0] = P.sum()
    thetas, taus, i = [], [], 1
    for m, _, f, _ in B:
        k = f.shape[1]
        thetas.append(f @ x[i:i + k])
        taus.append(np.exp(x[i + k]))
        i += k + 1
    for a, (ma, ca, _, _) in enumerate(B):
        ra = 1 + a * N
        for b, (mb, *_) in enumerate(B):
            J[ra:ra + N, 1 + b * N:1 + (b + 1) * N] = (ma[:, None] * P) * mb[None, :]
        J[ra:ra + N, ra:ra + N] += np.linalg.pinv(ca) / taus[a]
        J[ra:ra + N, 0] = J[0, ra:ra + N] = ma * P.sum(1)
    jp = np.linalg.pinv(J)
    out = []
    for a, (_, c, f, e) in enumerate(B):
        cp = np.linalg.pinv(c)
        blk = jp[1 + a * N:1 + (a + 1) * N, 1 + a * N:1 + (a + 1) * N]
        out.append((1 + 2 * e * e * (thetas[a] @ cp @ thetas[a] + np.trace(blk @ cp))) / (1 + 2 * f.shape[1] * e * e))
    return out


def main(n_toys=400, seed=42):
    ref = fit(Y)
    s2 = unbiased_sigma2(ref.x)
    cov = STAT + sum(s * np.outer(m, m) * c for s, (m, c, _, _) in zip(s2, B))
    rng = np.random.default_rng(seed)
    qs = np.array([2 * max(fit(y).fun - FLOOR, 0) for y in rng.multivariate_normal(np.full(N, ref.x[0]), cov, n_toys)])
    print(f"mu_hat {ref.x[0]:.6f}, sigma2 estimates {np.round(s2, 6)}")
    print(f"mean q {qs.mean():.2f} (sd {qs.std(ddof=1):.2f}, sem {qs.std(ddof=1) / np.sqrt(n_toys):.3f}) over "
          f"{n_toys} toys, df {N - 1}")


if __name__ == "__main__":
    main()
