"""Effective samples per second of `sample` (NUTS) next to Stan's NUTS on the same models.

Targets: EightSchoolsModel on the eight-schools data (non-centred), FunnelNcpModel(10) and
StdNormalModel of 100 and 400 dimensions. Both sides run 4 chains of 1000 warm-up iterations
and 1000 draws, the chains in parallel:
- talvoris in a fresh process with set_threads(4) (--threads), timed over the whole `sample`
  call (chains, diagnostics and the conversion of the result to Python), best of 3 identical
  seeded calls (the steady state);
- Stan through rstan (bench/sampling_stan.R, cores = 4; compilation cached and not timed), timed
  as its slowest chain's warm-up plus sampling (its own elapsed figures), as if the 4 chains
  ran side by side with nothing around them.
One ESS estimator for both sides: the bulk ESS of R's posterior package (posterior::ess_bulk)
applied to each side's draws. ESS/s = smallest ESS over the parameters / time. Three seeds are
run and their medians printed. Beside them, the user's call: the same `sample` call of the first
seed in fresh processes on one thread (set_threads(1)) and on the default pool, its ESS/s against
Stan's.

Targets: talvoris ESS/s at least 2x Stan's on eight schools and on StdNormalModel(100); and the
time per draw and dimension of StdNormalModel(400) within 2x that of StdNormalModel(100).
Without Rscript, rstan and posterior (bench/setup_peers.sh installs them) the talvoris times are
printed with the ESS of our own diagnostics. --sampler walnuts runs `sample_walnuts` in place of
`sample`; the divergence rate and (WALNUTS) the rate of reversibility stops are printed too.

  /usr/bin/python3 bench/sampling_bench.py [--threads N] [--targets a,b,...] [--sampler nuts|walnuts]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench"))
from timing import describe_user_call  # noqa: E402

SEEDS = [11, 12, 13]
CHAINS, WARMUP, DRAWS = 4, 1000, 1000
TARGETS = ["eight_schools", "funnel_ncp", "std_normal_100", "std_normal_400"]
GATED = ["eight_schools", "std_normal_100"]

CHILD = """
import array, json, sys, time
import talvoris._core as c
which, seed, threads, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
sample = c.sample_walnuts if sys.argv[5] == "walnuts" else c.sample
assert threads == 0 or c.set_threads(threads)  # 0: the default pool
if which == "eight_schools":
    m = c.EightSchoolsModel([28, 8, -3, 7, -1, 1, 18, 12], [15, 10, 16, 11, 9, 11, 10, 18])
elif which == "funnel_ncp":
    m = c.FunnelNcpModel(10)
else:
    m = c.StdNormalModel(int(which.rsplit("_", 1)[1]))
sample(m, n_chains=%d, n_warmup=20, n_samples=20, seed=1)  # warm the pool
elapsed = float("inf")
for _ in range(3):  # the same seeded run: identical draws; the best time is the steady state
    r = None
    t = time.perf_counter()
    r = sample(m, n_chains=%d, n_warmup=%d, n_samples=%d, seed=seed)
    elapsed = min(elapsed, time.perf_counter() - t)
names = r["param_names"]
with open(out, "wb") as f:  # parameter after parameter, chain after chain
    for n in names:
        for ch in r["posterior"][n]:
            array.array("d", ch).tofile(f)
print(json.dumps({"elapsed": elapsed, "names": names, "chains": len(r["posterior"][names[0]]),
                  "draws": len(r["posterior"][names[0]][0]),
                  "own_min_ess": min(r["diagnostics"]["ess_bulk"].values()),
                  "divergence_rate": r["diagnostics"]["divergence_rate"],
                  "reversibility_stop_rate": r["diagnostics"].get("reversibility_stop_rate", 0.0)}))
