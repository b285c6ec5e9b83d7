"""Frequentist inference speed: talvoris against the same procedures written with numpy and
scipy.optimize.minimize(method="L-BFGS-B", jac=...), in the same run.

Benchmarks (wall time; each scaling run takes the best of at least 3 calls and 0.5 s, and the
1- and 16-thread runs alternate in 3 pairs whose median ratio is the speed-up):
  1. upper_limit(method="root") on a generated workspace with 100 nuisance parameters
     (60 normsys, 40 histosys) and 200 bins; the peer runs the same asymptotic procedure
     (free fits, Asimov data set, q~mu, bracketing and bisection of the observed and five
     expected CLs curves) on a vectorised numpy likelihood with its analytic gradient.
     Target: talvoris at least 20x faster.
  2. hypotest_toys with 10 000 toys on the two-bin model with 1 and 16 threads (each thread
     count in its own process: the pool is configured once per process). Target: at least
     10x speed-up. The peer fits a subset of the same toy construction and its time is
     scaled to 10 000 toys.
  3. ranking on the 100-parameter model with 1 and 16 threads. Target: at least 8x speed-up.
     The peer runs the same refits with scipy.
The scaling benchmarks print the load average, the pool reference kernel's speed-up in the
same rounds (a pair of its runs follows each pair of ours) and the share of it reached (target
>= 95 % for hypotest_toys), the machine's capacity for the same work (16 concurrent
single-thread runs, summed in units of one run alone: on a shared machine that is the ceiling
of any 16-thread speed-up), the share of CPU time the hypervisor took from this virtual machine
during the 16-thread runs (steal; threads lose it from their time slices), and the user-call
ratios against the peer: on 1 thread (set_threads(1) in a fresh process) and on the default
pool (a fresh process that sizes nothing).

Run: /usr/bin/python3 bench/inference_bench.py (after make build).
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.optimize import minimize
from scipy.special import gammaln
from scipy.stats import norm

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

import talvoris._core as c  # noqa: E402
from timing import (describe_scaling, describe_user_call, reference_pair, serve_user_call,  # noqa: E402
                    user_call_ratios)

with open(os.path.join(ROOT, "tests", "data", "two_bin_workspace.json"), encoding="utf-8") as f:
    TWO_BIN = json.load(f)


def make_workspace(n_ch=2, n_b=100, n_ns=60, n_hs=40, seed=1):
    """Two channels of 100 bins: a peaked signal with a normfactor and two backgrounds carrying
    60 normsys and 40 histosys modifiers (one sample each)."""
    rng = np.random.default_rng(seed)
    chans, obs = [], []
    x = np.linspace(0, 1, n_b)
    for ci in range(n_ch):
        sig = 20 * np.exp(-0.5 * ((x - 0.5) / 0.05) ** 2) + 0.5
        a = 200 * np.exp(-2 * x) + 5
        b = 50 + 30 * x
        chans.append({"name": f"ch{ci}", "samples": [
            {"name": "signal", "data": sig.tolist(), "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg_a", "data": a.tolist(), "modifiers": []},
            {"name": "bkg_b", "data": b.tolist(), "modifiers": []}]})
        counts = np.round(a + b + 0.5 * sig + rng.normal(0, 1, n_b) * np.sqrt(a + b)).clip(0)
        obs.append({"name": f"ch{ci}", "data": counts.tolist()})
    for k in range(n_ns):
        s = chans[k % n_ch]["samples"][1 + (k // n_ch) % 2]
        hi, lo = 1.02 + 0.08 * rng.random(), 0.98 - 0.06 * rng.random()
        s["modifiers"].append({"name": f"ns{k}", "type": "normsys", "data": {"hi": hi, "lo": lo}})
    for k in range(n_hs):
        s = chans[k % n_ch]["samples"][1 + (k // n_ch) % 2]
        nom = np.array(s["data"])
        shape = 0.03 * np.sin(np.linspace(0, 3.0 + k, len(nom)))
        s["modifiers"].append({"name": f"hs{k}", "type": "histosys",
                               "data": {"hi_data": (nom * (1 + shape)).tolist(),
                                        "lo_data": (nom * (1 - 0.8 * shape)).tolist()}})
    return {"channels": chans, "observations": obs,
            "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}


# ---- the peer: numpy likelihood with analytic gradient ------------------------------------

def code4_coefficients(hi, lo):
    lhi, llo = np.log(hi), np.log(lo)
    b1, b2, b3, b4, b5, b6 = hi - 1, lo - 1, hi * lhi, -lo * llo, hi * lhi * lhi, lo * llo * llo
    return np.stack([
        (15 * b1 - 15 * b2 - 7 * b3 - 7 * b4 + b5 - b6) / 16,
        (24 * b1 + 24 * b2 - 9 * b3 + 9 * b4 + b5 + b6) / 16,
        (-5 * b1 + 5 * b2 + 5 * b3 + 5 * b4 - b5 + b6) / 8,
        (-12 * b1 - 12 * b2 + 7 * b3 - 7 * b4 - b5 - b6) / 8,
        (3 * b1 - 3 * b2 - 3 * b3 - 3 * b4 + b5 - b6) / 16,
        (8 * b1 + 8 * b2 - 5 * b3 + 5 * b4 + b5 + b6) / 16], axis=1)


class NumpyModel:
    """The generated workspace's likelihood (normsys code4, histosys code4p, unit Gaussian
    constraints, all constants) in the talvoris parameter order."""

    def __init__(self, ws, names):
        idx = {n: i for i, n in enumerate(names)}
        chans = sorted(ws["channels"], key=lambda ch: ch["name"])
        obs = {o["name"]: o["data"] for o in ws["observations"]}
        self.n = np.array([obs[ch["name"]] for ch in chans])  # (C, B)
        self.lnf = gammaln(self.n + 1).sum()
        self.nom = np.array([[s["data"] for s in ch["samples"]] for ch in chans])  # (C, S, B)
        C, S, B = self.nom.shape
        self.dim = len(names)
        self.mu = idx["mu"]
        self.sig = np.zeros((C, S), dtype=bool)
        ns, hs = [], []
        for ci, ch in enumerate(chans):
            for si, s in enumerate(ch["samples"]):
                for mod in s["modifiers"]:
                    if mod["type"] == "normfactor":
                        self.sig[ci, si] = True
                    elif mod["type"] == "normsys":
                        ns.append((idx[mod["name"]], ci * S + si, mod["data"]["hi"], mod["data"]["lo"]))
                    elif mod["type"] == "histosys":
                        hs.append((idx[mod["name"]], ci * S + si, mod["data"]["hi_data"], mod["data"]["lo_data"],
                                   s["data"]))
        self.ns_par = np.array([t[0] for t in ns])
        self.ns_onehot = np.zeros((len(ns), C * S))
        self.ns_onehot[np.arange(len(ns)), [t[1] for t in ns]] = 1
        hi = np.array([t[2] for t in ns])
        lo = np.array([t[3] for t in ns])
        self.ns_lhi, self.ns_llo, self.ns_a = np.log(hi), np.log(lo), code4_coefficients(hi, lo)
        self.hs_par = np.array([t[0] for t in hs])
        self.hs_ch = np.array([t[1] // S for t in hs])
        self.hs_onehot = np.zeros((len(hs), C * S))
        self.hs_onehot[np.arange(len(hs)), [t[1] for t in hs]] = 1
        nomh = np.array([t[4] for t in hs])
        self.hs_up = np.array([t[2] for t in hs]) - nomh
        self.hs_dn = nomh - np.array([t[3] for t in hs])
        self.constrained = np.concatenate([self.ns_par, self.hs_par])
        self.const = len(self.constrained) * 0.5 * math.log(2 * math.pi) + self.lnf
        self.shape = (C, S, B)

    def expected(self, p):
        return self._forward(p)[0]

    def _forward(self, p):
        C, S, B = self.shape
        a = p[self.ns_par]
        absa = np.abs(a)
        big = absa >= 1
        l = np.where(a >= 0, self.ns_lhi, self.ns_llo)
        ev = np.exp(absa * l)
        pw = a[:, None] ** np.arange(7)[None, :]
        poly = 1 + (self.ns_a * pw[:, 1:]).sum(1)
        dpoly = (self.ns_a * np.arange(1, 7) * pw[:, :6]).sum(1)
        f = np.where(big, ev, poly)
        df = np.where(big, np.where(a >= 0, ev * l, -ev * l), dpoly)
        factor = np.exp(self.ns_onehot.T @ np.log(f)).reshape(C, S)
        h = p[self.hs_par][:, None]
        a2 = h * h
        poly = a2 * (a2 * (3 * a2 - 10) + 15)
        dpl = h * (a2 * (18 * a2 - 40) + 30)
        inner = h * (self.hs_up + self.hs_dn) * 0.5 + poly * (self.hs_up - self.hs_dn) * 0.0625
        dinner = (self.hs_up + self.hs_dn) * 0.5 + dpl * (self.hs_up - self.hs_dn) * 0.0625
        delta = np.where(h > 1, h * self.hs_up, np.where(h < -1, h * self.hs_dn, inner))
        ddelta = np.where(h > 1, self.hs_up, np.where(h < -1, self.hs_dn, dinner))
        base = self.nom + (self.hs_onehot.T @ delta).reshape(C, S, B)
        scale = np.where(self.sig, p[self.mu], 1.0) * factor
        yields = base * scale[:, :, None]
        nu = np.maximum(yields.sum(1), 1e-10)
        return nu, yields, base, scale, factor, f, df, ddelta

    def nll_grad(self, p):
        nu, yields, base, scale, factor, f, df, ddelta = self._forward(p)
        alphas = p[self.constrained]
        nll = float((nu - self.n * np.log(nu)).sum() + 0.5 * (alphas * alphas).sum() + self.const)
        r = 1 - self.n / nu  # (C, B)
        per_sample = (yields * r[:, None, :]).sum(2).ravel()  # dNLL/dlog(scale) per (c, s)
        g = np.zeros(self.dim)
        g[self.mu] = (base * (factor * self.sig)[:, :, None] * r[:, None, :]).sum()
        g[self.ns_par] += (self.ns_onehot @ per_sample) * df / f
        hs_scale = self.hs_onehot @ scale.ravel()
        g[self.hs_par] += hs_scale * (ddelta * r[self.hs_ch]).sum(1)
        g[self.constrained] += alphas
        return nll, g

    def with_data(self, n):
        out = object.__new__(NumpyModel)
        out.__dict__.update(self.__dict__)
        out.n = np.asarray(n, dtype=float).reshape(self.n.shape)
        out.lnf = gammaln(out.n + 1).sum()
        out.const = self.const - self.lnf + out.lnf
        return out

    def with_centers(self, centers):
        out = object.__new__(ScipyShiftedModel)
        out.__dict__.update(self.__dict__)
        out.centers = np.asarray(centers)[self.constrained]
        return out


class ScipyShiftedModel(NumpyModel):
    def nll_grad(self, p):
        shifted = p.copy()
        shifted[self.constrained] -= self.centers
        nll, g = NumpyModel.nll_grad(self, p)
        alphas = p[self.constrained]
        d = shifted[self.constrained]
        nll += 0.5 * ((d * d) - (alphas * alphas)).sum()
        g[self.constrained] += d - alphas
        return nll, g


def scipy_fit(model, x0, bounds):
    r = minimize(model.nll_grad, x0, jac=True, method="L-BFGS-B", bounds=bounds,
                 options={"maxiter": 1000, "gtol": 1e-6})
    return r.x, r.fun


def scipy_upper_limit_root(model, init, bounds, poi, alpha=0.05, lo=0.0, hi=10.0, rtol=1e-4, max_iter=80):
    """The asymptotic q~mu procedure of upper_limit(method="root") with scipy fits."""
    def fixed(bnds, mu):
        b = list(bnds)
        b[poi] = (mu, mu)
        return b

    def fit_at(m, mu):
        x0 = np.array(init, dtype=float)
        x0[poi] = mu
        return scipy_fit(m, x0, fixed(bounds, mu))[1]

    xh, nll_hat = scipy_fit(model, np.array(init, dtype=float), bounds)
    mu_hat = xh[poi]
    x0, _ = scipy_fit(model, np.where(np.arange(len(init)) == poi, 0.0, init), fixed(bounds, 0.0))
    asimov = model.with_data(model.expected(x0)).with_centers(x0)
    xa, nll_hat_a = scipy_fit(asimov, np.array(init, dtype=float), bounds)
    mu_hat_a = xa[poi]

    def q(m, nll_free, mu_free, mu):
        return 0.0 if mu_free >= mu else max(2 * (fit_at(m, mu) - nll_free), 0.0)

    def obs_cls(mu):
        qo, qa = q(model, nll_hat, mu_hat, mu), q(asimov, nll_hat_a, mu_hat_a, mu)
        sa = math.sqrt(qa)
        t = math.sqrt(qo) - sa if math.sqrt(qo) <= sa else (qo - qa) / (2 * max(sa, 1e-16))
        clsb, clb = norm.sf(sa + t), norm.sf(t)
        return 0.0 if clb <= 1e-300 else min(max(clsb / clb, 0.0), 1.0)

    def exp_cls(k, mu):
        sa = math.sqrt(q(asimov, nll_hat_a, mu_hat_a, mu))
        n = (2, 1, 0, -1, -2)[k]
        return min(max(norm.sf(sa + n) / norm.sf(n), 0.0), 1.0)

    def search(f, lo, hi):
        while f(hi) > alpha:
            hi *= 2
        for _ in range(max_iter):
            mid = 0.5 * (lo + hi)
            if f(mid) > alpha:
                lo = mid
            else:
                hi = mid
            if abs(hi - lo) / max(abs(hi), 1) < rtol:
                break
        return 0.5 * (lo + hi)

    return search(obs_cls, lo, hi), [search(lambda mu, k=k: exp_cls(k, mu), lo, hi) for k in range(5)]


def best_time(f, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t)
    return best, out


def upper_limit_case():
    m = c.from_pyhf(json.dumps(make_workspace()))
    return lambda: c.upper_limit(m, method="root")


def bench_upper_limit():
    ws = make_workspace()
    m = c.from_pyhf(json.dumps(ws))
    names = m.parameter_names()
    t_tl, (obs, exp) = best_time(lambda: c.upper_limit(m, method="root"))
    peer = NumpyModel(ws, names)
    # The peer's likelihood must be the same function.
    x = np.array(m.suggested_init()) + 0.1
    nll_np, g_np = peer.nll_grad(x)
    assert abs(nll_np - m.nll(list(x))) < 1e-8 * abs(nll_np), (nll_np, m.nll(list(x)))
    assert np.allclose(g_np, m.grad_nll(list(x)), rtol=1e-6, atol=1e-8)
    bounds = [tuple(b) for b in m.suggested_bounds()]
    t_sp, (obs_sp, exp_sp) = best_time(
        lambda: scipy_upper_limit_root(peer, m.suggested_init(), bounds, m.poi_index()), repeat=1)
    print(f"upper_limit(method='root'), {m.dim()} parameters, 200 bins:")
    print(f"  talvoris {t_tl * 1e3:9.1f} ms   limits {obs:.4f} {[round(v, 4) for v in exp]}")
    print(f"  scipy    {t_sp * 1e3:9.1f} ms   limits {obs_sp:.4f} {[round(v, 4) for v in exp_sp]}")
    print(f"  speed-up {t_sp / t_tl:.1f}x (target >= 20x)")
    print("  " + describe_user_call(user_call_ratios(__file__, "upper_limit", t_sp)))


CHILD = """
import json, sys, time
sys.path.insert(0, {python!r})
sys.path.insert(0, {bench!r})
import talvoris._core as c
from timing import cpu_counters, steal_share
if int(sys.argv[1]):  # 0: the default pool
    assert c.set_threads(int(sys.argv[1]))
