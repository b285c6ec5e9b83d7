"""Mixed models against peer tools, both sides on the same data in the same run.

1. fit(LmmMarginalModel) by maximum likelihood, n = 1 000 000 rows, G = 10 000 groups, p = 5
   columns plus the intercept, a random intercept and an independent random slope on column 1,
   next to lme4::lmer(y ~ x1 + ... + x5 + (1|g) + (0 + x1|g), REML = FALSE). Target >= 10x.
   Our time is the whole `fit` (minimisation, Hessian, uncertainties), best of 2; lme4's is
   its own system.time of the lmer call (data already in R).
2. sample (NUTS, 4 chains, 1000 warm-up + 1000 draws) of a composed logistic model with a centred
   random intercept, n = 10 000 rows, G = 100 groups, 2 columns and no fixed intercept (mu_alpha is
   the overall intercept), next to rstan on the same density (beta ~ normal(0, 10), mu_alpha ~ normal(0, 1),
   sigma_alpha ~ lognormal(0, 0.5), alpha ~ normal(mu_alpha, sigma_alpha)), cores = 4, compiled
   outside the timing. One ESS estimator for both: posterior::ess_bulk on each side's draws;
   ESS/s = smallest bulk ESS over the parameters / wall time of the sampling call.
   Target: ours >= Stan's.

Each part also prints the user's call, the model built from the numpy arrays then the fit or the
sampling, in fresh processes on one thread (set_threads(1)) and on the default pool, against the
peer (lme4's time includes its model frame; rstan's sampling call builds its model from the data).

Data: fixed seeds, standard-normal columns. Without Rscript (or lme4 / rstan / posterior) only
our figures are printed (bench/setup_peers.sh installs the peers).

  /usr/bin/python3 bench/mixed_bench.py [--part 1|2]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# TL_PACKAGE_ROOT points at a package built elsewhere (a build dir).
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_seconds  # noqa: E402

LMER_R = r"""
suppressMessages(library(lme4))
a <- commandArgs(trailingOnly = TRUE)
n <- as.integer(a[2]); p <- as.integer(a[3])
v <- readBin(a[1], "double", n * (p + 2))
m <- matrix(v, nrow = n, byrow = TRUE)
d <- data.frame(y = m[, 1], g = factor(m[, 2]), m[, 3:(p + 2)])
names(d)[3:(p + 2)] <- paste0("x", 1:p)
f <- as.formula(paste("y ~", paste(paste0("x", 1:p), collapse = " + "), "+ (1|g) + (0 + x1|g)"))
t <- system.time(fit <- lmer(f, data = d, REML = FALSE))[["elapsed"]]
vc <- as.data.frame(VarCorr(fit))
cat(t, fixef(fit), sigma(fit), vc$sdcor[vc$grp == "g"][1], vc$sdcor[vc$grp == "g.1"][1], "\n")
"""

STAN_R = r"""
suppressMessages({library(rstan); library(posterior)})
rstan_options(auto_write = TRUE)
a <- commandArgs(trailingOnly = TRUE)
code <- "
data { int N; int P; int G; matrix[N, P] X; int<lower=0, upper=1> y[N]; int<lower=1, upper=G> g[N]; }
parameters { vector[P] beta; real mu_alpha; real<lower=0> sigma_alpha; vector[G] alpha; }
model {
  beta ~ normal(0, 10);
  mu_alpha ~ normal(0, 1);
  sigma_alpha ~ lognormal(0, 0.5);
  alpha ~ normal(mu_alpha, sigma_alpha);
  y ~ bernoulli_logit(X * beta + alpha[g]);
}"
dir.create(a[3], showWarnings = FALSE, recursive = TRUE)
file <- file.path(a[3], "mixed_logistic_ri.stan")
if (!file.exists(file) || paste(readLines(file), collapse = "\n") != code) writeLines(code, file)
sm <- suppressMessages(stan_model(file))
d <- read.csv(a[1], header = FALSE)
P <- ncol(d) - 2
data <- list(N = nrow(d), P = P, G = max(d[, 2]) + 1, X = as.matrix(d[, 3:(P + 2)]), y = d[, 1], g = d[, 2] + 1)
t0 <- proc.time()[["elapsed"]]
fit <- sampling(sm, data = data, chains = 4, iter = 2000, warmup = 1000, cores = 4, seed = 7, refresh = 0)
t <- proc.time()[["elapsed"]] - t0
dr <- as_draws_array(fit)
dr <- subset_draws(dr, variable = setdiff(variables(dr), "lp__"))
stan_ess <- min(summarise_draws(dr, ess_bulk)$ess_bulk)
ours <- read.csv(a[2], header = FALSE)
ncol_ours <- ncol(ours) - 1
arr <- array(NA_real_, dim = c(sum(ours[, 1] == 0), 4, ncol_ours))
for (ch in 0:3) arr[, ch + 1, ] <- as.matrix(ours[ours[, 1] == ch, -1])
our_ess <- min(apply(arr, 3, ess_bulk))
cat(t, stan_ess, our_ess, "\n")
"""


def have_r(*packages):
    if shutil.which("Rscript") is None:
        return False
    check = "; ".join(f"suppressMessages(library({p}))" for p in packages)
    return subprocess.run(["Rscript", "-e", check], capture_output=True).returncode == 0


def lmm_data():
    n, groups, p = 1_000_000, 10_000, 5
    rng = np.random.default_rng(5)
    x = rng.standard_normal((n, p))
    g = rng.integers(0, groups, n)
    beta = np.array([1.0, 0.5, -0.3, 0.2, 0.0, 0.7])
    u0 = rng.normal(0.0, 0.8, groups)
    u1 = rng.normal(0.0, 0.4, groups)
    y = beta[0] + x @ beta[1:] + u0[g] + u1[g] * x[:, 0] + rng.normal(0.0, 1.0, n)
    return x, y, g


def glmm_data():
    n, groups, p = 10_000, 100, 2
    rng = np.random.default_rng(9)
    x = rng.standard_normal((n, p))
    g = rng.integers(0, groups, n)
    alpha = rng.normal(0.2, 0.7, groups)
    eta = -0.3 + x @ np.array([0.8, -0.5]) + alpha[g]
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(np.uint8)
    return x, y, g


# The user's calls: the model built from the numpy arrays the user holds, then the fit or the
# sampling (lme4's time includes its model frame, rstan's sampling call builds its model from the
# data), timed in fresh processes on one thread and on the default pool.
def lmm_case():
    x, y, g = lmm_data()
    return lambda: c.fit(c.LmmMarginalModel(x, y, group_idx=g, random_slope_feature_idx=0))


def glmm_case():
    x, y, g = glmm_data()
    return lambda: c.sample(c.ComposedGlmModel.logistic_regression(x, bytes(y), include_intercept=False, group_idx=g),
                            n_chains=4, n_warmup=1000, n_samples=1000, seed=7)


CASES = {"lmm": lmm_case, "glmm": glmm_case}


def lmm_fit():
    n, groups, p = 1_000_000, 10_000, 5
    x, y, g = lmm_data()

    t0 = time.perf_counter()
    model = c.LmmMarginalModel(x.tolist(), y.tolist(), group_idx=g.tolist(), random_slope_feature_idx=0)
    build = time.perf_counter() - t0
    res = None

    def run():
        nonlocal res
        res = c.fit(model)

    ours = best_of(run, 2)
    sds = np.exp(res.parameters[p + 1:])
    print(f"1. LMM ML fit n={n} G={groups} p={p}: talvoris {ours:.2f} s ({res.n_iter} iterations, "
          f"model built in {build:.2f} s), converged={res.converged}")
    print(f"   beta {np.round(res.parameters[:p + 1], 4).tolist()}, sd (sigma, tau_alpha, tau_u) "
          f"{np.round(sds, 4).tolist()}")
    if not have_r("lme4"):
        print("   lme4: not installed")
        return
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "d.bin")
        np.column_stack([y, g.astype(float), x]).astype("<f8").tofile(data)
        script = os.path.join(tmp, "lmer.R")
        with open(script, "w") as f:
            f.write(LMER_R)
        out = subprocess.run(["Rscript", script, data, str(n), str(p)], capture_output=True, text=True,
                             check=True).stdout.split()
    t = float(out[0])
    peer = np.array([float(v) for v in out[1:]])
    ours_vec = np.concatenate([res.parameters[:p + 1], sds])
    diff = np.max(np.abs(ours_vec - peer) / np.maximum(np.abs(peer), 1e-3))
    print(f"   lme4::lmer(REML=FALSE): {t:.2f} s, ratio {t / ours:.1f}x (target >= 10), max rel diff {diff:.1e}")
    one, pool = user_call_seconds(__file__, "lmm", repeat=1)
    print(f"   {describe_user_call((t / one, t / pool), 'user call (construction from numpy + fit)')}")


def glmm_sample():
    n, groups = 10_000, 100
    x, y, g = glmm_data()
    model = c.ComposedGlmModel.logistic_regression(x.tolist(), bytes(y), include_intercept=False,
                                                   group_idx=g.tolist())
    c.set_threads(4)
    res = None

    def run():
        nonlocal res
        res = c.sample(model, n_chains=4, n_warmup=1000, n_samples=1000, seed=7)

    ours = best_of(run, 2)
    own_ess = min(res["diagnostics"]["ess_bulk"].values())
    print(f"2. composed logistic random intercept n={n} G={groups}: sample 4x(1000+1000) {ours:.2f} s, "
          f"own min bulk ESS {own_ess:.0f}")
    if not have_r("rstan", "posterior"):
        print("   rstan: not installed")
        return
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "d.csv")
        np.savetxt(data, np.column_stack([y, g, x]), delimiter=",", fmt="%.17g")
        draws = os.path.join(tmp, "ours.csv")
        names = res["param_names"]
        post = res["posterior"]
        with open(draws, "w") as f:
            for ch in range(4):
                for i in range(len(post[names[0]][ch])):
                    f.write(",".join([str(ch)] + [repr(post[nm][ch][i]) for nm in names]) + "\n")
        script = os.path.join(tmp, "stan.R")
        with open(script, "w") as f:
            f.write(STAN_R)
        cache = os.path.join(tempfile.gettempdir(), "talvoris_stan_cache")
        out = subprocess.run(["Rscript", script, data, draws, cache], capture_output=True, text=True, check=True)
        t, stan_ess, our_ess = (float(v) for v in out.stdout.split())
    ours_rate = our_ess / ours
    stan_rate = stan_ess / t
    print(f"   talvoris: min ESS {our_ess:.0f}, {ours_rate:.0f} ESS/s; rstan: {t:.2f} s, min ESS {stan_ess:.0f}, "
          f"{stan_rate:.0f} ESS/s; ratio {ours_rate / stan_rate:.2f}x (target >= 1)")
    # The draws do not depend on the number of threads, so the ESS is the same.
    one, pool = user_call_seconds(__file__, "glmm", repeat=1)
    print(f"   {describe_user_call((our_ess / one / stan_rate, our_ess / pool / stan_rate), 'user call ESS/s')}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--part", choices=["1", "2"])
    args = ap.parse_args()
    if args.part in (None, "1"):
        lmm_fit()
    if args.part in (None, "2"):
        glmm_sample()


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
