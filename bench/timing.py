"""Timing helper shared by the Python benchmarks (imported from the bench directory)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np


def best_of(fn, repeat=5):
    """The shortest wall-clock time of `repeat` calls of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def cpu_counters():
    """Aggregate CPU time of the machine from /proc/stat (clock ticks): (busy, steal), or None
    where /proc/stat is absent. Busy is user + nice + system + irq + softirq."""
    try:
        with open("/proc/stat") as f:
            fields = [int(v) for v in f.readline().split()[1:]]
    except OSError:
        return None
    user, nice, system, _idle, _iowait, irq, softirq, steal = (fields + [0] * 8)[:8]
    return user + nice + system + irq + softirq, steal


def steal_share(before, after):
    """Share of the CPU time between two cpu_counters() readings that the hypervisor gave to
    other guests (steal): on a virtual machine whose host is oversubscribed, threads lose this
    share of their time slices, which no thread speed-up can make up. NaN when unknown."""
    if before is None or after is None:
        return float("nan")
    busy = after[0] - before[0]
    steal = after[1] - before[1]
    return steal / (busy + steal) if busy + steal > 0 else 0.0


def reference_scaling(root, threads=16, rounds=3):
    """16-thread speed-up of the pool's reference kernel (bench/pool_bench.cpp: arithmetic in the
    L1 cache, nothing allocated or shared): the median over `rounds` alternating pairs of runs at
    1 and `threads` threads, each run its own process. It is the machine's ceiling for
    throughput-bound parallel loops. None when the binary is not built."""
    exe = os.path.join(os.environ.get("BUILD_DIR", os.path.join(root, "build")), "bench", "pool_bench")
    if not os.access(exe, os.X_OK):
        return None

    def best_ms(n):
        return float(subprocess.run([exe, f"--reference={n}"], check=True, capture_output=True, text=True).stdout)

    ratios = sorted(best_ms(1) / best_ms(threads) for _ in range(rounds))
    return ratios[rounds // 2]


def describe_reference(ratio):
    if ratio is None:
        return "pool reference kernel: not built (bench/pool_bench)"
    return (f"pool reference kernel, 16 vs 1 thread: {ratio:.1f}x (arithmetic without memory traffic: "
            f"this machine's ceiling for throughput-bound loops)")


def run_r(script, columns):
    """Runs an R peer on the columns (written as one CSV file whose path is the script's first
    argument): (seconds, numbers printed after the time) from its output, or None when R or a
    package the script loads is absent."""
    if shutil.which("Rscript") is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "d.csv")
        np.savetxt(data, np.column_stack(columns), delimiter=",", fmt="%.17g")
        path = os.path.join(tmp, "peer.R")
        with open(path, "w") as f:
            f.write(script)
        proc = subprocess.run(["Rscript", path, data], capture_output=True, text=True)
    if proc.returncode != 0:
        return None
    out = [float(v) for v in proc.stdout.split()]
    return out[0], np.array(out[1:])


def reference_pair(root, threads=16):
    """One pair of runs of the pool's reference kernel (bench/pool_bench.cpp), at 1 and at
    `threads` threads, each its own process: their ratio, or None when the binary is not built.
    Run beside each pair of a benchmark's own runs, it is the ceiling of that pair's speed-up
    under the same load."""
    exe = os.path.join(os.environ.get("BUILD_DIR", os.path.join(root, "build")), "bench", "pool_bench")
    if not os.access(exe, os.X_OK):
        return None

    def best_ms(n):
        return float(subprocess.run([exe, f"--reference={n}"], check=True, capture_output=True, text=True).stdout)

    return best_ms(1) / best_ms(threads)


def describe_scaling(speedups, references, target_share=0.95):
    """The speed-ups of the rounds beside the reference kernel's in the same rounds, and the
    share of the reference reached (the median of the rounds' shares, and their range), against
    target_share unless it is None."""
    s = ", ".join(f"{v:.1f}" for v in speedups)
    if not references or any(r is None for r in references):
        return f"speed-up of the rounds {s}; pool reference kernel: not built (bench/pool_bench)"
    shares = sorted(a / b for a, b in zip(speedups, references))
    median = shares[len(shares) // 2]
    target = ""
    if target_share is not None:
        target = f"; target >= {target_share:.0%}: {'meets' if median >= target_share else 'MISSES'}"
    return (f"speed-up of the rounds {s}; reference kernel in the same rounds "
            f"{', '.join(f'{v:.1f}' for v in references)}; share of the reference {median:.0%} "
            f"(range {shares[0]:.0%}-{shares[-1]:.0%}{target})")


# The user's call: a benchmark names each call a user makes from Python (construction from the
# numpy arrays the user holds included where the peer's time includes its own set-up) in a dict
# of cases, each a function that prepares the data and returns the zero-argument call to time.
# Every case is timed in fresh processes, one on one thread (set_threads(1)) and one on the
# default pool, because the pool's size is fixed once per process.
USER_CALL_FLAG = "--user-call"


def serve_user_call(cases, argv=None):
    """The child side of user_call_seconds. When the arguments are [USER_CALL_FLAG, threads,
    case, repeat], configures the pool (1: one thread; 0: the default pool), times the case (best
    of at most `repeat` calls) and prints its best time in seconds; returns True then (the caller
    exits), False otherwise."""
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 4 or argv[0] != USER_CALL_FLAG:
        return False
    import talvoris._core as c

    if int(argv[1]) == 1:
        assert c.set_threads(1), "the pool had started before set_threads(1)"
    name, _, arg = argv[2].partition("@")  # "case@argument" passes one string to the case
    call = cases[name](arg) if arg else cases[name]()
    # At most `repeat` calls; a slow call stops after three once 5 s have passed.
    best, start, done = float("inf"), time.perf_counter(), 0
    while done < int(argv[3]) and (done < 3 or time.perf_counter() - start < 5.0):
        t0 = time.perf_counter()
        kept = [call()]
        best = min(best, time.perf_counter() - t0)
        kept.clear()  # released after the clock stops, so no call pays for freeing the one before
        done += 1
    print(repr(best))
    return True


def user_call_seconds(script, case, repeat=10):
    """Best time of the user's call `case` of `script` (a benchmark that calls serve_user_call
    first), each thread count in a fresh process: (seconds on one thread, on the default pool)."""
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.join(root, "python"), env.get("PYTHONPATH")) if p)
    times = []
    for threads in (1, 0):
        out = subprocess.run([sys.executable, os.path.abspath(script), USER_CALL_FLAG, str(threads), case,
                              str(repeat)], check=True, capture_output=True, text=True, env=env).stdout
        times.append(float(out.split()[-1]))
    return times[0], times[1]


def user_call_ratios(script, case, peer_seconds, repeat=10):
    """Peer time over the user's call in fresh processes: (ratio on one thread, on the default pool)."""
    one, pool = user_call_seconds(script, case, repeat)
    return peer_seconds / one, peer_seconds / pool


def describe_user_call(ratios, label="user call"):
    one, pool = (f"{r:.1f}" if r >= 1 else f"{r:.2g}" for r in ratios)
    return f"{label}, fresh process: {one}x on 1 thread, {pool}x on the default pool"
