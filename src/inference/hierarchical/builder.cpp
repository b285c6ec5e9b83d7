/*
 * Checks the inputs of a hierarchical generalized linear model, gathers them in ModelParts and
 * turns them into a ComposedGlmModel. A factory stores the design matrix and the responses, the
 * with_ steps then change one part at a time, and build fixes the dimension and validates the
 * whole composition. The steps that add a random-effect block check it first and call layout
 * afterwards, because the stored positions depend on which blocks are present. Names, bounds and
 * starting values are written through those same positions, so layout and dim must agree on the
 * size of each block.
 */
#include "inference/hierarchical/builder.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/checks.hpp"
#include "inference/hierarchical/groups.hpp"

namespace tl_inference::builder {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

Status check_y_len(std::size_t y_len, std::size_t n) {
  if (y_len != n) return tl_core::validation_error("y length must match n: expected " + num(n) + ", got " + num(y_len));
  return {};
}

// The length is compared before the values are scanned, so a wrong-sized offset reports the size
// mismatch even if it also holds a non-finite number.
Status check_offset(const std::vector<double>& offset, std::size_t n) {
  if (offset.size() != n) {
    return tl_core::validation_error("offset length must match n: expected " + num(n) + ", got " + num(offset.size()));
  }
  TL_TRY_VOID(tl_core::check_finite({}, "offset", offset));
  return {};
}

// Steps 1-3 shared by the three group validators: count, its limit, length and range.
Status check_groups(const std::shared_ptr<const std::vector<std::uint64_t>>& group_idx, std::uint64_t n_groups,
                    std::size_t n) {
  if (n_groups == 0) return tl_core::validation_error("n_groups must be > 0");
  TL_TRY_VOID(groups::check_group_limit(n_groups, n));
  // An unset pointer counts as length 0. Since design_from_rows refuses an empty matrix, n is
  // above 0 and the length test below returns before the loop could dereference null.
  const std::size_t len = group_idx ? group_idx->size() : 0;
  if (len != n) {
    return tl_core::validation_error("group_idx length must match n: expected " + num(n) + ", got " + num(len));
  }
  // Evaluation adds these indices to first_effect_pos without checking them again, so this loop is
  // what keeps those reads inside the block. With n_groups = 3 the values 0, 1 and 2 pass and 3
  // fails. A group that no row refers to is not an error here.
  for (std::uint64_t g : *group_idx) {
    if (g >= n_groups) return tl_core::validation_error("group_idx must be in [0, n_groups)");
  }
  return {};
}

// Moves the builder into the Result, so a step hands its collected parts on instead of copying
// them.
Result<ModelBuilder> ok(ModelBuilder&& b) { return std::move(b); }

}  // namespace

Result<DenseX> design_from_rows(tl_core::RowMajorView rows) {
  // Refusing zero rows also supports later checks: an unset response vector counts as length 0,
  // which can then never equal n.
  if (rows.rows() == 0) return tl_core::validation_error("X must be non-empty (n>0)");
  if (rows.cols() == 0) return tl_core::validation_error("X must have at least 1 feature column");
  return DenseX::from_nonempty_rows(rows);
}

Status NormalPrior::validate() const {
  if (!std::isfinite(mu)) return tl_core::validation_error("prior mu must be finite");
  TL_TRY_VOID(tl_core::check_positive_finite({}, "prior sigma", sigma));
  return {};
}

// Gives the length of the vector that belongs to the current kind, and 0 if that vector is unset.
// ModelParts::validate relies on this to reject a missing response before it dereferences the
// pointer.
std::size_t Likelihood::y_len() const noexcept {
  switch (kind) {
    case LikelihoodKind::Gaussian:
    case LikelihoodKind::GaussianObsSigma:
      return y_real ? y_real->size() : 0;
    case LikelihoodKind::BernoulliLogit:
      return y_binary ? y_binary->size() : 0;
    case LikelihoodKind::PoissonLog:
      return y_count ? y_count->size() : 0;
  }
  // Reached only if kind holds a value outside the enumerators.
  return 0;
}

