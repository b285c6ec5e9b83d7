"""fit, fit_batch, map_fit and the MaximumLikelihoodEstimator class."""

import json
import math

import pytest

import talvoris._core as c
from histfactory_data import systematics_workspace

# The classes fit accepts, in the order they are tried.
RECOGNISED = [
    "HistFactoryModel", "UnbinnedModel", "HybridModel", "GaussianMeanModel", "FunnelModel", "FunnelNcpModel",
    "StdNormalModel", "LinearRegressionModel", "LogisticRegressionModel", "OrderedLogitModel",
    "OrderedProbitModel", "PoissonRegressionModel", "NegativeBinomialRegressionModel", "ComposedGlmModel",
    "LmmMarginalModel", "ExponentialSurvivalModel", "WeibullSurvivalModel", "LogNormalAftModel", "CoxPhModel",
    "OneCompartmentOralPkModel", "OneCompartmentOralPkNlmeModel", "TwoCompartmentIvPkModel",
    "TwoCompartmentOralPkModel", "ThreeCompartmentIvPkModel", "ThreeCompartmentOralPkModel",
    "GammaRegressionModel", "TweedieRegressionModel", "GevModel", "GpdModel", "IntervalCensoredWeibullModel",
    "IntervalCensoredWeibullAftModel", "IntervalCensoredExponentialModel", "IntervalCensoredLogNormalModel",
    "EightSchoolsModel",
]
# The batch kinds of fit_batch's list form, in the order the first item is classified.
BATCH_KINDS = [
    "HistFactoryModel", "UnbinnedModel", "GaussianMeanModel", "LinearRegressionModel", "LogisticRegressionModel",
    "OrderedLogitModel", "OrderedProbitModel", "PoissonRegressionModel", "NegativeBinomialRegressionModel",
    "ComposedGlmModel", "LmmMarginalModel", "ExponentialSurvivalModel", "WeibullSurvivalModel",
    "LogNormalAftModel", "CoxPhModel", "OneCompartmentOralPkModel", "OneCompartmentOralPkNlmeModel",
]


def unsupported_text(names):
    return "Unsupported model type. Expected " + ", ".join(names[:-1]) + ", or " + names[-1] + "."


UNSUPPORTED = unsupported_text(RECOGNISED)
UNSUPPORTED_BATCH = unsupported_text(BATCH_KINDS)
Y = [1.0, 2.0, 3.0, 4.5]


def gauss(y=Y, sigma=2.0):
    return c.GaussianMeanModel(y, sigma)


# gauss([1e308] * 2)'s starting point (the data mean) overflows to inf, which its NLL refuses.


def same_fit(a, b):
    return (a.parameters, a.uncertainties, a.nll, a.converged, a.n_iter, a.warnings) == (
        b.parameters, b.uncertainties, b.nll, b.converged, b.n_iter, b.warnings)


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
        (lambda: c.fit(gauss([1e308] * 2)), ValueError, "Fit failed: Validation error: mu must be finite"),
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


