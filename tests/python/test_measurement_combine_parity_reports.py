"""The two solver-parity reports as Markdown and their digests (JSON and Markdown), against the
plain-Python implementation of mc_reports_reference (floats compared by value, pages byte for
byte)."""

import copy
import json
import re

import pytest

import mc_reports_data as data
import mc_reports_reference as ref
import talvoris._core as c
from test_measurement_combine_reports import NUMBER, _Tables, ordered

P = "measurement_combine_solver_parity_"
study_markdown = getattr(c, P + "scenario_study_markdown")
study_digest_json = getattr(c, P + "scenario_study_summary_json")
study_digest_markdown = getattr(c, P + "scenario_study_summary_markdown")
campaign_markdown = getattr(c, P + "calibration_campaign_markdown")
campaign_digest_json = getattr(c, P + "calibration_campaign_summary_json")
campaign_digest_markdown = getattr(c, P + "calibration_campaign_summary_markdown")


def same_document(text, expected):
    assert ordered(json.loads(text)) == ordered(json.loads(ref.dumps(expected)))


def study_digest(report):
    text = study_digest_json(json.dumps(report))
    same_document(text, ref.scenario_parity_summary(json.loads(json.dumps(report))))
    return text


def campaign_digest(report):
    text = campaign_digest_json(json.dumps(report))
    same_document(text, ref.campaign_parity_summary(json.loads(json.dumps(report))))
    return text


# ---- scenario study --------------------------------------------------------------------


def test_scenario_study_digest_and_pages_of_ss1():
    report = data.ss1()
    text = study_digest(report)
    d = json.loads(text)
    got = {s["name"]: (s["mu_gap_rank"], s["sigma_gap_rank"], s["q_star_gap_rank"], s["label"])
           for s in d["scenarios"]}
    assert got == {"b": (2, 2, 1, "dominant-gap"), "a": (1, 1, 3, "perturbative-overlap-failure"),
                   "m": (3, 3, 2, "supported-systematics-mismatch"), "z": (4, 5, 5, "tight"),
                   "y": (5, 4, 4, "tight")}
    # Rows keep the report's order; a (absent) and z (null) carry no q* gap.
    assert [s["name"] for s in d["scenarios"]] == ["b", "a", "m", "z", "y"]
    assert [s["q_star_abs_diff"] for s in d["scenarios"]] == [0.05, None, 0.02, None, 0.0]
    agg = d["aggregate"]
    assert agg["supported_systematics_mismatch_scenarios"] == ["m"]
    assert agg["perturbative_overlap_failure_scenarios"] == ["a", "m"]
    assert (agg["n_supported_systematics_mismatch_scenarios"], agg["n_perturbative_overlap_failure_scenarios"]) == (1, 2)
    assert list(d) == ["schema_version", "source_schema_version", "poi", "ci_level", "lhs_solver", "rhs_solver",
                       "stability", "baseline", "dominant_mu_gap_scenario", "dominant_sigma_gap_scenario",
                       "dominant_q_star_gap_scenario", "aggregate", "scenarios"]
    assert list(d["baseline"]) == ["lhs_optimizer_method", "rhs_optimizer_method", "mu_abs_diff", "sigma_abs_diff",
                                   "sigma_rel_diff", "chi2_abs_diff", "q_star_abs_diff"]
    assert d["baseline"]["q_star_abs_diff"] is None
    assert NUMBER.sub("0", text) == NUMBER.sub("0", json.dumps(d, indent=2)) and not text.endswith("\n")

    page = study_digest_markdown(text)
    assert page == ref.scenario_parity_summary_markdown(d)
    assert "- Perturbative overlap failures: `a`, `m`\n" in page
    assert "| a | perturbative-overlap-failure | 2 | 1 | 1 | 3 | 0.004000 | 0.020000 | - | yes | no |\n" in page

    page = study_markdown(json.dumps(report))
    assert page == ref.scenario_parity_markdown(report)
    assert ("| y | numerical_profile_gvm_original_theta | analytic_perturbative_order_eps2 | -0.000000 | 0.000000 | "
            "0.000000 | 0.000000 | yes |\n") in page
    assert "- Baseline mu abs diff: `0.001200`\n- Baseline sigma rel diff: `0.006000`\n\n| Scenario |" in page


