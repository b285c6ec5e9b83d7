"""Bayesian trial designs from Python: the twelve text functions, their numbers against conjugate
calculations, exact enumeration and group-sequential theory, their messages and the Markdown."""

import copy
import json
import math

import numpy as np
import pytest
from scipy import stats

import talvoris._core as c

BB = {
    "schema_version": "talvoris_beta_binomial_design_v0", "design_id": "bb-trial",
    "control_prior": {"alpha": 1.0, "beta": 1.0}, "treatment_prior": {"alpha": 1.0, "beta": 1.0},
    "looks": [{"id": "L1", "n_control": 20, "n_treatment": 20}, {"id": "L2", "n_control": 40, "n_treatment": 40},
              {"id": "L3", "n_control": 60, "n_treatment": 60}],
    "decision_rules": {"success": {"posterior_probability_threshold": 0.975, "treatment_effect_margin": 0.0},
                       "futility": {"posterior_probability_threshold": 0.2, "treatment_effect_margin": 0.0}},
    "analysis": {"credible_interval_level": 0.95},
    "simulation": {"n_replicates": 20000, "seed": 7, "scenarios": [
        {"id": "null", "p_control": 0.3, "p_treatment": 0.3}, {"id": "alt", "p_control": 0.3, "p_treatment": 0.5}]},
}
NN = {
    "schema_version": "talvoris_normal_normal_design_v0", "design_id": "nn-trial",
    "control_prior": {"mean": 0.0, "sd": 10.0}, "treatment_prior": {"mean": 0.0, "sd": 10.0},
    "likelihood": {"known_sd_control": 1.0, "known_sd_treatment": 1.0},
    "looks": [{"id": "L1", "n_control": 25, "n_treatment": 25}, {"id": "L2", "n_control": 50, "n_treatment": 50},
              {"id": "L3", "n_control": 100, "n_treatment": 100}],
    "decision_rules": {"success": {"posterior_probability_threshold": 0.99, "treatment_effect_margin": 0.0},
                       "futility": {"posterior_probability_threshold": 0.1, "treatment_effect_margin": 0.0}},
    "analysis": {"credible_interval_level": 0.9},
    "simulation": {"n_replicates": 20000, "seed": 7, "scenarios": [
        {"id": "null", "mean_control": 0.0, "mean_treatment": 0.0},
        {"id": "alt", "mean_control": 0.0, "mean_treatment": 0.4}]},
}
BB_CAMPAIGN = {"schema_version": "talvoris_beta_binomial_prior_sensitivity_campaign_v0", "variants": [
    {"id": "same", "control_prior": {"alpha": 1.0, "beta": 1.0}, "treatment_prior": {"alpha": 1.0, "beta": 1.0}},
    {"id": "sceptical", "control_prior": {"alpha": 3.0, "beta": 7.0}, "treatment_prior": {"alpha": 3.0, "beta": 7.0}},
    {"id": "optimistic", "control_prior": {"alpha": 3.0, "beta": 7.0},
     "treatment_prior": {"alpha": 5.0, "beta": 5.0}}]}
NN_CAMPAIGN = {"schema_version": "talvoris_normal_normal_prior_sensitivity_campaign_v0", "variants": [
    {"id": "same", "control_prior": {"mean": 0.0, "sd": 10.0}, "treatment_prior": {"mean": 0.0, "sd": 10.0}},
    {"id": "tight", "control_prior": {"mean": 0.0, "sd": 0.1}, "treatment_prior": {"mean": 0.0, "sd": 0.1}}]}
BB_L1 = {"look_id": "L1", "control_successes": 6, "treatment_successes": 11}
NN_L1 = {"look_id": "L1", "control_sample_mean": 0.05, "treatment_sample_mean": 0.3}

FUNCTIONS = {
    "beta_binomial_design_analyze_json": ("spec_json", "observed_json"),
    "beta_binomial_design_operating_characteristics_json": ("spec_json",),
    "beta_binomial_design_posterior_predictive_json": ("spec_json", "observed_json"),
    "beta_binomial_design_prior_sensitivity_json": ("spec_json", "observed_json", "campaign_json"),
    "beta_binomial_design_report_json": ("spec_json", "observed_json", "campaign_json"),
    "beta_binomial_design_report_markdown": ("report_json",),
}
FUNCTIONS.update({k.replace("beta_binomial", "normal_normal"): v for k, v in FUNCTIONS.items()})


