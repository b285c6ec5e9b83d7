"""Econometric estimators against R's plm and AER and statsmodels, in the same run.

1. panel_fe, two-way with cluster ids, on a generated panel (2000 entities x 50 periods, 20 % of
   the rows dropped, p = 3), next to plm(model = "within", effect = "twoways"); target >= 20x.
2. event_study (window -5..5, reference -1) on the same panel, next to plm two-way with the ten
   event dummies; target >= 20x.
3. iv_2sls, n = 1e5, k_exog = 2, one endogenous regressor, m = 2, with cluster ids, next to AER
   ivreg + summary(diagnostics = TRUE) (target >= 20x) and statsmodels IV2SLS (no diagnostics;
   target >= 3x).

Inputs are numpy arrays. R times are taken inside R (system.time, best of three), so R's start-up
and the CSV reading are not counted; ours and statsmodels' are the best of three calls from Python,
argument conversion and result dictionaries included. Each line also prints how far the estimates
agree, and the user's call (from the arrays the user holds, the flattening of 2-D columns included)
timed in fresh processes, on one thread (set_threads(1)) and on the default pool, against the same
peer time. A peer that is not installed is reported as such.
"""

import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
import timing  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

R_PRE = "options(digits = 15)\n"
R_CODE = {
    "panel": """
suppressMessages(library(plm))
d <- read.csv(commandArgs(TRUE)[1], header = FALSE, col.names = c("id", "t", "y", "x1", "x2", "x3"))
p <- pdata.frame(d, index = c("id", "t"))
best <- Inf
for (k in 1:3) {
  t <- system.time(f <- plm(y ~ x1 + x2 + x3, data = p, model = "within", effect = "twoways"))[["elapsed"]]
  best <- min(best, t)
}
cat(best, coef(f), "\\n")
""",
    "event": """
suppressMessages(library(plm))
d <- read.csv(commandArgs(TRUE)[1], header = FALSE)
names(d) <- c("id", "t", "y", paste0("d", 1:(ncol(d) - 3)))
p <- pdata.frame(d, index = c("id", "t"))
form <- as.formula(paste("y ~", paste(names(d)[-(1:3)], collapse = " + ")))
best <- Inf
for (k in 1:3) {
  t <- system.time(f <- plm(form, data = p, model = "within", effect = "twoways"))[["elapsed"]]
  best <- min(best, t)
}
cat(best, coef(f), "\\n")
""",
    "iv": """
suppressMessages(library(AER))
d <- read.csv(commandArgs(TRUE)[1], header = FALSE, col.names = c("y", "w", "x", "z1", "z2"))
best <- Inf
for (k in 1:3) {
  t <- system.time({
    f <- ivreg(y ~ w + x | w + z1 + z2, data = d)
    s <- summary(f, diagnostics = TRUE)
  })[["elapsed"]]
  best <- min(best, t)
}
cat(best, coef(f), "\\n")
""",
}


def run_r(task, columns):
    """(seconds, numbers printed after the time) of the R peer, or None when R or a package is absent."""
    return timing.run_r(R_PRE + R_CODE[task], columns)


def report(what, ours, peer_name, peer, target, agreement="", case=None):
    if peer is None:
        print(f"{what}: ours {ours * 1e3:.1f} ms; {peer_name} not installed")
        return
    ratio = peer / ours
    verdict = "meets" if ratio >= target else "BELOW"
    print(f"{what}: ours {ours * 1e3:.1f} ms, {peer_name} {peer * 1e3:.1f} ms -> {ratio:.1f}x "
          f"({verdict} target {target}x){agreement}")
    if case is not None:
        print("  " + describe_user_call(user_call_ratios(__file__, case, peer)))


def make_panel(rng):
    n_ent, n_t, p = 2000, 50, 3
    ent = np.repeat(np.arange(n_ent), n_t)
    per = np.tile(np.arange(n_t), n_ent)
    keep = rng.random(ent.size) >= 0.2
    ent, per = ent[keep], per[keep]
    n = ent.size
    x = rng.standard_normal((n, p)) + 0.3 * rng.standard_normal(n_ent)[ent][:, None]
    alpha = rng.standard_normal(n_ent) * 2.0
    gamma = np.linspace(0.0, 3.0, n_t)
    # Event period per entity for half of them; the others are never treated.
    event_at = np.where(rng.random(n_ent) < 0.5, rng.integers(10, 40, n_ent), -1000)
    rel = np.where(event_at[ent] >= 0, per - event_at[ent], 999)
    effect = np.where((rel >= 0) & (rel <= 5), 0.2 * (rel + 1), 0.0)
    y = x @ np.array([0.5, -1.0, 0.25]) + alpha[ent] + gamma[per] + effect + rng.standard_normal(n)
    return ent, per, x, y, rel


