"""ODE functions from Python: lsoda, lsoda_callback, the two sensitivity solves and the
fixed-step RK4 solvers. Reference values come from tests/data/ode (scipy and deSolve; the
scripts that made them sit beside them)."""

import json
import math
import os

import pytest

import talvoris._core as c

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "ode")
with open(os.path.join(DATA, "reference_scipy.json"), encoding="utf-8") as _f:
    SCIPY = json.load(_f)
with open(os.path.join(DATA, "reference_desolve.json"), encoding="utf-8") as _f:
    DESOLVE = json.load(_f)


def robertson(t, y):
    return [-0.04 * y[0] + 1e4 * y[1] * y[2],
            0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
            3e7 * y[1] ** 2]


# ---- lsoda and lsoda_callback ----------------------------------------------------------

def test_lsoda_linear_decay_and_recording():
    r = c.lsoda([[-1.0]], [1.0], 0.0, 1.0)
    assert list(r) == ["t", "y"]
    assert r["t"][0] == 0.0 and r["t"][-1] >= 1.0
    assert all(a < b for a, b in zip(r["t"], r["t"][1:]))
    assert r["y"][-1][0] == pytest.approx(math.exp(-1), rel=1e-6)
    end = c.lsoda([[-1.0]], [1.0], 0.0, 1.0, dense_output=False)
    assert len(end["t"]) == 1 and end["t"][0] >= 1.0
    for fn in (lambda: c.lsoda([[-1.0]], [3.0], 2.0, 2.0, dense_output=False),
               lambda: c.lsoda_callback(lambda t, y: [0.0], [3.0], 2.0, 2.0)):
        assert fn() == {"t": [2.0], "y": [[3.0]]}


def test_lsoda_callback_stiff_problems():
    calls = [0]

    def stiff(t, y):
        calls[0] += 1
        return [-1e6 * (y[0] - math.cos(t))]

    r = c.lsoda_callback(stiff, [0.0], 0, 1)
    assert r["y"][-1][0] == pytest.approx(SCIPY["stiff_cos_t1"], abs=1e-5)

    # Robertson to 40 with a plain Python rhs: scipy Radau (rtol 1e-13) and deSolve radau agree.
    y = c.lsoda_callback(robertson, [1.0, 0.0, 0.0], 0, 40)["y"][-1]
    for got, want, other in zip(y, SCIPY["robertson_t40"], DESOLVE["robertson_t40_radau"]):
        assert want == pytest.approx(other, rel=1e-9)
        assert got == pytest.approx(want, rel=5e-6)


def test_lsoda_callback_with_jacobian_matches_central_differences():
    def jac(t, y):
        return [[-0.04, 1e4 * y[2], 1e4 * y[1]],
                [0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1]],
                [0.0, 6e7 * y[1], 0.0]]

    a = c.lsoda_callback(robertson, [1.0, 0.0, 0.0], 0, 40, jac=jac)["y"][-1]
    for got, want in zip(a, SCIPY["robertson_t40"]):
        assert got == pytest.approx(want, rel=1e-5)


