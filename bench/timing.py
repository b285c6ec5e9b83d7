"""Timing helper shared by the Python benchmarks (imported from the bench directory)."""

import time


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
