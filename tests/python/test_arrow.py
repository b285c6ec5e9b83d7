"""Columnar ingest (Arrow IPC streams and Parquet files) and the Arrow IPC export.

The input files in tests/data/arrow were written by independent writers (apache-arrow,
parquet-wasm, hyparquet-writer) with tests/fixtures/arrow/make_fixtures.mjs; the exports are
read back by apache-arrow under node when it is installed there."""

import json
import os
import pathlib
import shutil
import subprocess

import pytest

import talvoris._core as c

HERE = os.path.dirname(os.path.abspath(__file__))
ARROW_DIR = os.path.join(HERE, "..", "data", "arrow")
FIXTURES = os.path.join(HERE, "..", "fixtures", "arrow")
OBS = {"SR": [25.0, 13.0]}
NAMES = ["mu", "staterror_CR[0]", "staterror_CR[1]", "staterror_CR[2]", "staterror_SR[0]", "staterror_SR[1]"]
POINTS = [
    [1.0, 1.0, 1.0, 1.0, 1.0, 1.0],
    [1.5, 1.1, 0.9, 1.0, 1.2, 0.8],
    [0.3, 0.95, 1.05, 1.02, 0.9, 1.1],
]


def data(name):
    return os.path.join(ARROW_DIR, name)


def ipc(name):
    with open(data(name), "rb") as f:
        return f.read()


