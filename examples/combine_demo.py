"""Combine two measurements that share a fully correlated normalisation uncertainty."""

import json

import talvoris._core as c

spec = {
    "schema_version": "talvoris_measurement_combination_v0",
    "poi": "sigma",
    "measurements": [{"name": "a", "value": 1.5}, {"name": "b", "value": 1.0}],
    "stat_covariance": [[0.0225, 0.0], [0.0, 0.01]],
    "systematics": [{"name": "norm", "magnitudes": [0.3, 0.2], "corr": [[1, 1], [1, 1]]}],
}

r = json.loads(c.measurement_combine_json(json.dumps(spec)))
ci = r["confidence_interval"]
print(f"closed form: mu_hat = {r['mu_hat']:.4f}, {ci['ci_level']:.0%} interval "
      f"[{ci['lower']:.4f}, {ci['upper']:.4f}], chi2 = {r['goodness_of_fit']['chi2']:.3f}")

# An uncertain normalisation: the measurements disagree, so the fitted size grows and the
# interval widens. "auto" tries the order-eps^2 analytic profile first; here it leaves its
# validity radius and the fit in the measurement basis answers.
spec["systematics"][0]["error_on_error"] = 0.3
r = json.loads(c.measurement_combine_json(json.dumps(spec)))
ci = r["confidence_interval"]
d = r["diagnostics"]
print(f"error on error 0.3 ({d['effective_solver']}): mu_hat = {r['mu_hat']:.4f}, {ci['ci_level']:.0%} profile "
      f"interval [{ci['lower']:.4f}, {ci['upper']:.4f}], fitted variance scale "
      f"{d['profiled_variance_scales'][0]:.3f}")
