"""PNG and PDF rasters of every plot kind drawn from an example artifact (patterns, many
rectangles, turned text, wedges, tables, marks placed over their letters), against headless
Chromium showing the same SVG (the comparison of test_render_viz_chromium)."""
import json

import pytest

import talvoris._core as c
from test_render_viz import Fonts, texts
from test_render_viz_chromium import CHROMIUM, SCALE, assert_marks_over_letters, assert_matches, chromium_pngs, ours
from test_render_viz_kinds import KINDS, example, text_corners

np = pytest.importorskip("numpy")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")


def near_text_mask(svg, shape, fonts):
    """Pixels within 3 units of a text's (possibly turned) ink box."""
    mask = np.zeros(shape, dtype=bool)
    for t in texts(svg):
        corners = text_corners(fonts, t)
        x0, x1 = min(x for x, _ in corners), max(x for x, _ in corners)
        y0, y1 = min(y for _, y in corners), max(y for _, y in corners)
        mask[max(int((y0 - 3) * SCALE), 0):int((y1 + 3) * SCALE) + 1,
             max(int((x0 - 3) * SCALE), 0):int((x1 + 3) * SCALE) + 1] = True
    return mask


@pytest.fixture(scope="module")
def references(tmp_path_factory):
    return chromium_pngs({k: c.render_viz(json.dumps(example(k)), k).decode() for k in KINDS},
                         tmp_path_factory.mktemp("chromium"))


@pytest.mark.parametrize("kind", KINDS)
def test_png_and_pdf_match_chromium(kind, references, tmp_path):
    fonts = Fonts()
    artifact = json.dumps(example(kind))
    svg = c.render_viz(artifact, kind).decode()
    images = ours(artifact, kind, tmp_path)
    assert_matches(images, references[kind], svg, lambda s, shape: near_text_mask(s, shape, fonts))
    if kind in ("pulls", "ranking"):  # the hat of theta-hat over the theta in all three outputs
        assert_marks_over_letters(dict(images, chromium=references[kind]), svg, fonts)
