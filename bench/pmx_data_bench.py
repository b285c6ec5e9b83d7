"""Pharmacometric data files and bioequivalence planning against pandas, haven and scipy, in one
run:

1. read_xpt of a 1e6-row transport file (10 numeric and 1 character variable, written by
   haven::write_xpt(version = 5), about 87 MB) next to pandas read_sas(format="xport")
   (target >= 4x) and haven::read_xpt (target >= 6x);
2. write_xpt of those rows (the dataset dict read_xpt returns) next to haven::write_xpt of the
   same data frame (target >= 5x);
3. read_nonmem of a 1e6-line CSV (20 records per subject, each subject's records together, times
   unordered) next to pandas read_csv + stable sort by (subject, time) +
   filter of the observations into lists (target >= 5x);
4. be_sample_size over CV 0.1..0.4 x GMR 0.9..1.05 x three designs next to the same search in
   scipy with the noncentral-t TOST power (target >= 50x).

haven times are taken inside R (system.time, best of three), so R's start-up is not counted;
ours and pandas' are the best of several calls from Python, result objects included (each
result is released after its timer stops, so no call pays for freeing the one before). Each
line shows the 1-minute load average of the machine when it was measured. Peers: R with
r-cran-haven and python3-pandas (bench/pmx_data_bench_setup.sh installs them); without R and
haven the file is written by write_xpt and the haven lines are reported as skipped.
Each line is followed by the same call timed in fresh processes, on one thread (set_threads(1))
and on the default pool, against that peer.
Usage: pmx_data_bench.py [N_ROWS]
"""

import importlib.util
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TL_PACKAGE_ROOT") or os.path.join(ROOT, "python"))

sys.path.insert(0, os.path.join(ROOT, "bench"))

import talvoris._core as c  # noqa: E402
from timing import describe_user_call, serve_user_call, user_call_ratios  # noqa: E402


