"""HS3 import speed: from_hs3 against from_pyhf on the equivalent HistFactory JSON and against
Python's json.loads merely parsing the same HS3 text.

Generates 50 channels x 20 bins x 6 samples, each sample with a normsys, a histosys and a
staterror, every other sample a shapesys (with poisson_dist constraints on its gammas), and
Gaussian constraints on the normsys and histosys parameters, written as both documents.
Targets: from_hs3 no slower than from_pyhf; at least 2x faster than json.loads of the text.
from_hs3 is also timed in fresh processes, on one thread (set_threads(1)) and on the default pool,
against json.loads.
"""
import json
import os
import random
import sys
import time

import talvoris._core as c
from timing import describe_user_call, serve_user_call, user_call_ratios


def make_documents(n_channels=50, n_bins=20, n_samples=6, seed=1):
    rng = random.Random(seed)

    def vec(scale):
        return [round(rng.uniform(0.5, 1.5) * scale, rng.randint(1, 12)) for _ in range(n_bins)]

    dists, data, channels, observations = [], [], [], []
    constraints, names = [], []
    for ch in range(n_channels):
        cname = f"channel_{ch:03d}"
        hs3_samples, pyhf_samples = [], []
        for s in range(n_samples):
            nominal = vec(20)
            errors = [round(0.1 * v, 6) for v in nominal]
            up = [round(v * 1.05, 6) for v in nominal]
            down = [round(v * 0.95, 6) for v in nominal]
            vals = [round(0.05 * v, 6) for v in nominal]
            alpha, beta = f"alpha_{s}", f"beta_{ch % 10}_{s}"
            stat, shape = f"staterror_{cname}", f"shapesys_{cname}_{s}"
            hs3_mods = [
                {"name": alpha, "type": "normsys", "parameter": alpha, "constraint_name": f"{alpha}Constraint",
                 "data": {"hi": 1.05, "lo": 0.95}},
                {"name": beta, "type": "histosys", "parameter": beta, "constraint_name": f"{beta}Constraint",
                 "data": {"hi": {"contents": up}, "lo": {"contents": down}}},
                {"name": stat, "type": "staterror", "parameters": [f"gamma_{stat}_bin_{b}" for b in range(n_bins)],
                 "constraint_type": "Gaussian"},
            ]
            pyhf_mods = [
                {"name": alpha, "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}},
                {"name": beta, "type": "histosys", "data": {"hi_data": up, "lo_data": down}},
                {"name": stat, "type": "staterror", "data": errors},
            ]
            if s == 0:
                hs3_mods.insert(0, {"name": "mu", "type": "normfactor", "parameter": "mu"})
                pyhf_mods.insert(0, {"name": "mu", "type": "normfactor", "data": None})
            if s % 2 == 1:
                gammas = [f"gamma_{shape}_bin_{b}" for b in range(n_bins)]
                hs3_mods.append({"name": shape, "type": "shapesys", "constraint_type": "Poisson",
                                 "parameters": gammas, "data": {"vals": vals}})
                pyhf_mods.append({"name": shape, "type": "shapesys", "data": vals})
                constraints += [{"name": f"{g}_constraint", "type": "poisson_dist", "x": g, "mean": f"nom_{g}"}
                                for g in gammas]
            for p in (alpha, beta):
                if p not in names:
                    names.append(p)
                    constraints.append({"name": f"{p}Constraint", "type": "gaussian_dist", "x": p,
                                        "mean": f"nom_{p}", "sigma": 1.0})
            hs3_samples.append({"name": f"sample_{s}", "data": {"contents": nominal, "errors": errors},
                                "modifiers": hs3_mods})
            pyhf_samples.append({"name": f"sample_{s}", "data": nominal, "modifiers": pyhf_mods})
        observed = [float(rng.randint(50, 200)) for _ in range(n_bins)]
        dists.append({"name": cname, "type": "histfactory_dist",
                      "axes": [{"name": f"obs_x_{cname}", "min": 0.0, "max": float(n_bins), "nbins": n_bins}],
                      "samples": hs3_samples})
        data.append({"name": f"obsData_{cname}", "type": "binned",
                     "axes": [{"name": f"obs_x_{cname}", "min": 0.0, "max": float(n_bins), "nbins": n_bins}],
                     "contents": observed})
        channels.append({"name": cname, "samples": pyhf_samples})
        observations.append({"name": cname, "data": observed})
    hs3 = {
        "distributions": dists + constraints,
        "data": data,
        "domains": [{"name": "default_domain", "type": "product_domain",
                     "axes": [{"name": "mu", "min": 0.0, "max": 10.0}] +
                             [{"name": p, "min": -5.0, "max": 5.0} for p in names]}],
        "parameter_points": [{"name": "default_values",
                              "parameters": [{"name": "mu", "value": 1.0}] +
                                            [{"name": p, "value": 0.0} for p in names]}],
        "analyses": [{"name": "main", "likelihood": "main_likelihood", "parameters_of_interest": ["mu"],
                      "domains": ["default_domain"]}],
        "likelihoods": [{"name": "main_likelihood", "distributions": [d["name"] for d in dists],
                         "data": [d["name"] for d in data]}],
        "metadata": {"hs3_version": "0.2", "packages": [{"name": "generator", "version": "1"}]},
    }
    pyhf = {"channels": channels, "observations": observations,
            "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}
    # Exported documents are usually written with sorted keys.
    return json.dumps(hs3, sort_keys=True, indent=1), json.dumps(pyhf, sort_keys=True, indent=1)


# The user's call, timed in fresh processes on one thread and on the default pool.
CASES = {"hs3": lambda: (lambda text: lambda: c.HistFactoryModel.from_hs3(text))(make_documents()[0])}


def main():
    hs3_text, pyhf_text = make_documents()
    m = c.HistFactoryModel.from_hs3(hs3_text)
    w = c.from_pyhf(pyhf_text)
    assert m.dim() == w.dim()
    # Rounds alternate between the three, so a busy spell of the machine slows all alike; the
    # best time of each is kept.
    runs = {"hs3": lambda: c.HistFactoryModel.from_hs3(hs3_text), "pyhf": lambda: c.from_pyhf(pyhf_text),
            "json": lambda: json.loads(hs3_text)}
    best = {k: float("inf") for k in runs}
    for _ in range(41):
        for k, fn in runs.items():
            t0 = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - t0)
    t_hs3, t_pyhf, t_json = best["hs3"], best["pyhf"], best["json"]
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    print(f"HS3 text {len(hs3_text) / 1e6:.2f} MB, HistFactory JSON {len(pyhf_text) / 1e6:.2f} MB, "
          f"{m.dim()} parameters")
    print(f"from_hs3:                 {t_hs3 * 1e3:8.2f} ms")
    print(f"from_pyhf (same model):   {t_pyhf * 1e3:8.2f} ms")
    print(f"json.loads (HS3 text):    {t_json * 1e3:8.2f} ms")
    print(f"ratio from_pyhf / from_hs3:  {t_pyhf / t_hs3:.2f}x (target >= 1)")
    print(f"ratio json.loads / from_hs3: {t_json / t_hs3:.2f}x (target >= 2)")
    print("  " + describe_user_call(user_call_ratios(__file__, "hs3", t_json, repeat=21),
                                    "user call from_hs3 against json.loads"))


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
