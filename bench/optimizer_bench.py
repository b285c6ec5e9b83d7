"""Optimizer speed against scipy.optimize.minimize(method="L-BFGS-B", jac=True).

Runs the C++ benchmark binary (build/bench/optimizer_bench) for the 1000-dimensional
Rosenbrock function and the 500-dimensional ill-conditioned quadratic, then the same
problems, start points and history length (10) through scipy with vectorised numpy
objectives, and prints wall time, evaluation counts, final values and the ratio. The
stopping rules differ (talvoris: gradient 2-norm below 1e-10 or absolute cost change below
1e-11; scipy: gtol 1e-7 on the projected-gradient max-norm, ftol 1e-12 relative), chosen
so that both end at comparable values with comparable evaluation counts.
"""

import json
import os
import subprocess
import sys
import time

import numpy as np
from scipy.optimize import minimize, rosen, rosen_der

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
BINARY = os.path.join(BUILD_DIR, "bench", "optimizer_bench")


def rosen_fg(x):
    return rosen(x), rosen_der(x)


def make_quadratic(n):
    lam = 10.0 ** (6.0 * np.arange(n) / (n - 1))

    def fg(x):
        d = x - 1.0
        return 0.5 * np.dot(lam * d, d), lam * d

    return fg


def rosen_start(n):
    x0 = np.ones(n)
    x0[::2] = -1.2
    return x0


PROBLEMS = {
    "BM_Rosenbrock1000": ("Rosenbrock n=1000", rosen_fg, rosen_start(1000)),
    "BM_IllQuadratic500": ("ill-conditioned quadratic n=500", make_quadratic(500), np.zeros(500)),
}


def run_scipy(fg, x0, repeats):
    best = float("inf")
    res = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        res = minimize(fg, x0, jac=True, method="L-BFGS-B",
                       options=dict(maxcor=10, gtol=1e-7, ftol=1e-12, maxiter=100000, maxfun=1000000))
        best = min(best, time.perf_counter() - t0)
    return best, res


def run_cpp():
    if not os.path.exists(BINARY):
        sys.exit(f"missing {BINARY}: build the project first (make build)")
    out = subprocess.run([BINARY, "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def main():
    cpp = run_cpp()
    header = (f"{'problem':34s} {'talvoris ms':>11s} {'fev':>6s} {'iter':>6s} {'f':>10s} "
              f"{'scipy ms':>9s} {'fev':>6s} {'iter':>6s} {'f':>10s} {'speed-up':>9s}")
    print(header)
    for name, (label, fg, x0) in PROBLEMS.items():
        b = cpp[name]
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6, "s": 1e3}[b["time_unit"]]
        ours_ms = b["real_time"] * scale
        sp_s, res = run_scipy(fg, x0, repeats=5)
        sp_ms = sp_s * 1e3
        print(f"{label:34s} {ours_ms:11.3f} {int(b['n_fev']):6d} {int(b['n_iter']):6d} {b['fval']:10.2e} "
              f"{sp_ms:9.3f} {res.nfev:6d} {res.nit:6d} {res.fun:10.2e} {sp_ms / ours_ms:8.1f}x")
        print(f"{'':34s} allocations per run: {int(b['allocs_per_run'])}, "
              f"per-evaluation time: talvoris {1e3 * ours_ms / b['n_fev']:.2f} us, "
              f"scipy {1e3 * sp_ms / res.nfev:.2f} us")
    # The minimiser has no Python call of its own on these objectives: users reach it through
    # `fit`, whose user-call figures the model benchmarks print.
    print("user call: none here (the minimiser is reached from Python through fit; see the model benchmarks)")


if __name__ == "__main__":
    main()
