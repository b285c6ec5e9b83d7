"""render_viz for the fit-result plot kinds against python3-matplotlib drawing the same plots, in
the same run.

  1. distributions: 4 stacked samples over 40 bins, the hatched uncertainty band, data points with
     error bars and the ratio panel with its band; matplotlib: stacked bar(), a hatched bar() band,
     errorbar() and a second axis sharing x for the ratio.
  2. ranking: 30 parameters, +-1 sigma impact bars beside the pull panel (error bars over the
     +-1 band); matplotlib: barh() for both impacts, errorbar() and axvspan() on a second axis.
Both to PNG at 220 dpi, timed end to end (our timing includes reading the JSON text).
Target: at least 5x faster than matplotlib for each. Each is also timed as the user's call
(json.dumps of the artifact dict, then render_viz) in fresh processes, on one thread
(set_threads(1)) and on the default pool.

Run: /usr/bin/python3 bench/viz_kinds_bench.py (after make build).
"""

import io
import json
import math
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios  # noqa: E402

BINS = 40
PARAMS = 30
META = {"tool": "talvoris", "tool_version": "0", "created_unix_ms": 0,
        "parity_mode": {"threads": 1, "stable_ordering": True}}


def distributions():
    edges = [10.0 * i for i in range(BINS + 1)]
    samples = [(name, [scale * math.exp(-i / width) + 1 for i in range(BINS)])
               for name, scale, width in [("ttbar", 400, 12), ("W+jets", 250, 8), ("Z+jets", 90, 15),
                                          ("signal", 40, 30)]]
    total = [sum(s[1][i] for s in samples) for i in range(BINS)]
    data = [round(t * (1 + 0.05 * math.sin(i))) for i, t in enumerate(total)]
    err = [math.sqrt(max(d, 1)) for d in data]
    return {"schema_version": "1", "meta": META, "channels": [{
        "channel_name": "SR", "bin_edges": edges, "data_y": data, "data_yerr_lo": err, "data_yerr_hi": err,
        "data_error_model": "poisson", "data_is_blinded": False,
        "samples": [{"name": n, "prefit_y": y, "postfit_y": y} for n, y in samples], "stack_order": None,
        "total_prefit_y": total, "total_postfit_y": total, "mc_band_prefit": None,
        "mc_band_postfit": {"lo": [0.95 * t for t in total], "hi": [1.05 * t for t in total]},
        "mc_band_postfit_stat": None, "ratio_policy": {"numerator": "data", "denominator": "mc", "zero_policy": "skip"},
        "ratio_y": [d / t for d, t in zip(data, total)], "ratio_yerr_lo": [e / t for e, t in zip(err, total)],
        "ratio_yerr_hi": [e / t for e, t in zip(err, total)], "ratio_band": {"lo": [0.95] * BINS, "hi": [1.05] * BINS},
        "ratio_band_stat": None}]}


def ranking():
    return {"names": [f"alpha_systematic_{i:02d}" for i in range(PARAMS)],
            "delta_mu_up": [0.2 / (1 + i) for i in range(PARAMS)],
            "delta_mu_down": [-0.18 / (1 + i) for i in range(PARAMS)],
            "pull": [0.3 * math.sin(i) for i in range(PARAMS)], "constraint": [0.6 + 0.01 * i for i in range(PARAMS)]}


