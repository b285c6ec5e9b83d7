"""Columnar decoders and the yields export against the JavaScript Arrow and Parquet peers,
in one run on one generated table (1e5 rows x 100 bins):

- IPC stream decode (ours) against apache-arrow tableFromIPC: target >= 2x;
- ZSTD Parquet decode (ours) against parquet-wasm readParquet (target >= 3x) and hyparquet
  parquetRead (target >= 10x);
- the yields export's stream writer against apache-arrow tableToIPC of the same columns
  (no target: reported).

The peer script (bench/arrow_bench_peer.mjs) writes the table with apache-arrow and
parquet-wasm and times the peers; build/bench/arrow_bench times ours on the same files. Needs
node and `npm install` in tests/fixtures/arrow; prints a notice and exits 0 without them.
Usage: arrow_bench.py [BUILD_DIR]  (default: $BUILD_DIR, else build)"""

import json
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "bench", "out", "arrow")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    exe = os.path.join(build, "bench", "arrow_bench")
    node = shutil.which("node")
    if node is None or not os.path.isdir(os.path.join(ROOT, "tests", "fixtures", "arrow", "node_modules")):
        print("arrow_bench: skipped (needs node and `npm install` in tests/fixtures/arrow)")
        return 0
    if not os.path.exists(exe):
        print(f"arrow_bench: skipped ({exe} not built)")
        return 0
    peer = json.loads(subprocess.run([node, os.path.join(ROOT, "bench", "arrow_bench_peer.mjs"), OUT],
                                     check=True, capture_output=True, text=True).stdout)
    env = dict(os.environ, TL_ARROW_BENCH_DIR=OUT)
    res = subprocess.run([exe, "--benchmark_format=json", "--benchmark_min_time=1"], check=True,
                         capture_output=True, text=True, env=env)
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    ours = {b["name"]: b["real_time"] * unit[b["time_unit"]] for b in json.loads(res.stdout)["benchmarks"]}
    print(f"table: {peer['rows']} rows x {peer['bins']} bins; IPC {peer['ipc_bytes'] / 1e6:.1f} MB, "
          f"Parquet (ZSTD) {peer['parquet_bytes'] / 1e6:.1f} MB")
    rows = [
        ("IPC decode", "BM_IpcDecode", "apache-arrow tableFromIPC", "arrow_tableFromIPC", 2.0),
        ("Parquet ZSTD decode", "BM_ParquetZstdDecode", "parquet-wasm readParquet", "parquet_wasm_readParquet", 3.0),
        ("Parquet ZSTD decode", "BM_ParquetZstdDecode", "hyparquet parquetRead", "hyparquet_parquetRead", 10.0),
        ("yields export", "BM_YieldsExport", "apache-arrow tableToIPC", "arrow_tableToIPC", None),
    ]
    print(f"{'what':22} {'ours':>10} {'peer':>10}  {'ratio':>7}  target  peer")
    for what, ours_key, peer_name, peer_key, target in rows:
        o, p = ours[ours_key], peer[peer_key]
        ratio = p / o
        verdict = "-" if target is None else (f">={target:g}x " + ("met" if ratio >= target else "MISSED"))
        print(f"{what:22} {o * 1e3:9.3f}ms {p * 1e3:9.3f}ms  {ratio:7.2f}x  {verdict:14} {peer_name}")
    print(f"(ours, for reference: decode and copy out every row {ours['BM_IpcRows'] * 1e3:.1f} ms)")
    # Python reads these tables only into a model (from_arrow_ipc, from_parquet), work the
    # decoders above do not do, so no Python call compares with them.
    print("user call: none here (from Python the tables are read only into a model: from_arrow_ipc, from_parquet)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
