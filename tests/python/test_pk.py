"""Compartment PK model classes and the population one-compartment model.

References: scipy.linalg.expm of the compartment rate matrix; R `nls(SSfol)` and `nls(SSbiexp)` on
`datasets::Theoph` and `datasets::Indometh` (tests/data/pk/make_pk_data.R, polished with scipy);
scipy.stats.norm.logcdf for censored rows."""

import json
import math
import os

import numpy as np
import pytest
from scipy.linalg import expm

import talvoris._core as c

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "..", "data", "pk", "pk_reference.json"), encoding="utf-8") as _f:
    REF = json.load(_f)
THEOPH1 = REF["theoph"][0]
INDOMETH1 = REF["indometh1"]
# R nls(SSfol) on Theoph subject 1 mapped to cl = e^lCl, v = e^(lCl - lKe), ka = e^lKa, polished
# with scipy; Indometh subject 1 nls(SSbiexp) mapped to cl, v1, v2, q.
THEOPH1_FIT = (0.0199234850853, 0.369264246776, 1.77741375654)
THEOPH1_NLL = 824.2487498506292
INDOMETH1_FIT = (10.9571745668, 11.2570729456, 24.6553432793, 7.56552893713)
INDOMETH1_NLL = -30.596652221991608

ERROR_MODELS = [("additive", 0.6, None), ("proportional", 0.15, None), ("combined", 0.1, 0.4),
                ("exponential", 0.2, None), ("power", 0.3, 0.8)]
POLICIES = ["ignore", "replace_half", "censored"]


def theoph1(**kw):
    return c.OneCompartmentOralPkModel(THEOPH1["time"], THEOPH1["conc"], dose=THEOPH1["dose"], **kw)


def rate_matrix_conc(kind, p, dose, f, times):
    """Central concentration by expm of the rate matrix over [depot, central, peripherals]."""
    if kind == "1cpt":
        cl, v, ka = p
        k = np.array([[-ka, 0], [ka, -cl / v]])
        vc = v
    elif kind.startswith("2cpt"):
        cl, v1, v2, q = p[:4]
        ka = p[4] if kind == "2cpt_oral" else 0.0
        k10, k12, k21 = cl / v1, q / v1, q / v2
        k = np.array([[-ka, 0, 0], [ka, -(k10 + k12), k21], [0, k12, -k21]])
        vc = v1
    else:
        cl, v1, q2, v2, q3, v3 = p[:6]
        ka = p[6] if kind == "3cpt_oral" else 0.0
        k10, k12, k21, k13, k31 = cl / v1, q2 / v1, q2 / v2, q3 / v1, q3 / v3
        k = np.array([[-ka, 0, 0, 0], [ka, -(k10 + k12 + k13), k21, k31], [0, k12, -k21, 0], [0, k13, 0, -k31]])
        vc = v1
    x0 = np.zeros(k.shape[0])
    if kind.endswith("oral") or kind == "1cpt":
        x0[0] = dose * f
    else:
        x0[1] = dose
    return [(expm(k * t) @ x0)[1] / vc for t in times]


CLASSES = [
    ("1cpt", c.OneCompartmentOralPkModel, True, [2.0, 20.0, 1.3]),
    ("2cpt_iv", c.TwoCompartmentIvPkModel, False, [2.0, 10.0, 30.0, 3.0]),
    ("2cpt_oral", c.TwoCompartmentOralPkModel, True, [2.0, 10.0, 30.0, 3.0, 1.2]),
    ("3cpt_iv", c.ThreeCompartmentIvPkModel, False, [1.5, 8.0, 2.0, 20.0, 0.5, 40.0]),
    ("3cpt_oral", c.ThreeCompartmentOralPkModel, True, [1.5, 8.0, 2.0, 20.0, 0.5, 40.0, 0.9]),
]


