"""NONMEM-format CSV and SAS transport files from Python: read_nonmem, read_xpt, write_xpt and
xpt_to_nonmem. References come from R (tests/data/pmx/make_fixtures.R) and pandas."""

import ctypes
import gc
import json
import math
import os

import pytest

import talvoris._core as c

PMX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "pmx")


def fixture(name):
    return os.path.join(PMX, name)


def load_json(name):
    with open(fixture(name), encoding="utf-8") as f:
        return json.load(f)


# ---- read_nonmem ------------------------------------------------------------------------


def test_read_nonmem_phenobarb_matches_r():
    # nlme::Phenobarb written by R as ID,TIME,AMT,DV,WT with "." for NA, in file order.
    with open(fixture("phenobarb.csv"), encoding="utf-8") as f:
        out = c.read_nonmem(f.read())
    expected = load_json("phenobarb_expected.json")
    assert list(out) == ["n_subjects", "subject_ids", "times", "dv", "subject_idx"]
    assert out["n_subjects"] == 59
    assert out["subject_ids"] == [str(i) for i in range(1, 60)] == expected["subject_ids"]
    assert len(out["dv"]) == 155
    assert out["dv"][:4] == [17.3, 31.0, 9.7, 24.6]
    assert out["subject_idx"][:4] == [0, 0, 1, 1]
    assert out["dv"] == expected["dv"]
    assert out["times"] == expected["times"]
    assert out["subject_idx"] == expected["subject_idx"]


@pytest.mark.parametrize("text,message", [
    ("", "Validation error: empty CSV"),
    ("ID,DV\n1,2\n", "Validation error: missing TIME column"),
    ("ID,TIME,DV\n1,0,1\n1,abc,2\n", "Validation error: line 3: cannot parse TIME 'abc' as f64"),
    ("ID,TIME,DV,CMT\n1,0,1,256\n", "Validation error: line 2: cannot parse CMT '256' as u8"),
])
def test_read_nonmem_messages(text, message):
    with pytest.raises(ValueError) as e:
        c.read_nonmem(text)
    assert str(e.value) == message


def test_read_nonmem_argument_type():
    with pytest.raises(TypeError, match="csv_text"):
        c.read_nonmem(b"ID,TIME,DV\n")


# ---- transport files ----------------------------------------------------------------------

PK = {
    "name": "PK",
    "label": "Concentrations",
    "variables": [
        {"name": "USUBJID", "label": "Subject", "var_type": "character", "length": 8, "format": "$CHAR8."},
        {"name": "TIME", "label": "Time (h)", "var_type": "numeric", "length": 8, "format": "BEST12."},
        {"name": "AVAL", "label": "Value", "var_type": "numeric", "length": 8},
        {"name": "SHORT", "label": "Four-byte number", "var_type": "numeric", "length": 4},
    ],
    "data": [
        ["S-001", 0.0, 1.0, 1.5],
        ["", 2.0, 100.0, 0.0],
        [None, None, None, 3.0],
        ["S-001", 1.0, -118.625, -2.0],
        ["S-002", 0.5, 0.1, None],
    ],
}
ZEROS = {"name": "ZEROS", "label": "", "variables": [{"name": "A", "label": "", "var_type": "numeric", "length": 8}],
         "data": [[1.0], [0.0], [0.0]]}


def normalized(ds):
    """A dataset dict as read_xpt returns it: every variable key present, text cells cut to their
    length and trimmed, missing text read as empty text."""
    out = {"name": ds["name"], "label": ds["label"], "variables": [], "data": []}
    for v in ds["variables"]:
        out["variables"].append({"name": v["name"], "label": v.get("label", ""), "var_type": v["var_type"],
                                 "length": v["length"], "format": v.get("format", "")})

    def cell(x, v):
        if v["var_type"] != "character":
            return x
        return "" if x is None else x[:v["length"]].rstrip()

    out["data"] = [[cell(x, v) for x, v in zip(row, ds["variables"])] for row in ds["data"]]
    return out


def test_committed_files_are_what_write_xpt_writes(tmp_path):
    # make_ours.py wrote ours.xpt and ours_zeros.xpt, and R recorded haven's reading of them
    # (ours_haven.json): equal bytes mean haven reads today's writer output the same way.
    for name, ds in (("ours.xpt", PK), ("ours_zeros.xpt", ZEROS)):
        p = tmp_path / name
        c.write_xpt(str(p), [ds])
        with open(fixture(name), "rb") as f:
            assert p.read_bytes() == f.read()


