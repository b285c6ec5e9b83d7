"""The include-layer check (scripts/check_layers.py) on small fixture trees."""

import importlib.util
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_layers.py")

_spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)


def _tree(root, files):
    for rel, text in files.items():
        path = root / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


# (including file, include line, allowed)
CASES = [
    ("support/a.hpp", "#include <vector>", True),
    ("support/a.hpp", '#include "core/x.hpp"', False),
    ("core/a.hpp", '#include "support/x.hpp"', True),
    ("prob/a.hpp", '#include "ad/x.hpp"', False),
    ("inference/optimizer/a.hpp", '#include "inference/mcmc/x.hpp"', False),
    ("inference/mcmc/a.hpp", '#include "inference/estimators/x.hpp"', True),
    ("inference/estimators/a.cpp", '#include "inference/optimizer/x.hpp"', True),
    ("inference/histfactory/a.hpp", '#include "translate/pyhf/x.hpp"', True),
    ("inference/histfactory/a.hpp", '#include "inference/reference/x.hpp"', False),
    ("inference/reference/a.hpp", '#include "inference/frequentist/x.hpp"', False),
    ("inference/frequentist/a.hpp", '#include "inference/estimators/x.hpp"', True),
    ("inference/frequentist/a.hpp", '#include "inference/histfactory/x.hpp"', False),
    ("inference/frequentist/a.cpp", '#include "../histfactory/x.hpp"', False),
    ("inference/frequentist/a.cpp", '#  include "b.hpp"', True),
    ("translate/pyhf/a.hpp", '#include "core/x.hpp"', True),
    ("translate/pyhf/a.hpp", '#include "inference/mcmc/x.hpp"', False),
    ("compute/a.cpp", "#include <pybind11/pybind11.h>", False),
    ("root/a.cpp", '#include "compute/x.hpp"', True),
    ("root/a.cpp", '#include "inference/mcmc/x.hpp"', False),
    ("core/a.hpp", "#include <Python.h>", False),
]


@pytest.mark.parametrize("owner,line,allowed", CASES)
def test_include_table(tmp_path, owner, line, allowed):
    headers = ["core/x.hpp", "support/x.hpp", "ad/x.hpp", "translate/pyhf/x.hpp", "inference/frequentist/b.hpp"]
    headers += [f"inference/{d}/x.hpp" for d in ("mcmc", "estimators", "optimizer", "reference", "histfactory",
                                                  "frequentist")]
    files = {h: "#pragma once\n" for h in headers}
    files[owner] = f"#pragma once\n{line}\n"
    errors = check_layers.check(_tree(tmp_path, files))
    mine = [e for e in errors if e.startswith(f"src/{owner}:2:")]
    assert (not mine) == allowed, errors
    assert len(errors) == len(mine), errors  # the helper headers themselves are clean


# (file, line, allowed): machine-specific code only in compute and support; comments may name it.
MACHINE_CASES = [
    ("compute/a.hpp", "typedef double V2 __attribute__((vector_size(16)));", True),
    ("support/a.cpp", "#include <immintrin.h>", True),
    ("inference/survival/a.cpp", "typedef double V2 __attribute__((vector_size(16)));", False),
    ("inference/mcmc/a.hpp", "using Pair = double [[gnu::vector_size(16)]];", False),
    ("root/a.cpp", "#include <emmintrin.h>", False),
    ("root/a.cpp", "  const __m128i v = load(p);", False),
    ("inference/unbinned/a.inl", "  return _mm256_movemask_pd(m);", False),
    ("inference/risk/a.cpp", '__attribute__((target_clones("arch=x86-64-v4", "default")))', False),
    ("viz/a.cpp", '#pragma GCC target("avx2")', False),
    ("viz/a.cpp", '_Pragma("clang attribute push(__attribute__((target(\\"avx2\\"))), apply_to = function)")', False),
    ("inference/pk/a.cpp", 'extern "C" double _ZGVdN4v_exp(double);', False),
    ("workflows/pharmacometrics/a.cpp", "TL_TARGET_PUSH_AVX2_FMA", False),
    ("inference/histfactory/a.cpp", "#if TL_HAVE_AVX2_LANES", False),
    ("inference/ode/a.hpp", "#pragma GCC unroll 4", True),
    ("inference/ode/a.hpp", "  x = lanes::load(p);  // not __attribute__((vector_size(16))) of its own", True),
    ("inference/population/saem_core.hpp", "#include <immintrin.h>", False),
]


@pytest.mark.parametrize("owner,line,allowed", MACHINE_CASES)
def test_machine_specific_code(tmp_path, owner, line, allowed):
    errors = check_layers.check(_tree(tmp_path, {owner: f"#pragma once\n{line}\n"}))
    assert (not errors) == allowed, errors
    if not allowed:
        assert len(errors) == 1 and errors[0].startswith(f"src/{owner}:2: "), errors


def test_unknown_directory_and_exit_status(tmp_path):
    _tree(tmp_path, {"core/a.hpp": '#include "support/x.hpp"\n', "support/x.hpp": ""})
    ok = subprocess.run([sys.executable, SCRIPT, "--root", str(tmp_path)], capture_output=True, text=True)
    assert ok.returncode == 0, ok.stdout
    assert ok.stdout.strip() == "check_layers: ok"

    _tree(tmp_path, {"newfamily/m.hpp": "", "support/y.hpp": '#include "core/a.hpp"\n'})
    bad = subprocess.run([sys.executable, SCRIPT, "--root", str(tmp_path)], capture_output=True, text=True)
    assert bad.returncode == 1
    lines = bad.stdout.splitlines()
    assert lines[0] == "src/newfamily/m.hpp: directory not in the layer table (scripts/check_layers.py)"
    assert lines[1].startswith("src/support/y.hpp:1: support includes core/a.hpp")
    assert lines[-1] == "check_layers: 2 disallowed include(s)"
