"""Combining measurements: the closed form through the Python entry point."""

import json
import math

import pytest

import talvoris._core as c

SOLVERS = ["numerical", "numerical-paper", "analytic-perturbative", "auto"]


def spec(eps=0.0):
    # Two measurements sharing one fully correlated normalisation uncertainty.
    return json.dumps({
        "schema_version": "talvoris_measurement_combination_v0",
        "poi": "sigma",
        "measurements": [{"name": "a", "value": 1.5}, {"name": "b", "value": 1.0}],
        "stat_covariance": [[0.0225, 0.0], [0.0, 0.01]],
        "systematics": [{"name": "norm", "magnitudes": [0.3, 0.2], "corr": [[1, 1], [1, 1]],
                         "error_on_error": eps}],
    })


def test_closed_form_is_the_same_for_every_solver_name():
    texts = {s: c.measurement_combine_json(spec(), solver=s) for s in SOLVERS}
    assert len(set(texts.values())) == 1
    r = json.loads(texts["auto"])
    # Generalised least squares in numpy; equal to R metafor rma.mv(yi, V, method="FE").
    assert r["mu_hat"] == pytest.approx(0.8823529411764707, abs=1e-13)
    ci = r["confidence_interval"]
    assert ci["sigma"] == pytest.approx(0.21828206253269972, abs=1e-13)
    assert ci["lower"] == pytest.approx(0.665280623327543, abs=1e-12)
    assert ci["upper"] == pytest.approx(1.0994252590253983, abs=1e-12)
    gof = r["goodness_of_fit"]
    assert gof["chi2"] == pytest.approx(5.882352941176471, rel=1e-12)
    assert gof["p_value"] == pytest.approx(0.015293371030198899, rel=1e-10)  # scipy chi2.sf
    assert (gof["df"], gof["method"]) == (1, "fixed_variance_gaussian")
    opt = r["optimizer"]
    assert (opt["method"], opt["n_iter"], opt["n_fev"], opt["n_gev"], opt["message"]) == (
        "closed_form_blue", 1, 1, 0, "closed form")
    d = r["diagnostics"]
    assert "requested_solver" not in d and "effective_solver" not in d
    assert d["profiled_variance_scales"] == [1.0] and d["theta_l2_norms"] == [0.0]
    assert d["bartlett"]["supported"] is False
    assert r["poi"] == "sigma" and r["converged"] is True


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"ci_level": 1.0}, ValueError, "Validation error: ci_level must satisfy 0 < ci_level < 1, got=1"),
    ({"ci_level": 1}, ValueError, "Validation error: ci_level must satisfy 0 < ci_level < 1, got=1"),
    ({"ci_level": float("nan")}, ValueError, "Validation error: ci_level must satisfy 0 < ci_level < 1, got=NaN"),
    ({"solver": "AUTO"}, ValueError,
     "Unknown solver 'AUTO'. Use 'numerical', 'numerical-paper', 'analytic-perturbative', or 'auto'."),
    ({"solver": ""}, ValueError,
     "Unknown solver ''. Use 'numerical', 'numerical-paper', 'analytic-perturbative', or 'auto'."),
    ({"ci_level": None}, TypeError, None),
    ({"solver": None}, TypeError, None),
])
def test_argument_errors(kwargs, exc, text):
    with pytest.raises(exc) as e:
        c.measurement_combine_json(spec(), **kwargs)
    if text is not None:
        assert str(e.value) == text


def test_reading_errors_come_before_the_solver_name():
    with pytest.raises(ValueError, match=r"^Invalid JSON: .* at line 1 column \d+$"):
        c.measurement_combine_json("{", solver="nope")
    bad = json.loads(spec())
    bad["poi"] = ""
    with pytest.raises(ValueError, match="^Unknown solver 'nope'"):
        c.measurement_combine_json(json.dumps(bad), solver="nope")
    with pytest.raises(ValueError, match="^Validation error: poi must be non-empty$"):
        c.measurement_combine_json(json.dumps(bad), ci_level=2.0)


