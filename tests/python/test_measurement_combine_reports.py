"""The campaign report chain: digest, brief, family report, family matrix, portfolio and
stability, as JSON and as Markdown, against the plain-Python implementation of
mc_reports_reference (floats compared by value, pages byte for byte)."""

import copy
import html.parser
import json
import math
import re

import pytest

import mc_reports_data as data
import mc_reports_reference as ref
import talvoris._core as c

P = "measurement_combine_calibration_campaign_"
summary_json = getattr(c, P + "summary_json")
summary_markdown = getattr(c, P + "summary_markdown")
brief_json = getattr(c, P + "brief_json")
brief_markdown = getattr(c, P + "brief_markdown")
family_report_json = getattr(c, P + "family_report_json")
family_report_markdown = getattr(c, P + "family_report_markdown")
family_matrix_json = getattr(c, P + "family_matrix_json")
family_matrix_markdown = getattr(c, P + "family_matrix_markdown")
portfolio_json = getattr(c, P + "portfolio_json")
portfolio_markdown = getattr(c, P + "portfolio_markdown")
stability_json = getattr(c, P + "portfolio_stability_json")
stability_markdown = getattr(c, P + "portfolio_stability_markdown")


def ordered(x):
    """Nested lists of (key, value) pairs: equal only with the same keys in the same order."""
    if isinstance(x, dict):
        return [(k, ordered(v)) for k, v in x.items()]
    if isinstance(x, list):
        return [ordered(v) for v in x]
    return x


def same_document(text, expected):
    assert ordered(json.loads(text)) == ordered(json.loads(ref.dumps(expected)))


def digest_text(report):
    return summary_json(json.dumps(report))


@pytest.fixture(scope="module")
def chain():
    """Every level of the chain of the tests, as our text and as the reference document."""
    d1, d2, d3 = (digest_text(r) for r in (data.c1(), data.c2(), data.c3()))
    out = {"d1": d1, "d2": d2, "d3": d3}
    out["brief"] = brief_json([("run-a", d1), ("run-B", d2)])
    out["brief_solo"] = brief_json([("solo", d3)])
    out["family"] = family_report_json([("fam1", out["brief"]), ("fam2", out["brief_solo"])])
    out["matrix"] = family_matrix_json(out["family"])
    out["matrix_x"] = family_matrix_json(family_report_json([("fam3", brief_json([("x", d1)]))]))
    out["portfolio"] = portfolio_json([("P1", out["matrix"]), ("P2", out["matrix_x"])])
    out["portfolio_swapped"] = portfolio_json([("P2", out["matrix"]), ("P1", out["matrix_x"])])
    out["stability"] = stability_json([("it", out["portfolio"]), ("swapped", out["portfolio_swapped"])])
    return out


# ---- digest ----------------------------------------------------------------------------


def test_digest_of_c1():
    report = data.c1()
    text = digest_text(report)
    same_document(text, ref.summary(report))
    d = json.loads(text)
    rows = {s["name"]: s for s in d["scenarios"]}
    got = {n: (s["fit_rank_by_sigma"], s["calibration_rank_by_sigma_ratio"], s["label"]) for n, s in rows.items()}
    assert got == {"tight": (4, 4, "calibration-neutral"), "wide": (1, 3, "dominant-fit"),
                   "skew": (2, 1, "dominant-calibration"), "mild": (3, 2, "secondary:mild")}
    assert d["aggregate"]["near_neutral_calibration_scenarios"] == ["tight"]
    assert d["aggregate"]["n_calibration_neutral_scenarios"] == 1
    assert rows["tight"]["calibration_mean_sigma_star_to_sigma_ratio_span"] == 0.0009999999999998899
    assert rows["wide"]["fit_sigma_delta_from_baseline"] == 0.3999999999999999
    assert (d["dominant_fit_scenario"], d["dominant_calibration_scenario"]) == ("wide", "skew")
    assert d["source_schema_version"] == "talvoris_measurement_combination_calibration_campaign_v0"
    assert d["stability"] == "research-grade"  # copied from the report

    page = summary_markdown(text)
    assert page == ref.summary_markdown(d)
    assert ("| tight | calibration-neutral | 4 | 4 | 1.050000 | 0.050000 | 1.000000 | 0.001000 | 1.000000 | "
            "0.600000 | s1 |\n") in page
    assert ("| skew | dominant-calibration | 2 | 1 | 1.100000 | 0.100000 | 1.200000 | 0.200000 | 0.950000 | "
            "0.400000 | - |\n") in page
    assert "- Near-neutral calibration scenarios: `tight`\n\n| Scenario |" in page


