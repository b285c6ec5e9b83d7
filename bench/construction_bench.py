"""Model construction against one fit, per family, from the 2-D numpy array a user holds.

For each design-matrix family: the construction time from the float64 array (best of 3), the
time of one `fit` of that model (best of 2), and their ratio (target <= 0.2); beside it the
construction from the list of rows `x.tolist()` (made beforehand), and, where a peer exists, the user-call
ratio: the peer's construction + fit against ours (construction included), on the same data:
statsmodels for the GLMs, the ordinal and the Cox models, lme4::lmer via Rscript for the mixed model.
That ratio is printed for this process and for fresh processes on one thread (set_threads(1)) and on
the default pool.

Run in a fresh process; `--threads 1` times the single-threaded call (set_threads(1)), the
default is the pool.

  /usr/bin/python3 bench/construction_bench.py [--threads N] [--family NAME]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

LMER_R = r"""
suppressMessages(library(lme4))
a <- commandArgs(trailingOnly = TRUE)
n <- as.integer(a[2]); p <- as.integer(a[3])
v <- readBin(a[1], "double", n * (p + 2))
m <- matrix(v, nrow = n, byrow = TRUE)
t <- system.time({
  d <- data.frame(y = m[, 1], g = factor(m[, 2]), m[, 3:(p + 2)])
  names(d)[3:(p + 2)] <- paste0("x", 1:p)
  f <- as.formula(paste("y ~", paste(paste0("x", 1:p), collapse = " + "), "+ (1|g) + (0 + x1|g)"))
  fit <- lmer(f, data = d, REML = FALSE)
})[["elapsed"]]
cat(t, "\n")
"""


def design(n, p, seed):
    rng = np.random.default_rng(seed)
    return rng, rng.standard_normal((n, p)) * 0.5


def glm_cases(n, p):
    rng, x = design(n, p, 1)
    xl = x.tolist()
    eta = 0.3 + x @ np.linspace(0.5, -0.5, p)
    y_lin = eta + rng.standard_normal(n)
    y_bin = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(np.uint8)
    y_cnt = rng.poisson(np.exp(eta)).astype(np.uint64)
    y_gam = rng.gamma(2.0, np.exp(eta) / 2.0)
    y_twd = np.where(rng.random(n) < 0.3, 0.0, y_gam)
    y_ord = np.digitize(eta + rng.logistic(size=n), [-0.5, 0.5, 1.5]).astype(np.uint8)
    t_cox = rng.exponential(np.exp(-eta))
    e_cox = (rng.random(n) < 0.8).astype(np.uint8)
    return [
        ("linear", lambda: c.LinearRegressionModel(x, y_lin), lambda: c.LinearRegressionModel(xl, y_lin),
         lambda sm: sm.OLS(y_lin, sm.add_constant(x)).fit()),
        ("logistic", lambda: c.LogisticRegressionModel(x, y_bin),
         lambda: c.LogisticRegressionModel(xl, y_bin),
         lambda sm: sm.Logit(y_bin, sm.add_constant(x)).fit(disp=0)),
        ("poisson", lambda: c.PoissonRegressionModel(x, y_cnt), lambda: c.PoissonRegressionModel(xl, y_cnt),
         lambda sm: sm.Poisson(y_cnt.astype(float), sm.add_constant(x)).fit(disp=0)),
        ("negbin", lambda: c.NegativeBinomialRegressionModel(x, y_cnt),
         lambda: c.NegativeBinomialRegressionModel(xl, y_cnt),
         lambda sm: sm.NegativeBinomial(y_cnt.astype(float), sm.add_constant(x)).fit(disp=0)),
        ("gamma", lambda: c.GammaRegressionModel(x, y_gam), lambda: c.GammaRegressionModel(xl, y_gam),
         lambda sm: sm.GLM(y_gam, sm.add_constant(x), family=sm.families.Gamma(sm.families.links.Log())).fit()),
        ("tweedie", lambda: c.TweedieRegressionModel(x, y_twd, p=1.5),
         lambda: c.TweedieRegressionModel(xl, y_twd, p=1.5), None),
        ("ordered_logit", lambda: c.OrderedLogitModel(x, y_ord, n_levels=4),
         lambda: c.OrderedLogitModel(xl, y_ord, n_levels=4), ordered_peer(x, y_ord)),
        ("composed_logistic", lambda: c.ComposedGlmModel.logistic_regression(x, bytes(y_bin)),
         lambda: c.ComposedGlmModel.logistic_regression(xl, bytes(y_bin)), None),
        ("cox", lambda: c.CoxPhModel(t_cox, e_cox, x), lambda: c.CoxPhModel(t_cox, e_cox, xl),
         lambda sm: sm.PHReg(t_cox, x, status=e_cox, ties="efron").fit()),
    ]


def ordered_peer(x, y):
    def run(sm):
        from statsmodels.miscmodels.ordinal_model import OrderedModel
        return OrderedModel(y.astype(int), x, distr="logit").fit(method="bfgs", disp=0)
    return run


def lmm_case():
    n, groups, p = 1_000_000, 10_000, 5
    rng = np.random.default_rng(5)
    x = rng.standard_normal((n, p))
    g = rng.integers(0, groups, n)
    u0 = rng.normal(0.0, 0.8, groups)
    u1 = rng.normal(0.0, 0.4, groups)
    y = 1.0 + x @ np.array([0.5, -0.3, 0.2, 0.0, 0.7]) + u0[g] + u1[g] * x[:, 0] + rng.normal(0.0, 1.0, n)

    def build():
        return c.LmmMarginalModel(x, y, group_idx=g, random_slope_feature_idx=0)

    xl, yl, gl = x.tolist(), y.tolist(), g.tolist()

    def build_list():
        return c.LmmMarginalModel(xl, yl, group_idx=gl, random_slope_feature_idx=0)

    return n, groups, p, x, y, g, build, build_list


def user_case(arg):
    """The user's call "family:n": the model built from the numpy arrays, then one fit."""
    name, _, n = arg.partition(":")
    if name == "lmm":
        build = lmm_case()[6]
    else:
        build = next(b for family, b, _, _ in glm_cases(int(n), 5) if family == name)
    return lambda: c.fit(build())


