"""UnbinnedModel compiled from YAML/JSON documents: reading, compiling, fits and tests.

Reference values: D1 (tests/data/unbinned/d1.*) against numpy/scipy on the same events
(nll, gradient) and iminuit 2.11 MIGRAD+HESSE and profile fits on the numpy NLL (fit,
hypotest); the Z channel against numpy on the 1926 events of uproot-Zmumu.root decoded
independently, and iminuit on that NLL; the histogram template against the contents numpy
filled from those events (tests/data/unbinned/zmumu_template_reference.py).
"""
import math
import pathlib
import textwrap

import pytest

from talvoris import _core as c

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
D1_YAML = str(DATA / "unbinned" / "d1.yaml")
D1_JSON = str(DATA / "unbinned" / "d1.json")
ZMUMU = str(DATA / "root" / "uproot-Zmumu.root")
HZZ = str(DATA / "root" / "uproot-HZZ-zstd.root")

D1_NLL = -5803.01176229401
D1_GRAD = [5.926095524, 0.0627159363173, -48.9402290903, 19.6351318657, 2387.66314861]
D1_BEST = [1.0000702, 1399.958, 125.00001, 2.0003176, -0.030001004]
D1_SIGMA = [0.0522508, 42.2245, 0.112408, 0.102807, 0.0020114]


@pytest.fixture(scope="module")
def d1():
    return c.UnbinnedModel.from_config(D1_YAML)


def test_d1_from_yaml_and_json(d1):
    assert d1.schema_version() == "talvoris_unbinned_spec_v0"
    assert d1.parameter_names() == ["mu", "n_bkg", "mass", "width", "slope"]
    assert d1.poi_index() == 0
    assert d1.dim() == 5
    x = d1.suggested_init()
    assert d1.nll(x) == pytest.approx(D1_NLL, rel=1e-10)
    assert d1.grad_nll(x) == pytest.approx(D1_GRAD, rel=1e-8)
    twin = c.UnbinnedModel.from_config(D1_JSON)
    assert twin.nll(x) == d1.nll(x)


def test_d1_fit(d1):
    r = c.fit(d1)
    for i in range(5):
        assert r.parameters[i] == pytest.approx(D1_BEST[i], abs=1e-3 * D1_SIGMA[i])
        assert r.uncertainties[i] == pytest.approx(D1_SIGMA[i], rel=1e-2)
    assert r.nll == pytest.approx(-5854.44493796, abs=1e-6)


def test_d1_hypotest(d1):
    r = c.hypotest(1.5, d1)
    assert list(r) == ["input_schema_version", "poi_index", "mu_test", "mu_hat", "nll_hat", "nll_mu", "q_mu", "q0",
                       "nll_mu0", "converged_hat", "converged_mu", "n_iter_hat", "n_iter_mu"]
    assert r["input_schema_version"] == "talvoris_unbinned_spec_v0"
    assert r["q_mu"] == pytest.approx(74.83609614, abs=1e-4)
    assert r["q0"] == pytest.approx(780.9842726, abs=1e-3)
    assert r["nll_mu0"] == pytest.approx(-5463.95280167, abs=1e-4)
    assert r["nll_hat"] == pytest.approx(-5854.44493796, abs=1e-6)
    assert c.hypotest(0.5, d1)["q_mu"] == 0.0
    with pytest.raises(ValueError, match=r"^data override is not supported for UnbinnedModel \(data is in the model "
                                         r"spec\)$"):
        c.hypotest(1.5, d1, data=[1.0])


HYPOTEST_TOYS_SCRIPT = """
import sys
sys.path.insert(0, sys.argv[1])
import talvoris._core as c
c.set_threads(int(sys.argv[3]))
m = c.UnbinnedModel.from_config(sys.argv[2])
print(repr(c.hypotest_toys(1.05, m, n_toys=400, seed=5, expected_set=True, return_meta=True)))
"""


