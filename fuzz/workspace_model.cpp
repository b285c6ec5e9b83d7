// Workspace text to model: a workspace that compiles must give the same NLL and gradient on
// every evaluation path (plain, prepared, and the reverse pass on a tape) at its initial point
// and at a second point inside its bounds.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common.hpp"
#include "inference/histfactory/model.hpp"
#include "translate/pyhf/schema.hpp"

using tl_translate::pyhf::model::HistFactoryModel;
using tl_translate::pyhf::schema::Workspace;

namespace {

bool close(double a, double b, double scale) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= 1e-8 * (1.0 + scale);
}

std::string show(const std::vector<double>& v) {
  std::string out;
  for (double x : v) out += std::to_string(x) + " ";
  return out;
}

// Yields near the end of the double range overflow in different intermediate terms on each
// path (a -inf yield is floored by one and ends as an infinite NLL in the other): only
// points whose main-bin yields stay far from it are compared.
bool moderate_yields(const HistFactoryModel& model, const std::vector<double>& x) {
  const auto expected = model.expected_data(x);
  if (!expected) return true;
  for (double v : *expected)
    if (!(std::fabs(v) <= 1e150)) return false;
  return true;
}

void compare(HistFactoryModel& model, const std::vector<double>& x) {
  const std::size_t n = model.dim();
  if (!moderate_yields(model, x)) return;
  const auto plain = model.nll(x);
  auto prepared_model = model.prepared();
  const auto prepared = prepared_model.nll(x);
  tl_fuzz::check(plain.has_value() == prepared.has_value(), "nll paths disagree on failing", show(x));
  if (!plain) return;
  tl_fuzz::check(close(*plain, *prepared, std::fabs(*plain)), "nll paths disagree", std::to_string(*plain),
                 std::to_string(*prepared));
  // A gradient is only defined where the NLL is finite.
  if (!std::isfinite(*plain)) return;

  std::vector<double> g_plain(n), g_prepared(n);
  const auto s = model.grad_nll(x, g_plain);
  const auto v = model.nll_grad_prepared(prepared_model, x, g_prepared);
  tl_fuzz::check(s.has_value() == v.has_value(), "gradient paths disagree on failing", show(x));
  if (!s) return;
  tl_fuzz::check(close(*v, *plain, std::fabs(*plain)), "nll of the fused gradient disagrees", std::to_string(*plain),
                 std::to_string(*v));
  const auto tape = model.gradient_reverse(x);
  double scale = 0.0;
  for (double g : g_plain)
    if (std::isfinite(g)) scale = std::max(scale, std::fabs(g));
  for (std::size_t i = 0; i < n; ++i) {
    tl_fuzz::check(close(g_plain[i], g_prepared[i], scale), "gradient paths disagree", show(g_plain), show(g_prepared));
    if (tape) tl_fuzz::check(close(g_plain[i], (*tape)[i], scale), "tape gradient disagrees", show(g_plain), show(*tape));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ws = Workspace::from_json_str(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!ws) return 0;
  // Interpolation codes from the input size: every combination gets its share of inputs.
  auto model = HistFactoryModel::from_workspace_impl(*ws, static_cast<std::uint8_t>(size % 2),
                                                     static_cast<std::uint8_t>(size / 2 % 3));
  if (!model) return 0;
  std::vector<double> x = model->parameter_init();
  compare(*model, x);
  const auto bounds = model->parameter_bounds();
  for (std::size_t i = 0; i < x.size() && i < bounds.size(); ++i) {
    const double lo = std::max(bounds[i].first, -1e3), hi = std::min(bounds[i].second, 1e3);
    if (lo <= hi) x[i] = lo + (hi - lo) * (0.25 + 0.5 * static_cast<double>((i * 7 + size) % 5) / 4.0);
  }
  compare(*model, x);
  return 0;
}
