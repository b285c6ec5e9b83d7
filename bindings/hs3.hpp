// The HS3 import behind HistFactoryModel.from_hs3 and the HS3 route of from_workspace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "inference/histfactory/model.hpp"

namespace tl_py {

// Exponential normsys and piecewise-linear histosys interpolation; a failure raises
// ValueError("Failed to load HS3: " + the import error's display text).
tl_translate::pyhf::model::HistFactoryModel model_from_hs3(std::string_view text,
                                                           const std::optional<std::string>& analysis,
                                                           const std::optional<std::string>& param_points);

}  // namespace tl_py
