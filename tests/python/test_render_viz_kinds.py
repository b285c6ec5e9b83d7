"""render_viz for the fit-result plot kinds: structure of the SVG (elements, texts, positions from
the layout rules), the length checks that refuse short lists, and readable text.

Text boxes are computed from fontTools' advances and outlines of the installed Inter faces (the
helpers of test_render_viz), independent of the renderer's FreeType measurement.
"""
import copy
import json
import math
import os
import re

import pytest

import talvoris._core as c
from test_render_viz import Fonts, glyph_ink, ink_box, is_mark, lines, mark_placements, texts

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ARTIFACTS = os.path.join(REPO, "examples", "artifacts")


def example(kind):
    with open(os.path.join(ARTIFACTS, kind + ".json")) as f:
        return json.load(f)


def render(artifact, kind, **kw):
    return c.render_viz(json.dumps(artifact), kind, **kw).decode()


@pytest.fixture(scope="module")
def fonts():
    return Fonts()


def canvas_size(svg):
    m = re.match(r'<svg xmlns="http://www.w3.org/2000/svg" width="([\d.]+)" height="([\d.]+)"', svg)
    return float(m.group(1)), float(m.group(2))


def text_corners(fonts, t):
    """Corners of the text's ink box, turned about its anchor point as the SVG transform turns it."""
    x0, y0, x1, y1 = ink_box(fonts, dict(t, rotation=None))
    a = math.radians(t["rotation"] or 0.0)
    ca, sa = math.cos(a), math.sin(a)
    return [(t["x"] + (x - t["x"]) * ca - (y - t["y"]) * sa, t["y"] + (x - t["x"]) * sa + (y - t["y"]) * ca)
            for x, y in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))]


def separated(p, q):
    """Separating-axis test of two convex polygons (touching counts as separated)."""
    for poly in (p, q):
        for i in range(len(poly)):
            (ax, ay), (bx, by) = poly[i], poly[(i + 1) % len(poly)]
            nx, ny = by - ay, ax - bx
            pa = [nx * x + ny * y for x, y in p]
            qa = [nx * x + ny * y for x, y in q]
            if max(pa) <= min(qa) + 1e-9 or max(qa) <= min(pa) + 1e-9:
                return True
    return False


def assert_readable(svg, fonts):
    """Every text inside the canvas and apart from every other; a mark over its letter instead."""
    w, h = canvas_size(svg)
    for base, i, offset, clearance, size, *_ in mark_placements(svg, fonts):
        assert abs(offset) < 0.03 * size and clearance > 0, (base, i, offset, clearance)
    boxes = [(t["text"], text_corners(fonts, t)) for t in texts(svg) if t["text"].strip() and not is_mark(t)]
    for text, corners in boxes:
        assert all(0 <= x <= w and 0 <= y <= h for x, y in corners), (text, corners)
    for i, (ta, a) in enumerate(boxes):
        for tb, b in boxes[i + 1:]:
            assert separated(a, b), (ta, a, tb, b)
    return boxes


def rects(svg, fill):
    return [tuple(float(v) for v in m.groups()) for m in re.finditer(
        r'<rect x="([-\d.]+)" y="([-\d.]+)" width="([-\d.]+)" height="([-\d.]+)" fill="' + re.escape(fill) + '"',
        svg)]


# ---- distributions ---------------------------------------------------------------------------------

def three_bins(**channel):
    art = example("distributions")
    ch = art["channels"][0]
    for key in ("bin_edges",):
        ch[key] = ch[key][:4]
    for key in ("data_y", "data_yerr_lo", "data_yerr_hi", "total_prefit_y", "total_postfit_y", "ratio_y",
                "ratio_yerr_lo", "ratio_yerr_hi"):
        ch[key] = ch[key][:3]
    for s in ch["samples"]:
        s["prefit_y"], s["postfit_y"] = s["prefit_y"][:3], s["postfit_y"][:3]
    for band in ("mc_band_postfit", "ratio_band"):
        ch[band] = {"lo": ch[band]["lo"][:3], "hi": ch[band]["hi"][:3]}
    ch.update(channel)
    return art


def test_distributions_layout_band_and_ratio_panel():
    svg = render(three_bins(), "distributions")
    assert canvas_size(svg) == (518.4, 393.12)
    frame = lines(svg, "#000000")
    # Main panel frame from the header's 34.3, the ratio panel 4 below it, from 273.79.
    tops = sorted({round(y1, 2) for x1, y1, x2, y2 in frame if y1 == y2 and x2 - x1 > 400})
    assert tops[0] == 34.3 and 273.79 in tops
    assert svg.count('<pattern id="mc_band_hatch"') == 1
    assert svg.count('fill="url(#mc_band_hatch)"') == 3
    assert len(rects(svg, "rgba(0,0,0,0.080)")) == 3 and len(rects(svg, "rgba(0,0,0,0.100)")) == 3
    # Stack: 4 samples x 3 bins, the second sample's bars sit right on the first's.
    clipped = svg[svg.index('<g clip-path="url(#clip'):]
    first_color = re.search(r'<rect [^>]*fill="(#[0-9a-f]{6})"', clipped).group(1)
    bottom = rects(svg, first_color)
    assert len(bottom) == 4  # three bars and the legend swatch
    second_color = re.findall(r'<rect [^>]*fill="(#[0-9a-f]{6})"', clipped)[3]
    for (x, y, w, h), (x2, y2, w2, h2) in zip(bottom[:3], rects(svg, second_color)[:3]):
        assert (x2, w2) == (x, w) and y2 + h2 == pytest.approx(y, abs=0.011)
    labels = [t["text"] for t in texts(svg)]
    assert labels[-5:] == ["ttbar", "W+jets", "Z+jets", "signal", "Data"]
    assert "SR_1lep" in labels and "Events" in labels and "Data / MC" in labels
    # Data and ratio markers plus the legend's: 3 + 3 + 1.
    assert svg.count("<circle") == 7
    # The reference line at 1 on the ratio axis (0.5..1.5 over the panel's 79.83).
    ref = lines(svg, "#969696")
    assert len(ref) == 1 and ref[0][1] == pytest.approx(273.79 + 79.83 / 2, abs=0.011)


