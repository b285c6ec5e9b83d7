"""Unbinned models from spec documents, timed against their peers in the same run.

  fit       D1's shape (Gaussian peak + exponential on [100, 150]) over 10^6 events, compiled
            with UnbinnedModel.from_config from a YAML document over a Parquet file, against
            iminuit MIGRAD + HESSE on a numpy NLL with analytic gradient. Target >= 20x.
  fit_toys  1000 D1 toys, one thread against 16 (separate processes, set_threads). Target >= 10x.
The fit is also timed as the user's call in fresh processes, on one thread (set_threads(1)) and
on the default pool, against iminuit.

The Parquet file is written by the independent writer of tests/data/unbinned (node with
parquet-wasm; `npm ci` there first); without node and its modules the benchmark says so and
exits 0. Usage: unbinned_config_bench.py [PACKAGE_ROOT]  (default: $TL_PACKAGE_ROOT, else python/)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from timing import describe_user_call, serve_user_call, user_call_ratios  # noqa: E402
from unbinned_model_bench import N, d1_events, fused_numpy  # noqa: E402

FIXTURES = os.path.join(ROOT, "tests", "data", "unbinned")
SPEC = textwrap.dedent("""\
    schema_version: talvoris_unbinned_spec_v0
    model:
      poi: mu
      parameters:
        - {name: mu, init: 1, bounds: [0, 5]}
        - {name: n_bkg, init: 750000, bounds: [0, 5000000]}
        - {name: mass, init: 124, bounds: [115, 135]}
        - {name: width, init: 2.5, bounds: [0.5, 10]}
        - {name: slope, init: -0.02, bounds: [-0.2, 0]}
    channels:
      - name: SR
        data: {file: d1.parquet}
        observables: [{name: m, bounds: [100, 150]}]
        processes:
          - name: sig
            pdf: {type: gaussian, observable: m, params: [mass, width]}
            yield: {type: scaled, base_yield: 300000, scale: mu}
          - name: bkg
            pdf: {type: exponential, observable: m, params: [slope]}
            yield: {type: parameter, name: n_bkg}
    """)

TOYS = """
import sys, time
sys.path.insert(0, sys.argv[1])
import talvoris._core as c
c.set_threads(int(sys.argv[3]))
m = c.UnbinnedModel.from_config(sys.argv[2])
theta = c.fit(m).parameters
t0 = time.perf_counter()
c.fit_toys(m, theta, n_toys=1000, seed=7)
print(time.perf_counter() - t0)
"""


def fit_case(spec):
    """The user's fit of the compiled model (the peer's events are in memory, as is our model)."""
    import talvoris._core as c

    m = c.UnbinnedModel.from_config(spec)
    return lambda: c.fit(m)


def main():
    pkg = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python")
    if shutil.which("node") is None or not os.path.isdir(os.path.join(FIXTURES, "node_modules")):
        print("unbinned_config_bench: skipped (needs node and `npm ci` in tests/data/unbinned)")
        return False
    sys.path.insert(0, pkg)
    import talvoris._core as c
    from iminuit import Minuit

    x = d1_events()
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["node", os.path.join(FIXTURES, "make_d1.mjs"), tmp], input=json.dumps([repr(v) for v in x]),
                       text=True, check=True)
        spec = os.path.join(tmp, "spec.yaml")
        with open(spec, "w") as f:
            f.write(SPEC)
        m = c.UnbinnedModel.from_config(spec)
        theta0 = m.suggested_init()
        print(f"NLL at init: ours {m.nll(theta0):.10g}, numpy {fused_numpy(x, theta0)[0]:.10g}")

        t0 = time.perf_counter()
        ours = c.fit(m)
        t_ours = time.perf_counter() - t0

        def cost(*th):
            return fused_numpy(x, th)[0]

        def grad(*th):
            return fused_numpy(x, th)[1]

        t0 = time.perf_counter()
        mi = Minuit(cost, *theta0, grad=grad)
        mi.errordef = Minuit.LIKELIHOOD
        mi.limits = m.suggested_bounds()
        mi.migrad()
        mi.hesse()
        t_peer = time.perf_counter() - t0
        print(f"mu: ours {ours.parameters[0]:.6f} +/- {ours.uncertainties[0]:.6f}, "
              f"iminuit {mi.values[0]:.6f} +/- {mi.errors[0]:.6f}")
        user = describe_user_call(user_call_ratios(__file__, f"fit@{spec}", t_peer, repeat=3), "  user call fit")

        small = os.path.join(FIXTURES, "d1.yaml")
        t1 = float(subprocess.run([sys.executable, "-c", TOYS, pkg, small, "1"], capture_output=True, text=True,
                                  check=True).stdout)
        t16 = float(subprocess.run([sys.executable, "-c", TOYS, pkg, small, "16"], capture_output=True, text=True,
                                   check=True).stdout)

    failed = False
    print(f"== load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for text, ratio, target in (
        (f"fit of {N} events: ours {t_ours:.3f} s, iminuit {t_peer:.3f} s", t_peer / t_ours, 20),
        (f"fit_toys of 1000 D1 toys: 1 thread {t1:.3f} s, 16 threads {t16:.3f} s", t1 / t16, 10),
    ):
        ok = ratio >= target
        failed |= not ok
        print(f"{text}, ratio {ratio:.1f}x (target >= {target}x) {'ok' if ok else 'BELOW TARGET'}")
    print(user)
    return failed


if __name__ == "__main__":
    sys.exit(0 if serve_user_call({"fit": fit_case}) else 1 if main() else 0)
