"""nlme_saem and bootstrap_nlme: SAEM population PK estimation and the subject bootstrap.

Reference values: the objective at eta = 0 by numpy (2 sum of the observation terms, the
censored ones by scipy.stats.norm); on the generated data (generator below) the exact
maximum-likelihood theta at sigma = 0.1 by scipy over adaptive Gauss-Hermite quadrature of the
marginal likelihood, nlme (R 4.2, r-cran-nlme 3.1, varPower(fixed = 1)) beside it; both from
tests/data/population/make_saem_reference.py. Theoph against the nlme fit of
tests/data/population/make_reference.R.
"""

import csv
import inspect
import json
import math
import os

import numpy as np
import pytest
from scipy import stats

import talvoris._core as c

DATA = os.path.join(os.path.dirname(__file__), "..", "data", "population")
with open(os.path.join(DATA, "nlme_reference.json")) as _f:
    NLME = json.load(_f)
KEYS = ["theta", "omega", "omega_matrix", "correlation", "eta", "ofv", "converged", "n_iter", "sigma", "sigma_init",
        "saem"]


def _theoph():
    with open(os.path.join(DATA, "theoph.csv")) as f:
        rows = list(csv.DictReader(f))
    doses = [0.0] * 12
    for r in rows:
        doses[int(r["id"])] = float(r["dose"])
    return [float(r["time"]) for r in rows], [float(r["conc"]) for r in rows], [int(r["id"]) for r in rows], doses


THEOPH = _theoph()
ADDITIVE = dict(error_model="additive", sigma=0.7, theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3)


def generated(n_subjects=100, seed=7):
    """One-compartment oral, dose 100, theta (2, 20, 1.2), SDs (0.3, 0.25, 0.4) with corr(CL, V) 0.4,
    y = C (1 + 0.1 eps) at 0.5, 1, 2, 4, 6, 8, 12, 24."""
    rng = np.random.default_rng(seed)
    sd = np.array([0.3, 0.25, 0.4])
    corr = np.eye(3)
    corr[0, 1] = corr[1, 0] = 0.4
    chol = np.linalg.cholesky(np.outer(sd, sd) * corr)
    times = np.array([0.5, 1, 2, 4, 6, 8, 12, 24.0])
    t, y, idx = [], [], []
    for s in range(n_subjects):
        cl, v, ka = np.array([2.0, 20.0, 1.2]) * np.exp(chol @ rng.standard_normal(3))
        k = cl / v
        conc = 100 * ka / (v * (ka - k)) * (np.exp(-k * times) - np.exp(-ka * times))
        t += times.tolist()
        y += (conc * (1 + 0.1 * rng.standard_normal(times.size))).tolist()
        idx += [s] * times.size
    return t, y, idx, [100.0] * n_subjects


GENERATED = generated()
PROPORTIONAL = dict(error_model="proportional", sigma=0.1, theta_init=[1.5, 15.0, 1.0], omega_init=[0.5] * 3)


def saem(data=THEOPH, n=12, **kw):
    t, y, idx, doses = data
    kw.setdefault("doses", doses)
    return c.nlme_saem(t, y, idx, n, **kw)


def bootstrap(data=THEOPH, n=12, **kw):
    t, y, idx, doses = data
    kw.setdefault("doses", doses)
    kw.setdefault("error_model", "additive")
    kw.setdefault("sigma", 0.7)
    kw.setdefault("theta", [0.04, 0.45, 1.5])
    kw.setdefault("omega", [0.3] * 3)
    return c.bootstrap_nlme(t, y, idx, n, **kw)


# ---- the objective without draws -------------------------------------------------------------


