"""fit_batch of many data sets of the two-bin HistFactory model, 1 thread against 16.

The model is the two-bin example (signal 12, 11 with a normfactor; background 50, 52 with
an uncorrelated shapesys of 3, 7). 2000 observation vectors are drawn once from Poisson
distributions around the background-plus-signal expectation. Each talvoris run is a fresh
process (the pool size is fixed once per process) timing `fit_batch(model, datasets=...)`:
full fits with Hessian and covariance; the best of at least 3 calls and 0.5 s.

The peer is the loop a user would write otherwise: scipy.optimize.minimize (L-BFGS-B with
the analytic gradient) over a numpy NLL of the same likelihood, one data set after another
(minimum only, no Hessian).

The 1- and 16-thread runs alternate in 3 rounds, each followed by a pair of runs of the pool's
reference kernel (bench/pool_bench.cpp), so that a drift of the machine's speed falls on both
sides of a round. Printed: wall time per run of the round with the median ratio, that ratio as
the 16-thread speed-up (target >= 10) with all three, the reference kernel's speed-up of the
same rounds and the share of it reached (target >= 95 %), the machine's capacity for the same
work (16 concurrent single-thread runs, summed in units of one run alone), the share of CPU
time the hypervisor took from this virtual machine during the 16-thread runs (steal), the load
average, and the user-call ratios: scipy / talvoris on 1 thread (a fresh process after
set_threads(1)) and on the default pool (a fresh process that sizes nothing).
"""

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.optimize import minimize
from scipy.special import gammaln

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

from timing import describe_scaling, reference_pair  # noqa: E402

N_SETS = 2000
with open(os.path.join(ROOT, "tests", "data", "two_bin_workspace.json"), encoding="utf-8") as f:
    WS = json.load(f)
_SIGNAL, _BACKGROUND = WS["channels"][0]["samples"]
SIG = np.array(_SIGNAL["data"])
BKG = np.array(_BACKGROUND["data"])
UNC = np.array(_BACKGROUND["modifiers"][0]["data"])
TAU = (BKG / UNC) ** 2


def datasets():
    rng = np.random.default_rng(20240601)
    return rng.poisson(SIG + BKG, size=(N_SETS, 2)).astype(float).tolist()


CHILD = """
import json, sys, time
sys.path.insert(0, {bench!r})
import talvoris._core as c
from timing import cpu_counters, steal_share
threads = int(sys.argv[1])
if threads:  # 0: the default pool
    assert c.set_threads(threads)
ws, sets = json.load(open(sys.argv[2]))
m = c.from_pyhf(json.dumps(ws))
c.fit_batch(m, datasets=sets[:50])  # warm the pool
best = float("inf")
out = None
before = cpu_counters()
start, runs = time.perf_counter(), 0
while runs < 3 or time.perf_counter() - start < 0.5:  # at least 3 runs and 0.5 s
    out = None  # the previous run's results are released outside the timed call
    t = time.perf_counter()
    out = c.fit_batch(m, datasets=sets)
    best = min(best, time.perf_counter() - t)
    runs += 1
steal = steal_share(before, cpu_counters())
print(best, sum(r.converged for r in out), out[0].parameters[0], steal)
"""


def _child(threads, path):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    code = CHILD.format(bench=os.path.join(ROOT, "bench"))
    return subprocess.Popen([sys.executable, "-c", code, str(threads), path], stdout=subprocess.PIPE, text=True,
                            env=env)


def _result(proc):
    out = proc.communicate()[0].split()
    assert proc.returncode == 0
    return float(out[0]), int(out[1]), float(out[2]), float(out[3])


def run_talvoris(threads, path):
    return _result(_child(threads, path))


def machine_capacity(path, t1, n=16):
    """Sum of t1 / t over n single-thread runs at once: n on an idle machine with n cores."""
    procs = [_child(1, path) for _ in range(n)]
    return sum(t1 / _result(p)[0] for p in procs)


def scipy_fit(obs):
    obs = np.asarray(obs)
    const = gammaln(obs + 1).sum() + gammaln(TAU + 1).sum()

    def f(p):
        mu, g = p[0], p[1:]
        nu = SIG * mu + BKG * g
        lam = TAU * g
        val = np.sum(nu - obs * np.log(nu)) + np.sum(lam - TAU * np.log(lam)) + const
        d_nu = 1.0 - obs / nu
        grad = np.concatenate(([np.dot(d_nu, SIG)], d_nu * BKG + TAU - TAU / g))
        return val, grad

    return minimize(f, np.ones(3), jac=True, method="L-BFGS-B", bounds=[(0, 10), (1e-10, 10), (1e-10, 10)])


def main():
    sets = datasets()
    load_before = os.getloadavg()[0]
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump([WS, sets], f)
        f.flush()
        # Alternating 1- and 16-thread runs in 3 rounds, each with a pair of the reference
        # kernel: a drift of the machine's speed falls on both sides of a round; the round of
        # median ratio is reported.
        pairs, refs = [], []
        for _ in range(3):
            pairs.append((run_talvoris(1, f.name), run_talvoris(16, f.name)))
            refs.append(reference_pair(ROOT))
        ratios = [a[0] / b[0] for a, b in pairs]
        (t1, conv1, mu1, _), (t16, conv16, mu16, steal16) = sorted(pairs, key=lambda p: p[0][0] / p[1][0])[1]
        t_default, _, mu_default, _ = run_talvoris(0, f.name)
        cap = machine_capacity(f.name, t1)
    assert mu1 == mu16 == mu_default
    t = time.perf_counter()
    fits = [scipy_fit(d) for d in sets]
    t_scipy = time.perf_counter() - t
    print(f"fit_batch of {N_SETS} two-bin data sets (full fits with Hessian); "
          f"load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
    print(f"  talvoris  1 thread : {t1 * 1e3:9.1f} ms  ({conv1} converged)")
    print(f"  talvoris 16 threads: {t16 * 1e3:9.1f} ms  ({conv16} converged)")
    print(f"  scipy L-BFGS-B loop: {t_scipy * 1e3:9.1f} ms  ({sum(f.success for f in fits)} converged, minimum only)")
    print(f"  speed-up 16 vs 1 thread: {t1 / t16:6.1f}x (target >= 10; median of the pairs "
          f"{', '.join(f'{r:.1f}' for r in ratios)})")
    print(f"  machine capacity:        {cap:6.1f}x (16 concurrent single-thread runs)")
    print(f"  hypervisor steal:        {steal16 * 100:6.1f}% of the CPU time during the 16-thread runs")
    print(f"  {describe_scaling(ratios, refs)}")
    print(f"  scipy / talvoris(16):    {t_scipy / t16:6.1f}x")
    print(f"  user call, scipy / talvoris: {t_scipy / t1:6.1f}x on 1 thread, {t_scipy / t_default:6.1f}x on the "
          f"default pool ({t_default * 1e3:.1f} ms)")
    mu_diff = max(abs(f.x[0] - r) for f, r in zip(fits[:1], [mu1]))
    print(f"  first data set: |mu_scipy - mu_talvoris| = {mu_diff:.2e}")


if __name__ == "__main__":
    main()
