"""A seed fixes every number of a sampling run. Work on the speed of the sampler (storage of
the draws, tree building, leapfrog, diagnostics) must leave these values as they are; only a
deliberate change of the numerics updates them."""

import talvoris._core as c

EIGHT_SCHOOLS = ([28, 8, -3, 7, -1, 1, 18, 12], [15, 10, 16, 11, 9, 11, 10, 18])


def total_leapfrogs(r):
    return sum(map(sum, r["sample_stats"]["n_leapfrog"]))


def test_nuts_draws_and_diagnostics_are_fixed_by_the_seed():
    r = c.sample(c.StdNormalModel(4), n_chains=2, n_warmup=200, n_samples=100, seed=7)
    post, d = r["posterior"], r["diagnostics"]
    assert [v.hex() for v in post["x0"][0][:2]] == ["0x1.188117aaa75e2p-1", "0x1.2406f12d04ea6p+0"]
    assert post["x3"][1][-1].hex() == "0x1.693722b26ee0cp-3"
    assert d["ess_bulk"]["x1"].hex() == "0x1.3a8d05de0813cp+7"
    assert d["r_hat"]["x2"].hex() == "0x1.fca0f2f65b9cdp-1"
    assert d["ess_tail"]["x0"].hex() == "0x1.284ccf0a04ab6p+7"
    assert total_leapfrogs(r) == 998


def test_transformed_target_with_a_prior_is_fixed_by_the_seed():
    # tau > 0 moves through its transform and mu has a normal prior: the general density path.
    p = c.Posterior(c.EightSchoolsModel(*EIGHT_SCHOOLS))
    p.set_prior_normal("mu", 1.0, 4.0)
    r = c.sample(p, n_chains=2, n_warmup=200, n_samples=100, seed=7)
    assert r["posterior"]["tau"][0][-1].hex() == "0x1.58ffc48d9993ap+0"
    assert r["diagnostics"]["ess_bulk"]["mu"] == 200.0
    assert total_leapfrogs(r) == 2276


def test_walnuts_is_fixed_by_the_seed():
    w = c.sample_walnuts(c.StdNormalModel(4), n_chains=1, n_warmup=100, n_samples=50, seed=7)
    assert w["posterior"]["x2"][0][-1].hex() == "0x1.18f6f867b16a9p-2"
    assert total_leapfrogs(w) == 258
