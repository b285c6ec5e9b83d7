"""Reference densities and the model-class surface they share; recognition by the dispatch."""

import math

import pytest

import talvoris._core as c

INF = math.inf
Y8 = [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0]
S8 = [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]

UNSUPPORTED = (
    "Unsupported model type. Expected HistFactoryModel, UnbinnedModel, HybridModel, GaussianMeanModel, FunnelModel, "
    "FunnelNcpModel, StdNormalModel, LinearRegressionModel, LogisticRegressionModel, OrderedLogitModel, "
    "OrderedProbitModel, PoissonRegressionModel, NegativeBinomialRegressionModel, ComposedGlmModel, LmmMarginalModel, "
    "ExponentialSurvivalModel, WeibullSurvivalModel, LogNormalAftModel, CoxPhModel, OneCompartmentOralPkModel, "
    "OneCompartmentOralPkNlmeModel, TwoCompartmentIvPkModel, TwoCompartmentOralPkModel, ThreeCompartmentIvPkModel, "
    "ThreeCompartmentOralPkModel, GammaRegressionModel, TweedieRegressionModel, GevModel, GpdModel, "
    "IntervalCensoredWeibullModel, IntervalCensoredWeibullAftModel, IntervalCensoredExponentialModel, "
    "IntervalCensoredLogNormalModel, or EightSchoolsModel."
)


def all_models():
    return [
        c.StdNormalModel(dim=3),
        c.FunnelModel(),
        c.FunnelNcpModel(dim=4),
        c.GaussianMeanModel([1.0, 2.0, 3.0], 2.0),
        c.EightSchoolsModel(Y8, S8),
    ]


def test_values_from_the_closed_forms():
    m = c.StdNormalModel(dim=3)
    assert m.nll([1, 2, 2]) == 4.5
    assert m.grad_nll([1, 2, 2]) == [1.0, 2.0, 2.0]
    assert m.parameter_names() == ["x0", "x1", "x2"]
    assert m.suggested_bounds() == [(-INF, INF)] * 3

    f = c.FunnelModel()
    assert f.parameter_names() == ["y", "x[1]"]
    assert f.suggested_init() == [0.0, 0.0]
    assert f.suggested_bounds() == [(-INF, INF), (-INF, INF)]
    assert f.nll([0, 0]) == 2.9364893550774553  # ln 3 + ln 2π
    assert f.grad_nll([0, 0]) == [0.5, 0.0]
    f3 = c.FunnelModel(3)
    assert f3.nll([1, 1, 2]) == pytest.approx(5.83068204676629, abs=1e-14)
    assert f3.grad_nll([1, 1, 2]) == pytest.approx([0.19141250818250533, 0.36787944117144233, 0.7357588823428847], abs=1e-15)

    n = c.FunnelNcpModel(dim=2)
    assert n.nll([3, 1]) == 1.0
    assert n.grad_nll([3, 1]) == [1 / 3, 1.0]
    assert n.parameter_names() == ["v", "z[1]"]
    assert c.FunnelNcpModel().dim() == 10

    g = c.GaussianMeanModel([1, 2, 3], 2.0)
    assert g.suggested_init() == [2.0]
    assert (g.nll([2]), g.grad_nll([2])) == (0.25, [0.0])
    assert (g.nll([0]), g.grad_nll([0])) == (1.75, [-1.5])

    e = c.EightSchoolsModel([1, 2], [1, 1])
    assert e.nll([0, 1, 0, 0]) == 2.539220713153281  # 2.5 + ln 1.04
    assert e.grad_nll([0, 1, 0, 0]) == [-3.0, 0.07692307692307693, -1.0, -2.0]
    assert e.nll([1, 2, 0.5, -0.5]) == 2.9184200051182736
    assert e.parameter_names() == ["mu", "tau", "theta_raw[0]", "theta_raw[1]"]
    assert e.suggested_init() == [0.0, 1.0, 0.0, 0.0]
    assert e.suggested_bounds() == [(-INF, INF), (0.0, INF), (-INF, INF), (-INF, INF)]

    for model in all_models():
        assert model.n_params() == model.dim() == len(model.parameter_names())


