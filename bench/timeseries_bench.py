"""Time-series fits and the Kalman filter against R's fGarch and tseries and statsmodels, in the same run.

1. garch11_fit on 10^4 simulated GARCH(1,1) returns, next to fGarch::garchFit(~garch(1,1)) and
   tseries::garch (which fits no mean; it is given the demeaned series); targets >= 30x fGarch and
   >= 2x tseries.
2. sv_logchi2_fit on 10^5 simulated stochastic-volatility returns, next to statsmodels
   SARIMAX(order=(1,0,0), trend="c", measurement_error=True) on the same log-squared series with the
   measurement variance fixed at pi^2/2 (the same quasi-likelihood and optimum); target >= 20x.
3. kalman_filter on a 10^5-step local-level series, next to statsmodels KalmanFilter.filter()
   storing every array; target >= 3x, our conversion to nested lists included.

Peers: python3-statsmodels, r-cran-fgarch and r-cran-tseries, installed here when missing (as root,
or through sudo). Times are the best of three; R times are taken inside R (system.time), so R's
start-up and the reading of the series are not counted. Each line also prints how far the
estimates agree, and the user's call on the numpy series (the filter on the (n, 1) array) in fresh
processes, on one thread (set_threads(1)) and on the default pool.
"""

import math
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

PEERS = ("python3-statsmodels", "r-cran-fgarch", "r-cran-tseries")


