"""HistFactoryModel.from_hs3 and the HS3 route of from_workspace, as a Python user sees them."""

import copy
import json
import math
import os

import numpy as np
import pytest
from scipy.stats import norm, poisson

import talvoris._core as c

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")

with open(os.path.join(DATA_DIR, "hs3", "two_bin.json"), encoding="utf-8") as _f:
    TWO_BIN_TEXT = _f.read()
TWO_BIN = json.loads(TWO_BIN_TEXT)

WARNING = ("WARNING: skipping shapesys modifier with all-zero uncertainties "
           "(likely a template morphing formula lost during HS3 export)\n")


def close(a, b, rel):
    return abs(a - b) <= rel * abs(b)


def hs3_doc(samples, observed, extra_dists=(), domains=(), points=(), poi=("mu",)):
    """One histfactory channel "SR" with the given samples, as an HS3 text."""
    return json.dumps({
        "distributions": [{"name": "SR", "type": "histfactory_dist", "axes": [{"name": "x"}], "samples": samples},
                          *extra_dists],
        "data": [{"name": "obs_SR", "type": "binned", "contents": observed}],
        "domains": [{"name": "dom", "type": "product_domain", "axes": list(domains)}],
        "parameter_points": [{"name": "default_values", "parameters": list(points)}],
        "analyses": [{"name": "main", "likelihood": "L", "parameters_of_interest": list(poi), "domains": ["dom"]}],
        "likelihoods": [{"name": "L", "distributions": ["SR"], "data": ["obs_SR"]}],
        "metadata": {"hs3_version": "0.2"},
    })


def sample(name, contents, modifiers, errors=None):
    data = {"contents": contents}
    if errors is not None:
        data["errors"] = errors
    return {"name": name, "data": data, "modifiers": modifiers}


MU = {"name": "mu", "type": "normfactor", "parameter": "mu"}


def gaussian(x, sigma=1.0):
    return {"name": f"{x}_constraint", "type": "gaussian_dist", "x": x, "mean": f"nom_{x}", "sigma": sigma}


def test_two_bin_model_reference_values():
    m = c.HistFactoryModel.from_hs3(TWO_BIN_TEXT)
    assert m.parameter_names() == ["mu", "uncorr_bkguncrt[0]", "uncorr_bkguncrt[1]"]
    assert m.suggested_bounds() == [(0.0, 10.0)] * 3
    assert m.suggested_init() == [1.0, 1.0, 1.0]
    assert m.poi_index() == 0
    # pyhf -logpdf of the same two-bin model.
    assert close(m.nll([1, 1, 1]), 15.387627173157341, 1e-12)
    grad = m.grad_nll([0.5, 1.1, 0.9])
    for g, ref in zip(grad, [2.8716108202990327, 33.44924656400068, -1.8561846663458246]):
        assert abs(g - ref) <= 1e-10 * max(1.0, abs(ref))
    # The asymptotic CLs of the frequentist tests for the same model.
    assert abs(c.hypotest(1.0, m) - 0.052515541856109765) < 2e-5
    # The HistFactory JSON of the same channels gives the same likelihood.
    with open(os.path.join(DATA_DIR, "two_bin_workspace.json"), encoding="utf-8") as f:
        w = c.from_pyhf(f.read())
    for pars in ([1, 1, 1], [0.5, 1.1, 0.9], [2.0, 0.8, 1.3]):
        assert close(m.nll(pars), w.nll(pars), 1e-12)


