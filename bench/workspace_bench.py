"""Workspace read + sort + write throughput against Python's json module on the same text.

Generates a ~20 MB workspace (channels x samples x modifiers with per-bin data), then times
talvoris' workspace_sorted (read, canonical sort, pretty write) and workspace_digest (read,
sort, compact write, SHA-256) next to json.loads + json.dumps(sort_keys=True); each also in
fresh processes, on one thread (set_threads(1)) and on the default pool.
"""
import json
import random
import sys

import talvoris._core as c
from timing import best_of, describe_user_call, serve_user_call, user_call_ratios


def make_workspace(target_bytes=20_000_000, bins=50, samples=20, seed=1):
    rng = random.Random(seed)

    def vec(scale):
        return [round(rng.uniform(0.5, 1.5) * scale, rng.randint(1, 12)) for _ in range(bins)]

    def modifiers(k):
        mods = [{"name": "mu", "type": "normfactor", "data": None}]
        for j in range(k):
            mods.append({"name": f"syst_{j}", "type": "normsys", "data": {"hi": 1.05, "lo": 0.95}})
            mods.append({"name": f"shape_{j}", "type": "histosys", "data": {"hi_data": vec(11), "lo_data": vec(9)}})
        mods.append({"name": "staterror_c", "type": "staterror", "data": vec(0.1)})
        return mods

    channels, observations = [], []
    size, i = 0, 0
    while size < target_bytes:
        ch = {"name": f"channel_{i:04d}",
              "samples": [{"name": f"sample_{s:02d}", "data": vec(10), "modifiers": modifiers(4)} for s in range(samples)]}
        channels.append(ch)
        observations.append({"name": ch["name"], "data": vec(200)})
        size += len(json.dumps(ch)) + len(json.dumps(observations[-1]))
        i += 1
    rng.shuffle(channels)
    ws = {"channels": channels, "observations": observations,
          "measurements": [{"name": "meas", "config": {"poi": "mu", "parameters": [{"name": "mu", "bounds": [[0, 10]]}]}}],
          "version": "1.0.0"}
    # Published workspaces are usually written with sorted keys: "data" before "type" in
    # every modifier, the harder order for a one-pass reader.
    return json.dumps(ws, sort_keys=True)


# The user's calls, timed in fresh processes on one thread and on the default pool.
CASES = {"sorted": lambda: (lambda text: lambda: c.workspace_sorted(text))(make_workspace()),
         "digest": lambda: (lambda text: lambda: c.workspace_digest(text))(make_workspace())}


def main():
    text = make_workspace()
    mb = len(text.encode()) / 1e6
    t_sorted = best_of(lambda: c.workspace_sorted(text))
    t_digest = best_of(lambda: c.workspace_digest(text))
    t_python = best_of(lambda: json.dumps(json.loads(text), sort_keys=True))
    print(f"workspace text: {mb:.1f} MB")
    print(f"talvoris workspace_sorted (read+sort+pretty write): {t_sorted * 1e3:8.1f} ms  {mb / t_sorted:7.1f} MB/s")
    print(f"talvoris workspace_digest (read+sort+compact+sha256): {t_digest * 1e3:6.1f} ms  {mb / t_digest:7.1f} MB/s")
    print(f"python json.loads + json.dumps(sort_keys=True):      {t_python * 1e3:8.1f} ms  {mb / t_python:7.1f} MB/s")
    print(f"ratio workspace_sorted / python: {t_python / t_sorted:.2f}x")
    print("  " + describe_user_call(user_call_ratios(__file__, "sorted", t_python, repeat=5)))
    print(f"ratio workspace_digest / python: {t_python / t_digest:.2f}x")
    print("  " + describe_user_call(user_call_ratios(__file__, "digest", t_python, repeat=5)))


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
