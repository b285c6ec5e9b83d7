"""The fit-result plot kinds: each small example artifact in examples/artifacts/<kind>.json drawn
with render_viz into demo-output/<kind>.png (220 dpi) for a person to look at."""

import os

from talvoris import _core

HERE = os.path.dirname(os.path.abspath(__file__))
ARTIFACTS = os.path.join(HERE, "artifacts")
OUT = os.path.join(os.path.dirname(HERE), "demo-output")
os.makedirs(OUT, exist_ok=True)

print("plot kinds:")
for name in sorted(os.listdir(ARTIFACTS)):
    kind, ext = os.path.splitext(name)
    if ext != ".json":
        continue
    with open(os.path.join(ARTIFACTS, name), encoding="utf-8") as f:
        png = _core.render_viz(f.read(), kind, "png", dpi=220)
    path = os.path.join(OUT, kind + ".png")
    with open(path, "wb") as f:
        f.write(png)
    print(f"  {kind:16s} {len(png):8d} bytes  {os.path.relpath(path, os.path.dirname(HERE))}")
