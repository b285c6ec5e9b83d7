"""Population PK fits (nlme_foce) against R nlme, both on the same data in the same run.

1. FOCEI on Theoph (datasets::Theoph, 132 rows, 12 subjects, additive error, full Omega, with the
   covariance step) next to nlme(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), random = pdSymm(...)).
   Target >= 50x.
2. FOCEI on 1000 simulated subjects x 8 samples, proportional error (generator below), next to
   nlme with the same structural model, pdSymm and varPower(fixed = 1). Targets >= 10x on the
   default pool, and 16 threads >= 10x one thread (each thread count in its own process).

Best of 3 on both sides; nlme's time is its own system.time of the nlme call (data already in
R). Beside each ratio, the user's call against the same nlme time: nlme_foce on the numpy arrays a
user holds, in fresh processes on one thread (set_threads(1)) and on the default pool. Without Rscript or r-cran-nlme (bench/poppk_bench_setup.sh installs them) only our figures
are printed.

  /usr/bin/python3 bench/poppk_bench.py [--part 1|2]
"""

import argparse
import csv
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
from timing import (best_of, describe_reference, describe_user_call, reference_scaling, serve_user_call,  # noqa: E402
                    user_call_ratios)

NLME_R = r"""
suppressMessages(library(nlme))
a <- commandArgs(trailingOnly = TRUE)
d <- read.csv(a[1])
d$Subject <- factor(d$id)
prop <- a[2] == "proportional"
start <- as.numeric(strsplit(a[3], ",")[[1]])
best <- Inf
for (r in 1:3) {
  t <- system.time(fit <- if (prop) {
    nlme(conc ~ SSfol(dose, time, lKe, lKa, lCl), data = d, fixed = lKe + lKa + lCl ~ 1,
         random = pdSymm(lKe + lKa + lCl ~ 1), groups = ~Subject, start = start,
         weights = varPower(fixed = 1))
  } else {
    nlme(conc ~ SSfol(dose, time, lKe, lKa, lCl), data = d, fixed = lKe + lKa + lCl ~ 1,
         random = pdSymm(lKe + lKa + lCl ~ 1), groups = ~Subject, start = start)
  })[["elapsed"]]
  best <- min(best, t)
}
fe <- fixef(fit)
cat(best, exp(fe[["lCl"]]), exp(fe[["lCl"]] - fe[["lKe"]]), exp(fe[["lKa"]]), "\n")
"""

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[3])
import talvoris._core as c
assert c.set_threads(int(sys.argv[1]))
d = json.load(open(sys.argv[2]))
best = float("inf")
for _ in range(3):
    t0 = time.perf_counter()
    r = c.nlme_foce(d["t"], d["y"], d["idx"], d["n"], doses=d["doses"], **d["kw"])
    best = min(best, time.perf_counter() - t0)
