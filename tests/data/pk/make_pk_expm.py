"""Reference concentrations of linear compartment models by the matrix exponential of the rate
matrix (scipy.linalg.expm), for the closed forms and the dosing regimens.

    /usr/bin/python3 tests/data/pk/make_pk_expm.py   (from the repository root)

Writes tests/data/pk/pk_expm.json. States: [depot, central, peripheral...]; a bolus adds to the
central state, an oral dose F*amount to the depot, an infusion a constant input to the central
state over its duration (an augmented matrix carries the input)."""

import json
import pathlib

import numpy as np
from scipy.linalg import expm


def rate_matrix(kind, p):
    """Rate matrix over [depot, central, peripherals...] and the central volume."""
    if kind == "1cpt":
        cl, v, ka = p
        k = np.zeros((2, 2))
        k[0, 0] = -ka
        k[1, 0] = ka
        k[1, 1] = -cl / v
        return k, v
    if kind == "2cpt":
        cl, v1, v2, q, ka = p
        k10, k12, k21 = cl / v1, q / v1, q / v2
        k = np.zeros((3, 3))
        k[0, 0] = -ka
        k[1, 0] = ka
        k[1, 1] = -(k10 + k12)
        k[1, 2] = k21
        k[2, 1] = k12
        k[2, 2] = -k21
        return k, v1
    cl, v1, q2, v2, q3, v3, ka = p
    k10, k12, k21, k13, k31 = cl / v1, q2 / v1, q2 / v2, q3 / v1, q3 / v3
    k = np.zeros((4, 4))
    k[0, 0] = -ka
    k[1, 0] = ka
    k[1, 1] = -(k10 + k12 + k13)
    k[1, 2] = k21
    k[1, 3] = k31
    k[2, 1] = k12
    k[2, 2] = -k21
    k[3, 1] = k13
    k[3, 3] = -k31
    return k, v1


def simulate(kind, p, events, times):
    """events: (time, amount, route, value) with route 'iv', 'oral' (value F) or 'inf' (value T)."""
    k, vc = rate_matrix(kind, p)
    n = k.shape[0]
    out = []
    for t in times:
        cuts = sorted({0.0, t} | {e[0] for e in events if e[0] <= t}
                      | {e[0] + e[3] for e in events if e[2] == "inf" and e[0] + e[3] < t})
        x = np.zeros(n)
        for a, b in zip(cuts[:-1] + [cuts[-1]], cuts[1:] + [cuts[-1]]):
            for (et, amt, route, val) in events:
                if et == a and et <= t:
                    if route == "iv":
                        x[1] += amt
                    elif route == "oral":
                        x[0] += val * amt
            if b <= a:
                continue
            rate = sum(amt / val for (et, amt, route, val) in events
                       if route == "inf" and et <= a and a < et + val)
            aug = np.zeros((n + 1, n + 1))
            aug[:n, :n] = k
            aug[1, n] = rate
            y = expm(aug * (b - a)) @ np.append(x, 1.0)
            x = y[:n]
        out.append(x[1] / vc)
    return out


def main():
    root = pathlib.Path(__file__).resolve().parent
    times = [0.5, 1.0, 3.0, 6.0, 12.5, 24.0, 30.0]
    events = [(0.0, 100.0, "iv", 0.0), (2.0, 80.0, "oral", 0.7), (5.0, 60.0, "inf", 1.5),
              (12.5, 50.0, "iv", 0.0), (20.0, 40.0, "oral", 1.0)]
    iv_only = [e for e in events if e[2] != "oral"]
    p1 = [2.0, 20.0, 1.3]
    p2 = [2.0, 10.0, 30.0, 3.0, 1.2]
    p3 = [1.5, 8.0, 2.0, 20.0, 0.5, 40.0, 0.9]
    cases = {
        "times": times,
        "events": [list(e) for e in events],
        "regimen_1cpt": simulate("1cpt", p1, events, times),
        "regimen_2cpt_oral": simulate("2cpt", p2, events, times),
        "regimen_2cpt_iv": simulate("2cpt", p2, iv_only, times),
        "regimen_3cpt_oral": simulate("3cpt", p3, events, times),
        "regimen_3cpt_iv": simulate("3cpt", p3, iv_only, times),
        "p1": p1, "p2": p2, "p3": p3,
    }
    (root / "pk_expm.json").write_text(json.dumps(cases, indent=1) + "\n")


if __name__ == "__main__":
    main()