def test_distributions_eleventh_sample_is_grey():
    art = three_bins()
    ch = art["channels"][0]
    ch["samples"] = [{"name": f"s{i}", "prefit_y": [1, 1, 1], "postfit_y": [1, 1, 1]} for i in range(11)]
    svg = render(art, "distributions")
    assert len(rects(svg, "#888888")) == 4  # three stack bars and the swatch


def test_distributions_blinded_and_band_switch():
    svg = render(three_bins(data_is_blinded=True, data_yerr_lo=[], ratio_y=[]), "distributions")
    blinded = [t for t in texts(svg) if t["text"] == "BLINDED"]
    assert len(blinded) == 1 and blinded[0]["face"] == "bold" and blinded[0]["anchor"] == "middle"
    assert 'fill="#c8c8c8" text-anchor="middle" dominant-baseline="central" font-weight="bold">BLINDED' in svg
    assert svg.count("<circle") == 1  # the legend's marker only
    assert [t["text"] for t in texts(svg)][-1] == "Data"
    assert lines(svg, "#969696")  # reference line kept
    plain = render(three_bins(), "distributions", config_yaml="distributions: {show_mc_band: false}")
    assert "<pattern" not in plain and "mc_band_hatch" not in plain
    assert not rects(plain, "rgba(0,0,0,0.080)") and len(rects(plain, "rgba(0,0,0,0.100)")) == 3


def test_distributions_placeholder():
    art = three_bins()
    second = copy.deepcopy(art["channels"][0])
    art["channels"][0]["data_y"] = []
    art["channels"].append(second)
    svg = c.render_viz(json.dumps(art), "distributions")
    assert svg == (b'<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50">'
                   b'<text x="10" y="30">No distribution data</text></svg>')
    assert len(svg) == 117
    art["channels"] = []
    assert len(c.render_viz(json.dumps(art), "distributions")) == 117


@pytest.mark.parametrize("change, field, got, need", [
    ({"bin_edges": [0, 50, 100]}, "bin_edges", 3, 4),
    ({"data_yerr_hi": [1, 1]}, "data_yerr_hi", 2, 3),
    ({"ratio_yerr_lo": []}, "ratio_yerr_lo", 0, 3),
    ({"mc_band_postfit": {"lo": [1, 1, 1], "hi": [1]}}, "mc_band_postfit.hi", 1, 3),
    ({"ratio_band": {"lo": [1], "hi": [1, 1, 1]}}, "ratio_band.lo", 1, 3),
])
def test_distributions_length_contract(change, field, got, need):
    with pytest.raises(RuntimeError, match=re.escape(
            f"layout error: distributions: `{field}` has {got} values, expected at least {need}")):
        render(three_bins(**change), "distributions")
    art = three_bins()
    art["channels"][0]["samples"][2]["postfit_y"] = [1.0]
    with pytest.raises(RuntimeError, match=re.escape("`samples[2].postfit_y` has 1 values, expected at least 3")):
        render(art, "distributions")
    # Blinded lists go unread; a band that is not drawn is not checked.
    render(three_bins(data_is_blinded=True, ratio_y=[], data_yerr_hi=[]), "distributions")
    render(three_bins(mc_band_postfit={"lo": [], "hi": []}), "distributions",
           config_yaml="distributions: {show_mc_band: false}")


KINDS = ["distributions", "pulls", "gammas", "ranking", "corr", "yields", "pie", "separation", "significance",
         "uncertainty", "summary", "contour", "injection", "unfolding", "response_matrix", "morphing"]


@pytest.mark.parametrize("kind", KINDS)
def test_example_artifacts_render_readably(kind, fonts):
    svg = render(example(kind), kind)
    assert len(assert_readable(svg, fonts)) > 5
    assert c.render_viz(json.dumps(example(kind)), kind, "png")[:8] == b"\x89PNG\r\n\x1a\n"


# ---- pulls and gammas ------------------------------------------------------------------------------

def pulls_of(*entries):
    art = example("pulls")
    art["entries"] = [dict(art["entries"][0], name=n, pull=p, constraint=s) for n, p, s in entries]
    return art


def gammas_of(*entries):
    art = example("gammas")
    art["entries"] = [dict(art["entries"][0], name=n, postfit_value=v, postfit_sigma=s) for n, v, s in entries]
    return art


def test_pulls_row_layout(fonts):
    name = "alpha_jet_energy_scale_eta"
    svg = render(pulls_of((name, 0.0, 1.0)), "pulls")
    assert canvas_size(svg) == (518.4, 100.0)
    label = next(t for t in texts(svg) if t["text"] == name)
    # fontTools: 108.90 wide at 8.5, so the label starts at 20 and the frame at 133.90.
    assert fonts.width("regular", name, 8.5) == pytest.approx(108.90, abs=0.005)
    assert (label["x"], label["y"], label["anchor"], label["baseline"]) == (128.90, 45.0, "end", "central")
    frame = lines(svg, "#000000")[-4:]
    assert frame[0] == (133.90, 35.0, 503.40, 35.0) and frame[1][1] == 55.0
    assert "rgba(29,78,216,0.700)" not in svg and "rgba(220,38,38,0.700)" not in svg
    c, u = (133.90 + 503.40) / 2, (503.40 - 133.90) / 6
    bar = [ln for ln in lines(svg, "#000000") if ln[1] == ln[3] == 45.0]
    assert bar[0] == pytest.approx((c - u, 45.0, c + u, 45.0), abs=0.006)
    caps = [ln for ln in lines(svg, "#000000") if ln[0] == ln[2] and ln[1] == 43.5 and ln[3] == 46.5]
    assert [ln[0] for ln in caps] == pytest.approx([c - u, c + u], abs=0.006)
    labels = [t["text"] for t in texts(svg)]
    # The title's hat is a text of its own over the theta (test_marks_sit_over_their_letters).
    assert labels[-9:] == ["-3", "-2", "-1", "0", "1", "2", "3", "(\u03b8 \u2212 \u03b8\u2080) / \u0394\u03b8",
                           "\u0302"]


def test_pull_bars_take_the_sign_colour():
    svg = render(pulls_of(("a", -0.5, 1.0), ("b", 0.5, 1.0)), "pulls")
    neg, pos = rects(svg, "rgba(220,38,38,0.700)"), rects(svg, "rgba(29,78,216,0.700)")
    assert len(neg) == len(pos) == 1
    c = neg[0][0] + neg[0][2]
    assert pos[0][0] == pytest.approx(c, abs=0.011) and neg[0][2] == pytest.approx(pos[0][2], abs=0.011)
    assert (neg[0][1], neg[0][3], pos[0][1]) == (39.0, 12.0, 59.0)


