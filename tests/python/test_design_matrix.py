"""The design matrix as a user hands it over: every accepted form builds the same model, the
model keeps its own copy, and refusals keep their texts whatever the form."""

import math

import numpy as np
import pytest

import talvoris._core as c

RNG = np.random.default_rng(11)
N, P = 37, 3
X = RNG.standard_normal((N, P)) * 2.0
Y_REAL = X @ np.array([0.5, -1.0, 0.25]) + RNG.standard_normal(N)
Y_BIN = (RNG.random(N) < 0.5).astype(np.uint8)
Y_CNT = RNG.poisson(2.0, N).astype(np.uint64)
Y_POS = RNG.gamma(2.0, 1.0, N)
Y_ORD = RNG.integers(0, 3, N).astype(np.uint8)
GROUPS = RNG.integers(0, 5, N)
TIMES = RNG.exponential(1.0, N)
EVENTS = (RNG.random(N) < 0.7).astype(np.uint8)

FAMILIES = [
    ("linear", lambda x: c.LinearRegressionModel(x, Y_REAL)),
    ("logistic", lambda x: c.LogisticRegressionModel(x, Y_BIN)),
    ("poisson", lambda x: c.PoissonRegressionModel(x, Y_CNT)),
    ("negbin", lambda x: c.NegativeBinomialRegressionModel(x, Y_CNT, include_intercept=False)),
    ("gamma", lambda x: c.GammaRegressionModel(x, Y_POS)),
    ("tweedie", lambda x: c.TweedieRegressionModel(x, Y_POS, p=1.3, include_intercept=False)),
    ("ordered_logit", lambda x: c.OrderedLogitModel(x, Y_ORD, n_levels=3)),
    ("lmm_reml_slope", lambda x: c.LmmMarginalModel(x, Y_REAL, group_idx=GROUPS, random_slope_feature_idx=1,
                                                    use_reml=True)),
    ("composed_poisson", lambda x: c.ComposedGlmModel.poisson_regression(x, Y_CNT)),
    ("cox", lambda x: c.CoxPhModel(TIMES, EVENTS, x)),
]


def evaluation(model):
    theta = np.linspace(-0.2, 0.3, model.dim())
    return [model.nll(theta)] + list(model.grad_nll(theta))


def forms(x):
    """The same values in every form the constructors accept."""
    wide = np.zeros((x.shape[0], 2 * x.shape[1]))
    wide[:, ::2] = x
    return {
        "list of lists": x.tolist(),
        "list of arrays": list(x),
        "tuple of tuples": tuple(tuple(r) for r in x.tolist()),
        "C float64": np.ascontiguousarray(x),
        "Fortran float64": np.asfortranarray(x),
        "strided view": wide[:, ::2],
        "memoryview": memoryview(np.ascontiguousarray(x)),
        "C float64 at an odd address": unaligned(x),
    }


def unaligned(x):
    """A C-contiguous float64 array whose data start one byte past an aligned address."""
    raw = np.zeros(x.size * 8 + 1, dtype=np.uint8)
    a = np.frombuffer(raw.data, dtype=np.float64, count=x.size, offset=1).reshape(x.shape)
    assert not a.flags.aligned
    a.setflags(write=True)
    a[...] = x
    return a


@pytest.mark.parametrize("name,build", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_every_form_builds_the_same_model(name, build):
    reference = evaluation(build(X.tolist()))
    assert all(math.isfinite(v) for v in reference)
    for form, x in forms(X).items():
        assert evaluation(build(x)) == reference, form


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.int32, np.uint8, np.bool_])
def test_other_dtypes_read_as_float_of_each_item(dtype):
    x = (X * 3.0).astype(dtype)
    for name, build in FAMILIES[:3] + FAMILIES[-1:]:
        assert evaluation(build(x)) == evaluation(build([[float(v) for v in row] for row in x])), name


def test_the_model_keeps_its_own_copy_of_the_array():
    x = X.copy()
    models = [build(x) for _, build in FAMILIES]
    before = [evaluation(m) for m in models]
    x[:] = 1e6
    del x
    assert [evaluation(m) for m in models] == before


def test_large_and_small_scales_give_the_scaled_ols_fit():
    # Coefficients of x·k are those of x divided by k, whichever the form of x.
    base = np.array(c.ols_fit(X, Y_REAL))
    for k in (1e-3, 1e4):
        scaled = np.array(c.ols_fit(X * k, Y_REAL))
        np.testing.assert_allclose(scaled[1:] * k, base[1:], rtol=1e-9)
        np.testing.assert_allclose(scaled[0], base[0], rtol=1e-9, atol=1e-12)
        assert c.ols_fit((X * k).tolist(), Y_REAL) == list(scaled)