def test_scipy_reference_likelihood():
    """Normsys (exponential), staterror and Gaussian constraints, term by term with scipy."""
    normsys = {"name": "alpha", "type": "normsys", "parameter": "alpha", "data": {"hi": 1.1, "lo": 0.95}}
    stat = {"name": "st", "type": "staterror", "parameters": ["g0", "g1"], "constraint_type": "Gaussian"}
    text = hs3_doc([sample("sig", [5.0, 8.0], [MU]), sample("bkg", [50.0, 40.0], [normsys, stat], [5.0, 4.0])],
                   [53.0, 49.0], extra_dists=[gaussian("alpha")])
    m = c.HistFactoryModel.from_hs3(text)
    assert m.parameter_names() == ["mu", "alpha", "g0", "g1"]
    assert m.suggested_bounds() == [(0.0, 10.0), (-5.0, 5.0), (0.0, 10.0), (0.0, 10.0)]
    assert m.suggested_init() == [1.0, 0.0, 1.0, 1.0]

    def reference(mu, alpha, g0, g1):
        f = 1.1 ** alpha if alpha >= 0 else 0.95 ** -alpha
        nu = [5 * mu + 50 * f * g0, 8 * mu + 40 * f * g1]
        total = -sum(poisson.logpmf(k, n) for k, n in zip([53, 49], nu))
        total -= norm.logpdf(alpha, 0.0, 1.0)
        total -= norm.logpdf(g0, 1.0, 0.1) + norm.logpdf(g1, 1.0, 0.1)
        return total

    for pars in ([1, 0, 1, 1], [0.3, 0.7, 1.05, 0.9], [2.0, -1.4, 0.95, 1.2]):
        assert close(m.nll(pars), reference(*pars), 1e-12)


def test_interpolation_codes_zero():
    normsys = {"name": "n", "type": "normsys", "parameter": "alpha", "data": {"hi": 1.2, "lo": 0.8}}
    histosys = {"name": "h", "type": "histosys", "parameter": "beta", "constraint_name": "c",
                "data": {"hi": {"contents": [7.0, 6.0]}, "lo": {"contents": [4.0, 3.0]}}}
    text = hs3_doc([sample("a", [10.0, 20.0], [normsys]), sample("b", [5.0, 5.0], [histosys])], [10.0, 20.0],
                   extra_dists=[gaussian("alpha"), gaussian("beta")], poi=())
    m = c.HistFactoryModel.from_hs3(text)
    assert m.parameter_names() == ["alpha", "beta"]
    assert m.poi_index() is None
    cases = [(0.5, 1.0954451150103321, [6.0, 5.5]), (-0.5, 0.8944271909999159, [4.5, 4.0]),
             (1.5, 1.2 ** 1.5, [8.0, 6.5]), (-2.0, 0.8 ** 2, [3.0, 1.0])]
    for t, factor, histo in cases:
        yields = m.expected_data([t, t], include_auxdata=False)
        assert np.allclose(yields, [10 * factor + histo[0], 20 * factor + histo[1]], rtol=1e-14, atol=0)
    by_sample = m.expected_main_by_channel_sample([0.5, 0.0])[0]["samples"]
    assert by_sample[0]["y"] == pytest.approx([10 * 1.0954451150103321, 20 * 1.0954451150103321], rel=1e-15)


