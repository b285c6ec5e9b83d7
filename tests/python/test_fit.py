"""fit, fit_batch, map_fit and the MaximumLikelihoodEstimator class."""

import inspect
import math
import os
import subprocess
import sys

import pytest

import talvoris._core as c

UNSUPPORTED = (
    "Unsupported model type. Expected HistFactoryModel, UnbinnedModel, GaussianMeanModel, FunnelModel, "
    "FunnelNcpModel, StdNormalModel, a regression model, OrderedLogitModel, OrderedProbitModel, ComposedGlmModel, "
    "LmmMarginalModel, a survival model, an interval-censored model, a PK model, GammaRegressionModel, "
    "TweedieRegressionModel, GevModel, GpdModel, or EightSchoolsModel."
)
UNSUPPORTED_BATCH = (
    "Unsupported model type. Expected HistFactoryModel, GaussianMeanModel, a regression model, ComposedGlmModel, "
    "LmmMarginalModel, a survival model, or a PK model."
)
Y = [1.0, 2.0, 3.0, 4.5]


def gauss(y=Y, sigma=2.0):
    return c.GaussianMeanModel(y, sigma)


def same_fit(a, b):
    return (a.parameters, a.uncertainties, a.nll, a.converged, a.n_iter, a.warnings) == (
        b.parameters, b.uncertainties, b.nll, b.converged, b.n_iter, b.warnings)


# ---- signatures --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj, sig",
    [
        (c.fit, '(model, *, data=None, init_pars=None, device="cpu")'),
        (c.fit_batch, "(models_or_model, datasets=None)"),
        (c.map_fit, "(posterior)"),
        (c.MaximumLikelihoodEstimator.fit, "($self, model, *, data=None, init_pars=None)"),
        (c.MaximumLikelihoodEstimator.fit_minimum, "($self, model, *, data=None, init_pars=None, bounds=None)"),
        (c.MaximumLikelihoodEstimator.fit_batch, "($self, models_or_model, datasets=None)"),
    ],
)
def test_text_signatures(obj, sig):
    assert obj.__text_signature__ == sig


def test_docstrings():
    assert c.fit.__doc__.startswith("Convenience wrapper: fit model with optional overridden observations.\n\n")
    assert "cuda" in c.fit.__doc__
    assert c.map_fit.__doc__ == "Convenience wrapper: fit a Posterior (MAP) by minimizing negative log-posterior."
    assert c.MaximumLikelihoodEstimator.__doc__ == "Python wrapper for MaximumLikelihoodEstimator"
    assert str(inspect.signature(c.MaximumLikelihoodEstimator)) == (
        "(*, max_iter=1000, tol=1e-06, m=0, smooth_bounds=False)")
    assert c.MaximumLikelihoodEstimator.fit.__doc__.splitlines() == [
        "Fit any supported model (generic `LogDensityModel`) using MLE.",
        "",
        "`data=` is only supported for `HistFactoryModel` (overrides main-bin observations).",
        "`init_pars=` overrides the model's default initial parameters (warm-start).",
    ]
    lines = c.MaximumLikelihoodEstimator.fit_batch.__doc__.splitlines()
    assert lines[0].startswith("Fit multiple models in parallel (")
    assert lines[1:] == [
        "", "Two call forms:", "- `fit_batch(models)` — list of models, each with its own observations",
        "- `fit_batch(model, datasets)` — HistFactoryModel + list of observation vectors", "", "Notes:",
        "- Lists must be homogeneous (all items of the same supported model type).",
        "- `datasets=` is only supported for HistFactoryModel.",
    ]


# ---- fit ---------------------------------------------------------------------------------


def test_gaussian_mean_fit_matches_the_closed_form():
    r = c.fit(gauss())
    # μ̂ = ȳ, σ_μ = σ/√n
    assert r.parameters == pytest.approx([sum(Y) / len(Y)], abs=1e-9)
    assert r.uncertainties == pytest.approx([2.0 / math.sqrt(len(Y))], rel=1e-6)
    assert r.converged
    assert r.nll == pytest.approx(gauss().nll(r.parameters), abs=1e-15)


def test_fit_equals_the_estimator_method_and_accepts_subclasses():
    class MyFunnel(c.FunnelModel):
        pass

    m = MyFunnel(3)
    est = c.MaximumLikelihoodEstimator()
    assert same_fit(c.fit(m, init_pars=[0.5, 0.1, -0.1]), est.fit(m, init_pars=[0.5, 0.1, -0.1]))
    assert same_fit(c.fit(m), est.fit(m))
    assert same_fit(c.fit(m, data=None), c.fit(m))
    # device strings other than exactly "cuda" run the CPU fit
    assert same_fit(c.fit(gauss(), device="metal"), c.fit(gauss()))
    assert same_fit(c.fit(gauss(), device="CUDA"), c.fit(gauss()))