def mpl_distributions(a):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ch = a["channels"][0]
    e = ch["bin_edges"]
    left, widths = e[:-1], [e[i + 1] - e[i] for i in range(len(e) - 1)]
    centres = [(e[i] + e[i + 1]) / 2 for i in range(len(e) - 1)]
    fig, (ax, rax) = plt.subplots(2, 1, sharex=True, figsize=(7.2, 5.46), gridspec_kw={"height_ratios": [3, 1]})
    bottom = [0.0] * len(left)
    for s in ch["samples"]:
        ax.bar(left, s["postfit_y"], widths, bottom=bottom, align="edge", label=s["name"], linewidth=0)
        bottom = [b + v for b, v in zip(bottom, s["postfit_y"])]
    band = ch["mc_band_postfit"]
    ax.bar(left, [h - lo for h, lo in zip(band["hi"], band["lo"])], widths, bottom=band["lo"], align="edge",
           fill=False, hatch="////", linewidth=0, edgecolor="#646464")
    ax.errorbar(centres, ch["data_y"], yerr=[ch["data_yerr_lo"], ch["data_yerr_hi"]], fmt="o", color="#111827",
                mfc="none", ms=4, label="Data")
    ax.set_ylabel("Events")
    ax.legend(loc="upper right", frameon=False)
    rb = ch["ratio_band"]
    rax.bar(left, [h - lo for h, lo in zip(rb["hi"], rb["lo"])], widths, bottom=rb["lo"], align="edge",
            color="black", alpha=0.1, linewidth=0)
    rax.axhline(1.0, color="#969696", ls="--", lw=0.6)
    rax.errorbar(centres, ch["ratio_y"], yerr=[ch["ratio_yerr_lo"], ch["ratio_yerr_hi"]], fmt="o", color="#111827",
                 mfc="none", ms=3)
    rax.set_ylim(0.5, 1.5)
    rax.set_ylabel("Data / MC")
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=220)
    plt.close(fig)
    return buf.getvalue()


def mpl_ranking(a):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    n = len(a["names"])
    y = list(range(n))[::-1]
    fig, (ax, pax) = plt.subplots(1, 2, sharey=True, figsize=(7.2, (20 * n + 110) / 72),
                                  gridspec_kw={"width_ratios": [0.65, 0.35]})
    ax.barh([v + 0.15 for v in y], a["delta_mu_up"], height=0.22, color="#1D4ED8", alpha=0.7, label="+1\u03c3")
    ax.barh([v - 0.15 for v in y], a["delta_mu_down"], height=0.22, color="#DC2626", alpha=0.7, label="\u22121\u03c3")
    ax.axvline(0, color="#646464", ls="--", lw=0.5)
    ax.set_yticks(y)
    ax.set_yticklabels(a["names"], fontsize=8.5)
    ax.set_xlabel("\u0394\u03bc")
    ax.legend(loc="lower right")
    pax.axvspan(-1, 1, color="#7BD389", alpha=0.3)
    pax.errorbar(a["pull"], y, xerr=a["constraint"], fmt="o", color="black", mfc="none", capsize=1.5)
    pax.axvline(0, color="#646464", ls="--", lw=0.5)
    pax.set_xlim(-2, 2)
    pax.set_xlabel("(\u03b8\u0302 \u2212 \u03b8\u2080) / \u0394\u03b8")
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=220)
    plt.close(fig)
    return buf.getvalue()


# The user's calls (json.dumps of the artifact dict the peer draws from, then the render), timed
# in fresh processes on one thread and on the default pool.
CASES = {kind: (lambda kind=kind, make=make: (lambda art: lambda: c.render_viz(json.dumps(art), kind, "png", dpi=220))(
    make())) for kind, make in (("distributions", distributions), ("ranking", ranking))}


def main():
    cases = [("distributions", distributions(), mpl_distributions, f"4 samples, {BINS} bins, band, ratio"),
             ("ranking", ranking(), mpl_ranking, f"{PARAMS} parameters")]
    try:
        __import__("matplotlib")
        have_mpl = True
    except ImportError:
        have_mpl = False
        print("matplotlib (python3-matplotlib) is not installed: no matplotlib comparison")
    print("render_viz to PNG at 220 dpi")
    for kind, art, peer_fn, what in cases:
        text = json.dumps(art)
        ours = best_of(lambda k=kind, t=text: c.render_viz(t, k, "png", dpi=220), repeat=7)
        line = f"  {kind} ({what}): talvoris {ours * 1e3:7.2f} ms"
        if have_mpl:
            peer = best_of(lambda a=art, f=peer_fn: f(a), repeat=5)
            ratio = peer / ours
            line += f"   matplotlib {peer * 1e3:7.2f} ms   ratio {ratio:6.1f}x (target 5x: " \
                    f"{'meets' if ratio >= 5 else 'MISSES'})"
            line += "\n    " + describe_user_call(user_call_ratios(__file__, kind, peer))
        print(line)


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
