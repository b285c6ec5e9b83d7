"""The regression classes: reference fits against R, the generic entry points, batch fits,
the evaluation-path switch of the logistic model, and the messages."""

import math
import os

import pytest

import talvoris._core as c
from regression_data import (CARS_DIST, CARS_SPEED, INSECT_COUNT, INSECT_SPRAY, MTCARS_AM, MTCARS_HP, MTCARS_WT,
                             QUINE_DAYS, QUINE_X)

NAN = math.nan
INF = math.inf


def rel_close(a, b, tol):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert abs(x - y) <= tol * max(abs(y), 1e-300), (a, b)


def cars():
    return c.LinearRegressionModel([[s] for s in CARS_SPEED], CARS_DIST)


def mtcars():
    return c.LogisticRegressionModel([[w, h] for w, h in zip(MTCARS_WT, MTCARS_HP)], MTCARS_AM)


def insects():
    x = [[1.0 if s == k else 0.0 for k in range(1, 6)] for s in INSECT_SPRAY]
    return c.PoissonRegressionModel(x, INSECT_COUNT)


def quine():
    return c.NegativeBinomialRegressionModel(QUINE_X, QUINE_DAYS)


# ---- reference fits -------------------------------------------------------------------------

# (model, R estimates, nll, uncertainties or None, parameter and uncertainty tolerances)
REFERENCE = [
    # R 4.2: lm(dist ~ speed, cars); nll = RSS/2; sqrt(diag(solve(crossprod(model.matrix(f)))))
    (cars, [-17.579094890510895, 3.9324087591240855], 5676.7605255474455,
     [0.43944224768573981, 0.027017161347914972], 1e-4, 1e-4),
    # R 4.2.2: g <- glm(am ~ wt + hp, binomial, mtcars, control = glm.control(epsilon = 1e-14));
    # coef(g); -logLik(g); sqrt(diag(vcov(g))) = 7.44355806021, 3.06867511305, 0.0177341536508.
    # The fit runs on along the flat ridge of this likelihood instead of stopping on a cost
    # change 1e-4 short of it, and its Hessian is a central difference of the gradient.
    (mtcars, [18.866298717204096, -8.0834751824446283, 0.036255596082216547], 5.0295552361334934,
     [7.44355806021, 3.06867511305, 0.0177341536508], 1e-6, 1e-5),
    # R 4.2: glm(count ~ spray, poisson, InsectSprays); -logLik - sum(lgamma(count + 1))
    (insects, [2.6741486494265354, 0.055880458394453852, -1.9401794743455398, -1.0815178553088116,
               -1.4213856809311627, 0.13926206733350499], -1011.2398550980405, None, 1e-4, None),
    # R 4.2, MASS 7.3: glm.nb(Days ~ Eth + Sex + Age + Lrn, quine); coef, -log(theta);
    # -logLik - sum(lgamma(Days + 1))
    (quine, [2.8945800169205236, -0.56937170339902909, 0.082320264103728710, -0.44842814859017832,
             0.088080139714913852, 0.35690094776278314, 0.29210914282785372, -0.24286197570150903],
     -5111.9118837432425, None, 1e-4, None),
]


@pytest.mark.parametrize("make, params, nll, unc, ptol, utol", REFERENCE,
                         ids=["linear", "logistic", "poisson", "negbin"])
def test_fit_matches_r(make, params, nll, unc, ptol, utol):
    r = c.fit(make())
    rel_close(r.parameters, params, ptol)
    assert r.nll == pytest.approx(nll, rel=1e-8)
    if unc is not None:
        rel_close(r.uncertainties, unc, utol)


def test_logistic_fit_in_other_units():
    # wt in pounds and hp in thousands: the coefficients and their standard errors scale by the
    # inverse units, the intercept and the nll stay (R's glm above, mapped by hand).
    m = c.LogisticRegressionModel([[1000.0 * w, 1e-3 * h] for w, h in zip(MTCARS_WT, MTCARS_HP)], MTCARS_AM)
    r = c.fit(m)
    assert r.converged, r.termination_reason
    rel_close(r.parameters, [18.866298717204096, -8.0834751824446283e-3, 36.255596082216547], 1e-6)
    rel_close(r.uncertainties, [7.44355806021, 3.06867511305e-3, 17.7341536508], 1e-5)
    assert r.nll == pytest.approx(5.0295552361334934, rel=1e-8)
    assert not any("separation" in w for w in r.warnings)


