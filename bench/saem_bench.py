"""SAEM population fits (nlme_saem) and the subject bootstrap (bootstrap_nlme) against R nlme, in
the same run.

1. nlme_saem on 1000 simulated subjects x 8 samples, proportional error 0.1 (the generator of
   bench/poppk_bench.py, seed 2024), defaults, next to nlme(conc ~ SSfol(...), pdSymm,
   varPower(fixed = 1)). Targets >= 10x on the default pool, 16 threads >= 8x one thread.
2. bootstrap_nlme on Theoph (datasets::Theoph, additive error 0.7), 200 replicates, next to an R
   loop of 200 nlme refits of resampled subjects. Targets >= 50x, 16 threads >= 10x one thread.

Best of 3 on both sides (--peer-repeat lowers the R repeats of part 2, about a minute each); the R
loop's time is the sum of its refits' own times (data already in R); each thread count runs in
its own process. Beside each ratio, the user's call against the same peer: the call on the numpy
arrays a user holds, in fresh processes on one thread (set_threads(1)) and on the default pool.
Without Rscript or r-cran-nlme (bench/poppk_bench_setup.sh installs them) only our figures are
printed.

  /usr/bin/python3 bench/saem_bench.py [--part 1|2] [--peer-repeat N]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from poppk_bench import nlme, simulate, theoph, write_csv  # noqa: E402
from timing import (best_of, describe_reference, describe_user_call, reference_scaling, serve_user_call,  # noqa: E402
                    user_call_ratios)

# One line per refit (replicate, seconds, converged); replicate b resamples with set.seed(b). A
# refit that brings R down (nlme's C code was seen to corrupt its heap on one resample) ends the
# process; the driver restarts after it and counts it as failed.
BOOT_R = r"""
suppressMessages(library(nlme))
a <- commandArgs(trailingOnly = TRUE)
d <- read.csv(a[1])
first <- as.integer(a[2])
n_boot <- as.integer(a[3])
ids <- sort(unique(d$id))
for (b in first:n_boot) {
  set.seed(b)
  pick <- sample(ids, length(ids), replace = TRUE)
  t <- system.time({
    rd <- do.call(rbind, lapply(seq_along(pick), function(j) {
      s <- d[d$id == pick[j], ]
      s$Subject <- j
      s
    }))
    rd$Subject <- factor(rd$Subject)
    fit <- tryCatch(nlme(conc ~ SSfol(dose, time, lKe, lKa, lCl), data = rd, fixed = lKe + lKa + lCl ~ 1,
                         random = pdSymm(lKe + lKa + lCl ~ 1), groups = ~Subject, start = c(-2.5, 0.5, -3.2)),
                    error = function(e) NULL)
  })[["elapsed"]]
  cat(b, t, as.integer(!is.null(fit)), "\n")
  flush(stdout())
}
"""

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[3])
import talvoris._core as c
assert c.set_threads(int(sys.argv[1]))
d = json.load(open(sys.argv[2]))
fn = getattr(c, d["fn"])
best = float("inf")
for _ in range(3):
    t0 = time.perf_counter()
    r = fn(d["t"], d["y"], d["idx"], d["n"], doses=d["doses"], **d["kw"])
    best = min(best, time.perf_counter() - t0)
print(json.dumps({"seconds": best, "result": r}))
"""


SAEM_KW = dict(error_model="proportional", sigma=0.1, theta_init=[1.5, 15.0, 1.0], omega_init=[0.5] * 3)
BOOT_KW = dict(error_model="additive", sigma=0.7, theta=[0.0401772, 0.457592, 1.570537],
               omega=[0.25118, 0.12154, 0.63774], n_bootstrap=200)


def saem_case():
    t, y, idx, doses = (np.asarray(v) for v in simulate(1000))
    return lambda: c.nlme_saem(t, y, idx, 1000, doses=doses, **SAEM_KW)


def bootstrap_case():
    t, y, idx, doses = (np.asarray(v) for v in theoph())
    return lambda: c.bootstrap_nlme(t, y, idx, 12, doses=doses, **BOOT_KW)


# The user's calls on the numpy arrays, each timed in fresh processes (bench/timing.py).
CASES = {"saem": saem_case, "bootstrap": bootstrap_case}


def in_child(threads, data):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(data, f)
    try:
        pkg = os.environ.get("TL_PACKAGE_ROOT", os.path.join(ROOT, "python"))
        out = subprocess.run([sys.executable, "-c", CHILD, str(threads), f.name, pkg], check=True,
                             capture_output=True, text=True)
    finally:
        os.unlink(f.name)
    return json.loads(out.stdout)


