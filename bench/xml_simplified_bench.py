"""HistFactory XML import and simplified likelihoods, each against the route a user would take otherwise.

1. from_histfactory on a generated export (50 channels x 10 samples x 5 systematics, every
   histogram in one ROOT file written by tests/fixtures/make_root.py) against from_pyhf on the
   equivalent workspace JSON text. Target: the XML route within 2x of the JSON route.
2. from_workspace + fit + hypotest(1.0) on a 200-bin covariance document, against the same
   likelihood written here with numpy/scipy: numpy.linalg.eigh for the factorisation and
   scipy.optimize.minimize (L-BFGS-B, analytic gradient) for the five fits of the asymptotic
   CLs test. Target: at least 20x.

Both sides run in this process; times are the best of several calls, with those of the three
steps of our call (and of the script's eigh alone) beside them. For part 2 the user's call
(from_workspace on the document text + fit + hypotest, against the script, which includes its own
factorisation) is also timed in fresh processes, on one thread (set_threads(1)) and on the default
pool, both sides alternately.
"""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.optimize import minimize
from scipy.special import gammaln
from scipy.stats import norm

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT", os.path.join(ROOT, "python")))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

import talvoris._core as c  # noqa: E402
from timing import best_of  # noqa: E402

# ---- 1. XML export against JSON ------------------------------------------------------------

N_CH, N_SAMPLES, N_SYST, N_BINS = 50, 10, 5, 10


def export(dir_):
    """Writes the export and returns (combination path, workspace JSON text)."""
    from make_root import RootFileWriter, th1

    rng = np.random.default_rng(7)
    w = RootFileWriter()
    channels, observations = [], []
    for ch in range(N_CH):
        samples = []
        data = np.zeros(N_BINS)
        xml = [f'<Channel Name="ch{ch:02d}" InputFile="hists.root">',
               '  <StatErrorConfig ConstraintType="Gaussian" RelErrorThreshold="0"/>', f'  <Data HistoName="data_{ch}"/>']
        for s in range(N_SAMPLES):
            nom = rng.uniform(5.0, 50.0, N_BINS)
            data += nom
            name = f"s{ch}_{s}"
            w.add_key("TH1D", name, name, th1(name, name, [0.0, *nom, 0.0]))
            mods = [{"name": "mu" if s == 0 else f"norm_{s}", "type": "normfactor", "data": None}]
            xml.append(f'  <Sample Name="sample{s}" HistoName="{name}">')
            xml.append(f'    <NormFactor Name="{mods[0]["name"]}" Val="1" Low="0" High="10"/>')
            for k in range(N_SYST):
                lo, hi = 1.0 - 0.01 * (k + 1), 1.0 + 0.02 * (k + 1)
                if k % 2 == 0:
                    mods.append({"name": f"sys{k}", "type": "normsys", "data": {"hi": hi, "lo": lo}})
                    xml.append(f'    <OverallSys Name="sys{k}" Low="{lo!r}" High="{hi!r}"/>')
                else:
                    up, dn = nom * hi, nom * lo
                    w.add_key("TH1D", f"{name}_{k}_up", "", th1(f"{name}_{k}_up", "", [0.0, *up, 0.0]))
                    w.add_key("TH1D", f"{name}_{k}_dn", "", th1(f"{name}_{k}_dn", "", [0.0, *dn, 0.0]))
                    mods.append({"name": f"sys{k}", "type": "histosys",
                                 "data": {"hi_data": up.tolist(), "lo_data": dn.tolist()}})
                    xml.append(f'    <HistoSys Name="sys{k}" HistoNameHigh="{name}_{k}_up" HistoNameLow="{name}_{k}_dn"/>')
            xml.append("  </Sample>")
            mods.sort(key=lambda m: (m["type"], m["name"]))
            samples.append({"name": f"sample{s}", "data": nom.tolist(), "modifiers": mods})
        data = np.round(data)
        w.add_key("TH1D", f"data_{ch}", "", th1(f"data_{ch}", "", [0.0, *data, 0.0]))
        xml.append("</Channel>")
        with open(os.path.join(dir_, f"ch{ch:02d}.xml"), "w") as f:
            f.write("\n".join(xml))
        channels.append({"name": f"ch{ch:02d}", "samples": samples})
        observations.append({"name": f"ch{ch:02d}", "data": data.tolist()})
    w.close(os.path.join(dir_, "hists.root"))
    inputs = "".join(f"<Input>ch{ch:02d}.xml</Input>" for ch in range(N_CH))
    comb = os.path.join(dir_, "combination.xml")
    with open(comb, "w") as f:
        f.write(f'<Combination>{inputs}<Measurement Name="meas"><POI>mu</POI></Measurement></Combination>')
    params = [{"name": "mu", "inits": [1.0], "bounds": [[0.0, 10.0]]}]
    params += [{"name": f"norm_{s}", "inits": [1.0], "bounds": [[0.0, 10.0]]} for s in range(1, N_SAMPLES)]
    ws = {"channels": channels, "observations": observations, "version": "1.0.0",
          "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": params}}]}
    return comb, json.dumps(ws)


