"""cls_curve and profile_scan: the plot-ready dictionaries of the CLs and profile-likelihood scans.

Reference values: the one-bin counting model (signal 5 with normfactor mu, background 5, observed
10) in closed form, scipy.stats.norm for the normal tails (script in the comment below):

    nll(mu, n) = (5 mu + 5) - n log(5 mu + 5) + log n!;  mu_hat = 1
    q = 2 (nll(mu, 10) - nll(1, 10)) for mu > 1 else 0;  q_A = 2 (nll(mu, 5) - nll(0, 5))
    CLs = Phi_c(sqrt q) / Phi_c(sqrt q - sqrt q_A) for q <= q_A (the q̃ form otherwise)
    expected CLs at n = Phi_c(sqrt q_A + n) / Phi_c(n), n = 2, 1, 0, -1, -2
    limits: linear interpolation of each curve at alpha over the grid
"""
import copy
import json

import numpy as np
import pytest

import talvoris._core as c

GRID = [0.5 * i for i in range(1, 21)]


def one_bin_json():
    return json.dumps({
        "channels": [{"name": "c", "samples": [
            {"name": "sig", "data": [5.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [5.0], "modifiers": []}]}],
        "observations": [{"name": "c", "data": [10.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    })


@pytest.fixture(scope="module")
def model():
    return c.from_pyhf(one_bin_json())


@pytest.fixture(scope="module")
def curve(model):
    return c.cls_curve(model, GRID)


def test_cls_curve_matches_closed_form(curve):
    assert list(curve) == ["alpha", "nsigma_order", "obs_limit", "exp_limits", "mu_values", "cls_obs", "cls_exp",
                           "points"]
    assert curve["alpha"] == 0.05
    assert curve["nsigma_order"] == [2, 1, 0, -1, -2]
    assert curve["mu_values"] == GRID
    cls_obs = dict(zip(curve["mu_values"], curve["cls_obs"]))
    assert [cls_obs[1.0], cls_obs[2.0], cls_obs[3.0]] == pytest.approx(
        [0.5207849733, 0.0891847999, 0.0070549118], abs=1e-6)
    i2 = GRID.index(2.0)
    assert [col[i2] for col in curve["cls_exp"]] == pytest.approx(
        [1.24498e-05, 1.97682e-04, 2.679374e-03, 2.689218e-02, 0.1617769], abs=1e-6)
    assert curve["obs_limit"] == pytest.approx(2.3153282, abs=1e-5)
    assert curve["exp_limits"] == pytest.approx([0.6224452, 0.8834975, 1.2325099, 1.8256700, 2.6702082], abs=1e-5)
    # The points repeat the columns.
    assert len(curve["points"]) == len(GRID)
    for i, p in enumerate(curve["points"]):
        assert list(p) == ["mu", "cls", "expected"]
        assert p["mu"] == curve["mu_values"][i] and p["cls"] == curve["cls_obs"][i]
        assert p["expected"] == [col[i] for col in curve["cls_exp"]]
    # The band is ordered: +2 sigma gives the smallest expected CLs.
    assert all(np.all(np.diff(p["expected"]) >= 0) for p in curve["points"])


def test_cls_curve_alpha_moves_only_the_limits(model, curve):
    other = c.cls_curve(model, GRID, alpha=0.1)
    assert other["alpha"] == 0.1
    for key in ("mu_values", "cls_obs", "cls_exp", "points"):
        assert other[key] == curve[key]
    assert other["obs_limit"] == pytest.approx(1.9648515, abs=1e-5)
    # The limits are those of the limit scan on the same grid.
    obs, exp = c.upper_limits(model, GRID)
    assert curve["obs_limit"] == pytest.approx(obs, abs=1e-9)
    assert curve["exp_limits"] == pytest.approx(exp, abs=1e-9)


def test_cls_curve_keeps_the_given_order(model, curve):
    rev = c.cls_curve(model, GRID[::-1])
    assert rev["mu_values"] == GRID[::-1]
    assert rev["cls_obs"] == pytest.approx(curve["cls_obs"][::-1], abs=1e-7)
    assert rev["obs_limit"] == pytest.approx(curve["obs_limit"], abs=1e-6)


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(scan=[1.0]), ValueError, "scan must have at least 2 points"),
    (dict(scan=[]), ValueError, "scan must have at least 2 points"),
    (dict(scan=GRID, data=[1.0, 2.0]), ValueError,
     "Failed to set observed data: Validation error: Observed main data length mismatch: expected 1, got 2"),
    (dict(scan=GRID, alpha=1.5), ValueError, "CLs curve failed: Validation error: alpha must be in (0,1), got 1.5"),
    (dict(scan=GRID, alpha=float("nan")), ValueError,
     "CLs curve failed: Validation error: alpha must be in (0,1), got NaN"),
    (dict(scan=[0.0, float("inf")]), ValueError,
     "CLs curve failed: Validation error: scan must contain only finite values"),
])
def test_cls_curve_errors(model, kwargs, exc, message):
    with pytest.raises(exc) as e:
        c.cls_curve(model, **kwargs)
    assert str(e.value) == message


def test_cls_curve_argument_types(model):
    with pytest.raises(TypeError, match="model"):
        c.cls_curve(dict(), GRID)
    with pytest.raises(TypeError, match="scan"):
        c.cls_curve(model, "0.5 1.0")
    with pytest.raises(TypeError, match="alpha"):
        c.cls_curve(model, GRID, alpha="0.05")


def test_cls_curve_data_override_leaves_the_model(model):
    before = c.cls_curve(model, [1.0, 2.0])
    override = c.cls_curve(model, [1.0, 2.0], data=[5.0])
    assert override["cls_obs"] != before["cls_obs"]
    assert c.cls_curve(model, [1.0, 2.0]) == before


def test_cls_curve_json_round_trip(curve):
    # The dictionary is the artifact: it survives JSON unchanged.
    assert json.loads(json.dumps(curve)) == curve


PROFILE_Q = [0.0, 0.0, 1.8906978378, 6.1370563888]  # closed form, see the module docstring
PROFILE_2DNLL = [3.8629436112, 0.0, 1.8906978378, 6.1370563888]
NLL_HAT = 2.0785616431  # 10 - 10 ln 10 + ln 10!


def test_profile_scan_curve(model):
    r = c.profile_scan(model, [0.0, 1.0, 2.0, 3.0], return_curve=True)
    assert list(r) == ["poi_index", "mu_hat", "nll_hat", "mu_values", "q_mu_values", "twice_delta_nll", "points"]
    assert r["poi_index"] == 0
    assert r["mu_hat"] == pytest.approx(1.0, abs=1e-6)
    assert r["nll_hat"] == pytest.approx(NLL_HAT, abs=1e-6)
    assert r["mu_values"] == [0.0, 1.0, 2.0, 3.0]
    assert r["twice_delta_nll"] == pytest.approx(PROFILE_2DNLL, abs=1e-6)
    assert r["q_mu_values"] == pytest.approx(PROFILE_Q, abs=1e-6)
    assert [list(p) for p in r["points"]] == [["mu", "q_mu", "nll_mu", "converged", "n_iter"]] * 4
    for i, p in enumerate(r["points"]):
        assert p["mu"] == r["mu_values"][i] and p["q_mu"] == r["q_mu_values"][i]
        assert 2 * (p["nll_mu"] - r["nll_hat"]) == pytest.approx(r["twice_delta_nll"][i], abs=1e-12)
        assert p["converged"] is True and isinstance(p["n_iter"], int)


def test_profile_scan_plain_and_params(model):
    plain = c.profile_scan(model, [3.0, 2.0])
    assert list(plain) == ["poi_index", "mu_hat", "nll_hat", "points"]
    assert [p["mu"] for p in plain["points"]] == [3.0, 2.0]
    assert [p["q_mu"] for p in plain["points"]] == pytest.approx(PROFILE_Q[:1:-1], abs=1e-6)
    diag = c.profile_scan(model, [2.0], return_params=True)
    p = diag["points"][0]
    assert list(p) == ["mu", "q_mu", "nll_mu", "converged", "n_iter", "params", "message", "n_fev", "n_gev",
                       "initial_cost", "grad_l2"]
    assert p["params"] == pytest.approx([2.0])
    assert isinstance(p["message"], str) and p["n_fev"] >= 1
    assert p["grad_l2"] is None or p["grad_l2"] >= 0.0
    both = c.profile_scan(model, [2.0], return_params=True, return_curve=True)
    assert list(both["points"][0]) == ["mu", "q_mu", "nll_mu", "converged", "n_iter"]
    empty = c.profile_scan(model, [])
    assert empty["points"] == [] and empty["mu_hat"] == pytest.approx(1.0, abs=1e-6)
    empty_curve = c.profile_scan(model, [], return_curve=True)
    assert empty_curve["mu_values"] == [] and empty_curve["points"] == []
    # Any device but "cuda" runs on the CPU.
    assert c.profile_scan(model, [2.0], device="gpu")["points"][0]["q_mu"] == pytest.approx(PROFILE_Q[2], abs=1e-6)


@pytest.mark.parametrize("args, kwargs, exc, message", [
    (({}, [1.0]), {}, TypeError, "Expected HistFactoryModel or UnbinnedModel"),
    ((None, [1.0]), {"data": [1.0, 2.0]}, ValueError,
     "Failed to set observed data: Validation error: Observed main data length mismatch: expected 1, got 2"),
    ((None, [1.0]), {"device": "cuda"}, ValueError, "Device 'cuda' not available. Build with --features cuda."),
    ((None, [1.0]), {"device": "cuda", "return_params": True}, ValueError,
     "return_params is not supported for device='cuda' yet (cpu-only debug surface)"),
    # data is checked before the device.
    ((None, [1.0]), {"device": "cuda", "data": []}, ValueError,
     "Failed to set observed data: Validation error: Observed main data length mismatch: expected 1, got 0"),
    ((None, [1.0]), {"return_params": 1}, TypeError, "return_params"),
    ((None, [1.0]), {"return_curve": 0}, TypeError, "return_curve"),
    ((None, "1.0"), {}, TypeError, None),
])
def test_profile_scan_errors(model, args, kwargs, exc, message):
    args = tuple(model if a is None else a for a in args)
    with pytest.raises(exc) as e:
        c.profile_scan(*args, **kwargs)
    if message is not None and exc is ValueError:
        assert str(e.value) == message
    elif message is not None:
        assert message in str(e.value)


def test_profile_scan_accepts_numpy_bools_and_keeps_the_model(model):
    before = c.profile_scan(model, [2.0])
    c.profile_scan(model, [2.0], data=[20.0], return_curve=np.bool_(True))
    assert c.profile_scan(model, [2.0]) == before
    # The copy of the dictionary is independent of the model object.
    assert copy.deepcopy(before) == before


def test_profile_scan_parity_mode_agrees(model):
    # In parity mode each fixed fit is also retried from cold and jittered starts.
    mode = c.get_eval_mode()
    c.set_eval_mode("parity")
    try:
        r = c.profile_scan(model, [0.0, 1.0, 2.0, 3.0], return_curve=True)
    finally:
        c.set_eval_mode(mode)
    assert r["q_mu_values"] == pytest.approx(PROFILE_Q, abs=1e-6)
