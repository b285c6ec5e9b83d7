"""Truncated and byte-flipped copies of real files raise ValueError, never crash."""

import os
import random
import zlib

import pytest

import talvoris._core as c

ROOT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "root")
CASES = [("uproot-hepdata-example.root", "hpx"), ("uproot-histograms.root", "one"),
         ("uproot-nesteddirs.root", "one/two/tree"), ("fixtures/histograms.root", "h_ZS"),
         ("fixtures/histograms.root", "h_L4"), ("fixtures/histograms.root", "/hists/h1")]


@pytest.mark.parametrize("name, path", CASES)
def test_damaged_copies(name, path):
    with open(os.path.join(ROOT_DIR, name), "rb") as f:
        data = f.read()
    rng = random.Random(zlib.crc32(name.encode()))
    variants = [data[:n] for n in sorted({0, 10, 63, 64, 100, len(data) // 3, len(data) // 2, len(data) - 1})]
    for _ in range(150):
        b = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        variants.append(bytes(b))
    for v in variants:
        try:
            c._read_root_histogram_bytes(v, path)
        except ValueError as e:
            assert str(e).startswith("ROOT histogram read failed: ")
