"""State-space models: construction, filter, smoother, forecasts, simulation and EM.

Reference values: tests/data/timeseries/reference.json, written by make_reference.py there
(statsmodels KalmanSmoother with the same known initial state, steady-state detection off)."""

import json
import math
import os

import pytest

import talvoris._core as c

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "timeseries")
LN2PI = 1.8378770664093453


def load(name):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        return [float(v) for v in f.read().split()]


NILE = load("nile.txt")
with open(os.path.join(DATA, "reference.json"), encoding="utf-8") as _f:
    REF = json.load(_f)


def walk(m0=0.0):
    """Scalar random walk observed with unit noise."""
    return c.KalmanModel([[1.0]], [[1.0]], [[1.0]], [[1.0]], [m0], [[1.0]])


def nile_model(q=1469.1, r=15099.0):
    return c.KalmanModel([[1]], [[q]], [[1]], [[r]], [1120], [[1e7]])


def rows(values):
    return [[v] for v in values]


# ---- construction ------------------------------------------------------------------------


def test_model_dimensions_and_zero_process_noise():
    m = c.KalmanModel([[1.0]], [[0.0]], [[1.0]], [[1.0]], [0.0], [[1.0]])
    assert (m.n_state(), m.n_obs()) == (1, 1)
    two = c.KalmanModel([[1, 0], [0, 1]], [[1, 0], [0, 1]], [[1, 0], [0, 1], [1, 1]], [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
                        [0, 0], [[1, 0], [0, 1]])
    assert (two.n_state(), two.n_obs()) == (2, 3)


I2 = [[1.0, 0.0], [0.0, 1.0]]


@pytest.mark.parametrize("args, message", [
    (([[1.0]], [[1.0]], [[1.0]], [[0.0]], [0.0], [[1.0]]), "R must have strictly positive diagonal"),
    (([[1.0]], [[1.0]], [[1.0]], [[1.0]], [0.0], [[0.0]]), "P0 must have strictly positive diagonal"),
    ((I2, [[1.0, 2e-10], [0.0, 1.0]], [[1.0, 0.0]], [[1.0]], [0.0, 0.0], I2),
     "Q must be symmetric (|a_ij - a_ji| > 1e-10)"),
    ((I2, I2, I2, [[1.0, 1.0], [1.0, 1.0]], [0.0, 0.0], I2), "R must be symmetric positive definite (Cholesky failed)"),
    (([[float("nan"), 0.0], [0.0, 1.0]], I2, I2, [[1.0]], [0.0, 0.0], I2), None),  # NaN F is a conversion error
    ((I2, I2, [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], I2, [0.0, 0.0], I2), "H must be n_obs x n_state with n_obs>0"),
    ((I2, I2, I2, [[1.0]], [0.0, 0.0], I2), "R must be n_obs x n_obs"),
    ((I2, I2, I2, I2, [0.0], I2), "m0 must have length n_state"),
])
def test_construction_errors(args, message):
    with pytest.raises(ValueError) as err:
        c.KalmanModel(*args)
    if message is None:
        assert str(err.value) == "F must contain only finite values"
    else:
        assert str(err.value) == "Failed to build KalmanModel: Validation error: " + message


def test_psd_message_and_scaled_symmetry_tolerance():
    with pytest.raises(ValueError) as err:
        c.KalmanModel(I2, [[1, 2], [2, 1]], [[1, 0]], [[1]], [0, 0], I2)
    text = str(err.value)
    prefix = ("Failed to build KalmanModel: Validation error: Q must be symmetric positive semidefinite "
              "(min eigenvalue ")
    assert text.startswith(prefix) and text.endswith("< -2e-12)")
    assert float(text[len(prefix):].split(" ")[0]) == pytest.approx(-1.0, rel=1e-12)
    # With an entry of 100 the tolerance is 1e-8, so the same 2e-10 asymmetry passes.
    c.KalmanModel(I2, [[100.0, 2e-10], [0.0, 100.0]], [[1, 0]], [[1]], [0, 0], I2)


def test_argument_types():
    with pytest.raises(TypeError, match="'f'"):
        c.KalmanModel("x", [[1.0]], [[1.0]], [[1.0]], [0.0], [[1.0]])
    # Types are checked before values: a NaN in F does not hide a wrongly typed P0.
    with pytest.raises(TypeError, match="'p0'"):
        c.KalmanModel([[float("nan")]], [[1.0]], [[1.0]], [[1.0]], [0.0], 5)
    with pytest.raises(ValueError, match="^Q must be rectangular: row 1 has len 1, expected 2$"):
        c.KalmanModel(I2, [[1.0, 0.0], [1.0]], I2, I2, [0, 0], I2)
    with pytest.raises(TypeError, match="model"):
        c.kalman_filter(object(), [[1.0]])


# ---- filter and smoother --------------------------------------------------------------------


def test_scalar_filter_example():
    r = c.kalman_filter(walk(), [[0.0]])
    assert list(r) == ["log_likelihood", "predicted_means", "predicted_covs", "filtered_means", "filtered_covs"]
    assert r["log_likelihood"] == pytest.approx(-1.2655121234846454, rel=1e-15)
    assert r["log_likelihood"] == pytest.approx(-0.5 * (math.log(2) + LN2PI), rel=1e-15)
    assert r["filtered_covs"][0][0][0] == pytest.approx(0.5, rel=1e-12)
    assert r["predicted_means"] == [[0.0]] and r["predicted_covs"] == [[[1.0]]]
    # A missing first step: the second sees predicted variance 2 (S = 3).
    r = c.kalman_filter(walk(), [[None], [0.0]])
    assert r["log_likelihood"] == pytest.approx(-0.5 * (math.log(3) + LN2PI), rel=1e-15)
    assert r["filtered_covs"][0] == r["predicted_covs"][0]
    assert r["predicted_covs"][1] == [[2.0]]


def test_every_row_missing_leaves_the_likelihood_at_zero():
    r = c.kalman_filter(walk(), [[None]] * 4)
    assert r["log_likelihood"] == 0.0
    assert r["filtered_means"] == r["predicted_means"] and r["filtered_covs"] == r["predicted_covs"]
    assert [p[0][0] for p in r["predicted_covs"]] == [1.0, 2.0, 3.0, 4.0]


def test_partly_missing_row_counts_only_observed_components():
    m = c.KalmanModel(I2, [[0.5, 0.1], [0.1, 0.3]], I2, [[1.0, 0.2], [0.2, 2.0]], [0.0, 0.0], I2)
    full = c.kalman_filter(m, [[0.3, None]])
    # Only the first component: S = P00 + R00 = 2, v = 0.3.
    assert full["log_likelihood"] == pytest.approx(-0.5 * (0.09 / 2 + math.log(2) + LN2PI), rel=1e-14)


def test_smoother_example_and_last_entry():
    s = c.kalman_smooth(walk(), [[0.0], [None]])
    assert list(s) == ["log_likelihood", "filtered_means", "filtered_covs", "smoothed_means", "smoothed_covs"]
    assert s["smoothed_covs"][0][0][0] == pytest.approx(0.5, rel=1e-12)
    s = c.kalman_smooth(nile_model(), rows(NILE))
    assert s["smoothed_means"][-1] == s["filtered_means"][-1]
    assert s["smoothed_covs"][-1] == s["filtered_covs"][-1]


def test_nile_against_statsmodels():
    assert c.kalman_filter(nile_model(), rows(NILE))["log_likelihood"] == pytest.approx(REF["nile_llf"], rel=1e-9)
    gappy = [[None] if 20 <= i < 40 or 60 <= i < 80 else [v] for i, v in enumerate(NILE)]
    s = c.kalman_smooth(nile_model(), gappy)
    # The filter's flat scalar path and the smoother's filter pass agree exactly.
    f = c.kalman_filter(nile_model(), gappy)
    assert (f["filtered_means"], f["filtered_covs"]) == (s["filtered_means"], s["filtered_covs"])
    ref = REF["nile_missing"]
    assert s["log_likelihood"] == pytest.approx(ref["llf"], rel=1e-9)
    assert s["smoothed_means"][30][0] == pytest.approx(ref["smoothed_mean_30"], rel=1e-9)
    assert s["smoothed_covs"][30][0][0] == pytest.approx(ref["smoothed_var_30"], rel=1e-9)


def test_two_dimensional_model_with_missing_components_against_statsmodels():
    np = pytest.importorskip("numpy")
    sm = pytest.importorskip("statsmodels.tsa.statespace.kalman_smoother")
    rng = np.random.default_rng(3)
    f = [[0.8, 0.1], [-0.2, 0.7]]
    q = [[0.5, 0.1], [0.1, 0.4]]
    h = [[1.0, 0.5], [0.2, 1.0]]
    r = [[1.0, 0.3], [0.3, 2.0]]
    m0, p0 = [0.5, -0.5], [[2.0, 0.3], [0.3, 1.0]]
    y = rng.normal(size=(40, 2))
    y[rng.random(size=(40, 2)) < 0.2] = np.nan
    y[7] = np.nan
    ks = sm.KalmanSmoother(k_endog=2, k_states=2)
    ks.bind(y.copy())
    ks["design"], ks["transition"], ks["selection"] = np.array(h), np.array(f), np.eye(2)
    ks["state_cov"], ks["obs_cov"] = np.array(q), np.array(r)
    ks.initialize_known(np.array(m0), np.array(p0))
    ks.tolerance = 0
    ref = ks.smooth()
    ys = [[None if math.isnan(v) else float(v) for v in row] for row in y]
    out = c.kalman_smooth(c.KalmanModel(f, q, h, r, m0, p0), ys)
    assert out["log_likelihood"] == pytest.approx(float(ref.llf_obs.sum()), rel=1e-9)
    np.testing.assert_allclose(np.array(out["filtered_means"]).T, ref.filtered_state, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(np.array(out["smoothed_means"]).T, ref.smoothed_state, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(np.transpose(out["smoothed_covs"], (1, 2, 0)), ref.smoothed_state_cov, rtol=1e-9)


@pytest.mark.parametrize("ys, exc, message", [
    ([], ValueError, "kalman_filter failed: Validation error: ys must be non-empty"),
    ([[1.0], [float("nan")]], ValueError, "y[1] must contain only finite values or None"),
    ([[1.0], [float("inf")]], ValueError, "y[1] must contain only finite values or None"),
    ([[1.0], []], ValueError, "y[1] must be non-empty"),
    ([[1.0, 2.0]], ValueError, "kalman_filter failed: Validation error: y[0] has wrong length: expected 1, got 2"),
    ([["a"]], TypeError, None),
    ([1.0], TypeError, None),
])
def test_observation_errors(ys, exc, message):
    with pytest.raises(exc) as err:
        c.kalman_filter(walk(), ys)
    if message is not None:
        assert str(err.value) == message


# ---- forecasts -------------------------------------------------------------------------------


def test_forecast_example_and_keys():
    # Last filtered state of [[4.0]]: mean 2, variance 0.5.
    f = c.kalman_forecast(walk(), [[4.0]], steps=3)
    assert list(f) == ["state_means", "state_covs", "obs_means", "obs_covs"]
    assert [v[0] for v in f["state_means"]] == pytest.approx([2.0, 2.0, 2.0], rel=1e-15)
    assert [v[0][0] for v in f["state_covs"]] == pytest.approx([1.5, 2.5, 3.5], rel=1e-12)
    assert [v[0][0] for v in f["obs_covs"]] == pytest.approx([2.5, 3.5, 4.5], rel=1e-12)
    f = c.kalman_forecast(walk(), [[4.0]], steps=3, alpha=0.05)
    assert list(f)[4:] == ["alpha", "z", "obs_lower", "obs_upper"] and f["alpha"] == 0.05
    assert f["z"] == pytest.approx(1.959963984540054, rel=1e-12)
    for mean, cov, lo, hi in zip(f["obs_means"], f["obs_covs"], f["obs_lower"], f["obs_upper"]):
        half = f["z"] * math.sqrt(cov[0][0])
        assert (lo[0], hi[0]) == pytest.approx((mean[0] - half, mean[0] + half), rel=1e-15)


def test_forecast_equals_filtering_through_missing_rows():
    m = nile_model()
    f = c.kalman_forecast(m, rows(NILE), steps=4)
    r = c.kalman_filter(m, rows(NILE) + [[None]] * 4)
    # Predicted entry T + h - 1 is the h-step forecast.
    assert [v[0] for v in f["state_means"]] == pytest.approx([v[0] for v in r["predicted_means"][-4:]], rel=1e-14)
    assert [v[0][0] for v in f["state_covs"]] == pytest.approx([v[0][0] for v in r["predicted_covs"][-4:]], rel=1e-14)


def test_nile_forecast_against_statsmodels():
    f = c.kalman_forecast(nile_model(), rows(NILE), steps=3, alpha=0.05)
    ref = REF["nile_forecast"]
    assert [v[0] for v in f["obs_means"]] == pytest.approx(ref["obs_means"], rel=1e-9)
    assert [v[0][0] for v in f["obs_covs"]] == pytest.approx(ref["obs_covs"], rel=1e-9)
    assert [f["obs_lower"][0][0], f["obs_upper"][0][0]] == pytest.approx(
        [ref["obs_lower"][0], ref["obs_upper"][0]], rel=1e-9)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"steps": 0}, ValueError, "kalman_forecast failed: Validation error: steps must be > 0"),
    ({"steps": -1}, OverflowError, None),
    ({"steps": 1.5}, TypeError, None),
    ({"alpha": 1.5}, ValueError, "kalman_forecast_intervals failed: Validation error: alpha must be in (0, 1)"),
    ({"alpha": 0.0}, ValueError, "kalman_forecast_intervals failed: Validation error: alpha must be in (0, 1)"),
    ({"alpha": float("nan")}, ValueError,
     "kalman_forecast_intervals failed: Validation error: alpha must be in (0, 1)"),
    ({"alpha": 1e-17}, ValueError, "kalman_forecast_intervals failed: Computation error: invalid z for alpha"),
    ({"steps": 10**12}, ValueError, "kalman_forecast failed: Validation error: steps must be <= 1000000"),
])
def test_forecast_errors(kwargs, exc, message):
    with pytest.raises(exc) as err:
        c.kalman_forecast(walk(), [[0.0]], **kwargs)
    if message is not None:
        assert str(err.value) == message


