"""Ordered logit/probit and Gamma/Tweedie regression classes: reference fits, constructor
and evaluation rules, and their place in the generic entry points."""

import math

import pytest

import talvoris._core as c

# ordinal::wine: rating codes 0-4 against warm and contact (0/1).
# R: library(ordinal); data(wine); as.integer(wine$rating) - 1
WINE_Y = [1, 2, 2, 3, 3, 3, 4, 4, 0, 1, 0, 2, 1, 2, 4, 3, 1, 2, 2, 1, 4, 4, 3, 3, 2, 1, 2, 1, 2, 1, 4, 2, 1, 2, 3, 2,
          2, 2, 2, 2, 2, 1, 2, 1, 1, 3, 4, 3, 0, 0, 1, 1, 1, 2, 1, 2, 1, 1, 1, 2, 2, 2, 2, 3, 0, 1, 2, 1, 2, 1, 3, 3]
WINE_X = [[float((i // 4) % 2), float((i // 2) % 2)] for i in range(72)]

CLOT_X = [[math.log(u)] for u in (5, 10, 15, 20, 30, 40, 60, 80, 100)]
CLOT_Y = [118, 58, 42, 35, 27, 25, 21, 19, 18]
TW_X = [[v] for v in (0.1, 0.4, 0.5, 0.9, 1.2, 1.5, 1.9, 2.2, 2.5, 2.8, 3.1, 3.5)]
TW_Y = [0, 0, 1.3, 0, 2.1, 0.7, 0, 3.9, 2.2, 5.1, 0, 6.4]


def cuts(params, p):
    out = [params[p]]
    for r in params[p + 1:]:
        out.append(out[-1] + max(r, 0.0) + math.log1p(math.exp(-abs(r))))
    return out


def logit():
    return c.OrderedLogitModel(WINE_X, WINE_Y, n_levels=5)


def probit():
    return c.OrderedProbitModel(WINE_X, WINE_Y, n_levels=5)


def gamma():
    return c.GammaRegressionModel(CLOT_X, CLOT_Y)


def tweedie():
    return c.TweedieRegressionModel(TW_X, TW_Y, p=1.5)


# (model, coefficients, reported scale, nll). Sources:
# MASS::polr(rating ~ temp + contact, data = wine, method = "logistic" / "probit"): coef, zeta, -logLik;
# glm(y ~ log(u), family = Gamma(link = "log")) with the ML shape: log_alpha, -sum(dgamma(..., log = TRUE));
# glm(y ~ x, family = statmod::tweedie(var.power = 1.5, link.power = 0)): log(deviance / #{y > 0}).
REFERENCE = [
    (logit, [2.5030726966095229, 1.5277855928345554],
     [-1.3443739617126593, 1.2507999805493792, 3.4668705826397863, 5.0063856373750903], 86.491923368838258),
    (probit, [1.4994039818179117, 0.8677800727940761],
     [-0.77326452228635179, 0.73601460382356809, 2.0447339515134000, 2.9413718636844974], 85.761148418331061),
    (gamma, [5.5032252845822134, -0.60191617825970867], [4.0166333053359775], 26.240807784266508),
    (tweedie, [-1.1726815115569136, 0.81792364711946075], [1.2851815349634073], 19.142654436445071),
]


@pytest.mark.parametrize("make, coef, rest, nll", REFERENCE, ids=["logit", "probit", "gamma", "tweedie"])
def test_fit_matches_reference(make, coef, rest, nll):
    r = c.fit(make())
    got_rest = cuts(r.parameters, 2) if len(rest) > 1 else r.parameters[2:]
    assert r.parameters[:2] == pytest.approx(coef, rel=1e-4)
    assert got_rest == pytest.approx(rest, rel=1e-4)
    assert r.nll == pytest.approx(nll, rel=1e-8)
    assert all(u > 0 for u in r.uncertainties)


def scaled_rows(rows, k):
    return [[k * v for v in r] for r in rows]


# The columns in other units: each coefficient is searched on the width of its column, and the
# Gamma and Tweedie bounds of (-20, 20) widen for a column in small units, so the coefficients of
# the columns are the references above divided by k and the rest stay. (model, its columns'
# parameter indexes)
SCALED = [
    (lambda k: c.OrderedLogitModel(scaled_rows(WINE_X, k), WINE_Y, n_levels=5), [0, 1]),
    (lambda k: c.OrderedProbitModel(scaled_rows(WINE_X, k), WINE_Y, n_levels=5), [0, 1]),
    (lambda k: c.GammaRegressionModel(scaled_rows(CLOT_X, k), CLOT_Y), [1]),
    (lambda k: c.TweedieRegressionModel(scaled_rows(TW_X, k), TW_Y, p=1.5), [1]),
]


@pytest.mark.parametrize("k", [1e-6, 1e-3, 1e4, 1e8])
@pytest.mark.parametrize("index", range(4), ids=["logit", "probit", "gamma", "tweedie"])
def test_fit_matches_reference_in_any_units(index, k):
    make, columns = SCALED[index]
    _, coef, rest, nll = REFERENCE[index]
    r = c.fit(make(k))
    assert r.converged, r.termination_reason
    params = list(r.parameters)
    for j in columns:
        params[j] *= k
    got_rest = cuts(params, 2) if len(rest) > 1 else params[2:]
    assert params[:2] == pytest.approx(coef, rel=1e-4)
    assert got_rest == pytest.approx(rest, rel=1e-4)
    assert r.nll == pytest.approx(nll, rel=1e-8)


@pytest.mark.parametrize("make", [logit, probit, gamma, tweedie])
def test_gradient_matches_central_differences(make):
    m = make()
    x = [v + 0.1 * (i % 3 - 1) for i, v in enumerate(m.suggested_init())]
    g = m.grad_nll(x)
    for i in range(len(x)):
        h = 1e-6 * max(1.0, abs(x[i]))
        up, down = list(x), list(x)
        up[i] += h
        down[i] -= h
        fd = (m.nll(up) - m.nll(down)) / (2 * h)
        assert g[i] == pytest.approx(fd, rel=1e-5, abs=1e-5)


@pytest.mark.parametrize("make", [logit, probit, gamma, tweedie])
def test_generic_entry_points_accept_the_class(make):
    m = make()
    r = c.fit(m)
    ci = c.profile_ci_py(m, r, param_idx=0)
    assert ci["param_idx"] == 0
    assert ci["ci_lower"] < r.parameters[0] < ci["ci_upper"]
    # A wide prior barely moves the estimate.
    est = c.map_estimate(m, [(0.0, 1e3)] * m.dim())
    assert est["params"] == pytest.approx(r.parameters, rel=1e-3, abs=1e-3)
    draws = c.sample(m, n_chains=1, n_warmup=30, n_samples=10, seed=3)["posterior"]
    assert list(draws) == m.parameter_names()


def test_ordinal_y_forms_and_levels():
    x = [[0.5], [-1.0], [2.0]]
    ref = c.OrderedLogitModel(x, [0, 2, 1], n_levels=3)
    params = [0.3, -0.4, 0.2]
    for y in (bytes([0, 2, 1]), bytearray([0, 2, 1]), (0, 2, 1)):
        assert c.OrderedLogitModel(x, y, n_levels=3).nll(params) == ref.nll(params)
    m = c.OrderedProbitModel([[1.0, 2.0]], [0], n_levels=2)
    assert (m.dim(), m.n_params()) == (3, 3)
    assert m.parameter_names() == ["beta1", "beta2", "cut_raw1"]
    assert m.suggested_init() == [0.0, 0.0, -1.0]
    assert m.suggested_bounds() == [(-math.inf, math.inf)] * 3


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(y=[0], n_levels=1), ValueError, "Validation error: n_levels must be >= 2"),
        (dict(y=[0], n_levels=257), ValueError, "Validation error: n_levels must be <= 256"),
        (dict(y=[3], n_levels=3), ValueError, "Validation error: y contains a level >= n_levels (n_levels=3)"),
        (dict(y=[0, 1], n_levels=3), ValueError, "Validation error: y has wrong length: expected n=1, got 2"),
        (dict(y=[256], n_levels=3), OverflowError, None),
        (dict(y=[-1], n_levels=3), OverflowError, None),
        (dict(y=[0], n_levels=-1), OverflowError, None),
        (dict(y=[0.5], n_levels=3), TypeError, "y"),
        (dict(y="a", n_levels=3), TypeError, "y"),
        (dict(y=[0]), TypeError, "n_levels"),
    ],
)
def test_ordinal_constructor_errors(kwargs, exc, text):
    for cls in (c.OrderedLogitModel, c.OrderedProbitModel):
        with pytest.raises(exc) as e:
            cls([[1.0]], **kwargs)
        if exc is ValueError:
            assert str(e.value) == text
        elif text is not None:
            assert text in str(e.value)


def test_ordinal_evaluation_errors():
    squeezed = [0.3, 0.2, -800.0]
    with pytest.raises(ValueError) as e:
        c.OrderedLogitModel([[0.5]], [1], n_levels=3).nll(squeezed)
    assert str(e.value) == "NLL computation failed: Computation error: ordered_logit produced non-finite logp"
    assert c.OrderedProbitModel([[0.5]], [1], n_levels=3).nll(squeezed) == pytest.approx(690.7755278982137, rel=1e-15)
    m = c.OrderedLogitModel([[0.5]], [1], n_levels=3)
    with pytest.raises(ValueError) as e:
        m.grad_nll([0.0, 0.0])
    assert str(e.value) == "Gradient computation failed: Validation error: expected 3 parameters, got 2"
    with pytest.raises(ValueError) as e:
        m.nll([0.0, math.nan, 0.0])
    assert str(e.value) == "NLL computation failed: Validation error: params must contain only finite values"


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: c.TweedieRegressionModel([[1.0]], [-1.0], p=1.0), ValueError,
         "Validation error: Tweedie power p must be in (1, 2)"),
        (lambda: c.TweedieRegressionModel([[1.0]], [1.0], p=math.nan), ValueError,
         "Validation error: Tweedie power p must be in (1, 2)"),
        (lambda: c.TweedieRegressionModel([[1.0]], [-1.0]), ValueError,
         "Validation error: Tweedie GLM: y must be non-negative and finite"),
        (lambda: c.GammaRegressionModel([[1.0], [2.0, 3.0]], [0.0, 1.0]), ValueError,
         "Validation error: Gamma GLM: y must be strictly positive and finite"),
        (lambda: c.GammaRegressionModel([], []), ValueError, "Validation error: X/y must be non-empty"),
        (lambda: c.GammaRegressionModel([[], []], [1.0, 2.0], include_intercept=False), ValueError,
         "Validation error: X must have at least 1 feature column"),
        (lambda: c.GammaRegressionModel([[1.0]], [1.0], include_intercept=1), TypeError, "include_intercept"),
        (lambda: c.TweedieRegressionModel([[1.0]], [1.0], p="1.5"), TypeError, "p"),
        (lambda: c.GammaRegressionModel([1.0], [1.0]), TypeError, "x"),
        (lambda: gamma().nll([0.0]), ValueError, "Validation error: params length mismatch"),
        (lambda: tweedie().grad_nll([0.0, 0.0, 0.0, 0.0]), ValueError, "Validation error: params length mismatch"),
    ],
)
def test_gamma_tweedie_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if exc is ValueError:
        assert str(e.value) == text
    else:
        assert text in str(e.value)


