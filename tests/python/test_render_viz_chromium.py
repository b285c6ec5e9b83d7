"""Our PNG and PDF rasters against headless Chromium showing the same SVG at the same size.

After a 1.5 px blur, a pixel counts as different when no pixel within 2 px of it in the other
image lies within 40/255 in every channel. Calibration on these plots: a faithful renderer gives
0 %; text one unit off gives 1.7 % near text, ignoring dominant-baseline 9 %. Skips without Chromium.
"""
import io
import json
import math
import os
import re
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

import talvoris._core as c
from test_render_viz import Fonts, ink_box, mark_placements, one_bin_json, texts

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


def chromium_pngs(svgs, directory):
    """Chromium's rasters of several documents ({name: svg text}), a few browsers at a time: most of
    a browser's time is its start, which runs side by side."""
    def one(item):
        name, svg = item
        m = SIZE.match(svg)
        path = directory / f"{name}.svg"
        path.write_text(svg, encoding="utf-8")
        return name, chromium_png(path, directory / f"{name}.chromium.png", math.ceil(float(m.group(1))),
                                  math.ceil(float(m.group(2))))
    with ThreadPoolExecutor(max_workers=4) as pool:
        return dict(pool.map(one, svgs.items()))


SIZE = re.compile(r'<svg xmlns="http://www.w3.org/2000/svg" width="([\d.]+)" height="([\d.]+)"')


def rgb(png_bytes):
    return np.asarray(Image.open(io.BytesIO(png_bytes)).convert("RGB"), dtype=np.float32)


def poppler_png(pdf_bytes, directory, name):
    pdf_path = directory / f"{name}.pdf"
    pdf_path.write_bytes(pdf_bytes)
    subprocess.run(["pdftoppm", "-r", str(72 * SCALE), "-png", "-singlefile", str(pdf_path),
                    str(directory / f"{name}.poppler")], check=True, capture_output=True, env=tool_env())
    return rgb((directory / f"{name}.poppler.png").read_bytes())


def blurred(image, h, w):
    return ndimage.gaussian_filter(image[:h, :w], sigma=(1.5, 1.5, 0))


def mismatch(a, b):
    """Per pixel of a (both blurred, of one size): True where no pixel of b within 2 px matches
    within 40/255 per channel."""
    h, w = a.shape[:2]
    # Only pixels that differ from the pixel at the same place can lack a match nearby.
    bad = np.abs(a - b).max(axis=2) > 40
    ys, xs = np.nonzero(bad)
    pad = np.pad(b, ((2, 2), (2, 2), (0, 0)), mode="edge")
    best = np.full(len(ys), np.inf, dtype=np.float32)
    for dy in range(5):
        for dx in range(5):
            best = np.minimum(best, np.abs(a[ys, xs] - pad[ys + dy, xs + dx]).max(axis=1))
    bad[ys, xs] = best > 40
    return bad


def near_text_mask(svg, shape, fonts):
    mask = np.zeros(shape[:2], dtype=bool)
    for t in texts(svg):
        x0, y0, x1, y1 = ink_box(fonts, t)
        r0, r1 = max(int((y0 - 3) * SCALE), 0), int((y1 + 3) * SCALE) + 1
        c0, c1 = max(int((x0 - 3) * SCALE), 0), int((x1 + 3) * SCALE) + 1
        mask[r0:r1, c0:c1] = True
    return mask


def assert_matches(images, reference, svg, text_mask):
    """Each of `images` ({name: raster}) against the reference: the fraction of differing pixels
    near text below 1 %, elsewhere below 0.2 %."""
    h = min([reference.shape[0]] + [im.shape[0] for im in images.values()])
    w = min([reference.shape[1]] + [im.shape[1] for im in images.values()])
    ref = blurred(reference, h, w)
    text = text_mask(svg, (h, w))
    for name, image in images.items():
        ours = blurred(image, h, w)
        bad = mismatch(ours, ref) | mismatch(ref, ours)
        near_text, elsewhere = bad[text].mean(), bad[~text].mean()
        assert near_text < 0.01 and elsewhere < 0.002, (name, near_text, elsewhere)


def ink_columns(image, box, margin):
    """Left and right edge (user units) of the dark pixels inside the box widened by `margin`."""
    x0, y0, x1, y1 = box
    r0, r1 = int((y0 - 0.3) * SCALE), int(math.ceil((y1 + 0.3) * SCALE))
    c0, c1 = int((x0 - margin) * SCALE), int(math.ceil((x1 + margin) * SCALE))
    dark = (255 - image[r0:r1, c0:c1].min(axis=2)) > 100
    cols = np.nonzero(dark.any(axis=0))[0]
    assert len(cols), box
    return (c0 + cols[0]) / SCALE, (c0 + cols[-1] + 1) / SCALE


def assert_marks_over_letters(images, svg, fonts):
    """In each raster, the ink of every placed mark centred over its letter's (within 0.35 units,
    about a pixel), found from the pixels between the letter's x-height band and the mark's band."""
    placed = mark_placements(svg, fonts)
    assert placed
    for name, image in images.items():
        for base, i, _, _, size, letter, mark in placed:
            baseline_band = (letter[0], letter[1], letter[2], min(letter[3], letter[1] + 0.5 * size))
            lx0, lx1 = ink_columns(image, baseline_band, 0.4)
            mx0, mx1 = ink_columns(image, mark, 1.0)
            assert abs((mx0 + mx1) / 2 - (lx0 + lx1) / 2) < 0.35, (name, base, i, (lx0, lx1), (mx0, mx1))


def ours(artifact, kind, directory):
    """Our PNG, and the PDF as poppler rasterises it, at the comparison's resolution."""
    images = {"png": rgb(c.render_viz(artifact, kind, "png", dpi=72 * SCALE))}
    if shutil.which("pdftoppm") is None:
        pytest.skip("pdftoppm (poppler-utils) is not installed")
    images["pdf"] = poppler_png(c.render_viz(artifact, kind, "pdf"), directory, kind)
    return images


@pytest.fixture(scope="module")
def artifacts(two_bin_json):
    cls = json.dumps(c.cls_curve(c.from_pyhf(two_bin_json), [0.25 * i for i in range(21)]))
    profile = json.dumps(c.profile_scan(c.from_pyhf(one_bin_json()), [0, 1, 2, 3], return_curve=True))
    return {"cls": cls, "profile": profile}


@pytest.fixture(scope="module")
def references(artifacts, tmp_path_factory):
    return chromium_pngs({k: c.render_viz(a, k).decode() for k, a in artifacts.items()},
                         tmp_path_factory.mktemp("chromium"))


@pytest.mark.parametrize("kind", ["cls", "profile"])
def test_png_and_pdf_match_chromium(kind, artifacts, references, tmp_path):
    fonts = Fonts()
    svg = c.render_viz(artifacts[kind], kind).decode()
    images = ours(artifacts[kind], kind, tmp_path)
    assert_matches(images, references[kind], svg, lambda s, shape: near_text_mask(s, shape, fonts))
    if kind == "profile":  # the hat of mu-hat over the mu in all three outputs
        assert_marks_over_letters(dict(images, chromium=references[kind]), svg, fonts)
