/*
 * Supplies the constants, term selection and checks that the likelihood's evaluation paths share.
 * The constants are arranged so that large counts do not cancel, with gamma_constant built on
 * poisson_constant; the lookups and size queries only read the model, and the checks hand back an
 * error for the caller to pass on.
 */
#include "inference/histfactory/internal.hpp"

#include <numbers>

#include "core/checks.hpp"

namespace tl_translate::pyhf::model::detail {

double ln_factorial_of(double k) {
  constexpr std::size_t kTable = 1u << 14;
  static const std::vector<double> table = [] {
    std::vector<double> t(kTable);
    for (std::size_t i = 0; i < kTable; ++i) t[i] = ln_gamma(static_cast<double>(i) + 1.0);
    return t;
  }();
  // The range test comes first because converting a negative, NaN or huge double to an integer is
  // undefined. Then k = 3 reads table[3] = ln 6, while 2.5 truncates to 2, fails the equality and
  // takes the direct call.
  if (k >= 0.0 && k < static_cast<double>(kTable)) {
    const auto i = static_cast<std::size_t>(k);
    if (static_cast<double>(i) == k) return table[i];
  }
  return ln_gamma(k + 1.0);
}

std::unexpected<tl_core::Error> length_mismatch(std::size_t expected, std::size_t got) {
  return tl_core::validation_error(cat("Parameter length mismatch: expected ", expected, ", got ", got));
}

Status require_finite(std::span<const double> x) {
  TL_TRY_VOID(tl_core::check_finite({}, "params", x));
  return {};
}

std::unexpected<tl_core::Error> gamma_error(const char* kind, std::size_t idx, std::size_t len) {
  return tl_core::validation_error(cat(kind, " gamma index out of range: idx=", idx, " len=", len));
}
std::unexpected<tl_core::Error> param_error(const char* kind, std::size_t idx, std::size_t len) {
  return tl_core::validation_error(cat(kind, " param index out of range: idx=", idx, " len=", len));
}

std::size_t max_bins(const HistFactoryModel& m) {
  std::size_t b = 0;
  for (const auto& ch : m.channels) b = std::max(b, ch.bin_count());
  return b;
}

std::size_t max_modifiers(const HistFactoryModel& m) {
  std::size_t n = 0;
  for (const auto& ch : m.channels)
    for (const auto& s : ch.samples) n = std::max(n, s.modifiers.size());
  return n;
}

// Null covers an index out of range as well as a modifier of another type. The pointer refers into
// ch and lasts only as long as its modifier list is unchanged.
const ShapeSys* aux_shapesys(const ModelChannel& ch, const AuxiliaryPoissonConstraint& aux) {
  if (aux.sample_idx >= ch.samples.size()) return nullptr;
  const auto& mods = ch.samples[aux.sample_idx].modifiers;
  if (aux.modifier_idx >= mods.size()) return nullptr;
  return std::get_if<ShapeSys>(&mods[aux.modifier_idx]);
}

bool gaussian_term(const Parameter& p) {
  using K = ConstraintTerm::Kind;
  const auto& t = p.constraint_term;
  if (t.kind == K::Uniform || t.kind == K::NoSys) return false;
  // A Gamma term with zero relative uncertainty falls through and can still count as Gaussian if
  // it has a centre and a positive width.
  if (t.kind == K::Gamma && t.rel_uncertainty > 0.0) return false;
  return p.constraint_center.has_value() && p.constraint_width.has_value() && *p.constraint_width > 0.0;
}

double poisson_constant(double a) {
  // Written as a negation so that NaN also returns 0.
  if (!(a > 0.0)) return 0.0;
  if (a < 10.0) return a - a * std::log(a) + ln_gamma(a + 1.0);
  const double r = 1.0 / a;
  const double r2 = r * r;
  // Terms through a^-15: the next is below 2e-18 at a = 10.
  const double series =
      r * (1.0 / 12.0 -
           r2 * (1.0 / 360.0 - r2 * (1.0 / 1260.0 -
                                     r2 * (1.0 / 1680.0 -
                                           r2 * (1.0 / 1188.0 - r2 * (691.0 / 360360.0 -
                                                                      r2 * (1.0 / 156.0 - r2 * 3617.0 / 122400.0)))))));
  // At a = 10 this is about 2.0702 + 0.0083 = 2.0786, matching the direct form at the changeover.
  return 0.5 * std::log(2.0 * std::numbers::pi * a) + series;
}

double gamma_constant(double r) {
  // r must be positive, as gamma_term tests: r = 0 makes kappa infinite and the result NaN. For r
  // = 0.5, kappa is 4 and the result 1.633 - 1.386 = 0.247.
  const double kappa = 1.0 / (r * r);
  return poisson_constant(kappa) - std::log(kappa);
}

Status check_scratch(const NllScratch& s, std::size_t n_main, std::size_t b) {
  // Only too small is an error, so a scratch sized for a larger model passes.
  if (s.expected.size() < n_main || s.channel_sum.size() < b || s.delta.size() < b || s.factor.size() < b ||
      s.base.size() < b) {
    return tl_core::validation_error(
        cat("NllScratch too small for this model: expected ", n_main, " main bins and ", b, " bins per channel"));
  }
  return {};
}

}  // namespace tl_translate::pyhf::model::detail