def setup_peers():
    """Installs the missing peer packages (apt-get); a failure only leaves those peers out."""
    missing = []
    for pkg in PEERS:
        q = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg], capture_output=True, text=True)
        if "install ok installed" not in q.stdout:
            missing.append(pkg)
    if not missing:
        return
    cmd = ["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing]
    if os.geteuid() != 0:
        cmd = ["sudo", "-n", *cmd]
    print("installing peers:", " ".join(missing))
    subprocess.run(cmd, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"}, check=False)


def simulate_garch(n, seed=1):
    rng = np.random.default_rng(seed)
    mu, omega, alpha, beta = 0.05, 0.02, 0.08, 0.9
    h = omega / (1 - alpha - beta)
    y = np.empty(n)
    for t in range(n):
        e = math.sqrt(h) * rng.standard_normal()
        y[t] = mu + e
        h = omega + alpha * e * e + beta * h
    return y


def simulate_sv(n, seed=2):
    rng = np.random.default_rng(seed)
    mu, phi, sigma = -1.0, 0.95, 0.25
    a = rng.standard_normal() * sigma / math.sqrt(1 - phi * phi)
    y = np.empty(n)
    for t in range(n):
        y[t] = math.exp((mu + a) / 2) * rng.standard_normal()
        a = phi * a + sigma * rng.standard_normal()
    return y


R_GARCH = """
suppressMessages({library(fGarch); library(tseries)})
x <- scan(commandArgs(TRUE)[1], quiet = TRUE)
bf <- Inf; bt <- Inf
# tseries takes about 10 ms, the resolution of system.time: it is timed over 20 calls.
for (k in 1:3) {
  bf <- min(bf, system.time(f <- garchFit(~ garch(1, 1), data = x, trace = FALSE))[["elapsed"]])
  bt <- min(bt, system.time(for (j in 1:20) g <- garch(x - mean(x), order = c(1, 1), trace = FALSE))[["elapsed"]] / 20)
}
cat(bf, bt, coef(f), coef(g), "\\n")
"""


def ratio_line(what, ours, peer, target, case):
    ratio = peer / ours
    verdict = "meets" if ratio >= target else "misses"
    print(f"  {what}: ours {ours * 1e3:.2f} ms, peer {peer * 1e3:.2f} ms -> {ratio:.1f}x (target >= {target}x, {verdict})")
    print("    " + describe_user_call(user_call_ratios(__file__, case, peer)))


def filter_series():
    rng = np.random.default_rng(3)
    level = np.cumsum(rng.normal(scale=math.sqrt(1469.1), size=100_000)) + 1120.0
    return level + rng.normal(scale=math.sqrt(15099.0), size=level.size)


def local_level():
    return c.KalmanModel([[1.0]], [[1469.1]], [[1.0]], [[15099.0]], [1120.0], [[1e7]])


# The user's calls on the numpy series the user holds, timed in fresh processes on one thread and
# on the default pool.
CASES = {
    "garch": lambda: (lambda y: lambda: c.garch11_fit(y))(simulate_garch(10_000)),
    "sv": lambda: (lambda y: lambda: c.sv_logchi2_fit(y))(simulate_sv(100_000)),
    "filter": lambda: (lambda y: lambda: c.kalman_filter(local_level(), y.reshape(-1, 1)))(filter_series()),
}


def bench_garch():
    print("garch11_fit, 10^4 simulated GARCH(1,1) returns")
    y = simulate_garch(10_000)
    ys = y.tolist()
    ours = best_of(lambda: c.garch11_fit(ys), repeat=3)
    fit = c.garch11_fit(ys)
    p = fit["params"]
    print(f"  ours: mu={p['mu']:.5f} omega={p['omega']:.5f} alpha={p['alpha']:.5f} beta={p['beta']:.5f} "
          f"({fit['n_fev']} evaluations)")
    if shutil.which("Rscript") is None:
        print("  R not installed: no fGarch/tseries comparison")
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "y.txt")
        np.savetxt(path, y, fmt="%.17g")
        script = os.path.join(tmp, "garch.R")
        with open(script, "w", encoding="utf-8") as f:
            f.write(R_GARCH)
        out = subprocess.run(["Rscript", script, path], capture_output=True, text=True)
    if out.returncode != 0:
        print("  fGarch/tseries not available:", out.stderr.strip().splitlines()[-1:] or "")
        return
    v = [float(t) for t in out.stdout.split()]
    t_fgarch, t_tseries, fg, ts = v[0], v[1], v[2:6], v[6:9]
    print(f"  fGarch: mu={fg[0]:.5f} omega={fg[1]:.5f} alpha={fg[2]:.5f} beta={fg[3]:.5f}; "
          f"tseries: omega={ts[0]:.5f} alpha={ts[1]:.5f} beta={ts[2]:.5f}")
    ratio_line("vs fGarch::garchFit", ours, t_fgarch, 30, "garch")
    ratio_line("vs tseries::garch", ours, t_tseries, 2, "garch")


def bench_sv():
    print("sv_logchi2_fit, 10^5 simulated stochastic-volatility returns")
    y = simulate_sv(100_000)
    ys = y.tolist()
    ours = best_of(lambda: c.sv_logchi2_fit(ys), repeat=3)
    fit = c.sv_logchi2_fit(ys)
    p = fit["params"]
    print(f"  ours: mu={p['mu']:.5f} phi={p['phi']:.5f} sigma={p['sigma']:.5f} loglik={fit['log_likelihood']:.4f}")
    try:
        from statsmodels.tsa.statespace.sarimax import SARIMAX
    except ImportError:
        print("  statsmodels not installed: no comparison")
        return
    x = np.log(y * y + 1e-12) + 1.2703628454614782
    state = {}

    def peer():
        model = SARIMAX(x, order=(1, 0, 0), trend="c", measurement_error=True)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with model.fix_params({"var.measurement_error": math.pi ** 2 / 2}):
                state["res"] = model.fit(disp=False)

    t_peer = best_of(peer, repeat=3)
    res = state["res"]
    params = dict(zip(res.model.param_names, res.params))
    phi = params["ar.L1"]
    mu = params["intercept"] / (1 - phi)
    print(f"  statsmodels: mu={mu:.5f} phi={phi:.5f} sigma={math.sqrt(params['sigma2']):.5f} "
          f"loglik={res.llf:.4f}")
    ratio_line("vs statsmodels SARIMAX", ours, t_peer, 20, "sv")


def bench_filter():
    print("kalman_filter, 10^5-step local-level series")
    y = filter_series()
    rows = [[v] for v in y.tolist()]
    model = local_level()
    ours = best_of(lambda: c.kalman_filter(model, rows), repeat=3)
    ll = c.kalman_filter(model, rows)["log_likelihood"]
    try:
        from statsmodels.tsa.statespace.kalman_filter import KalmanFilter
    except ImportError:
        print("  statsmodels not installed: no comparison")
        return
    kf = KalmanFilter(k_endog=1, k_states=1)
    kf.bind(y.reshape(-1, 1).copy())
    kf["design"], kf["transition"], kf["selection"] = np.ones((1, 1)), np.ones((1, 1)), np.ones((1, 1))
    kf["state_cov"], kf["obs_cov"] = np.array([[1469.1]]), np.array([[15099.0]])
    kf.initialize_known(np.array([1120.0]), np.array([[1e7]]))
    kf.tolerance = 0
    state = {}

    def peer():
        state["res"] = kf.filter()

    t_peer = best_of(peer, repeat=3)
    ref = float(state["res"].llf_obs.sum())
    print(f"  log-likelihood ours {ll:.6f}, statsmodels {ref:.6f} (relative difference {abs(ll - ref) / abs(ref):.1e})")
    ratio_line("vs statsmodels KalmanFilter.filter()", ours, t_peer, 3, "filter")


def main():
    setup_peers()
    bench_garch()
    bench_sv()
    bench_filter()


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
