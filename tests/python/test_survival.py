"""The survival model classes: fits against R's survreg and coxph, messages, argument types and
the generic entry points (fit, profile intervals, MAP, samplers, batch fits)."""

import math

import numpy as np
import pytest
from scipy import stats

import talvoris._core as c
from survival_data import (BANDED_KIND, BANDED_LOWER, BANDED_UPPER, LUNG_EVENT, LUNG_TIME, LUNG_X, REF)


def rel(a, b):
    return abs(a - b) / max(abs(b), 1e-300)


@pytest.mark.parametrize("cls, key", [
    (c.ExponentialSurvivalModel, "lung_exponential"),
    (c.WeibullSurvivalModel, "lung_weibull"),
    (c.LogNormalAftModel, "lung_lognormal"),
])
def test_right_censored_fits_match_survreg(cls, key):
    # survreg on lung: log_rate = -intercept; (log_k, log_lambda) = (-log scale, intercept);
    # (mu, log_sigma) = (intercept, log scale).
    *params, nll = REF[key]
    r = c.fit(cls(LUNG_TIME, LUNG_EVENT))
    for got, want in zip(r.parameters, params):
        assert rel(got, want) < 1e-5
    assert rel(r.nll, nll) < 1e-9


@pytest.mark.parametrize("cls, key", [
    (c.IntervalCensoredExponentialModel, "banded_exponential"),
    (c.IntervalCensoredWeibullModel, "banded_weibull"),
    (c.IntervalCensoredLogNormalModel, "banded_lognormal"),
])
def test_interval_censored_fits_match_survreg_interval2(cls, key):
    assert [BANDED_KIND.count(k) for k in ("exact", "right", "left", "interval")] == REF["banded_counts"]
    *params, nll = REF[key]
    r = c.fit(cls(BANDED_LOWER, BANDED_UPPER, BANDED_KIND))
    for got, want in zip(r.parameters, params):
        assert rel(got, want) < 1e-5
    assert rel(r.nll, nll) < 1e-9


def weibull_aft_nll_scipy(params, lower, upper, kind, x):
    """The interval-censored Weibull AFT likelihood written with scipy's weibull_min."""
    k, beta = params[0], params[1:]
    xc = np.asarray(x) - np.mean(x, axis=0)
    total = 0.0
    for lo, hi, kd, row in zip(lower, upper, kind, xc):
        d = stats.weibull_min(math.exp(k), scale=math.exp(float(row @ beta)))
        if kd == "exact":
            total += d.logpdf(lo)
        elif kd == "right":
            total += d.logsf(lo)
        elif kd == "left":
            total += math.log(d.cdf(hi))
        else:
            total += math.log(d.sf(lo) - d.sf(hi))
    return -total


def test_interval_censored_weibull_aft_matches_survreg_without_intercept():
    lower = [t / 365 for t in BANDED_LOWER]
    upper = [t / 365 for t in BANDED_UPPER]
    m = c.IntervalCensoredWeibullAftModel(lower, upper, BANDED_KIND, LUNG_X)
    r = c.fit(m)
    # survreg(Surv(l, u, type="interval2") ~ age_c + sex_c - 1, dist="weibull"): log_k = -log scale.
    for got, want in zip(r.parameters, REF["banded_weibull_aft"]):
        assert rel(got, want) < 1e-5
    want = weibull_aft_nll_scipy(REF["banded_weibull_aft"], lower, upper, BANDED_KIND, LUNG_X)
    assert rel(want, 538.9746188126) < 1e-10
    assert rel(m.nll(REF["banded_weibull_aft"]), want) < 1e-9
    assert rel(r.nll, want) < 1e-9


# Covariates in other units (age in millennia, a concentration in mol/L; counts of people): each
# coefficient is searched on the width of its centred column, so the fits are R's with the
# coefficients and their errors divided by k, and say they converged.
@pytest.mark.parametrize("k", [1e-6, 1e-3, 1e4, 1e8])
def test_covariate_models_match_r_in_any_units(k):
    x = [[k * v for v in row] for row in LUNG_X]
    b1, b2, se1, se2, nll = REF["cox_efron"]
    r = c.fit(c.CoxPhModel(LUNG_TIME, LUNG_EVENT, x, ties="efron"))
    assert r.converged, r.termination_reason
    assert rel(r.parameters[0] * k, b1) < 1e-5 and rel(r.parameters[1] * k, b2) < 1e-5
    assert rel(r.uncertainties[0] * k, se1) < 1e-3 and rel(r.uncertainties[1] * k, se2) < 1e-3
    assert rel(r.nll, nll) < 1e-9
    lower = [t / 365 for t in BANDED_LOWER]
    upper = [t / 365 for t in BANDED_UPPER]
    r = c.fit(c.IntervalCensoredWeibullAftModel(lower, upper, BANDED_KIND, x))
    assert r.converged, r.termination_reason
    want = REF["banded_weibull_aft"]
    assert rel(r.parameters[0], want[0]) < 1e-5
    assert all(rel(got * k, w) < 1e-5 for got, w in zip(r.parameters[1:], want[1:]))
    assert rel(r.nll, 538.9746188126) < 1e-9