@pytest.mark.parametrize("kwargs, message", [
    ({"rtol": 0}, "lsoda failed: Validation error: rtol must be finite and > 0"),
    ({"max_steps": 0}, "lsoda failed: Validation error: max_steps must be > 0"),
    ({"t1": -1.0}, "lsoda failed: Validation error: lsoda: requires t1 >= t0"),
    ({"t0": math.nan}, "lsoda failed: Validation error: lsoda: t0/t1 must be finite"),
    ({"a": []}, "A must be non-empty"),
    ({"a": [[]]}, "A rows must be non-empty"),
    ({"a": [[1.0, 2.0], [3.0]]}, "A must be rectangular: row 1 has len 1, expected 2"),
    ({"a": [[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]}, "A must be square"),
    ({"a": [[math.nan]]}, "A must contain only finite values"),
    ({"a": [[1.0, 0.0], [0.0, 1.0]], "y0": [1.0, 2.0, 3.0]}, "y0 length (3) must match system dimension (2)"),
])
def test_lsoda_errors(kwargs, message):
    args = {"a": [[-1.0]], "y0": [1.0], "t0": 0.0, "t1": 1.0}
    args.update(kwargs)
    with pytest.raises(ValueError) as e:
        c.lsoda(args.pop("a"), args.pop("y0"), args.pop("t0"), args.pop("t1"), **args)
    assert str(e.value) == message


def test_lsoda_argument_types():
    with pytest.raises(OverflowError):
        c.lsoda([[-1.0]], [1.0], 0.0, 1.0, max_steps=-1)
    with pytest.raises(TypeError, match="y0"):
        c.lsoda([[-1.0]], "1", 0.0, 1.0)


def boom(*args):
    raise RuntimeError("boom")


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def unprintable(*args):
    raise Unprintable()


@pytest.mark.parametrize("rhs, kwargs, message", [
    (boom, {}, "lsoda callback error: rhs callback failed: RuntimeError: boom"),
    (unprintable, {}, "lsoda callback error: rhs callback failed: Unprintable: <exception str() failed>"),
    (lambda t, y: [0.0, 1.0], {}, "lsoda callback error: rhs returned length 2, expected 1"),
    (lambda t, y: 5, {}, "lsoda callback error: rhs callback failed: TypeError: expected a sequence of floats"),
    (lambda t, y: [math.nan], {"max_steps": 50}, "lsoda callback error: rhs returned non-finite values"),
    (lambda t, y: [-y[0]], {"jac": lambda t, y: []}, "lsoda callback error: jac returned 0 rows, expected 1"),
    (lambda t, y: [-y[0]], {"jac": lambda t, y: [[1.0, 2.0]]},
     "lsoda callback error: jac row 0 has length 2, expected 1"),
    (lambda t, y: [-y[0]], {"jac": boom}, "lsoda callback error: jac callback failed: RuntimeError: boom"),
])
def test_lsoda_callback_failures(rhs, kwargs, message):
    with pytest.raises(ValueError) as e:
        c.lsoda_callback(rhs, [1.0], 0.0, 1.0, **kwargs)
    assert str(e.value) == message


def test_lsoda_callback_first_failure_wins_and_solve_runs_on():
    calls = [0]

    def rhs(t, y):
        calls[0] += 1
        if calls[0] == 3:
            raise ZeroDivisionError("division by zero")
        if calls[0] == 4:
            raise KeyError("later")
        return [-y[0]]

    with pytest.raises(ValueError, match=r"^lsoda callback error: rhs callback failed: ZeroDivisionError: "):
        c.lsoda_callback(rhs, [1.0], 0.0, 1.0)
    assert calls[0] > 20


def test_non_finite_values_are_retried_not_fatal():
    # rk45 attempts that overflow give inf/NaN: the attempt is rejected and retried smaller.
    def rhs(t, y):
        if abs(y[0]) > 1.5:
            return [math.inf]
        return [-y[0]]

    r = c.lsoda_callback(rhs, [1.0], 0.0, 1.0, h0=0.5)
    assert r["y"][-1][0] == pytest.approx(math.exp(-1), rel=1e-5)


@pytest.mark.parametrize("args, kwargs, message", [
    ((5, [], 0, 1), {}, "y0 must not be empty"),
    ((5, [1.0], 0, 1), {}, "rhs must be callable"),
    ((lambda t, y: y, [1.0], 0, 1), {"jac": 5}, "jac must be callable"),
    ((lambda t, y: y, [0.0] * 5000, 0, 1), {},
     "lsoda failed: Validation error: lsoda: ndim()=5000 exceeds the dense-Jacobian limit 4096"),
])
def test_lsoda_callback_argument_errors(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        c.lsoda_callback(*args, **kwargs)
    assert str(e.value) == message


def _raiser(exc, after=3):
    """A callback that answers -y (or its Jacobian) a few times, then raises exc."""
    calls = [0]

    def f(t, y, *p):
        calls[0] += 1
        if calls[0] > after:
            raise exc
        return [[-1.0]] if f.matrix else [-y[0]]
    f.matrix = False
    f.calls = calls
    return f


# The user's interrupt and exit come back as themselves, the same object; an ordinary error
# stays a ValueError naming the callback.
@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3)], ids=["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("where", ["lsoda rhs", "lsoda jac", "sensitivity rhs", "sensitivity jac_y"])
def test_callback_interrupt_is_raised_as_itself(exc, where):
    f = _raiser(exc)
    f.matrix = where.endswith("jac") or where.endswith("jac_y")
    rhs = (lambda t, y: [-y[0]]) if where == "lsoda jac" else (lambda t, y, p: [-y[0]])
    with pytest.raises(type(exc)) as e:
        if where == "lsoda rhs":
            c.lsoda_callback(f, [1.0], 0.0, 50.0)
        elif where == "lsoda jac":
            c.lsoda_callback(rhs, [1.0], 0.0, 50.0, jac=f)
        elif where == "sensitivity rhs":
            c.forward_sensitivity_solve_callback(f, [0.5], [1.0], 0.0, 50.0, solver="LSODA")
        else:
            c.forward_sensitivity_solve_callback(rhs, [0.5], [1.0], 0.0, 50.0, solver="esdirk4", jac_y=f)
    assert e.value is exc
    # After the interrupt no further callback was made.
    assert f.calls[0] == 4


def test_callback_error_that_is_an_exception_stays_a_value_error():
    with pytest.raises(ValueError, match=r"^lsoda callback error: rhs callback failed: ArithmeticError: x$"):
        c.lsoda_callback(_raiser(ArithmeticError("x")), [1.0], 0.0, 1.0)


def test_nan_jacobian_refused_by_both_callback_solvers():
    nan_jac = lambda t, y, *p: [[math.nan]]  # noqa: E731
    with pytest.raises(ValueError, match=r"^lsoda callback error: jac row 0 contains non-finite values$"):
        c.lsoda_callback(lambda t, y: [-y[0]], [1.0], 0.0, 1.0, jac=nan_jac)
    with pytest.raises(ValueError, match=r"jac_y row 0 contains non-finite values$"):
        c.forward_sensitivity_solve_callback(lambda t, y, p: [-y[0]], [0.5], [1.0], 0.0, 1.0, solver="esdirk4",
                                             jac_y=nan_jac)


# ---- forward sensitivities --------------------------------------------------------------

def test_solver_traces_through_the_sensitivity_callback():
    zero = lambda t, y, p: [0.0]  # noqa: E731
    r = c.forward_sensitivity_solve_callback(zero, [], [1.0], 0.0, 10.0, solver="rk45")
    assert r["t"] == pytest.approx([0, 0.01, 0.06, 0.31, 1.56, 7.81, 10], abs=1e-12)
    assert r["sens"][0] == [[]]
    r = c.forward_sensitivity_solve_callback(zero, [], [1.0], 0.0, 10.0, solver="ESDIRK4")
    assert r["t"] == pytest.approx([0, 0.01, 0.05, 0.21, 0.85, 3.41, 10], abs=1e-12)
    with pytest.raises(ValueError) as e:
        c.forward_sensitivity_solve_callback(zero, [], [1.0], 0.0, 10.0, solver="Rk45", max_steps=1)
    assert str(e.value) == ("forward_sensitivity_solve failed: Validation error: rk45: exceeded max_steps=1 at "
                            "t=1.000000e-2 before reaching t1=1.000000e1")


@pytest.mark.parametrize("solver", ["rk45", "esdirk4", "LSODA"])
def test_scalar_growth_sensitivity(solver):
    r = c.forward_sensitivity_solve_callback(lambda t, y, p: [p[0] * y[0]], [0.5], [1.0], 0, 2, solver=solver)
    assert list(r) == ["t", "y", "sens"]
    assert r["y"][-1][0] == pytest.approx(math.e, abs=1e-5)
    assert r["sens"][-1][0][0] == pytest.approx(2 * math.e, abs=1e-5)
    analytic = c.forward_sensitivity_solve_callback(
        lambda t, y, p: [p[0] * y[0]], [0.5], [1.0], 0, 2, solver=solver,
        jac_y=lambda t, y, p: [[p[0]]], jac_params=lambda t, y, p: [[y[0]]])
    assert analytic["sens"][-1][0][0] == pytest.approx(2 * math.e, abs=1e-5)


def test_linear_sensitivities_match_the_frechet_derivative():
    r = c.forward_sensitivity_solve([[[-1, 0.5], [0, -2]], [[0, 0], [1, -0.5]]], [1, 2], [1, 1], 0, 1.5)
    assert r["y"][-1] == pytest.approx(SCIPY["linear_sens_y"], abs=1e-5)
    for got, want in zip(r["sens"][-1], SCIPY["linear_sens"]):
        assert got == pytest.approx(want, abs=1e-5)
    end = c.forward_sensitivity_solve([[[-1.0]]], [1.0], [1.0], 0, 1, solver="rk45", dense_output=False)
    assert len(end["t"]) == 1 and end["sens"][0][0][0] == pytest.approx(-math.exp(-1), abs=1e-5)


@pytest.mark.parametrize("args, kwargs, message", [
    (([], [], [1.0], 0, 1), {}, "a_params must not be empty"),
    (([[[1.0]]], [0.5, 2.0], [1.0], 0, 1), {}, "params length (2) must equal number of A_p matrices (1)"),
    (([[[1.0, 0.0], [0.0, 1.0]], [[1.0]]], [1, 1], [1, 1], 0, 1), {}, "a_params[1] must be 2x2, got 1x1"),
    (([[[1.0, 0.0]]], [1], [1], 0, 1), {}, "a_params[0] must be square"),
    (([[[1.0, 0.0], [1.0]]], [1], [1, 1], 0, 1), {}, "a_params[0] must be rectangular: row 1 has len 1, expected 2"),
    (([[[1.0]]], [1], [1, 1], 0, 1), {}, "y0 length (2) must match state dimension (1)"),
    (([[[1.0]]], [1], [1], 0, 1), {"solver": "RK4"}, "unknown solver 'rk4'; expected 'rk45', 'esdirk4', or 'lsoda'"),
    (([[[1.0]]], [1], [1], 1, 0), {}, "forward_sensitivity_solve failed: Validation error: lsoda: requires t1 >= t0"),
])
def test_forward_sensitivity_solve_errors(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        c.forward_sensitivity_solve(*args, **kwargs)
    assert str(e.value) == message


def test_forward_sensitivity_solve_callback_errors():
    def err(*args, **kwargs):
        with pytest.raises(ValueError) as e:
            c.forward_sensitivity_solve_callback(*args, **kwargs)
        return str(e.value)

    grow = lambda t, y, p: [p[0] * y[0]]  # noqa: E731
    assert err(5, [1.0], [], 0, 1) == "y0 must not be empty"
    assert err(grow, [1.0], [1.0], 0, 1, jac_y=5, solver="nope") == "jac_y must be callable"
    assert err(grow, [1.0], [1.0], 0, 1, jac_params=5) == "jac_params must be callable"
    calls = [0]

    def third_fails(t, y, p):
        calls[0] += 1
        if calls[0] == 3:
            return [1 / 0]
        return [p[0] * y[0]]

    assert err(third_fails, [1.0], [1.0], 0, 1, solver="rk45") == (
        "forward_sensitivity_solve callback error: rhs callback failed: ZeroDivisionError: division by zero")
    assert err(lambda t, y, p: [1.0, 2.0], [1.0], [1.0], 0, 1) == (
        "forward_sensitivity_solve callback error: rhs returned length 2, expected 1")
    grow2 = lambda t, y, p: [p[0] * y[0], p[0] * y[1]]  # noqa: E731
    assert err(grow2, [1.0], [1.0, 1.0], 0, 1, jac_y=lambda t, y, p: [[1.0, 0.0]]) == (
        "forward_sensitivity_solve callback error: jac_y returned 1 rows, expected 2")
    assert err(grow, [1.0], [1.0], 0, 1, jac_params=lambda t, y, p: [[1.0, 2.0]]) == (
        "forward_sensitivity_solve callback error: jac_params row 0 has length 2, expected 1")
    assert err(lambda t, y, p: [math.nan], [1.0], [1.0], 0, 1, solver="rk45", max_steps=40) == (
        "forward_sensitivity_solve callback error: rhs returned non-finite values")
    assert err(grow, [1.0], [0.0] * 4097, 0, 1, solver="rk45") == (
        "forward_sensitivity_solve failed: Validation error: forward_sensitivity_solve: ndim()=4097 exceeds the "
        "dense-Jacobian limit 4096")


def test_sensitivity_callback_empty_params():
    r = c.forward_sensitivity_solve_callback(lambda t, y, p: [-y[0], -2 * y[1]], [], [1.0, 1.0], 0, 1)
    assert all(s == [[], []] for s in r["sens"])
    assert r["y"][-1] == pytest.approx([math.exp(-1), math.exp(-2)], rel=1e-5)


# ---- fixed-step solvers -----------------------------------------------------------------

def test_rk4_linear():
    r = c.rk4_linear([[0, 1], [-1, 0]], [1, 0], 0, 1, 0.1)
    assert len(r["t"]) == 12
    assert r["t"][-2] == 0.9999999999999999 and r["t"][-1] == 1.0
    # RK4's own value; scipy expm differs from it by O(dt^4).
    assert r["y"][-1] == pytest.approx([0.5403029671168839, -0.8414704778002744], abs=1e-13)
    assert r["y"][-1] == pytest.approx(SCIPY["rotation_t1_expm"], abs=1e-6)
    assert c.rk4_linear([[0.0]], [2.0], 0, 1, 5.0)["t"] == [0.0, 1.0]
    assert c.rk4_linear([[1.0]], [2.0], 3, 3, 0.1) == {"t": [3.0], "y": [[2.0]]}


@pytest.mark.parametrize("args, kwargs, message", [
    (([[0, 1], [-1, 0]], [1, 0], 0, 1, 0.1), {"max_steps": 10},
     "rk4_linear failed: Validation error: rk4_linear: exceeded max_steps=10 before reaching t1=1"),
    (([[1.0, 2.0], [3.0]], [1, 0], 0, 1, 0.1), {}, "A must be rectangular: row 1 has len 1, expected 2"),
    (([[1.0]], [1.0], 0, 1, 0.0), {}, "rk4_linear failed: Validation error: rk4_linear: dt must be finite and > 0"),
    (([[1.0]], [], 0, 1, 0.1), {}, "rk4_linear failed: Validation error: rk4_linear: y0 must be non-empty"),
])
def test_rk4_linear_errors(args, kwargs, message):
    with pytest.raises(ValueError) as e:
        c.rk4_linear(*args, **kwargs)
    assert str(e.value) == message


def test_rk4_linear_dde():
    r = c.rk4_linear_dde([[0]], [[-1]], [1], [1], 0, 3, 1, 0.01)
    assert r["t"][200] == pytest.approx(2.0)
    assert r["y"][200][0] == pytest.approx(-0.5, abs=1e-12)
    assert r["y"][-1][0] == pytest.approx(DESOLVE["dde_neg_delay_t3"], abs=2e-5)
    assert c.rk4_linear_dde([[0]], [[-1]], [1], [1], 0, 1, 0.1, 0.1)["t"][-1] == 1.0  # dt == tau passes
    with pytest.raises(ValueError) as e:
        c.rk4_linear_dde([[0]], [[-1]], [1], [1], 0, 3, 0.1, 0.2)
    assert str(e.value) == ("rk4_linear_dde failed: Validation error: rk4_linear_dde: dt (0.2) must be <= tau (0.1) "
                            "for explicit method-of-steps")
    with pytest.raises(ValueError, match="^B must contain only finite values$"):
        c.rk4_linear_dde([[0]], [[math.inf]], [1], [1], 0, 3, 1, 0.1)
    with pytest.raises(ValueError, match=r"A and B must be 1x1, got A=1x1, B=2x2"):
        c.rk4_linear_dde([[0]], [[1, 0], [0, 1]], [1], [1], 0, 3, 1, 0.1)


def test_callback_results_that_change_while_read():
    class Shrinking:
        def __float__(self):
            box.clear()
            return 1.0

    box = []

    def rhs(t, y):
        box[:] = [Shrinking(), 2.0, 3.0]
        return box

    # A list that empties itself while an item converts is a wrong-length result, not a crash.
    with pytest.raises(ValueError, match="^lsoda callback error: rhs returned length 1, expected 3$"):
        c.lsoda_callback(rhs, [1.0, 1.0, 1.0], 0.0, 1.0)
