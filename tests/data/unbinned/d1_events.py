"""Prints the D1 events as a JSON list for make_d1.mjs.

600 signal events at the Gaussian quantiles of (125, 2) and 1400 background events at the
quantiles of the exponential with slope -0.03 truncated to [100, 150] (scipy's ndtri).
   /usr/bin/python3 d1_events.py | node make_d1.mjs
"""
import json
import math

from scipy.special import ndtri

xs = [125.0 + 2.0 * float(ndtri((k + 0.5) / 600.0)) for k in range(600)]
a, b = math.exp(-3.0), math.exp(-4.5)
xs += [math.log(a + (b - a) * (k + 0.5) / 1400.0) / -0.03 for k in range(1400)]
print(json.dumps([repr(x) for x in xs]))
