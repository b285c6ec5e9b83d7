"""The Posterior class and the multi-chain samplers with their result dictionary."""

import json
import math
import os

import pytest

import talvoris._core as c

INF = math.inf
Y8 = [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0]
S8 = [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]


def schools():
    return c.EightSchoolsModel(Y8, S8)


# ---- Posterior ---------------------------------------------------------------------------


def test_fresh_posterior_is_the_negative_nll():
    m = schools()
    p = c.Posterior(m)
    assert p.dim() == 10
    assert p.parameter_names() == m.parameter_names()
    assert p.suggested_init() == m.suggested_init()
    assert p.suggested_bounds() == m.suggested_bounds()
    assert p.priors() == {name: {"type": "flat"} for name in m.parameter_names()}
    t = [1.0, 2.0] + [0.1 * i for i in range(8)]
    assert p.logpdf(t) == -m.nll(t)
    assert p.grad(t) == [-g for g in m.grad_nll(t)]


def test_normal_prior_terms():
    m = schools()
    p = c.Posterior(m)
    p.set_prior_normal("mu", 1.0, 2.0)
    assert list(p.priors()["mu"].items()) == [("type", "normal"), ("center", 1.0), ("width", 2.0)]
    t = [3.0, 2.0] + [0.0] * 8
    assert p.logpdf(t) == pytest.approx(-m.nll(t) - 0.5, abs=1e-12)
    assert p.grad(t)[0] == pytest.approx(-m.grad_nll(t)[0] - 0.5, abs=1e-12)
    p.set_prior_flat("mu")
    assert p.priors()["mu"] == {"type": "flat"}
    p.set_prior_normal("tau", 0.0, 1.0)
    p.set_prior_normal("mu", 0.0, 1.0)
    p.clear_priors()
    assert all(v == {"type": "flat"} for v in p.priors().values())


@pytest.mark.parametrize(
    "args, text",
    [
        (("mu", 0.0, 0.0), "Normal prior width must be finite and > 0"),
        (("mu", 0.0, -1.0), "Normal prior width must be finite and > 0"),
        (("mu", 0.0, INF), "Normal prior width must be finite and > 0"),
        (("mu", 0.0, math.nan), "Normal prior width must be finite and > 0"),
        (("mu", math.nan, 1.0), "Normal prior center must be finite"),
        (("x", 0.0, 0.0), 'Unknown parameter name "x"'),  # lookup first
        (('a"b\\\n', 0.0, 1.0), 'Unknown parameter name "a\\"b\\\\\\n"'),
    ],
)
def test_prior_setter_errors_leave_priors_unchanged(args, text):
    p = c.Posterior(schools())
    p.set_prior_normal("mu", 1.0, 2.0)
    before = p.priors()
    with pytest.raises(ValueError) as e:
        p.set_prior_normal(*args)
    assert str(e.value) == text
    assert p.priors() == before
    with pytest.raises(ValueError, match="Unknown parameter name"):
        p.set_prior_flat("nope")
    assert p.set_prior_normal("tau", 0.0, 5e-324) is None  # positive subnormal width passes


def test_prior_argument_types():
    p = c.Posterior(schools())
    with pytest.raises(TypeError, match="name"):
        p.set_prior_normal(1, 0.0, 1.0)
    with pytest.raises(TypeError, match="width"):
        p.set_prior_normal("mu", 0.0, "1")


def test_vector_checks():
    p = c.Posterior(c.StdNormalModel(3))
    for method, name in [("logpdf", "theta"), ("grad", "theta"), ("to_unconstrained", "theta"),
                         ("to_constrained", "z"), ("logpdf_unconstrained", "z"), ("grad_unconstrained", "z")]:
        f = getattr(p, method)
        with pytest.raises(ValueError) as e:
            f([0.0, 0.0])
        assert str(e.value) == f"expected {name} length = model.dim() = 3, got 2"
        with pytest.raises(ValueError) as e:
            f([0.0, math.nan, 0.0])
        assert str(e.value) == f"{name} must contain only finite values"


