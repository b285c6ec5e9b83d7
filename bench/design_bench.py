"""Bayesian trial designs against numpy/scipy peers, in the same run.

1. Beta-binomial operating characteristics (looks 20/40/60 per arm, Beta(1, 1) priors, success
   0.975, futility 0.2, 20000 replicates, scenarios (0.3, 0.3) and (0.3, 0.5)) next to a numpy/
   scipy peer with memoised decisions (the 4096-point grid by scipy.stats.beta.ppf/cdf once per
   distinct look and counts) and vectorised binomial draws; target >= 5x.
2. Normal-normal operating characteristics (looks 25/50/100, N(0, 10^2) priors, known sd 1,
   success 0.99, futility 0.1) with 10^5 replicates next to a vectorised numpy peer; target >= 3x.
3. The full beta-binomial design report (forecast, operating characteristics, three prior
   variants) against the operating characteristics alone; target <= 2x.

Times are the best of several calls. The peers are statistically equivalent, not draw for draw.
Parts 1 and 2 also print the user's call (json.dumps of the design dict, the call, json.loads of
the result) timed in fresh processes, on one thread (set_threads(1)) and on the default pool,
against the peer's time.
"""

import json
import os
import sys

import numpy as np
from scipy import special, stats

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_ROOT = os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python")
sys.path.insert(0, PACKAGE_ROOT)
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

BB = {
    "schema_version": "talvoris_beta_binomial_design_v0", "design_id": "bb",
    "control_prior": {"alpha": 1.0, "beta": 1.0}, "treatment_prior": {"alpha": 1.0, "beta": 1.0},
    "looks": [{"id": f"L{i + 1}", "n_control": n, "n_treatment": n} for i, n in enumerate((20, 40, 60))],
    "decision_rules": {"success": {"posterior_probability_threshold": 0.975, "treatment_effect_margin": 0.0},
                       "futility": {"posterior_probability_threshold": 0.2, "treatment_effect_margin": 0.0}},
    "analysis": {"credible_interval_level": 0.95},
    "simulation": {"n_replicates": 20000, "seed": 7, "scenarios": [
        {"id": "null", "p_control": 0.3, "p_treatment": 0.3}, {"id": "alt", "p_control": 0.3, "p_treatment": 0.5}]},
}
NN = {
    "schema_version": "talvoris_normal_normal_design_v0", "design_id": "nn",
    "control_prior": {"mean": 0.0, "sd": 10.0}, "treatment_prior": {"mean": 0.0, "sd": 10.0},
    "likelihood": {"known_sd_control": 1.0, "known_sd_treatment": 1.0},
    "looks": [{"id": f"L{i + 1}", "n_control": n, "n_treatment": n} for i, n in enumerate((25, 50, 100))],
    "decision_rules": {"success": {"posterior_probability_threshold": 0.99, "treatment_effect_margin": 0.0},
                       "futility": {"posterior_probability_threshold": 0.1, "treatment_effect_margin": 0.0}},
    "analysis": {"credible_interval_level": 0.9},
    "simulation": {"n_replicates": 100000, "seed": 7, "scenarios": [
        {"id": "null", "mean_control": 0.0, "mean_treatment": 0.0},
        {"id": "alt", "mean_control": 0.0, "mean_treatment": 0.4}]},
}
CAMPAIGN = {"schema_version": "talvoris_beta_binomial_prior_sensitivity_campaign_v0", "variants": [
    {"id": "same", "control_prior": {"alpha": 1.0, "beta": 1.0}, "treatment_prior": {"alpha": 1.0, "beta": 1.0}},
    {"id": "sceptical", "control_prior": {"alpha": 3.0, "beta": 7.0}, "treatment_prior": {"alpha": 3.0, "beta": 7.0}},
    {"id": "optimistic", "control_prior": {"alpha": 3.0, "beta": 7.0},
     "treatment_prior": {"alpha": 5.0, "beta": 5.0}}]}
OBSERVED = {"look_id": "L1", "control_successes": 6, "treatment_successes": 11}

U = (np.arange(4096) + 0.5) / 4096.0


def bb_peer(spec, seed=7):
    """Vectorised draws over replicates, one grid evaluation per distinct (look, counts)."""
    rng = np.random.default_rng(seed)
    a0c, b0c = spec["control_prior"]["alpha"], spec["control_prior"]["beta"]
    a0t, b0t = spec["treatment_prior"]["alpha"], spec["treatment_prior"]["beta"]
    s_thr = spec["decision_rules"]["success"]["posterior_probability_threshold"]
    f_thr = spec["decision_rules"]["futility"]["posterior_probability_threshold"]
    memo, grids = {}, {}

    def decide(nc, nt, sc, st):
        key = (nc, nt, sc, st)
        if key not in memo:
            at, bt = a0t + st, b0t + nt - st
            if (at, bt) not in grids:
                grids[(at, bt)] = stats.beta.ppf(U, at, bt)
            t = grids[(at, bt)]
            p = min(max(float(np.sum(np.where(t <= 0, 0.0, np.where(t >= 1, 1.0,
                                                                    stats.beta.cdf(t, a0c + sc, b0c + nc - sc)))))
                            / 4096.0, 0.0), 1.0)
            memo[key] = 2 if p >= s_thr else (1 if p <= f_thr else 0)
        return memo[key]

    r = spec["simulation"]["n_replicates"]
    out = []
    for sc in spec["simulation"]["scenarios"]:
        alive = np.ones(r, bool)
        s_c = np.zeros(r, np.int64)
        s_t = np.zeros(r, np.int64)
        size = np.zeros(r)
        success = 0
        prev_c = prev_t = 0
        for look in spec["looks"]:
            nc, nt = look["n_control"], look["n_treatment"]
            idx = np.flatnonzero(alive)
            s_c[idx] += rng.binomial(nc - prev_c, sc["p_control"], idx.size)
            s_t[idx] += rng.binomial(nt - prev_t, sc["p_treatment"], idx.size)
            pairs, inverse = np.unique(np.stack([s_c[idx], s_t[idx]], 1), axis=0, return_inverse=True)
            codes = np.array([decide(nc, nt, int(a), int(b)) for a, b in pairs])[inverse.reshape(-1)]
            stop = idx[codes > 0]
            success += int(np.sum(codes == 2))
            size[stop] = nc + nt
            alive[stop] = False
            prev_c, prev_t = nc, nt
        size[alive] = prev_c + prev_t
        out.append((success / r, size.mean()))
    return out


