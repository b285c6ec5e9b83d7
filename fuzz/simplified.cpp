// Simplified-likelihood document to workspace and model: the reader, validation, the
// covariance factorisation, the audit and the conversion must end in a value or an error,
// and a converted document must compile and evaluate at its initial point.
#include <cmath>
#include <string>
#include <vector>

#include "common.hpp"
#include "inference/histfactory/model.hpp"
#include "translate/simplified/audit.hpp"
#include "translate/simplified/convert.hpp"
#include "translate/simplified/schema.hpp"
#include "translate/simplified/validate.hpp"

using tl_translate::pyhf::model::HistFactoryModel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sl = tl_translate::simplified;
  auto doc = sl::schema::parse_simplified_likelihood(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  const bool valid = sl::validate::validate_simplified_likelihood(*doc).has_value();
  const auto audit = sl::audit::audit_simplified_likelihood(*doc);
  const auto ws = sl::convert::simplified_to_workspace(*doc);
  // Conversion validates first: it cannot succeed on a document validation refuses.
  tl_fuzz::check(valid || !ws, "conversion accepted an invalid document");
  tl_fuzz::check(valid || !audit, "audit accepted an invalid document");
  if (!ws) return 0;
  auto model = HistFactoryModel::from_workspace_impl(*ws, tl_translate::pyhf::model::kNormsysCode1,
                                                     tl_translate::pyhf::model::kHistosysCode0);
  if (!model) return 0;
  const std::vector<double> x = model->parameter_init();
  const auto value = model->nll(x);
  if (!value || !std::isfinite(*value)) return 0;
  std::vector<double> g(model->dim());
  tl_fuzz::check(model->grad_nll(x, g).has_value(), "gradient fails where the value succeeds");
  return 0;
}