// Group checks come first, then the prior on the group mean, then the log-normal prior on the
// scale. The scale prior's width must be positive because the density divides by its square.
Status RandomIntercept::validate(std::size_t n) const {
  TL_TRY_VOID(check_groups(group_idx, n_groups, n));
  TL_TRY_VOID(mean_prior.validate());
  if (!std::isfinite(logsigma_prior_m)) return tl_core::validation_error("logsigma_prior_m must be finite");
  TL_TRY_VOID(tl_core::check_positive_finite({}, "logsigma_prior_s", logsigma_prior_s));
  return {};
}

Status RandomSlope::validate(std::size_t n, std::size_t p) const {
  // Evaluation reads row[feature_idx] directly, so the index must lie below the column count. With
  // p = 2, only 0 and 1 are accepted.
  if (feature_idx >= p) {
    return tl_core::validation_error("random slope feature_idx must be in [0, p), got " + num(feature_idx) +
                                     " (p=" + num(p) + ")");
  }
  // The qualified call runs the checks of the common part; this class's own two-argument validate
  // hides the inherited name.
  return RandomIntercept::validate(n);
}

Status CorrelatedInterceptSlope::validate(std::size_t n, std::size_t p) const {
  if (feature_idx >= p) {
    return tl_core::validation_error("correlated slope feature_idx must be in [0, p), got " + num(feature_idx) +
                                     " (p=" + num(p) + ")");
  }
  TL_TRY_VOID(check_groups(group_idx, n_groups, n));
  // The shape must be positive, but values below 1 are allowed. At exactly 1 the correlation term
  // of the density vanishes, because it is multiplied by lkj_eta - 1.
  TL_TRY_VOID(tl_core::check_positive_finite({}, "lkj_eta", lkj_eta));
  TL_TRY_VOID(mu_alpha_prior.validate());
  TL_TRY_VOID(mu_u_prior.validate());
  if (!std::isfinite(logsigma_tau_alpha_m)) return tl_core::validation_error("logsigma_tau_alpha_m must be finite");
  TL_TRY_VOID(tl_core::check_positive_finite({}, "logsigma_tau_alpha_s", logsigma_tau_alpha_s));
  if (!std::isfinite(logsigma_tau_u_m)) return tl_core::validation_error("logsigma_tau_u_m must be finite");
  TL_TRY_VOID(tl_core::check_positive_finite({}, "logsigma_tau_u_s", logsigma_tau_u_s));
  return {};
}

// Positions follow the coefficients and the optional sigma_y. With p = 2, an intercept and an
// inferred scale, base is 2 + 1 + 1 = 4; a random intercept with 3 groups then takes mean 4, scale
// 5 and effects 6 to 8, and a random slope starts at 9. sigma_y_pos is not touched here: it
// depends only on p and the intercept flag, which the factories fix.
void ModelParts::layout() {
  std::size_t base = x.p + (include_intercept ? 1 : 0);
  if (likelihood.kind == LikelihoodKind::GaussianObsSigma) ++base;
  if (correlated) {
    CorrelatedInterceptSlope& c = *correlated;
    c.mu_alpha_pos = base;
    c.mu_u_pos = base + 1;
    c.tau_alpha_pos = base + 2;
    c.tau_u_pos = base + 3;
    c.rho_pos = base + 4;
    c.first_effect_pos = base + 5;
    // The correlated block takes the whole tail of the vector, so the separate blocks get no
    // positions; validate rejects a composition that has both kinds.
    return;
  }
  std::size_t pos = base;
  // Taking the base type by reference lets one lambda write into both block types. It advances pos
  // by the two hyperparameters plus one slot per group, the same amount dim counts for the block.
  auto place = [&pos](RandomIntercept& b) {
    b.mean_pos = pos;
    b.scale_pos = pos + 1;
    b.first_effect_pos = pos + 2;
    pos += static_cast<std::size_t>(b.n_groups) + 2;
  };
  if (random_intercept) place(*random_intercept);
  if (random_slope) place(*random_slope);
}