def test_d1_hypotest_toys(d1, tmp_path):
    import subprocess
    import sys

    from conftest import PACKAGE_ROOT
    from scipy.stats import norm

    outs = [subprocess.run([sys.executable, "-c", HYPOTEST_TOYS_SCRIPT, PACKAGE_ROOT, D1_YAML, str(n)],
                           capture_output=True, text=True, check=True).stdout for n in (1, 16)]
    assert outs[0] == outs[1]
    meta = eval(outs[0])
    assert list(meta) == ["mu_test", "cls", "clsb", "clb", "q_obs", "mu_hat", "n_toys_b", "n_toys_sb", "n_error_b",
                          "n_error_sb", "n_nonconverged_b", "n_nonconverged_sb", "expected"]
    # The observed stage is the asymptotic test's pair of fits.
    asym = c.hypotest(1.05, d1)
    assert meta["q_obs"] == pytest.approx(asym["q_mu"], rel=1e-6)
    assert meta["mu_hat"] == pytest.approx(D1_BEST[0], abs=1e-3 * D1_SIGMA[0])
    assert (meta["n_toys_b"], meta["n_toys_sb"], meta["n_error_b"], meta["n_error_sb"]) == (400, 400, 0, 0)
    # Toy tails near the asymptotic ones: CLs+b ~ Phi(-sqrt(q)), CLb ~ Phi(sqrt(q_A) - sqrt(q)) with the
    # asimov q_A = (1.05 / sigma_mu)^2; 400 toys a side.
    q = meta["q_obs"]
    assert meta["clsb"] == pytest.approx(norm.sf(q ** 0.5), abs=0.05)
    assert meta["clb"] == pytest.approx(norm.cdf(1.05 / D1_SIGMA[0] - q ** 0.5), abs=0.05)
    band = meta["expected"]
    assert len(band) == 5 and band == sorted(band)
    # The counting mode counts the same toys.
    cls, (clsb, clb) = c.hypotest_toys(1.05, d1, n_toys=400, seed=5, return_tail_probs=True)
    assert (cls, clsb, clb) == (meta["cls"], meta["clsb"], meta["clb"])

    with pytest.raises(ValueError, match=r"^data override is not supported for UnbinnedModel \(data is in the model "
                                         r"spec\)$"):
        c.hypotest_toys(1.1, d1, data=[1.0])
    with pytest.raises(ValueError, match=r"^Toy-based hypotest failed: Validation error: mu_test out of POI bounds: "
                                         r"mu_test=6 not in \[0, 5\]$"):
        c.hypotest_toys(6.0, d1, n_toys=2)
    away = c.UnbinnedModel.from_config(write(tmp_path, d1_text(**{"bounds: [0, 5]": "bounds: [0.5, 5]"})))
    with pytest.raises(ValueError, match=r"^Toy-based hypotest failed: Validation error: toy-based CLs requires mu=0 "
                                         r"within POI bounds, got POI bounds \[0\.5, 5\]$"):
        c.hypotest_toys(1.1, away, n_toys=2)
    with pytest.raises(ValueError, match=r"^Toy-based hypotest failed: Validation error: n_toys must be > 0$"):
        c.hypotest_toys(1.1, d1, n_toys=0)


def test_with_fixed_param(d1):
    m = d1.with_fixed_param(2, 125.0)
    assert m.suggested_bounds()[2] == (125.0, 125.0)
    assert d1.suggested_bounds()[2] == (115.0, 135.0)
    with pytest.raises(ValueError, match=r"^param_idx out of range: 5 >= 5$"):
        d1.with_fixed_param(5, 1.0)
    with pytest.raises(ValueError, match="^value must be finite$"):
        d1.with_fixed_param(0, float("nan"))
    with pytest.raises(OverflowError):
        d1.with_fixed_param(-1, 1.0)