def numpy_ofv_at_zero(theta, error, sigma, sigma_add=None, lloq=None):
    """2 sum of the observation terms at eta = 0 on Theoph (the penalty is 0 there)."""
    t, y, idx, doses = (np.asarray(v, dtype=float) for v in THEOPH)
    cl, v, ka = theta
    k = cl / v
    d = doses[idx.astype(int)]
    p = np.maximum(d * ka / (v * (ka - k)) * (np.exp(-k * t) - np.exp(-ka * t)), 1e-30)
    if error == "exponential":
        with np.errstate(divide="ignore", invalid="ignore"):
            ly = np.log(y)
            terms = np.where(y > 0, math.log(sigma) + ly + 0.5 * (ly - np.log(p)) ** 2 / sigma**2, 1e12)
        z = (math.log(lloq) - np.log(p)) / sigma if lloq is not None else None
    else:
        if error == "additive":
            var = sigma**2 + 0 * p
        elif error == "proportional":
            var = (sigma * p) ** 2
        elif error == "combined":
            var = sigma_add**2 + (sigma * p) ** 2
        else:
            var = (sigma * p**sigma_add) ** 2
        terms = 0.5 * (y - p) ** 2 / var + 0.5 * np.log(var)
        z = (lloq - p) / np.sqrt(var) if lloq is not None else None
    if lloq is not None:
        terms = np.where(y < lloq, -np.log(np.maximum(stats.norm.cdf(z), 1e-300)), terms)
    return 2.0 * float(np.sum(terms))


def test_no_draw_paths():
    r = saem(n_burn=0, n_iter=0, **ADDITIVE)
    # numpy: 2 sum(0.5 (y - p)^2 / sigma^2 + ln sigma) at eta = 0.
    assert r["ofv"] == pytest.approx(492.3038582232394, rel=1e-10)
    assert not r["converged"] and r["n_iter"] == 0
    assert r["saem"] == {"acceptance_rates": [0.0] * 12, "ofv_trace": [], "burn_in_only": True,
                         "relative_change": [0.0, 0.0, 0.0]}
    assert r["eta"] == [[0.0] * 3] * 12
    assert r["theta"] == ADDITIVE["theta_init"] and r["omega"] == pytest.approx([0.3] * 3, rel=1e-15)

    r = saem(n_chains=0, **ADDITIVE)
    assert r["theta"] == ADDITIVE["theta_init"]
    assert r["omega"] == pytest.approx([0.01] * 3, rel=1e-12)
    assert r["saem"]["acceptance_rates"] == [0.0] * 12
    assert r["converged"] and r["n_iter"] == 300


@pytest.mark.parametrize("error, sigma, sigma_add, lloq", [
    ("proportional", 0.2, None, None),
    ("combined", 0.15, 0.3, None),
    ("power", 0.3, 0.8, None),
    ("exponential", 0.25, None, None),  # the zero concentrations at time 0 cost 1e12 each
    ("additive", 0.7, None, 1.5),
    ("proportional", 0.2, None, 2.0),
    ("exponential", 0.25, None, 1.0),
])
def test_objective_by_error_model(error, sigma, sigma_add, lloq):
    theta = [0.04, 0.45, 1.5]
    r = saem(n_burn=0, n_iter=0, error_model=error, sigma=sigma, sigma_add=sigma_add, lloq=lloq, theta_init=theta,
             omega_init=[0.3] * 3)
    assert r["ofv"] == pytest.approx(numpy_ofv_at_zero(theta, error, sigma, sigma_add, lloq), rel=1e-10)


def test_observation_at_the_lloq_is_not_censored():
    y0 = THEOPH[1][5]
    at = saem(n_burn=0, n_iter=0, lloq=y0, **ADDITIVE)["ofv"]
    below = saem(n_burn=0, n_iter=0, lloq=math.nextafter(y0, math.inf), **ADDITIVE)["ofv"]
    assert at == pytest.approx(numpy_ofv_at_zero(ADDITIVE["theta_init"], "additive", 0.7, lloq=y0), rel=1e-10)
    assert below != at


# ---- layout, traces and reproducibility ---------------------------------------------------------


