"""The tools around a population fit: pk_gof, pk_vpc, pk_npde, scm and simulate_trial.

References: R nlme on datasets::Theoph (tests/data/pmx_tools/make_theoph_gof.R); scipy.linalg.expm
of the compartment rate matrix; numpy.quantile; scipy.stats (norm, kstest, chi2); numpy.trapz; the
plain-Python transcription of the covariate search (tests/data/pmx_tools/make_scm40_reference.py)."""

import json
import math
import os

import numpy as np
import pytest
from scipy import stats
from scipy.linalg import expm
from scipy.special import ndtri

import talvoris._core as c

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data", "pmx_tools")
with open(os.path.join(DATA, "theoph_gof.json"), encoding="utf-8") as _f:
    THEOPH = json.load(_f)

KINDS = {"1cpt_iv": 2, "1cpt_oral": 3, "2cpt_iv": 4, "2cpt_oral": 5, "3cpt_iv": 6, "3cpt_oral": 7}


def ode_conc(model, p, dose, f, t):
    """Central concentration by expm of the rate matrix over [depot, central, peripherals], in the
    theta orders CL, V[, Ka]; CL, V1, Q, V2[, Ka]; CL, V1, Q2, V2, Q3, V3[, Ka]."""
    oral = model.endswith("oral")
    ka = p[-1] if oral else 0.0
    if model.startswith("1cpt"):
        cl, v = p[:2]
        k = np.array([[-ka, 0], [ka, -cl / v]])
    elif model.startswith("2cpt"):
        cl, v, q, v2 = p[:4]
        k10, k12, k21 = cl / v, q / v, q / v2
        k = np.array([[-ka, 0, 0], [ka, -(k10 + k12), k21], [0, k12, -k21]])
    else:
        cl, v, q2, v2, q3, v3 = p[:6]
        k10, k12, k21, k13, k31 = cl / v, q2 / v, q2 / v2, q3 / v, q3 / v3
        k = np.array([[-ka, 0, 0, 0], [ka, -(k10 + k12 + k13), k21, k31], [0, k12, -k21, 0], [0, k13, 0, -k31]])
    x0 = np.zeros(k.shape[0])
    x0[0 if oral else 1] = dose * (f if oral else 1.0)
    return (expm(k * t) @ x0)[1] / v


def pred(model, theta, times, dose=100.0, f=1.0):
    rows = c.pk_gof(list(times), [1.0] * len(times), [0] * len(times), model=model, doses=[dose], bioavailability=f,
                    theta=list(theta), eta=[[0.0] * len(theta)], error_model="additive", sigma=1.0)
    return np.array([r["pred"] for r in rows])


def test_gof_against_nlme_on_theoph():
    d = THEOPH
    rows = c.pk_gof(d["time"], d["conc"], [int(s) for s in d["subject_idx"]], model="1cpt_oral", doses=d["dose"],
                    theta=d["theta"], eta=d["eta"], error_model="additive", sigma=d["sigma"])
    assert len(rows) == 132
    assert list(rows[0]) == ["subject", "time", "dv", "pred", "ipred", "iwres", "cwres"]
    for key in ("pred", "ipred", "cwres", "iwres"):
        got, want = np.array([r[key] for r in rows]), np.array(d[key])
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-13, err_msg=key)
    r = rows[1]  # subject 1 at t 0.25
    assert (r["subject"], r["time"]) == (0, 0.25)
    assert r["pred"] == pytest.approx(2.8266991221019, rel=1e-12)
    assert r["ipred"] == pytest.approx(3.65213373585997, rel=1e-12)
    assert r["cwres"] == pytest.approx(0.0187540965966174, rel=1e-9)
    assert r["iwres"] == pytest.approx(-1.14509994365572, rel=1e-9)


