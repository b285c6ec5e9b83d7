"""Reference values of the ODE tests, from scipy (run: python3 make_reference.py).

Writes reference_scipy.json beside this script; make_reference.R adds the deSolve values
(reference_desolve.json). The tests read both files and need neither scipy nor R.
"""

import json
import math
import os

import numpy as np
import scipy
from scipy.integrate import solve_ivp
from scipy.linalg import expm, expm_frechet

HERE = os.path.dirname(os.path.abspath(__file__))


def robertson(t, y):
    return [-0.04 * y[0] + 1e4 * y[1] * y[2],
            0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
            3e7 * y[1] ** 2]


def main():
    out = {"scipy_version": scipy.__version__}
    # Robertson kinetics to t = 40, Radau at tight tolerances.
    r = solve_ivp(robertson, (0.0, 40.0), [1.0, 0.0, 0.0], method="Radau", rtol=1e-13, atol=1e-16)
    out["robertson_t40"] = list(r.y[:, -1])
    # dy/dt = -1e6 (y - cos t), y(0) = 0, at t = 1.
    r = solve_ivp(lambda t, y: [-1e6 * (y[0] - math.cos(t))], (0.0, 1.0), [0.0], method="Radau",
                  rtol=1e-13, atol=1e-16)
    out["stiff_cos_t1"] = float(r.y[0, -1])
    # Linear sensitivities (A = p0 A0 + p1 A1, p = (1, 2), y0 = (1, 1), T = 1.5): y(T) = expm(A T) y0, dy/dp_k = expm_frechet(A T, A_k T) y0.
    mats = [np.array([[-1.0, 0.5], [0.0, -2.0]]), np.array([[0.0, 0.0], [1.0, -0.5]])]
    p = [1.0, 2.0]
    y0 = np.array([1.0, 1.0])
    T = 1.5
    a = sum(pk * ak for pk, ak in zip(p, mats))
    out["linear_sens_y"] = list(expm(a * T) @ y0)
    cols = [expm_frechet(a * T, ak * T, compute_expm=False) @ y0 for ak in mats]
    out["linear_sens"] = [[float(cols[k][i]) for k in range(len(mats))] for i in range(2)]
    # Rotation over [0, 1]: the exact state (RK4 with dt = 0.1 differs by O(dt^4)).
    out["rotation_t1_expm"] = list(expm(np.array([[0.0, 1.0], [-1.0, 0.0]])) @ np.array([1.0, 0.0]))
    with open(os.path.join(HERE, "reference_scipy.json"), "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
