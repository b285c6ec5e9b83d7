"""Churn uplift, survival uplift, diagnostics and segment comparison on lung, against statsmodels,
numpy and R (tests/data/churn)."""

import math

import numpy as np
import pytest

import talvoris._core as c
from churn_data import (CC_AGE_ECOG, CC_ECOG, CC_EVENT, CC_TIME, CC_TREATED, LUNG_EVENT, LUNG_TIME,
                        LUNG_TREATED, REF_PY, REF_R)

DASH = "\u2014"


# ---- uplift ------------------------------------------------------------------------------------

def test_uplift_matches_statsmodels_aipw():
    r = c.churn_uplift(CC_TIME, CC_EVENT, CC_TREATED, CC_AGE_ECOG, horizon=365)
    assert list(r) == ["ate", "se", "ci_lower", "ci_upper", "n_treated", "n_control", "gamma_critical", "horizon"]
    # statsmodels Logit propensity clamped to [0.01, 0.99], AIPW with constant arm means in numpy.
    assert r["ate"] == pytest.approx(REF_PY["aipw_ate"], rel=0, abs=1e-5)
    assert r["se"] == pytest.approx(REF_PY["aipw_se"], rel=0, abs=1e-5)
    assert (r["n_treated"], r["n_control"]) == (90, 137)
    assert r["gamma_critical"] is None and r["horizon"] == 365.0
    assert r["ci_lower"] == pytest.approx(r["ate"] - 1.96 * r["se"], rel=1e-14)


def test_uplift_edges():
    times = [float(i % 20 + 1) for i in range(100)]
    events = [i % 3 != 0 for i in range(100)]
    treated = [i % 2 for i in range(100)]
    x = [[float(i % 7)] for i in range(100)]
    # Equal arms are paired by position (input order) for the sensitivity bound, over the gammas
    # 1.0, 1.1, ..., 3.0.
    r = c.churn_uplift(times, events, treated, x, horizon=10)
    assert r["n_treated"] == r["n_control"] == 50
    y = [1.0 if ev and t <= 10 else 0.0 for t, ev in zip(times, events)]
    bounds = c.rosenbaum_bounds([v for v, a in zip(y, treated) if a == 1], [v for v, a in zip(y, treated) if a == 0],
                                [k / 10 for k in range(10, 31)])
    assert r["gamma_critical"] == bounds["gamma_critical"]
    with pytest.raises(ValueError) as e:
        c.churn_uplift([], [], [], [])
    assert str(e.value) == "churn_uplift failed: Validation error: times must be non-empty"
    with pytest.raises(ValueError) as e:
        c.churn_uplift(times, events, treated[:-1], x)
    assert str(e.value) == "churn_uplift failed: Validation error: all input arrays must have the same length"
    with pytest.raises(ValueError) as e:
        c.churn_uplift(times, events, [0] * 100, x)
    assert str(e.value) == ("churn_uplift failed: Computation error: Need both treated and control observations "
                            "after trimming")
    with pytest.raises(ValueError, match="y must contain only 0/1 values"):
        c.churn_uplift(times, events, [2] + treated[1:], x)


# ---- survival uplift ---------------------------------------------------------------------------

def test_survival_uplift_matches_survfit():
    ref = REF_R["uplift_survival"]  # survfit per arm, rmean = 365
    r = c.churn_uplift_survival(LUNG_TIME, LUNG_EVENT, LUNG_TREATED, horizon=365, eval_horizons=[90, 180, 365, 730])
    assert list(r) == ["rmst_treated", "rmst_control", "delta_rmst", "horizon", "ipw_applied", "arms",
                       "survival_diffs", "overlap"]
    assert r["rmst_treated"] == pytest.approx(297.465409532037, rel=1e-10)
    assert r["rmst_control"] == pytest.approx(241.495085192057, rel=1e-10)
    assert r["ipw_applied"] is False
    assert [a["arm"] for a in r["arms"]] == ["treated", "control"]
    assert [a["median"] for a in r["arms"]] == [426, 270]
    assert [p["survival_treated"] for p in r["survival_diffs"]] == pytest.approx(ref["treated"]["survival"], rel=1e-10)
    assert [p["survival_control"] for p in r["survival_diffs"]] == pytest.approx(ref["control"]["survival"], rel=1e-10)
    ov = r["overlap"]
    assert ov["ess_treated"] == pytest.approx(90) and ov["ess_control"] == pytest.approx(138)
    assert ov["n_total"] == 228 and ov["n_trimmed"] == 0


