"""PK/PD models against R (nlme's nlsList, deSolve with compiled right-hand sides) and scipy, in
the same run. Times are the best of 3 (calls shorter than 50 ms are looped inside each timing);
R peers are timed inside R, so R's start-up is not counted.

1. A maximum-likelihood fit (smooth bounds, from the model's own start) of
   OneCompartmentOralPkModel on each of the 12 Theoph subjects, next to
   nlsList(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), Theoph) and a scipy least_squares loop
   (targets >= 50x and >= 20x).
2. `fit_batch` of 1000 simulated one-compartment subjects on 16 threads, next to nlsList on the
   same data (target >= 200x).
3. ode_pk_solve "transit_2cpt" (4 transit compartments), 14 oral doses every 12 h, 337
   observations, rtol 1e-8 / atol 1e-10, next to deSolve ode(events=) with lsoda and a compiled
   right-hand side, and scipy solve_ivp LSODA interval by interval (targets >= 3x and >= 20x).
4. idr_simulate with a 200-point concentration profile and 100 outputs (rtol 1e-6, atol 1e-9),
   next to deSolve with a compiled right-hand side and a forcing function, and scipy RK45 with
   np.interp (targets >= 3x and >= 20x).
Each peer line is followed by the user's call (models built from the arrays the user holds) in
fresh processes, on one thread (set_threads(1)) and on the default pool, against that peer.
"""

import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python"))

sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from timing import describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

try:
    from scipy.integrate import solve_ivp
    from scipy.optimize import least_squares
except ImportError:  # pragma: no cover
    solve_ivp = least_squares = None

with open(os.path.join(ROOT, "tests", "data", "pk", "pk_reference.json"), encoding="utf-8") as _f:
    import json

    THEOPH = json.load(_f)["theoph"]


def best_ms(fn, repeat=3):
    t0 = time.perf_counter()
    fn()
    once = time.perf_counter() - t0
    inner = max(1, min(1000, int(0.05 / max(once, 1e-9))))
    best = math.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        best = min(best, (time.perf_counter() - t0) / inner)
    return best * 1e3


def verdict(ratio, target):
    return f"{ratio:.1f}x (target >= {target}x: {'met' if ratio >= target else 'MISSED'})"


# ---- data -----------------------------------------------------------------------------------

START = [0.05, 0.5, 1.5]  # cl, v, ka of the Theoph subjects' order


def simulated_subjects(n=1000, seed=11):
    """One-compartment oral subjects around cl 1, v 10, ka 1.5 (dose 100), 11 samples each."""
    rng = np.random.default_rng(seed)
    t = np.array([0.25, 0.5, 1, 2, 3.5, 5, 7, 9, 12, 16, 24.0])
    out = []
    for _ in range(n):
        cl, v, ka = np.array([1.0, 10.0, 1.5]) * np.exp(rng.normal(0, 0.25, 3))
        ke = cl / v
        conc = 100 * ka / (v * (ka - ke)) * (np.exp(-ke * t) - np.exp(-ka * t))
        out.append((t, np.maximum(conc * np.exp(rng.normal(0, 0.05, t.size)), 0.0)))
    return out


DOSE_TIMES = [12.0 * k for k in range(14)]
OBS_TIMES = [0.5 * k for k in range(337)]
TRANSIT = [4, 2.0, 5.0, 50.0, 3.0, 100.0]  # n_transit, ktr, cl, v1, q, v2
PROF_T = np.linspace(0.0, 24.0, 200)
PROF_C = 10 * 1.5 / 1.3 * (np.exp(-0.2 * PROF_T) - np.exp(-1.5 * PROF_T))
OUT_T = np.linspace(0.0, 24.0, 100)
IDR = (10.0, 0.5, 0.8, 2.0)  # kin, kout, Imax, IC50

# ---- R peers --------------------------------------------------------------------------------

