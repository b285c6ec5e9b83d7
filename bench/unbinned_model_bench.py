"""Extended unbinned likelihood: NLL + gradient over 10^6 events, ours (build/bench/
unbinned_model_bench, Google Benchmark) against a vectorised numpy NLL + gradient of the same
model on the same events, in the same run.

  fused   D1's shape: Gaussian peak + exponential on [100, 150] (the fused kernel);
  generic M2's shape: double-sided Crystal Ball with NormSys and WeightSys yield factors +
          Chebyshev background, weighted events on [0, 10] (the generic path).

Targets: fused >= 20x numpy with the default pool and >= 8x on one thread; 16 threads >= 10x one
thread; generic >= 5x numpy on one thread. numpy runs its element-wise work on one thread. The
NLL of both sides is compared first, so that both time the same likelihood. The fused model is
also timed as the user's call: UnbinnedModel.from_config over the same events written to Parquet
(node with the modules of tests/data/unbinned), then model.nll and model.grad_nll from Python, in
fresh processes on one thread (set_threads(1)) and on the default pool.
Usage: unbinned_model_bench.py [BUILD_DIR]  (default: $BUILD_DIR, else build)
"""

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from scipy.special import ndtri

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402
from unbinned_bench import chebyshev, code4p, double_crystal_ball, exponential, gaussian  # noqa: E402

N = 1_000_000


