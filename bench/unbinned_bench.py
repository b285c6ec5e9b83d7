"""Unbinned densities: log_prob_grad_batch per event on 10^6 events, ours (build/bench/
unbinned_bench, Google Benchmark, single-threaded) against vectorised numpy versions of the
same formulas on the same events, in the same run.

Targets: >= 5x numpy for every parametric density (Gaussian, exponential, ARGUS, Voigtian,
Chebyshev), >= 10x for the Crystal Ball pair. The template, kernel, morphing and product densities
are timed and reported without a target. The exponential's pass is one multiply-add and one
subtraction per event: both sides stream the same 24 bytes per event, so its ratio is bounded by
memory bandwidth, not by arithmetic.

Event files (raw little-endian doubles) are written into bench/out/unbinned; the densities and
parameters match the table in bench/unbinned_bench.cpp.
Usage: unbinned_bench.py [BUILD_DIR]  (default: $BUILD_DIR, else build)
"""

import json
import math
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from timing import best_of  # noqa: E402

OUT = os.path.join(ROOT, "bench", "out", "unbinned")
N = 1_000_000
LN = 0.9189385332046727
SQ2PI = 2.5066282746310002


def write_events():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(2026)
    core = rng.normal(5.0, 1.2, N)
    peak = np.where(rng.uniform(size=N) < 0.9, core, rng.uniform(0, 10, N))
    peak = np.clip(peak, 0, 10)
    falling = np.clip(rng.exponential(1 / 0.3, N), 0, 10)
    files = {"peak": peak, "peak_y": falling[::-1].copy(), "falling": falling, "unit": rng.uniform(0, 1, N),
             "flat": rng.uniform(0, 10, N)}
    for name, v in files.items():
        v.astype("<f8").tofile(os.path.join(OUT, name + ".f64"))
    return files


