"""Measurement-combination toy calibration, solver="numerical", on the generated n = 10, K = 5
combination input of the solver benchmark (combination_bench.py).

1. measurement_combine_calibrate_json(n_toys=1024) at 16 threads against 1 thread (each in its own
   process, best of 3): target >= 12x.
2. The same at one thread, per toy, against a numpy/scipy peer doing the same work per toy:
   multivariate-normal toy draw, scipy L-BFGS-B fit of the gamma-variance objective with the
   profile-interval search of the solver benchmark, and the order-eps^2 Bartlett terms in numpy:
   target >= 30x.
3. measurement_combine_calibration_campaign_json with 8 scenarios x 3 seeds x 64 toys at 16 against
   1 thread: target >= 6x. The toys of every scenario and seed form one list on the pool, so the
   scenarios' unequal costs (each scenario's calibration study alone at one thread gives its share
   of the work) no longer bound the speed-up.

On a shared machine the 16-thread runs get fewer cores than threads: each run prints the cores it
had on average (CPU time over wall time) and its CPU time against the one-thread run's, and the
pool's reference kernel gives the machine's ceiling at that moment.

Part 2 also prints the user's call (measurement_combine_calibrate_json from Python, each thread
count in a fresh process) per toy against the peer's per-toy time, on one thread (set_threads(1))
and on the default pool (a process that sizes nothing).
"""

import json
import os
import subprocess
import sys
import time

import numpy as np
from scipy.optimize import brentq, minimize
from scipy.stats import norm

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from combination_bench import make_spec  # noqa: E402
import timing  # noqa: E402

CHILD = r"""
import json, sys, time
import talvoris._core as c
threads, kind, spec, study = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
if threads:  # 0: the default pool
    assert c.set_threads(threads)
if kind == "scenarios":
    # One calibration study per scenario, alone: each scenario's share of the campaign's work.
    shares = []
    for sc in json.loads(study)["scenarios"]:
        mod = json.loads(spec)
        for s in mod["systematics"]:
            s["error_on_error"] = 0.0
        for a in sc["error_on_error"]:
            next(s for s in mod["systematics"] if s["name"] == a["systematic"])["error_on_error"] = a["value"]
        text = json.dumps(mod)
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            c.measurement_combine_calibrate_study_json(text, n_toys=64, seeds=[42, 43, 44], solver="numerical")
            best = min(best, time.perf_counter() - t0)
        shares.append(best)
    print(json.dumps({"seconds": shares}))
    sys.exit(0)
if kind == "calibrate":
    run = lambda: c.measurement_combine_calibrate_json(spec, n_toys=1024, seed=42, solver="numerical")
else:
    run = lambda: c.measurement_combine_calibration_campaign_json(spec, study, n_toys=64, seeds=[42, 43, 44],
                                                                  solver="numerical")
best, cpu, text = float("inf"), 0.0, None
for _ in range(3):
    t0, c0 = time.perf_counter(), time.process_time()
    text = run()
    t = time.perf_counter() - t0
    if t < best:
        best, cpu = t, time.process_time() - c0
print(json.dumps({"seconds": best, "cpu_seconds": cpu, "text": text}))
"""


