"""Long runs: Ctrl-C stops them (a child process that runs one gets SIGINT and must raise
KeyboardInterrupt promptly, return nothing of the stopped run and work normally afterwards),
and counts that could not finish within about a day are refused before anything runs."""

import json
import os
import select
import signal
import subprocess
import sys
import time

import pytest

import talvoris._core as c
from conftest import PACKAGE_ROOT

# Each long call runs for minutes (or far longer) uninterrupted at a size the entry point
# accepts; `again` is a short call of the same entry point made after the interrupt.
_SETUP = """
import math
import talvoris._core as c
post = c.Posterior(c.StdNormalModel(3))
nile = c.KalmanModel([[1]], [[1469.1]], [[1]], [[15099.0]], [1120], [[1e7]])
nile_ys = [[1000.0 + 100.0 * math.sin(0.3 * i)] for i in range(2000)]
WS = {"channels": [{"name": "ch", "samples": [
    {"name": "signal", "data": [5.0, 10.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
    {"name": "background", "data": [50.0, 60.0], "modifiers": [
        {"name": "uncorr_bkguncrt", "type": "shapesys", "data": [5.0, 12.0]}]}]}],
    "observations": [{"name": "ch", "data": [55.0, 70.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}
import json
hf = c.from_pyhf(json.dumps(WS))
# A batch whose fits each take some work (16 bins, 33 parameters): a stopped run still drops
# the results finished before the request, about a microsecond and a half apiece, and the
# two-bin model's million fits a second would make the stop wait on that freeing rather than
# on the engine.
WS16 = json.loads(json.dumps(WS))
WS16["channels"][0]["samples"] = [
    {"name": "signal", "data": [5.0 + i for i in range(16)], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
    {"name": "background", "data": [50.0 + 3 * i for i in range(16)], "modifiers":
        [{"name": "uncorr", "type": "shapesys", "data": [5.0 + i for i in range(16)]}] +
        [{"name": f"s{k}", "type": "normsys", "data": {"hi": 1.05 + 0.01 * k, "lo": 0.95 - 0.01 * k}} for k in range(16)]}]
WS16["observations"][0]["data"] = [55.0 + 3 * i for i in range(16)]
hf16 = c.from_pyhf(json.dumps(WS16))
obs16 = WS16["observations"][0]["data"]
times = [0.5 + 0.37 * i for i in range(120)]
events = [i % 3 != 0 for i in range(120)]
cov = [[40.0 + (i * 7) % 30, float(i % 2)] for i in range(120)]
pk_t = [0.5, 1.0, 2.0, 4.0, 8.0] * 4
pk_idx = [i // 5 for i in range(20)]
pk_y = [1.0 + 0.1 * (i % 5) for i in range(20)]
om = [[0.09, 0, 0], [0, 0.04, 0], [0, 0, 0.16]]
saem_kw = dict(doses=[320.0] * 4, error_model="additive", sigma=0.7, theta_init=[0.04, 0.45, 1.5],
               omega_init=[0.3] * 3)
# FOCEI on 3000 subjects runs for many seconds; it tests the request once per outer iteration and
# once per block of objective evaluations.
foce_n = 3000
foce_t = [0.5, 1.0, 2.0, 4.0, 8.0] * foce_n
foce_idx = [i // 5 for i in range(5 * foce_n)]
foce_y = [4.0 * math.exp(-0.1 * t) * (1 - math.exp(-1.5 * t)) * (1 + 0.1 * math.sin(7 * i)) for i, t in enumerate(foce_t)]
foce_kw = dict(error_model="additive", sigma=0.7, theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3)
# A campaign of three scenarios: every seed is one calibration study of 128 toys per scenario.
mc_spec = json.dumps({"schema_version": "talvoris_measurement_combination_v0", "poi": "mu",
    "measurements": [{"name": "a", "value": 10.2}, {"name": "b", "value": 9.6}, {"name": "c", "value": 10.9}],
    "stat_covariance": [[0.25, 0.05, 0], [0.05, 0.16, 0], [0, 0, 0.36]],
    "systematics": [{"name": "s1", "magnitudes": [0.3, 0.2, 0.4], "corr": [[1, 0.5, 0.2], [0.5, 1, 0.3], [0.2, 0.3, 1]],
                     "error_on_error": 0.3},
                    {"name": "s2", "magnitudes": [0.1, 0.25, 0.15], "corr": [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
                     "error_on_error": 0.2}]})
mc_scenarios = json.dumps({"schema_version": "talvoris_measurement_combination_scenarios_v0", "scenarios": [
    {"name": "s1", "error_on_error": [{"systematic": "s1", "value": 0.3}]},
    {"name": "s2", "error_on_error": [{"systematic": "s2", "value": 0.2}]},
    {"name": "both", "error_on_error": [{"systematic": "s1", "value": 0.3}, {"systematic": "s2", "value": 0.2}]}]})
tree = {"components": [{"type": "bernoulli", "p": 0.01}] * 2,
        "nodes": [{"type": "component", "index": 0}, {"type": "component", "index": 1},
                  {"type": "and", "children": [0, 1]}], "top_event": 2}
"""

