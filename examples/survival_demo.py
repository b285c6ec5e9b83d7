"""Survival analysis on R's lung cancer data (time in days, event = death, age and sex): the
Kaplan-Meier median, the log-rank test by sex and the Cox model's hazard ratios."""

import csv
import math
import os

from talvoris import _core

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "survival_lung.csv")
with open(path, encoding="utf-8") as f:
    rows = list(csv.DictReader(f))
times = [float(r["time"]) for r in rows]
events = [r["status"] == "1" for r in rows]
x = [[float(r["age"]), float(r["sex"])] for r in rows]
sex = [int(r["sex"]) for r in rows]

km = _core.kaplan_meier(times, events)
print(f"lung: {km['n']} patients, {km['n_events']} deaths")
print(f"Kaplan-Meier median survival: {km['median']:g} days")

lr = _core.log_rank_test(times, events, sex)
print(f"log-rank test by sex: chi2 = {lr['chi_squared']:.3f} on {lr['df']} df, p = {lr['p_value']:.5f}")

fit = _core.fit(_core.CoxPhModel(times, events, x, ties="efron"))
print("Cox model (Efron ties), hazard ratios with 95% Wald intervals:")
for name, beta, se in zip(["age", "sex"], fit.parameters, fit.uncertainties):
    lo, hi = math.exp(beta - 1.959964 * se), math.exp(beta + 1.959964 * se)
    print(f"  {name:<4} HR {math.exp(beta):.4f}  [{lo:.4f}, {hi:.4f}]")
