"""HistFactoryModel, from_pyhf and asimov_data as a Python user sees them."""

import copy
import json
import logging
import math

import numpy as np
import pytest
from scipy.special import gammaln
from scipy.stats import norm, poisson

import talvoris._core as c
from histfactory_data import systematics_workspace

def close(a, b, rel):
    return abs(a - b) <= rel * abs(b)


def scipy_hello_nll(pars, observed=(51.0, 48.0)):
    """The same likelihood term by term with scipy (continuous lnGamma for the aux counts)."""
    mu, g0, g1 = pars
    nu = [12 * mu + 50 * g0, 11 * mu + 52 * g1]
    total = -sum(poisson.logpmf(k, n) for k, n in zip(observed, nu))
    for tau, g in (((50 / 3) ** 2, g0), ((52 / 7) ** 2, g1)):
        lam = tau * g
        total += lam - tau * math.log(lam) + gammaln(tau + 1)
    return total


def test_two_bin_model_reference_values(two_bin_model):
    m = two_bin_model
    assert m.parameter_names() == ["mu", "uncorr_bkguncrt[0]", "uncorr_bkguncrt[1]"]
    assert m.suggested_bounds() == [(0.0, 10.0), (1e-10, 10.0), (1e-10, 10.0)]
    assert m.suggested_init() == [1.0, 1.0, 1.0]
    assert m.poi_index() == 0
    assert m.n_params() == m.dim() == 3
    assert close(m.nll([1, 1, 1]), 15.387627173157455, 1e-12)
    for pars in ([1, 1, 1], [0.5, 1.1, 0.9], [2.0, 0.8, 1.3]):
        assert close(m.nll(pars), scipy_hello_nll(pars), 1e-12)
    assert close(m.nll(np.array([1.0, 1.0, 1.0])), 15.387627173157455, 1e-12)
    assert close(m.with_observed_main([62, 63]).nll([1, 1, 1]), 12.634109881228369, 1e-12)

    expected = m.expected_data([1, 1, 1])
    assert expected[:2] == [62.0, 63.0]
    assert close(expected[2], 277.7777777777778, 1e-15) and close(expected[3], 55.183673469387756, 1e-15)
    assert m.expected_data([1, 1, 1], include_auxdata=False) == [62.0, 63.0]

    grad = m.grad_nll([0.5, 1.1, 0.9])
    for g, ref in zip(grad, [2.8716108202990327, 33.44924656400068, -1.8561846663458246]):
        assert close(g, ref, 1e-10)


def test_error_texts(two_bin_model, two_bin_ws):
    m = two_bin_model
    with pytest.raises(ValueError) as e:
        m.nll([1, 1])
    assert str(e.value) == "NLL computation failed: Validation error: Parameter length mismatch: expected 3, got 2"
    with pytest.raises(ValueError) as e:
        m.grad_nll([1, 1])
    assert str(e.value) == "Gradient computation failed: Validation error: Parameter length mismatch: expected 3, got 2"
    for bad in ([1, float("nan"), 1], [float("inf"), 1, 1]):
        for method, prefix in ((m.nll, "NLL computation failed: "), (m.grad_nll, "Gradient computation failed: ")):
            with pytest.raises(ValueError) as e:
                method(bad)
            assert str(e.value) == prefix + "Validation error: params must contain only finite values"

    missing = two_bin_ws
    missing["channels"][0]["name"] = "c"
    with pytest.raises(ValueError) as e:
        c.from_pyhf(json.dumps(missing))
    assert str(e.value) == "Failed to create model: Validation error: Workspace missing observations for channel 'c'"
    with pytest.raises(ValueError) as e:
        c.from_pyhf("[1")
    assert str(e.value).startswith("Failed to parse workspace: ")
    with pytest.raises(ValueError, match="^Failed to parse workspace: "):
        c.HistFactoryModel.from_workspace("not json at all")
    with pytest.raises(TypeError, match="json_str"):
        c.from_pyhf(b"{}")
    with pytest.raises(ValueError) as e:
        m.expected_data([1])
    assert str(e.value) == "expected_data failed: Validation error: Parameter length mismatch: expected 3, got 1"
    with pytest.raises(ValueError) as e:
        m.with_observed_main([1, 2, 3])
    assert str(e.value) == (
        "Failed to set observed data: Validation error: Observed main data length mismatch: expected 2, got 3")


