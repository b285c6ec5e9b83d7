"""Value kinds of the result dictionaries: counts stay int, flags bool, measurements float,
absent values None, and optional entries appear only when asked for."""


import talvoris._core as c


def kinds(d):
    def kind(v):
        if isinstance(v, list):
            return [kind(e) for e in v[:1]]
        if isinstance(v, dict):
            return kinds(v)
        return type(v).__name__
    return {k: kind(v) for k, v in d.items()}


def test_result_dictionary_value_kinds(two_bin_model):
    m = two_bin_model
    fit = c.fit(m)
    ci = c.profile_ci_py(m, fit, param_idx=0)
    assert kinds(ci) == {"param_idx": "int", "mle": "float", "ci_lower": "float", "ci_upper": "float",
                         "n_evals": "int"}

    g = c.GaussianMeanModel([1.0, 2.0, 3.0], 2.0)
    assert kinds(c.map_estimate(g, [(0.0, 1.0)], compute_se=False)) == {
        "params": ["float"], "se": "NoneType", "nll_posterior": "float", "nll": "float", "log_prior": "float",
        "n_iter": "int", "converged": "bool", "param_names": ["str"], "shrinkage": ["float"]}

    counts = ["n_toys_b", "n_toys_sb", "n_error_b", "n_error_sb", "n_nonconverged_b", "n_nonconverged_sb"]
    meta = c.hypotest_toys(1.0, m, n_toys=20, seed=1, return_meta=True, expected_set=True)
    assert kinds(meta) == {**{k: "float" for k in ["mu_test", "cls", "clsb", "clb", "q_obs", "mu_hat"]},
                           **{k: "int" for k in counts}, "expected": ["float"]}
    assert len(meta["expected"]) == 5
    assert "expected" not in c.hypotest_toys(1.0, m, n_toys=20, seed=1, return_meta=True)

    rows = c.MaximumLikelihoodEstimator().ranking(m)
    assert rows and all(kinds(r) == {"name": "str", **{k: "float" for k in ["delta_mu_up", "delta_mu_down", "pull",
                                                                             "constraint"]}} for r in rows)

    per = m.expected_main_by_channel_sample(m.suggested_init())
    assert [kinds(d) for d in per] == [{"channel_name": "str", "samples": [{"sample_name": "str", "y": ["float"]}],
                                        "total": ["float"]}]
    assert [kinds(d) for d in m.observed_main_by_channel()] == [{"channel_name": "str", "y": ["float"]}]
