"""One-compartment oral PK fit of Theoph subject 1 (R datasets::Theoph: dose 4.02 mg/kg) by
maximum likelihood from the model's default start; prints the clearance, volume and absorption
rate with their standard errors.

The model's residual error is additive with a fixed standard deviation `sigma` (mg/L), and the
standard errors scale with it: sigma = 0.73 is this subject's residual standard deviation
(the residual sum of squares of the fit over n - 3 degrees of freedom, as R's nls reports it)."""

import talvoris._core as c

time = [0, 0.25, 0.57, 1.12, 2.02, 3.82, 5.1, 7.03, 9.05, 12.12, 24.37]
conc = [0.74, 2.84, 6.57, 10.5, 9.66, 8.58, 8.36, 7.47, 6.89, 5.94, 3.28]

SIGMA = 0.73
model = c.OneCompartmentOralPkModel(time, conc, dose=4.02, sigma=SIGMA)
fit = c.fit(model)
print(f"residual sd sigma = {SIGMA} mg/L; converged: {fit.converged} ({fit.termination_reason})")
for name, value, se in zip(model.parameter_names(), fit.parameters, fit.uncertainties):
    print(f"{name:>3} = {value:.6g}  (se {se:.3g})")
print(f"nll = {fit.nll:.6f}")
