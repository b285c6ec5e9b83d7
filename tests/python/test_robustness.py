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


# Found by the bad-input sweep (tests/robustness).
_THEOPH_FIT = r"""
import csv, os, sys
import talvoris._core as c
rows = list(csv.DictReader(open(os.path.join(sys.argv[1], "theoph.csv"))))
doses = [0.0] * 12
for r in rows:
    doses[int(r["id"])] = float(r["dose"])
t, y, idx = [float(r["time"]) for r in rows], [float(r["conc"]) for r in rows], [int(r["id"]) for r in rows]
try:
    r = c.nlme_foce(t, y, idx, 12, doses=doses, error_model="additive", sigma=float(sys.argv[2]),
                    theta_init=[0.04, 0.45, 1.5], omega_init=[0.3] * 3)
    print("result", len(r["theta"]))
except ValueError as e:
    print("ValueError")
"""


def test_population_fit_whose_every_objective_is_unavailable_ends_normally(run_fresh):
    # A residual SD that squares to zero makes no objective finite: the fit used to take the
    # best state it visited although it had visited none, and read past an empty table.
    data = os.path.join(os.path.dirname(__file__), "..", "data", "population")
    assert run_fresh(_THEOPH_FIT, data, 5e-324).split()[0] in {"result", "ValueError"}


def test_omega_sds_are_refused_before_their_square_is_made():
    # A million SDs would make a dense 10^6 × 10^6 matrix before the model's count refused them.
    big = [0.3] * 1_000_000
    common = dict(doses=[320.0], error_model="additive", sigma=0.7, theta_init=[0.04, 0.45, 1.5])
    with pytest.raises(ValueError, match="^Validation error: omega must have at most 1024 random effects, got 1000000$"):
        c.nlme_saem([1.0], [1.0], [0], 1, omega_init=big, **common)
    with pytest.raises(ValueError, match="^model '1cpt_oral' requires 3 omega_init values, got 1000000$"):
        c.nlme_foce([1.0], [1.0], [0], 1, omega_init=big, **common)


def test_life_tables_of_many_cohorts_and_periods_are_refused_up_front():
    # 1001 tables of a million periods would be a billion Python dicts; the bound keeps them
    # within about a gigabyte.
    n = 1000
    with pytest.raises(ValueError, match=r"^churn_cohort_matrix failed: Validation error: \(cohorts \+ 1\) \* periods must be at most 2000000, "
                                         r"got 1001 \* 1000000$"):
        c.churn_cohort_matrix([1.0] * n, [True] * n, list(range(n)), [float(k + 1) for k in range(1_000_000)])
    assert len(c.churn_cohort_matrix([1.0] * n, [True] * n, list(range(n)), [1.0, 2.0])["cohorts"]) == n
