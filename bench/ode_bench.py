"""ODE solvers against scipy's solve_ivp and R's deSolve, in the same run.

Non-stiff, with targets:
1. forward_sensitivity_solve, 10-state chain, 5 parameter matrices, solver "rk45", t 0 -> 20, next
   to scipy RK45 on the augmented system (state and sensitivities, numpy right-hand side);
   target >= 20x.
2. lsoda on a 10-compartment chain (rates 0.5 ... 1.4, t 0 -> 20, non-stiff), next to scipy LSODA
   and deSolve lsoda with a compiled C right-hand side; targets >= 10x and >= 3x. Each peer is
   judged against our call that returns what the peer returns: scipy (no t_eval) every step, so
   our default call with every step recorded; deSolve the requested times 0 and 20 only, so our
   call with dense_output=False. The other pairing of each is printed beside it.
3. One Arenstorf orbit through forward_sensitivity_solve_callback(..., [], ..., solver="rk45") (a
   Python right-hand side), next to scipy RK45 (the same Dormand-Prince pair); target >= 5x.
Stiff, printed without a target (the implicit method is second order, so it needs 10-100x the
right-hand-side calls of a variable-order BDF):
4. lsoda on the 50-point diffusion matrix, t 0 -> 0.1, next to scipy LSODA (with `jac`) and deSolve
   lsoda (compiled C).
5. lsoda_callback on Robertson (0 -> 40), HIRES (0 -> 321.8122) and Van der Pol mu = 1000
   (0 -> 3000), next to scipy LSODA and deSolve lsoda with R right-hand sides, with the number of
   right-hand-side calls of each.

Every call asks for our default tolerances (rtol 1e-6, atol 1e-9), so that the tools deliver the
same accuracy; the targets are judged on those. scipy at its own defaults (rtol 1e-3) is printed
beside it for the non-stiff cases. Times are the best of 3 (a call shorter than 50 ms is repeated inside each
timing and averaged); deSolve is timed inside R, so R's start-up is not counted, and its compiled
right-hand sides are built with R CMD SHLIB. A peer that is missing is reported as such.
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
except ImportError:  # pragma: no cover
    solve_ivp = None


TOL = {"rtol": 1e-6, "atol": 1e-9}


def best_ms(fn, repeat=3):
    """Best of `repeat` timings in ms; short calls are looped within each timing."""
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


# ---- problems ----------------------------------------------------------------------------

N_CHAIN = 10
RATES = [0.5 + 0.1 * i for i in range(N_CHAIN)]


def chain_matrix():
    a = np.zeros((N_CHAIN, N_CHAIN))
    for i, k in enumerate(RATES):
        a[i, i] = -k
        if i + 1 < N_CHAIN:
            a[i + 1, i] = k
    return a


def sensitivity_matrices():
    """Five matrices, each the unit outflow of two neighbouring compartments."""
    mats = []
    for k in range(5):
        m = np.zeros((N_CHAIN, N_CHAIN))
        for i in (2 * k, 2 * k + 1):
            m[i, i] = -1.0
            if i + 1 < N_CHAIN:
                m[i + 1, i] = 1.0
        mats.append(m)
    return mats


SENS_PARAMS = [0.5, 0.7, 0.9, 1.1, 1.3]
Y0_CHAIN = [1.0] + [0.0] * (N_CHAIN - 1)

N_DIFF = 50


def diffusion_matrix():
    dx = 1.0 / (N_DIFF + 1)
    a = np.zeros((N_DIFF, N_DIFF))
    for i in range(N_DIFF):
        a[i, i] = -2.0 / dx**2
        if i > 0:
            a[i, i - 1] = 1.0 / dx**2
        if i + 1 < N_DIFF:
            a[i, i + 1] = 1.0 / dx**2
    return a


Y0_DIFF = [math.sin(math.pi * (i + 1) / (N_DIFF + 1)) for i in range(N_DIFF)]

MU_ARENSTORF = 0.012277471
Y0_ARENSTORF = [0.994, 0.0, 0.0, -2.00158510637908252240537862224]
T_ARENSTORF = 17.0652165601579625588917206249


def arenstorf(t, y, p=None):
    x, yy, vx, vy = y
    mu = MU_ARENSTORF
    d1 = ((x + mu) ** 2 + yy**2) ** 1.5
    d2 = ((x - 1 + mu) ** 2 + yy**2) ** 1.5
    return [vx, vy, x + 2 * vy - (1 - mu) * (x + mu) / d1 - mu * (x - 1 + mu) / d2,
            yy - 2 * vx - (1 - mu) * yy / d1 - mu * yy / d2]


def robertson(t, y):
    return [-0.04 * y[0] + 1e4 * y[1] * y[2],
            0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
            3e7 * y[1] ** 2]


def hires(t, y):
    return [-1.71 * y[0] + 0.43 * y[1] + 8.32 * y[2] + 0.0007,
            1.71 * y[0] - 8.75 * y[1],
            -10.03 * y[2] + 0.43 * y[3] + 0.035 * y[4],
            8.32 * y[1] + 1.71 * y[2] - 1.12 * y[3],
            -1.745 * y[4] + 0.43 * y[5] + 0.43 * y[6],
            -280.0 * y[5] * y[7] + 0.69 * y[3] + 1.71 * y[4] - 0.43 * y[5] + 0.69 * y[6],
            280.0 * y[5] * y[7] - 1.81 * y[6],
            -280.0 * y[5] * y[7] + 1.81 * y[6]]


def vdp(t, y):
    return [y[1], 1000.0 * (1 - y[0] ** 2) * y[1] - y[0]]


STIFF = [
    ("Robertson", robertson, [1.0, 0.0, 0.0], 40.0),
    ("HIRES", hires, [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0057], 321.8122),
    ("Van der Pol mu=1000", vdp, [2.0, 0.0], 3000.0),
]

# ---- deSolve --------------------------------------------------------------------------------

C_CODE = r"""
#include <R.h>
static double parms[1];
void initmod(void (*odeparms)(int *, double *)) { int n = 1; odeparms(&n, parms); }
/* 10-compartment chain, rates 0.5 ... 1.4 */
void chain(int *neq, double *t, double *y, double *ydot, double *yout, int *ip) {
  for (int i = 0; i < 10; ++i) {
    double k = 0.5 + 0.1 * i;
    ydot[i] = -k * y[i] + (i > 0 ? (0.5 + 0.1 * (i - 1)) * y[i - 1] : 0.0);
  }
}
/* 50-point diffusion, Dirichlet ends */
void diffusion(int *neq, double *t, double *y, double *ydot, double *yout, int *ip) {
  const int n = 50;
  const double c = 51.0 * 51.0;
  for (int i = 0; i < n; ++i) {
    double l = i > 0 ? y[i - 1] : 0.0, r = i + 1 < n ? y[i + 1] : 0.0;
    ydot[i] = c * (l - 2.0 * y[i] + r);
  }
}
"""

R_CODE = r"""
suppressMessages(library(deSolve))
args <- commandArgs(TRUE)
dyn.load(args[1])
best <- function(f) {
  # R's clock counts whole milliseconds: each repeat runs at least 0.2 s of calls.
  inner <- 1
  repeat {
    t1 <- system.time(for (i in 1:inner) f())[["elapsed"]]
    if (t1 >= 0.2 || inner >= 1e6) break
    inner <- inner * 2
  }
  b <- t1 / inner
  for (k in 1:3) b <- min(b, system.time(for (i in 1:inner) f())[["elapsed"]] / inner)
  b * 1000
}
calls <- function(out) attr(out, "istate")[3]
report <- function(name, f) {
  out <- f()
  cat(name, best(f), calls(out), out[nrow(out), 2], "\n")
}
report("chain", function() lsoda(c(1, rep(0, 9)), c(0, 20), "chain", 0, dllname = sub("\\.so$", "", basename(args[1])),
                                 initfunc = "initmod", rtol = 1e-6, atol = 1e-9))
