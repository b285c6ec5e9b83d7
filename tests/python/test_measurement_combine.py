"""Measurement-combination inputs from tables and manifests."""

import json

import pytest

import talvoris._core as c

MEAS = "name,value\nm2,10.4\nm1,10.1\n"
STAT = "measurement\tm1\tm2\nm1\t0.25\t0.05\nm2\t0.05\t0.36\n"
SYST = "systematic,measurement,magnitude,error_on_error\nscale,m1,0.3,0.5\nscale,m2,0.2,\n"
CORR = "systematic,row_measurement,col_measurement,corr\nscale,m1,m2,0.8\n"

# The worked example, written out by hand; the standard library's indented JSON has the same
# layout as the builder's text (two spaces, one element per line, no final newline).
EXAMPLE = {
    "schema_version": "talvoris_measurement_combination_v0",
    "poi": "mu",
    "measurements": [{"name": "m2", "value": 10.4}, {"name": "m1", "value": 10.1}],
    "stat_covariance": [[0.36, 0.05], [0.05, 0.25]],
    "systematics": [{
        "name": "scale",
        "magnitudes": [0.2, 0.3],
        "corr": [[1.0, 0.8], [0.8, 1.0]],
        "error_on_error": 0.5,
        "aux_mean": 0.0,
    }],
}


def build(meas=MEAS, stat=STAT, **kw):
    return c.measurement_combine_build_spec_json(meas, stat, **kw)


def test_worked_example_text():
    text = build(systematics_table=SYST, correlations_table=CORR)
    assert text == json.dumps(EXAMPLE, indent=2)
    assert text.startswith('{\n  "schema_version": "talvoris_measurement_combination_v0",\n  "poi": "mu",\n'
                           '  "measurements": [')
    identity = json.loads(build(systematics_table=SYST, poi=" mu "))
    assert identity["systematics"][0]["corr"] == [[1.0, 0.0], [0.0, 1.0]]
    assert json.loads(build())["systematics"] == []


@pytest.mark.parametrize("args, kw, message", [
    (("Name,Value\nm1,1\n", STAT), {},
     "invalid measurements table: CSV deserialize error: record 1 (line: 2, byte: 11): missing field `name`"),
    (("name,value\nm1\n", STAT), {},
     "invalid measurements table: CSV error: record 1 (line: 2, byte: 11): found record with 1 fields, "
     "but the previous record has 2 fields"),
    ((MEAS, "m,m1,m2\nm1,,0.05\nm2,0.05,0.36\n"), {},
     "stat_covariance contains a non-numeric entry: cannot parse float from empty string"),
    ((MEAS, STAT), {"correlations_table": CORR}, "correlations table requires a systematics table"),
    ((MEAS, STAT), {"systematics_table": SYST, "correlations_table": CORR + "scale,m2,m1,0.7\n"},
     "correlations table contains asymmetric entries for systematic 'scale' pair ('m2', 'm1')"),
    ((MEAS, "m,m1,m2\nm1,0.25,0.06\nm2,0.05,0.36\n"), {}, "stat_covariance must be symmetric"),
    (("name,value\nm2,10.4\nm1,nan\n", STAT), {"systematics_table": SYST, "correlations_table": CORR},
     "measurements[1].value must be finite"),
    ((MEAS, STAT), {"systematics_table": SYST.replace("0.5", "NaN")},
     "systematics[0].error_on_error must be finite"),
    ((MEAS, STAT), {"poi": "  "}, "poi must be non-empty"),
])
def test_table_faults(args, kw, message):
    with pytest.raises(ValueError) as e:
        c.measurement_combine_build_spec_json(*args, **kw)
    assert str(e.value) == "Validation error: " + message


def test_argument_types():
    with pytest.raises(TypeError, match="poi"):
        build(poi=None)
    with pytest.raises(TypeError, match="measurements_table"):
        c.measurement_combine_build_spec_json(b"name,value\n", STAT)
    with pytest.raises(TypeError, match="systematics_table"):
        build(systematics_table=1)
    with pytest.raises(TypeError):
        c.measurement_combine_build_spec_json(MEAS, STAT, "mu")  # poi is keyword-only


@pytest.fixture
def tables(tmp_path):
    d = tmp_path / "tables"
    d.mkdir()
    for name, text in [("meas.csv", MEAS), ("stat.tsv", STAT), ("syst.csv", SYST), ("corr.csv", CORR)]:
        (d / name).write_text(text)
    return tmp_path


SCHEMA = "talvoris_measurement_combination_manifest_v0"


def test_yaml_manifest_matches_direct_builder(tables):
    path = tables / "combo.yaml"
    path.write_text(f"schema_version: '  {SCHEMA} '\n"
                    "measurements_table: '  tables/meas.csv '\n"
                    "stat_covariance_table: tables/stat.tsv\n"
                    "systematics_table: '\ttables/syst.csv'\n"
                    f"correlations_table: {tables}/tables/corr.csv\n"
                    "comment: ignored\n")
    text = c.measurement_combine_build_spec_from_manifest_json(str(path))
    assert text == build(systematics_table=SYST, correlations_table=CORR)
    # JSON in a .json file, poi given and optional tables null.
    jpath = tables / "combo.json"
    jpath.write_text(json.dumps({"schema_version": SCHEMA, "poi": "xs", "measurements_table": "tables/meas.csv",
                                 "stat_covariance_table": "tables/stat.tsv", "systematics_table": None}))
    assert c.measurement_combine_build_spec_from_manifest_json(str(jpath)) == build(poi="xs")


def test_manifest_faults(tables):
    def fails(name, text):
        p = tables / name
        p.write_text(text)
        with pytest.raises(ValueError) as e:
            c.measurement_combine_build_spec_from_manifest_json(str(p))
        return str(e.value)

    yaml_text = f"schema_version: {SCHEMA}\nmeasurements_table: tables/meas.csv\nstat_covariance_table: tables/stat.tsv\n"
    assert fails("m.JSON", yaml_text).startswith(
        f"Validation error: invalid measurement-combination manifest JSON '{tables}/m.JSON': ")
    msg = fails("two.yaml", yaml_text + "---\n" + yaml_text)
    assert msg.startswith(f"Validation error: invalid measurement-combination manifest '{tables}/two.yaml': yaml=")
    assert "; json=" in msg
    assert fails("e.yaml", yaml_text + 'systematics_table: ""\n') == (
        "Validation error: systematics_table must be non-empty when provided")
    # The correlations file is read last: broken systematics text does not matter before that.
    (tables / "tables" / "bad.csv").write_text("not,a\nvalid")
    assert fails("c.yaml", yaml_text + "systematics_table: tables/bad.csv\ncorrelations_table: tables/none.csv\n") == (
        f"Validation error: failed to read manifest correlations table '{tables}/tables/none.csv': "
        "No such file or directory (os error 2)")
    assert fails("d.yaml", yaml_text.replace("tables/meas.csv", "tables") + "correlations_table: x.csv\n") == (
        f"Validation error: failed to read manifest measurements table '{tables}/tables': "
        "Is a directory (os error 21)")
    (tables / "tables" / "latin1.csv").write_bytes(b"name,value\n\xe9,1\n")
    assert fails("u.yaml", yaml_text.replace("tables/meas.csv", "tables/latin1.csv")).endswith(
        "stream did not contain valid UTF-8")
    with pytest.raises(ValueError, match="failed to read measurement-combination manifest"):
        c.measurement_combine_build_spec_from_manifest_json(str(tables / "missing.yaml"))
    with pytest.raises(TypeError, match="manifest_path"):
        c.measurement_combine_build_spec_from_manifest_json(tables)
