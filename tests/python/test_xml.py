"""HistFactory XML exports: from_histfactory, HistFactoryModel.from_xml and the per-channel bin edges."""

import pathlib
import sys

import pytest

import talvoris._core as c

XML_DIR = pathlib.Path(__file__).resolve().parent.parent / "data" / "xml"


def _write(dir_, name, text):
    p = dir_ / name
    p.write_text(text, encoding="utf-8")
    return str(p)


@pytest.mark.parametrize("entry, prefix", [
    (c.from_histfactory, "Failed to parse HistFactory XML: "),
    (c.HistFactoryModel.from_xml, "Failed to parse HistFactory XML: "),
    (c.histfactory_bin_edges_by_channel, "Failed to extract bin edges: "),
])
def test_document_errors(tmp_path, entry, prefix):
    missing = str(tmp_path / "combination.xml")
    with pytest.raises(ValueError) as e:
        entry(missing)
    assert str(e.value).startswith(prefix + "XML error: reading " + missing + ": ")
    no_input = _write(tmp_path, "comb.xml", "<Combination><Input/><Measurement/></Combination>")
    with pytest.raises(ValueError) as e:
        entry(xml_path=no_input)
    assert str(e.value) == prefix + "XML error: combination.xml has no <Input> elements"


@pytest.mark.parametrize("entry", [c.from_histfactory, c.HistFactoryModel.from_xml,
                                   c.histfactory_bin_edges_by_channel])
@pytest.mark.parametrize("bad", [b"combination.xml", pathlib.Path("combination.xml"), None])
def test_path_must_be_a_str(entry, bad):
    with pytest.raises(TypeError, match="xml_path"):
        entry(bad)


ROOT_FILE = XML_DIR.parent / "root" / "uproot-histograms.root"
FIXTURE = str(XML_DIR / "combination.xml")


def test_fixture_model():
    m = c.from_histfactory(FIXTURE)
    assert m.parameter_names() == ["mu"] + [f"staterror_SR[{i}]" for i in range(10)] + ["bnorm"]
    # Reference: the workspace built from these histograms evaluated by pyhf (normsys code4,
    # histosys code4p); the same sum written out with numpy/scipy gives 19.30163762959701.
    assert m.nll(m.suggested_init()) == pytest.approx(19.3016376295961, rel=1e-10)
    assert c.fit(m).parameters[0] == pytest.approx(0.99950039, abs=1e-4)
    x = c.HistFactoryModel.from_xml(FIXTURE)
    assert x.parameter_names() == m.parameter_names()
    assert x.suggested_init() == m.suggested_init()
    assert x.suggested_bounds() == m.suggested_bounds()


def test_threshold_fixes_well_measured_bins():
    m = c.from_histfactory(str(XML_DIR / "combination_threshold.xml"))
    bounds = dict(zip(m.parameter_names(), m.suggested_bounds()))
    # Relative uncertainty 1/sqrt(n) of bins 2-7 is below 0.05: their gammas are held at 1.
    fixed = [i for i in range(10) if bounds[f"staterror_SR[{i}]"] == (1.0, 1.0)]
    assert fixed == [2, 3, 4, 5, 6, 7]


def test_bin_edges():
    assert c.histfactory_bin_edges_by_channel(xml_path=FIXTURE) == {"SR": [
        -3.0, -2.4, -1.8, -1.2000000000000002, -0.6000000000000001, 0.0, 0.5999999999999996, 1.2000000000000002,
        1.7999999999999998, 2.3999999999999995, 3.0]}


def _channel(dir_, name, root, samples, data="one"):
    return _write(dir_, f"{name}.xml", f'<Channel Name="{name}" InputFile="{root}"><Data HistoName="{data}"/>'
                  f"{samples}</Channel>")


def _combination(dir_, inputs):
    text = "".join(f"<Input>{i}</Input>" for i in inputs)
    return _write(dir_, "combination.xml", f"<Combination>{text}<Measurement><POI>mu</POI></Measurement></Combination>")


def test_poi_must_be_a_modifier_of_some_sample(tmp_path):
    _channel(tmp_path, "SR", ROOT_FILE, '<Sample Name="s" HistoName="one"><NormFactor Name="mu" High="10"/></Sample>')
    for poi, refused in ((" mu two ", "mu two"), (" mu ", None)):
        path = _write(tmp_path, "combination.xml",
                      f"<Combination><Input>SR.xml</Input><Measurement><POI>{poi}</POI></Measurement></Combination>")
        for entry in (c.from_histfactory, c.HistFactoryModel.from_xml):
            if refused is None:
                assert entry(path).parameter_names() == ["mu"]
                continue
            with pytest.raises(ValueError) as e:
                entry(path)
            assert str(e.value) == (f"Failed to create model: Validation error: parameter of interest '{refused}' "
                                    "is not a modifier of any sample")


def test_build_errors(tmp_path):
    _channel(tmp_path, "A", ROOT_FILE, '<Sample Name="s" HistoName="one"><NormFactor Name="mu" High="10"/></Sample>')
    _channel(tmp_path, "B", ROOT_FILE, '<Sample Name="s" HistoName="one"><NormFactor Name="mu" High="20"/></Sample>')
    with pytest.raises(ValueError) as e:
        c.from_histfactory(_combination(tmp_path, ["A.xml", "B.xml"]))
    assert str(e.value) == (
        "Failed to parse HistFactory XML: Validation error: NormFactor 'mu' has inconsistent settings across "
        "channels/samples (existing val/lo/hi = 1/0/10; new = 1/0/20)")

    sys.path.insert(0, str(XML_DIR.parent.parent / "fixtures"))
    from make_root import RootFileWriter, th1

    w = RootFileWriter()
    w.add_key("TH1D", "d4", "", th1("d4", "", [0.0, 5.0, 5.0, 5.0, 5.0, 0.0]))
    w.add_key("TH1D", "h", "", th1("h", "", [0.0, 0.1, 0.1, 0.1, 0.0]))
    w.close(str(tmp_path / "h.root"))
    _channel(tmp_path, "SR", "h.root", '<Sample Name="s" HistoName="d4"><ShapeSys Name="x" HistoName="h"/></Sample>',
             data="d4")
    with pytest.raises(ValueError) as e:
        c.HistFactoryModel.from_xml(_combination(tmp_path, ["SR.xml"]))
    assert str(e.value) == ("Failed to parse HistFactory XML: XML error: ShapeSys histogram 'h' bin count mismatch: "
                            "got=3 expected=4 (channel=SR)")
    # The bin edges need only the data histograms.
    assert c.histfactory_bin_edges_by_channel(str(tmp_path / "combination.xml")) == {"SR": [0.0, 0.25, 0.5, 0.75, 1.0]}
    with pytest.raises(ValueError, match=r"^Failed to extract bin edges: ROOT file error: opening .*none\.root: "):
        _channel(tmp_path, "SR", "none.root", "")
        c.histfactory_bin_edges_by_channel(str(tmp_path / "combination.xml"))