def test_layout_and_traces():
    r = saem(**ADDITIVE)
    assert list(r) == KEYS and "covariance_step" not in r
    assert list(r["saem"]) == ["acceptance_rates", "ofv_trace", "burn_in_only", "relative_change"]
    assert len(r["saem"]["ofv_trace"]) == 31 and r["saem"]["ofv_trace"][-1] == r["ofv"]
    assert r["sigma"] == r["sigma_init"] == 0.7 and r["n_iter"] == 300
    assert len(saem(n_burn=201, **ADDITIVE)["saem"]["ofv_trace"]) == 31
    assert len(saem(n_burn=211, **ADDITIVE)["saem"]["ofv_trace"]) == 32

    r = saem(n_iter=20, return_theta_trace=True, **ADDITIVE)
    trace = r["saem"]["theta_trace"]
    assert len(trace) == 20 and trace[-1] == r["theta"] and len(r["saem"]["geweke_scores"]) == 3
    a, b = np.array(trace[-2]), np.array(trace[-1])
    assert r["saem"]["relative_change"] == pytest.approx(list(np.abs(b - a) / np.abs(a)), rel=1e-12)
    # Windows of 2 and 10 entries, sample variances.
    x = np.array(trace)
    z = (x[:2].mean(0) - x[10:].mean(0)) / np.sqrt(x[:2].var(0, ddof=1) / 2 + x[10:].var(0, ddof=1) / 10)
    assert r["saem"]["geweke_scores"] == pytest.approx(list(z), rel=1e-9)

    r = saem(n_iter=19, return_theta_trace=True, **ADDITIVE)
    assert len(r["saem"]["theta_trace"]) == 19 and "geweke_scores" not in r["saem"]
    assert "theta_trace" not in saem(n_iter=20, **ADDITIVE)["saem"]
    r = saem(n_iter=0, n_burn=30, return_theta_trace=True, **ADDITIVE)
    assert "theta_trace" not in r["saem"] and r["saem"]["burn_in_only"] and not r["converged"]


def test_reproducible_per_seed():
    a = saem(**ADDITIVE)
    assert a == saem(**ADDITIVE)
    assert a["eta"] != saem(seed=12346, **ADDITIVE)["eta"]


def test_row_order_across_subjects_does_not_matter():
    # Each subject keeps its own rows in order; the rows of different subjects interleave, one
    # subject has none, and the indices come as numpy integers in one call.
    t, y, idx, doses = GENERATED
    n = len(doses)
    rows = sorted(range(len(t)), key=lambda i: (i % 8, idx[i]))
    kw = dict(PROPORTIONAL, doses=doses + [100.0], n_burn=20, n_iter=10, return_theta_trace=True)
    a = c.nlme_saem(t, y, idx, n + 1, **kw)
    b = c.nlme_saem([t[i] for i in rows], [y[i] for i in rows], [idx[i] for i in rows], n + 1, **kw)
    d = c.nlme_saem(t, y, list(np.array(idx)), n + 1, **kw)
    assert a == b == d
    assert a["eta"][n] != [0.0] * 3 and a["saem"]["acceptance_rates"][n] == 0.0


def test_generated_data_against_exact_maximum_likelihood():
    # The mean over three seeds, which leaves a third of one run's Monte Carlo variance.
    fits = [saem(GENERATED, 100, seed=seed, **PROPORTIONAL) for seed in (12345, 7, 1)]
    theta = np.mean([r["theta"] for r in fits], axis=0)
    omega = np.mean([r["omega"] for r in fits], axis=0)
    # scipy, adaptive Gauss-Hermite marginal likelihood at sigma 0.1 (nlme: 2.01340, 19.4683, 1.09764).
    assert theta == pytest.approx([2.00672, 19.5632, 1.11763], rel=0.015)
    assert omega == pytest.approx([0.27641, 0.22181, 0.38116], rel=0.10)
    assert all(r["converged"] and r["sigma"] == 0.1 for r in fits)


def test_theoph_against_nlme():
    # Five chains: with one, Omega can collapse toward its floor on a dozen subjects.
    r = saem(n_chains=5, **ADDITIVE)
    assert r["theta"] == pytest.approx(NLME["theoph_pdsymm"]["theta"], rel=0.10)


