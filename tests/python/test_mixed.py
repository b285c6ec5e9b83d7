"""Hierarchical GLMs (ComposedGlmModel), the marginal linear mixed model and meta-analysis, against
reference numbers from R 4.2 (lme4, nlme, metafor, glm), Stan's optimizer and closed forms."""

import math

import pytest

import talvoris._core as c
from mixed_data import (BCG_SEI, BCG_YI, LMM_REF, ORTH_AGE, ORTH_DISTANCE, ORTH_SUBJECT, SLEEP_DAYS, SLEEP_REACTION,
                        SLEEP_SUBJECT)
from regression_data import CARS_DIST, CARS_SPEED, INSECT_COUNT, INSECT_SPRAY


def rel(a, b):
    return abs(a - b) / max(abs(b), 1e-300)


def central_diff(model, x, h=1e-6):
    out = []
    for i in range(len(x)):
        step = h * max(1.0, abs(x[i]))
        up = list(x)
        up[i] += step
        down = list(x)
        down[i] -= step
        out.append((model.nll(up) - model.nll(down)) / (2 * step))
    return out


# ---- LmmMarginalModel ----------------------------------------------------------------------

SLEEP_X = [[float(d)] for d in SLEEP_DAYS]


def sleep_lmm(**kw):
    return c.LmmMarginalModel(SLEEP_X, SLEEP_REACTION, group_idx=SLEEP_SUBJECT, random_slope_feature_idx=0, **kw)


# lmer(Reaction ~ Days + (1|Subject) + (0+Days|Subject)), equal to nlme::lme(pdDiag(~Days)).
# nll = -logLik - (n/2) log 2π (ML) and -logLik - ((n-k)/2) log 2π (REML); n = 180, k = 2.
@pytest.mark.parametrize("reml, sds, nll", [
    (False, (25.556134, 24.171267, 5.799409), 710.5926915931),
    (True, (25.565285, 25.051328, 5.988171), 708.2635878802),
])
def test_lmm_sleepstudy_matches_lme4(reml, sds, nll):
    m = sleep_lmm(use_reml=reml)
    assert m.is_reml() is reml
    assert m.parameter_names() == ["intercept", "beta1", "log_sigma_y", "log_tau_alpha", "log_tau_u_beta1"]
    r = c.fit(m)
    assert r.converged
    assert rel(r.parameters[0], 251.40510484848) < 1e-6
    assert rel(r.parameters[1], 10.467285959596) < 1e-6
    for got, want in zip(r.parameters[2:], sds):
        assert rel(math.exp(got), want) < 1e-4
    assert abs(r.nll - nll) < 1e-6


@pytest.mark.parametrize("reml", [False, True])
def test_lmm_gradient_matches_central_differences(reml):
    m = sleep_lmm(use_reml=reml)
    x = [250.0, 10.0, 3.3, 3.1, 1.7]
    g = m.grad_nll(x)
    fd = central_diff(m, x, h=1e-7)
    for a, b in zip(g, fd):
        assert abs(a - b) <= 1e-5 * max(1.0, abs(b))


GROWTH = {"sleepstudy": (SLEEP_X, SLEEP_REACTION, SLEEP_SUBJECT),
          "orthodont": ([[a] for a in ORTH_AGE], ORTH_DISTANCE, ORTH_SUBJECT)}


def growth_lmm(name, reml, scale=1.0):
    x, y, g = GROWTH[name]
    return c.LmmMarginalModel(x, [v * scale for v in y], group_idx=g, random_slope_feature_idx=0, use_reml=reml)


def lme4_ref(name, reml, scale=1.0):
    tag = "" if scale == 1.0 else "_x%.0e" % scale
    return LMM_REF[name + ("_reml" if reml else "_ml") + tag]