def test_digest_labels_of_c2_and_c3():
    d2 = json.loads(digest_text(data.c2()))
    assert [(s["name"], s["fit_rank_by_sigma"], s["label"]) for s in d2["scenarios"]] == [
        ("B", 1, "dominant-fit"), ("a", 2, "dominant-calibration"), ("ab", 3, "secondary:ab")]
    # The header names are the report's, not the ranks'.
    assert d2["dominant_fit_scenario"] == "a"
    assert d2["scenarios"][2]["calibration_mean_sigma_star_to_sigma_ratio_center"] == 1.005
    # B is near-neutral and keeps its dominant label.
    assert d2["aggregate"]["near_neutral_calibration_scenarios"] == ["B"]
    d3 = json.loads(digest_text(data.c3()))
    assert [s["label"] for s in d3["scenarios"]] == ["dominant-fit-and-calibration"]


def test_digest_edge_rows():
    rows = [("x", 1.3, 1.3, 1.0, 1.2, 1.0, 0.5, []), ("x", 1.2, 1.2, 0.999, 1.001, 1.0, 0.5, []),
            ("y", 1.1, 1.1, 1.5, 1.6, 1.0, 0.5, [])]
    report = data.campaign_report(rows)
    report["aggregate"]["n_scenarios"] = 5  # copied, not counted
    d = json.loads(digest_text(report))
    same_document(json.dumps(d), ref.summary(report))
    # Both x rows read the larger rank 2, so no row holds fit rank 1 and none is dominant-fit.
    assert [s["fit_rank_by_sigma"] for s in d["scenarios"]] == [2, 2, 3]
    assert [s["label"] for s in d["scenarios"]] == ["secondary:x", "calibration-neutral", "dominant-calibration"]
    assert d["aggregate"]["n_scenarios"] == 5
    # The bound is |center - 1| <= 0.001 in floats: 1.001 - 1 lies below it, 1 - 0.999 above.
    edge = data.campaign_report([("e", 1.0, 1.0, 1.001, 1.001, 1.0, 0.5, []), ("g", 1.0, 1.0, 0.999, 0.999, 1.0, 0.5, []),
                                 ("f", 2.0, 2.0, 2.0, 2.0, 1.0, 0.5, [])])
    assert json.loads(digest_text(edge))["aggregate"]["near_neutral_calibration_scenarios"] == ["e"]


@pytest.mark.parametrize("x, text", [
    # Python's format(x, ".6f"), exact and ties to even.
    (1.0, "1.000000"), (0.1234565, "0.123456"), (2.0000005, "2.000001"), (0.0078125, "0.007812"),
    (1e20, "100000000000000000000.000000"), (-0.0, "-0.000000"), (0.9999996, "1.000000"),
])
def test_six_decimal_form(x, text):
    assert format(x, ".6f") == text
    report = data.c1()
    report["baseline"]["mu_hat"] = x
    assert f"- Baseline: `mu_hat = {text}` and `sigma = 0.500000`\n" in summary_markdown(digest_text(report))


# ---- the chain -------------------------------------------------------------------------


def test_brief(chain):
    b = json.loads(chain["brief"])
    expected = ref.brief([("run-a", json.loads(chain["d1"])), ("run-B", json.loads(chain["d2"]))])
    same_document(chain["brief"], expected)
    assert b["shared_poi"] is None and b["pois"] == ["MU", "mu"]
    assert b["aggregate"]["highest_fit_inflation_label"] == "run-a"
    assert b["aggregate"]["highest_calibration_inflation_label"] == "run-B"
    assert brief_markdown(chain["brief"]) == ref.brief_markdown(b)
    assert "- POIs: `MU`, `mu`\n" in brief_markdown(chain["brief"])