""" % (CHAINS, CHAINS, WARMUP, DRAWS)


def stan_script():
    return os.path.join(ROOT, "bench", "sampling_stan.R")


def run_talvoris(which, seed, threads, have_r, sampler):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    with tempfile.NamedTemporaryFile(suffix=".f64") as f:
        out = subprocess.run([sys.executable, "-c", CHILD, which, str(seed), str(threads), f.name, sampler],
                             capture_output=True, text=True, env=env, check=True).stdout
        res = json.loads(out)
        if have_r:
            res["ess"] = posterior_ess(f.name, res["names"], res["chains"], res["draws"])
    return res


def posterior_ess(path, names, chains, draws):
    """posterior::ess_bulk of each parameter of a file of float64 draws (parameter after
    parameter, chain after chain)."""
    out = subprocess.run(["Rscript", stan_script(), "ess", path, str(len(names)), str(chains), str(draws)],
                         capture_output=True, text=True, check=True).stdout
    values = [float(p[2]) for p in (line.split() for line in out.splitlines()) if p and p[0] == "ess"]
    return dict(zip(names, values))


def peers_available():
    if shutil.which("Rscript") is None:
        return False
    r = subprocess.run(["Rscript", "-e", "suppressMessages({library(rstan); library(posterior)})"],
                       capture_output=True)
    return r.returncode == 0


def run_stan(which, seed, cache):
    out = subprocess.run(["Rscript", stan_script(), "bench", which, cache, str(seed), str(CHAINS), str(WARMUP),
                          str(DRAWS)], capture_output=True, text=True, check=True).stdout
    res = {"ess": {}}
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[0] == "elapsed":
            res["elapsed"] = float(parts[1])
        elif parts and parts[0] == "ess":
            res["ess"][parts[1]] = float(parts[2])
    return res


def rate(run):
    return min(run["ess"].values()) / run["elapsed"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=CHAINS)
    ap.add_argument("--targets", default=",".join(TARGETS))
    ap.add_argument("--sampler", choices=["nuts", "walnuts"], default="nuts")
    args = ap.parse_args()
    targets = args.targets.split(",")
    have_r = peers_available()
    cache = os.path.join(tempfile.gettempdir(), "talvoris_stan_cache")
    print(f"{args.sampler}: ESS/s, {CHAINS} chains x ({WARMUP} warm-up + {DRAWS} draws) in parallel, talvoris on {args.threads} "
          f"threads, median over seeds {SEEDS}; ESS: "
          f"{'posterior::ess_bulk on both sides' if have_r else 'our diagnostics'}, smallest over parameters")
    times, ratios = {}, {}
    for which in targets:
        ours = [run_talvoris(which, s, args.threads, have_r, args.sampler) for s in SEEDS]
        times[which] = statistics.median(r["elapsed"] for r in ours)
        line = f"  {which:15s} talvoris {times[which] * 1e3:8.1f} ms"
        line += (f" divergent {statistics.median(r['divergence_rate'] for r in ours):.4f}"
                 f" reversibility stops {statistics.median(r['reversibility_stop_rate'] for r in ours):.4f}")
        if have_r:
            ours_rate = statistics.median(rate(r) for r in ours)
            ours_ess = statistics.median(min(r["ess"].values()) for r in ours)
            line += f" ESS {ours_ess:7.0f} {ours_rate:9.0f} ESS/s"
            run_stan(which, SEEDS[0], cache)  # compile outside the timed runs
            stan = [run_stan(which, s, cache) for s in SEEDS]
            stan_rate = statistics.median(rate(r) for r in stan)
            stan_time = statistics.median(r["elapsed"] for r in stan)
            stan_ess = statistics.median(min(r["ess"].values()) for r in stan)
            ratios[which] = ours_rate / stan_rate
            line += (f" | Stan {stan_time * 1e3:8.1f} ms ESS {stan_ess:7.0f} {stan_rate:9.0f} ESS/s"
                     f" | ratio {ratios[which]:5.2f}x")
            # The user's call on one thread and on the default pool: the seeded draws, and so
            # the ESS, do not depend on the number of threads.
            user = [min(ours[0]["ess"].values()) / run_talvoris(which, SEEDS[0], t, False, args.sampler)["elapsed"]
                    / stan_rate for t in (1, 0)]
            line += f"\n  {'':15s} {describe_user_call(user, 'user call ESS/s against Stan')} (seed {SEEDS[0]})"
        else:
            own_ess = statistics.median(r["own_min_ess"] for r in ours)
            own_rate = statistics.median(r["own_min_ess"] / r["elapsed"] for r in ours)
            line += (f" ESS {own_ess:7.0f} {own_rate:9.0f} ESS/s (own diagnostics; R, rstan or posterior missing: "
                     "bench/setup_peers.sh)")
        print(line, flush=True)
    for which in GATED:
        if which in ratios:
            print(f"  target {which}: ratio >= 2 ({'met' if ratios[which] >= 2.0 else 'NOT met'})")
    if "std_normal_100" in times and "std_normal_400" in times:
        per = (times["std_normal_400"] / 400) / (times["std_normal_100"] / 100)
        print(f"  StdNormalModel(400) vs (100), time per draw and dimension: {per:.2f}x "
              f"(target <= 2: {'met' if per <= 2.0 else 'NOT met'})")


if __name__ == "__main__":
    main()
