"""ROOT histograms from Python: the dictionary layout, path rules, argument checks and errors.

Reference values were computed with uproot3 (a pure-Python reader) and numpy."""

import os
import threading

import pytest

import talvoris._core as c

ROOT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "root")
HEPDATA = os.path.join(ROOT_DIR, "uproot-hepdata-example.root")
HISTS = os.path.join(ROOT_DIR, "uproot-histograms.root")
FIXTURES = os.path.join(ROOT_DIR, "fixtures", "histograms.root")
KEYS = ["name", "title", "bin_edges", "bin_content", "sumw2", "underflow", "overflow", "underflow_sumw2",
        "overflow_sumw2"]


def test_hepdata_hpx():
    h = c.read_root_histogram(HEPDATA, "hpx")
    assert list(h) == KEYS
    assert h["name"] == "hpx"
    assert h["title"] == "This is the px distribution"
    assert len(h["bin_content"]) == 100
    assert sum(h["bin_content"]) == 74994.0
    assert len(h["bin_edges"]) == 101
    assert h["bin_edges"][0] == -4.0 and h["bin_edges"][-1] == 4.0
    assert (h["underflow"], h["overflow"]) == (2.0, 4.0)
    assert h["sumw2"] is None and h["underflow_sumw2"] is None and h["overflow_sumw2"] is None


def test_histograms_one_paths_and_bytes():
    h = c.read_root_histogram(HISTS, "one")
    assert h["title"] == "numero uno"
    assert h["bin_content"][:5] == [68.0, 285.0, 755.0, 1580.0, 2296.0]
    assert sum(h["bin_content"]) == 10000.0
    # Edges are fXmin + i * w, not rounded to fXmax's grid.
    w = (3.0 - -3.0) / 10
    assert h["bin_edges"] == [-3.0 + i * w for i in range(11)]
    assert h["bin_edges"][3] == -1.2000000000000002
    assert c.read_root_histogram(HISTS, "/one/") == h
    assert c.read_root_histogram(HISTS, "//one") == h
    with open(HISTS, "rb") as f:
        data = f.read()
    assert c._read_root_histogram_bytes(data, "one") == h
    assert c._read_root_histogram_bytes(bytearray(data), "one", filename_hint="x.root") == h
    assert c._read_root_histogram_bytes(list(data[:]), "one") == h
    # A negative version word (0xfff1b180, written by some exporters) is the small layout.
    assert c._read_root_histogram_bytes(data[:4] + bytes.fromhex("fff1b180") + data[8:], "one") == h
    with pytest.raises(ValueError) as e:
        c.read_root_histogram(HISTS, "///")
    assert str(e.value) == "ROOT histogram read failed: key not found: ///"


@pytest.mark.parametrize("path, message", [
    ("hpxpy", "unsupported class: TH2F"),
    ("nope", "key not found: nope"),
    ("ntuple/x", "deserialization error: 'ntuple' is not a directory (class: TNtuple)"),
])
def test_errors(path, message):
    with pytest.raises(ValueError) as e:
        c.read_root_histogram(HEPDATA, path)
    assert str(e.value) == "ROOT histogram read failed: " + message


def test_argument_errors():
    with pytest.raises(ValueError) as e:
        c._read_root_histogram_bytes(b"", "h")
    assert str(e.value) == "ROOT histogram read failed: not a ROOT file (bad magic)"
    with pytest.raises(TypeError):
        c._read_root_histogram_bytes("root", "h")
    with pytest.raises(OverflowError):
        c._read_root_histogram_bytes([256], "h")
    with pytest.raises(TypeError):
        c._read_root_histogram_bytes([1.0], "h")
    with pytest.raises(TypeError):
        c._read_root_histogram_bytes(b"root", "h", filename_hint=3)
    with pytest.raises(TypeError):
        c.read_root_histogram(HISTS.encode(), "one")
    with pytest.raises(ValueError) as e:
        c.read_root_histogram(os.path.join(ROOT_DIR, "missing.root"), "one")
    assert str(e.value).startswith("ROOT histogram read failed: I/O error: ")


def test_sumw2_shapes():
    full = c.read_root_histogram(FIXTURES, "h1d")
    assert len(full["sumw2"]) == 10
    assert (full["underflow_sumw2"], full["overflow_sumw2"]) == (1.0, 14.0)
    other = c.read_root_histogram(FIXTURES, "xbins")
    assert other["sumw2"] == [1.0, 2.0, 3.0]
    assert other["underflow_sumw2"] is None and other["overflow_sumw2"] is None
    assert other["bin_edges"] == [0.0, 1.0, 3.0, 6.0, 10.0]


def test_concurrent_reads_release_the_lock():
    results = []

    def read():
        results.append(c.read_root_histogram(HEPDATA, "hpx"))

    threads = [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4 and all(r == results[0] for r in results)
