"""A plain-Python implementation of the campaign report chain and of the solver-parity digests
and pages, written from the text of the levels: the reference of the tests and the peer of
bench/combination_reports_bench.py.

Documents are dicts in written key order; `dumps` writes them as the levels do (two-space
indent, non-finite floats as null). Ranking: `sorted` on the IEEE total-order key, names by
their UTF-8 bytes; numbers in pages: format(x, ".6f").
"""

import json
import math
import struct

DIGEST = "talvoris_measurement_combination_calibration_campaign_summary_v0"
BRIEF = "talvoris_measurement_combination_calibration_campaign_brief_v0"
FAMILY_REPORT = "talvoris_measurement_combination_calibration_campaign_family_report_v0"
FAMILY_MATRIX = "talvoris_measurement_combination_calibration_campaign_family_matrix_v0"
PORTFOLIO = "talvoris_measurement_combination_calibration_campaign_portfolio_v0"
STABILITY = "talvoris_measurement_combination_calibration_campaign_portfolio_stability_v0"
CAMPAIGN = "talvoris_measurement_combination_calibration_campaign_v0"
RESEARCH = "research-grade"


class Refusal(ValueError):
    """A builder or renderer refusal; str() is the message after "Validation error: "."""


def total_order_key(x):
    b = struct.unpack("<q", struct.pack("<d", x))[0]
    return b ^ ((b >> 63) & 0x7FFFFFFFFFFFFFFF)


def ranked(items):
    """(name, value) pairs in ranked order: value descending in the total order, then names."""
    return sorted(items, key=lambda it: (-total_order_key(it[1]), it[0].encode()))


def rank_table(ranked_items):
    table = {}
    for i, (name, _) in enumerate(ranked_items):
        table[name] = i + 1
    return table


def six(x):
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return format(x, ".6f")