def test_fit_toys_ranking_and_devices(d1):
    theta = c.fit(d1).parameters
    toys = c.fit_toys(d1, theta, n_toys=4, seed=7)
    assert len(toys) == 4
    assert toys[0].parameters == c.fit_toys(d1, theta, n_toys=1, seed=7)[0].parameters
    with pytest.raises(ValueError, match=r"^UnbinnedModel fit_toys only supports device='cpu'\.$"):
        c.fit_toys(d1, theta, n_toys=2, device="cuda")
    assert c.ranking(d1) == []
    with pytest.raises(ValueError, match=r"^UnbinnedModel ranking only supports device='cpu'\.$"):
        c.ranking(d1, device="cuda")


def test_d1_profile_scan(d1, tmp_path):
    # References as in test_d1_hypotest: iminuit profile fits on the numpy NLL.
    r = c.profile_scan(d1, [0.9, 1.0, 1.5])
    assert list(r) == ["input_schema_version", "poi_index", "mu_hat", "nll_hat", "points"]
    assert (r["input_schema_version"], r["poi_index"]) == ("talvoris_unbinned_spec_v0", 0)
    assert r["mu_hat"] == pytest.approx(D1_BEST[0], abs=1e-3 * D1_SIGMA[0])
    assert r["nll_hat"] == pytest.approx(-5854.44493796, abs=1e-6)
    assert [list(p) for p in r["points"]] == [["mu", "q_mu", "nll_mu", "converged", "n_iter"]] * 3
    assert [p["mu"] for p in r["points"]] == [0.9, 1.0, 1.5]
    assert r["points"][0]["q_mu"] == 0.0
    assert r["points"][2]["q_mu"] == pytest.approx(74.83609614, abs=1e-3)
    assert r["points"][2]["nll_mu"] == pytest.approx(-5854.44493796 + 74.83609614 / 2, abs=1e-3)
    assert c.profile_scan(d1, [])["points"] == []
    with pytest.raises(ValueError, match=r"^data override is not supported for UnbinnedModel \(data is in the model "
                                         r"spec\)$"):
        c.profile_scan(d1, [1.0], data=[1.0])
    with pytest.raises(ValueError, match=r"^UnbinnedModel profile scan only supports device='cpu'\.$"):
        c.profile_scan(d1, [1.0], device="cuda")
    no_poi = c.UnbinnedModel.from_config(write(tmp_path, d1_text(**{"  poi: mu\n": ""})))
    with pytest.raises(ValueError, match=r"^Profile scan failed: Validation error: No POI defined$"):
        c.profile_scan(no_poi, [1.0])


def test_fit_batch_of_unbinned_models(d1, two_bin_model):
    single = c.fit(d1)
    batch = c.fit_batch([d1, c.UnbinnedModel.from_config(D1_JSON)])
    for r in batch:
        assert (r.parameters, r.nll, r.converged) == (single.parameters, single.nll, single.converged)
    with pytest.raises(ValueError, match=r"^All items in the list must be UnbinnedModel$"):
        c.fit_batch([d1, two_bin_model])
    with pytest.raises(ValueError, match=r"^When datasets is given, first argument must be a HistFactoryModel$"):
        c.fit_batch(d1, datasets=[[1.0]])


D1_BODY = """
schema_version: talvoris_unbinned_spec_v0
model:
  poi: mu
  parameters:
    - {name: mu, init: 1, bounds: [0, 5]}
    - {name: n_bkg, init: 1500, bounds: [0, 10000]}
    - {name: mass, init: 124, bounds: [115, 135]}
    - {name: width, init: 2.5, bounds: [0.5, 10]}
    - {name: slope, init: -0.02, bounds: [-0.2, 0]}
channels:
  - name: SR
    data: {file: %(file)s}
    observables:
      - {name: m, bounds: [100, 150]}
    processes:
      - name: sig
        pdf: {type: gaussian, observable: m, params: [mass, width]}
        yield: {type: scaled, base_yield: 600, scale: mu}
      - name: bkg
        pdf: {type: exponential, observable: m, params: [slope]}
        yield: {type: parameter, name: n_bkg}
"""


