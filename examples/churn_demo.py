"""Churn analysis of a synthetic customer base: retention medians by plan with the log-rank test,
and the Cox model's hazard ratios with bootstrap (BCa) intervals."""

from talvoris import _core

base = _core.churn_generate_data(n_customers=3000, seed=11)
print(f"customer base: {base['n']} customers, {base['n_events']} churned within 24 months")

plans = {0: "free", 1: "basic", 2: "premium"}
ret = _core.churn_retention(base["times"], base["events"], base["groups"])
for seg in ret["by_group"]:
    median = "not reached" if seg["median"] is None else f"{seg['median']:.1f} months"
    print(f"  {plans[seg['group']]:>8}: {seg['n']:5d} customers, median retention {median}")
lr = ret["log_rank"]
p_text = f"p = {lr['p_value']:.2g}" if lr["p_value"] > 0 else "p < 1e-300"
print(f"log-rank across plans: chi2 = {lr['chi_squared']:.1f} on {lr['df']} df, {p_text}")

names = base["covariate_names"] + ["treated"]
x = [row + [float(t)] for row, t in zip(base["covariates"], base["treated"])]
boot = _core.churn_bootstrap_hr(base["times"], base["events"], x, names, n_bootstrap=300, ci_method="bca",
                                n_jackknife=100, seed=5)
print("Cox hazard ratios with 95% bootstrap (BCa) intervals:")
for name, hr, lo, hi in zip(names, boot["hr_point"], boot["hr_ci_lower"], boot["hr_ci_upper"]):
    print(f"  {name:>16}: {hr:.3f}  [{lo:.3f}, {hi:.3f}]")
