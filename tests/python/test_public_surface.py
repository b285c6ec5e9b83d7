"""The module's public surface: every registered function, class and class member in registration
order, with its text signature and docstring."""

import inspect

import pytest

import talvoris._core as c

ALIASES = ("PyModel", "PyFitResult", "PyFitMinimumResult")
# A docstring whose wording is free: it must be there, but its text is not part of the contract.
FREE = object()
# How each seeded entry point seeds its pieces, as its docstring states it.
TOYS = "\n\nToy i uses seed + i, so runs meant to be independent need seeds at least n_toys apart."
CHAINS = "\n\nChain i uses seed + i, so runs meant to be independent need seeds at least n_chains apart."
STUDY = ("\n\nToy i of the run for seed s uses s + i, so seeds meant to give independent runs need to be at least "
         "n_toys apart.")
SIMULATIONS = ("\n\nEvery replicate is simulated in order from one generator seeded with seed, so different seeds "
               "give independent simulations.")

# (first line, docstring). The first line is the text signature with the name in front, qualified by
# the class for members; a class without a constructor and a property have no signature. The
# docstring is the text after the signature, its "--" line and the empty line: None when nothing
# follows them.
SURFACE = [
    ("from_pyhf(json_str)", "Convenience wrapper: create model from pyhf JSON string."),
    ("workspace_audit(json_str)",
     "Audit a pyhf or simplified-likelihood workspace JSON string.\n\nHS3 is rejected explicitly."),
    ('workspace_combine(workspace_json_1, workspace_json_2, *, join="none")', (
      "Combine two pyhf workspace JSON strings into one.\n"
      "\n"
      '`join`: `"none"` (error on overlap), `"outer"` (overlap must be identical),\n'
      '`"left_outer"` (keep left), `"right_outer"` (keep right).')),
    ('measurement_combine_build_spec_json(measurements_table, stat_covariance_table, *, poi="mu", '
     'systematics_table=None, correlations_table=None)',
     "Build a stable-first measurement-combination spec from tabular tables."),
    ("measurement_combine_build_spec_from_manifest_json(manifest_path)",
     "Build a stable-first measurement-combination spec from a YAML/JSON manifest path."),
    ('measurement_combine_json(spec_json, *, ci_level=0.68, solver="auto")',
     "Combine scalar measurements with correlated systematics (stable-first)."),
    ('measurement_combine_calibrate_json(spec_json, *, ci_level=0.68, solver="auto", n_toys=128, seed=42)',
     "Run stable-first toy calibration for scalar measurement combinations." + TOYS),
    ('measurement_combine_calibrate_study_json(spec_json, *, ci_level=0.68, solver="auto", n_toys=128, seeds=(42, 43, 44))',
     "Run a repeated-seed stable-first toy calibration study for scalar measurement combinations." + STUDY),
    ('measurement_combine_scenario_study_json(spec_json, scenario_study_json, *, ci_level=0.68, solver="auto")',
     FREE),
    ('measurement_combine_calibration_campaign_json(spec_json, scenario_study_json, *, ci_level=0.68, '
     'solver="auto", n_toys=128, seeds=(42, 43, 44))', FREE),
    ('measurement_combine_solver_parity_scenario_study_json(spec_json, scenario_study_json, *, ci_level=0.68, '
     'lhs_solver="numerical-paper", rhs_solver="analytic-perturbative")',
     "Compare two solver modes on the same scenario-study input."),
    ('measurement_combine_solver_parity_calibration_campaign_json(spec_json, scenario_study_json, *, '
     'ci_level=0.68, lhs_solver="numerical-paper", rhs_solver="analytic-perturbative", n_toys=128, seeds=(42, 43, 44))',
     "Compare two solver modes on the same calibration-campaign input." + STUDY),
    ('measurement_combine_solver_parity_scenario_study_reports_json(lhs_report_json, rhs_report_json, *, '
     'lhs_solver="numerical-paper", rhs_solver="analytic-perturbative")',
     "Compare two precomputed scenario-study reports."),
    ('measurement_combine_solver_parity_calibration_campaign_reports_json(lhs_report_json, rhs_report_json, *, '
     'lhs_solver="numerical-paper", rhs_solver="analytic-perturbative")',
     "Compare two precomputed calibration-campaign reports."),
    ("measurement_combine_solver_parity_scenario_study_markdown(report_json)",
     FREE),
    ("measurement_combine_solver_parity_calibration_campaign_markdown(report_json)",
     "Render a calibration-campaign solver parity report as Markdown."),
    ("measurement_combine_solver_parity_scenario_study_summary_json(report_json)",
     "Summarize a scenario-study solver parity artifact into a compact digest."),
    ("measurement_combine_solver_parity_scenario_study_summary_markdown(digest_json)",
     "Render a scenario-study solver parity digest as Markdown."),
    ("measurement_combine_solver_parity_calibration_campaign_summary_json(report_json)",
     "Summarize a calibration-campaign solver parity artifact into a compact digest."),
    ("measurement_combine_solver_parity_calibration_campaign_summary_markdown(digest_json)",
     "Render a calibration-campaign solver parity digest as Markdown."),
    ("measurement_combine_calibration_campaign_summary_json(report_json)",
     "Summarize a calibration-campaign artifact into a compact research digest."),
    ("measurement_combine_calibration_campaign_summary_markdown(summary_json)",
     "Render a calibration-campaign digest as Markdown."),
    ("measurement_combine_calibration_campaign_brief_json(labeled_summary_jsons)",
     "Build a comparative brief from multiple calibration-campaign digests."),
    ("measurement_combine_calibration_campaign_brief_markdown(brief_json)",
     "Render a calibration-campaign brief as Markdown."),
    ("measurement_combine_calibration_campaign_family_report_json(labeled_brief_jsons)",
     "Build a family-level report from multiple calibration-campaign briefs."),
    ("measurement_combine_calibration_campaign_family_report_markdown(report_json)",
     "Render a calibration-campaign family report as Markdown."),
    ("measurement_combine_calibration_campaign_family_matrix_json(report_json)",
     "Build a machine-readable dominance matrix from a family-level report."),
    ("measurement_combine_calibration_campaign_family_matrix_markdown(matrix_json)",
     "Render a calibration-campaign family matrix as Markdown."),
    ("measurement_combine_calibration_campaign_portfolio_json(labeled_matrix_jsons)",
     "Build a portfolio-level report from multiple family-matrix artifacts."),
    ("measurement_combine_calibration_campaign_portfolio_markdown(report_json)",
     "Render a calibration-campaign portfolio report as Markdown."),
    ("measurement_combine_calibration_campaign_portfolio_stability_json(labeled_portfolio_jsons)",
     "Build a stability report from multiple calibration-campaign portfolios."),
    ("measurement_combine_calibration_campaign_portfolio_stability_markdown(report_json)",
     "Render a calibration-campaign portfolio stability report as Markdown."),
    ("workspace_prune(workspace_json, *, channels=(), samples=(), modifiers=(), measurements=())",
     "Remove channels, samples, modifiers, and/or measurements from a pyhf workspace."),
    ("workspace_rename(workspace_json, *, channels=None, samples=None, modifiers=None, measurements=None)",
     "Rename channels, samples, modifiers, and/or measurements in a pyhf workspace."),
    ("workspace_sorted(workspace_json)", "Return a workspace with all components in canonical (sorted) order."),
    ("workspace_digest(workspace_json)", "Compute SHA-256 digest of the canonical (sorted) workspace."),
    ('workspace_to_xml(workspace_json, output_prefix="output")', (
      "Export a pyhf workspace to HistFactory XML format.\n"
      "Returns a list of `(filename, xml_content)` tuples.")),
    ("simplemodel_uncorrelated(signal, bkg, bkg_uncertainty)", (
      "Build a workspace with uncorrelated background uncertainties (shapesys).\n"
      "Mirrors `pyhf.simplemodels.uncorrelated_background()`.")),
    ("simplemodel_correlated(signal, bkg, bkg_up, bkg_down)", (
      "Build a workspace with correlated background uncertainties (histosys).\n"
      "Mirrors `pyhf.simplemodels.correlated_background()`.")),
    ("apply_patchset(workspace_json, patchset_json, *, patch_name=None)", (
      "Apply a pyhf PatchSet (HEPData) to a base workspace JSON string.\n"
      "Returns the patched workspace as a pretty JSON string.")),
    ("from_histfactory(xml_path)",
     "Convenience wrapper: create model from HistFactory XML (combination.xml + ROOT files)."),
    ("histfactory_bin_edges_by_channel(xml_path)", (
      "Extract per-channel bin edges from a HistFactory export (`combination.xml` + ROOT files).\n"
      "\n"
      "Uses each channel's `data` histogram as the canonical binning source.")),
    ("read_root_histogram(root_path, hist_path)", (
      "Read a TH1 histogram from a ROOT file, including sumw2 and under/overflow bins.\n"
      "\n"
      "Returns a dict with keys:\n"
      "- name, title\n"
      "- bin_edges, bin_content, sumw2\n"
      "- underflow, overflow, underflow_sumw2, overflow_sumw2")),
    ("_read_root_histogram_bytes(root_bytes, hist_path, *, filename_hint=None)", None),
    ('fit(model, *, data=None, init_pars=None, device="cpu")', (
      "Convenience wrapper: fit model with optional overridden observations.\n"
      "\n"
      '`device="cuda"` selects the GPU-accelerated NLL and gradient (HistFactoryModel only) and\n'
      "requires a CUDA build.")),
    ("map_fit(posterior)", "Convenience wrapper: fit a Posterior (MAP) by minimizing negative log-posterior."),
    ("fit_batch(models_or_model, datasets=None)", FREE),
    ('fit_toys(model, params, *, n_toys=1000, seed=42, device="cpu", batch=True, compute_hessian=False, '
     "max_retries=3, max_iter=5000, init_params=None)", FREE),
    ("set_eval_mode(mode)", (
      "Set the process-wide evaluation mode.\n"
      "\n"
      '- "fast" (default): maximum speed, naive summation, multi-threaded.\n'
      '- "parity": Kahan summation, Accelerate disabled, single-thread recommended.\n'
      "  Used for deterministic pyhf parity validation.")),
    ("set_threads(threads)", FREE),
    ("get_eval_mode()", 'Get the current evaluation mode ("fast" or "parity").'),
    ("has_accelerate()", "Check if Accelerate backend is available."),
    ("has_cuda()", FREE),
    ("has_metal()", FREE),
    ("asimov_data(model, params)", (
      "Generate an Asimov (deterministic expected) **main** dataset for a HistFactory model.\n"
      "\n"
      "Returns a flat vector of main-bin expectations (no auxdata), suitable for passing to\n"
      "`talvoris.fit(model, data=...)` or `model.with_observed_main(...)`.")),
    ("poisson_toys(model, params, *, n_toys=1000, seed=42)", (
      "Generate Poisson-fluctuated **main** toy datasets for a HistFactory model.\n"
      "\n"
      "Returns `n_toys` flat vectors of main-bin observations (no auxdata)." + TOYS)),
    ('ranking(model, *, device="cpu")', (
      "Unified nuisance-parameter ranking (impact on POI).\n"
      "\n"
      "Dispatches on model type: HistFactoryModel (CPU/CUDA), UnbinnedModel (CPU only).")),
    ("lsoda(a, y0, t0, t1, *, rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=None, max_steps=100000, "
     "dense_output=True)", "LSODA-style adaptive integration for linear systems `dy/dt = A y`."),
    ("lsoda_callback(rhs, y0, t0, t1, *, jac=None, rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=None, "
     "max_steps=100000, dense_output=True)", (
      "LSODA-style adaptive integration using Python callbacks.\n"
      "\n"
      "`rhs(t, y) -> list[float]` is required.\n"
      "Optional `jac(t, y) -> list[list[float]]` supplies `\u2202f/\u2202y`.")),
    ('forward_sensitivity_solve(a_params, params, y0, t0, t1, *, solver="lsoda", rtol=1e-6, atol=1e-9, h0=0.0, '
     "h_min=1e-14, h_max=None, max_steps=100000, dense_output=True)", (
      "Forward sensitivity solve for linear parametric systems:\n"
      "`dy/dt = (sum_p params[p] * A_p) y`.")),
    ("forward_sensitivity_solve_callback(rhs, params, y0, t0, t1, *, jac_y=None, jac_params=None, "
     'solver="lsoda", rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=None, max_steps=100000, dense_output=True)', (
      "Forward sensitivity solve using Python callbacks.\n"
      "\n"
      "Required callback:\n"
      "- `rhs(t, y, params) -> list[float]`\n"
      "\n"
      "Optional Jacobian callbacks:\n"
      "- `jac_y(t, y, params) -> list[list[float]]`\n"
      "- `jac_params(t, y, params) -> list[list[float]]`")),
    ("rk4_linear(a, y0, t0, t1, dt, *, max_steps=100000)", (
      "Fixed-step RK4 integration for a linear ODE system `dy/dt = A y`.\n"
      "\n"
      'Returns a dict: `{"t": [...], "y": [[...], ...]}`.')),
    ("rk4_linear_dde(a, b, y0, y_history, t0, t1, tau, dt, *, max_steps=100000)", (
      "Fixed-step RK4 integration for a linear fixed-delay DDE system:\n"
      "\n"
      "`dy/dt = A y(t) + B y(t - tau)`, with constant pre-history `y(t<=t0)=y_history`.\n"
      "\n"
      'Returns a dict: `{"t": [...], "y": [[...], ...]}`.')),
    ("ols_fit(x, y, *, include_intercept=True)", "Closed-form OLS fit for linear regression fixtures and baselines."),
    ("hypotest(poi_test, model, *, data=None, return_tail_probs=False)", (
      "Frequentist hypotest (asymptotics, qtilde) returning CLs.\n"
      "Dispatches on model type: HistFactoryModel or UnbinnedModel.")),
    ("hypotest_toys(poi_test, model, *, n_toys=1000, seed=42, expected_set=False, data=None, "
     "return_tail_probs=False, return_meta=False)", (
      "Frequentist hypotest (toy-based CLs, qtilde) returning CLs.\n"
      "\n"
      "Dispatches on model type: HistFactoryModel or UnbinnedModel.\n"
      "\n"
      "Background-only toy i uses seed + i and signal-plus-background toy i seed + 1000000000 + i, so runs meant "
      "to be independent need seeds at least n_toys apart.")),
    ('profile_scan(model, mu_values, *, data=None, device="cpu", return_params=False, return_curve=False)', (
      "Profile likelihood scan over POI values (q_mu).\n"
      "Dispatches on model type: HistFactoryModel (CPU/CUDA) or UnbinnedModel (CPU only).\n"
      "Pass `return_curve=True` for plot-friendly arrays (mu_values, q_mu_values, twice_delta_nll).")),
    ('upper_limit(model, *, method="bisect", alpha=0.05, lo=0.0, hi=None, rtol=1e-4, max_iter=80, data=None)', FREE),
    ("upper_limits(model, scan, *, alpha=0.05, data=None)", FREE),
    ("sample(model, *, n_chains=4, n_warmup=500, n_samples=1000, seed=42, max_treedepth=10, target_accept=0.8, "
     'init_strategy="random", metric="diagonal", init_jitter=0.0, init_jitter_rel=None, '
     "init_overdispersed_rel=None, stepsize_jitter=0.0, data=None)",
     "Bayesian NUTS/HMC sampling with ArviZ-compatible output." + CHAINS),
    ("sample_walnuts(model, *, n_chains=4, n_warmup=500, n_samples=1000, seed=42, max_treedepth=10, "
     "max_step_halvings=4, min_micro_steps=1, max_energy_error=2.0, target_accept=0.8, target_tree_depth=4.0, "
     'init_strategy="random", metric="diagonal", init_jitter=0.0, init_jitter_rel=None, '
     'init_overdispersed_rel=None, stepsize_jitter=0.0, data=None, device="cpu")', (
      "Adaptive WALNUTS sampling with ArviZ-compatible output.\n"
      "\n"
      "Stable public surface:\n"
      '- `device="cpu"` for the general WALNUTS product surface\n'
      '- `device="cuda"` for the narrow supported model subset on diagonal metric') + CHAINS),
    ("sample_mams(model, *, n_chains=4, n_warmup=3500, n_samples=1000, seed=42, target_accept=0.985, "
     'init_strategy="random", metric="diagonal", init_step_size=0.0, init_l=0.0, max_leapfrog=1024, '
     "diagonal_precond=True, eps_jitter=0.0, data=None)", (
      "MAMS (Metropolis-Adjusted Microcanonical Sampler) with ArviZ-compatible output.\n"
      "\n"
      "Uses microcanonical dynamics (Sundman leapfrog, norm-preserving partial refresh)\n"
      "for improved ESS/gradient on funnel and multiscale geometries.\n"
      "\n"
      "The stable CPU MAMS surface currently supports diagonal preconditioning only." + CHAINS)),
    ("cls_curve(model, scan, *, alpha=0.05, data=None)",
     "Plot-friendly CLs curve + Brazil band artifact over a scan grid."),
    ("ads_hill(x, ec, slope)", FREE),
    ("ads_adstock_geometric(spend, decay)", FREE),
    ("kalman_filter(model, ys)", FREE),
    ("kalman_smooth(model, ys)", FREE),
    ("kalman_em(model, ys, *, max_iter=50, tol=1e-6, estimate_q=True, estimate_r=True, estimate_f=False, "
     "estimate_h=False, min_diag=1e-12)", FREE),
    ("kalman_forecast(model, ys, *, steps=1, alpha=None)", FREE),
    ('kalman_simulate(model, *, t_max, seed=42, init="sample", x0=None)',
     FREE),
    ("garch11_fit(ys, *, max_iter=1000, tol=1e-6, alpha_beta_max=0.999, min_var=1e-18)", FREE),
    ("sv_logchi2_fit(ys, *, max_iter=1000, tol=1e-6, log_eps=1e-12)", FREE),
    ("egarch11_fit(ys, *, max_iter=1000, tol=1e-6)", FREE),
    ("gjr_garch11_fit(ys, *, max_iter=1000, tol=1e-6, persistence_max=0.999, min_var=1e-18)", FREE),
    ("emax_predict(e0, emax, ec50, conc)",
     'Emax model effects E = e0 + emax * C / (ec50 + C); returns {"predictions": [...]}.'),
    ('emax_nll(e0, emax, ec50, conc, obs, *, error_model="additive", sigma=0.05, sigma_add=None)',
     "Negative log-likelihood of observed effects under the Emax model (without the 0.5 ln 2pi terms)."),
    ("sigmoid_emax_predict(e0, emax, ec50, gamma, conc)",
     ("Sigmoid (Hill) Emax effects E = e0 + emax * C^gamma / (ec50^gamma + C^gamma); "
      'returns\n{"predictions": [...]}.')),
    ('sigmoid_emax_nll(e0, emax, ec50, gamma, conc, obs, *, error_model="additive", sigma=0.05, sigma_add=None)',
     "Negative log-likelihood of observed effects under the sigmoid Emax model."),
    ("idr_simulate(idr_type, kin, kout, max_effect, c50, conc_times, conc_values, output_times, *, r0=None)",
     ("Simulate an indirect-response (turnover) model driven by a concentration profile.\n\nReturns a "
      "dict with `times`, `response` (one value per output time) and `baseline`\n(kin / kout).")),
    ("idr_nll(idr_type, kin, kout, max_effect, c50, conc_times, conc_values, obs_times, obs_values, "
     '*, error_model="additive", sigma=0.05, sigma_add=None, r0=None)',
     "Negative log-likelihood of observed responses under the indirect-response model."),
    ("cumulative_incidence(times, events, target_cause, *, conf_level=0.95)", FREE),
    ("gray_test(times, events, groups, target_cause)", FREE),
    ("fine_gray_fit(times, events, x, p, target_cause)", FREE),
    ("ode_pk_solve(model_type, params, dose_times, dose_amounts, dose_routes, obs_times, *, "
     'obs_compartment=None, dose_compartment=None, solver="rk45", rtol=1e-08, atol=1e-10)',
     ("Solve an ODE pharmacokinetic model (transit, Michaelis-Menten or TMDD) under a dose "
      "schedule.\n\nReturns a dict with `concentrations` (the observed compartment's amount at "
      "each\nobservation time), `times`, `auc`, `cmax` and `tmax`.")),
    ("ode_pk_nll_py(model_type, params, dose_times, dose_amounts, dose_routes, obs_times, obs_values, "
     '*, sigma=0.05, obs_compartment=None, dose_compartment=None, solver="rk45", rtol=1e-08, atol=1e-10)',
     "Gaussian negative log-likelihood (2pi terms included) of observations under an ODE PK model."),
    ("panel_fe(y, x, entity_ids, p, *, time_ids=None, cluster_ids=None)", FREE),
    ("did(y, treat, post, cluster_ids)", FREE),
    ("event_study(y, entity_ids, time_ids, relative_time, min_lag, max_lag, reference_period, cluster_ids)", FREE),
    ("iv_2sls(y, x_exog, k_exog, x_endog, k_endog, z, m, *, exog_names=None, endog_names=None, cluster_ids=None)",
     FREE),
    ("aipw_ate(y, treat, propensity, mu1, mu0, *, trim=0.01)", FREE),
    ("rosenbaum_bounds(y_treated, y_control, gammas)", FREE),
    ('nlme_foce(times, y, subject_idx, n_subjects, *, model="1cpt_oral", method="focei", doses, '
     'bioavailability=1.0, error_model="proportional", sigma=0.1, sigma_add=None, theta_init, omega_init, '
     'omega_matrix=None, omega_fixed=None, diagonal_omega=False, max_outer_iter=100, max_inner_iter=20, tol=1e-4, '
     'rel_tol=1e-8, interaction=True, omega_damping=0.7, omega_max_ratio=100.0, estimate_sigma=True, lloq=None, '
     'its_max_iter=30, its_max_individual_iter=60, its_tol=1e-4, its_omega_damping=0.3, imp_n_iter=15, '
     'imp_n_samples=300, imp_proposal_scale=1.0, imp_seed=42, imp_tol=1e-4, imp_e_only=False, '
     'time_varying_covariates=None, iov=None, random_effect_transforms=None, regimens=None)',
     "FOCE/FOCEI population PK estimation with model dispatch.\n\nThe importance-sampling draws come from one "
     "generator seeded with imp_seed, so different seeds give independent draws."),
    ('nlme_saem(times, y, subject_idx, n_subjects, *, model="1cpt_oral", doses, bioavailability=1.0, '
     'error_model="proportional", sigma=0.1, sigma_add=None, theta_init, omega_init, omega_matrix=None, '
     'covariates=None, time_varying_covariates=None, iov=None, random_effect_transforms=None, regimens=None, '
     'n_burn=200, n_iter=100, n_chains=1, seed=12345, tol=1e-4, return_theta_trace=False, lloq=None)',
     ('SAEM population PK estimation with model dispatch.\n\n'
      'The residual error is held fixed at the given error_model and sigma (sigma_add): SAEM estimates\n'
      "theta and Omega only, and the result's sigma is the value passed in.\n\n"
      'Supported models: "1cpt_iv" (2θ), "1cpt_oral" (3θ), "2cpt_iv" (4θ),\n'
      '"2cpt_oral" (5θ), "3cpt_iv" (6θ), "3cpt_oral" (7θ).\n\n'
      "Every draw of the fit comes from one generator seeded with seed, so different seeds give independent runs.")),
    ('bootstrap_nlme(times, y, subject_idx, n_subjects, *, model="1cpt_oral", doses, bioavailability=1.0, '
     'error_model="proportional", sigma=0.1, sigma_add=None, theta, omega, covariates=None, n_bootstrap=200, '
     'conf_level=0.95, ci_method="percentile", n_burn=200, n_iter=100, n_chains=1, seed=42, tol=1e-4)',
     "Nonparametric bootstrap for SAEM: resample subjects, refit, collect CIs/SEs.\n\nThe subjects of every "
     "replicate are drawn from one generator seeded with seed and replicate b is fitted with seed + 1 + b, so runs "
     "meant to be independent need seeds at least n_bootstrap + 1 apart."),
    ('pk_vpc(times, y, subject_idx, n_subjects, *, model="1cpt_oral", doses, bioavailability=1.0, theta, '
     'omega_matrix, error_model="proportional", sigma=0.1, sigma_add=None, n_sim=200, quantiles=None, n_bins=10, '
     'seed=42, pi_level=0.90)',
     "Visual Predictive Check with PK model dispatch.\n\n"
     "A bin without observations (n_obs 0) has no quantiles: its obs_quantiles, sim_pi_lower,\n"
     "sim_pi_median and sim_pi_upper hold None, one per quantile (NaN in the C++ result)." + SIMULATIONS),
    ('pk_gof(times, y, subject_idx, *, model="1cpt_oral", doses, bioavailability=1.0, theta, eta, '
     'error_model="proportional", sigma=0.1, sigma_add=None)', "Goodness-of-fit diagnostics with PK model dispatch."),
    ('pk_npde(times, y, subject_idx, n_subjects, *, model="1cpt_oral", doses, bioavailability=1.0, theta, '
     'omega_matrix, error_model="proportional", sigma=0.1, sigma_add=None, n_sim=1000, seed=42)',
     "NPDE diagnostics with PK model dispatch." + SIMULATIONS),
    ("read_nonmem(csv_text)", "Parse NONMEM-format CSV dataset."),
    ("read_xpt(path)", (
      "Read CDISC .xpt (SAS Transport v5) file.\n\nReturns a list of dicts, one per dataset in the file.\n"
      "Each dict has keys: name, label, variables, data.")),
    ("write_xpt(path, datasets)", (
      "Write CDISC .xpt (SAS Transport v5) file.\n\n"
      "Takes a path and a list of dataset dicts (same format as read_xpt output).")),
    ("xpt_to_nonmem(dataset)", (
      "Convert a .xpt dataset to NONMEM format by auto-detecting SDTM/ADaM columns.\n\n"
      "Takes a single dataset dict (from read_xpt output) and returns a NONMEM dict.")),
    ('scm(times, y, subject_idx, n_subjects, covariates, covariate_names, *, dose, bioavailability=1.0, '
     'error_model="proportional", sigma=0.1, sigma_add=None, theta_init, omega_init, param_names=None, '
     'relationships=None, forward_alpha=0.05, backward_alpha=0.01, max_outer_iter=2000, max_inner_iter=20, tol=1e-4, '
     'rel_tol=1e-8)', (
      "Stepwise Covariate Modeling (SCM) for 1-compartment oral PK model.\n\n"
      "Forward selection + backward elimination of covariate–parameter\n"
      "relationships using ΔOFV (χ²(1) likelihood ratio test).")),
    ("kaplan_meier(times, events, *, conf_level=0.95)", FREE),
    ("log_rank_test(times, events, groups)", FREE),
    ("churn_generate_data(*, n_customers=2000, n_cohorts=6, max_time=24.0, treatment_fraction=0.3, seed=42)",
     FREE),
    ("churn_retention(times, events, groups, *, conf_level=0.95)", FREE),
    ("churn_risk_model(times, events, covariates, names, *, conf_level=0.95)", FREE),
    ("churn_uplift(times, events, treated, covariates, *, horizon=12.0)", FREE),
    ("churn_diagnostics(times, events, groups, *, treated=[], covariates=[], covariate_names=[], trim=0.01)",
     FREE),
    ("churn_cohort_matrix(times, events, groups, period_boundaries)", FREE),
    ('churn_compare(times, events, groups, *, conf_level=0.95, correction="benjamini_hochberg", alpha=0.05)', FREE),
    ("churn_uplift_survival(times, events, treated, *, covariates=[], horizon=12.0, eval_horizons=(3.0, 6.0, 12.0, 24.0), trim=0.01)",
     FREE),
    ('churn_bootstrap_hr(times, events, covariates, names, *, n_bootstrap=1000, seed=42, conf_level=0.95, '
     'ci_method="percentile", n_jackknife=200)',
     FREE),
    ("churn_ingest(times, events, *, groups=None, treated=None, covariates=[], covariate_names=[], "
     "observation_end=None)", FREE),
    ('from_arrow_ipc(ipc_bytes, poi="mu", observations=None)', FREE),
    ('from_parquet(path, poi="mu", observations=None)', FREE),
    ('from_parquet_with_modifiers(yields_path, modifiers_path, poi="mu", observations=None)', FREE),
    ("to_arrow_yields_ipc(model, params=None)", FREE),
    ("to_arrow_params_ipc(model, params=None)", FREE),
    ("HistFactoryModel", "Python wrapper for HistFactoryModel"),
    ("HistFactoryModel.from_workspace(json_str)",
     "Create model from workspace JSON string (auto-detects pyhf, HS3, or simplified-likelihood format)."),
    ("HistFactoryModel.from_hs3(json_str, analysis=None, param_points=None)", (
      "Load model from HS3 JSON string.\n"
      "\n"
      "Args:\n"
      "    json_str: HS3 JSON string.\n"
      "    analysis: Optional analysis name (default: first analysis).\n"
      '    param_points: Optional parameter points set name (default: "default_values").')),
    ("HistFactoryModel.from_xml(xml_path)", "Create model from HistFactory XML (combination.xml + ROOT files)"),
    ("HistFactoryModel.n_params($self)", "Number of parameters."),
    ("HistFactoryModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("HistFactoryModel.nll($self, params)", "Compute negative log-likelihood"),
    ("HistFactoryModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("HistFactoryModel.expected_data($self, params, *, include_auxdata=True)",
     "Expected data matching `pyhf.Model.expected_data`."),
    ("HistFactoryModel.with_observed_main($self, observed_main)", (
      "Return a copy of the model with overridden **main observations** (main bins only).\n"
      "\n"
      "Auxiliary constraints remain unchanged (consistent with Phase 1 toy smoke tests policy).")),
    ("HistFactoryModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("HistFactoryModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("HistFactoryModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("HistFactoryModel.poi_index($self)", "Get POI index in Talvoris order."),
    ("HistFactoryModel.observed_main_by_channel($self)", (
      "Observed main-bin counts per channel.\n"
      "\n"
      "Returns a list of dicts:\n"
      "- channel_name: str\n"
      "- y: list[float]  (main bins only)")),
    ("HistFactoryModel.expected_main_by_channel_sample($self, params)", (
      "Expected main-bin yields per channel and per sample, without auxdata.\n"
      "\n"
      "Returns a list of dicts:\n"
      "- channel_name: str\n"
      "- samples: list[dict{sample_name: str, y: list[float]}]\n"
      "- total: list[float]")),
    ("HistFactoryModel.set_sample_nominal($self, *, channel, sample, nominal)", (
      "Override the **nominal yields** of a single sample (main bins only) in-place.\n"
      "\n"
      "This is intended for ML/RL loops where you want to repeatedly evaluate the model\n"
      "while varying a single sample's nominal histogram (e.g. signal yields from a NN).\n"
      "\n"
      "Notes:\n"
      "- The override is applied to main bins only (auxdata unchanged).\n"
      "- The sample must be override-safe (linear) as validated by the core model.")),
    ("UnbinnedModel", "Python wrapper for `tl-unbinned::UnbinnedModel` (event-level likelihood)."),
    ("UnbinnedModel.from_config(path)", "Compile an UnbinnedModel from a JSON/YAML spec file (`unbinned_spec_v0`)."),
    ("UnbinnedModel.n_params($self)", "Number of parameters."),
    ("UnbinnedModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("UnbinnedModel.schema_version($self)", "Spec `schema_version` used to construct this model."),
    ("UnbinnedModel.nll($self, params)", "Compute negative log-likelihood."),
    ("UnbinnedModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("UnbinnedModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("UnbinnedModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("UnbinnedModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("UnbinnedModel.poi_index($self)", "Get POI index in Talvoris order (if the model document names one)."),
    ("UnbinnedModel.with_fixed_param($self, param_idx, value)",
     "Return a copy of the model with a fixed parameter (bounds clamped to `(value, value)`)."),
    ("HybridModel", "Python wrapper for a hybrid binned (HistFactory) plus unbinned likelihood."),
    ('HybridModel.from_models(binned, unbinned, poi_from="binned")', (
      "Build a hybrid model from a binned workspace and an unbinned spec.\n"
      "\n"
      "Args:\n"
      "    binned: `HistFactoryModel` (binned component).\n"
      "    unbinned: `UnbinnedModel` (unbinned component).\n"
      '    poi_from: Which model provides the POI: `"binned"` (default) or `"unbinned"`.')),
    ("HybridModel.n_params($self)", "Number of parameters."),
    ("HybridModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("HybridModel.nll($self, params)", "Compute negative log-likelihood."),
    ("HybridModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("HybridModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("HybridModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("HybridModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("HybridModel.poi_index($self)", FREE),
    ("HybridModel.n_shared($self)", "Number of shared parameters between binned and unbinned components."),
    ("HybridModel.with_fixed_param($self, param_idx, value)", FREE),
    ("Posterior(model)", (
      "Posterior wrapper: provides constrained and unconstrained log-density evaluation.\n"
      "\n"
      "Notes:\n"
      "- Uses the model's `nll`/`grad_nll`. For HistFactory, constraint terms are already included\n"
      "  in `nll` (pyhf parity baseline), and Posterior does not double-count them.")),
    ("Posterior.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("Posterior.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("Posterior.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("Posterior.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("Posterior.clear_priors($self)", FREE),
    ("Posterior.set_prior_flat($self, name)", FREE),
    ("Posterior.set_prior_normal($self, name, center, width)", FREE),
    ("Posterior.priors($self)", FREE),
    ("Posterior.logpdf($self, theta)", FREE),
    ("Posterior.grad($self, theta)", FREE),
    ("Posterior.to_unconstrained($self, theta)", FREE),
    ("Posterior.to_constrained($self, z)", FREE),
    ("Posterior.logpdf_unconstrained($self, z)", FREE),
    ("Posterior.grad_unconstrained($self, z)", FREE),
    ("BetaBinomialModel(alpha, beta)", "Conversion rates of many units as a Beta(alpha, beta) population."),
    ("BetaBinomialModel.fit(conversion_rates, sample_sizes)", FREE),
    ("BetaBinomialModel.fit_from_counts(successes, trials)", FREE),
    ("BetaBinomialModel.alpha", FREE),
    ("BetaBinomialModel.beta", FREE),
    ("BetaBinomialModel.mean($self)", FREE),
    ("BetaBinomialModel.variance($self)", FREE),
    ("BetaBinomialModel.overdispersion($self)", FREE),
    ("BetaBinomialModel.posterior($self, successes, trials)", FREE),
    ("BetaBinomialModel.predictive_mean($self, trials)", FREE),
    ("BetaBinomialModel.predictive_variance($self, trials)", FREE),
    ("DelayCorrectionModel(lambda_, lambda_se=None)",
     "Exponential delay from exposure to conversion, with rate lambda_ per day."),
    ("DelayCorrectionModel.fit_from_lag_buckets(buckets)", FREE),
    ("DelayCorrectionModel.lambda_", FREE),
    ("DelayCorrectionModel.lambda_se", FREE),
    ("DelayCorrectionModel.observed_fraction($self, window_days)", FREE),
    ("DelayCorrectionModel.correct($self, observed_count, window_days)", FREE),
    ("KalmanModel(f, q, h, r, m0, p0)", "Python wrapper for `tl_inference::timeseries::kalman::KalmanModel`."),
    ("KalmanModel.n_state($self)", FREE),
    ("KalmanModel.n_obs($self)", FREE),
    ("GaussianMeanModel(y, sigma)", "Python wrapper for GaussianMeanModel."),
    ("GaussianMeanModel.n_params($self)", "Number of parameters."),
    ("GaussianMeanModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("GaussianMeanModel.nll($self, params)", "Compute negative log-likelihood."),
    ("GaussianMeanModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("GaussianMeanModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("GaussianMeanModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("GaussianMeanModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("FunnelModel(dim=2)", "Python wrapper for FunnelModel (Neal's funnel, N-dimensional)."),
    ("FunnelModel.n_params($self)", "Number of parameters."),
    ("FunnelModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("FunnelModel.nll($self, params)", "Compute negative log-likelihood."),
    ("FunnelModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("FunnelModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("FunnelModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("FunnelModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("FunnelNcpModel(dim=10)", "Python wrapper for FunnelNcpModel (Neal's funnel, non-centered parameterization)."),
    ("FunnelNcpModel.n_params($self)", "Number of parameters."),
    ("FunnelNcpModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("FunnelNcpModel.nll($self, params)", "Compute negative log-likelihood."),
    ("FunnelNcpModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("FunnelNcpModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("FunnelNcpModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("FunnelNcpModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("StdNormalModel(dim=1)", "Python wrapper for `StdNormalModel` (standard normal in R^d)."),
    ("StdNormalModel.n_params($self)", "Number of parameters."),
    ("StdNormalModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("StdNormalModel.nll($self, params)", "Compute negative log-likelihood."),
    ("StdNormalModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("StdNormalModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("StdNormalModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("StdNormalModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("LinearRegressionModel(x, y, *, include_intercept=True)",
     "Python wrapper for `LinearRegressionModel` (Gaussian, sigma fixed to 1)."),
    ("LinearRegressionModel.n_params($self)", "Number of parameters."),
    ("LinearRegressionModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("LinearRegressionModel.nll($self, params)", "Compute negative log-likelihood."),
    ("LinearRegressionModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("LinearRegressionModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("LinearRegressionModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("LinearRegressionModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("LogisticRegressionModel(x, y, *, include_intercept=True)",
     "Python wrapper for `LogisticRegressionModel`."),
    ("LogisticRegressionModel.n_params($self)", "Number of parameters."),
    ("LogisticRegressionModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("LogisticRegressionModel.nll($self, params)", "Compute negative log-likelihood."),
    ("LogisticRegressionModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("LogisticRegressionModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("LogisticRegressionModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("LogisticRegressionModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("OrderedLogitModel(x, y, *, n_levels)",
     "Python wrapper for `OrderedLogitModel` (ordinal logistic regression)."),
    ("OrderedLogitModel.n_params($self)", "Number of parameters."),
    ("OrderedLogitModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("OrderedLogitModel.nll($self, params)", "Compute negative log-likelihood."),
    ("OrderedLogitModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("OrderedLogitModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("OrderedLogitModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("OrderedLogitModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("OrderedProbitModel(x, y, *, n_levels)",
     "Python wrapper for `OrderedProbitModel` (ordinal probit regression)."),
    ("OrderedProbitModel.n_params($self)", "Number of parameters."),
    ("OrderedProbitModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("OrderedProbitModel.nll($self, params)", "Compute negative log-likelihood."),
    ("OrderedProbitModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("OrderedProbitModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("OrderedProbitModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("OrderedProbitModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("PoissonRegressionModel(x, y, *, include_intercept=True, offset=None)",
     "Python wrapper for `PoissonRegressionModel`."),
    ("PoissonRegressionModel.n_params($self)", "Number of parameters."),
    ("PoissonRegressionModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("PoissonRegressionModel.nll($self, params)", "Compute negative log-likelihood."),
    ("PoissonRegressionModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("PoissonRegressionModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("PoissonRegressionModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("PoissonRegressionModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("NegativeBinomialRegressionModel(x, y, *, include_intercept=True, offset=None)",
     "Python wrapper for `NegativeBinomialRegressionModel` (NB2 mean/dispersion)."),
    ("NegativeBinomialRegressionModel.n_params($self)", "Number of parameters."),
    ("NegativeBinomialRegressionModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("NegativeBinomialRegressionModel.nll($self, params)", "Compute negative log-likelihood."),
    ("NegativeBinomialRegressionModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("NegativeBinomialRegressionModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("NegativeBinomialRegressionModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("NegativeBinomialRegressionModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("GammaRegressionModel(x, y, *, include_intercept=True)",
     "Python wrapper for `GammaRegressionModel` (Gamma GLM, log link)."),
    ("GammaRegressionModel.n_params($self)", "Number of parameters."),
    ("GammaRegressionModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("GammaRegressionModel.nll($self, params)", "Compute negative log-likelihood."),
    ("GammaRegressionModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("GammaRegressionModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("GammaRegressionModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("GammaRegressionModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("TweedieRegressionModel(x, y, *, p=1.5, include_intercept=True)",
     "Python wrapper for `TweedieRegressionModel` (Tweedie GLM, log link, p ∈ (1,2))."),
    ("TweedieRegressionModel.n_params($self)", "Number of parameters."),
    ("TweedieRegressionModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("TweedieRegressionModel.power($self)", FREE),
    ("TweedieRegressionModel.nll($self, params)", "Compute negative log-likelihood."),
    ("TweedieRegressionModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("TweedieRegressionModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("TweedieRegressionModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("TweedieRegressionModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("GevModel(data)", "Python wrapper for `GevModel` (Generalized Extreme Value)."),
    ("GevModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("GevModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("GevModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("GevModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("GevModel.nll($self, params)", "Compute negative log-likelihood."),
    ("GevModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("GevModel.return_level(params, return_period)", FREE),
    ("GpdModel(exceedances)", "Python wrapper for `GpdModel` (Generalized Pareto Distribution)."),
    ("GpdModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("GpdModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("GpdModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("GpdModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("GpdModel.nll($self, params)", "Compute negative log-likelihood."),
    ("GpdModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("GpdModel.quantile(params, p)", FREE),
    ("EightSchoolsModel(y, sigma, *, prior_mu_sigma=5.0, prior_tau_scale=5.0)",
     "Python wrapper for `EightSchoolsModel` (hierarchical, non-centered)."),
    ("EightSchoolsModel.n_params($self)", "Number of parameters."),
    ("EightSchoolsModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("EightSchoolsModel.nll($self, params)", "Compute negative log-likelihood."),
    ("EightSchoolsModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("EightSchoolsModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("EightSchoolsModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("EightSchoolsModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("meta_fixed(estimates, standard_errors, *, labels=None, conf_level=0.95)",
     "Fixed-effects meta-analysis (inverse-variance method)."),
    ("meta_random(estimates, standard_errors, *, labels=None, conf_level=0.95)",
     "Random-effects meta-analysis (DerSimonian–Laird method)."),
    ("chain_ladder(triangle)", "Deterministic Chain Ladder reserving from a cumulative claims triangle."),
    ("mack_chain_ladder(triangle, *, conf_level=0.95)", "Mack Chain Ladder with prediction standard errors."),
    ("ComposedGlmModel", "Python wrapper for `ComposedGlmModel` built via `ModelBuilder`."),
    ("ComposedGlmModel.linear_regression(x, y, *, include_intercept=True, group_idx=None, n_groups=None, "
     "coef_prior_mu=0.0, coef_prior_sigma=10.0, penalize_intercept=False, obs_sigma_prior_m=None, "
     "obs_sigma_prior_s=None, random_intercept_non_centered=False, random_slope_feature_idx=None, "
     "random_slope_non_centered=False, correlated_feature_idx=None, lkj_eta=1.0)",
     "Build a composed Gaussian linear regression model (optionally with inferred sigma_y)."),
    ("ComposedGlmModel.poisson_regression(x, y, *, include_intercept=True, offset=None, group_idx=None, "
     "n_groups=None, coef_prior_mu=0.0, coef_prior_sigma=10.0, penalize_intercept=False, "
     "random_intercept_non_centered=False, random_slope_feature_idx=None, random_slope_non_centered=False, "
     "correlated_feature_idx=None, lkj_eta=1.0)",
     "Build a composed Poisson regression model (log link) with optional offset."),
    ("ComposedGlmModel.logistic_regression(x, y, *, include_intercept=True, group_idx=None, n_groups=None, "
     "coef_prior_mu=0.0, coef_prior_sigma=10.0, penalize_intercept=False, random_intercept_non_centered=False, "
     "random_slope_feature_idx=None, random_slope_non_centered=False, correlated_feature_idx=None, lkj_eta=1.0)",
     "Build a composed logistic regression model (Bernoulli-logit)."),
    ("ComposedGlmModel.n_params($self)", "Number of parameters."),
    ("ComposedGlmModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("ComposedGlmModel.nll($self, params)", "Compute negative log-likelihood."),
    ("ComposedGlmModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("ComposedGlmModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("ComposedGlmModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("ComposedGlmModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("LmmMarginalModel(x, y, *, include_intercept=True, group_idx, n_groups=None, random_slope_feature_idx=None, "
     "use_reml=False)",
     "Python wrapper for `LmmMarginalModel` (Gaussian mixed model, marginal likelihood)."),
    ("LmmMarginalModel.is_reml($self)", "Returns `true` if REML estimation is enabled."),
    ("LmmMarginalModel.n_params($self)", "Number of parameters."),
    ("LmmMarginalModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("LmmMarginalModel.nll($self, params)", "Compute negative log-likelihood."),
    ("LmmMarginalModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("LmmMarginalModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("LmmMarginalModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("LmmMarginalModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("ExponentialSurvivalModel(times, events)",
     "Python wrapper for `ExponentialSurvivalModel` (right-censoring)."),
    ("ExponentialSurvivalModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("ExponentialSurvivalModel.nll($self, params)", "Compute negative log-likelihood."),
    ("ExponentialSurvivalModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("ExponentialSurvivalModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("ExponentialSurvivalModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("ExponentialSurvivalModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("WeibullSurvivalModel(times, events)",
     "Python wrapper for `WeibullSurvivalModel` (right-censoring)."),
    ("WeibullSurvivalModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("WeibullSurvivalModel.nll($self, params)", "Compute negative log-likelihood."),
    ("WeibullSurvivalModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("WeibullSurvivalModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("WeibullSurvivalModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("WeibullSurvivalModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("LogNormalAftModel(times, events)",
     "Python wrapper for `LogNormalAftModel` (right-censoring)."),
    ("LogNormalAftModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("LogNormalAftModel.nll($self, params)", "Compute negative log-likelihood."),
    ("LogNormalAftModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("LogNormalAftModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("LogNormalAftModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("LogNormalAftModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("CoxPhModel(times, events, x, *, ties=\"efron\")",
     "Python wrapper for `CoxPhModel` (partial likelihood; right-censoring)."),
    ("CoxPhModel.n_params($self)", "Number of parameters."),
    ("CoxPhModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("CoxPhModel.nll($self, params)", "Compute negative log-likelihood."),
    ("CoxPhModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("CoxPhModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("CoxPhModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("CoxPhModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("IntervalCensoredWeibullModel(time_lower, time_upper, censor_type)",
     "Python wrapper for `IntervalCensoredWeibullModel`."),
    ("IntervalCensoredWeibullModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("IntervalCensoredWeibullModel.nll($self, params)", "Compute negative log-likelihood."),
    ("IntervalCensoredWeibullModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("IntervalCensoredWeibullModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("IntervalCensoredWeibullModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("IntervalCensoredWeibullModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("IntervalCensoredWeibullAftModel(time_lower, time_upper, censor_type, covariates)",
     "Python wrapper for `IntervalCensoredWeibullAftModel`."),
    ("IntervalCensoredWeibullAftModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("IntervalCensoredWeibullAftModel.nll($self, params)", "Compute negative log-likelihood."),
    ("IntervalCensoredWeibullAftModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("IntervalCensoredWeibullAftModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("IntervalCensoredWeibullAftModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("IntervalCensoredWeibullAftModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("IntervalCensoredExponentialModel(time_lower, time_upper, censor_type)",
     "Python wrapper for `IntervalCensoredExponentialModel`."),
    ("IntervalCensoredExponentialModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("IntervalCensoredExponentialModel.nll($self, params)", "Compute negative log-likelihood."),
    ("IntervalCensoredExponentialModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("IntervalCensoredExponentialModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("IntervalCensoredExponentialModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("IntervalCensoredExponentialModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("IntervalCensoredLogNormalModel(time_lower, time_upper, censor_type)",
     "Python wrapper for `IntervalCensoredLogNormalModel`."),
    ("IntervalCensoredLogNormalModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("IntervalCensoredLogNormalModel.nll($self, params)", "Compute negative log-likelihood."),
    ("IntervalCensoredLogNormalModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("IntervalCensoredLogNormalModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("IntervalCensoredLogNormalModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("IntervalCensoredLogNormalModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("OneCompartmentOralPkModel(times, y, *, dose, bioavailability=1.0, sigma=0.05, lloq=None, "
     'lloq_policy="censored")',
     "Python wrapper for `OneCompartmentOralPkModel` (oral, first-order absorption)."),
    ("OneCompartmentOralPkModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("OneCompartmentOralPkModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("OneCompartmentOralPkModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("OneCompartmentOralPkModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("OneCompartmentOralPkModel.nll($self, params)", "Compute negative log-likelihood."),
    ("OneCompartmentOralPkModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("OneCompartmentOralPkModel.predict($self, params)", FREE),
    ("OneCompartmentOralPkNlmeModel(times, y, subject_idx, n_subjects, *, dose, bioavailability=1.0, "
     'sigma=0.05, lloq=None, lloq_policy="censored")',
     "Python wrapper for `OneCompartmentOralPkNlmeModel` (population + random effects)."),
    ("OneCompartmentOralPkNlmeModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("OneCompartmentOralPkNlmeModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("OneCompartmentOralPkNlmeModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("OneCompartmentOralPkNlmeModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("OneCompartmentOralPkNlmeModel.nll($self, params)", "Compute negative log-likelihood."),
    ("OneCompartmentOralPkNlmeModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ('TwoCompartmentIvPkModel(times, y, *, dose, error_model="additive", sigma=0.05, sigma_add=None, '
     'lloq=None, lloq_policy="censored")',
     "Python wrapper for `TwoCompartmentIvPkModel` (IV bolus, 4 params: CL, V1, V2, Q)."),
    ("TwoCompartmentIvPkModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("TwoCompartmentIvPkModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("TwoCompartmentIvPkModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("TwoCompartmentIvPkModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("TwoCompartmentIvPkModel.nll($self, params)", "Compute negative log-likelihood."),
    ("TwoCompartmentIvPkModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("TwoCompartmentIvPkModel.predict($self, params)", FREE),
    ('TwoCompartmentOralPkModel(times, y, *, dose, bioavailability=1.0, error_model="additive", '
     'sigma=0.05, sigma_add=None, lloq=None, lloq_policy="censored")',
     "Python wrapper for `TwoCompartmentOralPkModel` (oral, 5 params: CL, V1, V2, Q, Ka)."),
    ("TwoCompartmentOralPkModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("TwoCompartmentOralPkModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("TwoCompartmentOralPkModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("TwoCompartmentOralPkModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("TwoCompartmentOralPkModel.nll($self, params)", "Compute negative log-likelihood."),
    ("TwoCompartmentOralPkModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("TwoCompartmentOralPkModel.predict($self, params)", FREE),
    ('ThreeCompartmentIvPkModel(times, y, *, dose, error_model="additive", sigma=0.05, '
     'sigma_add=None, lloq=None, lloq_policy="censored")',
     "Python wrapper for `ThreeCompartmentIvPkModel` (IV bolus, 6 params: CL, V1, Q2, V2, Q3, V3)."),
    ("ThreeCompartmentIvPkModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("ThreeCompartmentIvPkModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("ThreeCompartmentIvPkModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("ThreeCompartmentIvPkModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("ThreeCompartmentIvPkModel.nll($self, params)", "Compute negative log-likelihood."),
    ("ThreeCompartmentIvPkModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("ThreeCompartmentIvPkModel.predict($self, params)", FREE),
    ('ThreeCompartmentOralPkModel(times, y, *, dose, bioavailability=1.0, error_model="additive", '
     'sigma=0.05, sigma_add=None, lloq=None, lloq_policy="censored")',
     "Python wrapper for `ThreeCompartmentOralPkModel` (oral, 7 params: CL, V1, Q2, V2, Q3, V3, Ka)."),
    ("ThreeCompartmentOralPkModel.dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming."),
    ("ThreeCompartmentOralPkModel.parameter_names($self)", "Get parameter names in Talvoris order."),
    ("ThreeCompartmentOralPkModel.suggested_init($self)", "Get suggested initial values in Talvoris order."),
    ("ThreeCompartmentOralPkModel.suggested_bounds($self)", "Get suggested bounds in Talvoris order."),
    ("ThreeCompartmentOralPkModel.nll($self, params)", "Compute negative log-likelihood."),
    ("ThreeCompartmentOralPkModel.grad_nll($self, params)", "Gradient of negative log-likelihood."),
    ("ThreeCompartmentOralPkModel.predict($self, params)", FREE),
    ("MaximumLikelihoodEstimator(*, max_iter=1000, tol=1e-6, m=0, smooth_bounds=False)",
     "Python wrapper for MaximumLikelihoodEstimator"),
    ("MaximumLikelihoodEstimator.fit($self, model, *, data=None, init_pars=None)", (
      "Fit any supported model (generic `LogDensityModel`) using MLE.\n"
      "\n"
      "`data=` is only supported for `HistFactoryModel` (overrides main-bin observations).\n"
      "`init_pars=` overrides the model's default initial parameters (warm-start).")),
    ("MaximumLikelihoodEstimator.fit_minimum($self, model, *, data=None, init_pars=None, bounds=None)", (
      "Minimize NLL and return the fast-path optimizer result (no covariance/Hessian).\n"
      "\n"
      "This is the recommended entrypoint for profile likelihood scans and conditional fits.\n"
      "\n"
      "`data=` is only supported for `HistFactoryModel` (overrides main-bin observations).\n"
      "`init_pars=` overrides the model's default initial parameters (warm-start).\n"
      "`bounds=` (HistFactoryModel only) overrides parameter bounds; clamp a parameter to\n"
      "`(value, value)` to fix it.")),
    ("MaximumLikelihoodEstimator.fit_batch($self, models_or_model, datasets=None)", (
      "Fit multiple models in parallel (oneTBB parallel_for over the worker pool).\n"
      "\n"
      "Two call forms:\n"
      "- `fit_batch(models)` — list of models, each with its own observations\n"
      "- `fit_batch(model, datasets)` — HistFactoryModel + list of observation vectors\n"
      "\n"
      "Notes:\n"
      "- Lists must be homogeneous (all items of the same supported model type).\n"
      "- `datasets=` is only supported for HistFactoryModel.")),
    ("MaximumLikelihoodEstimator.fit_toys($self, model, params, *, n_toys=1000, seed=42)",
     "Generate Poisson toy pseudo-experiments and fit each in parallel." + TOYS),
    ("MaximumLikelihoodEstimator.ranking($self, model)", (
      "Compute nuisance-parameter ranking (impact on POI).\n"
      "\n"
      "Returns a list of dicts with keys: name, delta_mu_up, delta_mu_down, pull, constraint.")),
    ("MaximumLikelihoodEstimator.q0_like_loss_and_grad_nominal($self, model, *, channel, sample, nominal)", (
      "Discovery-style `q0` and gradient w.r.t. one sample's nominal yields (main bins).\n"
      "\n"
      "This mutates the provided `HistFactoryModel` in place by overriding the specified\n"
      "sample's nominal yields before computing the profiled test statistic.\n"
      "\n"
      "Notes:\n"
      "- The overridden sample must have only multiplicative modifiers (NormFactor/NormSys/Lumi).\n"
      "- This is intended for ML/training-loop use; prefer reusing a single model instance.")),
    ("MaximumLikelihoodEstimator.qmu_like_loss_and_grad_nominal($self, model, *, mu_test, channel, sample, nominal)", (
      "Upper-limit-style `q_mu` and gradient w.r.t. one sample's nominal yields (main bins).\n"
      "\n"
      "This mutates the provided `HistFactoryModel` in place by overriding the specified\n"
      "sample's nominal yields before computing the profiled test statistic.")),
    ("FitResult", "Python wrapper for FitResult"),
    ("FitResult.parameters", FREE),
    ("FitResult.uncertainties", FREE),
    ("FitResult.nll", FREE),
    ("FitResult.converged", FREE),
    ("FitResult.n_iter", FREE),
    ("FitResult.n_fev", FREE),
    ("FitResult.n_gev", FREE),
    ("FitResult.termination_reason", FREE),
    ("FitResult.final_grad_norm", FREE),
    ("FitResult.initial_nll", FREE),
    ("FitResult.n_active_bounds", FREE),
    ("FitResult.edm", FREE),
    ("FitResult.warnings", FREE),
    ("FitResult.bestfit", "Alias: `bestfit` (pyhf-style)."),
    ("FitResult.twice_nll", "Alias: `twice_nll = 2 * nll` (pyhf-style)."),
    ("FitResult.success", "Alias: `success` (pyhf-style)."),
    ("FitResult.n_evaluations", FREE),
    ("FitMinimumResult", "Python wrapper for OptimizationResult (fast-path: no covariance/Hessian)."),
    ("FitMinimumResult.parameters", FREE),
    ("FitMinimumResult.nll", "Objective value at the minimum (NLL for likelihood models)."),
    ("FitMinimumResult.converged", FREE),
    ("FitMinimumResult.n_iter", FREE),
    ("FitMinimumResult.n_fev", FREE),
    ("FitMinimumResult.n_gev", FREE),
    ("FitMinimumResult.message", "Termination message from the optimizer."),
    ("FitMinimumResult.initial_nll", "Objective value at the initial point (before optimisation)."),
    ("FitMinimumResult.final_gradient", "Final gradient vector (None for gradient-free paths)."),
    ("FitMinimumResult.edm", "Estimated Distance to Minimum (EDM = g^T H^{-1} g). NaN if unavailable."),
    ("FitMinimumResult.bestfit", "Alias: `bestfit` (pyhf-style)."),
    ("FitMinimumResult.twice_nll", "Alias: `twice_nll = 2 * nll` (pyhf-style)."),
    ("FitMinimumResult.success", "Alias: `success` (pyhf-style)."),
    ('fault_tree_mc(spec, n_scenarios, *, seed=42, device="cpu", chunk_size=0)', (
      "Run Monte Carlo fault-tree simulation.\n"
      "\n"
      "Scenarios run in chunks on the worker pool; the result does not depend on the number\n"
      "of threads or on `chunk_size` (0 selects 10,000,000 scenarios per chunk).\n"
      "\n"
      "Scenario i draws from a hash of (seed, i), so different seeds give independent runs.")),
    ("fault_tree_mc_ce_is(spec, *, n_per_level=10000, elite_fraction=0.01, max_levels=20, q_max=0.99, seed=42)", (
      "Cross-Entropy Importance Sampling for fault-tree MC (all failure modes).\n"
      "\n"
      "Adapts one proposal per component over levels of `n_per_level` scenarios, then\n"
      "estimates the top-event probability from a final weighted batch.\n"
      "\n"
      "Scenario j of level l draws from the seed (l * 1000000000 + seed) * 2654435761 + j, so runs meant to be "
      "independent need seeds that do not differ by a multiple of 1000000000.")),
    ("profile_ci_py(model, fit_result, *, param_idx=None, chi2_level=3.841, tol=1e-4)",
     "Profile likelihood CI for any posterior model."),
    ("beta_binomial_design_analyze_json(spec_json, observed_json)", FREE),
    ("beta_binomial_design_operating_characteristics_json(spec_json)", FREE),
    ("beta_binomial_design_posterior_predictive_json(spec_json, observed_json)", FREE),
    ("beta_binomial_design_prior_sensitivity_json(spec_json, observed_json, campaign_json)", FREE),
    ("beta_binomial_design_report_json(spec_json, observed_json, campaign_json)", FREE),
    ("beta_binomial_design_report_markdown(report_json)", FREE),
    ("normal_normal_design_analyze_json(spec_json, observed_json)", FREE),
    ("normal_normal_design_operating_characteristics_json(spec_json)", FREE),
    ("normal_normal_design_posterior_predictive_json(spec_json, observed_json)", FREE),
    ("normal_normal_design_prior_sensitivity_json(spec_json, observed_json, campaign_json)", FREE),
    ("normal_normal_design_report_json(spec_json, observed_json, campaign_json)", FREE),
    ("normal_normal_design_report_markdown(report_json)", FREE),
    ('average_be(test_values, ref_values, *, alpha=0.05, limits=(0.8, 1.25), design="2x2")', (
      "Average bioequivalence (TOST) analysis from paired log-scale observations.\n\n"
      "Constructs a 2x2 crossover BeData from paired test/reference observations\n"
      "and runs the Two One-Sided Tests (TOST) procedure.")),
    ('be_power(n_total, *, cv=0.3, gmr=0.95, alpha=0.05, design="2x2")',
     "Compute power of a bioequivalence study for a given total sample size."),
    ('be_sample_size(*, cv=0.3, gmr=0.95, target_power=0.8, alpha=0.05, design="2x2")',
     "Compute minimum sample size to achieve target power for a bioequivalence study."),
    ('simulate_trial(*, n_subjects, dose, obs_times, pk_model="1cpt_oral", theta, omega, sigma, '
     'error_model="proportional", bioavailability=1.0, seed=42)',
     "Simulate a single clinical trial with population PK parameters.\n\nThe population is drawn from seed and the "
     "residual errors from seed + 1515870810, so runs meant to be independent need seeds that do not differ by "
     "1515870810."),
    ("map_estimate(model, priors, *, max_iter=1000, tol=1e-8, compute_se=True, init=None)", FREE),
    ("ads_cuped_adjust(control_outcomes, control_covariates, variant_outcomes, variant_covariates, *, "
     "covariate_name=None, covariate_timing=None, covariate_source_dataset=None, pre_treatment_only=True)", FREE),
    ("ads_cure_adjust(control_outcomes, control_covariates, variant_outcomes, variant_covariates, *, "
     "covariate_names=None, covariate_timings=None, covariate_source_datasets=None, pre_treatment_only=True)", FREE),
    ('render_viz(artifact_json, kind, format="svg", config_yaml=None, dpi=None)', (
      "Render a plot artifact with the native visualization renderer.\n"
      "\n"
      "Returns bytes in the requested format (svg/pdf/png).")),
]


def registered_surface():
    """(kind, object, first line, docstring) of everything the module registers, in order."""
    rows = []
    for name, obj in vars(c).items():
        if name.startswith("__") or name in ALIASES:
            continue
        if not isinstance(obj, type):
            rows.append(("function", obj, name + str(obj.__text_signature__), obj.__doc__))
            continue
        rows.append(("class", obj, name + (obj.__text_signature__ or ""), obj.__doc__))
        for member, attr in vars(obj).items():
            if member.startswith("_"):
                continue
            if isinstance(attr, property):
                rows.append(("property", attr, f"{name}.{member}", attr.__doc__ or None))
            else:
                fn = getattr(obj, member)
                kind = "static method" if isinstance(attr, staticmethod) else "method"
                rows.append((kind, fn, f"{name}.{member}{fn.__text_signature__}", fn.__doc__))
    return rows


def test_registered_names_and_signatures_in_order():
    assert [line for _, _, line, _ in registered_surface()] == [line for line, _ in SURFACE]


def test_docstrings():
    # Every name says what it does. Where the documented text is fixed, the docstring is that
    # text, possibly followed by further paragraphs (its arguments, parameters, conventions).
    expected = dict(SURFACE)
    for _, _, line, doc in registered_surface():
        if expected[line] is FREE:
            assert doc, line
        elif expected[line] is None or doc == expected[line]:
            assert doc == expected[line], line
        else:
            assert doc.startswith(expected[line]), line
            assert doc[len(expected[line]):].lstrip(".").startswith("\n\n"), line


def test_signature_layout():
    # The docstring starts with the signature on one line, then "--" and one empty line: the
    # interpreter finds the signature only in that layout, and strips exactly that much.
    for kind, obj, line, doc in registered_surface():
        if kind == "property":
            continue
        sig = obj.__text_signature__
        if kind == "class" and sig is None:
            with pytest.raises(TypeError):  # no constructor
                obj()
            continue
        assert sig is not None and "\n" not in sig, line
        assert doc is None or not doc.startswith("\n"), line
        inspect.signature(obj)
        # Instance methods take $self, nothing else does.
        assert sig.startswith("($self") == (kind == "method"), line


def test_shown_defaults_are_real_values():
    # A signature shows each default as a value the caller can pass back; "..." is none.
    for kind, obj, line, _ in registered_surface():
        if kind == "property" or obj.__text_signature__ is None:
            continue
        for p in inspect.signature(obj).parameters.values():
            assert p.default is not Ellipsis, (line, p.name)


def test_shown_defaults_can_be_passed_back(two_bin_json):
    assert c.lsoda([[-1.0]], [1.0], 0.0, 1.0, h_max=None) == c.lsoda([[-1.0]], [1.0], 0.0, 1.0)
    be = ([1.0, 1.1, 0.9, 1.05], [1.0, 1.0, 1.0, 1.1])
    assert c.average_be(*be, limits=(0.8, 1.25)) == c.average_be(*be)
    pruned = c.workspace_prune(two_bin_json, channels=(), samples=(), modifiers=(), measurements=())
    assert pruned == c.workspace_prune(two_bin_json)


def test_every_public_name_says_what_it_does():
    for _, _, line, doc in registered_surface():
        if not line.startswith("_"):
            assert doc and doc.strip(), line