@pytest.mark.parametrize("kind,cls,oral,p", CLASSES, ids=[k[0] for k in CLASSES])
def test_predict_equals_the_rate_matrix_exponential(kind, cls, oral, p):
    rng = np.random.default_rng(7)
    times = [0.0, 0.25, 1.0, 3.5, 6.0, 24.0, 48.0, 1.0]
    kw = {"bioavailability": 0.8} if oral else {}
    m = cls(times, [1.0] * len(times), dose=100.0, **kw)
    for _ in range(10):
        q = list(np.array(p) * np.exp(rng.uniform(-0.7, 0.7, len(p))))
        got = m.predict(q)
        want = rate_matrix_conc(kind, q, 100.0, 0.8 if oral else 1.0, times)
        np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-13)


def test_predict_reference_values_from_the_issue():
    # scipy expm (2-cpt oral, dose 100, F 0.8; 3-cpt IV, dose 100).
    m2 = c.TwoCompartmentOralPkModel([1, 6, 24], [0, 0, 0], dose=100, bioavailability=0.8)
    np.testing.assert_allclose(m2.predict([2, 10, 30, 3, 1.2]),
                               [4.214942596495465, 1.2509656110490381, 0.42990419065667257], rtol=1e-10)
    m3 = c.ThreeCompartmentIvPkModel([0.5, 4, 48], [0, 0, 0], dose=100)
    np.testing.assert_allclose(m3.predict([1.5, 8, 2, 20, 0.5, 40]),
                               [9.768616579104275, 2.3607852756967125, 0.24778774580144497], rtol=1e-10)
    # ka = ke gives the finite limit (D F ka / V) t e^(-ke t); F scales the three-compartment oral dose.
    m1 = c.OneCompartmentOralPkModel([0, 2.0], [0, 0], dose=100)
    assert m1.predict([1.0, 10.0, 0.1]) == pytest.approx([0.0, 100 * 0.1 / 10 * 2 * math.exp(-0.2)], rel=1e-14)
    half = c.ThreeCompartmentOralPkModel([3.0], [1.0], dose=100, bioavailability=0.5)
    full = c.ThreeCompartmentOralPkModel([3.0], [1.0], dose=50)
    assert half.predict(CLASSES[4][3]) == pytest.approx(full.predict(CLASSES[4][3]), rel=1e-14)


def test_theoph_subject_1_fit_matches_nls():
    m = theoph1()
    # From the default start (1, 10, 1), far from this subject's values, the search touches the
    # cl bound on its way: it must slide off it again, with hard bounds and with smooth ones.
    fits = (c.fit(m), c.MaximumLikelihoodEstimator(smooth_bounds=True).fit(m), c.fit(m, init_pars=[0.05, 0.5, 1.0]))
    for r in fits:
        np.testing.assert_allclose(r.parameters, THEOPH1_FIT, rtol=1e-4)
        assert r.nll == pytest.approx(THEOPH1_NLL, abs=1e-7)
    assert m.nll(list(THEOPH1_FIT)) == pytest.approx(THEOPH1_NLL, abs=1e-6)


# R 4.2.2, for s in 1:12: f <- nls(conc ~ SSfol(Dose, Time, lKe, lKa, lCl), data = Theoph[Theoph$Subject == s, ]);
# cl = exp(lCl), v = exp(lCl - lKe), ka = exp(lKa) (nls' default tolerance: about 1e-5 relative).
THEOPH_NLS = [
    (0.019923475468, 0.36926439708, 1.77741701321), (0.0447655270061, 0.440339767355, 1.94265729834),
    (0.0395588993706, 0.485832504073, 2.45356542747), (0.0373999131041, 0.427588978434, 1.17147521914),
    (0.0436042656088, 0.493064917968, 1.47150448199), (0.05113727032, 0.513805712914, 1.16372186857),
    (0.0515947521074, 0.504611975385, 0.67973580069), (0.0464624399503, 0.505264046908, 1.37552285126),
    (0.0326871298175, 0.377310753779, 8.86568232042), (0.0324430010063, 0.43861949775, 0.695501858244),
    (0.0572460072296, 0.583408866094, 3.84904036132), (0.0419969522303, 0.397789409114, 0.832897889234),
]