def _finite_or_none(v):
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, dict):
        return {k: _finite_or_none(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_finite_or_none(x) for x in v]
    return v


def dumps(doc):
    return json.dumps(_finite_or_none(doc), indent=2, ensure_ascii=False)


def _max_skip_nan(values):
    m = -math.inf
    for v in values:
        if v > m:
            m = v
    return m


def _dominance(d, a, b):
    if abs(d) <= 1e-12:
        return "tie"
    return "lhs_higher" if a > b else "rhs_higher"


def _poi_union(names):
    s = sorted(set(names), key=lambda n: n.encode())
    return (s[0] if len(s) == 1 else None), s


# ---- levels ----------------------------------------------------------------------------


def summary(report):
    if report["schema_version"] != CAMPAIGN:
        raise Refusal(f"unsupported calibration campaign schema_version '{report['schema_version']}'")
    scenarios = report["scenarios"]
    if not scenarios:
        raise Refusal("calibration campaign summary requires at least one scenario")
    fit = rank_table(ranked([(s["name"], float(s["comparison"]["fit_sigma_ratio_to_baseline"])) for s in scenarios]))
    cal = rank_table(ranked([(s["name"], float(s["comparison"]["calibration_max_mean_sigma_star_to_sigma_ratio"]))
                             for s in scenarios]))
    rows, neutral = [], []
    for s in scenarios:
        c = s["comparison"]
        lo = float(c["calibration_min_mean_sigma_star_to_sigma_ratio"])
        hi = float(c["calibration_max_mean_sigma_star_to_sigma_ratio"])
        center = (lo + hi) * 0.5
        near = abs(center - 1.0) <= 0.001
        fr, cr = fit[s["name"]], cal[s["name"]]
        if fr == 1 and cr == 1:
            label = "dominant-fit-and-calibration"
        elif fr == 1:
            label = "dominant-fit"
        elif cr == 1:
            label = "dominant-calibration"
        elif near:
            label = "calibration-neutral"
        else:
            label = "secondary:" + s["name"]
        if near:
            neutral.append(s["name"])
        rows.append({
            "name": s["name"],
            "n_assignments": len(s["assignments"]),
            "fit_rank_by_sigma": fr,
            "calibration_rank_by_sigma_ratio": cr,
            "fit_sigma_ratio_to_baseline": float(c["fit_sigma_ratio_to_baseline"]),
            "fit_sigma_delta_from_baseline": float(c["fit_sigma_ratio_to_baseline"]) - 1.0,
            "fit_interval_width_ratio_to_baseline": float(c["fit_interval_width_ratio_to_baseline"]),
            "calibration_mean_sigma_star_to_sigma_ratio_center": center,
            "calibration_mean_sigma_star_to_sigma_ratio_span": hi - lo,
            "calibration_min_sigma_star_ge_sigma_fraction": float(c["calibration_min_sigma_star_ge_sigma_fraction"]),
            "bartlett_improves_mean_q_fraction": float(c["bartlett_improves_mean_q_fraction"]),
            "supported_systematics": list(s["fit"]["diagnostics"]["bartlett"]["supported_systematics"]),
            "label": label,
        })
    agg = report["aggregate"]
    return {
        "schema_version": DIGEST,
        "source_schema_version": report["schema_version"],
        "poi": report["poi"],
        "ci_level": float(report["ci_level"]),
        "stability": report["stability"],
        "baseline_mu_hat": float(report["baseline"]["mu_hat"]),
        "baseline_sigma": float(report["baseline"]["confidence_interval"]["sigma"]),
        "dominant_fit_scenario": agg["widest_fit_interval_scenario"],
        "dominant_calibration_scenario": agg["highest_calibration_sigma_ratio_scenario"],
        "aggregate": {
            "n_scenarios": agg["n_scenarios"],
            "n_calibration_neutral_scenarios": len(neutral),
            "max_fit_sigma_ratio_to_baseline": float(agg["max_fit_sigma_ratio_to_baseline"]),
            "max_calibration_mean_sigma_star_to_sigma_ratio": float(agg["max_calibration_mean_sigma_star_to_sigma_ratio"]),
            "near_neutral_calibration_scenarios": neutral,
        },
        "scenarios": rows,
    }


def brief(labeled):
    if not labeled:
        raise Refusal("calibration campaign brief requires at least one digest")
    for label, d in labeled:
        if d["schema_version"] != DIGEST:
            raise Refusal(f"unsupported calibration campaign summary schema_version '{d['schema_version']}' for '{label}'")
    shared, pois = _poi_union(d["poi"] for _, d in labeled)
    entries = []
    for label, d in labeled:
        a = d["aggregate"]
        entries.append({
            "label": label,
            "poi": d["poi"],
            "dominant_fit_scenario": d["dominant_fit_scenario"],
            "dominant_calibration_scenario": d["dominant_calibration_scenario"],
            "max_fit_sigma_ratio_to_baseline": float(a["max_fit_sigma_ratio_to_baseline"]),
            "max_calibration_mean_sigma_star_to_sigma_ratio": float(a["max_calibration_mean_sigma_star_to_sigma_ratio"]),
            "n_near_neutral_calibration_scenarios": a["n_calibration_neutral_scenarios"],
            "near_neutral_calibration_scenarios": list(a["near_neutral_calibration_scenarios"]),
        })
    return {
        "schema_version": BRIEF,
        "source_schema_version": DIGEST,
        "stability": RESEARCH,
        "shared_poi": shared,
        "pois": pois,
        "entries": entries,
        "aggregate": {
            "n_artifacts": len(labeled),
            "labels": [label for label, _ in labeled],
            "highest_fit_inflation_label": ranked([(e["label"], e["max_fit_sigma_ratio_to_baseline"])
                                                   for e in entries])[0][0],
            "highest_calibration_inflation_label": ranked([(e["label"], e["max_calibration_mean_sigma_star_to_sigma_ratio"])
                                                           for e in entries])[0][0],
            "labels_with_near_neutral_calibration": [label for label, d in labeled
                                                     if d["aggregate"]["n_calibration_neutral_scenarios"] != 0],
        },
    }


def family_report(labeled):
    if not labeled:
        raise Refusal("calibration campaign family report requires at least one brief")
    families, names = [], []
    for label, b in labeled:
        if b["schema_version"] != BRIEF:
            raise Refusal(f"unsupported calibration campaign brief schema_version '{b['schema_version']}' for '{label}'")
        names.extend(b["pois"])
        es, agg = b["entries"], b["aggregate"]
        fits = [(e["label"], float(e["max_fit_sigma_ratio_to_baseline"])) for e in es]
        cals = [(e["label"], float(e["max_calibration_mean_sigma_star_to_sigma_ratio"])) for e in es]
        shared = b.get("shared_poi")
        families.append({
            "label": label,
            "shared_poi": shared,
            "pois": list(b["pois"]),
            "n_artifacts": agg["n_artifacts"],
            "artifact_labels": list(agg["labels"]),
            "highest_fit_inflation_artifact": ranked(fits)[0][0] if es else agg["highest_fit_inflation_label"],
            "highest_fit_inflation_value": _max_skip_nan(v for _, v in fits),
            "highest_calibration_inflation_artifact": ranked(cals)[0][0] if es else agg["highest_calibration_inflation_label"],
            "highest_calibration_inflation_value": _max_skip_nan(v for _, v in cals),
            "labels_with_near_neutral_calibration": list(agg["labels_with_near_neutral_calibration"]),
            "has_mixed_pois": shared is None and len(b["pois"]) >= 2,
        })
    shared, pois = _poi_union(names)
    return {
        "schema_version": FAMILY_REPORT,
        "source_schema_version": BRIEF,
        "stability": RESEARCH,
        "shared_poi": shared,
        "pois": pois,
        "families": families,
        "aggregate": {
            "n_families": len(labeled),
            "n_total_artifacts": sum(f["n_artifacts"] for f in families),
            "family_labels": [label for label, _ in labeled],
            "family_with_highest_fit_inflation": ranked([(f["label"], f["highest_fit_inflation_value"])
                                                         for f in families])[0][0],
            "family_with_highest_calibration_inflation": ranked([(f["label"], f["highest_calibration_inflation_value"])
                                                                 for f in families])[0][0],
            "families_with_mixed_pois": [f["label"] for f in families if f["has_mixed_pois"]],
            "families_with_near_neutral_calibration": [label for label, b in labeled
                                                       if b["aggregate"]["labels_with_near_neutral_calibration"]],
        },
    }


def _relation(lhs, rhs, fa, fb, ca, cb, ja, jb, same):
    df, dc, dj = fa - fb, ca - cb, ja - jb
    return {"lhs": lhs, "rhs": rhs, "lhs_fit_minus_rhs": df, "lhs_calibration_minus_rhs": dc,
            "lhs_joint_minus_rhs": dj, "fit_dominance": _dominance(df, fa, fb),
            "calibration_dominance": _dominance(dc, ca, cb), "joint_dominance": _dominance(dj, ja, jb),
            "same_poi_coverage": same}


def family_matrix(report):
    if report["schema_version"] != FAMILY_REPORT:
        raise Refusal(f"unsupported calibration campaign family report schema_version '{report['schema_version']}'")
    fams = report["families"]
    fit = [float(f["highest_fit_inflation_value"]) for f in fams]
    cal = [float(f["highest_calibration_inflation_value"]) for f in fams]
    joint = [a * b for a, b in zip(fit, cal)]
    labels = [f["label"] for f in fams]
    fr, cr, jr = (ranked(list(zip(labels, v))) for v in (fit, cal, joint))
    ft, ct, jt = rank_table(fr), rank_table(cr), rank_table(jr)
    leader = ""
    for name in sorted(jt, key=lambda n: n.encode()):
        if jt[name] == 1:
            leader = name
            break
    entries = [{"label": f["label"], "highest_fit_inflation_value": fit[i],
                "highest_calibration_inflation_value": cal[i], "joint_severity_score": joint[i],
                "fit_rank": ft[f["label"]], "calibration_rank": ct[f["label"]], "joint_rank": jt[f["label"]],
                "n_artifacts": f["n_artifacts"], "has_mixed_pois": f["has_mixed_pois"]} for i, f in enumerate(fams)]
    pairs = [_relation(labels[i], labels[j], fit[i], fit[j], cal[i], cal[j], joint[i], joint[j],
                       fams[i]["pois"] == fams[j]["pois"])
             for i in range(len(fams)) for j in range(i + 1, len(fams))]
    return {
        "schema_version": FAMILY_MATRIX,
        "source_schema_version": FAMILY_REPORT,
        "stability": RESEARCH,
        "shared_poi": report.get("shared_poi"),
        "pois": list(report["pois"]),
        "families": entries,
        "pairwise": pairs,
        "aggregate": {
            "n_families": report["aggregate"]["n_families"],
            "fit_order": [n for n, _ in fr],
            "calibration_order": [n for n, _ in cr],
            "joint_order": [n for n, _ in jr],
            "family_with_highest_joint_severity": leader,
            "families_with_mixed_pois": list(report["aggregate"]["families_with_mixed_pois"]),
        },
    }


def portfolio(labeled):
    if not labeled:
        raise Refusal("calibration campaign portfolio report requires at least one family matrix")
    entries, names = [], []
    for label, m in labeled:
        if m["schema_version"] != FAMILY_MATRIX:
            raise Refusal(f"unsupported calibration campaign family matrix schema_version '{m['schema_version']}' "
                          f"for '{label}'")
        names.extend(m["pois"])
        fams, agg = m["families"], m["aggregate"]
        shared = m.get("shared_poi")
        entries.append({
            "label": label, "shared_poi": shared, "pois": list(m["pois"]), "n_families": agg["n_families"],
            "family_leader": agg["family_with_highest_joint_severity"],
            "max_fit_inflation": _max_skip_nan(float(f["highest_fit_inflation_value"]) for f in fams),
            "max_calibration_inflation": _max_skip_nan(float(f["highest_calibration_inflation_value"]) for f in fams),
            "max_joint_severity": _max_skip_nan(float(f["joint_severity_score"]) for f in fams),
            "fit_order": list(agg["fit_order"]), "calibration_order": list(agg["calibration_order"]),
            "joint_order": list(agg["joint_order"]),
            "has_mixed_pois": shared is None and len(m["pois"]) >= 2,
        })
    shared, pois = _poi_union(names)
    n = len(entries)
    pairs = []
    for i in range(n):
        a = entries[i]
        for j in range(i + 1, n):
            b = entries[j]
            pairs.append(_relation(a["label"], b["label"], a["max_fit_inflation"], b["max_fit_inflation"],
                                   a["max_calibration_inflation"], b["max_calibration_inflation"],
                                   a["max_joint_severity"], b["max_joint_severity"], a["pois"] == b["pois"]))

    def lead(key):
        return ranked([(e["label"], e[key]) for e in entries])[0][0]

    return {
        "schema_version": PORTFOLIO,
        "source_schema_version": FAMILY_MATRIX,
        "stability": RESEARCH,
        "shared_poi": shared,
        "pois": pois,
        "entries": entries,
        "pairwise": pairs,
        "aggregate": {
            "n_portfolios": n,
            "portfolio_labels": [label for label, _ in labeled],
            "portfolio_with_highest_fit_inflation": lead("max_fit_inflation"),
            "portfolio_with_highest_calibration_inflation": lead("max_calibration_inflation"),
            "portfolio_with_highest_joint_severity": lead("max_joint_severity"),
            "portfolios_with_mixed_pois": [e["label"] for e in entries if e["has_mixed_pois"]],
        },
    }


def portfolio_stability(labeled):
    if not labeled:
        raise Refusal("calibration campaign portfolio stability report requires at least one portfolio")
    runs, names = [], []
    for label, p in labeled:
        if p["schema_version"] != PORTFOLIO:
            raise Refusal(f"unsupported calibration campaign portfolio schema_version '{p['schema_version']}' "
                          f"for '{label}'")
        names.extend(p["pois"])
        agg, es = p["aggregate"], p["entries"]
        shared = p.get("shared_poi")

        def order(key):
            return [n for n, _ in ranked([(e["label"], float(e[key])) for e in es])]

        runs.append({
            "label": label, "shared_poi": shared, "pois": list(p["pois"]), "n_portfolios": agg["n_portfolios"],
            "fit_leader": agg["portfolio_with_highest_fit_inflation"],
            "calibration_leader": agg["portfolio_with_highest_calibration_inflation"],
            "joint_leader": agg["portfolio_with_highest_joint_severity"],
            "fit_order": order("max_fit_inflation"), "calibration_order": order("max_calibration_inflation"),
            "joint_order": order("max_joint_severity"),
            "has_mixed_pois": shared is None and len(p["pois"]) > 1,
        })
    pairs = []
    for i in range(len(runs)):
        a = runs[i]
        for j in range(i + 1, len(runs)):
            b = runs[j]
            pairs.append({
                "lhs": a["label"], "rhs": b["label"], "same_poi_coverage": a["pois"] == b["pois"],
                "same_portfolio_labels": set(a["fit_order"]) == set(b["fit_order"]),
                "same_fit_leader": a["fit_leader"] == b["fit_leader"],
                "same_calibration_leader": a["calibration_leader"] == b["calibration_leader"],
                "same_joint_leader": a["joint_leader"] == b["joint_leader"],
                "same_fit_order": a["fit_order"] == b["fit_order"],
                "same_calibration_order": a["calibration_order"] == b["calibration_order"],
                "same_joint_order": a["joint_order"] == b["joint_order"],
            })
    shared, pois = _poi_union(names)
    ref = runs[0]
    return {
        "schema_version": STABILITY,
        "source_schema_version": PORTFOLIO,
        "stability": RESEARCH,
        "shared_poi": shared,
        "pois": pois,
        "runs": runs,
        "pairwise": pairs,
        "aggregate": {
            "n_runs": len(runs),
            "run_labels": [r["label"] for r in runs],
            "reference_run": ref["label"],
            "stable_fit_leader": all(r["fit_leader"] == ref["fit_leader"] for r in runs),
            "stable_calibration_leader": all(r["calibration_leader"] == ref["calibration_leader"] for r in runs),
            "stable_joint_leader": all(r["joint_leader"] == ref["joint_leader"] for r in runs),
            "stable_fit_order": all(p["same_fit_order"] for p in pairs),
            "stable_calibration_order": all(p["same_calibration_order"] for p in pairs),
            "stable_joint_order": all(p["same_joint_order"] for p in pairs),
            "runs_with_mixed_pois": [r["label"] for r in runs if r["has_mixed_pois"]],
        },
    }


# ---- pages -----------------------------------------------------------------------------


def _codes(names):
    return "`" + "`, `".join(names) + "`"


def _codes_or_none(names):
    return _codes(names) if names else "none"


def _row(cells):
    return "| " + " | ".join(cells) + " |"


def _yes(b):
    return "yes" if b else "no"


def _poi_line(doc):
    return f"- POI: `{doc['shared_poi']}`" if doc.get("shared_poi") is not None else f"- POIs: {_codes(doc['pois'])}"


def _poi_cell(doc):
    return doc["shared_poi"] if doc.get("shared_poi") is not None else ", ".join(doc["pois"])


def _page(lines):
    return "\n".join(lines) + "\n"


def summary_markdown(d):
    if d["schema_version"] != DIGEST:
        raise Refusal(f"unsupported calibration campaign summary schema_version '{d['schema_version']}'")
    lines = ["# Measurement Combination Calibration Campaign Digest", "",
             f"- POI: `{d['poi']}`",
             f"- Baseline: `mu_hat = {six(d['baseline_mu_hat'])}` and `sigma = {six(d['baseline_sigma'])}`",
             f"- Dominant fit scenario: `{d['dominant_fit_scenario']}`",
             f"- Dominant calibration scenario: `{d['dominant_calibration_scenario']}`",
             "- Near-neutral calibration scenarios: " + _codes_or_none(d["aggregate"]["near_neutral_calibration_scenarios"]),
             "",
             "| Scenario | Label | Fit Rank | Cal Rank | Fit sigma ratio | Fit delta | Cal center | Cal span | "
             "Min sigma*>=sigma frac | Bartlett improve frac | Supported systs |",
             "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |"]
    for s in d["scenarios"]:
        lines.append(_row([s["name"], s["label"], str(s["fit_rank_by_sigma"]), str(s["calibration_rank_by_sigma_ratio"]),
                           six(s["fit_sigma_ratio_to_baseline"]), six(s["fit_sigma_delta_from_baseline"]),
                           six(s["calibration_mean_sigma_star_to_sigma_ratio_center"]),
                           six(s["calibration_mean_sigma_star_to_sigma_ratio_span"]),
                           six(s["calibration_min_sigma_star_ge_sigma_fraction"]),
                           six(s["bartlett_improves_mean_q_fraction"]),
                           ", ".join(s["supported_systematics"]) or "-"]))
    return _page(lines)


def brief_markdown(b):
    if b["schema_version"] != BRIEF:
        raise Refusal(f"unsupported calibration campaign brief schema_version '{b['schema_version']}'")
    a = b["aggregate"]
    lines = ["# Measurement Combination Calibration Campaign Brief", "", _poi_line(b),
             f"- Highest fit inflation artifact: `{a['highest_fit_inflation_label']}`",
             f"- Highest calibration inflation artifact: `{a['highest_calibration_inflation_label']}`",
             "- Artifacts with near-neutral calibration: " + _codes_or_none(a["labels_with_near_neutral_calibration"]),
             "",
             "| Label | POI | Dominant fit | Dominant calibration | Max fit sigma ratio | Max calibration ratio | "
             "Near-neutral count | Near-neutral scenarios |",
             "| --- | --- | --- | --- | ---: | ---: | ---: | --- |"]
    for e in b["entries"]:
        lines.append(_row([e["label"], e["poi"], e["dominant_fit_scenario"], e["dominant_calibration_scenario"],
                           six(e["max_fit_sigma_ratio_to_baseline"]),
                           six(e["max_calibration_mean_sigma_star_to_sigma_ratio"]),
                           str(e["n_near_neutral_calibration_scenarios"]),
                           ", ".join(e["near_neutral_calibration_scenarios"]) or "-"]))
    return _page(lines)


def family_report_markdown(r):
    if r["schema_version"] != FAMILY_REPORT:
        raise Refusal(f"unsupported calibration campaign family report schema_version '{r['schema_version']}'")
    a = r["aggregate"]
    lines = ["# Measurement Combination Calibration Campaign Family Report", "", _poi_line(r),
             f"- Family with highest fit inflation: `{a['family_with_highest_fit_inflation']}`",
             f"- Family with highest calibration inflation: `{a['family_with_highest_calibration_inflation']}`",
             "- Families with mixed POIs: " + _codes_or_none(a["families_with_mixed_pois"]),
             "- Families with near-neutral calibration: " + _codes_or_none(a["families_with_near_neutral_calibration"]),
             "",
             "| Family | POIs | Artifacts | Highest fit artifact | Max fit sigma ratio | Highest calibration artifact | "
             "Max calibration ratio | Mixed POIs | Near-neutral artifacts |",
             "| --- | --- | --- | --- | ---: | --- | ---: | --- | --- |"]
    for f in r["families"]:
        lines.append(_row([f["label"], _poi_cell(f), ", ".join(f["artifact_labels"]),
                           f["highest_fit_inflation_artifact"], six(f["highest_fit_inflation_value"]),
                           f["highest_calibration_inflation_artifact"], six(f["highest_calibration_inflation_value"]),
                           _yes(f["has_mixed_pois"]), ", ".join(f["labels_with_near_neutral_calibration"]) or "-"]))
    return _page(lines)


def _pair_table(pairs):
    if not pairs:
        return []
    out = ["", "| LHS | RHS | Fit dominance | Calibration dominance | Joint dominance | LHS fit minus RHS | "
           "LHS calibration minus RHS | LHS joint minus RHS | Same POI coverage |",
           "| --- | --- | --- | --- | --- | ---: | ---: | ---: | --- |"]
    for p in pairs:
        out.append(_row([p["lhs"], p["rhs"], p["fit_dominance"], p["calibration_dominance"], p["joint_dominance"],
                         six(p["lhs_fit_minus_rhs"]), six(p["lhs_calibration_minus_rhs"]),
                         six(p["lhs_joint_minus_rhs"]), _yes(p["same_poi_coverage"])]))
    return out


def family_matrix_markdown(m):
    if m["schema_version"] != FAMILY_MATRIX:
        raise Refusal(f"unsupported calibration campaign family matrix schema_version '{m['schema_version']}'")
    a = m["aggregate"]
    lines = ["# Measurement Combination Calibration Campaign Family Matrix", "", _poi_line(m),
             f"- Fit order: {_codes(a['fit_order'])}", f"- Calibration order: {_codes(a['calibration_order'])}",
             f"- Joint severity leader: `{a['family_with_highest_joint_severity']}`", "",
             "| Family | Fit rank | Calibration rank | Joint rank | Fit sigma ratio | Calibration ratio | "
             "Joint severity | Artifacts | Mixed POIs |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |"]
    for f in m["families"]:
        lines.append(_row([f["label"], str(f["fit_rank"]), str(f["calibration_rank"]), str(f["joint_rank"]),
                           six(f["highest_fit_inflation_value"]), six(f["highest_calibration_inflation_value"]),
                           six(f["joint_severity_score"]), str(f["n_artifacts"]), _yes(f["has_mixed_pois"])]))
    return _page(lines + _pair_table(m["pairwise"]))


def portfolio_markdown(p):
    if p["schema_version"] != PORTFOLIO:
        raise Refusal(f"unsupported calibration campaign portfolio schema_version '{p['schema_version']}'")
    a = p["aggregate"]
    lines = ["# Measurement Combination Calibration Campaign Portfolio Report", "", _poi_line(p),
             f"- Portfolio with highest fit inflation: `{a['portfolio_with_highest_fit_inflation']}`",
             f"- Portfolio with highest calibration inflation: `{a['portfolio_with_highest_calibration_inflation']}`",
             f"- Portfolio with highest joint severity: `{a['portfolio_with_highest_joint_severity']}`", "",
             "| Portfolio | POIs | Families | Joint leader | Max fit inflation | Max calibration inflation | "
             "Max joint severity | Mixed POIs |",
             "| --- | --- | ---: | --- | ---: | ---: | ---: | --- |"]
    for e in p["entries"]:
        lines.append(_row([e["label"], _poi_cell(e), str(e["n_families"]), e["family_leader"],
                           six(e["max_fit_inflation"]), six(e["max_calibration_inflation"]),
                           six(e["max_joint_severity"]), _yes(e["has_mixed_pois"])]))
    return _page(lines + _pair_table(p["pairwise"]))


def portfolio_stability_markdown(s):
    if s["schema_version"] != STABILITY:
        raise Refusal(f"unsupported calibration campaign portfolio stability schema_version '{s['schema_version']}'")
    a = s["aggregate"]
    lines = ["# Measurement Combination Calibration Campaign Portfolio Stability", "", _poi_line(s),
             f"- Stable fit leader: `{_yes(a['stable_fit_leader'])}`",
             f"- Stable calibration leader: `{_yes(a['stable_calibration_leader'])}`",
             f"- Stable joint order: `{_yes(a['stable_joint_order'])}`", "",
             "| Run | POIs | Portfolios | Fit leader | Calibration leader | Joint leader | Mixed POIs |",
             "| --- | --- | ---: | --- | --- | --- | --- |"]
    for r in s["runs"]:
        lines.append(_row([r["label"], _poi_cell(r), str(r["n_portfolios"]), r["fit_leader"],
                           r["calibration_leader"], r["joint_leader"], _yes(r["has_mixed_pois"])]))
    if s["pairwise"]:
        lines += ["", "| LHS | RHS | Same POIs | Same labels | Same fit leader | Same calibration leader | "
                  "Same joint leader | Same fit order | Same calibration order | Same joint order |",
                  "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
        for p in s["pairwise"]:
            lines.append(_row([p["lhs"], p["rhs"]] + [_yes(p[k]) for k in (
                "same_poi_coverage", "same_portfolio_labels", "same_fit_leader", "same_calibration_leader",
                "same_joint_leader", "same_fit_order", "same_calibration_order", "same_joint_order")]))
    return _page(lines)


# ---- solver-parity digests and pages ---------------------------------------------------

SCENARIO_PARITY = "talvoris_measurement_combination_scenario_study_solver_parity_v0"
SCENARIO_PARITY_DIGEST = "talvoris_measurement_combination_scenario_study_solver_parity_digest_v0"
CAMPAIGN_PARITY = "talvoris_measurement_combination_calibration_campaign_solver_parity_v0"
CAMPAIGN_PARITY_DIGEST = "talvoris_measurement_combination_calibration_campaign_solver_parity_digest_v0"


def _opt(v):
    """An optional number: missing or null is absent (None)."""
    return None if v is None else float(v)


def _zero_if_absent(v):
    return 0.0 if v is None else float(v)  # not `or`: -0.0 keeps its sign


def _parity_baseline(b):
    return {
        "lhs_optimizer_method": b["lhs_optimizer_method"],
        "rhs_optimizer_method": b["rhs_optimizer_method"],
        "mu_abs_diff": float(b["mu_abs_diff"]),
        "sigma_abs_diff": float(b["sigma_abs_diff"]),
        "sigma_rel_diff": float(b["sigma_rel_diff"]),
        "chi2_abs_diff": float(b["chi2_abs_diff"]),
        "q_star_abs_diff": _opt(b.get("q_star_abs_diff")),
    }


def scenario_parity_summary(report):
    if report["schema_version"] != SCENARIO_PARITY:
        raise Refusal(f"unsupported scenario-study solver parity schema_version '{report['schema_version']}'")
    scenarios = report["scenarios"]
    if not scenarios:
        raise Refusal("scenario-study solver parity digest requires at least one scenario")
    mu = rank_table(ranked([(s["name"], float(s["mu_abs_diff"])) for s in scenarios]))
    sigma = rank_table(ranked([(s["name"], float(s["sigma_rel_diff"])) for s in scenarios]))
    q_star = rank_table(ranked([(s["name"], _zero_if_absent(s.get("q_star_abs_diff"))) for s in scenarios]))
    agg = report["aggregate"]
    dominant = {agg["max_mu_abs_diff_scenario"], agg["max_sigma_rel_diff_scenario"], agg["max_q_star_abs_diff_scenario"]}
    entries, mismatch, overlap = [], [], []
    for s in scenarios:
        both = s["lhs_all_perturbative_within_threshold"] and s["rhs_all_perturbative_within_threshold"]
        same = s["same_supported_systematics"]
        if not same:
            mismatch.append(s["name"])
        if not both:
            overlap.append(s["name"])
        if not same:
            label = "supported-systematics-mismatch"
        elif not both:
            label = "perturbative-overlap-failure"
        elif s["name"] in dominant:
            label = "dominant-gap"
        else:
            label = "tight"
        entries.append({
            "name": s["name"],
            "n_assignments": len(s["assignments"]),
            "mu_gap_rank": mu[s["name"]],
            "sigma_gap_rank": sigma[s["name"]],
            "q_star_gap_rank": q_star[s["name"]],
            "mu_abs_diff": float(s["mu_abs_diff"]),
            "sigma_rel_diff": float(s["sigma_rel_diff"]),
            "q_star_abs_diff": _opt(s.get("q_star_abs_diff")),
            "same_supported_systematics": same,
            "both_perturbative_within_threshold": both,
            "label": label,
        })
    return {
        "schema_version": SCENARIO_PARITY_DIGEST,
        "source_schema_version": report["schema_version"],
        "poi": report["poi"],
        "ci_level": float(report["ci_level"]),
        "lhs_solver": report["lhs_solver"],
        "rhs_solver": report["rhs_solver"],
        "stability": report["stability"],
        "baseline": _parity_baseline(report["baseline"]),
        "dominant_mu_gap_scenario": agg["max_mu_abs_diff_scenario"],
        "dominant_sigma_gap_scenario": agg["max_sigma_rel_diff_scenario"],
        "dominant_q_star_gap_scenario": agg["max_q_star_abs_diff_scenario"],
        "aggregate": {
            "n_scenarios": agg["n_scenarios"],
            "max_mu_abs_diff": float(agg["max_mu_abs_diff"]),
            "max_sigma_rel_diff": float(agg["max_sigma_rel_diff"]),
            "max_q_star_abs_diff": float(agg["max_q_star_abs_diff"]),
            "n_supported_systematics_mismatch_scenarios": len(mismatch),
            "n_perturbative_overlap_failure_scenarios": len(overlap),
            "supported_systematics_mismatch_scenarios": mismatch,
            "perturbative_overlap_failure_scenarios": overlap,
        },
        "scenarios": entries,
    }


def campaign_parity_summary(report):
    if report["schema_version"] != CAMPAIGN_PARITY:
        raise Refusal(f"unsupported calibration-campaign solver parity schema_version '{report['schema_version']}'")
    scenarios = report["scenarios"]
    if not scenarios:
        raise Refusal("calibration-campaign solver parity digest requires at least one scenario")
    fit = rank_table(ranked([(s["name"], float(s["fit_sigma_rel_diff"])) for s in scenarios]))
    cal = rank_table(ranked([(s["name"], float(s["mean_sigma_star_to_sigma_ratio_center_abs_diff"]))
                             for s in scenarios]))
    agg = report["aggregate"]
    fit_dominant = agg["max_fit_sigma_rel_diff_scenario"]
    cal_dominant = agg["max_calibration_ratio_center_abs_diff_scenario"]
    entries, mismatch = [], []
    for s in scenarios:
        same = s["lhs_toy_generation_method"] == s["rhs_toy_generation_method"]
        if not same:
            mismatch.append(s["name"])
            label = "toy-method-mismatch"
        elif s["name"] == fit_dominant and s["name"] == cal_dominant:
            label = "dominant-fit-and-calibration-gap"
        elif s["name"] == fit_dominant:
            label = "dominant-fit-gap"
        elif s["name"] == cal_dominant:
            label = "dominant-calibration-gap"
        else:
            label = "tight"
        entries.append({
            "name": s["name"],
            "n_assignments": len(s["assignments"]),
            "fit_gap_rank": fit[s["name"]],
            "calibration_gap_rank": cal[s["name"]],
            "fit_mu_abs_diff": float(s["fit_mu_abs_diff"]),
            "fit_sigma_rel_diff": float(s["fit_sigma_rel_diff"]),
            "fit_q_star_abs_diff": _opt(s.get("fit_q_star_abs_diff")),
            "calibration_ratio_center_abs_diff": float(s["mean_sigma_star_to_sigma_ratio_center_abs_diff"]),
            "sigma_star_ge_sigma_fraction_abs_diff": float(s["sigma_star_ge_sigma_fraction_abs_diff"]),
            "bartlett_improves_mean_q_fraction_abs_diff": float(s["bartlett_improves_mean_q_fraction_abs_diff"]),
            "same_toy_generation_method": same,
            "label": label,
        })
    return {
        "schema_version": CAMPAIGN_PARITY_DIGEST,
        "source_schema_version": report["schema_version"],
        "poi": report["poi"],
        "ci_level": float(report["ci_level"]),
        "lhs_solver": report["lhs_solver"],
        "rhs_solver": report["rhs_solver"],
        "stability": report["stability"],
        "n_toys": report["n_toys"],
        "seeds": list(report["seeds"]),
        "baseline": _parity_baseline(report["baseline"]),
        "dominant_fit_gap_scenario": fit_dominant,
        "dominant_calibration_gap_scenario": cal_dominant,
        "aggregate": {
            "n_scenarios": agg["n_scenarios"],
            "max_fit_mu_abs_diff": float(agg["max_fit_mu_abs_diff"]),
            "max_fit_sigma_rel_diff": float(agg["max_fit_sigma_rel_diff"]),
            "max_fit_q_star_abs_diff": float(agg["max_fit_q_star_abs_diff"]),
            "max_calibration_ratio_center_abs_diff": float(agg["max_calibration_ratio_center_abs_diff"]),
            "n_toy_generation_method_mismatch_scenarios": len(mismatch),
            "toy_generation_method_mismatch_scenarios": mismatch,
        },
        "scenarios": entries,
    }


def _six_or_dash(v):
    return "-" if v is None else six(v)


def _codes_or_none_span(names):
    return _codes(names) if names else "`none`"


def _solver_bullets(doc):
    return [f"- POI: `{doc['poi']}`", f"- Solver pair: `{doc['lhs_solver']}` vs `{doc['rhs_solver']}`"]


def scenario_parity_markdown(r):
    if r["schema_version"] != SCENARIO_PARITY:
        raise Refusal(f"unsupported scenario-study solver parity schema_version '{r['schema_version']}'")
    lines = ["# Measurement Combination Scenario Study Solver Parity", ""] + _solver_bullets(r) + [
        f"- Baseline mu abs diff: `{six(r['baseline']['mu_abs_diff'])}`",
        f"- Baseline sigma rel diff: `{six(r['baseline']['sigma_rel_diff'])}`", "",
        "| Scenario | LHS method | RHS method | Mu abs diff | Sigma abs diff | Sigma rel diff | q* abs diff | "
        "Same supported systs |",
        "| --- | --- | --- | ---: | ---: | ---: | ---: | --- |"]
    for s in r["scenarios"]:
        lines.append(_row([s["name"], s["lhs_optimizer_method"], s["rhs_optimizer_method"], six(s["mu_abs_diff"]),
                           six(s["sigma_abs_diff"]), six(s["sigma_rel_diff"]),
                           _six_or_dash(s.get("q_star_abs_diff")), _yes(s["same_supported_systematics"])]))
    return _page(lines)


def scenario_parity_summary_markdown(d):
    if d["schema_version"] != SCENARIO_PARITY_DIGEST:
        raise Refusal(f"unsupported scenario-study solver parity digest schema_version '{d['schema_version']}'")
    a = d["aggregate"]
    lines = ["# Measurement Combination Scenario Study Solver Parity Digest", ""] + _solver_bullets(d) + [
        f"- Dominant mu gap scenario: `{d['dominant_mu_gap_scenario']}`",
        f"- Dominant sigma gap scenario: `{d['dominant_sigma_gap_scenario']}`",
        f"- Dominant q* gap scenario: `{d['dominant_q_star_gap_scenario']}`",
        "- Supported-systematics mismatches: " + _codes_or_none_span(a["supported_systematics_mismatch_scenarios"]),
        "- Perturbative overlap failures: " + _codes_or_none_span(a["perturbative_overlap_failure_scenarios"]), "",
        "| Scenario | Label | Assignments | Mu rank | Sigma rank | q* rank | Mu abs diff | Sigma rel diff | "
        "q* abs diff | Same supported systs | Both perturbative |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- | --- |"]
    for s in d["scenarios"]:
        lines.append(_row([s["name"], s["label"], str(s["n_assignments"]), str(s["mu_gap_rank"]),
                           str(s["sigma_gap_rank"]), str(s["q_star_gap_rank"]), six(s["mu_abs_diff"]),
                           six(s["sigma_rel_diff"]), _six_or_dash(s.get("q_star_abs_diff")),
                           _yes(s["same_supported_systematics"]), _yes(s["both_perturbative_within_threshold"])]))
    return _page(lines)


def campaign_parity_markdown(r):
    if r["schema_version"] != CAMPAIGN_PARITY:
        raise Refusal(f"unsupported calibration-campaign solver parity schema_version '{r['schema_version']}'")
    lines = ["# Measurement Combination Calibration Campaign Solver Parity", ""] + _solver_bullets(r) + [
        "- Seeds: " + _codes([str(s) for s in r["seeds"]]),
        f"- Baseline mu abs diff: `{six(r['baseline']['mu_abs_diff'])}`",
        f"- Baseline sigma rel diff: `{six(r['baseline']['sigma_rel_diff'])}`", "",
        "| Scenario | LHS fit method | RHS fit method | Fit mu abs diff | Fit sigma rel diff | Fit q* abs diff | "
        "Cal ratio center abs diff | LHS toy method | RHS toy method |",
        "| --- | --- | --- | ---: | ---: | ---: | ---: | --- | --- |"]
    for s in r["scenarios"]:
        lines.append(_row([s["name"], s["lhs_fit_optimizer_method"], s["rhs_fit_optimizer_method"],
                           six(s["fit_mu_abs_diff"]), six(s["fit_sigma_rel_diff"]),
                           _six_or_dash(s.get("fit_q_star_abs_diff")),
                           six(s["mean_sigma_star_to_sigma_ratio_center_abs_diff"]),
                           s["lhs_toy_generation_method"], s["rhs_toy_generation_method"]]))
    return _page(lines)


def campaign_parity_summary_markdown(d):
    if d["schema_version"] != CAMPAIGN_PARITY_DIGEST:
        raise Refusal(f"unsupported calibration-campaign solver parity digest schema_version '{d['schema_version']}'")
    a = d["aggregate"]
    lines = ["# Measurement Combination Calibration Campaign Solver Parity Digest", ""] + _solver_bullets(d) + [
        f"- Dominant fit gap scenario: `{d['dominant_fit_gap_scenario']}`",
        f"- Dominant calibration gap scenario: `{d['dominant_calibration_gap_scenario']}`",
        "- Toy-method mismatches: " + _codes_or_none_span(a["toy_generation_method_mismatch_scenarios"]), "",
        "| Scenario | Label | Assignments | Fit rank | Calibration rank | Fit mu abs diff | Fit sigma rel diff | "
        "Fit q* abs diff | Cal ratio center abs diff | Sigma* frac abs diff | Bartlett improve frac abs diff | "
        "Same toy method |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |"]
    for s in d["scenarios"]:
        lines.append(_row([s["name"], s["label"], str(s["n_assignments"]), str(s["fit_gap_rank"]),
                           str(s["calibration_gap_rank"]), six(s["fit_mu_abs_diff"]), six(s["fit_sigma_rel_diff"]),
                           _six_or_dash(s.get("fit_q_star_abs_diff")), six(s["calibration_ratio_center_abs_diff"]),
                           six(s["sigma_star_ge_sigma_fraction_abs_diff"]),
                           six(s["bartlett_improves_mean_q_fraction_abs_diff"]),
                           _yes(s["same_toy_generation_method"])]))
    return _page(lines)
