/*
 * Passes HS3 text to the importer with fixed interpolation codes, then either hands back the
 * compiled model or turns the import error into a Python ValueError.
 */
#include "hs3.hpp"

#include <pybind11/pybind11.h>

#include "translate/hs3/convert.hpp"

namespace tl_py {

tl_translate::pyhf::model::HistFactoryModel model_from_hs3(std::string_view text,
                                                           const std::optional<std::string>& analysis,
                                                           const std::optional<std::string>& param_points) {
  namespace md = tl_translate::pyhf::model;
  auto r = tl_translate::hs3::convert::from_hs3(text, analysis, param_points, md::kNormsysCode1, md::kHistosysCode0);
  // Must precede the dereference below: a failed result holds no model.
  if (!r) throw pybind11::value_error("Failed to load HS3: " + r.error().display());
  return std::move(*r);
}

}  // namespace tl_py
