"""nlme_foce: the FOCE family of population PK estimators from Python.

Reference values: R 4.2 with r-cran-nlme 3.1 (tests/data/population/make_reference.R wrote
nlme_reference.json and the Theoph/Indometh fixtures); the objective values from
a numpy transcription of the objective and a scipy Laplace over trust-region modes; scipy here for
the Laplace value at a returned fit. The reported OFV is the Laplace -2 log L minus N n_eta ln 2pi.
"""

import csv
import inspect
import json
import math
import os

import numpy as np
import pytest
from scipy import optimize

import talvoris._core as c

DATA = os.path.join(os.path.dirname(__file__), "..", "data", "population")
with open(os.path.join(DATA, "nlme_reference.json")) as _f:
    NLME = json.load(_f)
LN2PI = 1.8378770664093453
KEYS = ["theta", "omega", "omega_matrix", "correlation", "eta", "ofv", "converged", "n_iter", "sigma", "sigma_init",
        "covariance_step", "imp"]


def _read(name):
    with open(os.path.join(DATA, name)) as f:
        return list(csv.DictReader(f))


def _theoph(positive_only=False):
    rows = _read("theoph.csv")
    if positive_only:
        rows = [r for r in rows if float(r["time"]) > 0]
    doses = [0.0] * 12
    for r in rows:
        doses[int(r["id"])] = float(r["dose"])
    return ([float(r["time"]) for r in rows], [float(r["conc"]) for r in rows], [int(r["id"]) for r in rows], doses)


THEOPH = _theoph()
THEOPH_POS = _theoph(True)
ADDITIVE = dict(error_model="additive", sigma=0.7, theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3)


def fit_theoph(data=THEOPH, **kw):
    t, y, idx, doses = data
    kw.setdefault("doses", doses)
    return c.nlme_foce(t, y, idx, 12, **kw)


@pytest.fixture(scope="module")
def focei():
    return fit_theoph(**ADDITIVE)


def conc_1cpt_oral(dose, cl, v, ka, t):
    k = cl / v
    return dose * ka / (v * (ka - k)) * (np.exp(-k * t) - np.exp(-ka * t))


def scipy_laplace_ofv(data, theta, sds, sigma, omega_matrix=None, error="proportional"):
    """The reported OFV (proportional or additive error; diagonal Omega from the SDs, or the full
    omega_matrix) by scipy: trust-region modes, the data Hessian by central differences plus Omega^-1."""
    t, y, idx, doses = (np.asarray(v, dtype=float) for v in data)
    idx = idx.astype(int)
    om = np.diag(np.square(sds)) if omega_matrix is None else np.asarray(omega_matrix, dtype=float)
    om_inv = np.linalg.inv(om)
    log_det_om = float(np.linalg.slogdet(om)[1])
    total = 0.0
    for s in range(12):
        ts, ys = t[idx == s], y[idx == s]

        def data_nll(e):
            p = np.maximum(conc_1cpt_oral(doses[s], *(np.asarray(theta) * np.exp(e)), ts), 1e-30)
            v = (sigma * p) ** 2 if error == "proportional" else np.full_like(p, sigma ** 2)
            return float(np.sum(0.5 * (ys - p) ** 2 / v + 0.5 * np.log(v)))

        def g(e):
            return data_nll(e) + 0.5 * e @ om_inv @ e

        def num_hess(f, e, h=1e-4):
            n = e.size
            hm = np.zeros((n, n))
            for i in range(n):
                for j in range(n):
                    ei, ej = np.eye(n)[i] * h, np.eye(n)[j] * h
                    hm[i, j] = (f(e + ei + ej) - f(e + ei - ej) - f(e - ei + ej) + f(e - ei - ej)) / (4 * h * h)
            return hm

        def grad(e, h=1e-6):
            return np.array([(g(e + h * u) - g(e - h * u)) / (2 * h) for u in np.eye(3)])

        res = optimize.minimize(g, np.zeros(3), jac=grad, hess=lambda e: num_hess(g, e), method="trust-exact",
                                options={"gtol": 1e-9})
        e = res.x
        h = num_hess(data_nll, e) + om_inv
        total += 2 * g(e) + ts.size * LN2PI + log_det_om + float(np.linalg.slogdet(h)[1]) - 3 * LN2PI
    return total


# ---- the objective at fixed parameters -----------------------------------------------------


