"""Complete calibration-campaign reports and solver-parity reports written by hand for the
report-chain tests and the benchmark: every record the calibration layer writes, with the
aggregates built by its rules."""

import math


def result_record(poi="mu", mu_hat=1.0, sigma=0.5, supported=(), n_systematics=2):
    """A complete combination result (every key its reader requires)."""
    names = [f"s{i + 1}" for i in range(n_systematics)]
    return {
        "schema_version": "talvoris_measurement_combination_result_v0",
        "poi": poi,
        "mu_hat": mu_hat,
        "confidence_interval": {"ci_level": 0.68, "lower": mu_hat - sigma, "upper": mu_hat + sigma, "sigma": sigma},
        "goodness_of_fit": {"chi2": 1.25, "df": 2, "p_value": 0.535261428518990, "method": "gvm_profile"},
        "converged": True,
        "stability": "stable",
        "optimizer": {"method": "numerical_profile_gvm_original_theta", "n_iter": 12, "n_fev": 15, "n_gev": 13,
                      "message": "Solver converged"},
        "diagnostics": {
            "input_schema_version": "talvoris_measurement_combination_v0",
            "n_measurements": 3,
            "n_systematics": n_systematics,
            "requested_error_on_error": True,
            "supports_error_on_error": True,
            "corr_regularization_deltas": [0.0] * n_systematics,
            "profiled_variance_scales": [1.0 + 0.01 * i for i in range(n_systematics)],
            "theta_l2_norms": [0.125 * (i + 1) for i in range(n_systematics)],
            "perturbative_validity": {"threshold": 1.0, "systematic_names": names,
                                      "condition_values": [0.1 * (i + 1) for i in range(n_systematics)],
                                      "within_threshold": [True] * n_systematics},
            "bartlett": {"supported": bool(supported), "method": "lawley_order_eps2_general",
                         "unsupported_reason": None, "supported_systematics": list(supported),
                         "b_mu_theta": 0.01, "b_tilde_theta": 0.02, "b_mu": 0.03, "b_q": 0.04,
                         "w_mu_scale": 1.01, "q_scale": 1.02, "q_star": 1.9, "p_value_star": 0.39,
                         "sigma_scale": 1.03, "sigma_star": sigma * 1.03,
                         "sigma2_unbiased_estimates": [0.01 * (i + 1) for i in range(n_systematics)]},
        },
    }


def study_summary(cal_min, cal_max, min_frac, bartlett):
    return {
        "n_runs": 3, "bartlett_improves_mean_q_fraction": bartlett, "mean_of_mean_q": 2.1,
        "mean_of_mean_q_star": 1.98, "mean_of_mean_sigma": 0.5, "mean_of_mean_sigma_star": 0.52,
        "min_mean_sigma": 0.49, "max_mean_sigma": 0.51, "min_mean_sigma_star": 0.5, "max_mean_sigma_star": 0.54,
        "min_mean_sigma_star_to_sigma_ratio": cal_min, "max_mean_sigma_star_to_sigma_ratio": cal_max,
        "max_abs_mean_sigma_star_to_sigma_ratio_delta_from_reference": 0.02,
        "min_sigma_star_ge_sigma_fraction": min_frac, "max_sigma_star_ge_sigma_fraction": min(1.0, min_frac + 0.01),
        "toy_generation_method": "measurement_side_gvm_unbiased_sigma2_star_normalized_spec_original_theta",
    }


def scenario(name, fit_ratio, width_ratio, cal_min, cal_max, min_frac, bartlett, supported=(), n_assignments=1,
             poi="mu", baseline_sigma=0.5, n_systematics=2):
    return {
        "name": name,
        "assignments": [{"systematic": f"s{i + 1}", "value": 0.1 * (i + 1)} for i in range(n_assignments)],
        "fit": result_record(poi, 1.0, baseline_sigma * fit_ratio, supported, n_systematics),
        "calibration": study_summary(cal_min, cal_max, min_frac, bartlett),
        "comparison": {
            "fit_sigma_ratio_to_baseline": fit_ratio,
            "fit_interval_width_ratio_to_baseline": width_ratio,
            "calibration_min_mean_sigma_star_to_sigma_ratio": cal_min,
            "calibration_max_mean_sigma_star_to_sigma_ratio": cal_max,
            "calibration_max_abs_ratio_delta_from_reference": 0.02,
            "calibration_min_sigma_star_ge_sigma_fraction": min_frac,
            "bartlett_improves_mean_q_fraction": bartlett,
        },
    }


