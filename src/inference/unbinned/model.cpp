/*
 * Builds a model only after its parameters, indices and stores have passed the checks that
 * evaluation relies on, then serves the likelihood calls by forwarding them to evaluate_into.
 * Pinning a parameter goes back through make, so a changed model meets the same checks. The debug
 * formatters at the top serve the bounds error messages.
 */
#include "inference/unbinned/model.hpp"

#include <cmath>

#include "core/checks.hpp"
#include "inference/unbinned/message.hpp"
#include "support/numtext.hpp"

namespace tl_unbinned::model {

using tl_core::validation_error;
using tl_unbinned::detail::format;

// Appends (rather than operator+ chains, which trip a false -Wrestrict of GCC 12 at -O3).
void append_float_debug(std::string& out, double x) {
  if (std::isnan(x)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(x)) {
    out.append(x > 0 ? "inf" : "-inf");
    return;
  }
  // signbit also catches negative zero, which prints as "-0.0"; from here on only the magnitude is
  // formatted.
  if (std::signbit(x)) out.push_back('-');
  if (x == 0.0) {
    out.append("0.0");
    return;
  }
  const double ax = std::fabs(x);
  // Very small or large magnitudes take exponent form: 2.5e-7 has the digits "25" and prints as
  // "2.5e-7", while a single digit gets no point, as in "1e16".
  if (ax < 1e-4 || ax >= 1e16) {
    const auto d = tl_support::shortest_digits(ax);
    out.push_back(d.digits[0]);
    if (d.n > 1) {
      out.push_back('.');
      out.append(d.digits + 1, static_cast<std::size_t>(d.n - 1));
    }
    out.push_back('e');
    out.append(std::to_string(d.exp10));
    return;
  }
  // The search for a point starts at this number's own text, since out may already hold an earlier
  // one: in "(0.5, 3" the first point must not stop 3 from becoming "3.0".
  const std::size_t start = out.size();
  tl_support::append_float(out, ax);
  if (out.find('.', start) == std::string::npos) out.append(".0");
}

std::string bounds_debug(std::pair<double, double> b) {
  std::string out;
  out.push_back('(');
  append_float_debug(out, b.first);
  out.append(", ");
  append_float_debug(out, b.second);
  out.push_back(')');
  return out;
}

Result<UnbinnedModel> UnbinnedModel::make(std::vector<Parameter> parameters, std::vector<UnbinnedChannel> channels,
                                          std::optional<std::size_t> poi_index) {
  if (parameters.empty()) return validation_error("UnbinnedModel requires at least one parameter");
  if (channels.empty()) return validation_error("UnbinnedModel requires at least one channel");
  const std::size_t n = parameters.size();
  if (poi_index && *poi_index >= n) return validation_error(format("poi_index out of range: {} >= {}", *poi_index, n));
  for (const auto& p : parameters) {
    if (!std::isfinite(p.init)) return validation_error(format("parameter '{}' init is not finite", p.name));
    const auto [lo, hi] = p.bounds;
    // Infinite bounds and lo == hi are allowed; a pinned parameter relies on the latter.
    if (std::isnan(lo) || std::isnan(hi) || lo > hi)
      return validation_error(format("parameter '{}' has invalid bounds {}", p.name, bounds_debug(p.bounds)));
    if (p.init < lo || p.init > hi)
      return validation_error(
          format("parameter '{}' init {} outside bounds {}", p.name, p.init, bounds_debug(p.bounds)));
    // The negated comparison refuses zero, negative and NaN sigmas alike; evaluation divides by
    // sigma and takes its logarithm.
    if (p.constraint && !(std::isfinite(p.constraint->sigma) && p.constraint->sigma > 0.0))
      return validation_error(
          format("parameter '{}' has invalid Gaussian constraint sigma {}", p.name, p.constraint->sigma));
  }
  for (const auto& ch : channels) {
    for (const auto& pr : ch.processes) {
      // A process without a density cannot be evaluated: refused here rather than crash later.
      if (!pr.pdf) return validation_error(format("process '{}' has no pdf", pr.name));
      const std::size_t k = pr.pdf->n_params();
      // Evaluation reads n_params() entries from this index list and uses them on theta and the
      // gradient without further checks, so both length and range must hold here. Channels left
      // out of the fit are checked too.
      if (pr.shape_param_indices.size() != k)
        return validation_error(format("process '{}' shape_param_indices length {} != pdf.n_params() {}", pr.name,
                                       pr.shape_param_indices.size(), k));
      for (const std::size_t i : pr.shape_param_indices)
        if (i >= n)
          return validation_error(format("process '{}' references out-of-range shape parameter index {}", pr.name, i));
      TL_TRY_VOID(pr.yield_expr.validate_param_indices(n));
    }
    if (!ch.events) return validation_error(format("channel '{}' has no event store", ch.name));
  }
  // Runs after the checks, as it replaces whatever pieces the caller's channels carried. Stores of
  // at most 4096 events get null and are evaluated whole; 10000 events give pieces of 4096, 4096
  // and 1808.
  for (auto& ch : channels) ch.pieces = make_event_pieces(ch.events);
  UnbinnedModel m;
  m.poi_index_ = poi_index;
  m.parameters_ = std::move(parameters);
  m.channels_ = std::move(channels);
  return m;
}

std::vector<std::string> UnbinnedModel::parameter_names() const {
  std::vector<std::string> out;
  out.reserve(parameters_.size());
  for (const auto& p : parameters_) out.push_back(p.name);
  return out;
}

std::vector<double> UnbinnedModel::parameter_init() const {
  std::vector<double> out;
  out.reserve(parameters_.size());
  for (const auto& p : parameters_) out.push_back(p.init);
  return out;
}

tl_core::Bounds UnbinnedModel::parameter_bounds() const {
  tl_core::Bounds out;
  out.reserve(parameters_.size());
  for (const auto& p : parameters_) out.push_back(p.bounds);
  return out;
}

tl_core::Result<std::size_t> tl_poi_index(const UnbinnedModel& model) {
  if (!model.poi_index()) return validation_error("No POI defined");
  return *model.poi_index();
}

// The parameter keeps its slot, so indices and dimension stay the same, and its Gaussian
// constraint still adds to the likelihood. The source model is untouched. A value that is not
// finite is refused by make's init check.
Result<UnbinnedModel> tl_with_parameter_pinned(const UnbinnedModel& model, std::size_t index, double value) {
  std::vector<Parameter> params = model.parameters();
  if (index >= params.size()) {
    return validation_error(format("parameter index out of range: {} >= {}", index, params.size()));
  }
  params[index].init = value;
  params[index].bounds = {value, value};
  return UnbinnedModel::make(std::move(params), model.channels(), model.poi_index());
}

Result<double> UnbinnedModel::nll(std::span<const double> params) const { return evaluate_into(params, {}, true); }

Status UnbinnedModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  // evaluate_into checks only theta's length and takes an empty gradient as no request, so a wrong
  // size must be caught here. After a later failure grad may hold partial sums.
  TL_TRY_VOID(tl_core::check_length({}, "gradient", grad.size(), parameters_.size()));
  auto v = evaluate_into(params, grad, true);
  if (!v) return tl_core::fail(std::move(v).error());
  return {};
}

Result<double> UnbinnedModel::nll_grad_prepared(tl_core::DefaultPrepared<UnbinnedModel>& /*prepared*/,
                                                std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_length({}, "gradient", grad.size(), parameters_.size()));
  return evaluate_into(params, grad, true);
}

// With mode true, a two-process channel may take a fused kernel; false forces the generic path.
Result<NllAndGrad> UnbinnedModel::nll_and_grad_internal_with_mode(std::span<const double> params, bool want_grad,
                                                                  bool mode) const {
  TL_TRY_VOID(tl_core::check_length({}, "parameter", params.size(), parameters_.size()));
  NllAndGrad out;
  // make refuses a model without parameters, so this vector is not empty and its span does ask for
  // a gradient.
  if (want_grad) out.grad.emplace(parameters_.size(), 0.0);
  out.nll = TL_TRY(evaluate_into(params, out.grad ? std::span<double>(*out.grad) : std::span<double>(), mode));
  return out;
}

}  // namespace tl_unbinned::model