// Must count what layout places. A correlated block with 3 groups adds 2 * 3 + 5 = 11: five shared
// parameters and a pair of effects per group.
std::size_t ModelParts::dim() const noexcept {
  std::size_t d = x.p + (include_intercept ? 1 : 0);
  if (likelihood.kind == LikelihoodKind::GaussianObsSigma) ++d;
  if (random_intercept) d += static_cast<std::size_t>(random_intercept->n_groups) + 2;
  if (random_slope) d += static_cast<std::size_t>(random_slope->n_groups) + 2;
  if (correlated) d += 2 * static_cast<std::size_t>(correlated->n_groups) + 5;
  return d;
}

// Rechecks the full composition rather than trusting the individual steps, which leave some checks
// to this point, such as the finiteness of a Gaussian response. Evaluation calls it too, so its
// scans over the rows are repeated with each density or gradient call.
Status ModelParts::validate() const {
  TL_TRY_VOID(coef_prior.validate());
  const std::size_t n = x.n;
  switch (likelihood.kind) {
    case LikelihoodKind::Gaussian:
    case LikelihoodKind::GaussianObsSigma:
      // This length check must precede the dereference on the next line, since an unset y_real
      // reports length 0 and fails here.
      TL_TRY_VOID(check_y_len(likelihood.y_len(), n));
      TL_TRY_VOID(tl_core::check_finite({}, "y", *likelihood.y_real));
      if (likelihood.kind == LikelihoodKind::GaussianObsSigma) {
        if (!std::isfinite(likelihood.logsigma_y_prior_m)) {
          return tl_core::validation_error("logsigma_y_prior_m must be finite");
        }
        TL_TRY_VOID(tl_core::check_positive_finite({}, "logsigma_y_prior_s", likelihood.logsigma_y_prior_s));
      }
      break;
    case LikelihoodKind::BernoulliLogit:
      TL_TRY_VOID(check_y_len(likelihood.y_len(), n));
      for (std::uint8_t v : *likelihood.y_binary) {
        if (v > 1) return tl_core::validation_error("y must contain only 0/1");
      }
      break;
    case LikelihoodKind::PoissonLog:
      // The counts are unsigned integers, so they need no sign or finiteness scan; only their
      // number and the offset are checked.
      TL_TRY_VOID(check_y_len(likelihood.y_len(), n));
      if (likelihood.offset) TL_TRY_VOID(check_offset(*likelihood.offset, n));
      break;
  }
  if (random_intercept) TL_TRY_VOID(random_intercept->validate(n));
  if (random_slope) TL_TRY_VOID(random_slope->validate(n, x.p));
  if (correlated) {
    // The two forms exclude each other because layout would start both at the same base position.
    if (random_intercept || random_slope) {
      return tl_core::validation_error(
          "correlated random effects cannot be combined with random_intercept/random_slope");
    }
    TL_TRY_VOID(correlated->validate(n, x.p));
  }
  return {};
}

// ---- builder -----------------------------------------------------------------------------

Result<ModelBuilder> ModelBuilder::linear_regression(tl_core::RowMajorView x, std::vector<double> y,
                                                     bool include_intercept) {
  ModelBuilder b;
  // The matrix is stored first because the row count that y is compared with comes from it.
  b.parts_.x = TL_TRY(design_from_rows(x));
  TL_TRY_VOID(check_y_len(y.size(), b.parts_.x.n));
  b.parts_.likelihood.kind = LikelihoodKind::Gaussian;
  // The responses are held as shared constant data, so copies of the parts refer to the same
  // vector.
  b.parts_.likelihood.y_real = std::make_shared<const std::vector<double>>(std::move(y));
  b.parts_.include_intercept = include_intercept;
  b.parts_.layout();
  return ok(std::move(b));
}

