"""CUPED and CURE adjustment: values against statsmodels OLS on MASS::anorexia and
MASS::birthwt, the ridge fallback, provenance rules, messages and result layout."""

import csv
import json
import math
import os

import numpy as np
import pytest

import talvoris._core as c

DATA = os.path.join(os.path.dirname(__file__), "..", "data", "ads")
with open(os.path.join(DATA, "reference.json"), encoding="utf-8") as _f:
    REF = json.load(_f)


def _rows(name):
    with open(os.path.join(DATA, name), newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


ANOREXIA = _rows("anorexia.csv")
BIRTHWT = _rows("birthwt.csv")
CUPED_KEYS = ["method", "mean_control", "mean_variant", "adjusted_mean_control", "adjusted_mean_variant", "effect",
              "theta", "rho", "r_squared", "variance_reduction_factor", "original_variance", "adjusted_variance",
              "effective_sample_multiplier", "num_covariates", "selected_covariates", "covariate_provenance",
              "provenance_validated", "solver", "regression_rank", "condition_number", "ridge_lambda",
              "pre_treatment_only"]
CURE_KEYS = [k for k in CUPED_KEYS if k != "rho"]


def rel(a, b):
    return abs(a - b) / max(abs(b), 1e-300)


def anorexia_arms():
    arm = lambda t, col: [float(r[col]) for r in ANOREXIA if r["Treat"] == t]  # noqa: E731
    return arm("Cont", "Postwt"), arm("Cont", "Prewt"), arm("FT", "Postwt"), arm("FT", "Prewt")


def birthwt_arms(cols=("age", "lwt", "ptl")):
    y = lambda s: [float(r["bwt"]) for r in BIRTHWT if r["smoke"] == s]  # noqa: E731
    x = lambda s: [[float(r[k]) for k in cols] for r in BIRTHWT if r["smoke"] == s]  # noqa: E731
    return y("0"), x("0"), y("1"), x("1")


def test_cuped_anorexia_matches_statsmodels():
    yc, xc, yv, xv = anorexia_arms()
    assert (len(yc), len(yv)) == (26, 17)
    r = c.ads_cuped_adjust(yc, xc, yv, xv, covariate_name="Prewt")
    ref = REF["cuped_anorexia"]
    assert list(r) == CUPED_KEYS
    assert rel(r["theta"], ref["theta"][0]) < 1e-10
    for key in ("rho", "r_squared", "mean_control", "mean_variant", "adjusted_mean_control", "adjusted_mean_variant",
                "effect", "original_variance", "adjusted_variance"):
        assert rel(r[key], ref[key]) < 1e-10, key
    assert r["method"] == "cuped" and r["num_covariates"] == 1
    assert r["solver"] == "svd" and r["regression_rank"] == 1 and r["condition_number"] == 1.0
    assert r["ridge_lambda"] is None
    assert r["selected_covariates"] == ["Prewt"] and r["provenance_validated"] is True
    assert r["covariate_provenance"] == [{"name": "Prewt", "timing": "pre_treatment", "source_dataset": None}]
    assert list(r["covariate_provenance"][0]) == ["name", "timing", "source_dataset"]
    assert r["pre_treatment_only"] is True
    # The adjusted means are the arm means shifted by θ·(arm covariate mean − pooled mean).
    pooled = np.mean(xc + xv)
    assert rel(r["adjusted_mean_variant"], np.mean(yv) - r["theta"] * (np.mean(xv) - pooled)) < 1e-12


def test_cuped_perfect_covariate():
    x = [1.0, 4.0, 2.5, 7.0]
    xv = [3.0, 0.5, 6.0]
    r = c.ads_cuped_adjust([2 * v + 1 for v in x], x, [2 * v + 1 for v in xv], xv)
    assert r["theta"] == pytest.approx(2, abs=1e-12) and r["rho"] == pytest.approx(1, abs=1e-12)
    assert r["effect"] == pytest.approx(0, abs=1e-12)
    assert r["effective_sample_multiplier"] == math.inf
    assert r["selected_covariates"] == [] and r["covariate_provenance"] == [] and r["provenance_validated"] is False


def test_cuped_numpy_input_equals_lists():
    yc, xc, yv, xv = anorexia_arms()
    a = c.ads_cuped_adjust(yc, xc, yv, xv)
    b = c.ads_cuped_adjust(*(np.asarray(v) for v in (yc, xc, yv, xv)))
    assert a == b


def test_cure_birthwt_matches_statsmodels():
    yc, xc, yv, xv = birthwt_arms()
    assert (len(yc), len(yv)) == (115, 74)
    r = c.ads_cure_adjust(yc, xc, yv, xv, covariate_names=["age", "lwt", "ptl"])
    ref = REF["cure_birthwt"]
    assert list(r) == CURE_KEYS
    for got, want in zip(r["theta"], ref["theta"]):
        assert rel(got, want) < 1e-9
    for key in ("r_squared", "effect", "adjusted_mean_control", "adjusted_mean_variant", "original_variance",
                "adjusted_variance", "condition_number"):
        assert rel(r[key], ref[key]) < 1e-10, key
    assert r["method"] == "cure" and r["solver"] == "svd" and r["regression_rank"] == 3 and r["ridge_lambda"] is None
    assert r["selected_covariates"] == ["age", "lwt", "ptl"] and r["provenance_validated"] is True
    # A 2-D float64 array takes the block path; the result is the same.
    d = c.ads_cure_adjust(np.asarray(yc), np.asarray(xc), np.asarray(yv), np.asarray(xv),
                          covariate_names=["age", "lwt", "ptl"])
    for key in r:
        if isinstance(r[key], float):
            assert rel(d[key], r[key]) < 1e-12, key
        else:
            assert d[key] == r[key], key


def test_cure_collinear_design_falls_back_to_ridge():
    yc, xc, yv, xv = birthwt_arms(("lwt", "lwt"))
    r = c.ads_cure_adjust(yc, xc, yv, xv)
    ref = REF["cure_birthwt_lwt_twice"]
    assert r["solver"] == "ridge" and r["regression_rank"] == 1 and r["condition_number"] == 1.0
    assert rel(r["ridge_lambda"], ref["ridge_lambda"]) < 1e-12
    # c/(2s + λ) in closed form, for both coefficients.
    for t in r["theta"]:
        assert rel(t, ref["coefficient"]) < 1e-8
    assert rel(r["effect"], ref["effect"]) < 1e-8


def test_cure_one_column_reports_cuped_and_names_become_provenance():
    yc, xc, yv, xv = anorexia_arms()
    r = c.ads_cure_adjust(yc, [[v] for v in xc], yv, [[v] for v in xv], covariate_names=["Prewt"],
                          covariate_source_datasets=["baseline"])
    assert r["method"] == "cuped"
    assert r["covariate_provenance"] == [{"name": "Prewt", "timing": "pre_treatment", "source_dataset": "baseline"}]
    assert rel(r["theta"][0], REF["cuped_anorexia"]["theta"][0]) < 1e-10


def _small(p):
    rows = lambda k: [[float((i * 7 + j * 3 + k) % 5) + i * 0.1 * (j + 1) for j in range(p)] for i in range(3)]  # noqa
    return [1.0, 2.5, 2.0], rows(0), [3.0, 1.0, 4.0], rows(1)


CURE_ERRORS = [
    (dict(covariate_names=["a", "b"], covariate_timings=["pre_treatment", "post_treatment"]),
     "ads_cure_adjust failed: Validation error: covariate_provenance[1] is post-treatment; leakage-prone covariates "
     "are not allowed in CUPED/CURE"),
    (dict(covariate_names=["a", "b"], covariate_timings=["pre_treatment", "unknown"]),
     "ads_cure_adjust failed: Validation error: covariate_provenance[1] has unknown timing; CUPED/CURE require "
     "explicit pre-treatment covariates"),
    (dict(covariate_names=["a", "b"], covariate_timings=["mixed", "pre_treatment"]),
     "ads_cure_adjust failed: Validation error: covariate_provenance[0] mixes pre- and post-treatment data; CUPED/CURE "
     "require pre-treatment covariates only"),
    (dict(covariate_names=["a", "x"], covariate_timings=["pre_treatment", "x"]),
     "unknown covariate timing 'x'; expected one of pre_treatment, unknown, post_treatment, mixed"),
    (dict(covariate_names=["a", "b"], covariate_timings=["Pre_treatment", "pre_treatment"]),
     "unknown covariate timing 'Pre_treatment'; expected one of pre_treatment, unknown, post_treatment, mixed"),
    (dict(pre_treatment_only=False),
     "ads_cure_adjust failed: Validation error: CUPED/CURE covariates must be pre-treatment only"),
    (dict(covariate_names=["a", "b"], covariate_timings=[], pre_treatment_only=False),
     "covariate_timings length (0) must match covariate_names length (2)"),
    (dict(covariate_timings=["pre_treatment"]),
     "covariate_names are required when covariate_timings or covariate_source_datasets are provided"),
    (dict(covariate_names=["a", "b"], covariate_source_datasets=["s"]),
     "covariate_source_datasets length (1) must match covariate_names length (2)"),
    (dict(covariate_names=["a", "b", "c"]),
     "ads_cure_adjust failed: Validation error: covariate_provenance length (3) must match covariate columns (2)"),
    (dict(covariate_names=["a", " \t\u3000"]),
     "ads_cure_adjust failed: Validation error: covariate_provenance[1].name must be non-empty"),
]


@pytest.mark.parametrize("kwargs, msg", CURE_ERRORS)
def test_cure_messages(kwargs, msg):
    with pytest.raises(ValueError) as e:
        c.ads_cure_adjust(*_small(2), **kwargs)
    assert str(e.value) == msg


def test_cure_names_without_provenance_when_not_pre_treatment_only():
    # With pre_treatment_only=False and no timings no provenance is built; the guard still refuses.
    with pytest.raises(ValueError, match="must be pre-treatment only"):
        c.ads_cure_adjust(*_small(2), covariate_names=["a", "b"], pre_treatment_only=False)


@pytest.mark.parametrize("mutate, msg", [
    (lambda a: a.__setitem__(1, a[1][:1] + [[1.0, 2.0, 3.0]] + a[1][2:]),
     "control covariate row has 3 columns, expected 2"),
    (lambda a: a.__setitem__(3, a[3][:2] + [[1.0]]), "variant covariate row has 1 columns, expected 2"),
    (lambda a: a.__setitem__(0, a[0][:1]), "control outcomes/covariates length mismatch: 1 vs 3"),
    (lambda a: a.__setitem__(2, [1.0, math.nan, 2.0]), "variant outcomes must contain only finite values"),
    (lambda a: a.__setitem__(1, [[1.0, 2.0], [], [1.0, 1.0]]), "control covariate row 1 must be non-empty"),
    (lambda a: a.__setitem__(1, [[1.0, 2.0], [1.0, math.inf], [1.0, 1.0]]),
     "control covariate row 1 must contain only finite values"),
    # Rows are checked in order, each completely: a short row's non-finite value is reported
    # before any width is compared, and before a later row's.
    (lambda a: a.__setitem__(1, [[1.0, 2.0], [math.nan], [1.0, math.nan]]),
     "control covariate row 1 must contain only finite values"),
    (lambda a: a.__setitem__(3, [[1.0, 2.0], [1.0], [math.inf, 1.0]]),
     "variant covariate row 2 must contain only finite values"),
    (lambda a: (a.__setitem__(0, a[0][:1]), a.__setitem__(1, a[1][:1])), "control arm needs at least 2 observations for CURE"),
    (lambda a: (a.__setitem__(1, [[1.0, 2.0]] * 3), a.__setitem__(3, [[1.0, 2.0]] * 3)),
     "pre-treatment covariates have zero pooled variance"),
])
def test_cure_arm_checks(mutate, msg):
    args = list(_small(2))
    mutate(args)
    with pytest.raises(ValueError) as e:
        c.ads_cure_adjust(*args)
    assert str(e.value) == "ads_cure_adjust failed: Validation error: " + msg


def test_cure_needs_more_units_than_covariates():
    rows = [[1.0, 2.0, 3.0, 5.0], [2.0, 1.0, 0.0, 4.0]]
    with pytest.raises(ValueError) as e:
        c.ads_cure_adjust([1.0, 2.0], rows, [3.0, 4.0], [[0.0, 1.0, 1.0, 2.0], [5.0, 3.0, 2.0, 1.0]])
    assert str(e.value) == "ads_cure_adjust failed: Validation error: CURE needs pooled observations > covariates, " \
                           "got n=4 and p=4"
    r = c.ads_cure_adjust([1.0, 2.0], [v[:2] for v in rows], [3.0, 4.0], [[0.0, 1.0], [5.0, 3.0]])
    assert r["num_covariates"] == 2


CUPED_ERRORS = [
    (dict(covariate_name="x", covariate_timing="unknown"),
     "ads_cuped_adjust failed: Validation error: covariate has unknown timing; CUPED/CURE require explicit "
     "pre-treatment covariates"),
    (dict(covariate_timing="not a timing"),
     "covariate_name is required when covariate_timing or covariate_source_dataset is provided"),
    (dict(covariate_source_dataset="s"),
     "covariate_name is required when covariate_timing or covariate_source_dataset is provided"),
    (dict(covariate_name="x", covariate_timing=""),
     "unknown covariate timing ''; expected one of pre_treatment, unknown, post_treatment, mixed"),
    (dict(covariate_name="   "), "ads_cuped_adjust failed: Validation error: covariate.name must be non-empty"),
    (dict(covariate_name="x", pre_treatment_only=False),
     "ads_cuped_adjust failed: Validation error: CUPED/CURE covariates must be pre-treatment only"),
]


@pytest.mark.parametrize("kwargs, msg", CUPED_ERRORS)
def test_cuped_messages(kwargs, msg):
    with pytest.raises(ValueError) as e:
        c.ads_cuped_adjust([1.0, 2.0, 4.0], [1.0, 3.0, 2.0], [2.0, 5.0], [1.5, 2.5], **kwargs)
    assert str(e.value) == msg


@pytest.mark.parametrize("args, msg", [
    (([1.0], [1.0], [2.0, 5.0], [1.5, 2.5]), "control arm needs at least 2 observations for CUPED"),
    (([1.0, 2.0, 3.0], [1.0, 2.0], [2.0, 5.0], [1.5, 2.5]), "control outcomes/covariates length mismatch: 3 vs 2"),
    (([1.0, 2.0], [1.0, 1.0], [2.0, 5.0], [1.0, 1.0]), "pre-treatment covariates have zero pooled variance"),
    (([1.0, math.nan], [1.0, math.nan], [2.0, 5.0], [1.0, 1.0]), "control outcomes must contain only finite values"),
])
def test_cuped_arm_checks(args, msg):
    with pytest.raises(ValueError) as e:
        c.ads_cuped_adjust(*args)
    assert str(e.value) == "ads_cuped_adjust failed: Validation error: " + msg


def test_cuped_provenance_keeps_name_spaces_and_source():
    r = c.ads_cuped_adjust([1.0, 2.0, 4.0], [1.0, 3.0, 2.0], [2.0, 5.0], [1.5, 2.5], covariate_name=" pre ",
                           covariate_timing="pre_treatment", covariate_source_dataset="warehouse")
    assert r["selected_covariates"] == [" pre "]
    assert r["covariate_provenance"] == [{"name": " pre ", "timing": "pre_treatment", "source_dataset": "warehouse"}]


@pytest.mark.parametrize("kwargs", [
    dict(control_outcomes="123"), dict(covariate_name=3), dict(pre_treatment_only=1),
])
def test_cuped_argument_types(kwargs):
    args = dict(control_outcomes=[1.0, 2.0], control_covariates=[1.0, 3.0], variant_outcomes=[2.0, 5.0],
                variant_covariates=[1.5, 2.5])
    args.update(kwargs)
    with pytest.raises(TypeError, match=next(iter(kwargs))):
        c.ads_cuped_adjust(args.pop("control_outcomes"), args.pop("control_covariates"), args.pop("variant_outcomes"),
                           args.pop("variant_covariates"), **args)


def test_cure_argument_types():
    with pytest.raises(TypeError, match="covariate_names"):
        c.ads_cure_adjust(*_small(2), covariate_names="ab")
    with pytest.raises(TypeError, match="control_covariates"):
        c.ads_cure_adjust([1.0, 2.0], ["ab", "cd"], [1.0, 2.0], [[1.0], [2.0]])


def test_array_layouts_read_alike():
    # Contiguous float64 arrays are read in place; strided, Fortran-order, big-endian and integer
    # arrays take the copying paths. All give the same adjustment.
    yc, xc, yv, xv = birthwt_arms()
    ref = c.ads_cure_adjust(yc, xc, yv, xv)
    wide_c = np.zeros((len(xc), 6))
    wide_c[:, ::2] = xc
    forms = [
        (np.asarray(yc), wide_c[:, ::2], np.asarray(yv), np.asfortranarray(xv)),
        (np.asarray(yc, dtype=">f8"), np.asarray(xc, dtype=">f8"), np.asarray(yv)[::-1][::-1], np.asarray(xv)),
        (np.asarray(yc, dtype=np.int64), np.asarray(xc, dtype=np.int64), yv, xv),
        (yc, np.asarray(xc), yv, xv),  # one block arm, one nested arm
    ]
    for args in forms:
        r = c.ads_cure_adjust(*args)
        for got, want in zip(r["theta"], ref["theta"]):
            assert rel(got, want) < 1e-12
        assert rel(r["effect"], ref["effect"]) < 1e-12
    x = np.arange(10.0)
    r1 = c.ads_cuped_adjust(x[::2] * 3 + np.array([0, 1, 0, 2, 0]), x[::2], x[1::2] * 3, x[1::2])
    r2 = c.ads_cuped_adjust(list(x[::2] * 3 + np.array([0, 1, 0, 2, 0])), list(x[::2]), list(x[1::2] * 3),
                            list(x[1::2]))
    assert r1 == r2



@pytest.mark.parametrize("scale", [1e-3, 1.0, 1e4])
def test_cure_lists_and_arrays_agree_exactly(scale):
    # One row-major block whichever form the rows come in: the same arithmetic, the same bits.
    yc, xc, yv, xv = birthwt_arms()
    xc = [[v * scale for v in r] for r in xc]
    xv = [[v * scale for v in r] for r in xv]
    ref = c.ads_cure_adjust(yc, xc, yv, xv)
    assert c.ads_cure_adjust(np.asarray(yc), np.asarray(xc), yv, tuple(map(tuple, xv))) == ref
    assert c.ads_cure_adjust(yc, np.asfortranarray(xc), yv, np.asarray(xv)[::-1][::-1]) == ref


@pytest.mark.parametrize("value", [0.1, 1234.567, 1e6, 1e300])
def test_constant_covariate_of_any_magnitude_has_zero_variance(value):
    # Centred from the first unit, a constant column is exactly zero, so rounding in its mean
    # cannot pass for variance.
    with pytest.raises(ValueError, match="zero pooled variance"):
        c.ads_cuped_adjust([1.0, 2.0, 3.0], [value] * 3, [2.0, 5.0], [value] * 2)
    with pytest.raises(ValueError, match="zero pooled variance"):
        c.ads_cure_adjust([1.0, 2.0, 3.0], [[value, -value]] * 3, [2.0, 5.0], [[value, -value]] * 2)