def campaign_aggregate(scenarios):
    """The campaign's aggregate: extrema skip NaN, the first of equal maxima names the scenario."""
    cs = [s["comparison"] for s in scenarios]

    def first_max(key):
        best, name = -math.inf, ""
        for s in scenarios:
            v = s["comparison"][key]
            if v > best:
                best, name = v, s["name"]
        return name

    return {
        "n_scenarios": len(scenarios),
        "all_converged": all(s["fit"]["converged"] for s in scenarios),
        "all_calibration_sigma_star_ge_sigma_fraction_ge_0_99":
            all(c["calibration_min_sigma_star_ge_sigma_fraction"] >= 0.99 for c in cs),
        "max_fit_sigma_ratio_to_baseline": max(c["fit_sigma_ratio_to_baseline"] for c in cs),
        "min_fit_sigma_ratio_to_baseline": min(c["fit_sigma_ratio_to_baseline"] for c in cs),
        "max_calibration_mean_sigma_star_to_sigma_ratio": max(c["calibration_max_mean_sigma_star_to_sigma_ratio"]
                                                              for c in cs),
        "min_calibration_mean_sigma_star_to_sigma_ratio": min(c["calibration_min_mean_sigma_star_to_sigma_ratio"]
                                                              for c in cs),
        "widest_fit_interval_scenario": first_max("fit_interval_width_ratio_to_baseline"),
        "highest_calibration_sigma_ratio_scenario": first_max("calibration_max_mean_sigma_star_to_sigma_ratio"),
    }


def campaign_report(rows, poi="mu", mu_hat=1.0, sigma=0.5, n_systematics=2):
    """rows: (name, fit ratio, width ratio, calibration min, calibration max, min fraction, Bartlett
    fraction, supported systematics)."""
    scenarios = [scenario(*r, poi=poi, baseline_sigma=sigma, n_systematics=n_systematics) for r in rows]
    return {
        "schema_version": "talvoris_measurement_combination_calibration_campaign_v0",
        "poi": poi,
        "ci_level": 0.68,
        "n_toys": 128,
        "seeds": [42, 43, 44],
        "stability": "research-grade",
        "baseline": result_record(poi, mu_hat, sigma, (), n_systematics),
        "scenarios": scenarios,
        "aggregate": campaign_aggregate(scenarios) if scenarios else campaign_aggregate_empty(),
    }


def campaign_aggregate_empty():
    return {"n_scenarios": 0, "all_converged": True, "all_calibration_sigma_star_ge_sigma_fraction_ge_0_99": True,
            "max_fit_sigma_ratio_to_baseline": 0.0, "min_fit_sigma_ratio_to_baseline": 0.0,
            "max_calibration_mean_sigma_star_to_sigma_ratio": 0.0,
            "min_calibration_mean_sigma_star_to_sigma_ratio": 0.0,
            "widest_fit_interval_scenario": "", "highest_calibration_sigma_ratio_scenario": ""}


# The campaigns of the tests: (name, fit ratio, width ratio, calibration min/max, min fraction,
# Bartlett fraction, supported systematics).
C1_ROWS = [
    ("tight", 1.05, 1.05, 0.9995, 1.0005, 1.0, 0.6, ["s1"]),
    ("wide", 1.4, 1.42, 1.02, 1.08, 0.97, 0.7, ["s1", "s2"]),
    ("skew", 1.1, 1.12, 1.1, 1.3, 0.95, 0.4, []),
    ("mild", 1.05, 1.06, 1.15, 1.25, 0.99, 0.5, ["s2"]),
]
C2_ROWS = [
    ("B", 1.2, 1.2, 1.0, 1.0, 1.0, 0.5, []),
    ("a", 1.2, 1.25, 1.1, 1.35, 0.98, 0.5, []),
    ("ab", 0.9, 0.95, 0.98, 1.03, 0.99, 0.5, []),
]
C3_ROWS = [("solo", 1.6, 1.6, 1.4, 1.5, 0.9, 0.5, [])]


def c1():
    return campaign_report(C1_ROWS, poi="mu", mu_hat=1.0, sigma=0.5)


