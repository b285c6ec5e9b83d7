"""Kaplan-Meier, log-rank, Fine-Gray, cumulative incidence and the K-sample test of a cause,
against R's survfit, survdiff, crr and cuminc, with their dictionaries and messages."""

import logging
import math

import numpy as np
import pytest

import talvoris._core as c
from survival_data import (GRAY_REF, LUNG_EVENT, LUNG_SEX, LUNG_TIME, MGUS_EVENT, MGUS_MALE, MGUS_TIME, MGUS_X,
                           REF)


def rel(a, b):
    return abs(a - b) / max(abs(b), 1e-300)


def raised(exc, fn, *args, **kwargs):
    with pytest.raises(exc) as err:
        fn(*args, **kwargs)
    return str(err.value)


def test_kaplan_meier_matches_survfit_loglog():
    km = c.kaplan_meier(LUNG_TIME, LUNG_EVENT)
    assert list(km) == ["n", "n_events", "conf_level", "median", "time", "n_risk", "n_event", "n_censored",
                        "survival", "variance", "ci_lower", "ci_upper"]
    assert (km["n"], km["n_events"], km["conf_level"], km["median"]) == (228, 165, 0.95, 310.0)
    assert km["time"] == REF["km_time"] and km["n_risk"] == REF["km_n_risk"]
    assert len(km["time"]) == 139
    assert all(abs(a - b) < 1e-12 for a, b in zip(km["survival"], REF["km_survival"]))
    assert all(rel(a, b) < 1e-9 for a, b in zip(km["variance"], REF["km_variance"]))
    # Acklam's z against R's qnorm: limits agree to 1e-8.
    assert all(abs(a - b) < 1e-8 for a, b in zip(km["ci_lower"], REF["km_lower"]))
    assert all(abs(a - b) < 1e-8 for a, b in zip(km["ci_upper"], REF["km_upper"]))
    assert km["survival"][0] == 0.9956140350877193
    assert (km["time"][-1], km["n_risk"][-1]) == (883.0, 4)


def test_kaplan_meier_edges_and_messages():
    km = c.kaplan_meier([1.0, 2.0, 2.0, 3.0, 4.0], [True, True, False, True, False])
    assert km["survival"] == pytest.approx([0.8, 0.6, 0.3], abs=1e-15)
    assert km["ci_lower"] == pytest.approx([0.2038092628, 0.1257301827, 0.0123015294], abs=1e-10)
    none = c.kaplan_meier(np.array([1.0, 2.0]), np.array([False, False]), conf_level=0.9)
    assert none["median"] is None and none["time"] == [] and none["n_events"] == 0
    assert raised(ValueError, c.kaplan_meier, [1.0], [True], conf_level=1.0) == (
        "kaplan_meier failed: Validation error: conf_level must be in (0, 1)")
    assert raised(ValueError, c.kaplan_meier, [1.0], [True, False]) == (
        "kaplan_meier failed: Validation error: times/events length mismatch: 1 vs 2")
    assert "conf_level" in raised(TypeError, c.kaplan_meier, [1.0], [True], conf_level="x")
    assert "events" in raised(TypeError, c.kaplan_meier, [1.0], ["1"])


def test_log_rank_matches_survdiff():
    chi, p, o1, o2, e1, e2 = REF["logrank_sex"]
    r = c.log_rank_test(LUNG_TIME, LUNG_EVENT, LUNG_SEX)
    assert list(r) == ["n", "chi_squared", "df", "p_value", "group_ids", "observed", "expected"]
    assert rel(r["chi_squared"], chi) < 1e-10 and rel(r["p_value"], p) < 1e-9
    assert (r["n"], r["df"], r["group_ids"], r["observed"]) == (228, 1, [1, 2], [o1, o2])
    assert r["expected"] == pytest.approx([e1, e2], rel=1e-12)
    # NumPy int64 labels are read from their buffer.
    assert c.log_rank_test(np.array(LUNG_TIME), np.array(LUNG_EVENT), np.array(LUNG_SEX)) == r
    assert raised(ValueError, c.log_rank_test, [1.0, 2.0, 3.0], [True] * 3, [0, 1]) == (
        "log_rank_test failed: Validation error: groups length (2) != times length (3)")
    assert raised(ValueError, c.log_rank_test, [1.0, 2.0], [True] * 2, [3, 3]) == (
        "log_rank_test failed: Validation error: log-rank test requires at least 2 groups")


