"""Churn analytics against R's survival and boot packages, in the same run.

1. churn_bootstrap_hr, n = 5000, p = 5, 1000 percentile replicates, on 16 threads and on one thread
   (each in its own process, the pool sized first; 3 alternating rounds, each beside a pair of
   runs of the pool's reference kernel), next to boot::boot refitting coxph with
   parallel = "multicore", ncpus = 16; targets >= 10x boot, >= 10x from 1 to 16 threads and
   >= 95 % of the reference kernel's speed-up in the same rounds. Also the user-call ratios
   against boot: on 1 thread and on the default pool (a fresh process that sizes nothing).
2. churn_retention, n = 10^6, 10 segments, next to survfit (per segment and overall) + survdiff;
   target >= 20x.
3. churn_compare on the same data (45 pairs), next to a loop of survdiff over the pairs;
   target >= 20x.
Parts 2 and 3 also print the user's call (on the numpy arrays a user holds) against the same R
time, in fresh processes on one thread (set_threads(1)) and on the default pool.

Run bench/churn_bench_setup.sh first to install the peers. R times are taken inside R (system.time),
ours from Python, argument conversion and result dictionaries included.
"""

import json
import os
import statistics
import subprocess
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_ROOT = os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python")
sys.path.insert(0, PACKAGE_ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
import timing  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

R_BOOT = """
suppressMessages({library(survival); library(boot)})
d <- as.matrix(read.csv(commandArgs(TRUE)[1], header = FALSE))
stat <- function(data, idx) {
  s <- data[idx, ]
  exp(coef(coxph(Surv(s[, 1], s[, 2]) ~ s[, -(1:2)], ties = "efron")))
}
set.seed(1)
t <- system.time(b <- boot(d, stat, R = 1000, parallel = "multicore", ncpus = 16))[["elapsed"]]
cat(t, "\\n")
"""

R_RETENTION = """
suppressMessages(library(survival))
d <- as.matrix(read.csv(commandArgs(TRUE)[1], header = FALSE))
t <- system.time({
  f0 <- survfit(Surv(d[, 1], d[, 2]) ~ 1)
  f1 <- survfit(Surv(d[, 1], d[, 2]) ~ d[, 3])
  s <- survdiff(Surv(d[, 1], d[, 2]) ~ d[, 3])
})[["elapsed"]]
cat(t, s$chisq, "\\n")
"""

R_COMPARE = """
suppressMessages(library(survival))
d <- as.matrix(read.csv(commandArgs(TRUE)[1], header = FALSE))
g <- sort(unique(d[, 3]))
t <- system.time({
  chi <- c()
  for (i in seq_along(g)) for (j in seq_along(g)) if (i < j) {
    k <- d[, 3] %in% g[c(i, j)]
    chi <- c(chi, survdiff(Surv(d[k, 1], d[k, 2]) ~ d[k, 3])$chisq)
  }
})[["elapsed"]]
cat(t, max(chi), "\\n")
"""

CHILD = """
import json, sys, time
import numpy as np
import talvoris._core as c
if int(sys.argv[1]):  # 0: the default pool
    assert c.set_threads(int(sys.argv[1]))
d = np.load(sys.argv[2])
t, e, x = d["t"].tolist(), d["e"].tolist(), d["x"].tolist()
names = [f"x{j}" for j in range(len(x[0]))]
best, cpu = float("inf"), 0.0
for _ in range(3):
    t0, u0 = time.perf_counter(), time.process_time()
    r = c.churn_bootstrap_hr(t, e, x, names, n_bootstrap=1000, seed=1)
    t0, u0 = time.perf_counter() - t0, time.process_time() - u0
    if t0 < best:
        best, cpu = t0, u0
print(json.dumps({"seconds": best, "cpu": cpu, "lower": r["hr_ci_lower"]}))
"""

# One bootstrap on one thread in each of several processes that start it together: each child
# says it is ready and waits for the word to go, so that all of them run at once.
CONCURRENT = """
import sys, time
import numpy as np
import talvoris._core as c
assert c.set_threads(1)
d = np.load(sys.argv[1])
t, e, x = d["t"].tolist(), d["e"].tolist(), d["x"].tolist()
names = [f"x{j}" for j in range(len(x[0]))]
print("ready", flush=True)
sys.stdin.readline()
u0 = time.process_time()
c.churn_bootstrap_hr(t, e, x, names, n_bootstrap=1000, seed=1)
print(time.process_time() - u0, flush=True)
"""


def report(what, ours, peer_name, peer, target, case=None):
    if peer is None:
        print(f"{what}: ours {ours:.3f} s; {peer_name}: not installed (bench/churn_bench_setup.sh)")
        return
    ratio = peer / ours
    verdict = "meets" if ratio >= target else "MISSES"
    print(f"{what}: ours {ours:.3f} s, {peer_name} {peer:.3f} s, ratio {ratio:.1f}x "
          f"(target >= {target}x: {verdict})")
    if case is not None:
        print("  " + describe_user_call(user_call_ratios(__file__, case, peer, repeat=5)))


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return env


def bootstrap_in_child(threads, path):
    out = subprocess.run([sys.executable, "-c", CHILD, str(threads), path], check=True, capture_output=True,
                         text=True, env=child_env())
    return json.loads(out.stdout)


def run_together(commands, barrier):
    """Starts the commands as processes at once and returns the float each prints last. With
    `barrier`, each first prints a line when ready and waits for one on its input before it
    starts, so that none runs while another is still loading."""
    procs = [subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env())
             for cmd in commands]
    if barrier:
        for p in procs:
            p.stdout.readline()
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
    out = []
    for p in procs:
        text, _ = p.communicate()
        if p.returncode != 0:
            raise RuntimeError(f"{commands[0][0]} failed")
        out.append(float(text.split()[-1]))
    return out


