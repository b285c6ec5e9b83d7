"""Module registration, process-wide switches and fit result classes."""

import os
import re

import pytest

import talvoris._core as c

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")

# The module's attributes in their fixed registration order (after __version__, before the
# aliases): blocks of functions and classes.
REGISTRATION_ORDER = (
    ("Function", [
        "from_pyhf", "workspace_audit", "workspace_combine", "measurement_combine_build_spec_json",
        "measurement_combine_build_spec_from_manifest_json", "measurement_combine_json",
        "measurement_combine_calibrate_json", "measurement_combine_calibrate_study_json",
        "measurement_combine_scenario_study_json", "measurement_combine_calibration_campaign_json",
        "measurement_combine_solver_parity_scenario_study_json",
        "measurement_combine_solver_parity_calibration_campaign_json",
        "measurement_combine_solver_parity_scenario_study_reports_json",
        "measurement_combine_solver_parity_calibration_campaign_reports_json",
        "measurement_combine_solver_parity_scenario_study_markdown",
        "measurement_combine_solver_parity_calibration_campaign_markdown",
        "measurement_combine_solver_parity_scenario_study_summary_json",
        "measurement_combine_solver_parity_scenario_study_summary_markdown",
        "measurement_combine_solver_parity_calibration_campaign_summary_json",
        "measurement_combine_solver_parity_calibration_campaign_summary_markdown",
        "measurement_combine_calibration_campaign_summary_json",
        "measurement_combine_calibration_campaign_summary_markdown",
        "measurement_combine_calibration_campaign_brief_json",
        "measurement_combine_calibration_campaign_brief_markdown",
        "measurement_combine_calibration_campaign_family_report_json",
        "measurement_combine_calibration_campaign_family_report_markdown",
        "measurement_combine_calibration_campaign_family_matrix_json",
        "measurement_combine_calibration_campaign_family_matrix_markdown",
        "measurement_combine_calibration_campaign_portfolio_json",
        "measurement_combine_calibration_campaign_portfolio_markdown",
        "measurement_combine_calibration_campaign_portfolio_stability_json",
        "measurement_combine_calibration_campaign_portfolio_stability_markdown", "workspace_prune",
        "workspace_rename", "workspace_sorted", "workspace_digest", "workspace_to_xml", "simplemodel_uncorrelated",
        "simplemodel_correlated", "apply_patchset", "from_histfactory", "histfactory_bin_edges_by_channel",
        "read_root_histogram", "_read_root_histogram_bytes", "fit", "map_fit", "fit_batch", "fit_toys",
        "set_eval_mode", "set_threads", "get_eval_mode", "has_accelerate", "has_cuda", "has_metal", "asimov_data",
        "poisson_toys", "ranking", "lsoda", "lsoda_callback", "forward_sensitivity_solve",
        "forward_sensitivity_solve_callback", "rk4_linear", "rk4_linear_dde", "ols_fit", "hypotest",
        "hypotest_toys", "profile_scan", "upper_limit", "upper_limits", "sample", "sample_walnuts", "sample_mams",
        "cls_curve", "ads_hill", "ads_adstock_geometric", "kalman_filter", "kalman_smooth", "kalman_em",
        "kalman_forecast", "kalman_simulate", "garch11_fit", "sv_logchi2_fit", "egarch11_fit", "gjr_garch11_fit",
        "emax_predict", "emax_nll", "sigmoid_emax_predict", "sigmoid_emax_nll", "idr_simulate", "idr_nll",
        "cumulative_incidence", "gray_test", "fine_gray_fit", "ode_pk_solve", "ode_pk_nll_py", "panel_fe", "did",
        "event_study", "iv_2sls", "aipw_ate", "rosenbaum_bounds", "nlme_foce", "nlme_saem", "bootstrap_nlme",
        "pk_vpc", "pk_gof", "pk_npde", "read_nonmem", "read_xpt", "write_xpt", "xpt_to_nonmem", "scm",
        "kaplan_meier", "log_rank_test", "churn_generate_data", "churn_retention", "churn_risk_model",
        "churn_uplift", "churn_diagnostics", "churn_cohort_matrix", "churn_compare", "churn_uplift_survival",
        "churn_bootstrap_hr", "churn_ingest", "from_arrow_ipc", "from_parquet", "from_parquet_with_modifiers",
        "to_arrow_yields_ipc", "to_arrow_params_ipc"
    ]),
    ("Class", [
        "HistFactoryModel", "UnbinnedModel", "HybridModel", "Posterior", "BetaBinomialModel",
        "DelayCorrectionModel", "KalmanModel", "GaussianMeanModel", "FunnelModel", "FunnelNcpModel",
        "StdNormalModel", "LinearRegressionModel", "LogisticRegressionModel", "OrderedLogitModel",
        "OrderedProbitModel", "PoissonRegressionModel", "NegativeBinomialRegressionModel", "GammaRegressionModel",
        "TweedieRegressionModel", "GevModel", "GpdModel", "EightSchoolsModel"
    ]),
    ("Function", [
        "meta_fixed", "meta_random", "chain_ladder", "mack_chain_ladder"
    ]),
    ("Class", [
        "ComposedGlmModel", "LmmMarginalModel", "ExponentialSurvivalModel", "WeibullSurvivalModel",
        "LogNormalAftModel", "CoxPhModel", "IntervalCensoredWeibullModel", "IntervalCensoredWeibullAftModel",
        "IntervalCensoredExponentialModel", "IntervalCensoredLogNormalModel", "OneCompartmentOralPkModel",
        "OneCompartmentOralPkNlmeModel", "TwoCompartmentIvPkModel", "TwoCompartmentOralPkModel",
        "ThreeCompartmentIvPkModel", "ThreeCompartmentOralPkModel", "MaximumLikelihoodEstimator", "FitResult",
        "FitMinimumResult"
    ]),
    ("Function", [
        "fault_tree_mc", "fault_tree_mc_ce_is", "profile_ci_py", "beta_binomial_design_analyze_json",
        "beta_binomial_design_operating_characteristics_json", "beta_binomial_design_posterior_predictive_json",
        "beta_binomial_design_prior_sensitivity_json", "beta_binomial_design_report_json",
        "beta_binomial_design_report_markdown", "normal_normal_design_analyze_json",
        "normal_normal_design_operating_characteristics_json", "normal_normal_design_posterior_predictive_json",
        "normal_normal_design_prior_sensitivity_json", "normal_normal_design_report_json",
        "normal_normal_design_report_markdown", "average_be", "be_power", "be_sample_size", "simulate_trial",
        "map_estimate", "ads_cuped_adjust", "ads_cure_adjust", "render_viz"
    ]),
)


