"""average_be, be_power and be_sample_size from Python. Interval references are R's t.test
(tests/data/pmx/be_reference.json, from make_fixtures.R); power references are the exact TOST
power (scipy integrate.quad on the chi-square quantile scale, confirmed by an 8e6-draw Monte Carlo
TOST)."""

import json
import os

import pytest

import talvoris._core as c

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "pmx", "be_reference.json"),
          encoding="utf-8") as _f:
    REF = json.load(_f)


def test_average_be_worked_example():
    r = c.average_be([0.1, 0.2, 0.0, 0.15], [0.0, 0.1, 0.05, 0.1])
    assert list(r) == ["geometric_mean_ratio", "ci_lower", "ci_upper", "pe_log", "se_log", "df", "t_lower",
                       "t_upper", "p_lower", "p_upper", "conclusion"]
    # scipy.stats (ttest_rel, t.sf / t.cdf).
    expected = {"se_log": 0.03535533905932738, "df": 3.0, "ci_lower": 0.9673412384512357,
                "ci_upper": 1.1424829978768243, "t_lower": 7.7256662948661345, "t_upper": -4.8972391701199465,
                "p_lower": 0.0022544433787058606, "p_upper": 0.008146203725239288}
    for k, v in expected.items():
        assert r[k] == pytest.approx(v, rel=1e-10), k
    assert r["conclusion"] == "Bioequivalent"


@pytest.mark.parametrize("case", ["worked", "toothgrowth"])
def test_average_be_matches_r_t_test(case):
    ref = REF[case]
    paired = c.average_be(ref["test"], ref["ref"])
    assert (paired["ci_lower"], paired["ci_upper"]) == pytest.approx(tuple(ref["paired"]["ci"]), rel=1e-10)
    assert paired["df"] == ref["paired"]["df"]
    assert paired["se_log"] == pytest.approx(ref["paired"]["se"], rel=1e-10)
    welch = c.average_be(ref["test"], ref["ref"], design="parallel")
    assert (welch["ci_lower"], welch["ci_upper"]) == pytest.approx(tuple(ref["welch"]["ci"]), rel=1e-10)
    assert welch["df"] == pytest.approx(ref["welch"]["df"], rel=1e-10)
    assert welch["se_log"] == pytest.approx(ref["welch"]["se"], rel=1e-10)
    if case == "toothgrowth":
        # log(len), OJ against VC by row: the interval (1.151, 1.497) crosses 1.25.
        assert paired["df"] == 29 and paired["conclusion"] == "Inconclusive"
        assert welch["df"] == pytest.approx(51.03215334033243, rel=1e-10)


def test_average_be_errors():
    with pytest.raises(ValueError, match="^Validation error: BeData must be non-empty$"):
        c.average_be([], [])
    # The design is parsed before the lengths are compared.
    with pytest.raises(ValueError, match="^design must be '2x2', '3x3', or 'parallel'$"):
        c.average_be([1.0], [1.0, 2.0], design="2X2")
    with pytest.raises(ValueError, match="^test_values and ref_values must have the same length$"):
        c.average_be([1.0], [1.0, 2.0])
    with pytest.raises(ValueError, match="^Computation error: standard error is zero or non-finite"):
        c.average_be([0.1], [0.2])
    with pytest.raises(ValueError, match="^Validation error: log_value must contain only finite values$"):
        c.average_be([0.1, float("nan")], [0.2, 0.3])
    with pytest.raises(ValueError, match="^Validation error: limits must satisfy 0 < lower < upper$"):
        c.average_be([0.1, 0.2], [0.2, 0.4], limits=(1.25, 0.8))
    with pytest.raises(TypeError, match="limits"):
        c.average_be([0.1, 0.2], [0.2, 0.4], limits=[0.8, 1.25])
    with pytest.raises(TypeError, match="test_values"):
        c.average_be("ab", [0.2, 0.4])


@pytest.mark.parametrize("kwargs,power", [
    ({"n_total": 10}, 0.0954115378559),
    ({"n_total": 12}, 0.1484695485751),
    ({"n_total": 24}, 0.5576574385987),
    ({"n_total": 40}, 0.8158452809755),
    ({"n_total": 1000, "gmr": 1.2}, 0.9281944531192),
    ({"n_total": 5000, "gmr": 0.8}, 0.05),
    # Tiny CV at df 3 and alpha 1e-6: the range spans 100-250 widths of the bracket's fall.
    # References: mpmath quadrature (30 digits) with the t quantile solved by mpmath's findroot.
    ({"n_total": 5, "cv": 0.003, "gmr": 1.0, "alpha": 1e-6}, 0.7202539048333022),
    ({"n_total": 5, "cv": 0.002, "gmr": 1.0, "alpha": 1e-6}, 0.9659790860594948),
    ({"n_total": 5, "cv": 0.0025, "gmr": 0.98, "alpha": 1e-6}, 0.7990842133788697),
])
def test_be_power_is_the_exact_tost_power(kwargs, power):
    # scipy's t.ppf is off by about 1e-9 here (R's qt agrees with ours): tolerance 1e-9.
    assert c.be_power(**kwargs) == pytest.approx(power, abs=1e-9)


@pytest.mark.parametrize("kwargs,expected", [
    ({}, (20, 40, 0.8158452809755)),
    ({"design": "parallel"}, (39, 78, 0.8132315715521)),
    ({"design": "3x3"}, (10, 30, 0.8519842130467)),
    ({"target_power": 0.9}, (27, 54, 0.9117921398732)),
])
def test_be_sample_size(kwargs, expected):
    r = c.be_sample_size(**kwargs)
    assert list(r) == ["n_per_sequence", "n_total", "achieved_power"]
    assert (r["n_per_sequence"], r["n_total"]) == expected[:2]
    assert r["achieved_power"] == pytest.approx(expected[2], abs=1e-9)


def test_be_planning_errors():
    with pytest.raises(ValueError) as e:
        c.be_sample_size(gmr=1.3)
    assert str(e.value) == ("Computation error: sample size exceeds 100000 without reaching target power 0.8; "
                            "the design may be infeasible with CV=0.30 and GMR=1.3000")
    with pytest.raises(ValueError, match="^Validation error: 2x2 crossover requires n_total >= 3$"):
        c.be_power(2)
    with pytest.raises(ValueError, match="^Validation error: n_total must be at least 2$"):
        c.be_power(1)
    with pytest.raises(ValueError, match="^Validation error: parallel design requires n_total >= 4$"):
        c.be_power(3, design="parallel")
    with pytest.raises(ValueError, match="^Validation error: target_power must be in \\(0, 1\\)$"):
        c.be_sample_size(target_power=1.0)
    with pytest.raises(ValueError, match="^design must be"):
        c.be_power(10, design="cross")
    with pytest.raises(OverflowError):
        c.be_power(-1)
    with pytest.raises(TypeError, match="n_total"):
        c.be_power(10.5)