def write(tmp_path, text, name="spec.yaml"):
    p = tmp_path / name
    p.write_text(textwrap.dedent(text))
    return str(p)


def d1_text(**edits):
    text = D1_BODY % {"file": str(DATA / "unbinned" / "d1.parquet")}
    for old, new in edits.items():
        assert old in text or old == "__append__"
        text = text + new if old == "__append__" else text.replace(old, new, 1)
    return text


CB_SIG = """      - name: sig
        pdf: {type: crystal_ball, observable: m, params: [mass, width, alpha, nn]}
        yield: {type: scaled, base_yield: 600, scale: mu}"""


@pytest.mark.parametrize("edit,prefix,message", [
    ({"talvoris_unbinned_spec_v0": "talvoris_unbinned_spec_v1"}, "read",
     "unsupported schema_version: talvoris_unbinned_spec_v1 (expected talvoris_unbinned_spec_v0)"),
    ({"talvoris_unbinned_spec_v0": "'talvoris_unbinned_spec_v0 '"}, "read",
     "unsupported schema_version: talvoris_unbinned_spec_v0  (expected talvoris_unbinned_spec_v0)"),
    ({"{name: n_bkg,": "{name: mu,"}, "compile", "duplicate parameter name: 'mu'"),
    ({"poi: mu": "poi: nu"}, "compile", "unknown POI parameter name: 'nu'"),
    ({"d1.parquet}": "d1.parquet, selection: 'm > 0'}"}, "compile",
     "channel 'SR': selection expressions are not supported for Parquet data sources (apply selections before "
     "writing Parquet)"),
    ({"d1.parquet}": "d1.parquet, selection: 'm > 0', weight: w}"}, "compile",
     "channel 'SR': selection expressions are not supported for Parquet data sources (apply selections before "
     "writing Parquet)"),
    ({"d1.parquet}": "d1.parquet, weight: w}"}, "compile",
     "channel 'SR': data.weight is not supported for Parquet data sources (write weights into the Parquet file "
     "instead)"),
    ({"    - {name: slope": "    - {name: alpha, init: 1, bounds: [0, 5]}\n    - {name: nn, init: 3, bounds: [1.01, 9]}"
      "\n    - {name: slope",
      "      - name: sig\n        pdf: {type: gaussian, observable: m, params: [mass, width]}\n"
      "        yield: {type: scaled, base_yield: 600, scale: mu}": CB_SIG}, "compile",
     "process 'sig' parameter 'alpha' bounds (0.0, 5.0) violate CrystalBall requires alpha > 0 (strictly) "
     "(channel 'SR')"),
    ({"params: [slope]": "params: [slope, mass]"}, "compile",
     "process 'bkg' exponential params must have length 1 (lambda), got 2"),
    ({"params: [slope]": "params: [tilt]"}, "compile", "process 'bkg' references unknown shape parameter 'tilt'"),
    ({"observable: m, params: [slope]": "observable: x, params: [slope]"}, "compile",
     "process 'bkg' references unknown observable 'x' (channel 'SR')"),
    ({"init: 1500": "init: 20000"}, "compile", "failed to construct UnbinnedModel"),
    ({"type: exponential, observable: m, params: [slope]": "type: flow, manifest: f.json"}, "compile",
     "process 'bkg': flow/conditional_flow/dcr_surrogate PDFs require the 'neural' feature (not available in this "
     "build)"),
    ({"bounds: [0, 5]": "bounds: [0, 5, 6]"}, "read", None),
    ({"type: gaussian,": "type: Gaussian,"}, "read", None),
    ({"name: n_bkg}": "name: n_bkg}\n---\nschema_version: x"}, "read", None),
])
def test_spec_error_texts(tmp_path, edit, prefix, message):
    path = write(tmp_path, d1_text(**edit))
    head = "Failed to read unbinned spec: " if prefix == "read" else "Failed to compile unbinned model: "
    if message is None:
        message = f"failed to parse unbinned spec (YAML/JSON) from {path}"
    with pytest.raises(ValueError) as e:
        c.UnbinnedModel.from_config(path)
    assert str(e.value) == head + message


