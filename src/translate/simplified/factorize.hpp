// A background covariance turned into shape variations: a symmetric eigendecomposition
// truncated at an explained-variance target, each kept direction becoming one pair of up and
// down templates around the nominal background.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "translate/simplified/schema.hpp"
#include "translate/simplified/validate.hpp"

namespace tl_translate::simplified::factorize {

using Rows = std::vector<std::vector<double>>;

struct CovarianceFactorizationResult {
  schema::SimplifiedFactorizationDiagnostics diagnostics;
  std::vector<schema::SimplifiedBasisComponent> components;  // in retained order
};

// Validates the document, refuses kind "basis", and factorises total_covariance with target
// 1.0, no component limit and the prefix "sl_cov_".
tl_core::Result<CovarianceFactorizationResult> factorize_covariance_workspace(
    const schema::SimplifiedLikelihoodWorkspace& doc);

// The same for a document that has already passed validation (no second validation),
// reusing the decomposition of total_covariance that validation made when `total` is given.
// reconstruct = false skips rebuilding the covariance from the components: the components
// are the same, and frobenius_residual is left at 0.
tl_core::Result<CovarianceFactorizationResult> factorize_validated_covariance(
    const schema::SimplifiedLikelihoodWorkspace& doc, const validate::SymmetricEigen* total = nullptr,
    bool reconstruct = true);

tl_core::Result<CovarianceFactorizationResult> factorize_covariance_matrix(
    const std::vector<double>& nominal, const Rows& total_covariance, const Rows* stat_covariance,
    std::optional<std::size_t> max_components, double explained_variance_target, std::string_view prefix);

// nominal[b] + factor * direction[b] over the shorter list; a value below zero fails.
tl_core::Result<std::vector<double>> apply_shift(std::string_view name, const std::vector<double>& nominal,
                                                 const std::vector<double>& direction, double factor);

// Σ over components of (hi - nominal)(hi - nominal)ᵀ, n by n.
Rows covariance_from_components(const std::vector<double>& nominal,
                                const std::vector<schema::SimplifiedBasisComponent>& components);

double matrix_trace(const Rows& rows, std::size_t m);

}  // namespace tl_translate::simplified::factorize
