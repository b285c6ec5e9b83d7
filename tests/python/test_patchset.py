"""Patch sets, simple models and XML export from Python."""

import json
import math
import os
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import talvoris._core as c

DATA = os.path.join(os.path.dirname(__file__), "..", "data")


def _read(*parts):
    with open(os.path.join(DATA, *parts), encoding="utf-8") as f:
        return f.read()


# ---- apply_patchset -------------------------------------------------------------------

WS = json.dumps({"version": "1.0.0", "channels": [{"name": "SR", "samples": [
    {"name": "bkg", "data": [1, 2.0], "modifiers": []}]}],
    "observations": [{"name": "SR", "data": [3, 4]}], "measurements": []})


def _patchset(*entries, **extra):
    return json.dumps(dict(extra, patches=[{"metadata": {"name": n, "values": [1]}, "patch": p} for n, p in entries]))


def _add_sample(name):
    return [{"op": "add", "path": "/channels/0/samples/-",
             "value": {"name": name, "data": [0.5, 1.5], "modifiers": []}}]


def test_apply_patchset_chooses_entry():
    ps = _patchset(("b", _add_sample("first")), ("a", _add_sample("second")), ("b", _add_sample("third")))
    for name, sample in [(None, "first"), ("a", "second"), ("b", "first")]:
        out = json.loads(c.apply_patchset(WS, ps, patch_name=name))
        assert [s["name"] for s in out["channels"][0]["samples"]] == ["bkg", sample]
    with pytest.raises(ValueError) as e:
        c.apply_patchset(WS, ps, patch_name="x")
    assert str(e.value) == "apply_patchset failed: Validation error: Unknown PatchSet patch name 'x'. Available: a, b, b"


def test_apply_patchset_failures():
    for name in (None, "a"):
        with pytest.raises(ValueError) as e:
            c.apply_patchset(WS, json.dumps({"patches": []}), patch_name=name)
        assert str(e.value) == "apply_patchset failed: Validation error: PatchSet contains no patches"
    ps = _patchset(("sig", [{"op": "test", "path": "/channels/0/name", "value": "CR"}]))
    with pytest.raises(ValueError) as e:
        c.apply_patchset(WS, ps)
    assert str(e.value) == (
        "apply_patchset failed: Validation error: Failed to apply PatchSet patch 'sig': "
        "operation '/0' failed at path '/channels/0/name': value did not match")
    # Reading failures carry the reader's message alone.
    with pytest.raises(ValueError) as e:
        c.apply_patchset(WS, '{"metadata": {}, "version": "1"}')
    assert str(e.value) == "missing field `patches` at line 1 column 32"
    with pytest.raises(ValueError) as e:
        c.apply_patchset(WS + " x", _patchset(("p", [])))
    assert str(e.value).startswith("trailing characters at line ")
    with pytest.raises(ValueError) as e:  # RFC 6902 A.13: a repeated "op"
        c.apply_patchset(WS, '{"patches": [{"metadata": {"name": "p"}, "patch": '
                         '[{"op": "add", "path": "/baz", "value": "qux", "op": "remove"}]}]}')
    assert str(e.value).startswith("duplicate field `op` at line 1 column ")
    for args, kwargs, arg in [((1, "{}"), {}, "workspace_json"), (("{}", b"{}"), {}, "patchset_json"),
                              (("{}", "{}"), {"patch_name": 3}, "patch_name")]:
        with pytest.raises(TypeError, match=f"argument '{arg}'"):
            c.apply_patchset(*args, **kwargs)
    with pytest.raises(TypeError):
        c.apply_patchset(WS, _patchset(("p", [])), "p")  # patch_name is keyword-only


def test_apply_patchset_output_layout():
    out = c.apply_patchset(WS, _patchset(("noop", [])))
    # The same layout as Python's json with sorted keys, whatever the input's layout was.
    assert out == json.dumps(json.loads(WS), indent=2, sort_keys=True)
    assert list(json.loads(out)) == ["channels", "measurements", "observations", "version"]
    assert '"data": [\n            1,\n            2.0\n          ]' in out  # integers stay integers
    assert not out.endswith("\n")
    # Any JSON document is accepted.
    assert c.apply_patchset("7", _patchset(("p", [{"op": "replace", "path": "", "value": [1.5]}]))) == "[\n  1.5\n]"
    assert c.apply_patchset("[]", _patchset(("p", [{"op": "add", "path": "/-", "value": {}}]))) == "[\n  {}\n]"


def test_rfc6902_cases_match_reference_applier():
    # Expected results were produced by python3-jsonpatch (tests/data/make_rfc6902_cases.py).
    cases = json.loads(_read("rfc6902_cases.json"))
    assert len(cases) == 21
    for case in cases:
        ps = _patchset(("p", case["patch"]))
        if "expected" in case:
            assert json.loads(c.apply_patchset(json.dumps(case["doc"]), ps)) == case["expected"], case["name"]
        else:
            with pytest.raises(ValueError, match="Failed to apply PatchSet patch 'p': operation '/"):
                c.apply_patchset(json.dumps(case["doc"]), ps)


# ---- simple models --------------------------------------------------------------------