def test_ofv_at_fixed_parameters_additive():
    r = fit_theoph(method="imp", imp_e_only=True, imp_n_iter=1, error_model="additive", sigma=0.68,
                   theta_init=[0.0401772, 0.457592, 1.570537], omega_init=[0.25, 0.12, 0.64])
    assert r["ofv"] == pytest.approx(294.491372, abs=1e-3)  # Laplace 360.654946 - 36 ln 2pi
    assert r["theta"] == [0.0401772, 0.457592, 1.570537]
    assert r["sigma"] == r["sigma_init"] == 0.68
    assert all(len(v) == 1 for v in r["imp"].values())
    assert 0.082 <= r["imp"]["ess_fraction_trace"][0] <= 0.108  # numpy: 0.0946 +- 0.0032


def test_ofv_at_fixed_parameters_proportional():
    kw = dict(method="imp", imp_e_only=True, imp_n_iter=1, error_model="proportional", sigma=0.15,
              theta_init=[0.04, 0.46, 1.5], omega_init=[0.25, 0.15, 0.6])
    assert fit_theoph(THEOPH_POS, **kw)["ofv"] == pytest.approx(288.982923, abs=1e-3)
    assert fit_theoph(THEOPH_POS, interaction=False, **kw)["ofv"] == pytest.approx(289.721618, abs=1e-3)


# ---- FOCEI on Theoph ---------------------------------------------------------------------------


def test_focei_theoph_against_nlme(focei):
    ref = NLME["theoph_pdsymm"]
    assert list(focei) == KEYS
    assert focei["imp"] is None
    assert len(focei["eta"]) == 12
    # At the FOCEI minimum (the objective equals scipy's below): nlme maximises its own
    # (Lindstrom-Bates) approximation, and Ka differs from its estimate by 1.7 %.
    for got, want in zip(focei["theta"], ref["theta"]):
        assert got == pytest.approx(want, rel=0.02)
    for got, want in zip(focei["omega"], ref["omega_sd"]):
        assert got == pytest.approx(want, rel=0.10)
    # The EM phase stalls at iteration 12 above a state it visited (285.760 there); the Newton
    # phase goes on from that state, with the whole Omega, to the scipy FOCEI minimum 281.78736
    # (nlme: sigma 0.68183).
    assert focei["n_iter"] > 12 and focei["converged"]
    assert focei["sigma"] == pytest.approx(NLME["theoph_pdsymm"]["sigma"], abs=3e-3)
    assert focei["ofv"] == pytest.approx(281.78736, abs=1e-3)
    assert focei["ofv"] >= 281.78736 - 1e-4


def test_covariance_step_theoph(focei):
    cs = focei["covariance_step"]
    assert list(cs) == ["parameter_names", "r_matrix", "s_matrix", "covariance", "robust_covariance", "se",
                        "rse_pct", "r_eigenvalues", "r_condition_number"]
    assert cs["parameter_names"] == ["theta_0", "theta_1", "theta_2", "omega_sd_0", "omega_sd_1", "omega_sd_2",
                                     "sigma_add"]
    for got, want in zip(cs["se"][:3], NLME["theoph_pdsymm"]["se"]):
        assert got == pytest.approx(want, rel=0.30)
    r, s = np.array(cs["r_matrix"]), np.array(cs["s_matrix"])
    r_inv = np.linalg.inv(r)
    np.testing.assert_allclose(cs["covariance"], 2 * r_inv, rtol=1e-8)
    np.testing.assert_allclose(cs["robust_covariance"], r_inv @ s @ r_inv, rtol=1e-8)
    np.testing.assert_allclose(sorted(cs["r_eigenvalues"]), np.linalg.eigvalsh((r + r.T) / 2), rtol=1e-8)
    lam = np.array(cs["r_eigenvalues"])
    assert cs["r_condition_number"] == pytest.approx(np.max(np.abs(lam)) / np.min(lam[lam > 1e-12]), rel=1e-12)
    natural = np.array(focei["theta"] + focei["omega"] + [focei["sigma"]])
    np.testing.assert_allclose(cs["se"], np.sqrt(np.maximum(np.diag(cs["covariance"]), 0)) * natural, rtol=1e-6)
    np.testing.assert_allclose(cs["rse_pct"], 100 * np.array(cs["se"]) / natural, rtol=1e-12)


