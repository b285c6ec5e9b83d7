"""Effective samples per second of `sample` (NUTS) next to Stan's NUTS on the same models.

Models: EightSchoolsModel on the eight-schools data (non-centred) and FunnelNcpModel(10).
Both sides run 4 chains of 1000 warm-up iterations and 1000 draws on one core, chains one
after another: talvoris in a fresh process with set_threads(1) (the whole `sample` call,
diagnostics and result conversion included, best of 3 identical seeded calls), Stan through rstan
(bench/sampling_stan.R, cores = 1; compilation is cached and not timed; the time is Stan's
own elapsed warm-up plus sampling). ESS is the bulk effective sample size. ESS/s = smallest
ESS over the parameters divided by the run time. Several seeds are run and their medians
printed. Two ratios are printed: with each side's own estimator, and with Stan's estimator
(rstan::monitor) applied to both sides' draws. The two estimators differ on anti-correlated
draws (non-centred Gaussian targets, where NUTS often gives negatively autocorrelated draws):
talvoris' estimator sums the autocorrelation pairs from lag 1 and never reports more
effective draws than draws, Stan's can; the second ratio compares the samplers alone.

Target: talvoris ESS/s at least Stan's (ratio >= 1). Stan is optional: without Rscript and
rstan (bench/setup_rstan_models.sh installs them) only the talvoris numbers are printed.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEEDS = [11, 12, 13]
CHAINS, WARMUP, DRAWS = 4, 1000, 1000

CHILD = """
import json, sys, time
import talvoris._core as c
assert c.set_threads(1)
which, seed = sys.argv[1], int(sys.argv[2])
if which == "eight_schools":
    m = c.EightSchoolsModel([28, 8, -3, 7, -1, 1, 18, 12], [15, 10, 16, 11, 9, 11, 10, 18])
else:
    m = c.FunnelNcpModel(10)
c.sample(m, n_chains=1, n_warmup=20, n_samples=20, seed=1)  # warm the pool
elapsed = float("inf")
for _ in range(3):  # the same seeded run: identical draws; the best time is the steady state
    r = None
    t = time.perf_counter()
    r = c.sample(m, n_chains=%d, n_warmup=%d, n_samples=%d, seed=seed)
    elapsed = min(elapsed, time.perf_counter() - t)
ess = r["diagnostics"]["ess_bulk"]
means = {k: sum(sum(ch) for ch in v) / sum(len(ch) for ch in v) for k, v in r["posterior"].items()}
print(json.dumps({"elapsed": elapsed, "ess": ess, "means": means,
                  "divergences": r["diagnostics"]["divergence_rate"], "draws": r["posterior"]}))
""" % (CHAINS, WARMUP, DRAWS)


def run_talvoris(which, seed):
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    out = subprocess.run([sys.executable, "-c", CHILD, which, str(seed)], capture_output=True, text=True, env=env,
                         check=True).stdout
    return json.loads(out)


def stan_available():
    if shutil.which("Rscript") is None:
        return False
    r = subprocess.run(["Rscript", "-e", "suppressMessages(library(rstan))"], capture_output=True)
    return r.returncode == 0


def run_stan(which, seed, cache):
    out = subprocess.run(["Rscript", os.path.join(ROOT, "bench", "sampling_stan.R"), "bench", which, cache, str(seed),
                          str(CHAINS), str(WARMUP), str(DRAWS)], capture_output=True, text=True, check=True).stdout
    res = {"ess": {}, "means": {}}
    for line in out.splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "elapsed":
            res["elapsed"] = float(parts[1])
        elif parts[0] == "ess":
            res["ess"][parts[1]] = float(parts[2])
        elif parts[0] == "mean":
            res["means"][parts[1]] = float(parts[2])
    return res


def stan_ess_of(draws):
    """Stan's bulk ESS (rstan::monitor) of talvoris draws {name: [chain, ...]}."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
        chains = next(iter(draws.values()))
        f.write(f"{len(chains)} {len(chains[0])}\n")
        for name, cs in draws.items():
            f.write(name + " " + " ".join(repr(float(v)) for c in cs for v in c) + "\n")
        f.flush()
        out = subprocess.run(["Rscript", os.path.join(ROOT, "bench", "sampling_stan.R"), "ess", f.name],
                             capture_output=True, text=True, check=True).stdout
    return {p[1]: float(p[2]) for p in (line.split() for line in out.splitlines()) if p and p[0] == "ess"}


def ess_per_second(run, key="ess"):
    return min(run[key].values()) / run["elapsed"]


def main():
    have_stan = stan_available()
    cache = os.path.join(tempfile.gettempdir(), "talvoris_stan_cache")
    print(f"ESS/s, {CHAINS} chains x ({WARMUP} warm-up + {DRAWS} draws), one core, median over seeds {SEEDS}")
    for which in ("eight_schools", "funnel_ncp"):
        ours = [run_talvoris(which, s) for s in SEEDS]
        ours_rate = statistics.median(ess_per_second(r) for r in ours)
        ours_time = statistics.median(r["elapsed"] for r in ours)
        line = f"  {which:14s} talvoris {ours_rate:12.0f} ESS/s ({ours_time * 1e3:7.1f} ms)"
        if have_stan:
            if which == "eight_schools":
                run_stan(which, SEEDS[0], cache)  # compile outside the timed runs
            stan = [run_stan(which, s, cache) for s in SEEDS]
            stan_rate = statistics.median(ess_per_second(r) for r in stan)
            stan_time = statistics.median(r["elapsed"] for r in stan)
            line += f"   Stan {stan_rate:10.0f} ESS/s ({stan_time * 1e3:7.1f} ms)   ratio {ours_rate / stan_rate:6.2f}x"
            # One estimator for both sides: Stan's own, applied to the talvoris draws as well.
            for r in ours:
                r["stan_ess"] = stan_ess_of(r["draws"])
            same_rate = statistics.median(ess_per_second(r, "stan_ess") for r in ours)
            line += (f"\n  {'':14s} Stan's ESS estimator on both sides' draws: talvoris {same_rate:.0f} ESS/s, "
                     f"ratio {same_rate / stan_rate:.2f}x")
            if which == "eight_schools":
                mu = statistics.mean(r["means"]["mu"] for r in ours), statistics.mean(r["means"]["mu"] for r in stan)
                tau = statistics.mean(r["means"]["tau"] for r in ours), statistics.mean(r["means"]["tau"] for r in stan)
                line += f"\n  {'':14s} posterior means mu {mu[0]:.3f} / {mu[1]:.3f}, tau {tau[0]:.3f} / {tau[1]:.3f}"
        else:
            line += "   (Stan not installed: bench/setup_rstan_models.sh)"
        print(line)
    print("  target: ratio >= 1")


if __name__ == "__main__":
    main()