C_CODE = r"""
#include <R.h>
static double parms[6];
static double forc[1];
void initmod(void (*odeparms)(int *, double *)) { int n = 6; odeparms(&n, parms); }
void initforc(void (*odeforcs)(int *, double *)) { int n = 1; odeforcs(&n, forc); }
/* 4 transit compartments into a two-compartment model: parms ktr, cl, v1, q, v2 */
void transit(int *neq, double *t, double *y, double *ydot, double *yout, int *ip) {
  double ktr = parms[0], k10 = parms[1] / parms[2], k12 = parms[3] / parms[2], k21 = parms[3] / parms[4];
  ydot[0] = -ktr * y[0];
  for (int i = 1; i < 4; ++i) ydot[i] = ktr * (y[i - 1] - y[i]);
  ydot[4] = ktr * y[3] - k10 * y[4] - k12 * y[4] + k21 * y[5];
  ydot[5] = k12 * y[4] - k21 * y[5];
}
/* inhibition of production: parms kin, kout, imax, ic50; forcing: concentration */
void idr(int *neq, double *t, double *y, double *ydot, double *yout, int *ip) {
  double c = forc[0] > 0 ? forc[0] : 0;
  double h = c * parms[2] / (c + parms[3]);
  ydot[0] = parms[0] * (1 - h) - parms[1] * y[0];
}
"""

R_CODE = r"""
suppressMessages(library(deSolve)); suppressMessages(library(nlme))
args <- commandArgs(TRUE)
dyn.load(args[1]); dll <- sub("\\.so$", "", basename(args[1]))
best <- function(f, reps = 3) {
  t1 <- system.time(f())[["elapsed"]]
  inner <- max(1, min(1000, floor(0.05 / max(t1, 1e-4))))
  b <- Inf
  for (k in 1:reps) b <- min(b, system.time(for (i in 1:inner) f())[["elapsed"]] / inner)
  b * 1000
}
cat("theoph", best(function() nlsList(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), data = Theoph)), "\n")
sim <- read.csv(args[2])
sim$Subject <- factor(sim$subject)
cat("sim", best(function() nlsList(conc ~ SSfol(Dose, Time, lKe, lKa, lCl) | Subject, data = sim)), "\n")
times <- seq(0, 168, by = 0.5)
ev <- data.frame(var = "a1", time = seq(12, 156, by = 12), value = 100, method = "add")
y0 <- c(a1 = 100, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0)
tr <- function() ode(y0, times, "transit", c(2, 5, 50, 3, 100, 0), dllname = dll,
                     initfunc = "initmod", events = list(data = ev), method = "lsoda", rtol = 1e-8, atol = 1e-10)
cat("transit", best(tr), tr()[nrow(tr()), 6], "\n")
pt <- seq(0, 24, length.out = 200)
pc <- 10 * 1.5 / 1.3 * (exp(-0.2 * pt) - exp(-1.5 * pt))
ot <- seq(0, 24, length.out = 100)
idr <- function() ode(c(r = 20), ot, "idr", c(10, 0.5, 0.8, 2, 0, 0), dllname = dll, initfunc = "initmod",
                      initforc = "initforc", forcings = cbind(pt, pc), method = "lsoda", rtol = 1e-6, atol = 1e-9)
cat("idr", best(idr), idr()[100, 2], "\n")
"""


def r_peers(sim):
    """{name: (ms, check value)} from R, or a reason why there is none."""
    if shutil.which("Rscript") is None or shutil.which("R") is None:
        return "Rscript not found"
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "pkbench.c")
        with open(src, "w", encoding="utf-8") as f:
            f.write(C_CODE)
        build = subprocess.run(["R", "CMD", "SHLIB", src], cwd=tmp, capture_output=True, text=True)
        if build.returncode != 0:
            return "R CMD SHLIB failed: " + build.stderr.strip()[-200:]
        data = os.path.join(tmp, "sim.csv")
        with open(data, "w", encoding="utf-8") as f:
            f.write("subject,Time,conc,Dose\n")
            for s, (t, y) in enumerate(sim):
                for ti, yi in zip(t, y):
                    f.write(f"{s},{ti!r},{yi!r},100\n")
        script = os.path.join(tmp, "bench.R")
        with open(script, "w", encoding="utf-8") as f:
            f.write(R_CODE)
        run = subprocess.run(["Rscript", script, os.path.join(tmp, "pkbench.so"), data], cwd=tmp,
                             capture_output=True, text=True)
        if run.returncode != 0:
            return "R failed: " + run.stderr.strip()[-300:]
    out = {}
    for line in run.stdout.splitlines():
        parts = line.split()
        if parts and parts[0] in ("theoph", "sim", "transit", "idr"):
            out[parts[0]] = tuple(float(v) for v in parts[1:])
    return out


