"""GARCH(1,1), GJR-GARCH(1,1), EGARCH(1,1) and log-chi-square stochastic-volatility fits.

References on fGarch's dem2gbp returns (tests/data/timeseries): reference.json holds each
likelihood re-implemented in numpy and maximised with scipy, and the statsmodels state-space
AR(1)-plus-noise MLE for the stochastic-volatility fit (make_reference.py);
fgarch_reference.json holds fGarch's garchFit estimates (make_series.R), which start their
variance recursion differently and so agree only to a few per cent;
volatility_r_reference.json holds the same likelihoods as the fits maximised in R (nlminb, then
Nelder-Mead; volatility_reference.R)."""

import json
import math
import os

import pytest

import talvoris._core as c

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "timeseries")


def load_json(name):
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        return json.load(f)


with open(os.path.join(DATA, "dem2gbp.txt"), encoding="utf-8") as _f:
    DEM = [float(v) for v in _f.read().split()]
REF = load_json("reference.json")
FGARCH = load_json("fgarch_reference.json")
R_REF = load_json("volatility_r_reference.json")

NAMES = {
    "garch11": ["mu", "omega", "alpha", "beta"],
    "gjr_garch11": ["mu", "omega", "alpha", "gamma", "beta"],
    "egarch11": ["mu", "omega", "alpha", "gamma", "beta"],
    "sv_logchi2": ["mu", "phi", "sigma"],
}
FIT = {
    "garch11": c.garch11_fit,
    "gjr_garch11": c.gjr_garch11_fit,
    "egarch11": c.egarch11_fit,
    "sv_logchi2": c.sv_logchi2_fit,
}


@pytest.fixture(scope="module")
def fits():
    return {name: fn(DEM) for name, fn in FIT.items()}


@pytest.mark.parametrize("name", list(FIT))
def test_dem2gbp_reaches_the_reference_optimum(fits, name):
    res = fits[name]
    ref = REF[name]
    assert list(res["params"]) == NAMES[name]
    assert res["log_likelihood"] == pytest.approx(ref["log_likelihood"], abs=1e-6)
    assert list(res["params"].values()) == pytest.approx(ref["params"], abs=1e-4)
    assert res["fval"] == pytest.approx(-res["log_likelihood"], rel=1e-12)
    assert res["n_fev"] >= 1 and res["n_gev"] >= 1 and isinstance(res["message"], str)


@pytest.mark.parametrize("name", ["garch11", "gjr_garch11", "egarch11"])
def test_dem2gbp_agrees_with_r(fits, name):
    # R: nlminb(start, -loglik, lower, upper, rel.tol = 1e-14), then optim(method = "Nelder-Mead")
    # on the same recursion (volatility_reference.R).
    ref = R_REF[name]
    assert fits[name]["log_likelihood"] == pytest.approx(ref["log_likelihood"], abs=1e-6)
    assert list(fits[name]["params"].values()) == pytest.approx(ref["params"], abs=1e-4)


def in_data_units(name, params, k):
    """The parameters of a fit of data × k expressed for the data: mu / k, omega / k² (EGARCH:
    omega − 2 ln k · (1 − beta), as its recursion runs on the log-variance; SV: mu − 2 ln k, as it
    fits ln y²); the dimensionless coefficients unchanged."""
    p = dict(params)
    if name == "sv_logchi2":
        p["mu"] -= 2 * math.log(k)
        return p
    p["mu"] /= k
    p["omega"] = p["omega"] - 2 * math.log(k) * (1 - p["beta"]) if name == "egarch11" else p["omega"] / k ** 2
    return p


@pytest.mark.parametrize("k", [0.01, 0.001, 1e4])
@pytest.mark.parametrize("name", list(FIT))
def test_fit_in_other_units(fits, name, k):
    # Returns as fractions (× 0.01) or per mille: the fit of the data, mapped. The default start
    # at × 0.01 used to be accepted after 0 iterations, 180 log-likelihood units below this.
    base = fits[name]
    res = FIT[name]([y * k for y in DEM])
    got = in_data_units(name, res["params"], k)
    for key, value in base["params"].items():
        assert got[key] == pytest.approx(value, rel=1e-6, abs=1e-9), key
    # The Gaussian log-likelihood of y × k is that of y − n ln k; SV's quasi-likelihood is of
    # ln y², which only shifts.
    shift = 0.0 if name == "sv_logchi2" else len(DEM) * math.log(k)
    assert res["log_likelihood"] == pytest.approx(base["log_likelihood"] - shift, abs=1e-6)
    assert res["fval"] == pytest.approx(-res["log_likelihood"], rel=1e-12)
    assert res["n_iter"] > 0
    if name != "sv_logchi2":
        for t in (0, 1000, len(DEM) - 1):
            assert res["conditional_variance"][t] == pytest.approx(base["conditional_variance"][t] * k * k, rel=1e-5)


