"""Reference run of the covariate search on the data set SCM-40 by a plain-Python transcription of
the algorithm (Python floats and the math module, operations in the engine's order), for
tests/python/test_pmx_tools.py.

    /usr/bin/python3 tests/data/pmx_tools/make_scm40_reference.py   (from the repository root; ~2 min)

SCM-40 draws no random numbers: subjects i = 0..39 with WT = 40 + 2i, AGE = 20 + 1.5 ((13 i) mod 40),
z(a, k, m) = Phi^-1(((a k mod m) + 0.5) / m), eta = (0.15 z(7, i, 40), 0.2 z(11, i, 40), 0.25 z(3, i, 40)),
CL = 2 (WT/79)^0.75 e^eta0, V = 20 e^eta1, Ka = e^eta2, an oral dose of 100 at t = 0, times 0.5, 1, 2,
3, 4, 6, 8, 12 and y = C (1 + 0.1 z(37, 8 i + j, 320)). Writes scm40_reference.json beside this script
(the data and the search's traces).

The fit stops after 100 outer iterations with a fixed-length theta step, so its end point moves by
a good fraction of the objective's unit under rounding differences: a transcription on numpy's
vectorised exp lands elsewhere. Written in the engine's order on the platform's libm, this one
equals the engine's scalar lane code bit for bit (tests/cpp/workflows/pharmacometrics/scm_test.cpp)."""

import json
import math
import pathlib
import sys

from scipy.special import ndtri

MAXF = sys.float_info.max
LOG_NORM = -5.513631199228036
TIMES = [0.5, 1.0, 2.0, 3.0, 4.0, 6.0, 8.0, 12.0]


def z(a, k, m):
    return float(ndtri((((a * k) % m) + 0.5) / m))


def scm40():
    t, y, idx, wt, age = [], [], [], [], []
    for i in range(40):
        w = 40.0 + 2.0 * i
        a = 20.0 + 1.5 * ((13 * i) % 40)
        e = (0.15 * z(7, i, 40), 0.2 * z(11, i, 40), 0.25 * z(3, i, 40))
        cl = 2.0 * (w / 79.0) ** 0.75 * math.exp(e[0])
        v = 20.0 * math.exp(e[1])
        ka = math.exp(e[2])
        ke = cl / v
        for j, tt in enumerate(TIMES):
            c = 100.0 * ka / (v * (ka - ke)) * (math.exp(-ke * tt) - math.exp(-ka * tt))
            t.append(tt)
            y.append(c * (1.0 + 0.1 * z(37, 8 * i + j, 320)))
            idx.append(i)
            wt.append(w)
            age.append(a)
    return t, y, idx, wt, age


def median(v):
    s = sorted(v)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2.0


def typical(theta, effects):
    p = [theta[0], theta[1], theta[2]]
    for k, (pi, v, rel, ref) in enumerate(effects):
        b = theta[3 + k]
        if rel == "power":
            x = abs(v / ref)
            if not x > 1e-10:
                x = 1e-10
            factor = x ** b
        elif rel == "proportional":
            factor = 1.0 + b * (v - ref)
        else:
            factor = math.exp(b * (v - ref))
        p[pi] *= factor
    return p


def exp_(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def expm1_(x):
    try:
        return math.expm1(x)
    except OverflowError:
        return math.inf


def subject_nll(sigma, dose_f, p, eta, ts, ys):
    """Proportional error: 1/2 r^2 / W + 1/2 ln W with W = (sigma c)^2, c floored at 1e-30."""
    cl = p[0] * exp_(eta[0])
    v = p[1] * exp_(eta[1])
    ka = p[2] * exp_(eta[2])
    ke = cl / v
    d = ka - ke
    equal = abs(d) < 1e-10
    scale = dose_f / v * ka
    total = 0.0
    for t, y in zip(ts, ys):
        g = t if equal else -expm1_(-d * t) / d
        conc = scale * exp_(-ke * t) * g
        c = conc if conc > 1e-30 else 1e-30
        w = (sigma * c) * (sigma * c)
        r = y - c
        total += 0.5 * r * r / w + 0.5 * math.log(w) if w > 0 and math.isfinite(w) else math.nan
    return total


def quad(l, e):
    z0 = e[0] / l[0][0]
    z1 = (e[1] - l[1][0] * z0) / l[1][1]
    z2 = (e[2] - (l[2][0] * z0 + l[2][1] * z1)) / l[2][2]
    return z0 * z0 + z1 * z1 + z2 * z2


def from_covariance(cov):
    n = len(cov)
    l = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            s = 0.0
            for k in range(j):
                s += l[i][k] * l[j][k]
            if j == i:
                d = cov[i][i] - s
                if d <= 0.0:
                    raise ValueError("covariance not positive-definite")
                l[i][i] = math.sqrt(d)
            else:
                l[i][j] = (cov[i][j] - s) / l[j][j]
    return l


def empirical(samples):
    n = 3
    s = [[0.0] * n for _ in range(n)]
    for e in samples:
        for m in range(n):
            for p in range(m + 1):
                s[m][p] += e[m] * e[p]
    count = float(len(samples))
    for i in range(n):
        for j in range(i + 1):
            s[i][j] = s[i][j] / count
            s[j][i] = s[i][j]
    for i in range(n):
        s[i][i] += 1e-4
    for i in range(1, n):
        for j in range(i):
            h = math.sqrt(s[i][i] * s[j][j]) * 0.999
            s[i][j] = min(max(s[i][j], -h), h)
            s[j][i] = s[i][j]
    return from_covariance(s)


def to_matrix(l):
    n = len(l)
    m = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1):
            s = 0.0
            for k in range(j + 1):
                s += l[i][k] * l[j][k]
            m[i][j] = s
            m[j][i] = s
    return m