def _project_version():
    text = open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8").read()
    return re.search(r"project\(talvoris VERSION ([0-9.]+)", text).group(1)


def _registration_order():
    return [(n, kind) for kind, names in REGISTRATION_ORDER for n in names]


def test_version_doc_and_aliases():
    assert c.__version__ == _project_version()
    assert c.__doc__ == "Python submodule: talvoris._core"
    assert c.PyFitResult is c.FitResult
    assert c.PyFitMinimumResult is c.FitMinimumResult
    if hasattr(c, "HistFactoryModel"):
        assert c.PyModel is c.HistFactoryModel


def test_registration_order_is_a_subsequence_of_the_fixed_table():
    order = _registration_order()
    assert len(order) == 197
    assert sum(1 for _, k in order if k == "Function") == 156
    names = [n for n in vars(c) if not n.startswith("__")]
    # Aliases come last, in their fixed order.
    aliases = [n for n in names if n in ("PyModel", "PyFitResult", "PyFitMinimumResult")]
    assert names[len(names) - len(aliases):] == aliases
    registered = names[: len(names) - len(aliases)]
    table = [n for n, _ in order]
    positions = [table.index(n) for n in registered]
    assert positions == sorted(positions)
    # Every entry is built: the registrations' own placements reproduce the whole order.
    assert registered == table
    kinds = dict(order)
    for n in registered:
        obj = getattr(c, n)
        assert isinstance(obj, type) == (kinds[n] == "Class"), n


def test_eval_mode_switch():
    assert c.get_eval_mode() == "fast"
    try:
        c.set_eval_mode("parity")
        assert c.get_eval_mode() == "parity"
        for bad in ["Parity", "fast ", ""]:
            with pytest.raises(ValueError) as e:
                c.set_eval_mode(bad)
            assert str(e.value) == f"Unknown eval mode '{bad}'. Use 'fast' or 'parity'."
            assert c.get_eval_mode() == "parity"
        for bad in [1, b"fast", None]:
            with pytest.raises(TypeError):
                c.set_eval_mode(bad)
    finally:
        c.set_eval_mode("fast")
    assert c.get_eval_mode() == "fast"


def test_accelerator_probes_are_false():
    assert c.has_cuda() is False
    assert c.has_metal() is False
    assert c.has_accelerate() is False


def test_set_threads_in_fresh_process(run_fresh):
    code = (
        "import talvoris._core as c\n"
        "r=[c.set_threads(0), c.set_threads(4), c.set_threads(2), c.set_threads(4)]\n"
        "for bad, exc in [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ('2', TypeError)]:\n"
        "    try:\n"
        "        c.set_threads(bad); r.append('no error')\n"
        "    except exc:\n"
        "        r.append(exc.__name__)\n"
        "print(r)\n"
    )
    assert run_fresh(code).strip() == (
        "[False, True, False, False, 'OverflowError', 'OverflowError', 'TypeError', 'TypeError']")


def test_fit_result_has_no_covariance():
    assert not hasattr(c.FitResult, "covariance")


def test_list_resized_by_an_items_float_conversion_is_refused():
    # An item's __float__ that empties the list must not leave the reader on freed items.
    class Shrinking:
        def __init__(self, owner):
            self.owner = owner

        def __float__(self):
            self.owner.clear()
            return 1.0

    if not hasattr(c, "StdNormalModel"):
        pytest.skip("reference models not built")
    model = c.StdNormalModel(dim=3)
    values = [0.0, 0.0, 0.0]
    values[0] = Shrinking(values)
    with pytest.raises((ValueError, TypeError)):
        c.fit(model, init_pars=values)
