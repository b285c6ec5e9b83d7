"""Diagnostics of a population PK model on R's Theoph data (datasets::Theoph, 12 subjects, one
oral dose each): goodness of fit at the nlme estimates (tests/data/pmx_tools/theoph_gof.json,
made by make_theoph_gof.R) and a 10-bin visual predictive check from the same model."""

import json
import os

import talvoris._core as c

path = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "pmx_tools", "theoph_gof.json")
with open(path) as f:
    d = json.load(f)
subject = [int(s) for s in d["subject_idx"]]

gof = c.pk_gof(d["time"], d["conc"], subject, model="1cpt_oral", doses=d["dose"], theta=d["theta"], eta=d["eta"],
               error_model="additive", sigma=d["sigma"])
n = len(gof)
print(f"Theoph goodness of fit, {n} observations")
print(f"  mean IWRES {sum(r['iwres'] for r in gof) / n:+.4f}   mean CWRES {sum(r['cwres'] for r in gof) / n:+.4f}")
print(f"  mean |IWRES| {sum(abs(r['iwres']) for r in gof) / n:.4f}   mean |CWRES| "
      f"{sum(abs(r['cwres']) for r in gof) / n:.4f}")

omega = [[0.0] * 3 for _ in range(3)]
# nlme's random-effect SDs of lCl and lKa (that of lKe is near 0, so V = CL/ke takes lCl's),
# without the CL-V correlation.
for k, sd in enumerate([0.167, 0.167, 0.644]):
    omega[k][k] = sd * sd
vpc = c.pk_vpc(d["time"], d["conc"], subject, 12, model="1cpt_oral", doses=d["dose"], theta=d["theta"],
               omega_matrix=omega, error_model="additive", sigma=d["sigma"], n_sim=500, n_bins=10, seed=1)
print("\nVisual predictive check (500 replicates, 90 % intervals of the 5th, 50th and 95th percentiles)")
print(f"{'time':>6} {'n':>3}  {'obs p5':>7} {'obs p50':>7} {'obs p95':>7}   {'sim p50 [90 % PI]':>24}")


def num(v, width):
    # A bin without observations has no quantiles: shown as missing, not as 0.
    return f"{'—':>{width}}" if v is None or v != v else f"{v:{width}.2f}"


for b in vpc["bins"]:
    lo, med, hi = b["sim_pi_lower"][1], b["sim_pi_median"][1], b["sim_pi_upper"][1]
    q = b["obs_quantiles"] if b["n_obs"] > 0 else [None, None, None]
    if b["n_obs"] == 0:
        lo = med = hi = None
    print(f"{b['time']:6.2f} {b['n_obs']:3d}  {num(q[0], 7)} {num(q[1], 7)} {num(q[2], 7)}   "
          f"{num(med, 7)} [{num(lo, 6)}, {num(hi, 6)}]")