def test_reader_rules(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"^Failed to read unbinned spec: failed to read missing\.yaml$"):
        c.UnbinnedModel.from_config("missing.yaml")
    with pytest.raises(TypeError):
        c.UnbinnedModel.from_config(pathlib.Path(D1_YAML))
    for text in ["", "# only a comment\n"]:
        path = write(tmp_path, text, "empty.yaml")
        with pytest.raises(ValueError, match="failed to parse unbinned spec"):
            c.UnbinnedModel.from_config(path)
    # Unknown keys are ignored at every level; the data path is relative to the configuration file.
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "d1.parquet").write_bytes((DATA / "unbinned" / "d1.parquet").read_bytes())
    text = (D1_BODY % {"file": "d1.parquet"}).replace("poi: mu", "poi: mu\n  comment: ignored")
    text = text.replace("{name: m, bounds", "{units: GeV, name: m, bounds")
    m = c.UnbinnedModel.from_config(write(tmp_path, "note: free\n" + text, "sub/spec.yaml"))
    assert m.nll(m.suggested_init()) == pytest.approx(D1_NLL, rel=1e-10)
    # Empty channels compile-fail; a null one fails while reading.
    head = D1_BODY.split("channels:")[0]
    with pytest.raises(ValueError, match=r"^Failed to compile unbinned model: unbinned spec: channels must be "
                                         r"non-empty$"):
        c.UnbinnedModel.from_config(write(tmp_path, head + "channels:\n", "e.yaml"))
    with pytest.raises(ValueError, match=r"^Failed to read unbinned spec: failed to parse"):
        c.UnbinnedModel.from_config(write(tmp_path, head + "channels: null\n", "n.yaml"))


def test_alias_bomb_fails_with_parse_message(tmp_path):
    lines = ["a0: &a0 [x, x, x, x, x, x, x, x, x, x]"]
    for i in range(1, 9):
        prev = f"*a{i - 1}"
        lines.append(f"a{i}: &a{i} [{', '.join([prev] * 10)}]")
    bomb = "\n".join(lines) + "\n"
    # Under a key no record knows: the budget holds for the whole document.
    text = d1_text().replace("schema_version:", bomb + "schema_version:")
    path = write(tmp_path, text)
    with pytest.raises(ValueError, match=r"^Failed to read unbinned spec: failed to parse"):
        c.UnbinnedModel.from_config(path)


Z_SPEC = """
schema_version: talvoris_unbinned_spec_v0
model:
  parameters:
    - {name: n_z, init: 1800, bounds: [0, 5000]}
    - {name: n_bkg, init: 100, bounds: [0, 5000]}
    - {name: m_z, init: 91, bounds: [85, 95]}
    - {name: sigma_z, init: 3, bounds: [0.5, 10]}
    - {name: lam, init: -0.05, bounds: [-1, 0]}
channels:
  - name: Z
    data: {file: %s, tree: events%s}
    observables:
      - {name: M, bounds: [70, 110]}
    processes:
      - name: z
        pdf: {type: gaussian, observable: M, params: [m_z, sigma_z]}
        yield: {type: parameter, name: n_z}
      - name: bkg
        pdf: {type: exponential, observable: M, params: [lam]}
        yield: {type: parameter, name: n_bkg}
"""


