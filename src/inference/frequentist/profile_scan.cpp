#include "inference/frequentist/profile_scan.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "inference/frequentist/asymptotics.hpp"
#include "inference/histfactory/histfactory_fit.hpp"
#include "support/log.hpp"
#include "support/numtext.hpp"
#include "inference/histfactory/model.hpp"

namespace tl_inference::profile_likelihood {

namespace {

constexpr char kTarget[] = "tl_inference::profile_likelihood";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<std::string_view> env(const char* key) {
  const char* v = std::getenv(key);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::optional<std::uint64_t> parse_restarts(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_jitter_scale(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (iequals(text, "inf") || iequals(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] | . digits, then an optional exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Out-of-range magnitudes read as the nearest representable end (inf or 0).
  if (ec == std::errc::result_out_of_range) {
    const bool tiny = text.find_first_of("eE") != std::string_view::npos &&
                      text[text.find_first_of("eE") + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::vector<double> jittered_start(std::span<const double> theta_hat, std::size_t poi_index, double mu,
                                   std::span<const std::pair<double, double>> bounds, std::uint64_t restart,
                                   double scale) {
  std::vector<double> x(theta_hat.begin(), theta_hat.end());
  if (poi_index < x.size()) x[poi_index] = mu;
  std::uint64_t state = (static_cast<std::uint64_t>(x.size()) * 0x9E3779B97F4A7C15ULL) ^
                        std::bit_cast<std::uint64_t>(mu) ^ ((restart - 1) * 0xD1B54A32D192ED03ULL);
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (j == poi_index) continue;
    const double lo = j < bounds.size() ? bounds[j].first : -std::numeric_limits<double>::infinity();
    const double hi = j < bounds.size() ? bounds[j].second : std::numeric_limits<double>::infinity();
    const double width =
        (std::isfinite(lo) && std::isfinite(hi) && hi > lo) ? hi - lo : std::fmax(std::abs(x[j]), 1.0);
    state = state * 1664525ULL + 1013904223ULL;
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
    x[j] += (2.0 * u - 1.0) * scale * width;
    if (std::isfinite(lo)) x[j] = std::fmax(x[j], lo);
    if (std::isfinite(hi)) x[j] = std::fmin(x[j], hi);
  }
  return x;
}

tl_core::Result<ProfileLikelihoodScan> scan_histfactory_impl(const mle::MaximumLikelihoodEstimator& mle,
                                                             const tl_translate::pyhf::model::HistFactoryModel& model,
                                                             std::span<const double> mu_values, bool parity,
                                                             bool return_diagnostics) {
  namespace hff = histfactory_fit;
  const std::size_t poi = TL_TRY(hff::poi_of(model));
  std::vector<double> start = model.parameter_init();
  if (parity) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double mu : mu_values) {
      if (!std::isfinite(mu)) continue;
      lo = std::fmin(lo, mu);
      hi = std::fmax(hi, mu);
    }
    if (lo <= hi) start[poi] = 0.5 * (lo + hi);
  }
  auto scratch = hff::FitScratch::for_model(model);
  const hff::PreparedModel prepared = model.prepared();
  const auto free_fit = TL_TRY(hff::fit_minimum_histfactory_prepared(mle, prepared, start, model.parameter_bounds(), scratch));
  ProfileLikelihoodScan scan;
  scan.poi_index = poi;
  scan.mu_hat = free_fit.x[poi];
  scan.nll_hat = free_fit.fval;
  const std::vector<double>& theta_hat = free_fit.x;

  std::uint64_t restarts = 0;
  if (parity) {
    const auto v = env(kRestartsEnv);
    restarts = (v ? parse_restarts(*v) : std::nullopt).value_or(kDefaultRestarts);
  }
  const auto js = env(kJitterScaleEnv);
  const double scale = (js ? parse_jitter_scale(*js) : std::nullopt).value_or(kDefaultJitterScale);
  const bool jitter = restarts > 0 && std::isfinite(scale) && scale > 0.0;

  std::vector<double> warm = theta_hat;
  scan.points.reserve(mu_values.size());
  for (double mu : mu_values) {
    const tl_core::Bounds bounds = hff::bounds_with_fixed(model, poi, mu);
    std::vector<double> x0 = warm;
    x0[poi] = mu;
    auto best = TL_TRY(hff::fit_minimum_histfactory_prepared(mle, prepared, x0, bounds, scratch));
    if (parity) {
      x0 = theta_hat;
      x0[poi] = mu;
      auto cold = TL_TRY(hff::fit_minimum_histfactory_prepared(mle, prepared, x0, bounds, scratch));
      if (cold.fval < best.fval) best = std::move(cold);
      if (jitter) {
        for (std::uint64_t r = 1; r <= restarts; ++r) {
          const std::vector<double> xr = jittered_start(theta_hat, poi, mu, bounds, r, scale);
          auto fit = hff::fit_minimum_histfactory_prepared(mle, prepared, xr, bounds, scratch);
          if (fit && fit->fval < best.fval) best = std::move(*fit);
        }
      }
    }
    ProfilePoint point;
    point.mu = mu;
    point.q_mu = asymptotics::one_sided_q(best.fval, scan.nll_hat, scan.mu_hat, mu);
    point.nll_mu = best.fval;
    point.converged = best.converged;
    point.n_iter = best.n_iter;
    if (!best.converged) {
      tl_support::log::warn(kTarget, "Profile scan: fit at mu=" + tl_support::fmt_float(mu) +
                                         " did not converge, resetting warm-start");
      warm = theta_hat;
    } else {
      warm = best.x;
    }
    if (return_diagnostics) {
      ProfilePointDiag d;
      d.message = best.message;
      d.n_fev = best.n_fev;
      d.n_gev = best.n_gev;
      d.initial_cost = best.initial_cost;
      if (best.final_gradient) {
        double sum = 0.0;
        for (double g : *best.final_gradient) sum += g * g;
        d.grad_l2 = std::sqrt(sum);
      }
      d.params = std::move(best.x);
      point.diag = std::move(d);
    }
    scan.points.push_back(std::move(point));
  }
  return scan;
}

}  // namespace tl_inference::profile_likelihood
