"""Survival estimators against R's survival and cmprsk packages and statsmodels, in the same run.

1. Cox fit (model construction + fit with Hessian and uncertainties), n = 100 000, p = 10, Efron
   ties (times rounded to whole units, so ties are common), next to coxph(ties = "efron") and
   statsmodels PHReg(ties = "efron").fit(); targets >= 5x coxph and >= 20x PHReg.
2. kaplan_meier + log_rank_test (two groups), n = 1 000 000 continuous times, next to
   survfit(conf.type = "log-log") + survdiff; target >= 10x.
3. Weibull fit (construction + fit), n = 1 000 000, next to survreg(dist = "weibull"); target >= 10x.
4. fine_gray_fit, n = 3000, p = 5, three causes, next to cmprsk::crr (its cost grows as n^2);
   target >= 100x.

Peers: Debian's r-cran-survival, r-cran-cmprsk and python3-statsmodels; a peer that is not installed
is reported as such. R times are taken inside R (system.time, best of three), so R's start-up and
the CSV reading are not counted; ours are the best of several calls from Python, argument
conversion and result dictionaries included. Each line also prints how far the estimates agree, and
the same call in fresh processes, on one thread (set_threads(1)) and on the default pool.
"""

import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# TL_PACKAGE_ROOT selects another build of the package, as in the tests.
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
import timing  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

R_CODE = {
    "cox": """
d <- as.matrix(read.csv(commandArgs(TRUE)[1], header = FALSE))
x <- d[, -(1:2)]
best <- Inf
for (k in 1:3) {
  t <- system.time(f <- coxph(Surv(d[, 1], d[, 2]) ~ x, ties = "efron"))[["elapsed"]]
  best <- min(best, t)
}
cat(best, coef(f), "\\n")
""",
    "km_logrank": """
d <- as.matrix(read.csv(commandArgs(TRUE)[1], header = FALSE))
tt <- d[, 1]; ev <- d[, 2]; g <- d[, 3]
best <- Inf
for (k in 1:3) {
  t <- system.time({
    km <- survfit(Surv(tt, ev) ~ 1, conf.type = "log-log")
    lr <- survdiff(Surv(tt, ev) ~ g)
  })[["elapsed"]]
  best <- min(best, t)
}
cat(best, lr$chisq, summary(km)$table[["median"]], "\\n")
""",
    "weibull": """
d <- as.matrix(read.csv(commandArgs(TRUE)[1], header = FALSE))
tt <- d[, 1]; ev <- d[, 2]
best <- Inf
for (k in 1:3) {
  t <- system.time(f <- survreg(Surv(tt, ev) ~ 1, dist = "weibull"))[["elapsed"]]
  best <- min(best, t)
}
cat(best, -log(f$scale), coef(f), "\\n")
""",
    "fine_gray": """
suppressMessages(library(cmprsk))
d <- as.matrix(read.csv(commandArgs(TRUE)[1], header = FALSE))
t <- system.time(f <- crr(d[, 1], d[, 2], d[, -(1:2)], failcode = 1, cencode = 0))[["elapsed"]]
cat(t, f$coef, "\\n")
""",
}


def run_r(task, columns):
    """(seconds, numbers printed after the time) of the R peer, or None when R or a package is absent."""
    return timing.run_r("suppressMessages(library(survival))\n" + R_CODE[task], columns)


def report(what, ours, peer_name, peer, target, agreement="", case=None):
    if peer is None:
        print(f"{what}: ours {ours:.3f} s; {peer_name} not installed")
        return
    ratio = peer / ours
    verdict = "meets" if ratio >= target else "BELOW"
    print(f"{what}: ours {ours:.3f} s, {peer_name} {peer:.3f} s -> {ratio:.1f}x ({verdict} target {target}x){agreement}")
    if case is not None:
        print("  " + describe_user_call(user_call_ratios(__file__, case, peer)))


def cox_data(rng):
    n, p = 100_000, 10
    x = rng.standard_normal((n, p))
    beta = 0.2 * np.array([(-1) ** j for j in range(p)])
    t_event = rng.exponential(1.0 / np.exp(x @ beta))
    t_cens = rng.exponential(2.0, n)
    return np.ceil(np.minimum(t_event, t_cens) * 200.0), t_event <= t_cens, x


def km_data(rng):
    n = 1_000_000
    groups = rng.integers(0, 2, n)
    t_event = rng.exponential(1.0 / np.where(groups == 1, 1.2, 1.0))
    t_cens = rng.exponential(3.0, n)
    return np.minimum(t_event, t_cens), t_event <= t_cens, groups


