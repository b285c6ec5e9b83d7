"""Timing helper shared by the Python benchmarks (imported from the bench directory)."""

import os
import shutil
import subprocess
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
