"""ODE PK models: solves against exact solutions (Lambert W for Michaelis-Menten elimination,
scipy.linalg.expm for linear transit chains, the closed infusion curve) and the likelihood."""

import math

import numpy as np
import pytest
from scipy.linalg import expm
from scipy.special import lambertw

import talvoris._core as c

MM_WANT = [100.0, 90.94874121523927, 81.9861932758518, 64.4004895170954]


def test_michaelis_menten_matches_lambert_w_with_every_solver():
    # Amount = V * C(t), C(t) = Km W((C0/Km) e^((C0 - Vmax t / V)/Km)) = W(10 e^(10 - t)) here.
    exact = [10 * lambertw(10 * math.exp(10 - t)).real for t in (0, 1, 2, 4)]
    np.testing.assert_allclose(exact, MM_WANT, rtol=1e-13)
    for solver in ("rk45", "LSODA", "esdirk4"):
        r = c.ode_pk_solve("mm_1cpt", [10, 1, 10], [0], [100], ["iv"], [0, 1, 2, 4], solver=solver)
        np.testing.assert_allclose(r["concentrations"], MM_WANT, rtol=1e-8)
        assert r["cmax"] == 100.0 and r["tmax"] == 0.0


def test_transit_chain_matches_the_matrix_exponential():
    # n_transit 3, ktr 1.5, cl 2, v1 10: chain of three transit compartments into the central one.
    k = np.zeros((4, 4))
    for i in range(3):
        k[i, i] = -1.5
        k[i + 1, i] = 1.5
    k[3, 3] = -0.2
    times = [0.5, 2, 8, 24]
    want = [(expm(k * t) @ [100, 0, 0, 0])[3] for t in times]
    np.testing.assert_allclose(want, [3.939574631100029, 49.58904380037905, 30.953250251385445, 1.2642419795191777],
                               rtol=1e-12)
    got = c.ode_pk_solve("transit_1cpt", [3, 1.5, 2, 10], [0], [100], ["oral"], times)["concentrations"]
    np.testing.assert_allclose(got, want, rtol=1e-7)
    # n_transit 0 and oral_f0.5: half the dose into the central compartment.
    got = c.ode_pk_solve("transit_1cpt", [0, 1, 2, 10], [0], [100], ["oral_f0.5"], [1, 3])["concentrations"]
    np.testing.assert_allclose(got, [50 * math.exp(-0.2), 50 * math.exp(-0.6)], rtol=1e-8)


def test_infusion_and_dose_timing():
    got = c.ode_pk_solve("transit_1cpt", [0, 1, 2, 10], [0], [10], ["INFUSION_2h"], [1, 2, 5])["concentrations"]
    want = [25 * (1 - math.exp(-0.2)), 25 * (1 - math.exp(-0.4)), 25 * (1 - math.exp(-0.4)) * math.exp(-0.6)]
    np.testing.assert_allclose(got, want, rtol=1e-8)
    # A dose at 1 and an observation 5e-16 later share a grid time: the observation sees the dose.
    got = c.ode_pk_solve("mm_1cpt", [10, 1, 10], [1], [100], ["iv"], [0, 1 + 5e-16])["concentrations"]
    assert got == [0.0, 100.0]
    # Two doses superpose in a linear model; two observations at one time agree.
    got = c.ode_pk_solve("transit_1cpt", [0, 1, 2, 10], [0, 2], [100, 50], ["iv", "iv"], [3, 3])["concentrations"]
    assert got[0] == got[1] == pytest.approx(100 * math.exp(-0.6) + 50 * math.exp(-0.2), rel=1e-8)


def test_summaries_use_time_order_for_the_area():
    r = c.ode_pk_solve("transit_1cpt", [0, 1, 2, 10], [0], [100], ["iv"], [4, 1, 2])
    assert r["times"] == [4.0, 1.0, 2.0]
    c1, c2, c4 = (100 * math.exp(-0.2 * t) for t in (1, 2, 4))
    np.testing.assert_allclose(r["concentrations"], [c4, c1, c2], rtol=1e-8)
    assert r["auc"] == pytest.approx(186.417441, rel=1e-7)
    assert r["auc"] == pytest.approx((c1 + c2) / 2 + (c2 + c4), rel=1e-8)
    assert r["cmax"] == r["concentrations"][1] and r["tmax"] == 1.0