# A Gaussian mean in other units: y * k with sigma * k. The MLE is mean(y) * k, a minimum of
# value (sum of squares) / (2 sigma^2) + n log(sigma sqrt(2 pi)) whatever k.
@pytest.mark.parametrize("k", [1e-3, 1.0, 1e4])
def test_converged_means_at_a_minimum_in_any_units(k):
    m = gauss([k * v for v in Y], 2.0 * k)
    r = c.fit(m)
    assert r.converged, r.termination_reason
    assert r.parameters[0] == pytest.approx(k * sum(Y) / len(Y), rel=1e-8)
    # Stopped before its first iteration: converged only at the minimum, and the reason says why.
    start = [k * 10.0]
    stopped = c.MaximumLikelihoodEstimator(max_iter=0).fit(m, init_pars=start)
    assert not stopped.converged
    assert stopped.parameters == start
    at_min = c.MaximumLikelihoodEstimator(max_iter=0).fit(m, init_pars=r.parameters)
    assert at_min.converged, at_min.termination_reason
    assert at_min.termination_reason in ("Solver converged",
                                         "Maximum number of iterations reached (first-order condition holds)")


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
    "accepted, call",
    [(RECOGNISED, lambda m: c.fit(m)), (BATCH_KINDS, lambda m: c.fit_batch([m]))],
    ids=["fit", "fit_batch"],
)
def test_the_unsupported_message_names_exactly_the_accepted_classes_in_order(accepted, call):
    # An instance whose __init__ never ran is refused with TypeError by the class that
    # recognises it, and with the unsupported-model ValueError by a call that tries no such class.
    model_classes = sorted(n for n in dir(c) if n.endswith("Model") and isinstance(getattr(c, n), type))
    assert set(accepted) <= set(model_classes)
    accepted_types = {getattr(c, n) for n in accepted}  # an alias is the class it names
    for name in model_classes:
        cls = getattr(c, name)
        if cls in accepted_types:
            with pytest.raises(TypeError, match="not initialized"):
                call(cls.__new__(cls))
        else:
            with pytest.raises(ValueError) as e:
                call(cls.__new__(cls))
            assert str(e.value) == unsupported_text(accepted), name
    with pytest.raises(ValueError) as e:
        call(object())
    assert str(e.value) == unsupported_text(accepted)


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
        (([gauss(), gauss([1e308] * 2), gauss()],), {}, "Fit failed: Validation error: mu must be finite"),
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


def test_fit_batch_does_not_depend_on_the_thread_count(run_fresh):
    code = (
        "ms=[c.GaussianMeanModel([1.0+k, 2.0, 3.0*k, -k], 0.5+k) for k in range(40)]\n"
        "print([(r.parameters, r.uncertainties, r.nll, r.n_iter) for r in c.fit_batch(ms)])\n"
        "bad=[c.GaussianMeanModel([1.0], 1.0)]*5 + [c.GaussianMeanModel([1e308] * 2, 1.0)] + "
        "[c.GaussianMeanModel([2.0], 1.0)]*30\n"
        "try:\n    c.fit_batch(bad)\nexcept ValueError as e:\n    print(e)\n"
    )
    one = run_fresh(code, threads=1)
    assert one == run_fresh(code, threads=16)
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
        c.map_fit(c.Posterior(gauss([1e308] * 2)))
    assert str(e.value) == "MAP fit failed: Validation error: mu must be finite"


# ---- HistFactory models through the dispatch ------------------------------------------------

def single_bin(observed=70.0):
    ws = {
        "channels": [{"name": "c", "samples": [
            {"name": "s", "data": [10.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "b", "data": [50.0], "modifiers": [
                {"name": "k", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]},
        ]}],
        "observations": [{"name": "c", "data": [observed]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
            {"name": "k", "fixed": True, "inits": [0.0]}]}}],
        "version": "1.0.0",
    }
    return c.from_pyhf(json.dumps(ws))


def test_histfactory_fit_and_data_override(two_bin_model):
    m = two_bin_model
    r = c.fit(m)
    assert r.parameters[0] == pytest.approx(0.0, abs=1e-6) and r.n_active_bounds >= 1
    assert same_fit(c.fit(m, init_pars=[1, 1, 1]), c.MaximumLikelihoodEstimator().fit(m, init_pars=[1, 1, 1]))
    # Closed form for one bin without nuisance parameters: μ̂ = (n − b)/s, σ = √n/s.
    m1 = single_bin()
    r1 = c.fit(m1)
    assert r1.parameters[0] == pytest.approx(2.0, abs=1e-5)
    assert r1.uncertainties[0] == pytest.approx(math.sqrt(70) / 10, rel=1e-3)
    assert c.fit(m1, data=[60.0]).parameters[0] == pytest.approx(1.0, abs=1e-5)
    # The override changes only the copy.
    assert c.fit(m1).parameters[0] == pytest.approx(2.0, abs=1e-5)
    with pytest.raises(ValueError) as e:
        c.fit(m, data=[])
    assert str(e.value) == (
        "Failed to set observed data: Validation error: Observed main data length mismatch: expected 2, got 0")


