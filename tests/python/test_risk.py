"""Reserving, extreme-value models and fault trees as a Python user sees them: published
reserving figures, R's evd fits (tests/data/risk/evd_reference.R), exact enumeration of fault
trees, messages and result layouts."""

import json
import math
import os

import numpy as np
import pytest
from scipy import integrate
from scipy.special import expit

import talvoris._core as c

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "risk")
with open(os.path.join(DATA, "evd_reference.json"), encoding="utf-8") as _f:
    EVD = json.load(_f)

# RAA (origins 1981-1990).
RAA = [[5012, 8269, 10907, 11805, 13539, 16181, 18009, 18608, 18662, 18834],
       [106, 4285, 5396, 10666, 13782, 15599, 15496, 16169, 16704],
       [3410, 8992, 13873, 16141, 18735, 22214, 22863, 23466],
       [5655, 11555, 15766, 21266, 23425, 26083, 27067],
       [1092, 9565, 15836, 22169, 25955, 26180],
       [1513, 6445, 11702, 12935, 15852],
       [557, 4020, 10946, 12314],
       [1351, 6947, 13112],
       [3133, 5395],
       [2063]]
SMALL = [[100, 150, 165], [110, 168], [120]]


# ---- reserving ---------------------------------------------------------------------------------

def test_chain_ladder_raa_matches_published_reserve():
    r = c.chain_ladder(RAA)
    assert list(r) == ["development_factors", "cumulative_factors", "ultimates", "ibnr", "latest", "total_ibnr",
                       "projected"]
    assert r["development_factors"][0] == pytest.approx(2.9993586513353794, rel=1e-14)
    assert r["development_factors"][1] == pytest.approx(1.6235227537534538, rel=1e-14)
    assert r["development_factors"][-1] == pytest.approx(1.0092165898617511, rel=1e-14)
    assert r["total_ibnr"] == pytest.approx(52135.228261210155, rel=1e-12)  # published: 52,135
    assert r["latest"] == [row[-1] for row in RAA]
    assert all(len(row) == 10 for row in r["projected"])


def test_chain_ladder_worked_example():
    r = c.chain_ladder(SMALL)
    assert r["development_factors"] == pytest.approx([1.5142857142857142, 1.1], rel=1e-15)
    assert r["cumulative_factors"] == pytest.approx([1.6657142857142857, 1.1, 1.0], rel=1e-15)
    assert r["ultimates"] == pytest.approx([165, 184.8, 199.8857142857143], rel=1e-15)
    assert r["ibnr"][0] == 0.0
    assert r["total_ibnr"] == pytest.approx(96.68571428571431, rel=1e-13)
    assert r["projected"][2] == pytest.approx([120, 181.71428571428572, 199.8857142857143], rel=1e-15)


def test_mack_raa_matches_published_standard_errors():
    r = c.mack_chain_ladder(RAA)
    assert list(r) == ["development_factors", "sigma_sq", "ultimates", "ibnr", "latest", "se", "cv", "pi_lower",
                       "pi_upper", "total_ibnr", "total_se", "conf_level"]
    # Mack (1993) on RAA; published rounded to 0, 206, 623, 747, 1469, 2002, 2209, 5358, 6333, 24566.
    se = [0, 206.220059401112, 623.376672631965, 747.1752250814905, 1469.4571495894306, 2001.856930931855,
          2209.2420936420785, 5357.869297697076, 6333.165865736363, 24566.287910989606]
    assert r["se"] == pytest.approx(se, rel=1e-9)
    assert r["total_se"] == pytest.approx(26909.011155643657, rel=1e-9)  # published: 26,909


def test_mack_worked_example():
    r = c.mack_chain_ladder(SMALL, conf_level=0.95)
    assert r["sigma_sq"] == pytest.approx([0.03896103896103915] * 2, rel=1e-12)
    assert r["se"] == pytest.approx([0, 3.7250991445012174, 4.95441397783522], rel=1e-12)
    assert r["cv"] == pytest.approx([0, 0.22173209193459611, 0.06201877297004029], rel=1e-12)
    # The fully developed origin's interval is its reserve, 0.
    assert r["pi_lower"] == pytest.approx([0, 9.497334572076895, 70.17310630722228], rel=1e-12)
    assert r["pi_upper"] == pytest.approx([0, 24.102665427923128, 89.59832226420632], rel=1e-12)
    assert r["total_se"] == pytest.approx(7.367583240034285, rel=1e-12)
    assert r["conf_level"] == 0.95