def nn_peer(spec, seed=7):
    rng = np.random.default_rng(seed)
    p0c, p0t = spec["control_prior"]["sd"] ** 2, spec["treatment_prior"]["sd"] ** 2
    m0c, m0t = spec["control_prior"]["mean"], spec["treatment_prior"]["mean"]
    kc, kt = spec["likelihood"]["known_sd_control"] ** 2, spec["likelihood"]["known_sd_treatment"] ** 2
    s_thr = spec["decision_rules"]["success"]["posterior_probability_threshold"]
    f_thr = spec["decision_rules"]["futility"]["posterior_probability_threshold"]
    margin = spec["decision_rules"]["success"]["treatment_effect_margin"]
    r = spec["simulation"]["n_replicates"]
    out = []
    for sc in spec["simulation"]["scenarios"]:
        alive = np.ones(r, bool)
        sum_c = np.zeros(r)
        sum_t = np.zeros(r)
        size = np.zeros(r)
        success = 0
        prev_c = prev_t = 0
        for look in spec["looks"]:
            nc, nt = look["n_control"], look["n_treatment"]
            idx = np.flatnonzero(alive)
            sum_c[idx] += (nc - prev_c) * sc["mean_control"] + np.sqrt(kc * (nc - prev_c)) * rng.standard_normal(
                idx.size)
            sum_t[idx] += (nt - prev_t) * sc["mean_treatment"] + np.sqrt(kt * (nt - prev_t)) * rng.standard_normal(
                idx.size)
            vc, vt = 1.0 / (1.0 / p0c + nc / kc), 1.0 / (1.0 / p0t + nt / kt)
            mc = vc * (m0c / p0c + sum_c[idx] / kc)
            mt = vt * (m0t / p0t + sum_t[idx] / kt)
            p = 1.0 - 0.5 * special.erfc((mt - mc - margin) / (np.sqrt(vc + vt) * np.sqrt(2.0)))
            win, lose = p >= s_thr, p <= f_thr
            success += int(np.sum(win))
            stop = idx[win | lose]
            size[stop] = nc + nt
            alive[stop] = False
            prev_c, prev_t = nc, nt
        size[alive] = prev_c + prev_t
        out.append((success / r, size.mean()))
    return out


# The user's calls, timed in fresh processes on one thread and on the default pool.
CASES = {
    "bb": lambda: lambda: json.loads(c.beta_binomial_design_operating_characteristics_json(json.dumps(BB))),
    "nn": lambda: lambda: json.loads(c.normal_normal_design_operating_characteristics_json(json.dumps(NN))),
}


def report(label, ours, peer, target, higher=True):
    ratio = peer / ours
    ok = ratio >= target if higher else ratio <= target
    sign = ">=" if higher else "<="
    print(f"{label}: ours {ours * 1e3:.1f} ms, reference {peer * 1e3:.1f} ms, ratio {ratio:.2f} "
          f"(target {sign} {target}) {'OK' if ok else 'MISSED'}")
    return ok


def main():
    bb, nn = json.dumps(BB), json.dumps(NN)
    ok = True

    oc = json.loads(c.beta_binomial_design_operating_characteristics_json(bb))
    peer = bb_peer(BB)
    print("beta-binomial success rates, ours vs peer:",
          [round(s["success_rate"], 4) for s in oc["scenarios"]], [round(p[0], 4) for p in peer])
    t_ours = best_of(lambda: c.beta_binomial_design_operating_characteristics_json(bb), 5)
    t_peer = best_of(lambda: bb_peer(BB), 2)
    ok &= report("beta-binomial operating characteristics, 2 x 20000 replicates", t_ours, t_peer, 5.0)
    print("  " + describe_user_call(user_call_ratios(__file__, "bb", t_peer)))
    t_bb_oc = t_ours

    oc = json.loads(c.normal_normal_design_operating_characteristics_json(nn))
    peer = nn_peer(NN)
    print("normal-normal success rates, ours vs peer:",
          [round(s["success_rate"], 4) for s in oc["scenarios"]], [round(p[0], 4) for p in peer])
    t_ours = best_of(lambda: c.normal_normal_design_operating_characteristics_json(nn), 5)
    t_peer = best_of(lambda: nn_peer(NN), 5)
    ok &= report("normal-normal operating characteristics, 2 x 10^5 replicates", t_ours, t_peer, 3.0)
    print("  " + describe_user_call(user_call_ratios(__file__, "nn", t_peer)))

    args = (bb, json.dumps(OBSERVED), json.dumps(CAMPAIGN))
    t_report = best_of(lambda: c.beta_binomial_design_report_json(*args), 5)
    ratio = t_report / t_bb_oc
    print(f"beta-binomial design report: {t_report * 1e3:.1f} ms, {ratio:.2f}x the operating characteristics "
          f"alone (target <= 2) {'OK' if ratio <= 2.0 else 'MISSED'}")
    ok &= ratio <= 2.0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