def test_newton_phase_proportional():
    # Theoph (Time > 0), proportional error. Twenty iterations are the EM phase alone: it ends
    # unconverged, returning the best state it visited (its last one had 279.392). The default run
    # goes on in the Newton phase, which carries the whole Omega (the CL-V correlation with it) and
    # so ends lower, converged, and below the scipy minimum over diagonal Omegas (287.856234). The
    # objective at the returned values by scipy's independent Laplace evaluation with that Omega.
    kw = dict(error_model="proportional", sigma=0.2, theta_init=[0.04, 0.46, 1.5], omega_init=[0.25, 0.15, 0.6])
    em = fit_theoph(THEOPH_POS, max_outer_iter=20, **kw)
    r = fit_theoph(THEOPH_POS, **kw)
    assert em["n_iter"] == 20 and not em["converged"] and em["ofv"] < 279.392
    assert r["n_iter"] > 20 and r["converged"]
    assert r["ofv"] < em["ofv"] and r["ofv"] < 287.856234 - 5
    assert abs(r["correlation"][0][1]) > 0.5
    assert r["ofv"] == pytest.approx(
        scipy_laplace_ofv(THEOPH_POS, r["theta"], r["omega"], r["sigma"], r["omega_matrix"]), abs=1e-3)
    # Kept diagonal, the fit reaches the diagonal minimum; FOCE gives the same estimates (the Newton
    # phase always takes the FOCEI curvature) and the FOCE objective there.
    d = fit_theoph(THEOPH_POS, diagonal_omega=True, **kw)
    corr = np.array(d["correlation"])
    assert np.all(corr[~np.eye(3, dtype=bool)] == 0.0)
    assert d["ofv"] == pytest.approx(scipy_laplace_ofv(THEOPH_POS, d["theta"], d["omega"], d["sigma"]), abs=1e-3)
    assert 287.856234 - 1e-3 <= d["ofv"] <= 287.856234 + 1.5  # scipy diagonal-Omega minimum
    f = fit_theoph(THEOPH_POS, interaction=False, diagonal_omega=True, **kw)
    assert (f["theta"], f["omega"], f["sigma"]) == (d["theta"], d["omega"], d["sigma"])
    foce_there = fit_theoph(THEOPH_POS, method="imp", imp_e_only=True, imp_n_iter=1, interaction=False,
                            error_model="proportional", sigma=d["sigma"], theta_init=d["theta"], omega_init=d["omega"])
    assert f["ofv"] == pytest.approx(foce_there["ofv"], abs=1e-4)  # modes re-searched from zero there


def test_fixed_omega_keeps_its_effect():
    # A fixed variance keeps its random effect: the modes are estimated and the variance is charged
    # in the objective (scipy's Laplace evaluation at the fixed fit). Fixed at the free fit's
    # estimate, the fit is the free fit; fixed far below it, the objective rises, but stays far
    # below the 384.69 of a fit that dropped the effect.
    a = dict(ADDITIVE, omega_init=[0.2553, 0.3, 0.3], diagonal_omega=True)
    free = fit_theoph(**a)
    fixed = fit_theoph(omega_fixed=[True, False, False], **{**a, "omega_init": [free["omega"][0], 0.3, 0.3]})
    assert fixed["omega"][0] == free["omega"][0] and fixed["converged"]
    assert fixed["ofv"] == pytest.approx(free["ofv"], abs=0.1)
    assert max(abs(e[0]) for e in fixed["eta"]) > 0.1
    assert fixed["ofv"] == pytest.approx(
        scipy_laplace_ofv(THEOPH, fixed["theta"], fixed["omega"], fixed["sigma"], error="additive"), abs=1e-3)
    small = fit_theoph(omega_fixed=[True, False, False], **{**a, "omega_init": [0.05, 0.3, 0.3]})
    assert small["omega"][0] == 0.05
    assert free["ofv"] + 3.84 < small["ofv"] < 384.69 - 50
    # With a full Omega the fixed effect has no covariance; the free effects keep theirs.
    full = fit_theoph(omega_fixed=[False, False, True], **ADDITIVE)
    corr = np.array(full["correlation"])
    assert full["omega"][2] == 0.3 and corr[2, 0] == corr[2, 1] == 0.0 and corr[0, 1] != 0.0


# ---- other models and methods ---------------------------------------------------------------


def _indometh():
    rows = _read("indometh.csv")
    return [float(r["time"]) for r in rows], [float(r["conc"]) for r in rows], [int(r["id"]) for r in rows]


INDO = dict(model="2cpt_iv", doses=[25.0], error_model="additive", sigma=0.1, theta_init=[8, 7, 6, 12],
            omega_init=[0.3] * 4)