@pytest.mark.parametrize("ties", ["efron", "breslow"])
def test_cox_matches_coxph(ties):
    b1, b2, se1, se2, nll = REF["cox_" + ties]
    m = c.CoxPhModel(LUNG_TIME, LUNG_EVENT, LUNG_X, ties=ties)
    r = c.fit(m)
    assert rel(r.parameters[0], b1) < 1e-5 and rel(r.parameters[1], b2) < 1e-5
    # The objective is the partial likelihood itself, so the inverse Hessian is coxph's variance.
    assert rel(r.uncertainties[0], se1) < 1e-3 and rel(r.uncertainties[1], se2) < 1e-3
    assert rel(r.nll, nll) < 1e-9
    assert rel(m.nll([b1, b2]), nll) < 1e-12


def test_cox_ties_policy():
    t, e, x = [1.0, 1.0, 2.0, 3.0], [True, True, False, True], [[1.0], [2.0], [3.0], [4.0]]
    assert c.CoxPhModel(t, e, x, ties="EFRON").nll([0.0]) == pytest.approx(math.log(4) + math.log(3), rel=1e-14)
    assert c.CoxPhModel(t, e, x, ties="Breslow").nll([0.0]) == pytest.approx(2 * math.log(4), rel=1e-14)
    assert c.CoxPhModel(t, e, x, ties="Breslow").grad_nll([0.0]) == pytest.approx([2.0], rel=1e-14)
    for bad in [" efron", "", "exact"]:
        # Refused before the (invalid) data are looked at.
        with pytest.raises(ValueError) as err:
            c.CoxPhModel([-1.0], [True], [], ties=bad)
        assert str(err.value) == "Invalid ties policy: expected 'efron' or 'breslow'"


def model_error(make):
    with pytest.raises(ValueError) as err:
        make()
    return str(err.value)


def test_messages():
    ic = c.IntervalCensoredWeibullAftModel
    cases = [
        (lambda: c.WeibullSurvivalModel([1.0, 0.0], [True, False]), "Validation error: weibull requires times > 0"),
        (lambda: c.WeibullSurvivalModel([1.0, 2.0], [True, False]).nll([0.0]),
         "NLL computation failed: Validation error: params length mismatch"),
        (lambda: c.LogNormalAftModel([1.0, 2.0], [True, False]).grad_nll([0.0, 900.0]),
         "Gradient computation failed: Validation error: sigma must be finite and > 0"),
        # The censoring text is parsed before the (invalid) times are checked.
        (lambda: c.IntervalCensoredWeibullModel([-1.0], [1.0], ["Exact"]),
         "Validation error: unknown censoring type: 'Exact'"),
        (lambda: ic([1.0, 2.0], [1.0, 2.0], ["exact", "exact"], [[1, 2], [3]]),
         "covariates must be rectangular: row 1 has len 1, expected 2"),
        (lambda: ic([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], ["exact"] * 3, [[1, 2], [3, 4]]),
         "Validation error: covariates length mismatch: expected 3\u00d72=6, got 4"),
        (lambda: ic([1.0], [1.0], ["exact"], []), "Validation error: covariates must have at least 1 column"),
        (lambda: c.IntervalCensoredLogNormalModel([1.0], [1.0], ["exact"]).nll([0.0, 800.0]),
         "NLL computation failed: Validation error: sigma must be finite and > 0, got inf"),
        (lambda: c.CoxPhModel([1.0, 2.0], [True, False], [[1, 2], [3]]),
         "Validation error: X must be rectangular: row 1 has len 1, expected 2"),
        (lambda: c.CoxPhModel([1.0, 2.0], [False, False], [[1.0], [2.0]]), "Validation error: need at least one event"),
    ]
    for make, expected in cases:
        assert model_error(make) == expected


def test_argument_types():
    with pytest.raises(TypeError, match="argument 'censor_type'"):
        c.IntervalCensoredExponentialModel([1.0], [1.0], "exact")
    # 0/1 integers are flags; other numbers and other types are not.
    assert c.ExponentialSurvivalModel([1.0, 2.0], [1, 0]).nll([0.1]) == c.ExponentialSurvivalModel(
        [1.0, 2.0], [True, False]).nll([0.1])
    with pytest.raises(TypeError, match="argument 'events'"):
        c.ExponentialSurvivalModel([1.0, 2.0], ["1", "0"])
    with pytest.raises(ValueError, match="argument 'events'"):
        c.CoxPhModel([1.0, 2.0], np.array([2, 0]), [[1.0], [2.0]])
    with pytest.raises(TypeError, match="argument 'times'"):
        c.WeibullSurvivalModel("12", [True, False])
    # NumPy arrays: float times and boolean flags are read from their buffers.
    a = c.WeibullSurvivalModel(np.array([1.0, 2.0, 3.0]), np.array([True, False, True]))
    b = c.WeibullSurvivalModel([1.0, 2.0, 3.0], [True, np.bool_(False), True])
    assert a.nll([0.2, 0.3]) == b.nll([0.2, 0.3])


