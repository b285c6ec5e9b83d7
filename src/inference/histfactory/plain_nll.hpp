// HistFactoryModel::nll (and gradient_reverse) evaluated repeatedly on one model: the same operations in the same
// order, with everything that does not depend on the parameters computed once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "inference/histfactory/model.hpp"

namespace tl_translate::pyhf::model {

// Borrows the model (it must outlive the evaluator and stay unchanged). Every result equals
// HistFactoryModel::nll bit for bit: the per-modifier yield arithmetic with the prepared
// modifier plan (whose template combinations and normsys coefficients give the same
// values), and the running sum over the same terms with their constants taken from tables.
// Not safe for concurrent calls: it evaluates into its own scratch.
class PlainNllEvaluator {
 public:
  explicit PlainNllEvaluator(const HistFactoryModel& model);

  const HistFactoryModel& model() const { return prepared_.model(); }
  // The model's revision when the evaluator was built: a different one means the model was
  // changed in place since and the evaluator must be rebuilt.
  std::uint64_t revision() const { return revision_; }
  Result<double> nll(std::span<const double> x);
  // HistFactoryModel::gradient_reverse bit for bit, on tables and scratch kept between calls.
  Status gradient(std::span<const double> x, std::span<double> grad);

 private:
  PreparedModel prepared_;
  std::uint64_t revision_;
  NllScratch scratch_;
  // ln(width) + 1/2 ln(2 pi) of each Gaussian constraint term, in parameter order.
  std::vector<double> gauss_constant_;
  // k ln(mean) of every main bin of the current evaluation (0 where k is not positive).
  std::vector<double> k_ln_mu_;
  // The gradient's own preparation (every sample on the general path, as gradient_reverse
  // prepares it, with the histosys template differences it reads instead of recomputing
  // them) and scratch, made on the first gradient.
  std::optional<PreparedModel> grad_prepared_;
  std::optional<GradScratch> grad_scratch_;
};

}  // namespace tl_translate::pyhf::model