def test_simplemodel_uncorrelated():
    text = c.simplemodel_uncorrelated([5.0], [10.0], [3.0])
    ws = json.loads(text)
    assert ws == {
        "channels": [{"name": "singlechannel", "samples": [
            {"name": "signal", "data": [5.0], "modifiers": [{"type": "normfactor", "name": "mu", "data": None}]},
            {"name": "background", "data": [10.0],
             "modifiers": [{"type": "shapesys", "name": "uncorr_bkguncrt", "data": [3.0]}]}]}],
        "observations": [{"name": "singlechannel", "data": [15.0]}],
        "measurements": [{"name": "Measurement", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }
    assert list(ws) == ["channels", "observations", "measurements", "version"]
    assert list(ws["channels"][0]["samples"][0]["modifiers"][0]) == ["type", "name", "data"]
    assert text == c.simplemodel_uncorrelated((5,), np.array([10.0]), [3.0])
    assert text.startswith('{\n  "channels": [\n    {\n      "name": "singlechannel"')


def test_simplemodel_correlated():
    text = c.simplemodel_correlated([1.0, 2.0], [10.0, 20.0], [9.0, 25.0], [11.0, 15.0])
    assert text == c.simplemodel_correlated([1.0, 2.0], [10.0, 20.0], [9.0, 25.0], [11.0, 15.0])
    ws = json.loads(text)
    assert ws["channels"][0]["samples"][1]["modifiers"] == [
        {"type": "histosys", "name": "corr_bkguncrt", "data": {"hi_data": [9.0, 25.0], "lo_data": [11.0, 15.0]}}]
    assert ws["observations"][0]["data"] == [11.0, 22.0]


def test_simplemodel_input_checks():
    cases = [
        (c.simplemodel_correlated, ([], [], [], []), "signal must not be empty"),
        (c.simplemodel_correlated, ([1.0], [1.0], [1.0], []), "signal and bkg_down must have the same length"),
        (c.simplemodel_correlated, ([1.0], [1.0, 2.0], [1.0], []), "signal and bkg must have the same length"),
        (c.simplemodel_uncorrelated, ([1.0], [1.0], [1.0, 2.0]), "signal and bkg_uncertainty must have the same length"),
        (c.simplemodel_uncorrelated, ([1.0], [math.inf], [1.0]), "bkg must contain only finite values (inf at index 0)"),
        (c.simplemodel_correlated, ([1.0], [1.0], [math.nan], [1.0]),
         "bkg_up must contain only finite values (NaN at index 0)"),
    ]
    for fn, args, message in cases:
        with pytest.raises(ValueError) as e:
            fn(*args)
        assert str(e.value).startswith(message)
    # Negative and zero yields pass.
    assert json.loads(c.simplemodel_uncorrelated([-1.0], [0.0], [0.0]))["observations"][0]["data"] == [-1.0]
    for args, arg in [(("1", [1.0], [1.0]), "signal"), (([1.0], ["x"], [1.0]), "bkg"),
                      (([1.0], [1.0], None), "bkg_uncertainty")]:
        with pytest.raises(TypeError, match=f"^argument '{arg}': "):
            c.simplemodel_uncorrelated(*args)
    with pytest.raises(OverflowError, match="^argument 'bkg': "):
        c.simplemodel_uncorrelated([1.0], [10**400], [1.0])


# ---- XML export -----------------------------------------------------------------------

def test_workspace_to_xml_golden():
    files = c.workspace_to_xml(_read("xml_export", "workspace.json"))
    assert files == [("output/combination.xml", _read("xml_export", "combination.xml")),
                     ("output/SR.xml", _read("xml_export", "SR.xml"))]
    assert c.workspace_to_xml(_read("xml_export", "workspace.json"), "out")[1][0] == "out/SR.xml"


def test_workspace_to_xml_escapes_names():
    ws = json.loads(_read("xml_export", "workspace.json"))
    name = 'S<R"'
    ws["channels"][0]["name"] = name
    ws["observations"][1]["name"] = name
    ws["measurements"][0]["config"]["parameters"][1]["name"] = "a'&b"
    files = c.workspace_to_xml(json.dumps(ws))
    assert files[1][0] == "output/" + name + ".xml"
    comb = ET.fromstring(files[0][1])
    assert comb.find("Input").text == "output/" + name + ".xml"
    assert [p.get("Name") for p in comb.iter("ParamSetting")] == ["mu", "a'&b"]
    chan = ET.fromstring(files[1][1])
    assert chan.get("Name") == name
    assert chan.find("Data").get("InputFile") == "output/" + name + ".root"


def test_workspace_to_xml_failures():
    ws = json.loads(_read("xml_export", "workspace.json"))
    ws["channels"][0]["name"] = "../SR"
    with pytest.raises(ValueError) as e:
        c.workspace_to_xml(json.dumps(ws))
    assert str(e.value).startswith("Validation error: Channel name '../SR' cannot be used as an XML file name")
    with pytest.raises(ValueError) as e:
        c.workspace_to_xml('{"channels": []}')
    assert str(e.value) == "Invalid JSON: missing field `observations` at line 1 column 16"
    with pytest.raises(TypeError, match="argument 'workspace_json'"):
        c.workspace_to_xml(None)
    with pytest.raises(TypeError, match="argument 'output_prefix'"):
        c.workspace_to_xml("{}", 1)