def dumps(doc):
    return json.dumps(doc)


def within_se(got, expected, n, k=4.0):
    """|got - expected| within k Monte-Carlo standard errors of a proportion."""
    se = math.sqrt(max(expected * (1.0 - expected), 1e-12) / n)
    return abs(got - expected) <= k * se


def grid_probability(ac, bc, at, bt, margin):
    """The 4096-point midpoint rule over the treatment quantiles, transcribed to scipy."""
    u = (np.arange(4096) + 0.5) / 4096.0
    d = stats.beta.ppf(u, at, bt) - margin
    terms = np.where(d <= 0, 0.0, np.where(d >= 1, 1.0, stats.beta.cdf(np.clip(d, 0, 1), ac, bc)))
    return min(max(float(np.sum(terms)) * 2.0 ** -12, 0.0), 1.0)


@pytest.fixture(scope="module")
def bb_report():
    return c.beta_binomial_design_report_json(dumps(BB), dumps(BB_L1), dumps(BB_CAMPAIGN))


@pytest.fixture(scope="module")
def nn_report():
    return c.normal_normal_design_report_json(dumps(NN), dumps(NN_L1), dumps(NN_CAMPAIGN))


# ---- analysis at a look ---------------------------------------------------------------------


def test_beta_binomial_analysis_numbers():
    text = c.beta_binomial_design_analyze_json(
        dumps(BB), dumps({"look_id": "L2", "control_successes": 14, "treatment_successes": 22}))
    r = json.loads(text)
    post = r["posterior"]
    assert (post["control"]["alpha"], post["control"]["beta"]) == (15.0, 27.0)
    assert (post["treatment"]["alpha"], post["treatment"]["beta"]) == (23.0, 19.0)
    for arm, (a, b) in (("control", (15, 27)), ("treatment", (23, 19))):
        lo, hi = stats.beta.ppf([0.025, 0.975], a, b)
        assert post[arm]["ci_lower"] == pytest.approx(lo, abs=1e-12)
        assert post[arm]["ci_upper"] == pytest.approx(hi, abs=1e-12)
    assert post["effect_difference"]["posterior_mean"] == pytest.approx(0.19047619047619052, abs=1e-15)
    p = post["effect_difference"]["posterior_probability_gt_margin"]
    assert p == pytest.approx(grid_probability(15, 27, 23, 19, 0.0), abs=1e-10)
    assert p == pytest.approx(0.9624075735855108, abs=1e-10)
    # scipy.integrate.quad of beta.pdf(t, 23, 19) * beta.cdf(t, 15, 27) over (0, 1).
    assert p == pytest.approx(0.9624048123741358, abs=5e-6)
    assert r["decision"]["recommended_action"] == "continue"
    assert r["decision"]["posterior_probability_gt_margin"] == p
    # Pretty text: two spaces per level, counts as integers, floats with a fraction.
    assert text.startswith('{\n  "schema_version": "talvoris_beta_binomial_design_analysis_v0",\n'
                           '  "stability": "research-grade",\n')
    assert '    "n_control": 40,\n' in text and '      "alpha": 15.0,\n' in text
    assert not text.endswith("\n")
    keys = [k for k, _ in json.loads(text, object_pairs_hook=list)]
    assert keys == ["schema_version", "stability", "design_id", "look", "observed", "posterior", "decision"]


def test_normal_normal_analysis_numbers():
    r = json.loads(c.normal_normal_design_analyze_json(
        dumps(NN), dumps({"look_id": "L2", "control_sample_mean": 0.1, "treatment_sample_mean": 0.45})))
    post = r["posterior"]
    v = 1.0 / (1.0 / 100.0 + 50.0)
    mc, mt = v * 0.1 * 50.0, v * 0.45 * 50.0
    sd_d = math.sqrt(2.0 * v)
    assert post["control"]["posterior_mean"] == pytest.approx(0.09998000399920018, abs=1e-15)
    assert post["control"]["posterior_sd"] == pytest.approx(0.14140721622265262, abs=1e-15)
    lo, hi = stats.norm.ppf([0.05, 0.95], mc, math.sqrt(v))
    assert (post["control"]["ci_lower"], post["control"]["ci_upper"]) == (pytest.approx(lo, abs=1e-12),
                                                                        pytest.approx(hi, abs=1e-12))
    eff = post["effect_difference"]
    assert eff["posterior_mean"] == pytest.approx(mt - mc, abs=1e-15)
    assert eff["posterior_sd"] == pytest.approx(0.1999800029995001, abs=1e-15)
    lo, hi = stats.norm.ppf([0.05, 0.95], mt - mc, sd_d)
    assert eff["ci_lower"] == pytest.approx(lo, abs=1e-12) and eff["ci_upper"] == pytest.approx(hi, abs=1e-12)
    assert eff["posterior_probability_gt_margin"] == pytest.approx(stats.norm.sf(0.0, mt - mc, sd_d), abs=1e-12)
    assert eff["posterior_probability_gt_margin"] == pytest.approx(0.9599257445583625, abs=1e-12)


