"""Population PK fit of R's Theoph data (12 subjects, one oral dose each, datasets::Theoph) by
FOCEI with a full random-effect covariance and additive residual error; prints the typical
values, the random-effect standard deviations, the residual error and the objective function
value, with the standard errors of the covariance step."""

import csv
import os

import talvoris._core as c

path = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "population", "theoph.csv")
with open(path) as f:
    rows = list(csv.DictReader(f))
times = [float(r["time"]) for r in rows]
conc = [float(r["conc"]) for r in rows]
subject = [int(r["id"]) for r in rows]
doses = [0.0] * 12
for r in rows:
    doses[int(r["id"])] = float(r["dose"])

fit = c.nlme_foce(times, conc, subject, 12, model="1cpt_oral", method="focei", doses=doses,
                  error_model="additive", sigma=0.7, theta_init=[0.04, 0.45, 1.5], omega_init=[0.3, 0.3, 0.3])
se = fit["covariance_step"]["se"]
for name, value, s in zip(["CL", "V", "Ka"], fit["theta"], se):
    print(f"theta {name:>2} = {value:.6g}  (se {s:.3g})")
print("omega (SD)  =", ", ".join(f"{w:.4g}" for w in fit["omega"]))
print(f"sigma       = {fit['sigma']:.4g}")
print(f"OFV         = {fit['ofv']:.4f}  ({fit['n_iter']} iterations, converged {fit['converged']})")