what = sys.argv[2]
m = c.from_pyhf(open(sys.argv[3]).read())
def run():
    if what == "toys":
        return c.hypotest_toys(1.0, m, n_toys=10000, seed=42)
    return c.ranking(m)
run()
times = []
before = cpu_counters()
start = time.perf_counter()
while len(times) < 3 or time.perf_counter() - start < 0.5:  # at least 3 runs and 0.5 s
    t = time.perf_counter()
    run()
    times.append(time.perf_counter() - t)
print(min(times), steal_share(before, cpu_counters()))
"""


def child_time(threads, what, ws):
    code = CHILD.format(python=os.path.join(ROOT, "python"), bench=os.path.join(ROOT, "bench"))
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(ws, f)
        f.flush()
        out = subprocess.run([sys.executable, "-c", code, str(threads), what, f.name], check=True,
                             capture_output=True, text=True).stdout
    t, steal = out.split()
    return float(t), float(steal)


def machine_capacity(what, ws, t1, n=16):
    """Work the machine does with n single-thread runs of the same procedure at once, in units of
    one run alone: sum over the runs of t1 / t_run. On an idle machine with n independent cores
    this is n; shared cores, frequency drops and other users' load lower it, and a thread
    speed-up cannot exceed it."""
    code = CHILD.format(python=os.path.join(ROOT, "python"), bench=os.path.join(ROOT, "bench"))
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        json.dump(ws, f)
        f.flush()
        procs = [subprocess.Popen([sys.executable, "-c", code, "1", what, f.name], stdout=subprocess.PIPE, text=True)
                 for _ in range(n)]
        times = [float(p.communicate()[0].split()[0]) for p in procs]
    return sum(t1 / t for t in times)


def load():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def scaling(what, ws, rounds=3):
    """1 and 16 threads (each in its own process) in `rounds` adjacent pairs, so that a drift of
    the machine's speed between runs (frequent on a shared virtual machine) falls on both sides
    of a pair; the speed-up is the median of the pairs' ratios. Also the reference kernel's
    speed-up beside each pair, one run on the default pool, the machine's capacity for the same
    work, the hypervisor's steal share during the 16-thread runs, and the load average before
    and after."""
    before = load()
    pairs, refs = [], []
    for _ in range(rounds):
        t1, _ = child_time(1, what, ws)
        t16, steal16 = child_time(16, what, ws)
        pairs.append((t1, t16, steal16))
        refs.append(reference_pair(ROOT))
    t1, t16, steal16 = sorted(pairs, key=lambda p: p[0] / p[1])[rounds // 2]
    t_default, _ = child_time(0, what, ws)
    cap = machine_capacity(what, ws, t1)
    return t1, t16, [p[0] / p[1] for p in pairs], refs, t_default, cap, steal16, before, load()


def scipy_toys_per_second(n=100):
    """The toy-based CLs construction on the two-bin model with scipy fits: per toy a free
    fit and, when the fitted POI lies below mu, a fit at mu = 1."""
    m = c.from_pyhf(json.dumps(TWO_BIN))
    signal, background = TWO_BIN["channels"][0]["samples"]
    s, b = np.array(signal["data"]), np.array(background["data"])
    tau = (b / background["modifiers"][0]["data"]) ** 2

    def nll_grad(p, n, aux):
        mu, g = p[0], p[1:]
        nu = np.maximum(mu * s + g * b, 1e-10)
        a = np.maximum(g * tau, 1e-10)
        f = (nu - n * np.log(nu)).sum() + (a - aux * np.log(a)).sum()
        r = 1 - n / nu
        return f, np.concatenate([[(r * s).sum()], r * b + tau * (1 - aux / a)])

    bounds = [(0, 10), (1e-10, 10), (1e-10, 10)]
    toys = c.poisson_toys(m, [1.0, 0.97, 0.88], n_toys=n, seed=1)
    rng = np.random.default_rng(1)
    t = time.perf_counter()
    for toy in toys:
        aux = rng.poisson(tau * [0.97, 0.88]).astype(float)
        n_arr = np.array(toy)
        r = minimize(nll_grad, [1.0, 0.97, 0.88], args=(n_arr, aux), jac=True, method="L-BFGS-B", bounds=bounds)
        if r.x[0] < 1.0:
            minimize(nll_grad, [1.0, r.x[1], r.x[2]], args=(n_arr, aux), jac=True, method="L-BFGS-B",
                     bounds=[(1.0, 1.0)] + bounds[1:])
    return n / (time.perf_counter() - t)


def bench_toys():
    t1, t16, ratios, refs, t_default, cap, steal, before, after = scaling("toys", TWO_BIN)
    rate = scipy_toys_per_second()
    t_sp = 20000 / rate  # two ensembles of 10 000 toys
    print(f"hypotest_toys, 10 000 toys per ensemble, two-bin model ({before}; after: {after}):")
    print(f"  talvoris 1 thread  {t1 * 1e3:9.1f} ms")
    print(f"  talvoris 16 threads {t16 * 1e3:8.1f} ms   speed-up {t1 / t16:.1f}x (target >= 10x; median of "
          f"the pairs {', '.join(f'{r:.1f}' for r in ratios)})")
    print(f"  machine capacity for this work: {cap:.1f}x (16 concurrent single-thread runs)")
    print(f"  hypervisor steal during the 16-thread runs: {steal * 100:.1f}% of the CPU time")
    print(f"  {describe_scaling(ratios, refs)}")
    print(f"  scipy (scaled from 100 toys) {t_sp * 1e3:9.1f} ms   ratio to 16 threads {t_sp / t16:.0f}x")
    print(f"  user call, scipy / talvoris: {t_sp / t1:.0f}x on 1 thread, {t_sp / t_default:.0f}x on the default "
          f"pool ({t_default * 1e3:.1f} ms)")


def bench_ranking():
    ws = make_workspace()
    t1, t16, ratios, refs, t_default, cap, steal, before, after = scaling("ranking", ws)
    m = c.from_pyhf(json.dumps(ws))
    peer = NumpyModel(ws, m.parameter_names())
    bounds = [tuple(b) for b in m.suggested_bounds()]
    init = np.array(m.suggested_init(), dtype=float)
    t = time.perf_counter()
    xh, _ = scipy_fit(peer, init, bounds)
    for k in range(1, m.dim()):
        for v in (1.0, -1.0):
            b = list(bounds)
            b[k] = (v, v)
            x0 = xh.copy()
            x0[k] = v
            scipy_fit(peer, x0, b)
    t_sp = time.perf_counter() - t
    print(f"ranking, {m.dim()} parameters (200 refits; {before}; after: {after}):")
    print(f"  talvoris 1 thread  {t1 * 1e3:9.1f} ms")
    print(f"  talvoris 16 threads {t16 * 1e3:8.1f} ms   speed-up {t1 / t16:.1f}x (target >= 8x; median of "
          f"the pairs {', '.join(f'{r:.1f}' for r in ratios)})")
    print(f"  machine capacity for this work: {cap:.1f}x (16 concurrent single-thread runs)")
    print(f"  hypervisor steal during the 16-thread runs: {steal * 100:.1f}% of the CPU time")
    print(f"  {describe_scaling(ratios, refs, target_share=None)}")
    print(f"  scipy (refits only, serial) {t_sp * 1e3:9.1f} ms   ratio to 16 threads {t_sp / t16:.0f}x")
    print(f"  user call, scipy / talvoris: {t_sp / t1:.0f}x on 1 thread, {t_sp / t_default:.0f}x on the default "
          f"pool ({t_default * 1e3:.1f} ms)")


if __name__ == "__main__":
    if serve_user_call({"upper_limit": upper_limit_case}):
        sys.exit(0)
    bench_upper_limit()
    bench_toys()
    bench_ranking()