def rows(*specs):
    """Scenario-study rows from (name, mu gap, sigma rel gap, q* gap, same, lhs, rhs) with the rest fixed."""
    return [(n, mu, 0.0, rel, q, same, lhs, rhs, 1) for n, mu, rel, q, same, lhs, rhs in specs]


STUDY_CASES = {
    # Both "x" rows read the larger rank, so no row holds mu rank 1.
    "repeated names": (rows(("x", 0.3, 0.1, 0.1, True, True, True), ("x", 0.2, 0.1, 0.1, True, True, True),
                            ("y", 0.1, 0.1, 0.1, True, True, True)), {}),
    # No scenario exceeds the baseline: only one literally named "baseline" is dominant.
    "baseline holder": (rows(("baseline", 1e-9, 1e-9, data.ABSENT, True, True, True),
                             ("other", 1e-9, 1e-9, data.ABSENT, True, True, True)),
                        {"baseline": data.parity_baseline(mu=1.0, sigma_rel=1.0, q_star=1.0)}),
    "one scenario": (rows(("solo", 0.5, 0.5, None, True, True, True)), {}),
    # Both checks failed on the largest gap: the systematics check wins.
    "both checks fail": (rows(("big", 9.0, 9.0, 9.0, False, False, True), ("small", 0.1, 0.1, 0.1, True, True, True)),
                         {}),
    "six-decimal rounding": (rows(("up", 0.0, 6e-7, 0.0, True, True, True), ("down", 0.0, 4e-7, 0.0, True, True, True)),
                             {}),
    "aggregate names none of the rows": (rows(("p", 0.5, 0.5, 0.5, True, True, True)), {}),
}


@pytest.mark.parametrize("case", list(STUDY_CASES))
def test_scenario_study_digest_cases(case):
    scenario_rows, kw = STUDY_CASES[case]
    report = data.scenario_parity_report(scenario_rows, **kw)
    if case == "aggregate names none of the rows":
        report["aggregate"].update(max_mu_abs_diff_scenario="q", max_sigma_rel_diff_scenario="",
                                   max_q_star_abs_diff_scenario="P")
        report["aggregate"]["n_scenarios"] = 7  # copied, not counted
    d = json.loads(study_digest(report))
    page = study_digest_markdown(json.dumps(d))
    assert page == ref.scenario_parity_summary_markdown(d)
    labels = [s["label"] for s in d["scenarios"]]
    if case == "repeated names":
        assert [s["mu_gap_rank"] for s in d["scenarios"]] == [2, 2, 3]
    elif case == "baseline holder":
        assert d["dominant_mu_gap_scenario"] == "baseline" and labels == ["dominant-gap", "tight"]
    elif case == "one scenario":
        s = d["scenarios"][0]
        assert (s["mu_gap_rank"], s["sigma_gap_rank"], s["q_star_gap_rank"], s["label"]) == (1, 1, 1, "dominant-gap")
    elif case == "both checks fail":
        assert labels == ["supported-systematics-mismatch", "tight"]
        assert d["aggregate"]["perturbative_overlap_failure_scenarios"] == ["big"]
    elif case == "six-decimal rounding":
        # Equal gaps rank by name: "down" before "up".
        assert "| up | tight | 1 | 2 | 1 | 2 | 0.000000 | 0.000001 | 0.000000 | yes | yes |\n" in page
        assert "| down | tight | 1 | 1 | 2 | 1 | 0.000000 | 0.000000 | 0.000000 | yes | yes |\n" in page
        assert "- Supported-systematics mismatches: `none`\n- Perturbative overlap failures: `none`\n" in page
        assert d["aggregate"]["supported_systematics_mismatch_scenarios"] == []
    elif case == "aggregate names none of the rows":
        assert labels == ["tight"] and d["aggregate"]["n_scenarios"] == 7