def test_gof_messages_and_dose_broadcast():
    eta3 = [[0.0] * 3] * 3
    with pytest.raises(ValueError, match=r"^Validation error: theta must have 3 elements for model OneCptOral$"):
        c.pk_gof([1.0], [1.0], [0], doses=[100.0], theta=[1.0, 2.0], eta=[[0.0] * 3])
    with pytest.raises(ValueError, match=r"^Validation error: doses length 2 != n_subjects 3$"):
        c.pk_gof([1.0], [1.0], [0], doses=[100.0, 50.0], theta=[2.0, 20.0, 1.0], eta=eta3)
    with pytest.raises(ValueError, match=r"^Validation error: subject_idx\[0\] = 3 is out of range for n_subjects 3$"):
        c.pk_gof([1.0], [1.0], [3], doses=[100.0], theta=[2.0, 20.0, 1.0], eta=eta3)
    with pytest.raises(ValueError, match=r"^Validation error: eta\[1\] has 2 values, expected 3$"):
        c.pk_gof([1.0], [1.0], [0], doses=[100.0], theta=[2.0, 20.0, 1.0], eta=[[0.0] * 3, [0.0] * 2])
    with pytest.raises(ValueError, match=r"^model must be one of: '1cpt_oral', '1cpt_iv', '2cpt_iv', '2cpt_oral', "):
        c.pk_gof([1.0], [1.0], [0], model=" 1cpt_oral", doses=[100.0], theta=[2.0, 20.0, 1.0], eta=[[0.0] * 3])
    with pytest.raises(ValueError, match=r"^sigma_add is required for combined error model$"):
        c.pk_gof([1.0], [1.0], [0], doses=[100.0], theta=[2.0, 20.0, 1.0], eta=[[0.0] * 3], error_model="combined")
    theta7 = [3.0, 10.0, 2.0, 20.0, 1.0, 30.0, 1.2]
    rows = c.pk_gof([1.0, 2.0, 3.0], [1.0] * 3, [0, 1, 2], model="3CPT_ORAL", doses=[100.0], theta=theta7,
                    eta=[[0.0] * 7] * 3)
    assert rows[0]["pred"] == rows[0]["ipred"] and rows[0]["iwres"] == rows[0]["cwres"]
    assert c.pk_gof([], [], [], doses=[100.0], theta=[2.0, 20.0, 1.0], eta=[[0.0] * 3]) == []


# theta of every kind (one table), bioavailability 0.7 for the oral kinds.
THETAS = {
    "1cpt_iv": [2.0, 20.0], "1cpt_oral": [2.0, 20.0, 1.3], "2cpt_iv": [3.0, 10.0, 2.0, 25.0],
    "2cpt_oral": [3.0, 10.0, 2.0, 25.0, 0.9], "3cpt_iv": [3.0, 10.0, 2.0, 20.0, 0.5, 40.0],
    "3cpt_oral": [3.0, 10.0, 2.0, 20.0, 0.5, 40.0, 1.1],
}


@pytest.mark.parametrize("model", sorted(KINDS))
def test_conc_model_equals_the_matrix_exponential(model):
    rng = np.random.default_rng(KINDS[model])
    times = [0.05, 0.5, 1.0, 2.5, 6.0, 12.0, 24.0]
    for trial in range(30):
        theta = list(np.array(THETAS[model]) * np.exp(rng.normal(0.0, 0.5, KINDS[model])) if trial else THETAS[model])
        got = pred(model, theta, times, f=0.7)
        want = np.array([ode_conc(model, theta, 100.0, 0.7, t) for t in times])
        # expm carries an absolute error of about 1e-16 of the dose per volume.
        np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-13)
        # IV kinds ignore the bioavailability.
        if model.endswith("iv"):
            np.testing.assert_array_equal(pred(model, theta, times, f=0.3), got)