# ---- simulation ------------------------------------------------------------------------------


def test_simulation_is_reproducible_and_prefix_stable():
    m = c.KalmanModel(I2, [[0.5, 0.1], [0.1, 0.4]], [[1.0, 0.5]], [[1.0]], [1.0, -1.0], [[2.0, 0.3], [0.3, 1.0]])
    a = c.kalman_simulate(m, t_max=5)
    assert list(a) == ["xs", "ys"] and len(a["xs"]) == 5 and len(a["ys"][0]) == 1
    assert c.kalman_simulate(m, t_max=5) == a
    long = c.kalman_simulate(m, t_max=10)
    assert long["xs"][:5] == a["xs"] and long["ys"][:5] == a["ys"]
    assert c.kalman_simulate(m, t_max=5, seed=43) != a
    assert c.kalman_simulate(m, t_max=3, init="mean")["xs"][0] == [1.0, -1.0]
    # x0 wins over any init string, and the stream then starts with v_0.
    x0 = c.kalman_simulate(m, t_max=3, init="bogus", x0=[3.0, 4.0])
    assert x0["xs"][0] == [3.0, 4.0]


def test_simulation_with_zero_process_noise_is_deterministic_in_the_state():
    m = c.KalmanModel([[0.9]], [[0.0]], [[1.0]], [[1.0]], [0.0], [[1.0]])
    xs = [x[0] for x in c.kalman_simulate(m, t_max=20, seed=5)["xs"]]
    assert all(xs[t] == 0.9 * xs[t - 1] for t in range(1, 20))


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"t_max": 0}, ValueError, "kalman_simulate failed: Validation error: t_max must be > 0"),
    ({"t_max": 3, "init": "x"}, ValueError, "init must be one of {'sample','mean'} (or pass x0=...)"),
    ({"t_max": 3, "x0": [1.0, 2.0]}, ValueError,
     "kalman_simulate failed: Validation error: x0 has wrong length: expected 1, got 2"),
    ({"t_max": 3, "x0": []}, ValueError, "x0 must be non-empty"),
    ({"t_max": 3, "x0": [float("inf")]}, ValueError, "x0 must contain only finite values"),
    ({"t_max": -1}, OverflowError, None),
    ({"t_max": 3, "seed": -1}, OverflowError, None),
    ({}, TypeError, None),
    ({"t_max": 10**9}, ValueError, "kalman_simulate failed: Validation error: t_max must be <= 10000000"),
])
def test_simulation_errors(kwargs, exc, message):
    with pytest.raises(exc) as err:
        c.kalman_simulate(walk(), **kwargs)
    if message is not None:
        assert str(err.value) == message


