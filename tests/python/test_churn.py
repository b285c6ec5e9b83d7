"""Churn ingestion, synthetic data, retention, cohort tables, the risk model and bootstrap hazard
ratios, against R's survival package on lung (tests/data/churn)."""

import math

import numpy as np
import pytest

import talvoris._core as c
from churn_data import (CC_ECOG, CC_EVENT, CC_TIME, CC_X, LUNG_AGE_SEX, LUNG_EVENT, LUNG_TIME, REF_PY,
                        REF_R)

DASH = "\u2014"


# ---- ingestion -----------------------------------------------------------------------------

def test_ingest_cleans_rows_and_warns():
    times = [0.0, -0.0, -3.0, math.nan, math.inf, -math.inf, 5e-324, 12.0, 10.0, 4.0]
    events = [True] * 10
    r = c.churn_ingest(times, events, groups=[9] * 10, treated=bytes([0, 0, 0, 0, 0, 0, 1, 0, 1, 2]),
                       observation_end=10.0)
    assert list(r) == ["n", "n_events", "times", "events", "groups", "treated", "covariates", "covariate_names",
                       "n_dropped", "warnings"]
    assert r["times"] == [5e-324, 10.0, 10.0]
    assert r["events"] == [True, False, True]  # 12 -> (10, censored); 10 keeps its event
    assert r["treated"] == [1, 0, 1]
    assert r["n_dropped"] == 7 and r["n"] == 3 and r["n_events"] == 2
    assert r["warnings"] == ["7 rows dropped (invalid time, NaN covariate, or bad treated value)"]
    assert c.churn_ingest([1.0, 2.0], [True, False])["treated"] == [0, 0]


@pytest.mark.parametrize("n_events, n_rows, warning", [
    (1, 20, None),
    (1, 21, f"very high censoring rate (95.2%) {DASH} only 1 events in 21 observations"),
])
def test_ingest_censoring_warning(n_events, n_rows, warning):
    r = c.churn_ingest([1.0] * n_rows, [True] * n_events + [False] * (n_rows - n_events))
    assert r["warnings"] == ([warning] if warning else [])


@pytest.mark.parametrize("kwargs, message", [
    (dict(times=[1.0, 2, 3, 4], events=[True] * 3), "mapping config error: events length (3) != times length (4)"),
    (dict(times=[1.0], events=[True], covariate_names=["a", "b"]),
     "mapping config error: covariate_names length (2) != covariate width (0)"),
    (dict(times=[], events=[]), "no rows in input data"),
    (dict(times=[-1.0], events=[True]), "no rows in input data"),
    (dict(times=[1.0, -1.0], events=[False, True]), f"all events are censored {DASH} no churn events found"),
    # A non-finite end of observation would cap nothing.
    (dict(times=[1.0, 2.0], events=[True, False], observation_end=math.nan),
     "mapping config error: observation_end must be finite"),
    (dict(times=[1.0, 2.0], events=[True, False], observation_end=-math.inf),
     "mapping config error: observation_end must be finite"),
])
def test_ingest_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        c.churn_ingest(kwargs.pop("times"), kwargs.pop("events"), **kwargs)
    assert str(e.value) == "churn_ingest failed: " + message


def test_ingest_covariate_rows():
    r = c.churn_ingest([-1.0, 1, 2, 3], [True] * 4, covariates=[[1, 2], [1], [math.nan, 1], [3, 4]],
                       covariate_names=["a", "b"])
    assert r["covariates"] == [[3.0, 4.0]] and r["n_dropped"] == 3 and r["covariate_names"] == ["a", "b"]
    # An array is read as its list of rows, and the kept rows come back as lists of floats.
    x = np.array([[1.0, 2.0], [math.nan, 1.0], [3.0, 4.0]])
    for form in (x, np.asfortranarray(x), x.astype(np.float32)):
        a = c.churn_ingest([1.0, 2.0, 3.0], [True] * 3, covariates=form)
        assert a == c.churn_ingest([1.0, 2.0, 3.0], [True] * 3, covariates=form.tolist())
        assert a["covariates"] == [[1.0, 2.0], [3.0, 4.0]] and type(a["covariates"][1][0]) is float
    assert c.churn_ingest([1.0, 2.0], [True] * 2, covariates=np.zeros((2, 0)))["covariates"] == [[], []]
    # An array of no rows is no covariates, whatever its width.
    with pytest.raises(ValueError) as e:
        c.churn_ingest([1.0, 2.0], [True] * 2, covariates=np.zeros((0, 2)), covariate_names=["a", "b"])
    assert str(e.value) == "churn_ingest failed: mapping config error: covariate_names length (2) != covariate width (0)"
    with pytest.raises(TypeError, match="events"):
        c.churn_ingest([1.0], ["1"])
    with pytest.raises(TypeError, match="times"):
        c.churn_ingest("1", [True])