def test_absorption_at_a_disposition_rate():
    # Ka = CL/V: D F Ka t e^(-ke t) / V.
    t = np.array([0.5, 2.0, 7.0])
    got = pred("1cpt_oral", [2.0, 20.0, 0.1], t, f=0.8)
    np.testing.assert_allclose(got, 100 * 0.8 * 0.1 * t * np.exp(-0.1 * t) / 20.0, rtol=1e-12)
    # Ka at a root of the disposition: the perturbed rates stay within 1e-6 of the ODE.
    cl, v1, q, v2 = 3.0, 10.0, 2.0, 25.0
    k10, k12, k21 = cl / v1, q / v1, q / v2
    s = k10 + k12 + k21
    for ka in ((s + math.sqrt(s * s - 4 * k10 * k21)) / 2, (s - math.sqrt(s * s - 4 * k10 * k21)) / 2):
        theta = [cl, v1, q, v2, ka]
        want = [ode_conc("2cpt_oral", theta, 100.0, 1.0, x) for x in t]
        np.testing.assert_allclose(pred("2cpt_oral", theta, t), want, rtol=1e-6)
    cl, v1, q2, v2, q3, v3 = 3.0, 10.0, 2.0, 20.0, 0.5, 40.0
    k10, k12, k21, k13, k31 = cl / v1, q2 / v1, q2 / v2, q3 / v1, q3 / v3
    roots = np.roots([1, k10 + k12 + k21 + k13 + k31, k10 * k21 + k10 * k31 + k21 * k31 + k21 * k13 + k12 * k31,
                      k10 * k21 * k31])
    for ka in -roots.real:
        theta = [cl, v1, q2, v2, q3, v3, ka]
        want = [ode_conc("3cpt_oral", theta, 100.0, 1.0, x) for x in t]
        np.testing.assert_allclose(pred("3cpt_oral", theta, t), want, rtol=1e-6)


def vpc_design(n_subjects=20, seed=3):
    rng = np.random.default_rng(seed)
    times, idx = [], []
    for s in range(n_subjects):
        for t in (0.5, 1.0, 2.0, 4.0, 6.0, 8.0, 12.0):
            times.append(t)
            idx.append(s)
    y = list(5.0 * np.exp(-0.1 * np.array(times)) * np.exp(rng.normal(0, 0.3, len(times))))
    return times, y, idx


def test_vpc_observed_quantiles_and_bins():
    times, y, idx = vpc_design()
    q = [0.1, 0.5, 0.9]
    r = c.pk_vpc(times, y, idx, 20, doses=[100.0], theta=[2.0, 20.0, 1.0],
                 omega_matrix=[[0.09, 0, 0], [0, 0.04, 0], [0, 0, 0.16]], quantiles=q, n_bins=6, n_sim=50)
    assert list(r) == ["bins", "quantiles", "n_sim"] and r["quantiles"] == q and r["n_sim"] == 50
    assert list(r["bins"][0]) == ["time", "n_obs", "obs_quantiles", "sim_pi_lower", "sim_pi_median", "sim_pi_upper"]
    t, yv = np.array(times), np.array(y)
    w = (12.0 - 0.5) / 6
    b = np.minimum(np.floor((t - 0.5) / w), 5).astype(int)
    # No design time falls in [8.17, 10.08): that bin has no quantiles at all, neither
    # observed nor simulated, and says so with None rather than a number a plot would draw.
    assert [bin_["n_obs"] for bin_ in r["bins"]] == [60, 20, 20, 20, 0, 20]
    for k, bin_ in enumerate(r["bins"]):
        vals = yv[b == k]
        assert bin_["n_obs"] == len(vals)
        assert bin_["time"] == pytest.approx(0.5 + (k + 0.5) * w, rel=1e-14)
        if not len(vals):
            assert [bin_[key] for key in ("obs_quantiles", "sim_pi_lower", "sim_pi_median", "sim_pi_upper")] == (
                [[None] * 3] * 4)
            continue
        np.testing.assert_allclose(bin_["obs_quantiles"], np.quantile(vals, q, method="linear"), rtol=1e-13)
        assert all(lo <= med <= hi for lo, med, hi in zip(bin_["sim_pi_lower"], bin_["sim_pi_median"],
                                                         bin_["sim_pi_upper"]))
    again = c.pk_vpc(times, y, idx, 20, doses=[100.0], theta=[2.0, 20.0, 1.0],
                     omega_matrix=[[0.09, 0, 0], [0, 0.04, 0], [0, 0, 0.16]], quantiles=q, n_bins=6, n_sim=50)
    assert again == r