def fit(subjects, effects, dose_f, sigma, theta0, l0, max_outer=100, max_inner=20, tol=1e-4):
    theta = list(theta0)
    l = [row[:] for row in l0]
    n = len(subjects)
    eta = [[0.0, 0.0, 0.0] for _ in range(n)]
    prev = 0.0
    ofv = MAXF
    for it in range(max_outer):
        parts = []
        for i in range(n):
            ts, ys = subjects[i]
            p = typical(theta, effects[i])

            def f(e):
                return subject_nll(sigma, dose_f, p, e, ts, ys) + 0.5 * quad(l, e)

            def sh(e, k, h):
                x = list(e)
                x[k] += h
                return f(x)

            def sh2(e, k, hk, m, hm):
                x = list(e)
                x[k] += hk
                x[m] += hm
                return f(x)

            e = eta[i]
            for _ in range(max_inner):
                g = [(sh(e, k, 1e-7) - sh(e, k, -1e-7)) / 2e-7 for k in range(3)]
                if math.sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) < 1e-6:
                    break
                f0 = f(e)
                hd = []
                for k in range(3):
                    c = (sh(e, k, 1e-5) - 2.0 * f0 + sh(e, k, -1e-5)) / 1.0000000000000002e-10
                    hd.append(c if c > 1e-6 else 1e-6)
                s = 1.0
                taken = False
                for _c in range(5):
                    cand = [e[k] - s * g[k] / hd[k] for k in range(3)]
                    if f(cand) < f0:
                        e = cand
                        taken = True
                        break
                    s *= 0.5
                if not taken:
                    break
            eta[i] = e
            h = 1e-5
            a = f(e)
            hm = [[0.0] * 3 for _ in range(3)]
            for k in range(3):
                hm[k][k] = (sh(e, k, h) - 2.0 * a + sh(e, k, -h)) / 1.0000000000000002e-10
            for k in range(3):
                for m in range(k + 1, 3):
                    v = (sh2(e, k, h, m, h) - sh2(e, k, h, m, -h) - sh2(e, k, -h, m, h) + sh2(e, k, -h, m, -h)) / \
                        4.0000000000000007e-10
                    hm[k][m] = v
                    hm[m][k] = v
            for k in range(3):
                hm[k][k] += 1e-8
            lc = [[0.0] * 3 for _ in range(3)]
            log_det = 0.0
            pd = True
            for k in range(3):
                for j in range(k):
                    s = hm[k][j]
                    for m in range(j):
                        s -= lc[k][m] * lc[j][m]
                    lc[k][j] = s / lc[j][j]
                d = hm[k][k]
                for m in range(k):
                    d -= lc[k][m] * lc[k][m]
                if not d > 0.0:
                    pd = False
                    break
                lc[k][k] = math.sqrt(d)
                log_det += math.log(lc[k][k])
            if pd:
                log_det *= 2.0
            else:
                log_det = 0.0
                for k in range(3):
                    log_det += math.log(hm[k][k] if hm[k][k] > 1e-20 else 1e-20)
            parts.append(2.0 * a + log_det)
        ldo = 0.0
        for k in range(3):
            ldo += math.log(l[k][k])
        ldo = 2.0 * ldo
        ofv = 0.0
        for part in parts:
            ofv += part + ldo + LOG_NORM
        if it > 0 and abs(prev - ofv) < tol:
            return theta, l, ofv

        def big_f(th):
            for k in range(3):
                if not (math.isfinite(th[k]) and th[k] > 0.0):
                    return MAXF
            total = 0.0
            for i in range(n):
                total += subject_nll(sigma, dose_f, typical(th, effects[i]), eta[i], *subjects[i])
            return total

        nt = len(theta)
        f0 = big_f(theta)
        grad = []
        norm2 = 0.0
        abs_sum = 0.0
        for k in range(nt):
            tp = list(theta)
            tp[k] += 1e-7
            tm = list(theta)
            tm[k] -= 1e-7
            grad.append((big_f(tp) - big_f(tm)) / 2e-7)
            norm2 += grad[k] * grad[k]
            abs_sum += abs(theta[k])
        alpha = 0.01 * abs_sum / (max(math.sqrt(norm2), 1e-12) * nt)
        for _c in range(15):
            cand = [theta[k] - alpha * grad[k] for k in range(nt)]
            for k in range(3):
                cand[k] = max(cand[k], 1e-6)
            if big_f(cand) < f0:
                theta = cand
                break
            alpha *= 0.5
        l = empirical(eta)
        prev = ofv
    return theta, l, ofv