def test_layout_rules():
    normsys = {"name": "n", "type": "normsys", "parameter": "alpha", "data": {"hi": 1.1, "lo": 0.9}}
    free = {"name": "f", "type": "normsys", "parameter": "free", "data": {"hi": 1.1, "lo": 0.9}}
    shape = {"name": "ss", "type": "shapesys", "parameters": ["s0", "s1"], "data": {"vals": [2.0, 1.0]}}
    stat = {"name": "st", "type": "staterror", "parameters": ["g0", "g1"], "constraint_type": "Poisson"}
    poisson_g = {"name": "pc", "type": "poisson_dist", "x": "s0", "mean": "nom_s0"}
    text = hs3_doc([sample("a", [10.0, 20.0], [MU, normsys, free, stat], [1.0, 2.0]),
                    sample("b", [5.0, 5.0], [stat], [1.0, 1.0]),
                    sample("c", [10.0, 0.0], [shape])],
                   [20.0, 30.0], extra_dists=[gaussian("alpha"), poisson_g])
    m = c.HistFactoryModel.from_hs3(text)
    names = m.parameter_names()
    assert names == ["mu", "alpha", "free", "g0", "g1", "s0", "s1"]
    bounds = dict(zip(names, m.suggested_bounds()))
    inits = dict(zip(names, m.suggested_init()))
    assert (bounds["alpha"], inits["alpha"]) == ((-5.0, 5.0), 0.0)
    assert (bounds["free"], inits["free"]) == ((0.0, 10.0), 1.0)
    assert (bounds["s0"], inits["s0"]) == ((0.0, 10.0), 1.0)
    # Staterror widths sqrt(2)/15 and sqrt(5)/25; shapesys tau [25, 0]; alpha's Gaussian
    # centred on 0 with width 1; the poisson_dist on s0 adds no Gaussian term. Checked
    # through the likelihood difference of two points that move one parameter each.
    x = m.suggested_init()

    def moved(name, value):
        y = list(x)
        y[names.index(name)] = value
        return y

    base = m.nll(x)
    w0, w1 = 0.09428090415820635, 0.08944271909999159
    # Each move also changes the main-bin means: their Poisson terms come from expected_data.
    exp0 = m.expected_data(x, include_auxdata=False)
    exp1 = m.expected_data(moved("g0", 1.05), include_auxdata=False)
    d_main = sum(-poisson.logpmf(k, b) + poisson.logpmf(k, a) for k, a, b in zip([20, 30], exp0, exp1))
    d_gauss = -norm.logpdf(1.05, 1.0, w0) + norm.logpdf(1.0, 1.0, w0)
    assert close(m.nll(moved("g0", 1.05)) - base, d_main + d_gauss, 1e-9)
    exp1 = m.expected_data(moved("g1", 0.97), include_auxdata=False)
    d_main = sum(-poisson.logpmf(k, b) + poisson.logpmf(k, a) for k, a, b in zip([20, 30], exp0, exp1))
    d_gauss = -norm.logpdf(0.97, 1.0, w1) + norm.logpdf(1.0, 1.0, w1)
    assert close(m.nll(moved("g1", 0.97)) - base, d_main + d_gauss, 1e-9)
    # s0: main bins plus the auxiliary Poisson term with tau 25 (continuous, lnGamma).
    exp1 = m.expected_data(moved("s0", 1.1), include_auxdata=False)
    d_main = sum(-poisson.logpmf(k, b) + poisson.logpmf(k, a) for k, a, b in zip([20, 30], exp0, exp1))
    d_aux = (25 * 1.1 - 25 * math.log(25 * 1.1)) - (25 - 25 * math.log(25))
    assert close(m.nll(moved("s0", 1.1)) - base, d_main + d_aux, 1e-9)


def test_global_observable_moves_the_constraint_centre():
    normsys = {"name": "n", "type": "normsys", "parameter": "alpha", "data": {"hi": 1.1, "lo": 0.9}}

    def model(points, domain_name):
        doc = json.loads(hs3_doc([sample("a", [10.0], [MU, normsys])], [10.0], extra_dists=[gaussian("alpha")]))
        doc["domains"].append({"name": domain_name, "type": "product_domain",
                               "axes": [{"name": "nom_alpha", "min": -5, "max": 5}]})
        doc["analyses"][0]["domains"].append(domain_name)
        doc["parameter_points"][0]["parameters"] = points
        return c.HistFactoryModel.from_hs3(json.dumps(doc))

    moved = model([{"name": "nom_alpha", "value": 0.3}], "x_global_observables_y")
    plain = model([], "x_global_observables_y")
    other_case = model([{"name": "nom_alpha", "value": 0.3}], "Global_Observables")
    for a in (-0.4, 0.3, 1.2):
        d = moved.nll([1.0, a]) - plain.nll([1.0, a])
        assert abs(d - (0.5 * (a - 0.3) ** 2 - 0.5 * a ** 2)) < 1e-12
    # Not a global-observables domain: the value is an initial value of a parameter no
    # modifier uses, and the centre stays 0.
    assert other_case.nll([1.0, 0.5]) == plain.nll([1.0, 0.5])
    assert moved.parameter_names() == ["mu", "alpha"]


