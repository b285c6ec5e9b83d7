"""Combining measurements through the Python entry point: the closed form and every gamma-variance solver."""

import json
import math

import pytest

import talvoris._core as c
from mc_units import scaled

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


# Reference values below: tests/data/measurement_combine/make_reference.py (scipy L-BFGS-B on the
# gamma-variance likelihood in both bases with brentq interval ends, a numpy transcription of the
# analytic order-eps^2 profile, and of the Lawley corrections).

@pytest.mark.parametrize("solver, method, gof_method", [
    ("numerical", "numerical_profile_gvm", "profile_penalty_proxy"),
    ("numerical-paper", "numerical_profile_gvm_original_theta", "profile_penalty_proxy_paper_theta"),
])
def test_numerical_gamma_variance_fits(solver, method, gof_method):
    # Full-rank correlations: both bases fit one model.
    r = json.loads(c.measurement_combine_json(three(), solver=solver))
    assert r["mu_hat"] == pytest.approx(10.103620746686778, abs=2e-6)
    ci = r["confidence_interval"]
    assert ci["lower"] == pytest.approx(9.739380901820075, abs=2e-6)
    assert ci["upper"] == pytest.approx(10.466417515605999, abs=2e-6)
    gof = r["goodness_of_fit"]
    assert gof["chi2"] == pytest.approx(2.664555270214816, rel=1e-6)
    assert gof["p_value"] == pytest.approx(0.2638755640878382, rel=1e-6)
    assert (gof["df"], gof["method"]) == (2, gof_method)
    d = r["diagnostics"]
    assert d["profiled_variance_scales"] == pytest.approx([0.676112367237441, 0.8260205843407882], rel=1e-5)
    assert d["requested_error_on_error"] is True and "requested_solver" not in d
    assert d["perturbative_validity"]["systematic_names"] == ["s1", "s2"]
    b = d["bartlett"]
    assert b["supported"] is True and b["method"] == "lawley_order_eps2_general"
    assert b["q_star"] == pytest.approx(2.41973047269882, rel=1e-5)
    assert b["sigma_star"] == pytest.approx(0.3874876625419691, rel=1e-5)
    assert b["b_q"] == pytest.approx(0.20235708090491, rel=1e-5)
    assert r["optimizer"]["method"] == method and r["converged"] is True


@pytest.mark.parametrize("solver", ["analytic-perturbative", "auto"])
def test_analytic_solver_inside_its_radius(solver):
    text = c.measurement_combine_json(three(), solver=solver)
    r = json.loads(text)
    assert r["mu_hat"] == pytest.approx(10.103679090624228, abs=2e-6)
    assert r["confidence_interval"]["lower"] == pytest.approx(9.739606755006118, abs=2e-6)
    assert r["confidence_interval"]["upper"] == pytest.approx(10.466397535174305, abs=2e-6)
    gof = r["goodness_of_fit"]
    assert gof["chi2"] == pytest.approx(2.6648295114405016, rel=1e-6)
    assert gof["method"] == "analytic_perturbative_profile"
    d = r["diagnostics"]
    assert d["profiled_variance_scales"] == pytest.approx([0.6775438711091684, 0.8261067728557719], rel=1e-5)
    assert d["perturbative_validity"]["within_threshold"] == [True, True]
    assert d["bartlett"]["q_star"] == pytest.approx(2.419687756948964, rel=1e-5)
    assert d["bartlett"]["sigma_star"] == pytest.approx(0.38738466856129217, rel=1e-5)
    opt = r["optimizer"]
    assert (opt["method"], opt["n_iter"], opt["n_fev"], opt["n_gev"], opt["message"]) == (
        "analytic_perturbative_order_eps2", 1, 0, 0, "perturbative profile in original theta basis")
    keys = list(d)
    if solver == "auto":
        at = keys.index("supports_error_on_error")
        assert keys[at + 1:at + 3] == ["requested_solver", "effective_solver"]
        assert (d["requested_solver"], d["effective_solver"]) == ("auto", "analytic-perturbative")
        assert text == c.measurement_combine_json(three(), solver="analytic-perturbative").replace(
            '"supports_error_on_error": true,',
            '"supports_error_on_error": true,\n    "requested_solver": "auto",\n'
            '    "effective_solver": "analytic-perturbative",')
    else:
        assert "requested_solver" not in d and "effective_solver" not in d