def chi2_sf(x):
    if x <= 0:
        return 1.0
    zz = math.sqrt(x / 2.0)
    t = 1.0 / (1.0 + 0.47047 * zz)
    return 1.0 - (1.0 - t * (0.3480242 + t * (-0.0958798 + 0.7478556 * t)) * math.exp(-zz * zz))


def chi2_crit(alpha):
    lo, hi = 0.0, 30.0
    for _ in range(60):
        mid = (lo + hi) / 2.0
        zz = math.sqrt(mid / 2.0)
        t = 1.0 / (1.0 + 0.47047 * zz)
        cdf = 0.0 if mid <= 0 else 1.0 - t * (0.3480242 + t * (-0.0958798 + 0.7478556 * t)) * math.exp(-zz * zz)
        if cdf < 1.0 - alpha:
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2.0


def search(t, y, idx, n, columns, names, dose, sigma, theta0, omega_sd):
    subjects = [([], []) for _ in range(n)]
    for tt, yy, s in zip(t, y, idx):
        subjects[s][0].append(tt)
        subjects[s][1].append(yy)
    first = {}
    for j, s in enumerate(idx):
        first.setdefault(s, j)
    cands = []
    for col, name in zip(columns, names):
        vals = [col[first[s]] if s in first else 0.0 for s in range(n)]
        ref = median(vals)
        for p, pname in enumerate(["CL", "V", "Ka"]):
            cands.append({"name": name + "_on_" + pname, "p": p, "vals": vals, "ref": ref, "rel": "power"})

    def run(theta, l, members):
        eff = [[(cands[c]["p"], cands[c]["vals"][i], cands[c]["rel"], cands[c]["ref"]) for c in members]
               for i in range(n)]
        return fit(subjects, eff, dose, sigma, theta, l)

    l0 = [[omega_sd[0], 0.0, 0.0], [0.0, omega_sd[1], 0.0], [0.0, 0.0, omega_sd[2]]]
    theta, l, ofv = run(theta0, l0, [])
    base = ofv
    cf, cb = chi2_crit(0.05), chi2_crit(0.01)
    sel, fwd, bwd = [], [], []
    while True:
        best, best_delta, best_fit = None, 0.0, None
        for c in range(len(cands)):
            if c in sel:
                continue
            r = run(theta + [0.75 if cands[c]["rel"] == "power" else 0.0], l, sel + [c])
            delta = ofv - r[2]
            if delta > best_delta:
                best, best_delta, best_fit = c, delta, r
        if best is None or not best_delta > cf:
            break
        fwd.append({"name": cands[best]["name"], "delta_ofv": -best_delta, "p_value": chi2_sf(best_delta),
                    "coefficient": best_fit[0][3 + len(sel)]})
        sel.append(best)
        theta, l, ofv = best_fit
    while sel:
        best, min_rise, best_fit = None, MAXF, None
        for pos in range(len(sel)):
            members = [c for j, c in enumerate(sel) if j != pos]
            start = theta[:3] + [0.75 if cands[c]["rel"] == "power" else theta[3 + j] for j, c in enumerate(sel)
                                 if j != pos]
            r = run(start, l, members)
            rise = r[2] - ofv
            if rise < min_rise:
                best, min_rise, best_fit = pos, rise, r
        if best is None or not min_rise < cb:
            break
        bwd.append({"name": cands[sel[best]]["name"], "delta_ofv": min_rise, "p_value": chi2_sf(min_rise)})
        del sel[best]
        theta, l, ofv = best_fit
    return {"selected": [cands[c]["name"] for c in sel], "forward_trace": fwd, "backward_trace": bwd,
            "base_ofv": base, "final_ofv": ofv, "theta": theta, "omega": to_matrix(l)}


def main():
    t, y, idx, wt, age = scm40()
    result = search(t, y, idx, 40, [wt, age], ["WT", "AGE"], 100.0, 0.1, [1.5, 15.0, 0.8], [0.3, 0.3, 0.3])
    out = {"data": {"times": t, "y": y, "subject_idx": idx, "WT": wt, "AGE": age}, "result": result}
    path = pathlib.Path(__file__).with_name("scm40_reference.json")
    path.write_text(json.dumps(out, indent=1) + "\n")
    print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
