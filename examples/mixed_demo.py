"""Linear mixed model on the sleep-deprivation study (18 subjects, reaction times over 10 days):
Reaction ~ Days with a random intercept and an independent random slope on Days per subject,
fitted by maximum likelihood and by REML from the marginal likelihood."""

import csv
import math
import os

from talvoris import _core

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "sleepstudy.csv")
with open(path, encoding="utf-8") as f:
    rows = list(csv.DictReader(f))
y = [float(r["reaction"]) for r in rows]
x = [[float(r["days"])] for r in rows]
subject = [int(r["subject"]) for r in rows]

for reml in (False, True):
    model = _core.LmmMarginalModel(x, y, group_idx=subject, random_slope_feature_idx=0, use_reml=reml)
    fit = _core.fit(model)
    intercept, days, log_sigma, log_tau_alpha, log_tau_days = fit.parameters
    print(f"{'REML' if model.is_reml() else 'ML'} fit ({len(y)} rows, {max(subject) + 1} subjects, "
          f"converged={fit.converged}, nll={fit.nll:.6f})")
    print(f"  fixed effects:  intercept {intercept:.4f}  Days {days:.4f}")
    print(f"  std deviations: residual {math.exp(log_sigma):.4f}  subject intercept {math.exp(log_tau_alpha):.4f}"
          f"  subject Days slope {math.exp(log_tau_days):.4f}")
