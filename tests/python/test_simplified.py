"""Simplified-likelihood documents through from_workspace/from_pyhf and workspace_audit."""

import json

import numpy as np
import pytest

import talvoris._core as c

# The reference document of the covariance kind.
DOC = {
    "schema_version": "talvoris_simplified_likelihood_v0",
    "metadata": {"experiment": "X", "analysis_id": "A1", "source_format": "covariance", "reference": "r"},
    "poi": {"name": "mu", "init": 1.0, "bounds": [0.0, 10.0]},
    "bins": [{"channel": "SR", "name": "b1"}, {"channel": "SR", "name": "b2"}],
    "observed": [58.0, 41.0],
    "background_nominal": [50.0, 30.0],
    "signal_nominal": [5.0, 8.0],
    "uncertainty_model": {"kind": "covariance", "total_covariance": [[9.0, 3.0], [3.0, 4.0]]},
}
D = json.dumps(DOC, separators=(",", ":"))


def test_covariance_document_fits_and_tests():
    m = c.HistFactoryModel.from_workspace(D)
    assert m.parameter_names() == ["mu", "sl_cov_000", "sl_cov_001"]
    assert m.suggested_bounds()[0] == (0.0, 10.0)
    r = c.fit(m)
    # Reference: the same likelihood evaluated by pyhf (current source) with its default
    # interpolation codes (normsys code1, histosys code0).
    assert r.parameters[0] == pytest.approx(1.4194728, abs=2e-3)
    assert r.nll == pytest.approx(7.574103090, abs=1e-6)
    assert c.hypotest(1.0, m) == pytest.approx(0.5458761, abs=2e-4)
    assert c.from_pyhf(D).parameter_names() == m.parameter_names()


def test_channels_grouped_by_first_appearance():
    doc = dict(DOC)
    doc["bins"] = [{"channel": "A", "name": "a"}, {"channel": "B", "name": "b"}, {"channel": "A", "name": "c"}]
    doc["observed"] = [1.0, 2.0, 3.0]
    doc["background_nominal"] = [10.0, 20.0, 30.0]
    doc["signal_nominal"] = [1.0, 1.0, 1.0]
    doc["uncertainty_model"] = {"kind": "basis", "components": [{"name": "nb", "hi": [11, 21, 31], "lo": [9, 19, 29]}]}
    m = c.from_pyhf(json.dumps(doc))
    assert m.parameter_names() == ["mu", "nb"]
    assert m.observed_main_by_channel() == [{"channel_name": "A", "y": [1.0, 3.0]}, {"channel_name": "B", "y": [2.0]}]


def test_route_errors():
    # Another version is not recognised as a simplified likelihood at all.
    with pytest.raises(ValueError, match="^Failed to parse workspace: missing field `channels`"):
        c.from_pyhf(json.dumps(dict(DOC, schema_version="x")))
    bad = dict(DOC, poi={"name": "mu", "init": 1.0, "bounds": [2.0, 1.0]})
    with pytest.raises(ValueError) as e:
        c.from_pyhf(json.dumps(bad))
    assert str(e.value) == ("Failed to create model from simplified likelihood: Validation error: "
                            "poi.bounds must be finite and ordered, got [2, 1]")
    with pytest.raises(ValueError, match=r"^Failed to parse simplified-likelihood workspace: unknown variant "
                                         r"`Covariance`, expected `basis` or `covariance` at line 1 column \d+$"):
        c.from_pyhf(D.replace('"kind":"covariance"', '"kind":"Covariance"'))
    negative = dict(DOC, background_nominal=[0.5, 30.0], observed=[1.0, 1.0])
    negative["uncertainty_model"] = {"kind": "covariance", "total_covariance": [[1.0, 0.0], [0.0, 0.0]]}
    with pytest.raises(ValueError, match="^Failed to create model from simplified likelihood: Validation error: "
                                         "factorized covariance produced negative"):
        c.from_pyhf(json.dumps(negative))