@pytest.mark.parametrize("call, message", [
    (lambda: c.chain_ladder([[5]]), "Validation error: need at least 2 origin periods for chain ladder"),
    (lambda: c.chain_ladder([]), "Validation error: triangle must have at least 1 origin period"),
    (lambda: c.chain_ladder([[1, 2], [3, 4]]),
     "Validation error: row 1 has 2 elements, expected 1 (upper-left triangle)"),
    (lambda: c.chain_ladder([[1, -1e-20], [2]]),
     "Validation error: triangle[0][1] = -0.00000000000000000001 is negative (cumulative claims must be >= 0)"),
    (lambda: c.chain_ladder([[0, 1, 2], [0, 3], [4]]),
     "Computation error: development factor f_0 has zero denominator"),
    (lambda: c.mack_chain_ladder([[1, 2], [3]], conf_level=0.0),
     "Validation error: Mack method needs at least 3 origin periods"),
    (lambda: c.mack_chain_ladder(SMALL, conf_level=1.0), "Validation error: conf_level must be in (0, 1)"),
    (lambda: c.mack_chain_ladder(SMALL, conf_level=float("nan")), "Validation error: conf_level must be in (0, 1)"),
])
def test_reserving_messages(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_reserving_argument_types():
    with pytest.raises(TypeError, match="triangle"):
        c.chain_ladder([[1, "x"], [2]])
    with pytest.raises(TypeError, match="triangle"):
        c.mack_chain_ladder("abc", conf_level="x")  # the triangle is converted first
    with pytest.raises(TypeError, match="conf_level"):
        c.mack_chain_ladder(SMALL, conf_level="x")


# ---- extreme values ----------------------------------------------------------------------------

PORTPIRIE = EVD["portpirie"]
LOSS_EXCESS = EVD["lossalae_excess"]
# evd's fgev / fpot optima polished by Newton steps on the same likelihood (evd_reference.R);
# nll = deviance / 2 at the polished point.
GEV_HAT = (3.874749855058516, -1.6192662672594693, -0.050109531519736)
GPD_HAT = (4.853711591873784, 0.24649716367841432)


def test_gev_fit_matches_evd():
    m = c.GevModel(PORTPIRIE)
    r = c.fit(m)
    assert r.converged
    assert r.parameters == pytest.approx(GEV_HAT, abs=2e-4)
    assert r.nll == pytest.approx(-4.339058473679444, abs=1e-8)
    # Inverse Hessian; fgev's standard errors agree after the delta method for log(sigma).
    assert r.uncertainties == pytest.approx((0.027932180832468338, 0.10224618442825323, 0.09825553283295264),
                                            abs=2e-3)
    assert math.exp(r.parameters[1]) == pytest.approx(EVD["gev"]["scale"], abs=2e-4)
    assert c.GevModel.return_level(list(GEV_HAT), 100) == pytest.approx(4.688403755908795, rel=1e-12)  # qgev(0.99)
    assert m.return_level(r.parameters, 100) == pytest.approx(EVD["gev"]["qgev_099"], abs=2e-3)


def test_gev_profile_interval_and_bayesian_entry_points():
    m = c.GevModel(PORTPIRIE)
    r = c.fit(m)
    ci = c.profile_ci_py(m, r, param_idx=2)
    # The profile likelihood of xi crossing 3.841 / 2 (scipy brentq on the profiled nll).
    assert (ci["ci_lower"], ci["ci_upper"]) == pytest.approx((-0.218148, 0.170391), abs=2e-4)
    est = c.map_estimate(m, [(3.9, 1.0), (-1.6, 1.0), (0.0, 0.5)])
    assert len(est["params"]) == 3
    s = c.sample(m, n_chains=2, n_warmup=100, n_samples=50, seed=5)
    assert set(s["posterior"]) == {"mu", "log_sigma", "xi"}


def test_gpd_fit_matches_evd():
    assert len(LOSS_EXCESS) == 131
    m = c.GpdModel(LOSS_EXCESS)
    r = c.fit(m)
    assert r.converged
    assert r.parameters == pytest.approx(GPD_HAT, abs=2e-4)
    assert r.nll == pytest.approx(799.127346977338, abs=1e-8)
    assert c.GpdModel.quantile(list(GPD_HAT), 0.99) == pytest.approx(1098.3871805724723, rel=1e-12)  # qgpd
    assert m.quantile([0.0, 0.0], 0.5) == math.log(2.0)


# scipy 1.10: genpareto.fit(y, floc=0) and genextreme.fit(x), each polished by
# optimize.minimize(nnlf, method="Nelder-Mead", xatol=fatol=1e-14) over (log scale, shape);
# genextreme's shape is c = -xi. scipy's own fit of Port Pirie x 1e6 stops at its start
# (loc 3.57e6, c -10.2), so the reference at any scale is the fit in the data's units, scaled.
SCIPY_GPD = {"sigma": 128.21539362983415, "xi": 0.24649716214596978}
SCIPY_GEV = {"mu": 3.874749854448744, "sigma": 0.1980439534700028, "xi": -0.05010952546360603}


@pytest.mark.parametrize("k", [1.0, 1000.0, 1e-4, 1e6, 1e-290, 1e290])  # the last two: sums of squares over- or underflow
@pytest.mark.parametrize("family", ["gpd", "gev"])
def test_extreme_value_fits_in_any_units(family, k):
    # Losses in dollars rather than thousands, sea levels in micrometres: mu k, sigma k, the same xi.
    if family == "gpd":
        data, model, ref = LOSS_EXCESS, c.GpdModel, SCIPY_GPD
    else:
        data, model, ref = PORTPIRIE, c.GevModel, SCIPY_GEV
    m = model([v * k for v in data])
    base = model(data)
    r = c.fit(m)
    assert r.converged
    *mu, log_sigma, xi = r.parameters
    assert math.exp(log_sigma) / k == pytest.approx(ref["sigma"], rel=1e-5)
    assert xi == pytest.approx(ref["xi"], abs=1e-5)
    if mu:
        assert mu[0] / k == pytest.approx(ref["mu"], rel=1e-5)
    assert r.nll - len(data) * math.log(k) == pytest.approx(c.fit(base).nll, abs=1e-8)
    # The start and the bounds are those of the data, mapped.
    shift = [math.log(k) if i == len(mu) else 0.0 for i in range(m.dim())]
    scale = [k if i < len(mu) else 1.0 for i in range(m.dim())]
    assert m.suggested_init() == pytest.approx([v * a + b for v, a, b in zip(base.suggested_init(), scale, shift)],
                                               rel=1e-12, abs=1e-12)
    for (lo, hi), (blo, bhi), a, b in zip(m.suggested_bounds(), base.suggested_bounds(), scale, shift):
        assert (lo, hi) == pytest.approx((blo * a + b, bhi * a + b), rel=1e-12, abs=1e-12)


def test_evt_surface_and_messages():
    m = c.GevModel([1.0, 2.0, 3.5])
    assert m.dim() == 3 and m.parameter_names() == ["mu", "log_sigma", "xi"]
    # Location: the data's range widened by 10 start scales sd * sqrt(6) / pi; log sigma within
    # 10 of the start's.
    sigma0 = float(np.std([1.0, 2.0, 3.5])) * math.sqrt(6) / math.pi
    assert m.suggested_bounds() == pytest.approx(
        [(1.0 - 10 * sigma0, 3.5 + 10 * sigma0), (math.log(sigma0) - 10, math.log(sigma0) + 10), (-5.0, 5.0)],
        rel=1e-14)
    g = c.GpdModel([1.0, 2.0])
    assert g.suggested_init() == [math.log(1.5), 0.1]
    assert g.suggested_bounds() == [(math.log(1.5) - 10, math.log(1.5) + 10), (-5.0, 5.0)]
    cases = [
        (lambda: c.GevModel([]), "data must be non-empty"),
        (lambda: c.GevModel([1.0, float("nan")]), "data must be finite"),
        (lambda: c.GpdModel([0.0, 1.0]), "exceedances must be strictly positive and finite"),
        (lambda: c.GpdModel([]), "exceedances must be non-empty"),
        (lambda: m.nll([0, 0, 0, 0]), "params length mismatch"),
        (lambda: m.grad_nll([0, 0]), "params length mismatch"),
        (lambda: c.GevModel.return_level([1, 2], 1.0), "params must have length 3"),
        (lambda: c.GevModel.return_level([1, 0, 0.1], 1.0), "return_period must be > 1"),
        (lambda: c.GpdModel.quantile([0, 0], 1.0), "p must be in (0, 1)"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "Validation error: " + message
    with pytest.raises(TypeError):
        c.GevModel("123")
    assert m.nll([0.0, 0.0, -1.0]) == 1.7976931348623157e308  # outside the support
    assert m.grad_nll([0.0, 0.0, -1.0]) == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("make, point", [
    (lambda: c.GevModel(PORTPIRIE), [3.9, -1.6, -0.05]),
    (lambda: c.GevModel(PORTPIRIE), [3.85, -1.5, 0.3]),
    (lambda: c.GevModel(PORTPIRIE), [3.9, -1.6, 0.0]),     # Gumbel limit
    (lambda: c.GevModel(PORTPIRIE), [3.9, -1.6, 5e-9]),    # Gumbel limit, xi != 0
    (lambda: c.GevModel(PORTPIRIE), [3.9, -1.6, 1e-8]),    # general branch at its edge
    (lambda: c.GpdModel(LOSS_EXCESS), [4.8, 0.25]),
    (lambda: c.GpdModel(LOSS_EXCESS), [5.0, -0.1]),
    (lambda: c.GpdModel(LOSS_EXCESS), [4.8, 0.0]),         # exponential limit
    (lambda: c.GpdModel(LOSS_EXCESS), [4.8, -5e-9]),
])
def test_gradient_matches_central_differences(make, point):
    m = make()
    g = m.grad_nll(point)
    for i in range(len(point)):
        h = 1e-6 * max(1.0, abs(point[i]))
        up, down = list(point), list(point)
        up[i] += h
        down[i] -= h
        fd = (m.nll(up) - m.nll(down)) / (2 * h)
        assert g[i] == pytest.approx(fd, rel=1e-6, abs=1e-6)


def test_dispatch_recognises_both_models():
    for m in (c.GevModel(PORTPIRIE), c.GpdModel(LOSS_EXCESS)):
        est = c.MaximumLikelihoodEstimator().fit(m)
        assert len(est.parameters) == m.dim()


# ---- fault trees -------------------------------------------------------------------------------

def comp(i):
    return {"type": "component", "index": i}


OR2 = {"components": [{"type": "bernoulli", "p": 0.5}] * 2, "nodes": [comp(0), comp(1), {"type": "or", "children": [0, 1]}],
       "top_event": 2}
MC_KEYS = ["n_scenarios", "n_top_failures", "p_failure", "se", "ci_lower", "ci_upper", "wall_time_s",
           "scenarios_per_sec", "component_importance"]


def without_timing(d):
    return {k: v for k, v in d.items() if k not in ("wall_time_s", "scenarios_per_sec")}


def test_fault_tree_mc_matches_transcription_for_any_chunking():
    # Counts of tests/data/risk/fault_tree_streams.py (numpy transcription of the streams).
    runs = [c.fault_tree_mc(OR2, 100_000, seed=42, chunk_size=k) for k in (0, 1, 7, 1_000_000)]
    assert list(runs[0]) == MC_KEYS
    assert runs[0]["n_top_failures"] == 74905
    assert runs[0]["component_importance"] == [49871 / 74905, 49956 / 74905]
    assert all(without_timing(r) == without_timing(runs[0]) for r in runs)


def test_fault_tree_mc_independent_of_threads(run_fresh):
    # Small chunks go to the pool in runs, large ones one per task: the same counts both ways.
    code = ("import json, sys\n"
            "spec = json.loads(sys.argv[1])\n"
            "rs = [c.fault_tree_mc(spec, 600_000, seed=7, chunk_size=k) for k in (1000, 1 << 16)]\n"
            "for r in rs: r.pop('wall_time_s'); r.pop('scenarios_per_sec')\n"
            "print(json.dumps(rs))\n")
    outs = {run_fresh(code, json.dumps(OR2), threads=t) for t in (1, 16)}
    assert len(outs) == 1
    small, large = json.loads(outs.pop())
    assert small == large


def exact_mixed_tree():
    """Top-event probability and component importances by enumeration; the uncertain
    component's probability is E[logistic(mu + sigma Z)] by quadrature."""
    pu = integrate.quad(lambda z: math.exp(-z * z / 2) / math.sqrt(2 * math.pi) * expit(-2.0 + z),
                        -np.inf, np.inf, epsabs=1e-14)[0]
    pw = 1 - math.exp(-(200 / 1000) ** 1.5)
    ps = [0.05, 0.1, pw, pu]
    top = 0.0
    joint = [0.0] * 4
    for bits in range(16):
        s = [(bits >> k) & 1 for k in range(4)]
        pr = math.prod(p if b else 1 - p for p, b in zip(ps, s))
        if (s[0] and s[1]) or s[2] or s[3]:
            top += pr
            for k in range(4):
                joint[k] += pr * s[k]
    return top, [j / top for j in joint]


def test_fault_tree_mc_matches_exact_enumeration():
    spec = {"components": [{"type": "bernoulli", "p": 0.05}, {"type": "bernoulli", "p": 0.1},
                           {"type": "weibull_mission", "k": 1.5, "lambda": 1000, "mission_time": 200},
                           {"type": "bernoulli_uncertain", "mu": -2, "sigma": 1}],
            "nodes": [comp(0), comp(1), comp(2), comp(3), {"type": "and", "children": [0, 1]},
                      {"type": "or", "children": [4, 2, 3]}],
            "top_event": 5}
    p, imp = exact_mixed_tree()
    # scipy quad and enumeration: 0.23158199888479666 and the four importances.
    assert p == pytest.approx(0.23158199888479666, rel=1e-9)
    assert imp == pytest.approx([0.06584029483581358, 0.11500659510761287, 0.36945598882815384, 0.6713065751170938],
                                rel=1e-9)
    r = c.fault_tree_mc(spec, 1_000_000, seed=11)
    assert abs(r["p_failure"] - p) < 4.5 * r["se"]
    n_top = r["n_top_failures"]
    for got, want in zip(r["component_importance"], imp):
        assert abs(got - want) < 4.5 * math.sqrt(want * (1 - want) / n_top)


def test_fault_tree_ce_is_rare_and_event():
    spec = {"components": [{"type": "bernoulli", "p": 1e-3}] * 3,
            "nodes": [comp(0), comp(1), comp(2), {"type": "and", "children": [0, 1, 2]}], "top_event": 3}
    r = c.fault_tree_mc_ce_is(spec)
    assert list(r) == ["p_failure", "se", "ci_lower", "ci_upper", "n_levels", "n_total_scenarios", "final_proposal",
                       "coefficient_of_variation", "wall_time_s"]
    assert abs(r["p_failure"] - 1e-9) < 3 * r["se"]
    assert r["coefficient_of_variation"] < 0.01
    assert r["final_proposal"] == pytest.approx([0.99] * 3, abs=1e-5)
    assert r["n_total_scenarios"] == 10000 * (r["n_levels"] + 1)
    again = c.fault_tree_mc_ce_is(spec)
    assert {**again, "wall_time_s": 0} == {**r, "wall_time_s": 0}
    plain = c.fault_tree_mc_ce_is(spec, max_levels=0)
    assert plain["n_levels"] == 0 and plain["n_total_scenarios"] == 10000
    assert plain["final_proposal"] == [1e-3] * 3


@pytest.mark.parametrize("call, exc, message", [
    (lambda: c.fault_tree_mc({"nodes": []}, 10), ValueError, "spec must have 'components' key"),
    (lambda: c.fault_tree_mc({"components": []}, 10), ValueError, "spec must have 'nodes' key"),
    (lambda: c.fault_tree_mc({"components": [], "nodes": []}, 10), ValueError, "spec must have 'top_event' key"),
    (lambda: c.fault_tree_mc({"components": [{}], "nodes": []}, 10), ValueError, "component must have 'type'"),
    (lambda: c.fault_tree_mc({"components": [{"type": "x"}], "nodes": []}, 10), ValueError,
     "unknown component type: 'x'"),
    (lambda: c.fault_tree_mc({"components": [{"type": "weibull_mission", "k": 1, "lambda": 2}], "nodes": []}, 10),
     ValueError, "weibull_mission needs 'mission_time'"),
    (lambda: c.fault_tree_mc({"components": [], "nodes": [{"type": "AND"}]}, 10), ValueError,
     "unknown node type: 'AND'"),
    (lambda: c.fault_tree_mc({"components": [], "nodes": [{"type": "or"}]}, 10), ValueError,
     "gate node needs 'children'"),
    (lambda: c.fault_tree_mc({"components": [], "nodes": [{"type": "component"}]}, 10), ValueError,
     "component node needs 'index'"),
    (lambda: c.fault_tree_mc({"components": [], "nodes": [], "top_event": 0}, 10), ValueError,
     "Validation error: nodes must be non-empty"),
    (lambda: c.fault_tree_mc({**OR2, "top_event": 3}, 10), ValueError,
     "Validation error: top_event 3 out of range (n_nodes=3)"),
    (lambda: c.fault_tree_mc({**OR2, "nodes": [{"type": "or", "children": [1]}, comp(0)], "top_event": 0}, 10),
     ValueError, "Validation error: node 0 references child 1 which does not precede it"),
    (lambda: c.fault_tree_mc(OR2, 10, device="CPU"), ValueError, "unsupported device: 'CPU' (available: cpu)"),
    (lambda: c.fault_tree_mc({"components": []}, 10, device="CPU"), ValueError, "spec must have 'nodes' key"),
    (lambda: c.fault_tree_mc_ce_is({**OR2, "components": [{"type": "weibull_mission"}]}), ValueError,
     "CE-IS only supports 'bernoulli' components, got: 'weibull_mission'"),
    (lambda: c.fault_tree_mc_ce_is(OR2, q_max=1.5), ValueError,
     "Validation error: q_max must be finite and in (0, 1], got 1.5"),
    (lambda: c.fault_tree_mc_ce_is(OR2, elite_fraction=float("nan")), ValueError,
     "Validation error: elite_fraction must be finite and in [0, 1], got NaN"),
    (lambda: c.fault_tree_mc_ce_is(OR2, q_max=0.25), ValueError,
     "Validation error: component 0 has failure probability 0.5 outside [0, q_max]"),
    (lambda: c.fault_tree_mc([], 10), TypeError, None),
    (lambda: c.fault_tree_mc({**OR2, "components": tuple(OR2["components"])}, 10), TypeError, None),
    (lambda: c.fault_tree_mc({**OR2, "top_event": -1}, 10), OverflowError, None),
    (lambda: c.fault_tree_mc(OR2, -1), OverflowError, None),
])
def test_fault_tree_messages(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    if message is not None:
        assert str(e.value) == message


def test_fault_tree_edge_results():
    one = c.fault_tree_mc({"components": [{"type": "bernoulli", "p": 1.0}], "nodes": [comp(0)], "top_event": 0}, 500)
    assert (one["p_failure"], one["se"], one["ci_lower"], one["ci_upper"]) == (1.0, 0.0, 1.0, 1.0)
    assert one["component_importance"] == [1.0]
    empty = c.fault_tree_mc(OR2, 0)
    assert math.isnan(empty["p_failure"]) and (empty["ci_lower"], empty["ci_upper"]) == (0.0, 1.0)
    assert empty["scenarios_per_sec"] == 0.0