# ---- synthetic data ------------------------------------------------------------------------

def test_generate_reproducible_and_recovers_the_model():
    a = c.churn_generate_data(n_customers=20000, seed=7)
    assert a == c.churn_generate_data(n_customers=20000, seed=7)
    assert a["times"] != c.churn_generate_data(n_customers=20000, seed=8)["times"]
    assert list(a)[-4:] == ["plan", "region", "cohort", "usage_score"]
    assert a["covariate_names"] == ["plan_basic", "plan_premium", "usage_score", "support_tickets"]
    assert a["groups"] == a["plan"] and set(a["cohort"]) == set(range(6))
    # Event share of the model integrated with scipy quad; 0.0131 is 4 standard deviations.
    assert abs(a["n_events"] / 20000 - REF_PY["generator_event_share"]) < 0.0131
    x = [row + [float(t)] for row, t in zip(a["covariates"], a["treated"])]
    fit = c.churn_risk_model(a["times"], a["events"], x, [])
    truth = [math.log(0.65), math.log(0.4), math.log(0.8), 0.0, math.log(0.7)]
    for b, se, t in zip(fit["coefficients"], fit["se"], truth):
        assert abs(b - t) < 4 * se


@pytest.mark.parametrize("kwargs, message", [
    (dict(n_customers=0), "n_customers must be > 0"),
    (dict(n_cohorts=0), "n_cohorts must be > 0"),
    (dict(max_time=0.0), "max_time must be > 0"),
    (dict(max_time=-1.0), "max_time must be > 0"),
    (dict(treatment_fraction=1.5), "treatment_fraction must be in [0, 1]"),
    (dict(treatment_fraction=math.nan), "treatment_fraction must be in [0, 1]"),
])
def test_generate_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        c.churn_generate_data(**kwargs)
    assert str(e.value) == "churn_generate_data failed: Validation error: " + message


def test_generate_sizes():
    assert set(c.churn_generate_data(n_customers=300, treatment_fraction=0.0)["treated"]) == {0}
    assert set(c.churn_generate_data(n_customers=300, treatment_fraction=1.0, n_cohorts=1)["cohort"]) == {0}
    # Refused up front as a validation failure, before anything is allocated.
    for n in (2**40, 2**63):
        with pytest.raises(ValueError, match=f"^cannot allocate {n} customers$"):
            c.churn_generate_data(n_customers=n)
    with pytest.raises(ValueError, match="n_cohorts must be > 0"):
        c.churn_generate_data(n_customers=2**63, n_cohorts=0)
    with pytest.raises(OverflowError):
        c.churn_generate_data(n_customers=-1)
    with pytest.raises(TypeError, match="max_time"):
        c.churn_generate_data(max_time="1")


# ---- retention and cohorts -------------------------------------------------------------------

def test_retention_matches_survfit():
    r = c.churn_retention(CC_TIME, CC_EVENT, CC_ECOG)
    ref = REF_R["retention"]
    assert [g["group"] for g in r["by_group"]] == [0, 1, 2, 3]
    assert [g["median"] for g in r["by_group"]] == [394, 306, 199, 118]
    assert r["overall"]["median"] == 310
    for got, want in zip([r["overall"]] + r["by_group"], [ref["overall"]] + ref["by_group"]):
        assert got["time"] == want["time"]
        assert got["n"] == want["n"] and got["n_events"] == want["n_events"]
        assert got["survival"] == pytest.approx(want["survival"], rel=0, abs=1e-12)
    assert list(r["log_rank"]) == ["chi_squared", "df", "p_value"]
    assert r["log_rank"]["chi_squared"] == pytest.approx(21.962131682476, rel=1e-10)  # survdiff
    assert r["log_rank"]["df"] == 3
    assert r["log_rank"]["p_value"] == pytest.approx(6.64253535580017e-05, rel=1e-10)