def test_model_errors_carry_the_method_prefix():
    p = c.Posterior(c.EightSchoolsModel([1, 2], [1, 1]))
    with pytest.raises(ValueError) as e:
        p.logpdf([0.0, 0.0, 0.0, 0.0])
    assert str(e.value) == "logpdf failed: Validation error: tau must be finite and > 0, got 0"


def test_unconstrained_coordinates_of_eight_schools():
    m = schools()
    p = c.Posterior(m)
    t = [2.0, 3.5] + [0.25] * 8
    z = p.to_unconstrained(t)
    assert z[1] == pytest.approx(math.log(3.5))  # (0, inf) maps through exp
    assert p.to_constrained(z) == pytest.approx(t, rel=1e-15)
    # log|dθ/dz| = z_tau
    assert p.logpdf_unconstrained(z) == pytest.approx(p.logpdf(t) + z[1], abs=1e-12)
    g = p.grad_unconstrained(z)
    gt = p.grad(t)
    assert g[0] == gt[0]
    assert g[1] == pytest.approx(gt[1] * 3.5 + 1.0, rel=1e-14)


def test_unbounded_model_coordinates_coincide():
    p = c.Posterior(c.FunnelModel(3))
    p.set_prior_normal("y", 0.5, 2.0)
    x = [0.3, -1.0, 0.7]
    assert p.logpdf_unconstrained(x) == p.logpdf(x)
    assert p.grad_unconstrained(x) == p.grad(x)
    assert p.to_unconstrained(x) == x


def test_posterior_keeps_its_model_copy():
    class MyStdNormal(c.StdNormalModel):
        pass

    p = c.Posterior(MyStdNormal(2))
    assert p.logpdf([1.0, 1.0]) == -1.0


# ---- samplers: option checks --------------------------------------------------------------

SAMPLERS = [c.sample, c.sample_walnuts, c.sample_mams]


M = c.StdNormalModel(2)
COMMON = [
    (dict(n_chains=0), "n_chains must be >= 1"),
    (dict(n_samples=0), "n_samples must be >= 1"),
    (dict(target_accept=1.0), "target_accept must be finite and in (0,1)"),
    (dict(target_accept=0.0), "target_accept must be finite and in (0,1)"),
    (dict(target_accept=math.nan), "target_accept must be finite and in (0,1)"),
    (dict(init_strategy="MLE"), "init must be 'random', 'mle', or 'pathfinder', got 'MLE'"),
]
ADAPTIVE = [
    (dict(init_jitter=-1e-12), "init_jitter must be finite and >= 0"),
    (dict(init_jitter=math.inf), "init_jitter must be finite and >= 0"),
    (dict(init_jitter_rel=0.0), "init_jitter_rel must be finite and > 0"),
    (dict(init_overdispersed_rel=-1.0), "init_overdispersed_rel must be finite and > 0"),
    (dict(init_jitter=0.5, init_overdispersed_rel=2.0),
     "init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive"),
    (dict(init_jitter_rel=0.1, init_overdispersed_rel=2.0),
     "init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive"),
    (dict(max_treedepth=0), "max_treedepth must be >= 1"),
    (dict(metric="Diagonal"), "metric must be 'diagonal', 'dense', or 'auto', got 'Diagonal'"),
]
WALNUTS_ONLY = [
    (dict(min_micro_steps=0), "min_micro_steps must be >= 1"),
    (dict(max_energy_error=0.0), "max_energy_error must be finite and > 0"),
    (dict(target_tree_depth=math.inf), "target_tree_depth must be finite and > 0"),
    (dict(stepsize_jitter=5.0), "stepsize_jitter must be finite and in [0,1]"),
    (dict(stepsize_jitter=-0.1), "stepsize_jitter must be finite and in [0,1]"),
    (dict(device="CUDA"), "device must be 'cpu' or 'cuda', got 'CUDA'"),
    (dict(device="cuda", metric="dense"), "WALNUTS device='cuda' currently supports only metric='diagonal'"),
    # A leaf of 10**9 micro steps per macro step would never end.
    (dict(min_micro_steps=10**9), "min_micro_steps must be <= 65536"),
    (dict(min_micro_steps=65537, device="gpu"), "device must be 'cpu' or 'cuda', got 'gpu'"),
]
MAMS_ONLY = [
    (dict(metric="auto"),
     "MAMS currently supports only metric='diagonal'; dense/auto are not part of the stable public surface yet"),
    (dict(metric="dense_e"),
     "MAMS currently supports only metric='diagonal'; dense/auto are not part of the stable public surface yet"),
    (dict(metric="full"), "metric must be 'diagonal', got 'full' for MAMS"),
]


