"""Robertson's stiff chemical kinetics integrated with the stiffness-switching solver and a
plain Python right-hand side; prints the state at t = 40."""

import talvoris._core as c


def robertson(t, y):
    return [-0.04 * y[0] + 1e4 * y[1] * y[2],
            0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2,
            3e7 * y[1] ** 2]


sol = c.lsoda_callback(robertson, [1.0, 0.0, 0.0], 0.0, 40.0)
y = sol["y"][-1]
print(f"Robertson y(40) = ({y[0]:.9f}, {y[1]:.9e}, {y[2]:.9f}) after {len(sol['t']) - 1} steps")