print(json.dumps({"seconds": best, "theta": r["theta"], "ofv": r["ofv"], "n_iter": r["n_iter"]}))
"""


THEOPH_KW = dict(error_model="additive", sigma=0.7, theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3)
SIM_KW = dict(error_model="proportional", sigma=0.1, theta_init=[1.5, 15.0, 1.0], omega_init=[0.5] * 3)


def theoph():
    rows = list(csv.DictReader(open(os.path.join(ROOT, "tests", "data", "population", "theoph.csv"))))
    t = [float(r["time"]) for r in rows]
    y = [float(r["conc"]) for r in rows]
    idx = [int(r["id"]) for r in rows]
    doses = [0.0] * 12
    for r in rows:
        doses[int(r["id"])] = float(r["dose"])
    return t, y, idx, doses


def simulate(n_subjects, seed=2024):
    """One-compartment oral, dose 100, theta (2, 20, 1.2), SDs (0.3, 0.25, 0.4) with corr(CL, V)
    0.4, proportional error 0.1, samples at 0.5, 1, 2, 4, 6, 8, 12, 24."""
    rng = np.random.default_rng(seed)
    sd = np.array([0.3, 0.25, 0.4])
    corr = np.eye(3)
    corr[0, 1] = corr[1, 0] = 0.4
    chol = np.linalg.cholesky(np.outer(sd, sd) * corr)
    times = np.array([0.5, 1, 2, 4, 6, 8, 12, 24.0])
    t, y, idx = [], [], []
    for s in range(n_subjects):
        eta = chol @ rng.standard_normal(3)
        cl, v, ka = np.array([2.0, 20.0, 1.2]) * np.exp(eta)
        k = cl / v
        conc = 100 * ka / (v * (ka - k)) * (np.exp(-k * times) - np.exp(-ka * times))
        obs = conc * (1 + 0.1 * rng.standard_normal(times.size))
        t += times.tolist()
        y += obs.tolist()
        idx += [s] * times.size
    return t, y, idx, [100.0] * n_subjects


def write_csv(path, t, y, idx, doses):
    with open(path, "w") as f:
        f.write("id,time,conc,dose\n")
        for ti, yi, si in zip(t, y, idx):
            f.write(f"{si},{ti!r},{yi!r},{doses[si]!r}\n")


def nlme(path, error, start):
    if shutil.which("Rscript") is None:
        return None
    with tempfile.NamedTemporaryFile("w", suffix=".R", delete=False) as f:
        f.write(NLME_R)
    try:
        out = subprocess.run(["Rscript", f.name, path, error, ",".join(map(str, start))], capture_output=True,
                             text=True)
    finally:
        os.unlink(f.name)
    if out.returncode != 0:
        print("nlme failed:", out.stderr.strip().splitlines()[-1:] or out.stderr)
        return None
    v = [float(x) for x in out.stdout.split()]
    return {"seconds": v[0], "theta": v[1:4]}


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


def load():
    return f"load average {os.getloadavg()[0]:.1f}"


def theoph_case():
    t, y, idx, doses = (np.asarray(v) for v in theoph())
    return lambda: c.nlme_foce(t, y, idx, 12, doses=doses, **THEOPH_KW)


def sim_case():
    t, y, idx, doses = (np.asarray(v) for v in simulate(1000))
    return lambda: c.nlme_foce(t, y, idx, 1000, doses=doses, **SIM_KW)


# The user's calls on the numpy arrays, each timed in fresh processes (bench/timing.py).
CASES = {"theoph": theoph_case, "sim": sim_case}


def report(label, ours, peer, target, case):
    if peer is None:
        print(f"{label}: ours {ours:.4f} s (no nlme), {load()}")
        return
    ratio = peer["seconds"] / ours
    verdict = "ok" if ratio >= target else f"below target {target}x"
    print(f"{label}: ours {ours:.4f} s, nlme {peer['seconds']:.3f} s -> {ratio:.1f}x ({verdict}); "
          f"nlme theta {[round(v, 5) for v in peer['theta']]}; {load()}")
    print("  " + describe_user_call(user_call_ratios(__file__, case, peer["seconds"], repeat=3)))


def part1(tmp):
    t, y, idx, doses = theoph()
    kw = THEOPH_KW
    r = c.nlme_foce(t, y, idx, 12, doses=doses, **kw)
    ours = best_of(lambda: c.nlme_foce(t, y, idx, 12, doses=doses, **kw), repeat=3)
    path = os.path.join(tmp, "theoph.csv")
    write_csv(path, t, y, idx, doses)
    print(f"Theoph FOCEI: theta {[round(v, 5) for v in r['theta']]}, ofv {r['ofv']:.4f}, n_iter {r['n_iter']}")
    report("Theoph FOCEI (with covariance step) vs nlme(SSfol, pdSymm)", ours, nlme(path, "additive", [-2.5, 0.5, -3.2]),
           50, "theoph")


def part2(tmp):
    n = 1000
    t, y, idx, doses = simulate(n)
    kw = SIM_KW
    data = {"t": t, "y": y, "idx": idx, "n": n, "doses": doses, "kw": kw}
    default = c.nlme_foce(t, y, idx, n, doses=doses, **kw)
    ours = best_of(lambda: c.nlme_foce(t, y, idx, n, doses=doses, **kw), repeat=3)
    print(f"1000 subjects FOCEI: theta {[round(v, 5) for v in default['theta']]}, ofv {default['ofv']:.4f}, "
          f"n_iter {default['n_iter']} (default pool)")
    path = os.path.join(tmp, "sim.csv")
    write_csv(path, t, y, idx, doses)
    report("1000 subjects x 8, proportional, FOCEI vs nlme(varPower(fixed=1))", ours,
           nlme(path, "proportional", [np.log(0.1), 0.0, np.log(2.0)]), 10, "sim")
    one = in_child(1, data)
    many = in_child(16, data)
    ratio = one["seconds"] / many["seconds"]
    verdict = "ok" if ratio >= 10 else "below target 10x"
    print(f"1000 subjects 1 -> 16 threads: {one['seconds']:.3f} s -> {many['seconds']:.3f} s, {ratio:.1f}x ({verdict}); "
          f"same theta: {one['theta'] == many['theta']}; {load()}")
    print(f"{describe_reference(reference_scaling(ROOT))}; {load()}")


def main():
    if serve_user_call(CASES):
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--part", type=int, choices=[1, 2])
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        if args.part in (None, 1):
            part1(tmp)
        if args.part in (None, 2):
            part2(tmp)


if __name__ == "__main__":
    main()