def test_histfactory_cuda_branch(two_bin_model):
    m = two_bin_model
    with pytest.raises(ValueError) as e:
        c.fit(m, device="cuda")
    assert str(e.value) == "GPU fit failed: Computation error: CUDA support not compiled in. Build with --features cuda"
    with pytest.raises(ValueError) as e:
        c.fit(m, device="cuda", data=[1.0])
    assert str(e.value) == (
        "Failed to set data: Validation error: Observed main data length mismatch: expected 2, got 1")


def test_fit_batch_datasets_form(two_bin_model):
    m = two_bin_model
    sets = [[51.0, 48.0], [62.0, 63.0], [40.0, 45.0]]
    out = c.fit_batch(m, datasets=sets)
    for d, r in zip(sets, out):
        assert same_fit(r, c.fit(m, data=d))
    assert c.fit_batch(m, datasets=[]) == []
    with pytest.raises(ValueError) as e:
        c.fit_batch(m, datasets=[[51.0, 48.0], [1.0, 2.0], [1.0, 2.0, 3.0]])
    assert str(e.value) == (
        "Failed to set observed data: Validation error: Observed main data length mismatch: expected 2, got 3")
    with pytest.raises(ValueError) as e:
        c.fit_batch([m, gauss()])
    assert str(e.value) == "All items in the list must be HistFactoryModel"
    with pytest.raises(ValueError) as e:
        c.fit_batch(m)
    assert str(e.value) == "Expected a list of models or (HistFactoryModel, datasets=...)"
    assert [r.parameters for r in c.fit_batch([m, single_bin()])] == [c.fit(m).parameters, c.fit(single_bin()).parameters]


def test_fit_batch_datasets_form_does_not_depend_on_the_thread_count(two_bin_json, run_fresh):
    code = (
        f"m=c.from_pyhf({two_bin_json!r})\n"
        "sets=[[40.0+k, 70.0-k] for k in range(60)]\n"
        "out=c.fit_batch(m, datasets=sets)\n"
        "assert all(r.parameters == c.fit(m, data=d).parameters for r, d in zip(out, sets))\n"
        "print([(r.parameters, r.uncertainties, r.nll, r.n_iter) for r in out])\n"
        "try:\n    c.fit_batch(m, datasets=sets[:30] + [[1.0]] + sets[30:] + [[1.0, 2.0, 3.0]])\n"
        "except ValueError as e:\n    print(e)\n"
    )
    one = run_fresh(code, threads=1)
    assert one == run_fresh(code, threads=16)
    assert one.splitlines()[1] == (
        "Failed to set observed data: Validation error: Observed main data length mismatch: expected 2, got 1")


def test_fit_batch_datasets_form_wraps_every_result_of_a_large_batch(two_bin_json, run_fresh):
    # Results are wrapped by the calling thread between its own fits while the pool runs the
    # rest: every slot must end up holding its own data set's result, on any thread count.
    code = (
        f"m=c.from_pyhf({two_bin_json!r})\n"
        "sets=[[30.0 + k % 47, 80.0 - k % 31] for k in range(1500)]\n"
        "out=c.fit_batch(m, datasets=sets)\n"
        "assert len(out) == len(sets) and all(type(r).__name__ == 'FitResult' for r in out)\n"
        "assert all(out[k].parameters == c.fit(m, data=sets[k]).parameters for k in range(0, 1500, 97))\n"
        "print(hash(tuple(tuple(r.parameters) + tuple(r.uncertainties) + (r.nll,) for r in out)))\n"
        "try:\n    c.fit_batch(m, datasets=sets + [[-1.0, 2.0]])\n"
        "except ValueError as e:\n    print(e)\n"
    )
    one = run_fresh(code, threads=1)
    assert one == run_fresh(code, threads=16)
    assert one.splitlines()[1].startswith("Failed to set observed data: ")


def _two_channels():
    # The systematics workspace with a control region sharing its normsys.
    ws = systematics_workspace()
    ws["channels"].append({"name": "cr", "samples": [
        {"name": "bkg", "data": [200.0, 150.0], "modifiers": [
            {"name": "norm", "type": "normsys", "data": {"hi": 1.15, "lo": 0.9}},
            {"name": "unc_cr", "type": "shapesys", "data": [10.0, 9.0]}]}]})
    ws["observations"].append({"name": "cr", "data": [205.0, 148.0]})
    return ws