# ---- scipy peers ------------------------------------------------------------------------------


def scipy_theoph():
    for s in THEOPH:
        t, y, d = np.array(s["time"]), np.array(s["conc"]), s["dose"]

        def resid(p, t=t, y=y, d=d):
            cl, v, ka = p
            ke = cl / v
            return d * ka / (v * (ka - ke)) * (np.exp(-ke * t) - np.exp(-ka * t)) - y

        least_squares(resid, START, bounds=(1e-12, np.inf))


def scipy_transit():
    ktr, cl, v1, q, v2 = TRANSIT[1:]
    k10, k12, k21 = cl / v1, q / v1, q / v2

    def rhs(t, y):
        return [-ktr * y[0], ktr * (y[0] - y[1]), ktr * (y[1] - y[2]), ktr * (y[2] - y[3]),
                ktr * y[3] - (k10 + k12) * y[4] + k21 * y[5], k12 * y[4] - k21 * y[5]]

    y = np.zeros(6)
    obs = np.array(OBS_TIMES)
    out = []
    bounds = DOSE_TIMES + [OBS_TIMES[-1]]
    for a, b in zip(bounds[:-1], bounds[1:]):
        y[0] += 100.0
        last = b == bounds[-1]
        te = obs[(obs >= a) & ((obs <= b) if last else (obs < b))]
        r = solve_ivp(rhs, (a, b), y, method="LSODA", t_eval=te, rtol=1e-8, atol=1e-10)
        out.extend(r.y[4])
        y = r.y[:, -1] if r.t.size and r.t[-1] == b else solve_ivp(rhs, (a, b), y, method="LSODA", rtol=1e-8,
                                                                   atol=1e-10).y[:, -1]
    return out


def scipy_idr():
    kin, kout, imax, ic50 = IDR

    def rhs(t, r):
        cc = max(np.interp(t, PROF_T, PROF_C), 0.0)
        return [kin * (1 - imax * cc / (cc + ic50)) - kout * r[0]]

    return solve_ivp(rhs, (0, 24), [20.0], method="RK45", t_eval=OUT_T, rtol=1e-6, atol=1e-9).y[0]


# ---- runs ---------------------------------------------------------------------------------------


def theoph_case():
    est = c.MaximumLikelihoodEstimator(smooth_bounds=True)
    return lambda: [est.fit(c.OneCompartmentOralPkModel(s["time"], s["conc"], dose=s["dose"])) for s in THEOPH]


def batch_case():
    sim = simulated_subjects()
    return lambda: c.fit_batch([c.OneCompartmentOralPkModel(t, y, dose=100.0, sigma=0.5) for t, y in sim])


# The user's calls (models built from the arrays the user holds, as nlsList's times include its
# set-up), timed in fresh processes on one thread and on the default pool; short calls best of 50.
CASES = {
    "theoph": theoph_case,
    "batch": batch_case,
    "transit": lambda: lambda: c.ode_pk_solve("transit_2cpt", TRANSIT, DOSE_TIMES, [100.0] * 14, ["oral"] * 14,
                                              OBS_TIMES),
    "idr": lambda: lambda: c.idr_simulate("type_i", *IDR, PROF_T, PROF_C, OUT_T),
}


def user_line(case, peer_ms, label):
    return "     " + describe_user_call(user_call_ratios(__file__, case, peer_ms * 1e-3, repeat=50), label)


