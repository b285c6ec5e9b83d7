"""Panel fixed effects, difference-in-differences, event study, 2SLS, AIPW and Rosenbaum bounds
against plm, sandwich, AER, statsmodels, numpy and scipy (tests/data/econometrics holds the data
and the scripts that made every reference number), with their dictionaries and messages."""

import csv
import json
import math
import os

import numpy as np
import pytest

import talvoris._core as c

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "econometrics")
with open(os.path.join(DATA, "reference.json"), encoding="utf-8") as _f:
    REF = json.load(_f)  # make_reference.R: plm, sandwich, AER
with open(os.path.join(DATA, "reference_py.json"), encoding="utf-8") as _f:
    REF_PY = json.load(_f)  # make_reference_py.py: statsmodels, numpy, scipy


def read_csv(name):
    with open(os.path.join(DATA, name), newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


GRUNFELD = read_csv("grunfeld.csv")
CIGARETTES = read_csv("cigarettes_1995.csv")


def close(got, want, rtol):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g == pytest.approx(w, rel=rtol, abs=0.0), (got, want)


def raised(exc, fn, *args, **kwargs):
    with pytest.raises(exc) as err:
        fn(*args, **kwargs)
    return str(err.value)


def grunfeld(rows):
    y = [float(r["inv"]) for r in rows]
    x = [v for r in rows for v in (float(r["value"]), float(r["capital"]))]
    firm = [int(r["firm"]) for r in rows]
    year = [int(r["year"]) for r in rows]
    return y, x, firm, year


PANEL_KEYS = ["coefficients", "se_ols", "se_cluster", "r_squared_within", "n_obs", "n_entities", "n_time_periods",
              "n_regressors", "df_absorbed", "rss"]


def test_panel_fe_grunfeld_two_way_matches_plm_and_sandwich():
    y, x, firm, year = grunfeld(GRUNFELD)
    r = c.panel_fe(y, x, firm, 2, time_ids=year)
    assert list(r) == PANEL_KEYS
    ref = REF["grunfeld_twoways"]
    close(r["coefficients"], ref["coefficients"], 1e-8)
    close(r["se_ols"], ref["se_ols"], 1e-8)
    close(r["se_cluster"], ref["se_cluster"], 1e-8)
    assert r["r_squared_within"] == pytest.approx(ref["r_squared_within"][0], rel=1e-8)
    assert (r["n_obs"], r["n_entities"], r["n_time_periods"], r["n_regressors"], r["df_absorbed"]) == (
        200, 10, 20, 2, 29)
    # Numpy arrays give the same result, and explicit firm clusters equal the default.
    arrays = c.panel_fe(np.array(y), np.array(x), np.array(firm), 2, time_ids=np.array(year, dtype=np.uint64),
                        cluster_ids=np.array(firm))
    assert arrays == r


def test_panel_fe_grunfeld_one_way():
    y, x, firm, _ = grunfeld(GRUNFELD)
    r = c.panel_fe(y, x, firm, 2)
    ref = REF["grunfeld_oneway"]
    close(r["coefficients"], ref["coefficients"], 1e-8)
    # One-way absorbs G − 1 degrees of freedom, one fewer than plm: its se times √(188/189).
    close(r["se_ols"], [s * math.sqrt(188 / 189) for s in ref["se_ols_plm"]], 1e-8)
    assert (r["df_absorbed"], r["n_time_periods"]) == (9, 0)


def test_panel_fe_unbalanced_two_way_matches_lm_with_dummies():
    # Rows with (firm + year) mod 4 = 0 dropped: no single sweep converges, and the accelerated
    # projections must still give the exact within transformation.
    rows = [r for r in GRUNFELD if (int(r["firm"]) + int(r["year"])) % 4 != 0]
    y, x, firm, year = grunfeld(rows)
    r = c.panel_fe(y, x, firm, 2, time_ids=year)
    ref = REF["grunfeld_unbalanced"]
    assert r["n_obs"] == 150
    close(r["coefficients"], ref["coefficients"], 1e-6)
    close(r["se_ols"], ref["se_ols"], 1e-6)
    close(r["se_cluster"], ref["se_cluster"], 1e-6)


def test_panel_fe_messages():
    y, x, firm, _ = grunfeld(GRUNFELD[:20])
    const_within = [float(f) for f in firm]
    assert raised(ValueError, c.panel_fe, y, const_within, firm, 1) == (
        "panel_fe failed: Computation error: X'X is singular after demeaning")
    assert raised(ValueError, c.panel_fe, y, x, firm[:3], 2) == (
        "panel_fe failed: Validation error: entity_ids length (3) != n (20)")
    assert raised(ValueError, c.panel_fe, y, x, firm, 2, cluster_ids=[1]) == (
        "panel_fe failed: Validation error: cluster_ids length (1) != n (20)")
    assert raised(ValueError, c.panel_fe, y, x, firm, 3) == (
        "panel_fe failed: Validation error: x length (40) != n*p (60)")
    with pytest.raises(OverflowError):
        c.panel_fe(y, x, [-1] * 20, 2)
    with pytest.raises(OverflowError):
        c.panel_fe(y, x, np.full(20, -1), 2)
    with pytest.raises(TypeError, match="entity_ids"):
        c.panel_fe(y, x, "abc", 2)


def did_data():
    rows = [(u, t) for u in range(40) for t in range(4)]
    treat = [1 if u < 16 else 0 for u, _ in rows]
    post = [1 if t >= 2 else 0 for _, t in rows]
    y = [2 + 0.5 * tr + 0.3 * t + 1.5 * tr * p + ((7 * u + 3 * t) % 11) / 4
         for (u, t), tr, p in zip(rows, treat, post)]
    return y, treat, post, [u for u, _ in rows]


def test_did_matches_statsmodels_cluster():
    y, treat, post, units = did_data()
    r = c.did(y, treat, post, units)
    assert list(r) == ["att", "se", "se_cluster", "t_stat", "mean_treated_post", "mean_treated_pre",
                       "mean_control_post", "mean_control_pre", "n_obs"]
    ref = REF_PY["did"]
    for key in ("att", "se", "se_cluster", "mean_treated_post", "mean_treated_pre", "mean_control_post",
                "mean_control_pre"):
        assert r[key] == pytest.approx(ref[key], rel=1e-10), key
    assert r["t_stat"] == pytest.approx(r["att"] / r["se_cluster"], rel=1e-15)
    assert r["n_obs"] == 160
    # treat and post as bytes, or as numpy bool and uint8 arrays.
    assert c.did(y, bytes(treat), bytearray(post), units) == r
    assert c.did(np.array(y), np.array(treat, dtype=bool), np.array(post, dtype=np.uint8), np.array(units)) == r


def test_did_messages():
    y, treat, post, units = did_data()
    assert raised(ValueError, c.did, y, [0] * len(y), post, units) == (
        "did failed: Validation error: All four cells (treat\u00d7post) must have observations")
    assert raised(ValueError, c.did, y, [2] + treat[1:], post, units) == (
        "did failed: Validation error: treat and post must be 0 or 1")
    with pytest.raises(OverflowError):
        c.did(y, [256] + treat[1:], post, units)


def event_data():
    rows = [(u, t) for u in range(30) for t in range(10) if (3 * u + t) % 7 != 0]
    rel = [t - (3 + u % 5) if u < 20 else 99 for u, t in rows]
    y = [0.1 * u + 0.2 * t + (0.5 * (r + 1) if 0 <= r <= 3 else 0.0) + ((5 * u + 3 * t) % 9) / 6
         for (u, t), r in zip(rows, rel)]
    return y, [u for u, _ in rows], [t for _, t in rows], rel


def test_event_study_matches_statsmodels_dummy_regression():
    y, units, times, rel = event_data()
    r = c.event_study(y, units, times, rel, -3, 3, -1, units)
    assert list(r) == ["relative_times", "coefficients", "se_cluster", "ci_lower", "ci_upper", "n_obs",
                       "reference_period"]
    ref = REF_PY["event_study"]
    assert r["relative_times"] == [-3, -2, 0, 1, 2, 3] == ref["relative_times"]
    close(r["coefficients"], ref["coefficients"], 1e-7)
    close(r["se_cluster"], ref["se_cluster"], 1e-7)
    assert (r["n_obs"], r["reference_period"]) == (257, -1)
    arrays = c.event_study(np.array(y), np.array(units), np.array(times), np.array(rel), -3, 3, -1,
                           np.array(units))
    assert arrays == r


def test_event_study_windows_and_messages():
    y, units, times, rel = event_data()
    empty = c.event_study(y, units, times, rel, 2, 2, 2, units)
    assert empty["relative_times"] == [] and empty["coefficients"] == [] and empty["ci_upper"] == []
    huge = -(2 ** 63), 2 ** 63 - 1
    assert raised(ValueError, c.event_study, y, units, times, rel, huge[0], huge[1], 0, units) == (
        "event_study failed: Computation error: X'X singular in event study OLS")
    assert raised(ValueError, c.event_study, y, units, times, rel, 3, -3, 0, units) == (
        "event_study failed: Validation error: min_lag must be <= max_lag")
    assert raised(ValueError, c.event_study, y, units, times, rel[:-1], -3, 3, -1, units) == (
        "event_study failed: Validation error: All input arrays must have length n")
    with pytest.raises(OverflowError):
        c.event_study(y, units, times, rel, 0, 2 ** 63, 0, units)


def cigarettes():
    y = [math.log(float(r["packs"])) for r in CIGARETTES]
    exog = [v for r in CIGARETTES for v in (1.0, math.log(float(r["rincome"])))]
    endog = [math.log(float(r["rprice"])) for r in CIGARETTES]
    z2 = [v for r in CIGARETTES for v in (float(r["tdiff"]), float(r["taxcpi"]))]
    z1 = [float(r["tdiff"]) for r in CIGARETTES]
    return y, exog, endog, z2, z1


def test_iv_2sls_cigarettes_matches_ivreg():
    y, exog, endog, z2, z1 = cigarettes()
    r = c.iv_2sls(y, exog, 2, endog, 1, z2, 2)
    assert list(r) == ["coefficients", "names", "se", "se_cluster", "n_obs", "n_instruments", "first_stage"]
    ref = REF["cigarettes"]
    close(r["coefficients"], ref["coefficients"], 1e-8)
    close(r["se"], ref["se"], 1e-8)
    assert r["names"] == ["exog_0", "exog_1", "endog_0"]
    assert r["se_cluster"] is None
    assert (r["n_obs"], r["n_instruments"]) == (48, 2)
    (fs,) = r["first_stage"]
    assert list(fs) == ["f_stat", "r_squared", "partial_r_squared", "passes_stock_yogo_10"]
    assert fs["f_stat"] == pytest.approx(ref["f_stat"][0], rel=1e-8)
    assert fs["r_squared"] == pytest.approx(ref["r_squared"][0], rel=1e-8)
    assert fs["partial_r_squared"] == pytest.approx(ref["partial_r_squared"][0], rel=1e-8)
    assert fs["passes_stock_yogo_10"] is True

    one = c.iv_2sls(y, exog, 2, endog, 1, z1, 1, exog_names=["const", "lincome"], endog_names=["lprice"])
    assert one["first_stage"][0]["f_stat"] == pytest.approx(ref["f_stat_tdiff"][0], rel=1e-8)
    assert one["first_stage"][0]["passes_stock_yogo_10"] is True  # 45.16 > 16.38
    assert one["names"] == ["const", "lincome", "lprice"]

    clustered = c.iv_2sls(np.array(y), np.array(exog), 2, np.array(endog), 1, np.array(z2), 2,
                          cluster_ids=list(range(48)))
    assert clustered["coefficients"] == r["coefficients"]
    assert len(clustered["se_cluster"]) == 3


def test_iv_2sls_messages():
    y, exog, endog, z2, z1 = cigarettes()
    assert raised(ValueError, c.iv_2sls, y, exog, 2, endog * 2, 2, z1, 1) == (
        "iv_2sls failed: Validation error: Under-identified: 1 instruments < 2 endogenous regressors")
    assert raised(ValueError, c.iv_2sls, y, exog, 2, endog, 1, z2, 2, cluster_ids=[1, 2]) == (
        "iv_2sls failed: Validation error: cluster_ids length (2) != n (48)")
    assert raised(ValueError, c.iv_2sls, y, [], 2 ** 63, endog, 1, z2, 2) == (
        "iv_2sls failed: Validation error: x_exog length (0) != n*k_exog (442721857769029238784)")
    with pytest.raises(TypeError, match="exog_names"):
        c.iv_2sls(y, exog, 2, endog, 1, z2, 2, exog_names=[1, 2])


def aipw_data():
    i = np.arange(20)
    treat = i % 2
    e = 0.005 + 0.05 * i
    mu1 = 1 + 0.1 * i
    mu0 = 0.5 + 0.05 * i
    y = np.where(treat == 1, mu1, mu0) + ((3 * i % 5) - 2) / 10
    return y, treat, e, mu1, mu0


def test_aipw_ate_matches_numpy_scores():
    y, treat, e, mu1, mu0 = aipw_data()
    r = c.aipw_ate(y.tolist(), treat.tolist(), e.tolist(), mu1.tolist(), mu0.tolist())
    assert list(r) == ["ate", "se", "ci_lower", "ci_upper", "n_treated", "n_control", "mean_propensity"]
    ref = REF_PY["aipw"]
    for key in ("ate", "se", "mean_propensity"):
        assert r[key] == pytest.approx(ref[key], rel=1e-12), key
    assert (r["n_treated"], r["n_control"]) == (10, 9)  # e = 0.005 is trimmed
    assert r["ci_lower"] == r["ate"] - 1.96 * r["se"]
    assert c.aipw_ate(y, bytes(treat.tolist()), e, mu1, mu0) == r
    assert raised(ValueError, c.aipw_ate, y, treat.tolist(), e, mu1, mu0, trim=0.5) == (
        "aipw_ate failed: Validation error: trim must be in [0, 0.5)")


def rosenbaum_data():
    k = np.arange(1, 21)
    return (11 + ((37 * k) % 23) / 2 + 0.01 * k).tolist(), (10 + ((11 * k) % 17) / 2).tolist()


def test_rosenbaum_bounds_match_scipy():
    yt, yc = rosenbaum_data()
    r = c.rosenbaum_bounds(yt, yc, [1.0, 1.5, 2.0])
    assert list(r) == ["gammas", "p_upper", "p_lower", "gamma_critical"]
    ref = REF_PY["rosenbaum"]
    # Γ = 1 is the Wilcoxon signed-rank test (normal approximation, no continuity correction);
    # the tail approximation is good to 7.5e-8.
    assert r["p_upper"][0] == pytest.approx(ref["wilcoxon_gamma_1"], abs=2e-7)
    for got, want in zip(r["p_upper"], ref["p_upper"]):
        assert got == pytest.approx(want, abs=2e-7)
    for got, want in zip(r["p_lower"], ref["p_lower"]):
        assert got == pytest.approx(want, abs=2e-7)
    assert r["gammas"] == [1.0, 1.5, 2.0]
    assert r["gamma_critical"] == 1.5
    assert c.rosenbaum_bounds(yt, yc, [1.0])["gamma_critical"] is None
    assert raised(ValueError, c.rosenbaum_bounds, yt, yc, [0.5]) == (
        "rosenbaum_bounds failed: Validation error: All gamma values must be >= 1.0")


# Data with NaN or an infinity is refused, naming the argument, instead of giving NaN estimates.
def _econ_calls(bad):
    n = 8
    y = [1.0 + 0.3 * i + (i % 3) for i in range(n)]
    yb = [bad] + y[1:]
    treat, post, ids = [i % 2 for i in range(n)], [(i // 2) % 2 for i in range(n)], list(range(n))
    x = [float(i % 4) for i in range(n)]
    xb = [bad] + x[1:]
    rel = [i % 3 - 1 for i in range(n)]
    e = [0.4 + 0.02 * i for i in range(n)]
    ones = [1.0] * n
    z = [float((i * 5) % 7) for i in range(n)]
    return [
        (lambda: c.did(yb, treat, post, ids), "did failed: Validation error: y"),
        (lambda: c.event_study(yb, ids, ids, rel, -1, 1, -1, ids), "event_study failed: Validation error: y"),
        (lambda: c.panel_fe(yb, x, [i // 2 for i in range(n)], 1), "panel_fe failed: Validation error: y"),
        (lambda: c.panel_fe(y, xb, [i // 2 for i in range(n)], 1), "panel_fe failed: Validation error: x"),
        (lambda: c.iv_2sls(yb, ones, 1, x, 1, z, 1), "iv_2sls failed: Validation error: y"),
        (lambda: c.iv_2sls(y, ones, 1, xb, 1, z, 1), "iv_2sls failed: Validation error: x_endog"),
        (lambda: c.iv_2sls(y, ones, 1, x, 1, [bad] + z[1:], 1), "iv_2sls failed: Validation error: z"),
        (lambda: c.aipw_ate(yb, treat, e, y, y), "aipw_ate failed: Validation error: y"),
        (lambda: c.aipw_ate(y, treat, e, yb, y), "aipw_ate failed: Validation error: mu1"),
        (lambda: c.rosenbaum_bounds(yb, y, [1.0, 2.0]), "rosenbaum_bounds failed: Validation error: y_treated"),
        (lambda: c.rosenbaum_bounds(y, yb, [1.0]), "rosenbaum_bounds failed: Validation error: y_control"),
    ]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_non_finite_data_is_refused(bad):
    for call, start in _econ_calls(bad):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == start + " must contain only finite values"
    # With the value finite, no call refuses it (a tiny design may still fail on its own).
    for call, _ in _econ_calls(2.5):
        try:
            call()
        except ValueError as e:
            assert "finite" not in str(e)