def test_gammas_layout():
    svg = render(gammas_of(*[(f"g{i}", 1.0, 0.1) for i in range(5)]), "gammas")
    assert canvas_size(svg) == (518.4, 230.0)
    by = [t for t in texts(svg) if t["text"].startswith("g")]
    assert [t["y"] for t in by] == [44.0, 62.0, 80.0, 98.0, 116.0] and by[0]["size"] == 7.7
    labels = [t["text"] for t in texts(svg)]
    assert labels[-6:] == ["0.50", "0.75", "1.00", "1.25", "1.50", "\u03b3"]
    # A gamma of 1 +- 0.1 sits on the dashed line, its bar spanning c -+ 0.1 width.
    x0, x1 = by[0]["x"] + 4, 503.40
    c = (x0 + x1) / 2
    ref = lines(svg, "#969696")
    assert ref[0][0] == pytest.approx(c, abs=0.006)
    bar = [ln for ln in lines(svg, "#1d4ed8") if ln[1] == ln[3] == 44.0][0]
    assert bar == pytest.approx((c - 0.1 * (x1 - x0), 44.0, c + 0.1 * (x1 - x0), 44.0), abs=0.006)
    assert len(render(gammas_of(*[("g", 1.0, 0.1)] * 10), "gammas")) and \
        canvas_size(render(gammas_of(*[("g", 1.0, 0.1)] * 10), "gammas"))[1] == 280.0


def test_pulls_and_gammas_placeholders():
    assert c.render_viz(json.dumps(pulls_of()), "pulls") == (
        b'<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50"><text x="10" y="30">No pull entries'
        b'</text></svg>')
    assert len(c.render_viz(json.dumps(gammas_of()), "gammas")) == 113


# ---- combining marks -----------------------------------------------------------------------------------

def profile_of(mu, curve, mu_hat):
    return {"poi_index": 0, "mu_hat": mu_hat, "nll_hat": 0.0, "points": [], "mu_values": mu,
            "q_mu_values": curve, "twice_delta_nll": curve}


def mark_clearance(fonts, size):
    """The face's own clearance of U+0302 over an x-height letter: the mark's lowest outline point
    less the OS/2 x-height (1282 - 1118 units in Inter Regular), read with fontTools."""
    f = fonts.faces["regular"]
    return (glyph_ink(fonts, "regular", "\u0302", 2048)[1] - f["OS/2"].sxHeight) * size / 2048


# Inter anchors marks on Latin letters but has no anchor for mu or theta: shaping would leave the
# hat beside the letter, so it is written as a text of its own over the letter's ink, for anchors
# start (the profile label), middle (the titles) and end (a row label).
@pytest.mark.parametrize("kind, artifact, letters", [
    ("profile", profile_of([0, 1, 2, 3], [1.0, 0.0, 1.0, 4.0], 1.0), ["\u03bc"]),
    ("pulls", None, ["\u03b8"]),
    ("ranking", None, ["\u03b8"]),
    ("pulls", pulls_of(("\u03b8\u0302 jes", 0.5, 1.0), ("a\u0302b", 0.0, 1.0)), ["\u03b8", "\u03b8"]),
])
def test_marks_sit_over_their_letters(kind, artifact, letters, fonts):
    svg = render(artifact or example(kind), kind)
    placed = mark_placements(svg, fonts)
    assert [base[i] for base, i, *_ in placed] == letters
    for base, i, offset, clearance, size, *_ in placed:
        assert abs(offset) < 0.02 * size, (base, offset)
        assert clearance == pytest.approx(mark_clearance(fonts, size), abs=0.02), (base, clearance)
    # A letter the face anchors keeps its mark in its own text.
    if artifact and kind == "pulls":
        assert "a\u0302b" in [t["text"] for t in texts(svg)]


# ---- profile: levels and the best-fit label -----------------------------------------------------------

def segments(svg):
    """Every drawn straight piece: line elements and the polyline's segments."""
    out = [tuple(float(v) for v in m.groups()) for m in re.finditer(
        r'<line x1="([-\d.]+)" y1="([-\d.]+)" x2="([-\d.]+)" y2="([-\d.]+)" stroke="(?!rgba\(203)', svg)]
    for m in re.finditer(r'<polyline points="([^"]*)"', svg):
        pts = [tuple(float(v) for v in p.split(",")) for p in m.group(1).split()]
        out += [a + b for a, b in zip(pts, pts[1:])]
    return out


def crosses(seg, box):
    """Whether the segment passes through the open box (sampled finely enough for these plots)."""
    x1, y1, x2, y2 = seg
    x0, y0, xx, yy = box
    return any(x0 < x1 + (x2 - x1) * k / 400 < xx and y0 < y1 + (y2 - y1) * k / 400 < yy for k in range(401))


# 2 dNLL at 2 sigma: scipy.stats.chi2(1).ppf(1 - 2 * scipy.stats.norm.sf(2)) = 4.000 (3.84 is
# chi2(1).ppf(0.95)). Cases: the y axis [0, 4] (the 2 sigma line on the top edge), [0, 8], the hat
# at the right edge, a curve through the label's usual place.
@pytest.mark.parametrize("mu, curve, mu_hat, y_max", [
    ([0, 1, 2, 3], [1.0, 0.0, 1.0, 2.5], 1.0, 4),
    ([0, 0.5, 1, 1.5, 2], [8.0, 2.0, 0.0, 2.0, 8.0], 1.0, 8),
    ([0, 1, 2, 3], [3.8, 2.0, 0.5, 0.0], 2.98, 4),
    ([-3e-3, 0, 3e-3], [4.0, 0.0, 2.0], 0.0, 4),
    ([0, 1, 1.04, 1.2, 3], [10.0, 0.0, 1.5, 10.0, 10.0], 1.0, 10),
])
def test_profile_levels_and_label_clear_of_lines(mu, curve, mu_hat, y_max, fonts):
    svg = render(profile_of(mu, curve, mu_hat), "profile")
    L, T, R, _ = lines(svg, "#000000")[0]
    B = lines(svg, "#000000")[1][1]
    ys = sorted(y for _, y, _, _ in lines(svg, "#b45050"))
    assert ys == pytest.approx([B - (B - T) * 4 / y_max, B - (B - T) * 1 / y_max], abs=0.006)
    for t in texts(svg):
        if t["text"] in ("1\u03c3", "2\u03c3"):
            x0, y0, x1, y1 = ink_box(fonts, t)
            assert T < y0 and y1 < B and L < x0 and x1 < R, t  # inside the plot, off the header
    label = next(t for t in texts(svg) if t["text"].startswith("\u03bc = "))
    assert label["text"] == "\u03bc = " + f"{mu_hat:.3f}"
    hat = next(t for t in texts(svg) if is_mark(t))
    x0, y0, x1, y1 = ink_box(fonts, label)
    hx0, hy0, hx1, hy1 = ink_box(fonts, hat)
    box = (min(x0, hx0), min(y0, hy0), max(x1, hx1), max(y1, hy1))
    assert L < box[0] and box[2] < R and T < box[1] and box[3] < B, box
    hit = [seg for seg in segments(svg) if crosses(seg, box)]
    assert not hit, (box, hit)
    others = [ink_box(fonts, t) for t in texts(svg) if t["text"] != label["text"] and not is_mark(t)]
    assert all(o[2] <= box[0] or box[2] <= o[0] or o[3] <= box[1] or box[3] <= o[1] for o in others)