# ---- EM --------------------------------------------------------------------------------------


def test_em_on_nile_reaches_the_maximum_likelihood_estimate():
    res = c.kalman_em(nile_model(1000.0, 10000.0), rows(NILE), max_iter=5000, tol=1e-12)
    assert list(res) == ["converged", "n_iter", "loglik_trace", "f", "h", "q", "r", "model"]
    mle = REF["nile_mle"]  # statsmodels MLE with the same known initial state
    assert res["q"][0][0] == pytest.approx(mle["q"], rel=1e-3)
    assert res["r"][0][0] == pytest.approx(mle["r"], rel=1e-3)
    trace = res["loglik_trace"]
    assert len(trace) == res["n_iter"] + 1
    assert all(b >= a - 1e-8 for a, b in zip(trace, trace[1:]))
    assert trace[-1] == c.kalman_filter(res["model"], rows(NILE))["log_likelihood"]
    assert res["f"] == [[1.0]] and res["h"] == [[1.0]]


@pytest.mark.parametrize("q0, r0, k", [
    (1000.0, 10000.0, 1.0),
    (1469.1, 15099.0, 1.0),   # at the maximum: a fast mode hides the slow one for a few steps
    (100.0, 100.0, 1.0),
    (1000.0, 10000.0, 1e-3),  # flow in other units: Q and R scale by k²
])
def test_em_reports_converged_only_at_the_maximum(q0, r0, k):
    # EM's steps shrink slowly near the maximum (about 2.6 % per iteration on Nile): after the
    # default 50 iterations the run is short of it and says so.
    m = c.KalmanModel([[1]], [[q0 * k * k]], [[1]], [[r0 * k * k]], [1120 * k], [[1e7 * k * k]])
    ys = rows([v * k for v in NILE])
    short = c.kalman_em(m, ys)
    assert (short["converged"], short["n_iter"]) == (False, 50)
    res = c.kalman_em(m, ys, max_iter=100000)
    assert res["converged"] and res["n_iter"] < 100000
    mle = REF["nile_mle"]  # statsmodels likelihood maximised by scipy (make_reference.py)
    assert res["q"][0][0] / k ** 2 == pytest.approx(mle["q"], rel=1e-5)
    assert res["r"][0][0] / k ** 2 == pytest.approx(mle["r"], rel=1e-5)
    assert res["loglik_trace"][-1] + len(NILE) * math.log(k) == pytest.approx(mle["llf"], abs=1e-7)