def test_family_report(chain):
    f = json.loads(chain["family"])
    briefs = [("fam1", json.loads(chain["brief"])), ("fam2", json.loads(chain["brief_solo"]))]
    same_document(chain["family"], ref.family_report(briefs))
    fam1 = f["families"][0]
    assert fam1["has_mixed_pois"] and f["aggregate"]["families_with_mixed_pois"] == ["fam1"]
    assert (fam1["highest_fit_inflation_artifact"], fam1["highest_fit_inflation_value"]) == ("run-a", 1.4)
    assert (fam1["highest_calibration_inflation_artifact"], fam1["highest_calibration_inflation_value"]) == (
        "run-B", 1.35)
    assert f["aggregate"]["family_with_highest_fit_inflation"] == "fam2"
    assert f["aggregate"]["family_with_highest_calibration_inflation"] == "fam2"
    assert family_report_markdown(chain["family"]) == ref.family_report_markdown(f)


def test_family_matrix(chain):
    m = json.loads(chain["matrix"])
    same_document(chain["matrix"], ref.family_matrix(json.loads(chain["family"])))
    assert [e["joint_severity_score"] for e in m["families"]] == [1.89, 2.4000000000000004]
    (rel,) = m["pairwise"]
    assert (rel["lhs_fit_minus_rhs"], rel["lhs_calibration_minus_rhs"], rel["lhs_joint_minus_rhs"]) == (
        -0.20000000000000018, -0.1499999999999999, -0.5100000000000005)
    assert [rel["fit_dominance"], rel["calibration_dominance"], rel["joint_dominance"]] == ["rhs_higher"] * 3
    page = family_matrix_markdown(chain["matrix"])
    assert page == ref.family_matrix_markdown(m)
    assert "| fam1 | 2 | 2 | 2 | 1.400000 | 1.350000 | 1.890000 | 2 | yes |\n" in page


def test_portfolio(chain):
    p = json.loads(chain["portfolio"])
    same_document(chain["portfolio"], ref.portfolio([("P1", json.loads(chain["matrix"])),
                                                     ("P2", json.loads(chain["matrix_x"]))]))
    (rel,) = p["pairwise"]
    assert (rel["lhs_fit_minus_rhs"], rel["lhs_calibration_minus_rhs"], rel["lhs_joint_minus_rhs"]) == (
        0.20000000000000018, 0.19999999999999996, 0.5800000000000005)
    assert [rel["fit_dominance"], rel["calibration_dominance"], rel["joint_dominance"]] == ["lhs_higher"] * 3
    assert p["aggregate"]["portfolios_with_mixed_pois"] == ["P1"]
    assert portfolio_markdown(chain["portfolio"]) == ref.portfolio_markdown(p)


def test_stability(chain):
    s = json.loads(chain["stability"])
    same_document(chain["stability"], ref.portfolio_stability(
        [("it", json.loads(chain["portfolio"])), ("swapped", json.loads(chain["portfolio_swapped"]))]))
    (rel,) = s["pairwise"]
    assert [k for k, v in rel.items() if v is True] == ["same_poi_coverage", "same_portfolio_labels"]
    assert not any(v for k, v in s["aggregate"].items() if k.startswith("stable_"))
    page = stability_markdown(chain["stability"])
    assert page == ref.portfolio_stability_markdown(s)
    assert "- Stable joint order: `no`\n" in page


def test_stability_orders_across_three_runs():
    def portfolio(values):
        return {"schema_version": ref.PORTFOLIO, "source_schema_version": ref.FAMILY_MATRIX, "stability": "x",
                "shared_poi": "mu", "pois": ["mu"], "pairwise": [],
                "entries": [{"label": label, "pois": ["mu"], "n_families": 1, "family_leader": "F",
                             "max_fit_inflation": v, "max_calibration_inflation": 1.0, "max_joint_severity": v,
                             "fit_order": [], "calibration_order": [], "joint_order": [], "has_mixed_pois": False}
                            for label, v in values],
                "aggregate": {"n_portfolios": 2, "portfolio_labels": [], "portfolio_with_highest_fit_inflation": "A",
                              "portfolio_with_highest_calibration_inflation": "A",
                              "portfolio_with_highest_joint_severity": "A", "portfolios_with_mixed_pois": []}}

    runs = [("r1", portfolio([("A", 2.0), ("B", 1.0)])), ("r2", portfolio([("A", 1.0), ("B", 2.0)])),
            ("r3", portfolio([("B", 1.0), ("A", 2.0)]))]
    s = json.loads(stability_json([(label, json.dumps(p)) for label, p in runs]))
    assert ordered(s) == ordered(ref.portfolio_stability(runs))
    assert [r["same_fit_order"] for r in s["pairwise"]] == [False, True, False]
    assert [(r["lhs"], r["rhs"]) for r in s["pairwise"]] == [("r1", "r2"), ("r1", "r3"), ("r2", "r3")]
    assert s["aggregate"]["stable_fit_order"] is False
    assert s["aggregate"]["stable_fit_leader"] is True
    single = json.loads(stability_json([("only", json.dumps(runs[0][1]))]))
    assert single["pairwise"] == [] and single["aggregate"]["reference_run"] == "only"
    assert all(v for k, v in single["aggregate"].items() if k.startswith("stable_"))
    assert "\n\n| LHS |" not in stability_markdown(json.dumps(single))


