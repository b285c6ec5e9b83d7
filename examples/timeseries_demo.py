"""Time series: the Nile flow (R's datasets::Nile) through the local-level model, filtered and
smoothed, with a three-year forecast; then GARCH(1,1) on the DEM/GBP daily returns bundled with the
tests (fGarch's dem2gbp)."""

import os

from talvoris import _core

data = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "timeseries")


def series(name):
    with open(os.path.join(data, name), encoding="utf-8") as f:
        return [float(v) for v in f.read().split()]


nile = series("nile.txt")
ys = [[v] for v in nile]
# Local level: state noise 1469.1, observation noise 15099 (the maximum-likelihood values).
model = _core.KalmanModel([[1.0]], [[1469.1]], [[1.0]], [[15099.0]], [1120.0], [[1e7]])
filt = _core.kalman_filter(model, ys)
smooth = _core.kalman_smooth(model, ys)
print(f"Nile, {len(nile)} years, local-level model: log-likelihood {filt['log_likelihood']:.6f}")
print("  year  flow   filtered  smoothed")
for t in (0, 27, 28, 29, 99):
    print(f"  {1871 + t}  {nile[t]:5.0f}  {filt['filtered_means'][t][0]:8.1f}  {smooth['smoothed_means'][t][0]:8.1f}")
fc = _core.kalman_forecast(model, ys, steps=3, alpha=0.05)
for h, (mean, lo, hi) in enumerate(zip(fc["obs_means"], fc["obs_lower"], fc["obs_upper"]), 1):
    print(f"  forecast {1970 + h}: {mean[0]:.1f}  95% interval [{lo[0]:.1f}, {hi[0]:.1f}]")

em = _core.kalman_em(_core.KalmanModel([[1.0]], [[1000.0]], [[1.0]], [[10000.0]], [1120.0], [[1e7]]), ys,
                     max_iter=5000, tol=1e-12)
print(f"EM from q=1000, r=10000: q={em['q'][0][0]:.1f} r={em['r'][0][0]:.1f} after {em['n_iter']} iterations, "
      f"log-likelihood {em['loglik_trace'][-1]:.6f}")

dem = series("dem2gbp.txt")
fit = _core.garch11_fit(dem)
p = fit["params"]
print(f"GARCH(1,1) on {len(dem)} DEM/GBP returns: log-likelihood {fit['log_likelihood']:.6f}, "
      f"converged: {fit['converged']}")
print(f"  mu={p['mu']:.6f} omega={p['omega']:.6f} alpha={p['alpha']:.6f} beta={p['beta']:.6f} "
      f"({fit['n_fev']} evaluations)")