def test_indometh_two_compartments_and_fo():
    t, y, idx = _indometh()
    r = c.nlme_foce(t, y, idx, 6, **INDO)
    for got, want in zip(r["theta"], NLME["indometh_ssbiexp"]["theta"]):
        assert got == pytest.approx(want, rel=0.10)
    assert r["covariance_step"] is None  # generic-driver fits compute none
    fo = c.nlme_foce(t, y, idx, 6, **{**INDO, "method": "fo"})
    assert fo == c.nlme_foce(t, y, idx, 6, **{**INDO, "interaction": False})
    assert c.nlme_foce(t, y, idx, 6, random_effect_transforms=["lognormal", "Log-Normal", "log_normal", {"type": "lognormal"}],
                       **INDO) == r


def test_its_on_theoph():
    # Thirty iterations: the passes stall at 12 above a state they visited, and the budget ends in
    # the Newton phase, so the fit returns its best state, reported unconverged. A longer budget
    # converges to the scipy FOCEI minimum 281.78736.
    r = fit_theoph(method="its", **ADDITIVE)
    assert r["n_iter"] == 30 and not r["converged"]
    assert r["covariance_step"] is not None
    assert 281.78736 - 1e-4 <= r["ofv"] < 285.760
    long = fit_theoph(method="its", its_max_iter=100, **ADDITIVE)
    assert long["converged"] and long["ofv"] == pytest.approx(281.78736, abs=1e-3)


def test_one_bolus_regimens_equal_the_plain_fit():
    t, y, idx = _indometh()
    kw = dict(model="1cpt_iv", doses=[25.0], error_model="additive", sigma=0.1, theta_init=[8, 20], omega_init=[0.3] * 2)
    plain = c.nlme_foce(t, y, idx, 6, **kw)
    reg = c.nlme_foce(t, y, idx, 6, regimens=[{"events": [{"time": 0.0, "amount": 25.0}]}] * 6, **kw)
    assert plain["converged"] and reg["converged"]
    np.testing.assert_allclose(reg["theta"], plain["theta"], rtol=1e-8)
    assert reg["ofv"] == pytest.approx(plain["ofv"], rel=1e-8)
    two = dict(kw, model="2cpt_iv", theta_init=[8, 7, 6, 12], omega_init=[0.3] * 4)
    plain2 = c.nlme_foce(t, y, idx, 6, **two)
    reg2 = c.nlme_foce(t, y, idx, 6, regimens=[{"events": [{"time": 0.0, "amount": 25.0}]}] * 6, **two)
    np.testing.assert_allclose(reg2["theta"], plain2["theta"], rtol=1e-8)


@pytest.mark.parametrize("model, theta", [
    ("2cpt_iv", [8, 7, 6, 12]),
    ("3cpt_iv", [8, 7, 6, 12, 1, 20]),
    ("2cpt_oral", [8, 7, 6, 12, 20]),
])
def test_generic_driver_converges_on_indometh(model, theta):
    # Within the default budget (20 passes, then the Newton phase), and no worse than the passes
    # alone reach.
    t, y, idx = _indometh()
    kw = dict(model=model, doses=[25.0], error_model="additive", sigma=0.1, theta_init=theta,
              omega_init=[0.3] * len(theta))
    r = c.nlme_foce(t, y, idx, 6, **kw)
    assert r["converged"] and r["n_iter"] < 100
    assert r["ofv"] <= c.nlme_foce(t, y, idx, 6, max_outer_iter=20, **kw)["ofv"]


def test_iov_layout():
    r = fit_theoph(iov={"param_indices": [0], "occasion_start_times": [[0, 24]] * 12, "omega_iov_init": [0.1]},
                   max_outer_iter=5, **ADDITIVE)
    assert {len(e) for e in r["eta"]} == {5}
    assert len(r["omega"]) == 5


def test_time_varying_covariates_power_only():
    traj = [[(0.0, 70.0), (12.0, 70.0)]] * 12
    r = fit_theoph(time_varying_covariates=[{"param_idx": 0, "reference": 70.0, "relationship": "power",
                                             "trajectories": traj}], max_outer_iter=3, **ADDITIVE)
    assert len(r["theta"]) == 3
    for rel in ("exponential", "Proportional", "categorical"):
        with pytest.raises(ValueError, match=f"^covariate relationship '{rel.lower()}' is not supported by the "
                                             "population estimators; use 'power'$"):
            fit_theoph(time_varying_covariates=[{"param_idx": 0, "reference": 70.0, "relationship": rel,
                                                 "trajectories": traj}], **ADDITIVE)


