import os
import subprocess
import sys
import textwrap

import talvoris

# Run in a fresh interpreter: the module is imported twice in one process.
SCRIPT = textwrap.dedent(
    """
    import sys
    import talvoris._core as first
    names = sorted(n for n in dir(first) if not n.startswith("__"))
    classes = {n: getattr(first, n) for n in names if isinstance(getattr(first, n), type)}
    del sys.modules["talvoris._core"]
    import importlib
    second = importlib.import_module("talvoris._core")
    assert second is not first
    assert sorted(n for n in dir(second) if not n.startswith("__")) == names
    for n, cls in classes.items():
        assert getattr(second, n) is cls, n
    assert second.PyModel is second.HistFactoryModel
    # Objects of either import work with the functions of the other.
    m = second.StdNormalModel(2)
    assert isinstance(m, first.StdNormalModel)
    r = first.fit(m)
    assert isinstance(r, second.FitResult)
    assert len(second.profile_ci_py(m, r)) == 2
    print("ok", len(classes))
    """
)


def test_second_import_in_one_process_reuses_the_classes():
    # The child imports the package this test run imports.
    root = os.path.dirname(os.path.dirname(os.path.abspath(talvoris.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("ok ")
    assert int(out.stdout.split()[1]) >= 10