@pytest.mark.parametrize("name,ds", [("ours_haven.json", PK), ("ours_zeros_haven.json", ZEROS)])
def test_haven_reads_what_was_written(name, ds):
    seen = load_json(name)
    assert seen["label"] == ds["label"]
    assert seen["n_rows"] == len(ds["data"])
    for j, (v, hv) in enumerate(zip(ds["variables"], seen["variables"])):
        assert (hv["name"], hv["label"], hv["format"]) == (v["name"], v.get("label", ""), v.get("format", ""))
        column = [row[j] for row in ds["data"]]
        if v["var_type"] == "character":
            assert hv["values"] == ["" if x is None else x for x in column]
        else:
            assert hv["values"] == column


def test_pandas_reads_what_was_written(tmp_path):
    pd = pytest.importorskip("pandas")
    from pandas.io.sas.sas_xport import XportReader

    p = tmp_path / "pk.xpt"
    c.write_xpt(str(p), [PK])
    df = pd.read_sas(str(p), format="xport")
    assert list(df.columns) == ["USUBJID", "TIME", "AVAL", "SHORT"]
    assert [x.decode() for x in df["USUBJID"]] == ["S-001", "", "", "S-001", "S-002"]
    for j, col in ((1, "TIME"), (2, "AVAL"), (3, "SHORT")):
        for got, want in zip(df[col], (row[j] for row in PK["data"])):
            if want is None:
                assert math.isnan(got)
            else:
                # pandas reads IBM zero as 16^-65 (5.397605e-79).
                assert got == pytest.approx(want, abs=1e-78)
    reader = XportReader(str(p))
    fields = [(f["name"].decode(), f["label"].decode(), f["nform"].decode(), f["field_length"]) for f in reader.fields]
    reader.close()
    assert fields == [(v["name"], v.get("label", ""), v.get("format", ""), v["length"]) for v in PK["variables"]]


@pytest.mark.parametrize("name", ["haven_zeros", "haven_mixed"])
def test_read_xpt_of_haven_files_equals_havens_reading(name):
    # haven::write_xpt(version = 5); haven::read_xpt of the same file is in the .json.
    [ds] = c.read_xpt(fixture(name + ".xpt"))
    seen = load_json(name + ".json")
    assert ds["label"] == seen["label"]
    assert len(ds["data"]) == seen["n_rows"]  # three rows of zeros stay three rows
    for j, hv in enumerate(seen["variables"]):
        v = ds["variables"][j]
        assert (v["name"], v["label"], v["format"]) == (hv["name"], hv["label"], hv["format"])
        assert [row[j] for row in ds["data"]] == hv["values"]


def test_round_trip_and_layout(tmp_path):
    p = tmp_path / "two.xpt"
    pk = dict(PK, data=PK["data"] + [["HEADER R", 7.0, 0.0, 0.0]])
    ds = [pk, ZEROS, {"name": "VERYLONGNAME", "label": "x" * 50,
                      "variables": [{"name": "C", "var_type": "character", "length": 3}], "data": [["abcdef"], ["a"]]}]
    c.write_xpt(str(p), ds)
    back = c.read_xpt(str(p))
    assert back[:2] == [normalized(pk), normalized(ZEROS)]
    assert back[2]["name"] == "VERYLONG" and back[2]["label"] == "x" * 40
    assert back[2]["data"] == [["abc"], ["a"]]
    raw = (tmp_path / "two.xpt").read_bytes()
    assert raw[320:400] == b"HEADER RECORD*******DSCRPTR HEADER RECORD!!!!!!!" + b"0" * 30 + b"  "
    # IBM bytes of the AVAL column, rows 0, 3, 4 and 1 (1.0, -118.625, 0.1, 100.0).
    obs = raw.index(b"HEADER RECORD*******OBS") + 80
    aval = [raw[obs + 28 * r + 16: obs + 28 * r + 24].hex().upper() for r in (0, 3, 4, 1)]
    assert aval == ["4110000000000000", "C276A00000000000", "401999999999999A", "4264000000000000"]


def test_write_xpt_empty_list_and_io_errors(tmp_path):
    p = tmp_path / "empty.xpt"
    c.write_xpt(str(p), [])
    assert p.stat().st_size == 240
    assert c.read_xpt(str(p)) == []
    missing = str(tmp_path / "none" / "x.xpt")
    with pytest.raises(ValueError, match=r"^I/O error: .*none/x\.xpt: No such file or directory"):
        c.read_xpt(missing)
    with pytest.raises(ValueError, match=r"^I/O error: "):
        c.write_xpt(missing, [])
    bad = tmp_path / "bad.xpt"
    bad.write_bytes(b"x" * 240)
    with pytest.raises(ValueError, match=r"^Validation error: not a valid SAS Transport file"):
        c.read_xpt(str(bad))


def var(**kw):
    return dict({"name": "A", "var_type": "numeric", "length": 8}, **kw)


