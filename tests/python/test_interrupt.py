"""Ctrl-C stops long calls: a child process that runs one gets SIGINT and must raise
KeyboardInterrupt promptly, return nothing of the stopped run, and work normally afterwards."""

import os
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import PACKAGE_ROOT

# Each long call runs for minutes (or far longer) uninterrupted at a size the entry point
# accepts; `again` is a short call of the same entry point made after the interrupt.
_SETUP = """
import math
import talvoris._core as c
post = c.Posterior(c.StdNormalModel(3))
WS = {"channels": [{"name": "ch", "samples": [
    {"name": "signal", "data": [5.0, 10.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
    {"name": "background", "data": [50.0, 60.0], "modifiers": [
        {"name": "uncorr_bkguncrt", "type": "shapesys", "data": [5.0, 12.0]}]}]}],
    "observations": [{"name": "ch", "data": [55.0, 70.0]}],
    "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}
import json
hf = c.from_pyhf(json.dumps(WS))
times = [0.5 + 0.37 * i for i in range(120)]
events = [i % 3 != 0 for i in range(120)]
cov = [[40.0 + (i * 7) % 30, float(i % 2)] for i in range(120)]
pk_t = [0.5, 1.0, 2.0, 4.0, 8.0] * 4
pk_idx = [i // 5 for i in range(20)]
pk_y = [1.0 + 0.1 * (i % 5) for i in range(20)]
om = [[0.09, 0, 0], [0, 0.04, 0], [0, 0, 0.16]]
saem_kw = dict(doses=[320.0] * 4, error_model="additive", sigma=0.7, theta_init=[0.04, 0.45, 1.5],
               omega_init=[0.3] * 3)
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
    "scenarios": ("c.fault_tree_mc(tree, 10**13)", "c.fault_tree_mc(tree, 1000)['n_scenarios']"),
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
        assert line == "interrupted", child.stderr.read()
        assert waited < 2.0
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out.strip() == "again True"
