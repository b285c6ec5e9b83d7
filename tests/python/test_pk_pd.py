"""Emax, sigmoid Emax and indirect-response models. References: R `nls` on `datasets::Puromycin`
(treated; tests/data/pk/make_pk_data.R), the closed constant-concentration turnover solution and
scipy.integrate.solve_ivp."""

import json
import math
import os

import numpy as np
import pytest
from scipy.integrate import solve_ivp

import talvoris._core as c

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "..", "data", "pk", "pk_reference.json"), encoding="utf-8") as _f:
    PUROMYCIN = json.load(_f)["puromycin_treated"]
VM, K = 212.683579975, 0.0641210273949


def test_emax_matches_the_nls_fit_of_puromycin():
    pred = c.emax_predict(0, VM, K, PUROMYCIN["conc"])["predictions"]
    np.testing.assert_allclose(pred, PUROMYCIN["fitted"], rtol=1e-9)
    assert pred[0] == pytest.approx(50.5660918705624, rel=1e-9)
    # Additive error, no 0.5 ln 2pi terms: sum(r^2)/(2 sigma^2) + n ln sigma.
    assert c.emax_nll(0, VM, K, PUROMYCIN["conc"], PUROMYCIN["rate"], sigma=10) == pytest.approx(33.60826518863467,
                                                                                                 rel=1e-12)


def test_emax_and_sigmoid_predictions():
    assert c.emax_predict(1, 10, 2, [2, 0, -3])["predictions"] == [6, 1, 1]
    conc = [0.0, 0.5, 2.0, 7.0]
    assert c.sigmoid_emax_predict(1, 10, 2, 1, conc)["predictions"] == pytest.approx(
        c.emax_predict(1, 10, 2, conc)["predictions"], rel=1e-15)
    assert c.sigmoid_emax_predict(1, 10, 2, 2, [2.0])["predictions"] == [6.0]
    assert c.emax_predict(1, -4, 2, [])["predictions"] == []
    assert c.sigmoid_emax_nll(1, 10, 2, 2, [], []) == 0.0
    # Exponential error: an observation of 0 adds exactly 1e12.
    base = c.emax_nll(1, 10, 2, [2.0], [6.0], error_model="exponential", sigma=0.1)
    both = c.emax_nll(1, 10, 2, [2.0, 2.0], [6.0, 0.0], error_model="exponential", sigma=0.1)
    assert both - base == 1e12