def test_parameter_metadata_and_worked_example():
    m = c.ExponentialSurvivalModel([1.0, 2.0, 3.0], [True, False, True])
    assert (m.dim(), m.nll([0.0]), m.grad_nll([0.0])) == (1, 6.0, [4.0])
    assert m.parameter_names() == ["log_rate"] and m.suggested_bounds() == [(-30.0, 30.0)]
    aft = c.IntervalCensoredWeibullAftModel([1.0, 2.0], [1.0, 3.0], ["exact", "interval"], [[1, 0], [2, 1]])
    assert aft.dim() == 3 and aft.parameter_names() == ["log_k", "beta1", "beta2"]
    # (-30, 30) per coefficient on a column of unit size; these centred columns (+-0.5, root mean
    # square 0.5) need twice the coefficient for the same term of the log-scale.
    assert aft.suggested_bounds() == [(-10.0, 10.0), (-60.0, 60.0), (-60.0, 60.0)]
    wide = c.IntervalCensoredWeibullAftModel([1.0, 2.0], [1.0, 3.0], ["exact", "interval"], [[10, 0], [20, 0]])
    assert wide.suggested_bounds() == [(-10.0, 10.0), (-30.0, 30.0), (-30.0, 30.0)]
    cox = c.CoxPhModel([1.0, 2.0, 3.0], [True, True, False], [[1, 0, 2], [2, 1, 1], [0, 0, 5]])
    assert (cox.n_params(), cox.dim(), cox.suggested_init()) == (3, 3, [0.0, 0.0, 0.0])
    assert cox.suggested_bounds() == [(-math.inf, math.inf)] * 3
    # An instance stays usable after a failed call.
    with pytest.raises(ValueError):
        cox.nll([0.0, math.nan, 0.0])
    assert math.isfinite(cox.nll([0.0, 0.0, 0.0]))


T = [5.0, 2.5, 2.5, 7.0, 1.0, 3.2, 9.5, 4.4, 0.6, 6.1, 8.2, 3.9]
E = [True, False, True, True, True, False, False, True, True, True, True, False]
X = [[0.5, 1.0], [-1.0, 0.0], [2.0, 1.0], [0.3, 0.0], [-0.7, 1.0], [1.1, 0.0], [0.0, 1.0], [-0.4, 0.0],
     [0.9, 1.0], [0.2, 0.0], [1.4, 1.0], [-0.2, 0.0]]
LO = [2.0, 1.5, 0.0, 0.0, 0.0, 0.8, 3.0, 1.0, 0.4, 2.2]
HI = [2.0, 0.0, 9.0, 0.7, 1.2, 2.5, 3.0, 4.0, 0.9, 5.0]
KIND = ["exact", "right", "right", "left", "interval", "interval", "exact", "interval", "left", "interval"]
SMALL = [
    lambda: c.ExponentialSurvivalModel(T, E),
    lambda: c.WeibullSurvivalModel(T, E),
    lambda: c.LogNormalAftModel(T, E),
    lambda: c.CoxPhModel(T, E, X),
    lambda: c.IntervalCensoredWeibullModel(LO, HI, KIND),
    lambda: c.IntervalCensoredWeibullAftModel(LO, HI, KIND, X[:10]),
    lambda: c.IntervalCensoredExponentialModel(LO, HI, KIND),
    lambda: c.IntervalCensoredLogNormalModel(LO, HI, KIND),
]
IDS = ["exponential", "weibull", "lognormal", "cox", "ic_weibull", "ic_weibull_aft", "ic_exponential",
       "ic_lognormal"]


@pytest.mark.parametrize("make", SMALL, ids=IDS)
def test_generic_entry_points_accept_every_class(make):
    m = make()
    r = c.fit(m)
    assert r.converged and len(r.parameters) == m.dim()
    g = m.grad_nll(r.parameters)
    assert max(abs(v) for v in g) < 1e-3
    ci = c.profile_ci_py(m, r, param_idx=0)
    assert ci["ci_lower"] < r.parameters[0] < ci["ci_upper"]
    est = c.map_estimate(m, [(0.0, 10.0)] * m.dim())
    assert len(est["params"]) == m.dim()
    s = c.sample(m, n_chains=2, n_warmup=50, n_samples=20, seed=3)
    assert set(s["posterior"]) == set(m.parameter_names())


def test_fit_batch_matches_single_fits():
    for make in SMALL[:4]:
        models = [make() for _ in range(3)]
        single = c.fit(models[0])
        for r in c.fit_batch(models):
            assert r.parameters == single.parameters and r.nll == single.nll
    with pytest.raises(ValueError, match="All items in the list must be CoxPhModel"):
        c.fit_batch([SMALL[3](), SMALL[1]()])
    with pytest.raises(ValueError, match="^Unsupported model type"):
        c.fit_batch([SMALL[4]()])