def test_vpc_unit_bins_and_messages():
    times = [float(t) for t in range(11)]
    om = [[0.04, 0, 0], [0, 0.04, 0], [0, 0, 0.04]]
    r = c.pk_vpc(times, [1.0] * 11, [0] * 11, 1, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=om, n_sim=10)
    assert [b["time"] for b in r["bins"]] == pytest.approx([k + 0.5 for k in range(10)], rel=1e-15)
    assert [b["n_obs"] for b in r["bins"]] == [1] * 9 + [2]
    with pytest.raises(ValueError, match=r"^Validation error: n_bins must be >= 1$"):
        c.pk_vpc(times, [1.0] * 11, [0] * 11, 1, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=om, n_bins=0)
    with pytest.raises(ValueError, match=r"^Validation error: omega must be 3×3$"):
        c.pk_vpc(times, [1.0] * 11, [0] * 11, 1, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=[[0.09]])
    with pytest.raises(ValueError, match=r"^Validation error: times/y/subject_idx mismatch$"):
        c.pk_vpc(times, [1.0] * 10, [0] * 11, 1, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=om)
    with pytest.raises(ValueError, match=r"^Validation error: subject_idx\[2\] = 1 is out of range for n_subjects 1$"):
        c.pk_vpc(times, [1.0] * 11, [0, 0, 1] + [0] * 8, 1, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=om)
    with pytest.raises(ValueError, match=r"^Validation error: covariance not positive-definite at \[1\]\[1\]$"):
        c.pk_vpc(times, [1.0] * 11, [0] * 11, 1, doses=[100.0], theta=[2.0, 20.0, 1.0],
                 omega_matrix=[[0.04, 0, 0], [0, -1, 0], [0, 0, 0.04]])
    with pytest.raises(ValueError, match=r"^Validation error: omega_matrix row 2 has 2 values, expected at least 3$"):
        c.pk_vpc(times, [1.0] * 11, [0] * 11, 1, doses=[100.0], theta=[2.0, 20.0, 1.0],
                 omega_matrix=[[0.04], [0, 0.04], [0, 0]])
    with pytest.raises(OverflowError):
        c.pk_vpc(times, [1.0] * 11, [0] * 11, -1, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=om)


def test_subject_counts_are_bounded_before_any_table_is_sized():
    om = [[0.04, 0, 0], [0, 0.04, 0], [0, 0, 0.04]]
    calls = [
        lambda: c.pk_vpc([1.0], [1.0], [0], 10**12, doses=[1.0], theta=[2.0, 20.0, 1.0], omega_matrix=om),
        lambda: c.pk_npde([1.0], [1.0], [0], 10**12, doses=[1.0], theta=[2.0, 20.0, 1.0], omega_matrix=om),
        lambda: c.scm([1.0], [1.0], [0], 10**12, [[70.0]], ["WT"], dose=1.0, theta_init=[1.0, 1.0, 1.0],
                      omega_init=[0.1] * 3),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=r"^Validation error: n_subjects 1000000000000 exceeds the limit of "
                                             r"268435456$"):
            call()
    with pytest.raises(ValueError, match=r"^Validation error: n_subjects × \(obs_times \+ parameters\) exceeds "):
        c.simulate_trial(n_subjects=10**12, dose=100, obs_times=[1], theta=[2, 20, 1], omega=[0.3] * 3, sigma=0.1)


def test_vpc_median_of_an_almost_fixed_model():
    # Omega ~ 0 and additive sigma 0.5 at one time: the replicate quantiles scatter about
    # max(f + 0.5 z_q, 0) (1000 replicates of 200 observations).
    f = pred("1cpt_oral", [2.0, 20.0, 1.0], [2.0])[0]
    r = c.pk_vpc([2.0] * 200, [1.0] * 200, list(range(200)), 200, doses=[100.0], theta=[2.0, 20.0, 1.0],
                 omega_matrix=[[1e-12, 0, 0], [0, 1e-12, 0], [0, 0, 1e-12]], error_model="additive", sigma=0.5,
                 n_sim=1000, n_bins=1)
    want = [max(f + 0.5 * stats.norm.ppf(q), 0.0) for q in (0.05, 0.5, 0.95)]
    np.testing.assert_allclose(r["bins"][0]["sim_pi_median"], want, atol=0.05)