# The table T as a workspace: what the ingest must build from it.
def t_workspace(observed_sr=(25.0, 13.0)):
    return {
        "channels": [
            {"name": "CR", "samples": [
                {"name": "bkg", "data": [100.0, 80.0, 60.0],
                 "modifiers": [{"name": "staterror_CR", "type": "staterror", "data": [5.0, 4.0, 3.0]}]}]},
            {"name": "SR", "samples": [
                {"name": "signal", "data": [2.0, 4.0], "modifiers": [
                    {"name": "mu", "type": "normfactor", "data": None},
                    {"name": "staterror_SR", "type": "staterror", "data": [0.5, 0.5]}]},
                {"name": "bkg", "data": [20.0, 10.0], "modifiers": []}]},
        ],
        "observations": [{"name": "CR", "data": [100.0, 80.0, 60.0]}, {"name": "SR", "data": list(observed_sr)}],
        "measurements": [{"name": "NormalMeasurement", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    }


@pytest.fixture(scope="module")
def t_model():
    return c.from_arrow_ipc(ipc("t.arrows"), observations=OBS)


def test_ipc_table_builds_the_model(t_model):
    assert t_model.parameter_names() == NAMES
    assert t_model.observed_main_by_channel() == [
        {"channel_name": "CR", "y": [100.0, 80.0, 60.0]},
        {"channel_name": "SR", "y": [25.0, 13.0]},
    ]
    # pyhf 0.7 (current source, run on the equivalent JSON workspace): nll at the initial point.
    assert t_model.nll(t_model.suggested_init()) == pytest.approx(6.414572558592495, rel=1e-10)
    ref = c.from_pyhf(json.dumps(t_workspace()))
    assert t_model.suggested_bounds() == ref.suggested_bounds()
    for p in POINTS:
        assert t_model.nll(p) == pytest.approx(ref.nll(p), rel=1e-12)


@pytest.mark.parametrize("name", [
    "t_large_extras.arrows",  # LargeUtf8 channel, LargeList stat_error, Struct/Dictionary/Int64/Bool beside
    "t_two_batches.arrows",
])
def test_ipc_variants_give_the_same_model(t_model, name):
    m = c.from_arrow_ipc(ipc(name), observations=OBS)
    assert m.parameter_names() == NAMES
    for p in POINTS:
        assert m.nll(p) == pytest.approx(t_model.nll(p), rel=1e-12)


PARQUET_FILES = [
    "t_uncompressed.parquet", "t_snappy.parquet", "t_gzip.parquet", "t_zstd.parquet", "t_lz4raw.parquet",
    "t_lz4hadoop.parquet", "t_zstd_v2.parquet", "t_snappy_rowgroups.parquet", "t_plain.parquet",
    "t_large_extras.parquet", "t_hyparquet.parquet",
]


@pytest.mark.parametrize("name", PARQUET_FILES)
def test_parquet_files_give_the_ipc_model(t_model, name):
    m = c.from_parquet(data(name), observations=OBS)
    assert m.parameter_names() == NAMES
    assert m.suggested_bounds() == t_model.suggested_bounds()
    for p in POINTS:
        assert m.nll(p) == pytest.approx(t_model.nll(p), rel=1e-12)


def test_poi_and_observations():
    m = c.from_arrow_ipc(ipc("t.arrows"), poi="theta")
    # "signal" still gets the normalisation factor, now named after the POI.
    assert m.parameter_names()[0] == "theta"
    m = c.from_arrow_ipc(ipc("t.arrows"), observations={"SR": [7, 8], "absent": [1.0]})
    assert m.observed_main_by_channel() == [
        {"channel_name": "CR", "y": [100.0, 80.0, 60.0]},
        {"channel_name": "SR", "y": [7.0, 8.0]},
    ]
    # Without observations every channel observes the sum of its samples.
    m = c.from_arrow_ipc(ipc("t.arrows"))
    assert m.observed_main_by_channel()[1] == {"channel_name": "SR", "y": [22.0, 14.0]}


def test_modifiers_table():
    m = c.from_parquet_with_modifiers(data("t_snappy.parquet"), data("modifiers.parquet"), observations=OBS)
    # Table rows: SR/signal normfactor mu; SR/bkg normsys (hi [1.1, 1.2], lo [0.9]), a "NormSys"
    # and a "template_morphing" row (both skipped), a histosys; CR/bkg staterror. The yields
    # table's stat_error no longer applies.
    ws = t_workspace()
    ws["channels"][0]["samples"][0]["modifiers"] = [
        {"name": "staterror_CR", "type": "staterror", "data": [5.0, 4.0, 3.0]}]
    ws["channels"][1]["samples"][0]["modifiers"] = [{"name": "mu", "type": "normfactor", "data": None}]
    ws["channels"][1]["samples"][1]["modifiers"] = [
        {"name": "bkg_norm", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}},
        {"name": "bkg_shape", "type": "histosys", "data": {"hi_data": [22.0, 11.0], "lo_data": [18.0, 9.0]}},
    ]
    ref = c.from_pyhf(json.dumps(ws))
    assert m.parameter_names() == ref.parameter_names()
    for p in ([1.0, 1.0, 1.0, 1.0, 0.0, 0.0], [1.3, 1.1, 0.9, 1.0, 0.7, -1.4], [0.5, 1.0, 1.0, 1.0, -0.4, 0.3]):
        assert m.nll(p) == pytest.approx(ref.nll(p), rel=1e-12)
    # No modifier rows: the automatic modifiers.
    empty = c.from_parquet_with_modifiers(data("t_snappy.parquet"), data("modifiers_empty.parquet"), observations=OBS)
    assert empty.parameter_names() == NAMES
    assert empty.nll(POINTS[1]) == pytest.approx(ref_t_nll(POINTS[1]), rel=1e-12)


def ref_t_nll(p):
    return c.from_pyhf(json.dumps(t_workspace())).nll(p)


IPC_ERRORS = [
    (b"", "Arrow ingest failed: Arrow IPC deserialization failed: Ipc error: Expected schema message, found empty stream."),
    ("no_yields.arrows", "Arrow ingest failed: missing required column: yields"),
    ("int_channel.arrows", "Arrow ingest failed: column 'channel' has wrong type: expected Utf8, got Int64"),
    ("f32_yields.arrows",
     "Arrow ingest failed: column 'yields' has wrong type: expected List<Float64>, got List<Float32>"),
    ("bin_mismatch.arrows",
     "Arrow ingest failed: inconsistent bin count in channel 'SR': expected 4, got 3 (sample 'wjets')"),
    # The row index counts within the second batch.
    ("null_yields_batch2.arrows",
     "Arrow ingest failed: row 1: yields list is null or empty for channel=SR, sample=ttbar"),
    ("null_element.arrows", "Arrow ingest failed: row 0: yields list contains null values for channel=SR, sample=bkg"),
    ("compressed_zstd.arrows", "Arrow ingest failed: Arrow IPC deserialization failed: Ipc error: "
     "compressed record batch bodies are not supported (ZSTD)"),
]


@pytest.mark.parametrize("source, message", IPC_ERRORS)
def test_ipc_errors(source, message):
    raw = source if isinstance(source, bytes) else ipc(source)
    with pytest.raises(ValueError) as e:
        c.from_arrow_ipc(raw)
    assert str(e.value) == message


POI_REFUSED = "Model construction failed: Validation error: parameter of interest '{}' is not a modifier of any sample"


def test_ipc_stream_without_batches_has_no_sample_for_the_poi():
    with pytest.raises(ValueError) as e:
        c.from_arrow_ipc(ipc("schema_only.arrows"))
    assert str(e.value) == POI_REFUSED.format("mu")


def test_parquet_errors(tmp_path):
    with pytest.raises(ValueError, match=r"^Parquet ingest failed: IO error: "):
        c.from_parquet(str(tmp_path / "absent.parquet"))
    (tmp_path / "empty.parquet").write_bytes(b"")
    (tmp_path / "text.parquet").write_text("channel,sample\nSR,bkg\n")
    for name in ("empty.parquet", "text.parquet"):
        with pytest.raises(ValueError, match=r"^Parquet ingest failed: Parquet read/write error: "):
            c.from_parquet(str(tmp_path / name))
    with pytest.raises(ValueError) as e:
        c.from_parquet(data("no_yields.parquet"))
    assert str(e.value) == "Parquet ingest failed: Ingest error: missing required column: yields"
    with pytest.raises(ValueError) as e:
        c.from_parquet(data("t_brotli.parquet"))
    assert "BROTLI" in str(e.value)
    with pytest.raises(ValueError) as e:
        c.from_parquet(data("null_element.parquet"))
    assert str(e.value) == ("Parquet ingest failed: Ingest error: row 1: stat_error list contains null values "
                            "for channel=SR, sample=bkg")
    # 1030 rows read in batches of 1024: the last row is row 5 of the second batch.
    with pytest.raises(ValueError) as e:
        c.from_parquet(data("empty_yields_row1029.parquet"))
    assert str(e.value).endswith("row 5: yields list is null or empty for channel=SR, sample=s1029")
    # The yields file is read (and fails) before the modifiers file is opened.
    with pytest.raises(ValueError, match="Parquet read/write error"):
        c.from_parquet_with_modifiers(str(tmp_path / "text.parquet"), str(tmp_path / "absent.parquet"))
    with pytest.raises(ValueError, match="^Parquet ingest failed: IO error: "):
        c.from_parquet_with_modifiers(data("t_snappy.parquet"), str(tmp_path / "absent.parquet"))


def test_zero_row_parquet_file_has_no_sample_for_the_poi():
    with pytest.raises(ValueError) as e:
        c.from_parquet(data("empty_rows.parquet"))
    assert str(e.value) == POI_REFUSED.format("mu")


def test_argument_types():
    raw = ipc("t.arrows")
    for bad in (bytearray(raw), memoryview(raw), "text"):
        with pytest.raises(TypeError, match="ipc_bytes"):
            c.from_arrow_ipc(bad)
    with pytest.raises(TypeError, match="poi"):
        c.from_arrow_ipc(raw, poi=None)
    with pytest.raises(TypeError, match="observations"):
        c.from_arrow_ipc(raw, observations={"SR": "12"})
    with pytest.raises(TypeError, match="observations"):
        c.from_arrow_ipc(raw, observations=[("SR", [1.0, 2.0])])
    with pytest.raises(TypeError, match="path"):
        c.from_parquet(pathlib.Path(data("t_snappy.parquet")))
    with pytest.raises(TypeError, match="modifiers_path"):
        c.from_parquet_with_modifiers(data("t_snappy.parquet"), pathlib.Path(data("modifiers.parquet")))
    with pytest.raises(TypeError, match="model"):
        c.to_arrow_yields_ipc(object())


def test_export_errors(t_model):
    for f in (c.to_arrow_yields_ipc, c.to_arrow_params_ipc):
        with pytest.raises(ValueError) as e:
            f(t_model, [1.0])
        assert str(e.value) == ("Arrow export failed: Arrow error: Compute error: Validation error: "
                                "Parameter length mismatch: expected 6, got 1")
    # One value too many: the parameter table ignores it, the yields refuse it.
    assert isinstance(c.to_arrow_params_ipc(t_model, [1.0] * 7), bytes)
    with pytest.raises(ValueError, match="expected 6, got 7"):
        c.to_arrow_yields_ipc(t_model, [1.0] * 7)


def test_models_of_other_routes_export(two_bin_model):
    for stream in (c.to_arrow_yields_ipc(two_bin_model), c.to_arrow_params_ipc(two_bin_model)):
        assert stream[:4] == b"\xff\xff\xff\xff" and stream[-8:] == b"\xff\xff\xff\xff\x00\x00\x00\x00"


def test_export_is_read_back_by_our_reader(t_model):
    # Our own stream reads back as a yields table of "total" samples: the export keeps no
    # modifier, so the default POI scales nothing and the table is refused; naming the POI after
    # the sample gives it the automatic normalisation factor.
    stream = c.to_arrow_yields_ipc(t_model)
    with pytest.raises(ValueError) as e:
        c.from_arrow_ipc(stream)
    assert str(e.value) == POI_REFUSED.format("mu")
    m = c.from_arrow_ipc(stream, poi="total")
    assert [s["channel_name"] for s in m.expected_main_by_channel_sample(m.suggested_init())] == ["CR", "SR"]
    assert m.expected_data([2.0]) == [2 * y for y in t_model.expected_data(t_model.suggested_init(),
                                                                           include_auxdata=False)]


def test_modifiers_table_without_a_normfactor_for_the_poi():
    # The table's only normalisation factor is "mu"; a POI of another name scales nothing.
    with pytest.raises(ValueError) as e:
        c.from_parquet_with_modifiers(data("t_snappy.parquet"), data("modifiers.parquet"), poi="theta",
                                      observations=OBS)
    assert str(e.value) == POI_REFUSED.format("theta")


NODE = shutil.which("node")
HAVE_ARROW_JS = os.path.isdir(os.path.join(FIXTURES, "node_modules", "apache-arrow"))


def read_with_arrow_js(tmp_path, streams):
    if NODE is None or not HAVE_ARROW_JS:
        pytest.skip("node or the npm package apache-arrow is absent (npm install in tests/fixtures/arrow)")
    paths = []
    for k, s in enumerate(streams):
        p = tmp_path / f"s{k}.arrows"
        p.write_bytes(s)
        paths.append(str(p))
    out = subprocess.run([NODE, os.path.join(FIXTURES, "read_ipc.mjs"), *paths], capture_output=True, text=True,
                         check=True, timeout=120)
    return json.loads(out.stdout)


def test_exports_read_by_apache_arrow(tmp_path, t_model):
    params = [1.3, 1.05, 0.95, 1.0, 1.1, 0.9]
    y_init, y_at, p_init, p_at = read_with_arrow_js(tmp_path, [
        c.to_arrow_yields_ipc(t_model), c.to_arrow_yields_ipc(t_model, params),
        c.to_arrow_params_ipc(t_model), c.to_arrow_params_ipc(t_model, params)])
    for doc in (y_init, y_at, p_init, p_at):
        assert doc["batches"] == 1
        assert doc["messages"] == [{"header": "Schema", "version": 4}, {"header": "RecordBatch", "version": 4}]
        assert doc["schemaMetadata"] == {}
        assert all(f["metadata"] == {} and not f["nullable"] for f in doc["fields"])
    assert [(f["name"], f["type"]) for f in y_init["fields"]] == [
        ("channel", "Utf8"), ("sample", "Utf8"), ("yields", "List<Float64>")]
    item = y_init["fields"][2]["children"]
    assert [(f["name"], f["type"], f["nullable"]) for f in item] == [("item", "Float64", True)]
    for doc, x in ((y_init, t_model.suggested_init()), (y_at, params)):
        expected = t_model.expected_main_by_channel_sample(x)
        assert doc["columns"]["channel"] == [e["channel_name"] for e in expected]
        assert doc["columns"]["sample"] == ["total"] * len(expected)
        assert doc["columns"]["yields"] == [e["total"] for e in expected]
    assert [(f["name"], f["type"]) for f in p_init["fields"]] == [
        ("name", "Utf8"), ("index", "Uint32"), ("value", "Float64"), ("bound_lo", "Float64"),
        ("bound_hi", "Float64"), ("init", "Float64")]
    cols = p_init["columns"]
    assert cols["name"] == t_model.parameter_names()
    assert cols["index"] == list(range(6))
    assert cols["value"] == cols["init"] == t_model.suggested_init()
    assert [list(b) for b in zip(cols["bound_lo"], cols["bound_hi"])] == [list(b) for b in t_model.suggested_bounds()]
    assert p_at["columns"]["value"] == params


def damaged_copies(raw):
    """Truncations at every length up to 512 bytes (then every 7th), and single-byte flips."""
    cuts = list(range(min(len(raw), 512))) + list(range(512, len(raw), 7))
    for n in cuts:
        yield raw[:n]
    for i in range(0, len(raw)):
        for x in (0xFF, 0x80, 0x01):
            b = bytearray(raw)
            b[i] ^= x
            yield bytes(b)


def test_damaged_ipc_streams_raise_value_error():
    for name in ("t.arrows", "t_large_extras.arrows", "t_two_batches.arrows"):
        for bad in damaged_copies(ipc(name)):
            try:
                c.from_arrow_ipc(bad)
            except ValueError:
                pass


@pytest.mark.parametrize("name", ["t_snappy.parquet", "t_zstd_v2.parquet", "t_gzip.parquet", "t_lz4raw.parquet",
                                  "t_hyparquet.parquet", "t_snappy_rowgroups.parquet"])
def test_damaged_parquet_files_raise_value_error(tmp_path, name):
    raw = open(data(name), "rb").read()
    path = tmp_path / "x.parquet"
    for bad in damaged_copies(raw):
        path.write_bytes(bad)
        try:
            c.from_parquet(str(path))
        except ValueError:
            pass