def test_other_document_routes_report_their_own_failures():
    # Each route names its format in the message of a broken document.
    hs3 = json.dumps({"distributions": [], "metadata": {"hs3_version": "0.2"}})
    with pytest.raises(ValueError, match="^Failed to load HS3: "):
        c.from_pyhf(hs3)
    with pytest.raises(ValueError, match="^Failed to load HS3: "):
        c.HistFactoryModel.from_hs3(hs3, analysis=None, param_points="default_values")
    simplified = json.dumps({"schema_version": "talvoris_simplified_likelihood_v0"})
    with pytest.raises(ValueError, match="^Failed to parse simplified-likelihood workspace: missing field `metadata`"):
        c.HistFactoryModel.from_workspace(simplified)
    with pytest.raises(ValueError, match="^Failed to parse HistFactory XML: "):
        c.HistFactoryModel.from_xml("combination.xml")


def test_poi_must_be_a_modifier_of_some_sample(two_bin_ws):
    # A POI that scales nothing leaves every fit, scan and limit along a flat direction.
    renamed = copy.deepcopy(two_bin_ws)
    renamed["measurements"][0]["config"]["poi"] = "mu two"
    unnamed = copy.deepcopy(two_bin_ws)  # no measurement: the POI is "mu"
    unnamed["measurements"] = []
    unnamed["channels"][0]["samples"][0]["modifiers"][0]["name"] = "norm"
    for ws, poi in ((renamed, "mu two"), (unnamed, "mu")):
        for entry in (c.from_pyhf, c.HistFactoryModel.from_workspace):
            with pytest.raises(ValueError) as e:
                entry(json.dumps(ws))
            assert str(e.value) == (f"Failed to create model: Validation error: parameter of interest '{poi}' is not "
                                    "a modifier of any sample")
    # Any kind of modifier carrying the name counts: a normsys shares parameter 0.
    normsys = copy.deepcopy(two_bin_ws)
    normsys["channels"][0]["samples"][0]["modifiers"] = [{"name": "mu", "type": "normsys",
                                                          "data": {"hi": 1.2, "lo": 0.8}}]
    m = c.from_pyhf(json.dumps(normsys))
    assert m.parameter_names()[0] == "mu" and m.suggested_bounds()[0] == (0.0, 10.0)


def test_include_auxdata_must_be_a_bool(two_bin_model):
    m = two_bin_model
    with pytest.raises(TypeError, match="include_auxdata"):
        m.expected_data([1, 1, 1], include_auxdata=1)
    # The flag is converted before the parameters.
    with pytest.raises(TypeError, match="include_auxdata"):
        m.expected_data("bad", include_auxdata=1)
    with pytest.raises(TypeError):
        m.expected_data([1, 1, 1], False)  # keyword-only


def test_views_and_derived_models(two_bin_model):
    m = two_bin_model
    assert c.asimov_data(m, m.suggested_init()) == [62.0, 63.0]
    with pytest.raises(TypeError, match="model"):
        c.asimov_data(object(), [1, 1, 1])
    with pytest.raises(ValueError, match="^asimov_data failed: Validation error: Parameter length mismatch"):
        c.asimov_data(m, [1])
    m2 = m.with_observed_main([1, 2])
    assert m2 is not m and isinstance(m2, c.HistFactoryModel)
    obs = m.observed_main_by_channel()
    assert obs == [{"channel_name": "singlechannel", "y": [51.0, 48.0]}]
    assert list(obs[0]) == ["channel_name", "y"]
    assert m2.observed_main_by_channel()[0]["y"] == [1.0, 2.0]

    per = m.expected_main_by_channel_sample([2.0, 1.0, 1.0])
    assert [list(d) for d in per] == [["channel_name", "samples", "total"]]
    assert per[0]["samples"] == [{"sample_name": "signal", "y": [24.0, 22.0]},
                                 {"sample_name": "background", "y": [50.0, 52.0]}]
    assert per[0]["total"] == [74.0, 74.0]
    with pytest.raises(ValueError, match="^expected_main_by_channel_sample failed: "):
        m.expected_main_by_channel_sample([1.0])