def child(threads, kind, spec, study):
    out = subprocess.run([sys.executable, "-c", CHILD, str(threads), kind, spec, study], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


class Peer:
    """One toy of the calibration in numpy/scipy: draw, fit, interval, Bartlett terms."""

    def __init__(self, spec, mu_hat, sigma2):
        self.stat = np.array(spec["stat_covariance"])
        self.P = np.linalg.inv(self.stat)
        self.n = self.stat.shape[0]
        self.blocks = []
        fixed_factor = np.linalg.cholesky(self.stat)
        factors = []
        for s, s2 in zip(spec["systematics"], sigma2):
            m = np.array(s["magnitudes"])
            corr = np.array(s["corr"])
            lam, vec = np.linalg.eigh(corr)
            keep = lam > 1e-10
            f = vec[:, keep] * np.sqrt(lam[keep])
            self.blocks.append((m, m[:, None] * f, f, np.linalg.pinv(corr), s["error_on_error"], f.shape[1]))
            lam2, vec2 = np.linalg.eigh(corr * s2)
            factors.append(m[:, None] * (vec2 * np.sqrt(np.maximum(lam2, 0))))
        self.factors = [fixed_factor] + factors
        self.mu_hat = mu_hat
        V = self.stat + sum(np.outer(b[0], b[0]) * (b[2] @ b[2].T) for b in self.blocks)
        self.sigma0 = np.sqrt(1 / np.linalg.inv(V).sum())
        self.Vinv = np.linalg.inv(V)

    def objective(self, y):
        P, blocks = self.P, self.blocks

        def fg(x):
            r = y - x[0]
            i = 1
            terms = []
            for _, L, _, _, e, k in blocks:
                th = x[i:i + k]
                r = r - L @ th
                terms.append((i, k, L, e, th, x[i + k]))
                i += k + 1
            w = P @ r
            val = 0.5 * r @ w
            g = np.zeros_like(x)
            g[0] = -w.sum()
            for i, k, L, e, th, lam in terms:
                v = np.exp(lam)
                q = th @ th
                val += q / (2 * v) + 1 / (4 * e * e * v) + (k / 2 + 1 / (4 * e * e)) * lam
                g[i:i + k] = -(L.T @ w) + th / v
                g[i + k] = k / 2 + 1 / (4 * e * e) - q / (2 * v) - 1 / (4 * e * e * v)
            return val, g
        return fg

    def bartlett(self, x, sigma, q):
        n, P = self.n, self.P
        kk = len(self.blocks)
        d = n * kk
        J = np.zeros((d + 1, d + 1))
        w = P.sum(1)
        J[0, 0] = w.sum()
        taus, thetas = [], []
        i = 1
        for a, (m, _, f, _, _, k) in enumerate(self.blocks):
            thetas.append(f @ x[i:i + k])
            taus.append(np.exp(x[i + k]))
            i += k + 1
        for a, (ma, _, _, cpa, _, _) in enumerate(self.blocks):
            ra = 1 + a * n
            for b, (mb, *_rest) in enumerate(self.blocks):
                J[ra:ra + n, 1 + b * n:1 + (b + 1) * n] = (ma[:, None] * P) * mb[None, :]
            J[ra:ra + n, ra:ra + n] += cpa / taus[a]
            J[ra:ra + n, 0] = J[0, ra:ra + n] = ma * w
        jp = np.linalg.pinv(J)
        hp = np.linalg.pinv(J[1:, 1:])
        b_mu_theta = b_tilde = e2sum = 0.0
        for a, (_, _, f, cp, e, k) in enumerate(self.blocks):
            e2 = e * e
            e2sum += e2

            def t(blk):
                xx = np.trace(blk @ cp)
                yy = np.trace((blk @ cp) @ (blk @ cp))
                return 4 * xx / taus[a] + (xx * xx - 2 * yy) / taus[a] ** 2
            r = a * n
            b_mu_theta += e2 * t(jp[1 + r:1 + r + n, 1 + r:1 + r + n])
            b_tilde += e2 * t(hp[r:r + n, r:r + n])
        b_q = (2 * n + n * n) * e2sum - b_mu_theta
        return q / (b_q / (n - 1) + 1), sigma * np.sqrt(b_mu_theta - b_tilde + 1)

    def toy(self, rng, ci_level=0.68):
        y = self.mu_hat + sum(f @ rng.standard_normal(f.shape[1]) for f in self.factors)
        fg = self.objective(y)
        w = self.Vinv.sum(0)
        mu0 = w @ y / w.sum()
        npar = 1 + sum(k + 1 for *_, k in self.blocks)
        bounds = [(mu0 - 1e3, mu0 + 1e3)] + [(-50, 50)] * (npar - 1)
        x0 = np.zeros(npar)
        x0[0] = mu0
        opts = {"maxiter": 5000, "gtol": 1e-9}
        fit = minimize(fg, x0, jac=True, method="L-BFGS-B", bounds=bounds, options=opts)
        target = fit.fun + norm.ppf(0.5 * (1 + ci_level)) ** 2 / 2

        def prof(mu):
            b = list(bounds)
            b[0] = (mu, mu)
            x = fit.x.copy()
            x[0] = mu
            return minimize(fg, x, jac=True, method="L-BFGS-B", bounds=b, options=opts).fun

        ends = []
        for d in (-1, 1):
            step = max(self.sigma0, 1e-3)
            while prof(fit.x[0] + d * step) < target:
                step *= 2
            ends.append(brentq(lambda m: prof(m) - target, fit.x[0], fit.x[0] + d * step, xtol=1e-7))
        floor = sum((k / 2 + 1 / (4 * e * e)) * (1 - np.log1p(2 * k * e * e)) for *_, e, k in self.blocks)
        q = 2 * max(fit.fun - floor, 0)
        return self.bartlett(fit.x, abs(ends[1] - ends[0]) / 2, q)


def campaign_study(spec):
    names = [s["name"] for s in spec["systematics"]]
    scenarios = [{"name": f"sc{i}", "error_on_error": [{"systematic": s, "value": 0.1 + 0.03 * i + 0.02 * j}
                                                       for j, s in enumerate(names)]} for i in range(8)]
    return json.dumps({"schema_version": "talvoris_measurement_combination_scenarios_v0", "scenarios": scenarios})


def cores_line(one, many):
    # CPU time over wall time at 16 threads: the cores the run actually had. Work added by the
    # threads shows as CPU time above the one-thread run's.
    return (f"  16 threads ran on {many['cpu_seconds'] / many['seconds']:.1f} cores on average, CPU time "
            f"{many['cpu_seconds'] / one['cpu_seconds']:.2f}x the one-thread run's")


def verdict(ratio, target):
    return f"(target >= {target}x: {'meets' if ratio >= target else 'MISSES'})"


def main():
    spec = make_spec(10, 5, 0.3, seed=10)
    text = json.dumps(spec)
    study = campaign_study(spec)

    before = timing.cpu_counters()
    many = child(16, "calibrate", text, study)
    one = child(1, "calibrate", text, study)
    steal = timing.steal_share(before, timing.cpu_counters())
    assert many["text"] == one["text"], "thread count changed the calibration report"
    ratio = one["seconds"] / many["seconds"]
    print(f"calibrate n=10 K=5, 1024 toys: 1 thread {one['seconds']:.3f} s, 16 threads {many['seconds']:.3f} s, "
          f"speed-up {ratio:.1f}x {verdict(ratio, 12)}; steal share {steal:.0%}, load {os.getloadavg()[0]:.1f}")
    print(cores_line(one, many))
    calibrate_one, calibrate_default = one, child(0, "calibrate", text, study)
    assert calibrate_default["text"] == one["text"], "thread count changed the calibration report"

    report = json.loads(one["text"])
    # The peer draws around our context's fitted point with our unbiased variance estimates.
    ref = json.loads(text)
    ref_result = report["reference"]
    peer = Peer(ref, ref_result["mu_hat"], ref_result["diagnostics"]["bartlett"]["sigma2_unbiased_estimates"])
    rng = np.random.default_rng(1)
    n_peer = 10
    t0 = time.perf_counter()
    peer_toys = [peer.toy(rng) for _ in range(n_peer)]
    per_peer = (time.perf_counter() - t0) / n_peer
    per_ours = one["seconds"] / 1024
    ratio = per_peer / per_ours
    print(f"per toy at one thread: talvoris {per_ours * 1e3:.3f} ms, numpy/scipy {per_peer * 1e3:.1f} ms, "
          f"ratio {ratio:.1f}x {verdict(ratio, 30)}; peer mean q* {np.mean([t[0] for t in peer_toys]):.2f}, "
          f"ours {report['summary']['mean_q_star']:.2f}")
    print("  " + timing.describe_user_call((per_peer * 1024 / calibrate_one["seconds"],
                                             per_peer * 1024 / calibrate_default["seconds"]), "user call per toy"))

    before = timing.cpu_counters()
    many = child(16, "campaign", text, study)
    one = child(1, "campaign", text, study)
    steal = timing.steal_share(before, timing.cpu_counters())
    assert many["text"] == one["text"], "thread count changed the campaign report"
    ratio = one["seconds"] / many["seconds"]
    print(f"campaign 8 scenarios x 3 seeds x 64 toys: 1 thread {one['seconds']:.3f} s, 16 threads "
          f"{many['seconds']:.3f} s, speed-up {ratio:.1f}x {verdict(ratio, 6)}; steal share {steal:.0%}, "
          f"load {os.getloadavg()[0]:.1f}")
    print(cores_line(one, many))
    # With the scenarios as the parallel level the slowest one would bound the speed-up.
    per = child(1, "scenarios", text, study)["seconds"]
    print(f"campaign scenarios at one thread: slowest {max(per) / sum(per):.1%} of the work (a bound of "
          f"{sum(per) / max(per):.1f}x were the scenarios the parallel level)")
    print(timing.describe_reference(timing.reference_scaling(os.path.dirname(HERE))))


if __name__ == "__main__":
    main()