def test_theoph_stable_over_seeds():
    # One chain, the defaults: the burn-in anneals Omega, so the fit does not collapse onto the first
    # iterations' narrow chains. omega_CL within 10 % across seeds and within 15 % of nlme's
    # (nlme_reference.json, R nlme SSfol with pdSymm: 0.25118; our FOCEI at sigma 0.7 held fixed: 0.265).
    fits = [saem(seed=seed, **ADDITIVE) for seed in (12345, 7, 2024)]
    cl = [f["omega"][0] for f in fits]
    assert max(cl) / min(cl) < 1.10
    for f in fits:
        assert f["converged"] and f["sigma"] == 0.7  # the residual error is not estimated
        assert f["omega"][0] == pytest.approx(NLME["theoph_pdsymm"]["omega_sd"][0], rel=0.15)


# ---- variants -----------------------------------------------------------------------------------


def test_variants_reduce_to_the_plain_fit():
    kw = dict(n_burn=40, n_iter=20, n_chains=2, **ADDITIVE)
    plain = saem(**kw)
    neutral = [{"param_idx": 0, "values": [2.0] * 12, "reference": 2.0, "relationship": "power", "exponent": 0.75}]
    assert saem(covariates=neutral, **kw) == plain
    assert saem(random_effect_transforms=["lognormal"] * 3, **kw) == plain
    t, y, idx, doses = THEOPH
    iv = dict(model="1cpt_iv", error_model="additive", sigma=0.7, theta_init=[0.04, 0.45], omega_init=[0.3] * 2,
              n_burn=40, n_iter=20)
    regimens = [{"events": [{"time": 0.0, "amount": d, "route": "iv_bolus"}]} for d in doses]
    assert saem(regimens=regimens, **iv) == saem(**iv)


def test_variant_shapes():
    kw = dict(n_burn=20, n_iter=10, **ADDITIVE)
    r = saem(iov={"param_indices": [0], "occasion_start_times": [[0.0, 24.0]] * 12, "omega_iov_init": [0.1]}, **kw)
    assert all(len(e) == 5 for e in r["eta"]) and len(r["omega"]) == 5
    tvc = [{"param_idx": 0, "trajectories": [[(0.0, 70.0), (12.0, 75.0)]] * 12, "reference": 70.0,
            "relationship": "power", "exponent": 0.75}]
    r = saem(time_varying_covariates=tvc, **kw)
    assert all(len(e) == 3 for e in r["eta"]) and r["converged"]
    three = saem(model="3cpt_oral", theta_init=[0.04, 0.45, 0.01, 0.5, 0.005, 0.6, 1.5], omega_init=[0.2] * 7,
                 error_model="additive", sigma=0.7, n_burn=20, n_iter=10)
    assert len(three["theta"]) == 7 and three["converged"]
    logit = saem(random_effect_transforms=["lognormal", "lognormal", {"type": "logit_normal", "lower": 0.5,
                                                                     "upper": 5.0}], **kw)
    assert 0.5 < logit["theta"][2] < 5.0