def test_em_without_estimates_returns_the_input():
    res = c.kalman_em(nile_model(), rows(NILE), estimate_q=False, estimate_r=False)
    assert res["converged"] and res["n_iter"] == 1
    assert res["loglik_trace"][0] == res["loglik_trace"][1]
    assert (res["f"], res["h"], res["q"], res["r"]) == ([[1.0]], [[1.0]], [[1469.1]], [[15099.0]])


def test_em_limits_and_second_component_always_missing():
    res = c.kalman_em(nile_model(1000.0, 10000.0), rows(NILE), max_iter=1)
    assert (res["n_iter"], len(res["loglik_trace"]), res["converged"]) == (1, 2, False)
    m = c.KalmanModel([[1.0]], [[1.0]], [[1.0], [1.0]], [[2.0, 0.5], [0.5, 3.0]], [0.0], [[1.0]])
    res = c.kalman_em(m, [[v / 100, None] for v in NILE[:30]], max_iter=3)
    assert res["r"][1][1] == 3.0 and res["r"][0][1] == 0.5 and res["r"][0][0] != 2.0


def test_em_estimates_the_transition_of_a_scalar_model():
    m = c.KalmanModel([[0.7]], [[1.0]], [[1.0]], [[0.5]], [0.0], [[1.0]])
    ys = c.kalman_simulate(m, t_max=2000, seed=9)["ys"]
    start = c.KalmanModel([[0.2]], [[1.0]], [[1.0]], [[0.5]], [0.0], [[1.0]])
    res = c.kalman_em(start, ys, max_iter=500, estimate_f=True, tol=1e-10)
    assert res["f"][0][0] == pytest.approx(0.7, abs=0.05)


