/*
 * Reads the restart settings of a profile scan from the environment and computes the start points
 * of its jittered fits. A raw variable goes through a strict text parser, and one that is unset or
 * rejected ends as the default constant. The start points depend only on the arguments, with no
 * generator state kept between calls, so equal inputs give the same points in whatever order the
 * calls come.
 */
#include "inference/frequentist/profile_scan.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace tl_inference::profile_likelihood {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only a to lower case, so b must already be lower case, as the literals in
// parse_jitter_scale are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The view points into the process environment, so it has to be parsed before anything changes
// that variable.
std::optional<std::string_view> env(const char* key) {
  const char* v = std::getenv(key);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::optional<std::uint64_t> parse_restarts(std::string_view text) {
  // std::from_chars takes no leading '+', so it is stripped first; a lone "+" is then empty and
  // rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits that overflow 64 bits, such as 18446744073709551616, end here as nullopt rather than
  // being clamped.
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
  // "5." and ".5" pass with digits on one side only, while "." has none and is rejected.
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
    const bool tiny = text.find_first_of("eE") != std::string_view::npos && text[text.find_first_of("eE") + 1] == '-';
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
  // Dimension, mu and restart all enter the seed, so the restarts at one point start from
  // different states; restart 1 adds nothing to it. The products rely on unsigned wraparound.
  std::uint64_t state = (static_cast<std::uint64_t>(x.size()) * 0x9E3779B97F4A7C15ULL) ^
                        std::bit_cast<std::uint64_t>(mu) ^ ((restart - 1) * 0xD1B54A32D192ED03ULL);
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (j == poi_index) continue;
    const double lo = j < bounds.size() ? bounds[j].first : -std::numeric_limits<double>::infinity();
    const double hi = j < bounds.size() ? bounds[j].second : std::numeric_limits<double>::infinity();
    // Bounds 0 and 10 with scale 0.05 move a parameter by at most 0.5 either way. Without two
    // finite ends the width follows the value: 1 at 0.2, 30 at -30.
    const double width = (std::isfinite(lo) && std::isfinite(hi) && hi > lo) ? hi - lo : std::fmax(std::abs(x[j]), 1.0);
    state = state * 1664525ULL + 1013904223ULL;
    // The shift keeps the top 53 bits, which a double holds exactly, so u lies in [0, 1) and the
    // factor 2u - 1 in [-1, 1).
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
    x[j] += (2.0 * u - 1.0) * scale * width;
    if (std::isfinite(lo)) x[j] = std::fmax(x[j], lo);
    if (std::isfinite(hi)) x[j] = std::fmin(x[j], hi);
  }
  return x;
}

std::uint64_t restarts_from_env(bool parity) {
  if (!parity) return 0;
  const auto v = env(kRestartsEnv);
  // A variable set to 0 is kept and turns the restarts off.
  return (v ? parse_restarts(*v) : std::nullopt).value_or(kDefaultRestarts);
}

double jitter_scale_from_env() {
  const auto js = env(kJitterScaleEnv);
  // Zero, negative, inf and nan parse successfully and are returned as they are; scan_impl jitters
  // only for a finite positive scale.
  return (js ? parse_jitter_scale(*js) : std::nullopt).value_or(kDefaultJitterScale);
}

}  // namespace tl_inference::profile_likelihood
