"""Small HistFactory workspaces shared by the tests."""


def systematics_workspace():
    """One three-bin channel: a signal under a normfactor and lumi, a background with a normsys,
    a histosys and staterror."""
    return {
        "channels": [{"name": "sr", "samples": [
            {"name": "sig", "data": [4.0, 6.0, 3.0], "modifiers": [
                {"name": "mu", "type": "normfactor", "data": None},
                {"name": "lumi", "type": "lumi", "data": None}]},
            {"name": "bkg", "data": [30.0, 25.0, 20.0], "modifiers": [
                {"name": "norm", "type": "normsys", "data": {"hi": 1.15, "lo": 0.9}},
                {"name": "shape", "type": "histosys",
                 "data": {"hi_data": [33.0, 26.0, 19.0], "lo_data": [28.0, 24.5, 21.5]}},
                {"name": "stat", "type": "staterror", "data": [2.0, 1.5, 1.8]}]},
        ]}],
        "observations": [{"name": "sr", "data": [36.0, 30.0, 0.0]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": [
            {"name": "lumi", "auxdata": [1.0], "sigmas": [0.02]}]}}],
    }