Result<ModelBuilder> ModelBuilder::poisson_regression(tl_core::RowMajorView x, std::vector<std::uint64_t> y,
                                                      bool include_intercept,
                                                      std::optional<std::vector<double>> offset) {
  ModelBuilder b;
  b.parts_.x = TL_TRY(design_from_rows(x));
  const std::size_t n = b.parts_.x.n;
  TL_TRY_VOID(check_y_len(y.size(), n));
  // The offset is checked while still owned by the argument and is moved into the likelihood only
  // after that. An absent offset leaves the pointer null, which evaluation treats as no offset.
  if (offset) TL_TRY_VOID(check_offset(*offset, n));
  b.parts_.likelihood.kind = LikelihoodKind::PoissonLog;
  b.parts_.likelihood.y_count = std::make_shared<const std::vector<std::uint64_t>>(std::move(y));
  if (offset) b.parts_.likelihood.offset = std::make_shared<const std::vector<double>>(std::move(*offset));
  b.parts_.include_intercept = include_intercept;
  b.parts_.layout();
  return ok(std::move(b));
}

Result<ModelBuilder> ModelBuilder::logistic_regression(tl_core::RowMajorView x, std::vector<std::uint8_t> y,
                                                       bool include_intercept) {
  ModelBuilder b;
  b.parts_.x = TL_TRY(design_from_rows(x));
  TL_TRY_VOID(check_y_len(y.size(), b.parts_.x.n));
  // Reports a bad label at once; validate applies the same rule to the stored vector later.
  for (std::uint8_t v : y) {
    if (v > 1) return tl_core::validation_error("y must contain only 0/1");
  }
  b.parts_.likelihood.kind = LikelihoodKind::BernoulliLogit;
  b.parts_.likelihood.y_binary = std::make_shared<const std::vector<std::uint8_t>>(std::move(y));
  b.parts_.include_intercept = include_intercept;
  b.parts_.layout();
  return ok(std::move(b));
}

Result<ModelBuilder> ModelBuilder::with_coef_prior(double mu, double sigma) && {
  // The prior is validated as a local value, so a rejected one never reaches parts_.
  const NormalPrior prior{mu, sigma};
  TL_TRY_VOID(prior.validate());
  parts_.coef_prior = prior;
  return ok(std::move(*this));
}

Result<ModelBuilder> ModelBuilder::with_penalize_intercept(bool flag) && {
  // The flag has an effect only when the model has an intercept: the coefficient prior is then
  // applied to it as well. No position changes, so layout is not needed.
  parts_.penalize_intercept = flag;
  return ok(std::move(*this));
}

Result<ModelBuilder> ModelBuilder::with_gaussian_obs_sigma_prior_lognormal(double m, double s) && {
  Likelihood& lik = parts_.likelihood;
  // Tested before the general kind check so that a second call gets its own message instead of
  // being told the likelihood is not Gaussian.
  if (lik.kind == LikelihoodKind::GaussianObsSigma) {
    return tl_core::validation_error("Gaussian observation sigma already enabled");
  }
  if (lik.kind != LikelihoodKind::Gaussian) {
    return tl_core::validation_error("with_gaussian_obs_sigma_prior_lognormal is only valid for Gaussian likelihood");
  }
  lik.kind = LikelihoodKind::GaussianObsSigma;
  // Both prior values are stored unchecked here and are tested by validate when build runs.
  lik.logsigma_y_prior_m = m;
  lik.logsigma_y_prior_s = s;
  // The scale sits directly after the coefficients: with an intercept and p = 2 its position is 3.
  // The layout call below then moves any block already present up by one, so this step may come
  // before or after the random effects.
  lik.sigma_y_pos = parts_.x.p + (parts_.include_intercept ? 1 : 0);
  parts_.layout();
  return ok(std::move(*this));
}

Result<ModelBuilder> ModelBuilder::with_random_intercept(std::vector<std::uint64_t> group_idx,
                                                         std::uint64_t n_groups) && {
  RandomIntercept ri;
  ri.group_idx = std::make_shared<const std::vector<std::uint64_t>>(std::move(group_idx));
  ri.n_groups = n_groups;
  // Validation must come before layout, which uses n_groups to compute positions.
  TL_TRY_VOID(ri.validate(parts_.x.n));
  // A second call replaces the earlier block, including its non_centered flag, which returns to
  // false. A correlated block already present is not looked at here; build rejects the
  // combination.
  parts_.random_intercept = std::move(ri);
  parts_.layout();
  return ok(std::move(*this));
}