def test_matrix_with_repeated_labels_and_ties():
    def family(label, fit, cal, pois):
        return {"label": label, "shared_poi": None, "pois": pois, "n_artifacts": 1, "artifact_labels": [],
                "highest_fit_inflation_artifact": "", "highest_fit_inflation_value": fit,
                "highest_calibration_inflation_artifact": "", "highest_calibration_inflation_value": cal,
                "labels_with_near_neutral_calibration": [], "has_mixed_pois": False}

    report = {"schema_version": ref.FAMILY_REPORT, "source_schema_version": "", "stability": "", "pois": [],
              "families": [family("A", 10.0, 1.0, ["a", "b"]), family("A", 1.0, 1.0, ["b", "a"]),
                           family("B", 5.0, 1.0, ["a", "b"]), family("C", 5.0 + 2.0**-40, 1.0, [])],
              "aggregate": {"n_families": 7, "n_total_artifacts": 3, "family_labels": [],
                            "family_with_highest_fit_inflation": "A", "family_with_highest_calibration_inflation": "A",
                            "families_with_mixed_pois": [], "families_with_near_neutral_calibration": []}}
    m = json.loads(family_matrix_json(json.dumps(report)))
    assert ordered(m) == ordered(json.loads(ref.dumps(ref.family_matrix(report))))
    assert m["aggregate"]["joint_order"] == ["A", "C", "B", "A"]
    assert [e["joint_rank"] for e in m["families"]] == [4, 4, 3, 2]
    assert m["aggregate"]["family_with_highest_joint_severity"] == ""
    assert m["aggregate"]["n_families"] == 7
    rel = {(r["lhs"], r["rhs"], i): r for i, r in enumerate(m["pairwise"])}
    assert len(m["pairwise"]) == 6
    assert rel[("A", "A", 0)]["same_poi_coverage"] is False
    # B against C differ by 2^-40 < 1e-12: a tie, the difference written unrounded.
    bc = rel[("B", "C", 5)]
    assert bc["fit_dominance"] == "tie" and bc["lhs_fit_minus_rhs"] == -(2.0**-40)
    assert rel[("A", "B", 1)]["fit_dominance"] == "lhs_higher" and rel[("A", "B", 3)]["fit_dominance"] == "rhs_higher"


# ---- refusals --------------------------------------------------------------------------


def test_messages(chain):
    d1 = chain["d1"]
    with pytest.raises(ValueError) as e:
        brief_json([])
    assert str(e.value) == "Validation error: calibration campaign brief requires at least one digest"
    with pytest.raises(TypeError) as e:
        brief_json("x")
    assert str(e.value) == "argument 'labeled_summary_jsons': 'str' object cannot be converted to 'list of (str, str) tuples'"
    wrong = json.loads(d1)
    wrong["schema_version"] = "x"
    with pytest.raises(ValueError) as e:
        brief_json([("a", d1), ("b", json.dumps(wrong)), ("c", "{")])
    assert str(e.value).startswith("Invalid calibration-campaign summary JSON for 'c': ")
    with pytest.raises(ValueError) as e:
        brief_json([("a", d1), ("b", json.dumps(wrong))])
    assert str(e.value) == "Validation error: unsupported calibration campaign summary schema_version 'x' for 'b'"
    as_brief = json.loads(d1)
    as_brief["schema_version"] = ref.BRIEF
    with pytest.raises(ValueError) as e:
        summary_markdown(json.dumps(as_brief))
    assert str(e.value) == ("Validation error: unsupported calibration campaign summary schema_version "
                            "'talvoris_measurement_combination_calibration_campaign_brief_v0'")
    report = data.c1()
    del report["baseline"]
    with pytest.raises(ValueError) as e:
        summary_json(json.dumps(report, indent=1))
    assert re.fullmatch(r"Invalid calibration-campaign JSON: missing field `baseline` at line \d+ column \d+",
                        str(e.value))


