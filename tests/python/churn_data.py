"""R's lung data and the churn reference values, as written by tests/data/churn/make_reference.R
(R 4.2.2, survival 3.5) and tests/data/churn/make_reference.py (statsmodels 0.13.5, scipy 1.10)."""

import csv
import json
import os

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "churn")

with open(os.path.join(DATA_DIR, "reference_r.json"), encoding="utf-8") as _f:
    REF_R = json.load(_f)
with open(os.path.join(DATA_DIR, "reference_py.json"), encoding="utf-8") as _f:
    REF_PY = json.load(_f)

with open(os.path.join(DATA_DIR, "lung.csv"), encoding="utf-8") as _f:
    _ALL = list(csv.DictReader(_f))

# All 228 rows; events are status == 2.
LUNG_TIME = [float(r["time"]) for r in _ALL]
LUNG_EVENT = [r["status"] == "2" for r in _ALL]
LUNG_AGE_SEX = [[float(r["age"]), float(r["sex"])] for r in _ALL]
LUNG_TREATED = [1 if r["sex"] == "2" else 0 for r in _ALL]

# The 227 rows with ph.ecog known.
_CC = [r for r in _ALL if r["ph.ecog"] != ""]
CC_TIME = [float(r["time"]) for r in _CC]
CC_EVENT = [r["status"] == "2" for r in _CC]
CC_ECOG = [int(r["ph.ecog"]) for r in _CC]
CC_X = [[float(r["age"]), float(r["sex"]), float(r["ph.ecog"])] for r in _CC]
CC_TREATED = [1 if r["sex"] == "2" else 0 for r in _CC]
CC_AGE_ECOG = [[float(r["age"]), float(r["ph.ecog"])] for r in _CC]