def test_views_refuse_non_finite_parameters(two_bin_model):
    m = two_bin_model
    calls = [
        (lambda x: m.expected_data(x), "expected_data failed: "),
        (lambda x: m.expected_data(x, include_auxdata=False), "expected_data failed: "),
        (lambda x: m.expected_main_by_channel_sample(x), "expected_main_by_channel_sample failed: "),
        (lambda x: c.asimov_data(m, x), "asimov_data failed: "),
    ]
    for bad in ([float("nan"), 1, 1], [1, 1, float("inf")], np.array([1.0, -np.inf, 1.0])):
        for call, prefix in calls:
            with pytest.raises(ValueError) as e:
                call(bad)
            assert str(e.value) == prefix + "Validation error: params must contain only finite values"


def test_observed_counts_must_be_finite_and_non_negative(two_bin_model, two_bin_ws):
    m = two_bin_model
    prefix = "Failed to set observed data: Validation error: "
    overrides = [
        lambda y: m.with_observed_main(y),
        lambda y: c.fit(m, data=y),
        lambda y: c.MaximumLikelihoodEstimator().fit_minimum(m, data=y),
        lambda y: c.fit_batch(m, [[51.0, 48.0], y]),
    ]
    for y, message in (([51.0, float("nan")], "Observed main data must contain only finite values"),
                       ([float("inf"), 48.0], "Observed main data must contain only finite values"),
                       ([51.0, -3.0], "Observed main data must be non-negative: index 1 has -3")):
        for override in overrides:
            with pytest.raises(ValueError) as e:
                override(y)
            assert str(e.value) == prefix + message
    with pytest.raises(ValueError) as e:
        c.hypotest(1.0, m, data=[51.0, -3.0])
    assert str(e.value) == prefix + "Observed main data must be non-negative: index 1 has -3"
    assert m.observed_main_by_channel()[0]["y"] == [51.0, 48.0]
    # Zero and fractional (Asimov) counts are accepted.
    assert m.with_observed_main([0.0, 62.5]).observed_main_by_channel()[0]["y"] == [0.0, 62.5]

    negative = two_bin_ws
    negative["observations"][0]["data"] = [51.0, -1.0]
    with pytest.raises(ValueError) as e:
        c.from_pyhf(json.dumps(negative))
    assert str(e.value) == (
        "Failed to create model: Validation error: Channel 'singlechannel' observations must be non-negative: "
        "bin 1 has -1")


def test_hypotest_with_a_negative_expected_bin(two_bin_ws):
    """A background with a negative yield (negative-weight simulation) gives an Asimov bin below 0,
    which the asymptotic test reads as an empty bin."""
    ws = two_bin_ws
    ws["channels"][0]["samples"][1]["data"] = [50.0, -2.0]
    ws["channels"][0]["samples"][1]["modifiers"] = []
    ws["channels"][0]["samples"][0]["data"] = [12.0, 1.0]
    ws["observations"][0]["data"] = [55.0, 0.0]
    m = c.from_pyhf(json.dumps(ws))
    assert c.asimov_data(m, [0.0])[1] == -2.0
    cls = c.hypotest(1.0, m)
    assert 0.0 < cls < 1.0


def test_repeated_names_are_refused(two_bin_ws):
    two = copy.deepcopy(two_bin_ws)
    two["channels"].append(copy.deepcopy(two["channels"][0]))
    dup_obs = copy.deepcopy(two_bin_ws)
    dup_obs["observations"].append({"name": "singlechannel", "data": [60.0, 61.0]})
    dup_sample = copy.deepcopy(two_bin_ws)
    dup_sample["channels"][0]["samples"][1]["name"] = "signal"
    for ws, message in ((two, "Workspace has duplicate channel 'singlechannel'"),
                        (dup_obs, "Workspace has duplicate observations for channel 'singlechannel'"),
                        (dup_sample, "Channel 'singlechannel' has duplicate sample 'signal'")):
        with pytest.raises(ValueError) as e:
            c.from_pyhf(json.dumps(ws))
        assert str(e.value) == "Failed to create model: Validation error: " + message


