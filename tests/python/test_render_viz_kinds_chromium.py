"""PNG and PDF rasters of the plot kinds with patterns, many rectangles, turned text and wedges,
against headless Chromium showing the same SVG (the comparison of test_render_viz_chromium)."""
import json
import math
import shutil
import subprocess

import pytest

import talvoris._core as c
from test_render_viz import Fonts, texts
from test_render_viz_chromium import CHROMIUM, SCALE, chromium_png, mismatch, rgb, tool_env
from test_render_viz_kinds import canvas_size, example, text_corners

np = pytest.importorskip("numpy")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")


def near_text_mask(svg, shape):
    """Pixels within 3 units of a text's (possibly turned) ink box."""
    fonts = Fonts()
    mask = np.zeros(shape, dtype=bool)
    for t in texts(svg):
        corners = text_corners(fonts, t)
        x0, x1 = min(x for x, _ in corners), max(x for x, _ in corners)
        y0, y1 = min(y for _, y in corners), max(y for _, y in corners)
        mask[max(int((y0 - 3) * SCALE), 0):int((y1 + 3) * SCALE) + 1,
             max(int((x0 - 3) * SCALE), 0):int((x1 + 3) * SCALE) + 1] = True
    return mask


def compare(ours, reference, svg):
    h, w = min(ours.shape[0], reference.shape[0]), min(ours.shape[1], reference.shape[1])
    bad = mismatch(ours, reference) | mismatch(reference, ours)[:h, :w]
    text = near_text_mask(svg, (h, w))
    return bad[text].mean(), bad[~text].mean()


@pytest.mark.parametrize("kind", ["distributions", "ranking", "corr", "pie"])
def test_png_and_pdf_match_chromium(kind, tmp_path):
    artifact = json.dumps(example(kind))
    svg = c.render_viz(artifact, kind).decode()
    svg_path = tmp_path / f"{kind}.svg"
    svg_path.write_text(svg, encoding="utf-8")
    w, h = canvas_size(svg)
    reference = chromium_png(svg_path, tmp_path / "chromium.png", math.ceil(w), math.ceil(h))

    ours = rgb(c.render_viz(artifact, kind, "png", dpi=72 * SCALE))
    near_text, elsewhere = compare(ours, reference, svg)
    assert near_text < 0.01 and elsewhere < 0.002, (near_text, elsewhere)

    if shutil.which("pdftoppm") is None:
        pytest.skip("pdftoppm (poppler-utils) is not installed")
    pdf_path = tmp_path / f"{kind}.pdf"
    pdf_path.write_bytes(c.render_viz(artifact, kind, "pdf"))
    subprocess.run(["pdftoppm", "-r", str(72 * SCALE), "-png", "-singlefile", str(pdf_path),
                    str(tmp_path / "poppler")], check=True, capture_output=True, env=tool_env())
    from_pdf = rgb((tmp_path / "poppler.png").read_bytes())
    near_text, elsewhere = compare(from_pdf, reference, svg)
    assert near_text < 0.01 and elsewhere < 0.002, (near_text, elsewhere)