def test_short_array_form_counts_the_elements_given(chain):
    # The brief as an array of its first k field values; the fourth, shared_poi, is optional, so
    # three values end the array before it and the message still counts three.
    values = list(json.loads(chain["brief"]).values())
    assert len(values) == 7
    for k in range(7):
        with pytest.raises(ValueError) as e:
            brief_markdown(json.dumps(values[:k]))
        assert re.fullmatch(rf"Invalid calibration-campaign brief JSON: invalid length {k}, expected struct "
                            r"MeasurementCombinationCalibrationCampaignBrief with 7 elements at line 1 column \d+",
                            str(e.value)), str(e.value)
    assert brief_markdown(json.dumps(values)) == brief_markdown(chain["brief"])


def long_campaign(n, edit=None, other=None):
    """A pretty campaign of n scenarios in three layouts; edit(s) changes scenario n - 7 and other(s)
    every other one."""
    rows = [(f"s{i:04d}", 1.0 + (i % 97) / 1000, 1.0 + (i % 89) / 1000, 0.9 + (i % 13) / 100, 1.0 + (i % 7) / 100,
             0.95, 0.5, ["s1", "s2"][: i % 3]) for i in range(n)]
    report = data.campaign_report(rows)
    for i, s in enumerate(report["scenarios"]):
        if i == n - 7 and edit:
            edit(s)
        elif other:
            other(s)
    return json.dumps(report, indent=2)


def setter(*path, value):
    def edit(s):
        for key in path[:-1]:
            s = s[key]
        s[path[-1]] = value
    return edit


@pytest.mark.parametrize("n", [40, 320])  # 320 scenarios: over 1 MB, read in chunks
@pytest.mark.parametrize("path, value", [
    (("calibration", "n_runs"), 3.5),
    (("calibration", "n_runs"), -3),
    (("calibration", "n_runs"), 10 ** 25),
    (("fit", "goodness_of_fit", "df"), 2.0),
    (("fit", "mu_hat"), 10 ** 400),
    (("fit", "confidence_interval", "sigma"), None),
    (("fit", "diagnostics", "bartlett", "supported_systematics"), ["s1", 2]),
    (("assignments",), [{"systematic": "s1", "value": "0.1"}]),
])
def test_refusals_late_in_a_long_campaign(n, path, value):
    # Scenarios that repeat the layout of earlier ones but for a number the rules refuse fail
    # as when no earlier scenario shares their layout (there a string of the same length differs).
    def rename(s):
        s["fit"]["optimizer"]["message"] = "Solver Converged"
    edit = setter(*path, value=value)
    texts = [long_campaign(n, edit), long_campaign(n, edit, rename)]
    messages = []
    for text in texts:
        with pytest.raises(ValueError) as e:
            summary_json(text)
        messages.append(str(e.value))
    assert messages[0] == messages[1]
    line = int(re.search(r"at line (\d+) column", messages[0]).group(1))
    lines = texts[0].splitlines()
    first = lines.index(f'      "name": "s{n - 7:04d}",')
    assert first < line <= lines.index(f'      "name": "s{n - 6:04d}",')


def test_numbers_of_any_size_in_repeated_layouts():
    def edit(s):
        s["calibration"]["n_runs"] = 123456789012
        s["fit"]["mu_hat"] = -2.5e-7
    for n in (40, 320):
        text = long_campaign(n, edit)
        same_document(summary_json(text), ref.summary(json.loads(text)))