@pytest.mark.parametrize("kw, exc, message", [
    (dict(model="1cpt_iv", theta_init=[0.04, 0.45], omega_init=[0.3] * 2,
          covariates=[{"param_idx": 0, "values": [1.0] * 12, "reference": 1.0, "relationship": "power"}]),
     ValueError, "Validation error: covariates mode is not yet implemented for model='1cpt_iv' in nlme_saem."),
    (dict(model="2cpt_oral", theta_init=[1.0] * 5, omega_init=[0.3] * 5,
          iov={"param_indices": [0], "occasion_start_times": [[0.0]] * 12, "omega_iov_init": [0.1]}),
     ValueError, "time_varying_covariates and iov are currently supported only for model='1cpt_oral' in nlme_saem."),
    (dict(model="2cpt_oral", theta_init=[1.0] * 5, omega_init=[0.3] * 5,
          iov={"param_indices": [0], "occasion_start_times": [[0.0]] * 12, "omega_iov_init": [0.1]},
          regimens=[{"events": [{"time": 0, "amount": 4}]}] * 12),
     ValueError, "Use only one of: covariates, time_varying_covariates, iov, random_effect_transforms, regimens."),
    (dict(theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3, regimens=[{"events": [{"time": 0, "amount": 4}]}] * 12,
          covariates=[{"param_idx": 0, "values": [1.0] * 12, "reference": 1.0, "relationship": "power"}]),
     ValueError, "Use only one of: covariates, time_varying_covariates, iov, random_effect_transforms, regimens."),
    (dict(theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3, omega_matrix=[[0.1, 0.0], [0.0, 0.1]]),
     ValueError, "Validation error: omega must be 3×3"),
    (dict(theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3, omega_matrix=[[1.0, 2.0, 0.0], [2.0, 1.0, 0.0],
                                                                           [0.0, 0.0, 1.0]],
          covariates=[{"param_idx": 0, "values": [1.0] * 12, "reference": 1.0, "relationship": "power"}]),
     ValueError, "Validation error: covariance not positive-definite at [1][1]"),
    (dict(theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 2),
     ValueError, "Validation error: omega must be 3×3"),
    (dict(theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 2,
          covariates=[{"param_idx": 0, "values": [1.0] * 12, "reference": 1.0, "relationship": "power"}]),
     ValueError, "Validation error: omega_init must have 3 elements"),
    (dict(model="2cpt_iv", theta_init=[1.0] * 4, omega_init=[0.3] * 3,
          regimens=[{"events": [{"time": 0, "amount": 4}]}] * 12),
     ValueError, "Validation error: omega must be 4×4"),
    (dict(theta_init=[0.04, 0.45], omega_init=[0.3] * 3), ValueError, "model '1cpt_oral' requires 3 theta parameters, got 2"),
    (dict(model="4cpt", theta_init=[0.04, 0.45], omega_init=[0.3] * 3), ValueError,
     "Unknown model '4cpt'. Supported: '1cpt_iv', '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', '3cpt_oral'."),
    (dict(theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3, doses=[4.0, 4.5]), ValueError,
     "Validation error: doses.len()=2 != n_subjects=12"),
    (dict(theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3, lloq=-1.0), ValueError,
     "Validation error: config.lloq must be finite and >= 0"),
    (dict(theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3, error_model="weibull"), ValueError,
     "error_model must be 'additive', 'proportional', 'combined', 'exponential', or 'power'"),
    (dict(theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3, covariates={"param_idx": 0}), TypeError, "covariates"),
    (dict(theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3, n_chains=-1), OverflowError, None),
])
def test_messages(kw, exc, message):
    with pytest.raises(exc) as e:
        saem(**kw)
    if message is not None:
        assert message in str(e.value) if exc is TypeError else str(e.value) == message


def test_data_checks_before_any_work():
    t, y, idx, doses = THEOPH
    with pytest.raises(ValueError, match=r"^Validation error: subject_idx must be in \[0, n_subjects\)$"):
        c.nlme_saem(t, y, [i + 1 for i in idx], 12, doses=doses, **ADDITIVE)
    with pytest.raises(ValueError, match="^Validation error: times/y/subject_idx length mismatch$"):
        c.nlme_saem(t, y[:-1], idx, 12, doses=doses, **ADDITIVE)
    # Subject-keyed variants read their subject's dose and data by index too.
    iov = {"param_indices": [0], "occasion_start_times": [[0.0]] * 12, "omega_iov_init": [0.1]}
    with pytest.raises(ValueError, match="^Validation error: doses.len"):
        c.nlme_saem(t, y, idx, 12, doses=doses[:11], iov=iov, **ADDITIVE)
    with pytest.raises(ValueError, match=r"^Validation error: subject_idx must be in \[0, n_subjects\)$"):
        c.nlme_saem(t, y, [i + 1 for i in idx], 12, doses=doses, n_burn=0, n_iter=0,
                    regimens=[{"events": [{"time": 0, "amount": 4}]}] * 12, **ADDITIVE)
    # An empty covariate list is no covariate input.
    r = saem(model="1cpt_iv", theta_init=[0.04, 0.45], omega_init=[0.3] * 2, error_model="additive", sigma=0.7,
             covariates=[], n_burn=10, n_iter=5)
    assert len(r["theta"]) == 2