def test_npde_is_standard_normal_under_its_own_model():
    rng = np.random.default_rng(11)
    n = 400
    theta = np.array([2.0, 20.0, 1.0])
    omega = np.diag([0.09, 0.04, 0.16])
    times = rng.uniform(0.5, 12.0, n)
    eta = rng.multivariate_normal(np.zeros(3), omega, n)
    cl, v, ka = (theta * np.exp(eta)).T
    ke = cl / v
    conc = 100.0 * ka / (v * (ka - ke)) * (np.exp(-ke * times) - np.exp(-ka * times))
    y = conc + 0.1 * conc * rng.standard_normal(n)
    r = c.pk_npde(list(times), list(y), list(range(n)), n, doses=[100.0], theta=list(theta),
                  omega_matrix=omega.tolist(), error_model="proportional", sigma=0.1, n_sim=500, seed=5)
    assert list(r) == ["records", "mean", "variance"]
    assert list(r["records"][0]) == ["subject", "time", "dv", "percentile", "npde"]
    z = np.array([x["npde"] for x in r["records"]])
    assert abs(r["mean"]) < 0.15 and abs(r["variance"] - 1) < 0.2
    assert r["mean"] == pytest.approx(z.mean(), abs=1e-12)
    assert r["variance"] == pytest.approx(z.var(ddof=1), rel=1e-12)
    assert stats.kstest(z, "norm").pvalue > 0.01
    again = c.pk_npde(list(times), list(y), list(range(n)), n, doses=[100.0], theta=list(theta),
                      omega_matrix=omega.tolist(), error_model="proportional", sigma=0.1, n_sim=500, seed=5)
    assert again == r


def test_npde_extremes_and_messages():
    om = [[0.09, 0, 0], [0, 0.04, 0], [0, 0, 0.16]]
    r = c.pk_npde([2.0, 2.0], [1e9, -1e9], [0, 0], 1, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=om,
                  n_sim=1000)
    assert r["records"][0]["percentile"] == 1000.5 / 1001
    assert r["records"][1]["percentile"] == 0.5 / 1001
    assert r["records"][1]["npde"] == pytest.approx(stats.norm.ppf(0.5 / 1001), rel=1e-12)
    with pytest.raises(ValueError, match=r"^Validation error: n_sim must be >= 10$"):
        c.pk_npde([2.0], [1.0], [0], 1, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=om, n_sim=9)
    with pytest.raises(ValueError, match=r"^Validation error: times/y/subject_idx length mismatch$"):
        c.pk_npde([2.0], [1.0, 2.0], [0], 1, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=om)


def z(a, k, m):
    return float(ndtri((((a * k) % m) + 0.5) / m))


def scm40():
    """SCM-40 as the numbers of its definition, with numpy's exponentials."""
    t, y, idx, wt, age = [], [], [], [], []
    for i in range(40):
        w, a = 40 + 2 * i, 20 + 1.5 * ((13 * i) % 40)
        e = (0.15 * z(7, i, 40), 0.2 * z(11, i, 40), 0.25 * z(3, i, 40))
        cl, v, ka = 2 * (w / 79) ** 0.75 * np.exp(e[0]), 20 * np.exp(e[1]), np.exp(e[2])
        ke = cl / v
        for j, tt in enumerate([0.5, 1, 2, 3, 4, 6, 8, 12]):
            conc = 100 * ka / (v * (ka - ke)) * (np.exp(-ke * tt) - np.exp(-ka * tt))
            t.append(float(tt))
            y.append(float(conc * (1 + 0.1 * z(37, 8 * i + j, 320))))
            idx.append(i)
            wt.append(float(w))
            age.append(float(a))
    return t, y, idx, wt, age


