"""An unbinned model from a YAML document: a Gaussian peak over an exponential background
(D1 of the test data, 2000 events in a Parquet file beside the document). Prints the fitted signal strength
and the profile-likelihood test statistic q_mu at mu = 1.5."""

import pathlib

import talvoris._core as c

spec = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "unbinned" / "d1.yaml"
m = c.UnbinnedModel.from_config(str(spec))
fit = c.fit(m)
poi = m.poi_index()
print(f"D1 unbinned fit: mu = {fit.parameters[poi]:.4f} +/- {fit.uncertainties[poi]:.4f}")
print(f"D1 unbinned hypotest(1.5): q_mu = {c.hypotest(1.5, m)['q_mu']:.4f}")