def make_iv(rng):
    n = 100_000
    w = rng.standard_normal(n)
    z1, z2 = rng.standard_normal(n), rng.standard_normal(n)
    u = rng.standard_normal(n)
    x = 0.5 * w + 0.8 * z1 + 0.4 * z2 + 0.6 * u + rng.standard_normal(n)
    y = 1.0 + 0.3 * w + 2.0 * x + u
    return y, w, x, z1, z2, np.arange(n) // 100


def data():
    rng = np.random.default_rng(20261218)
    return make_panel(rng), make_iv(rng)


def panel_case():
    ent, per, x, y, _ = data()[0]
    return lambda: c.panel_fe(y, np.ascontiguousarray(x).ravel(), ent, 3, time_ids=per, cluster_ids=ent)


def event_case():
    ent, per, _, y, rel = data()[0]
    return lambda: c.event_study(y, ent, per, rel, -5, 5, -1, ent)


def iv_case():
    y, w, x, z1, z2, clusters = data()[1]
    n = y.size
    return lambda: c.iv_2sls(y, np.column_stack([np.ones(n), w]).ravel(), 2, x, 1, np.column_stack([z1, z2]).ravel(),
                             2, cluster_ids=clusters)


# The user's calls from the arrays the user holds (the flattening of the 2-D columns included),
# timed in fresh processes on one thread and on the default pool.
CASES = {"panel": panel_case, "event": event_case, "iv": iv_case}


def bench_panel(ent, per, x, y):
    out = {}
    x_flat = np.ascontiguousarray(x).ravel()

    def ours():
        out["r"] = c.panel_fe(y, x_flat, ent, 3, time_ids=per, cluster_ids=ent)

    t_ours = best_of(ours, 3)
    r = run_r("panel", [ent, per, y, x])
    agree = f"; max |beta - plm| = {np.max(np.abs(np.array(out['r']['coefficients']) - r[1])):.1e}" if r else ""
    report(f"panel_fe two-way n={y.size} p=3", t_ours, "plm twoways", r[0] if r else None, 20, agree,
           "panel")


def bench_event(ent, per, y, rel):
    out = {}

    def ours():
        out["r"] = c.event_study(y, ent, per, rel, -5, 5, -1, ent)

    t_ours = best_of(ours, 3)
    times = [k for k in range(-5, 6) if k != -1]
    dummies = np.column_stack([(rel == k).astype(float) for k in times])
    r = run_r("event", [ent, per, y, dummies])
    agree = f"; max |beta - plm| = {np.max(np.abs(np.array(out['r']['coefficients']) - r[1])):.1e}" if r else ""
    report(f"event_study n={y.size} 10 event times", t_ours, "plm twoways + dummies", r[0] if r else None, 20,
           agree, "event")


def bench_iv(y, w, x, z1, z2, clusters):
    n = y.size
    exog = np.column_stack([np.ones(n), w]).ravel()
    z = np.column_stack([z1, z2]).ravel()
    out = {}

    def ours():
        out["r"] = c.iv_2sls(y, exog, 2, x, 1, z, 2, cluster_ids=clusters)

    t_ours = best_of(ours, 3)
    beta = np.array(out["r"]["coefficients"])
    r = run_r("iv", [y, w, x, z1, z2])
    agree = f"; max |beta - ivreg| = {np.max(np.abs(beta - r[1])):.1e}" if r else ""
    report("iv_2sls n=1e5 m=2 (clustered)", t_ours, "AER ivreg + diagnostics", r[0] if r else None, 20, agree,
           "iv")
    try:
        from statsmodels.sandbox.regression.gmm import IV2SLS
    except ImportError:
        report("iv_2sls n=1e5 m=2 (clustered)", t_ours, "statsmodels IV2SLS", None, 3)
        return
    exog_m = np.column_stack([np.ones(n), w, x])
    inst = np.column_stack([np.ones(n), w, z1, z2])
    res = {}

    def peer():
        res["f"] = IV2SLS(y, exog_m, inst).fit()
        res["bse"] = res["f"].bse

    t_sm = best_of(peer, 3)
    agree = f"; max |beta - IV2SLS| = {np.max(np.abs(beta - res['f'].params)):.1e}"
    report("iv_2sls n=1e5 m=2 (clustered)", t_ours, "statsmodels IV2SLS", t_sm, 3, agree, "iv")


def main():
    (ent, per, x, y, rel), iv = data()
    bench_panel(ent, per, x, y)
    bench_event(ent, per, y, rel)
    bench_iv(*iv)
    return 0


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
