"""ROOT reading and branch expressions against peer tools, in the same run.

1. Every branch of a generated 10^7-entry tree (f8 double, f4 float, i4 int scalars and the
   jagged float branch Af4), once with zstd ("ZS") and once with zlib ("ZL") baskets: our C++
   reader (build/bench/root_bench) against jsroot 7.11 under node reading the same branches of
   the same files. Target: >= 10x jsroot. A re-read of the same file object comes from the
   basket cache: target >= 10x faster than the first read.
2. eval_bulk of 'pt > 20 && abs(eta) < 2.4' and '-(x + 1) * 2' over 10^7 rows, against numpy
   and single-threaded numexpr on the same columns. Targets: >= 3x numpy, >= 1.5x numexpr.

Set-up: bench/root_bench_setup.sh (jsroot into build-bench/jsroot_peer, Debian numexpr). Input
files are written once into bench/out/root by bench/root_bench_make.py.
Usage: root_bench.py [BUILD_DIR]  (default: $BUILD_DIR, else build)
"""

import json
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from timing import best_of  # noqa: E402

OUT = os.path.join(ROOT, "bench", "out", "root")
N = 10_000_000


REPS = 5


def ours(build):
    """The best of REPS repetitions of each C++ benchmark, as the peers are timed (best of N):
    on a shared machine the other processes only ever add time."""
    exe = os.path.join(build, "bench", "root_bench")
    env = dict(os.environ, TL_ROOT_BENCH_DIR=OUT)
    res = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=0.5",
                          f"--benchmark_repetitions={REPS}"], env=env, capture_output=True, text=True, check=True)
    times = {}
    for b in json.loads(res.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].removesuffix("/real_time")
        times[name] = min(times.get(name, float("inf")), b["real_time"] / 1e3)  # milliseconds -> seconds
    return times


def jsroot(path):
    peer = os.path.join(ROOT, "build-bench", "jsroot_peer")
    best = float("inf")
    result = None
    for _ in range(2):
        out = subprocess.run(["node", os.path.join(peer, "root_bench_peer.mjs"), path], cwd=peer, capture_output=True,
                             text=True, check=True)
        result = json.loads(out.stdout.strip().splitlines()[-1])
        best = min(best, result["seconds"])
    return best, result


def report(label, ours_s, peer_s, target):
    ratio = peer_s / ours_s
    status = "ok" if ratio >= target else "BELOW TARGET"
    print(f"{label}: ours {ours_s * 1e3:.1f} ms, peer {peer_s * 1e3:.1f} ms, ratio {ratio:.1f}x "
          f"(target >= {target}x) {status}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    print(f"(ours: best of {REPS} repetitions; jsroot: best of 2 runs; numpy, numexpr: best of 5 calls; "
          f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())})")
    subprocess.run(["bash", os.path.join(ROOT, "bench", "root_bench_setup.sh")], check=True)
    os.makedirs(OUT, exist_ok=True)
    if not all(os.path.exists(os.path.join(OUT, f"bench-{c}.root")) for c in ("ZS", "ZL")):
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "root_bench_make.py"), OUT, str(N)], check=True)
    rng = np.random.default_rng(11)
    pt = rng.exponential(25.0, N)
    eta = rng.normal(0.0, 2.0, N)
    x = rng.normal(0.0, 10.0, N)
    cols_path = os.path.join(OUT, "expr-columns.f64")
    with open(cols_path, "wb") as f:
        for c in (pt, eta, x):
            f.write(c.astype("<f8").tobytes())

    t = ours(build)
    for codec in ("ZS", "ZL"):
        path = os.path.join(OUT, f"bench-{codec}.root")
        peer_s, peer_res = jsroot(path)
        first = t[f"BM_ReadFirst/{codec.lower()}"]
        cached = t[f"BM_ReadCached/{codec.lower()}"]
        print(f"== {codec} baskets, {peer_res['entries']} entries, {peer_res['elems']} jagged elements")
        report(f"read all branches ({codec}) vs jsroot", first, peer_s, 10)
        print(f"cache-hit re-read ({codec}): {cached * 1e3:.1f} ms vs first read {first * 1e3:.1f} ms, "
              f"{first / cached:.1f}x (target >= 10x) {'ok' if first / cached >= 10 else 'BELOW TARGET'}")

    try:
        import numexpr as ne
        ne.set_num_threads(1)
    except ImportError:
        ne = None
    print("== eval_bulk over 10^7 rows")
    cases = [
        ("selection", "pt > 20 && abs(eta) < 2.4",
         lambda: ((pt > 20) & (np.abs(eta) < 2.4)).astype(np.float64),
         lambda: ne.evaluate("where((pt > 20) & (abs(eta) < 2.4), 1.0, 0.0)", local_dict={"pt": pt, "eta": eta})),
        ("arithmetic", "-(x + 1) * 2", lambda: -(x + 1) * 2, lambda: ne.evaluate("-(x + 1) * 2", local_dict={"x": x})),
    ]
    for key, text, np_fn, ne_fn in cases:
        mine = t[f"BM_Eval/{key}"]
        report(f"'{text}' vs numpy", mine, best_of(np_fn, 5), 3)
        if ne is None:
            print(f"'{text}' vs numexpr: numexpr not installed (bench/root_bench_setup.sh)")
        else:
            report(f"'{text}' vs numexpr (1 thread)", mine, best_of(ne_fn, 5), 1.5)
    # From Python only histograms are read (read_root_histogram); the tree reader and eval_bulk
    # timed above have no Python call of their own.
    print("user call: none here (the tree reader and eval_bulk have no Python call; Python reads only histograms)")


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"(root_bench.py took {time.perf_counter() - t0:.0f} s)")