def bench_xml():
    with tempfile.TemporaryDirectory() as d:
        comb, text = export(d)
        a, b = c.from_histfactory(comb), c.from_pyhf(text)
        assert a.parameter_names() == b.parameter_names()
        x = a.suggested_init()
        assert abs(a.nll(x) - b.nll(x)) <= 1e-9 * abs(b.nll(x))
        t_xml = best_of(lambda: c.from_histfactory(comb), repeat=7)
        t_json = best_of(lambda: c.from_pyhf(text), repeat=7)
    print(f"{N_CH} channels x {N_SAMPLES} samples x {N_SYST} systematics, {a.n_params()} parameters")
    print(f"  from_histfactory (XML + ROOT): {t_xml * 1e3:8.2f} ms")
    print(f"  from_pyhf (JSON text):         {t_json * 1e3:8.2f} ms")
    print(f"  XML / JSON: {t_xml / t_json:.2f}x (target <= 2x)")


# ---- 2. simplified likelihood against numpy/scipy --------------------------------------------

N = 200


def document():
    rng = np.random.default_rng(11)
    b = rng.uniform(500.0, 1500.0, N)
    s = rng.uniform(5.0, 40.0, N)
    sig = 0.05 * b
    corr = 0.3 * np.ones((N, N)) + 0.7 * np.eye(N)
    cov = corr * np.outer(sig, sig)
    obs = np.round(b + 0.5 * s)
    return {
        "schema_version": "talvoris_simplified_likelihood_v0",
        "metadata": {"experiment": "X", "analysis_id": "bench", "source_format": "covariance", "reference": "r"},
        "poi": {"name": "mu", "init": 1.0, "bounds": [0.0, 10.0]},
        "bins": [{"channel": "SR", "name": f"b{i}"} for i in range(N)],
        "observed": obs.tolist(), "background_nominal": b.tolist(), "signal_nominal": s.tolist(),
        "uncertainty_model": {"kind": "covariance", "total_covariance": cov.tolist()},
    }


def peer(doc):
    """The same likelihood and asymptotic CLs with numpy/scipy: Poisson bins, one unit-Gaussian
    constrained parameter per eigen-direction, linear shifts (histosys code0 with symmetric
    templates)."""
    b = np.array(doc["background_nominal"])
    s = np.array(doc["signal_nominal"])
    n_obs = np.array(doc["observed"])
    cov = np.array(doc["uncertainty_model"]["total_covariance"])
    w, v = np.linalg.eigh(0.5 * (cov + cov.T))
    keep = w > 1e-10
    d = v[:, keep] * np.sqrt(w[keep])  # bins x components
    k = d.shape[1]
    bounds = [(0.0, 10.0)] + [(-5.0, 5.0)] * k

    def nll_grad(x, n, aux):
        lam = x[0] * s + b + d @ x[1:]
        r = 1.0 - n / lam
        f = np.sum(lam - n * np.log(lam) + gammaln(n + 1.0)) + 0.5 * np.sum((x[1:] - aux) ** 2)
        g = np.empty_like(x)
        g[0] = r @ s
        g[1:] = d.T @ r + (x[1:] - aux)
        return f, g

    def fit(n, aux, fixed_mu=None):
        x0 = np.concatenate([[1.0 if fixed_mu is None else fixed_mu], np.zeros(k)])
        bnd = bounds if fixed_mu is None else [(fixed_mu, fixed_mu)] + bounds[1:]
        r = minimize(nll_grad, x0, args=(n, aux), jac=True, method="L-BFGS-B", bounds=bnd)
        return r.x, r.fun

    aux0 = np.zeros(k)
    x_hat, f_hat = fit(n_obs, aux0)
    x_b, _ = fit(n_obs, aux0, fixed_mu=0.0)
    n_a = b + d @ x_b[1:]
    aux_a = x_b[1:]
    xa_hat, fa_hat = fit(n_a, aux_a)
    _, f_mu = fit(n_obs, aux0, fixed_mu=1.0)
    _, fa_mu = fit(n_a, aux_a, fixed_mu=1.0)
    q = 0.0 if x_hat[0] > 1.0 else max(2 * (f_mu - f_hat), 0.0)
    qa = 0.0 if xa_hat[0] > 1.0 else max(2 * (fa_mu - fa_hat), 0.0)
    sq, sqa = np.sqrt(q), np.sqrt(qa)
    h = sq - sqa if sq <= sqa else (q - qa) / (2 * max(sqa, 1e-16))
    return x_hat[0], norm.sf(sqa + h) / norm.sf(h)