@pytest.mark.parametrize("call,message", [
    (lambda: c.emax_predict(1, 10, 0, [1]), r"^EmaxModel: Validation error: EC50 must be finite and > 0$"),
    (lambda: c.sigmoid_emax_predict(1, 10, 2, 0, [1]), r"^SigmoidEmaxModel: Validation error: gamma must be finite"),
    (lambda: c.emax_nll(1, 10, 2, [1, 2], [1]), r"^emax_nll: Validation error: conc.len\(\) != obs.len\(\)$"),
    # Concentrations and observations with NaN or an infinity are refused, not clamped.
    (lambda: c.emax_predict(1, 10, 2, [2, math.nan]), r"^EmaxModel: Validation error: conc must contain only finite "),
    (lambda: c.sigmoid_emax_predict(1, 10, 2, 1, [math.inf]),
     r"^SigmoidEmaxModel: Validation error: conc must contain only finite values$"),
    (lambda: c.emax_nll(1, 10, 2, [1, -math.inf], [1, 2]), r"^emax_nll: Validation error: conc must contain only finite "),
    (lambda: c.emax_nll(1, 10, 2, [1, 2], [math.nan, 2]), r"^emax_nll: Validation error: obs must contain only finite "),
    (lambda: c.emax_nll(1, 10, 2, [1], [1], sigma=0), r"^emax_nll: Validation error: sigma must be finite and > 0$"),
    (lambda: c.sigmoid_emax_nll(1, 10, 2, 1, [1], [1], sigma=-0.1),
     r"^sigmoid_emax_nll: Validation error: sigma must be finite and > 0$"),
    (lambda: c.emax_nll(1, 10, 2, [1], [1], error_model="combined"), r"^sigma_add is required for combined"),
    (lambda: c.idr_simulate("type_i", 10, 0.5, 1.5, 2, [0], [1], [1]),
     r"^IndirectResponseModel: Validation error: Imax must be in \(0, 1\] for inhibition models$"),
    (lambda: c.idr_simulate("inhibit production", 10, 0.5, 0.5, 2, [0], [1], [1]), r"^idr_type must be "),
    (lambda: c.idr_simulate("type_i", 10, 0.5, 0.5, 2, [0, 1], [1], [1]),
     r"^conc_times and conc_values must have the same length$"),
    (lambda: c.idr_simulate("type_i", 10, 0.5, 0.5, 2, [2], [1], [0, 1]),
     r"^idr_simulate: Validation error: rk45: requires t1 >= t0$"),
    (lambda: c.idr_simulate("type_i", 10, 0.5, 0.5, 2, [0], [1], [1, -math.nan]),
     r"^idr_simulate: Validation error: rk45: t0/t1 must be finite$"),
    (lambda: c.idr_simulate("type_i", 10, 0.5, 0.5, 2, [], [], [1]),
     r"^idr_simulate: Validation error: conc_profile must be non-empty$"),
    (lambda: c.idr_nll("type_i", 10, 0.5, 0.5, 2, [0], [1], [1], [1], sigma=0),
     r"^idr_nll: Validation error: sigma must be finite and > 0$"),
])
def test_errors(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_indirect_response_constant_concentration_closed_form():
    r = c.idr_simulate("type_i", 10, 0.5, 0.8, 2, [0, 100], [3, 3], [1, 4, 12])
    assert r["baseline"] == 20.0 and r["times"] == [1.0, 4.0, 12.0]
    np.testing.assert_allclose(r["response"], [16.22269433324128, 11.699218719071482, 10.423796020895995], rtol=1e-5)
    # All four types against R_ss + (R0 - R_ss) e^(-k t), k the effective loss rate.
    kin, kout, emax, c50, conc = 10.0, 0.5, 0.8, 2.0, 3.0
    h = emax * conc / (conc + c50)
    cases = {"type1": (kin * (1 - h), kout), "Inhibit-Loss": (kin, kout * (1 - h)),
             "TYPE_III": (kin * (1 + h), kout), "stimulate_loss": (kin, kout * (1 + h))}
    times = [0.5, 3.0, 3.0, 10.0, 1.0]  # unsorted, with a repeat
    for kind, (prod, loss) in cases.items():
        want = [prod / loss + (20.0 - prod / loss) * math.exp(-loss * t) for t in times]
        got = c.idr_simulate(kind, kin, kout, emax, c50, [0.0], [conc], times)["response"]
        np.testing.assert_allclose(got, want, rtol=1e-5)


def test_indirect_response_follows_an_interpolated_profile():
    ct = [0.0, 1.0, 2.0, 4.0, 8.0, 12.0, 24.0]
    cv = [0.0, 8.0, 6.0, 4.0, 2.0, 1.0, 0.2]
    out = [0.5, 1.5, 3.0, 6.0, 10.0, 20.0]
    ref = solve_ivp(lambda t, r: [10 - r[0] * 0.5 * (1 + 2.0 * np.interp(t, ct, cv) / (np.interp(t, ct, cv) + 1.5))],
                    (0, 20), [20.0], t_eval=out, rtol=1e-11, atol=1e-12, max_step=0.5)
    got = c.idr_simulate("stimulate_loss", 10, 0.5, 2.0, 1.5, ct, cv, out)["response"]
    np.testing.assert_allclose(got, ref.y[0], rtol=1e-5)
    # Output times at or before the profile start give R0; r0 overrides the baseline there.
    got = c.idr_simulate("type_i", 10, 0.5, 0.5, 2, [2.0, 3.0], [1.0, 1.0], [0.0, 2.0, 3.0], r0=5.0)["response"]
    assert got[:2] == [5.0, 5.0] and got[2] > 5.0
    # The likelihood reads the same responses.
    obs = [19.0, 15.0, 12.0]
    pred = c.idr_simulate("type_i", 10, 0.5, 0.8, 2, [0, 100], [3, 3], [1, 4, 12])["response"]
    want = sum((o - p) ** 2 / (2 * 0.5 ** 2) + math.log(0.5) for o, p in zip(obs, pred))
    assert c.idr_nll("type_i", 10, 0.5, 0.8, 2, [0, 100], [3, 3], [1, 4, 12], obs, sigma=0.5) == pytest.approx(
        want, rel=1e-12)
    assert c.idr_nll("type_i", 10, 0.5, 0.8, 2, [0], [3], [], []) == 0.0
