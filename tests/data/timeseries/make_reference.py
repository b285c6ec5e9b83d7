"""Reference values of the time-series tests, from statsmodels and scipy.

    /usr/bin/python3 tests/data/timeseries/make_reference.py   (from the repository root)

Writes tests/data/timeseries/reference.json. Sources:
- Kalman filter and smoother on Nile: statsmodels KalmanSmoother with initialize_known and
  steady-state detection off (tolerance 0); the forecast from its last filtered state.
- EM target: the maximum-likelihood Q and R of the same model (statsmodels log-likelihood
  maximised with scipy).
- Volatility: the documented log-likelihoods re-implemented in numpy and maximised with scipy
  (L-BFGS-B, then Nelder-Mead); stochastic volatility through the statsmodels state-space
  AR(1)-plus-noise model (observation variance pi^2/2, stationary start).
"""

import json
import math
import pathlib

import numpy as np
from scipy.optimize import minimize
from statsmodels.tsa.statespace.kalman_smoother import KalmanSmoother

HERE = pathlib.Path(__file__).resolve().parent
LN2PI = 1.8378770664093453


def load(name):
    return np.array([float(v) for v in (HERE / name).read_text().split()])


def local_level(y, q, r, m0=1120.0, p0=1e7):
    ks = KalmanSmoother(k_endog=1, k_states=1)
    ks.bind(np.asarray(y, dtype=float).reshape(1, -1))
    ks["design"] = np.array([[1.0]])
    ks["transition"] = np.array([[1.0]])
    ks["selection"] = np.array([[1.0]])
    ks["state_cov"] = np.array([[q]])
    ks["obs_cov"] = np.array([[r]])
    ks.initialize_known(np.array([m0]), np.array([[p0]]))
    ks.tolerance = 0
    return ks


def ar1_noise_llf(x, mu, phi, sigma):
    ks = KalmanSmoother(k_endog=1, k_states=1)
    ks.bind((x - mu).reshape(1, -1))
    ks["design"] = np.array([[1.0]])
    ks["transition"] = np.array([[phi]])
    ks["selection"] = np.array([[1.0]])
    ks["state_cov"] = np.array([[sigma * sigma]])
    ks["obs_cov"] = np.array([[math.pi ** 2 / 2]])
    ks.initialize_known(np.array([0.0]), np.array([[sigma * sigma / (1 - phi * phi)]]))
    ks.tolerance = 0
    return ks.loglike()


def garch_loglik(y, mu, omega, alpha, gamma, beta):
    e = y - mu
    d = 1.0 - (gamma * 0.5 + alpha + beta)
    if not (omega > 0 and d > 1e-12):
        raise ValueError("outside the stationary region")
    h = omega / d
    ll = 0.0
    for t in range(len(y)):
        ll += -0.5 * (e[t] ** 2 / h + math.log(h) + LN2PI)
        h = omega + alpha * e[t] ** 2 + (gamma * e[t] ** 2 if e[t] < 0 else 0.0) + beta * h
    return ll


def egarch_loglik(y, mu, omega, alpha, gamma, beta):
    e = y - mu
    g = min(max(omega / (1 - beta), -50.0), 50.0)
    ll = 0.0
    c = 0.7978845608028654
    for t in range(len(y)):
        h = max(math.exp(g), 1e-30)
        ll += -0.5 * (g + LN2PI + e[t] ** 2 / h)
        z = e[t] / math.sqrt(h)
        g = min(max(beta * g + omega + gamma * z + alpha * (abs(z) - c), -50.0), 50.0)
    return ll


def maximise(f, x0, bounds):
    def nll(x):
        if not all(lo <= v <= hi for v, (lo, hi) in zip(x, bounds)):
            return 1e30
        try:
            return -f(x)
        except (ValueError, ZeroDivisionError):  # outside the region where the likelihood exists
            return 1e30

    r = minimize(nll, x0, method="L-BFGS-B", bounds=bounds)
    r = minimize(nll, r.x, method="Nelder-Mead", options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 40000,
                                                             "maxfev": 40000})
    return list(map(float, r.x)), float(-r.fun)


def main():
    nile = load("nile.txt")
    ref = {}

    ks = local_level(nile, 1469.1, 15099.0)
    res = ks.smooth()
    ref["nile_llf"] = float(res.llf_obs.sum())
    m_last, p_last = res.filtered_state[0, -1], res.filtered_state_cov[0, 0, -1]
    means, covs, lower, upper = [], [], [], []
    x, p = m_last, p_last
    z = 1.959963984540054
    for _ in range(3):
        p = p + 1469.1
        s = p + 15099.0
        means.append(float(x))
        covs.append(float(s))
        lower.append(float(x - z * math.sqrt(s)))
        upper.append(float(x + z * math.sqrt(s)))
    ref["nile_forecast"] = {"obs_means": means, "obs_covs": covs, "obs_lower": lower, "obs_upper": upper}

    gappy = nile.copy()
    gappy[20:40] = np.nan
    gappy[60:80] = np.nan
    res = local_level(gappy, 1469.1, 15099.0).smooth()
    ref["nile_missing"] = {"llf": float(res.llf_obs.sum()), "smoothed_mean_30": float(res.smoothed_state[0, 30]),
                           "smoothed_var_30": float(res.smoothed_state_cov[0, 0, 30])}

    def nile_llf(v):
        return local_level(nile, math.exp(v[0]), math.exp(v[1])).loglike()

    r = minimize(lambda v: -nile_llf(v), [math.log(1000.0), math.log(10000.0)], method="Nelder-Mead",
                 options={"xatol": 1e-12, "fatol": 1e-12, "maxiter": 20000})
    ref["nile_mle"] = {"q": math.exp(r.x[0]), "r": math.exp(r.x[1]), "llf": float(-r.fun)}

    dem = load("dem2gbp.txt")
    inf = float("inf")
    params, ll = maximise(lambda v: garch_loglik(dem, v[0], v[1], v[2], 0.0, v[3]),
                          [dem.mean(), 0.1 * dem.var(), 0.05, 0.9],
                          [(-inf, inf), (1e-12, inf), (0, 0.999999), (0, 0.999999)])
    ref["garch11"] = {"params": params, "log_likelihood": ll}
    params, ll = maximise(lambda v: garch_loglik(dem, *v), [dem.mean(), 0.1 * dem.var(), 0.03, 0.05, 0.9],
                          [(-inf, inf), (1e-12, inf), (0, 0.999999), (0, 0.999999), (0, 0.999999)])
    ref["gjr_garch11"] = {"params": params, "log_likelihood": ll}
    params, ll = maximise(lambda v: egarch_loglik(dem, *v),
                          [dem.mean(), 0.05 * math.log(dem.var()), 0.1, -0.05, 0.95],
                          [(-inf, inf)] * 4 + [(-0.999999, 0.999999)])
    ref["egarch11"] = {"params": params, "log_likelihood": ll}

    x = np.log(dem ** 2 + 1e-12 * dem.var()) + 1.2703628454614782  # log_eps relative to the variance
    params, ll = maximise(lambda v: ar1_noise_llf(x, *v), [x.mean(), 0.9, 0.2],
                          [(-inf, inf), (-0.999999, 0.999999), (1e-6, inf)])
    ref["sv_logchi2"] = {"params": params, "log_likelihood": ll}

    (HERE / "reference.json").write_text(json.dumps(ref, indent=2) + "\n")


if __name__ == "__main__":
    main()