@pytest.mark.parametrize("observed, action, p", [
    ({"look_id": "L1", "control_successes": 0, "treatment_successes": 0}, "continue", None),
    ({"look_id": "L1", "control_successes": 20, "treatment_successes": 20}, "continue", None),
    ({"look_id": "L1", "control_successes": 2, "treatment_successes": 15}, "stop_for_success", None),
    ({"look_id": "L1", "control_successes": 15, "treatment_successes": 2}, "stop_for_futility", None),
])
def test_beta_binomial_edge_counts(observed, action, p):
    r = json.loads(c.beta_binomial_design_analyze_json(dumps(BB), dumps(observed)))
    assert r["decision"]["recommended_action"] == action
    assert r["observed"] == observed


@pytest.mark.parametrize("margin, p, action", [(-1.0, 1.0, "stop_for_success"), (1.0, 0.0, "stop_for_futility")])
def test_margins_beyond_one_skip_the_grid(margin, p, action):
    spec = copy.deepcopy(BB)
    for rule in spec["decision_rules"].values():
        rule["treatment_effect_margin"] = margin
    r = json.loads(c.beta_binomial_design_analyze_json(dumps(spec), dumps(BB_L1)))
    assert r["decision"]["posterior_probability_gt_margin"] == p
    assert r["decision"]["recommended_action"] == action


def test_observed_array_form_gives_the_same_text():
    obj = c.beta_binomial_design_analyze_json(dumps(BB), dumps(BB_L1))
    assert c.beta_binomial_design_analyze_json(dumps(BB), '["L1", 6, 11]') == obj


# ---- operating characteristics ----------------------------------------------------------------

# Exact enumeration over the cumulative counts (scipy.stats.binom increments, the grid decision of
# every state; no state within 5e-4 of a threshold).
BB_EXACT = {
    "null": {"success": 0.0510089, "futility": 0.3281007, "none": 0.6208904, "n": 98.57578,
             "look_success": [0.0226087, 0.0165768, 0.0118234]},
    "alt": {"success": 0.6664200, "futility": 0.0191971, "none": 0.3143828, "n": 90.12679},
}
# R rpact getGroupSequentialProbabilities on the design's boundaries mapped to the z scale
# (balanced arms, equal priors: success iff Z_k >= c_k).
NN_EXACT = {
    "null": {"success": 0.0240717, "futility": 0.1974106, "n": 177.52124},
    "alt": {"success": 0.7234809, "futility": 0.0038306, "n": 149.90285,
            "look_success": [0.1807266, 0.2243072, 0.3184472]},
}


def check_oc_invariants(oc, n_rep, first, last):
    for s in oc["scenarios"]:
        rates = [s["success_rate"], s["futility_rate"], s["no_decision_rate"]]
        assert sum(rates) == pytest.approx(1.0, abs=1e-12)
        looks = s["look_summaries"]
        assert sum(l["success_probability"] for l in looks) == pytest.approx(s["success_rate"], abs=1e-12)
        assert sum(l["stop_probability"] for l in looks) == pytest.approx(1 - s["no_decision_rate"], abs=1e-12)
        for x in rates + [v for l in looks for k, v in l.items() if k != "look_id"]:
            assert abs(x * n_rep - round(x * n_rep)) < 1e-6
        assert first <= s["expected_total_sample_size"] <= last