@pytest.mark.parametrize(
    "fn, kwargs, text",
    [(f, k, t) for f in SAMPLERS for k, t in COMMON]
    + [(f, k, t) for f in (c.sample, c.sample_walnuts) for k, t in ADAPTIVE]
    + [(c.sample_walnuts, k, t) for k, t in WALNUTS_ONLY]
    + [(c.sample_mams, k, t) for k, t in MAMS_ONLY],
)
def test_option_checks_come_before_the_model(fn, kwargs, text):
    # An unsupported model object is not looked at while an option is wrong.
    with pytest.raises(ValueError) as e:
        fn(object(), **kwargs)
    assert str(e.value) == text


def test_option_types_and_the_cuda_build_error():
    with pytest.raises(RuntimeError) as e:
        c.sample_walnuts(M, device="cuda")
    assert str(e.value) == "WALNUTS device='cuda' requires a CUDA build"
    with pytest.raises(OverflowError):
        c.sample(M, n_chains=-1)
    with pytest.raises(TypeError):
        c.sample_mams(M, diagonal_precond=1)
    with pytest.raises(TypeError):
        c.sample_mams(M, max_treedepth=10)
    with pytest.raises(TypeError):
        c.sample(M, metric=None)
    for fn in SAMPLERS:
        with pytest.raises(ValueError) as e:
            fn(object(), n_samples=5, n_warmup=0)
        assert str(e.value).startswith("Unsupported model type. Expected ")
        with pytest.raises(ValueError) as e:
            fn(M, data=[1.0])
        assert str(e.value) == "data= is only supported for HistFactoryModel"
        with pytest.raises(ValueError) as e:
            fn(c.Posterior(M), data=[])
        assert str(e.value) == (
            "data= is not supported when sampling a Posterior; build the Posterior from the desired model/data")


def test_accepted_edge_options():
    small = dict(n_chains=1, n_warmup=0, n_samples=3)
    c.sample(M, init_jitter=-0.0, stepsize_jitter=5.0, metric="diag_e", **small)
    c.sample(M, init_strategy="mle", init_jitter=0.0, init_jitter_rel=0.1, metric="dense_e", **small)
    c.sample_walnuts(M, stepsize_jitter=1.0, **small)
    c.sample_mams(M, metric="diag", **small)
    c.sample_mams(M, eps_jitter=-1.0, **small)
    c.sample_mams(M, eps_jitter=math.nan, **small)  # NaN disables the jitter


# ---- what one run may request ----------------------------------------------------------------

RESULT_LIMIT = "n_chains * n_samples * (dim + 1) must be <= 100000000 (draws kept in memory)"