@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("eps", [1e-3, 1e-8])
def test_every_solver_tends_to_the_closed_form(solver, eps):
    # Closed form of the same spec (numpy generalised least squares). At 1e-8 the likelihood's
    # constant 1/(4 eps^2) is 2.5e15: it must not swamp the data term of the fits.
    r = json.loads(c.measurement_combine_json(three(eps, eps), solver=solver, ci_level=0.6826894921370859))
    assert r["mu_hat"] == pytest.approx(10.097274333135264, abs=1e-5)
    assert r["confidence_interval"]["sigma"] == pytest.approx(0.3861448358072395, rel=1e-5)
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(2.433560101702179, abs=1e-4)
    assert r["diagnostics"]["profiled_variance_scales"] == pytest.approx([1, 1], abs=1e-4)


def test_analytic_penalty_keeps_its_precision_at_tiny_error_on_error():
    # ln(1 + x) taken as log1p: written as a logarithm of 1 + x the minimum moves by 8e-6 here.
    r = json.loads(c.measurement_combine_json(three(1e-4, 1e-4), solver="analytic-perturbative",
                                              ci_level=0.6826894921370859))
    assert r["mu_hat"] == pytest.approx(10.097274229360671, abs=2e-6)
    assert r["confidence_interval"]["lower"] == pytest.approx(9.711129465468685, abs=2e-6)
    assert r["confidence_interval"]["upper"] == pytest.approx(10.483419130614292, abs=2e-6)


@pytest.mark.parametrize("solver", ["numerical", "numerical-paper", "auto"])
def test_fully_correlated_pair_outside_the_analytic_radius(solver):
    # The rank-one correlation leaves one direction of the measurement-basis nuisances free; it
    # must not absorb the difference of the two measurements (which would give mu 1.2).
    r = json.loads(c.measurement_combine_json(spec(0.3), solver=solver))
    assert r["mu_hat"] == pytest.approx(0.8646483220745161, abs=2e-6)
    assert r["confidence_interval"]["lower"] == pytest.approx(0.5534756212252591, abs=2e-6)
    assert r["confidence_interval"]["upper"] == pytest.approx(1.104716118742704, abs=2e-6)
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(5.951618441214187, rel=1e-6)
    d = r["diagnostics"]
    if solver == "auto":
        assert (d["requested_solver"], d["effective_solver"]) == ("auto", "numerical-paper")
        assert r["optimizer"]["method"] == "numerical_profile_gvm_original_theta"


def test_analytic_solver_refuses_outside_its_radius():
    with pytest.raises(ValueError) as e:
        c.measurement_combine_json(spec(0.3), solver="analytic-perturbative")
    assert str(e.value) == "Computation error: analytic perturbative path is outside the Eq. (29)/(60) validity radius"


@pytest.mark.parametrize("solver, mu, lower, upper, chi2", [
    ("numerical-paper", 0.8807246178619206, 0.6557844361372179, 1.1000705946840592, 5.890785839611574),
    ("analytic-perturbative", 0.8807245192245963, 0.6557844799129489, 1.100070594721239, 5.890785839951323),
])
def test_rank_one_correlation_inside_the_radius(solver, mu, lower, upper, chi2):
    r = json.loads(c.measurement_combine_json(spec(0.1), solver=solver))
    assert r["mu_hat"] == pytest.approx(mu, abs=2e-6)
    assert r["confidence_interval"]["lower"] == pytest.approx(lower, abs=2e-6)
    assert r["confidence_interval"]["upper"] == pytest.approx(upper, abs=2e-6)
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, rel=1e-6)


@pytest.mark.parametrize("solver, lower, upper, chi2", [
    ("numerical", 0.5968120871779652, 2.003187912822035, 0.725446478872855),
    ("numerical-paper", 0.5968120871779652, 2.003187912822035, 0.725446478872855),
    ("analytic-perturbative", 0.5968121088802684, 2.0031879345243486, 0.7254497447620123),
])
def test_aux_mean_outside_the_span_of_the_correlation(solver, lower, upper, chi2):
    # A fully anti-correlated pair centred at 0.7: the common shift 0.7 per unit magnitude is
    # outside the correlation's span, so no component can move it and mu_hat is 2 - 0.7.
    text = json.dumps({
        "schema_version": "talvoris_measurement_combination_v0", "poi": "mu",
        "measurements": [{"name": "a", "value": 1.0}, {"name": "b", "value": 3.0}],
        "stat_covariance": [[1, 0], [0, 1]],
        "systematics": [{"name": "s", "magnitudes": [1, 1], "corr": [[1, -1], [-1, 1]], "error_on_error": 0.3,
                         "aux_mean": 0.7}],
    })
    r = json.loads(c.measurement_combine_json(text, solver=solver))
    assert r["mu_hat"] == pytest.approx(1.3, abs=2e-6)
    assert r["confidence_interval"]["lower"] == pytest.approx(lower, abs=2e-6)
    assert r["confidence_interval"]["upper"] == pytest.approx(upper, abs=2e-6)
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(chi2, rel=1e-6)