@pytest.mark.parametrize("subject", range(1, 13))
def test_theoph_single_subject_fits_converge_to_nls(subject):
    s = REF["theoph"][subject - 1]
    assert s["subject"] == subject
    m = c.OneCompartmentOralPkModel(s["time"], s["conc"], dose=s["dose"])
    r = c.fit(m)
    assert r.converged, r.termination_reason
    cl, v, ka = THEOPH_NLS[subject - 1]
    # The curve is the same with ka and ke = cl/v exchanged (the flip-flop twin).
    assert r.parameters[0] == pytest.approx(cl, rel=1e-4)
    assert sorted([r.parameters[2], r.parameters[0] / r.parameters[1]]) == pytest.approx(sorted([ka, cl / v]), rel=1e-4)
    assert r.nll <= m.nll([cl, v, ka]) + 1e-6
    assert all(u > 0 and math.isfinite(u) for u in r.uncertainties)


def test_indometh_subject_1_fit_matches_nls():
    m = c.TwoCompartmentIvPkModel(INDOMETH1["time"], INDOMETH1["conc"], dose=25)
    r = c.fit(m, init_pars=[5, 5, 10, 5])
    np.testing.assert_allclose(r.parameters, INDOMETH1_FIT, rtol=1e-3)
    assert r.nll == pytest.approx(INDOMETH1_NLL, abs=1e-7)


def test_lloq_policies_at_the_theoph_fit():
    # Values at the nls optimum with lloq 3.5 (rows 0.74 and 3.28 below it).
    want = {"ignore": 494.34877106702, "replace_half": 2322.9766725743357, "censored": 525.808102345123}
    for policy, value in want.items():
        assert theoph1(lloq=3.5, lloq_policy=policy).nll(list(THEOPH1_FIT)) == pytest.approx(value, rel=1e-10)
    # The censored term is -norm.logcdf((L - f)/sigma); far above the LLOQ it is held at -ln 1e-300.
    far = c.OneCompartmentOralPkModel([2.0], [0.1], dose=100, lloq=1.0)
    assert far.nll([1.0, 10.0, 1.0]) == pytest.approx(690.7755278982137, rel=1e-13)
    # An observation equal to the LLOQ is ordinary.
    eq = c.OneCompartmentOralPkModel([2.0], [1.0], dose=100, lloq=1.0, lloq_policy="ignore")
    assert eq.nll([1.0, 10.0, 1.0]) != 0.0


def gradient_cases():
    # Without the t = 0 row, where an oral prediction of 0 gives the proportional models a zero
    # variance; 3.28 stays below the LLOQ.
    t = THEOPH1["time"][1:]
    y = THEOPH1["conc"][1:]
    for kind, cls, oral, p in CLASSES:
        # Parameters near the data: small clearance, volume of the order of dose / peak.
        pars = {"1cpt": [0.04, 0.45, 1.5], "2cpt_iv": [0.05, 0.4, 0.8, 0.3],
                "2cpt_oral": [0.04, 0.35, 0.5, 0.2, 1.4],
                "3cpt_iv": [0.04, 0.35, 0.3, 0.5, 0.1, 1.0],
                "3cpt_oral": [0.04, 0.3, 0.3, 0.5, 0.1, 1.0, 1.6]}[kind]
        models = ERROR_MODELS if cls is not c.OneCompartmentOralPkModel else [("additive", 0.6, None)]
        for em, sigma, sigma_add in models:
            for policy in POLICIES:
                kw = {"bioavailability": 0.9} if oral else {}
                if cls is not c.OneCompartmentOralPkModel:
                    kw.update(error_model=em, sigma_add=sigma_add)
                yield pytest.param(cls, t, y, kw | {"sigma": sigma, "lloq": 3.5, "lloq_policy": policy}, pars,
                                   id=f"{kind}-{em}-{policy}")
    # The population model: two subjects, one without observations.
    yield pytest.param("nlme", t, y, {}, None, id="population")