CASES = {
    "sampler": ("c.sample(post, n_chains=4, n_warmup=10**9, n_samples=10)",
                "c.sample(post, n_chains=2, n_warmup=50, n_samples=20)"),
    "toy ensemble": ("c.hypotest_toys(1.0, hf, n_toys=5_000_000)",
                     "c.hypotest_toys(1.0, hf, n_toys=50)"),
    "bootstrap": ("c.churn_bootstrap_hr(times, events, cov, ['age', 'sex'], n_bootstrap=2_000_000)",
                  "c.churn_bootstrap_hr(times, events, cov, ['age', 'sex'], n_bootstrap=20)['n_converged']"),
    "simulation": ("c.pk_npde(pk_t, pk_y, pk_idx, 4, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=om, "
                   "n_sim=10**9)",
                   "c.pk_npde(pk_t, pk_y, pk_idx, 4, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=om, "
                   "n_sim=20)['mean']"),
    "population fit": ("c.nlme_saem(pk_t, pk_y, pk_idx, 4, n_burn=10**8, n_iter=10, **saem_kw)",
                       "c.nlme_saem(pk_t, pk_y, pk_idx, 4, n_burn=5, n_iter=5, **saem_kw)['ofv']"),
    "population fit (FOCE)": ("c.nlme_foce(foce_t, foce_y, foce_idx, foce_n, doses=[320.0] * foce_n, "
                              "max_outer_iter=10**6, tol=0.0, rel_tol=0.0, **foce_kw)",
                              "c.nlme_foce(pk_t, pk_y, pk_idx, 4, doses=[320.0] * 4, max_outer_iter=5, **foce_kw)['ofv']"),
    "state-space EM": ("c.kalman_em(nile, nile_ys, max_iter=10**9, tol=1e-300)",
                       "c.kalman_em(nile, nile_ys[:20], max_iter=2)['n_iter']"),
    "scenarios": ("c.fault_tree_mc(tree, 10**13)", "c.fault_tree_mc(tree, 1000)['n_scenarios']"),
    # A chunk of one scenario each: billions of chunks, every one of which a stopped run skips.
    "tiny chunks": ("c.fault_tree_mc(tree, 10**12, chunk_size=1)",
                    "c.fault_tree_mc(tree, 1000, chunk_size=1)['n_scenarios']"),
    "calibration campaign": ("c.measurement_combine_calibration_campaign_json(mc_spec, mc_scenarios, "
                             "seeds=list(range(10**5)))",
                             "json.loads(c.measurement_combine_calibration_campaign_json(mc_spec, mc_scenarios, "
                             "n_toys=4, seeds=[1, 2]))['seeds']"),
    "batch fit": ("c.fit_batch(hf16, [obs16] * 300_000)", "c.fit_batch(hf, [[55.0, 70.0]] * 3)[2].converged"),
}

_CHILD = """
print("ready", flush=True)
try:
    result = LONG
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("again", AGAIN is not None, flush=True)
"""


