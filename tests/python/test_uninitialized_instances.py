"""Instances made with Cls.__new__(Cls), whose __init__ never ran, are refused everywhere."""

import inspect
import math

import pytest

import talvoris._core as c

CLASSES = sorted({v for v in vars(c).values() if isinstance(v, type)}, key=lambda t: t.__name__)
MESSAGE = r"object is not initialized: \w+\.__init__\(\) was not called"


def members(cls):
    """(name, call) for every method and property of cls, reached through the instance and
    through the class; each call takes the instance and passes None for every required
    argument."""
    out = []
    for name, attr in vars(cls).items():
        if name == "__init__" or isinstance(attr, staticmethod):
            continue
        if isinstance(attr, property):
            out.append((name, lambda obj, name=name: getattr(obj, name)))
            out.append((name, lambda obj, attr=attr: attr.fget(obj)))
        elif callable(attr):
            args, kwargs = [], {}
            for p in inspect.signature(getattr(cls, name)).parameters.values():  # without self
                if p.default is not inspect.Parameter.empty:
                    continue
                if p.kind == p.KEYWORD_ONLY:
                    kwargs[p.name] = None
                else:
                    args.append(None)
            out.append((name, lambda obj, name=name, a=args, k=kwargs: getattr(obj, name)(*a, **k)))
            out.append((name, lambda obj, name=name, a=args, k=kwargs: getattr(cls, name)(obj, *a, **k)))
    return out


@pytest.mark.parametrize("cls", CLASSES, ids=lambda t: t.__name__)
def test_members_of_an_uninitialized_instance_raise(cls):
    obj = cls.__new__(cls)
    calls = members(cls)
    assert calls
    for name, call in calls:
        with pytest.raises(TypeError, match=MESSAGE):
            call(obj)


MODEL_CLASSES = [t for t in CLASSES if "grad_nll" in vars(t)]


@pytest.mark.parametrize("cls", MODEL_CLASSES, ids=lambda t: t.__name__)
def test_functions_refuse_an_uninitialized_model(cls):
    obj = cls.__new__(cls)
    calls = [
        lambda: c.fit(obj),
        lambda: c.Posterior(obj),
        lambda: c.sample(obj, n_chains=1, n_warmup=0, n_samples=1),
        lambda: c.profile_ci_py(obj, c.fit(c.StdNormalModel(1))),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=MESSAGE):
            call()


def test_functions_refuse_uninitialized_results_and_posteriors():
    m = c.GaussianMeanModel([1.0, 2.0], 1.0)
    fit = c.FitResult.__new__(c.FitResult)
    post = c.Posterior.__new__(c.Posterior)
    calls = [
        lambda: c.profile_ci_py(m, fit),
        lambda: c.map_fit(post),
        lambda: c.sample_mams(post, n_chains=1, n_warmup=0, n_samples=1),
        lambda: c.fit_batch([m, c.GaussianMeanModel.__new__(c.GaussianMeanModel)]),
    ]
    for call in calls:
        with pytest.raises(TypeError, match=MESSAGE):
            call()
    # Initialized instances are untouched by the check.
    assert c.profile_ci_py(m, c.fit(m), param_idx=0)["mle"] == pytest.approx(1.5, abs=1e-6)
    assert math.isfinite(c.Posterior(m).logpdf([1.0]))