@pytest.mark.parametrize("solver", ["numerical", "numerical-paper"])
def test_aux_mean_on_both_numerical_solvers(solver):
    r = json.loads(c.measurement_combine_json(three(aux1=0.5), solver=solver))
    assert r["mu_hat"] == pytest.approx(9.963752010242306, abs=2e-6)
    assert r["confidence_interval"]["lower"] == pytest.approx(9.600054668442564, abs=2e-6)
    assert r["confidence_interval"]["upper"] == pytest.approx(10.326153544053057, abs=2e-6)


@pytest.mark.parametrize("solver", ["numerical", "numerical-paper", "analytic-perturbative"])
def test_unpulled_one_component_systematic_scale(solver):
    # Equal measurements leave the one component of a fully correlated systematic at zero; its
    # fitted scale is 1/(1 + 2 eps^2).
    text = json.dumps({
        "schema_version": "talvoris_measurement_combination_v0", "poi": "mu",
        "measurements": [{"name": "a", "value": 5.0}, {"name": "b", "value": 5.0}],
        "stat_covariance": [[1, 0], [0, 1]],
        "systematics": [{"name": "s", "magnitudes": [1, 1], "corr": [[1, 1], [1, 1]], "error_on_error": 0.3}],
    })
    r = json.loads(c.measurement_combine_json(text, solver=solver))
    assert r["mu_hat"] == pytest.approx(5.0, abs=1e-6)
    assert r["diagnostics"]["profiled_variance_scales"] == pytest.approx([1 / (1 + 2 * 0.3 ** 2)], rel=1e-6)
    assert r["diagnostics"]["theta_l2_norms"] == pytest.approx([0.0], abs=1e-6)


def test_interval_width_follows_ci_level():
    r = json.loads(c.measurement_combine_json(spec(), ci_level=0.95))
    ci = r["confidence_interval"]
    assert (ci["upper"] - ci["lower"]) / 2 == pytest.approx(1.959963984540054 * ci["sigma"], rel=1e-12)
    assert math.isclose(ci["ci_level"], 0.95)


@pytest.mark.parametrize("k", [1e-6, 1e-9, 3.7e-3, 1e4, 1e7])
@pytest.mark.parametrize("solver, text, mu", [
    # mu_hat of the unit-scale input, as pinned above from make_reference.py.
    ("numerical", three(), 10.103620746686778),
    ("numerical-paper", three(), 10.103620746686778),
    ("analytic-perturbative", three(), 10.103679090624228),
    ("auto", three(), 10.103679090624228),
    ("auto", spec(0.3), 0.8646483220745161),  # falls back to the measurement-basis fit
    ("numerical", spec(0.3), 0.8646483220745161),
    ("auto", spec(), 0.8823529411764707),  # closed form
])
def test_every_solver_gives_the_same_fit_in_any_units(solver, text, mu, k):
    # Branching fractions (1e-9), values near 1e-6 and large yields: mu_hat and the interval
    # scale with the input, chi-square and the dimensionless diagnostics do not change.
    one = json.loads(c.measurement_combine_json(text, solver=solver))
    r = json.loads(c.measurement_combine_json(scaled(text, k), solver=solver))
    assert one["mu_hat"] == pytest.approx(mu, abs=2e-6)
    assert r["mu_hat"] / k == pytest.approx(one["mu_hat"], rel=1e-8)
    for key in ("lower", "upper", "sigma"):
        assert r["confidence_interval"][key] / k == pytest.approx(one["confidence_interval"][key], rel=1e-8), key
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(one["goodness_of_fit"]["chi2"], rel=1e-8)
    d, d1 = r["diagnostics"], one["diagnostics"]
    assert d["profiled_variance_scales"] == pytest.approx(d1["profiled_variance_scales"], rel=1e-7)
    assert d["theta_l2_norms"] == pytest.approx(d1["theta_l2_norms"], rel=1e-6, abs=1e-9)
    if d["bartlett"]["supported"]:
        assert d["bartlett"]["sigma_star"] / k == pytest.approx(d1["bartlett"]["sigma_star"], rel=1e-8)
    assert r["converged"] is True and one["converged"] is True


