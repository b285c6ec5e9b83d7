import hashlib
import json
import random
import struct

import pytest

import talvoris._core as c

EMPTY = '{"channels":[],"observations":[],"measurements":[]}'


def ws_text(channels=(), observations=(), measurements=(), **extra):
    doc = {"channels": list(channels), "observations": list(observations), "measurements": list(measurements)}
    doc.update(extra)
    return json.dumps(doc)


def channel(name, samples):
    return {"name": name, "samples": samples}


def sample(name, data, modifiers=()):
    return {"name": name, "data": data, "modifiers": list(modifiers)}


BASE = ws_text(
    channels=[
        channel("SR", [
            sample("sig", [1.0, 2.0], [{"name": "mu", "type": "normfactor", "data": None},
                                       {"name": "syst", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]),
            sample("bkg", [5.0, 6.0], [{"name": "syst", "type": "histosys",
                                         "data": {"hi_data": [6.0, 7.0], "lo_data": [4.0, 5.0]}}]),
        ]),
        channel("CR", [sample("bkg", [50.0])]),
    ],
    observations=[{"name": "SR", "data": [6.0, 8.0]}, {"name": "CR", "data": [51.0]}],
    measurements=[{"name": "meas", "config": {"poi": "mu", "parameters": [{"name": "mu", "bounds": [[0.0, 10.0]]}]}}],
    version="1.0.0",
)


def strip_ws(text):
    """The text without whitespace outside strings (the compact form of a pretty text)."""
    out, in_str, esc = [], False, False
    for ch in text:
        if in_str:
            out.append(ch)
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
        elif ch == '"':
            in_str = True
            out.append(ch)
        elif ch not in " \n":
            out.append(ch)
    return "".join(out)


def test_empty_workspace_digest_and_text():
    compact = b'{"channels":[],"observations":[],"measurements":[],"version":null}'
    assert len(compact) == 66
    assert c.workspace_digest(EMPTY) == hashlib.sha256(compact).hexdigest()
    assert c.workspace_digest(EMPTY) == "c879e044eca61b9b3a4284224300237a828bb1d9310ed73fcae89dbacea17df4"
    assert c.workspace_sorted(EMPTY) == (
        '{\n  "channels": [],\n  "observations": [],\n  "measurements": [],\n  "version": null\n}')


def test_digest_is_sha256_of_the_compact_sorted_text():
    text = c.workspace_sorted(BASE)
    assert c.workspace_digest(BASE) == hashlib.sha256(strip_ws(text).encode()).hexdigest()
    assert c.workspace_digest(text) == c.workspace_digest(BASE)
    assert c.workspace_sorted(text) == text
    # The pretty layout is the one of json.dumps(indent=2) for the same member order.
    assert json.dumps(json.loads(text), indent=2, ensure_ascii=False) == text


def test_float_table():
    values = [1, 2.5, 0.000001, 1e16, -0.0, 1e15, 0.00001, 1.5e-7, 0.1, 123456789012345678]
    text = c.workspace_sorted(ws_text(channels=[channel("c", [sample("s", values)])]))
    lines = text.split("\n")
    start = lines.index('          "data": [') + 1
    assert [ln.strip().rstrip(",") for ln in lines[start:start + len(values)]] == [
        "1.0", "2.5", "1e-6", "1e+16", "-0.0", "1000000000000000.0", "0.00001", "1.5e-7", "0.1",
        "1.2345678901234568e+17"]


def _digits(text):
    mant = text.lstrip("-").split("e")[0].replace(".", "")
    return len(mant.strip("0")) or 1


def test_random_doubles_read_back_with_repr_digits():
    rng = random.Random(7)
    values = []
    while len(values) < 100_000:
        x = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if x == x and abs(x) != float("inf"):
            values.append(x)
    text = c.workspace_sorted(ws_text(channels=[channel("c", [sample("s", values)])]))
    start = text.index('"data": [') + len('"data": [')
    written = [t.strip().rstrip(",") for t in text[start:text.index("]", start)].split("\n") if t.strip()]
    assert len(written) == len(values)
    for x, w in zip(values, written):
        assert struct.pack("<d", float(w)) == struct.pack("<d", x)
        assert _digits(w) == _digits(repr(x)), (w, repr(x))


@pytest.mark.parametrize("text, message", [
    ('{"channels": [], "measurements": []}', "missing field `observations` at line 1 column 36"),
    ('{"channels": [], "channels": [], "observations": [], "measurements": []}', "duplicate field `channels` at line 1 column 27"),
    ("[[], []]", "invalid length 2, expected struct Workspace with 4 elements at line 1 column 8"),
    ("[[], [], [], null, 1]", "trailing characters at line 1 column 20"),
    (EMPTY + " 5", "trailing characters at line 1 column 53"),
    ('{"channels": [], "observations": [], "measurements": [], "version": 1}',
     "invalid type: integer `1`, expected a string at line 1 column 69"),
    ('{"channels": [{"name": "c", "samples": [{"name": "s", "data": ["1"], "modifiers": []}]}], '
     '"observations": [], "measurements": []}', 'invalid type: string "1", expected f64 at line 1 column 66'),
    ('{"channels": [], "observations": [], "measurements": [{"name": "m", "config": {"poi": "mu", '
     '"parameters": [{"name": "a", "fixed": 1}]}}]}', "invalid type: integer `1`, expected a boolean at line 1 column 131"),
    ('{"channels": [], "observations": [], "measurements": [{"name": "m", "config": {"poi": "mu", '
     '"parameters": [{"name": "a", "bounds": [[0, 1, 2]]}]}}]}', "trailing characters at line 1 column 140"),
    ("{\n  \"channels\": [,]\n}", "expected value at line 2 column 16"),
    ("", "EOF while parsing a value at line 1 column 0"),
])
def test_reader_errors(text, message):
    with pytest.raises(ValueError) as e:
        c.workspace_sorted(text)
    assert str(e.value) == "Invalid JSON: " + message


def test_nesting_beyond_the_limit_is_an_error():
    deep = ws_text(channels=[channel("c", [sample("s", [1.0], [{"name": "u", "type": "custom"}])])])
    deep = deep.replace('"custom"', "[" * 100_000 + "]" * 100_000)
    with pytest.raises(ValueError, match=r"^Invalid JSON: recursion limit exceeded at line 1 column \d+$"):
        c.workspace_digest(deep)


def test_modifier_normalisation():
    mods = [
        {"type": 5, "name": "stat", "data": [1.0]},
        {"name": "a", "type": "NormSys", "data": {"hi": 1, "lo": 2}},
        {"name": "b", "type": 8, "data": []},
        {"name": "d", "type": "normsys", "data": {"hi": 1.1}},
        ["histosys", "shape", {"hi_data": [1], "lo_data": [2]}],
        {"name": "mu", "type": "normfactor"},
        {"name": "lumi", "type": "lumi", "data": {"z": 1, "a": [2.0, -3]}},
    ]
    text = ws_text(channels=[channel("c", [sample("s", [1.0], mods)])])
    # A modifier with the "type" member twice (json.dumps cannot write it).
    text = text.replace('{"name": "mu", "type": "normfactor"}',
                        '{"name": "mu", "type": "normfactor"}, {"name": "x", "type": "normfactor", "type": "normfactor"}')
    out = json.loads(c.workspace_sorted(text))
    written = out["channels"][0]["samples"][0]["modifiers"]
    assert written == [
        {"name": "a", "type": "NormSys", "data": {"hi": 1, "lo": 2}},
        {"name": "b", "type": 8, "data": []},
        {"name": "d", "type": "normsys", "data": {"hi": 1.1}},
        {"type": "lumi", "name": "lumi", "data": {"a": [2.0, -3], "z": 1}},
        {"type": "normfactor", "name": "mu", "data": None},
        {"type": "histosys", "name": "shape", "data": {"hi_data": [1.0], "lo_data": [2.0]}},
        {"type": "staterror", "name": "stat", "data": [1.0]},
        {"name": "x", "type": "normfactor"},
    ]
    # Unknown modifiers come back with sorted keys; known ones with type, name, data.
    assert [list(m) for m in written] == [
        ["data", "name", "type"], ["data", "name", "type"], ["data", "name", "type"], ["type", "name", "data"],
        ["type", "name", "data"], ["type", "name", "data"], ["type", "name", "data"], ["name", "type"]]
    once = c.workspace_sorted(text)
    assert c.workspace_sorted(once) == c.workspace_sorted(c.workspace_sorted(once))


def test_digest_ignores_order_but_not_configs_or_bins():
    doc = json.loads(BASE)
    base = c.workspace_digest(BASE)
    shuffled = json.loads(BASE)
    shuffled["channels"].reverse()
    shuffled["channels"][1]["samples"].reverse()
    shuffled["channels"][1]["samples"][1]["modifiers"].reverse()
    shuffled["observations"].reverse()
    shuffled["measurements"].append({"name": "a", "config": {"poi": "mu"}})
    doc["measurements"].insert(0, {"name": "a", "config": {"poi": "mu"}})
    assert c.workspace_digest(json.dumps(shuffled)) == c.workspace_digest(json.dumps(doc))
    assert c.workspace_digest(json.dumps(doc)) != base

    bins = json.loads(BASE)
    bins["channels"][0]["samples"][0]["data"].reverse()
    assert c.workspace_digest(json.dumps(bins)) != base
    configs = json.loads(BASE)
    configs["measurements"][0]["config"]["parameters"].insert(0, {"name": "z"})
    swapped = json.loads(BASE)
    swapped["measurements"][0]["config"]["parameters"].append({"name": "z"})
    assert c.workspace_digest(json.dumps(configs)) != c.workspace_digest(json.dumps(swapped))

    names = ws_text(channels=[channel("a", []), channel("B", []), channel("C1", [])])
    assert [ch["name"] for ch in json.loads(c.workspace_sorted(names))["channels"]] == ["B", "C1", "a"]


def test_prune():
    expected = json.loads(BASE)
    expected["measurements"][0]["config"]["parameters"][0]["fixed"] = False
    assert json.loads(c.workspace_prune(BASE)) == expected
    orphan = json.loads(BASE)
    orphan["observations"].append({"name": "nowhere", "data": [1.0]})
    assert c.workspace_prune(json.dumps(orphan)) == c.workspace_prune(BASE)

    out = json.loads(c.workspace_prune(BASE, samples=["bkg"], modifiers=("syst",)))
    assert [[s["name"] for s in ch["samples"]] for ch in out["channels"]] == [["sig"], []]
    assert [m["name"] for m in out["channels"][0]["samples"][0]["modifiers"]] == ["mu"]
    assert [o["name"] for o in out["observations"]] == ["SR", "CR"]

    out = json.loads(c.workspace_prune(BASE, channels=["SR"], measurements=["meas"]))
    assert [ch["name"] for ch in out["channels"]] == ["CR"]
    assert [o["name"] for o in out["observations"]] == ["CR"]
    assert out["measurements"] == []

    for bad in ("SR", None, b"SR", 5, ["SR", 1]):
        with pytest.raises(TypeError, match="channels"):
            c.workspace_prune(BASE, channels=bad)
    with pytest.raises(TypeError):
        c.workspace_prune(BASE, ["SR"])


def test_rename():
    assert c.workspace_rename(BASE, channels=None) == c.workspace_rename(BASE) == c.workspace_prune(BASE)
    out = json.loads(c.workspace_rename(BASE, channels={"SR": "signal"}, samples={"sig": "bkg", "bkg": "sig"},
                                        modifiers={"mu": "nu"}, measurements={"meas": "m"}))
    assert [ch["name"] for ch in out["channels"]] == ["signal", "CR"]
    assert out["observations"][0]["name"] == "signal"
    assert [s["name"] for s in out["channels"][0]["samples"]] == ["bkg", "sig"]
    assert out["channels"][0]["samples"][0]["modifiers"][0]["name"] == "nu"
    assert out["measurements"][0]["name"] == "m"
    assert out["measurements"][0]["config"]["poi"] == "mu"
    assert out["measurements"][0]["config"]["parameters"][0]["name"] == "nu"
    for bad in ({"SR": 1}, {1: "x"}, ["SR"], "SR"):
        with pytest.raises(TypeError, match="channels"):
            c.workspace_rename(BASE, channels=bad)


LEFT = ws_text(channels=[channel("SR", [sample("s", [1.0, 2.0])])],
               observations=[{"name": "SR", "data": [3.0]}],
               measurements=[{"name": "m", "config": {"poi": "left"}}])
RIGHT = ws_text(channels=[channel("SR", [sample("s", [1.0, 2.0])]), channel("X", [])],
                observations=[{"name": "SR", "data": [30.0]}, {"name": "X", "data": [7.0]}],
                measurements=[{"name": "m", "config": {"poi": "right"}}, {"name": "r", "config": {"poi": "r"}}],
                version="2")


def test_combine():
    with pytest.raises(ValueError) as e:
        c.workspace_combine(LEFT, RIGHT)
    assert str(e.value) == 'Cannot combine: overlapping channels {"SR"}. Use a join mode to resolve.'

    out = json.loads(c.workspace_combine(LEFT, RIGHT, join="outer"))
    assert [ch["name"] for ch in out["channels"]] == ["SR", "X"]
    assert [o["data"] for o in out["observations"]] == [[3.0], [7.0]]
    assert [m["config"]["poi"] for m in out["measurements"]] == ["left", "r"]
    assert out["version"] == "2"

    out = json.loads(c.workspace_combine(LEFT, RIGHT.replace("[1.0, 2.0]", "[1.0, 2.5]"), join="right_outer"))
    assert out["channels"][0]["samples"][0]["data"] == [1.0, 2.5]
    assert out["observations"][0]["data"] == [30.0]

    differing = RIGHT.replace("[1.0, 2.0]", "[1.0, 2.5]")
    with pytest.raises(ValueError) as e:
        c.workspace_combine(LEFT, differing, join="outer")
    assert str(e.value) == "Cannot combine with join=Outer: channel 'SR' differs between workspaces"
    assert json.loads(c.workspace_combine(LEFT, differing, join="left_outer"))["channels"][0]["samples"][0]["data"] == [1.0, 2.0]

    with pytest.raises(ValueError) as e:
        c.workspace_combine(LEFT, RIGHT, join="Outer")
    assert str(e.value) == "Unknown join mode 'Outer'. Use 'none', 'outer', 'left_outer', or 'right_outer'."
    with pytest.raises(ValueError, match=r"^Invalid JSON \(ws2\): EOF while parsing a value at line 1 column 0$"):
        c.workspace_combine(LEFT, "", join="Outer")
    with pytest.raises(ValueError, match=r"^Invalid JSON \(ws1\): "):
        c.workspace_combine("{", RIGHT)
    with pytest.raises(TypeError, match="join"):
        c.workspace_combine(LEFT, RIGHT, join=None)


def test_text_arguments_must_be_str():
    with pytest.raises(TypeError, match="workspace_json"):
        c.workspace_sorted(EMPTY.encode())
    with pytest.raises(TypeError, match="workspace_json_2"):
        c.workspace_combine(EMPTY, None)
    assert c.workspace_digest(workspace_json=EMPTY) == c.workspace_digest(EMPTY)
