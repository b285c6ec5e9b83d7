"""Beta-binomial rates, conversion-delay correction, geometric adstock and Hill saturation:
values against scipy and R's survreg, messages and argument types."""

import json
import math
import os

import numpy as np
import pytest
from scipy import stats

import talvoris._core as c

with open(os.path.join(os.path.dirname(__file__), "..", "data", "ads", "reference.json"), encoding="utf-8") as _f:
    REF = json.load(_f)


def rel(a, b):
    return abs(a - b) / max(abs(b), 1e-300)


# ---- BetaBinomialModel ----------------------------------------------------------------------

def test_beta_binomial_fit_and_moments_match_scipy():
    m = c.BetaBinomialModel.fit([0.1, 0.3], [100, 100])
    assert rel(m.alpha, 3.571428571428573) < 1e-12
    assert rel(m.beta, 14.285714285714292) < 1e-12
    assert rel(m.overdispersion(), 0.05303030303030301) < 1e-12
    ref = stats.betabinom(50, m.alpha, m.beta)
    assert m.predictive_mean(50) == 10.0
    assert rel(m.predictive_variance(50), REF["betabinom"]["var50"]) < 1e-10
    assert rel(m.predictive_variance(50), ref.var()) < 1e-10
    beta = stats.beta(m.alpha, m.beta)
    assert rel(m.mean(), beta.mean()) < 1e-12
    assert rel(m.variance(), beta.var()) < 1e-12
    assert m.predictive_mean(0) == 0.0 and m.predictive_variance(0) == 0.0


@pytest.mark.parametrize("rates, sizes, alpha, beta", [
    ([0.2, 0.2], [100, 300], 80.0, 320.0),  # no dispersion beyond binomial: kappa = N
    ([0.5], [1], 1.0, 1.0),  # one unit, one trial: kappa = 2
])
def test_beta_binomial_fit_clamps(rates, sizes, alpha, beta):
    m = c.BetaBinomialModel.fit(rates, sizes)
    assert m.alpha == pytest.approx(alpha, rel=1e-12) and m.beta == pytest.approx(beta, rel=1e-12)


def test_beta_binomial_all_zero_rates_and_counts():
    m = c.BetaBinomialModel.fit([0.0, 0.0], [10, 30])
    assert 0 < m.alpha < 1e-9 and m.beta == pytest.approx(40.0)
    f = c.BetaBinomialModel.fit_from_counts([1, 3], [10, 10])
    g = c.BetaBinomialModel.fit([0.1, 0.3], [10, 10])
    assert (f.alpha, f.beta) == (g.alpha, g.beta)


def test_beta_binomial_posterior_is_new_model():
    m = c.BetaBinomialModel(2, 3)
    p = m.posterior(5, 8)
    assert (p.alpha, p.beta) == (7.0, 6.0) and (m.alpha, m.beta) == (2.0, 3.0)
    same = m.posterior(0, 0)
    assert (same.alpha, same.beta) == (2.0, 3.0)


@pytest.mark.parametrize("call, msg", [
    (lambda: c.BetaBinomialModel(0, 1), "Failed to build BetaBinomialModel: Validation error: alpha must be finite and > 0"),
    (lambda: c.BetaBinomialModel(1, math.inf), "Failed to build BetaBinomialModel: Validation error: beta must be finite and > 0"),
    (lambda: c.BetaBinomialModel.fit([], []), "Failed to fit BetaBinomialModel: Validation error: conversion_rates must be non-empty"),
    (lambda: c.BetaBinomialModel.fit([0.1], [1, 2]),
     "Failed to fit BetaBinomialModel: Validation error: conversion_rates/sample_sizes mismatch: 1 vs 2"),
    (lambda: c.BetaBinomialModel.fit([1.5, 0.1], [1, 0]),
     "Failed to fit BetaBinomialModel: Validation error: sample_sizes must be > 0"),
    (lambda: c.BetaBinomialModel.fit([1.0000001], [1]),
     "Failed to fit BetaBinomialModel: Validation error: conversion_rates must be finite and inside [0, 1]"),
    (lambda: c.BetaBinomialModel.fit([math.nan], [1]),
     "Failed to fit BetaBinomialModel: Validation error: conversion_rates must be finite and inside [0, 1]"),
    (lambda: c.BetaBinomialModel.fit_from_counts([3, 7], [5, 0]),
     "Failed to fit BetaBinomialModel from counts: Validation error: trials[1] must be > 0"),
    (lambda: c.BetaBinomialModel.fit_from_counts([6], [5]),
     "Failed to fit BetaBinomialModel from counts: Validation error: successes[0] must be <= trials[0], got 6 > 5"),
    (lambda: c.BetaBinomialModel.fit_from_counts([1], [5, 6]),
     "Failed to fit BetaBinomialModel from counts: Validation error: successes/trials mismatch: 1 vs 2"),
    (lambda: c.BetaBinomialModel(1, 1).posterior(5, 3),
     "Failed to update BetaBinomialModel posterior: Validation error: successes must be <= trials, got 5 > 3"),
])
def test_beta_binomial_messages(call, msg):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == msg