@pytest.mark.parametrize("k", [1.0, 1e-3, 1e4])
def test_uplift_in_any_covariate_units_and_form(k):
    # A logistic propensity with an intercept gives the same scores whatever the covariates' units
    # (its slopes scale by 1/k), so the effect and the weights are the statsmodels ones
    # (make_reference.py) at every scale; an array and its list of rows are one input.
    x = np.array(CC_AGE_ECOG) * k
    r = c.churn_uplift(CC_TIME, CC_EVENT, CC_TREATED, x, horizon=365)
    assert r["ate"] == pytest.approx(REF_PY["aipw_ate"], rel=0, abs=1e-5)
    assert r["se"] == pytest.approx(REF_PY["aipw_se"], rel=0, abs=1e-5)
    s = c.churn_uplift_survival(CC_TIME, CC_EVENT, CC_TREATED, covariates=x, horizon=365)
    assert s["ipw_applied"] is True and s["overlap"]["n_trimmed"] == 0
    assert s["overlap"]["ess_treated"] == pytest.approx(REF_PY["ess_treated"], rel=1e-5)
    assert s["overlap"]["ess_control"] == pytest.approx(REF_PY["ess_control"], rel=1e-5)
    for form in (x.tolist(), np.asfortranarray(x), list(x)):
        assert c.churn_uplift(CC_TIME, CC_EVENT, CC_TREATED, form, horizon=365) == r
        assert c.churn_uplift_survival(CC_TIME, CC_EVENT, CC_TREATED, covariates=form, horizon=365) == s


def test_survival_uplift_with_covariates():
    r = c.churn_uplift_survival(CC_TIME, CC_EVENT, CC_TREATED, covariates=CC_AGE_ECOG, horizon=365)
    assert r["ipw_applied"] is True
    ov = r["overlap"]
    # Weights 1/e and 1/(1 - e) of the statsmodels propensity (make_reference.py).
    assert ov["ess_treated"] == pytest.approx(REF_PY["ess_treated"], rel=1e-5)
    assert ov["ess_control"] == pytest.approx(REF_PY["ess_control"], rel=1e-5)
    assert ov["min_propensity"] == pytest.approx(REF_PY["propensity_min"], rel=1e-5)
    assert ov["max_propensity"] == pytest.approx(REF_PY["propensity_max"], rel=1e-5)
    assert [p["horizon"] for p in r["survival_diffs"]] == [3.0, 6.0, 12.0, 24.0]


def test_survival_uplift_edges():
    times = [float(i + 1) for i in range(100)]
    events = [True] * 100
    r = c.churn_uplift_survival(times, events, [1] * 10 + [0] * 90, eval_horizons=[])
    assert r["overlap"]["mean_propensity"] == pytest.approx(0.1) and r["survival_diffs"] == []
    # Before an arm's first event its survival is 1.
    r = c.churn_uplift_survival(times, events, [0] * 50 + [1] * 50, eval_horizons=[0.5, 1000])
    assert r["survival_diffs"][0]["survival_treated"] == 1.0 and r["survival_diffs"][1]["survival_control"] == 0.0
    for kwargs, message in [
        (dict(treated=[1] * 100), "need both treated and control observations after trimming"),
        (dict(treated=[1] * 10 + [0] * 90, trim=0.6), "no observations after trimming"),
        (dict(treated=[1] * 10 + [0] * 90, horizon=0.0), "horizon must be positive"),
        (dict(times=times[:-1] + [math.inf], treated=[1] * 10 + [0] * 90), "times must contain only finite values"),
        (dict(treated=[1] * 10 + [0] * 90, covariates=[[1.0]] * 99 + [[math.nan]]),
         "covariates must contain only finite values"),
        # Rows of the wrong number and width leave the scores to the treated share, but a NaN in
        # any of them is still refused.
        (dict(treated=[1] * 10 + [0] * 90, covariates=[[1.0]] * 98 + [[1.0, math.nan]]),
         "covariates must contain only finite values"),
    ]:
        kwargs.setdefault("times", times)
        with pytest.raises(ValueError) as e:
            c.churn_uplift_survival(events=events, **kwargs)
        assert str(e.value) == "churn_uplift_survival failed: Validation error: " + message
    with pytest.raises(TypeError, match="eval_horizons"):
        c.churn_uplift_survival(times, events, [0, 1] * 50, eval_horizons=None)


# ---- diagnostics --------------------------------------------------------------------------------

def test_diagnostics_on_lung():
    r = c.churn_diagnostics(CC_TIME, CC_EVENT, CC_ECOG, treated=CC_TREATED, covariates=CC_AGE_ECOG,
                            covariate_names=["age"])
    assert list(r) == ["n", "n_events", "overall_censoring_frac", "trust_gate_passed", "censoring_by_segment",
                       "covariate_balance", "propensity_overlap", "warnings"]
    assert [w["message"] for w in r["warnings"]] == ["Segment 3 has only 1 events (< 5)",
                                                     "age: SMD = -0.254 (> 0.25 threshold)"]
    assert r["trust_gate_passed"] is True
    assert r["propensity_overlap"]["quantiles"][3] == pytest.approx(REF_PY["propensity_median"], rel=0, abs=1e-5)
    assert [b["name"] for b in r["covariate_balance"]] == ["age", "covariate_2"]
    assert [s["group"] for s in r["censoring_by_segment"]] == [0, 1, 2, 3]