def test_from_workspace_routes_hs3_texts():
    a = c.HistFactoryModel.from_hs3(TWO_BIN_TEXT)
    for b in (c.HistFactoryModel.from_workspace(TWO_BIN_TEXT), c.from_pyhf(TWO_BIN_TEXT)):
        assert b.parameter_names() == a.parameter_names()
        assert b.suggested_bounds() == a.suggested_bounds()
        assert b.suggested_init() == a.suggested_init()
        assert b.poi_index() == a.poi_index()
        for pars in ([1, 1, 1], [0.5, 1.1, 0.9]):
            assert b.nll(pars) == a.nll(pars)
            assert b.grad_nll(pars) == a.grad_nll(pars)
    broken = copy.deepcopy(TWO_BIN)
    broken["analyses"] = []
    text = json.dumps(broken)
    messages = []
    for load in (c.HistFactoryModel.from_hs3, c.HistFactoryModel.from_workspace):
        with pytest.raises(ValueError) as e:
            load(text)
        messages.append(str(e.value))
    assert messages == ["Failed to load HS3: HS3 resolve error: analysis not found: (empty)"] * 2
    # A parameter of interest that no modifier uses is refused by both routes.
    unused = copy.deepcopy(TWO_BIN)
    unused["analyses"][0]["parameters_of_interest"] = ["mu two"]
    for load in (c.HistFactoryModel.from_hs3, c.HistFactoryModel.from_workspace):
        with pytest.raises(ValueError) as e:
            load(json.dumps(unused))
        assert str(e.value) == ("Failed to load HS3: Validation error: parameter of interest 'mu two' is not a "
                                "modifier of any sample")


def test_unknown_kinds_and_unbinned_distributions():
    doc = copy.deepcopy(TWO_BIN)
    doc["distributions"].append({"name": "morph", "type": "template_morphing", "anything": [1, {"x": None}]})
    doc["distributions"][0]["samples"][0]["modifiers"].append({"type": "NormSys", "name": "odd", "data": 5})
    unbinned = {"name": "ub", "type": "talvoris_unbinned_dist",
                "observables": [{"name": "m", "min": 100, "max": 150}],
                "processes": [{"name": "sig", "pdf": {"type": "gaussian", "observable": "m", "params": ["mu_m", "s"]},
                               "yield": {"type": "parameter", "parameter": "n_sig"}}]}
    doc["distributions"].append(unbinned)
    # Named by the likelihood: it adds no channel.
    doc["likelihoods"][0]["distributions"].append("ub")
    doc["likelihoods"][0]["data"].append("no_such_data")
    m = c.HistFactoryModel.from_hs3(json.dumps(doc))
    assert m.parameter_names() == ["mu", "uncorr_bkguncrt[0]", "uncorr_bkguncrt[1]"]
    assert close(m.nll([1, 1, 1]), 15.387627173157341, 1e-12)

    # A malformed unbinned distribution fails the import even when nothing names it.
    del unbinned["processes"]
    doc = copy.deepcopy(TWO_BIN)
    doc["distributions"].append(unbinned)
    with pytest.raises(ValueError, match=r"^Failed to load HS3: JSON parse error: missing field `processes` at line"):
        c.HistFactoryModel.from_hs3(json.dumps(doc))


def test_error_texts():
    no_points = copy.deepcopy(TWO_BIN)
    no_points["parameter_points"] = []
    no_analyses = copy.deepcopy(TWO_BIN)
    no_analyses["analyses"] = []
    short = copy.deepcopy(TWO_BIN)
    short["distributions"][0]["name"] = "SR"
    short["likelihoods"][0]["distributions"] = ["SR"]
    short["data"][0]["contents"] = [1, 2, 3, 4, 5]
    short["distributions"][0]["samples"] = [
        {"name": "sig", "data": {"contents": [1, 2, 3, 4, 5]}, "modifiers": []},
        {"name": "bkg", "data": {"contents": [1, 2, 3, 4]}, "modifiers": []}]
    cases = [
        ("", {}, "Failed to load HS3: JSON parse error: EOF while parsing a value at line 1 column 0"),
        (TWO_BIN_TEXT, {"analysis": "main"}, "Failed to load HS3: HS3 resolve error: analysis not found: main"),
        (TWO_BIN_TEXT, {"analysis": ""}, "Failed to load HS3: HS3 resolve error: analysis not found: "),
        (json.dumps(no_analyses), {}, "Failed to load HS3: HS3 resolve error: analysis not found: (empty)"),
        (json.dumps(no_points), {},
         "Failed to load HS3: HS3 resolve error: parameter point set not found: default_values"),
        (json.dumps(short), {},
         "Failed to load HS3: HS3 resolve error: bin count mismatch in channel SR: observed has 5 bins but "
         "sample bkg has 4"),
        # Reading comes first: a syntax error hides the missing analysis.
        ('{"distributions": [', {"analysis": "main"},
         "Failed to load HS3: JSON parse error: EOF while parsing a list at line 1 column 19"),
        ('{\n "distributions": [{"type": "histfactory_dist"}]}', {},
         "Failed to load HS3: JSON parse error: missing field `name` at line 2 column 47"),
    ]
    for text, kw, message in cases:
        with pytest.raises(ValueError) as e:
            c.HistFactoryModel.from_hs3(text, **kw)
        assert str(e.value) == message
    # The named parameter point set falls back to the first set.
    m = c.HistFactoryModel.from_hs3(TWO_BIN_TEXT, param_points="nope")
    assert m.parameter_names()[0] == "mu"
    m = c.HistFactoryModel.from_hs3(json_str=TWO_BIN_TEXT, analysis="simPdf_obsData", param_points="default_values")
    assert m.dim() == 3