def test_retention_segments():
    r = c.churn_retention([1.0, 2, 3, 4, 0.0], [True, False, True, True, False], [3, -1, 3, 7, 3])
    assert [g["group"] for g in r["by_group"]] == [-1, 3, 7]
    assert r["by_group"][0] == {"group": -1, "n": 1, "n_events": 0, "median": None, "time": [], "survival": []}
    with pytest.raises(ValueError) as e:
        c.churn_retention([1.0, 2], [True, True], [1, 1])
    assert str(e.value) == "churn_retention failed: Validation error: log-rank test requires at least 2 groups"
    for level in (0.0, 1.0):
        with pytest.raises(ValueError, match="conf_level must be in"):
            c.churn_retention([1.0, 2], [True, True], [1, 2], conf_level=level)


def test_cohort_matrix_on_lung():
    m = c.churn_cohort_matrix(CC_TIME, CC_EVENT, CC_ECOG, [180, 365, 730])
    overall = m["overall"]
    assert overall["cohort"] == -1 and overall["n_total"] == 227
    assert [p["n_at_risk"] for p in overall["periods"]] == [227, 159, 65]
    assert [p["n_events"] for p in overall["periods"]] == [62, 58, 38]
    assert [p["n_censored"] for p in overall["periods"]] == [6, 36, 14]
    # Products of 1 - d/n over the periods (counts above, as R's table(cut(...)) gives them).
    assert [p["cumulative_retention"] for p in overall["periods"]] == pytest.approx(
        [0.7268722466960352, 0.4617238799767268, 0.19179299629802496], rel=1e-15)
    cohort3 = m["cohorts"][3]
    assert cohort3["cohort"] == 3 and cohort3["n_total"] == 1
    assert [math.isnan(p["retention_rate"]) for p in cohort3["periods"]] == [False, True, True]
    assert cohort3["periods"][2]["cumulative_retention"] == 0.0
    assert list(overall["periods"][0]) == ["n_at_risk", "n_events", "n_censored", "retention_rate",
                                           "cumulative_retention"]
    with pytest.raises(ValueError) as e:
        c.churn_cohort_matrix([1.0], [True], [1], [])
    assert str(e.value) == "churn_cohort_matrix failed: Validation error: period_boundaries must be non-empty"
    with pytest.raises(ValueError, match="all arrays must have the same length"):
        c.churn_cohort_matrix([1.0], [True], [1, 2], [1.0])
    for times, bounds, name in [([1.0, math.nan], [1.0], "times"), ([1.0, 2.0], [1.0, math.inf], "period_boundaries")]:
        with pytest.raises(ValueError) as e:
            c.churn_cohort_matrix(times, [True, False], [1, 1], bounds)
        assert str(e.value) == f"churn_cohort_matrix failed: Validation error: {name} must contain only finite values"


@pytest.mark.parametrize("bounds, rates", [
    ([1.0, 2.0, 2.0], None),  # equal neighbours
    ([1.0, 3.0, 2.0], None),  # decreasing at the end
    ([3.0, 1.0, 2.0], None),  # decreasing at the start
    ([0.0, -0.0], None),  # equal though of opposite sign
    ([1.0, 2.0, 3.0], [0.75, 2.0 / 3.0, 0.5]),  # 1 - d/n by hand: 1 of 4, 1 of 3, 1 of 2
    ([1.0, math.nextafter(1.0, 2.0), 2.0], [0.75, 1.0, 2.0 / 3.0]),  # the smallest step is a period
])
def test_cohort_matrix_boundaries_must_increase(bounds, rates):
    # Out of order, periods overlap and a churner would count in several of them.
    times, events, groups = [0.5, 1.5, 2.5, 3.5], [True] * 4, [1] * 4
    if rates is None:
        with pytest.raises(ValueError) as e:
            c.churn_cohort_matrix(times, events, groups, bounds)
        assert str(e.value) == ("churn_cohort_matrix failed: Validation error: "
                                "period_boundaries must be strictly increasing")
    else:
        periods = c.churn_cohort_matrix(times, events, groups, bounds)["overall"]["periods"]
        assert [p["retention_rate"] for p in periods] == pytest.approx(rates, rel=1e-15)