# ---- ranking -----------------------------------------------------------------------------------------

def ranking_of(n):
    return {"names": [f"alpha_np_{i}" for i in range(n)], "delta_mu_up": [0.1] * n, "delta_mu_down": [-0.1] * n,
            "pull": [0.0] * n, "constraint": [1.0] * n}


def test_ranking_rows_and_title():
    assert canvas_size(render(ranking_of(12), "ranking", config_yaml="ranking: {top_n: 5}"))[1] == 280.0
    svg = render(ranking_of(12), "ranking")
    assert canvas_size(svg)[1] == 350.0
    assert [t["text"] for t in texts(svg)].count("alpha_np_11") == 1
    cut = render(ranking_of(12), "ranking", config_yaml="ranking: {top_n: 5, poi_label: r}")
    labels = [t["text"] for t in texts(cut)]
    assert "alpha_np_4" in labels and "alpha_np_5" not in labels and "\u0394r" in labels
    assert "\u0394\u03bc" in [t["text"] for t in texts(svg)]
    # top_n 0 draws empty panels, the titles and the key.
    empty = render(ranking_of(3), "ranking", config_yaml="ranking: {top_n: 0}")
    assert canvas_size(empty)[1] == 280.0 and "alpha_np_0" not in empty and "\u22121\u03c3 post-fit impact" in empty


def test_ranking_impact_bars():
    art = ranking_of(1)
    art["delta_mu_up"], art["delta_mu_down"] = [0.2], [-0.1]
    svg = render(art, "ranking")
    (ux, uy, uw, uh), key_up = rects(svg, "rgba(29,78,216,0.700)")
    (dx, dy, dw, dh), key_down = rects(svg, "rgba(220,38,38,0.700)")
    centre = lines(svg, "#646464")[0][0]
    assert ux == centre and dx + dw == pytest.approx(centre, abs=0.011)
    assert uw / dw == pytest.approx(2.0, rel=1e-3)
    assert (uy, uh, dy, dh) == (40.6, 4.4, 45.0, 4.4)
    assert key_up[2:] == (10.0, 8.0) and key_down[0] - key_up[0] == 130.0
    art["delta_mu_up"] = art["delta_mu_down"] = [0.0]
    assert len(rects(render(art, "ranking"), "rgba(29,78,216,0.700)")) == 1  # the key only


@pytest.mark.parametrize("field", ["delta_mu_up", "delta_mu_down", "pull", "constraint"])
def test_ranking_length_contract(field):
    art = ranking_of(4)
    art[field] = art[field][:2]
    with pytest.raises(RuntimeError, match=re.escape(
            f"layout error: ranking: `{field}` has 2 values, expected at least 4")):
        render(art, "ranking")
    render(art, "ranking", config_yaml="ranking: {top_n: 2}")  # only the rows drawn are checked


def test_ranking_placeholder():
    svg = c.render_viz(json.dumps(ranking_of(0)), "ranking")
    assert svg.endswith(b"No ranking entries</text></svg>") and len(svg) == 115


# ---- correlation matrix ------------------------------------------------------------------------------

def corr_of(names, matrix=None):
    art = example("corr")
    n = len(names)
    art["parameter_names"] = names
    art["corr"] = matrix if matrix is not None else [[1.0 if i == j else 0.1 for j in range(n)] for i in range(n)]
    return art


def cell_texts(svg):
    return [t for t in texts(svg) if t["size"] == 8.0]


def test_corr_cell_size_and_values():
    svg20 = render(corr_of([f"p{i}" for i in range(20)]), "corr")
    assert len(cell_texts(svg20)) == 400
    cells = [r for r in re.findall(r'<rect x="[-\d.]+" y="[-\d.]+" width="([\d.]+)" height="([\d.]+)"', svg20)]
    assert cells.count(("22.00", "22.00")) == 400
    svg21 = render(corr_of([f"p{i}" for i in range(21)]), "corr")
    assert not cell_texts(svg21)
    cells = re.findall(r'<rect x="[-\d.]+" y="[-\d.]+" width="([\d.]+)" height="([\d.]+)"', svg21)
    assert cells.count(("14.00", "14.00")) == 441


def test_corr_value_colours_and_bar():
    m = [[0.61, -0.75, 0.6, 1.7], [-0.6, 1.0, 0.0, 0.0], [0.0] * 4, [0.0] * 4]
    svg = render(corr_of(["a", "b", "c", "d"], m), "corr")
    colour = {t["text"]: t for t in cell_texts(svg)}
    fills = {m.group(2): m.group(1) for m in re.finditer(
        r'font-size="8.0" fill="([^"]+)" text-anchor="middle" dominant-baseline="central">([^<]+)<', svg)}
    assert fills["0.61"] == fills["-0.75"] == fills["1.70"] == "#ffffff"
    assert fills["0.60"] == fills["-0.60"] == "#000000"
    assert colour["1.70"]["face"] == "regular"
    cell_fill = re.findall(r'<rect x="[-\d.]+" y="[-\d.]+" width="22.00" height="22.00" fill="([^"]+)"', svg)
    assert cell_fill[3] == cell_fill[5]  # 1.7 coloured like the diagonal's 1.0
    labels = [t["text"] for t in texts(svg)]
    assert "+1.0" in labels and "0.0" in labels and "\u22121.0" in labels
    # Column labels end 4 below the grid under their column, turned down and to the left.
    cols = [t for t in texts(svg) if t["rotation"] is not None]
    assert [t["text"] for t in cols] == ["a", "b", "c", "d"]
    assert all(t["rotation"] == -45.0 and t["anchor"] == "end" for t in cols)


