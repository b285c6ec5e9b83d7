"""The campaign report chain against a plain-Python implementation of the same levels
(tests/python/mc_reports_reference.py: the json module, `sorted`, format(x, ".6f")), timed in the
same run, best of 3 rounds that alternate between the two sides (a busy spell of the machine then
slows both alike); the load average is printed with the figures.

1. Digest of a 10^4-scenario campaign (about 38 MB of pretty JSON in); target >= 8x.
2. Family matrix of 1000 families (about 185 MB of JSON out); target >= 10x.
3. The whole chain over 100 campaigns of 100 scenarios with every Markdown page: 100 digests,
   10 briefs of 10 digests, a family report of the 10 briefs, its matrix, a portfolio of two
   matrices and a stability report of two portfolios; target >= 10x.
4. Digest Markdown of 10^4 rows; target >= 3x (both sides spend most of it reading the JSON).
5. Solver-parity digests of a 10^4-scenario scenario-study parity report (about 5 MB in) and of a
   10^4-scenario campaign parity report (about 7 MB in); targets >= 10x.
6. The Markdown pages of those two parity reports; targets >= 3x (reading-bound as in 4).

Each line is followed by the same call timed in fresh processes, on one thread (set_threads(1))
and on the default pool, against the plain-Python time.
"""