def test_beta_binomial_operating_characteristics_against_exact_enumeration():
    text = c.beta_binomial_design_operating_characteristics_json(dumps(BB))
    oc = json.loads(text)
    r = 20000
    assert (oc["n_replicates"], oc["seed"], oc["design_id"]) == (r, 7, "bb-trial")
    check_oc_invariants(oc, r, 40.0, 120.0)
    for s in oc["scenarios"]:
        ref = BB_EXACT[s["scenario_id"]]
        assert within_se(s["success_rate"], ref["success"], r)
        assert within_se(s["futility_rate"], ref["futility"], r)
        assert within_se(s["no_decision_rate"], ref["none"], r)
        assert abs(s["expected_total_sample_size"] - ref["n"]) < 4 * 40.0 / math.sqrt(r)
        for got, want in zip([l["success_probability"] for l in s["look_summaries"]], ref.get("look_success", [])):
            assert within_se(got, want, r)
    assert c.beta_binomial_design_operating_characteristics_json(dumps(BB)) == text


def test_normal_normal_operating_characteristics_against_group_sequential_theory():
    spec = copy.deepcopy(NN)
    oc = json.loads(c.normal_normal_design_operating_characteristics_json(dumps(spec)))
    r = 20000
    check_oc_invariants(oc, r, 50.0, 200.0)
    for s in oc["scenarios"]:
        ref = NN_EXACT[s["scenario_id"]]
        assert within_se(s["success_rate"], ref["success"], r)
        assert within_se(s["futility_rate"], ref["futility"], r)
        assert abs(s["expected_total_sample_size"] - ref["n"]) < 4 * 75.0 / math.sqrt(r)
        for got, want in zip([l["success_probability"] for l in s["look_summaries"]], ref.get("look_success", [])):
            assert within_se(got, want, r)
    # A very large effect stops every replicate for success at the first look.
    spec["simulation"]["scenarios"] = [{"id": "huge", "mean_control": 0.0, "mean_treatment": 50.0}]
    s = json.loads(c.normal_normal_design_operating_characteristics_json(dumps(spec)))["scenarios"][0]
    assert s["success_rate"] == 1.0 and s["look_summaries"][0]["stop_probability"] == 1.0


def test_operating_characteristics_need_a_simulation_block():
    spec = copy.deepcopy(BB)
    del spec["simulation"]
    with pytest.raises(ValueError, match="^Validation error: simulation block is required for beta-binomial "
                                         "operating characteristics$"):
        c.beta_binomial_design_operating_characteristics_json(dumps(spec))


# ---- forecast ---------------------------------------------------------------------------------


def test_beta_binomial_forecast_against_exact_enumeration():
    f = json.loads(c.beta_binomial_design_posterior_predictive_json(dumps(BB), dumps(BB_L1)))
    assert f["current_analysis"]["decision"]["posterior_probability_gt_margin"] == pytest.approx(0.9410159, abs=1e-7)
    assert f["current_analysis"]["decision"]["recommended_action"] == "continue"
    # Exact sequential enumeration with scipy.stats.betabinom increments from Beta(7, 15) and
    # Beta(12, 10).
    r = 20000
    assert within_se(f["eventual_success_probability"], 0.7392162, r)
    assert within_se(f["future_look_summaries"][0]["conditional_success_probability"], 0.6073906, r)
    assert within_se(f["future_look_summaries"][1]["conditional_success_probability"], 0.1318257, r)
    assert within_se(f["eventual_futility_probability"], 0.0056360, r)
    assert within_se(f["eventual_no_decision_probability"], 0.2551478, r)
    assert abs(f["expected_total_sample_size"] - 95.66488) < 4 * 35.0 / math.sqrt(r)
    assert f["current_total_sample_size"] == 40.0
    assert f["expected_remaining_sample_size"] == f["expected_total_sample_size"] - 40.0
    assert [s["look_id"] for s in f["future_look_summaries"]] == ["L2", "L3"]


def test_forecast_at_the_last_look_is_immediate():
    f = json.loads(c.beta_binomial_design_posterior_predictive_json(
        dumps(BB), dumps({"look_id": "L3", "control_successes": 20, "treatment_successes": 25})))
    assert f["current_analysis"]["decision"]["recommended_action"] == "continue"
    assert f["future_look_summaries"] == []
    assert (f["eventual_no_decision_probability"], f["eventual_success_probability"]) == (1.0, 0.0)
    assert f["expected_total_sample_size"] == f["current_total_sample_size"] == 120.0
    assert (f["n_replicates"], f["seed"]) == (20000, 7)


