"""Argument converters: text without a UTF-8 form, and sequences whose items are made on access."""

import array
import os

import numpy as np
import pytest

import talvoris._core as c

WS = c.simplemodel_uncorrelated([12.0, 11.0], [50.0, 52.0], [3.0, 7.0])


class Fresh:
    """A sequence whose __getitem__ builds a new object on every access (nothing else holds it)."""

    def __init__(self, items, make):
        self.items = list(items)
        self.make = make

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i >= len(self.items):
            raise IndexError(i)
        return self.make(self.items[i])


def minimum_key(r):
    return (r.parameters, r.nll, r.converged, r.n_iter, r.n_fev, r.final_gradient)


def fresh_str(s):
    return "".join(list(s))


def fit_key(r):
    return (r.parameters, r.uncertainties, r.nll, r.converged, r.n_iter, r.warnings)


# ---- text ----------------------------------------------------------------------------------


def test_lone_surrogate_in_a_text_argument_is_a_type_error_naming_it():
    bad = WS.replace("signal", "sig\udcffnal")
    calls = [
        ("workspace_json", lambda: c.workspace_sorted(bad)),
        ("workspace_json_2", lambda: c.workspace_combine(WS, bad)),
        ("join", lambda: c.workspace_combine(WS, WS, join="none\ud800")),
        ("channels", lambda: c.workspace_prune(WS, channels=["x\ud800"])),
        ("samples", lambda: c.workspace_rename(WS, samples={"signal": "s\udfff"})),
        ("workspace_json", lambda: c.apply_patchset(bad, "{}")),
        ("patchset_json", lambda: c.apply_patchset(WS, '{"x": "\udcff"}')),
        ("workspace_json", lambda: c.workspace_to_xml(bad)),
        ("output_prefix", lambda: c.workspace_to_xml(WS, "out\udcff")),
        ("mode", lambda: c.set_eval_mode("fast\udcff")),
    ]
    for name, call in calls:
        with pytest.raises(TypeError, match=f"^argument '{name}': 'utf-8' codec can't encode character"):
            call()


# ---- sequences of items made on access -------------------------------------------------------


def test_datasets_from_numpy_rows_and_fresh_lists_fit_like_lists():
    m = c.from_pyhf(WS)
    sets = [[60.0, 62.0], [55.0, 70.0], [50.0, 52.0]]
    expected = [fit_key(r) for r in c.fit_batch(m, sets)]
    for given in (np.array(sets), np.asfortranarray(sets), Fresh(sets, list), tuple(map(np.array, sets))):
        assert [fit_key(r) for r in c.fit_batch(m, given)] == expected
        assert [fit_key(r) for r in c.MaximumLikelihoodEstimator().fit_batch(m, datasets=given)] == expected
    with pytest.raises(TypeError, match="datasets"):
        c.fit_batch(m, Fresh(sets, lambda d: "x" * len(d)))


def test_bounds_from_fresh_tuples_and_numpy_rows():
    m = c.from_pyhf(WS)
    bounds = m.suggested_bounds()
    est = c.MaximumLikelihoodEstimator()
    expected = minimum_key(est.fit_minimum(m, bounds=bounds))
    assert minimum_key(est.fit_minimum(m, bounds=Fresh(bounds, tuple))) == expected
    # Rows of an array, like lists, are not tuples.
    for refused in (np.array(bounds), Fresh(bounds, list)):
        with pytest.raises(TypeError, match="^argument 'bounds': '(numpy.ndarray|list)' object cannot be converted"):
            est.fit_minimum(m, bounds=refused)


def test_priors_from_fresh_tuples_and_numpy_rows():
    m = c.from_pyhf(WS)
    priors = [(1.0, 10.0)] * m.dim()
    expected = c.map_estimate(m, priors)
    assert c.map_estimate(m, Fresh(priors, tuple)) == expected
    for refused in (np.array(priors), Fresh(priors, list)):
        with pytest.raises(TypeError, match="^argument 'priors': '(numpy.ndarray|list)' object cannot be converted"):
            c.map_estimate(m, refused)


@pytest.mark.parametrize("field, names", [("channels", ["singlechannel"]), ("samples", ["background", "signal"]),
                                          ("modifiers", ["uncorr_bkguncrt"]), ("measurements", ["Measurement"])])
def test_name_lists_from_numpy_strings_and_fresh_strings(field, names):
    expected = c.workspace_prune(WS, **{field: names})
    assert expected != c.workspace_prune(WS)
    for given in (np.array(names), Fresh(names, fresh_str), Fresh(names, np.str_)):
        assert c.workspace_prune(WS, **{field: given}) == expected
    with pytest.raises(TypeError, match=f"^argument '{field}': 'numpy.bytes_' object cannot be converted to 'str'"):
        c.workspace_prune(WS, **{field: np.array([n.encode() for n in names])})


# ---- arrays read through the buffer protocol ------------------------------------------------

TIMES = [0.5, 1.0, 2.0, 4.0] * 3
CONC = [1.0, 2.0, 1.5, 0.5] * 3
SUBJECT = [0] * 4 + [1] * 4 + [2] * 4
SAEM_KW = dict(doses=[100.0] * 3, theta_init=[2.0, 20.0, 1.2], omega_init=[0.3] * 3, n_burn=0, n_iter=0)


def objective(times, y, subject_idx):
    return c.nlme_saem(times, y, subject_idx, 3, **SAEM_KW)


