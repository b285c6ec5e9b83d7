"""Every Python block of the README runs as written, from the repository root."""

import os
import re

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as _f:
    BLOCKS = re.findall(r"^```python\n(.*?)^```$", _f.read(), flags=re.S | re.M)


def test_the_readme_shows_every_field():
    assert len(BLOCKS) >= 8


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_block_runs(block, run_fresh):
    code = f"import os\nos.chdir({os.path.abspath(ROOT)!r})\n" + block
    assert run_fresh(code).strip()