@pytest.mark.parametrize("fn", SAMPLERS)
def test_run_size_is_bounded_before_anything_is_allocated(fn):
    m3 = c.StdNormalModel(3)
    cases = [
        # The chain count is an option: checked before the model.
        (object(), dict(n_chains=65537), "n_chains must be <= 65536"),
        (object(), dict(n_chains=2**64 - 1), "n_chains must be <= 65536"),
        (object(), dict(n_chains=2**64 - 1, n_samples=0), "n_samples must be >= 1"),
        # The kept draws need the model's dimension.
        (object(), dict(n_samples=2**64 - 1), None),
        (m3, dict(n_chains=1, n_samples=25_000_001), RESULT_LIMIT),  # 4 values a draw
        (m3, dict(n_chains=4, n_samples=2**64 - 1), RESULT_LIMIT),
        (m3, dict(n_chains=65536, n_samples=2**63), RESULT_LIMIT),
        (c.Posterior(m3), dict(n_chains=2, n_samples=12_500_001), RESULT_LIMIT),
    ]
    for model, kwargs, text in cases:
        with pytest.raises(ValueError) as e:
            fn(model, n_warmup=0, **kwargs)
        if text is None:
            assert str(e.value).startswith("Unsupported model type. Expected ")
        else:
            assert str(e.value) == text


def test_mams_refuses_a_step_jitter_wider_than_the_step():
    # An infinite jitter gave infinite steps: a chain that never moved, reported as a success.
    for jitter, shown in [(math.inf, "inf"), (-math.inf, "-inf"), (1.5, "1.5")]:
        with pytest.raises(ValueError) as e:
            c.sample_mams(M, eps_jitter=jitter, n_chains=2, n_warmup=10, n_samples=5)
        assert str(e.value) == (
            f"MAMS sampling failed: Validation error: eps_jitter must be in [-1, 1] or NaN, got {shown}")


# ---- samplers: seeds, threads and the result dictionary ------------------------------------


def test_chain_seeds_are_base_plus_index_whatever_the_thread_count(run_fresh):
    code = (
        "kw=dict(n_warmup=100, n_samples=50)\n"
        "for f in (c.sample, c.sample_walnuts, c.sample_mams):\n"
        "    a=f(c.FunnelModel(), n_chains=4, seed=42, **kw)['posterior']\n"
        "    b=f(c.FunnelModel(), n_chains=4, seed=43, **kw)['posterior']\n"
        "    assert a['y'][1:] == b['y'][:3] and a['x[1]'][1:] == b['x[1]'][:3], f.__name__\n"
        "    assert a['y'][0] != b['y'][0]\n"
        "    w=f(c.FunnelModel(), n_chains=3, seed=2**64-1, **kw)['posterior']['y']\n"
        "    z=f(c.FunnelModel(), n_chains=2, seed=0, **kw)['posterior']['y']\n"
        "    assert w[1:] == z\n"
        "    print(f.__name__, a['y'])\n"
    )
    assert run_fresh(code, threads=1) == run_fresh(code, threads=16)


def test_nuts_and_walnuts_share_seeds_not_draws():
    a = c.sample(c.FunnelModel(), n_chains=1, n_warmup=50, n_samples=20, seed=5)["posterior"]["y"]
    b = c.sample_walnuts(c.FunnelModel(), n_chains=1, n_warmup=50, n_samples=20, seed=5)["posterior"]["y"]
    assert a != b