def test_normal_normal_forecast_invariants():
    f = json.loads(c.normal_normal_design_posterior_predictive_json(dumps(NN), dumps(NN_L1)))
    stops = sum(s["conditional_stop_probability"] for s in f["future_look_summaries"])
    assert stops + f["eventual_no_decision_probability"] == pytest.approx(1.0, abs=1e-12)
    assert f["expected_total_sample_size"] >= f["current_total_sample_size"] == 50.0
    assert c.normal_normal_design_posterior_predictive_json(dumps(NN), dumps(NN_L1)) == json.dumps(f, indent=2)


# ---- prior sensitivity and report -----------------------------------------------------------


def test_prior_sensitivity_baseline_and_equal_variant():
    rep = json.loads(c.beta_binomial_design_prior_sensitivity_json(dumps(BB), dumps(BB_L1), dumps(BB_CAMPAIGN)))
    ids = [v["variant_id"] for v in rep["variants"]]
    assert ids == ["baseline", "same", "sceptical", "optimistic"]
    base, same = rep["variants"][0], rep["variants"][1]
    assert base["is_baseline"] and not same["is_baseline"]
    deltas = ("posterior_probability_delta_vs_baseline", "eventual_success_probability_delta_vs_baseline",
              "expected_total_sample_size_delta_vs_baseline")
    for v in (base, same):
        assert all(v[d] == 0.0 for d in deltas)
    assert {k: v for k, v in same.items() if k not in ("variant_id", "is_baseline")} == \
           {k: v for k, v in base.items() if k not in ("variant_id", "is_baseline")}
    scep = rep["variants"][2]
    assert scep["posterior_probability_delta_vs_baseline"] == pytest.approx(
        scep["posterior_probability_gt_margin"] - base["posterior_probability_gt_margin"], abs=0)


@pytest.mark.parametrize("edit, message", [
    (lambda cp: cp["variants"].__setitem__(0, dict(cp["variants"][0], id="baseline")),
     "prior sensitivity variant id 'baseline' is reserved"),
    (lambda cp: cp["variants"].__setitem__(0, dict(cp["variants"][0], id="   ")),
     "prior sensitivity variant id must be non-empty"),
    (lambda cp: cp["variants"].__setitem__(1, dict(cp["variants"][1], id="same")),
     "duplicate prior sensitivity variant id 'same'"),
    (lambda cp: cp["variants"][0]["control_prior"].__setitem__("alpha", 0),
     "variant.control_prior.alpha must be finite and > 0"),
    (lambda cp: cp.update(schema_version="x", variants=[]),
     "schema_version must be 'talvoris_beta_binomial_prior_sensitivity_campaign_v0', got 'x'"),
])
def test_campaign_validation(edit, message):
    cp = copy.deepcopy(BB_CAMPAIGN)
    edit(cp)
    with pytest.raises(ValueError) as e:
        c.beta_binomial_design_prior_sensitivity_json(dumps(BB), dumps(BB_L1), dumps(cp))
    assert str(e.value) == "Validation error: " + message


@pytest.mark.parametrize("family", ["beta_binomial", "normal_normal"])
def test_report_equals_the_separate_calls(family, bb_report, nn_report):
    spec, obs, camp = (BB, BB_L1, BB_CAMPAIGN) if family == "beta_binomial" else (NN, NN_L1, NN_CAMPAIGN)
    text = bb_report if family == "beta_binomial" else nn_report
    r = json.loads(text, object_pairs_hook=dict)
    assert list(r) == ["schema_version", "stability", "design_family", "design_spec", "current_analysis",
                       "operating_characteristics", "posterior_predictive", "prior_sensitivity", "provenance"]
    assert r["design_family"] == family
    assert r["design_spec"] == spec
    call = lambda name, *docs: json.loads(getattr(c, f"{family}_design_{name}")(*map(dumps, docs)))  # noqa: E731
    assert r["operating_characteristics"] == call("operating_characteristics_json", spec)
    assert r["posterior_predictive"] == call("posterior_predictive_json", spec, obs)
    assert r["prior_sensitivity"] == call("prior_sensitivity_json", spec, obs, camp)
    assert r["current_analysis"] == r["posterior_predictive"]["current_analysis"]
    prov = r["provenance"]
    assert prov["software_name"] == "talvoris" and prov["software_version"] == c.__version__
    assert (prov["simulation_seed"], prov["n_replicates"]) == (7, 20000)
    assert prov["design_schema_version"] == f"talvoris_{family}_design_v0"
    assert text.startswith('{\n  "schema_version"') and text.endswith("\n}")