def test_root_channel(tmp_path):
    path = write(tmp_path, Z_SPEC % (ZMUMU, ", selection: 'M >= 70 && M <= 110'"))
    m = c.UnbinnedModel.from_config(path)
    assert m.poi_index() is None
    assert m.nll([1800, 100, 91, 3, -0.05]) == pytest.approx(-7076.29954969268, rel=1e-10)
    r = c.fit(m)
    want = [1574.4028, 351.59741, 90.759956, 2.5016255, -0.029560916]
    for i in range(5):
        assert r.parameters[i] == pytest.approx(want[i], abs=1e-3 * r.uncertainties[i])
    bad = write(tmp_path, Z_SPEC % (ZMUMU, ""), "nosel.yaml")
    with pytest.raises(ValueError, match=r"^Failed to compile unbinned model: failed to load channel 'Z' data from "):
        c.UnbinnedModel.from_config(bad)
    notree = write(tmp_path, (Z_SPEC % (ZMUMU, "")).replace(", tree: events", ""), "notree.yaml")
    with pytest.raises(ValueError, match=r"^Failed to compile unbinned model: channel 'Z' uses ROOT format but has no "
                                         r"tree name$"):
        c.UnbinnedModel.from_config(notree)


LOAD_SPEC = """
schema_version: talvoris_unbinned_spec_v0
model:
  parameters:
    - {name: n, init: 100, bounds: [0, 1e6]}
channels:
  - name: C
    data: %s
    observables:
      - %s
    processes:
      - name: flat
        pdf: {type: histogram, observable: %s, bin_edges: [-1000, 1000], bin_content: [1]}
        yield: {type: parameter, name: n}
"""
JAGGED = ("Validation error: observable 'x': branch 'Jet_Px' holds a variable number of values per entry; select "
          "one element, e.g. Jet_Px[0]")


@pytest.mark.parametrize("data, observable, cause", [
    # A vector branch is not a scalar observable, alone or inside an expression.
    ("{file: %s, tree: events}" % HZZ, "{name: x, expr: Jet_Px, bounds: [-1000, 1000]}", JAGGED),
    ("{file: %s, tree: events}" % HZZ, "{name: x, expr: 'Jet_Px * 2', bounds: [-1000, 1000]}", JAGGED),
    ("{file: %s, tree: events, selection: 'Jet_Px > 0'}" % HZZ, "{name: x, expr: NJet, bounds: [-1000, 1000]}",
     JAGGED.replace("observable 'x'", "selection 'Jet_Px > 0'")),
    ("{file: %s, tree: events}" % ZMUMU, "{name: x, expr: nope, bounds: [-1000, 1000]}",
     "ROOT file error: failed to read branch 'nope' from 'events': branch not found: nope"),
    ("{file: %s, tree: events, selection: 'M >'}" % ZMUMU, "{name: x, expr: M, bounds: [-1000, 1000]}",
     "Validation error: failed to compile selection 'M >': "),
    ("{file: %s, tree: events, weight: Q1}" % ZMUMU, "{name: x, expr: M, bounds: [-1000, 1000]}",
     "Validation error: negative event weights are not supported: the unbinned extended NLL requires non-negative "
     "frequency weights (w_i >= 0)"),
    ("{file: %s}" % (DATA / "unbinned" / "events_f32.parquet"), "{name: x, bounds: [-1000, 1000]}",
     "Validation error: column 'x' has type Float32, expected Float64"),
])
def test_load_failures_keep_their_cause(tmp_path, data, observable, cause):
    path = write(tmp_path, LOAD_SPEC % (data, observable, "x"))
    file = data.split("file: ")[1].split(",")[0].rstrip("}")
    where = ("Parquet " if file.endswith(".parquet") else "") + file
    with pytest.raises(ValueError) as e:
        c.UnbinnedModel.from_config(path)
    assert str(e.value).startswith(f"Failed to compile unbinned model: failed to load channel 'C' data from {where}: "
                                   + cause), str(e.value)


def test_vector_branch_element_is_an_observable(tmp_path):
    # 118 of the 2421 events hold an electron; uproot3 gives sum(Electron_Px[0]) = -591.8227231502533
    # over all events, 0 where there is none.
    path = write(tmp_path, LOAD_SPEC % ("{file: %s, tree: events, selection: 'NElectron > 0'}" % HZZ,
                                        "{name: x, expr: 'Electron_Px[0]', bounds: [-1000, 1000]}", "x"))
    m = c.UnbinnedModel.from_config(path)
    # Extended NLL of a flat density on [-1000, 1000]: n - k ln(n / 2000) at n = 118 with k = 118 events.
    assert m.nll([118.0]) == pytest.approx(118 - 118 * math.log(118 / 2000), rel=1e-12)
    assert m.grad_nll([118.0]) == pytest.approx([0.0], abs=1e-12)