@pytest.mark.parametrize("ds,exc,message", [
    ({"label": "", "variables": [], "data": []}, ValueError, "missing 'name' key"),
    ({"name": "D", "variables": [], "data": []}, ValueError, "missing 'label' key"),
    ({"name": "D", "label": ""}, ValueError, "missing 'variables' key"),
    ({"name": "D", "label": "", "variables": (), "data": []}, ValueError, "'variables' must be a list"),
    ({"name": "D", "label": "", "variables": [1]}, ValueError, "each variable must be a dict"),
    ({"name": "D", "label": "", "variables": [{"var_type": "numeric"}]}, ValueError, "variable missing 'name'"),
    ({"name": "D", "label": "", "variables": [var(var_type="Numeric")]}, ValueError, "unknown var_type: Numeric"),
    ({"name": "D", "label": "", "variables": [{"name": "A", "var_type": "numeric"}]}, ValueError,
     "variable missing 'length'"),
    # The variables are checked before the data key is looked up.
    ({"name": "D", "label": "", "variables": [var(var_type="x")]}, ValueError, "unknown var_type: x"),
    ({"name": "D", "label": "", "variables": [var()]}, ValueError, "missing 'data' key"),
    ({"name": "D", "label": "", "variables": [var()], "data": [(1.0,)]}, ValueError, "each data row must be a list"),
    ({"name": "D", "label": "", "variables": [var(var_type="character")], "data": [[1]]}, ValueError,
     "cannot convert value to string at column 0"),
    ({"name": "D", "label": "", "variables": [var()], "data": [["1"]]}, ValueError,
     "cannot convert value to float at column 0"),
    ({"name": "D", "label": "", "variables": [var()], "data": [[1.0, "x"]]}, ValueError,
     "cannot convert value to float at column 1"),
    ({"name": "D", "label": "", "variables": [var()], "data": [[1.0, 2.0]]}, ValueError,
     "Validation error: row 0 has 2 values but 1 variables defined"),
    ({"name": "D", "label": "", "variables": [var(length=9)], "data": []}, ValueError,
     "Validation error: variable 'A': numeric length must be between 2 and 8, got 9"),
    ({"name": 1, "label": "", "variables": [], "data": []}, TypeError, "name"),
    ({"name": "D", "label": "", "variables": [var(length=-1)], "data": []}, OverflowError, "length"),
])
def test_write_xpt_dataset_errors(tmp_path, ds, exc, message):
    p = tmp_path / "x.xpt"
    with pytest.raises(exc) as e:
        c.write_xpt(str(p), [ds])
    if exc is ValueError:
        assert str(e.value) == message
    else:
        assert message in str(e.value)
    assert not p.exists()


def test_write_xpt_reports_conversion_errors_of_all_datasets_first(tmp_path):
    # Cells of every dataset are converted before any row length or variable is checked.
    p = tmp_path / "x.xpt"
    short = {"name": "A", "label": "", "variables": [var(), var(name="B")], "data": [[1.0, 2.0], [1.0]]}
    bad_cell = {"name": "B", "label": "", "variables": [var()], "data": [[1.0], ["x"]]}
    wide = {"name": "C", "label": "", "variables": [var(length=1)], "data": [[1.0]]}
    with pytest.raises(ValueError, match="^cannot convert value to float at column 0$"):
        c.write_xpt(str(p), [short, bad_cell])
    with pytest.raises(ValueError, match="^Validation error: row 1 has 1 values but 2 variables defined$"):
        c.write_xpt(str(p), [short, wide])
    with pytest.raises(ValueError, match="^Validation error: variable 'A': numeric length must be between 2 and 8"):
        c.write_xpt(str(p), [wide, short])
    assert not p.exists()


def test_write_xpt_argument_types(tmp_path):
    with pytest.raises(ValueError, match="^each dataset must be a dict$"):
        c.write_xpt(str(tmp_path / "x.xpt"), [[]])
    with pytest.raises(TypeError, match="datasets"):
        c.write_xpt(str(tmp_path / "x.xpt"), ())
    with pytest.raises(TypeError, match="path"):
        c.read_xpt(b"x.xpt")


def test_bool_and_int_cells_are_numbers(tmp_path):
    p = tmp_path / "b.xpt"
    c.write_xpt(str(p), [{"name": "B", "label": "", "variables": [var()], "data": [[True], [2], [None]]}])
    assert c.read_xpt(str(p))[0]["data"] == [[1.0], [2.0], [None]]


# ---- xpt_to_nonmem --------------------------------------------------------------------------


