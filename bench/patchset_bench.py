"""apply_patchset on a synthetic workspace against python3-jsonpatch (json.loads,
jsonpatch.apply_patch, json.dumps with sorted keys), in the same run. Informative only. The call is
also timed in fresh processes, on one thread (set_threads(1)) and on the default pool."""

import json
import sys

import talvoris._core as c
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios

try:
    import jsonpatch
except ImportError:  # Debian package python3-jsonpatch
    jsonpatch = None


def workspace(n_channels=100, n_samples=20, n_bins=50):
    channels, observations = [], []
    for i in range(n_channels):
        samples = [{"name": f"s{j}", "data": [1.0 + k for k in range(n_bins)],
                    "modifiers": [{"name": f"n{j}", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}},
                                  {"name": f"stat_{i}", "type": "staterror", "data": [0.1] * n_bins}]}
                   for j in range(n_samples)]
        channels.append({"name": f"c{i}", "samples": samples})
        observations.append({"name": f"c{i}", "data": [10.0] * n_bins})
    return {"channels": channels, "observations": observations,
            "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}], "version": "1.0.0"}


def inputs():
    ws_text = json.dumps(workspace())
    ops = [{"op": "add", "path": f"/channels/{i}/samples/-",
            "value": {"name": "signal", "data": [0.5] * 50,
                      "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]}} for i in range(100)]
    ps_text = json.dumps({"patches": [{"metadata": {"name": "sig"}, "patch": ops}]})
    return ws_text, ps_text, ops


def user_case():
    ws_text, ps_text, _ = inputs()
    return lambda: c.apply_patchset(ws_text, ps_text)


def main():
    ws_text, ps_text, ops = inputs()
    print(f"workspace: {len(ws_text) / 1e6:.1f} MB, {len(ops)} operations")
    ours = best_of(lambda: c.apply_patchset(ws_text, ps_text))
    print(f"talvoris apply_patchset: {ours * 1e3:8.1f} ms")
    if jsonpatch is None:
        print("python3-jsonpatch not installed: no comparison")
        return
    def peer():
        doc = jsonpatch.apply_patch(json.loads(ws_text), json.loads(ps_text)["patches"][0]["patch"])
        json.dumps(doc, indent=2, sort_keys=True)
    theirs = best_of(peer)
    print(f"jsonpatch + json:        {theirs * 1e3:8.1f} ms   ratio {theirs / ours:.1f}x")
    print(describe_user_call(user_call_ratios(__file__, "patch", theirs, repeat=5)))


if __name__ == "__main__":
    sys.exit(0 if serve_user_call({"patch": user_case}) else main())