def test_scm_on_scm40():
    t, y, idx, wt, age = scm40()
    with open(os.path.join(DATA, "scm40_reference.json"), encoding="utf-8") as f:
        ref = json.load(f)
    np.testing.assert_allclose(ref["data"]["y"], y, rtol=1e-14)
    r = c.scm(t, y, idx, 40, [wt, age], ["WT", "AGE"], dose=100.0, theta_init=[1.5, 15, 0.8],
              omega_init=[0.3, 0.3, 0.3])
    assert list(r) == ["selected", "forward_trace", "backward_trace", "base_ofv", "final_ofv", "n_forward_steps",
                       "n_backward_steps", "theta", "omega", "base_converged"]
    assert list(r["selected"][0]) == ["name", "param_index", "relationship", "delta_ofv", "p_value", "coefficient",
                                      "included", "converged"]
    # Every fit converges, and the data hold one effect, WT on CL (exponent 0.75 in the generator),
    # which the search selects alone. The objectives are the FOCEI minima of an independent
    # numpy/scipy Laplace evaluation (make_scm40_reference.py).
    want = ref["reference"]["search"]
    assert r["base_converged"] and all(s["converged"] for s in r["forward_trace"] + r["backward_trace"])
    assert [s["name"] for s in r["selected"]] == ["WT_on_CL"]
    first = r["forward_trace"][0]
    assert first["name"] == "WT_on_CL" and first["included"] and first["relationship"] == "power"
    assert first["coefficient"] == pytest.approx(want["coefficient"], abs=2e-3)
    assert first["delta_ofv"] == pytest.approx(want["final_ofv"] - want["base_ofv"], abs=0.02)
    assert [s["name"] for s in r["forward_trace"]] == ["WT_on_CL"] and r["backward_trace"] == []
    assert r["n_forward_steps"] == 1 and r["n_backward_steps"] == 0
    assert r["base_ofv"] == pytest.approx(want["base_ofv"], abs=0.01)
    assert r["final_ofv"] == pytest.approx(want["final_ofv"], abs=0.01)
    assert len(r["theta"]) == 4 and r["theta"][3] == first["coefficient"]
    # A forward step's drop and a backward step's rise (negative when the reduced fit ends lower).
    for s in r["forward_trace"]:
        assert s["p_value"] == pytest.approx(stats.chi2.sf(-s["delta_ofv"], 1), abs=3e-5)
    for s in r["backward_trace"]:
        assert s["p_value"] == pytest.approx(stats.chi2.sf(s["delta_ofv"], 1), abs=3e-5)
    for s in r["forward_trace"]:
        assert s["delta_ofv"] < -3.8419834511002735
    for s in r["backward_trace"]:
        assert s["delta_ofv"] < 6.638238037353078 and not s["included"] and s["coefficient"] == 0.0
    om = np.array(r["omega"])
    assert om.shape == (3, 3) and np.all(np.linalg.eigvalsh(om) > 0)


@pytest.mark.parametrize("scale", [1e-3, 1e4])
def test_scm_does_not_depend_on_the_units_of_concentration(scale):
    # Dose and observations in other units: the same selection and estimates, and every objective
    # moved by the change of variables, 2 n ln(scale) for n observations.
    t, y, idx, wt, age = scm40()
    kw = dict(theta_init=[1.5, 15, 0.8], omega_init=[0.3, 0.3, 0.3])
    r = c.scm(t, y, idx, 40, [wt, age], ["WT", "AGE"], dose=100.0, **kw)
    s = c.scm(t, [v * scale for v in y], idx, 40, [wt, age], ["WT", "AGE"], dose=100.0 * scale, **kw)
    shift = 2 * len(y) * math.log(scale)
    assert [x["name"] for x in s["selected"]] == [x["name"] for x in r["selected"]] == ["WT_on_CL"]
    assert s["base_ofv"] == pytest.approx(r["base_ofv"] + shift, abs=0.01)
    assert s["final_ofv"] == pytest.approx(r["final_ofv"] + shift, abs=0.01)
    np.testing.assert_allclose(s["theta"], r["theta"], rtol=1e-3)