@pytest.mark.parametrize("name", ["garch11", "gjr_garch11"])
def test_dem2gbp_agrees_with_fgarch(fits, name):
    got = fits[name]["params"]
    for key, value in FGARCH[name].items():
        assert got[key] == pytest.approx(value, rel=0.05), key


@pytest.mark.parametrize("name", ["garch11", "gjr_garch11", "egarch11"])
def test_variance_path_and_keys(fits, name):
    res = fits[name]
    assert list(res) == ["params", "log_likelihood", "conditional_variance", "conditional_sigma", "converged",
                         "n_iter", "n_fev", "n_gev", "fval", "message"]
    assert len(res["conditional_variance"]) == len(DEM)
    assert res["conditional_sigma"] == [math.sqrt(h) for h in res["conditional_variance"]]


def test_garch_variance_path_follows_the_recursion(fits):
    p = fits["garch11"]["params"]
    h = fits["garch11"]["conditional_variance"]
    assert h[0] == pytest.approx(p["omega"] / (1 - p["alpha"] - p["beta"]), rel=1e-12)
    for t in (1, 500, len(DEM) - 1):
        e = DEM[t - 1] - p["mu"]
        assert h[t] == pytest.approx(p["omega"] + p["alpha"] * e * e + p["beta"] * h[t - 1], rel=1e-12)


def test_stochastic_volatility_smoothed_path(fits):
    res = fits["sv_logchi2"]
    assert list(res) == ["params", "log_likelihood", "smoothed_h", "smoothed_sigma", "converged", "n_iter", "n_fev",
                         "n_gev", "fval", "message"]
    assert len(res["smoothed_h"]) == len(DEM)
    assert res["smoothed_sigma"] == [math.exp(0.5 * h) for h in res["smoothed_h"]]


def test_stochastic_volatility_likelihood_is_the_kalman_filters():
    # The objective at the optimum equals the filter of the AR(1)-plus-noise model built by hand.
    # log_eps is relative to the series' (population) variance.
    ys = DEM[:300]
    mean = sum(ys) / len(ys)
    var = sum((y - mean) ** 2 for y in ys) / len(ys)
    res = c.sv_logchi2_fit(ys)
    mu, phi, sigma = res["params"].values()
    x = [[math.log(y * y + 1e-12 * var) + 1.2703628454614782 - mu] for y in ys]
    m = c.KalmanModel([[phi]], [[sigma * sigma]], [[1.0]], [[math.pi ** 2 / 2]], [0.0],
                      [[sigma * sigma / (1 - phi * phi)]])
    assert c.kalman_filter(m, x)["log_likelihood"] == pytest.approx(res["log_likelihood"], rel=1e-12)
    # A zero return is where log_eps matters: it is the same at any scale.
    zero = [0.0] + ys[1:]
    small = c.sv_logchi2_fit([y * 1e-3 for y in zero])
    assert small["params"]["mu"] - 2 * math.log(1e-3) == pytest.approx(c.sv_logchi2_fit(zero)["params"]["mu"],
                                                                        abs=1e-6)


@pytest.mark.parametrize("fn, kwargs, message", [
    (c.garch11_fit, {"alpha_beta_max": 0.9}, "garch11_fit failed: Validation error: alpha+beta violates alpha_beta_max"),
    (c.garch11_fit, {"alpha_beta_max": 1.5},
     "garch11_fit failed: Validation error: alpha_beta_max must be finite and in (0,1)"),
    (c.gjr_garch11_fit, {"persistence_max": 0.9},
     "gjr_garch11_fit failed: Validation error: alpha + beta + gamma/2 violates persistence_max"),
    (c.sv_logchi2_fit, {"log_eps": -1.0}, "sv_logchi2_fit failed: Validation error: log_eps must be finite and >=0"),
])
def test_limit_errors(fn, kwargs, message):
    with pytest.raises(ValueError) as err:
        fn(DEM[:200], **kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("name", list(FIT))
@pytest.mark.parametrize("ys, message", [
    ([], "y must be non-empty"),
    ([0.1, float("nan"), 0.2], "y must be finite"),
    ([0.1, float("-inf")], "y must be finite"),
])
def test_series_errors(name, ys, message):
    with pytest.raises(ValueError) as err:
        FIT[name](ys)
    assert str(err.value) == f"{name}_fit failed: Validation error: {message}"


def test_accepted_edge_settings():
    assert c.gjr_garch11_fit(DEM[:200], persistence_max=1.5)["log_likelihood"] < 0
    assert c.sv_logchi2_fit(DEM[:200], log_eps=-0.0)["params"]["sigma"] > 0
    one = c.garch11_fit([0.5])
    assert len(one["conditional_variance"]) == 1 and math.isfinite(one["log_likelihood"])
    with pytest.raises(TypeError):
        c.garch11_fit("abc")
    with pytest.raises(OverflowError):
        c.egarch11_fit(DEM[:50], max_iter=-1)