def have_r(*packages):
    if shutil.which("Rscript") is None:
        return False
    check = "; ".join(f"suppressMessages(library({p}))" for p in packages)
    return subprocess.run(["Rscript", "-e", check], capture_output=True).returncode == 0


def report(name, n, build, build_list, peer_seconds=None, peer_name=""):
    model = build()
    t_build = best_of(build, 3)
    t_list = best_of(build_list, 1)
    t_fit = best_of(lambda: c.fit(model), 2)
    line = (f"{name:18s} construction {t_build * 1e3:8.2f} ms  fit {t_fit * 1e3:9.2f} ms  "
            f"construction/fit {t_build / t_fit:5.3f} (target <= 0.2)  from a list of rows {t_list * 1e3:8.1f} ms")
    if peer_seconds is not None:
        line += f"  user call vs {peer_name}: {peer_seconds / (t_build + t_fit):5.1f}x"
        ratios = user_call_ratios(__file__, f"fit@{name}:{n}", peer_seconds, repeat=3)
        line += "\n  " + describe_user_call(ratios, f"user call vs {peer_name}")
    print(line, flush=True)


def main():
    if serve_user_call({"fit": user_case}):
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=None)
    ap.add_argument("--family", default=None)
    ap.add_argument("--n", type=int, default=200_000)
    args = ap.parse_args()
    if args.threads is not None:
        assert c.set_threads(args.threads)
    try:
        import statsmodels.api as sm
    except ImportError:
        sm = None
    p = 5
    print(f"GLM families: n={args.n} p={p}; threads={'pool' if args.threads is None else args.threads}")
    for name, build, build_list, peer in glm_cases(args.n, p):
        if args.family and args.family != name:
            continue
        peer_seconds = None
        if peer is not None and sm is not None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                peer_seconds = best_of(lambda: peer(sm), 1)
        report(name, args.n, build, build_list, peer_seconds, "statsmodels")
    if args.family and args.family != "lmm":
        return
    n, groups, p, x, y, g, build, build_list = lmm_case()
    peer_seconds = None
    if have_r("lme4"):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "d.bin")
            np.column_stack([y, g.astype(float), x]).astype("<f8").tofile(data)
            script = os.path.join(tmp, "lmer.R")
            with open(script, "w") as f:
                f.write(LMER_R)
            out = subprocess.run(["Rscript", script, data, str(n), str(p)], capture_output=True, text=True,
                                 check=True).stdout.split()
            peer_seconds = float(out[0])
    print(f"LMM: n={n} G={groups} p={p}, random slope on column 1, ML")
    report("lmm", n, build, build_list, peer_seconds, "lme4::lmer (data frame + fit)")


if __name__ == "__main__":
    main()