def test_hybrid_model(two_bin_model, d1):
    # Reference: pyhf -logpdf of the two-bin model plus the numpy D1 value, mu shared.
    h = c.HybridModel.from_models(two_bin_model, d1)
    assert (h.dim(), h.n_params(), h.n_shared(), h.poi_index()) == (7, 7, 1, 0)
    assert h.nll(h.suggested_init()) == pytest.approx(-5787.6241351208555, rel=1e-12)
    with pytest.raises(ValueError, match=r"^poi_from must be 'binned' or 'unbinned', got 'Binned'$"):
        c.HybridModel.from_models(two_bin_model, d1, poi_from="Binned")
    with pytest.raises(TypeError):
        c.HybridModel.from_models(d1, d1)
    with pytest.raises(ValueError, match=r"^NLL computation failed: "):
        h.nll(h.suggested_init()[:-1])
    fixed = h.with_fixed_param(0, 1.5)
    assert fixed.suggested_bounds()[0] == (1.5, 1.5) and fixed.suggested_init()[0] == 1.5
    assert h.suggested_bounds()[0] != (1.5, 1.5)
    with pytest.raises(ValueError, match=r"^param_idx out of range: 7 >= 7$"):
        h.with_fixed_param(7, 1.0)
    for bad in (float("nan"), float("inf"), -float("inf")):
        with pytest.raises(ValueError, match="^value must be finite$"):
            h.with_fixed_param(0, bad)
    r = c.fit(h)
    assert r.parameters[0] == pytest.approx(1.0, abs=0.2)


# Contents numpy filled from the 1926 selected M values, and the NLL of that density alone at
# n = 1900 (tests/data/unbinned/zmumu_template_reference.py).
Z_COUNTS = [104, 682, 1102, 38]
Z_HIST_NLL = -6429.739128992569
HIST_SPEC = """
schema_version: talvoris_unbinned_spec_v0
model:
  parameters:
    - {name: n, init: 1900, bounds: [0, 5000]}
channels:
  - name: Z
    data: {file: %s, tree: events, selection: 'M >= 70 && M <= 110'}
    observables:
      - {name: M, bounds: [70, 110]}
    processes:
      - name: z
        pdf: %s
        yield: {type: parameter, name: n}
"""


def test_histogram_template_matches_inline_histogram(tmp_path):
    tree_pdf = ("{type: histogram_from_tree, observable: M, bin_edges: [70, 80, 90, 100, 110], "
                "source: {file: %s, tree: events, selection: 'M >= 70 && M <= 110'}}" % ZMUMU)
    inline_pdf = "{type: histogram, observable: M, bin_edges: [70, 80, 90, 100, 110], bin_content: %s}" % Z_COUNTS
    tree = c.UnbinnedModel.from_config(write(tmp_path, HIST_SPEC % (ZMUMU, tree_pdf), "tree.yaml"))
    inline = c.UnbinnedModel.from_config(write(tmp_path, HIST_SPEC % (ZMUMU, inline_pdf), "inline.yaml"))
    for n in ([1900.0], [1500.0], [2600.0]):
        assert tree.nll(n) == pytest.approx(inline.nll(n), rel=1e-12, abs=0)
    assert inline.nll([1900.0]) == pytest.approx(Z_HIST_NLL, rel=1e-12)
    assert inline.grad_nll([1900.0]) == pytest.approx([1 - 1926 / 1900], rel=1e-12)
    # The template's source resolves against the document's directory, like the channel data.
    (tmp_path / "z.root").write_bytes(pathlib.Path(ZMUMU).read_bytes())
    rel = c.UnbinnedModel.from_config(write(tmp_path, HIST_SPEC % (ZMUMU, tree_pdf.replace(ZMUMU, "z.root")),
                                            "rel.yaml"))
    assert rel.nll([1900.0]) == tree.nll([1900.0])
    with pytest.raises(ValueError, match=r"^Failed to compile unbinned model: failed to open ROOT file "):
        c.UnbinnedModel.from_config(write(tmp_path, HIST_SPEC % (ZMUMU, tree_pdf.replace(ZMUMU, "nope.root")),
                                          "nope.yaml"))
    # A wrong bin count reaches Python as the density's own message.
    bad = inline_pdf.replace("%s" % Z_COUNTS, "[1, 2]")
    with pytest.raises(ValueError, match=r"^Failed to compile unbinned model: Validation error: HistogramPdf "
                                         r"bin_content length mismatch: expected 4, got 2$"):
        c.UnbinnedModel.from_config(write(tmp_path, HIST_SPEC % (ZMUMU, bad), "bad.yaml"))