# The lme4 optimum of an uncorrelated random intercept and slope (Orthodont's slope SD, 0.146,
# is a tenth of its residual SD), by ML and REML, with the response in mm, m and 1e4 mm:
# lmer(y ~ x + (1|g) + (0+x|g), REML=) in tests/data/mixed/lmm_reference.R. The same fit in
# every unit: coefficients and SDs times the scale, the nll shifted by (n or n-k)·log(scale).
@pytest.mark.parametrize("name", ["sleepstudy", "orthodont"])
@pytest.mark.parametrize("reml", [False, True])
@pytest.mark.parametrize("scale", [1.0, 1e-3, 1e4])
def test_lmm_growth_curves_match_lme4_in_any_units(name, reml, scale):
    want = lme4_ref(name, reml, scale)
    r = c.fit(growth_lmm(name, reml, scale))
    assert r.converged, r.termination_reason
    assert abs(r.nll - want[-1]) < 1e-6
    for got, ref in zip(r.parameters[:2], want[:2]):
        assert rel(got, ref) < 1e-6
    for got, ref in zip(r.parameters[2:], want[2:5]):
        assert rel(math.exp(got), math.exp(ref)) < 1e-4


# A start with the slope SD collapsed (1e-9 of its optimum, where the log-SD gradient has
# all but vanished) still ends at lme4's optimum through every fitting entry point.
@pytest.mark.parametrize("reml", [False, True])
def test_lmm_collapsed_start_recovers_the_optimum(reml):
    m = growth_lmm("orthodont", reml, 1e-3)
    want = lme4_ref("orthodont", reml, 1e-3)
    start = want[:4] + [want[4] + math.log(1e-9)]
    assert m.nll(start) > want[-1] + 0.1
    r = c.fit(m, init_pars=start)
    assert r.converged and abs(r.nll - want[-1]) < 1e-6
    assert rel(math.exp(r.parameters[4]), math.exp(want[4])) < 1e-4
    # The reported work starts where the caller started.
    assert r.initial_nll == m.nll(start)
    mn = c.MaximumLikelihoodEstimator().fit_minimum(m, init_pars=start)
    assert abs(mn.nll - want[-1]) < 1e-6


def test_lmm_edges_and_messages():
    x = [[1.0, 0.0], [2.0, 0.0], [3.0, 0.0], [4.0, 0.0]]
    y = [1.0, 3.0, 2.0, 5.0]
    params = [0.1, 0.5, 0.0, 0.2, -0.1]
    ml = c.LmmMarginalModel(x, y, group_idx=[0, 0, 1, 1])
    assert not ml.is_reml()
    ml.nll(params)
    reml = c.LmmMarginalModel(x, y, group_idx=[0, 0, 1, 1], use_reml=True)
    with pytest.raises(ValueError, match=r"^NLL computation failed: Computation error: REML: X\^T V\^\{-1\} X is not "
                                         r"positive definite$"):
        reml.nll(params)

    # Group 1 is named by no row: it takes part in nothing.
    gap = c.LmmMarginalModel([[1.0], [2.0], [3.0]], [1.0, 2.0, 4.0], group_idx=[0, 2, 2])
    dense = c.LmmMarginalModel([[1.0], [2.0], [3.0]], [1.0, 2.0, 4.0], group_idx=[0, 1, 1])
    assert gap.dim() == dense.dim() == 4
    p = [0.3, 0.9, -0.2, 0.4]
    assert gap.nll(p) == dense.nll(p)
    assert gap.grad_nll(p) == dense.grad_nll(p)
    assert gap.suggested_init() == dense.suggested_init()

    with pytest.raises(ValueError, match=r"^Validation error: group_idx length must match n: expected 3, got 0$"):
        c.LmmMarginalModel([[1.0], [2.0], [3.0]], [1.0, 2.0, 4.0], group_idx=[])
    with pytest.raises(ValueError, match=r"^NLL computation failed: Validation error: expected 4 parameters, got 3$"):
        dense.nll([0.0, 0.0, 0.0])
    # Stray group indices ask for no memory.
    for bad in ([0, 2**64 - 1, 1], [0, 10**12, 1]):
        with pytest.raises(ValueError, match=r"^Validation error: n_groups must be <= 16777216$"):
            c.LmmMarginalModel([[1.0], [2.0], [3.0]], [1.0, 2.0, 4.0], group_idx=bad)
    with pytest.raises(OverflowError):
        c.LmmMarginalModel([[1.0]], [1.0], group_idx=[-1])