def test_audit_of_the_covariance_document():
    a = c.workspace_audit(D)
    assert list(a) == sorted(a)
    assert next(iter(a)) == "analysis_id"
    assert a["schema_version"] == "talvoris_simplified_likelihood_audit_v0"
    assert a["input_schema_version"] == "talvoris_simplified_likelihood_v0"
    assert a["reduced_nuisance_count"] == 2
    assert a["parameter_count_estimate"] == 3
    assert a["total_signal_yield"] == 13.0
    f = a["diagnostics"]["factorization"]
    assert list(f) == sorted(f)
    assert a["diagnostics"]["fidelity"] is None
    # numpy.linalg.eigh of [[9, 3], [3, 4]]: 2.594875162046673 and 10.405124837953327.
    w = np.linalg.eigh(np.array([[9.0, 3.0], [3.0, 4.0]]))[0]
    assert f["method"] == "symmetric_eigendecomposition"
    assert f["retained_rank"] == 2 and f["original_rank"] == 2
    assert f["input_trace"] == 13.0
    assert f["retained_trace"] == pytest.approx(w.sum(), rel=1e-14)
    assert f["explained_variance_fraction"] == pytest.approx(1.0, abs=1e-14)
    assert f["frobenius_residual"] == pytest.approx(0.0, abs=1e-12)
    assert f["stat_covariance_trace"] is None and f["shared_systematic_trace"] is None


def test_audit_of_a_basis_document_without_signal():
    doc = dict(DOC)
    del doc["signal_nominal"]
    doc["metadata"] = dict(DOC["metadata"], source_format="basis")
    doc["uncertainty_model"] = {"kind": "basis"}
    a = c.workspace_audit(json.dumps(doc))
    assert a["has_signal"] is False
    assert a["total_signal_yield"] is None
    assert a["diagnostics"] == {"factorization": None, "fidelity": None}
    assert a["reduced_nuisance_count"] == 0 and a["parameter_count_estimate"] == 1


def test_audit_of_a_workspace_and_refusals(two_bin_json):
    a = c.workspace_audit(two_bin_json)
    assert list(a) == ["channel_count", "measurements", "modifier_types_used", "parameter_count_estimate",
                       "total_bins", "total_modifiers", "total_samples", "unsupported_features"]
    assert list(c.workspace_audit("[]")) == list(a)
    hs3 = json.dumps({"distributions": [], "metadata": {"hs3_version": "0.2"}, "channels": [], "measurements": []})
    with pytest.raises(ValueError) as e:
        c.workspace_audit(hs3)
    assert str(e.value) == ("workspace_audit failed: Not implemented: workspace audit supports pyhf or "
                            "simplified-likelihood JSON; HS3 is not supported")
    with pytest.raises(ValueError, match="^workspace_audit failed: JSON error: "):
        c.workspace_audit("")
    with pytest.raises(ValueError, match="^workspace_audit failed: Validation error: poi.bounds must be finite"):
        c.workspace_audit(json.dumps(dict(DOC, poi={"name": "mu", "init": 1.0, "bounds": [2.0, 1.0]})))
    with pytest.raises(TypeError, match="json_str"):
        c.workspace_audit(D.encode())


def _correlated_document(n, scale):
    """n bins in one channel, 30 % correlated 5 % uncertainties, counts times `scale`."""
    rng = np.random.default_rng(11)
    b = rng.uniform(500.0, 1500.0, n) * scale
    s = rng.uniform(5.0, 40.0, n) * scale
    sig = 0.05 * b
    cov = (0.3 * np.ones((n, n)) + 0.7 * np.eye(n)) * np.outer(sig, sig)
    return dict(DOC, bins=[{"channel": "SR", "name": f"b{i}"} for i in range(n)], observed=np.round(b + 0.5 * s).tolist(),
                background_nominal=b.tolist(), signal_nominal=s.tolist(),
                uncertainty_model={"kind": "covariance", "total_covariance": cov.tolist()})


# The curvature of a fit of many parameters is differenced on the pool, each task on scratch of
# its own: the fit and the test agree bit for bit with a one-thread process, at both scales.
@pytest.mark.parametrize("scale", [1.0, 1e-2])
def test_covariance_document_results_do_not_depend_on_the_threads(run_fresh, tmp_path, scale):
    code = ("import json, sys\nimport talvoris._core as c\n"
            "m = c.HistFactoryModel.from_workspace(open(sys.argv[1]).read())\nr = c.fit(m)\n"
            "cls, tails = c.hypotest(1.0, m, return_tail_probs=True)\n"
            "print(' '.join(float.hex(v) for v in [r.nll, *r.parameters, *r.uncertainties, cls, *tails]))\n")
    path = tmp_path / "doc.json"
    path.write_text(json.dumps(_correlated_document(100, scale)))
    one = run_fresh(code, path, threads=1)
    assert run_fresh(code, path) == one
    values = [float.fromhex(v) for v in one.split()]
    assert len(values) == 1 + 2 * 101 + 3 and all(np.isfinite(values))
