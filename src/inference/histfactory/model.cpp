// The model as a LogDensityModel: parameter names, bounds and initial values, the plain
// likelihood, and the gradient by the prepared path's fused reverse pass.
#include "inference/histfactory/model.hpp"

#include <cmath>

#include "inference/histfactory/internal.hpp"

namespace tl_translate::pyhf::model {

using namespace detail;

// Entry i of this list, of the bounds and of the initial values describes the same parameter, the
// one whose value is x[i] in the evaluations below.
std::vector<std::string> HistFactoryModel::parameter_names() const {
  std::vector<std::string> out;
  out.reserve(parameters.size());
  for (const auto& p : parameters) out.push_back(p.name);
  return out;
}

tl_core::Bounds HistFactoryModel::parameter_bounds() const {
  tl_core::Bounds out;
  out.reserve(parameters.size());
  for (const auto& p : parameters) out.push_back(p.bounds);
  return out;
}

std::vector<double> HistFactoryModel::parameter_init() const {
  std::vector<double> out;
  out.reserve(parameters.size());
  for (const auto& p : parameters) out.push_back(p.init);
  return out;
}

Result<double> HistFactoryModel::nll(std::span<const double> x) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  const auto expected = TL_TRY(expected_data(x));
  double sum = 0.0;
  std::size_t o = 0;
  for (const auto& ch : channels) {
    const std::size_t n_bins = ch.bin_count();
    if (ch.included) {
      for (std::size_t b = 0; b < n_bins; ++b) {
        // fmax returns its other operand when one is NaN, so a NaN or negative mean becomes the
        // floor and the logarithm below stays defined; +inf passes through.
        const double mu = std::fmax(expected[o + b], kMeanFloor);
        // Bins past the end of the observed counts are taken as empty.
        const double k = b < ch.observed.size() ? ch.observed[b] : 0.0;
        if (k > 0.0) {
          sum = add_main_term(sum, mu, k, k * std::log(mu), ln_factorial_of(k));
        } else {
          // With k = 0 both k * log(mu) and ln(0!) vanish, which leaves the mean alone.
          sum += mu;
        }
      }
      for (const auto& aux : ch.aux_constraints) {
        const ShapeSys* ss = aux_shapesys(ch, aux);
        if (ss == nullptr) continue;
        // The shortest of the three lists sets the number of terms, so no index below runs past
        // its list.
        const std::size_t n = std::min({aux.tau.size(), aux.observed.size(), ss->gamma_indices.size()});
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t g = ss->gamma_indices[k];
          if (g >= x.size()) {
            return tl_core::validation_error(
                cat("ShapeSys gamma index out of range in aux constraint: idx=", g, " len=", x.size()));
          }
          const double a = aux.observed[k];
          sum += aux_poisson(aux.tau[k], x[g], a, poisson_constant(a)).value;
        }
      }
    }
    // Excluded channels advance the offset too, because expected holds the bins of every channel
    // in model order.
    o += n_bins;
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& p = parameters[i];
    if (!p.constrained) continue;
    if (gamma_term(p)) {
      const double r = p.constraint_term.rel_uncertainty;
      // The first argument is 1/r^2: a relative uncertainty of 0.1 gives 100.
      sum += gamma_constraint(1.0 / (r * r), gamma_constant(r), x[i]).value;
    } else if (gaussian_term(p)) {
      const double sigma = *p.constraint_width;
      const double z = (x[i] - *p.constraint_center) / sigma;
      // Negative log of the normalised Gaussian density: sigma = 1 and z = 2 give 0 + 0.9189 + 2 =
      // 2.9189.
      sum += (std::log(sigma) + kHalfLn2Pi) + z * z / 2.0;
    }
  }
  return sum;
}

PreparedModel HistFactoryModel::prepared() const { return PreparedModel(*this); }

Status HistFactoryModel::grad_nll(std::span<const double> x, std::span<double> grad) const {
  if (x.size() != parameters.size()) return length_mismatch(parameters.size(), x.size());
  TL_TRY_VOID(require_finite(x));
  GradScratch scratch = GradScratch::for_model(*this);
  // Model tables and scratch are rebuilt on each call, so repeated evaluations are cheaper through
  // one kept PreparedModel.
  const PreparedModel p(*this);
  TL_TRY(p.nll_grad_reuse(x, grad, scratch));
  return {};
}

Result<double> HistFactoryModel::nll_grad_prepared(PreparedModel& p, std::span<const double> x,
                                                   std::span<double> grad) const {
  // The result belongs to the model p refers to; this object's own records are not consulted.
  return p.nll_grad(x, grad);
}

}  // namespace tl_translate::pyhf::model
