// Module entry point: multi-phase initialisation whose execution step registers every
// function and class in one fixed order, then the aliases.
#include <Python.h>

#include <pybind11/pybind11.h>

#include "helpers/logging.hpp"
#include "helpers/registry.hpp"

namespace py = pybind11;

namespace {

enum class EntryKind { Function, Class };

struct Entry {
  const char* name;
  EntryKind kind;
};

// 156 functions and 41 classes in their registration order. Entries whose binding is not
// built are skipped.
constexpr Entry kEntries[] = {
    {"from_pyhf", EntryKind::Function},
    {"workspace_audit", EntryKind::Function},
    {"workspace_combine", EntryKind::Function},
    {"measurement_combine_build_spec_json", EntryKind::Function},
    {"measurement_combine_build_spec_from_manifest_json", EntryKind::Function},
    {"measurement_combine_json", EntryKind::Function},
    {"measurement_combine_calibrate_json", EntryKind::Function},
    {"measurement_combine_calibrate_study_json", EntryKind::Function},
    {"measurement_combine_scenario_study_json", EntryKind::Function},
    {"measurement_combine_calibration_campaign_json", EntryKind::Function},
    {"measurement_combine_solver_parity_scenario_study_json", EntryKind::Function},
    {"measurement_combine_solver_parity_calibration_campaign_json", EntryKind::Function},
    {"measurement_combine_solver_parity_scenario_study_reports_json", EntryKind::Function},
    {"measurement_combine_solver_parity_calibration_campaign_reports_json", EntryKind::Function},
    {"measurement_combine_solver_parity_scenario_study_markdown", EntryKind::Function},
    {"measurement_combine_solver_parity_calibration_campaign_markdown", EntryKind::Function},
    {"measurement_combine_solver_parity_scenario_study_summary_json", EntryKind::Function},
    {"measurement_combine_solver_parity_scenario_study_summary_markdown", EntryKind::Function},
    {"measurement_combine_solver_parity_calibration_campaign_summary_json", EntryKind::Function},
    {"measurement_combine_solver_parity_calibration_campaign_summary_markdown", EntryKind::Function},
    {"measurement_combine_calibration_campaign_summary_json", EntryKind::Function},
    {"measurement_combine_calibration_campaign_summary_markdown", EntryKind::Function},
    {"measurement_combine_calibration_campaign_brief_json", EntryKind::Function},
    {"measurement_combine_calibration_campaign_brief_markdown", EntryKind::Function},
    {"measurement_combine_calibration_campaign_family_report_json", EntryKind::Function},
    {"measurement_combine_calibration_campaign_family_report_markdown", EntryKind::Function},
    {"measurement_combine_calibration_campaign_family_matrix_json", EntryKind::Function},
    {"measurement_combine_calibration_campaign_family_matrix_markdown", EntryKind::Function},
    {"measurement_combine_calibration_campaign_portfolio_json", EntryKind::Function},
    {"measurement_combine_calibration_campaign_portfolio_markdown", EntryKind::Function},
    {"measurement_combine_calibration_campaign_portfolio_stability_json", EntryKind::Function},
    {"measurement_combine_calibration_campaign_portfolio_stability_markdown", EntryKind::Function},
    {"workspace_prune", EntryKind::Function},
    {"workspace_rename", EntryKind::Function},
    {"workspace_sorted", EntryKind::Function},
    {"workspace_digest", EntryKind::Function},
    {"workspace_to_xml", EntryKind::Function},
    {"simplemodel_uncorrelated", EntryKind::Function},
    {"simplemodel_correlated", EntryKind::Function},
    {"apply_patchset", EntryKind::Function},
    {"from_histfactory", EntryKind::Function},
    {"histfactory_bin_edges_by_channel", EntryKind::Function},
    {"read_root_histogram", EntryKind::Function},
    {"_read_root_histogram_bytes", EntryKind::Function},
    {"fit", EntryKind::Function},
    {"map_fit", EntryKind::Function},
    {"fit_batch", EntryKind::Function},
    {"fit_toys", EntryKind::Function},
    {"set_eval_mode", EntryKind::Function},
    {"set_threads", EntryKind::Function},
    {"get_eval_mode", EntryKind::Function},
    {"has_accelerate", EntryKind::Function},
    {"has_cuda", EntryKind::Function},
    {"has_metal", EntryKind::Function},
    {"asimov_data", EntryKind::Function},
    {"poisson_toys", EntryKind::Function},
    {"ranking", EntryKind::Function},
    {"lsoda", EntryKind::Function},
    {"lsoda_callback", EntryKind::Function},
    {"forward_sensitivity_solve", EntryKind::Function},
    {"forward_sensitivity_solve_callback", EntryKind::Function},
    {"rk4_linear", EntryKind::Function},
    {"rk4_linear_dde", EntryKind::Function},
    {"ols_fit", EntryKind::Function},
    {"hypotest", EntryKind::Function},
    {"hypotest_toys", EntryKind::Function},
    {"profile_scan", EntryKind::Function},
    {"upper_limit", EntryKind::Function},
    {"upper_limits", EntryKind::Function},
    {"sample", EntryKind::Function},
    {"sample_walnuts", EntryKind::Function},
    {"sample_mams", EntryKind::Function},
    {"cls_curve", EntryKind::Function},
    {"ads_hill", EntryKind::Function},
    {"ads_adstock_geometric", EntryKind::Function},
    {"kalman_filter", EntryKind::Function},
    {"kalman_smooth", EntryKind::Function},
    {"kalman_em", EntryKind::Function},
    {"kalman_forecast", EntryKind::Function},
    {"kalman_simulate", EntryKind::Function},
    {"garch11_fit", EntryKind::Function},
    {"sv_logchi2_fit", EntryKind::Function},
    {"egarch11_fit", EntryKind::Function},
    {"gjr_garch11_fit", EntryKind::Function},
    {"emax_predict", EntryKind::Function},
    {"emax_nll", EntryKind::Function},
    {"sigmoid_emax_predict", EntryKind::Function},
    {"sigmoid_emax_nll", EntryKind::Function},
    {"idr_simulate", EntryKind::Function},
    {"idr_nll", EntryKind::Function},
    {"cumulative_incidence", EntryKind::Function},
    {"gray_test", EntryKind::Function},
    {"fine_gray_fit", EntryKind::Function},
    {"ode_pk_solve", EntryKind::Function},
    {"ode_pk_nll_py", EntryKind::Function},
    {"panel_fe", EntryKind::Function},
    {"did", EntryKind::Function},
    {"event_study", EntryKind::Function},
    {"iv_2sls", EntryKind::Function},
    {"aipw_ate", EntryKind::Function},
    {"rosenbaum_bounds", EntryKind::Function},
    {"nlme_foce", EntryKind::Function},
    {"nlme_saem", EntryKind::Function},
    {"bootstrap_nlme", EntryKind::Function},
    {"pk_vpc", EntryKind::Function},
    {"pk_gof", EntryKind::Function},
    {"pk_npde", EntryKind::Function},
    {"read_nonmem", EntryKind::Function},
    {"read_xpt", EntryKind::Function},
    {"write_xpt", EntryKind::Function},
    {"xpt_to_nonmem", EntryKind::Function},
    {"scm", EntryKind::Function},
    {"kaplan_meier", EntryKind::Function},
    {"log_rank_test", EntryKind::Function},
    {"churn_generate_data", EntryKind::Function},
    {"churn_retention", EntryKind::Function},
    {"churn_risk_model", EntryKind::Function},
    {"churn_uplift", EntryKind::Function},
    {"churn_diagnostics", EntryKind::Function},
    {"churn_cohort_matrix", EntryKind::Function},
    {"churn_compare", EntryKind::Function},
    {"churn_uplift_survival", EntryKind::Function},
    {"churn_bootstrap_hr", EntryKind::Function},
    {"churn_ingest", EntryKind::Function},
    {"from_arrow_ipc", EntryKind::Function},
    {"from_parquet", EntryKind::Function},
    {"from_parquet_with_modifiers", EntryKind::Function},
    {"to_arrow_yields_ipc", EntryKind::Function},
    {"to_arrow_params_ipc", EntryKind::Function},
    {"HistFactoryModel", EntryKind::Class},
    {"UnbinnedModel", EntryKind::Class},
    {"HybridModel", EntryKind::Class},
    {"Posterior", EntryKind::Class},
    {"BetaBinomialModel", EntryKind::Class},
    {"DelayCorrectionModel", EntryKind::Class},
    {"KalmanModel", EntryKind::Class},
    {"GaussianMeanModel", EntryKind::Class},
    {"FunnelModel", EntryKind::Class},
    {"FunnelNcpModel", EntryKind::Class},
    {"StdNormalModel", EntryKind::Class},
    {"LinearRegressionModel", EntryKind::Class},
    {"LogisticRegressionModel", EntryKind::Class},
    {"OrderedLogitModel", EntryKind::Class},
    {"OrderedProbitModel", EntryKind::Class},
    {"PoissonRegressionModel", EntryKind::Class},
    {"NegativeBinomialRegressionModel", EntryKind::Class},
    {"GammaRegressionModel", EntryKind::Class},
    {"TweedieRegressionModel", EntryKind::Class},
    {"GevModel", EntryKind::Class},
    {"GpdModel", EntryKind::Class},
    {"EightSchoolsModel", EntryKind::Class},
    {"meta_fixed", EntryKind::Function},
    {"meta_random", EntryKind::Function},
    {"chain_ladder", EntryKind::Function},
    {"mack_chain_ladder", EntryKind::Function},
    {"ComposedGlmModel", EntryKind::Class},
    {"LmmMarginalModel", EntryKind::Class},
    {"ExponentialSurvivalModel", EntryKind::Class},
    {"WeibullSurvivalModel", EntryKind::Class},
    {"LogNormalAftModel", EntryKind::Class},
    {"CoxPhModel", EntryKind::Class},
    {"IntervalCensoredWeibullModel", EntryKind::Class},
    {"IntervalCensoredWeibullAftModel", EntryKind::Class},
    {"IntervalCensoredExponentialModel", EntryKind::Class},
    {"IntervalCensoredLogNormalModel", EntryKind::Class},
    {"OneCompartmentOralPkModel", EntryKind::Class},
    {"OneCompartmentOralPkNlmeModel", EntryKind::Class},
    {"TwoCompartmentIvPkModel", EntryKind::Class},
    {"TwoCompartmentOralPkModel", EntryKind::Class},
    {"ThreeCompartmentIvPkModel", EntryKind::Class},
    {"ThreeCompartmentOralPkModel", EntryKind::Class},
    {"MaximumLikelihoodEstimator", EntryKind::Class},
    {"FitResult", EntryKind::Class},
    {"FitMinimumResult", EntryKind::Class},
    {"fault_tree_mc", EntryKind::Function},
    {"fault_tree_mc_ce_is", EntryKind::Function},
    {"profile_ci_py", EntryKind::Function},
    {"beta_binomial_design_analyze_json", EntryKind::Function},
    {"beta_binomial_design_operating_characteristics_json", EntryKind::Function},
    {"beta_binomial_design_posterior_predictive_json", EntryKind::Function},
    {"beta_binomial_design_prior_sensitivity_json", EntryKind::Function},
    {"beta_binomial_design_report_json", EntryKind::Function},
    {"beta_binomial_design_report_markdown", EntryKind::Function},
    {"normal_normal_design_analyze_json", EntryKind::Function},
    {"normal_normal_design_operating_characteristics_json", EntryKind::Function},
    {"normal_normal_design_posterior_predictive_json", EntryKind::Function},
    {"normal_normal_design_prior_sensitivity_json", EntryKind::Function},
    {"normal_normal_design_report_json", EntryKind::Function},
    {"normal_normal_design_report_markdown", EntryKind::Function},
    {"average_be", EntryKind::Function},
    {"be_power", EntryKind::Function},
    {"be_sample_size", EntryKind::Function},
    {"simulate_trial", EntryKind::Function},
    {"map_estimate", EntryKind::Function},
    {"ads_cuped_adjust", EntryKind::Function},
    {"ads_cure_adjust", EntryKind::Function},
    {"render_viz", EntryKind::Function},
};

constexpr const char* kVersion = TL_VERSION;

int register_module(py::module_ m) {
  py::options options;
  options.disable_function_signatures();
  m.attr("__version__") = kVersion;
  for (const Entry& e : kEntries) {
    if (auto fn = tl_py::find_registration(e.name)) fn(m);
  }
  const std::pair<const char*, const char*> aliases[] = {
      {"PyModel", "HistFactoryModel"}, {"PyFitResult", "FitResult"}, {"PyFitMinimumResult", "FitMinimumResult"}};
  for (const auto& [alias, target] : aliases) {
    if (py::hasattr(m, target)) m.attr(alias) = m.attr(target);
  }
  tl_py::install_log_sink();
  return 0;
}

int exec_core(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "'object' cannot be converted to 'PyModule'");
    return -1;
  }
  try {
    py::detail::get_internals();
    return register_module(py::reinterpret_borrow<py::module_>(module));
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_core)},
    {0, nullptr},
};

PyModuleDef core_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Python submodule: talvoris._core",
    0,
    nullptr,
    core_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&core_def); }