def test_params_accept_sequences_and_arrays():
    np = pytest.importorskip("numpy")
    m = c.StdNormalModel(3)
    assert m.nll((1, 2, 2)) == m.nll(np.array([1.0, 2.0, 2.0])) == 4.5
    for bad in ["abc", 3.0, None, [1, "a", 2]]:
        with pytest.raises(TypeError, match="params"):
            m.nll(bad)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: c.StdNormalModel(3).nll([0, 0, 0, 0]), ValueError,
         "NLL computation failed: Validation error: expected 3 parameters, got 4"),
        (lambda: c.StdNormalModel(2).nll([0, math.nan]), ValueError,
         "NLL computation failed: Validation error: params must be finite"),
        (lambda: c.StdNormalModel(2).grad_nll([math.inf]), ValueError,
         "Gradient computation failed: Validation error: expected 2 parameters, got 1"),
        (lambda: c.FunnelModel().nll([0]), ValueError,
         "NLL computation failed: Validation error: expected 2 parameters, got 1"),
        (lambda: c.GaussianMeanModel([1.0], 1.0).nll([0, 1]), ValueError,
         "NLL computation failed: Validation error: expected 1 parameter"),
        (lambda: c.GaussianMeanModel([1.0], 1.0).grad_nll([math.nan]), ValueError,
         "Gradient computation failed: Validation error: mu must be finite"),
        # The eight-schools model raises the display text alone.
        (lambda: c.EightSchoolsModel([1, 2], [1, 1]).nll([0, 0, 0, 0]), ValueError,
         "Validation error: tau must be finite and > 0, got 0"),
        (lambda: c.EightSchoolsModel([1, 2], [1, 1]).grad_nll([0, 1, 0]), ValueError,
         "Validation error: expected 4 parameters, got 3"),
        # Constructors.
        (lambda: c.StdNormalModel(0), ValueError, "Validation error: dim must be >= 1"),
        (lambda: c.FunnelModel(1), ValueError, "FunnelModel requires d >= 2"),
        (lambda: c.FunnelModel(dim=0), ValueError, "FunnelModel requires d >= 2"),
        (lambda: c.FunnelNcpModel(1), ValueError, "FunnelNcpModel requires d >= 2"),
        (lambda: c.GaussianMeanModel([], -1.0), ValueError, "Validation error: y must be non-empty"),
        (lambda: c.GaussianMeanModel([1.0], 0.0), ValueError, "Validation error: sigma must be finite and > 0"),
        (lambda: c.GaussianMeanModel([1.0, math.nan], 1.0), ValueError,
         "Validation error: y must contain only finite values"),
        (lambda: c.GaussianMeanModel([-math.inf], 1.0), ValueError,
         "Validation error: y must contain only finite values"),
        (lambda: c.EightSchoolsModel([1, math.inf], [1, 1]), ValueError,
         "Validation error: y must contain only finite values"),
        (lambda: c.EightSchoolsModel([math.nan], [1]), ValueError,
         "Validation error: y must contain only finite values"),
        (lambda: c.EightSchoolsModel([1, 2], [math.nan]), ValueError,
         "Validation error: y and sigma must have the same length, got 2 and 1"),
        (lambda: c.EightSchoolsModel([], []), ValueError, "Validation error: at least one school required"),
        (lambda: c.EightSchoolsModel([1, 2, 3], [1, 0, -1]), ValueError,
         "Validation error: sigma[1] must be finite and > 0, got 0"),
        (lambda: c.EightSchoolsModel([1], [1], prior_tau_scale=-2.5), ValueError,
         "Validation error: prior_tau_scale must be finite and > 0, got -2.5"),
        # Argument conversion.
        (lambda: c.StdNormalModel(-1), OverflowError, None),
        (lambda: c.StdNormalModel(1.5), TypeError, "dim"),
        (lambda: c.EightSchoolsModel([1], [1], 5.0), TypeError, None),
        (lambda: c.GaussianMeanModel("abc", 1.0), TypeError, "y"),
    ],
)
def test_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if text is not None:
        if exc is TypeError:
            assert text in str(e.value)
        else:
            assert str(e.value) == text


def test_grad_nll_ignores_tau():
    # (NaN data, which used to propagate into the NLL, is refused by the constructor: see test_errors.)
    e = c.EightSchoolsModel([1, 2], [1, 1])
    assert len(e.grad_nll([0, 0, 0, 0])) == 4


def test_dispatch_recognises_reference_classes_and_subclasses():
    class MyFunnel(c.FunnelModel):
        pass

    for model in all_models() + [MyFunnel(3)]:
        p = c.Posterior(model)
        assert p.parameter_names() == model.parameter_names()
        x = model.suggested_init()
        if isinstance(model, c.EightSchoolsModel):
            x[1] = 1.5
        assert p.logpdf(x) == -model.nll(x)


def test_dispatch_rejects_duck_typed_objects():
    class Duck:
        def nll(self, p):
            return 0.0

        def grad_nll(self, p):
            return [0.0]

        def dim(self):
            return 1

    for obj in [Duck(), object(), None, 3.0, "FunnelModel"]:
        with pytest.raises(ValueError) as e:
            c.Posterior(obj)
        assert str(e.value) == UNSUPPORTED


def test_dispatch_copies_the_model():
    # A Posterior keeps its own copy: the Python model object can go away.
    m = c.GaussianMeanModel([1.0, 2.0, 3.0], 2.0)
    p = c.Posterior(m)
    del m
    assert p.logpdf([2.0]) == -0.25