# ---- calibration campaign --------------------------------------------------------------


def test_campaign_digest_and_pages_of_cp1():
    report = data.cp1()
    text = campaign_digest(report)
    d = json.loads(text)
    got = {s["name"]: (s["fit_gap_rank"], s["calibration_gap_rank"], s["label"]) for s in d["scenarios"]}
    assert got == {"s1": (3, 3, "tight"), "s2": (1, 1, "dominant-fit-and-calibration-gap"),
                   "s4": (2, 4, "toy-method-mismatch"), "s3": (4, 2, "tight")}
    assert d["aggregate"]["toy_generation_method_mismatch_scenarios"] == ["s4"]
    assert d["aggregate"]["n_toy_generation_method_mismatch_scenarios"] == 1
    assert list(d)[7:9] == ["n_toys", "seeds"] and (d["n_toys"], d["seeds"]) == (128, [42, 43, 44])
    assert list(d["scenarios"][0]) == [
        "name", "n_assignments", "fit_gap_rank", "calibration_gap_rank", "fit_mu_abs_diff", "fit_sigma_rel_diff",
        "fit_q_star_abs_diff", "calibration_ratio_center_abs_diff", "sigma_star_ge_sigma_fraction_abs_diff",
        "bartlett_improves_mean_q_fraction_abs_diff", "same_toy_generation_method", "label"]
    assert d["scenarios"][0]["fit_q_star_abs_diff"] is None and d["baseline"]["q_star_abs_diff"] == 0.001

    page = campaign_digest_markdown(text)
    assert page == ref.campaign_parity_summary_markdown(d)
    assert "- Toy-method mismatches: `s4`\n" in page
    assert "| s1 | tight | 1 | 3 | 3 | 0.002000 | 0.030000 | - | 0.002000 | 0.010000 | 0.020000 | yes |\n" in page

    page = campaign_markdown(json.dumps(report))
    assert page == ref.campaign_parity_markdown(report)
    assert "- Solver pair: `numerical-paper` vs `analytic-perturbative`\n- Seeds: `42`, `43`, `44`\n" in page


def campaign_rows(*specs):
    """Campaign rows from (name, fit sigma rel gap, centre gap, lhs toy, rhs toy) with the rest fixed."""
    return [(n, 0.01, fit, None, cal, 0.0, 0.0, lhs, rhs, 1) for n, fit, cal, lhs, rhs in specs]


T = data.TOY_METHOD


def test_campaign_digest_labels_and_copies():
    # The aggregate's holders decide the labels: "b" (listed first) holds the fit maximum while
    # "a" holds fit rank 1; "cal" only the calibration one; the toy checks are byte for byte.
    report = data.campaign_parity_report(campaign_rows(
        ("b", 0.5, 0.1, T, T), ("a", 0.5, 0.2, T, T), ("cal", 0.1, 0.9, T, T), ("case", 0.0, 0.0, T, T.upper()),
        ("space", -0.0, -0.0, T, T + " "), ("both", 0.0, 0.0, T, T)), seeds=())
    report["aggregate"]["max_calibration_ratio_center_abs_diff_scenario"] = "cal"
    report["aggregate"]["n_scenarios"] = 2
    d = json.loads(campaign_digest(report))
    assert report["aggregate"]["max_fit_sigma_rel_diff_scenario"] == "b"
    got = [(s["name"], s["fit_gap_rank"], s["calibration_gap_rank"], s["label"]) for s in d["scenarios"]]
    assert got == [("b", 2, 3, "dominant-fit-gap"), ("a", 1, 2, "tight"), ("cal", 3, 1, "dominant-calibration-gap"),
                   ("case", 5, 5, "toy-method-mismatch"), ("space", 6, 6, "toy-method-mismatch"),
                   ("both", 4, 4, "tight")]
    assert d["aggregate"]["toy_generation_method_mismatch_scenarios"] == ["case", "space"]
    assert d["seeds"] == [] and d["aggregate"]["n_scenarios"] == 2
    assert "\n  \"seeds\": [],\n" in campaign_digest_json(json.dumps(report))
    assert campaign_digest_markdown(json.dumps(d)) == ref.campaign_parity_summary_markdown(d)
    assert "- Seeds: ``\n" in campaign_markdown(json.dumps(report))

    # One name for both maxima, and the fit leader with differing toy methods.
    solo = data.campaign_parity_report(campaign_rows(("s", 0.2, 0.2, T, T)))
    assert [s["label"] for s in json.loads(campaign_digest(solo))["scenarios"]] == ["dominant-fit-and-calibration-gap"]
    mixed = data.campaign_parity_report(campaign_rows(("s", 0.2, 0.2, T, "x"), ("t", 0.1, 0.1, T, T)))
    d = json.loads(campaign_digest(mixed))
    assert d["dominant_fit_gap_scenario"] == "s" and [s["label"] for s in d["scenarios"]] == [
        "toy-method-mismatch", "tight"]
    assert [s["same_toy_generation_method"] for s in d["scenarios"]] == [False, True]