def best_of(fn, repeat=5):
    """The shortest wall-clock time of `repeat` calls of fn(); results are dropped untimed."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
        del result
    return best

R_WRITE = """
suppressPackageStartupMessages(library(haven))
a <- commandArgs(TRUE); n <- as.integer(a[2]); set.seed(1)
df <- as.data.frame(matrix(round(rnorm(n * 10), 6), ncol = 10))
names(df) <- paste0("X", 1:10)
df$ID <- sprintf("S%06d", (seq_len(n) - 1) %/% 20)
best <- Inf
for (k in 1:3) best <- min(best, system.time(write_xpt(df, a[1], version = 5, name = "BENCH"))[["elapsed"]])
cat(best, "\\n")
"""
R_READ = """
suppressPackageStartupMessages(library(haven))
best <- Inf
for (k in 1:3) best <- min(best, system.time(d <- read_xpt(commandArgs(TRUE)[1]))[["elapsed"]])
cat(best, nrow(d), "\\n")
"""


def rscript(code, *args):
    out = subprocess.run(["Rscript", "-e", code, *map(str, args)], check=True, capture_output=True, text=True)
    return [float(v) for v in out.stdout.split()]


def have_haven():
    if shutil.which("Rscript") is None:
        return False
    return subprocess.run(["Rscript", "-e", "library(haven)"], capture_output=True).returncode == 0


def line(what, ours, peer, peer_name, target, case):
    ratio = peer / ours
    verdict = f">={target:g}x " + ("met" if ratio >= target else "MISSED")
    load = os.getloadavg()[0]
    print(f"{what:24} {ours * 1e3:9.1f}ms {peer * 1e3:9.1f}ms  {ratio:7.2f}x  {verdict:14} load {load:5.1f}  {peer_name}")
    print(f"{'':24} {describe_user_call(user_call_ratios(__file__, case, peer))}")


def write_case(path):
    datasets = c.read_xpt(path)
    return lambda: c.write_xpt(path + ".out", datasets)


# The user's calls, timed in fresh processes on one thread and on the default pool ("case@argument").
CASES = {
    "read_xpt": lambda path: lambda: c.read_xpt(path),
    "write_xpt": write_case,
    "read_nonmem": lambda n: (lambda text: lambda: c.read_nonmem(text))(nonmem_text(int(n))),
    "be_sample_size": lambda: lambda: [c.be_sample_size(cv=cv, gmr=g, design=d) for cv, g, d in be_grid()],
}


def xpt_lines(tmp, n):
    import pandas as pd

    path = os.path.join(tmp, "bench.xpt")
    haven = have_haven()
    if haven:
        haven_write = rscript(R_WRITE, path, n)[0]
    else:
        rng = np.random.default_rng(1)
        x = np.round(rng.standard_normal((n, 10)), 6).tolist()
        data = [row + [f"S{i // 20:06d}"] for i, row in enumerate(x)]
        variables = [{"name": f"X{j + 1}", "var_type": "numeric", "length": 8} for j in range(10)]
        variables.append({"name": "ID", "var_type": "character", "length": 7})
        c.write_xpt(path, [{"name": "BENCH", "label": "", "variables": variables, "data": data}])
    print(f"transport file: {n} rows x 11 variables, {os.path.getsize(path) / 1e6:.1f} MB")
    t_ours = best_of(lambda: c.read_xpt(path), repeat=3)
    datasets = c.read_xpt(path)
    t_pandas = best_of(lambda: pd.read_sas(path, format="xport"), repeat=2)
    line("read_xpt", t_ours, t_pandas, "pandas read_sas", 4, f"read_xpt@{path}")
    if haven:
        t_haven, rows = rscript(R_READ, path)
        assert int(rows) == len(datasets[0]["data"])
        line("read_xpt", t_ours, t_haven, "haven read_xpt", 6, f"read_xpt@{path}")
    else:
        print("read_xpt: haven skipped (needs Rscript and r-cran-haven: bench/pmx_data_bench_setup.sh)")
    out = os.path.join(tmp, "ours.xpt")
    t_write = best_of(lambda: c.write_xpt(out, datasets), repeat=3)
    if haven:
        line("write_xpt", t_write, haven_write, "haven write_xpt", 5, f"write_xpt@{path}")
    else:
        print(f"write_xpt: {t_write * 1e3:.1f} ms (haven skipped)")


def nonmem_text(n):
    rng = np.random.default_rng(2)
    n_subj = n // 20
    # Each subject's records together, as NONMEM requires, in a shuffled subject order.
    ids = np.repeat(rng.permutation(np.arange(1, n_subj + 1)), 20)
    time = np.round(rng.uniform(0, 48, n), 3)
    amt = np.where(rng.uniform(size=n) < 0.1, 100.0, 0.0)
    dv = np.round(rng.lognormal(1.0, 0.5, n), 4)
    lines = ["ID,TIME,AMT,DV,EVID,MDV"]
    lines += [f"{i},{t},{a:g},{'.' if a > 0 else d},{1 if a > 0 else 0},{1 if a > 0 else 0}"
              for i, t, a, d in zip(ids, time, amt, dv)]
    return "\n".join(lines) + "\n"


def nonmem_lines(n):
    import pandas as pd
    import io

    text = nonmem_text(n)

    def pandas_way():
        df = pd.read_csv(io.StringIO(text), na_values=["."], dtype={"ID": str})
        df["DV"] = df["DV"].fillna(0.0)
        codes, uniques = pd.factorize(df["ID"])
        df["IDX"] = codes
        df = df.sort_values(["IDX", "TIME"], kind="stable")
        obs = df[(df["EVID"] == 0) & (df["MDV"] == 0)]
        return list(uniques), obs["TIME"].tolist(), obs["DV"].tolist(), obs["IDX"].tolist()

    t_ours = best_of(lambda: c.read_nonmem(text), repeat=3)
    t_pandas = best_of(pandas_way, repeat=3)
    ours = c.read_nonmem(text)
    ids_p, times_p, dv_p, idx_p = pandas_way()
    assert ours["subject_ids"] == ids_p and ours["dv"] == dv_p and ours["subject_idx"] == idx_p
    print(f"NONMEM CSV: {n} lines, {len(text) / 1e6:.1f} MB, {len(dv_p)} observations (equal to pandas)")
    line("read_nonmem", t_ours, t_pandas, "pandas read_csv+sort+filter", 5, f"read_nonmem@{n}")


def scipy_power(n, cv, gmr, alpha, design):
    import warnings

    from scipy import stats

    warnings.filterwarnings("ignore", category=RuntimeWarning)

    k, df = {"2x2": (2 / n, n - 2), "3x3": (4 / (3 * n), n - 3), "parallel": (4 / n, n - 2)}[design]
    sd = math.sqrt(math.log1p(cv * cv) * k)
    t = stats.t.ppf(1 - alpha, df)
    d_u = (math.log(1.25) - math.log(gmr)) / sd
    d_l = (math.log(0.8) - math.log(gmr)) / sd
    # T_upper ~ nct(df, -d_u) must fall below -t and T_lower ~ nct(df, -d_l) above t.
    return max(0.0, stats.nct.cdf(-t, df, -d_u) - stats.nct.cdf(t, df, -d_l))


def scipy_sample_size(cv, gmr, target, alpha, design):
    s = 3 if design == "3x3" else 2
    n = 2 * s
    while n <= 100000:
        if scipy_power(n, cv, gmr, alpha, design) >= target:
            return s * math.ceil(n / s)
        n += 2 if n < 50 else 4 if n < 200 else 10
    return None


def be_grid():
    return [(cv, gmr, d) for cv in (0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4) for gmr in (0.9, 0.95, 1.0, 1.05)
            for d in ("2x2", "3x3", "parallel")]


def planning_line():
    grid = be_grid()
    t_ours = best_of(lambda: [c.be_sample_size(cv=cv, gmr=g, design=d) for cv, g, d in grid], repeat=3)
    ours = [c.be_sample_size(cv=cv, gmr=g, design=d)["n_total"] for cv, g, d in grid]
    peer = []
    t_scipy = best_of(lambda: peer.extend(scipy_sample_size(cv, g, 0.8, 0.05, d) for cv, g, d in grid), repeat=1)
    agree = sum(a == b for a, b in zip(ours, peer))
    print(f"be_sample_size grid: {len(grid)} searches; sizes equal to the noncentral-t search in {agree}")
    line("be_sample_size grid", t_ours, t_scipy, "scipy nct search", 50, "be_sample_size")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"{'what':24} {'ours':>11} {'peer':>11}  {'ratio':>7}  target  peer")
    with tempfile.TemporaryDirectory() as tmp:
        if importlib.util.find_spec("pandas") is None:
            print("pandas not installed: transport and CSV lines skipped")
        else:
            xpt_lines(tmp, n)
            nonmem_lines(n)
    planning_line()
    return 0


if __name__ == "__main__":
    sys.exit(0 if serve_user_call(CASES) else main())
