"""CUPED and CURE adjustment of large experiments against statsmodels OLS, in the same run.

1. ads_cuped_adjust with 10^6 units per arm and one covariate, next to statsmodels
   OLS(y, add_constant(x)).fit() on the pooled 2·10^6 units; target >= 10x.
2. ads_cure_adjust with 10^6 units per arm and 10 covariates, next to the same OLS with the
   10 covariates; target >= 4x.

Inputs are float64 arrays; the peer's pooled design is built before its clock starts, ours are
timed from the call (argument conversion and the result dictionary included). Both are the best
of several calls; each line also prints how far the slopes agree, and the ratio of the same call
in fresh processes, on one thread (set_threads(1)) and on the default pool.
"""

import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

try:
    import statsmodels.api as sm
except ImportError:  # pragma: no cover
    sm = None


def arms(n, p, rng):
    beta = rng.normal(size=p)
    xc = rng.normal(size=(n, p))
    xv = rng.normal(size=(n, p)) + 0.05
    yc = xc @ beta + rng.normal(size=n)
    yv = xv @ beta + 0.1 + rng.normal(size=n)
    return yc, xc, yv, xv


def data():
    """The two experiments' arms, drawn in order from one seed: (CUPED arms, CURE arms)."""
    rng = np.random.default_rng(7)
    cuped = arms(1_000_000, 1, rng)
    return cuped, arms(1_000_000, 10, rng)


def cuped_call():
    yc, xc, yv, xv = data()[0]
    xc1, xv1 = xc[:, 0].copy(), xv[:, 0].copy()
    return lambda: c.ads_cuped_adjust(yc, xc1, yv, xv1)


def cure_call():
    yc, xc, yv, xv = data()[1]
    return lambda: c.ads_cure_adjust(yc, xc, yv, xv)


# The user's calls, timed in fresh processes on one thread and on the default pool.
CASES = {"cuped": cuped_call, "cure": cure_call}


def row(what, ours, peer, target, agree):
    ratio = peer / ours
    verdict = "ok" if ratio >= target else "BELOW TARGET"
    print(f"{what:28} ours {ours * 1e3:9.1f} ms  statsmodels {peer * 1e3:9.1f} ms  ratio {ratio:6.1f}x  "
          f"target >= {target:g}x  {verdict}  (max slope diff {agree:.1e})")
    return ratio >= target


def main():
    if sm is None:
        print("ads_bench: skipped (python3-statsmodels not installed)")
        return 0
    ok = True
    (yc, xc, yv, xv), cure_arms = data()
    xc1, xv1 = xc[:, 0].copy(), xv[:, 0].copy()
    design = sm.add_constant(np.concatenate([xc1, xv1]))
    y = np.concatenate([yc, yv])
    ours = best_of(lambda: c.ads_cuped_adjust(yc, xc1, yv, xv1), repeat=5)
    peer = best_of(lambda: sm.OLS(y, design).fit(), repeat=3)
    diff = abs(c.ads_cuped_adjust(yc, xc1, yv, xv1)["theta"] - sm.OLS(y, design).fit().params[1])
    ok &= row("CUPED, 2x10^6 units", ours, peer, 10.0, diff)
    print("  " + describe_user_call(user_call_ratios(__file__, "cuped", peer)))

    yc, xc, yv, xv = cure_arms
    design = sm.add_constant(np.vstack([xc, xv]))
    y = np.concatenate([yc, yv])
    ours = best_of(lambda: c.ads_cure_adjust(yc, xc, yv, xv), repeat=3)
    peer = best_of(lambda: sm.OLS(y, design).fit(), repeat=3)
    diff = np.max(np.abs(np.array(c.ads_cure_adjust(yc, xc, yv, xv)["theta"]) - sm.OLS(y, design).fit().params[1:]))
    ok &= row("CURE, 2x10^6 units, p = 10", ours, peer, 4.0, diff)
    print("  " + describe_user_call(user_call_ratios(__file__, "cure", peer)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