def test_beta_binomial_argument_types():
    with pytest.raises(TypeError, match="conversion_rates"):
        c.BetaBinomialModel.fit("0.1", [1])
    with pytest.raises(TypeError, match="sample_sizes"):
        c.BetaBinomialModel.fit([0.1], [1.5])
    with pytest.raises(OverflowError):
        c.BetaBinomialModel.fit_from_counts([-1], [2])
    with pytest.raises(OverflowError):
        c.BetaBinomialModel(1, 1).predictive_mean(-1)


# ---- DelayCorrectionModel -------------------------------------------------------------------

def test_delay_fit_matches_survreg():
    ref = REF["delay_survreg"]
    m = c.DelayCorrectionModel.fit_from_lag_buckets([tuple(b) for b in ref["buckets"]])
    # survreg(Surv(l, u, type="interval2") ~ 1, weights, dist="exponential"): exp(-intercept),
    # delta-method se. The grid resolves θ to about 3.4e-8.
    assert m.lambda_ == pytest.approx(ref["lambda"], abs=1e-7)
    assert m.lambda_se == pytest.approx(ref["lambda_se"], abs=1e-5)
    corrected, se = m.correct(100, 7)
    assert corrected == pytest.approx(102.37314995564363, abs=1e-6)
    assert se == pytest.approx(10.283555674523356, abs=1e-6)
    assert m.observed_fraction(7) == pytest.approx(0.97682, abs=1e-5)
    assert m.observed_fraction(0) == 0.0


def test_delay_zero_weight_bucket_moves_lower_bound():
    m = c.DelayCorrectionModel.fit_from_lag_buckets([(2, 0), (5, 10)])
    assert m.lambda_ == pytest.approx(math.log(2.5) / 3, abs=1e-7)


def test_delay_single_bucket_has_no_standard_error():
    m = c.DelayCorrectionModel.fit_from_lag_buckets([(1, 10)])
    assert m.lambda_ == pytest.approx(39.275, abs=1e-3) and m.lambda_se is None


def test_delay_without_se_carries_only_poisson_term():
    m = c.DelayCorrectionModel(0.5)
    assert m.lambda_se is None
    f = 1 - math.exp(-0.5 * 3)
    corrected, se = m.correct(40, 3)
    assert corrected == pytest.approx(40 / f, rel=1e-14) and se == pytest.approx(math.sqrt(40) / f, rel=1e-14)
    assert c.DelayCorrectionModel(lambda_=0.5, lambda_se=0.1).lambda_se == 0.1


