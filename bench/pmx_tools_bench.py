"""The tools around a population fit against numpy, in the same run.

1. pk_npde, 2cpt_oral, 2000 observations x 1000 simulations, vs numpy vectorised over all
   observations and simulations. Target >= 3x.
2. pk_vpc, 200 subjects x 10 observations x 1000 replicates (1cpt_oral), vs numpy vectorised
   over replicates. Target >= 3x.
3. simulate_trial, 10^5 subjects x 12 times, 2cpt_oral, vs numpy including the conversion of its
   arrays into the same lists. Target >= 3x.
4. scm on SCM-40 (tests/data/pmx_tools/scm40_reference.json) vs the numpy/scipy FOCEI fits of the
   same twelve models (tests/data/pmx_tools/make_scm40_reference.py, one after another, about
   20 minutes; skipped with --quick). Targets >= 100x single-threaded (its own process,
   set_threads(1)) and a further >= 3x on the default pool.

VPC and NPDE draw from one random stream in a fixed order on one thread, a block of items ahead
of the model work, which runs on the pool; the trial draws its two streams (population and
residuals) side by side, each in its fixed order on one thread, then works the subjects on the
pool. The numpy peers draw their own (different) streams. Best of 3 (the scipy fits: one run).
Each ratio has the user's call beside it: the call on the numpy arrays a user holds, in fresh
processes on one thread (set_threads(1)) and on the default pool, against the same peer time.

  /usr/bin/python3 bench/pmx_tools_bench.py [--quick]
"""

import argparse
import json
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "data", "pmx_tools"))

import talvoris._core as c  # noqa: E402
from timing import (best_of, describe_user_call, serve_user_call, user_call_ratios,  # noqa: E402
                    user_call_seconds)

THETA2 = np.array([3.0, 10.0, 2.0, 25.0, 0.9])  # CL, V1, Q, V2, Ka


def conc_2cpt_oral(p, t, dose=100.0):
    """Two-compartment oral concentrations for parameter rows p (CL, V1, Q, V2, Ka) at t."""
    cl, v1, q, v2, ka = (p[..., k] for k in range(5))
    k10, k12, k21 = cl / v1, q / v1, q / v2
    s = k10 + k12 + k21
    disc = np.sqrt(np.maximum(s * s - 4 * k10 * k21, 0))
    a, b = (s + disc) / 2, (s - disc) / 2
    g = dose * ka / v1
    return g * (np.exp(-a * t) * (k21 - a) / ((b - a) * (ka - a)) + np.exp(-b * t) * (k21 - b) / ((a - b) * (ka - b))
                + np.exp(-ka * t) * (k21 - ka) / ((a - ka) * (b - ka)))


def user_line(case, peer_seconds, repeat=10):
    print("  " + describe_user_call(user_call_ratios(__file__, case, peer_seconds, repeat)))


def npde_data():
    rng = np.random.default_rng(1)
    n_obs, n_sim = 2000, 1000
    omega = np.diag([0.09, 0.04, 0.04, 0.04, 0.16])
    subj = np.repeat(np.arange(200), 10)
    times = np.tile(np.linspace(0.5, 24, 10), 200)
    eta = rng.multivariate_normal(np.zeros(5), omega, 200)[subj]
    c0 = conc_2cpt_oral(THETA2 * np.exp(eta), times)
    y = c0 * (1 + 0.1 * rng.standard_normal(n_obs))
    kw = dict(model="2cpt_oral", doses=[100.0], theta=list(THETA2), omega_matrix=omega.tolist(),
              error_model="proportional", sigma=0.1, n_sim=n_sim)
    return times, y, subj, omega, kw


def npde_case():
    times, y, subj, _, kw = npde_data()
    return lambda: c.pk_npde(times, y, subj, 200, **kw)


def npde_part():
    times, y, subj, omega, kw = npde_data()
    n_obs, n_sim = times.size, kw["n_sim"]
    args = (list(times), list(y), list(subj), 200)
    ours = best_of(lambda: c.pk_npde(*args, **kw), 3)
    chol = np.linalg.cholesky(omega)

    def peer():
        r = np.random.default_rng(2)
        e = r.standard_normal((n_obs, n_sim, 5)) @ chol.T
        conc = conc_2cpt_oral(THETA2 * np.exp(e), times[:, None])
        ys = conc + 0.1 * np.maximum(conc, 1e-30) * r.standard_normal((n_obs, n_sim))
        pd = ((ys <= y[:, None]).sum(axis=1) + 0.5) / (n_sim + 1)
        from scipy.special import ndtri
        return ndtri(np.clip(pd, 1e-12, 1 - 1e-12))

    theirs = best_of(peer, 3)
    print(f"pk_npde 2cpt_oral {n_obs} obs x {n_sim} sims: ours {ours:.3f} s, numpy {theirs:.3f} s, "
          f"ratio {theirs / ours:.1f}x (target >= 3x; one stream drawn in order, model work on the pool)")
    user_line("npde", theirs)


def vpc_data():
    rng = np.random.default_rng(3)
    n_sub, n_rep = 200, 1000
    subj = np.repeat(np.arange(n_sub), 10)
    times = np.tile(np.array([0.5, 1, 2, 3, 4, 6, 8, 12, 16, 24.0]), n_sub)
    theta = np.array([2.0, 20.0, 1.0])
    omega = np.diag([0.09, 0.04, 0.16])
    y = np.exp(rng.normal(0, 0.3, len(times))) * 3 * np.exp(-0.1 * times)
    kw = dict(doses=[100.0], theta=list(theta), omega_matrix=omega.tolist(), n_sim=n_rep)
    return n_sub, subj, times, theta, omega, y, kw


