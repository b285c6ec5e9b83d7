"""HistFactory XML exports: from_histfactory, HistFactoryModel.from_xml and the per-channel bin edges."""

import pathlib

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
