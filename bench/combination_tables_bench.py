"""measurement_combine_build_spec_json on generated tables (200 measurements, 50 systematics:
10^4 systematics rows and 995 000 correlation rows) against pandas read_csv with numpy assembly
and json.dumps(indent=2) of the same combination input, in the same run. Target: >= 10x.
The same call is also timed in fresh processes, on one thread (set_threads(1)) and on the default
pool, against the peer's time."""

import io
import json
import math
import sys

import numpy as np
import talvoris._core as c
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios

try:
    import pandas as pd
except ImportError:  # Debian package python3-pandas
    pd = None

N_MEAS = 200
N_SYST = 50
TARGET = 10.0


def tables():
    names = [f"m{i}" for i in range(N_MEAS)]
    meas = "name,value\n" + "".join(f"{n},{10 + 0.01 * i:.2f}\n" for i, n in enumerate(names))
    stat_rows = ["measurement\t" + "\t".join(names)]
    for i, n in enumerate(names):
        stat_rows.append(n + "\t" + "\t".join("1.5" if i == j else "0.01" for j in range(N_MEAS)))
    stat = "\n".join(stat_rows) + "\n"
    syst = ["systematic,measurement,magnitude,error_on_error"]
    corr = ["systematic,row_measurement,col_measurement,corr"]
    for k in range(N_SYST):
        s = f"s{k}"
        for i, n in enumerate(names):
            syst.append(f"{s},{n},{0.1 + 0.001 * ((i * 7 + k) % 100):.3f},{0.2 if k % 2 else ''}")
        for i in range(N_MEAS):
            for j in range(i + 1, N_MEAS):
                corr.append(f"{s},{names[i]},{names[j]},{0.5 * math.exp(-(j - i) / 40):.3f}")
    return meas, stat, "\n".join(syst) + "\n", "\n".join(corr) + "\n"


def peer(meas, stat, syst, corr):
    m = pd.read_csv(io.StringIO(meas), skipinitialspace=True)
    names = [str(x).strip() for x in m["name"]]
    pos = {n: i for i, n in enumerate(names)}
    n = len(names)
    cov = pd.read_csv(io.StringIO(stat), sep="\t", index_col=0)
    cov = cov.loc[names, names].to_numpy(dtype=float)
    s = pd.read_csv(io.StringIO(syst))
    c_tab = pd.read_csv(io.StringIO(corr))
    systematics = []
    s_groups = dict(tuple(s.groupby("systematic", sort=True)))
    c_groups = dict(tuple(c_tab.groupby("systematic", sort=False)))
    for name in sorted(s_groups):
        g = s_groups[name]
        mags = np.empty(n)
        mags[g["measurement"].map(pos).to_numpy()] = g["magnitude"].to_numpy(dtype=float)
        eoe = g["error_on_error"].dropna()
        r = np.eye(n)
        if name in c_groups:
            cg = c_groups[name]
            i = cg["row_measurement"].map(pos).to_numpy()
            j = cg["col_measurement"].map(pos).to_numpy()
            v = cg["corr"].to_numpy(dtype=float)
            r[i, j] = v
            r[j, i] = v
        systematics.append({"name": name, "magnitudes": mags.tolist(), "corr": r.tolist(),
                            "error_on_error": float(eoe.iloc[0]) if len(eoe) else 0.0, "aux_mean": 0.0})
    spec = {"schema_version": "talvoris_measurement_combination_v0", "poi": "mu",
            "measurements": [{"name": a, "value": float(b)} for a, b in zip(names, m["value"])],
            "stat_covariance": cov.tolist(), "systematics": systematics}
    return json.dumps(spec, indent=2)


def user_case():
    meas, stat, syst, corr = tables()
    return lambda: c.measurement_combine_build_spec_json(meas, stat, systematics_table=syst, correlations_table=corr)


def main():
    meas, stat, syst, corr = tables()
    size = sum(len(t) for t in (meas, stat, syst, corr)) / 1e6
    print(f"tables: {N_MEAS} measurements, {N_SYST} systematics, {syst.count(chr(10)) - 1} systematics rows, "
          f"{corr.count(chr(10)) - 1} correlation rows, {size:.1f} MB")

    def ours():
        return c.measurement_combine_build_spec_json(meas, stat, systematics_table=syst, correlations_table=corr)

    t_ours = best_of(ours, repeat=3)
    print(f"talvoris measurement_combine_build_spec_json: {t_ours:7.3f} s")
    if pd is None:
        print("pandas not installed: no comparison")
        return
    assert json.loads(ours()) == json.loads(peer(meas, stat, syst, corr)), "the two combination inputs differ"
    t_peer = best_of(lambda: peer(meas, stat, syst, corr), repeat=3)
    ratio = t_peer / t_ours
    print(f"pandas read_csv + numpy + json.dumps:        {t_peer:7.3f} s")
    print(f"ratio {ratio:.1f}x (target >= {TARGET:.0f}x): {'met' if ratio >= TARGET else 'NOT met'}")
    print(describe_user_call(user_call_ratios(__file__, "build", t_peer)))


if __name__ == "__main__":
    sys.exit(0 if serve_user_call({"build": user_case}) else main())
