"""Shared fixtures: the package under test, the two-bin workspace and fresh interpreters."""

import copy
import json
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_DIR = os.path.join(HERE, "..", "data")
# TL_PACKAGE_ROOT selects another build of the package (e.g. the sanitizer build).
PACKAGE_ROOT = os.path.abspath(os.environ.get("TL_PACKAGE_ROOT") or os.path.join(HERE, "..", "..", "python"))
sys.path.insert(0, PACKAGE_ROOT)

with open(os.path.join(DATA_DIR, "two_bin_workspace.json"), encoding="utf-8") as _f:
    _TWO_BIN = json.load(_f)


# A skip for a missing tool or package hides a comparison with an independent implementation.
# With TL_REQUIRE_TOOLS set (CI sets it), such a skip fails the test instead.
_MISSING_TOOL = re.compile(r"not installed|is absent|could not import|No module named")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not (report.skipped and os.environ.get("TL_REQUIRE_TOOLS")):
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    if _MISSING_TOOL.search(reason):
        report.outcome = "failed"
        report.longrepr = f"skipped for a missing tool, which this run requires: {reason}"


@pytest.fixture
def two_bin_ws():
    """The two-bin workspace as a dict of the test's own, free to edit."""
    return copy.deepcopy(_TWO_BIN)


@pytest.fixture(scope="session")
def two_bin_json():
    return json.dumps(_TWO_BIN)


@pytest.fixture
def two_bin_model(two_bin_json):
    """A fresh HistFactoryModel of the two-bin workspace (tests may change its nominals)."""
    import talvoris._core as c

    return c.from_pyhf(two_bin_json)


def _run_fresh(code, *args, threads=None):
    """Runs `code` in a new interpreter that imports the package under test and returns its
    standard output. With `threads`, the child first sizes the pool (fixed once per process)."""
    if threads is not None:
        code = f"import talvoris._core as c\nassert c.set_threads({threads})\n" + code
    env = dict(os.environ)
    inherited = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + inherited)
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise AssertionError(f"child process exited with {out.returncode}:\n{out.stderr}")
    return out.stdout


@pytest.fixture(scope="session")
def run_fresh():
    return _run_fresh
