"""Writes stiff_shapesys_workspace.json: three channels of five bins with 24 normsys and 9
histosys parameters and one shapesys bin whose uncertainty is 0.001 on about 435 events, so
that its gamma is constrained about 10^11 times more tightly than any other parameter.
Observed counts sit near the nominal prediction. Deterministic: run it with /usr/bin/python3
from this directory to reproduce the file byte for byte."""
import json
import random

rng = random.Random(20261218)
channels, observations = [], []
for c in range(3):
    name = f"SR{c}"
    signal = [round(rng.uniform(2.0, 20.0), 3) for _ in range(5)]
    samples = [{"name": "signal", "data": signal,
                "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]}]
    total = list(signal)
    for s in range(3):
        data = [round(rng.uniform(40.0, 200.0), 3) for _ in range(5)]
        if c == 0 and s == 0:
            data[2] = 435.06524658203125
        mods = []
        for k in range(8):
            lo, hi = round(rng.uniform(0.85, 0.98), 4), round(rng.uniform(1.02, 1.15), 4)
            mods.append({"name": f"np_{s}_{k}", "type": "normsys", "data": {"hi": hi, "lo": lo}})
        for k in range(3):
            hi_data = [round(v * rng.uniform(1.01, 1.06), 3) for v in data]
            lo_data = [round(v * rng.uniform(0.94, 0.99), 3) for v in data]
            mods.append({"name": f"shape_{c}_{s}_{k}" if k else f"shape_{s}", "type": "histosys",
                         "data": {"hi_data": hi_data, "lo_data": lo_data}})
        if s == 0:
            unc = [round(0.05 * v, 3) for v in data]
            if c == 0:
                unc[2] = 0.001
            mods.append({"name": f"shapesys_{c}", "type": "shapesys", "data": unc})
        samples.append({"name": f"bkg{s}", "data": data, "modifiers": mods})
        total = [t + v for t, v in zip(total, data)]
    channels.append({"name": name, "samples": samples})
    obs = [float(round(t - signal[i] + rng.uniform(-1.0, 1.0) * t ** 0.5)) for i, t in enumerate(total)]
    if c == 0:
        obs[2] = 442.0 + float(round(sum(signal) / 5))
    observations.append({"name": name, "data": obs})

ws = {"channels": channels, "observations": observations,
      "measurements": [{"name": "Measurement", "config": {"poi": "mu", "parameters": []}}],
      "version": "1.0.0"}
with open("stiff_shapesys_workspace.json", "w") as f:
    json.dump(ws, f, indent=1)
    f.write("\n")