# ---- meta-analysis -------------------------------------------------------------------------

# metafor::rma(yi, vi, data=escalc("RR", ...dat.bcg), method="DL") and method="FE".
def test_meta_bcg_matches_metafor():
    r = c.meta_random(BCG_YI, BCG_SEI)
    assert list(r) == ["estimate", "se", "ci_lower", "ci_upper", "z", "p_value", "method", "conf_level", "k",
                       "heterogeneity", "forest"]
    assert list(r["heterogeneity"]) == ["q", "df", "p_value", "i_squared", "h_squared", "tau_squared"]
    assert list(r["forest"][0]) == ["label", "estimate", "se", "ci_lower", "ci_upper", "weight"]
    want = {"estimate": -0.71411722207322692, "se": 0.17874208953540310, "z": -3.9952381888865807,
            "p_value": 6.462924304704e-05, "ci_lower": -1.0644452800840507, "ci_upper": -0.36378916406240319}
    for key, value in want.items():
        assert rel(r[key], value) < 1e-9, key
    het = r["heterogeneity"]
    for key, value in {"tau_squared": 0.30876026286237618, "q": 152.23300808237329, "i_squared": 92.117346854562058,
                       "h_squared": 12.686084006864441}.items():
        assert rel(het[key], value) < 1e-9, key
    # 1 - P(df/2, Q/2) as written rounds to exactly 0 (the upper tail is 2.0e-26).
    assert het["p_value"] == 0.0
    assert het["df"] == 12 and r["k"] == 13 and r["method"] == "random"
    assert [row["label"] for row in r["forest"][:2]] == ["Study 1", "Study 2"]
    assert abs(sum(row["weight"] for row in r["forest"]) - 1.0) < 1e-12

    f = c.meta_fixed(BCG_YI, BCG_SEI)
    assert rel(f["estimate"], -0.43028516365409092) < 1e-9
    assert rel(f["se"], 0.040498751710863812) < 1e-9
    assert f["heterogeneity"]["tau_squared"] == 0.0 and f["method"] == "fixed"


def test_meta_two_studies_labels_and_errors():
    r = c.meta_fixed([0.0, 1.0], [1.0, 1.0], labels=["a"])
    assert [row["label"] for row in r["forest"]] == ["a", "Study 2"]
    assert abs(r["p_value"] - 0.4795001221869535) < 1e-12
    assert abs(r["ci_upper"] - 1.8859038243496782) < 1e-12
    r = c.meta_random([0.0, 2.0], [1.0, 1.0], labels=["a", "b", "c"])
    assert len(r["forest"]) == 2
    assert r["heterogeneity"]["tau_squared"] == 1.0 and r["estimate"] == 1.0
    assert abs(r["heterogeneity"]["p_value"] - 0.15729920705028488) < 1e-12

    with pytest.raises(ValueError, match=r"^estimates and standard_errors must have same length$"):
        c.meta_fixed([0.0, 1.0], [1.0])
    with pytest.raises(ValueError, match=r"^Validation error: meta-analysis requires at least 2 studies$"):
        c.meta_random([0.0], [1.0], conf_level=2.0)
    with pytest.raises(ValueError, match=r"^Validation error: study 1: se must be positive and finite$"):
        c.meta_fixed([0.0, 1.0], [1.0, 0.0])
    with pytest.raises(TypeError):
        c.meta_fixed("ab", [1.0, 1.0])


# ---- ComposedGlmModel ----------------------------------------------------------------------