@pytest.mark.parametrize("cls,t,y,kw,pars", list(gradient_cases()))
def test_gradient_equals_central_differences(cls, t, y, kw, pars):
    if cls == "nlme":
        m = c.OneCompartmentOralPkNlmeModel(t + t[:5], y + [v * 1.1 for v in y[:5]], [0] * 10 + [1] * 5, 3,
                                            dose=4.02, sigma=0.7, lloq=3.5)
        pars = [0.04, 0.45, 1.5, 0.3, 0.2, 0.25, 0.1, -0.2, 0.0, 0.05, 0.1, -0.1, -0.3, 0.2, 0.1]
    else:
        m = cls(t, y, dose=4.02, **kw)
    x = np.array(pars, dtype=float)
    g = np.array(m.grad_nll(list(x)))
    fd = np.empty_like(x)
    for k in range(len(x)):
        h = 1e-5 * max(abs(x[k]), 1e-2)
        e = np.zeros_like(x)
        e[k] = h
        fd[k] = (m.nll(list(x + e)) - m.nll(list(x - e))) / (2 * h)
    np.testing.assert_allclose(g, fd, rtol=2e-5, atol=1e-5 * max(1.0, np.abs(fd).max()))


def test_population_model_names_and_one_subject_identity():
    t, y = THEOPH1["time"], THEOPH1["conc"]
    m = c.OneCompartmentOralPkNlmeModel(t + t, y + y, [0] * 11 + [1] * 11, 2, dose=4.02)
    assert m.dim() == 12
    assert m.parameter_names() == ["cl_pop", "v_pop", "ka_pop", "omega_cl", "omega_v", "omega_ka", "eta_cl[0]",
                                   "eta_cl[1]", "eta_v[0]", "eta_v[1]", "eta_ka[0]", "eta_ka[1]"]
    assert m.suggested_init() == [1.0, 10.0, 1.0, 0.2, 0.2, 0.2] + [0.0] * 6
    assert m.suggested_bounds()[6] == (-math.inf, math.inf)
    one = c.OneCompartmentOralPkNlmeModel(t, y, [0] * 11, 1, dose=4.02)
    pop = [0.04, 0.45, 1.5, 0.3, 0.2, 0.25]
    assert one.nll(pop + [0, 0, 0]) == pytest.approx(theoph1().nll(pop[:3]) + sum(math.log(w) for w in pop[3:]),
                                                      abs=1e-12)
    with pytest.raises(ValueError, match=r"^NLL computation failed: Validation error: expected 12 parameters, got 11$"):
        m.nll([1.0] * 11)
    with pytest.raises(ValueError, match=r"^Validation error: subject_idx must be in \[0, n_subjects\)$"):
        c.OneCompartmentOralPkNlmeModel(t, y, [0] * 10 + [2], 2, dose=4.02)
    with pytest.raises(ValueError, match=r"^Validation error: n_subjects must be > 0$"):
        c.OneCompartmentOralPkNlmeModel(t, y, [0] * 11, 0, dose=4.02)
    with pytest.raises(OverflowError):
        c.OneCompartmentOralPkNlmeModel(t, y, [0] * 11, -1, dose=4.02)
    assert not hasattr(m, "predict")