def test_long_strings_in_a_document_give_short_messages(two_bin_ws):
    ws = two_bin_ws
    ws["observations"][0]["data"] = ["x" * 5_000_000, 48.0]
    with pytest.raises(ValueError) as e:
        c.from_pyhf(json.dumps(ws))
    text = str(e.value)
    assert text.startswith("Failed to parse workspace: invalid type: string \"" + "x" * 100 + "\"... (5000000 bytes), "
                           "expected f64 at line 1 column ")
    assert len(text) < 300


def test_set_sample_nominal(two_bin_model, two_bin_json):
    m = two_bin_model
    for names in (("singlechannel", "signal"), ("nope", "nope")):
        with pytest.raises(ValueError) as e:
            m.set_sample_nominal(channel=names[0], sample=names[1], nominal=[1.0, float("nan")])
        assert str(e.value) == "nominal must contain only finite values"
    with pytest.raises(ValueError) as e:
        m.set_sample_nominal(channel="singlechannel", sample="x", nominal=[1.0, 2.0])
    assert str(e.value) == "Failed to set sample nominal: Validation error: Unknown sample: x (channel=singlechannel)"
    with pytest.raises(TypeError):
        m.set_sample_nominal("singlechannel", "signal", [1.0, 2.0])
    assert m.nll([1, 1, 1]) == c.from_pyhf(two_bin_json).nll([1, 1, 1])

    pars = np.array([1.3, 0.9, 1.1])
    before = m.nll(pars), m.grad_nll(pars)  # repeated calls keep tables of the model
    m.set_sample_nominal(channel="singlechannel", sample="signal", nominal=np.array([3.0, 4.0]))
    assert m.expected_main_by_channel_sample([1, 1, 1])[0]["samples"][0]["y"] == [3.0, 4.0]
    assert m.expected_data([1, 1, 1], include_auxdata=False) == [53.0, 56.0]
    # Those tables follow the change: the values of a model built with the new nominal.
    ws = json.loads(two_bin_json)
    next(s for s in ws["channels"][0]["samples"] if s["name"] == "signal")["data"] = [3.0, 4.0]
    fresh = c.from_pyhf(json.dumps(ws))
    assert (m.nll(pars), m.grad_nll(pars)) == (fresh.nll(pars), fresh.grad_nll(pars)) != before


def test_auxiliary_data_order(two_bin_ws):
    ws = {
        "channels": [{"name": "ch", "samples": [
            {"name": "sig", "data": [5.0, 6.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [50.0, 60.0], "modifiers": [
                {"name": "syst_b", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}},
                {"name": "syst_a", "type": "histosys", "data": {"hi_data": [52.0, 63.0], "lo_data": [48.0, 58.0]}},
                {"name": "lumi", "type": "lumi", "data": None},
                {"name": "shape", "type": "shapesys", "data": [5.0, 6.0]},
                {"name": "stat", "type": "staterror", "data": [2.0, 3.0]},
            ]},
        ]}],
        "observations": [{"name": "ch", "data": [55.0, 66.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
            {"name": "lumi", "auxdata": [1.0], "sigmas": [0.02], "bounds": [[0.9, 1.1]], "inits": [1.0]}]}}],
    }
    m = c.from_pyhf(json.dumps(ws))
    names = m.parameter_names()
    assert names == ["mu", "syst_b", "syst_a", "lumi", "shape[0]", "shape[1]", "stat[0]", "stat[1]"]
    pars = [1.0, 0.3, -0.2, 1.01, 1.1, 0.0, 0.98, 1.02]
    aux = m.expected_data(pars)[2:]
    # histosys, lumi, normsys parameters; shapesys gamma * tau (tau = 100 for both bins, a
    # gamma at 0 floors at 1e-10); staterror gammas.
    assert aux == [-0.2, 1.01, 0.3, pytest.approx(110.0, rel=1e-15), 1e-10, 0.98, 1.02]

    # The same shapesys name in two channels with different tau values.
    two = two_bin_ws
    other = copy.deepcopy(two["channels"][0])
    other["name"] = "other"
    other["samples"][1]["modifiers"][0]["data"] = [6.0, 7.0]
    two["channels"].append(other)
    two["observations"].append({"name": "other", "data": [51.0, 48.0]})
    two["channels"][0]["samples"][1]["modifiers"][0]["name"] = "x"
    two["channels"][1]["samples"][1]["modifiers"][0]["name"] = "x"
    bad = c.from_pyhf(json.dumps(two))
    with pytest.raises(ValueError) as e:
        bad.expected_data(bad.suggested_init())
    assert str(e.value) == "expected_data failed: Validation error: Inconsistent ShapeSys definition for 'x'"


