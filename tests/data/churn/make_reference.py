"""Writes the statsmodels 0.13.5 / numpy / scipy reference values of the churn tests
(reference_py.json): the propensity model on lung (treated = sex 2, covariates age and ph.ecog,
227 complete rows), the AIPW effect of treatment on churning by day 365 with constant arm means,
the effective sample sizes of the inverse-propensity weights, and the event share of the synthetic
generator's model integrated with scipy quad.

Run: /usr/bin/python3 tests/data/churn/make_reference.py  (from the repository root)
"""

import csv
import json
import os

import numpy as np
import statsmodels.api as sm
from scipy import integrate, stats

HERE = os.path.dirname(os.path.abspath(__file__))

with open(os.path.join(HERE, "lung.csv"), encoding="utf-8") as f:
    rows = [r for r in csv.DictReader(f) if r["ph.ecog"] != ""]
time = np.array([float(r["time"]) for r in rows])
event = np.array([r["status"] == "2" for r in rows])
treat = np.array([1.0 if r["sex"] == "2" else 0.0 for r in rows])
x = np.column_stack([[float(r["age"]) for r in rows], [float(r["ph.ecog"]) for r in rows]])

logit = sm.Logit(treat, sm.add_constant(x)).fit(disp=0, tol=1e-12)
e = np.clip(logit.predict(sm.add_constant(x)), 0.01, 0.99)

y = ((event) & (time <= 365.0)).astype(float)
m1 = y[treat == 1].mean()
m0 = y[treat == 0].mean()
psi = m1 - m0 + treat * (y - m1) / e - (1 - treat) * (y - m0) / (1 - e)
ate = psi.mean()
se = np.sqrt(((psi - ate) ** 2).sum()) / len(psi)  # sqrt(sum of squared deviations) / n


def ess(w):
    return w.sum() ** 2 / (w * w).sum()


ref = {
    "propensity_coefficients": logit.params.tolist(),
    "propensity_min": float(e.min()),
    "propensity_max": float(e.max()),
    "propensity_median": float(np.quantile(e, 0.5)),
    "aipw_ate": float(ate),
    "aipw_se": float(se),
    "ess_treated": float(ess(1 / e[treat == 1])),
    "ess_control": float(ess(1 / (1 - e[treat == 0]))),
}


# Event share of the generator: plan mix 0.4 / 0.35 / 0.25, treated with 0.3, usage z ~ N(0, 1),
# hazard 0.08 · plan ratio · 0.8^z · (0.7 if treated), censored at 24.
def p_event(hazard_scale):
    return integrate.quad(lambda z: (1 - np.exp(-24.0 * hazard_scale * 0.8**z)) * stats.norm.pdf(z), -40.0, 40.0,
                          epsabs=1e-14, epsrel=1e-13)[0]


share = 0.0
for plan_p, plan_hr in ((0.4, 1.0), (0.35, 0.65), (0.25, 0.4)):
    for treat_p, treat_hr in ((0.3, 0.7), (0.7, 1.0)):
        share += plan_p * treat_p * p_event(0.08 * plan_hr * treat_hr)
ref["generator_event_share"] = share

with open(os.path.join(HERE, "reference_py.json"), "w", encoding="utf-8") as f:
    json.dump(ref, f, indent=2)
    f.write("\n")