def test_messages():
    t = [0.5, 1.0]
    with pytest.raises(ValueError, match=r"^sigma_add is required for combined error model$"):
        c.TwoCompartmentIvPkModel(t, [1, 1], dose=1, error_model="combined")
    c.TwoCompartmentIvPkModel(t, [1, 1], dose=1, error_model="Combined", sigma_add=0.2)
    with pytest.raises(ValueError, match=r"^error_model must be 'additive', 'proportional', 'combined', "):
        c.TwoCompartmentOralPkModel(t, [1, 1], dose=1, error_model="gauss", lloq_policy="nope")
    with pytest.raises(ValueError, match=r"^Invalid lloq_policy: expected 'ignore', 'replace_half', or 'censored'$"):
        c.TwoCompartmentOralPkModel(t, [1, 1], dose=1, lloq_policy="nope")
    m = c.TwoCompartmentOralPkModel(t, [1, 1], dose=1)
    with pytest.raises(ValueError, match=r"^expected 5 parameters \(CL, V1, V2, Q, Ka\), got 4$"):
        m.predict([1, 1, 1, 1])
    with pytest.raises(ValueError, match=r"^params must be finite and > 0$"):
        m.predict([1, 1, 1, float("nan"), 1])
    with pytest.raises(ValueError, match=r"^NLL computation failed: Validation error: expected 5 parameters, got 4$"):
        m.nll([1, 1, 1, 1])
    with pytest.raises(ValueError, match=r"^Gradient computation failed: Validation error: params must be finite"):
        m.grad_nll([0, 1, 1, 1, 1])
    assert math.isfinite(m.nll([1, 10, 20, 0.005, 1.5]))  # below the q bound, still evaluated
    with pytest.raises(ValueError, match=r"^Validation error: times must be non-empty$"):
        c.ThreeCompartmentIvPkModel([], [], dose=1)
    with pytest.raises(ValueError, match=r"^Validation error: times/y length mismatch: 2 vs 1$"):
        c.TwoCompartmentIvPkModel(t, [1], dose=1)
    with pytest.raises(ValueError, match=r"^Validation error: times must be finite and >= 0$"):
        c.TwoCompartmentIvPkModel([0.5, -1e-300], [1, 1], dose=1)
    c.TwoCompartmentIvPkModel([0.5, -0.0], [1, 1], dose=1)
    with pytest.raises(TypeError):
        c.OneCompartmentOralPkModel(t, [1, 1], dose=1, error_model="additive")
    with pytest.raises(ValueError, match=r"^expected 3 parameters, got 2$"):
        c.OneCompartmentOralPkModel(t, [1, 1], dose=1).predict([1, 0])
    assert c.ThreeCompartmentIvPkModel(t, [1, 1], dose=1).suggested_bounds()[2] == (0.01, math.inf)


@pytest.mark.parametrize("kind,cls,oral,p", CLASSES, ids=[k[0] for k in CLASSES])
def test_generic_algorithms_accept_every_class(kind, cls, oral, p):
    times = [0.25, 0.5, 1, 2, 4, 8, 12, 24]
    kw = {"bioavailability": 1.0} if oral else {}
    truth = cls(times, [1.0] * len(times), dose=100.0, **kw).predict(p)
    rng = np.random.default_rng(3)
    y = [max(v * math.exp(rng.normal(0, 0.05)), 0.0) for v in truth]
    m = cls(times, y, dose=100.0, sigma=0.2, **kw)
    r = c.fit(m, init_pars=p)
    assert r.nll <= m.nll(p) + 1e-9
    ci = c.profile_ci_py(m, r, param_idx=0)
    assert ci["param_idx"] == 0
    mp = c.map_estimate(m, [(v, 10.0 * v) for v in p], init=p)
    assert mp is not None
    s = c.sample(m, n_chains=1, n_warmup=30, n_samples=10, seed=1, init_strategy="mle")
    assert s is not None


def test_fit_batch_and_the_population_class_in_the_generic_algorithms():
    subjects = REF["theoph"][:3]
    models = [c.OneCompartmentOralPkModel(s["time"], s["conc"], dose=s["dose"], sigma=0.7) for s in subjects]
    fits = c.fit_batch(models)
    assert len(fits) == 3
    for f, m in zip(fits, models):
        assert f.nll == pytest.approx(c.fit(m).nll, abs=1e-8)
    t, y = THEOPH1["time"], THEOPH1["conc"]
    pop = c.OneCompartmentOralPkNlmeModel(t, y, [0] * 11, 1, dose=4.02, sigma=0.7)
    assert len(c.fit_batch([pop, pop])) == 2
    start = [0.05, 0.5, 1.5, 0.3, 0.3, 0.3, 0.0, 0.0, 0.0]
    r = c.fit(pop, init_pars=start)
    assert c.profile_ci_py(pop, r, param_idx=0)["param_idx"] == 0
    assert c.map_estimate(pop, [(1.0, 10.0)] * 9, init=start) is not None
    assert c.sample(pop, n_chains=1, n_warmup=30, n_samples=10, seed=1, init_strategy="mle") is not None
    with pytest.raises(ValueError, match="^All items in the list must be OneCompartmentOralPkModel$"):
        c.fit_batch([models[0], pop])