@pytest.mark.parametrize("fn, arg, message", [
    (summary_json, "{", "Invalid calibration-campaign JSON: "),
    (summary_markdown, "[]", "Invalid calibration-campaign summary JSON: "),
    (brief_markdown, "{} x", "Invalid calibration-campaign brief JSON: "),
    (family_report_markdown, "{}", "Invalid calibration-campaign family report JSON: missing field `schema_version`"),
    (family_matrix_json, "{}", "Invalid calibration-campaign family report JSON: missing field `schema_version`"),
    (family_matrix_markdown, "{}", "Invalid calibration-campaign family matrix JSON: missing field `schema_version`"),
    (portfolio_markdown, "{}", "Invalid calibration-campaign portfolio JSON: missing field `schema_version`"),
    (stability_markdown, "{}", "Invalid calibration-campaign portfolio stability JSON: missing field `schema_version`"),
])
def test_unreadable_texts(fn, arg, message):
    with pytest.raises(ValueError) as e:
        fn(arg)
    assert str(e.value).startswith(message) and re.search(r" at line \d+ column \d+$", str(e.value))


def test_schema_checks_and_empty_inputs(chain):
    def relabel(text, version):
        doc = json.loads(text)
        doc["schema_version"] = version
        return json.dumps(doc)

    cases = [
        (summary_json, relabel(json.dumps(data.c1()), ref.CAMPAIGN + " "),
         f"unsupported calibration campaign schema_version '{ref.CAMPAIGN} '"),
        (summary_json, json.dumps(data.campaign_report([])),
         "calibration campaign summary requires at least one scenario"),
        (brief_markdown, relabel(chain["brief"], ref.DIGEST),
         f"unsupported calibration campaign brief schema_version '{ref.DIGEST}'"),
        (family_report_markdown, relabel(chain["family"], ref.BRIEF),
         f"unsupported calibration campaign family report schema_version '{ref.BRIEF}'"),
        (family_matrix_json, relabel(chain["family"], "X"),
         "unsupported calibration campaign family report schema_version 'X'"),
        (family_matrix_markdown, relabel(chain["matrix"], "x"),
         "unsupported calibration campaign family matrix schema_version 'x'"),
        (portfolio_markdown, relabel(chain["portfolio"], ref.FAMILY_MATRIX),
         f"unsupported calibration campaign portfolio schema_version '{ref.FAMILY_MATRIX}'"),
        (stability_markdown, relabel(chain["stability"], ref.PORTFOLIO),
         f"unsupported calibration campaign portfolio stability schema_version '{ref.PORTFOLIO}'"),
        (family_report_json, [("ok", chain["brief"]), ("odd", relabel(chain["brief"], "b"))],
         "unsupported calibration campaign brief schema_version 'b' for 'odd'"),
        (family_report_json, [], "calibration campaign family report requires at least one brief"),
        (portfolio_json, [("m", relabel(chain["matrix"], "m"))],
         "unsupported calibration campaign family matrix schema_version 'm' for 'm'"),
        (portfolio_json, (), "calibration campaign portfolio report requires at least one family matrix"),
        (stability_json, [("p", relabel(chain["portfolio"], "p"))],
         "unsupported calibration campaign portfolio schema_version 'p' for 'p'"),
        (stability_json, [], "calibration campaign portfolio stability report requires at least one portfolio"),
    ]
    for fn, arg, message in cases:
        with pytest.raises(ValueError) as e:
            fn(arg)
        assert str(e.value) == "Validation error: " + message


def test_labeled_arguments(chain):
    d1 = chain["d1"]
    assert brief_json((("a", d1),)) == brief_json([("a", d1)])
    assert brief_json(labeled_summary_jsons=[("a", d1)]) == brief_json([("a", d1)])
    bad = [
        (["a", d1], "'str' object cannot be converted to 'tuple'"),
        ([["a", d1]], "'list' object cannot be converted to 'tuple'"),
        ([("a", d1, "x")], "expected tuple of length 2, but got tuple of length 3"),
        ([("a", 1)], "'int' object cannot be converted to 'str'"),
        ({"a": d1}, "'dict' object cannot be converted to 'list of (str, str) tuples'"),
        ((p for p in [("a", d1)]), "'generator' object cannot be converted to 'list of (str, str) tuples'"),
    ]
    for arg, message in bad:
        with pytest.raises(TypeError) as e:
            brief_json(arg)
        assert str(e.value) == "argument 'labeled_summary_jsons': " + message
    with pytest.raises(TypeError) as e:
        summary_json(b"{}")
    assert str(e.value).startswith("argument 'report_json': ")
    with pytest.raises(TypeError):
        summary_json()
    # A lone surrogate raises the interpreter's own error, in a pair or alone.
    for call in (lambda: brief_json([("\ud800", d1)]), lambda: brief_json([("a", "\udfff")]),
                 lambda: summary_markdown("\ud800")):
        with pytest.raises(UnicodeEncodeError):
            call()