# The columns in other units, from 1e-8 (a concentration in mol/L) to 1e8 (a population): the
# fit searches each coefficient on the width of its column, so the coefficients and their standard
# errors of columns x * k are R's divided by k, the intercept, the dispersion and the nll stay,
# and the fit says it converged.
SCALED = [
    (lambda k: c.LinearRegressionModel([[k * s] for s in CARS_SPEED], CARS_DIST), 0, 1),
    (lambda k: c.LogisticRegressionModel([[k * w, k * h] for w, h in zip(MTCARS_WT, MTCARS_HP)], MTCARS_AM), 1, 2),
    (lambda k: c.PoissonRegressionModel([[k * (s == j) for j in range(1, 6)] for s in INSECT_SPRAY], INSECT_COUNT),
     2, 5),
    (lambda k: c.NegativeBinomialRegressionModel([[k * v for v in row] for row in QUINE_X], QUINE_DAYS), 3,
     len(QUINE_X[0])),
]


@pytest.mark.parametrize("k", [1e-8, 1e-3, 1e4, 1e8])
@pytest.mark.parametrize("make, ref, p", SCALED, ids=["linear", "logistic", "poisson", "negbin"])
def test_fit_matches_r_in_any_units(make, ref, p, k):
    _, params, nll, unc, ptol, utol = REFERENCE[ref]
    per_unit = [1.0] + [1.0 / k] * p + [1.0] * (len(params) - 1 - p)
    r = c.fit(make(k))
    assert r.converged, r.termination_reason
    rel_close(r.parameters, [v * f for v, f in zip(params, per_unit)], ptol)
    assert r.nll == pytest.approx(nll, rel=1e-8)
    if unc is not None:
        rel_close(r.uncertainties, [v * f for v, f in zip(unc, per_unit)], utol)
    # The identifiability warnings judge the curvature in the coefficients' own units: none of
    # these fits is ill-conditioned or flat in any units.
    assert r.warnings == []


# Two columns equal up to 1e-7 of their size are ill-conditioned in every unit.
@pytest.mark.parametrize("k", [1e-8, 1.0, 1e8])
def test_collinear_columns_warn_in_any_units(k):
    x = [[k * s, k * s * (1.0 + 1e-7 * ((i * 7) % 5 - 2))] for i, s in enumerate(CARS_SPEED)]
    r = c.fit(c.LinearRegressionModel(x, CARS_DIST))
    assert any(w.startswith("Hessian condition number = ") for w in r.warnings), r.warnings


PERFECT = "perfect separation detected: coefficients are not identifiable"
QUASI = "quasi-separation detected: coefficients are not identifiable"
STEPS = list(range(20))
# (x rows, y, the warning) -- x > 9 separates y exactly; two rows at 9.5 with both responses lie on
# the separating point; a shuffled response is not separated.
SEPARATION = [
    ([[float(v)] for v in STEPS], [int(v > 9) for v in STEPS], PERFECT),
    ([[1e4 * v] for v in STEPS], [int(v > 9) for v in STEPS], PERFECT),
    ([[float(v)] for v in STEPS] + [[9.5], [9.5]], [int(v > 9) for v in STEPS] + [0, 1], QUASI),
    ([[1e-3 * v, (v * 7) % 5] for v in STEPS] + [[9.5e-3, 2.0], [9.5e-3, 2.0]],
     [int(v > 9) for v in STEPS] + [0, 1], QUASI),
    ([[float(v)] for v in STEPS], [int(v % 3 == 0 or v > 14) for v in STEPS], None),
]


@pytest.mark.parametrize("x, y, warning", SEPARATION, ids=["perfect", "perfect-1e4", "quasi", "quasi-2d", "none"])
def test_separation_is_reported(x, y, warning):
    r = c.fit(c.LogisticRegressionModel(x, y))
    found = [w for w in r.warnings if "separation" in w]
    if warning is None:
        assert found == []
        assert r.converged, r.termination_reason
    else:
        assert found == [warning]
        assert r.warnings[0] == warning
        assert not r.converged