y0d <- sin(pi * (1:50) / 51)
report("diffusion", function() lsoda(y0d, c(0, 0.1), "diffusion", 0, dllname = sub("\\.so$", "", basename(args[1])),
                                     initfunc = "initmod", rtol = 1e-6, atol = 1e-9))
rob <- function(t, y, p) list(c(-0.04 * y[1] + 1e4 * y[2] * y[3],
                                0.04 * y[1] - 1e4 * y[2] * y[3] - 3e7 * y[2]^2, 3e7 * y[2]^2))
hires <- function(t, y, p) list(c(-1.71 * y[1] + 0.43 * y[2] + 8.32 * y[3] + 0.0007,
  1.71 * y[1] - 8.75 * y[2], -10.03 * y[3] + 0.43 * y[4] + 0.035 * y[5],
  8.32 * y[2] + 1.71 * y[3] - 1.12 * y[4], -1.745 * y[5] + 0.43 * y[6] + 0.43 * y[7],
  -280 * y[6] * y[8] + 0.69 * y[4] + 1.71 * y[5] - 0.43 * y[6] + 0.69 * y[7],
  280 * y[6] * y[8] - 1.81 * y[7], -280 * y[6] * y[8] + 1.81 * y[7]))
vdp <- function(t, y, p) list(c(y[2], 1000 * (1 - y[1]^2) * y[2] - y[1]))
report("Robertson", function() lsoda(c(1, 0, 0), c(0, 40), rob, NULL, rtol = 1e-6, atol = 1e-9, maxsteps = 1e6))
report("HIRES", function() lsoda(c(1, 0, 0, 0, 0, 0, 0, 0.0057), c(0, 321.8122), hires, NULL, rtol = 1e-6, atol = 1e-9, maxsteps = 1e6))
report("Van der Pol mu=1000", function() lsoda(c(2, 0), c(0, 3000), vdp, NULL, rtol = 1e-6, atol = 1e-9, maxsteps = 1e6))
"""


def desolve_times():
    """{name: (ms, rhs calls)} from deSolve, or a reason why there is none."""
    if shutil.which("Rscript") is None or shutil.which("R") is None:
        return "Rscript not found"
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "odebench.c")
        with open(src, "w", encoding="utf-8") as f:
            f.write(C_CODE)
        build = subprocess.run(["R", "CMD", "SHLIB", src], cwd=tmp, capture_output=True, text=True)
        if build.returncode != 0:
            return "R CMD SHLIB failed: " + build.stderr.strip()[-200:]
        script = os.path.join(tmp, "bench.R")
        with open(script, "w", encoding="utf-8") as f:
            f.write(R_CODE)
        run = subprocess.run(["Rscript", script, os.path.join(tmp, "odebench.so")], cwd=tmp, capture_output=True,
                             text=True)
        if run.returncode != 0:
            return "deSolve failed: " + run.stderr.strip()[-300:]
    out = {}
    for line in run.stdout.splitlines():
        parts = line.rsplit(None, 3)
        if len(parts) == 4 and parts[0] in ("chain", "diffusion", "Robertson", "HIRES", "Van der Pol mu=1000"):
            out[parts[0]] = (float(parts[1]), int(float(parts[2])))
    return out


# ---- runs ---------------------------------------------------------------------------------------


def verdict(ratio, target):
    return f"{ratio:.1f}x (target >= {target}x: {'met' if ratio >= target else 'MISSED'})"


# The user's calls from the numpy matrices the user holds, timed in fresh processes on one thread
# and on the default pool (short calls: best of 50).
CASES = {
    "sensitivities": lambda: (lambda mats: lambda: c.forward_sensitivity_solve(
        mats, SENS_PARAMS, Y0_CHAIN, 0.0, 20.0, solver="rk45"))(sensitivity_matrices()),
    "chain": lambda: (lambda a: lambda: c.lsoda(a, Y0_CHAIN, 0.0, 20.0))(chain_matrix()),
    "chain end": lambda: (lambda a: lambda: c.lsoda(a, Y0_CHAIN, 0.0, 20.0, dense_output=False))(
        chain_matrix()),
    "arenstorf": lambda: lambda: c.forward_sensitivity_solve_callback(arenstorf, [], Y0_ARENSTORF, 0.0, T_ARENSTORF,
                                                                      solver="rk45"),
    "diffusion": lambda: (lambda a: lambda: c.lsoda(a, Y0_DIFF, 0.0, 0.1))(diffusion_matrix()),
    **{name: (lambda fn=fn, y0=y0, t1=t1: lambda: c.lsoda_callback(fn, y0, 0.0, t1)) for name, fn, y0, t1 in STIFF},
}


def user_line(case, peer_ms, label="user call"):
    return "     " + describe_user_call(user_call_ratios(__file__, case, peer_ms * 1e-3, repeat=50), label)


def main():
    desolve = desolve_times()
    if isinstance(desolve, str):
        print(f"deSolve: {desolve}")
        desolve = {}

    a_chain = chain_matrix()
    a_list = a_chain.tolist()
    mats = sensitivity_matrices()
    mat_lists = [m.tolist() for m in mats]

    # 1. sensitivities, rk45
    ours = best_ms(lambda: c.forward_sensitivity_solve(mat_lists, SENS_PARAMS, Y0_CHAIN, 0.0, 20.0, solver="rk45"))
    print(f"1. forward_sensitivity_solve rk45, 10 states x 5 parameters: ours {ours:.3f} ms")
    if solve_ivp is not None:
        a_p = sum(p * m for p, m in zip(SENS_PARAMS, mats))
        z0 = np.zeros(N_CHAIN * 6)
        z0[:N_CHAIN] = Y0_CHAIN

        def augmented(t, z):
            y = z[:N_CHAIN]
            s = z[N_CHAIN:].reshape(5, N_CHAIN).T
            ds = a_p @ s + np.stack([m @ y for m in mats], axis=1)
            return np.concatenate([a_p @ y, ds.T.ravel()])

        peer = best_ms(lambda: solve_ivp(augmented, (0.0, 20.0), z0, method="RK45", **TOL))
        loose = best_ms(lambda: solve_ivp(augmented, (0.0, 20.0), z0, method="RK45"))
        print(f"   scipy RK45 augmented: {peer:.3f} ms -> {verdict(peer / ours, 20)}; "
              f"at scipy's default rtol 1e-3 {loose:.3f} ms ({loose / ours:.1f}x)")
        print(user_line("sensitivities", peer))

    # 2. lsoda, non-stiff chain
    ours = best_ms(lambda: c.lsoda(a_list, Y0_CHAIN, 0.0, 20.0))
    print(f"2. lsoda, 10-compartment chain: ours {ours:.3f} ms")
    if solve_ivp is not None:
        peer = best_ms(lambda: solve_ivp(lambda t, y: a_chain @ y, (0.0, 20.0), Y0_CHAIN, method="LSODA", **TOL))
        loose = best_ms(lambda: solve_ivp(lambda t, y: a_chain @ y, (0.0, 20.0), Y0_CHAIN, method="LSODA"))
        print(f"   scipy LSODA: {peer:.3f} ms -> {verdict(peer / ours, 10)}; "
              f"at scipy's default rtol 1e-3 {loose:.3f} ms ({loose / ours:.1f}x)")
        print(user_line("chain", peer))
    # deSolve is asked for the times 0 and 20 only; our call that returns the same is
    # dense_output=False (the default call also builds ~1500 Python floats for every step).
    end_only = best_ms(lambda: c.lsoda(a_list, Y0_CHAIN, 0.0, 20.0, dense_output=False))
    print(f"   ours with dense_output=False (the end point only): {end_only:.3f} ms")
    if "chain" in desolve:
        peer = desolve["chain"][0]
        print(f"   deSolve lsoda (compiled C, times 0 and 20): {peer:.3f} ms -> {verdict(peer / end_only, 3)}; "
              f"against our default call with every step recorded {peer / ours:.1f}x")
        print(user_line("chain end", peer))

    # 3. Arenstorf orbit, Python rhs
    ours = best_ms(lambda: c.forward_sensitivity_solve_callback(arenstorf, [], Y0_ARENSTORF, 0.0, T_ARENSTORF,
                                                                solver="rk45"))
    print(f"3. Arenstorf orbit, Python rhs, rk45: ours {ours:.3f} ms")
    if solve_ivp is not None:
        peer = best_ms(lambda: solve_ivp(arenstorf, (0.0, T_ARENSTORF), Y0_ARENSTORF, method="RK45", **TOL))
        loose = best_ms(lambda: solve_ivp(arenstorf, (0.0, T_ARENSTORF), Y0_ARENSTORF, method="RK45"))
        print(f"   scipy RK45: {peer:.3f} ms -> {verdict(peer / ours, 5)}; "
              f"at scipy's default rtol 1e-3 {loose:.3f} ms ({loose / ours:.1f}x)")
        print(user_line("arenstorf", peer))

    # 4. stiff diffusion, linear
    a_diff = diffusion_matrix()
    diff_list = a_diff.tolist()
    ours = best_ms(lambda: c.lsoda(diff_list, Y0_DIFF, 0.0, 0.1))
    line = f"4. lsoda, 50-point diffusion (stiff, no target): ours {ours:.2f} ms"
    if solve_ivp is not None:
        peer = best_ms(lambda: solve_ivp(lambda t, y: a_diff @ y, (0.0, 0.1), Y0_DIFF, method="LSODA",
                                         jac=lambda t, y: a_diff, **TOL))
        line += f"; scipy LSODA with jac {peer:.2f} ms"
    if "diffusion" in desolve:
        line += f"; deSolve lsoda (compiled C) {desolve['diffusion'][0]:.2f} ms"
    print(line)
    if solve_ivp is not None:
        print(user_line("diffusion", peer, "user call against scipy"))

    # 5. stiff callbacks
    print("5. lsoda_callback on stiff problems (no target); time in ms, right-hand-side calls:")
    for name, fn, y0, t1 in STIFF:
        count = [0]

        def counted(t, y, fn=fn, count=count):
            count[0] += 1
            return fn(t, y)

        c.lsoda_callback(counted, y0, 0.0, t1)
        ours_calls = count[0]
        ours = best_ms(lambda fn=fn, y0=y0, t1=t1: c.lsoda_callback(fn, y0, 0.0, t1))
        line = f"   {name}: ours {ours:.1f} ms, {ours_calls} calls"
        if solve_ivp is not None:
            r = solve_ivp(fn, (0.0, t1), y0, method="LSODA", **TOL)
            peer = best_ms(lambda fn=fn, y0=y0, t1=t1: solve_ivp(fn, (0.0, t1), y0, method="LSODA", **TOL))
            line += f"; scipy LSODA {peer:.1f} ms, {r.nfev} calls"
        if name in desolve:
            line += f"; deSolve lsoda (R rhs) {desolve[name][0]:.1f} ms, {desolve[name][1]} calls"
        print(line)
        if solve_ivp is not None:
            print(user_line(name, peer, "user call against scipy"))


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