def test_reading_rules(chain):
    d = json.loads(chain["d1"])
    d["unknown"] = {"deep": [1, 2, {"x": None}]}
    assert summary_markdown(json.dumps(d)) == summary_markdown(chain["d1"])
    dup = chain["d1"].replace('"poi": "mu",', '"poi": "mu", "poi": "nu",', 1)
    with pytest.raises(ValueError, match=r"duplicate field `poi` at line"):
        summary_markdown(dup)
    # shared_poi may be missing or null.
    b = json.loads(chain["brief"])
    del b["shared_poi"]
    assert brief_markdown(json.dumps(b)) == brief_markdown(chain["brief"])
    # A rank that is not a non-negative integer is refused.
    d = json.loads(chain["d1"])
    d["scenarios"][0]["fit_rank_by_sigma"] = -1
    with pytest.raises(ValueError, match="^Invalid calibration-campaign summary JSON: "):
        summary_markdown(json.dumps(d))
    # A record may be the array of its values in written order.
    m = json.loads(chain["matrix"])
    m["families"] = [list(e.values()) for e in m["families"]]
    assert family_matrix_markdown(json.dumps(m)) == family_matrix_markdown(chain["matrix"])


# ---- form and scale --------------------------------------------------------------------

NUMBER = re.compile(r"-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?")


def test_pretty_form(chain):
    for key in ("d1", "brief", "family", "matrix", "portfolio", "stability"):
        text = chain[key]
        assert not text.endswith("\n")
        # Same layout as Python's indent=2 once the number tokens are set aside.
        assert NUMBER.sub("0", text) == NUMBER.sub("0", json.dumps(json.loads(text), indent=2, ensure_ascii=False))


def test_null_for_non_finite_values_the_next_level_refuses(chain):
    empty = json.loads(chain["brief"])
    empty["entries"] = []
    fam = json.loads(family_report_json([("e", json.dumps(empty))]))
    entry = fam["families"][0]
    assert entry["highest_fit_inflation_value"] is None and entry["highest_calibration_inflation_value"] is None
    assert entry["highest_fit_inflation_artifact"] == "run-a"  # the brief's own leader
    with pytest.raises(ValueError) as e:
        family_matrix_json(json.dumps(fam))
    assert str(e.value).startswith("Invalid calibration-campaign family report JSON: invalid type: null")

    no_families = json.loads(family_matrix_json(chain["family"]))
    no_families["families"] = []
    p = json.loads(portfolio_json([("none", json.dumps(no_families)), ("P", chain["matrix"])]))
    assert p["entries"][0]["max_fit_inflation"] is None
    assert p["pairwise"][0]["lhs_fit_minus_rhs"] is None and p["pairwise"][0]["fit_dominance"] == "rhs_higher"
    with pytest.raises(ValueError, match="^Invalid calibration-campaign portfolio JSON for 'x': invalid type: null"):
        stability_json([("x", json.dumps(p))])


class _Tables(html.parser.HTMLParser):
    """Rows of the rendered tables: (cells, right-aligned flags)."""

    def __init__(self):
        super().__init__()
        self.tables = []

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.tables.append([])
        elif tag == "tr":
            self.tables[-1].append([])
        elif tag in ("td", "th"):
            self.tables[-1][-1].append("right" in (dict(attrs).get("style") or dict(attrs).get("align") or ""))