def r_bootstrap(path, n_boot, repeats):
    if shutil.which("Rscript") is None:
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".R", delete=False) as f:
        f.write(BOOT_R)
    best = None
    try:
        for _ in range(repeats):
            seconds, ok, crashed, b = 0.0, 0, 0, 1
            while b <= n_boot:
                out = subprocess.run(["Rscript", f.name, path, str(b), str(n_boot)], capture_output=True, text=True)
                lines = [ln.split() for ln in out.stdout.splitlines() if ln.strip()]
                for rep, t, conv in lines:
                    seconds += float(t)
                    ok += int(conv)
                    b = int(rep) + 1
                if out.returncode > 0:  # an R error, not a crash
                    print("nlme loop failed:", out.stderr.strip().splitlines()[-1:] or out.stderr)
                    return None
                if out.returncode < 0:
                    crashed += 1
                    b += 1
            if best is None or seconds < best["seconds"]:
                best = {"seconds": seconds, "ok": ok, "crashed": crashed}
    finally:
        os.unlink(f.name)
    return best


def ratio_line(label, ours, peer_seconds, target):
    ratio = peer_seconds / ours
    verdict = "ok" if ratio >= target else f"below target {target}x"
    print(f"{label}: ours {ours:.4f} s, peer {peer_seconds:.3f} s -> {ratio:.1f}x ({verdict})")


def threads_line(label, data, target):
    one = in_child(1, data)
    many = in_child(16, data)
    ratio = one["seconds"] / many["seconds"]
    verdict = "ok" if ratio >= target else f"below target {target}x"
    print(f"{label} 1 -> 16 threads: {one['seconds']:.4f} s -> {many['seconds']:.4f} s, {ratio:.1f}x ({verdict}); "
          f"same result: {one['result'] == many['result']}; load average {os.getloadavg()[0]:.2f}")
    print(f"{describe_reference(reference_scaling(ROOT))}; load average {os.getloadavg()[0]:.2f}")


def part1(tmp):
    n = 1000
    t, y, idx, doses = simulate(n)
    kw = SAEM_KW
    r = c.nlme_saem(t, y, idx, n, doses=doses, **kw)
    ours = best_of(lambda: c.nlme_saem(t, y, idx, n, doses=doses, **kw), repeat=3)
    print(f"1000 subjects SAEM: theta {[round(v, 5) for v in r['theta']]}, omega {[round(v, 4) for v in r['omega']]} "
          f"(default pool)")
    path = os.path.join(tmp, "sim.csv")
    write_csv(path, t, y, idx, doses)
    peer = nlme(path, "proportional", [np.log(0.1), 0.0, np.log(2.0)])
    if peer is None:
        print(f"1000 subjects SAEM: ours {ours:.4f} s (no nlme)")
    else:
        print(f"nlme theta {[round(v, 5) for v in peer['theta']]}")
        ratio_line("1000 subjects x 8, SAEM vs nlme(varPower(fixed=1))", ours, peer["seconds"], 10)
        print("  " + describe_user_call(user_call_ratios(__file__, "saem", peer["seconds"], repeat=3)))
    threads_line("1000 subjects SAEM", {"fn": "nlme_saem", "t": t, "y": y, "idx": idx, "n": n, "doses": doses,
                                        "kw": kw}, 8)


def part2(tmp, peer_repeat):
    t, y, idx, doses = theoph()
    kw = BOOT_KW
    r = c.bootstrap_nlme(t, y, idx, 12, doses=doses, **kw)
    ours = best_of(lambda: c.bootstrap_nlme(t, y, idx, 12, doses=doses, **kw), repeat=3)
    print(f"Theoph bootstrap: {r['n_successful']} replicates kept, theta_se {[round(v, 5) for v in r['theta_se']]}")
    path = os.path.join(tmp, "theoph.csv")
    write_csv(path, t, y, idx, doses)
    peer = r_bootstrap(path, 200, peer_repeat)
    if peer is None:
        print(f"Theoph bootstrap: ours {ours:.4f} s (no nlme)")
    else:
        print(f"R loop: {peer['ok']} of 200 nlme refits succeeded, {peer['crashed']} ended R (not timed)")
        ratio_line("Theoph bootstrap 200 replicates vs R loop of nlme refits", ours, peer["seconds"], 50)
        print("  " + describe_user_call(user_call_ratios(__file__, "bootstrap", peer["seconds"], repeat=3)))
    threads_line("Theoph bootstrap", {"fn": "bootstrap_nlme", "t": t, "y": y, "idx": idx, "n": 12, "doses": doses,
                                      "kw": kw}, 10)


def main():
    if serve_user_call(CASES):
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--part", type=int, choices=[1, 2])
    ap.add_argument("--peer-repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as tmp:
        if args.part in (None, 1):
            part1(tmp)
        if args.part in (None, 2):
            part2(tmp, args.peer_repeat)


if __name__ == "__main__":
    main()