# The templates of the shifted values M * 1.001 and M * 0.999 (the three values M * 0.999 moves
# below 70 counted in the first bin) and the NLL of the 1926 selected events under each at
# n = 1900 (tests/data/unbinned/zmumu_template_reference.py); h = +1 and -1 reproduce them.
Z_SHIFTED_NLL = {1.0: -6428.447187491587, -1.0: -6428.69120417048, 0.0: Z_HIST_NLL}


def test_horizontal_systematic_past_the_bounds(tmp_path):
    tree_pdf = ("{type: histogram_from_tree, observable: M, bin_edges: [70, 80, 90, 100, 110], "
                "horizontal_systematics: [{param: h, up: 'M*1.001', down: 'M*0.999'}], "
                "source: {file: %s, tree: events, selection: 'M >= 70 && M <= 110'}}" % ZMUMU)
    text = (HIST_SPEC % (ZMUMU, tree_pdf)).replace(
        "    - {name: n, init: 1900, bounds: [0, 5000]}",
        "    - {name: n, init: 1900, bounds: [0, 5000]}\n    - {name: h, init: 0, bounds: [-5, 5]}")
    m = c.UnbinnedModel.from_config(write(tmp_path, text))
    for h, want in Z_SHIFTED_NLL.items():
        assert m.nll([1900.0, h]) == pytest.approx(want, rel=1e-12)
    # The shifted values never reach the observed data: a shift outside the bounds in the
    # channel's own observable is still refused.
    shifted_data = HIST_SPEC.replace("observables:\n      - {name: M,", "observables:\n      - {name: M, expr: 'M*0.999',")
    with pytest.raises(ValueError) as e:
        c.UnbinnedModel.from_config(write(tmp_path, shifted_data % (ZMUMU, tree_pdf), "data.yaml"))
    assert "Validation error: observable 'M' contains values outside bounds (70, 110)" in str(e.value)


TOYS_SCRIPT = """
import sys
sys.path.insert(0, sys.argv[1])
import talvoris._core as c
c.set_threads(int(sys.argv[3]))
m = c.UnbinnedModel.from_config(sys.argv[2])
theta = c.fit(m).parameters
print(repr([(r.parameters, r.nll) for r in c.fit_toys(m, theta, n_toys=200, seed=7)]))
"""


def test_fit_toys_same_on_one_and_sixteen_threads():
    import subprocess
    import sys

    from conftest import PACKAGE_ROOT

    outs = [subprocess.run([sys.executable, "-c", TOYS_SCRIPT, PACKAGE_ROOT, D1_YAML, str(n)], capture_output=True,
                           text=True, check=True).stdout for n in (1, 16)]
    assert outs[0] == outs[1] and outs[0].startswith("[(")


def test_sampler_runs_on_d1(d1):
    r = c.sample(d1, n_chains=2, n_warmup=100, n_samples=50, seed=3)
    assert r is not None