def test_pages_render_as_tables(chain):
    markdown = pytest.importorskip("markdown")
    pages = {
        "digest": (summary_markdown(chain["d1"]), [[2, 3, 4, 5, 6, 7, 8, 9]]),
        "brief": (brief_markdown(chain["brief"]), [[4, 5, 6]]),
        "family": (family_report_markdown(chain["family"]), [[4, 6]]),
        "matrix": (family_matrix_markdown(chain["matrix"]), [[1, 2, 3, 4, 5, 6, 7], [5, 6, 7]]),
        "portfolio": (portfolio_markdown(chain["portfolio"]), [[2, 4, 5, 6], [5, 6, 7]]),
        "stability": (stability_markdown(chain["stability"]), [[2], []]),
    }
    for name, (page, right) in pages.items():
        assert page.startswith("# Measurement Combination") and page.endswith("|\n") and "\n\n\n" not in page
        parser = _Tables()
        parser.feed(markdown.markdown(page, extensions=["tables"]))
        assert len(parser.tables) == len(right), name
        for rows, right_cols in zip(parser.tables, right):
            assert len(rows) >= 2 and len({len(r) for r in rows}) == 1, name
            for r in rows:
                assert [i for i, flag in enumerate(r) if flag] == right_cols, name


def test_empty_tables_end_at_the_alignment_row(chain):
    m = json.loads(chain["matrix"])
    m["families"], m["pairwise"], m["pois"], m["shared_poi"] = [], [], [], None
    m["aggregate"]["fit_order"] = m["aggregate"]["calibration_order"] = []
    m["aggregate"]["family_with_highest_joint_severity"] = ""
    page = family_matrix_markdown(json.dumps(m))
    assert page == ref.family_matrix_markdown(m)
    assert page.endswith("- POIs: ``\n- Fit order: ``\n- Calibration order: ``\n- Joint severity leader: ``\n\n"
                         "| Family | Fit rank | Calibration rank | Joint rank | Fit sigma ratio | Calibration ratio | "
                         "Joint severity | Artifacts | Mixed POIs |\n"
                         "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n")
    d = json.loads(chain["d1"])
    d["scenarios"], d["aggregate"]["near_neutral_calibration_scenarios"] = [], []
    page = summary_markdown(json.dumps(d))
    assert "- Near-neutral calibration scenarios: none\n\n" in page and page.endswith("| --- |\n")


def test_ten_thousand_scenarios_digest_and_read_on():
    rows = [(f"s{i:05d}", 1.0 + (i % 997) / 1000, 1.0 + (i % 991) / 1000, 0.9 + (i % 13) / 100,
             1.0 + (i % 89) / 100, 0.95, 0.5, ["s1", "s2"]) for i in range(10_000)]
    report = data.campaign_report(rows, n_systematics=8)
    text = json.dumps(report, indent=2)
    assert len(text) > 30_000_000
    digest = summary_json(text)
    same_document(digest, ref.summary(report))
    assert len(summary_markdown(digest).splitlines()) == 10 + 10_000
    assert json.loads(brief_json([("big", digest)]))["aggregate"]["n_artifacts"] == 1


def test_three_hundred_families():
    digest = json.loads(digest_text(data.c1()))
    briefs = []
    for i in range(300):
        d = copy.deepcopy(digest)
        d["aggregate"]["max_fit_sigma_ratio_to_baseline"] = 1.0 + (i * 37 % 300) / 100
        d["aggregate"]["max_calibration_mean_sigma_star_to_sigma_ratio"] = 1.0 + (i * 11 % 17) / 10
        briefs.append((f"f{i}", json.dumps(ref.brief([(f"a{i}", d)]))))
    report = family_report_json(briefs)
    m = json.loads(family_matrix_json(report))
    assert len(m["pairwise"]) == 44_850
    pairs = [(r["lhs"], r["rhs"]) for r in m["pairwise"]]
    assert pairs == [(f"f{i}", f"f{j}") for i in range(300) for j in range(i + 1, 300)]
    assert ordered(m) == ordered(json.loads(ref.dumps(ref.family_matrix(json.loads(report)))))
    assert math.isfinite(m["families"][0]["joint_severity_score"])


def test_digest_of_a_campaign_the_calibration_layer_wrote():
    # The chain's first level reads the campaign report the calibration layer writes, not only
    # hand-written ones, and agrees with the plain-Python digest of the same document.
    from test_measurement_combine_calibration import D, T

    campaign = c.measurement_combine_calibration_campaign_json(T, D, solver="numerical", n_toys=4, seeds=(1, 2))
    text = digest_text(json.loads(campaign))
    same_document(text, ref.summary(json.loads(campaign)))
    d = json.loads(text)
    assert [s["name"] for s in d["scenarios"]] == ["s1", "s2", "both"]
    assert summary_markdown(text) == ref.summary_markdown(d)