def test_scm_without_covariates_and_messages():
    t, y, idx, wt, age = scm40()
    kw = dict(dose=100.0, theta_init=[1.5, 15, 0.8], omega_init=[0.3, 0.3, 0.3], max_outer_iter=5)
    r = c.scm(t, y, idx, 40, [], [], **kw)
    assert r["final_ofv"] == r["base_ofv"] and r["n_forward_steps"] == r["n_backward_steps"] == 0
    assert len(r["theta"]) == 3 and r["selected"] == r["forward_trace"] == r["backward_trace"] == []
    zero = c.scm(t, y, idx, 40, [wt], ["WT"], **dict(kw, max_outer_iter=0))
    assert zero["base_ofv"] == 1.7976931348623157e308 and zero["selected"] == []
    only_cl = c.scm(t, y, idx, 40, [wt, age], ["WT", "AGE"], param_names=["CL"], relationships=["EXPONENTIAL"],
                    **dict(kw, max_outer_iter=3))
    assert all(s["name"].endswith("_on_CL") for s in only_cl["forward_trace"] + only_cl["backward_trace"])
    with pytest.raises(ValueError, match=r"^Unknown relationship 'log'. Use 'power', 'proportional', or "
                                         r"'exponential'.$"):
        c.scm(t, y, idx, 40, [wt], ["WT"], relationships=["Log"], **kw)
    with pytest.raises(ValueError, match=r"^Validation error: omega must be 3×3$"):
        c.scm(t, y, idx, 40, [wt], ["WT"], **dict(kw, omega_init=[0.3, 0.3]))
    with pytest.raises(ValueError, match=r"^Validation error: omega SD\[1\] must be > 0, got 0$"):
        c.scm(t, y, idx, 40, [wt], ["WT"], **dict(kw, omega_init=[0.3, 0.0, 0.3]))
    with pytest.raises(ValueError, match=r"^covariates and covariate_names must have the same length$"):
        c.scm(t, y, idx, 40, [wt], ["WT", "AGE"], **kw)
    with pytest.raises(ValueError, match=r"^covariate 'WT' has 5 values, expected 320 \(n_obs\)$"):
        c.scm(t, y, idx, 40, [wt[:5]], ["WT"], **kw)
    with pytest.raises(ValueError, match=r"^Validation error: n_subjects must be > 0 when covariates are given$"):
        c.scm(t, y, idx, 0, [wt], ["WT"], **kw)
    with pytest.raises(ValueError, match=r"^Validation error: subject_idx\[312\] = 39 is out of range for "
                                         r"n_subjects 39$"):
        c.scm(t, y, idx, 39, [wt], ["WT"], **kw)
    with pytest.raises(ValueError, match=r"^Validation error: theta_init must have 3 elements$"):
        c.scm(t, y, idx, 40, [], [], **dict(kw, theta_init=[1.5, 15]))
    with pytest.raises(ValueError, match=r"^error_model must be 'additive', 'proportional', 'combined', "):
        c.scm(t, y, idx, 40, [], [], error_model="lognormal", **kw)


def test_simulate_trial():
    kw = dict(n_subjects=2000, dose=100, obs_times=[0.5, 1, 2, 4, 8, 24], theta=[2, 20, 1], omega=[0.3, 0.2, 0.4],
              sigma=0.1, seed=7)
    r = c.simulate_trial(**kw)
    assert list(r) == ["concentrations", "individual_params", "auc", "cmax", "tmax", "ctrough"]
    p = np.array(r["individual_params"])
    lp = np.log(p)
    w = np.array([0.3, 0.2, 0.4])
    assert np.all(np.abs(lp.mean(axis=0) - np.log([2, 20, 1])) < 4 * w / math.sqrt(2000))
    assert np.all(np.abs(lp.std(axis=0, ddof=1) / w - 1) < 0.06)
    conc = np.array(r["concentrations"])
    np.testing.assert_allclose(r["auc"], np.trapz(conc, kw["obs_times"], axis=1), rtol=1e-12)
    np.testing.assert_array_equal(r["cmax"], conc.max(axis=1))
    np.testing.assert_array_equal(r["ctrough"], conc[:, -1])
    np.testing.assert_array_equal(r["tmax"], np.array(kw["obs_times"])[conc.argmax(axis=1)])
    assert c.simulate_trial(**dict(kw, sigma=0.5))["individual_params"] == r["individual_params"]
    assert c.simulate_trial(**kw) == r
    exact = np.array(c.simulate_trial(**dict(kw, sigma=0.0))["concentrations"])
    cl, v, ka = p.T
    t = np.array(kw["obs_times"])
    ke = (cl / v)[:, None]
    want = 100 * (ka / (v * (ka - cl / v)))[:, None] * (np.exp(-ke * t) - np.exp(-ka[:, None] * t))
    np.testing.assert_allclose(exact, want, rtol=1e-12)
    assert np.all(conc >= 0)