def test_argument_types_are_checked_before_reading():
    for kw, name in (({"analysis": 5}, "analysis"), ({"param_points": 1.0}, "param_points")):
        with pytest.raises(TypeError, match=name):
            c.HistFactoryModel.from_hs3("not even json", **kw)
    with pytest.raises(TypeError, match="json_str"):
        c.HistFactoryModel.from_hs3(TWO_BIN_TEXT.encode())


def test_shapesys_without_uncertainties_warns_once(capfd):
    doc = copy.deepcopy(TWO_BIN)
    doc["distributions"][0]["samples"][1]["modifiers"][0]["data"]["vals"] = [0.0, -0.0]
    capfd.readouterr()
    m = c.HistFactoryModel.from_hs3(json.dumps(doc))
    captured = capfd.readouterr()
    assert captured.err == WARNING
    assert captured.out == ""
    assert m.parameter_names() == ["mu"]
    # Without the modifier: the Poisson main term of mu alone.
    nu = [12 + 50, 11 + 52]
    assert close(m.nll([1.0]), -sum(poisson.logpmf(k, n) for k, n in zip([51, 48], nu)), 1e-12)


def test_fit_and_limit_run_on_an_imported_model():
    m = c.HistFactoryModel.from_hs3(TWO_BIN_TEXT)
    r = c.fit(m)
    # The maximum of the same likelihood read from the HistFactory JSON.
    with open(os.path.join(DATA_DIR, "two_bin_workspace.json"), encoding="utf-8") as f:
        w = c.from_pyhf(f.read())
    rw = c.fit(w)
    assert np.allclose(r.parameters, rw.parameters, rtol=1e-5, atol=1e-6)
    assert close(r.nll, rw.nll, 1e-9)