def machine_share(path, lone_cpu, copies=16):
    """The CPU time of one bootstrap in each of `copies` single-thread processes run at once,
    against one thread alone (the median over the processes), and the same slowdown of the pool's
    reference kernel (None when it is not built). Work the threads of one process add shows in
    the 16-thread process alone; a slowdown the separate processes share is the machine's: its
    processors run slower when all of them are busy."""
    cpu = run_together([[sys.executable, "-c", CONCURRENT, path]] * copies, barrier=True)
    exe = os.path.join(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")), "bench", "pool_bench")
    ref = None
    if os.access(exe, os.X_OK):
        lone = run_together([[exe, "--reference=1"]], barrier=False)[0]
        ref = statistics.median(run_together([[exe, "--reference=1"]] * copies, barrier=False)) / lone
    return statistics.median(cpu) / lone_cpu, ref


def bootstrap_data(rng):
    n, p = 5000, 5
    x = rng.normal(size=(n, p))
    hazard = np.exp(x @ np.array([0.3, -0.2, 0.1, 0.0, 0.5]))
    latent = rng.exponential(1.0 / hazard)
    cens = rng.exponential(2.0, size=n)
    return np.minimum(latent, cens), latent <= cens, x


def bench_bootstrap(rng, tmp):
    t, e, x = bootstrap_data(rng)
    path = os.path.join(tmp, "boot.npz")
    np.savez(path, t=t, e=e, x=x)
    # 1- and 16-thread runs alternate in 3 rounds, each with a pair of runs of the pool's
    # reference kernel, so that a drift of the machine's speed falls on both sides of a round;
    # the round of median ratio is reported.
    rounds, refs = [], []
    before = timing.cpu_counters()
    for _ in range(3):
        one = bootstrap_in_child(1, path)
        many = bootstrap_in_child(16, path)
        rounds.append((one, many))
        refs.append(timing.reference_pair(ROOT))
    steal = timing.steal_share(before, timing.cpu_counters())
    default = bootstrap_in_child(0, path)
    speedups = [a["seconds"] / b["seconds"] for a, b in rounds]
    one, many = sorted(rounds, key=lambda r: r[0]["seconds"] / r[1]["seconds"])[1]
    assert all(a["lower"] == one["lower"] and b["lower"] == one["lower"] for a, b in rounds), \
        "thread count changed the intervals"
    assert default["lower"] == one["lower"], "thread count changed the intervals"
    r = timing.run_r(R_BOOT, [t, e.astype(int), x])
    report("churn_bootstrap_hr n=5000 p=5 B=1000, 16 threads", many["seconds"], "boot::boot(coxph, ncpus=16)",
           None if r is None else r[0], 10)
    speedup = one["seconds"] / many["seconds"]
    verdict = "meets" if speedup >= 10 else "MISSES"
    print(f"churn_bootstrap_hr 1 -> 16 threads: {one['seconds']:.3f} s -> {many['seconds']:.3f} s, "
          f"speed-up {speedup:.1f}x (target >= 10x: {verdict}; steal share {steal:.0%}); CPU time 16 vs 1 "
          f"thread {many['cpu'] / one['cpu']:.2f}x (work added by the threads)")
    print(timing.describe_scaling(speedups, refs))
    procs, ref = machine_share(path, one["cpu"])
    ref_text = "not built" if ref is None else f"{ref:.2f}x"
    print(f"  16 single-thread processes at once: CPU time of one bootstrap {procs:.2f}x one thread alone (the "
          f"machine's share of the 16-thread process's {many['cpu'] / one['cpu']:.2f}x); the reference kernel's "
          f"run time {ref_text}")
    if r is not None:
        print(f"user call, boot::boot(ncpus=16) / churn_bootstrap_hr: {r[0] / one['seconds']:.1f}x on 1 thread, "
              f"{r[0] / default['seconds']:.1f}x on the default pool ({default['seconds']:.3f} s)")


def segment_data(rng):
    n = 1_000_000
    g = rng.integers(0, 10, size=n)
    t = rng.exponential(1.0 / (0.05 + 0.01 * g))
    cens = rng.exponential(30.0, size=n)
    return np.minimum(t, cens), t <= cens, g


def bench_retention(t, e, g):
    tl, el, gl = t.tolist(), e.tolist(), g.tolist()
    ours = best_of(lambda: c.churn_retention(tl, el, gl), repeat=3)
    r = timing.run_r(R_RETENTION, [t, e.astype(int), g])
    report("churn_retention n=10^6, 10 segments", ours, "survfit + survdiff", None if r is None else r[0], 20,
           "retention")


def bench_compare(t, e, g):
    tl, el, gl = t.tolist(), e.tolist(), g.tolist()
    ours = best_of(lambda: c.churn_compare(tl, el, gl), repeat=3)
    r = timing.run_r(R_COMPARE, [t, e.astype(int), g])
    report("churn_compare n=10^6, 45 pairs", ours, "survdiff loop", None if r is None else r[0], 20, "compare")


SEED = 20261218


def segment_case(call):
    """The user's call on the segment data (drawn after the bootstrap's data, as in main)."""
    rng = np.random.default_rng(SEED)
    bootstrap_data(rng)
    t, e, g = segment_data(rng)
    return lambda: call(t, e, g)


CASES = {"retention": lambda: segment_case(c.churn_retention), "compare": lambda: segment_case(c.churn_compare)}


def main():
    import tempfile

    if serve_user_call(CASES):
        return
    rng = np.random.default_rng(SEED)
    with tempfile.TemporaryDirectory() as tmp:
        bench_bootstrap(rng, tmp)
    t, e, g = segment_data(rng)
    bench_retention(t, e, g)
    bench_compare(t, e, g)


if __name__ == "__main__":
    main()