# The engine notices the request within 2 s of work; an instrumented build does each item of
# work several times slower, so it gets a proportionate allowance.
STOP_WITHIN = 10.0 if "libasan" in os.environ.get("LD_PRELOAD", "") else 2.0


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="POSIX signals")
@pytest.mark.parametrize("long, again", CASES.values(), ids=CASES.keys())
def test_sigint_stops_a_long_call(long, again):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    child = subprocess.Popen([sys.executable, "-c", _SETUP + _CHILD.replace("LONG", long).replace("AGAIN", again)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # well inside the long call
        assert child.poll() is None
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        ready, _, _ = select.select([child.stdout], [], [], 10.0)
        waited = time.monotonic() - sent
        line = child.stdout.readline().strip() if ready else "still running"
        if line != "interrupted":
            child.kill()  # its standard error ends only with it
            pytest.fail(f"{line}: {child.communicate(timeout=60)[1]}")
        assert waited < STOP_WITHIN
        # The rest of the output (the reads above may hold some of it in their buffer already).
        child.wait(timeout=60)
        out, err = child.stdout.read(), child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out.strip() == "again True"


# ---- counts that cannot finish ------------------------------------------------------------

_post = c.Posterior(c.StdNormalModel(1))
_pk = dict(doses=[320.0], error_model="additive", sigma=0.7, theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3)
_boot = dict(doses=[320.0], error_model="additive", sigma=0.7, theta=[0.04, 0.45, 1.5], omega=[0.3] * 3)
_om = [[0.09, 0, 0], [0, 0.04, 0], [0, 0, 0.16]]
_tree = {"components": [{"type": "bernoulli", "p": 0.5}], "nodes": [{"type": "component", "index": 0}],
         "top_event": 0}


def _saem(**kw):
    return c.nlme_saem([1.0], [1.0], [0], 1, **_pk, **kw)


def _bootstrap(**kw):
    return c.bootstrap_nlme([1.0], [1.0], [0], 1, **_boot, **kw)


def _design(n_replicates):
    spec = {"schema_version": "talvoris_normal_normal_design_v0", "design_id": "nn",
            "control_prior": {"mean": 0.0, "sd": 10.0}, "treatment_prior": {"mean": 0.0, "sd": 10.0},
            "likelihood": {"known_sd_control": 1.0, "known_sd_treatment": 1.0},
            "looks": [{"id": "L1", "n_control": 25, "n_treatment": 25}],
            "decision_rules": {"success": {"posterior_probability_threshold": 0.99, "treatment_effect_margin": 0.0},
                               "futility": {"posterior_probability_threshold": 0.1, "treatment_effect_margin": 0.0}},
            "analysis": {"credible_interval_level": 0.9},
            "simulation": {"n_replicates": n_replicates, "seed": 7,
                           "scenarios": [{"id": "null", "mean_control": 0.0, "mean_treatment": 0.0}]}}
    return c.normal_normal_design_operating_characteristics_json(json.dumps(spec))


def _npde(times, n_sim):
    n = len(times)
    return c.pk_npde(times, [1.0] * n, [0] * n, 1, doses=[100.0], theta=[2.0, 20.0, 1.0], omega_matrix=_om,
                     n_sim=n_sim)


# (call with a count, the count's bound, the message for a count n above it)
_COUNTS = [
    (lambda n: c.sample(_post, n_chains=1, n_warmup=n, n_samples=1), 10**11, "n_warmup must be at most {b}, got {n}"),
    (lambda n: c.sample_walnuts(_post, n_chains=1, n_warmup=n, n_samples=1), 10**11,
     "n_warmup must be at most {b}, got {n}"),
    (lambda n: c.sample_mams(_post, n_chains=1, n_warmup=n, n_samples=1), 3 * 10**9,
     "n_warmup must be at most {b}, got {n}"),
    (lambda n: _saem(n_iter=n), 10**11, "n_iter must be at most {b}, got {n}"),
    (lambda n: _saem(n_burn=n), 10**11, "n_burn must be at most {b}, got {n}"),
    (lambda n: _bootstrap(n_bootstrap=n), 10**8, "n_bootstrap must be at most {b}, got {n}"),
    (lambda n: _bootstrap(n_chains=n), 10**11, "n_chains must be at most {b}, got {n}"),
    (lambda n: _bootstrap(n_burn=n), 10**11, "n_burn must be at most {b}, got {n}"),
    (lambda n: _npde([1.0], n), 5 * 10**11, "Validation error: n_sim must be at most {b}, got {n}"),
    (lambda n: c.fault_tree_mc(_tree, n), 3 * 10**14, "Validation error: n_scenarios must be at most {b}, got {n}"),
]


@pytest.mark.parametrize("call, bound, message", _COUNTS)
def test_counts_that_cannot_finish_are_refused_up_front(call, bound, message):
    for n in sorted({bound + 1, 10**12 if 10**12 > bound else bound + 2, 2**63 - 1, 2**63, 2**64 - 1}):
        with pytest.raises(ValueError) as e:
            call(n)
        assert str(e.value) == message.format(b=bound, n=n)
    with pytest.raises(OverflowError):
        call(2**64)


def test_the_bounds_are_documented():
    for f, texts in [(c.nlme_saem, ["n_burn, n_iter and n_chains are each at most 100000000000",
                                    "n_chains * (n_burn + n_iter)"]),
                     (c.bootstrap_nlme, ["n_bootstrap is at most 100000000;",
                                         "n_bootstrap * n_chains * (n_burn + n_iter) is at most 1600000000000"]),
                     (c.pk_npde, ["n_sim is at least 10 and at most 500000000000"])]:
        doc = " ".join(f.__doc__.split())
        for text in texts:
            assert text in doc, (f.__name__, text)


def test_design_replicates_are_bounded():
    _design(2)
    for n in (2 * 10**12 + 1, 2**63):
        with pytest.raises(ValueError, match=rf"simulation\.n_replicates must be at most 2000000000000, got {n}$"):
            _design(n)


def test_products_of_counts_are_bounded():
    # Each count is within its bound, the work they make together is not.
    with pytest.raises(ValueError, match=r"^n_chains \* \(n_burn \+ n_iter\) must be at most 100000000000, "
                                         r"got 200000000000$"):
        _saem(n_chains=2, n_burn=10**11, n_iter=0)
    with pytest.raises(ValueError, match=r"^n_bootstrap \* n_chains \* \(n_burn \+ n_iter\) must be at most "
                                         r"1600000000000, got 1000000000000000$"):
        _bootstrap(n_bootstrap=10**4, n_burn=10**11, n_iter=0)
    with pytest.raises(ValueError, match=r"^Validation error: n_sim × observations must be at most 500000000000, "
                                         r"got 100000000000 × 10$"):
        _npde([1.0] * 10, 10**11)


@pytest.mark.parametrize("fn, text", [
    (c.sample, "`n_warmup` is at most 100000000000"),
    (c.sample_walnuts, "`n_warmup` is at most 100000000000"),
    (c.sample_mams, "`n_warmup` is at most 3000000000"),
    (c.fault_tree_mc, "`n_scenarios` is at most 300000000000000"),
])
def test_count_bounds_are_documented(fn, text):
    # The bound the refusal above enforces is the one the docstring states.
    assert text in fn.__doc__
