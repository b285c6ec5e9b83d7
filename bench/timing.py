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
