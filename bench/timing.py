"""Timing shared by the benchmarks."""

from __future__ import annotations

import time


def best_cpu(rounds, fn):
    """The least process CPU time of `rounds` calls of fn."""
    best = float("inf")
    for _ in range(rounds):
        t0 = time.process_time()
        fn()
        best = min(best, time.process_time() - t0)
    return best