def test_result_dictionary_layout():
    r = c.sample(c.StdNormalModel(3), n_chains=2, n_warmup=100, n_samples=60, seed=3)
    assert list(r) == ["posterior", "sample_stats", "diagnostics", "param_names", "n_chains", "n_warmup", "n_samples"]
    assert list(r["posterior"]) == ["x0", "x1", "x2"] == r["param_names"]
    assert (r["n_chains"], r["n_warmup"], r["n_samples"]) == (2, 100, 60)
    assert len(r["posterior"]["x0"]) == 2 and len(r["posterior"]["x0"][0]) == 60
    stats = r["sample_stats"]
    assert list(stats) == ["diverging", "tree_depth", "accept_prob", "energy", "step_size", "n_leapfrog",
                           "n_leapfrog_warmup_total", "metric_type", "mass_diag"]
    assert isinstance(stats["diverging"][0][0], bool) and isinstance(stats["tree_depth"][0][0], int)
    assert isinstance(stats["step_size"][0], float) and isinstance(stats["n_leapfrog_warmup_total"][1], int)
    assert stats["metric_type"] == "diagonal" and len(stats["mass_diag"]) == 3
    d = r["diagnostics"]
    assert list(d) == ["r_hat", "ess_bulk", "ess_tail", "divergence_rate", "max_treedepth_rate", "reversibility_stop_rate",
                       "ebfmi", "quality"]
    assert list(d["r_hat"]) == list(d["ess_bulk"]) == list(d["ess_tail"]) == ["x0", "x1", "x2"]
    assert len(d["ebfmi"]) == 2
    q = d["quality"]
    assert list(q) == ["status", "enabled", "warnings", "failures", "total_draws", "max_r_hat", "min_ess_bulk",
                       "min_ess_tail", "min_ebfmi"]
    assert q["enabled"] is True and q["total_draws"] == 120
    assert q["status"] in ("ok", "warn", "fail")
    assert q["max_r_hat"] == max(d["r_hat"].values())

    dense = c.sample(c.StdNormalModel(3), n_chains=1, n_warmup=150, n_samples=10, metric="dense", seed=3)
    assert dense["sample_stats"]["metric_type"] == "dense"
    assert len(dense["sample_stats"]["inv_mass_matrix"]) == 9
    short = dense["diagnostics"]["quality"]
    assert short["enabled"] is False and "gates_disabled_short_run" in short["warnings"]
    assert short["status"] in ("warn", "fail")


def test_reference_posteriors():
    r = c.sample(c.StdNormalModel(5), n_chains=4, n_samples=1000, seed=1)
    for name in r["param_names"]:
        draws = [v for ch in r["posterior"][name] for v in ch]
        mean = sum(draws) / len(draws)
        var = sum((v - mean) ** 2 for v in draws) / (len(draws) - 1)
        mcse = math.sqrt(var / r["diagnostics"]["ess_bulk"][name])
        assert abs(mean) < 4 * mcse
        assert var == pytest.approx(1.0, rel=0.1)

    y = [1.0, 2.5, 3.0, 4.0, 0.5]
    g = c.GaussianMeanModel(y, 2.0)
    draws = [v for ch in c.sample(g, seed=2)["posterior"]["mu"] for v in ch]
    mean = sum(draws) / len(draws)
    sd = math.sqrt(sum((v - mean) ** 2 for v in draws) / (len(draws) - 1))
    assert mean == pytest.approx(sum(y) / len(y), abs=0.05)
    assert sd == pytest.approx(2.0 / math.sqrt(len(y)), rel=0.1)

    v = [x for ch in c.sample_mams(c.FunnelNcpModel(10), n_warmup=1000, seed=3)["posterior"]["v"] for x in ch]
    mv = sum(v) / len(v)
    assert math.sqrt(sum((x - mv) ** 2 for x in v) / (len(v) - 1)) == pytest.approx(3.0, rel=0.1)


def test_posterior_priors_take_part_in_sampling():
    p = c.Posterior(c.GaussianMeanModel([10.0] * 4, 2.0))
    p.set_prior_normal("mu", 0.0, 1.0)
    for fn in SAMPLERS:
        draws = [v for ch in fn(p, n_chains=2, n_warmup=300, n_samples=500, seed=9)["posterior"]["mu"] for v in ch]
        # Normal-normal posterior: mean (Σy/σ²)/(n/σ² + 1) = 5, sd 1/√2
        assert sum(draws) / len(draws) == pytest.approx(5.0, abs=0.25), fn.__name__
    assert p.priors()["mu"] == {"type": "normal", "center": 0.0, "width": 1.0}


def test_sampling_failure_prefixes():
    # A model that refuses its own starting point fails in every chain (the mean of its data
    # overflows to inf).
    bad = c.GaussianMeanModel([1e308, 1e308], 1.0)
    with pytest.raises(ValueError, match="^Sampling failed: "):
        c.sample(bad, n_chains=2, n_warmup=10, n_samples=10, init_strategy="mle")
    with pytest.raises(ValueError, match="^MAMS sampling failed: "):
        c.sample_mams(bad, n_chains=2, n_warmup=10, n_samples=10, init_strategy="mle")