def test_fit_batch_datasets_form_equals_single_fits_of_each_data_set(run_fresh):
    # On two threads each thread fits a long run of data sets one after another: whatever a
    # thread keeps between its fits (zero counts coming and going, counts at other scales,
    # the same data set twice in a row) must leave every result that of fitting the data set
    # alone, to the last bit.
    code = (
        f"m=c.from_pyhf({json.dumps(_two_channels())!r})\n"
        "base=[36.0, 30.0, 0.0, 205.0, 148.0]\n"
        "sets=[]\n"
        "for k in range(48):\n"
        "    s=[v * (1e-3, 1.0, 1e4)[k % 3] + (k % 5) for v in base]\n"
        "    if k % 4 == 1: s[k % 5]=0.0\n"
        "    sets.append(s)\n"
        "sets += [[0.0] * 5, [0.0] * 5, sets[7], sets[7]]\n"
        "out=c.fit_batch(m, datasets=sets)\n"
        "keys=lambda r: tuple(float.hex(v) for v in r.parameters + r.uncertainties + [r.nll, r.edm]) + (\n"
        "    r.converged, r.n_iter, r.n_fev, tuple(r.warnings))\n"
        "bad=[k for k, (r, d) in enumerate(zip(out, sets)) if keys(r) != keys(c.fit(m, data=d))]\n"
        "print(len(out), bad)\n"
    )
    assert run_fresh(code, threads=2).split() == ["52", "[]"]


def test_fit_batch_datasets_form_fills_every_slot_of_a_batch_longer_than_its_lookahead(two_bin_json, run_fresh):
    # Result objects are made some thousands of data sets ahead of the fits: slots past that
    # window, and the last ones, must hold their own data set's result too.
    code = (
        f"m=c.from_pyhf({two_bin_json!r})\n"
        "sets=[[30.0 + k % 53, 80.0 - k % 37] for k in range(9000)]\n"
        "out=c.fit_batch(m, datasets=sets)\n"
        "one={tuple(d): c.fit(m, data=d) for d in map(tuple, sets)}\n"
        "bad=[k for k, (r, d) in enumerate(zip(out, sets)) if not (type(r).__name__ == 'FitResult' and\n"
        "     (r.parameters, r.uncertainties, r.nll) == (one[tuple(d)].parameters, one[tuple(d)].uncertainties,\n"
        "                                                one[tuple(d)].nll))]\n"
        "print(len(out), bad)\n"
    )
    assert run_fresh(code, threads=3).split() == ["9000", "[]"]


def test_fit_minimum_on_histfactory_takes_bounds(two_bin_model):
    est = c.MaximumLikelihoodEstimator()
    m = two_bin_model
    free = est.fit_minimum(m)
    assert free.parameters == pytest.approx(c.fit(m).parameters, abs=1e-5)
    fixed = est.fit_minimum(m, bounds=[(1.0, 1.0), (0.5, 1.5), (0.5, 1.5)])
    assert fixed.parameters[0] == 1.0
    assert fixed.nll >= free.nll


# ---- profile intervals -----------------------------------------------------------------------


def test_profile_ci_py(two_bin_model):
    m1 = single_bin()
    r = c.profile_ci_py(m1, c.fit(m1), param_idx=0)
    assert list(r) == ["param_idx", "mle", "ci_lower", "ci_upper", "n_evals"]
    # 2ΔNLL = 3.841 for one Poisson bin with n = 70, s = 10, b = 50 (solved in closed form):
    assert r["ci_lower"] == pytest.approx(0.4857293391, abs=1e-4)
    assert r["ci_upper"] == pytest.approx(3.7701813448, abs=1e-4)
    g = gauss()
    (ci,) = c.profile_ci_py(g, c.fit(g))
    half = math.sqrt(3.841) * 2.0 / math.sqrt(len(Y))  # ȳ ± √χ² σ/√n
    assert ci["ci_lower"] == pytest.approx(sum(Y) / 4 - half, abs=1e-4)
    assert ci["ci_upper"] == pytest.approx(sum(Y) / 4 + half, abs=1e-4)
    m = two_bin_model
    all_ci = c.profile_ci_py(m, c.fit(m))
    assert [d["param_idx"] for d in all_ci] == [0, 1, 2]
    assert all_ci[1] == c.profile_ci_py(m, c.fit(m), param_idx=1)