def test_ols_fit():
    # R 4.2: coef(lm(dist ~ speed, cars))
    rel_close(c.ols_fit([[s] for s in CARS_SPEED], CARS_DIST), [-17.579094890510895, 3.9324087591240855], 1e-10)
    assert c.ols_fit([[1], [2], [3]], [2, 4, 6], include_intercept=False) == [2.0]
    b = c.ols_fit([[1], [2], [3]], [2, 4, 6])
    assert b[0] == pytest.approx(0.0, abs=1e-12) and b[1] == pytest.approx(2.0)


# ---- gradients and the generic entry points ---------------------------------------------------

SMALL_X = [[0.5, -1.0], [1.5, 0.3], [-0.7, 2.0], [0.1, 0.1], [2.2, -0.4], [0.9, 0.8]]
SMALL = [
    (lambda: c.LinearRegressionModel(SMALL_X, [1.0, 2.5, -0.3, 0.7, 3.1, 1.2]), [0.2, 1.0, -0.5]),
    (lambda: c.LogisticRegressionModel(SMALL_X, [1, 0, 1, 1, 0, 0]), [0.2, 1.0, -0.5]),
    (lambda: c.PoissonRegressionModel(SMALL_X, [1, 4, 0, 2, 7, 3], offset=[0.1, 0, -0.2, 0.3, 0, 0]),
     [0.2, 0.5, -0.3]),
    (lambda: c.NegativeBinomialRegressionModel(SMALL_X, [1, 4, 0, 2, 7, 3]), [0.2, 0.5, -0.3, -0.7]),
]
SMALL_IDS = ["linear", "logistic", "poisson", "negbin"]


@pytest.mark.parametrize("make, x", SMALL, ids=SMALL_IDS)
def test_gradient_is_the_derivative_of_nll(make, x):
    m = make()
    g = m.grad_nll(x)
    h = 1e-6
    for k in range(len(x)):
        up, dn = list(x), list(x)
        up[k] += h
        dn[k] -= h
        fd = (m.nll(up) - m.nll(dn)) / (2 * h)
        assert g[k] == pytest.approx(fd, rel=1e-6, abs=1e-6)


@pytest.mark.parametrize("make, x", SMALL, ids=SMALL_IDS)
def test_generic_entry_points_accept_every_class(make, x):
    m = make()
    r = c.fit(m)
    assert len(r.parameters) == m.dim()
    ci = c.profile_ci_py(m, r, param_idx=1)
    assert ci["ci_lower"] < r.parameters[1] < ci["ci_upper"]
    est = c.map_estimate(m, [(0.0, 10.0)] * m.dim())
    assert len(est["params"]) == m.dim()
    s = c.sample(m, n_chains=2, n_warmup=50, n_samples=20, seed=3)
    assert set(s["posterior"]) == set(m.parameter_names())


def test_subclass_is_recognised():
    class Mine(c.LogisticRegressionModel):
        pass

    m = Mine(SMALL_X, [1, 0, 1, 1, 0, 0])
    assert c.fit(m).parameters == c.fit(SMALL[1][0]()).parameters


BATCH_CODE = """
import json, sys
sys.path.insert(0, {here!r})
from test_regression import SMALL
models = [make() for make, _ in SMALL for _ in range(3)]
out = []
for k in range(0, len(models), 3):
    out.append([r.parameters + [r.nll] for r in c.fit_batch(models[k:k + 3])])
print(json.dumps(out))
"""


def test_fit_batch_lists_do_not_depend_on_the_thread_count(run_fresh):
    code = BATCH_CODE.format(here=os.path.dirname(os.path.abspath(__file__)))
    one = run_fresh(code, threads=1)
    many = run_fresh(code, threads=16)
    assert one == many
    # Each batch gives what fit gives.
    for (make, _), got in zip(SMALL, __import__("json").loads(one)):
        r = c.fit(make())
        assert got[0] == r.parameters + [r.nll]


def test_fit_batch_refuses_mixed_lists():
    with pytest.raises(ValueError, match="All items in the list must be PoissonRegressionModel"):
        c.fit_batch([SMALL[2][0](), SMALL[3][0]()])


def test_logistic_paths_give_the_same_fit(monkeypatch):
    # 64 columns and 500 rows: the matrix-vector path unless the variable is present.
    x = [[math.sin(0.37 * (i * 64 + j)) for j in range(64)] for i in range(500)]
    y = [int(math.cos(1.7 * i) + 0.2 * sum(row[:4]) > 0) for i, row in enumerate(x)]
    m = c.LogisticRegressionModel(x, y)
    monkeypatch.delenv("TALVORIS_DISABLE_GLM_NDARRAY", raising=False)
    a = c.fit(m).parameters
    # Set after construction: the copy made for the fit reads it.
    monkeypatch.setenv("TALVORIS_DISABLE_GLM_NDARRAY", "")
    b = c.fit(m).parameters
    rel_close(b, a, 1e-8)