def test_init_pars_changes_the_start_only():
    m = c.StdNormalModel(3)
    r = c.fit(m, init_pars=[1.0, -2.0, 0.5])
    assert r.parameters == pytest.approx([0, 0, 0], abs=1e-6)
    assert r.initial_nll == pytest.approx(m.nll([1.0, -2.0, 0.5]))


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: c.fit(object()), ValueError, UNSUPPORTED),
        (lambda: c.fit(c.StdNormalModel(3), init_pars=[1, 1]), ValueError,
         "expected init_pars length = model.dim() = 3, got 2"),
        (lambda: c.fit(c.StdNormalModel(3), init_pars=[1, 1, math.nan]), ValueError,
         "init_pars must contain only finite values"),
        (lambda: c.fit(gauss(), data=[1.0]), ValueError, "data= is only supported for HistFactoryModel"),
        (lambda: c.fit(object(), data=[]), ValueError, "data= is only supported for HistFactoryModel"),
        (lambda: c.fit(gauss(), device="cuda"), ValueError, "device='cuda' requires a HistFactoryModel"),
        (lambda: c.fit(gauss(), device=None), TypeError, None),
        (lambda: c.fit(gauss(), data="abc"), TypeError, None),
        (lambda: c.fit(gauss([math.inf])), ValueError, "Fit failed: Validation error: mu must be finite"),
    ],
)
def test_fit_errors(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    if text is not None:
        assert str(e.value) == text


def test_fit_leaves_the_model_unchanged():
    m = c.EightSchoolsModel([28, 8, -3, 7, -1, 1, 18, 12], [15, 10, 16, 11, 9, 11, 10, 18])
    before = (m.suggested_init(), m.nll([1.0, 2.0] + [0.1] * 8))
    c.fit(m)
    assert (m.suggested_init(), m.nll([1.0, 2.0] + [0.1] * 8)) == before


# ---- the estimator class -----------------------------------------------------------------


def test_estimator_construction():
    c.MaximumLikelihoodEstimator()
    c.MaximumLikelihoodEstimator(tol=0)
    c.MaximumLikelihoodEstimator(tol=-0.0)
    c.MaximumLikelihoodEstimator(max_iter=0, m=7, smooth_bounds=True)
    for tol in [-1e-12, math.nan, math.inf]:
        with pytest.raises(ValueError) as e:
            c.MaximumLikelihoodEstimator(tol=tol)
        assert str(e.value) == "tol must be finite and >= 0"
    with pytest.raises(TypeError):
        c.MaximumLikelihoodEstimator(1000)
    with pytest.raises(OverflowError):
        c.MaximumLikelihoodEstimator(max_iter=-1)
    with pytest.raises(TypeError):
        c.MaximumLikelihoodEstimator(smooth_bounds=1)


def test_estimator_settings_reach_the_fit():
    m = c.FunnelModel(4)
    start = [1.0, 0.5, -0.5, 0.3]
    capped = c.MaximumLikelihoodEstimator(max_iter=1).fit(m, init_pars=start)
    assert capped.n_iter <= 1
    assert not same_fit(capped, c.MaximumLikelihoodEstimator().fit(m, init_pars=start))


def test_fit_minimum():
    est = c.MaximumLikelihoodEstimator()
    r = est.fit_minimum(gauss())
    assert r.parameters == pytest.approx([sum(Y) / len(Y)], abs=1e-9)
    assert r.initial_nll == gauss().nll([sum(Y) / len(Y)])
    r = est.fit_minimum(c.StdNormalModel(2), init_pars=[1.0, 1.0])
    assert r.initial_nll == 1.0
    with pytest.raises(ValueError) as e:
        est.fit_minimum(c.StdNormalModel(2), init_pars=[1.0])
    assert str(e.value) == "expected init_pars length = model.dim() = 2, got 1"


@pytest.mark.parametrize(
    "bounds, exc, text",
    [
        ([(0, 1), (0, 1)], ValueError, "bounds= is currently only supported for HistFactoryModel"),
        ([(0, 1)], ValueError, "expected bounds length = model.dim() = 2, got 1"),
        ([(0, 1), (1, 0)], ValueError, "bounds[1] invalid bounds: lo > hi, got (1, 0)"),
        ([(math.nan, 1), (1, 0)], ValueError, "bounds[0] bounds must be finite, got (NaN, 1)"),
        ([(0, 1), (0.5, math.inf)], ValueError, "bounds[1] bounds must be finite, got (0.5, inf)"),
        ([(0, 1), (0, 1, 2)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([(0, 1), [0, 1]], TypeError, None),
    ],
)
def test_fit_minimum_bounds_checks_come_before_the_class_check(bounds, exc, text):
    with pytest.raises(exc) as e:
        c.MaximumLikelihoodEstimator().fit_minimum(c.StdNormalModel(2), bounds=bounds)
    if text is not None:
        assert str(e.value) == text


# ---- fit_batch ---------------------------------------------------------------------------


def batch_models():
    return [gauss([1.0 + k, 2.0, 3.0 * k], 0.5 + k) for k in range(6)]


def test_fit_batch_in_input_order():
    models = batch_models()
    out = c.fit_batch(models)
    assert len(out) == len(models)
    for m, r in zip(models, out):
        assert same_fit(r, c.fit(m))
    est = c.MaximumLikelihoodEstimator(max_iter=5)
    assert same_fit(est.fit_batch([models[2]])[0], est.fit(models[2]))


@pytest.mark.parametrize(
    "args, kwargs, text",
    [
        (([],), {}, "models list must be non-empty"),
        ((gauss(),), {}, "Expected a list of models or (HistFactoryModel, datasets=...)"),
        (((gauss(), gauss()),), {}, "Expected a list of models or (HistFactoryModel, datasets=...)"),
        (([gauss(), c.StdNormalModel(1)],), {}, "All items in the list must be GaussianMeanModel"),
        (([c.FunnelModel()],), {}, UNSUPPORTED_BATCH),
        (([object()],), {}, UNSUPPORTED_BATCH),
        (([gauss()],), {"datasets": [[1.0]]}, "When datasets is given, first argument must be a HistFactoryModel"),
        (([gauss(), gauss([math.inf]), gauss()],), {}, "Fit failed: Validation error: mu must be finite"),
    ],
)
def test_fit_batch_errors(args, kwargs, text):
    with pytest.raises(ValueError) as e:
        c.fit_batch(*args, **kwargs)
    assert str(e.value) == text


def test_fit_batch_accepts_list_subclasses_and_rejects_bad_datasets():
    class Models(list):
        pass

    assert len(c.fit_batch(Models([gauss(), gauss()]))) == 2
    for bad in ["abc", [["a"]], ["ab"], 3]:
        with pytest.raises(TypeError, match="datasets"):
            c.fit_batch(gauss(), datasets=bad)


def _run_with_threads(n, code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    prog = f"import talvoris._core as c\nassert c.set_threads({n})\n" + code
    return subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, env=env, check=True).stdout


def test_fit_batch_does_not_depend_on_the_thread_count():
    code = (
        "ms=[c.GaussianMeanModel([1.0+k, 2.0, 3.0*k, -k], 0.5+k) for k in range(40)]\n"
        "print([(r.parameters, r.uncertainties, r.nll, r.n_iter) for r in c.fit_batch(ms)])\n"
        "bad=[c.GaussianMeanModel([1.0], 1.0)]*5 + [c.GaussianMeanModel([float('inf')], 1.0)] + "
        "[c.GaussianMeanModel([2.0], 1.0)]*30\n"
        "try:\n    c.fit_batch(bad)\nexcept ValueError as e:\n    print(e)\n"
    )
    one = _run_with_threads(1, code)
    assert one == _run_with_threads(16, code)
    assert one.splitlines()[1] == "Fit failed: Validation error: mu must be finite"


# ---- map_fit -----------------------------------------------------------------------------


def test_map_fit():
    m = gauss()
    p = c.Posterior(m)
    flat = c.map_fit(p)
    assert flat.parameters == pytest.approx(c.fit(m).parameters, abs=1e-9)
    assert flat.nll == pytest.approx(m.nll(flat.parameters), abs=1e-15)
    p.set_prior_normal("mu", 0.0, 1.0)
    r = c.map_fit(p)
    # Normal-normal posterior mode: (Σy/σ² + 0/1) / (n/σ² + 1)
    assert r.parameters == pytest.approx([(sum(Y) / 4.0) / (len(Y) / 4.0 + 1.0)], abs=1e-9)
    assert r.nll == pytest.approx(m.nll(r.parameters) + 0.5 * r.parameters[0] ** 2, abs=1e-12)
    assert p.priors()["mu"] == {"type": "normal", "center": 0.0, "width": 1.0}
    with pytest.raises(ValueError) as e:
        c.map_fit(m)
    assert str(e.value) == "map_fit expects a Posterior"


def test_map_fit_error_prefix():
    with pytest.raises(ValueError) as e:
        c.map_fit(c.Posterior(gauss([math.inf])))
    assert str(e.value) == "MAP fit failed: Validation error: mu must be finite"