def c2():
    return campaign_report(C2_ROWS, poi="MU")


def c3():
    return campaign_report(C3_ROWS, poi="mu")


# ---- solver-parity reports -------------------------------------------------------------

ABSENT = object()  # an optional q* gap whose key is left out (None writes null)
LHS_METHOD = "numerical_profile_gvm_original_theta"
RHS_METHOD = "analytic_perturbative_order_eps2"
TOY_METHOD = "measurement_side_gvm_unbiased_sigma2_star_normalized_spec_original_theta"


def _with_optional(record, key, value):
    if value is not ABSENT:
        record[key] = value
    return record


def _held_max(value, holder, offers):
    """The parity maxima: a later value replaces only when strictly greater."""
    for v, name in offers:
        if v > value:
            value, holder = v, name
    return value, holder


def _zero(v):
    return 0.0 if v is ABSENT or v is None else v


def parity_baseline(mu=0.0012, sigma_rel=0.006, q_star=ABSENT, sigma_abs=0.003, chi2=0.01):
    return _with_optional({"lhs_optimizer_method": LHS_METHOD, "rhs_optimizer_method": RHS_METHOD,
                           "mu_abs_diff": mu, "sigma_abs_diff": sigma_abs, "sigma_rel_diff": sigma_rel,
                           "chi2_abs_diff": chi2}, "q_star_abs_diff", q_star)


def assignments(n):
    return [{"systematic": f"s{i + 1}", "value": 0.1 * (i + 1)} for i in range(n)]


def scenario_parity_report(rows, baseline=None, poi="mu", lhs_solver="numerical-paper",
                           rhs_solver="analytic-perturbative"):
    """rows: (name, mu gap, sigma abs gap, sigma rel gap, q* gap or ABSENT/None, same supported
    systematics, lhs perturbative, rhs perturbative, number of assignments)."""
    baseline = parity_baseline() if baseline is None else baseline
    scenarios = []
    for name, mu, sigma_abs, sigma_rel, q_star, same, lhs_ok, rhs_ok, n_assign in rows:
        e = {"name": name, "assignments": assignments(n_assign), "lhs_optimizer_method": LHS_METHOD,
             "rhs_optimizer_method": RHS_METHOD, "mu_abs_diff": mu, "sigma_abs_diff": sigma_abs,
             "sigma_rel_diff": sigma_rel, "chi2_abs_diff": 0.02}
        _with_optional(e, "q_star_abs_diff", q_star)
        e.update({"same_supported_systematics": same, "lhs_supported_systematics": ["s1"],
                  "rhs_supported_systematics": ["s1"] if same else [],
                  "lhs_all_perturbative_within_threshold": lhs_ok, "rhs_all_perturbative_within_threshold": rhs_ok})
        scenarios.append(e)
    mu = _held_max(baseline["mu_abs_diff"], "baseline", [(e["mu_abs_diff"], e["name"]) for e in scenarios])
    sigma = _held_max(baseline["sigma_rel_diff"], "baseline", [(e["sigma_rel_diff"], e["name"]) for e in scenarios])
    q_star = _held_max(_zero(baseline.get("q_star_abs_diff", ABSENT)), "baseline",
                       [(_zero(e.get("q_star_abs_diff", ABSENT)), e["name"]) for e in scenarios])
    return {
        "schema_version": "talvoris_measurement_combination_scenario_study_solver_parity_v0",
        "poi": poi, "ci_level": 0.68, "lhs_solver": lhs_solver, "rhs_solver": rhs_solver,
        "stability": "research-grade", "baseline": baseline, "scenarios": scenarios,
        "aggregate": {"n_scenarios": len(scenarios), "max_mu_abs_diff": mu[0], "max_mu_abs_diff_scenario": mu[1],
                      "max_sigma_rel_diff": sigma[0], "max_sigma_rel_diff_scenario": sigma[1],
                      "max_q_star_abs_diff": q_star[0], "max_q_star_abs_diff_scenario": q_star[1],
                      "all_scenarios_converged": True},
    }