def test_arrays_give_what_lists_give():
    expected = objective(TIMES, CONC, SUBJECT)
    strided = np.array([TIMES, [0.0] * 12]).T.copy()[:, 0]  # a column: stride of two items
    assert not strided.flags.c_contiguous
    for times, y, idx in [
        (np.array(TIMES), np.array(CONC), np.array(SUBJECT)),
        (strided, memoryview(np.array(CONC)), np.array(SUBJECT, dtype=np.uint64)),
        (np.array(TIMES, dtype=np.float32), array.array("d", CONC), np.array(SUBJECT, dtype=np.int32)),
        (TIMES, CONC, array.array("q", SUBJECT)),
        (np.array(TIMES[::-1])[::-1], CONC, np.array(SUBJECT[::-1], dtype=np.uint32)[::-1]),  # negative strides
    ]:
        assert objective(times, y, idx) == expected


def test_arrays_are_refused_as_lists_are():
    cases = [
        (lambda s: objective(TIMES, CONC, s([-1] + SUBJECT[1:])), OverflowError,
         "^argument 'subject_idx': can't convert negative int to unsigned$"),
        (lambda s: objective(TIMES, CONC, s([0.5] * 12)), TypeError,
         "^argument 'subject_idx': '(float|numpy.float64)' object cannot be interpreted as an integer$"),
        (lambda s: objective(s([TIMES[:6], TIMES[6:]]), CONC, SUBJECT), TypeError,
         "^argument 'times': '(list|numpy.ndarray)' object cannot be interpreted as a float$"),
    ]
    for call, error, message in cases:
        for make in (list, np.array):
            with pytest.raises(error, match=message):
                call(make)


def test_callback_results_as_arrays_give_what_lists_give():
    def solve(wrap):
        return c.lsoda_callback(lambda t, y: wrap([y[1], -y[0]]), [1.0, 0.0], 0.0, 5.0, rtol=1e-8, atol=1e-10)

    expected = solve(list)
    for wrap in (np.array, lambda v: np.array([v, v]).T[:, 0]):  # contiguous, and a column
        assert solve(wrap) == expected
    # float32 items are read one by one, rounded: the same solution to the rounding.
    assert np.allclose(solve(lambda v: np.array(v, dtype=np.float32))["y"][-1], expected["y"][-1], rtol=1e-6)


# ---- values as users hold them ---------------------------------------------------------------

KM_TIMES = [1.0, 2.0, 2.0, 3.0, 5.0, 8.0]
KM_EVENTS = [True, False, True, True, False, True]


def test_exactly_convertible_values_are_taken():
    # 0/1 integers and floats as event flags, integral floats as labels, numpy integer scalars
    # as counts: each gives what the plain Python values give.
    km = c.kaplan_meier(KM_TIMES, KM_EVENTS)
    for events in (np.array(KM_EVENTS, dtype=np.int64), np.array(KM_EVENTS, dtype=np.int32),
                   np.array(KM_EVENTS, dtype=np.float64), [int(e) for e in KM_EVENTS], np.array(KM_EVENTS)):
        assert c.kaplan_meier(KM_TIMES, events) == km
    expected = objective(TIMES, CONC, SUBJECT)
    assert objective(TIMES, CONC, np.array(SUBJECT, dtype=np.float64)) == expected
    assert c.nlme_saem(TIMES, CONC, SUBJECT, np.int64(3), **SAEM_KW) == expected


@pytest.mark.parametrize("events, error, message", [
    ([1, 0, 2, 1, 0, 1], ValueError, "^argument 'events': 2 is not a flag \\(True/False or 0/1\\)$"),
    (np.array([1, 0, -1, 1, 0, 1]), ValueError, "^argument 'events': -1 is not a flag"),
    ([1.0, 0.5, 1.0, 1.0, 0.0, 1.0], ValueError, "^argument 'events': 0.5 is not a flag"),
    (["1", "0", "1", "1", "0", "1"], TypeError, "^argument 'events': 'str' object cannot be converted to 'bool'"),
])
def test_other_flags_are_refused_by_name(events, error, message):
    with pytest.raises(error, match=message):
        c.kaplan_meier(KM_TIMES, events)


def test_refusals_name_python_types():
    for call in (lambda: c.kaplan_meier("abc", KM_EVENTS), lambda: c.kaplan_meier(3.0, KM_EVENTS),
                 lambda: c.workspace_prune(WS, channels=5)):
        with pytest.raises(TypeError) as e:
            call()
        assert not any(word in str(e.value) for word in ("Vec", "PyString", "PyTuple", "PyList", "PyDict", "Sequence"))


def test_parameter_vectors_follow_one_rule():
    # Every model reads its parameter vector as the HistFactory model does: a 0-d array is one
    # value, a 2-D array is refused with the buffer rule's message.
    unbinned = c.UnbinnedModel.from_config(os.path.join(os.path.dirname(__file__), "..", "data", "unbinned", "d1.yaml"))
    logistic = c.LogisticRegressionModel([[0.0], [1.0], [2.0], [3.0]], [0, 1, 0, 1])
    histfactory = c.from_pyhf(WS)
    for model in (unbinned, logistic, histfactory):
        p = np.array(model.suggested_init())
        assert model.nll(p) == model.nll(list(p))
        for method in (model.nll, model.grad_nll):
            with pytest.raises(ValueError, match="^params buffer must be 1D \\(or scalar\\), got ndim > 1$"):
                method(np.array([p, p]))
    one = c.GaussianMeanModel([1.0, 2.0, 4.0], 1.0)
    assert one.nll(np.array(1.5)) == one.nll([1.5])