def ours(build):
    exe = os.path.join(build, "bench", "unbinned_bench")
    env = dict(os.environ, TL_UNBINNED_BENCH_DIR=OUT)
    res = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.3", "--benchmark_repetitions=3"],
                         env=env, capture_output=True, text=True, check=True)
    # The best of the repetitions, as numpy's side is the best of its runs: on a shared machine
    # the slower runs measure the other jobs.
    times = {}
    for b in json.loads(res.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        times[name] = min(times.get(name, float("inf")), b["real_time"] / 1e3)  # ms -> s
    return times


def phi(z):
    return 0.5 * math.erfc(-z / math.sqrt(2))


def npdf(z):
    return math.exp(-LN - 0.5 * z * z) if math.isfinite(z) else 0.0


# ---- numpy versions (log p and the event-major gradient) ----------------------------------

def gaussian(x, mu, s, lo=0.0, hi=10.0):
    za, zb = (lo - mu) / s, (hi - mu) / s
    z_mass = phi(zb) - phi(za)
    dmu = (npdf(za) - npdf(zb)) / (s * z_mass)
    dsig = (za * npdf(za) - zb * npdf(zb)) / (s * z_mass)
    z = (x - mu) / s
    lp = (-LN - math.log(s) - math.log(z_mass)) - 0.5 * z * z
    g = np.empty((x.size, 2))
    g[:, 0] = z / s - dmu
    g[:, 1] = (z * z - 1) / s - dsig
    return lp, g


def exponential(x, lam, lo=0.0, hi=10.0):
    d, e = lam * hi, lam * lo
    m, mp = max(d, e), min(d, e)
    f = math.exp(mp - m)
    log_z = m + math.log1p(-f) - math.log(abs(lam))
    mean = ((hi - lo * f) if d >= e else (lo - hi * f)) / (1 - f) - 1 / lam
    return lam * x - log_z, (x - mean)[:, None]


def tail_consts(a, n):
    return n * math.log(n / a) - 0.5 * a * a, n / a - a


def tail_left(a, n, t1, t2):
    log_a, b = tail_consts(a, n)
    A, m = math.exp(log_a), n - 1
    u1, u2 = b - t1, b - t2
    i = A / m * (u2 ** -m - u1 ** -m)
    da = A * (n / a ** 2 + 1) * (u2 ** -n - u1 ** -n) - i * (a + n / a)

    def term(u):
        return u ** -m * (-math.log(u) - m / (a * u))
    dn = i * (math.log(n / a) + 1) - i / m + A / m * (term(u2) - term(u1))
    return i, da, dn


def tail_right(a, n, t1, t2):
    log_a, b = tail_consts(a, n)
    A, m = math.exp(log_a), n - 1
    u1, u2 = b + t1, b + t2
    i = A / m * (u1 ** -m - u2 ** -m)
    da = A * (n / a ** 2 + 1) * (u1 ** -n - u2 ** -n) - i * (a + n / a)

    def term(u):
        return u ** -m * (-math.log(u) - m / (a * u))
    dn = i * (math.log(n / a) + 1) - i / m + A / m * (term(u1) - term(u2))
    return i, da, dn


def crystal_ball(x, mu, s, a, n, lo=0.0, hi=10.0):
    ta, tb = (lo - mu) / s, (hi - mu) / s
    it, da, dn = tail_left(a, n, ta, -a)
    i = it + SQ2PI * (phi(tb) - phi(-a))
    log_a, b = tail_consts(a, n)

    def lf(t):
        return -0.5 * t * t if t > -a else log_a - n * math.log(b - t)
    fa, fb = math.exp(lf(ta)), math.exp(lf(tb))
    dmu, dsig = (fa - fb) / (s * i), (ta * fa - tb * fb) / (s * i)
    t = (x - mu) / s
    core = t > -a
    u = np.where(core, 1.0, b - t)
    log_u = np.log(u)
    gt = np.where(core, -t, n / u)
    lp = np.where(core, -0.5 * t * t, log_a - n * log_u) - math.log(s) - math.log(i)
    g = np.empty((x.size, 4))
    g[:, 0] = -gt / s - dmu
    g[:, 1] = -(t / s) * gt - 1 / s - dsig
    g[:, 2] = np.where(core, 0.0, -(a + n / a) + n * (n / a ** 2 + 1) / u) - da / i
    g[:, 3] = np.where(core, 0.0, math.log(n / a) + 1 - log_u - (n / a) / u) - dn / i
    return lp, g


def double_crystal_ball(x, mu, s, al, nl, ar, nr, lo=0.0, hi=10.0):
    ta, tb = (lo - mu) / s, (hi - mu) / s
    il, dal, dnl = tail_left(al, nl, ta, -al)
    ir, dar, dnr = tail_right(ar, nr, ar, tb)
    i = il + SQ2PI * (phi(ar) - phi(-al)) + ir
    la, bl = tail_consts(al, nl)
    ra, br = tail_consts(ar, nr)

    def lf(t):
        if t < -al:
            return la - nl * math.log(bl - t)
        if t > ar:
            return ra - nr * math.log(br + t)
        return -0.5 * t * t
    fa, fb = math.exp(lf(ta)), math.exp(lf(tb))
    dmu, dsig = (fa - fb) / (s * i), (ta * fa - tb * fb) / (s * i)
    t = (x - mu) / s
    left, right = t < -al, t > ar
    ul = np.where(left, bl - t, 1.0)
    ur = np.where(right, br + t, 1.0)
    log_ul, log_ur = np.log(ul), np.log(ur)
    gt = np.where(left, nl / ul, np.where(right, -nr / ur, -t))
    lp = np.where(left, la - nl * log_ul, np.where(right, ra - nr * log_ur, -0.5 * t * t)) - math.log(s) - math.log(i)
    g = np.empty((x.size, 6))
    g[:, 0] = -gt / s - dmu
    g[:, 1] = -(t / s) * gt - 1 / s - dsig
    g[:, 2] = np.where(left, -(al + nl / al) + nl * (nl / al ** 2 + 1) / ul, 0.0) - dal / i
    g[:, 3] = np.where(left, math.log(nl / al) + 1 - log_ul - (nl / al) / ul, 0.0) - dnl / i
    g[:, 4] = np.where(right, -(ar + nr / ar) + nr * (nr / ar ** 2 + 1) / ur, 0.0) - dar / i
    g[:, 5] = np.where(right, math.log(nr / ar) + 1 - log_ur - (nr / ar) / ur, 0.0) - dnr / i
    return lp, g


GL_X, GL_W = np.polynomial.legendre.leggauss(64)


def argus_log_norm(lo, hi, c, p):
    half, mid = (hi - lo) / 2, (hi + lo) / 2
    x = mid + half * GL_X
    d = 1 - (x / hi) ** 2
    ok = (x > 0) & (d > 0)
    terms = np.log(half * GL_W[ok]) + np.log(x[ok]) + p * np.log(d[ok]) + c * d[ok]
    m = terms.max()
    return m + math.log(np.exp(terms - m).sum())


def argus(x, c, p, lo=0.0, hi=1.0):
    lz = argus_log_norm(lo, hi, c, p)
    hc, hp = (abs(c) + 1) * 1e-6, (abs(p) + 1) * 1e-6
    dzc = (argus_log_norm(lo, hi, c + hc, p) - lz) / hc
    dzp = (argus_log_norm(lo, hi, c, p + hp) - lz) / hp
    d = 1 - (x / hi) ** 2
    ok = (x > 0) & (d > 0)
    log_d = np.log(np.where(ok, d, 1.0))
    lp = np.where(ok, np.log(np.where(x > 0, x, 1.0)) + p * log_d + c * d, -np.inf) - lz
    g = np.empty((x.size, 2))
    g[:, 0] = np.maximum(d, 0) - dzc
    g[:, 1] = np.where(d > 0, log_d, 0.0) - dzp
    return lp, g


def voigt_eta(s, gm):
    fl, fg = 2 * gm, 2 * s * 1.1774100225154747
    f = (fl ** 5 + 0.07842 * fg * fl ** 4 + 4.47163 * fg ** 2 * fl ** 3 + 2.42843 * fg ** 3 * fl ** 2 + fg ** 5
         + 2.69269 * fg ** 4 * fl) ** 0.2
    r = fl / f
    return min(max(1.36603 * r - 0.47719 * r * r + 0.11116 * r ** 3, 0.0), 1.0)


def voigtian(x, mu, s, gm, lo=0.0, hi=10.0):
    def log_v(mu, s, gm):
        e = voigt_eta(s, gm)
        d = x - mu
        return np.log(e * gm / (math.pi * (d * d + gm * gm)) + (1 - e) * np.exp(-0.5 * d * d / (s * s)) / (s * SQ2PI))

    def log_z(mu, s, gm):
        e = voigt_eta(s, gm)
        lor = (math.atan((hi - mu) / gm) - math.atan((lo - mu) / gm)) / math.pi
        return math.log(e * lor + (1 - e) * (phi((hi - mu) / s) - phi((lo - mu) / s)))
    hm, hs, hg = (abs(mu) + 1) * 1e-6, s * 1e-6, gm * 1e-6
    lz = log_z(mu, s, gm)
    base = log_v(mu, s, gm)
    g = np.empty((x.size, 3))
    g[:, 0] = (log_v(mu + hm, s, gm) - base) / hm - (log_z(mu + hm, s, gm) - lz) / hm
    g[:, 1] = (log_v(mu, s + hs, gm) - base) / hs - (log_z(mu, s + hs, gm) - lz) / hs
    g[:, 2] = (log_v(mu, s, gm + hg) - base) / hg - (log_z(mu, s, gm + hg) - lz) / hg
    return base - lz, g


def chebyshev(x, c, lo=0.0, hi=10.0):
    w = hi - lo
    i = w + sum(w * c[k - 1] / (1 - k * k) for k in range(2, len(c) + 1, 2))
    xp = np.clip((2 * x - (lo + hi)) / w, -1, 1)
    t = [np.ones_like(xp), xp]
    for _ in range(2, len(c) + 1):
        t.append(2 * xp * t[-1] - t[-2])
    f = 1 + sum(c[k - 1] * t[k] for k in range(1, len(c) + 1))
    if not np.all(f > 0):
        raise ValueError("non-positive")
    g = np.empty((x.size, len(c)))
    inv_f = 1 / f
    for k in range(1, len(c) + 1):
        g[:, k - 1] = t[k] * inv_f - ((w / (1 - k * k) / i) if k % 2 == 0 else 0.0)
    return np.log(f) - math.log(i), g


def spline_setup():
    kx = np.linspace(0, 10, 21)
    ky = 1.0 + 0.5 * np.sin(0.5 * np.arange(21)) + 0.05 * np.arange(21)
    d = np.diff(ky) / np.diff(kx)
    m = np.empty(21)
    m[0], m[-1] = d[0], d[-1]
    for i in range(1, 20):
        m[i] = (d[i - 1] + d[i]) / 2 if np.sign(d[i - 1]) == np.sign(d[i]) else 0.0
    for i in range(20):
        if abs(d[i]) < 1e-30:
            m[i] = m[i + 1] = 0.0
            continue
        a, b = m[i] / d[i], m[i + 1] / d[i]
        s = a * a + b * b
        if s > 9:
            tau = 3 / math.sqrt(s)
            m[i], m[i + 1] = tau * a * d[i], tau * b * d[i]
    h = np.diff(kx)
    log_norm = math.log(np.sum(h * ((ky[:-1] + ky[1:]) / 2 + h * (m[:-1] - m[1:]) / 12)))
    return kx, ky, m, log_norm


SPLINE = spline_setup()


def spline(x):
    kx, ky, m, log_norm = SPLINE
    k = np.clip(np.searchsorted(kx, x, side="right") - 1, 0, kx.size - 2)
    h = kx[k + 1] - kx[k]
    t = (x - kx[k]) / h
    omt = 1 - t
    v = omt * omt * (1 + 2 * t) * ky[k] + h * t * omt * omt * m[k] + t * t * (3 - 2 * t) * ky[k + 1] \
        + h * t * t * (t - 1) * m[k + 1]
    v = np.where(x <= kx[0], ky[0], np.where(x >= kx[-1], ky[-1], np.maximum(v, 2.2250738585072014e-308)))
    return np.log(v) - log_norm, np.empty((x.size, 0))


EDGES = np.linspace(0, 10, 51)
NOMINAL = 100 + 50 * np.sin(0.3 * np.arange(50))


def histogram(x, p=0.5):
    raised = NOMINAL + p
    log_density = np.log(raised) - math.log(raised.sum()) - np.log(np.diff(EDGES))
    b = np.minimum(np.searchsorted(EDGES, x, side="right") - 1, 49)
    return log_density[b], np.empty((x.size, 0))


def code4p(alpha, down, nom, up):
    dup, ddn = up - nom, nom - down
    if alpha > 1:
        return nom + alpha * dup, dup
    if alpha < -1:
        return nom + alpha * ddn, ddn
    s, a = (dup + ddn) / 2, (dup - ddn) / 16
    return (nom + alpha * s + (3 * alpha ** 6 - 10 * alpha ** 4 + 15 * alpha ** 2) * a,
            s + (18 * alpha ** 5 - 40 * alpha ** 3 + 30 * alpha) * a)


def code0(alpha, down, nom, up):
    d = (up - nom) if alpha >= 0 else (nom - down)
    return nom + alpha * d, d


def morphing_histogram(x, alphas=(0.4, -0.6), p=0.5):
    j = np.arange(50)
    nom = NOMINAL + p
    v0, d0 = code4p(alphas[0], NOMINAL * 0.9 + p, nom, NOMINAL * 1.15 + p)
    v1, d1 = code0(alphas[1], NOMINAL * (1 + 0.002 * j) + p, nom, NOMINAL * (1 - 0.002 * j) + p)
    m = nom + (v0 - nom) + (v1 - nom)
    d = np.stack([d0 * np.ones(50), d1 * np.ones(50)], axis=1)
    floored = m <= 0
    m = np.where(floored, 2.2250738585072014e-308, m)
    d[floored] = 0
    total = m.sum()
    gsum = d.sum(0) / total
    b = np.minimum(np.searchsorted(EDGES, x, side="right") - 1, 49)
    lp = np.log(m)[b] - math.log(total) - np.log(np.diff(EDGES))[b]
    g = d[b] / m[b][:, None] - gsum
    return lp, g


CENTERS = np.linspace(0.2, 9.8, 50)
WEIGHTS = 1 + 0.5 * np.cos(0.2 * np.arange(50))
BW = 0.4


def kernel_log_mass(c):
    from scipy.special import ndtr
    return np.log(ndtr((10 - c) / BW) - ndtr((0 - c) / BW))


def chunks(x, fn, k, size=20000):
    lp = np.empty(x.size)
    g = np.empty((x.size, k))
    for s in range(0, x.size, size):
        lp[s:s + size], g[s:s + size] = fn(x[s:s + size])
    return lp, g


def kde(x):
    log_coef = np.log(WEIGHTS) - math.log(BW) - kernel_log_mass(CENTERS)
    lws = math.log(WEIGHTS.sum())

    def part(xc):
        z = (xc[:, None] - CENTERS[None, :]) / BW
        t = log_coef - 0.5 * z * z - LN
        m = t.max(1)
        return m + np.log(np.exp(t - m[:, None]).sum(1)) - lws, np.empty((xc.size, 0))
    return chunks(x, part, 0)


def morphing_kde(x, alpha=0.4):
    v, dv = code4p(alpha, WEIGHTS * 0.8, WEIGHTS, WEIGHTS * 1.3)
    w = np.where(v > 0, v, 2.2250738585072014e-308)
    dv = np.where(v > 0, dv, 0.0)
    total = w.sum()
    dws = dv.sum() / total
    dlw = dv / w
    log_coef = np.log(w) - math.log(BW) - kernel_log_mass(CENTERS)

    def part(xc):
        z = (xc[:, None] - CENTERS[None, :]) / BW
        t = log_coef - 0.5 * z * z - LN
        m = t.max(1)
        e = np.exp(t - m[:, None])
        s = e.sum(1)
        return m + np.log(s) - math.log(total), ((e @ dlw) / s - dws)[:, None]
    return chunks(x, part, 1)


def horizontal_morphing_kde(x, alpha=0.4, beta=-0.3):
    from scipy.special import ndtr
    v, dv = code4p(alpha, WEIGHTS * 0.8, WEIGHTS, WEIGHTS * 1.3)
    w = np.where(v > 0, v, 2.2250738585072014e-308)
    dv = np.where(v > 0, dv, 0.0)
    total = w.sum()
    dws = dv.sum() / total
    dlw = dv / w
    c, dc = code4p(beta, CENTERS * 0.98, CENTERS, np.minimum(CENTERS * 1.02, 10.0))
    a_hi, a_lo = (10 - c) / BW, (0 - c) / BW
    z_mass = ndtr(a_hi) - ndtr(a_lo)
    dneg = (np.exp(-LN - a_hi ** 2 / 2) - np.exp(-LN - a_lo ** 2 / 2)) / (BW * z_mass)
    log_coef = np.log(w) - math.log(BW) - np.log(z_mass)

    def part(xc):
        z = (xc[:, None] - c[None, :]) / BW
        t = log_coef - 0.5 * z * z - LN
        m = t.max(1)
        e = np.exp(t - m[:, None])
        s = e.sum(1)
        gc = (xc[:, None] - c[None, :]) / BW ** 2 + dneg
        g = np.empty((xc.size, 2))
        g[:, 0] = (e @ dlw) / s - dws
        g[:, 1] = ((e * gc) @ dc) / s
        return m + np.log(s) - math.log(total), g
    return chunks(x, part, 2)


def product(x, y):
    lg, gg = gaussian(x, 5.0, 1.2)
    le, ge = exponential(y, -0.3)
    g = np.empty((x.size, 3))
    g[:, :2] = gg
    g[:, 2:] = ge
    return lg + le, g


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    ev = write_events()
    t = ours(build)
    peak, flat = ev["peak"], ev["flat"]
    cases = [
        ("gaussian", lambda: gaussian(peak, 5.0, 1.2), 5),
        ("exponential", lambda: exponential(ev["falling"], -0.3), 5),
        ("crystal_ball", lambda: crystal_ball(peak, 5.0, 1.2, 1.5, 3.0), 10),
        ("double_crystal_ball", lambda: double_crystal_ball(peak, 5.0, 1.2, 1.2, 2.5, 1.8, 4.0), 10),
        ("argus", lambda: argus(ev["unit"], -10.0, 0.5), 5),
        ("voigtian", lambda: voigtian(peak, 5.0, 1.0, 0.5), 5),
        ("chebyshev", lambda: chebyshev(flat, [0.2, -0.3, 0.1]), 5),
        ("spline", lambda: spline(flat), None),
        ("histogram", lambda: histogram(flat), None),
        ("kde", lambda: kde(flat), None),
        ("morphing_histogram", lambda: morphing_histogram(flat), None),
        ("morphing_kde", lambda: morphing_kde(flat), None),
        ("horizontal_morphing_kde", lambda: horizontal_morphing_kde(flat), None),
        ("product", lambda: product(peak, ev["peak_y"]), None),
    ]
    print(f"== log_prob_grad_batch over {N} events, one thread (ns per event, best of 3 runs on each side); "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    failed = False
    for name, fn, target in cases:
        mine = t[name]
        peer = best_of(fn, 3)
        ratio = peer / mine
        line = f"{name}: ours {mine / N * 1e9:.1f} ns, numpy {peer / N * 1e9:.1f} ns, ratio {ratio:.1f}x"
        if target is None:
            print(line + " (no target)")
        else:
            ok = ratio >= target
            failed |= not ok
            print(line + f" (target >= {target}x) {'ok' if ok else 'BELOW TARGET'}")
    # No user-call line: Python reaches the densities only inside an UnbinnedModel, whose
    # user-call figures bench/unbinned_model_bench.py prints.
    print("user call: none here (the densities have no Python call of their own; see unbinned_model_bench.py)")
    return failed


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"(unbinned_bench.py took {time.perf_counter() - t0:.0f} s)")