def weibull_data(rng):
    n = 1_000_000
    t_event = 2.0 * rng.weibull(1.5, n)
    t_cens = rng.exponential(4.0, n)
    return np.minimum(t_event, t_cens), t_event <= t_cens


def fine_gray_data(rng):
    n, p = 3000, 5
    x = rng.standard_normal((n, p))
    times = np.round(rng.exponential(1.0, n) * 365.0) + 1.0
    return times, rng.choice([0, 1, 2], size=n, p=[0.3, 0.35, 0.35]), x


def data():
    """The four data sets, drawn in order from one seed."""
    rng = np.random.default_rng(20260101)
    return cox_data(rng), km_data(rng), weibull_data(rng), fine_gray_data(rng)


def cox_call(times, events, x):
    return c.fit(c.CoxPhModel(times, events, x, ties="efron"))


def km_call(times, events, groups):
    return c.kaplan_meier(times, events), c.log_rank_test(times, events, groups)


def weibull_call(times, events):
    return c.fit(c.WeibullSurvivalModel(times, events))


def fine_gray_call(times, events, x):
    return c.fine_gray_fit(times, events.tolist(), x.ravel(), x.shape[1], 1)


# The user's calls (construction from the numpy arrays included, as the peers' times include
# their set-up), timed in fresh processes on one thread and on the default pool.
CASES = {name: (lambda i=i, call=call: (lambda d: lambda: call(*d))(data()[i]))
         for i, (name, call) in enumerate([("cox", cox_call), ("km", km_call), ("weibull", weibull_call),
                                           ("fine_gray", fine_gray_call)])}


def bench_cox(times, events, x):
    fit = None

    def ours():
        nonlocal fit
        fit = cox_call(times, events, x)

    t_ours = best_of(ours, 3)
    ours_beta = np.array(fit.parameters)
    r = run_r("cox", [times, events.astype(int), x])
    agree = f"; max |beta - coxph| = {np.max(np.abs(ours_beta - r[1])):.1e}" if r else ""
    report("Cox fit n=1e5 p=10 (Efron)", t_ours, "coxph", r[0] if r else None, 5, agree, "cox")
    try:
        from statsmodels.duration.hazard_regression import PHReg
    except ImportError:
        report("Cox fit n=1e5 p=10 (Efron)", t_ours, "statsmodels PHReg", None, 20)
        return
    res = None

    def peer():
        nonlocal res
        res = PHReg(times, x, status=events.astype(float), ties="efron").fit()

    t_sm = best_of(peer, 2)
    agree = f"; max |beta - PHReg| = {np.max(np.abs(ours_beta - res.params)):.1e}"
    report("Cox fit n=1e5 p=10 (Efron)", t_ours, "statsmodels PHReg", t_sm, 20, agree, "cox")


def bench_km_logrank(times, events, groups):
    out = {}

    def ours():
        out["km"], out["lr"] = km_call(times, events, groups)

    t_ours = best_of(ours, 5)
    r = run_r("km_logrank", [times, events.astype(int), groups])
    agree = ""
    if r:
        agree = (f"; chi2 rel. diff {abs(out['lr']['chi_squared'] - r[1][0]) / r[1][0]:.1e}, "
                 f"median {out['km']['median']:.6g} vs {r[1][1]:.6g}")
    report("kaplan_meier + log_rank_test n=1e6", t_ours, "survfit + survdiff", r[0] if r else None, 10, agree,
           "km")


def bench_weibull(times, events):
    fit = None

    def ours():
        nonlocal fit
        fit = weibull_call(times, events)

    t_ours = best_of(ours, 3)
    r = run_r("weibull", [times, events.astype(int)])
    agree = f"; max |param - survreg| = {np.max(np.abs(np.array(fit.parameters) - r[1])):.1e}" if r else ""
    report("Weibull fit n=1e6", t_ours, "survreg", r[0] if r else None, 10, agree, "weibull")


def bench_fine_gray(times, events, x):
    fit = None

    def ours():
        nonlocal fit
        fit = fine_gray_call(times, events, x)

    t_ours = best_of(ours, 5)
    r = run_r("fine_gray", [times, events, x])
    agree = f"; max |beta - crr| = {np.max(np.abs(np.array(fit['coefficients']) - r[1])):.1e}" if r else ""
    report("fine_gray_fit n=3000 p=5", t_ours, "crr", r[0] if r else None, 100, agree, "fine_gray")


def main():
    cox, km, weibull, fine_gray = data()
    bench_cox(*cox)
    bench_km_logrank(*km)
    bench_weibull(*weibull)
    bench_fine_gray(*fine_gray)


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