# ---- refusals and reading --------------------------------------------------------------


def test_messages():
    ss1, cp1 = data.ss1(), data.cp1()
    cases = [
        (study_digest_json, dict(ss1, schema_version=ref.SCENARIO_PARITY_DIGEST, scenarios=[]),
         f"unsupported scenario-study solver parity schema_version '{ref.SCENARIO_PARITY_DIGEST}'"),
        (study_digest_json, dict(ss1, scenarios=[]), "scenario-study solver parity digest requires at least one scenario"),
        (study_markdown, dict(ss1, schema_version=ref.SCENARIO_PARITY + " "),
         f"unsupported scenario-study solver parity schema_version '{ref.SCENARIO_PARITY} '"),
        (study_digest_markdown, dict(ref.scenario_parity_summary(ss1), schema_version=ref.SCENARIO_PARITY),
         f"unsupported scenario-study solver parity digest schema_version '{ref.SCENARIO_PARITY}'"),
        (campaign_digest_json, dict(cp1, schema_version=ref.CAMPAIGN_PARITY_DIGEST, scenarios=[]),
         f"unsupported calibration-campaign solver parity schema_version '{ref.CAMPAIGN_PARITY_DIGEST}'"),
        (campaign_digest_json, dict(cp1, scenarios=[]),
         "calibration-campaign solver parity digest requires at least one scenario"),
        (campaign_markdown, dict(cp1, schema_version=ref.CAMPAIGN_PARITY.upper()),
         f"unsupported calibration-campaign solver parity schema_version '{ref.CAMPAIGN_PARITY.upper()}'"),
        (campaign_digest_markdown, dict(ref.campaign_parity_summary(cp1), schema_version=ref.CAMPAIGN_PARITY),
         f"unsupported calibration-campaign solver parity digest schema_version '{ref.CAMPAIGN_PARITY}'"),
    ]
    for fn, doc, message in cases:
        with pytest.raises(ValueError) as e:
            fn(ref.dumps(doc))
        assert str(e.value) == "Validation error: " + message


@pytest.mark.parametrize("fn, doc, message", [
    # A report given to a digest page fails in the reader, not in the schema check.
    (study_digest_markdown, "ss1", "Invalid scenario-study solver parity digest JSON: missing field `"),
    (campaign_digest_markdown, "cp1", "Invalid calibration-campaign solver parity digest JSON: missing field `"),
    (study_markdown, "{}", "Invalid scenario-study solver parity JSON: missing field `schema_version`"),
    (campaign_markdown, "{} x", "Invalid calibration-campaign solver parity JSON: "),
    (campaign_digest_json, "[]",
     "Invalid calibration-campaign solver parity JSON: invalid length 0, expected struct "
     "MeasurementCombinationCalibrationCampaignSolverParityReport with 11 elements"),
])
def test_unreadable_texts(fn, doc, message):
    text = {"ss1": json.dumps(data.ss1()), "cp1": json.dumps(data.cp1())}.get(doc, doc)
    with pytest.raises(ValueError) as e:
        fn(text)
    assert str(e.value).startswith(message) and re.search(r" at line \d+ column \d+$", str(e.value))


