"""Likelihoods with one parameter constrained far more tightly than the others: a shapesys bin
of uncertainty 0.001 on about 435 events gives its gamma tau = 1.89e11."""

import copy
import json
import os

import pytest

import talvoris._core as c

from conftest import DATA_DIR

BKG = 435.06524658203125


def one_bin(signal, fix_gamma=False):
    ws = {
        "channels": [{"name": "c", "samples": [
            {"name": "s", "data": [signal], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "b", "data": [BKG], "modifiers": [{"name": "g", "type": "shapesys", "data": [0.001]}]},
        ]}],
        "observations": [{"name": "c", "data": [442.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }
    if fix_gamma:
        ws["measurements"][0]["config"]["parameters"] = [{"name": "g[0]", "fixed": True}]
    return c.from_pyhf(json.dumps(ws))


def test_auxiliary_term_is_exact_and_smooth():
    m = one_bin(50.0)
    # -ln Pois(442 | 435.065...) - ln Pois(tau | tau), tau = (435.065.../0.001)^2, with mpmath
    # at 50 digits: 17.921948998963384676...
    assert m.nll([0.0, 1.0]) == pytest.approx(17.921948998963385, rel=1e-9)
    # Steps of 1e-10 in gamma: the NLL follows its parabola (curvature tau, 1.89e11) without
    # jumps: second differences equal tau * 1e-20 to 1e-12 of the value.
    values = [m.nll([0.0, 1.0 + k * 1e-10]) for k in range(-10, 11)]
    second = [values[i - 1] - 2 * values[i] + values[i + 1] for i in range(1, len(values) - 1)]
    tau = (BKG / 0.001) ** 2
    for s in second:
        assert s == pytest.approx(tau * 1e-20, abs=1e-12 * values[10])
    g = m.grad_nll([0.0, 1.0 + 1e-9])
    assert g[1] == pytest.approx(tau * 1e-9 * (1 - 1e-9) / (1 + 1e-9) + (1 - 442.0 / (BKG * (1 + 1e-9))) * BKG,
                                 rel=1e-6)


@pytest.mark.parametrize("fix_gamma", [False, True])
def test_fit_and_cls_with_a_stiff_gamma(fix_gamma):
    m = one_bin(50.0, fix_gamma)
    r = c.fit(m)
    assert r.converged
    assert r.parameters[0] == pytest.approx(0.13870, abs=1e-4)
    assert r.parameters[1] == pytest.approx(1.0, abs=1e-8)
    assert c.hypotest(1.0, m) == pytest.approx(0.037520, abs=2e-5)


def test_workspace_with_a_stiff_gamma_matches_the_gamma_held_fixed():
    with open(os.path.join(DATA_DIR, "stiff_shapesys_workspace.json"), encoding="utf-8") as f:
        ws = json.load(f)
    fixed = copy.deepcopy(ws)
    fixed["measurements"][0]["config"]["parameters"] = [{"name": "shapesys_0[2]", "fixed": True}]
    free_model, fixed_model = c.from_pyhf(json.dumps(ws)), c.from_pyhf(json.dumps(fixed))

    free_fit, fixed_fit = c.fit(free_model), c.fit(fixed_model)
    assert free_fit.converged and fixed_fit.converged
    # The free gamma can only lower the NLL, and by a negligible amount.
    assert fixed_fit.nll - 1e-6 <= free_fit.nll <= fixed_fit.nll + 1e-9
    assert free_fit.parameters[0] == pytest.approx(fixed_fit.parameters[0], rel=1e-4)

    for mu in (0.5, 1.0, 2.0):
        assert c.hypotest(mu, free_model) == pytest.approx(c.hypotest(mu, fixed_model), rel=1e-4)
    assert c.upper_limit(free_model) == pytest.approx(c.upper_limit(fixed_model), rel=1e-4)
