"""Our PNG and PDF rasters against headless Chromium showing the same SVG at the same size.

After a 1.5 px blur, a pixel counts as different when no pixel within 2 px of it in the other
image lies within 40/255 in every channel. Calibration on these plots: a faithful renderer gives
0 %; text one unit off gives 1.7 % near text, ignoring dominant-baseline 9 %. Skips without Chromium.
"""
import io
import json
import os
import shutil
import subprocess

import pytest

import talvoris._core as c
from test_render_viz import Fonts, ink_box, one_bin_json, texts

np = pytest.importorskip("numpy")
ndimage = pytest.importorskip("scipy.ndimage")
Image = pytest.importorskip("PIL.Image")

SCALE = 3  # device pixels per user unit (216 dpi): one unit is more than the 2 px tolerance
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")


def tool_env():
    """The environment without a preloaded sanitizer runtime (the sanitizer test run sets one)."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}


def chromium_png(svg_path, out_path, width, height):
    subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--allow-file-access-from-files", f"--force-device-scale-factor={SCALE}",
                    f"--window-size={width},{height}", f"--screenshot={out_path}", f"file://{svg_path}"],
                   check=True, capture_output=True, timeout=120, env=tool_env())
    return rgb(out_path.read_bytes())


def rgb(png_bytes):
    return np.asarray(Image.open(io.BytesIO(png_bytes)).convert("RGB"), dtype=np.float64)


def mismatch(a, b):
    """Per pixel of a: True where no pixel of b within 2 px matches within 40/255 per channel."""
    h, w = min(a.shape[0], b.shape[0]), min(a.shape[1], b.shape[1])
    a = ndimage.gaussian_filter(a[:h, :w], sigma=(1.5, 1.5, 0))
    b = ndimage.gaussian_filter(b[:h, :w], sigma=(1.5, 1.5, 0))
    pad = np.pad(b, ((2, 2), (2, 2), (0, 0)), mode="edge")
    best = np.full((h, w), np.inf)
    for dy in range(5):
        for dx in range(5):
            best = np.minimum(best, np.abs(a - pad[dy:dy + h, dx:dx + w]).max(axis=2))
    return best > 40


def near_text_mask(svg, shape):
    fonts = Fonts()
    mask = np.zeros(shape[:2], dtype=bool)
    for t in texts(svg):
        x0, y0, x1, y1 = ink_box(fonts, t)
        r0, r1 = max(int((y0 - 3) * SCALE), 0), int((y1 + 3) * SCALE) + 1
        c0, c1 = max(int((x0 - 3) * SCALE), 0), int((x1 + 3) * SCALE) + 1
        mask[r0:r1, c0:c1] = True
    return mask


def compare(ours, reference, svg):
    h, w = min(ours.shape[0], reference.shape[0]), min(ours.shape[1], reference.shape[1])
    bad = mismatch(ours, reference) | mismatch(reference, ours)[:h, :w]
    text = near_text_mask(svg, (h, w))
    return bad[text].mean(), bad[~text].mean()


@pytest.fixture(scope="module")
def artifacts(two_bin_json):
    cls = json.dumps(c.cls_curve(c.from_pyhf(two_bin_json), [0.25 * i for i in range(21)]))
    profile = json.dumps(c.profile_scan(c.from_pyhf(one_bin_json()), [0, 1, 2, 3], return_curve=True))
    return {"cls": cls, "profile": profile}


@pytest.mark.parametrize("kind", ["cls", "profile"])
def test_png_and_pdf_match_chromium(kind, artifacts, tmp_path):
    svg = c.render_viz(artifacts[kind], kind).decode()
    svg_path = tmp_path / f"{kind}.svg"
    svg_path.write_text(svg, encoding="utf-8")
    reference = chromium_png(svg_path, tmp_path / "chromium.png", 519, 303)

    ours = rgb(c.render_viz(artifacts[kind], kind, "png", dpi=72 * SCALE))
    near_text, elsewhere = compare(ours, reference, svg)
    assert near_text < 0.01 and elsewhere < 0.002, (near_text, elsewhere)

    if shutil.which("pdftoppm") is None:
        pytest.skip("pdftoppm (poppler-utils) is not installed")
    pdf_path = tmp_path / f"{kind}.pdf"
    pdf_path.write_bytes(c.render_viz(artifacts[kind], kind, "pdf"))
    subprocess.run(["pdftoppm", "-r", str(72 * SCALE), "-png", "-singlefile", str(pdf_path),
                    str(tmp_path / "poppler")], check=True, capture_output=True, env=tool_env())
    from_pdf = rgb((tmp_path / "poppler.png").read_bytes())
    near_text, elsewhere = compare(from_pdf, reference, svg)
    assert near_text < 0.01 and elsewhere < 0.002, (near_text, elsewhere)