def test_profile_ci_py_checks_before_any_fit(two_bin_model):
    m = two_bin_model
    r = c.fit(m)
    with pytest.raises(ValueError) as e:
        c.profile_ci_py(m, r, param_idx=3)
    assert str(e.value) == "Validation error: param_idx 3 out of range (dim=3)"
    with pytest.raises(ValueError) as e:
        c.profile_ci_py(m, c.fit(c.StdNormalModel(2)))
    assert str(e.value) == "fit_result has 2 parameters and 2 uncertainties, model has 3"
    with pytest.raises(TypeError, match="fit_result"):
        c.profile_ci_py(m, {"parameters": [0, 1, 1]})
    with pytest.raises(OverflowError):
        c.profile_ci_py(m, r, param_idx=-1)
    with pytest.raises(ValueError) as e:
        c.profile_ci_py(object(), r)
    assert str(e.value) == UNSUPPORTED


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, 0.0, -1.0])
def test_profile_ci_py_refuses_a_threshold_or_tolerance_that_ends_the_search(value):
    # A NaN threshold used to report the whole search range as the interval.
    m = gauss()
    r = c.fit(m)
    for kwargs, text in [(dict(chi2_level=value), "chi2_level must be finite and > 0"),
                         (dict(tol=value), "tol must be finite and > 0")]:
        for model in (m, object()):  # checked before the model is looked at
            with pytest.raises(ValueError) as e:
                c.profile_ci_py(model, r, **kwargs)
            assert str(e.value) == text


# ---- map_estimate ----------------------------------------------------------------------------


def test_map_estimate():
    g = gauss()
    d = c.map_estimate(g, [(0.0, 1.0)])
    assert list(d) == ["params", "se", "nll_posterior", "nll", "log_prior", "n_iter", "converged", "param_names",
                       "shrinkage"]
    post_mode = (sum(Y) / 4.0) / (len(Y) / 4.0 + 1.0)
    assert d["params"] == pytest.approx([post_mode], abs=1e-7)
    assert d["se"] == pytest.approx([1 / math.sqrt(len(Y) / 4.0 + 1.0)], rel=1e-4)
    assert d["log_prior"] == pytest.approx(-0.5 * post_mode ** 2, abs=1e-9)
    assert d["nll"] == pytest.approx(g.nll(d["params"]), abs=1e-12)
    assert d["param_names"] == ["mu"]
    mle = sum(Y) / 4.0
    assert d["shrinkage"] == pytest.approx([(post_mode - mle) / mle], abs=1e-6)
    assert c.map_estimate(g, [(0.0, 1.0)], compute_se=False)["se"] is None


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda hf: c.map_estimate(hf, [(1, 2)]), ValueError,
         "MAP estimation failed: Validation error: priors length must match model.dim(): 1 != 3"),
        (lambda hf: c.map_estimate(hf, [(1, 2), (1, 2)]), ValueError,
         "MAP estimation failed: Validation error: priors length must match model.dim(): 2 != 3"),
        (lambda hf: c.map_estimate(gauss(), [(0.0, 0.0)]), ValueError,
         "MAP estimation failed: Validation error: Normal prior width must be finite and > 0, got 0"),
        (lambda hf: c.map_estimate(gauss(), [[0.0, 1.0]]), TypeError, None),
        (lambda hf: c.map_estimate(gauss(), [(0.0, 1.0)], compute_se=1), TypeError, None),
        (lambda hf: c.map_estimate(gauss(), [(0.0, 1.0)], max_iter=-1), OverflowError, None),
        (lambda hf: c.map_estimate(object(), [(0.0, 1.0)]), ValueError, UNSUPPORTED),
        (lambda hf: c.map_estimate(gauss(), [(0.0, 1.0)], init=[1.0, 2.0]), ValueError,
         "MAP estimation failed: Validation error: map_estimate: init length 2 != model.dim() 1"),
    ],
)
def test_map_estimate_errors(call, exc, text, two_bin_model):
    with pytest.raises(exc) as e:
        call(two_bin_model)
    if text is not None:
        assert str(e.value) == text