# ---- eight schools against Stan --------------------------------------------------------------

STAN = json.load(open(os.path.join(os.path.dirname(__file__), "..", "data", "eight_schools_stan.json")))


@pytest.mark.parametrize("seed", [1, 2])
def test_eight_schools_posterior_means_match_stan(seed):
    r = c.sample(schools(), n_chains=4, n_warmup=1000, n_samples=5000, seed=seed)
    d = r["diagnostics"]
    assert d["quality"]["failures"] == []
    for name in ("mu", "tau"):
        draws = [v for ch in r["posterior"][name] for v in ch]
        mean = sum(draws) / len(draws)
        sd = math.sqrt(sum((v - mean) ** 2 for v in draws) / (len(draws) - 1))
        mcse = sd / math.sqrt(d["ess_bulk"][name])
        assert abs(mean - STAN[name]["mean"]) < 4 * math.hypot(mcse, STAN[name]["mcse"]), name
        assert sd == pytest.approx(STAN[name]["sd"], rel=0.05)


@pytest.mark.parametrize("max_energy_error", [2.0, 0.5])
def test_walnuts_reversibility_stops_are_not_divergences(max_energy_error):
    # Eight schools is a healthy target for WALNUTS: its leaves stop for want of a reversible
    # step size in several per cent of the draws (more at a tighter energy error), which the
    # draws record as divergent while the diagnostics report them apart and the gates pass.
    r = c.sample_walnuts(schools(), n_chains=4, n_warmup=500, n_samples=1000, seed=100,
                         max_energy_error=max_energy_error)
    d = r["diagnostics"]
    diverging = sum(map(sum, r["sample_stats"]["diverging"])) / 4000
    assert d["reversibility_stop_rate"] > 0.02
    assert diverging == pytest.approx(d["divergence_rate"] + d["reversibility_stop_rate"], abs=1e-12)
    assert d["quality"]["status"] == "ok"


# ---- HistFactory models --------------------------------------------------------------------

def test_histfactory_posterior_and_its_jacobian(two_bin_model, two_bin_json):
    m = two_bin_model
    p = c.Posterior(m)
    t = [1.2, 0.9, 1.1]
    assert p.logpdf(t) == -m.nll(t)
    # Bounds (0, 10) and (1e-10, 10) map through sigmoids: log|dθ/dz| = log(w) + log σ(z) + log(1 − σ(z)).
    z = p.to_unconstrained(t)
    assert p.to_constrained(z) == pytest.approx(t, rel=1e-12)
    jac = 0.0
    for (lo, hi), theta in zip(p.suggested_bounds(), t):
        u = (theta - lo) / (hi - lo)
        jac += math.log(hi - lo) + math.log(u) + math.log(1 - u)
    assert p.logpdf_unconstrained(z) - p.logpdf(t) == pytest.approx(jac, rel=1e-9)
    # The posterior holds a copy: changing the model object later does not reach it.
    m.set_sample_nominal(channel="singlechannel", sample="signal", nominal=[30.0, 30.0])
    assert m.nll(t) != -p.logpdf(t)
    assert p.logpdf(t) == -c.from_pyhf(two_bin_json).nll(t)


def test_histfactory_chains_are_thread_count_independent(two_bin_json, run_fresh):
    code = (
        f"m=c.from_pyhf({two_bin_json!r})\n"
        "r=c.sample(m, n_chains=8, n_warmup=200, n_samples=100, seed=4)\n"
        "v=[x for ch in r['posterior']['mu'] for x in ch]\n"
        "assert all(x == x and abs(x) < 1e300 for x in v)\n"
        "print(r['posterior'])\n"
    )
    assert run_fresh(code, threads=1) == run_fresh(code, threads=16)