# ---- values, start points and messages ---------------------------------------------------------


def test_names_starts_and_sentinels():
    nb = c.NegativeBinomialRegressionModel([[1.0], [2.0], [3.0], [4.0]], [1, 2, 3, 10], include_intercept=False)
    assert nb.parameter_names() == ["beta1", "log_alpha"]
    assert nb.suggested_bounds() == [(-INF, INF), (-10.0, 8.0)]
    nb = c.NegativeBinomialRegressionModel([[1.0], [2.0], [3.0], [4.0]], [1, 2, 3, 10])
    assert nb.suggested_init() == [math.log(4), 0.0, math.log(0.53125)]
    assert c.NegativeBinomialRegressionModel([[1.0]] * 3, [2, 2, 2]).suggested_init()[-1] == -10.0
    assert nb.grad_nll([0.1, 0.2, 8.0])[-1] == 0.0
    assert nb.grad_nll([0.1, 0.2, -10.0])[-1] == 0.0
    assert nb.grad_nll([0.1, 0.2, 7.999])[-1] != 0.0
    p = c.PoissonRegressionModel([[1.0]], [3])
    assert p.dim() == p.n_params() == 2
    assert p.nll([NAN, 0]) == 1e300
    assert p.grad_nll([NAN, 0]) == [0.0, 0.0]
    assert c.LogisticRegressionModel([[0.0], [1.0]], bytes([0, 1])).nll([0, 0]) == pytest.approx(2 * math.log(2))
    assert c.LogisticRegressionModel([[0.0], [1.0]], bytearray([0, 1])).dim() == 2


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: c.LinearRegressionModel([[1, 2], [3, 4], [5, 6, 7]], [1, 2, 3]), ValueError,
         "Validation error: X must be rectangular: row 2 has len 3, expected 2"),
        (lambda: c.LinearRegressionModel([[1.0, NAN], [1.0]], [1, 2]), ValueError,
         "Validation error: X must contain only finite values"),
        (lambda: c.LinearRegressionModel([], []), ValueError, "Validation error: X must be non-empty (n>0, p>0)"),
        (lambda: c.LinearRegressionModel([[1], [2]], [1, 2]).nll([0.0]), ValueError,
         "NLL computation failed: Validation error: expected 2 parameters, got 1"),
        (lambda: c.LinearRegressionModel([[1], [2]], [1, 2]).grad_nll([0.0, NAN]), ValueError,
         "Gradient computation failed: Validation error: params must contain only finite values"),
        (lambda: c.LogisticRegressionModel([[0], [1], [2]], [0, 1, 2]), ValueError,
         "Validation error: y must contain only 0/1 values"),
        (lambda: c.PoissonRegressionModel([[1], [2], [3]], [1, 2, 3], offset=[0, 0]), ValueError,
         "Validation error: offset has wrong length: expected n=3, got 2"),
        (lambda: c.NegativeBinomialRegressionModel([[1]], [1], offset=[INF]), ValueError,
         "Validation error: offset must contain only finite values"),
        (lambda: c.ols_fit([[1, 1], [2, 2], [3, 3]], [1, 2, 3]), ValueError,
         "Computation error: OLS solve failed (singular XtX)"),
        (lambda: c.ols_fit([[1], [2]], [1, NAN]), ValueError, "Validation error: y must contain only finite values"),
        (lambda: c.PoissonRegressionModel([[1]], [-1]), OverflowError, None),
        (lambda: c.PoissonRegressionModel([[1]], [1.5]), TypeError, "y"),
        (lambda: c.LogisticRegressionModel([[1]], [256]), OverflowError, None),
        (lambda: c.LinearRegressionModel("ab", [1]), TypeError, "x"),
        (lambda: c.LinearRegressionModel([[1]], [1], True), TypeError, None),
        (lambda: c.LinearRegressionModel([[1]], [1], include_intercept=1), TypeError, "include_intercept"),
        (lambda: c.LinearRegressionModel([[1]], [1]).nll("ab"), TypeError, "params"),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert type(e.value) is exc
    if text is not None:
        assert text in str(e.value)
