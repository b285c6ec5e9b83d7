"""render_viz against the tools a user would otherwise draw the Brazil-band plot with, in the
same run.

Artifact: a 200-point CLs curve (smooth synthetic band, alpha 0.05).
  1. render_viz to SVG, PNG (220 dpi) and PDF, each timed end to end from the JSON text.
  2. python3-matplotlib drawing the same plot: fill_between for the two bands, the expected and
     observed curves, the alpha line, log y, legend; savefig to SVG, PNG at 220 dpi and PDF.
  3. rsvg-convert (librsvg2-bin) rasterising our SVG at 220 dpi, when installed.
Targets: SVG >= 20x and PNG, PDF >= 5x faster than matplotlib; PNG >= 3x faster than
rsvg-convert. Each is also timed as the user's call (json.dumps of the artifact dict, then
render_viz) in fresh processes, on one thread (set_threads(1)) and on the default pool.

Run: /usr/bin/python3 bench/viz_render_bench.py (after make build).
"""

import io
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

N = 200


def artifact():
    mu = [5.0 * i / (N - 1) for i in range(N)]

    def cls(m, shift):
        return min(1.0, math.exp(-1.2 * m + shift))

    shifts = [0.9, 0.45, 0.0, -0.45, -0.9]
    exp = [[cls(m, -s) for m in mu] for s in shifts]
    obs = [cls(m, 0.2) for m in mu]
    points = [{"mu": m, "cls": o, "expected": [e[i] for e in exp]} for i, (m, o) in enumerate(zip(mu, obs))]
    return {"alpha": 0.05, "nsigma_order": [2, 1, 0, -1, -2], "points": points, "mu_values": mu, "cls_obs": obs,
            "cls_exp": exp, "obs_limit": 2.7, "exp_limits": [1.8, 2.1, 2.5, 2.9, 3.3]}


def matplotlib_plot(a, fmt):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.2, 4.2))
    mu = a["mu_values"]
    e = a["cls_exp"]
    ax.fill_between(mu, e[4], e[0], color="#F2D95C", alpha=0.5, label="\u00b12\u03c3", linewidth=0)
    ax.fill_between(mu, e[3], e[1], color="#7BD389", alpha=0.5, label="\u00b11\u03c3", linewidth=0)
    ax.plot(mu, e[2], "--", color="#1D4ED8", lw=1.2, label="Expected")
    ax.plot(mu, a["cls_obs"], color="#111827", lw=1.5, label="Observed")
    ax.axhline(a["alpha"], color="#c83c3c", lw=0.8, ls="--")
    ax.set_yscale("log")
    ax.set_ylim(1e-3, 1)
    ax.set_xlabel("\u03bc")
    ax.set_ylabel("CL$_s$")
    ax.legend(loc="upper right")
    buf = io.BytesIO()
    fig.savefig(buf, format=fmt, dpi=220)
    plt.close(fig)
    return buf.getvalue()


# The user's calls (json.dumps of the artifact dict the peer draws from, then the render), timed
# in fresh processes on one thread and on the default pool.
CASES = {fmt: (lambda fmt=fmt: (lambda a: lambda: c.render_viz(json.dumps(a), "cls", fmt, dpi=220))(artifact()))
         for fmt in ("svg", "png", "pdf")}


def main():
    a = artifact()
    text = json.dumps(a)
    ours = {fmt: best_of(lambda f=fmt: c.render_viz(text, "cls", f, dpi=220), repeat=7) for fmt in ("svg", "png", "pdf")}
    try:
        __import__("matplotlib")
        peer = {fmt: best_of(lambda f=fmt: matplotlib_plot(a, f), repeat=5) for fmt in ("svg", "png", "pdf")}
    except ImportError:
        peer = None
        print("matplotlib (python3-matplotlib) is not installed: no matplotlib comparison")
    targets = {"svg": 20.0, "png": 5.0, "pdf": 5.0}
    print(f"render_viz, {N}-point CLs artifact")
    for fmt in ("svg", "png", "pdf"):
        line = f"  {fmt}: talvoris {ours[fmt] * 1e3:7.2f} ms"
        if peer:
            ratio = peer[fmt] / ours[fmt]
            ok = "meets" if ratio >= targets[fmt] else "MISSES"
            line += (f"   matplotlib {peer[fmt] * 1e3:7.2f} ms   ratio {ratio:6.1f}x "
                     f"(target {targets[fmt]:.0f}x: {ok})")
            line += "\n    " + describe_user_call(user_call_ratios(__file__, fmt, peer[fmt]))
        print(line)
    rsvg = shutil.which("rsvg-convert")
    if rsvg is None:
        print("rsvg-convert (librsvg2-bin) is not installed: no rsvg comparison")
        return
    with tempfile.TemporaryDirectory() as tmp:
        svg_path = os.path.join(tmp, "cls.svg")
        with open(svg_path, "wb") as f:
            f.write(c.render_viz(text, "cls"))
        out = os.path.join(tmp, "cls.png")
        t = best_of(lambda: subprocess.run([rsvg, "--dpi-x", "220", "--dpi-y", "220", "-f", "png", "-o", out,
                                            svg_path], check=True), repeat=5)
    ratio = t / ours["png"]
    ok = "meets" if ratio >= 3.0 else "MISSES"
    print(f"  png: rsvg-convert {t * 1e3:7.2f} ms   ratio {ratio:6.1f}x (target 3x: {ok})")
    print("    " + describe_user_call(user_call_ratios(__file__, "png", t)))


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