def _two_compartment_oral(n=40, seed=1):
    """n subjects after 100 units orally, two-compartment disposition (closed form), truth theta
    (CL, V1, Q, V2, Ka) = (2, 20, 3, 40, 1.2), log-normal effects, 10 % proportional error."""
    rng = np.random.default_rng(seed)
    truth, sd = np.array([2.0, 20.0, 3.0, 40.0, 1.2]), np.array([0.25, 0.2, 0.2, 0.2, 0.3])
    times = np.array([0.25, 0.5, 1, 2, 3, 4, 6, 8, 12, 24])
    t, y, idx = [], [], []
    for i in range(n):
        cl, v1, q, v2, ka = truth * np.exp(sd * rng.standard_normal(5))
        k10, k12, k21 = cl / v1, q / v1, q / v2
        s = k10 + k12 + k21
        r = np.sqrt(s * s - 4 * k10 * k21)
        a, b = (s + r) / 2, (s - r) / 2
        ca = ka / v1 * (k21 - a) / ((ka - a) * (b - a))
        cb = ka / v1 * (k21 - b) / ((ka - b) * (a - b))
        conc = 100 * (ca * np.exp(-a * times) + cb * np.exp(-b * times) - (ca + cb) * np.exp(-ka * times))
        t += times.tolist()
        y += (conc * (1 + 0.1 * rng.standard_normal(times.size))).tolist()
        idx += [i] * times.size
    return t, y, idx


def test_imp_starts_from_the_foce_estimate():
    # Importance-sampling EM moves theta by single outer steps; from a rough start its 15 iterations
    # once ended at CL 1.34. From the FOCE estimate it stays within Monte Carlo error of FOCEI's and
    # of the truth.
    t, y, idx = _two_compartment_oral()
    kw = dict(model="2cpt_oral", doses=[100.0], error_model="proportional", sigma=0.1,
              theta_init=[1.5, 15.0, 2.0, 30.0, 1.0], omega_init=[0.3] * 5)
    focei = c.nlme_foce(t, y, idx, 40, **kw)
    imp = c.nlme_foce(t, y, idx, 40, method="imp", **kw)
    assert focei["converged"]
    assert imp["theta"][0] == pytest.approx(focei["theta"][0], rel=0.15)
    assert imp["theta"][0] == pytest.approx(2.0, rel=0.10)
    assert imp["theta"][1] == pytest.approx(focei["theta"][1], rel=0.05)
    assert imp["sigma_init"] == 0.1


def test_imp_reproducible_per_seed():
    kw = dict(method="imp", imp_n_iter=3, imp_n_samples=50, **ADDITIVE)
    a = fit_theoph(**kw)
    assert a == fit_theoph(**kw)
    assert a["imp"]["ofv_trace"] != fit_theoph(imp_seed=7, **kw)["imp"]["ofv_trace"]
    assert len(a["imp"]["ofv_trace"]) == a["n_iter"]