def test_corr_canvas_and_contract():
    svg = render(corr_of([f"param_{i:04d}" for i in range(5)]), "corr")
    assert canvas_size(svg) == (222.5, 207.5)
    assert len(c.render_viz(json.dumps(corr_of([])), "corr")) == 116
    with pytest.raises(RuntimeError, match=re.escape("layout error: corr: `corr` has 2 values, expected at least 3")):
        render(corr_of(["a", "b", "c"], [[1, 0, 0], [0, 1, 0]]), "corr")
    with pytest.raises(RuntimeError, match=re.escape("layout error: corr: `corr[1]` has 1 values, expected at least 2")):
        render(corr_of(["a", "b"], [[1, 0], [0]]), "corr")


@pytest.mark.parametrize("n", [1, 2, 3, 5])
def test_small_grids_keep_the_header_readable(n, fonts):
    # Laid out over the grid width the header would run off the canvas and into its own
    # energy text: the name and status move left and the energy text moves up a line.
    svg = render(corr_of([f"p{i}" for i in range(n)]), "corr")
    assert_readable(svg, fonts)
    header = {t["text"]: t for t in texts(svg) if t["text"] in ("TALVORIS", "Internal") or t["text"].startswith("\u221as")}
    assert len(header) == 3


# ---- yields ----------------------------------------------------------------------------------------------

def yields_of(*channels):
    art = example("yields")
    art["channels"] = [{"channel_name": name, "data": data, "data_is_blinded": blind, "total_prefit": 0.0,
                        "total_postfit": total, "samples": [{"name": s, "prefit": 0.0, "postfit": v} for s, v in ss]}
                       for name, ss, total, data, blind in channels]
    return art


def test_yields_table():
    svg = render(yields_of(("SR", [("ttbar", 12.34), ("wjets", 5.0)], 17.34, 100.0, False)), "yields")
    assert canvas_size(svg) == (300.0, 200.0)
    # Rules on the borders of the rows: 9 above a row's middle, 58 - 745 / 2048 * 7.65 - 9 and the
    # same above "Total MC" at 94 (see test_yields_columns_and_stripes).
    assert lines(svg, "#c8c8c8") == [(15.0, 46.22, 225.0, 46.22)]
    assert lines(svg, "#969696") == [(15.0, 82.22, 225.0, 82.22)]
    by = {t["text"]: t for t in texts(svg)}
    assert (by["ttbar"]["y"], by["wjets"]["y"], by["Total MC"]["y"], by["Data"]["y"]) == (58, 76, 94, 112)
    assert "12.3" in by and "17.3" in by and by["100"]["face"] == "bold" and by["Total MC"]["face"] == "bold"
    assert by["12.3"]["x"] == 221 and by["12.3"]["anchor"] == "end"
    assert len(rects(svg, "#f8f8fa")) == 1


def test_yields_missing_samples_and_blinding():
    svg = render(yields_of(("A", [("x", 1.0), ("x", 9.0)], 1.0, 3.0, False),
                           ("B", [("y", 2.0), ("x", 4.0)], 6.0, 0.0, True),
                           ("C", [("z", 1.0)], 1.0, 5.0, False)), "yields")
    assert canvas_size(svg) == (420.0, 200.0)
    rows = [t["text"] for t in texts(svg) if t["x"] == 17]
    assert rows == ["x", "y", "z", "Total MC", "Data"]
    x_row = [t["text"] for t in texts(svg) if t["y"] == 58 and t["x"] != 17]
    assert x_row == ["1.0", "4.0", "\u2014"]  # the first sample of a name in a channel
    y_row = [t["text"] for t in texts(svg) if t["y"] == 76 and t["x"] != 17]
    assert y_row == ["\u2014", "2.0", "\u2014"]
    blind = next(t for t in texts(svg) if t["text"] == "BLIND")
    assert blind["face"] == "regular" and blind["x"] == 311
    assert len(c.render_viz(json.dumps(yields_of()), "yields")) == 111
    five = yields_of(*[(f"c{j}", [(f"s{i}", 1.0) for i in range(5)], 5.0, 5.0, False) for j in range(3)])
    assert canvas_size(render(five, "yields")) == (420.0, 224.0)



# Headers end where their numbers end; a stripe is centred on its row's digits (whose ink spans
# 0 .. 1490 units, the em box's middle at (1984 - 494) / 2 from fontTools' hhea) and the rules lie
# between rows, drawn over the stripes.
def test_yields_columns_and_stripes(fonts):
    svg = render(yields_of(("SR", [(f"s{i}", 10.0 + i) for i in range(5)], 60.0, 61.0, False),
                           ("CR with a long name", [("s0", 1234.5)], 1234.5, 1200.0, False)), "yields")
    all_texts = texts(svg)
    for j, name in enumerate(["SR", "CR with a long name"]):
        header = next(t for t in all_texts if t["text"] == name)
        cells = [t for t in all_texts if t["y"] > 50 and t["x"] != 17 and t["x"] == header["x"]]
        assert header["anchor"] == "end" and len(cells) == 7 and all(t["anchor"] == "end" for t in cells)
        assert header["x"] == 221 + 90 * j
        assert ink_box(fonts, header)[2] == pytest.approx(ink_box(fonts, cells[0])[2], abs=0.01)
    stripes = rects(svg, "#f8f8fa")
    rows = sorted({t["y"] for t in all_texts if t["y"] > 50})
    assert len(stripes) == 3
    hhea = fonts.faces["regular"]["hhea"]
    for (x, y, w, h), row in zip(stripes, rows[0:5:2]):
        digits = next(t for t in all_texts if t["y"] == row and t["x"] == 221)
        _, top, _, bottom = ink_box(fonts, digits)
        assert (top + bottom) / 2 == pytest.approx(y + h / 2, abs=0.08)  # digits overshoot a little
        middle = row - (hhea.ascent + hhea.descent) / 2 / 2048 * digits["size"]
        # The layout uses 0.9 x 8.5 = 7.65; the document writes the size with one decimal.
        assert y + h / 2 == pytest.approx(middle, abs=0.03) and h == 18
    header_rule, totals_rule = lines(svg, "#c8c8c8")[0][1], lines(svg, "#969696")[0][1]
    header_ink = max(ink_box(fonts, t)[3] for t in all_texts if t["y"] == 40)
    assert header_ink < header_rule <= stripes[0][1] + 0.006
    assert max(ink_box(fonts, t)[3] for t in all_texts if t["y"] == rows[4]) < totals_rule
    assert totals_rule < min(ink_box(fonts, t)[1] for t in all_texts if t["y"] == rows[5])
    assert svg.rindex('fill="#f8f8fa"') < svg.index('stroke="#c8c8c8"')
    assert_readable(svg, fonts)


