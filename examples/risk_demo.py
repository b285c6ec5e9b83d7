"""Risk analytics: the reserve of the RAA run-off triangle with Mack's standard error, and the
100-year sea level at Port Pirie from a GEV fit to its annual maxima."""

import json
import os

from talvoris import _core

RAA = [[5012, 8269, 10907, 11805, 13539, 16181, 18009, 18608, 18662, 18834],
       [106, 4285, 5396, 10666, 13782, 15599, 15496, 16169, 16704],
       [3410, 8992, 13873, 16141, 18735, 22214, 22863, 23466],
       [5655, 11555, 15766, 21266, 23425, 26083, 27067],
       [1092, 9565, 15836, 22169, 25955, 26180],
       [1513, 6445, 11702, 12935, 15852],
       [557, 4020, 10946, 12314],
       [1351, 6947, 13112],
       [3133, 5395],
       [2063]]

mack = _core.mack_chain_ladder(RAA)
print(f"RAA reserve (chain ladder): {mack['total_ibnr']:,.0f}, Mack standard error {mack['total_se']:,.0f} "
      f"(cv {mack['total_se'] / mack['total_ibnr']:.1%})")

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "risk", "evd_reference.json")
with open(path, encoding="utf-8") as f:
    maxima = json.load(f)["portpirie"]
model = _core.GevModel(maxima)
fit = _core.fit(model)
level = _core.GevModel.return_level(fit.parameters, 100)
mu, log_sigma, xi = fit.parameters
print(f"Port Pirie GEV fit ({len(maxima)} annual maxima): mu {mu:.3f} m, log sigma {log_sigma:.3f}, xi {xi:.3f}")
print(f"Port Pirie 100-year return level: {level:.3f} m")