def test_report_refuses_a_spec_without_simulation():
    spec = copy.deepcopy(BB)
    spec["simulation"] = None
    with pytest.raises(ValueError, match="^Validation error: simulation block is required for beta-binomial "
                                         "posterior predictive forecast$"):
        c.beta_binomial_design_report_json(dumps(spec), dumps(BB_L1), dumps(BB_CAMPAIGN))


# ---- Markdown -------------------------------------------------------------------------------


def as_arrays(value):
    """The array form of every record (field values in key order)."""
    if isinstance(value, dict):
        return [as_arrays(v) for v in value.values()]
    if isinstance(value, list):
        return [as_arrays(v) for v in value]
    return value


def shuffled(value):
    if isinstance(value, dict):
        return {k: shuffled(value[k]) for k in reversed(list(value))}
    if isinstance(value, list):
        return [shuffled(v) for v in value]
    return value


def test_markdown_layout(bb_report):
    md = c.beta_binomial_design_report_markdown(bb_report)
    assert md.startswith("# Bayesian Trial Design Report\n\n- Family: beta_binomial\n- Design ID: bb-trial\n")
    assert "\n| Control | Beta(1.000, 1.000) | 0.500 |\n" in md
    assert "- Simulation: 20000 replicates, seed 7\n" in md
    lines = md.split("\n")
    assert lines[-1] == "" and lines[-2].startswith("| optimistic | no | ")
    base = next(line for line in lines if line.startswith("| baseline |"))
    cells = [x.strip() for x in base.strip("|").split("|")]
    assert cells[1] == "yes" and cells[4] == cells[6] == cells[8] == "+0.000"
    assert "| Scenario | Success | Futility | No decision | Expected total N |\n| --- | ---: | ---: | ---: | ---: |\n" \
           "| null | " in md
    nn = c.normal_normal_design_report_markdown(c.normal_normal_design_report_json(dumps(NN), dumps(NN_L1),
                                                                                   dumps(NN_CAMPAIGN)))
    assert "\n### Likelihood\n\n| Control known sd | Treatment known sd | Credible interval level |\n" in nn
    assert "\n| Control | Normal(mean=0.000, sd=10.000) |\n" in nn
    assert "- Observed means: control = 0.050, treatment = 0.300\n" in nn


def test_markdown_at_the_last_look():
    report = c.beta_binomial_design_report_json(
        dumps(BB), dumps({"look_id": "L3", "control_successes": 20, "treatment_successes": 25}), dumps(BB_CAMPAIGN))
    assert "### Future Looks\n\n_No future looks remain._\n\n## Prior Sensitivity\n" in \
           c.beta_binomial_design_report_markdown(report)


def test_markdown_reads_any_layout_of_the_same_report(bb_report):
    md = c.beta_binomial_design_report_markdown(bb_report)
    doc = json.loads(bb_report)
    with_extra = copy.deepcopy(doc)
    with_extra["current_analysis"]["posterior"]["note"] = {"deep": [[[{"x": [1, 2, {}]}]]] * 3}
    with_extra["posterior_predictive"]["x"] = [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]
    for text in (json.dumps(shuffled(doc)), json.dumps(doc, separators=(",", ":")), json.dumps(as_arrays(doc)),
                 "\n\t " + json.dumps(doc, indent=7) + " \r\n", json.dumps(with_extra)):
        assert c.beta_binomial_design_report_markdown(text) == md
    # An ignored member may nest far deeper than any counted level.
    deep = copy.deepcopy(doc)
    deep["operating_characteristics"]["pad"] = 0
    text = json.dumps(deep).replace('"pad": 0', '"pad": ' + "[" * 200000 + "]" * 200000)
    assert c.beta_binomial_design_report_markdown(text) == md


@pytest.mark.parametrize("edit, message", [
    (lambda d: d["provenance"].update(x=1), "unknown field `x`, expected one of `software_name`, `software_version`,"),
    (lambda d: d.update(schema_version=None), "invalid type: null, expected a string"),
    (lambda d: d["posterior_predictive"].update(expected_total_sample_size=None), "invalid type: null, expected f64"),
    (lambda d: d["design_spec"].update(simulation=None), None),
    (lambda d: d["current_analysis"]["decision"].update(recommended_action="stop"), "unknown variant `stop`"),
])
def test_markdown_reading_policy(bb_report, edit, message):
    doc = json.loads(bb_report)
    edit(doc)
    if message is None:
        c.beta_binomial_design_report_markdown(json.dumps(doc))
        return
    with pytest.raises(ValueError) as e:
        c.beta_binomial_design_report_markdown(json.dumps(doc))
    assert str(e.value).startswith("Invalid JSON: " + message)