# ---- pie ------------------------------------------------------------------------------------------------

def pie_of(*slices):
    return {"schema_version": "1", "channels": [{"channel_name": "SR", "total_yield": 1.0, "slices": [
        {"sample_name": n, "yield_sum": f, "fraction": f} for n, f in slices]}]}


def polygons(svg):
    return [(m.group(2), [tuple(map(float, p.split(","))) for p in m.group(1).split()])
            for m in re.finditer(r'<polygon points="([^"]+)" fill="([^"]+)"', svg)]


def test_pie_full_disc():
    svg = render(pie_of(("all", 1.0)), "pie")
    (_, pts), = polygons(svg)
    assert len(pts) == 316 and pts[0] == (210.36, 161.2)
    assert pts[1] == pytest.approx((210.36, 161.2 - 121.2), abs=0.006) and pts[-1] == pytest.approx(pts[1], abs=0.011)
    label = next(t for t in texts(svg) if t["text"] == "all (100.0%)")
    assert (label["x"], label["y"], label["anchor"]) == (210.36, 161.2 + 135.2, "middle")


def test_pie_labels_colours_and_threshold():
    svg = render(pie_of(*[(f"s{i}", 0.05) for i in range(11)], ("tiny", 0.03), ("small", 0.031)), "pie")
    fills = [f for f, _ in polygons(svg)]
    assert fills[10] == fills[0] and len(set(fills[:10])) == 10
    labels = [t["text"] for t in texts(svg)]
    assert "small (3.1%)" in labels and not any(t.startswith("tiny") for t in labels)
    half = render(pie_of(("a", 0.25), ("b", 0.25)), "pie")
    (_, right), (_, lower) = polygons(half)
    assert all(x >= 210.35 for x, _ in right + lower)
    anchors = {t["text"]: t["anchor"] for t in texts(half)}
    assert anchors["a (25.0%)"] == anchors["b (25.0%)"] == "start"


def test_pie_label_moves_off_the_header(fonts):
    # The 5% wedge near the top puts its label over "Internal": it moves down just clear of it.
    svg = render(example("pie"), "pie")
    assert_readable(svg, fonts)
    label = next(t for t in texts(svg) if t["text"] == "W+jets (5.0%)")
    assert label["anchor"] == "end" and label["y"] > 161.2 - 135.2 * 0.98


@pytest.mark.parametrize("fraction, shown", [(1e12, "1000000000000"), (3200.0, "3200")])
def test_pie_fraction_out_of_range(fraction, shown):
    # 3200 x 2 pi / 0.02 is just over a million segments (the JSON reader itself refuses infinities).
    art = json.dumps(pie_of(("ok", 0.5), ("huge", fraction)))
    with pytest.raises(RuntimeError, match=re.escape(f"layout error: pie slice 'huge' fraction {shown} is out of range")):
        c.render_viz(art, "pie")


def test_pie_placeholder():
    assert len(c.render_viz(json.dumps(pie_of()), "pie")) == 108


# ---- separation and significance ----------------------------------------------------------------------

def test_separation_bars_and_text():
    art = example("separation")
    art["channels"][0]["separation"] = 0.1234
    svg = render(art, "separation")
    assert "SR: sep = 0.1234" in [t["text"] for t in texts(svg)]
    sig = re.findall(r'fill="rgba\(29,78,216,0.300\)" stroke="#1d4ed8"', svg)
    bkg = re.findall(r'fill="rgba\(220,38,38,0.300\)" stroke="#dc2626"', svg)
    assert len(sig) == len(bkg) == 5
    assert svg.index("rgba(29,78,216,0.300)") < svg.index("rgba(220,38,38,0.300)")
    second = copy.deepcopy(art["channels"][0])
    art["channels"][0]["signal_shape"] = []
    art["channels"].append(second)
    assert len(c.render_viz(json.dumps(art), "separation")) == 115


@pytest.mark.parametrize("field, values, got, need", [("bin_edges", [0, 1, 2], 3, 6),
                                                      ("background_shape", [1, 1], 2, 5)])
def test_separation_length_contract(field, values, got, need):
    art = example("separation")
    art["channels"][0][field] = values
    with pytest.raises(RuntimeError, match=re.escape(
            f"layout error: separation: `{field}` has {got} values, expected at least {need}")):
        render(art, "separation")


def test_significance_axis_and_reference_lines():
    art = example("significance")
    art["z_obs_values"] = [0.5] * 13
    art["z_exp_values"] = [0.4] * 5
    svg = render(art, "significance")
    labels = [t["text"] for t in texts(svg)]
    assert ["0", "2", "4", "6", "8"] == [t for t in labels if t in {"0", "2", "4", "6", "8", "10"}]
    ref = lines(svg, "#b45050")
    assert len(ref) == 2 and 'stroke="#b45050" stroke-width="0.70" stroke-dasharray="6 3"' in svg
    assert "3\u03c3" in labels and "5\u03c3" in labels and "Local significance (Z)" in labels
    curves = re.findall(r'<polyline points="([^"]*)"', svg)
    assert [len(p.split()) for p in curves] == [13, 5]
    art["z_exp_values"] = []
    assert '<polyline points=""' in render(art, "significance")
    art["scan_values"] = []
    assert len(c.render_viz(json.dumps(art), "significance")) == 117


# ---- uncertainty and summary --------------------------------------------------------------------------