def test_fine_gray_matches_crr():
    r = c.fine_gray_fit(MGUS_TIME, MGUS_EVENT, MGUS_X, 2, 1)
    assert list(r) == ["coefficients", "se", "z", "p_values", "n", "n_events", "log_likelihood"]
    for got, want in zip(r["coefficients"], REF["fg_coef"]):
        assert rel(got, want) < 1e-5
    assert rel(r["log_likelihood"], REF["fg_loglik"]) < 1e-9
    assert (r["n"], r["n_events"]) == (1384, 115)
    # Model-based errors √diag(inf⁻¹) from crr's information matrix (its `var` is the robust one).
    assert r["se"] == pytest.approx(REF["fg_se_model"], rel=1e-6)
    assert r["z"][0] == pytest.approx(r["coefficients"][0] / r["se"][0], rel=1e-14)
    assert r["p_values"][0] == pytest.approx(math.erfc(abs(r["z"][0]) / math.sqrt(2)), rel=1e-12)


# The Newton iteration runs on the covariates in units of their widths: the covariates times k
# give crr's fit with the coefficients and errors divided by k (before, a column in units below
# one ran into the clamp of +-20 and one in large units stopped at its start).
@pytest.mark.parametrize("k", [1e-6, 1e-3, 1e4, 1e8])
def test_fine_gray_matches_crr_in_any_units(k):
    r = c.fine_gray_fit(MGUS_TIME, MGUS_EVENT, [k * v for v in MGUS_X], 2, 1)
    for got, want in zip(r["coefficients"], REF["fg_coef"]):
        assert rel(got * k, want) < 1e-5
    assert rel(r["log_likelihood"], REF["fg_loglik"]) < 1e-9
    assert [s * k for s in r["se"]] == pytest.approx(REF["fg_se_model"], rel=1e-6)


def test_fine_gray_argument_checks():
    assert raised(ValueError, c.fine_gray_fit, [1.0, 2.0, 3.0], [1, 0, 1], [0.0] * 5, 2, 1) == (
        "x must have length n*p = 3*2 = 6, got 5")
    # n·p is formed exactly: a p whose product would wrap to 0 in 64 bits is still a mismatch.
    assert raised(ValueError, c.fine_gray_fit, [1.0, 2.0], [1, 0], [], 2**63, 1) == (
        "x must have length n*p = 2*9223372036854775808 = 18446744073709551616, got 0")
    assert raised(ValueError, c.fine_gray_fit, [1.0, 2.0], [1, 0], [], 0, 1) == (
        "fine_gray_fit: Validation error: covariates must have at least 1 column")
    assert raised(ValueError, c.fine_gray_fit, [1.0, 2.0], [1, 0], [1.0, 2.0], 1, 0) == (
        "fine_gray_fit: Validation error: target_cause must be > 0")
    assert raised(OverflowError, c.fine_gray_fit, [1.0], [2**32], [1.0], 1, 1)
    assert "target_cause" in raised(TypeError, c.fine_gray_fit, [1.0], [1], [1.0], 1, "1")


