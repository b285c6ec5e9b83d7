// Measurement-combination input and result records: a text that reads must validate
// or fail with a Validation error, write a text that reads back to the same record, and write
// the same bytes again.
#include <string>

#include "common.hpp"
#include "support/json_write.hpp"
#include "workflows/measurement_combine/result.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace mc = tl_inference::measurement_combine;
namespace jw = tl_support::json_write;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto spec = mc::read_spec_json(text)) {
    const auto valid = spec->validate();
    tl_fuzz::check(valid || valid.error().kind() == tl_core::ErrorKind::Validation, "validation error of another kind");
    const std::string written = spec->to_json_pretty();
    tl_fuzz::check(written == jw::to_string(*spec, jw::JsonStyle::pretty),
                   "direct writer differs from the record writer", written);
    auto back = mc::read_spec_json(written);
    tl_fuzz::check(back.has_value(), "written combination input does not read back", written,
                   back ? std::string_view{} : std::string_view(back.error().text()));
    tl_fuzz::check(*back == *spec, "combination input changed on a round trip", written);
    tl_fuzz::check(back->to_json_pretty() == written, "combination input text changed on a second write", written);
    tl_fuzz::check(back->validate().has_value() == valid.has_value(), "validation changed on a round trip", written);
  }
  if (auto result = mc::read_result_json(text)) {
    const std::string written = result->to_json_pretty();
    auto back = mc::read_result_json(written);
    tl_fuzz::check(back.has_value(), "written result does not read back", written,
                   back ? std::string_view{} : std::string_view(back.error().text()));
    tl_fuzz::check(*back == *result, "result changed on a round trip", written);
  }
  return 0;
}