def test_composed_layout_names_bounds_and_starts():
    x = [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]
    m = c.ComposedGlmModel.linear_regression(x, [1.0, 2.0, 3.0], group_idx=[0, 1, 2], obs_sigma_prior_m=0.0,
                                             obs_sigma_prior_s=1.0, random_slope_feature_idx=0)
    assert m.parameter_names() == ["intercept", "beta1", "beta2", "sigma_y", "mu_alpha", "sigma_alpha", "alpha1",
                                   "alpha2", "alpha3", "mu_u_beta1", "sigma_u_beta1", "u_beta1_1", "u_beta1_2",
                                   "u_beta1_3"]
    m = c.ComposedGlmModel.linear_regression(x, [1.0, 2.0, 3.0], group_idx=[0, 1, 1], correlated_feature_idx=1)
    names = m.parameter_names()
    assert names[3:] == ["mu_alpha", "mu_u_beta2", "tau_alpha", "tau_u_beta2", "rho_alpha_u_beta2", "z_alpha_g1",
                         "z_u_beta2_g1", "z_alpha_g2", "z_u_beta2_g2"]
    assert m.suggested_bounds()[7] == (-1.0, 1.0)
    assert m.suggested_bounds()[5] == (0.0, math.inf)
    assert m.suggested_init()[3:] == [0, 0, 1, 1, 0, 0, 0, 0, 0]
    assert m.n_params() == m.dim() == len(names) == len(m.suggested_init())
    # group_idx (0, 2, 2): group 1 still has its effect.
    m = c.ComposedGlmModel.poisson_regression([[1.0], [2.0], [3.0]], [1, 0, 2], group_idx=[0, 2, 2])
    assert m.parameter_names()[-3:] == ["alpha1", "alpha2", "alpha3"]


def test_composed_messages():
    lin = c.ComposedGlmModel.linear_regression
    cases = [
        (lambda: lin([], [], n_groups=3), r"^n_groups requires group_idx$"),
        (lambda: lin([], []), r"^Validation error: X must be non-empty \(n>0\)$"),
        (lambda: lin([[1.0]], [1.0], coef_prior_sigma=0.0), r"^Validation error: prior sigma must be finite and > 0$"),
        (lambda: lin([[1.0]], [1.0], obs_sigma_prior_m=0.0), r"^obs_sigma_prior_m and obs_sigma_prior_s must be set "
                                                              r"together$"),
        (lambda: lin([[1.0]], [1.0], correlated_feature_idx=0, random_intercept_non_centered=True),
         r"^correlated_feature_idx cannot be combined with random_slope_feature_idx or non-centered toggles$"),
        (lambda: lin([[1.0]], [1.0], random_slope_feature_idx=0), r"^random slopes / correlated effects require "
                                                                    r"group_idx$"),
        (lambda: lin([[1.0], [2.0]], [1.0, 2.0], group_idx=[0, 1], n_groups=1),
         r"^Validation error: group_idx must be in \[0, n_groups\)$"),
        (lambda: lin([[1.0], [2.0]], [1.0, 2.0], group_idx=[0, 1], correlated_feature_idx=0, lkj_eta=0.0),
         r"^Validation error: lkj_eta must be finite and > 0$"),
        (lambda: lin([[1.0], [2.0]], [1.0, 2.0], group_idx=[0, 2**64 - 1]),
         r"^Validation error: n_groups must be <= 16777216$"),
        (lambda: c.ComposedGlmModel.logistic_regression([[1.0], [2.0]], [0, 2]),
         r"^Validation error: y must contain only 0/1$"),
        (lambda: c.ComposedGlmModel.poisson_regression([[1.0], [2.0]], [0, 2], offset=[0.0]),
         r"^Validation error: offset length must match n: expected 2, got 1$"),
    ]
    for call, pattern in cases:
        with pytest.raises(ValueError, match=pattern):
            call()
    with pytest.raises(OverflowError):
        c.ComposedGlmModel.logistic_regression([[1.0]], [256])
    with pytest.raises(TypeError):
        c.ComposedGlmModel()

    m = lin([[1.0], [2.0]], [1.0, 2.0], group_idx=[0, 1])
    x = m.suggested_init()
    x[3] = 0.0  # sigma_alpha
    with pytest.raises(ValueError, match=r"^NLL computation failed: Validation error: sigma_alpha must be finite and "
                                         r"> 0, got 0$"):
        m.nll(x)
    m = lin([[1.0], [2.0]], [1.0, 2.0], group_idx=[0, 1], correlated_feature_idx=0)
    x = m.suggested_init()
    x[6] = 1.0  # rho
    with pytest.raises(ValueError, match=r"^Gradient computation failed: Validation error: rho must be finite and in "
                                         r"\(-1, 1\), got 1$"):
        m.grad_nll(x)
    with pytest.raises(ValueError, match=r"^NLL computation failed: Validation error: expected 11 parameters, got 2$"):
        m.nll([0.0, 0.0])