def three(eps1=0.3, eps2=0.2, aux1=0.0):
    return json.dumps({
        "schema_version": "talvoris_measurement_combination_v0",
        "poi": "mu",
        "measurements": [{"name": "a", "value": 10.2}, {"name": "b", "value": 9.6}, {"name": "c", "value": 10.9}],
        "stat_covariance": [[.25, .05, 0], [.05, .16, 0], [0, 0, .36]],
        "systematics": [
            {"name": "s1", "magnitudes": [.3, .2, .4], "corr": [[1, .5, .2], [.5, 1, .3], [.2, .3, 1]],
             "error_on_error": eps1, "aux_mean": aux1},
            {"name": "s2", "magnitudes": [.1, .25, .15], "corr": [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
             "error_on_error": eps2},
        ],
    })


def test_numerical_gamma_variance_fit():
    # Reference: scipy L-BFGS-B on the same objective with brentq interval ends; Bartlett values
    # from a numpy transcription of the order-eps^2 corrections.
    r = json.loads(c.measurement_combine_json(three(), solver="numerical"))
    assert r["mu_hat"] == pytest.approx(10.103620746686778, abs=2e-6)
    ci = r["confidence_interval"]
    assert ci["lower"] == pytest.approx(9.739380901820075, abs=2e-6)
    assert ci["upper"] == pytest.approx(10.466417515605999, abs=2e-6)
    gof = r["goodness_of_fit"]
    assert gof["chi2"] == pytest.approx(2.664555270214816, rel=1e-6)
    assert gof["p_value"] == pytest.approx(0.2638755640878382, rel=1e-6)
    assert (gof["df"], gof["method"]) == (2, "profile_penalty_proxy")
    d = r["diagnostics"]
    assert d["profiled_variance_scales"] == pytest.approx([0.676112367237441, 0.8260205843407882], rel=1e-5)
    assert d["requested_error_on_error"] is True and "requested_solver" not in d
    assert d["perturbative_validity"]["systematic_names"] == ["s1", "s2"]
    b = d["bartlett"]
    assert b["supported"] is True and b["method"] == "lawley_order_eps2_general"
    assert b["q_star"] == pytest.approx(2.41973047269882, rel=1e-5)
    assert b["sigma_star"] == pytest.approx(0.3874876625419691, rel=1e-5)
    assert b["b_q"] == pytest.approx(0.20235708090491, rel=1e-5)
    assert r["optimizer"]["method"] == "numerical_profile_gvm" and r["converged"] is True


@pytest.mark.parametrize("text, mu, lower, upper, chi2", [
    (three(aux1=0.5), 9.963752010242306, 9.600054668442564, 10.326153544053057, None),
    (spec(0.3), 0.8646483220745161, 0.5534756212252591, 1.104716118742704, 5.951618441214187),
])
def test_numerical_fit_other_fixtures(text, mu, lower, upper, chi2):
    r = json.loads(c.measurement_combine_json(text, solver="numerical"))
    assert r["mu_hat"] == pytest.approx(mu, abs=2e-6)
    assert r["confidence_interval"]["lower"] == pytest.approx(lower, abs=2e-6)
    assert r["confidence_interval"]["upper"] == pytest.approx(upper, abs=2e-6)
    if chi2 is not None:
        assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, rel=1e-6)


def test_numerical_tends_to_the_closed_form():
    r = json.loads(c.measurement_combine_json(three(1e-3, 1e-3), solver="numerical", ci_level=0.6826894921370859))
    assert r["mu_hat"] == pytest.approx(10.097274333135264, abs=1e-5)
    assert r["confidence_interval"]["sigma"] == pytest.approx(0.3861448358072395, rel=1e-5)
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(2.433560101702179, abs=1e-4)
    assert r["diagnostics"]["profiled_variance_scales"] == pytest.approx([1, 1], abs=1e-4)


@pytest.mark.parametrize("solver", ["auto", "numerical-paper", "analytic-perturbative"])
def test_solvers_not_built_yet_refuse_uncertain_sizes(solver):
    with pytest.raises(ValueError, match="only supported by solver='numerical'"):
        c.measurement_combine_json(spec(0.3), solver=solver)


def test_interval_width_follows_ci_level():
    r = json.loads(c.measurement_combine_json(spec(), ci_level=0.95))
    ci = r["confidence_interval"]
    assert (ci["upper"] - ci["lower"]) / 2 == pytest.approx(1.959963984540054 * ci["sigma"], rel=1e-12)
    assert math.isclose(ci["ci_level"], 0.95)