def test_reading_rules():
    ss1 = data.ss1()
    # A null gap is refused, while a null q* gap reads as absent.
    bad = copy.deepcopy(ss1)
    bad["scenarios"][0]["mu_abs_diff"] = None
    with pytest.raises(ValueError, match=r"^Invalid scenario-study solver parity JSON: invalid type: null"):
        study_digest_json(json.dumps(bad))
    nulls = copy.deepcopy(ss1)
    nulls["scenarios"][1]["q_star_abs_diff"] = None
    nulls["baseline"]["q_star_abs_diff"] = None
    assert study_digest_json(json.dumps(nulls)) == study_digest_json(json.dumps(ss1))
    # Unknown keys at any level are skipped; a record may be the array of its values.
    extra = copy.deepcopy(ss1)
    extra["x"] = 1
    extra["baseline"]["x"] = [None]
    extra["scenarios"][2]["x"] = {}
    extra["scenarios"][2]["assignments"][0]["x"] = "y"
    extra["scenarios"][0] = list(extra["scenarios"][0].values())
    extra["aggregate"]["x"] = None
    assert study_digest_json(json.dumps(extra)) == study_digest_json(json.dumps(ss1))
    # Seeds and n_toys take non-negative integers; numbers too large for a double are refused.
    for key, value in (("n_toys", -1), ("seeds", [1.5])):
        with pytest.raises(ValueError, match="^Invalid calibration-campaign solver parity JSON: "):
            campaign_digest_json(json.dumps(dict(data.cp1(), **{key: value})))
    huge = json.dumps(data.cp1()).replace('"fit_mu_abs_diff": 0.002', '"fit_mu_abs_diff": 1e999', 1)
    with pytest.raises(ValueError, match="^Invalid calibration-campaign solver parity JSON: number out of range"):
        campaign_digest_json(huge)
    dup = json.dumps(data.cp1()).replace('"poi": "mu"', '"poi": "mu", "poi": "x"', 1)
    with pytest.raises(ValueError, match="duplicate field `poi` at line"):
        campaign_markdown(dup)
    with pytest.raises(TypeError) as e:
        study_digest_json(None)
    assert str(e.value).startswith("argument 'report_json': ")
    with pytest.raises(UnicodeEncodeError):
        campaign_digest_markdown("\ud800")
    assert study_digest_json(report_json=json.dumps(ss1)) == study_digest_json(json.dumps(ss1))


def test_empty_pages():
    # A report without scenarios renders its page; the text ends at the alignment row.
    page = study_markdown(json.dumps(dict(data.ss1(), scenarios=[])))
    assert page == ("# Measurement Combination Scenario Study Solver Parity\n\n- POI: `mu`\n"
                    "- Solver pair: `numerical-paper` vs `analytic-perturbative`\n"
                    "- Baseline mu abs diff: `0.001200`\n- Baseline sigma rel diff: `0.006000`\n\n"
                    "| Scenario | LHS method | RHS method | Mu abs diff | Sigma abs diff | Sigma rel diff | "
                    "q* abs diff | Same supported systs |\n| --- | --- | --- | ---: | ---: | ---: | ---: | --- |\n")
    report = dict(data.cp1(), scenarios=[])
    assert campaign_markdown(json.dumps(report)) == ref.campaign_parity_markdown(report)
    assert campaign_markdown(json.dumps(report)).endswith("| --- | --- | --- | ---: | ---: | ---: | ---: | --- | --- |\n")
    # Digests without entries (not written by the builder) render too; "none" as a name prints
    # like an empty list.
    d = json.loads(campaign_digest_json(json.dumps(data.cp1())))
    d["scenarios"], d["aggregate"]["toy_generation_method_mismatch_scenarios"] = [], []
    page = campaign_digest_markdown(json.dumps(d))
    assert page == ref.campaign_parity_summary_markdown(d) and "- Toy-method mismatches: `none`\n\n" in page
    d["aggregate"]["toy_generation_method_mismatch_scenarios"] = ["none"]
    assert campaign_digest_markdown(json.dumps(d)) == page
    d = json.loads(study_digest_json(json.dumps(data.ss1())))
    d["scenarios"] = []
    d["aggregate"]["perturbative_overlap_failure_scenarios"] = ["s1", "s2", "s3"]
    page = study_digest_markdown(json.dumps(d))
    assert page == ref.scenario_parity_summary_markdown(d)
    assert "- Perturbative overlap failures: `s1`, `s2`, `s3`\n\n| Scenario |" in page and page.endswith("| --- |\n")