def generated_pair(n_channels, n_bins, n_samples, seed):
    """The same channels as an HS3 document and as HistFactory JSON (normfactor, normsys,
    histosys, staterror and shapesys modifiers)."""
    rng = np.random.default_rng(seed)
    hs3_dists, hs3_data, pyhf_channels, observations, likelihood = [], [], [], [], ([], [])
    constrained = set()
    for ch in range(n_channels):
        cname = f"ch{ch}"
        hs3_samples, pyhf_samples = [], []
        for s in range(n_samples):
            nominal = [round(float(v), 3) for v in rng.uniform(5, 50, n_bins)]
            errors = [round(0.1 * v, 3) for v in nominal]
            up = [round(v * float(rng.uniform(1.02, 1.1)), 3) for v in nominal]
            down = [round(v * float(rng.uniform(0.9, 0.98)), 3) for v in nominal]
            vals = [round(0.05 * v, 3) for v in nominal]
            alpha, beta = f"alpha_{s}", f"beta_{ch % 3}"
            stat, shape = f"staterror_{cname}", f"shape_{cname}_{s}"
            hi, lo = round(float(rng.uniform(1.01, 1.2)), 3), round(float(rng.uniform(0.8, 0.99)), 3)
            hs3_mods = [
                {"name": alpha, "type": "normsys", "parameter": alpha, "data": {"hi": hi, "lo": lo}},
                {"name": beta, "type": "histosys", "parameter": beta, "constraint_name": f"{beta}_constraint",
                 "data": {"hi": {"contents": up}, "lo": {"contents": down}}},
                {"name": stat, "type": "staterror", "parameters": [f"{stat}[{b}]" for b in range(n_bins)],
                 "constraint_type": "Gaussian"},
            ]
            pyhf_mods = [
                {"name": alpha, "type": "normsys", "data": {"hi": hi, "lo": lo}},
                {"name": beta, "type": "histosys", "data": {"hi_data": up, "lo_data": down}},
                {"name": stat, "type": "staterror", "data": errors},
            ]
            if s == 0:
                hs3_mods.insert(0, MU)
                pyhf_mods.insert(0, {"name": "mu", "type": "normfactor", "data": None})
            if s % 2 == 1:
                hs3_mods.append({"name": shape, "type": "shapesys", "constraint_type": "Poisson",
                                 "parameters": [f"{shape}[{b}]" for b in range(n_bins)], "data": {"vals": vals}})
                pyhf_mods.append({"name": shape, "type": "shapesys", "data": vals})
                hs3_dists += [{"name": f"{shape}[{b}]_constraint", "type": "poisson_dist", "x": f"{shape}[{b}]",
                               "mean": f"nom_{shape}[{b}]"} for b in range(n_bins)]
            constrained.update([alpha, beta])
            hs3_samples.append(sample(f"s{s}", nominal, hs3_mods, errors))
            pyhf_samples.append({"name": f"s{s}", "data": nominal, "modifiers": pyhf_mods})
        observed = [float(v) for v in rng.integers(20, 200, n_bins)]
        hs3_dists.insert(0, {"name": cname, "type": "histfactory_dist",
                             "axes": [{"name": f"x_{cname}", "min": 0, "max": n_bins, "nbins": n_bins}],
                             "samples": hs3_samples})
        hs3_data.append({"name": f"obs_{cname}", "type": "binned", "contents": observed})
        likelihood[0].append(cname)
        likelihood[1].append(f"obs_{cname}")
        pyhf_channels.append({"name": cname, "samples": pyhf_samples})
        observations.append({"name": cname, "data": observed})
    hs3_dists += [gaussian(p) for p in sorted(constrained)]
    hs3 = {
        "distributions": hs3_dists, "data": hs3_data,
        "domains": [{"name": "default_domain", "type": "product_domain", "axes": [{"name": "mu", "min": 0, "max": 10}]}],
        "parameter_points": [{"name": "default_values", "parameters": [{"name": "mu", "value": 1.0}]}],
        "analyses": [{"name": "main", "likelihood": "L", "parameters_of_interest": ["mu"],
                      "domains": ["default_domain"]}],
        "likelihoods": [{"name": "L", "distributions": likelihood[0], "data": likelihood[1]}],
        "metadata": {"hs3_version": "0.2"},
    }
    pyhf = {"channels": pyhf_channels, "observations": observations,
            "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}
    return hs3, pyhf


def test_same_likelihood_as_the_histfactory_json_reader():
    """Beyond |alpha| = 1 the workspace reader's interpolation codes agree with codes 0, so the
    two routes give the same likelihood and gradient there."""
    hs3, pyhf = generated_pair(3, 4, 3, seed=7)
    m = c.HistFactoryModel.from_hs3(json.dumps(hs3))
    w = c.from_pyhf(json.dumps(pyhf))
    names = m.parameter_names()
    assert sorted(names) == sorted(w.parameter_names())
    rng = np.random.default_rng(1)
    for _ in range(5):
        point = {}
        for n in names:
            if n.startswith(("alpha", "beta")):
                point[n] = float(rng.choice([-1.5, -1.0, 1.0, 1.5, 2.0]))
            else:
                point[n] = float(rng.uniform(0.9, 1.1))
        x = [point[n] for n in names]
        xw = [point[n] for n in w.parameter_names()]
        assert close(m.nll(x), w.nll(xw), 1e-12)
        gw = dict(zip(w.parameter_names(), w.grad_nll(xw)))
        for n, g in zip(names, m.grad_nll(x)):
            assert abs(g - gw[n]) <= 1e-9 * max(1.0, abs(g))