@pytest.mark.parametrize("kwargs, ys, message", [
    ({"estimate_h": True}, None, "estimate_h requires estimate_q=false (fix Q to break scale degeneracy)"),
    ({"max_iter": 0}, None, "max_iter must be > 0"),
    ({"tol": 0.0}, None, "tol must be finite and > 0"),
    ({"min_diag": float("nan")}, None, "min_diag must be finite and > 0"),
    ({}, [[1.0]], "need at least 2 observations"),
    ({"estimate_q": False}, [[None], [None]], "cannot estimate R: all observations are missing"),
])
def test_em_errors(kwargs, ys, message):
    with pytest.raises(ValueError) as err:
        c.kalman_em(nile_model(), rows(NILE) if ys is None else ys, **kwargs)
    assert str(err.value) == "kalman_em failed: Validation error: " + message


def test_em_refuses_estimate_f_on_two_states():
    m = c.KalmanModel(I2, I2, [[1.0, 0.0]], [[1.0]], [0.0, 0.0], I2)
    with pytest.raises(ValueError, match="estimate_f/estimate_h currently require n_state=1 and n_obs=1$"):
        c.kalman_em(m, [[1.0], [2.0]], estimate_f=True)
    with pytest.raises(TypeError):
        c.kalman_em(m, [[1.0], [2.0]], estimate_f=1)
