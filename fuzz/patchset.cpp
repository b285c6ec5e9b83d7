// Patch-set application: a workspace (any JSON document) and a patch set, separated by a line
// "%%". Every patch entry is applied; a patched document must write a text that reads back
// to the same value (the nesting limit of the patch keeps every result readable).
#include <string>

#include "common.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "translate/pyhf/patchset.hpp"

namespace jr = tl_support::json_read;
namespace jw = tl_support::json_write;
namespace ps = tl_translate::pyhf::patchset;

namespace {

std::string write_generic(const nlohmann::json& v, jw::JsonStyle style) {
  jw::Writer w(style);
  w.generic(v);
  return w.take();
}

void check_readable(const nlohmann::json& patched) {
  const std::string text = write_generic(patched, jw::JsonStyle::pretty);
  auto back = jr::parse_generic(text);
  tl_fuzz::check(back.has_value(), "patched document does not read back", text,
                 back ? std::string_view{} : std::string_view(back.error().text()));
  tl_fuzz::check(write_generic(*back, jw::JsonStyle::compact) == write_generic(patched, jw::JsonStyle::compact),
                 "patched document changed on a round trip", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tl_fuzz::split(data, size, 2);
  auto set = ps::PatchSet::from_json_str(parts.back());
  if (!set) return 0;
  auto ws = jr::parse_generic(parts.size() == 2 ? parts[0] : std::string_view("{}"));
  if (!ws) return 0;
  if (auto patched = set->apply_to_value(*ws)) check_readable(*patched);
  for (const auto& entry : set->patches) {
    if (auto patched = set->apply_to_value(*ws, entry.metadata.name)) check_readable(*patched);
  }
  (void)set->apply_to_value(*ws, std::string_view("\x01no such patch"));
  return 0;
}
