"""OrderedLogitModel fit against MASS::polr on the same data: n = 100 000 rows, p = 10
features, K = 5 levels.

Features are standard normal, the true coefficients 0.5, -0.4, 0.3, ... and cut points
-2, -0.5, 0.5, 2; the data are drawn once with a fixed seed and written to a CSV file that
both sides read. talvoris: `fit(OrderedLogitModel(X, y, n_levels=5))`, a full fit with
Hessian and uncertainties, the best of 3 calls (model construction excluded). R:
`polr(y ~ ., method = "logistic", Hess = TRUE)`, the best of 3 `system.time` runs (the
data frame is built before the clock starts). Printed: both times, the ratio (target >= 10)
and the largest difference between the two sets of coefficients and cut points and
between the two negative log-likelihoods; then the user's call (the model built from the numpy
arrays, then the fit, as polr's time includes its model frame) in fresh processes, on one thread
(set_threads(1)) and on the default pool, against polr.
"""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

import talvoris._core as c  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

N, P, K = 100_000, 10, 5
BETA = np.array([0.5 * (-0.8) ** j for j in range(P)])
CUTS = np.array([-2.0, -0.5, 0.5, 2.0])

R_SCRIPT = r"""
suppressMessages(library(MASS))
d <- read.csv(commandArgs(TRUE)[1])
d$y <- factor(d$y, levels = 0:4, ordered = TRUE)
best <- Inf
for (i in 1:3) {
  t <- system.time(f <- polr(y ~ ., data = d, method = "logistic", Hess = TRUE))[["elapsed"]]
  best <- min(best, t)
}
cat(best, "\n")
cat(format(c(coef(f), f$zeta, -as.numeric(logLik(f))), digits = 17), "\n")
"""


def data():
    rng = np.random.default_rng(20240611)
    x = rng.standard_normal((N, P))
    latent = x @ BETA + rng.logistic(size=N)
    y = np.searchsorted(CUTS, latent).astype(np.uint8)
    return x, y


def cut_points(params):
    out = [params[P]]
    for r in params[P + 1:]:
        out.append(out[-1] + np.logaddexp(0.0, r))
    return np.array(out)


def user_case():
    # polr's time includes its model frame: the user's call builds the model from the numpy arrays.
    x, y = data()
    return lambda: c.fit(c.OrderedLogitModel(x, bytes(y), n_levels=K))


def main():
    x, y = data()
    model = c.OrderedLogitModel(x.tolist(), bytes(y), n_levels=K)
    result = None

    def run():
        nonlocal result
        result = c.fit(model)

    t_ours = best_of(run, repeat=3)
    ours = np.concatenate([result.parameters[:P], cut_points(result.parameters)])
    print(f"talvoris fit: {t_ours:.3f} s (nll {result.nll:.10f}, {result.n_iter} iterations)")

    if shutil.which("Rscript") is None:
        print("Rscript not found: no peer run")
        return
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "ordinal.csv")
        header = ",".join([f"x{j + 1}" for j in range(P)] + ["y"])
        np.savetxt(csv, np.column_stack([x, y]), delimiter=",", header=header, comments="", fmt="%.17g")
        script = os.path.join(tmp, "polr.R")
        with open(script, "w", encoding="utf-8") as f:
            f.write(R_SCRIPT)
        out = subprocess.run(["Rscript", script, csv], capture_output=True, text=True)
    if out.returncode != 0:
        print("polr failed:", out.stderr.strip())
        return
    lines = out.stdout.split("\n")
    t_r = float(lines[0])
    values = np.array([float(v) for v in lines[1].split()])
    theirs, nll_r = values[:-1], values[-1]
    print(f"MASS::polr:   {t_r:.3f} s (nll {nll_r:.10f})")
    print(f"polr / talvoris: {t_r / t_ours:.1f}x (target >= 10)")
    print(describe_user_call(user_call_ratios(__file__, "fit", t_r), "user call (construction from numpy + fit)"))
    print(f"max |parameter difference| {np.max(np.abs(ours - theirs)):.2e}, nll difference {result.nll - nll_r:.2e}")


if __name__ == "__main__":
    sys.exit(0 if serve_user_call({"fit": user_case}) else main())
