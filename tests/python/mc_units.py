"""A measurement-combination input in other units, for the scale tests."""

import json


def scaled(text, k):
    """The same input with values and magnitudes times k and the covariance times k^2."""
    d = json.loads(text)
    for m in d["measurements"]:
        m["value"] *= k
    d["stat_covariance"] = [[x * k * k for x in row] for row in d["stat_covariance"]]
    for s in d["systematics"]:
        s["magnitudes"] = [x * k for x in s["magnitudes"]]
    return json.dumps(d)
