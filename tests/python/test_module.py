"""Module registration, process-wide switches and fit result classes."""

import os
import re

import pytest

import talvoris._core as c

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
REGISTRATION_FILE = os.path.join(ROOT, "bindings", "module.cpp")


def _project_version():
    text = open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8").read()
    return re.search(r"project\(talvoris VERSION ([0-9.]+)", text).group(1)


def _registration_order():
    text = open(REGISTRATION_FILE, encoding="utf-8").read()
    return re.findall(r'\{"([A-Za-z_0-9]+)", EntryKind::(Function|Class)\}', text)


def test_version_doc_and_aliases():
    assert c.__version__ == _project_version()
    assert c.__doc__ == "Python submodule: talvoris._core"
    assert c.PyFitResult is c.FitResult
    assert c.PyFitMinimumResult is c.FitMinimumResult
    if hasattr(c, "HistFactoryModel"):
        assert c.PyModel is c.HistFactoryModel


def test_registration_order_is_a_subsequence_of_the_fixed_table():
    order = _registration_order()
    assert len(order) == 197
    assert sum(1 for _, k in order if k == "Function") == 156
    names = [n for n in vars(c) if not n.startswith("__")]
    # Aliases come last, in their fixed order.
    aliases = [n for n in names if n in ("PyModel", "PyFitResult", "PyFitMinimumResult")]
    assert names[len(names) - len(aliases):] == aliases
    registered = names[: len(names) - len(aliases)]
    table = [n for n, _ in order]
    positions = [table.index(n) for n in registered]
    assert positions == sorted(positions)
    kinds = dict(order)
    for n in registered:
        obj = getattr(c, n)
        assert isinstance(obj, type) == (kinds[n] == "Class"), n


def test_eval_mode_switch():
    assert c.get_eval_mode() == "fast"
    try:
        c.set_eval_mode("parity")
        assert c.get_eval_mode() == "parity"
        for bad in ["Parity", "fast ", ""]:
            with pytest.raises(ValueError) as e:
                c.set_eval_mode(bad)
            assert str(e.value) == f"Unknown eval mode '{bad}'. Use 'fast' or 'parity'."
            assert c.get_eval_mode() == "parity"
        for bad in [1, b"fast", None]:
            with pytest.raises(TypeError):
                c.set_eval_mode(bad)
    finally:
        c.set_eval_mode("fast")
    assert c.get_eval_mode() == "fast"


def test_accelerator_probes_are_false():
    assert c.has_cuda() is False
    assert c.has_metal() is False
    assert c.has_accelerate() is False


def test_set_threads_in_fresh_process(run_fresh):
    code = (
        "import talvoris._core as c\n"
        "r=[c.set_threads(0), c.set_threads(4), c.set_threads(2), c.set_threads(4)]\n"
        "for bad, exc in [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ('2', TypeError)]:\n"
        "    try:\n"
        "        c.set_threads(bad); r.append('no error')\n"
        "    except exc:\n"
        "        r.append(exc.__name__)\n"
        "print(r)\n"
    )
    assert run_fresh(code).strip() == (
        "[False, True, False, False, 'OverflowError', 'OverflowError', 'TypeError', 'TypeError']")


def test_fit_result_has_no_covariance():
    assert not hasattr(c.FitResult, "covariance")


def test_list_resized_by_an_items_float_conversion_is_refused():
    # An item's __float__ that empties the list must not leave the reader on freed items.
    class Shrinking:
        def __init__(self, owner):
            self.owner = owner

        def __float__(self):
            self.owner.clear()
            return 1.0

    if not hasattr(c, "StdNormalModel"):
        pytest.skip("reference models not built")
    model = c.StdNormalModel(dim=3)
    values = [0.0, 0.0, 0.0]
    values[0] = Shrinking(values)
    with pytest.raises((ValueError, TypeError)):
        c.fit(model, init_pars=values)