def vpc_case():
    n_sub, subj, times, _, _, y, kw = vpc_data()
    return lambda: c.pk_vpc(times, y, subj, n_sub, **kw)


def vpc_part():
    n_sub, subj, times, theta, omega, y, kw = vpc_data()
    n_rep = kw["n_sim"]
    y = list(y)
    ours = best_of(lambda: c.pk_vpc(list(times), y, list(subj), n_sub, **kw), 3)
    chol = np.linalg.cholesky(omega)
    edges = np.minimum(np.floor((times - 0.5) / ((24 - 0.5) / 10)), 9).astype(int)
    qs = [0.05, 0.5, 0.95]

    def peer():
        r = np.random.default_rng(4)
        e = r.standard_normal((n_rep, n_sub, 3)) @ chol.T
        p = theta * np.exp(e[:, subj, :])
        cl, v, ka = p[..., 0], p[..., 1], p[..., 2]
        ke = cl / v
        conc = 100 * ka / (v * (ka - ke)) * (np.exp(-ke * times) - np.exp(-ka * times))
        sim = np.maximum(conc + 0.1 * np.maximum(conc, 1e-30) * r.standard_normal(conc.shape), 0)
        out = []
        for b in range(10):
            if not np.any(edges == b):
                continue
            per = np.quantile(sim[:, edges == b], qs, axis=1)
            out.append(np.quantile(per, [0.05, 0.5, 0.95], axis=1))
        return out

    theirs = best_of(peer, 3)
    print(f"pk_vpc {n_sub} subjects x 10 obs x {n_rep} replicates: ours {ours:.3f} s, numpy {theirs:.3f} s, "
          f"ratio {theirs / ours:.1f}x (target >= 3x; one stream drawn in order, model work on the pool)")
    user_line("vpc", theirs)


TRIAL_TIMES = [0.25, 0.5, 1, 1.5, 2, 3, 4, 6, 8, 12, 16, 24]
TRIAL_THETA = [3.0, 10.0, 25.0, 2.0, 0.9]  # CL, V1, V2, Q, Ka
TRIAL_OMEGA = [0.3, 0.2, 0.2, 0.2, 0.4]
TRIAL_KW = dict(n_subjects=100_000, dose=100.0, obs_times=TRIAL_TIMES, pk_model="2cpt_oral", theta=TRIAL_THETA,
                omega=TRIAL_OMEGA, sigma=0.1)


def trial_part():
    n, times, theta, omega, kw = 100_000, TRIAL_TIMES, TRIAL_THETA, TRIAL_OMEGA, TRIAL_KW
    ours = best_of(lambda: c.simulate_trial(**kw), 3)
    t = np.array(times)

    def peer():
        r = np.random.default_rng(5)
        p = np.array(theta) * np.exp(r.standard_normal((n, 5)) * np.array(omega))
        q = p[:, [0, 1, 3, 2, 4]]  # the closed form's order CL, V1, Q, V2, Ka
        conc = conc_2cpt_oral(q[:, None, :], t)
        obs = np.maximum(conc * (1 + 0.1 * r.standard_normal(conc.shape)), 0)
        auc = np.trapz(obs, t, axis=1)
        arg = obs.argmax(axis=1)
        return {"concentrations": obs.tolist(), "individual_params": p.tolist(), "auc": auc.tolist(),
                "cmax": obs.max(axis=1).tolist(), "tmax": t[arg].tolist(), "ctrough": obs[:, -1].tolist()}

    theirs = best_of(peer, 3)
    print(f"simulate_trial 2cpt_oral {n} subjects x {len(times)} times: ours {ours:.3f} s, numpy {theirs:.3f} s, "
          f"ratio {theirs / ours:.1f}x (target >= 3x; two streams, each drawn in order, model work on the pool)")
    user_line("trial", theirs)


def scm_case():
    with open(os.path.join(ROOT, "tests", "data", "pmx_tools", "scm40_reference.json")) as f:
        d = json.load(f)["data"]
    t, y, idx = (np.asarray(d[k]) for k in ("times", "y", "subject_idx"))
    covariates = np.array([d["WT"], d["AGE"]])
    return lambda: c.scm(t, y, idx, 40, covariates, ["WT", "AGE"], dose=100.0, theta_init=[1.5, 15, 0.8],
                         omega_init=[0.3, 0.3, 0.3])


# The user's calls on the numpy arrays, each timed in fresh processes (bench/timing.py).
CASES = {"npde": npde_case, "vpc": vpc_case, "trial": lambda: lambda: c.simulate_trial(**TRIAL_KW), "scm": scm_case}


def scm_part(quick):
    # Best of 3, each thread count in its own process: the search's own figures are the user's call.
    one, pool = user_call_seconds(__file__, "scm", repeat=3)
    line = f"scm SCM-40 (12 fits): ours {one:.3f} s on 1 thread, {pool:.3f} s on the pool " \
           f"({os.cpu_count()} processors), pool {one / pool:.1f}x (target >= 3x)"
    if quick:
        print(line)
        print("  user call: no peer timed (--quick skips the scipy fits)")
        return
    import make_scm40_reference as ref_fits
    t0 = time.perf_counter()
    ref_fits.search_fits()
    peer = time.perf_counter() - t0
    print(line + f"; scipy fits {peer:.1f} s, single-threaded ratio {peer / one:.0f}x (target >= 100x)")
    print("  " + describe_user_call((peer / one, peer / pool)))


def main():
    if serve_user_call(CASES):
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="skip the scipy fits of the search's models")
    a = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    npde_part()
    vpc_part()
    trial_part()
    scm_part(a.quick)


if __name__ == "__main__":
    main()
