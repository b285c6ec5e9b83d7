"""Risk analytics against R's evd, scipy and a numpy transcription, in the same run.

1. GEV fit (construction + fit with Hessian and uncertainties) of 10^5 block maxima, next to
   evd::fgev and scipy.stats.genextreme.fit; targets >= 5x fgev and >= 10x genextreme.
2. GPD fit of 10^5 excesses, next to evd::fpot (threshold 0) and scipy.stats.genpareto.fit
   (floc = 0); target >= 10x both.
3. fault_tree_mc on a 20-component tree (two-out-of-four style ANDs under an OR), next to the
   numpy transcription of the scenario streams (tests/data/risk/fault_tree_streams.py, one
   thread): scenarios per second on 16 threads >= 50x the transcription's, and the speed-up
   from 1 to 16 threads >= 12x. Pool sizes are fixed per process, so each size runs in a fresh
   interpreter.

Peers: R with r-cran-evd and python3-scipy (bench/risk_bench_setup.sh installs them); a missing
peer is reported as such. R times are taken inside R (best of three), so its start-up and the
CSV reading are not counted; ours are the best of several calls from Python. Each peer line is
followed by the user's call (the model built from the numpy array, then the fit; the scenarios of
the fault tree's call timed from Python) in fresh processes, on one thread (set_threads(1)) and on
the default pool.
"""

import json
import os
import subprocess
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_ROOT = os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python")
sys.path.insert(0, PACKAGE_ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "data", "risk"))

import talvoris._core as c  # noqa: E402
import timing  # noqa: E402
from timing import (best_of, cpu_counters, describe_reference, describe_user_call, reference_scaling,  # noqa: E402
                    serve_user_call, steal_share, user_call_ratios)
import fault_tree_streams  # noqa: E402

R_CODE = {
    "gev": """
x <- scan(commandArgs(TRUE)[1], quiet = TRUE)
best <- Inf
for (k in 1:3) best <- min(best, system.time(f <- fgev(x))[["elapsed"]])
cat(best, f$estimate, "\\n")
""",
    "gpd": """
y <- scan(commandArgs(TRUE)[1], quiet = TRUE)
best <- Inf
for (k in 1:3) best <- min(best, system.time(f <- fpot(y, threshold = 0))[["elapsed"]])
cat(best, f$estimate, "\\n")
""",
}


def run_r(task, values):
    """(seconds, estimates) of the evd peer, or None when R or evd is absent."""
    return timing.run_r("suppressMessages(library(evd))\n" + R_CODE[task], [values])


def report(what, ours, peer_name, peer, target, agreement="", case=None):
    if peer is None:
        print(f"{what}: ours {ours:.3f} s; {peer_name} not installed")
        return
    ratio = peer / ours
    verdict = "meets" if ratio >= target else "BELOW"
    print(f"{what}: ours {ours:.4f} s, {peer_name} {peer:.3f} s -> {ratio:.1f}x ({verdict} target {target}x){agreement}")
    if case is not None:
        print("  " + describe_user_call(user_call_ratios(__file__, case, peer), "user call (construction + fit)"))


def draws():
    """The GEV block maxima and the GPD excesses, drawn in order from one seed."""
    rng = np.random.default_rng(20261218)
    x = 10 + 2 / 0.1 * ((-np.log(rng.random(100_000))) ** -0.1 - 1)
    return x, 3 / 0.2 * (rng.random(100_000) ** -0.2 - 1)


# The user's calls: the model built from the numpy array, then the fit (the peers' times include
# their set-up), timed in fresh processes on one thread and on the default pool.
CASES = {"gev": lambda: (lambda x: lambda: c.fit(c.GevModel(x)))(draws()[0]),
         "gpd": lambda: (lambda y: lambda: c.fit(c.GpdModel(y)))(draws()[1])}


def scipy_stats():
    try:
        from scipy import stats
    except ImportError:
        return None
    return stats


def bench_gev(x):
    # GEV(mu 10, sigma 2, xi 0.1) by inversion.
    xs = x.tolist()
    res = {}

    def ours():
        res["fit"] = c.fit(c.GevModel(xs))

    t_ours = best_of(ours, 5)
    mu, ls, xi = res["fit"].parameters
    r = run_r("gev", x)
    agree = ""
    if r:
        agree = f"; |theta - fgev| max {np.max(np.abs(np.array([mu, np.exp(ls), xi]) - r[1])):.1e}"
    report("GEV fit n=1e5", t_ours, "evd::fgev", r[0] if r else None, 5, agree, "gev")
    stats = scipy_stats()
    if stats is None:
        report("GEV fit n=1e5", t_ours, "scipy genextreme.fit", None, 10)
        return
    out = {}
    t_sc = best_of(lambda: out.setdefault("p", stats.genextreme.fit(x)), 1)
    c_, loc, scale = out["p"]
    report("GEV fit n=1e5", t_ours, "scipy genextreme.fit", t_sc, 10,
           f"; |theta - scipy| max {np.max(np.abs(np.array([mu, np.exp(ls), xi]) - [loc, scale, -c_])):.1e}", "gev")