# ---- messages ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(model="1CPT_ORAL"), "Unknown model '1CPT_ORAL'. Supported: '1cpt_iv', '1cpt_oral', '2cpt_iv', "
                                  "'2cpt_oral', '3cpt_iv', '3cpt_oral'."),
        (dict(theta_init=[0.04, 0.45]), "model '1cpt_oral' requires 3 theta parameters, got 2"),
        (dict(omega_matrix=[[1, 2], [2, 1]]), "Validation error: covariance not positive-definite at [1][1]"),
        (dict(method="sqp"), "Validation error: Unknown method 'sqp'. Supported: 'foce', 'focei', 'fo', 'its', 'imp'."),
        (dict(method="imp", imp_proposal_scale=0.0), "Validation error: imp_proposal_scale must be finite and > 0"),
        (dict(method="imp", imp_proposal_scale=math.inf),
         "Validation error: imp_proposal_scale must be finite and > 0"),
        (dict(method="its", its_omega_damping=math.nan), "Validation error: its_omega_damping must not be NaN"),
        (dict(doses=[1.0, 2.0]), "Validation error: doses length 2 != n_subjects 12"),
        (dict(method="imp", doses=[1.0, 2.0]), "Validation error: doses length 2 != n_subjects 12"),
        (dict(iov={"param_indices": [0], "occasion_start_times": [[0]] * 12, "omega_iov_init": [0.1]},
              doses=[1.0, 2.0]), "Validation error: doses length 2 != n_subjects 12"),
        (dict(iov={"param_indices": [0], "occasion_start_times": [[0]] * 11, "omega_iov_init": [0.1]}),
         "IOV occasion_start_times length (11) != n_subjects (12)"),
        (dict(random_effect_transforms=["logit_normal"] * 3),
         "Unknown transform 'logit_normal'. Use 'lognormal' or a dict with type='logit_normal'."),
        (dict(random_effect_transforms=["lognormal", {"type": "logit_normal", "lower": 0, "upper": 0.4},
                                        "lognormal"]),
         "Validation error: theta_pop=0.45 must satisfy lower < theta_pop < upper for LogitNormal"),
        (dict(regimens=[{"events": [{"time": 0, "amount": 4}]}] * 11), "regimens length (11) must equal n_subjects (12)"),
        (dict(regimens=[], random_effect_transforms=["lognormal"] * 3),
         "regimens length (0) must equal n_subjects (12)"),
        (dict(method="imp", iov={"param_indices": [0], "occasion_start_times": [[0]] * 12, "omega_iov_init": [0.1]}),
         "time_varying_covariates/iov are currently supported only for model='1cpt_oral' with method='foce' or "
         "'focei'."),
    ],
)
def test_messages(kw, message):
    with pytest.raises(ValueError) as e:
        fit_theoph(**{**ADDITIVE, **kw})
    assert str(e.value) == message


def test_data_checks_before_any_work():
    t, y, idx, doses = THEOPH
    for method in ("focei", "its", "imp", "fo"):
        with pytest.raises(ValueError, match=r"^Validation error: times/y/subject_idx length mismatch$"):
            c.nlme_foce(t[:-1], y, idx, 12, doses=doses, method=method, **ADDITIVE)
        with pytest.raises(ValueError, match=r"^Validation error: subject_idx must be in \[0, n_subjects\)$"):
            c.nlme_foce(t, y, [i + 1 for i in idx], 12, doses=doses + [1.0], method=method, **ADDITIVE)
    with pytest.raises(ValueError, match=r"^Validation error: subject_idx must be in \[0, n_subjects\)$"):
        c.nlme_foce(t, y, [i + 1 for i in idx], 12, doses=doses, regimens=[{"events": [{"time": 0, "amount": 4}]}] * 12,
                    **ADDITIVE)
    with pytest.raises(OverflowError):
        c.nlme_foce(t, y, idx, -1, doses=doses, **ADDITIVE)
    with pytest.raises(TypeError):
        c.nlme_foce(t, y, idx, 12, doses=doses, iov=[1], **ADDITIVE)
    # One dose for 10**12 subjects would size the fit's state from the count alone.
    with pytest.raises(ValueError, match=r"^Validation error: n_subjects=1000000000000 with one dose is more"):
        c.nlme_foce(t, y, idx, 10**12, doses=[320.0], **ADDITIVE)


def test_zero_outer_iterations():
    r = fit_theoph(max_outer_iter=0, **ADDITIVE)
    assert r["ofv"] == 1.7976931348623157e308
    assert r["n_iter"] == 0 and not r["converged"]
    assert all(e == [0.0, 0.0, 0.0] for e in r["eta"])


def test_signature_and_doc():
    sig = inspect.signature(c.nlme_foce)
    assert list(sig.parameters)[:5] == ["times", "y", "subject_idx", "n_subjects", "model"]
    assert sig.parameters["model"].kind is inspect.Parameter.KEYWORD_ONLY
    assert sig.parameters["doses"].default is inspect.Parameter.empty
    assert sig.parameters["imp_seed"].default == 42 and sig.parameters["tol"].default == 1e-4
    assert len(sig.parameters) == 39
    assert c.nlme_foce.__doc__ == (
        "FOCE/FOCEI population PK estimation with model dispatch.\n\nThe importance-sampling draws come from one "
        "generator seeded with imp_seed, so different seeds give independent draws.")


def test_thread_count_does_not_change_results(run_fresh):
    code = f"""
import json, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from test_population import fit_theoph, ADDITIVE
out = [fit_theoph(**ADDITIVE), fit_theoph(method="imp", imp_n_iter=2, imp_n_samples=40, **ADDITIVE)]
print(json.dumps(out))
"""
    one = run_fresh(code, threads=1)
    assert one == run_fresh(code, threads=16)