Result<ModelBuilder> ModelBuilder::with_random_intercept_non_centered(bool flag) && {
  if (!parts_.random_intercept) {
    return tl_core::validation_error("random intercept not enabled; call with_random_intercept first");
  }
  // Switches how the effects are interpreted, not how many there are, so the block keeps its size
  // and positions.
  parts_.random_intercept->non_centered = flag;
  TL_TRY_VOID(parts_.random_intercept->validate(parts_.x.n));
  parts_.layout();
  return ok(std::move(*this));
}

Result<ModelBuilder> ModelBuilder::with_random_slope(std::uint64_t feature_idx, std::vector<std::uint64_t> group_idx,
                                                     std::uint64_t n_groups) && {
  RandomSlope rs;
  rs.feature_idx = feature_idx;
  rs.group_idx = std::make_shared<const std::vector<std::uint64_t>>(std::move(group_idx));
  rs.n_groups = n_groups;
  TL_TRY_VOID(rs.validate(parts_.x.n, parts_.x.p));
  // As with the random intercept, a repeated call replaces the block and its settings.
  parts_.random_slope = std::move(rs);
  parts_.layout();
  return ok(std::move(*this));
}

Result<ModelBuilder> ModelBuilder::with_random_slope_non_centered(bool flag) && {
  if (!parts_.random_slope) return tl_core::validation_error("random slope not enabled; call with_random_slope first");
  parts_.random_slope->non_centered = flag;
  TL_TRY_VOID(parts_.random_slope->validate(parts_.x.n, parts_.x.p));
  parts_.layout();
  return ok(std::move(*this));
}

Result<ModelBuilder> ModelBuilder::with_correlated_random_intercept_slope(std::uint64_t feature_idx,
                                                                          std::vector<std::uint64_t> group_idx,
                                                                          std::uint64_t n_groups) && {
  if (parts_.random_intercept || parts_.random_slope) {
    return tl_core::validation_error("correlated random effects cannot be combined with random_intercept/random_slope");
  }
  // Unlike the separate blocks, a correlated block cannot be replaced by calling the step again.
  if (parts_.correlated) return tl_core::validation_error("correlated random effects already enabled");
  CorrelatedInterceptSlope c;
  c.feature_idx = feature_idx;
  c.group_idx = std::make_shared<const std::vector<std::uint64_t>>(std::move(group_idx));
  c.n_groups = n_groups;
  TL_TRY_VOID(c.validate(parts_.x.n, parts_.x.p));
  parts_.correlated = std::move(c);
  parts_.layout();
  return ok(std::move(*this));
}

Result<ModelBuilder> ModelBuilder::with_correlated_lkj_eta(double eta) && {
  if (!parts_.correlated) {
    return tl_core::validation_error(
        "correlated random effects not enabled; call with_correlated_random_intercept_slope first");
  }
  // Only the shape of the correlation prior changes, so the positions stay valid without a new
  // layout.
  parts_.correlated->lkj_eta = eta;
  TL_TRY_VOID(parts_.correlated->validate(parts_.x.n, parts_.x.p));
  return ok(std::move(*this));
}

Result<ComposedGlmModel> ModelBuilder::build() && {
  TL_TRY_VOID(parts_.coef_prior.validate());
  // The constructor takes dim_ from the parts once, here, so they must be complete by now.
  // Validation follows on the finished model, and a failing one is never returned.
  ComposedGlmModel model(std::move(parts_));
  TL_TRY_VOID(model.validate());
  return model;
}

// ---- descriptive operations ----------------------------------------------------------------