def bench_gpd(y):
    # GPD(sigma 3, xi 0.2)
    ys = y.tolist()
    res = {}

    def ours():
        res["fit"] = c.fit(c.GpdModel(ys))

    t_ours = best_of(ours, 5)
    ls, xi = res["fit"].parameters
    r = run_r("gpd", y)
    agree = f"; |theta - fpot| max {np.max(np.abs(np.array([np.exp(ls), xi]) - r[1])):.1e}" if r else ""
    report("GPD fit n=1e5", t_ours, "evd::fpot", r[0] if r else None, 10, agree, "gpd")
    stats = scipy_stats()
    if stats is None:
        report("GPD fit n=1e5", t_ours, "scipy genpareto.fit", None, 10)
        return
    out = {}
    t_sc = best_of(lambda: out.setdefault("p", stats.genpareto.fit(y, floc=0)), 1)
    c_, _, scale = out["p"]
    report("GPD fit n=1e5", t_ours, "scipy genpareto.fit", t_sc, 10,
           f"; |theta - scipy| max {np.max(np.abs(np.array([np.exp(ls), xi]) - [scale, c_])):.1e}", "gpd")


def tree20():
    comps = [{"type": "bernoulli", "p": 0.02 + 0.01 * (k % 5)} for k in range(20)]
    nodes = [{"type": "component", "index": k} for k in range(20)]
    gates = []
    for g in range(5):
        nodes.append({"type": "and", "children": [4 * g, 4 * g + 1]})
        nodes.append({"type": "and", "children": [4 * g + 2, 4 * g + 3]})
        nodes.append({"type": "or", "children": [len(nodes) - 2, len(nodes) - 1]})
        gates.append(len(nodes) - 1)
    nodes.append({"type": "or", "children": gates})
    return {"components": comps, "nodes": nodes, "top_event": len(nodes) - 1}


CHILD = """
import json, sys, time
import talvoris._core as c
if int(sys.argv[2]):  # 0: the default pool
    assert c.set_threads(int(sys.argv[2]))
spec = json.loads(sys.argv[1])
n = int(sys.argv[3])
c.fault_tree_mc(spec, n // 10, seed=1, chunk_size=1 << 20)  # warm the pool
best = None
for _ in range(3):
    u, t0 = time.process_time(), time.perf_counter()
    r = c.fault_tree_mc(spec, n, seed=1, chunk_size=1 << 20)
    r["call_s"], r["cpu_s"] = time.perf_counter() - t0, time.process_time() - u
    best = r if best is None or r["wall_time_s"] < best["wall_time_s"] else best
print(json.dumps(best))
"""


def run_threads(spec, threads, n):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(spec), str(threads), str(n)], capture_output=True,
                         text=True, env=env, check=True)
    return json.loads(out.stdout)


def bench_fault_tree():
    spec = tree20()
    n_np = 2_000_000
    t_np = best_of(lambda: fault_tree_streams.run(spec, n_np, seed=1), 2)
    np_rate = n_np / t_np
    n = 400_000_000
    one = run_threads(spec, 1, n // 8)
    before = cpu_counters()
    many = run_threads(spec, 16, n)
    steal = steal_share(before, cpu_counters())
    print(f"fault_tree_mc 20 components: numpy transcription {np_rate / 1e6:.2f} M scenarios/s (one thread); "
          f"ours {one['scenarios_per_sec'] / 1e6:.1f} M/s on 1 thread, {many['scenarios_per_sec'] / 1e6:.1f} M/s "
          f"on 16 threads")
    ratio = many["scenarios_per_sec"] / np_rate
    print(f"  16 threads vs numpy: {ratio:.1f}x ({'meets' if ratio >= 50 else 'BELOW'} target 50x)")
    default = run_threads(spec, 0, n)
    print("  " + describe_user_call(((n // 8) / one["call_s"] / np_rate, n / default["call_s"] / np_rate), "user call")
          + " (scenarios per second of the call from Python)")
    speedup = many["scenarios_per_sec"] / one["scenarios_per_sec"]
    print(f"  1 -> 16 threads: {speedup:.1f}x ({'meets' if speedup >= 12 else 'BELOW'} target 12x; "
          f"hypervisor steal during the 16-thread run {steal:.0%})")
    cpu_one = one["cpu_s"] / one["n_scenarios"]
    cpu_many = many["cpu_s"] / many["n_scenarios"]
    print(f"  CPU time per scenario: {cpu_one * 1e9:.2f} ns on 1 thread, {cpu_many * 1e9:.2f} ns on 16 "
          f"({cpu_many / cpu_one:.2f}x: work added by the threads)")
    print(f"  {describe_reference(reference_scaling(ROOT))}")
    p_np = fault_tree_streams.run(spec, 1_000_000, seed=1)[0] / 1_000_000
    p_ours = c.fault_tree_mc(spec, 1_000_000, seed=1)["p_failure"]
    print(f"  same streams: p_failure {p_ours} (ours) vs {p_np} (numpy), 10^6 scenarios")


def main():
    x, y = draws()
    bench_gev(x)
    bench_gpd(y)
    bench_fault_tree()


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