def campaign_parity_report(rows, baseline=None, poi="mu", seeds=(42, 43, 44), n_toys=128,
                           lhs_solver="numerical-paper", rhs_solver="analytic-perturbative"):
    """rows: (name, fit mu gap, fit sigma rel gap, fit q* gap or ABSENT/None, calibration centre
    gap, sigma* fraction gap, Bartlett fraction gap, lhs toy method, rhs toy method, number of
    assignments)."""
    baseline = parity_baseline() if baseline is None else baseline
    scenarios = []
    for name, mu, sigma_rel, q_star, centre, frac, bartlett, lhs_toy, rhs_toy, n_assign in rows:
        e = {"name": name, "assignments": assignments(n_assign), "lhs_fit_optimizer_method": LHS_METHOD,
             "rhs_fit_optimizer_method": RHS_METHOD, "fit_mu_abs_diff": mu, "fit_sigma_abs_diff": sigma_rel / 2,
             "fit_sigma_rel_diff": sigma_rel}
        _with_optional(e, "fit_q_star_abs_diff", q_star)
        e.update({"mean_sigma_star_to_sigma_ratio_center_abs_diff": centre,
                  "sigma_star_ge_sigma_fraction_abs_diff": frac, "bartlett_improves_mean_q_fraction_abs_diff": bartlett,
                  "lhs_toy_generation_method": lhs_toy, "rhs_toy_generation_method": rhs_toy})
        scenarios.append(e)
    mu = _held_max(baseline["mu_abs_diff"], "baseline", [(e["fit_mu_abs_diff"], e["name"]) for e in scenarios])
    sigma = _held_max(baseline["sigma_rel_diff"], "baseline",
                      [(e["fit_sigma_rel_diff"], e["name"]) for e in scenarios])
    q_star = _held_max(_zero(baseline.get("q_star_abs_diff", ABSENT)), "baseline",
                       [(_zero(e.get("fit_q_star_abs_diff", ABSENT)), e["name"]) for e in scenarios])
    centre = _held_max(0.0, "", [(e["mean_sigma_star_to_sigma_ratio_center_abs_diff"], e["name"]) for e in scenarios])
    return {
        "schema_version": "talvoris_measurement_combination_calibration_campaign_solver_parity_v0",
        "poi": poi, "ci_level": 0.68, "n_toys": n_toys, "seeds": list(seeds), "lhs_solver": lhs_solver,
        "rhs_solver": rhs_solver, "stability": "research-grade", "baseline": baseline, "scenarios": scenarios,
        "aggregate": {"n_scenarios": len(scenarios), "max_fit_mu_abs_diff": mu[0],
                      "max_fit_mu_abs_diff_scenario": mu[1], "max_fit_sigma_rel_diff": sigma[0],
                      "max_fit_sigma_rel_diff_scenario": sigma[1], "max_fit_q_star_abs_diff": q_star[0],
                      "max_fit_q_star_abs_diff_scenario": q_star[1], "max_calibration_ratio_center_abs_diff": centre[0],
                      "max_calibration_ratio_center_abs_diff_scenario": centre[1], "all_scenarios_converged": True},
    }


# The parity reports of the tests.
SS1_ROWS = [
    ("b", 0.004, 0.002, 0.01, 0.05, True, True, True, 1),
    ("a", 0.004, 0.003, 0.02, ABSENT, True, True, False, 2),
    ("m", 0.001, 0.001, 0.005, 0.02, False, False, True, 1),
    ("z", 0.0, 0, 0, None, True, True, True, 0),
    ("y", -0.0, 0, 0, 0.0, True, True, True, 3),
]
CP1_ROWS = [
    ("s1", 0.002, 0.03, ABSENT, 0.002, 0.01, 0.02, TOY_METHOD, TOY_METHOD, 1),
    ("s2", 0.004, 0.05, 0.01, 0.006, 0.0, 0.03, TOY_METHOD, TOY_METHOD, 2),
    ("s4", 0.001, 0.05, 0.0, 0.001, 0.02, 0.0, "measurement_side_gvm_unbiased_sigma2_star_normalized_spec",
     TOY_METHOD, 1),
    ("s3", 0.0005, 0.001, 0.003, 0.004, 0.0, 0.01, TOY_METHOD, TOY_METHOD, 2),
]


def ss1():
    return scenario_parity_report(SS1_ROWS, baseline=parity_baseline(mu=0.0012, sigma_rel=0.006))


def cp1():
    return campaign_parity_report(CP1_ROWS, baseline=parity_baseline(mu=0.0012, sigma_rel=0.006, q_star=0.001))