def test_signature_and_doc():
    sig = inspect.signature(c.nlme_saem)
    assert list(sig.parameters)[:5] == ["times", "y", "subject_idx", "n_subjects", "model"]
    assert sig.parameters["model"].kind is inspect.Parameter.KEYWORD_ONLY
    assert sig.parameters["seed"].default == 12345 and len(sig.parameters) == 25
    assert c.nlme_saem.__doc__.splitlines() == [
        "SAEM population PK estimation with model dispatch.", "",
        "The residual error is held fixed at the given error_model and sigma (sigma_add): SAEM estimates",
        "theta and Omega only, and the result's sigma is the value passed in.", "",
        'Supported models: "1cpt_iv" (2θ), "1cpt_oral" (3θ), "2cpt_iv" (4θ),',
        '"2cpt_oral" (5θ), "3cpt_iv" (6θ), "3cpt_oral" (7θ).', "",
        "Every draw of the fit comes from one generator seeded with seed, so different seeds give independent runs.",
        "", "n_burn, n_iter and n_chains are each at most 100000000000, and so is n_chains * (n_burn + n_iter): larger "
        "counts could not finish within about a day and are refused before the fit starts."]
    sig = inspect.signature(c.bootstrap_nlme)
    assert sig.parameters["seed"].default == 42 and sig.parameters["n_bootstrap"].default == 200
    assert len(sig.parameters) == 21
    assert c.bootstrap_nlme.__doc__ == (
        "Nonparametric bootstrap for SAEM: resample subjects, refit, collect CIs/SEs.\n\nThe subjects of every "
        "replicate are drawn from one generator seeded with seed and replicate b is fitted with seed + 1 + b, so runs "
        "meant to be independent need seeds at least n_bootstrap + 1 apart.\n\nn_bootstrap is at most 100000000; "
        "n_burn, n_iter and n_chains are each at most 100000000000, and so is n_chains * (n_burn + n_iter); "
        "n_bootstrap * n_chains * (n_burn + n_iter) is at most 1600000000000. Larger counts are refused before any "
        "replicate runs.")


# ---- bootstrap ----------------------------------------------------------------------------------


def test_bootstrap_without_proposals():
    r = bootstrap(n_chains=0, n_bootstrap=20)
    assert list(r) == ["theta_ci", "omega_ci", "theta_se", "omega_se", "n_successful", "warnings"]
    assert r["theta_ci"] == [[0.04, 0.04], [0.45, 0.45], [1.5, 1.5]]
    assert sum(r["omega_ci"], []) == pytest.approx([0.01] * 6, rel=1e-12)
    assert r["theta_se"] == [0.0] * 3 and r["omega_se"] == [0.0] * 3
    assert r["n_successful"] == 20


def test_bootstrap_intervals():
    kw = dict(n_bootstrap=30, n_burn=60, n_iter=30, n_chains=3)
    r = bootstrap(**kw)
    assert r == bootstrap(**kw) and r["n_successful"] == 30
    assert r != bootstrap(seed=43, **kw)
    for (lo, hi), hat in zip(r["theta_ci"], [0.04, 0.45, 1.5]):
        assert lo < hat < hi
    assert all(se > 0 for se in r["theta_se"] + r["omega_se"])
    bca = bootstrap(ci_method="BCa", **kw)
    assert bca["theta_se"] == r["theta_se"] and bca["theta_ci"] != r["theta_ci"]
    assert r["warnings"] == []


def test_bca_with_estimates_outside_the_replicates():
    # CL supplied below every replicate (they start from it and move up): the bias correction is
    # infinite, and the percentile interval of the same replicates stands in, with a warning, where
    # the interval would otherwise sit at zero width on the lowest replicate. Every warned parameter
    # has the percentile interval; the percentile method itself warns of nothing.
    kw = dict(n_bootstrap=5, n_burn=60, n_iter=30, theta=[0.01, 0.45, 1.5], omega=[0.3] * 3)
    pct = bootstrap(**kw)
    bca = bootstrap(ci_method="BCa", **kw)
    assert pct["warnings"] == [] and bca["warnings"][0].startswith("theta[0]: the estimate lies outside")
    lo, hi = bca["theta_ci"][0]
    assert bca["theta_ci"][0] == pct["theta_ci"][0] and hi - lo > 1e-3
    for w in bca["warnings"]:
        name, k = w.split("]")[0].split("[")
        assert bca[name + "_ci"][int(k)] == pct[name + "_ci"][int(k)]


