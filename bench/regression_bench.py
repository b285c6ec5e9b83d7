"""Regression fits against peer tools.

1. fit of a logistic model, n = 100 000 rows, p = 20 columns plus the intercept (full fit with
   Hessian and uncertainties), next to statsmodels Logit.fit() and R's glm.fit (binomial) on the
   same data, in the same run; target >= 10x both. A peer that is not installed is reported as
   such (bench/setup_peers.sh installs R; statsmodels is Debian's python3-statsmodels).
2. The combined value-and-gradient pass of the logistic model: a minimisation without Hessian
   (MaximumLikelihoodEstimator.fit_minimum) at p = 64 (matrix-vector path) and at p = 32 (scalar
   path), n = 20 000, as nanoseconds per row-column per gradient evaluation (time / gradient
   evaluations / (n * p)).
3. fit_batch of 512 logistic models (n = 2000, p = 10), 16 threads against 1 (each in a fresh
   process: the pool size is fixed once per process); target >= 10x.

Data: standard-normal design with a fixed seed, responses drawn from the logistic model with
coefficients 0.3 * (-1)^j / sqrt(p). Times are the best of several runs. Part 1 also prints the
user's call (the model built from the numpy arrays, then the fit: both peers' times include their
set-up) in fresh processes, on one thread (set_threads(1)) and on the default pool.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from timing import (best_of, cpu_counters, describe_reference, describe_user_call, reference_scaling,  # noqa: E402
                    serve_user_call, steal_share, user_call_ratios)


def logistic_data(n, p, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p))
    beta = 0.3 * np.array([(-1) ** j for j in range(p)]) / np.sqrt(p)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(0.2 + x @ beta)))).astype(np.uint8)
    return x, y


def peer_statsmodels(x, y):
    try:
        import statsmodels.api as sm
    except ImportError:
        return None, None
    xc = sm.add_constant(x)
    res = None

    def run():
        nonlocal res
        res = sm.Logit(y, xc).fit(disp=0)

    return best_of(run, 3), res.params


R_CODE = """
d <- as.matrix(read.csv(commandArgs(TRUE)[1], header = FALSE))
y <- d[, 1]; x <- cbind(1, d[, -1])
best <- Inf
for (k in 1:3) { t <- system.time(f <- glm.fit(x, y, family = binomial()))[["elapsed"]]; best <- min(best, t) }
cat(best, f$coefficients, "\\n")
"""


def peer_r(x, y):
    if shutil.which("Rscript") is None:
        return None, None
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "d.csv")
        np.savetxt(data, np.column_stack([y, x]), delimiter=",", fmt="%.17g")
        script = os.path.join(tmp, "glm.R")
        with open(script, "w") as f:
            f.write(R_CODE)
        out = subprocess.run(["Rscript", script, data], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), np.array([float(v) for v in out[1:]])


def fit_case():
    # Both peers' times include building their model: the user's call builds ours from the numpy arrays.
    x, y = logistic_data(100_000, 20, 1)
    return lambda: c.fit(c.LogisticRegressionModel(x, bytes(y)))


def whole_fit():
    n, p = 100_000, 20
    x, y = logistic_data(n, p, 1)
    m = c.LogisticRegressionModel(x.tolist(), bytes(y))
    res = None

    def run():
        nonlocal res
        res = c.fit(m)

    ours = best_of(run, 3)
    print(f"1. logistic fit n={n} p={p}: talvoris {ours * 1e3:.1f} ms ({res.n_iter} iterations)")
    for name, (t, params) in (("statsmodels Logit.fit", peer_statsmodels(x, y)), ("R glm.fit", peer_r(x, y))):
        if t is None:
            print(f"   {name}: not installed")
            continue
        diff = np.max(np.abs(np.array(res.parameters) - params))
        print(f"   {name}: {t * 1e3:.1f} ms, ratio {t / ours:.1f}x (target >= 10), max |coef diff| {diff:.2e}")
        print(f"     {describe_user_call(user_call_ratios(__file__, 'fit', t), 'user call (construction + fit)')}")


def per_entry():
    n = 20_000
    for p, path in ((64, "matrix-vector"), (32, "scalar")):
        x, y = logistic_data(n, p, 2)
        m = c.LogisticRegressionModel(x.tolist(), bytes(y))
        mle = c.MaximumLikelihoodEstimator()
        res = None

        def run():
            nonlocal res
            res = mle.fit_minimum(m)

        t = best_of(run, 3)
        evals = max(res.n_gev, 1)
        print(f"2. p={p} ({path} path): {t * 1e9 / evals / (n * p):.3f} ns per row-column "
              f"({evals} gradient evaluations, {t * 1e3:.1f} ms)")


CHILD = """
import sys, time
import numpy as np
sys.path.insert(0, {bench!r})
import talvoris._core as c
from regression_bench import logistic_data
assert c.set_threads(int(sys.argv[1]))
models = []
for k in range(512):
    x, y = logistic_data(2000, 10, 100 + k)
    models.append(c.LogisticRegressionModel(x.tolist(), bytes(y)))
c.fit_batch(models[:32])
best, cpu = float("inf"), 0.0
for _ in range(3):
    t, u = time.perf_counter(), time.process_time()
    out = c.fit_batch(models)
    t, u = time.perf_counter() - t, time.process_time() - u
    if t < best:
        best, cpu = t, u
print(best, sum(r.converged for r in out), cpu)
"""


def batch():
    code = CHILD.format(bench=os.path.join(ROOT, "bench"))
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    times, cpu = {}, {}
    before = cpu_counters()
    for threads in (1, 16):
        out = subprocess.run([sys.executable, "-c", code, str(threads)], capture_output=True, text=True, env=env,
                             check=True).stdout.split()
        times[threads], cpu[threads] = float(out[0]), float(out[2])
        print(f"3. fit_batch 512 logistic models, {threads:>2} threads: {times[threads] * 1e3:.1f} ms "
              f"(process CPU {cpu[threads] * 1e3:.1f} ms; {out[1]} converged)")
    steal = steal_share(before, cpu_counters())
    print(f"   speed-up {times[1] / times[16]:.1f}x (target >= 10); CPU time 16 vs 1 thread "
          f"{cpu[16] / cpu[1]:.2f}x (work added by the threads); hypervisor steal {steal:.0%}")
    print(f"   {describe_reference(reference_scaling(ROOT))}")


if __name__ == "__main__":
    if serve_user_call({"fit": fit_case}):
        sys.exit(0)
    start = time.perf_counter()
    whole_fit()
    per_entry()
    batch()
    print(f"total {time.perf_counter() - start:.1f} s")