def test_gamma_tweedie_layout_and_sentinels():
    g = c.GammaRegressionModel([[1.0, 2.0], [3.0, 4.0]], [3.0, 5.0])
    assert g.parameter_names() == ["intercept", "beta_0", "beta_1", "log_alpha"]
    assert g.suggested_init() == [math.log(4.0), 0.0, 0.0, 0.0]
    assert g.suggested_bounds() == [(-20.0, 20.0)] * 3 + [(-10.0, 10.0)]
    t = c.TweedieRegressionModel([[1.0, 2.0], [3.0, 4.0]], [0.0, -0.0], include_intercept=False)
    assert t.parameter_names() == ["beta_0", "beta_1", "log_phi"]
    assert (t.dim(), t.n_params(), t.power()) == (3, 3, 1.5)
    assert c.TweedieRegressionModel([[]], [0.0]).nll([0.0, 0.0]) == 2.0
    for m in (g, c.TweedieRegressionModel([[1.0, 2.0], [3.0, 4.0]], [0.0, 5.0])):
        for x in ([0.1, 0.2, 0.3, math.nan], [math.nan, 0.2, 0.3, 0.1]):
            assert m.nll(x) == 1.7976931348623157e308
            assert m.grad_nll(x) == [0.0] * 4


def test_fit_batch_takes_ordinal_lists_only():
    ms = [c.OrderedLogitModel(WINE_X, WINE_Y, n_levels=5), c.OrderedLogitModel(WINE_X[:40], WINE_Y[:40], n_levels=5)]
    out = c.fit_batch(ms)
    for m, r in zip(ms, out):
        assert r.parameters == c.fit(m).parameters
    assert len(c.fit_batch([probit()])) == 1
    with pytest.raises(ValueError) as e:
        c.fit_batch([logit(), probit()])
    assert str(e.value) == "All items in the list must be OrderedLogitModel"
    for kind in (gamma, tweedie):
        with pytest.raises(ValueError, match="^Unsupported model type. Expected HistFactoryModel"):
            c.fit_batch([kind()])


def test_fit_batch_does_not_depend_on_the_thread_count(run_fresh):
    code = (
        f"X={WINE_X!r}\nY={WINE_Y!r}\n"
        "ms=[c.OrderedProbitModel(X[k:], Y[k:], n_levels=5) for k in range(20)]\n"
        "print([(r.parameters, r.uncertainties, r.nll) for r in c.fit_batch(ms)])\n"
    )
    assert run_fresh(code, threads=1) == run_fresh(code, threads=16)
