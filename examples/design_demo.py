"""A two-arm beta-binomial trial design with three interim looks: the design report is built
from the design, the data at the first look and a prior-sensitivity campaign, and the operating
characteristics table of its Markdown form is printed."""

import json

from talvoris import _core

design = {
    "schema_version": "talvoris_beta_binomial_design_v0",
    "design_id": "response-rate-trial",
    "control_prior": {"alpha": 1.0, "beta": 1.0},
    "treatment_prior": {"alpha": 1.0, "beta": 1.0},
    "looks": [{"id": f"L{i + 1}", "n_control": n, "n_treatment": n} for i, n in enumerate((20, 40, 60))],
    "decision_rules": {"success": {"posterior_probability_threshold": 0.975, "treatment_effect_margin": 0.0},
                       "futility": {"posterior_probability_threshold": 0.2, "treatment_effect_margin": 0.0}},
    "analysis": {"credible_interval_level": 0.95},
    "simulation": {"n_replicates": 20000, "seed": 7, "scenarios": [
        {"id": "null", "p_control": 0.3, "p_treatment": 0.3},
        {"id": "alt", "p_control": 0.3, "p_treatment": 0.5}]},
}
observed = {"look_id": "L1", "control_successes": 6, "treatment_successes": 11}
campaign = {"schema_version": "talvoris_beta_binomial_prior_sensitivity_campaign_v0", "variants": [
    {"id": "sceptical", "control_prior": {"alpha": 3.0, "beta": 7.0}, "treatment_prior": {"alpha": 3.0, "beta": 7.0}}]}

report = _core.beta_binomial_design_report_json(json.dumps(design), json.dumps(observed), json.dumps(campaign))
markdown = _core.beta_binomial_design_report_markdown(report)
section = markdown.split("## Operating Characteristics\n\n", 1)[1].split("\n\n", 1)[0]
print("Operating characteristics of", design["design_id"])
print(section)