def test_markdown_messages(bb_report, nn_report):
    cases = [
        (c.beta_binomial_design_report_markdown, "{}",
         "Invalid JSON: missing field `schema_version` at line 1 column 2"),
        (c.beta_binomial_design_report_markdown, "", "Invalid JSON: EOF while parsing a value at line 1 column 0"),
        (c.beta_binomial_design_report_markdown, "42",
         "Invalid JSON: invalid type: integer `42`, expected struct BetaBinomialDesignReport at line 1 column 2"),
        (c.beta_binomial_design_report_markdown, bb_report + " x", "Invalid JSON: trailing characters at line "),
        (c.beta_binomial_design_report_markdown, json.dumps(as_arrays(json.loads(bb_report))[:8]),
         "Invalid JSON: invalid length 8, expected struct BetaBinomialDesignReport with 9 elements"),
        (c.beta_binomial_design_report_markdown, nn_report,
         "Invalid JSON: unknown field `mean`, expected `alpha` or `beta` at line "),
        (c.normal_normal_design_report_markdown, bb_report,
         "Invalid JSON: unknown field `alpha`, expected `mean` or `sd` at line "),
        (c.beta_binomial_design_report_markdown, bb_report.replace("talvoris_beta_binomial_design_report_v0", "x", 1),
         "Validation error: schema_version must be 'talvoris_beta_binomial_design_report_v0', got 'x'"),
    ]
    for fn, text, message in cases:
        with pytest.raises(ValueError) as e:
            fn(text)
        assert str(e.value).startswith(message), str(e.value)


# ---- messages and arguments -------------------------------------------------------------------


def test_reading_and_validation_messages():
    spec = copy.deepcopy(BB)
    spec["simulation"] = {}
    with pytest.raises(ValueError, match=r"^Invalid JSON: missing field `n_replicates` at line 1 column \d+$"):
        c.beta_binomial_design_analyze_json(dumps(spec), dumps(BB_L1))
    spec = copy.deepcopy(BB)
    spec["decision_rules"]["futility"]["posterior_probability_threshold"] = 0.975
    with pytest.raises(ValueError) as e:
        c.beta_binomial_design_analyze_json(dumps(spec), dumps(BB_L1))
    assert str(e.value) == "Validation error: success threshold must be strictly greater than futility threshold"
    # Every document is read before validation: the observed document's fault wins.
    with pytest.raises(ValueError, match="^Invalid JSON: unknown field `n_control`, expected one of `look_id`, "
                                         "`control_successes`, `treatment_successes` at line 1 column "):
        c.beta_binomial_design_analyze_json(dumps(spec), dumps(dict(BB_L1, n_control=3)))
    with pytest.raises(ValueError, match="^Invalid JSON: invalid type: floating point `12.0`, expected u64"):
        c.beta_binomial_design_analyze_json(dumps(BB), '{"look_id": "L1", "control_successes": 12.0, '
                                                       '"treatment_successes": 1}')
    with pytest.raises(ValueError, match="^Validation error: look_id 'l1' was not found in the design$"):
        c.beta_binomial_design_analyze_json(dumps(BB), dumps(dict(BB_L1, look_id="l1")))
    with pytest.raises(ValueError, match="^Invalid JSON: unknown field `mean`, expected `alpha` or `beta`"):
        c.beta_binomial_design_analyze_json(dumps(NN), dumps(BB_L1))


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_arguments_must_be_str(name, bb_report):
    fn = getattr(c, name)
    params = FUNCTIONS[name]
    for i, param in enumerate(params):
        for bad in (None, b"{}", 3):
            args = ["{}"] * len(params)
            args[i] = bad
            with pytest.raises(TypeError) as e:
                fn(*args)
            assert str(e.value).startswith(f"argument '{param}': ")
    with pytest.raises(TypeError):
        fn()
    # Keywords work like positions; str subclasses are accepted.

    class S(str):
        pass

    with pytest.raises(ValueError, match="^Invalid JSON: "):
        fn(**{p: S("") for p in params})
    with pytest.raises(UnicodeEncodeError):
        fn(*(["\ud800"] * len(params)))


