"""Writes ours.xpt and ours_zeros.xpt (one dataset each: haven reads the first member of a file)
with talvoris.write_xpt; make_fixtures.R then records what haven reads from them
(ours_haven.json, ours_zeros_haven.json). Run from the repository root with the built package on the path:
    PYTHONPATH=python /usr/bin/python3 tests/data/pmx/make_ours.py
"""

import pathlib

import talvoris._core as c

HERE = pathlib.Path(__file__).resolve().parent

DATASETS = [
    {
        "name": "PK",
        "label": "Concentrations",
        "variables": [
            {"name": "USUBJID", "label": "Subject", "var_type": "character", "length": 8, "format": "$CHAR8."},
            {"name": "TIME", "label": "Time (h)", "var_type": "numeric", "length": 8, "format": "BEST12."},
            {"name": "AVAL", "label": "Value", "var_type": "numeric", "length": 8},
            {"name": "SHORT", "label": "Four-byte number", "var_type": "numeric", "length": 4},
        ],
        "data": [
            # pandas takes 8-byte blank words in the last record for padding: the last row
            # holds no empty text.
            ["S-001", 0.0, 1.0, 1.5],
            ["", 2.0, 100.0, 0.0],
            [None, None, None, 3.0],
            ["S-001", 1.0, -118.625, -2.0],
            ["S-002", 0.5, 0.1, None],
        ],
    },
    {
        "name": "ZEROS",
        "label": "",
        "variables": [{"name": "A", "label": "", "var_type": "numeric", "length": 8}],
        "data": [[1.0], [0.0], [0.0]],
    },
]

if __name__ == "__main__":
    c.write_xpt(str(HERE / "ours.xpt"), DATASETS[:1])
    c.write_xpt(str(HERE / "ours_zeros.xpt"), DATASETS[1:])