def one_systematic(stat, eps):
    return json.dumps({
        "schema_version": "talvoris_measurement_combination_v0", "poi": "mu",
        "measurements": [{"name": "a", "value": 5.0}, {"name": "b", "value": 9.6}, {"name": "c", "value": 10.9}],
        "stat_covariance": stat,
        "systematics": [{"name": "s1", "magnitudes": [.3, .2, .4], "corr": [[1, .5, .2], [.5, 1, .3], [.2, .3, 1]],
                         "error_on_error": eps}],
    })


# gvm_components_eliminated of make_reference.py (scipy; the components minimised out through
# (V + v D C D)^-1, which stays finite for a singular V), and numpy generalised least squares.
NO_STAT_FIRST = dict(stat=[[0, 0, 0], [0, .16, 0], [0, 0, .36]], mu=6.633221442897338, lower=6.370644964668989,
                     upper=6.895801067640359, chi2=132.42938703135493, closed_form=6.633121120483845)
NO_STAT = dict(stat=[[0, 0, 0], [0, 0, 0], [0, 0, 0]], mu=9.132258060692033, lower=8.94049145857103,
               upper=9.324024670461224, chi2=327.61946671637673, closed_form=9.132258064516128)


@pytest.mark.parametrize("case", [NO_STAT_FIRST, NO_STAT], ids=["first-without-stat", "no-stat"])
@pytest.mark.parametrize("solver", SOLVERS)
@pytest.mark.parametrize("k", [1.0, 1e-9])
def test_measurement_without_statistical_variance_is_kept(solver, case, k):
    # Without the first measurement the result would be 9.9405; with the whole statistical
    # covariance zero the systematic alone makes the total covariance regular.
    text = scaled(one_systematic(case["stat"], 1e-3), k)
    r = json.loads(c.measurement_combine_json(text, solver=solver))
    ci = r["confidence_interval"]
    # Within 2e-4 sigma: the direction without variance is held at 1e-5 of its total variance.
    assert r["mu_hat"] / k == pytest.approx(case["mu"], abs=5e-5)
    assert ci["lower"] / k == pytest.approx(case["lower"], abs=5e-5)
    assert ci["upper"] / k == pytest.approx(case["upper"], abs=5e-5)
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(case["chi2"], rel=1e-5)
    assert r["mu_hat"] / k == pytest.approx(case["closed_form"], abs=2e-4)
    assert 5.0 < r["mu_hat"] / k < 10.9


@pytest.mark.parametrize("solver", SOLVERS)
def test_fits_without_statistical_variance_tend_to_the_closed_form(solver):
    one_sigma = 0.6826894921370859  # the profile interval's half-width is then sigma itself
    closed = json.loads(c.measurement_combine_json(one_systematic(NO_STAT_FIRST["stat"], 0.0), ci_level=one_sigma))
    assert closed["mu_hat"] == pytest.approx(NO_STAT_FIRST["closed_form"], abs=1e-12)
    # 1e-3 above: 1e-4 from the closed form; at 1e-5 only the 2e-5 of the held direction remain.
    r = json.loads(c.measurement_combine_json(one_systematic(NO_STAT_FIRST["stat"], 1e-5), solver=solver,
                                              ci_level=one_sigma))
    assert r["mu_hat"] == pytest.approx(closed["mu_hat"], abs=3e-5)
    assert r["confidence_interval"]["sigma"] == pytest.approx(closed["confidence_interval"]["sigma"], rel=1e-4)


def wide(n=48, k=3):
    # Over 64 KiB of text: the entry prepares the systematics while it reads them.
    systs = [{"name": f"s{s}", "magnitudes": [0.05 + 0.003 * ((7 * i + s) % 50) for i in range(n)],
              "corr": [[(0.2 + 0.15 * s) ** abs(i - j) for j in range(n)] for i in range(n)], "error_on_error": 0.3}
             for s in range(k)]
    return json.dumps({"schema_version": "talvoris_measurement_combination_v0", "poi": "mu",
                       "measurements": [{"name": f"m{i}", "value": 10 + 0.3 * math.sin(i)} for i in range(n)],
                       "stat_covariance": [[0.04 + 0.001 * (i % 5) if i == j else 0.0 for j in range(n)]
                                           for i in range(n)],
                       "systematics": systs})