def test_uncertainty_rows():
    art = example("uncertainty")
    art["groups"] = art["groups"][:1]
    assert canvas_size(render(art, "uncertainty"))[1] == 230.0
    art["groups"] = [dict(art["groups"][0], name=f"g{i}", impact=-0.0123) for i in range(10)]
    svg = render(art, "uncertainty")
    assert canvas_size(svg)[1] == 342.0
    total = rects(svg, "#3c3c3c")
    assert len(total) == 1 and total[0][1] == pytest.approx(35 + 22 * 10.5 - 6.6)
    assert [t["text"] for t in texts(svg)].count("-0.0123") == 10
    assert len(c.render_viz(json.dumps(dict(art, groups=[])), "uncertainty")) == 116
    total_label = next(t for t in texts(svg) if t["text"] == "Total")
    assert total_label["face"] == "bold" and next(t for t in texts(svg) if t["text"] == "0.1210")["face"] == "bold"


def test_summary_rows_and_scale():
    art = example("summary")
    svg = render(art, "summary")
    assert canvas_size(svg)[1] == 212.0
    value = next(t for t in texts(svg) if t["text"] == "1.020 \u00b1 0.150")
    assert 'fill="#646464" text-anchor="start" dominant-baseline="central">1.020 \u00b1 0.150' in svg
    assert value["y"] == 49.0
    art["entries"] = [dict(art["entries"][0], mu_hat=1.0, sigma=0.0)]
    one = render(art, "summary")
    assert canvas_size(one)[1] == 200.0
    # lo = hi = 1, span 0.1: the range [0.985, 1.015] puts mu_hat 1 in the middle of the frame.
    frame = lines(one, "#000000")[-4:]
    x0, x1 = frame[0][0], frame[0][2]
    marker = re.search(r'<circle cx="([\d.]+)"', one).group(1)
    assert float(marker) == pytest.approx((x0 + x1) / 2, abs=0.006)
    assert len(c.render_viz(json.dumps(dict(art, entries=[])), "summary")) == 112


# ---- value scales of the ranking and summary plots ----------------------------------------------------

def scale_labels(svg, panel_bottom):
    """The hanging labels under a panel: (value, x), in drawing order."""
    return [(float(t["text"]), t["x"]) for t in texts(svg)
            if t["baseline"] == "hanging" and panel_bottom < t["y"] < panel_bottom + 12]


def assert_nice_steps(values):
    """At least three labels, equally spaced by 1, 2 or 5 times a power of ten."""
    assert len(values) >= 3, values
    steps = {round(b - a, 12) for a, b in zip(values, values[1:])}
    assert len(steps) == 1, values
    step = steps.pop()
    mantissa = step / 10 ** math.floor(math.log10(step))
    assert min(abs(mantissa - m) for m in (1, 2, 5)) < 1e-9, values


def reader(ticks):
    """The value-to-x map a reader takes from the first and last labelled ticks."""
    (v0, x0), (v1, x1) = ticks[0], ticks[-1]
    return lambda v: x0 + (v - v0) * (x1 - x0) / (v1 - v0)


# A scale can be read off: a bar's end or a point lies where the labels put its value. Values at
# the example's units and at x 1e-3 and x 1e4.
@pytest.mark.parametrize("scale", [1e-3, 1.0, 1e4])
def test_ranking_impact_axis_reads_off_the_bars(scale, fonts):
    art = ranking_of(2)
    art["delta_mu_up"], art["delta_mu_down"] = [20 * scale, 5 * scale], [-10 * scale, -2 * scale]
    svg = render(art, "ranking")
    pull_centre = lines(svg, "#646464")[1][0]
    impact = [(v, x) for v, x in scale_labels(svg, 35 + 2 * 20) if x < pull_centre]
    assert_nice_steps([v for v, _ in impact])
    at = reader(impact)
    up = rects(svg, "rgba(29,78,216,0.700)")[:2]
    down = rects(svg, "rgba(220,38,38,0.700)")[:2]
    for (x, _, w, _), v in zip(up, art["delta_mu_up"]):
        assert (x, x + w) == pytest.approx((at(0), at(v)), abs=0.02)
    for (x, _, w, _), v in zip(down, art["delta_mu_down"]):
        assert (x, x + w) == pytest.approx((at(v), at(0)), abs=0.02)
    assert_readable(svg, fonts)


@pytest.mark.parametrize("scale", [1e-3, 1.0, 1e4])
def test_summary_axis_reads_off_the_points(scale, fonts):
    art = example("summary")
    art["entries"] = [dict(art["entries"][0], mu_hat=1.0 * scale, sigma=0.5 * scale),
                      dict(art["entries"][0], label="other", mu_hat=2.0 * scale, sigma=0.25 * scale)]
    svg = render(art, "summary")
    ticks = scale_labels(svg, 35 + 2 * 28)
    assert_nice_steps([v for v, _ in ticks])
    at = reader(ticks)
    markers = [float(m) for m in re.findall(r'<circle cx="([-\d.]+)"', svg)]
    assert markers == pytest.approx([at(e["mu_hat"]) for e in art["entries"]], abs=0.02)
    ends = sorted((float(x1), float(x2)) for x1, _, x2 in re.findall(
        r'<line x1="([-\d.]+)" y1="([-\d.]+)" x2="([-\d.]+)" y2="\2" stroke="[^"]+" stroke-width="1.50"', svg))
    want = sorted((at(e["mu_hat"] - e["sigma"]), at(e["mu_hat"] + e["sigma"])) for e in art["entries"])
    assert [x for pair in ends for x in pair] == pytest.approx([x for pair in want for x in pair], abs=0.02)
    title = next(t for t in texts(svg) if t["text"] == art["meta"]["poi_name"])
    assert ink_box(fonts, title)[1] > max(ink_box(fonts, t)[3] for t in texts(svg) if t["baseline"] == "hanging")
    assert_readable(svg, fonts)

# ---- contour and injection ----------------------------------------------------------------------------

def test_contour_colours_and_labels():
    art = example("contour")
    line = art["contours"][0]
    art["contours"] = [dict(line, cl_label=f"c{i}") for i in range(4)] + [dict(line, cl_label="one", x=[1.0],
                                                                              y=[0.5, 0.7])]
    svg = render(art, "contour")
    strokes = re.findall(r'<polyline points="[^"]*" fill="none" stroke="([^"]+)"', svg)
    assert strokes == ["#1d4ed8", "rgba(29,78,216,0.600)", "#dc2626", "#1d4ed8"]
    labels = {t["text"]: t for t in texts(svg)}
    first = re.search(r'<polyline points="([-\d.]+),([-\d.]+)', svg)
    assert (labels["c0"]["x"], labels["c0"]["y"]) == pytest.approx(
        (float(first.group(1)) + 3, float(first.group(2)) - 3), abs=0.006)
    assert "one" in labels and svg.count("<polyline") == 4  # a single point: label, no curve
    assert svg.rindex("<circle") > svg.rindex("<polyline")
    art["contours"], art["grid_points"] = [], []
    assert len(c.render_viz(json.dumps(art), "contour")) == 112


