import json
import logging
import math
import textwrap

import pytest

import talvoris._core as c

def one_bin(signal, background, observed, bkg_modifiers=()):
    return json.dumps({
        "channels": [{"name": "c", "samples": [
            {"name": "signal", "data": [signal], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "background", "data": [background], "modifiers": list(bkg_modifiers)}]}],
        "observations": [{"name": "c", "data": [observed]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    })


@pytest.fixture(scope="module")
def two_bin(two_bin_json):
    return c.from_pyhf(two_bin_json)


@pytest.fixture(scope="module")
def single_bin():
    return c.from_pyhf(one_bin(10.0, 50.0, 70.0))


# ---- asymptotic tests and limits ------------------------------------------------------------

def test_hypotest_two_bin_published_values(two_bin):
    cls, (clsb, clb) = c.hypotest(1.0, two_bin, return_tail_probs=True)
    # Published values for this model (mu = 1, qtilde, asymptotics).
    assert cls == pytest.approx(0.052515541856109765, abs=2e-5)
    assert clsb == pytest.approx(0.023324961200974572, abs=2e-5)
    assert clb == pytest.approx(0.44415349012077077, abs=2e-5)
    assert cls == pytest.approx(min(max(clsb / clb, 0.0), 1.0))
    assert isinstance(c.hypotest(1.0, two_bin), float)
    assert c.hypotest(0.0, two_bin) == 1.0


def test_limits_two_bin(two_bin):
    # Reference limits from exact profiling of the same model.
    assert c.upper_limit(two_bin) == pytest.approx(1.01154, abs=5e-4)
    obs, exp = c.upper_limit(two_bin, method="root")
    assert obs == pytest.approx(1.01154, abs=1e-3)
    assert exp == pytest.approx([0.55988, 0.75703, 1.06236, 1.50120, 2.05086], abs=1e-3)
    obs, exp = c.upper_limits(two_bin, [0.1 + i * 0.1 for i in range(50)])
    assert obs == pytest.approx(1.01357, abs=2e-3)
    assert exp[2] == pytest.approx(1.06642, abs=2e-3)
    assert len(exp) == 5 and exp == sorted(exp)


def test_single_bin_analytic(single_bin):
    # s = 10, b = 50, n = 70: closed-form CLs at mu = 3 and the 95 % CLs limit.
    assert c.hypotest(3.0, single_bin) == pytest.approx(0.12747445521014614, abs=1e-5)
    assert c.upper_limit(single_bin) == pytest.approx(3.471213, abs=5e-4)


def test_single_bin_fit_and_profile_interval(single_bin):
    r = c.fit(single_bin)
    assert r.parameters[0] == pytest.approx(2.0, abs=1e-5)
    assert r.uncertainties[0] == pytest.approx(math.sqrt(70) / 10, rel=1e-3)
    ci = c.profile_ci_py(single_bin, r, param_idx=0)
    assert ci["ci_lower"] == pytest.approx(0.4857293391, abs=1e-4)
    assert ci["ci_upper"] == pytest.approx(3.7701813448, abs=1e-4)


@pytest.mark.skipif(not hasattr(c.MaximumLikelihoodEstimator, "q0_like_loss_and_grad_nominal"),
                    reason="estimator losses not registered yet")
def test_q0_closed_form_asimov_significance():
    m50 = c.from_pyhf(one_bin(50.0, 100.0, 150.0, [{"name": "bkg", "type": "shapesys", "data": [7.0]}]))
    q0, grad = c.MaximumLikelihoodEstimator().q0_like_loss_and_grad_nominal(
        m50, channel="c", sample="signal", nominal=[50.0])
    # Cowan et al. closed form for s = 50, b = 100, sigma_b = 7: Z_A = 3.719532576436747.
    assert q0 == pytest.approx(13.834922587, abs=1e-6)
    assert len(grad) == 1


def test_asymptotic_errors(two_bin):
    with pytest.raises(ValueError, match=r"^Unknown method 'x'\. Use 'bisect' or 'root'\.$"):
        c.upper_limit(two_bin, method="x")
    with pytest.raises(ValueError) as e:
        c.upper_limits(two_bin, [1.0])
    assert str(e.value) == "Upper limits failed: Validation error: scan must have at least 2 points"
    with pytest.raises(ValueError, match="^Upper limit failed: Validation error: Invalid bracket: lo=0 hi=0$"):
        c.upper_limit(two_bin, lo=-1.0, hi=0.0)
    with pytest.raises(ValueError, match="^Failed to set observed data: Validation error: "):
        c.hypotest(1.0, two_bin, data=[1.0])
    with pytest.raises(ValueError, match="^Failed to set observed data: Validation error: data must contain only finite"):
        c.upper_limit(two_bin, data=[float("nan"), 48.0])
    for f in (c.hypotest, c.hypotest_toys):
        with pytest.raises(TypeError, match="^Expected HistFactoryModel or UnbinnedModel$"):
            f(1.0, object())
    with pytest.raises(TypeError, match="model"):
        c.upper_limit(object())
    with pytest.raises(TypeError, match="model"):
        c.upper_limits(object(), [1.0, 2.0])


def test_limit_arguments_that_cannot_give_a_limit(two_bin, single_bin, caplog):
    cases = [
        (dict(rtol=float("nan")), "Upper limit failed: Validation error: rtol must be >= 0, got NaN"),
        (dict(rtol=-1e-4), "Upper limit failed: Validation error: rtol must be >= 0, got -0.0001"),
        (dict(hi=float("inf")), "Upper limit failed: Validation error: Invalid bracket: lo=0 hi=inf"),
        (dict(lo=float("nan")), "Upper limit failed: Validation error: Invalid bracket: lo=NaN hi=10"),
        (dict(method="root", rtol=float("nan")), "Upper limits root failed: Validation error: rtol must be >= 0, got NaN"),
    ]
    for kw, msg in cases:
        with pytest.raises(ValueError) as e:
            c.upper_limit(two_bin, **kw)
        assert str(e.value) == msg, kw
    for scan, msg in (([0.5, float("nan")], "scan must contain only finite values"),
                      ([0.5, float("-inf")], "scan must contain only finite values"),
                      ([1.0] * 10001, "scan must have at most 10000 points, got 10001")):
        with pytest.raises(ValueError) as e:
            c.upper_limits(two_bin, scan)
        assert str(e.value) == "Upper limits failed: Validation error: " + msg
    # rtol 0 with a huge step count ends once the bracket is two adjacent doubles.
    exact = c.upper_limit(single_bin, rtol=0.0, max_iter=2**62)
    assert exact == pytest.approx(3.471212976625323, abs=5e-4)  # closed form
    assert c.upper_limit(single_bin, lo=float("-inf")) == c.upper_limit(single_bin)
    # A step limit that ends the bisection early still gives the midpoint, with a warning.
    with caplog.at_level(logging.WARNING, logger="tl_inference::hypotest"):
        c.upper_limit(single_bin, max_iter=2)
    assert [m for m in caplog.messages if m.startswith("upper limit: ")] == [
        "upper limit: bisection did not reach rtol=0.0001 in 2 steps; returning the midpoint of [2.5, 5]"]


def test_model_without_signal_excludes_nothing(caplog):
    # The signal sample is empty: the likelihood does not depend on the POI, so CLs is 1.
    m = c.from_pyhf(c.simplemodel_uncorrelated([0.0], [5.0], [1.0]))
    for mu in (0.5, 2.0, 5.0, 50.0):
        cls, (clsb, clb) = c.hypotest(mu, m, return_tail_probs=True)
        assert (cls, clsb, clb) == (1.0, 0.5, 0.5), mu
    assert c.hypotest_toys(3.0, m, n_toys=64, seed=1) == 1.0
    no_limit = "Validation error: Failed to bracket limit: CLs(hi)=1 still > alpha=0.05 after expansions"
    with pytest.raises(ValueError) as e:
        c.upper_limit(m)
    assert str(e.value) == "Upper limit failed: " + no_limit
    with pytest.raises(ValueError) as e:
        c.upper_limit(m, method="root")
    assert str(e.value) == "Upper limits root failed: " + no_limit
    # A scan returns its last point, as for any curve that stays above alpha, with a warning.
    with caplog.at_level(logging.WARNING, logger="tl_inference::hypotest"):
        assert c.upper_limits(m, [1.0, 2.0, 4.0]) == (4.0, [4.0] * 5)
    assert caplog.messages.count(
        "hypotest: CLs scan does not cross 0.05 between 1 and 4; using the scan end 4") == 6


def test_data_override_leaves_model_unchanged(two_bin):
    before = c.hypotest(1.0, two_bin)
    shifted = c.hypotest(1.0, two_bin, data=[60.0, 58.0])
    assert shifted != before
    assert c.hypotest(1.0, two_bin) == before


# ---- toys ---------------------------------------------------------------------------------

def test_poisson_toys_seeding(two_bin):
    p = [1.0, 1.0, 1.0]
    toys = c.poisson_toys(two_bin, p, n_toys=5, seed=42)
    assert toys == c.poisson_toys(two_bin, p, n_toys=5, seed=42)
    assert toys[3] == c.poisson_toys(two_bin, p, n_toys=1, seed=45)[0]
    wrap = c.poisson_toys(two_bin, p, n_toys=2, seed=2**64 - 1)
    assert wrap[1] == c.poisson_toys(two_bin, p, n_toys=1, seed=0)[0]
    assert all(v == int(v) for toy in toys for v in toy)
    assert c.poisson_toys(two_bin, p, n_toys=0) == []
    with pytest.raises(ValueError, match="^poisson_toys failed: Validation error: Parameter length mismatch"):
        c.poisson_toys(two_bin, [1.0])
    with pytest.raises(TypeError, match="model"):
        c.poisson_toys(object(), p)
    with pytest.raises(OverflowError):
        c.poisson_toys(two_bin, p, n_toys=-1)


def test_poisson_toys_chi_square():
    stats = pytest.importorskip("scipy.stats")
    for lam, hi in ((3.5, 11), (50.0, 67)):
        m = c.from_pyhf(one_bin(1.0, lam, 1.0))
        counts = [int(t[0]) for t in c.poisson_toys(m, [0.0], n_toys=20000, seed=1)]
        lo = 0 if lam < 10 else 33
        cells = [sum(k <= lo for k in counts)] + [counts.count(k) for k in range(lo + 1, hi)] + \
                [sum(k >= hi for k in counts)]
        probs = [stats.poisson.cdf(lo, lam)] + [stats.poisson.pmf(k, lam) for k in range(lo + 1, hi)] + \
                [stats.poisson.sf(hi - 1, lam)]
        expected = [20000 * q for q in probs]
        assert stats.chisquare(cells, expected).pvalue > 1e-3


def test_fit_toys_fits_the_poisson_toys(two_bin):
    p = [1.0, 1.0, 1.0]
    toys = c.poisson_toys(two_bin, p, n_toys=3, seed=7)
    batch = c.fit_toys(two_bin, p, n_toys=3, seed=7)
    full = c.fit_toys(two_bin, p, n_toys=3, seed=7, batch=False)
    assert len(batch) == len(full) == 3
    for toy, b, f in zip(toys, batch, full):
        toy_model = two_bin.with_observed_main(toy)
        assert toy_model.nll(b.parameters) == pytest.approx(b.nll, abs=1e-9)
        assert f.nll == pytest.approx(b.nll, abs=1e-6)
        assert b.uncertainties == [0.0, 0.0, 0.0]
        assert math.isnan(b.final_grad_norm)
        assert all(u > 0 for u in f.uncertainties)
    assert c.fit_toys(two_bin, p, n_toys=0) == []
    # The start point, step limit, retries and Hessian options serve unbinned models only.
    opts = dict(compute_hessian=True, max_retries=0, max_iter=1, init_params=[5.0, 2.0, 2.0])
    for batch_mode in (True, False):
        plain = c.fit_toys(two_bin, p, n_toys=3, seed=7, batch=batch_mode)
        with_opts = c.fit_toys(two_bin, p, n_toys=3, seed=7, batch=batch_mode, **opts)
        assert [(r.nll, r.parameters, r.uncertainties) for r in with_opts] == \
            [(r.nll, r.parameters, r.uncertainties) for r in plain]
    with pytest.raises(ValueError, match="^Batch toy fit failed: Validation error: Parameter length mismatch"):
        c.fit_toys(two_bin, [1.0])
    with pytest.raises(ValueError, match="^Toy fit failed: "):
        c.fit_toys(two_bin, [1.0], batch=False)


def test_hypotest_toys_against_asymptotics(two_bin):
    cls = c.hypotest_toys(1.0, two_bin, n_toys=4000, seed=42)
    assert cls == pytest.approx(0.052515541856109765, abs=0.01)


# Counting experiments without nuisance parameters: q̃ falls as the count rises, so a toy
# reaches the observed statistic exactly when its count is at most the observed one, the toy
# with the observed count included. Reference (scipy.stats.poisson.cdf):
# CLs+b = cdf(n, s + b), CLb = cdf(n, b); CLs is their ratio.
@pytest.mark.parametrize("s, b, n, clsb_ref, clb_ref", [
    (5.0, 10.0, 12.0, 0.2676110333925769, 0.7915564763948745),   # cdf(12, 15), cdf(12, 10)
    (20.0, 40.0, 45.0, 0.026582064716936464, 0.8096500884346276),  # cdf(45, 60), cdf(45, 40)
])
def test_hypotest_toys_counts_the_observed_count_on_both_sides(s, b, n, clsb_ref, clb_ref):
    m = c.from_pyhf(one_bin(s, b, n))
    n_toys = 4000
    cls, (clsb, clb) = c.hypotest_toys(1.0, m, n_toys=n_toys, seed=2024, return_tail_probs=True)
    # A few binomial standard errors of a tail fraction of n_toys toys.
    for got, ref in ((clsb, clsb_ref), (clb, clb_ref)):
        assert got == pytest.approx(ref, abs=4.0 * math.sqrt(ref * (1.0 - ref) / n_toys) + 1.0 / n_toys)
    ratio = clsb_ref / clb_ref
    rel = math.hypot(math.sqrt((1.0 - clsb_ref) / (clsb_ref * n_toys)), math.sqrt((1.0 - clb_ref) / (clb_ref * n_toys)))
    assert cls == pytest.approx(ratio, rel=4.0 * rel)
    # The expected-set mode counts the same ties; its median is CLs at the median background
    # count 10, cdf(10, 15) / cdf(10, 10) = 0.20318 (scipy.stats.poisson), within four Monte-Carlo
    # errors (4.5 % each); without the toys of count 10 from the other ensemble it is 0.12.
    cls_set, band, probs_set = c.hypotest_toys(1.0, m, n_toys=n_toys, seed=2024, expected_set=True,
                                               return_tail_probs=True)
    assert (cls_set, probs_set) == (cls, [clsb, clb])
    if n == 12.0:
        assert band[2] == pytest.approx(0.20318410792712413, rel=0.18)


def test_hypotest_toys_result_shapes(two_bin):
    kw = dict(n_toys=60, seed=3)
    cls = c.hypotest_toys(1.0, two_bin, **kw)
    cls2, probs = c.hypotest_toys(1.0, two_bin, return_tail_probs=True, **kw)
    assert cls == cls2 and len(probs) == 2
    cls3, band = c.hypotest_toys(1.0, two_bin, expected_set=True, **kw)
    assert cls3 == cls and len(band) == 5 and band == sorted(band)
    cls4, band4, probs4 = c.hypotest_toys(1.0, two_bin, expected_set=True, return_tail_probs=True, **kw)
    assert (cls4, band4, probs4) == (cls, band, probs)
    meta = c.hypotest_toys(1.0, two_bin, return_meta=True, return_tail_probs=True, **kw)
    assert list(meta) == ["mu_test", "cls", "clsb", "clb", "q_obs", "mu_hat", "n_toys_b", "n_toys_sb",
                          "n_error_b", "n_error_sb", "n_nonconverged_b", "n_nonconverged_sb"]
    assert meta["n_toys_b"] == meta["n_toys_sb"] == 60 and isinstance(meta["n_error_b"], int)
    assert list(c.hypotest_toys(1.0, two_bin, return_meta=True, expected_set=True, **kw))[-1] == "expected"


def test_toy_errors(two_bin):
    with pytest.raises(ValueError) as e:
        c.hypotest_toys(1.0, two_bin, n_toys=0)
    assert str(e.value) == "Toy-based hypotest failed: Validation error: n_toys must be > 0"
    with pytest.raises(ValueError) as e:
        c.fit_toys(two_bin, [1.0, 1.0, 1.0], device="tpu")
    assert str(e.value) == "Device 'tpu' not supported for fit_toys. Use 'cpu', 'cuda', or 'metal'."
    for dev in ("cuda", "metal"):
        with pytest.raises(ValueError, match="^GPU batch toy fit failed: Computation error: "):
            c.fit_toys(two_bin, [1.0, 1.0, 1.0], device=dev)
    with pytest.raises(TypeError, match="^Expected HistFactoryModel or UnbinnedModel$"):
        c.fit_toys(object(), [1.0])
    # Counts whose results could not be held in memory are refused before anything is allocated.
    for huge in (2**63, 10**9):
        with pytest.raises(ValueError, match=f"^Toy-based hypotest failed: Validation error: n_toys={huge} is too large: "):
            c.hypotest_toys(1.0, two_bin, n_toys=huge, expected_set=True)
        with pytest.raises(ValueError, match=f"^Batch toy fit failed: Validation error: n_toys={huge} is too large: "):
            c.fit_toys(two_bin, [1.0, 1.0, 1.0], n_toys=huge)
        with pytest.raises(ValueError, match=f"^Toy fit failed: Validation error: n_toys={huge} is too large: "):
            c.fit_toys(two_bin, [1.0, 1.0, 1.0], n_toys=huge, batch=False)
        with pytest.raises(ValueError, match=f"^poisson_toys failed: Validation error: n_toys={huge} is too large: "):
            c.poisson_toys(two_bin, [1.0, 1.0, 1.0], n_toys=huge)
    # Generation points must be finite.
    for bad in ([1.0, float("nan"), 1.0], [float("inf"), 1.0, 1.0]):
        for call, prefix in ((lambda p: c.poisson_toys(two_bin, p, n_toys=2), "poisson_toys failed"),
                             (lambda p: c.fit_toys(two_bin, p, n_toys=2), "Batch toy fit failed"),
                             (lambda p: c.fit_toys(two_bin, p, n_toys=2, batch=False), "Toy fit failed")):
            with pytest.raises(ValueError) as e:
                call(bad)
            assert str(e.value) == f"{prefix}: Validation error: params must contain only finite values"
    with pytest.raises(ValueError, match="^poisson_toys failed: Validation error: expected yield too large"):
        c.poisson_toys(two_bin, [1e300, 1.0, 1.0], n_toys=1)


THREADS_SCRIPT = textwrap.dedent("""
    import json, sys
    import talvoris._core as c
    c.set_threads(int(sys.argv[1]))
    m = c.from_pyhf(sys.argv[2])
    p = [1.0, 1.0, 1.0]
    out = {
        "toys": c.poisson_toys(m, p, n_toys=50, seed=11),
        "fits": [[r.nll] + list(r.parameters) for r in c.fit_toys(m, p, n_toys=40, seed=11)],
        "cls": c.hypotest_toys(1.0, m, n_toys=300, seed=11, return_meta=True, expected_set=True),
        "ranking": c.ranking(m),
    }
    print(json.dumps(out))
""")


def test_results_do_not_depend_on_thread_count(two_bin_json, run_fresh):
    runs = [run_fresh(THREADS_SCRIPT, n, two_bin_json) for n in (1, 16)]
    assert runs[0] == runs[1]


# ---- ranking ------------------------------------------------------------------------------

def test_ranking_rows(two_bin):
    rows = c.ranking(two_bin)
    assert [list(r) for r in rows] == [["name", "delta_mu_up", "delta_mu_down", "pull", "constraint"]] * 2
    assert sorted(r["name"] for r in rows) == ["uncorr_bkguncrt[0]", "uncorr_bkguncrt[1]"]
    impact = [max(abs(r["delta_mu_up"]), abs(r["delta_mu_down"])) for r in rows]
    assert impact == sorted(impact, reverse=True)
    with pytest.raises(ValueError) as e:
        c.ranking(two_bin, device="x")
    assert str(e.value) == "Device 'x' not supported for ranking. Use 'cpu' or 'cuda'."
    with pytest.raises(ValueError, match="cuda"):
        c.ranking(two_bin, device="cuda")
    with pytest.raises(TypeError, match="^Expected HistFactoryModel or UnbinnedModel$"):
        c.ranking(object())


def test_ranking_matches_refit_with_parameter_fixed():
    def ws(fixed=None):
        params = [] if fixed is None else [{"name": "bkg_norm", "fixed": True, "inits": [fixed]}]
        return json.dumps({
            "channels": [{"name": "c", "samples": [
                {"name": "signal", "data": [5.0, 8.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
                {"name": "background", "data": [40.0, 30.0],
                 "modifiers": [{"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]}],
            "observations": [{"name": "c", "data": [50.0, 41.0]}],
            "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": params}}],
            "version": "1.0.0",
        })
    (row,) = c.ranking(c.from_pyhf(ws()))
    nominal = c.fit(c.from_pyhf(ws())).parameters[0]
    up = c.fit(c.from_pyhf(ws(1.0))).parameters[0]
    assert row["name"] == "bkg_norm"
    assert row["delta_mu_up"] == pytest.approx(up - nominal, abs=1e-4)
