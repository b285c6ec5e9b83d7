"""HistFactory XML import: read a combination file with its channel file and ROOT histograms,
print each channel's binning and the negative log-likelihood at the initial point."""

import os

from talvoris import _core

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
combination = os.path.join(ROOT, "tests", "data", "xml", "combination.xml")

print(f"HistFactory XML export: {os.path.relpath(combination, ROOT)}")
for channel, edges in _core.histfactory_bin_edges_by_channel(combination).items():
    print(f"  channel {channel}: {len(edges) - 1} bins, edges {[round(e, 6) for e in edges]}")

model = _core.from_histfactory(combination)
init = model.suggested_init()
print(f"model: {model.n_params()} parameters ({', '.join(model.parameter_names()[:3])}, ...)")
print(f"NLL at the initial point: {model.nll(init):.10f}")