def test_injection_axes_and_fit_text():
    art = example("injection")
    art["mu_injected_values"] = [0, 1, 2]
    art["linearity_slope"], art["linearity_intercept"] = 0.98765, -0.00012
    svg = render(art, "injection")
    labels = [t["text"] for t in texts(svg)]
    assert "slope = 0.9877, intercept = -0.0001" in labels
    assert labels.count("-0.5") == 2 and labels.count("2.5") == 2
    assert "\u03bc (injected)" in labels and "\u03bc (fitted)" in labels
    ideal = lines(svg, "#b4b4b4")
    frame = lines(svg, "#000000")[:4]
    assert ideal[0] == (frame[0][0], frame[1][1], frame[0][2], frame[0][1])  # lower left to upper right
    # Without injected values the points' own injected values set the same range.
    art["mu_injected_values"] = []
    art["points"] = [p for p in art["points"] if p["mu_injected"] in (0, 1, 2)]
    assert [t["text"] for t in texts(render(art, "injection"))].count("-0.5") == 2
    assert len(c.render_viz(json.dumps(dict(art, points=[])), "injection")) == 114


# ---- unfolding, response matrix and morphing --------------------------------------------------------------

def test_response_matrix_cells():
    art = example("response_matrix")
    art["matrix"] = [[1.0, 0.5, 0.123, 0.0], [0.2] * 4, [0.1] * 4]
    svg = render(art, "response_matrix")
    assert canvas_size(svg) == (188.0, 166.0)
    fills = re.findall(r'<rect x="[-\d.]+" y="[-\d.]+" width="22.00" height="22.00" fill="([^"]+)"', svg)
    assert fills[:4] == ["#1d4ed8", "#8ea7ec", fills[2], "#ffffff"]
    ink = {m.group(2): m.group(1) for m in re.finditer(
        r'font-size="7.0" fill="([^"]+)" text-anchor="middle" dominant-baseline="central">([^<]+)<', svg)}
    assert ink["1.00"] == "#ffffff" and ink["0.12"] == "#000000" and ink["0.50"] == "#000000"
    labels = {t["text"]: t for t in texts(svg)}
    assert labels["Reco bin"]["rotation"] == -90.0 and labels["Truth bin"]["y"] == 35 + 66 + 20
    art["matrix"] = [[0.5] * 5 for _ in range(21)]
    big = render(art, "response_matrix")
    assert canvas_size(big) == (170.0, 394.0) and 'font-size="7.0"' not in big
    art["matrix"] = [[0.5] * 16 for _ in range(16)]
    assert 'font-size="7.0"' not in render(art, "response_matrix")
    art["matrix"] = [[1, 2, 3], [1, 2]]
    with pytest.raises(RuntimeError, match=re.escape(
            "layout error: response_matrix: `matrix[1]` has 2 values, expected at least 3")):
        render(art, "response_matrix")
    assert len(c.render_viz(json.dumps(dict(art, matrix=[])), "response_matrix")) == 114


def test_unfolded_spectrum():
    art = example("unfolding")
    assert c.render_viz(json.dumps(art), "unfolding") == c.render_viz(json.dumps(art), "unfolded_spectrum")
    art["bins"][0].update(low=0, high=2, centre=0.5)
    svg = render(art, "unfolding")
    labels = [t["text"] for t in texts(svg)]
    assert labels[-2:] == ["Unfolded", "Truth"]
    assert len(re.findall(r'fill="rgba\(29,78,216,0.200\)" stroke="#1d4ed8"', svg)) == 5
    frame = lines(svg, "#000000")[:4]
    x0, x1 = frame[0][0], frame[0][2]
    first = re.search(r'<circle cx="([\d.]+)"', svg).group(1)
    assert float(first) == pytest.approx(x0 + (x1 - x0) * 1 / 100, abs=0.006)
    art["truth_values"] = []
    plain = render(art, "unfolding")
    assert "Truth" not in [t["text"] for t in texts(plain)] and "rgba(29,78,216,0.200)" not in plain
    assert len(c.render_viz(json.dumps(dict(art, values=[])), "unfolding")) == 114


@pytest.mark.parametrize("change, field, got, need", [
    ({"bins": []}, "bins", 0, 5),
    ({"bin_edges": [0, 20, 40]}, "bin_edges", 3, 6),
])
def test_unfolding_length_contract(change, field, got, need):
    art = dict(example("unfolding"), **change)
    with pytest.raises(RuntimeError, match=re.escape(
            f"layout error: unfolding: `{field}` has {got} values, expected at least {need}")):
        render(art, "unfolding")


def test_morphing_outlines():
    art = example("morphing")
    art.update(bin_edges=[0, 1], templates=[dict(art["templates"][0], bin_contents=[5], label="t")],
               interpolated=[4], target_value=0.5)
    svg = render(art, "morphing")
    (tpl, _), (interp, dash) = [(p.split(), d) for p, d in re.findall(
        r'<polyline points="([^"]*)" fill="none" stroke="[^"]+" stroke-width="[\d.]+"( stroke-dasharray="6 3")?', svg)]
    assert len(tpl) == len(interp) == 2 and dash
    assert tpl[0].split(",")[1] == tpl[1].split(",")[1]
    assert [t["text"] for t in texts(svg)][-2:] == ["t", "Interp. (alpha = 0.50)"]
    art.update(bin_edges=[0, 1, 2], interpolated=[], templates=[dict(art["templates"][0], bin_contents=[1, 2, 3, 4])]
               * 11)
    svg = render(art, "morphing")
    strokes = re.findall(r'<polyline points="([^"]*)" fill="none" stroke="([^"]+)"', svg)
    assert len(strokes) == 11 and all(len(p.split()) == 4 for p, _ in strokes) and strokes[10][1] == strokes[0][1]
    assert "Interp." not in svg
    assert len(c.render_viz(json.dumps(dict(art, bin_edges=[1])), "morphing")) == 113