# ---- risk model --------------------------------------------------------------------------------

def test_risk_model_matches_coxph():
    ref = REF_R["cox"]  # coxph(Surv(time, status == 2) ~ age + sex + ph.ecog, ties = "efron")
    r = c.churn_risk_model(CC_TIME, CC_EVENT, CC_X, ["age", "sex", "ph.ecog"])
    assert list(r) == ["n", "n_events", "nll", "names", "coefficients", "se", "hazard_ratios", "hr_ci_lower",
                       "hr_ci_upper"]
    assert r["n"] == 227 and r["n_events"] == 164 and r["names"] == ["age", "sex", "ph.ecog"]
    assert r["coefficients"] == pytest.approx(ref["coefficients"], rel=0, abs=1e-5)
    assert r["se"] == pytest.approx(ref["se"], rel=1e-4)
    assert r["nll"] == pytest.approx(ref["nll"], rel=0, abs=1e-9)
    assert r["hr_ci_lower"] == pytest.approx(ref["hr_ci_lower"], rel=1e-4)
    assert r["hr_ci_upper"] == pytest.approx(ref["hr_ci_upper"], rel=1e-4)
    z = 1.959963984540054
    for b, se, lo in zip(r["coefficients"], r["se"], r["hr_ci_lower"]):
        assert lo == pytest.approx(math.exp(b - z * se), rel=1e-14)


def test_risk_model_edges():
    assert c.churn_risk_model([0.0, 1, 2, 3], [True, True, False, True], [[1.0], [0], [1], [0]], [])["names"] == []
    with pytest.raises(ValueError) as e:
        c.churn_risk_model([1.0, 2], [False, False], [[1.0], [2]], ["x"])
    assert str(e.value) == "churn_risk_model failed: Validation error: need at least one event"
    # A level outside (0, 1) would give crossed intervals.
    for level in (-0.5, 0.0, 1.0, math.nan):
        with pytest.raises(ValueError) as e:
            c.churn_risk_model([1.0, 2], [True, False], [[1.0], [2]], ["x"], conf_level=level)
        assert str(e.value) == "churn_risk_model failed: Validation error: conf_level must be in (0, 1)"


# ---- bootstrap -----------------------------------------------------------------------------------

BOOT_CODE = """
import json, sys
sys.path.insert(0, sys.argv[1])
from churn_data import LUNG_AGE_SEX, LUNG_EVENT, LUNG_TIME
import talvoris._core as c
r = c.churn_bootstrap_hr(LUNG_TIME, LUNG_EVENT, LUNG_AGE_SEX, ["age", "sex"], ci_method="bca",
                         n_jackknife=300, n_bootstrap=500)
r.pop("elapsed_s")
print(json.dumps(r))
"""


def test_bootstrap_bca_on_lung_is_thread_independent(run_fresh):
    import json
    import os

    here = os.path.dirname(os.path.abspath(__file__))
    one = json.loads(run_fresh(BOOT_CODE, here, threads=1))
    many = json.loads(run_fresh(BOOT_CODE, here, threads=16))
    assert one == many
    assert one["n_jackknife_requested"] == one["n_jackknife_attempted"] == 228
    assert one["ci_method_effective"] == ["bca", "bca"]
    # The jackknife formula over all leave-one-out coxph fits, log scale (make_reference.R).
    accel = [d["acceleration"] for d in one["ci_diagnostics"]]
    assert accel == pytest.approx(REF_R["jackknife_acceleration"], rel=0, abs=1e-5)
    for d, lo, hi, point in zip(one["ci_diagnostics"], one["hr_ci_lower"], one["hr_ci_upper"], one["hr_point"]):
        assert lo < point < hi
        assert d["n_bootstrap"] == 500 and d["n_jackknife"] == 228 and d["fallback_reason"] is None