def test_pages_render_as_tables():
    markdown = pytest.importorskip("markdown")
    ss1, cp1 = json.dumps(data.ss1()), json.dumps(data.cp1())
    pages = {
        "study report": (study_markdown(ss1), [3, 4, 5, 6], 8),
        "study digest": (study_digest_markdown(study_digest_json(ss1)), [2, 3, 4, 5, 6, 7, 8], 11),
        "campaign report": (campaign_markdown(cp1), [3, 4, 5, 6], 9),
        "campaign digest": (campaign_digest_markdown(campaign_digest_json(cp1)), [2, 3, 4, 5, 6, 7, 8, 9, 10], 12),
    }
    for name, (page, right, n_cells) in pages.items():
        assert page.startswith("# Measurement Combination") and page.endswith("|\n") and "\n\n\n" not in page
        parser = _Tables()
        parser.feed(markdown.markdown(page, extensions=["tables"]))
        (rows,) = parser.tables
        assert len(rows) >= 5 and {len(r) for r in rows} == {n_cells}, name
        for r in rows:
            assert [i for i, flag in enumerate(r) if flag] == right, name


def test_ten_thousand_scenarios():
    study_rows = [(f"s{i:05d}", (i % 997) / 1e4, (i % 13) / 1e5, (i % 991) / 1e3, [0.5, None, data.ABSENT][i % 3],
                   i % 11 != 0, i % 7 != 0, True, i % 4) for i in range(10_000)]
    report = data.scenario_parity_report(study_rows)
    digest = study_digest(report)
    assert study_digest_markdown(digest) == ref.scenario_parity_summary_markdown(json.loads(digest))
    assert len(study_markdown(json.dumps(report)).splitlines()) == 9 + 10_000

    campaign = data.campaign_parity_report([(f"s{i:05d}", (i % 97) / 1e3, (i % 89) / 1e4, None, (i % 83) / 1e4,
                                             0.01, 0.02, T, T if i % 5 else "other", i % 3) for i in range(10_000)])
    digest = campaign_digest(campaign)
    assert campaign_digest_markdown(digest) == ref.campaign_parity_summary_markdown(json.loads(digest))
    assert campaign_markdown(json.dumps(campaign)) == ref.campaign_parity_markdown(campaign)


def test_digests_of_reports_the_calibration_layer_wrote():
    from test_measurement_combine_calibration import D, T as SPEC

    study = c.measurement_combine_solver_parity_scenario_study_json(SPEC, D, lhs_solver="numerical",
                                                                     rhs_solver="analytic-perturbative")
    digest = study_digest(json.loads(study))
    assert [s["name"] for s in json.loads(digest)["scenarios"]] == ["s1", "s2", "both"]
    assert study_digest_markdown(digest) == ref.scenario_parity_summary_markdown(json.loads(digest))
    assert study_markdown(study) == ref.scenario_parity_markdown(json.loads(study))

    # Toy calibrations with error-on-error run under the numerical solver only.
    campaign = c.measurement_combine_solver_parity_calibration_campaign_json(
        SPEC, D, lhs_solver="numerical", rhs_solver="numerical", n_toys=4, seeds=[1, 2])
    digest = campaign_digest(json.loads(campaign))
    assert campaign_digest_markdown(digest) == ref.campaign_parity_summary_markdown(json.loads(digest))
    assert campaign_markdown(campaign) == ref.campaign_parity_markdown(json.loads(campaign))