def test_gradient_matches_central_differences():
    m = c.from_pyhf(json.dumps(systematics_workspace()))
    for alpha in (-1.5, -0.5, 0.5, 1.5):
        pars = [1.2, 1.01, alpha, -alpha, 1.03, 0.97, 1.01]
        grad = m.grad_nll(pars)
        for i in range(len(pars)):
            h = 1e-5 * max(1.0, abs(pars[i]))
            up, down = list(pars), list(pars)
            up[i] += h
            down[i] -= h
            fd = (m.nll(up) - m.nll(down)) / (2 * h)
            assert abs(grad[i] - fd) <= 1e-6 * max(1.0, abs(fd)), (alpha, i)


def test_nll_against_scipy_with_constraints():
    """Gaussian constraint terms with their normalisation, code4 normsys and code4p histosys."""
    ws = systematics_workspace()
    m = c.from_pyhf(json.dumps(ws))
    pars = [1.2, 1.01, 0.4, -0.7, 1.03, 0.97, 1.01]
    mu, lumi, a_norm, a_shape, g0, g1, g2 = pars
    hi, lo = 1.15, 0.9
    # Code4 polynomial on |alpha| < 1.
    b = [hi - 1, lo - 1, hi * math.log(hi), -lo * math.log(lo), hi * math.log(hi) ** 2, lo * math.log(lo) ** 2]
    table = [[15 / 16, -15 / 16, -7 / 16, -7 / 16, 1 / 16, -1 / 16], [3 / 2, 3 / 2, -9 / 16, 9 / 16, 1 / 16, 1 / 16],
             [-5 / 8, 5 / 8, 5 / 8, 5 / 8, -1 / 8, 1 / 8], [-3 / 2, -3 / 2, 7 / 8, -7 / 8, -1 / 8, -1 / 8],
             [3 / 16, -3 / 16, -3 / 16, -3 / 16, 1 / 16, -1 / 16], [1 / 2, 1 / 2, -5 / 16, 5 / 16, 1 / 16, 1 / 16]]
    coef = [sum(t * bb for t, bb in zip(row, b)) for row in table]
    f_norm = 1 + sum(a * a_norm ** (k + 1) for k, a in enumerate(coef))
    nom = np.array([30.0, 25.0, 20.0])
    up = np.array([33.0, 26.0, 19.0]) - nom
    dn = nom - np.array([28.0, 24.5, 21.5])
    a = a_shape
    delta = a * (up + dn) / 2 + a * a * (3 * a ** 4 - 10 * a * a + 15) * (up - dn) / 16
    nu = np.array([4.0, 6.0, 3.0]) * mu * lumi + (nom + delta) * f_norm * np.array([g0, g1, g2])
    obs = [36.0, 30.0, 0.0]
    total = -sum(poisson.logpmf(k, n) for k, n in zip(obs, nu))
    total -= norm.logpdf(lumi, 1.0, 0.02) + norm.logpdf(a_norm) + norm.logpdf(a_shape)
    sig = np.sqrt(np.array([2.0, 1.5, 1.8]) ** 2) / nom
    total -= sum(norm.logpdf(g, 1.0, s) for g, s in zip((g0, g1, g2), sig))
    assert close(m.nll(pars), total, 1e-12)


def test_compile_warnings_reach_python_logging(two_bin_ws, caplog):
    ws = two_bin_ws
    ws["channels"][0]["samples"][0]["modifiers"].append(
        {"name": "n0", "type": "normsys", "data": {"hi": 1.2, "lo": 0.0}})
    with caplog.at_level(logging.WARNING, logger="tl_translate::pyhf::model"):
        m = c.from_pyhf(json.dumps(ws))
    assert "NormSys 'n0': non-positive factor (hi=1.2, lo=0), will use linear fallback" in caplog.messages
    assert m.parameter_names() == ["mu", "n0", "uncorr_bkguncrt[0]", "uncorr_bkguncrt[1]"]