def test_bootstrap_percentile_layout():
    r = c.churn_bootstrap_hr(LUNG_TIME[:80], LUNG_EVENT[:80], LUNG_AGE_SEX[:80], ["age", "sex"], n_bootstrap=50,
                             seed=3, ci_method=" BCA ", n_jackknife=0)
    assert r["ci_method_requested"] == "bca"
    assert r["n_jackknife_requested"] == r["n_jackknife_attempted"] == 80
    p = c.churn_bootstrap_hr(LUNG_TIME[:80], LUNG_EVENT[:80], LUNG_AGE_SEX[:80], ["age", "sex"], n_bootstrap=50)
    assert list(p) == ["names", "hr_point", "hr_ci_lower", "hr_ci_upper", "n_bootstrap", "n_jackknife_requested",
                       "n_jackknife_attempted", "n_converged", "elapsed_s", "ci_method_requested",
                       "ci_method_effective", "ci_diagnostics"]
    assert p["n_jackknife_requested"] == p["n_jackknife_attempted"] == 0
    d = p["ci_diagnostics"][0]
    assert list(d) == ["requested_method", "effective_method", "z0", "acceleration", "alpha_low", "alpha_high",
                       "alpha_low_adj", "alpha_high_adj", "n_bootstrap", "n_jackknife", "fallback_reason"]
    assert [d[k] for k in ("z0", "acceleration", "alpha_low_adj", "alpha_high_adj", "fallback_reason")] == [None] * 5
    assert p["elapsed_s"] > 0 and p["n_converged"] == 50


def test_bootstrap_falls_back_without_jackknife():
    # One event among three customers: leaving the event out cannot be fitted, so two
    # jackknife estimates remain and BCa falls back to the percentile interval.
    r = c.churn_bootstrap_hr([1.0, 2, 3], [True, False, False], [[0.0], [1.0], [2.0]], ["x"], n_bootstrap=40,
                             ci_method="bca")
    assert r["ci_method_effective"] == ["percentile"]
    d = r["ci_diagnostics"][0]
    assert d["fallback_reason"] == "insufficient jackknife convergence for BCa (need >=3, got 2)"
    assert d["n_jackknife"] == 2 and d["z0"] is None
    assert r["n_jackknife_attempted"] == 3


@pytest.mark.parametrize("kwargs, message", [
    (dict(n_bootstrap=1), "churn_bootstrap_hr failed: Validation error: n_bootstrap must be >= 2 for CI estimation, "
                          "got 1"),
    (dict(ci_method="normal"), "invalid ci_method 'normal', expected 'percentile' or 'bca'"),
    (dict(conf_level=1.0), "churn_bootstrap_hr failed: Validation error: conf_level must be in (0,1), got 1"),
])
def test_bootstrap_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        c.churn_bootstrap_hr(LUNG_TIME, LUNG_EVENT, LUNG_AGE_SEX, ["age", "sex"], **kwargs)
    assert str(e.value) == message


def test_bootstrap_refusals():
    for n_bootstrap in (1, 2**62):
        with pytest.raises(ValueError) as e:
            c.churn_bootstrap_hr([], [], [], [], n_bootstrap=n_bootstrap)
        assert str(e.value) == "churn_bootstrap_hr failed: Validation error: times must be non-empty"
    for n_bootstrap in (2**40, 2**62):
        with pytest.raises(ValueError, match=f"^cannot allocate {n_bootstrap} bootstrap replicates$"):
            c.churn_bootstrap_hr(LUNG_TIME, LUNG_EVENT, LUNG_AGE_SEX, ["age", "sex"], n_bootstrap=n_bootstrap)
    with pytest.raises(TypeError, match="events"):
        c.churn_bootstrap_hr(LUNG_TIME, ["1"] * len(LUNG_TIME), LUNG_AGE_SEX, ["age", "sex"])
