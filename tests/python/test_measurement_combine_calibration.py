"""Toy calibrations, calibration studies, scenario studies, campaigns and solver parity of
measurement combinations, through the Python entry points."""

import json
import math
import textwrap

import pytest

import talvoris._core as c
from mc_units import scaled

SPEC = {
    "schema_version": "talvoris_measurement_combination_v0",
    "poi": "mu",
    "measurements": [{"name": "a", "value": 10.2}, {"name": "b", "value": 9.6}, {"name": "c", "value": 10.9}],
    "stat_covariance": [[.25, .05, 0], [.05, .16, 0], [0, 0, .36]],
    "systematics": [
        {"name": "s1", "magnitudes": [.3, .2, .4], "corr": [[1, .5, .2], [.5, 1, .3], [.2, .3, 1]],
         "error_on_error": 0.3},
        {"name": "s2", "magnitudes": [.1, .25, .15], "corr": [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
         "error_on_error": 0.2},
    ],
}
T = json.dumps(SPEC)
SCENARIOS = {
    "schema_version": "talvoris_measurement_combination_scenarios_v0",
    "scenarios": [
        {"name": "s1", "error_on_error": [{"systematic": "s1", "value": 0.3}]},
        {"name": "s2", "error_on_error": [{"systematic": "s2", "value": 0.2}]},
        {"name": "both", "error_on_error": [{"systematic": "s1", "value": 0.3}, {"systematic": "s2", "value": 0.2}]},
    ],
}
D = json.dumps(SCENARIOS)
NUM = {"solver": "numerical"}
ONE = json.dumps({"schema_version": "talvoris_measurement_combination_v0", "poi": "mu",
                  "measurements": [{"name": "a", "value": 1.0}], "stat_covariance": [[1.0]],
                  "systematics": [{"name": "s", "magnitudes": [0.5], "corr": [[1.0]], "error_on_error": 0.3}]})


def scenarios(*names):
    known = {"ok": [{"systematic": "s2", "value": 0.2}], "wide": [{"systematic": "s1", "value": 0.8}], "none": []}
    return json.dumps({"schema_version": "talvoris_measurement_combination_scenarios_v0",
                       "scenarios": [{"name": n, "error_on_error": known[n]} for n in names]})


def modified(assignments):
    spec = json.loads(T)
    for s in spec["systematics"]:
        s["error_on_error"] = 0.0
    for a in assignments:
        next(s for s in spec["systematics"] if s["name"] == a["systematic"])["error_on_error"] = a["value"]
    return json.dumps(spec)


def test_calibration_report_layout_and_seed_rule():
    text = c.measurement_combine_calibrate_json(T, n_toys=16, seed=7)
    r = json.loads(text)
    assert list(r) == ["schema_version", "poi", "ci_level", "n_toys", "seed", "stability", "reference", "summary"]
    assert (r["schema_version"], r["n_toys"], r["seed"], r["stability"]) == (
        "talvoris_measurement_combination_calibration_v0", 16, 7, "stable")
    assert r["reference"] == json.loads(c.measurement_combine_json(T))
    assert r["reference"]["diagnostics"]["effective_solver"] == "analytic-perturbative"
    s = r["summary"]
    assert list(s) == ["df", "mean_q", "mean_q_star", "sd_q", "sd_q_star", "sem_q", "sem_q_star",
                       "mean_q_abs_error_to_df", "mean_q_star_abs_error_to_df", "bartlett_improves_mean_q",
                       "mean_sigma", "mean_sigma_star", "mean_sigma_star_to_sigma_ratio",
                       "sigma_star_ge_sigma_fraction", "toy_generation_method"]
    assert s["toy_generation_method"] == "measurement_side_gvm_unbiased_sigma2_star_normalized_spec_original_theta"
    assert s["df"] == 2 and s["sem_q"] == pytest.approx(s["sd_q"] / 4)
    assert s["bartlett_improves_mean_q"] == (s["mean_q_star_abs_error_to_df"] <= s["mean_q_abs_error_to_df"])
    assert not text.endswith("\n")
    methods = {solver: json.loads(c.measurement_combine_calibrate_json(T, n_toys=2, solver=solver))["summary"][
        "toy_generation_method"] for solver in ("numerical", "numerical-paper", "analytic-perturbative")}
    assert methods == {"numerical": "measurement_side_gvm_unbiased_sigma2_star_normalized_spec",
                       "numerical-paper": s["toy_generation_method"],
                       "analytic-perturbative": s["toy_generation_method"]}

    for solver in ("auto", "numerical"):
        one = [json.loads(c.measurement_combine_calibrate_json(T, n_toys=1, seed=s, solver=solver))["summary"]
               for s in (42, 43)]
        assert all(o[k] == 0.0 for o in one for k in ("sd_q", "sd_q_star", "sem_q", "sem_q_star"))
        two = json.loads(c.measurement_combine_calibrate_json(T, n_toys=2, seed=42, solver=solver))["summary"]
        assert two["mean_q"] == pytest.approx((one[0]["mean_q"] + one[1]["mean_q"]) / 2, abs=1e-12)
    top = json.loads(c.measurement_combine_calibrate_json(T, n_toys=1, seed=2**64 - 1))
    assert top["seed"] == 2**64 - 1


def test_toy_statistic_is_measured_against_the_saturated_model():
    # Fixture T refitted on 400 toys drawn at the fitted point with numpy and scipy
    # (tests/data/measurement_combine/calibration_reference.py): mean q 2.09 (sd 2.13, sem 0.11);
    # another numpy draw gave 1.93 (sd 1.88). Different draws: the two means differ by about
    # sqrt(2) sem. With the raw minimum in place of the saturated-model statistic the mean is 19.
    s = json.loads(c.measurement_combine_calibrate_json(T, n_toys=400, seed=42, **NUM))["summary"]
    assert abs(s["mean_q"] - 2.09) < 0.45 and abs(s["mean_q"] - 1.93) < 0.6
    assert abs(s["mean_q"] - 2) < 6 * s["sem_q"]
    assert 1.0 < s["sd_q"] < 3.0
    assert 0 < s["mean_sigma"] < s["mean_sigma_star"]


def test_measurement_basis_and_analytic_toys():
    # Same numpy draws refitted with the analytic profile (calibration_modes_reference.py): mean q
    # 2.093 (sd 2.13, sem 0.106). The measurement-basis fit is the same model as "numerical" and
    # its context the same fitted point, so its toys and their values agree with it closely.
    runs = {solver: json.loads(c.measurement_combine_calibrate_json(T, n_toys=400, seed=42, solver=solver))[
        "summary"] for solver in ("numerical", "numerical-paper", "analytic-perturbative", "auto")}
    for solver in ("numerical-paper", "analytic-perturbative", "auto"):
        s = runs[solver]
        assert abs(s["mean_q"] - 2.093) < 0.45 and abs(s["mean_q"] - 2) < 6 * s["sem_q"], solver
        assert 0 < s["mean_sigma"] < s["mean_sigma_star"]
    for key in ("mean_q", "mean_q_star", "sd_q", "mean_sigma", "mean_sigma_star"):
        assert runs["numerical-paper"][key] == pytest.approx(runs["numerical"][key], rel=1e-5), key
        # Order-eps^2 profile against the exact one: close, not equal.
        assert runs["analytic-perturbative"][key] == pytest.approx(runs["numerical"][key], rel=2e-3), key
    # Every toy of T stays inside the validity radius: "auto" answers as the analytic solver.
    assert runs["auto"] == runs["analytic-perturbative"]


@pytest.mark.parametrize("solver", ["numerical", "numerical-paper", "auto"])
@pytest.mark.parametrize("k", [1e-9, 1e5])
def test_calibration_in_any_units(solver, k):
    # The toys are drawn and refitted in the input's units: the statistic q and the sigma ratio
    # do not change, the interval half-widths scale with the input.
    one = json.loads(c.measurement_combine_calibrate_json(T, n_toys=16, seed=5, solver=solver))["summary"]
    r = json.loads(c.measurement_combine_calibrate_json(scaled(T, k), n_toys=16, seed=5, solver=solver))["summary"]
    for key in ("mean_q", "sd_q", "mean_q_star", "mean_sigma_star_to_sigma_ratio"):
        assert r[key] == pytest.approx(one[key], rel=1e-8), key
    for key in ("mean_sigma", "mean_sigma_star"):
        assert r[key] / k == pytest.approx(one[key], rel=1e-8), key


def test_toys_outside_the_validity_radius():
    # s1 at error_on_error 0.8: the observed values lie inside the radius, some of the 64 toys do not.
    spec = json.loads(T)
    spec["systematics"][0]["error_on_error"] = 0.8
    text = json.dumps(spec)
    with pytest.raises(ValueError) as e:
        c.measurement_combine_calibrate_json(text, n_toys=64, solver="analytic-perturbative")
    assert str(e.value) == "Computation error: analytic perturbative path is outside the Eq. (29)/(60) validity radius"
    r = json.loads(c.measurement_combine_calibrate_json(text, n_toys=64))
    assert r["reference"]["diagnostics"]["effective_solver"] == "analytic-perturbative"
    paper = json.loads(c.measurement_combine_calibrate_json(text, n_toys=64, solver="numerical-paper"))["summary"]
    # The toys that fell back were refitted in the measurement basis; the others analytically.
    assert r["summary"] != paper and r["summary"]["mean_q"] == pytest.approx(paper["mean_q"], rel=0.02)


@pytest.mark.parametrize("call, text", [
    (lambda: c.measurement_combine_calibrate_json(T, n_toys=0), "Validation error: n_toys must be >= 1"),
    (lambda: c.measurement_combine_calibrate_json(T, n_toys=2**40),
     "Validation error: n_toys must be <= 16777216"),
    (lambda: c.measurement_combine_calibrate_json(modified([]), n_toys=4),
     "Validation error: toy calibration requires at least one systematic with error_on_error > 0"),
    (lambda: c.measurement_combine_calibrate_json(ONE, n_toys=2),
     "Computation error: missing q_star in toy calibration output"),
    (lambda: c.measurement_combine_calibrate_json(ONE, n_toys=2, **NUM),
     "Computation error: missing q_star in toy calibration output"),
    (lambda: c.measurement_combine_calibrate_json(ONE, n_toys=2, solver="numerical-paper"),
     "Computation error: missing q_star in toy calibration output"),
    (lambda: c.measurement_combine_calibrate_study_json(T, seeds=[], n_toys=0),
     "Validation error: calibration study requires at least one seed"),
    (lambda: c.measurement_combine_calibrate_study_json(T, seeds=[1], n_toys=2**40),
     "Validation error: n_toys must be <= 16777216"),
    (lambda: c.measurement_combine_calibrate_json("{", n_toys=0), None),
    (lambda: c.measurement_combine_calibrate_json(T, solver="Auto"),
     "Unknown solver 'Auto'. Use 'numerical', 'numerical-paper', 'analytic-perturbative', or 'auto'."),
])
def test_calibration_errors(call, text):
    with pytest.raises(ValueError) as e:
        call()
    if text is None:
        assert str(e.value).startswith("Invalid JSON: ")
    else:
        assert str(e.value) == text


@pytest.mark.parametrize("kwargs", [{"n_toys": -1}, {"seed": 2**64}, {"n_toys": "4"}])
def test_calibration_argument_types(kwargs):
    with pytest.raises((TypeError, OverflowError)):
        c.measurement_combine_calibrate_json(T, **kwargs)


def test_study_shares_one_reference_and_keeps_seed_order():
    r = json.loads(c.measurement_combine_calibrate_study_json(T, n_toys=4, seeds=[5, 3, 5]))
    assert list(r) == ["schema_version", "poi", "ci_level", "n_toys", "seeds", "stability", "reference", "per_seed",
                       "aggregate"]
    assert r["schema_version"] == "talvoris_measurement_combination_calibration_study_v0"
    assert r["seeds"] == [5, 3, 5] and [p["seed"] for p in r["per_seed"]] == [5, 3, 5]
    assert r["per_seed"][0] == r["per_seed"][2]
    runs = [p["summary"] for p in r["per_seed"]]
    for seed, run in zip((5, 3), runs):
        alone = json.loads(c.measurement_combine_calibrate_json(T, n_toys=4, seed=seed))
        assert alone["summary"] == run and alone["reference"] == r["reference"]
    a = r["aggregate"]
    assert a["n_runs"] == 3
    assert a["mean_of_mean_q"] == pytest.approx(sum(s["mean_q"] for s in runs) / 3, rel=1e-15)
    assert a["min_mean_sigma"] == min(s["mean_sigma"] for s in runs)
    assert a["max_sigma_star_ge_sigma_fraction"] == max(s["sigma_star_ge_sigma_fraction"] for s in runs)
    ref = r["reference"]["diagnostics"]["bartlett"]["sigma_scale"]
    assert a["max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference"] == pytest.approx(
        max(abs(s["mean_sigma_star_to_sigma_ratio"] - ref) for s in runs), rel=1e-15)
    assert a["bartlett_improves_mean_q_fraction"] in (0, 1 / 3, 2 / 3, 1)


def test_scenario_study_matches_single_combinations():
    r = json.loads(c.measurement_combine_scenario_study_json(T, D))
    assert list(r) == ["schema_version", "poi", "ci_level", "stability", "baseline", "scenarios", "aggregate"]
    assert (r["schema_version"], r["stability"]) == ("talvoris_measurement_combination_scenario_study_v0",
                                                     "research-grade")
    base = json.loads(c.measurement_combine_json(T))
    assert r["baseline"] == base
    b_sigma = max(base["confidence_interval"]["sigma"], 1e-12)
    b_width = base["confidence_interval"]["upper"] - base["confidence_interval"]["lower"]
    for inp, out in zip(SCENARIOS["scenarios"], r["scenarios"]):
        assert list(out) == ["name", "assignments", "result", "comparison"]
        assert out["name"] == inp["name"] and out["assignments"] == inp["error_on_error"]
        res = json.loads(c.measurement_combine_json(modified(inp["error_on_error"])))
        assert out["result"] == res
        cmp = out["comparison"]
        ci = res["confidence_interval"]
        conds = res["diagnostics"]["perturbative_validity"]["condition_values"]
        assert cmp == {
            "mu_shift_from_baseline": res["mu_hat"] - base["mu_hat"],
            "abs_mu_shift_from_baseline": abs(res["mu_hat"] - base["mu_hat"]),
            "sigma_ratio_to_baseline": ci["sigma"] / b_sigma,
            "interval_width_ratio_to_baseline": (ci["upper"] - ci["lower"]) / max(b_width, 1e-12),
            "chi2_delta_from_baseline": res["goodness_of_fit"]["chi2"] - base["goodness_of_fit"]["chi2"],
            "max_perturbative_condition": max(conds) if conds else None,
            "all_perturbative_within_threshold": all(res["diagnostics"]["perturbative_validity"]["within_threshold"]),
            "supported_systematics": res["diagnostics"]["bartlett"]["supported_systematics"],
        }
    cmps = [s["comparison"] for s in r["scenarios"]]
    names = [s["name"] for s in r["scenarios"]]

    def first_max(key):
        best = max(x[key] for x in cmps)
        return names[[x[key] for x in cmps].index(best)], best

    assert r["aggregate"] == {
        "n_scenarios": 3,
        "all_converged": all(s["result"]["converged"] for s in r["scenarios"]),
        "all_perturbative_within_threshold": all(x["all_perturbative_within_threshold"] for x in cmps),
        "min_sigma_ratio_to_baseline": min(x["sigma_ratio_to_baseline"] for x in cmps),
        "max_sigma_ratio_to_baseline": max(x["sigma_ratio_to_baseline"] for x in cmps),
        "largest_abs_mu_shift_scenario": first_max("abs_mu_shift_from_baseline")[0],
        "largest_abs_mu_shift": first_max("abs_mu_shift_from_baseline")[1],
        "widest_interval_scenario": first_max("interval_width_ratio_to_baseline")[0],
        "widest_interval_ratio_to_baseline": first_max("interval_width_ratio_to_baseline")[1],
        "max_supported_systematics": max(len(x["supported_systematics"]) for x in cmps),
    }


def test_scenario_without_uncertain_sizes_and_ties():
    study = {"schema_version": "talvoris_measurement_combination_scenarios_v0",
             "scenarios": [{"name": " a"}, {"name": "a", "error_on_error": []}]}
    r = json.loads(c.measurement_combine_scenario_study_json(T, json.dumps(study)))
    assert [s["name"] for s in r["scenarios"]] == [" a", "a"]
    cmp = r["scenarios"][0]["comparison"]
    assert cmp["max_perturbative_condition"] is None and cmp["all_perturbative_within_threshold"] is True
    assert r["scenarios"][0]["result"]["optimizer"]["method"] == "closed_form_blue"
    assert r["aggregate"]["largest_abs_mu_shift_scenario"] == " a"
    assert r["aggregate"]["widest_interval_scenario"] == " a"


@pytest.mark.parametrize("study, text", [
    ({"schema_version": "talvoris_measurement_combination_scenario_study_v0", "scenarios": []},
     "Validation error: unsupported scenario study schema_version "
     "'talvoris_measurement_combination_scenario_study_v0'"),
    ({"schema_version": "talvoris_measurement_combination_scenarios_v0", "scenarios": [{"name": "  "}]},
     "Validation error: scenario study contains an empty scenario name"),
    ({"schema_version": "talvoris_measurement_combination_scenarios_v0",
      "scenarios": [{"name": "x", "error_on_error": [["s3", 0.1]]}]},
     "Validation error: scenario 'x' references unknown systematic 's3'"),
    ({"schema_version": "talvoris_measurement_combination_scenarios_v0", "scenarios": [{"nam": "x"}]}, None),
])
def test_scenario_study_input_errors(study, text):
    for call in (lambda: c.measurement_combine_scenario_study_json(T, json.dumps(study)),
                 lambda: c.measurement_combine_calibration_campaign_json(T, json.dumps(study), n_toys=0)):
        with pytest.raises(ValueError) as e:
            call()
        if text is None:
            assert str(e.value).startswith("Invalid scenario-study JSON: missing field `name` at line 1 column")
        else:
            assert str(e.value) == text
    with pytest.raises(ValueError, match="^Invalid measurement-combination JSON: "):
        c.measurement_combine_scenario_study_json("[]", json.dumps(study))


def test_campaign_reuses_the_study_fits_and_calibration_studies():
    text = c.measurement_combine_calibration_campaign_json(T, D, n_toys=4, seeds=[9, 10])
    r = json.loads(text)
    assert list(r) == ["schema_version", "poi", "ci_level", "n_toys", "seeds", "stability", "baseline", "scenarios",
                       "aggregate"]
    assert (r["schema_version"], r["seeds"], r["n_toys"]) == (
        "talvoris_measurement_combination_calibration_campaign_v0", [9, 10], 4)
    study = json.loads(c.measurement_combine_scenario_study_json(T, D))
    assert r["baseline"] == study["baseline"]
    for inp, out, fitted in zip(SCENARIOS["scenarios"], r["scenarios"], study["scenarios"]):
        assert list(out) == ["name", "assignments", "fit", "calibration", "comparison"]
        assert out["fit"] == fitted["result"]
        cal = json.loads(c.measurement_combine_calibrate_study_json(
            modified(inp["error_on_error"]), n_toys=4, seeds=[9, 10]))["aggregate"]
        assert out["calibration"] == cal
        cmp = out["comparison"]
        assert cmp["fit_sigma_ratio_to_baseline"] == fitted["comparison"]["sigma_ratio_to_baseline"]
        assert cmp["calibration_min_sigma_star_ge_sigma_fraction"] == cal["min_sigma_star_ge_sigma_fraction"]
        assert cmp["calibration_max_abs_ratio_delta_from_reference"] == \
            cal["max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference"]
    a = r["aggregate"]
    fractions = [s["comparison"]["calibration_min_sigma_star_ge_sigma_fraction"] for s in r["scenarios"]]
    assert a["all_calibration_sigma_star_ge_sigma_fraction_ge_0_99"] == all(f >= 0.99 for f in fractions)
    assert a["max_calibration_mean_sigma_star_to_sigma_ratio"] == max(
        s["calibration"]["max_mean_sigma_star_to_sigma_ratio"] for s in r["scenarios"])
    assert a["n_scenarios"] == 3


def test_campaign_errors():
    bad = json.dumps({"schema_version": "nope", "scenarios": []})
    with pytest.raises(ValueError, match="^Validation error: calibration campaign requires at least one seed$"):
        c.measurement_combine_calibration_campaign_json(T, bad, seeds=[])
    empty = json.dumps({"schema_version": "talvoris_measurement_combination_scenarios_v0",
                        "scenarios": [{"name": "none"}]})
    with pytest.raises(ValueError, match="^Validation error: toy calibration requires at least one systematic"):
        c.measurement_combine_calibration_campaign_json(T, empty, n_toys=2)
    with pytest.raises(ValueError, match="^Validation error: n_toys must be >= 1$"):
        c.measurement_combine_calibration_campaign_json(T, D, n_toys=0)
    # The first error in scenario order, each scenario's checks before its toys: the toys of
    # "wide" leave the analytic validity radius, "none" fails its checks.
    for order, text in [(["ok", "wide", "none"], "Computation error: analytic perturbative path is outside the "
                         "Eq. (29)/(60) validity radius"),
                        (["ok", "none", "wide"], "Validation error: toy calibration requires at least one systematic "
                         "with error_on_error > 0")]:
        with pytest.raises(ValueError) as e:
            c.measurement_combine_calibration_campaign_json(T, scenarios(*order), n_toys=32, seeds=[3, 4],
                                                            solver="analytic-perturbative")
        assert str(e.value) == text
    with pytest.raises(TypeError):
        c.measurement_combine_calibration_campaign_json(T, D, seeds="42")


def test_scenario_parity_fresh_equals_stored_reports():
    fresh = c.measurement_combine_solver_parity_scenario_study_json(T, D)
    stored = c.measurement_combine_solver_parity_scenario_study_reports_json(
        c.measurement_combine_scenario_study_json(T, D, solver="numerical-paper"),
        c.measurement_combine_scenario_study_json(T, D, solver="analytic-perturbative"))
    assert fresh == stored
    r = json.loads(fresh)
    assert list(r) == ["schema_version", "poi", "ci_level", "lhs_solver", "rhs_solver", "stability", "baseline",
                       "scenarios", "aggregate"]
    assert r["schema_version"] == "talvoris_measurement_combination_scenario_study_solver_parity_v0"
    assert (r["lhs_solver"], r["rhs_solver"]) == ("numerical-paper", "analytic-perturbative")
    # The order-eps^2 profile moves mu by a few 1e-5 on T.
    assert 0 < r["aggregate"]["max_mu_abs_diff"] < 1e-3

    # "numerical" and "numerical-paper" fit one model in two parameterisations.
    a = json.loads(c.measurement_combine_solver_parity_scenario_study_json(T, D, lhs_solver="numerical",
                                                                            rhs_solver="numerical-paper"))["aggregate"]
    assert a["max_mu_abs_diff"] < 1e-5 and a["max_sigma_rel_diff"] < 1e-5 and a["max_q_star_abs_diff"] < 1e-5

    study = c.measurement_combine_scenario_study_json(T, D)
    r = json.loads(c.measurement_combine_solver_parity_scenario_study_reports_json(study, study))
    assert r["aggregate"]["max_mu_abs_diff"] == 0 and r["aggregate"]["max_mu_abs_diff_scenario"] == "baseline"
    assert r["aggregate"]["max_q_star_abs_diff_scenario"] == "baseline"
    assert all(e["same_supported_systematics"] for e in r["scenarios"])
    labelled = json.loads(c.measurement_combine_solver_parity_scenario_study_reports_json(
        study, study, lhs_solver="left", rhs_solver="RIGHT"))
    assert (labelled["lhs_solver"], labelled["rhs_solver"]) == ("left", "RIGHT")


def test_scenario_parity_of_stored_reports_checks():
    study = json.loads(c.measurement_combine_scenario_study_json(T, D))
    other = dict(study, poi="x")
    with pytest.raises(ValueError) as e:
        c.measurement_combine_solver_parity_scenario_study_reports_json(json.dumps(study), json.dumps(other))
    assert str(e.value) == "Computation error: scenario solver parity requires matching POIs: lhs='mu' rhs='x'"
    other = json.loads(json.dumps(study))
    other["scenarios"][1]["result"]["confidence_interval"]["sigma"] = 0.4
    study["scenarios"][1]["result"]["confidence_interval"]["sigma"] = 0.5
    for lhs, rhs in ((study, other), (other, study)):
        r = json.loads(c.measurement_combine_solver_parity_scenario_study_reports_json(json.dumps(lhs),
                                                                                        json.dumps(rhs)))
        assert r["scenarios"][1]["sigma_rel_diff"] == pytest.approx(0.2, rel=1e-12)
        assert r["aggregate"]["max_sigma_rel_diff_scenario"] == "s2"
    no_agg = dict(study)
    del no_agg["aggregate"]
    with pytest.raises(ValueError, match="^Invalid lhs scenario-study JSON: missing field `aggregate` at line"):
        c.measurement_combine_solver_parity_scenario_study_reports_json(json.dumps(no_agg), "{")
    with pytest.raises(ValueError, match="^Invalid rhs scenario-study JSON: "):
        c.measurement_combine_solver_parity_scenario_study_reports_json(json.dumps(study), "{")


def test_campaign_parity_fresh_equals_stored_and_checks_seeds():
    kw = {"n_toys": 2, "seeds": [42, 43]}
    fresh = c.measurement_combine_solver_parity_calibration_campaign_json(T, D, **kw)
    assert fresh == c.measurement_combine_solver_parity_calibration_campaign_reports_json(
        c.measurement_combine_calibration_campaign_json(T, D, solver="numerical-paper", **kw),
        c.measurement_combine_calibration_campaign_json(T, D, solver="analytic-perturbative", **kw))
    camp = c.measurement_combine_calibration_campaign_json(T, D, **kw)
    r = json.loads(c.measurement_combine_solver_parity_calibration_campaign_reports_json(camp, camp))
    assert list(r) == ["schema_version", "poi", "ci_level", "n_toys", "seeds", "lhs_solver", "rhs_solver",
                       "stability", "baseline", "scenarios", "aggregate"]
    assert r["aggregate"]["max_calibration_ratio_center_abs_diff_scenario"] == ""
    assert r["aggregate"]["max_fit_mu_abs_diff_scenario"] == "baseline"
    assert list(r["scenarios"][0]) == [
        "name", "assignments", "lhs_fit_optimizer_method", "rhs_fit_optimizer_method", "fit_mu_abs_diff",
        "fit_sigma_abs_diff", "fit_sigma_rel_diff", "fit_q_star_abs_diff",
        "mean_sigma_star_to_sigma_ratio_center_abs_diff", "sigma_star_ge_sigma_fraction_abs_diff",
        "bartlett_improves_mean_q_fraction_abs_diff", "lhs_toy_generation_method", "rhs_toy_generation_method"]

    # The two parameterisations of one model draw the same toys from the same fitted point.
    r = json.loads(c.measurement_combine_solver_parity_calibration_campaign_json(
        T, D, lhs_solver="numerical", rhs_solver="numerical-paper", n_toys=16, seeds=[42, 43]))
    a = r["aggregate"]
    assert max(a["max_fit_mu_abs_diff"], a["max_fit_sigma_rel_diff"], a["max_calibration_ratio_center_abs_diff"]) < 1e-5
    assert {(e["lhs_toy_generation_method"], e["rhs_toy_generation_method"]) for e in r["scenarios"]} == {
        ("measurement_side_gvm_unbiased_sigma2_star_normalized_spec",
         "measurement_side_gvm_unbiased_sigma2_star_normalized_spec_original_theta")}
    rev = json.loads(camp)
    rev["seeds"] = [43, 42]
    with pytest.raises(ValueError) as e:
        c.measurement_combine_solver_parity_calibration_campaign_reports_json(camp, json.dumps(rev))
    assert str(e.value) == "Computation error: campaign solver parity requires matching seeds"
    with pytest.raises(ValueError, match="^Validation error: calibration campaign requires at least one seed$"):
        c.measurement_combine_solver_parity_calibration_campaign_json(T, D, seeds=[])
    with pytest.raises(ValueError, match="^Unknown solver 'x'"):
        c.measurement_combine_solver_parity_calibration_campaign_json(T, D, lhs_solver="x", rhs_solver="y")


THREADS_SCRIPT = textwrap.dedent("""
    import json, sys
    import talvoris._core as c
    assert c.set_threads(int(sys.argv[1]))
    T, D, T2 = sys.argv[2], sys.argv[3], sys.argv[4]
    out = [c.measurement_combine_calibrate_json(T, n_toys=24, seed=3, solver=s)
           for s in ("numerical", "numerical-paper", "analytic-perturbative", "auto")]
    out += [
        c.measurement_combine_calibrate_json(T2, n_toys=64, seed=3),
        c.measurement_combine_calibrate_study_json(T, n_toys=6, seeds=[1, 2, 1]),
        c.measurement_combine_scenario_study_json(T, D),
        c.measurement_combine_calibration_campaign_json(T, D, n_toys=4, seeds=[5, 6]),
        c.measurement_combine_calibration_campaign_json(T, D, n_toys=4, seeds=[5, 6], solver="numerical"),
        c.measurement_combine_calibration_campaign_json(T, sys.argv[5], n_toys=16, seeds=[5, 6, 5]),
    ]
    sys.stdout.write(json.dumps(out))
""")


def test_reports_do_not_depend_on_the_thread_count(run_fresh):
    # T2 and the campaign with scenario "wide": "auto" with toys on both sides of the validity radius.
    spec = json.loads(T)
    spec["systematics"][0]["error_on_error"] = 0.8
    texts = [run_fresh(THREADS_SCRIPT, n, T, D, json.dumps(spec), scenarios("ok", "wide")) for n in (1, 16)]
    assert texts[0] == texts[1]
    assert all(math.isfinite(json.loads(t)["summary"]["mean_q"]) for t in json.loads(texts[0])[:1])
