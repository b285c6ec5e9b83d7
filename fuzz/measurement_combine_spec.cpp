// Measurement-combination input and result records: a text that reads must validate
// or fail with a Validation error, write a text that reads back to the same record, and write
// the same bytes again. The campaign digest's own readers (of a campaign report, and of a digest
// without its rows) must take and refuse what the whole records' readers do, with the same errors
// and the same digest.
#include <string>

#include "common.hpp"
#include "support/json_write.hpp"
#include "workflows/measurement_combine/campaign_report.hpp"
#include "workflows/measurement_combine/report/campaign_digest.hpp"
#include "workflows/measurement_combine/result.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace mc = tl_inference::measurement_combine;
namespace jw = tl_support::json_write;

namespace {

template <class A, class B>
void same_reading(const A& full, const B& lean, const char* what) {
  tl_fuzz::check(full.has_value() == lean.has_value(), what);
  if (!full)
    tl_fuzz::check(full.error().message() == lean.error().message(), what, full.error().message(),
                   lean.error().message());
}

void campaign_readers(std::string_view text) {
  const auto full = mc::read_calibration_campaign_report_json(text);
  const auto lean = mc::read_calibration_campaign_digest_source_json(text);
  same_reading(full, lean, "campaign digest source reads otherwise than the campaign report");
  if (full) {
    const auto a = mc::summarize_measurement_combination_calibration_campaign(*full);
    const auto b = mc::summarize_measurement_combination_calibration_campaign(*lean);
    tl_fuzz::check(a.has_value() == b.has_value(), "digest of the source differs");
    if (a) tl_fuzz::check(mc::to_json_pretty(*a) == mc::to_json_pretty(*b), "digest of the source differs");
  }
  const auto digest = mc::read_calibration_campaign_digest_json(text);
  const auto head = mc::read_calibration_campaign_digest_head_json(text);
  same_reading(digest, head, "digest head reads otherwise than the digest");
  if (digest) {
    tl_fuzz::check(head->scenarios.size == digest->scenarios.size(), "digest head counts otherwise");
    tl_fuzz::check(head->aggregate == digest->aggregate && head->poi == digest->poi, "digest head differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  campaign_readers(text);
  if (auto spec = mc::read_spec_json(text)) {
    const auto valid = spec->validate();
    tl_fuzz::check(valid || valid.error().kind() == tl_core::ErrorKind::Validation, "validation error of another kind");
    const std::string written = spec->to_json_pretty();
    tl_fuzz::check(written == jw::to_string(*spec, jw::JsonStyle::pretty),
                   "direct writer differs from the record writer", written);
    auto back = mc::read_spec_json(written);
    tl_fuzz::check(back.has_value(), "written combination input does not read back", written,
                   back ? std::string_view{} : std::string_view(back.error().message()));
    tl_fuzz::check(*back == *spec, "combination input changed on a round trip", written);
    tl_fuzz::check(back->to_json_pretty() == written, "combination input text changed on a second write", written);
    tl_fuzz::check(back->validate().has_value() == valid.has_value(), "validation changed on a round trip", written);
  }
  if (auto result = mc::read_result_json(text)) {
    const std::string written = result->to_json_pretty();
    auto back = mc::read_result_json(written);
    tl_fuzz::check(back.has_value(), "written result does not read back", written,
                   back ? std::string_view{} : std::string_view(back.error().message()));
    tl_fuzz::check(*back == *result, "result changed on a round trip", written);
  }
  return 0;
}