def test_simulate_trial_prefix_and_first_maximum():
    # Both streams are drawn subject by subject, so the first subjects of a large trial (whose
    # dict is built in one arena reserve) are those of a small one.
    kw = dict(dose=100, obs_times=[0.25, 0.5, 1, 2, 4, 6, 8, 12, 24, 36, 48, 72], pk_model="2cpt_oral",
              theta=[3, 10, 25, 2, 0.9], omega=[0.3, 0.2, 0.2, 0.2, 0.4], sigma=0.1, seed=3)
    big = c.simulate_trial(n_subjects=120_000, **kw)
    small = c.simulate_trial(n_subjects=40, **kw)
    assert {k: v[:40] for k, v in big.items()} == small
    assert big["cmax"] == [max(row) for row in big["concentrations"]]
    assert big["ctrough"] == [row[-1] for row in big["concentrations"]]
    # Equal maxima: Tmax is the first of their times (before the dose nothing is predicted).
    r = c.simulate_trial(n_subjects=3, dose=100, obs_times=[0.0, -1.0], theta=[2, 20, 1], omega=[0.3] * 3, sigma=0.1)
    assert r["concentrations"] == [[0.0, 0.0]] * 3 and r["tmax"] == [0.0] * 3 and r["auc"] == [0.0] * 3


def test_simulate_trial_messages():
    kw = dict(n_subjects=10, dose=100, obs_times=[1, 2], theta=[2, 20, 1], omega=[0.3, 0.2, 0.4], sigma=0.1)
    with pytest.raises(ValueError, match=r"^Validation error: PK model OneCompartmentOral requires 3 parameters, "
                                         r"got 2$"):
        c.simulate_trial(**dict(kw, theta=[2, 20]))
    with pytest.raises(ValueError, match=r"^Validation error: event 0: amount must be finite and > 0$"):
        c.simulate_trial(**dict(kw, dose=0))
    with pytest.raises(ValueError, match=r"^Validation error: event 0: bioavailability must be in \(0, 1\]$"):
        c.simulate_trial(**dict(kw, bioavailability=1.5))
    iv = c.simulate_trial(**dict(kw, pk_model="2cpt_iv", theta=[2, 20, 30, 3], omega=[0.1] * 4, bioavailability=1.5))
    assert len(iv["individual_params"][0]) == 4
    with pytest.raises(ValueError, match=r"^pk_model must be '1cpt_oral', '2cpt_iv', or '2cpt_oral'$"):
        c.simulate_trial(**dict(kw, pk_model="1CPT_ORAL"))
    with pytest.raises(ValueError, match=r"^error_model must be 'additive' or 'proportional'$"):
        c.simulate_trial(**dict(kw, error_model="combined"))
    with pytest.raises(TypeError):
        c.simulate_trial(10, 100, [1, 2], theta=[2, 20, 1], omega=[0.3, 0.2, 0.4], sigma=0.1)


# Observations with NaN or an infinity are refused by every pharmacometric entry point that
# reads them, naming the argument, instead of giving NaN diagnostics or fits.
def _pmx_calls(times, y):
    n = len(times)
    idx = [0] * n
    om = [[0.09, 0, 0], [0, 0.04, 0], [0, 0, 0.16]]
    theta = [2.0, 20.0, 1.0]
    fit = dict(doses=[320.0], error_model="additive", sigma=0.7, theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3)
    return [
        lambda: c.pk_gof(times, y, idx, doses=[100.0], theta=theta, eta=[[0.0] * 3]),
        lambda: c.pk_vpc(times, y, idx, 1, doses=[100.0], theta=theta, omega_matrix=om, n_sim=20),
        lambda: c.pk_npde(times, y, idx, 1, doses=[100.0], theta=theta, omega_matrix=om, n_sim=20),
        lambda: c.nlme_foce(times, y, idx, 1, **fit),
        lambda: c.nlme_saem(times, y, idx, 1, n_burn=2, n_iter=2, **fit),
        lambda: c.scm(times, y, idx, 1, [[70.0] * n], ["WT"], dose=100.0, theta_init=[1.0, 1.0, 1.0], omega_init=[0.1] * 3),
    ]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_observations_are_refused(bad):
    good_t, good_y = [0.5, 1.0, 2.0, 4.0], [3.0, 5.0, 4.0, 2.0]
    for name, times, y in [("times", [0.5, bad, 2.0, 4.0], good_y), ("y", good_t, [3.0, 5.0, bad, 2.0])]:
        for call in _pmx_calls(times, y):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value).endswith(f"Validation error: {name} must contain only finite values"), str(e.value)
    with pytest.raises(ValueError, match=r"^Validation error: obs_times must contain only finite values$"):
        c.simulate_trial(n_subjects=3, dose=100, obs_times=[1.0, bad], theta=[2, 20, 1], omega=[0.3] * 3, sigma=0.1)