def test_diagnostics_warnings():
    # 100 customers, 5 events: overall 95 % censored fails the gate; segment 7 has 20 with 3 events.
    events = [True] * 5 + [False] * 95
    groups = [7] * 3 + [1] * 2 + [7] * 17 + [1] * 78
    r = c.churn_diagnostics([1.0] * 100, events, groups, treated=[0, 1] * 50)
    msgs = [(w["category"], w["severity"], w["message"]) for w in r["warnings"]]
    assert msgs == [
        ("censoring", "warning", "Segment 1 has 98% censoring (78/80)"),
        ("sample_size", "warning", "Segment 1 has only 2 events (< 5)"),
        ("censoring", "warning", "Segment 7 has 85% censoring (17/20)"),
        ("sample_size", "warning", "Segment 7 has only 3 events (< 5)"),
        ("censoring", "critical", f"Overall censoring is 95% {DASH} survival estimates may be unreliable"),
    ]
    assert r["trust_gate_passed"] is False
    assert r["propensity_overlap"] is None and r["covariate_balance"] == []
    with pytest.raises(ValueError) as e:
        c.churn_diagnostics([1.0], [True, False], [1])
    assert str(e.value) == "churn_diagnostics failed: Validation error: all arrays must have the same length"


def test_diagnostics_overlap_and_balance():
    n = 40
    treated = [i % 2 for i in range(n)]
    x = [[1.0, float(i % 5)] for i in range(n)]  # a constant column: no SMD
    r = c.churn_diagnostics([1.0] * n, [True] * n, [0] * n, treated=treated, covariates=x)
    ov = r["propensity_overlap"]
    assert ov["n_trimmed_low"] == 0 and len(ov["quantiles"]) == 7
    assert r["covariate_balance"][0]["smd_raw"] == 0.0
    narrow = [w["message"] for w in r["warnings"] if w["category"] == "overlap"]
    assert len(narrow) == 1 and narrow[0].startswith("Propensity score range is narrow (0.")


# ---- comparison ---------------------------------------------------------------------------------

def test_compare_matches_survdiff_and_p_adjust():
    r = c.churn_compare(CC_TIME, CC_EVENT, CC_ECOG)
    assert list(r) == ["overall_chi_squared", "overall_p_value", "overall_df", "alpha", "n", "n_events",
                       "correction_method", "segments", "pairwise"]
    pairs = [(p["group_a"], p["group_b"]) for p in r["pairwise"]]
    assert pairs == [(0, 2), (1, 2), (0, 3), (1, 3), (0, 1), (2, 3)]
    ref = {(p["group_a"], p["group_b"]): p for p in REF_R["pairwise_bh"]}  # survdiff per pair, p.adjust BH
    for p in r["pairwise"]:
        want = ref[(p["group_a"], p["group_b"])]
        assert p["chi_squared"] == pytest.approx(want["chi_squared"], rel=1e-10)
        assert p["p_adjusted"] == pytest.approx(want["p_adjusted"], rel=1e-10)
    first = r["pairwise"][0]
    assert first["hazard_ratio_proxy"] == pytest.approx(0.41868262885585605, rel=1e-10)
    assert first["median_diff"] == 195 and first["significant"] is True
    assert [s["median"] for s in r["segments"]] == [394, 306, 199, 118]
    assert r["overall_chi_squared"] == pytest.approx(21.962131682476, rel=1e-10)


def test_compare_corrections():
    bh = c.churn_compare(CC_TIME, CC_EVENT, CC_ECOG, correction="bh")
    assert bh["correction_method"] == "bh"
    bonf = c.churn_compare(CC_TIME, CC_EVENT, CC_ECOG, correction="bonferroni")
    for p in bonf["pairwise"]:
        assert p["p_adjusted"] == min(p["p_value"] * 6, 1.0)
    with pytest.raises(ValueError) as e:
        c.churn_compare(CC_TIME, CC_EVENT, CC_ECOG, correction="Bonferroni")
    assert str(e.value) == "unknown correction method 'Bonferroni'; use 'bonferroni' or 'benjamini_hochberg'"
    with pytest.raises(ValueError) as e:
        c.churn_compare([1.0, 2], [True, True], [1, 1])
    assert str(e.value) == "churn_compare failed: Validation error: log-rank test requires at least 2 groups"
    # A segment without events: proxy NaN; without a median: no median difference.
    r = c.churn_compare([1.0, 2, 3, 4], [True, True, False, False], [1, 1, 2, 2])
    assert math.isnan(r["pairwise"][0]["hazard_ratio_proxy"]) and r["pairwise"][0]["median_diff"] is None