# Prior parameters past what the Beta quantiles can be computed for are refused before any
# root-finding, in the design document and in a campaign variant; 1e15 itself still works.
@pytest.mark.parametrize("value, text", [(1e300, "1e300"), (2.0**63, "9.223372036854776e18"), (1e16, "1e16")])
@pytest.mark.parametrize("fn", [c.beta_binomial_design_prior_sensitivity_json, c.beta_binomial_design_report_json])
def test_beta_prior_parameters_too_large_are_refused(fn, value, text):
    spec = copy.deepcopy(BB)
    spec["control_prior"]["beta"] = value
    with pytest.raises(ValueError) as e:
        fn(dumps(spec), dumps(BB_L1), dumps(BB_CAMPAIGN))
    assert str(e.value) == f"Validation error: control_prior.beta must be at most 1e15, got {text}"
    cp = copy.deepcopy(BB_CAMPAIGN)
    cp["variants"][0]["treatment_prior"]["alpha"] = value
    with pytest.raises(ValueError) as e:
        fn(dumps(BB), dumps(BB_L1), dumps(cp))
    assert str(e.value) == f"Validation error: variant.treatment_prior.alpha must be at most 1e15, got {text}"
    spec["control_prior"]["beta"] = 1e15
    assert json.loads(fn(dumps(spec), dumps(BB_L1), dumps(BB_CAMPAIGN)))


# simulation.n_replicates is the one count of a design document that drives work: every function
# reading a design refuses it past the bound (about a day of the cheapest design), before running.
MAX_REPLICATES = 2_000_000_000_000
OPERATIONS = ["analyze_json", "operating_characteristics_json", "posterior_predictive_json",
              "prior_sensitivity_json", "report_json", "report_markdown"]


def _operation(family, operation, report_text):
    """The operation as a function of the design document alone (the fixtures' other documents)."""
    fn = getattr(c, f"{family}_design_{operation}")
    obs, camp = (BB_L1, BB_CAMPAIGN) if family == "beta_binomial" else (NN_L1, NN_CAMPAIGN)
    if operation == "report_markdown":
        return lambda spec: fn(dumps(dict(json.loads(report_text), design_spec=spec)))
    docs = {"analyze_json": (obs,), "posterior_predictive_json": (obs,), "prior_sensitivity_json": (obs, camp),
            "report_json": (obs, camp)}.get(operation, ())
    return lambda spec: fn(dumps(spec), *map(dumps, docs))


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("family", ["beta_binomial", "normal_normal"])
def test_replicates_past_the_bound_are_refused(family, operation, bb_report, nn_report):
    run = _operation(family, operation, bb_report if family == "beta_binomial" else nn_report)
    spec = copy.deepcopy(BB if family == "beta_binomial" else NN)
    for n in (MAX_REPLICATES + 1, 2**64 - 1):
        spec["simulation"]["n_replicates"] = n
        with pytest.raises(ValueError) as e:
            run(spec)
        assert str(e.value) == f"Validation error: simulation.n_replicates must be at most {MAX_REPLICATES}, got {n}"
    spec["simulation"]["n_replicates"] = 3000
    out = run(spec)
    if operation not in ("analyze_json", "report_markdown"):
        doc = json.loads(out)
        assert doc.get("n_replicates", doc.get("provenance", {}).get("n_replicates")) == 3000


@pytest.mark.parametrize("family", ["beta_binomial", "normal_normal"])
def test_replicates_at_the_bound_are_accepted(family, bb_report, nn_report):
    # Only where no replicate runs: the analysis, a forecast from the last look, the Markdown.
    spec = copy.deepcopy(BB if family == "beta_binomial" else NN)
    spec["simulation"]["n_replicates"] = MAX_REPLICATES
    last = ({"look_id": "L3", "control_successes": 20, "treatment_successes": 25} if family == "beta_binomial" else
            {"look_id": "L3", "control_sample_mean": 0.0, "treatment_sample_mean": 0.0})
    f = json.loads(getattr(c, f"{family}_design_posterior_predictive_json")(dumps(spec), dumps(last)))
    assert f["n_replicates"] == MAX_REPLICATES and f["future_look_summaries"] == []
    assert json.loads(getattr(c, f"{family}_design_analyze_json")(dumps(spec), dumps(last)))["look"]["id"] == "L3"
    markdown = _operation(family, "report_markdown", bb_report if family == "beta_binomial" else nn_report)
    assert markdown(spec).startswith("# Bayesian Trial Design Report")