@pytest.mark.parametrize("solver", ["numerical", "auto"])
def test_large_input_in_any_units(solver):
    text = wide()
    assert len(scaled(text, 1e-9)) > 1 << 16
    one = json.loads(c.measurement_combine_json(text, solver=solver))
    r = json.loads(c.measurement_combine_json(scaled(text, 1e-9), solver=solver))
    assert r["mu_hat"] / 1e-9 == pytest.approx(one["mu_hat"], rel=1e-8)
    assert r["confidence_interval"]["lower"] / 1e-9 == pytest.approx(one["confidence_interval"]["lower"], rel=1e-8)
    assert r["confidence_interval"]["upper"] / 1e-9 == pytest.approx(one["confidence_interval"]["upper"], rel=1e-8)
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(one["goodness_of_fit"]["chi2"], rel=1e-8)
    assert r["converged"] is True and one["converged"] is True


@pytest.mark.parametrize("solver", ["numerical", "numerical-paper", "auto"])
def test_no_statistical_variance_with_uncertain_systematics(solver):
    # T without statistical covariance, error_on_error 0.3 and 0.2 (outside the analytic radius):
    # gvm_components_eliminated of make_reference.py gives mu 10.084187980912214, interval
    # [9.779485011376087, 10.351650785668454], chi2 8.397304572369572.
    d = json.loads(three())
    d["stat_covariance"] = [[0.0] * 3 for _ in range(3)]
    # Within 4e-4 sigma (0.29): the interval ends of the measurement-basis search come from its
    # looser profile fits.
    r = json.loads(c.measurement_combine_json(json.dumps(d), solver=solver))
    assert r["mu_hat"] == pytest.approx(10.084187980912214, abs=5e-5)
    assert r["confidence_interval"]["lower"] == pytest.approx(9.779485011376087, abs=1e-4)
    assert r["confidence_interval"]["upper"] == pytest.approx(10.351650785668454, abs=1e-4)
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(8.397304572369572, rel=1e-5)


@pytest.mark.parametrize("solver", SOLVERS)
def test_direction_without_any_variance_is_left_to_the_closed_form(solver):
    # No statistical variance and one fully correlated systematic: the total covariance has no
    # variance across the systematic, which the closed form leaves out; numpy generalised least
    # squares with the pseudo-inverse gives 1.3 (= (0.3 * 1.5 + 0.2 * 1.0) / 0.5).
    d = json.loads(spec(0.1))
    d["stat_covariance"] = [[0.0, 0.0], [0.0, 0.0]]
    r = json.loads(c.measurement_combine_json(json.dumps(d), solver=solver))
    assert r["mu_hat"] == pytest.approx(1.3, abs=1e-6)
    ci = r["confidence_interval"]
    assert 1.0 < ci["lower"] < 1.3 < ci["upper"] < 1.6


@pytest.mark.parametrize("solver", SOLVERS)
def test_large_input_with_measurements_without_statistical_variance(solver):
    # wide() with measurements 0 and 5 without statistical variance and the first moved to 8.0,
    # error_on_error 1e-3 (the analytic solver in measurement space): gvm_components_eliminated
    # of make_reference.py gives mu 9.53180969440744, interval [9.486575161360191,
    # 9.577044343742594], chi2 424.7720522923379 (closed form 9.53178866685032).
    d = json.loads(wide())
    d["stat_covariance"][0][0] = d["stat_covariance"][5][5] = 0.0
    d["measurements"][0]["value"] = 8.0
    for s in d["systematics"]:
        s["error_on_error"] = 1e-3
    r = json.loads(c.measurement_combine_json(json.dumps(d), solver=solver))
    # Within 5e-4 sigma (0.045).
    assert r["mu_hat"] == pytest.approx(9.53180969440744, abs=2e-5)
    assert r["confidence_interval"]["lower"] == pytest.approx(9.486575161360191, abs=2e-5)
    assert r["confidence_interval"]["upper"] == pytest.approx(9.577044343742594, abs=2e-5)
    assert r["goodness_of_fit"]["chi2"] == pytest.approx(424.7720522923379, rel=2e-5)
