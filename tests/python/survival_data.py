"""R's lung and mgus2 data and the reference values of R's survival 3.5 and cmprsk 2.2, as written
by tests/data/survival_reference.R."""

import csv
import json
import os

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")


def _rows(name):
    with open(os.path.join(DATA_DIR, name), encoding="utf-8") as f:
        return list(csv.DictReader(f))


with open(os.path.join(DATA_DIR, "survival_reference.json"), encoding="utf-8") as _f:
    REF = json.load(_f)

# Gray's test on small samples, as written by tests/data/survival_gray_reference.R.
with open(os.path.join(DATA_DIR, "survival_gray_reference.json"), encoding="utf-8") as _f:
    GRAY_REF = json.load(_f)

# lung: events are status == 2 (written as 1 here).
_lung = _rows("survival_lung.csv")
LUNG_TIME = [float(r["time"]) for r in _lung]
LUNG_EVENT = [r["status"] == "1" for r in _lung]
LUNG_X = [[float(r["age"]), float(r["sex"])] for r in _lung]
LUNG_SEX = [int(r["sex"]) for r in _lung]

# Banded lung: exact, right, left and interval rows (see the R script).
_banded = _rows("survival_lung_banded.csv")
BANDED_LOWER = [float(r["lower"]) for r in _banded]
BANDED_UPPER = [float(r["upper"]) for r in _banded]
BANDED_KIND = [r["kind"] for r in _banded]

# mgus2: etime = ptime if pstat else futime; event 1 = PCM, 2 = death, 0 = censored.
_mgus2 = _rows("survival_mgus2.csv")
MGUS_TIME = [float(r["etime"]) for r in _mgus2]
MGUS_EVENT = [int(r["event"]) for r in _mgus2]
MGUS_X = [v for r in _mgus2 for v in (float(r["age"]), float(r["male"]))]
MGUS_MALE = [int(r["male"]) for r in _mgus2]
