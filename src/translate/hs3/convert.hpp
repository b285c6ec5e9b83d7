// An HS3 document into the HistFactory binned likelihood model: read, resolve one analysis,
// and fill the model records directly (no workspace in between).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "inference/histfactory/model.hpp"
#include "support/json_read.hpp"
#include "translate/hs3/resolve.hpp"

namespace tl_translate::hs3::convert {

using tl_translate::pyhf::model::HistFactoryModel;

struct Hs3ConvertError {
  // The reader's error (message and position), a resolution error, or the built model's
  // refusal (a parameter of interest that no modifier uses).
  std::variant<tl_support::json_read::Error, resolve::Hs3ResolveError, tl_core::Error> value;
  // "JSON parse error: ...", "HS3 resolve error: ..." or the model error's display text.
  std::string display() const;
};

template <class T>
using ConvertResult = std::expected<T, Hs3ConvertError>;

// Builds the model of a resolved analysis. Interpolation codes as the model's bytes: normsys
// 0 exponential, 1 polynomial-exponential; histosys 0 piecewise linear, 1 quadratic, 2
// polynomial. Conversion of resolved input fails only when the parameter of interest is not a
// modifier of any sample.
ConvertResult<HistFactoryModel> convert(resolve::ResolvedWorkspace rw, std::uint8_t normsys_interp,
                                        std::uint8_t histosys_interp);

// Reads the document, resolves the analysis (absent name: the first) with the parameter point
// set (absent name: "default_values") and converts it. The document lives only for this call.
ConvertResult<HistFactoryModel> from_hs3(std::string_view text, const std::optional<std::string>& analysis,
                                         const std::optional<std::string>& param_points, std::uint8_t normsys_interp,
                                         std::uint8_t histosys_interp);

}  // namespace tl_translate::hs3::convert