@pytest.mark.parametrize("kw, message", [
    (dict(n_bootstrap=1), "Validation error: n_bootstrap must be >= 2"),
    (dict(conf_level=1.0), "Validation error: conf_level must be in (0, 1)"),
    (dict(conf_level=float("nan")), "Validation error: conf_level must be in (0, 1)"),
    (dict(n_iter=0, n_bootstrap=5), "Computation error: only 0 bootstrap replications converged (need >= 2)"),
    (dict(sigma=-1.0, n_bootstrap=5), "Computation error: only 0 bootstrap replications converged (need >= 2)"),
    (dict(ci_method=""), "Unknown ci_method ''. Use 'percentile' or 'bca'."),
    (dict(ci_method="BC"), "Unknown ci_method 'bc'. Use 'percentile' or 'bca'."),
    (dict(model="1cpt_iv"), "Unknown model '1cpt_iv'. Supported: '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', "
                            "'3cpt_oral'."),
    (dict(theta=[0.04, 0.45], ci_method=""), "model '1cpt_oral' requires 3 theta parameters, got 2"),
    (dict(omega=[0.3] * 2), "Validation error: omega must have 3 entries (one per theta), got 2"),
    (dict(doses=[4.0, 4.5]), "Validation error: doses.len()=2 != n_subjects=12"),
    (dict(covariates=[{"param_idx": 0, "values": [1.0] * 11, "reference": 1.0, "relationship": "power"}]),
     "covariate values length (11) != n_subjects (12)"),
])
def test_bootstrap_messages(kw, message):
    with pytest.raises(ValueError) as e:
        bootstrap(**kw)
    assert str(e.value) == message


def test_bootstrap_index_check():
    t, y, idx, doses = THEOPH
    with pytest.raises(ValueError, match=r"^Validation error: subject_idx must be in \[0, n_subjects\)$"):
        c.bootstrap_nlme(t, y, [i + 1 for i in idx], 12, doses=doses, theta=[0.04, 0.45, 1.5], omega=[0.3] * 3)


@pytest.mark.parametrize("fit, kw", [
    (saem, dict(n_burn=0, n_iter=0, **ADDITIVE)),
    (bootstrap, dict(n_bootstrap=2, n_chains=0)),
])
def test_one_dose_for_many_subjects(fit, kw):
    # The subject count with a single dose sizes the dose list and every subject's state, so a
    # count far beyond the observations is refused before anything is allocated; up to the
    # limit the subjects without observations are carried.
    with pytest.raises(ValueError) as e:
        fit(n=3_000_000, doses=[320.0], **kw)
    assert str(e.value) == ("Validation error: n_subjects=3000000 with one dose is more than both the "
                            "observations (132) and 1000000: give one dose per subject")
    r = fit(n=20, doses=[320.0], **kw)
    if fit is saem:
        assert len(r["eta"]) == 20 and r["saem"]["acceptance_rates"][12:] == [0.0] * 8
    else:
        assert r["n_successful"] == 2


def test_thread_count_does_not_change_results(run_fresh):
    code = f"""
import json, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from test_population_saem import saem, bootstrap, GENERATED, PROPORTIONAL
out = [saem(GENERATED, 100, n_burn=60, n_iter=30, n_chains=2, **PROPORTIONAL),
       bootstrap(GENERATED, 100, error_model="proportional", sigma=0.1, theta=[2.0, 19.5, 1.1], omega=[0.3] * 3,
                 n_bootstrap=8, n_burn=30, n_iter=20, ci_method="bca")]
print(json.dumps(out))
"""
    one = run_fresh(code, threads=1)
    assert one == run_fresh(code, threads=16)