@pytest.mark.parametrize("call, msg", [
    (lambda: c.DelayCorrectionModel(0), "Failed to build DelayCorrectionModel: Validation error: lambda must be finite and > 0"),
    (lambda: c.DelayCorrectionModel(1, -1),
     "Failed to build DelayCorrectionModel: Validation error: lambda_se must be finite and >= 0"),
    (lambda: c.DelayCorrectionModel.fit_from_lag_buckets([]),
     "Failed to fit DelayCorrectionModel: Validation error: lag buckets must be non-empty"),
    (lambda: c.DelayCorrectionModel.fit_from_lag_buckets([(1, 0), (2, 0)]),
     "Failed to fit DelayCorrectionModel: Validation error: lag buckets must contain at least one observation"),
    (lambda: c.DelayCorrectionModel.fit_from_lag_buckets([(0, 1)]),
     "Failed to fit DelayCorrectionModel: Validation error: bucket 0 upper bound must be finite and strictly increasing"),
    (lambda: c.DelayCorrectionModel.fit_from_lag_buckets([(1, 1), (1, 1)]),
     "Failed to fit DelayCorrectionModel: Validation error: bucket 1 upper bound must be finite and strictly increasing"),
    (lambda: c.DelayCorrectionModel(1).observed_fraction(-1),
     "DelayCorrectionModel.observed_fraction failed: Validation error: window_days must be finite and >= 0"),
    (lambda: c.DelayCorrectionModel(1).correct(10, 0),
     "DelayCorrectionModel.correct failed: Validation error: window_days must be > 0 so that an observed fraction exists"),
    (lambda: c.DelayCorrectionModel(1).correct(-1, 0),
     "DelayCorrectionModel.correct failed: Validation error: observed_count must be finite and >= 0"),
])
def test_delay_messages(call, msg):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == msg


@pytest.mark.parametrize("buckets, exc", [
    ("abc", TypeError), (5, TypeError), ([[1, 2]], TypeError), ([(1, 2, 3)], TypeError), ([(1, -2)], OverflowError),
])
def test_delay_bucket_types(buckets, exc):
    with pytest.raises(exc):
        c.DelayCorrectionModel.fit_from_lag_buckets(buckets)


# ---- adstock and Hill -----------------------------------------------------------------------

def test_adstock_matches_lfilter():
    ref = REF["adstock"]
    got = c.ads_adstock_geometric(ref["spend"], ref["decay"])
    np.testing.assert_allclose(got, ref["lfilter"], rtol=1e-13, atol=0)
    np.testing.assert_allclose(c.ads_adstock_geometric(np.asarray(ref["spend"]), ref["decay"]), ref["lfilter"],
                               rtol=1e-13)


def test_adstock_examples():
    assert c.ads_adstock_geometric([100, 0, 0], 0.5) == [100, 50, 25]
    assert c.ads_adstock_geometric([1, 2, 3], 0) == [1, 2, 3]
    assert c.ads_adstock_geometric([1, 2, 3], 1) == [1, 3, 6]
    assert c.ads_adstock_geometric([], 0.3) == []


@pytest.mark.parametrize("spend, decay, msg", [
    ([], 1.5, "decay must be finite and inside [0, 1]"),
    ([-1.0], math.nan, "decay must be finite and inside [0, 1]"),
    ([1.0, -1.0], 0.5, "spend values must be finite and >= 0"),
])
def test_adstock_messages(spend, decay, msg):
    with pytest.raises(ValueError) as e:
        c.ads_adstock_geometric(spend, decay)
    assert str(e.value) == "ads_adstock_geometric failed: Validation error: " + msg


def test_adstock_rejects_string():
    with pytest.raises(TypeError, match="spend"):
        c.ads_adstock_geometric("100", 0.5)


def test_hill():
    for slope in (0.5, 1, 3.7):
        assert c.ads_hill(2.5, 2.5, slope) == 0.5
    assert c.ads_hill(0, 1, 2) == 0.0
    assert c.ads_hill(1e300, 1, 2) == 1.0
    assert c.ads_hill(3, 2, 1.5) == pytest.approx(3**1.5 / (3**1.5 + 2**1.5), rel=1e-15)


@pytest.mark.parametrize("args, msg", [
    ((-1, 0, 0), "x must be finite and >= 0"),
    ((1, 0, 0), "ec must be finite and > 0"),
    ((1, 1, 0), "slope must be finite and > 0"),
])
def test_hill_messages(args, msg):
    with pytest.raises(ValueError) as e:
        c.ads_hill(*args)
    assert str(e.value) == "ads_hill failed: Validation error: " + msg
