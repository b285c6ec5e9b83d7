"""Independent numpy transcription of the fault-tree Monte Carlo streams: scenario i's key is a
SplitMix64 hash of (seed, i), stream j gives uniform(j), streams 0 and 1 a Box-Muller normal and
component c uses stream c + 2. Used for the reference counts of the tests and as the peer of
bench/risk_bench.py.

    python3 fault_tree_streams.py   # prints the counts of the two-component OR at seed 42
"""

import numpy as np

G = np.uint64(0x9E3779B97F4A7C15)


def mix(x):
    x = x ^ (x >> np.uint64(30))
    x = x * np.uint64(0xBF58476D1CE4E5B9)
    x = x ^ (x >> np.uint64(27))
    x = x * np.uint64(0x94D049BB133111EB)
    return x ^ (x >> np.uint64(31))


def keys(seed, start, stop):
    i = np.arange(start, stop, dtype=np.uint64)
    with np.errstate(over="ignore"):
        b = np.uint64(seed) ^ (i * np.uint64(0xD2B74407B1CE6E93))
        return mix(b + G) ^ mix((b ^ np.uint64(0xA5A5A5A55A5A5A5A)) + G)


def uniform(key, j):
    with np.errstate(over="ignore"):
        return (mix((key ^ (np.uint64(j) * G)) + G) >> np.uint64(11)).astype(np.float64) * 2.0**-53


def logistic(x):
    return np.where(x >= 0, 1.0 / (1.0 + np.exp(-np.abs(x))), np.exp(-np.abs(x)) / (np.exp(-np.abs(x)) + 1.0))


def component_states(spec, key):
    """Boolean array (components x scenarios)."""
    u0, u1 = uniform(key, 0), uniform(key, 1)
    z = np.sqrt(-2.0 * np.log(np.maximum(u0, 1e-300))) * np.cos(2.0 * np.pi * u1)
    out = []
    for c, comp in enumerate(spec["components"]):
        u = uniform(key, c + 2)
        t = comp["type"]
        if t == "bernoulli":
            out.append(u < comp["p"])
        elif t == "bernoulli_uncertain":
            out.append(u < logistic(comp["mu"] + comp["sigma"] * z))
        else:
            with np.errstate(divide="ignore", invalid="ignore"):
                T = comp["lambda"] * (-np.log(u)) ** (1.0 / comp["k"])
            out.append(T <= comp["mission_time"])
    return np.array(out)


def evaluate(spec, states):
    values = []
    for nd in spec["nodes"]:
        if nd["type"] == "component":
            values.append(states[nd["index"]])
        elif nd["type"] == "and":
            values.append(np.logical_and.reduce([values[c] for c in nd["children"]]))
        else:
            values.append(np.logical_or.reduce([values[c] for c in nd["children"]]))
    return values[spec["top_event"]]


def run(spec, n, seed=42, block=1 << 20):
    """(n_top_failures, per-component counts among top-event scenarios)."""
    top_total = 0
    counts = np.zeros(len(spec["components"]), dtype=np.int64)
    for start in range(0, n, block):
        key = keys(seed, start, min(start + block, n))
        states = component_states(spec, key)
        top = evaluate(spec, states)
        top_total += int(top.sum())
        counts += states[:, top].sum(axis=1)
    return top_total, counts.tolist()


OR2 = {
    "components": [{"type": "bernoulli", "p": 0.5}, {"type": "bernoulli", "p": 0.5}],
    "nodes": [{"type": "component", "index": 0}, {"type": "component", "index": 1},
              {"type": "or", "children": [0, 1]}],
    "top_event": 2,
}

if __name__ == "__main__":
    print(run(OR2, 100_000, seed=42))
    k = keys(42, 0, 3)
    print([float(uniform(k, j)[i]) for i in range(3) for j in range(3)])