# ---- nominal-yield losses ----------------------------------------------------------------------


def two_sample_model():
    ws = {
        "channels": [{"name": "c", "samples": [
            {"name": "s", "data": [5.0, 8.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "b", "data": [50.0, 40.0], "modifiers": [
                {"name": "bu", "type": "shapesys", "data": [5.0, 4.0]}]},
        ]}],
        "observations": [{"name": "c", "data": [60.0, 52.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }
    return c.from_pyhf(json.dumps(ws))


def test_nominal_losses_change_the_model_only_on_success():
    est = c.MaximumLikelihoodEstimator()
    m = two_sample_model()
    x = [1.0, 1.0, 1.0]
    before = m.nll(x)
    q0, grad = est.q0_like_loss_and_grad_nominal(m, channel="c", sample="s", nominal=[6.0, 9.0])
    assert q0 >= 0 and len(grad) == 2
    assert m.nll(x) != before  # the new yields stay in the model
    after = m.nll(x)
    for kwargs, text in [
        (dict(channel="x", sample="s", nominal=[1.0, 1.0]),
         "Failed to set sample nominal: Validation error: Unknown channel: x"),
        (dict(channel="c", sample="s", nominal=[1.0]),
         "Failed to set sample nominal: Validation error: Nominal length mismatch: expected 2, got 1"),
        (dict(channel="c", sample="s", nominal=[math.nan, 1.0]), "nominal must contain only finite values"),
        # A sample with a shape modifier is refused, and its yields are left as they were.
        (dict(channel="c", sample="b", nominal=[10.0, 10.0]),
         "q0_like failed: Validation error: Nominal override is not supported for samples with shape/aux "
         "modifiers (channel_idx=0, sample_idx=1)"),
    ]:
        with pytest.raises(ValueError) as e:
            est.q0_like_loss_and_grad_nominal(m, **kwargs)
        assert str(e.value) == text
        assert m.nll(x) == after
    with pytest.raises(ValueError) as e:
        est.qmu_like_loss_and_grad_nominal(m, mu_test=math.inf, channel="c", sample="s", nominal="bad")
    assert str(e.value) == "mu_test must be finite"
    qmu, g = est.qmu_like_loss_and_grad_nominal(m, mu_test=2.0, channel="c", sample="s", nominal=[6.0, 9.0])
    assert qmu >= 0 and len(g) == 2
    with pytest.raises(TypeError, match="model"):
        est.q0_like_loss_and_grad_nominal(gauss(), channel="c", sample="s", nominal=[1.0, 1.0])


# ---- HistFactory-only estimator methods --------------------------------------------------------


def test_estimator_fit_toys_and_ranking(two_bin_model):
    est = c.MaximumLikelihoodEstimator()
    m = two_bin_model
    assert est.fit_toys(m, m.suggested_init(), n_toys=0) == []
    toys = est.fit_toys(m, m.suggested_init(), n_toys=5, seed=7)
    assert all(t.uncertainties == [0.0, 0.0, 0.0] for t in toys)
    # Toy i of seed s is toy 0 of seed s + i.
    assert toys[2].parameters == est.fit_toys(m, m.suggested_init(), n_toys=1, seed=9)[0].parameters
    with pytest.raises(ValueError) as e:
        est.fit_toys(m, [1.0], n_toys=3)
    assert str(e.value) == "Toy fit failed: Validation error: Parameter length mismatch: expected 3, got 1"
    rows = est.ranking(two_sample_model())
    assert [list(r) for r in rows] == [["name", "delta_mu_up", "delta_mu_down", "pull", "constraint"]] * 2
    impacts = [max(abs(r["delta_mu_up"]), abs(r["delta_mu_down"])) for r in rows]
    assert impacts == sorted(impacts, reverse=True)
    for call in (lambda: est.ranking(gauss()), lambda: est.fit_toys(c.StdNormalModel(2), [0.0, 0.0])):
        with pytest.raises(TypeError, match="model"):
            call()
