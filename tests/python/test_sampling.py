"""The Posterior class and the multi-chain samplers with their result dictionary."""

import inspect
import math

import pytest

import talvoris._core as c

INF = math.inf
Y8 = [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0]
S8 = [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]


def schools():
    return c.EightSchoolsModel(Y8, S8)


# ---- Posterior ---------------------------------------------------------------------------


def test_posterior_class_surface():
    assert str(inspect.signature(c.Posterior)) == "(model)"
    assert c.Posterior.__doc__.splitlines() == [
        "Posterior wrapper: provides constrained and unconstrained log-density evaluation.",
        "",
        "Notes:",
        "- Uses the model's `nll`/`grad_nll`. For HistFactory, constraint terms are already included",
        "  in `nll` (pyhf parity baseline), and Posterior does not double-count them.",
    ]
    methods = [n for n in vars(c.Posterior) if not n.startswith("_")]
    assert methods == [
        "dim", "parameter_names", "suggested_bounds", "suggested_init", "clear_priors", "set_prior_flat",
        "set_prior_normal", "priors", "logpdf", "grad", "to_unconstrained", "to_constrained",
        "logpdf_unconstrained", "grad_unconstrained",
    ]
    assert c.Posterior.set_prior_normal.__text_signature__ == "($self, name, center, width)"
    assert c.Posterior.logpdf_unconstrained.__text_signature__ == "($self, z)"


def test_fresh_posterior_is_the_negative_nll():
    m = schools()
    p = c.Posterior(m)
    assert p.dim() == 10
    assert p.parameter_names() == m.parameter_names()
    assert p.suggested_init() == m.suggested_init()
    assert p.suggested_bounds() == m.suggested_bounds()
    assert p.priors() == {name: {"type": "flat"} for name in m.parameter_names()}
    t = [1.0, 2.0] + [0.1 * i for i in range(8)]
    assert p.logpdf(t) == -m.nll(t)
    assert p.grad(t) == [-g for g in m.grad_nll(t)]


def test_normal_prior_terms():
    m = schools()
    p = c.Posterior(m)
    p.set_prior_normal("mu", 1.0, 2.0)
    assert list(p.priors()["mu"].items()) == [("type", "normal"), ("center", 1.0), ("width", 2.0)]
    t = [3.0, 2.0] + [0.0] * 8
    assert p.logpdf(t) == pytest.approx(-m.nll(t) - 0.5, abs=1e-12)
    assert p.grad(t)[0] == pytest.approx(-m.grad_nll(t)[0] - 0.5, abs=1e-12)
    p.set_prior_flat("mu")
    assert p.priors()["mu"] == {"type": "flat"}
    p.set_prior_normal("tau", 0.0, 1.0)
    p.set_prior_normal("mu", 0.0, 1.0)
    p.clear_priors()
    assert all(v == {"type": "flat"} for v in p.priors().values())


@pytest.mark.parametrize(
    "args, text",
    [
        (("mu", 0.0, 0.0), "Normal prior width must be finite and > 0"),
        (("mu", 0.0, -1.0), "Normal prior width must be finite and > 0"),
        (("mu", 0.0, INF), "Normal prior width must be finite and > 0"),
        (("mu", 0.0, math.nan), "Normal prior width must be finite and > 0"),
        (("mu", math.nan, 1.0), "Normal prior center must be finite"),
        (("x", 0.0, 0.0), 'Unknown parameter name "x"'),  # lookup first
        (('a"b\\\n', 0.0, 1.0), 'Unknown parameter name "a\\"b\\\\\\n"'),
    ],
)
def test_prior_setter_errors_leave_priors_unchanged(args, text):
    p = c.Posterior(schools())
    p.set_prior_normal("mu", 1.0, 2.0)
    before = p.priors()
    with pytest.raises(ValueError) as e:
        p.set_prior_normal(*args)
    assert str(e.value) == text
    assert p.priors() == before
    with pytest.raises(ValueError, match="Unknown parameter name"):
        p.set_prior_flat("nope")
    assert p.set_prior_normal("tau", 0.0, 5e-324) is None  # positive subnormal width passes


def test_prior_argument_types():
    p = c.Posterior(schools())
    with pytest.raises(TypeError, match="name"):
        p.set_prior_normal(1, 0.0, 1.0)
    with pytest.raises(TypeError, match="width"):
        p.set_prior_normal("mu", 0.0, "1")


def test_vector_checks():
    p = c.Posterior(c.StdNormalModel(3))
    for method, name in [("logpdf", "theta"), ("grad", "theta"), ("to_unconstrained", "theta"),
                         ("to_constrained", "z"), ("logpdf_unconstrained", "z"), ("grad_unconstrained", "z")]:
        f = getattr(p, method)
        with pytest.raises(ValueError) as e:
            f([0.0, 0.0])
        assert str(e.value) == f"expected {name} length = model.dim() = 3, got 2"
        with pytest.raises(ValueError) as e:
            f([0.0, math.nan, 0.0])
        assert str(e.value) == f"{name} must contain only finite values"


def test_model_errors_carry_the_method_prefix():
    p = c.Posterior(c.EightSchoolsModel([1, 2], [1, 1]))
    with pytest.raises(ValueError) as e:
        p.logpdf([0.0, 0.0, 0.0, 0.0])
    assert str(e.value) == "logpdf failed: Validation error: tau must be finite and > 0, got 0"


def test_unconstrained_coordinates_of_eight_schools():
    m = schools()
    p = c.Posterior(m)
    t = [2.0, 3.5] + [0.25] * 8
    z = p.to_unconstrained(t)
    assert z[1] == pytest.approx(math.log(3.5))  # (0, inf) maps through exp
    assert p.to_constrained(z) == pytest.approx(t, rel=1e-15)
    # log|dθ/dz| = z_tau
    assert p.logpdf_unconstrained(z) == pytest.approx(p.logpdf(t) + z[1], abs=1e-12)
    g = p.grad_unconstrained(z)
    gt = p.grad(t)
    assert g[0] == gt[0]
    assert g[1] == pytest.approx(gt[1] * 3.5 + 1.0, rel=1e-14)


def test_unbounded_model_coordinates_coincide():
    p = c.Posterior(c.FunnelModel(3))
    p.set_prior_normal("y", 0.5, 2.0)
    x = [0.3, -1.0, 0.7]
    assert p.logpdf_unconstrained(x) == p.logpdf(x)
    assert p.grad_unconstrained(x) == p.grad(x)
    assert p.to_unconstrained(x) == x


def test_posterior_keeps_its_model_copy():
    class MyStdNormal(c.StdNormalModel):
        pass

    p = c.Posterior(MyStdNormal(2))
    assert p.logpdf([1.0, 1.0]) == -1.0
