"""render_viz: plot artifacts drawn as SVG, PNG and PDF.

Independent references: text widths and glyph bounds read with fontTools from the installed Inter
faces (per em, 2048 units: "TALVORIS" bold at 14.3 is 72.77 wide), PNG headers read with Pillow,
and the PDF checked with poppler's pdfinfo, pdffonts and pdftotext.
"""
import base64
import io
import json
import os
import re
import shutil
import subprocess
import sys
import unicodedata

import pytest

import talvoris._core as c

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FONT_DIR = os.path.join(REPO, ".deps", "inter")
FACES = {"regular": "Inter_400Regular.ttf", "bold": "Inter_700Bold.ttf", "italic": "Inter_400Regular_Italic.ttf"}
ROOT_LINE = '<svg xmlns="http://www.w3.org/2000/svg" width="518.4" height="302.4" viewBox="0 0 518.4 302.4">\n'
CLS_PLACEHOLDER = ('<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50">'
                   '<text x="10" y="30">No CLs data</text></svg>')


def one_bin_json():
    return json.dumps({
        "channels": [{"name": "c", "samples": [
            {"name": "sig", "data": [5.0], "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": [5.0], "modifiers": []}]}],
        "observations": [{"name": "c", "data": [10.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0",
    })


@pytest.fixture(scope="module")
def cls_json(two_bin_json):
    return json.dumps(c.cls_curve(c.from_pyhf(two_bin_json), [0.25 * i for i in range(21)]))


@pytest.fixture(scope="module")
def profile_json():
    return json.dumps(c.profile_scan(c.from_pyhf(one_bin_json()), [0, 1, 2, 3], return_curve=True))


@pytest.fixture(scope="module")
def cls_svg(cls_json):
    return c.render_viz(cls_json, "cls").decode()


class Fonts:
    def __init__(self):
        ttlib = pytest.importorskip("fontTools.ttLib")
        self.faces = {k: ttlib.TTFont(os.path.join(FONT_DIR, v)) for k, v in FACES.items()}

    def width(self, face, text, size):
        f = self.faces[face]
        cmap, hmtx = f.getBestCmap(), f["hmtx"]
        return sum(hmtx[cmap.get(ord(ch), ".notdef")][0] for ch in text) * size / 2048

    def ink(self, face, text, size):
        """Lowest and highest outline point of the string's glyphs (y up), in user units."""
        f = self.faces[face]
        cmap, glyf = f.getBestCmap(), f["glyf"]
        lo = hi = 0
        for ch in text:
            g = glyf[cmap.get(ord(ch), ".notdef")]
            if g.numberOfContours != 0:
                g.recalcBounds(glyf)
                lo, hi = min(lo, g.yMin), max(hi, g.yMax)
        return lo * size / 2048, hi * size / 2048


@pytest.fixture(scope="module")
def fonts():
    return Fonts()


TEXT = re.compile(r'<text x="([-\d.]+)" y="([-\d.]+)" font-family="Inter, sans-serif" font-size="([\d.]+)" '
                  r'fill="[^"]+" text-anchor="(\w+)" dominant-baseline="(\w+)"( font-weight="bold")?'
                  r'( font-style="italic")?( transform="rotate\(([-\d.]+),[-\d.]+,[-\d.]+\)")?>([^<]*)</text>')


def texts(svg):
    out = []
    for m in TEXT.finditer(svg):
        content = m.group(10).replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"').replace("&amp;", "&")
        out.append({"x": float(m.group(1)), "y": float(m.group(2)), "size": float(m.group(3)),
                    "anchor": m.group(4), "baseline": m.group(5),
                    "face": "bold" if m.group(6) else "italic" if m.group(7) else "regular",
                    "rotation": float(m.group(9)) if m.group(9) else None, "text": content})
    return out


BASELINE_SHIFT = {"auto": 0.0, "hanging": 0.8 * 1984 / 2048, "central": (1984 - 494) / 2 / 2048}  # per size


def ink_box(fonts, t):
    """The text's ink box (x0, y0, x1, y1) as a browser draws it."""
    w = fonts.width(t["face"], t["text"], t["size"])
    lo, hi = fonts.ink(t["face"], t["text"], t["size"])
    shift = BASELINE_SHIFT[t["baseline"]]
    a0 = {"start": 0.0, "middle": -w / 2, "end": -w}[t["anchor"]]
    a1 = a0 + w
    if is_mark(t):  # no advance: the ink alone
        a0, _, a1, _ = glyph_ink(fonts, t["face"], t["text"][0], t["size"])
    b0, b1 = shift * t["size"] - hi, shift * t["size"] - lo
    if t["rotation"] is None:
        return (t["x"] + a0, t["y"] + b0, t["x"] + a1, t["y"] + b1)
    assert t["rotation"] == -90.0
    return (t["x"] + b0, t["y"] - a1, t["x"] + b1, t["y"] - a0)


def is_mark(t):
    """A text of combining marks alone: a mark placed over the letter of the text before it."""
    return bool(t["text"]) and all(unicodedata.category(ch) == "Mn" for ch in t["text"])


def glyph_ink(fonts, face, ch, size):
    """(x_min, y_min, x_max, y_max) of one glyph's outline in user units (y up), from fontTools."""
    f = fonts.faces[face]
    glyf = f["glyf"]
    g = glyf[f.getBestCmap().get(ord(ch), ".notdef")]
    g.recalcBounds(glyf)
    return tuple(v * size / 2048 for v in (g.xMin, g.yMin, g.xMax, g.yMax))


def mark_placements(svg, fonts):
    """For each mark text: (base text, index of the letter under it, horizontal offset of the mark's
    ink centre from that letter's ink centre, clearance of the mark's ink above the letter's, size,
    the letter's ink box, the mark's ink box), boxes (x0, y0, x1, y1) in user units, y down. The
    letter is the one whose ink centre lies nearest the mark's, at the per-em advances of the text
    before it (the pen positions of an unkerned run)."""
    out = []
    previous = None
    for t in texts(svg):
        if not is_mark(t):
            previous = t
            continue
        assert previous is not None and t["rotation"] is None and previous["rotation"] is None, t
        assert t["anchor"] == "start" and t["baseline"] == previous["baseline"] and t["size"] == previous["size"]
        b = previous
        w = fonts.width(b["face"], b["text"], b["size"])
        pen = b["x"] + {"start": 0.0, "middle": -w / 2, "end": -w}[b["anchor"]]
        shift = BASELINE_SHIFT[t["baseline"]] * t["size"]
        mx0, my0, mx1, my1 = glyph_ink(fonts, t["face"], t["text"][0], t["size"])
        centre = t["x"] + (mx0 + mx1) / 2
        mark_box = (t["x"] + mx0, t["y"] + shift - my1, t["x"] + mx1, t["y"] + shift - my0)
        best = None
        for i, ch in enumerate(b["text"]):
            if ch.strip():
                x0, y0, x1, top = glyph_ink(fonts, b["face"], ch, b["size"])
                offset = centre - (pen + (x0 + x1) / 2)
                if best is None or abs(offset) < abs(best[1]):
                    letter_box = (pen + x0, b["y"] + shift - top, pen + x1, b["y"] + shift - y0)
                    best = (i, offset, (b["y"] - top) - (t["y"] - my0), t["size"], letter_box, mark_box)
            pen += fonts.width(b["face"], ch, b["size"])
        out.append((b["text"],) + best)
    return out


def lines(svg, color):
    return [tuple(float(v) for v in m.groups()) for m in re.finditer(
        r'<line x1="([-\d.]+)" y1="([-\d.]+)" x2="([-\d.]+)" y2="([-\d.]+)" stroke="' + re.escape(color), svg)]


def png_header(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return (int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big"), data[24], data[25], data[28])


# ---- SVG ---------------------------------------------------------------------------------------

def test_cls_svg_document(cls_json, cls_svg):
    assert c.render_viz(cls_json, "cls_curve") == cls_svg.encode()
    assert cls_svg.startswith(ROOT_LINE + "<style>\n@font-face {")
    assert cls_svg.endswith("</svg>\n")
    faces = re.findall(r"font-weight: (\d+);\n  font-style: (\w+);\n  src: url\('data:font/ttf;base64,([^']+)'\)",
                       cls_svg)
    assert [(w, s) for w, s, _ in faces] == [("400", "normal"), ("700", "normal"), ("400", "italic")]
    for (_, _, data), name in zip(faces, FACES.values()):
        with open(os.path.join(FONT_DIR, name), "rb") as f:
            assert base64.b64decode(data, validate=True) == f.read()
    frame = lines(cls_svg, "#000000")[:4]
    assert frame == [(56.26, 34.30, 503.40, 34.30), (56.26, 255.90, 503.40, 255.90),
                     (56.26, 34.30, 56.26, 255.90), (503.40, 34.30, 503.40, 255.90)]
    assert '<text x="65.20" y="28.30" font-family="Inter, sans-serif" font-size="14.3" fill="#000000" ' \
           'text-anchor="start" dominant-baseline="auto" font-weight="bold">TALVORIS</text>' in cls_svg
    assert '<text x="142.97" y="28.30"' in cls_svg and 'font-style="italic">Internal</text>' in cls_svg
    assert lines(cls_svg, "#c83c3c") == [(56.26, 130.40, 503.40, 130.40)]
    assert ">\u03b1 = 0.05</text>" in cls_svg
    assert 'stroke="rgba(203,213,225,0.550)" stroke-width="0.50" stroke-dasharray="3 3"' in cls_svg
    assert ">\u00b11\u03c3</text>" in cls_svg and ">CL\u209b</text>" in cls_svg
    # Data under the plot-area clip, the legend after it.
    group = cls_svg.index('<g clip-path="url(#clip0)">')
    assert group < cls_svg.index("<path d=") < cls_svg.index("</g>") < cls_svg.index(">Observed</text>")


def test_layout_agrees_with_font_tables(cls_svg, fonts):
    # The status follows the bold name by its per-em advance width plus 5.
    by_text = {t["text"]: t for t in texts(cls_svg)}
    name, status = by_text["TALVORIS"], by_text["Internal"]
    assert status["x"] == pytest.approx(name["x"] + fonts.width("bold", "TALVORIS", 14.3) + 5, abs=0.006)
    # Widest y tick label + 23, plus the title's 11 + 6, is the frame's left edge.
    widest = max(fonts.width("regular", t, 8.5) for t in ["10\u207b\u00b3", "10\u207b\u00b2", "10\u207b\u00b9",
                                                          "10\u2070"])
    assert widest + 40 == pytest.approx(56.26, abs=0.006)


@pytest.mark.parametrize("kind", ["cls", "profile"])
def test_text_stays_readable(kind, cls_json, profile_json, fonts):
    svg = c.render_viz(cls_json if kind == "cls" else profile_json, kind).decode()
    # A mark belongs to its letter (test_marks_sit_over_their_letters); the rest stays apart.
    boxes = [(t["text"], ink_box(fonts, t)) for t in texts(svg) if not is_mark(t)]
    assert len(boxes) > 10
    for text, (x0, y0, x1, y1) in boxes:
        assert x0 >= 0 and y0 >= 0 and x1 <= 518.4 and y1 <= 302.4, (text, (x0, y0, x1, y1))
    for i, (ta, a) in enumerate(boxes):
        for tb, b in boxes[i + 1:]:
            overlap = min(a[2], b[2]) - max(a[0], b[0]) > 0 and min(a[3], b[3]) - max(a[1], b[1]) > 0
            assert not overlap, (ta, a, tb, b)


def test_profile_plot(profile_json):
    svg = c.render_viz(profile_json, "profile").decode()
    labels = [t["text"] for t in texts(svg)]
    assert ["0", "2", "4", "6", "8"] == [t for t in labels if t in {"0", "2", "4", "6", "8", "10"}][-5:]
    # The hat of the label is a text of its own, over the mu (test_marks_sit_over_their_letters).
    assert "\u03bc = 1.000" in labels and "1\u03c3" in labels and "2\u03c3" in labels
    assert labels[labels.index("\u03bc = 1.000") + 1] == "\u0302"
    assert len(lines(svg, "#b45050")) == 2
    assert labels.index("1\u03c3") < labels.index("2\u03c3") < labels.index("\u03bc = 1.000")


def test_placeholders():
    empty_cls = json.dumps({"alpha": 0.05, "nsigma_order": [2, 1, 0, -1, -2], "points": [], "mu_values": [],
                            "cls_obs": [], "cls_exp": [[]] * 5, "obs_limit": 0, "exp_limits": [0] * 5})
    svg = c.render_viz(empty_cls, "cls")
    assert svg == CLS_PLACEHOLDER.encode() and len(svg) == 108
    assert png_header(c.render_viz(empty_cls, "cls", "png"))[:2] == (305, 152)
    assert c.render_viz(empty_cls, "cls", "pdf").startswith(b"%PDF-1.7")
    empty_profile = json.dumps({"poi_index": 0, "mu_hat": 0, "nll_hat": 0, "points": [], "mu_values": [],
                                "q_mu_values": [], "twice_delta_nll": []})
    assert len(c.render_viz(empty_profile, "profile")) == 112
    for dpi in (0, 1):
        with pytest.raises(RuntimeError, match=r"^PNG encoding error: failed to create pixmap$"):
            c.render_viz(empty_cls, "cls", "png", dpi=dpi)


# ---- configuration and errors ---------------------------------------------------------------------

def test_configuration(cls_json):
    wide = c.render_viz(cls_json, "cls", config_yaml="figure: {width: 800}").decode()
    assert wide.startswith('<svg xmlns="http://www.w3.org/2000/svg" width="800" height="302.4" '
                           'viewBox="0 0 800 302.4">\n')
    assert c.render_viz(cls_json, "cls", config_yaml="") == c.render_viz(cls_json, "cls", config_yaml=None)
    hidden = c.render_viz(cls_json, "cls", config_yaml="experiment: {name: ''}").decode()
    assert ">TALVORIS<" not in hidden and " TeV" not in hidden
    # dpi= beats output.dpi
    png = c.render_viz(cls_json, "cls", "png", config_yaml="output: {dpi: 72}", dpi=150)
    assert png_header(png)[:2] == (1080, 629)
    assert png_header(c.render_viz(cls_json, "cls", "png", config_yaml="output: {dpi: 72}"))[:2] == (518, 302)


@pytest.mark.parametrize("width", ["800", "+800", "8e2", "800.", "0x320", "0o1440", "8.0E+2"])
def test_configuration_number_forms(cls_json, width):
    # YAML core-schema integers and floats all give the same width.
    svg = c.render_viz(cls_json, "cls", config_yaml=f"figure: {{width: {width}}}").decode()
    assert ' width="800" height="302.4" ' in svg.split("\n", 1)[0]


@pytest.mark.parametrize("width", ["'800'", "8x2", "0x", "e2", "1e", "--800", "0o9"])
def test_configuration_number_form_errors(cls_json, width):
    with pytest.raises(ValueError, match=r"^config error: invalid type: "):
        c.render_viz(cls_json, "cls", config_yaml=f"figure: {{width: {width}}}")


@pytest.mark.parametrize("args, kwargs, exc, pattern", [
    (("cls",), {"config_yaml": "figure: {width: 1, width: 2}"}, ValueError,
     r"^config error: duplicate field `width`"),
    (("cls",), {"config_yaml": "figure: 3"}, ValueError, r"^config error: .*struct FigureConfig"),
    (("cls",), {"config_yaml": "a: 1\n---\nb: 2"}, ValueError, r"^config error: "),
    (("cls",), {"config_yaml": "colors: {observed: abc}"}, ValueError, r"^config error: invalid colour 'abc'$"),
    (("Pie",), {}, RuntimeError, r"^unknown artifact kind: Pie$"),
    ((" pie",), {}, RuntimeError, r"^unknown artifact kind:  pie$"),
    (("",), {}, RuntimeError, r"^unknown artifact kind: $"),
    (("cls", "SVG"), {}, RuntimeError, r"^unknown artifact kind: format: SVG$"),
    (("cls", None), {}, TypeError, r"format"),
    (("cls",), {"dpi": -1}, OverflowError, r"dpi"),
    (("cls",), {"dpi": 2 ** 32}, OverflowError, r"dpi"),
    (("cls",), {"dpi": 1.5}, TypeError, r"dpi"),
    ((b"cls",), {}, TypeError, r"kind"),
])
def test_errors(cls_json, args, kwargs, exc, pattern):
    with pytest.raises(exc, match=pattern):
        c.render_viz(cls_json, *args, **kwargs)


@pytest.mark.parametrize("text, pattern", [
    ("", r"^deserialization error: EOF while parsing a value at line 1 column 0$"),
    ("  \n ", r"^deserialization error: EOF while parsing a value"),
    (None, r"^deserialization error: trailing characters"),
    ('{"x":' + "[" * 127 + "]" * 127 + "}", r"^deserialization error: recursion limit exceeded"),
])
def test_artifact_json_errors(cls_json, text, pattern):
    text = cls_json + "x" if text is None else text
    with pytest.raises(RuntimeError, match=pattern):
        c.render_viz(text, "cls")
    # A kind outside the table is reported before the JSON is read.
    with pytest.raises(RuntimeError, match=r"^unknown artifact kind: Pie$"):
        c.render_viz(text, "Pie")
    with pytest.raises(RuntimeError, match=r"^deserialization error"):
        c.render_viz(text, "cls", "SVG")


def test_whitespace_around_the_artifact_and_control_characters(cls_json, cls_svg):
    assert c.render_viz(" \t\n" + cls_json + "\r\n ", "cls").decode() == cls_svg
    svg = c.render_viz(cls_json, "cls", config_yaml='experiment: {name: "A\\x01B"}').decode()
    assert ">A\ufffdB</text>" in svg  # well-formed XML: converted to PNG like any other document
    assert png_header(c.render_viz(cls_json, "cls", "png", config_yaml='experiment: {name: "A\\x01B"}', dpi=20))


# ---- PNG and PDF ----------------------------------------------------------------------------------

def test_png(cls_json):
    png = c.render_viz(cls_json, "cls", "png")
    assert png_header(png) == (1584, 924, 8, 6, 0)
    assert png_header(c.render_viz(cls_json, "cls", "png", dpi=72))[:2] == (518, 302)
    image = pytest.importorskip("PIL.Image").open(io.BytesIO(png))
    assert image.mode == "RGBA"
    for corner in [(0, 0), (1583, 0), (0, 923), (1583, 923)]:
        assert image.getpixel(corner) == (255, 255, 255, 255)
    assert min(a for *_, a in image.getdata()) == 255
    # Text is drawn: dark pixels where the bold name stands (x 65.20..137.97, baseline 28.30).
    name = image.crop((int(65.2 * 220 / 72), int(18 * 220 / 72), int(138 * 220 / 72), int(28.3 * 220 / 72)))
    assert min(p[0] for p in name.getdata()) < 60


def test_png_ignores_system_fonts(cls_json):
    code = ("import sys, talvoris._core as c; "
            "sys.stdout.buffer.write(c.render_viz(sys.stdin.read(), 'cls', 'png', dpi=50))")
    env = dict(os.environ, FONTCONFIG_FILE="/dev/null", PYTHONPATH=os.path.dirname(os.path.dirname(c.__file__)))
    out = subprocess.run([sys.executable, "-c", code], input=cls_json.encode(), env=env, capture_output=True,
                         check=True).stdout
    assert out == c.render_viz(cls_json, "cls", "png", dpi=50)


def _tool(name):
    if shutil.which(name) is None:
        pytest.skip(f"{name} (poppler-utils) is not installed")
    return name


def test_pdf(cls_json, tmp_path):
    pdf = c.render_viz(cls_json, "cls", "pdf")
    assert pdf == c.render_viz(cls_json, "cls", "pdf", dpi=72) == c.render_viz(cls_json, "cls", "pdf", dpi=220)
    path = tmp_path / "cls.pdf"
    path.write_bytes(pdf)
    info = subprocess.run([_tool("pdfinfo"), str(path)], capture_output=True, text=True, check=True).stdout
    assert re.search(r"^Pages:\s+1$", info, re.M)
    assert re.search(r"^Page size:\s+518.4 x 302.4 pts", info, re.M)
    assert re.search(r"^PDF version:\s+1.7$", info, re.M)
    fonts = subprocess.run([_tool("pdffonts"), str(path)], capture_output=True, text=True, check=True).stdout
    rows = [r.split() for r in fonts.splitlines()[2:]]
    assert rows and all(re.match(r"^[A-Z]{6}\+Inter", r[0]) for r in rows)
    assert all(r[-5:-3] == ["yes", "yes"] for r in rows)  # emb, sub
    text = subprocess.run([_tool("pdftotext"), str(path), "-"], capture_output=True, text=True, check=True).stdout
    assert "Observed" in text and "\u03b1 = 0.05" in text


def test_unmapped_character_fails_only_in_pdf(cls_json):
    yaml = "experiment: {name: \"\u4e2d\"}"
    assert png_header(c.render_viz(cls_json, "cls", "png", config_yaml=yaml, dpi=20))
    with pytest.raises(RuntimeError, match=r"^PDF conversion error: A piece of text could not be displayed with "
                                           r"any font\.$"):
        c.render_viz(cls_json, "cls", "pdf", config_yaml=yaml)


@pytest.mark.parametrize("fmt, prefix", [("png", "PNG encoding error: "), ("pdf", "PDF conversion error: ")])
def test_invalid_size(cls_json, fmt, prefix):
    with pytest.raises(RuntimeError, match="^" + re.escape(prefix + "SVG has an invalid size") + "$"):
        c.render_viz(cls_json, "cls", fmt, config_yaml="figure: {width: 0}")