def test_composed_gradient_from_python():
    m = c.ComposedGlmModel.logistic_regression([[0.5, 1.0], [1.5, -0.3], [-0.7, 2.0], [0.1, 0.4]], [1, 0, 1, 0],
                                               group_idx=[0, 1, 0, 1], random_slope_feature_idx=1,
                                               random_slope_non_centered=True)
    x = [0.1 * (i + 1) for i in range(m.dim())]
    for a, b in zip(m.grad_nll(x), central_diff(m, x)):
        assert abs(a - b) <= 1e-6 * max(1.0, abs(b))


TIGHT = c.MaximumLikelihoodEstimator(tol=1e-10, max_iter=10000)


def test_composed_poisson_insectsprays_matches_glm():
    x = [[1.0 if s == k else 0.0 for k in range(1, 6)] for s in INSECT_SPRAY]
    m = c.ComposedGlmModel.poisson_regression(x, INSECT_COUNT, coef_prior_sigma=1e6)
    # R: coef(glm(count ~ spray, poisson, InsectSprays)).
    want = [2.6741486494265354, 0.055880458394453852, -1.9401794743455398, -1.0815178553088116, -1.4213856809311627,
            0.13926206733350499]
    r = TIGHT.fit(m)
    for got, w in zip(r.parameters, want):
        assert rel(got, w) < 1e-5


def test_composed_gaussian_cars_is_the_ridge_solution():
    m = c.ComposedGlmModel.linear_regression([[float(s)] for s in CARS_SPEED], [float(d) for d in CARS_DIST],
                                             coef_prior_sigma=0.1)
    r = c.fit(m)
    # (XᵀX + diag(0, 100))⁻¹ Xᵀy, the intercept unpenalised.
    assert abs(r.parameters[0] - -13.459428571428603) < 1e-6
    assert abs(r.parameters[1] - 3.664897959183675) < 1e-6
    assert abs(r.nll - 6397.354367346939) < 1e-6


def test_composed_sleepstudy_mode_matches_stan_optimizer():
    m = c.ComposedGlmModel.linear_regression(SLEEP_X, [v / 100 for v in SLEEP_REACTION], group_idx=SLEEP_SUBJECT,
                                             obs_sigma_prior_m=0.0, obs_sigma_prior_s=1.0,
                                             random_intercept_non_centered=True)
    r = TIGHT.fit(m)
    # rstan::optimizing on the same density (the z_alpha effects are left out of the check).
    want = [2.5140513, 0.10467280, 0.29329290, 0.0, 1.1984625]
    for got, w in zip(r.parameters[:5], want):
        assert abs(got - w) < 1e-4
    assert abs(r.nll - -130.26393254) < 1e-6
    # The default fit steps back from sigma_y clamped onto 0 and reaches the same mode (the
    # intercept and mu_alpha share a nearly flat ridge, so only their sum is this precise).
    d = c.fit(m)
    assert d.converged
    assert abs(d.nll - -130.26393254) < 1e-6
    assert abs(d.parameters[0] + d.parameters[3] - 2.5140513) < 1e-4


def test_composed_and_lmm_join_the_dispatch():
    lmm = sleep_lmm()
    glm = c.ComposedGlmModel.linear_regression(SLEEP_X, [v / 100 for v in SLEEP_REACTION], group_idx=SLEEP_SUBJECT)
    out = c.fit_batch([lmm, sleep_lmm(use_reml=True), growth_lmm("orthodont", False)])
    assert len(out) == 3 and all(r.converged for r in out)
    assert abs(out[2].nll - lme4_ref("orthodont", False)[-1]) < 1e-6
    with pytest.raises(ValueError, match=r"^All items in the list must be ComposedGlmModel$"):
        c.fit_batch([glm, lmm])
    s = c.sample(glm, n_chains=2, n_warmup=200, n_samples=200, seed=1)
    assert len(s["posterior"]) == glm.dim()