@pytest.mark.parametrize("x,message", [
    ([[1.0, 2.0], [3.0]], "Validation error: X must be rectangular: row 1 has len 1, expected 2"),
    ([[1.0, math.nan], [3.0]], "Validation error: X must contain only finite values"),
    ([[1.0, 2.0], [3.0, math.inf]], "Validation error: X must contain only finite values"),
    (np.array([[1.0, 2.0], [3.0, math.nan]]), "Validation error: X must contain only finite values"),
    (np.array([[1.0, 2.0], [3.0, math.nan]], order="F"), "Validation error: X must contain only finite values"),
    (np.zeros((0, 2)), "Validation error: X must be non-empty (n>0, p>0)"),
    (np.zeros((2, 0)), "Validation error: X must be non-empty (n>0, p>0)"),
    ([[], [1.0]], "Validation error: X must be non-empty (n>0, p>0)"),
])
def test_refusals_keep_their_texts_in_every_form(x, message):
    with pytest.raises(ValueError) as e:
        c.LinearRegressionModel(x, [1.0, 2.0])
    assert str(e.value) == message


def test_gamma_with_intercept_reports_ragged_rows_with_the_ones_column():
    with pytest.raises(ValueError) as e:
        c.GammaRegressionModel([[1.0], [2.0, 3.0]], [1.0, 2.0])
    assert str(e.value) == "Validation error: X must be rectangular: row 1 has len 3, expected 2"


@pytest.mark.parametrize("x,error", [
    ("ab", TypeError),
    (np.zeros(3), TypeError),
    (np.zeros((2, 2, 2)), TypeError),
    ([["a", "b"]], TypeError),
    (np.array([["1", "2"]]), TypeError),
])
def test_inputs_that_are_not_matrices_are_refused_as_before(x, error):
    with pytest.raises(error):
        c.LinearRegressionModel(x, [1.0])


@pytest.mark.parametrize("k", [1e-3, 1e4])
def test_mixed_model_fit_of_scaled_columns_is_the_scaled_fit(k):
    # x·k has coefficients β/k and the same variance components (ML), from either form of x.
    base = c.fit(c.LmmMarginalModel(X, Y_REAL, group_idx=GROUPS))
    scaled = c.fit(c.LmmMarginalModel(X * k, Y_REAL, group_idx=GROUPS))
    listed = c.fit(c.LmmMarginalModel((X * k).tolist(), Y_REAL, group_idx=GROUPS))
    assert base.converged and scaled.converged
    assert list(listed.parameters) == list(scaled.parameters)
    b, s = np.array(base.parameters), np.array(scaled.parameters)
    np.testing.assert_allclose(s[1:P + 1] * k, b[1:P + 1], rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(s[0], b[0], rtol=1e-4, atol=1e-6)
    np.testing.assert_allclose(s[P + 1:], b[P + 1:], rtol=1e-4, atol=1e-4)


def test_byte_responses_and_flags_read_as_their_lists():
    cases = [
        (lambda y: c.LogisticRegressionModel(X, y), Y_BIN),
        (lambda y: c.OrderedLogitModel(X, y, n_levels=3), Y_ORD),
        (lambda y: c.CoxPhModel(TIMES, y, X), EVENTS),
    ]
    for build, y in cases:
        assert y.dtype == np.uint8
        assert evaluation(build(y)) == evaluation(build(y.tolist()))


@pytest.mark.parametrize("build,message", [
    (lambda: c.LogisticRegressionModel([[1.0], [2.0]], np.array([0, 2], dtype=np.uint8)),
     "Validation error: y must contain only 0/1 values"),
    (lambda: c.OrderedLogitModel([[1.0], [2.0]], np.array([0, 3], dtype=np.uint8), n_levels=3),
     "Validation error: y contains a level >= n_levels (n_levels=3)"),
    (lambda: c.CoxPhModel([1.0, 2.0], np.array([1, 2], dtype=np.uint8), [[1.0], [2.0]]),
     "argument 'events': 2 is not a flag (True/False or 0/1)"),
])
def test_byte_arrays_out_of_range_keep_their_refusals(build, message):
    with pytest.raises(ValueError) as e:
        build()
    assert str(e.value) == message