def main():
    # The pool's size is fixed on first use, and a single fit may already use it.
    assert c.set_threads(16)
    sim = simulated_subjects()
    r = r_peers(sim)
    if isinstance(r, str):
        print(f"R peers: {r}")
        r = {}

    est = c.MaximumLikelihoodEstimator(smooth_bounds=True)

    def ours_theoph():
        # From the model's own start (cl 1, v 10, ka 1); smooth bounds keep the search off the
        # cl bound on these subjects. scipy gets a start of the data's order.
        for s in THEOPH:
            est.fit(c.OneCompartmentOralPkModel(s["time"], s["conc"], dose=s["dose"]))

    ours = best_ms(ours_theoph)
    print(f"1. fit, 12 Theoph subjects: ours {ours:.3f} ms")
    if "theoph" in r:
        print(f"   nlsList(SSfol) {r['theoph'][0]:.1f} ms: {verdict(r['theoph'][0] / ours, 50)}")
        print(user_line("theoph", r["theoph"][0], "user call against nlsList"))
    if least_squares is not None:
        peer = best_ms(scipy_theoph)
        print(f"   scipy least_squares loop {peer:.1f} ms: {verdict(peer / ours, 20)}")
        print(user_line("theoph", peer, "user call against scipy"))

    models = [c.OneCompartmentOralPkModel(list(t), list(y), dose=100.0, sigma=0.5) for t, y in sim]
    fits = c.fit_batch(models)
    converged = sum(1 for f in fits if f.converged)
    ours = best_ms(lambda: c.fit_batch(models))
    print(f"2. fit_batch, 1000 simulated subjects, 16 threads: ours {ours:.2f} ms ({converged} converged)")
    if "sim" in r:
        print(f"   nlsList(SSfol) {r['sim'][0]:.0f} ms: {verdict(r['sim'][0] / ours, 200)}")
        print(user_line("batch", r["sim"][0], "user call (construction + fit_batch) against nlsList"))

    args = ("transit_2cpt", TRANSIT, DOSE_TIMES, [100.0] * 14, ["oral"] * 14, OBS_TIMES)
    res = c.ode_pk_solve(*args)
    ours = best_ms(lambda: c.ode_pk_solve(*args))
    print(f"3. ode_pk_solve transit_2cpt, 14 doses, 337 observations: ours {ours:.3f} ms "
          f"(last amount {res['concentrations'][-1]:.6f})")
    if "transit" in r:
        print(f"   deSolve lsoda, compiled {r['transit'][0]:.2f} ms (last amount {r['transit'][1]:.6f}): "
              f"{verdict(r['transit'][0] / ours, 3)}")
        print(user_line("transit", r["transit"][0], "user call against deSolve"))
    if solve_ivp is not None:
        peer = best_ms(scipy_transit)
        print(f"   scipy LSODA per interval {peer:.1f} ms (last amount {scipy_transit()[-1]:.6f}): "
              f"{verdict(peer / ours, 20)}")
        print(user_line("transit", peer, "user call against scipy"))

    idr_args = ("type_i", *IDR, list(PROF_T), list(PROF_C), list(OUT_T))
    resp = c.idr_simulate(*idr_args)["response"]
    ours = best_ms(lambda: c.idr_simulate(*idr_args))
    print(f"4. idr_simulate, 200-point profile, 100 outputs: ours {ours:.3f} ms (last {resp[-1]:.6f})")
    if "idr" in r:
        print(f"   deSolve lsoda, compiled with forcing {r['idr'][0]:.2f} ms (last {r['idr'][1]:.6f}): "
              f"{verdict(r['idr'][0] / ours, 3)}")
        print(user_line("idr", r["idr"][0], "user call against deSolve"))
    if solve_ivp is not None:
        peer = best_ms(scipy_idr)
        print(f"   scipy RK45 with np.interp {peer:.1f} ms (last {scipy_idr()[-1]:.6f}): {verdict(peer / ours, 20)}")
        print(user_line("idr", peer, "user call against scipy"))


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