def test_nll_is_the_gaussian_likelihood_of_the_solve():
    args = ("transit_2cpt", [2, 1.2, 2, 10, 1.5, 20], [0, 12], [100, 100], ["oral_f0.8", "oral"], [1, 4, 12, 13, 24])
    obs = [3.1, 5.0, 2.2, 4.4, 2.0]
    conc = np.array(c.ode_pk_solve(*args)["concentrations"])
    sigma = 0.4
    ss = float(((np.array(obs) - conc) ** 2).sum())
    want = len(obs) / 2 * math.log(2 * math.pi * sigma ** 2) + ss / (2 * sigma ** 2)
    assert c.ode_pk_nll_py(*args, obs, sigma=sigma) == pytest.approx(want, rel=1e-12)
    with pytest.raises(ValueError, match=r"^ode_pk_nll: Validation error: ode_pk_nll: sigma must be finite and > 0$"):
        c.ode_pk_nll_py(*args, obs, sigma=0.0)
    with pytest.raises(ValueError, match=r"obs_times.len\(\)=5 != obs_values.len\(\)=4$"):
        c.ode_pk_nll_py(*args, obs[:4])
    # Observations with NaN or an infinity are refused, not summed into a NaN likelihood.
    for bad in (math.nan, math.inf):
        with pytest.raises(ValueError, match=r"^ode_pk_nll: Validation error: ode_pk_nll: obs_values must contain "
                                             r"only finite values$"):
            c.ode_pk_nll_py(*args, obs[:2] + [bad] + obs[3:], sigma=sigma)


def test_tmdd_starts_from_the_zero_state():
    r = c.ode_pk_solve("tmdd", [0.5, 0.1, 0.2, 1.0, 0.1, 0.05, 3.0], [0], [10], ["iv"], [0, 5, 50],
                       obs_compartment=1)["concentrations"]
    assert r[0] == 0.0 and 0.0 < r[1] < r[2] < 10.0


@pytest.mark.parametrize("call,message", [
    (lambda: c.ode_pk_solve("TMDD", [1] * 7, [0], [1], ["iv"], [1]),
     "^model_type must be 'transit_1cpt', 'transit_2cpt', 'mm_1cpt', 'mm_2cpt', or 'tmdd', got 'TMDD'$"),
    (lambda: c.ode_pk_solve("transit_1cpt", [1] * 5, [0], [1], ["iv"], [1]),
     r"^transit_1cpt needs 4 params: \[n_transit, ktr, cl, v1\]$"),
    (lambda: c.ode_pk_solve("transit_1cpt", [5000, 1, 1, 1], [0], [1], ["iv"], [1]), "^n_transit must be <= 1000$"),
    (lambda: c.ode_pk_solve("mm_2cpt", [1] * 5, [0], [1], ["iv"], [1], obs_compartment=3),
     "^ode_pk_solve: Validation error: ode_pk: obs_compartment=3 >= ndim=2$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [-1], [1], ["iv"], [1]),
     "^ode_pk_solve: Validation error: ode_pk: dose 0: time must be finite and >= 0$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0, 1], [1, 0], ["iv", "iv"], [1]),
     "^ode_pk_solve: Validation error: ode_pk: dose 1: amount must be finite and > 0$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0], [1], ["infusion_0h"], [1]),
     "^ode_pk_solve: Validation error: ode_pk: dose 0: infusion duration must be finite and > 0$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [], [], [], [1]),
     "^ode_pk_solve: Validation error: ode_pk: doses must be non-empty$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0], [1], ["oral_f"], [1]), "^invalid oral bioavailability: oral_f$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0], [1], ["Oral_Fx"], [1]), "^invalid oral bioavailability: Oral_Fx$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0], [1], ["oral_f 0.5"], [1]), "^invalid oral bioavailability"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0], [1], ["oral_f0x1"], [1]), "^invalid oral bioavailability"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0], [1], ["infusion_h"], [1]), "^invalid infusion duration: infusion_h$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0], [1], ["infusion"], [1]),
     "^dose_route must be 'iv', 'oral', 'oral_f0.8', or 'infusion_1h', got 'infusion'$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0], [1, 2], ["iv"], [1]),
     "^dose_times, dose_amounts, dose_routes must have the same length$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0], [1], ["iv"], [1], solver="bdf"),
     "^solver must be 'rk45', 'esdirk4', or 'lsoda'$"),
    (lambda: c.ode_pk_solve("mm_1cpt", [1] * 3, [0], [1], ["iv"], [1, float("nan")]),
     "^ode_pk_solve: Validation error: rk45: t0/t1 must be finite$"),
])
def test_errors(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_routes_accepted():
    # oral_f1.5 is accepted (bioavailability is not range-checked); infusion durations drop trailing h's.
    base = c.ode_pk_solve("transit_1cpt", [0, 1, 2, 10], [0], [10], ["infusion_1"], [3])["concentrations"]
    for route in ("infusion_1h", "infusion_1hhh", "INFUSION_1H", "infusion_+1e0"):
        assert c.ode_pk_solve("transit_1cpt", [0, 1, 2, 10], [0], [10], [route], [3])["concentrations"] == base
    r = c.ode_pk_solve("transit_1cpt", [2.9, 1, 2, 10], [0], [10], ["Oral_F1.5"], [0], obs_compartment=0)
    assert r["concentrations"] == [15.0]
    c.ode_pk_solve("transit_1cpt", [0, 1, 2, 10], [0], [10], ["iv_bolus"], [1], solver="LSODA")
    with pytest.raises(OverflowError):
        c.ode_pk_solve("transit_1cpt", [0, 1, 2, 10], [0], [10], ["iv"], [1], obs_compartment=-1)
