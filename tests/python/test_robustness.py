"""Hostile arguments end in a Python exception, never in a crash or a wrong read."""

import os
import sys

import pytest

import talvoris._core as c


class _Shrinks:
    """A number whose conversion empties the list holding it."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        del self.owner[:]
        return 1.0


class _Regrows:
    """A number whose conversion swaps in a longer item array of the same list."""

    def __init__(self, owner):
        self.owner = owner

    def __float__(self):
        self.owner[:] = [2.0] * 1000
        return 1.0


def test_list_changed_by_an_item_conversion_is_refused():
    shrinking = []
    shrinking[:] = [_Shrinks(shrinking), 1.5, 2.5]
    with pytest.raises(ValueError, match="^sequence changed size during conversion$"):
        c.simplemodel_uncorrelated(shrinking, [50.0, 52.0, 1.0], [3.0, 7.0, 1.0])
    regrowing = []
    regrowing[:] = [_Regrows(regrowing), 1.5, 2.5]
    with pytest.raises(ValueError, match="^sequence changed size during conversion$"):
        c.simplemodel_uncorrelated([1.0, 2.0, 3.0], regrowing, [3.0, 7.0, 1.0])


# A child that may use only a little more address space than it holds once its pool is up: a
# large sample then runs out of memory somewhere in the sampler, in its result tables or in
# the Python lists of its result, depending on the limit. Every limit must end in a result or
# a Python exception. A Python object that could not be made used to abort the interpreter
# in an assert, and a pool thread that could not be started (the pool started its threads as
# work first asked for them) ended the process from inside the scheduler.
_UNDER_A_LIMIT = r"""
import resource, sys
import talvoris._core as c
m = c.Posterior(c.StdNormalModel(3))
c.sample_mams(m, n_chains=1, n_warmup=10, n_samples=10)
size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
limit = size + int(sys.argv[1]) * (1 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    c.sample_mams(m, n_chains=1, n_warmup=0, n_samples=200_000)
    print("result")
except (MemoryError, RuntimeError) as e:
    print(type(e).__name__)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer needs more address space than the limit leaves")
def test_large_result_under_an_address_space_limit_raises(run_fresh):
    outcomes = {run_fresh(_UNDER_A_LIMIT, megabytes).strip() for megabytes in range(60, 270, 15)}
    assert outcomes <= {"result", "MemoryError", "RuntimeError"}
    assert outcomes - {"result"}