def d1_events():
    k = np.arange(600)
    sig = 125 + 2 * ndtri((k + 0.5) / 600)
    a, b = math.exp(-3.0), math.exp(-4.5)
    bkg = np.log(a + (b - a) * (np.arange(1400) + 0.5) / 1400) / -0.03
    return np.tile(np.concatenate([sig, bkg]), N // 2000)


def m2_events():
    i = np.arange(1, N + 1, dtype=float)
    x = 10 * np.modf(0.6180339887498949 * i)[0]
    w = 0.5 + np.modf(0.7548776662466927 * i)[0]
    w[6] = 0.0
    return x, w


def fused_numpy(x, theta):
    mu, n_bkg, mass, width, slope = theta
    nu_s, nu_b = 300000 * mu, n_bkg
    lp_s, g_s = gaussian(x, mass, width, 100.0, 150.0)
    lp_b, g_b = exponential(x, slope, 100.0, 150.0)
    ls, lb = math.log(nu_s) + lp_s, math.log(nu_b) + lp_b
    m = np.maximum(ls, lb)
    lse = m + np.log(np.exp(ls - m) + np.exp(lb - m))
    rs, rb = np.exp(ls - lse), np.exp(lb - lse)
    nll = nu_s + nu_b - lse.sum()
    grad = np.array([300000 * (1 - rs.sum() / nu_s), 1 - rb.sum() / nu_b, -(rs @ g_s[:, 0]), -(rs @ g_s[:, 1]),
                     -(rb @ g_b[:, 0])])
    return nll, grad


def generic_numpy(x, w, theta):
    mu, n_b, m0, s0, al, nl, ar, nr, c1, c2, a_lumi, a_eff = theta
    keep = w != 0
    x, w = x[keep], w[keep]
    g_lumi = math.log(1.02) if a_lumi >= 0 else -math.log(0.98)
    f_lumi = math.exp(g_lumi * a_lumi)
    f_eff, df_eff = code4p(a_eff, 0.9, 1.0, 1.15)
    nu_p, nu_b = 400000 * mu * f_lumi * f_eff, n_b
    lp_p, g_p = double_crystal_ball(x, m0, s0, al, nl, ar, nr, 0.0, 10.0)
    lp_b, g_b = chebyshev(x, [c1, c2], 0.0, 10.0)
    lpk, lbk = math.log(nu_p) + lp_p, math.log(nu_b) + lp_b
    m = np.maximum(lpk, lbk)
    lse = m + np.log(np.exp(lpk - m) + np.exp(lbk - m))
    rp, rb = w * np.exp(lpk - lse), w * np.exp(lbk - lse)
    d_p, d_b = rp.sum() / nu_p, rb.sum() / nu_b
    nll = nu_p + nu_b - w @ lse + 0.5 * (a_lumi ** 2 + a_eff ** 2) + 2 * 0.9189385332046727
    grad = np.empty(12)
    grad[0] = (1 - d_p) * 400000 * f_lumi * f_eff
    grad[1] = 1 - d_b
    grad[2:8] = -(rp @ g_p)
    grad[8:10] = -(rb @ g_b)
    grad[10] = (1 - d_p) * nu_p * g_lumi + a_lumi
    grad[11] = (1 - d_p) * nu_p * df_eff / f_eff + a_eff
    return nll, grad


def ours(build, threads):
    exe = os.path.join(build, "bench", "unbinned_model_bench")
    env = dict(os.environ)
    if threads is not None:
        env["TL_BENCH_THREADS"] = str(threads)
    res = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.5", "--benchmark_repetitions=3"],
                         env=env, capture_output=True, text=True, check=True)
    # The best of the repetitions, as numpy's side is the best of its runs.
    out = {}
    for b in json.loads(res.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        t = b["real_time"] / 1e3  # ms -> s
        if name not in out or t < out[name][0]:
            out[name] = (t, b.get("nll"))
    return out


TH1 = [1.0, 750000.0, 124.0, 2.5, -0.02]


def write_d1(tmp):
    """D1's events as a Parquet file (the independent writer of tests/data/unbinned) with the
    model configuration of bench/unbinned_config_bench.py beside it: the configuration's path,
    or None without node and its modules."""
    from unbinned_config_bench import FIXTURES, SPEC

    if shutil.which("node") is None or not os.path.isdir(os.path.join(FIXTURES, "node_modules")):
        return None
    subprocess.run(["node", os.path.join(FIXTURES, "make_d1.mjs"), tmp], input=json.dumps([repr(v) for v in d1_events()]),
                   text=True, check=True)
    spec = os.path.join(tmp, "spec.yaml")
    with open(spec, "w") as f:
        f.write(SPEC)
    return spec


def fused_case(spec):
    """The user's NLL and gradient of the fused model from Python: model.nll and model.grad_nll."""
    import talvoris._core as c

    m = c.UnbinnedModel.from_config(spec)
    return lambda: (m.nll(TH1), m.grad_nll(TH1))


def user_call_line(peer_fused):
    with tempfile.TemporaryDirectory() as tmp:
        spec = write_d1(tmp)
        if spec is None:
            return "user call (model.nll + model.grad_nll): skipped (needs node and `npm ci` in tests/data/unbinned)"
        ratios = user_call_ratios(__file__, f"fused@{spec}", peer_fused)
    return describe_user_call(ratios, "fused, user call model.nll + model.grad_nll from Python")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    x1 = d1_events()
    x2, w2 = m2_events()
    th1 = TH1
    th2 = [1.1, 640000.0, 5.2, 0.9, 1.3, 3.5, 1.7, 4.5, -0.15, 0.12, 0.4, -0.6]
    peer_fused, peer_generic = best_of(lambda: fused_numpy(x1, th1), 5), best_of(lambda: generic_numpy(x2, w2, th2), 3)
    one, default, sixteen = ours(build, 1), ours(build, None), ours(build, 16)
    nll1, nll2 = fused_numpy(x1, th1)[0], generic_numpy(x2, w2, th2)[0]
    for name, want in (("BM_FusedNllGrad", nll1), ("BM_GenericNllGrad", nll2)):
        got = one[name][1]
        print(f"{name}: NLL ours {got:.10g}, numpy {want:.10g} (relative difference {abs(got - want) / abs(want):.1e})")

    def ns(t):
        return t / N * 1e9

    f1, fd, f16, g1 = one["BM_FusedNllGrad"][0], default["BM_FusedNllGrad"][0], sixteen["BM_FusedNllGrad"][0], \
        one["BM_GenericNllGrad"][0]
    # The thread-scaling target assumes otherwise idle cores: the load says how far they were.
    print(f"== NLL + gradient over {N} events (ns per event, best of the runs on each side); "
          f"load average {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} cores")
    print(f"numpy: fused model {ns(peer_fused):.1f} ns, generic model {ns(peer_generic):.1f} ns")
    rows = [
        (f"fused, default pool ({os.cpu_count()} cores): ours {ns(fd):.2f} ns",
         peer_fused / fd, 20),
        (f"fused, one thread: ours {ns(f1):.2f} ns", peer_fused / f1, 8),
        (f"fused, 16 threads against one: {ns(f16):.2f} ns against {ns(f1):.2f} ns", f1 / f16, 10),
        (f"generic, one thread: ours {ns(g1):.2f} ns", peer_generic / g1, 5),
    ]
    failed = False
    for text, ratio, target in rows:
        ok = ratio >= target
        failed |= not ok
        print(f"{text}, ratio {ratio:.1f}x (target >= {target}x) {'ok' if ok else 'BELOW TARGET'}")
    print(user_call_line(peer_fused))
    return failed


if __name__ == "__main__":
    sys.exit(0 if serve_user_call({"fused": fused_case}) else main())
