// HS3 document to model: reading, resolving the first analysis and converting must end in a
// model or an error; a model must evaluate its NLL and gradient at its initial point without
// faults, and the value must be the one the fused pass gives.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "translate/hs3/convert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Interpolation codes from the input size: every combination gets its share of inputs.
  auto model = tl_translate::hs3::convert::from_hs3(
      text, std::nullopt, std::nullopt, static_cast<std::uint8_t>(size % 2), static_cast<std::uint8_t>(size / 2 % 3));
  if (!model) {
    tl_fuzz::check(!model.error().display().empty(), "empty error text");
    return 0;
  }
  const std::vector<double> x = model->parameter_init();
  tl_fuzz::check(x.size() == model->dim(), "initial point has the wrong length");
  const auto value = model->nll(x);
  if (!value || !std::isfinite(*value)) return 0;
  std::vector<double> g(model->dim());
  auto prepared = model->prepared();
  const auto fused = model->nll_grad_prepared(prepared, x, g);
  tl_fuzz::check(fused.has_value(), "fused pass fails where the value succeeds");
  tl_fuzz::check(std::fabs(*fused - *value) <= 1e-8 * (1.0 + std::fabs(*value)), "fused value disagrees",
                 std::to_string(*value), std::to_string(*fused));
  return 0;
}