import copy
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_ROOT = os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python")
sys.path.insert(0, PACKAGE_ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import mc_reports_data as data  # noqa: E402
import mc_reports_reference as ref  # noqa: E402
import talvoris._core as c  # noqa: E402
from timing import describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

P = "measurement_combine_calibration_campaign_"
F = {name: getattr(c, P + name) for name in (
    "summary_json", "summary_markdown", "brief_json", "brief_markdown", "family_report_json",
    "family_report_markdown", "family_matrix_json", "family_matrix_markdown", "portfolio_json",
    "portfolio_markdown", "portfolio_stability_json", "portfolio_stability_markdown")}


def campaign_text(n, seed=0, n_systematics=3):
    rows = [(f"scenario-{seed}-{i:05d}", 1.0 + ((i * 7 + seed) % 997) / 1000, 1.0 + ((i * 13 + seed) % 991) / 1000,
             0.9 + ((i + seed) % 13) / 100, 1.0 + ((i * 3 + seed) % 89) / 100, 0.95 + (i % 5) / 100,
             (i % 7) / 7, ["s1", "s2"][: i % 3]) for i in range(n)]
    return json.dumps(data.campaign_report(rows, poi="mu" if seed % 2 == 0 else "MU", n_systematics=n_systematics),
                      indent=2)


def family_report_text(n):
    digest = ref.summary(json.loads(campaign_text(3)))
    briefs = []
    for i in range(n):
        d = copy.deepcopy(digest)
        d["aggregate"]["max_fit_sigma_ratio_to_baseline"] = 1.0 + (i * 37 % 1009) / 1000
        d["aggregate"]["max_calibration_mean_sigma_star_to_sigma_ratio"] = 1.0 + (i * 11 % 997) / 1000
        briefs.append((f"family-{i:04d}", ref.brief([(f"artifact-{i:04d}", d)])))
    return ref.dumps(ref.family_report(briefs))


# ---- the chain, on both sides ----------------------------------------------------------


def chain_ours(campaigns):
    pages = []
    digests = []
    for i, text in enumerate(campaigns):
        d = F["summary_json"](text)
        pages.append(F["summary_markdown"](d))
        digests.append((f"run-{i:03d}", d))
    briefs = []
    for k in range(10):
        b = F["brief_json"](digests[10 * k: 10 * k + 10])
        pages.append(F["brief_markdown"](b))
        briefs.append((f"family-{k}", b))
    fam = F["family_report_json"](briefs)
    pages.append(F["family_report_markdown"](fam))
    fam_half = F["family_report_json"](briefs[:5])
    m1, m2 = F["family_matrix_json"](fam), F["family_matrix_json"](fam_half)
    pages += [F["family_matrix_markdown"](m1), F["family_matrix_markdown"](m2)]
    p1 = F["portfolio_json"]([("all", m1), ("half", m2)])
    p2 = F["portfolio_json"]([("half", m1), ("all", m2)])
    pages += [F["portfolio_markdown"](p1), F["portfolio_markdown"](p2)]
    s = F["portfolio_stability_json"]([("a", p1), ("b", p2)])
    pages.append(F["portfolio_stability_markdown"](s))
    return s, pages


def chain_peer(campaigns):
    """The same calls, each reading its JSON text and writing its output as text."""
    loads, dumps = json.loads, ref.dumps
    pages = []
    digests = []
    for i, text in enumerate(campaigns):
        d = dumps(ref.summary(loads(text)))
        pages.append(ref.summary_markdown(loads(d)))
        digests.append((f"run-{i:03d}", d))

    def labeled(pairs):
        return [(label, loads(t)) for label, t in pairs]

    briefs = []
    for k in range(10):
        b = dumps(ref.brief(labeled(digests[10 * k: 10 * k + 10])))
        pages.append(ref.brief_markdown(loads(b)))
        briefs.append((f"family-{k}", b))
    fam = dumps(ref.family_report(labeled(briefs)))
    pages.append(ref.family_report_markdown(loads(fam)))
    fam_half = dumps(ref.family_report(labeled(briefs[:5])))
    m1, m2 = dumps(ref.family_matrix(loads(fam))), dumps(ref.family_matrix(loads(fam_half)))
    pages += [ref.family_matrix_markdown(loads(m1)), ref.family_matrix_markdown(loads(m2))]
    p1 = dumps(ref.portfolio(labeled([("all", m1), ("half", m2)])))
    p2 = dumps(ref.portfolio(labeled([("half", m1), ("all", m2)])))
    pages += [ref.portfolio_markdown(loads(p1)), ref.portfolio_markdown(loads(p2))]
    s = dumps(ref.portfolio_stability(labeled([("a", p1), ("b", p2)])))
    pages.append(ref.portfolio_stability_markdown(loads(s)))
    return s, pages


def parity_texts(n):
    """Compact JSON of a scenario-study and of a campaign parity report with n scenarios."""
    toy = data.TOY_METHOD
    study = data.scenario_parity_report([
        (f"scenario-{i:05d}", (i * 7 % 997) / 1e4, (i % 13) / 1e5, (i * 13 % 991) / 1e3,
         [0.5 + (i % 17) / 100, None, data.ABSENT][i % 3], i % 11 != 0, i % 7 != 0, True, i % 3) for i in range(n)])
    campaign = data.campaign_parity_report([
        (f"scenario-{i:05d}", (i % 97) / 1e3, (i * 7 % 89) / 1e4, [None, 0.25][i % 2], (i * 3 % 83) / 1e4,
         (i % 5) / 100, (i % 7) / 100, toy, toy if i % 5 else "other", i % 3) for i in range(n)])
    return json.dumps(study), json.dumps(campaign)


PARITY = ["scenario-study parity digest", "campaign parity digest", "scenario-study parity report page",
          "campaign parity report page"]
PARITY_CALLS = [c.measurement_combine_solver_parity_scenario_study_summary_json,
                c.measurement_combine_solver_parity_calibration_campaign_summary_json,
                c.measurement_combine_solver_parity_scenario_study_markdown,
                c.measurement_combine_solver_parity_calibration_campaign_markdown]


def parity_case(i):
    text = parity_texts(10_000)[i % 2]
    return lambda: PARITY_CALLS[i](text)


def digest_markdown_case():
    digest = F["summary_json"](campaign_text(10_000))
    return lambda: F["summary_markdown"](digest)


def chain_case():
    campaigns = [campaign_text(100, seed=i) for i in range(100)]
    return lambda: chain_ours(campaigns)


# The user's calls, timed in fresh processes on one thread and on the default pool.
CASES = {
    "digest": lambda: (lambda big: lambda: F["summary_json"](big))(campaign_text(10_000)),
    "matrix": lambda: (lambda fam: lambda: F["family_matrix_json"](fam))(family_report_text(1000)),
    "chain": chain_case,
    "digest markdown": digest_markdown_case,
    **{label: (lambda i=i: parity_case(i)) for i, label in enumerate(PARITY)},
}


def best_alternating(ours, peer, repeat=3):
    """The best times of ours() and peer() over `repeat` rounds that call each once in turn."""
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for k, fn in enumerate((ours, peer)):
            t0 = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best[0], best[1]


def report(label, ours, peer, target, case):
    ratio = peer / ours
    ok = ratio >= target
    print(f"{label}: ours {ours * 1e3:.1f} ms, plain Python {peer * 1e3:.1f} ms, ratio {ratio:.1f} "
          f"(target >= {target:g}) {'OK' if ok else 'MISSED'}")
    print("  " + describe_user_call(user_call_ratios(__file__, case, peer)))
    return ok


def main():
    ok = True
    print("load average %.2f %.2f %.2f" % os.getloadavg())

    big = campaign_text(10_000)
    ours_digest = F["summary_json"](big)
    assert json.loads(ours_digest) == json.loads(ref.dumps(ref.summary(json.loads(big))))
    t_ours, t_peer = best_alternating(lambda: F["summary_json"](big),
                                      lambda: ref.dumps(ref.summary(json.loads(big))))
    ok &= report(f"digest of 10^4 scenarios ({len(big) / 1e6:.0f} MB in)", t_ours, t_peer, 8, "digest")

    fam = family_report_text(1000)
    out = F["family_matrix_json"](fam)
    mb = len(out) / 1e6
    del out
    t_ours, t_peer = best_alternating(lambda: F["family_matrix_json"](fam),
                                      lambda: ref.dumps(ref.family_matrix(json.loads(fam))))
    ok &= report(f"family matrix of 1000 families ({mb:.0f} MB out)", t_ours, t_peer, 10, "matrix")

    campaigns = [campaign_text(100, seed=i) for i in range(100)]
    s_ours, pages_ours = chain_ours(campaigns)
    s_peer, pages_peer = chain_peer(campaigns)
    assert pages_ours == pages_peer and json.loads(s_ours) == json.loads(s_peer)
    t_ours, t_peer = best_alternating(lambda: chain_ours(campaigns),
                                      lambda: chain_peer(campaigns))
    total = sum(len(t) for t in campaigns) / 1e6
    ok &= report(f"whole chain, 100 campaigns x 100 scenarios ({total:.0f} MB in), every page", t_ours, t_peer, 10,
                 "chain")

    assert F["summary_markdown"](ours_digest) == ref.summary_markdown(json.loads(ours_digest))
    t_ours, t_peer = best_alternating(lambda: F["summary_markdown"](ours_digest),
                                      lambda: ref.summary_markdown(json.loads(ours_digest)))
    ok &= report("digest Markdown of 10^4 rows", t_ours, t_peer, 3, "digest markdown")

    study, campaign = parity_texts(10_000)
    parity = [
        ("scenario-study parity digest", study, c.measurement_combine_solver_parity_scenario_study_summary_json,
         lambda t: ref.dumps(ref.scenario_parity_summary(json.loads(t))), 10),
        ("campaign parity digest", campaign, c.measurement_combine_solver_parity_calibration_campaign_summary_json,
         lambda t: ref.dumps(ref.campaign_parity_summary(json.loads(t))), 10),
        ("scenario-study parity report page", study, c.measurement_combine_solver_parity_scenario_study_markdown,
         lambda t: ref.scenario_parity_markdown(json.loads(t)), 3),
        ("campaign parity report page", campaign, c.measurement_combine_solver_parity_calibration_campaign_markdown,
         lambda t: ref.campaign_parity_markdown(json.loads(t)), 3),
    ]
    for label, text, ours, peer, target in parity:
        out = ours(text)
        expected = peer(text)
        assert (json.loads(out) == json.loads(expected)) if out.startswith("{") else out == expected
        t_ours, t_peer = best_alternating(lambda: ours(text), lambda: peer(text))
        ok &= report(f"{label} of 10^4 scenarios ({len(text) / 1e6:.1f} MB in)", t_ours, t_peer, target,
                     label)

    print("load average %.2f %.2f %.2f" % os.getloadavg())
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