def ours(text):
    m = c.from_workspace(text) if hasattr(c, "from_workspace") else c.HistFactoryModel.from_workspace(text)
    r = c.fit(m)
    return r.parameters[0], c.hypotest(1.0, m)


def phases(doc, text):
    """Best times (s) of each step of the user's call, and of the script's factorisation."""
    load = c.from_workspace if hasattr(c, "from_workspace") else c.HistFactoryModel.from_workspace
    m = load(text)
    cov = np.array(doc["uncertainty_model"]["total_covariance"])
    return {
        "from_workspace": best_of(lambda: load(text), repeat=9),
        "fit (with uncertainties)": best_of(lambda: c.fit(m), repeat=9),
        "hypotest(1.0)": best_of(lambda: c.hypotest(1.0, m), repeat=9),
        "numpy eigh alone": best_of(lambda: np.linalg.eigh(0.5 * (cov + cov.T)), repeat=9),
    }


def user_call_child(threads):
    """In a fresh process: best times of our call and of the script, alternately."""
    if threads == 1:
        c.set_threads(1)
    doc = document()
    text = json.dumps(doc)
    t_ours = t_peer = float("inf")
    for _ in range(3):
        t_ours = min(t_ours, best_of(lambda: ours(text), repeat=3))
        t_peer = min(t_peer, best_of(lambda: peer(doc), repeat=3))
    print(t_ours, t_peer)


def user_call_ratio(threads):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--user-call", str(threads)],
                         check=True, capture_output=True, text=True).stdout
    t_ours, t_peer = (float(v) for v in out.split())
    return t_peer / t_ours


def bench_simplified():
    doc = document()
    text = json.dumps(doc)
    mu_ours, cls_ours = ours(text)
    mu_peer, cls_peer = peer(doc)
    # Best of 9 for both sides: on a shared machine a single call is easily slowed twofold.
    t_ours = best_of(lambda: ours(text), repeat=9)
    t_peer = best_of(lambda: peer(doc), repeat=9)
    print(f"{N}-bin covariance document: mu_hat {mu_ours:.5f} (numpy/scipy {mu_peer:.5f}), "
          f"CLs(mu=1) {cls_ours:.5f} (numpy/scipy {cls_peer:.5f})")
    print(f"  talvoris from_workspace + fit + hypotest: {t_ours * 1e3:8.1f} ms (best of 9)")
    print(f"  numpy eigh + scipy L-BFGS-B (5 fits):     {t_peer * 1e3:8.1f} ms (best of 9)")
    print(f"  speed-up: {t_peer / t_ours:.1f}x (target >= 20x)")
    for label, t in phases(doc, text).items():
        print(f"    {label:<26} {t * 1e3:8.2f} ms")
    print(f"  user call, fresh process: {user_call_ratio(1):.1f}x on 1 thread, "
          f"{user_call_ratio(0):.1f}x on the default pool")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--user-call":
        user_call_child(int(sys.argv[2]))
        sys.exit(0)
    bench_simplified()
    if importlib.util.find_spec("make_root") is None:
        print("XML route: tests/fixtures/make_root.py not available; skipped")
    else:
        bench_xml()