def test_fine_gray_reports_a_clamped_fit(caplog):
    # The covariate separates the failures from the rest: the coefficient runs off (within the
    # clamp of 20 per root mean square of the covariate, 0.5 here), which the result does not
    # show but the log does.
    with caplog.at_level(logging.WARNING, logger="tl_inference::competing_risks"):
        r = c.fine_gray_fit([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [1, 1, 1, 0, 0, 0], [1.0, 1.0, 1.0, 0.0, 0.0, 0.0], 1, 1)
    assert 20.0 < r["coefficients"][0] <= 40.0
    assert any("fine_gray_fit" in m for m in caplog.messages)


def test_cumulative_incidence_matches_cuminc():
    r = c.cumulative_incidence(MGUS_TIME, MGUS_EVENT, 1)
    assert list(r) == ["cause", "times", "cif", "se", "ci_lower", "ci_upper", "n", "n_events"]
    assert (r["cause"], r["n"], r["n_events"]) == (1, 1384, 115)
    assert r["times"] == REF["cif1_time"] and len(r["times"]) == 88
    assert all(abs(a - b) < 1e-10 for a, b in zip(r["cif"], REF["cif1_est"]))
    at = dict(zip(r["times"], r["cif"]))
    assert at[2.0] == pytest.approx(0.001446164323924, rel=1e-10)
    assert at[8.0] == pytest.approx(0.005061575133732, rel=1e-10)
    assert at[373.0] == pytest.approx(0.1612916806066, rel=1e-10)
    # Standard errors: √ of cuminc's var at the same times (cmprsk 2.2.11).
    assert len(REF["cif1_var"]) == 88
    assert all(rel(a, math.sqrt(b)) < 1e-9 for a, b in zip(r["se"], REF["cif1_var"]))
    # The interval uses the approximate z = 1.960395 and is clipped to [0, 1].
    se, cif = r["se"][-1], r["cif"][-1]
    assert r["ci_upper"][-1] == pytest.approx(cif + 1.960395 * se, abs=1e-6 * se + 1e-15)
    assert min(r["ci_lower"]) >= 0.0
    # Months as days or as centuries: the same estimate.
    for scale in (30.4375, 1.0 / 1200.0):
        scaled = c.cumulative_incidence([t * scale for t in MGUS_TIME], MGUS_EVENT, 1, conf_level=0.9)
        assert scaled["se"] == pytest.approx(r["se"], rel=1e-12)
        assert scaled["cif"] == pytest.approx(r["cif"], rel=1e-12)
    assert raised(ValueError, c.cumulative_incidence, [1.0], [1], 0) == (
        "cumulative_incidence: Validation error: target_cause must be > 0 (0 = censored)")
    assert "conf_level" in raised(TypeError, c.cumulative_incidence, [1.0], [1], 1, conf_level=None)


def test_gray_test_matches_cuminc():
    # Samples with distinct times, censoring and two causes in 2 to 5 groups, and cmprsk's
    # cuminc(...)$Tests for them (tests/data/survival_gray_reference.R).
    for case in GRAY_REF["cases"]:
        r = c.gray_test(case["times"], case["events"], case["groups"], 1)
        assert list(r) == ["statistic", "df", "p_value"]
        assert r["df"] == case["df"]
        assert rel(r["statistic"], case["statistic"]) < 1e-10 and rel(r["p_value"], case["p_value"]) < 1e-10
        # Only the order of the times matters: days or millennia give the same test.
        for scale in (1e-3, 1e4):
            scaled = c.gray_test([t * scale for t in case["times"]], case["events"], case["groups"], 1)
            assert rel(scaled["statistic"], case["statistic"]) < 1e-10
    # Times on a coarse grid, most of them shared by several failures of both causes and by
    # groups whose all-cause survival already differs; the tests of cause 1 and of cause 2.
    for case in GRAY_REF["tied_cases"]:
        for cause, stat, p, df in zip((1, 2), case["statistic"], case["p_value"], case["df"]):
            for scale in (1.0, 1e-3, 1e4):
                r = c.gray_test([t * scale for t in case["times"]], case["events"], case["groups"], cause)
                assert r["df"] == df
                assert rel(r["statistic"], stat) < 1e-10 and rel(r["p_value"], p) < 1e-10
    # mgus2 by sex (cuminc's Tests, cmprsk 2.2.11): Gray's test, not the cause-specific
    # log-rank test (survdiff: 0.0755 for cause 1). Its times are whole months with many ties.
    want = REF["gray_cuminc_sex"]
    for cause, (stat, p, df) in ((1, want[0:3]), (2, want[3:6])):
        r = c.gray_test(MGUS_TIME, MGUS_EVENT, MGUS_MALE, cause)
        assert r["df"] == df
        assert rel(r["statistic"], stat) < 1e-10 and rel(r["p_value"], p) < 1e-10
    assert abs(c.gray_test(MGUS_TIME, MGUS_EVENT, MGUS_MALE, 1)["statistic"] - REF["gray_cause1"][0]) > 1.0
    assert raised(ValueError, c.gray_test, [1.0, 2.0], [1, 1], [0, 0], 1) == (
        "gray_test: Validation error: need at least 2 groups")
    assert raised(ValueError, c.gray_test, [1.0, 2.0], [1, 1], [0, 2**64 - 1], 1) == (
        "gray_test: Validation error: too many groups: 18446744073709551616 (at most 1024)")
    assert raised(ValueError, c.gray_test, [math.nan, 2.0], [1, 1], [0, 1], 1) == (
        "gray_test: Validation error: times must not be NaN")
    assert raised(OverflowError, c.gray_test, [1.0, 2.0], [1, 1], [0, -1], 1)