std::vector<std::string> ComposedGlmModel::parameter_names() const {
  const ModelParts& m = parts_;
  std::vector<std::string> names(dim_);
  std::size_t j = 0;
  if (m.include_intercept) names[j++] = "intercept";
  // Numbers are 1-based in names and 0-based in the data, so column 0 becomes "beta1". With an
  // intercept j is 1 and shifts the coefficients by one slot.
  for (std::size_t c = 0; c < m.x.p; ++c) names[j + c] = "beta" + num(c + 1);
  if (m.likelihood.kind == LikelihoodKind::GaussianObsSigma) names[m.likelihood.sigma_y_pos] = "sigma_y";
  if (m.random_intercept) {
    const RandomIntercept& b = *m.random_intercept;
    names[b.mean_pos] = "mu_alpha";
    names[b.scale_pos] = "sigma_alpha";
    // The prefix tells a reader of the results whether the values are the effects themselves or
    // standardised ones that still need the mean and scale applied.
    const char* stem = b.non_centered ? "z_alpha" : "alpha";
    for (std::uint64_t g = 0; g < b.n_groups; ++g) names[b.first_effect_pos + g] = stem + num(g + 1);
  }
  if (m.random_slope) {
    const RandomSlope& b = *m.random_slope;
    const std::string c = num(b.feature_idx + 1);
    names[b.mean_pos] = "mu_u_beta" + c;
    names[b.scale_pos] = "sigma_u_beta" + c;
    // For feature_idx = 1 the first group is named "u_beta2_1", or "z_u_beta2_1" when non-centred.
    const std::string stem = (b.non_centered ? "z_u_beta" : "u_beta") + c + "_";
    for (std::uint64_t g = 0; g < b.n_groups; ++g) names[b.first_effect_pos + g] = stem + num(g + 1);
  }
  if (m.correlated) {
    const CorrelatedInterceptSlope& b = *m.correlated;
    const std::string c = num(b.feature_idx + 1);
    names[b.mu_alpha_pos] = "mu_alpha";
    names[b.mu_u_pos] = "mu_u_beta" + c;
    names[b.tau_alpha_pos] = "tau_alpha";
    names[b.tau_u_pos] = "tau_u_beta" + c;
    names[b.rho_pos] = "rho_alpha_u_beta" + c;
    for (std::uint64_t g = 0; g < b.n_groups; ++g) {
      // The effects of a group are neighbours: group g uses offsets 2g and 2g + 1, the same
      // pairing that evaluation reads.
      names[b.first_effect_pos + 2 * g] = "z_alpha_g" + num(g + 1);
      names[b.first_effect_pos + 2 * g + 1] = "z_u_beta" + c + "_g" + num(g + 1);
    }
  }
  return names;
}

tl_core::Bounds ComposedGlmModel::parameter_bounds() const {
  const double inf = std::numeric_limits<double>::infinity();
  // Every parameter starts out unbounded, then scales and the correlation are narrowed. The end
  // points themselves are not usable: evaluation rejects a scale of 0 and a correlation of -1 or
  // 1.
  tl_core::Bounds b(dim_, {-inf, inf});
  const ModelParts& m = parts_;
  if (m.likelihood.kind == LikelihoodKind::GaussianObsSigma) b[m.likelihood.sigma_y_pos] = {0.0, inf};
  if (m.random_intercept) b[m.random_intercept->scale_pos] = {0.0, inf};
  if (m.random_slope) b[m.random_slope->scale_pos] = {0.0, inf};
  if (m.correlated) {
    b[m.correlated->tau_alpha_pos] = {0.0, inf};
    b[m.correlated->tau_u_pos] = {0.0, inf};
    b[m.correlated->rho_pos] = {-1.0, 1.0};
  }
  return b;
}

std::vector<double> ComposedGlmModel::parameter_init() const {
  std::vector<double> init(dim_, 0.0);
  const ModelParts& m = parts_;
  // Scales start at 1 because the zero used elsewhere would fail the positivity check in
  // evaluation. The correlation can stay at 0, which lies inside its range.
  if (m.likelihood.kind == LikelihoodKind::GaussianObsSigma) init[m.likelihood.sigma_y_pos] = 1.0;
  if (m.random_intercept) init[m.random_intercept->scale_pos] = 1.0;
  if (m.random_slope) init[m.random_slope->scale_pos] = 1.0;
  if (m.correlated) {
    init[m.correlated->tau_alpha_pos] = 1.0;
    init[m.correlated->tau_u_pos] = 1.0;
  }
  return init;
}

}  // namespace tl_inference::builder