def test_xpt_to_nonmem_equals_read_nonmem_of_the_same_table(tmp_path):
    ds = {"name": "ADPC", "label": "", "variables": [
        {"name": "usubjid", "var_type": "character", "length": 8},
        {"name": "atptn", "var_type": "numeric", "length": 8},
        {"name": "aval", "var_type": "numeric", "length": 8},
        {"name": "EVID", "var_type": "numeric", "length": 8},
    ], "data": [
        ["S2", 1.0, 5.0, 0.0], ["S1", 2.0, 3.5, 0.0], ["S2", 0.5, 7.0, 1.7],
        ["S1", 0.5, 2.0, -3.0], ["S1", 4.0, 1.0, 300.0],
    ]}
    p = tmp_path / "adpc.xpt"
    c.write_xpt(str(p), [ds])
    got = c.xpt_to_nonmem(c.read_xpt(str(p))[0])
    csv = "ID,TIME,DV,EVID\nS2,1,5,0\nS1,2,3.5,0\nS2,0.5,7,1\nS1,0.5,2,0\nS1,4,1,255\n"
    assert got == c.read_nonmem(csv)
    assert got["dv"] == [5.0, 2.0, 3.5]


def test_xpt_to_nonmem_messages():
    ds = {"name": "D", "label": "", "variables": [
        {"name": "ID", "var_type": "character", "length": 8},
        {"name": "DV", "var_type": "numeric", "length": 8},
        {"name": "TIME", "var_type": "numeric", "length": 8}], "data": [["A,1", 1.0, 0.0]]}
    with pytest.raises(ValueError) as e:
        c.xpt_to_nonmem(ds)
    assert str(e.value) == 'Validation error: row 0: subject ID cannot be written as a CSV field: "A,1"'
    ds["data"] = [["A", 1.0]]
    with pytest.raises(ValueError, match="^Validation error: row 0 has 2 values$"):
        c.xpt_to_nonmem(ds)
    ds["variables"] = ds["variables"][:2]
    with pytest.raises(ValueError, match=r"^Validation error: no time column found \(expected TIME, ATPT"):
        c.xpt_to_nonmem(ds)
    with pytest.raises(TypeError, match="dataset"):
        c.xpt_to_nonmem([ds])


# ---- large results --------------------------------------------------------------------------
# Results of tens of megabytes of objects are built in arenas reserved for the call: the values
# must be the same, rows kept after the rest is released must stay intact, and the
# interpreter's arena allocator must be the one it had before.


class _ArenaAllocator(ctypes.Structure):
    _fields_ = [("ctx", ctypes.c_void_p), ("alloc", ctypes.c_void_p), ("free", ctypes.c_void_p)]


def arena_allocator():
    a = _ArenaAllocator()
    ctypes.pythonapi.PyObject_GetArenaAllocator(ctypes.byref(a))
    return a.ctx, a.alloc, a.free


def test_large_read_xpt_round_trip_and_partial_release(tmp_path):
    n = 90_000
    variables = [{"name": f"X{j}", "label": "", "var_type": "numeric", "length": 8, "format": ""} for j in range(10)]
    variables.append({"name": "ID", "label": "", "var_type": "character", "length": 7, "format": ""})
    data = [[(r * 10 + j) * 0.25 - 3.0 if (r + j) % 97 else None for j in range(10)] + [f"S{r // 20:06d}"]
            for r in range(n)]
    p = tmp_path / "large.xpt"
    c.write_xpt(str(p), [{"name": "L", "label": "", "variables": variables, "data": data}])
    before = arena_allocator()
    back = c.read_xpt(str(p))[0]["data"]
    assert arena_allocator() == before
    assert back == data
    kept = back[::1000]
    del back
    gc.collect()
    reuse = [[float(i), float(-i)] for i in range(300_000)]
    assert kept == data[::1000]
    assert reuse[-1] == [299_999.0, -299_999.0]


def test_large_read_nonmem_matches_a_plain_sort():
    n, per = 560_000, 20
    n_subj = n // per
    # Subjects' records together in a shuffled subject order, times unordered within each.
    rows = [(str(r // per * 7919 % n_subj), (r * 37) % per * 0.5, r * 0.001) for r in range(n)]
    text = "ID,TIME,DV\n" + "".join(f"{s},{t},{d}\n" for s, t, d in rows)
    before = arena_allocator()
    out = c.read_nonmem(text)
    assert arena_allocator() == before
    order = sorted(range(n), key=lambda r: (r // per, rows[r][1]))
    assert out["n_subjects"] == n_subj
    assert out["subject_ids"] == [rows[k * per][0] for k in range(n_subj)]
    assert out["times"] == [rows[r][1] for r in order]
    assert out["dv"] == [rows[r][2] for r in order]
    assert out["subject_idx"] == [r // per for r in order]
