/*
 * Classifies a JSON text in two stages. A cheap search of the head for quoted key names comes
 * first; if no combination matches, the whole text is parsed and its top-level keys are examined.
 * Both stages test HS3 first, then pyhf, then the simplified format, so a document with marks of
 * several gets the earliest.
 */
#include "translate/detect.hpp"

#include <nlohmann/json.hpp>

#include "support/json_read.hpp"
#include "translate/simplified/schema.hpp"

namespace tl_translate::detect {

namespace {

using json = nlohmann::json;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool has_key(const json::object_t& obj, const char* key) { return obj.find(key) != obj.end(); }

// Stricter than the scan: hs3_version must sit inside the metadata object, and the schema version
// must be a string equal to kSchemaVersion. Text that does not parse, or whose root is no object,
// is Unrecognized.
WorkspaceFormat classify_parsed(std::string_view text) {
  auto parsed = tl_support::json_read::parse_generic(text);
  if (!parsed || !parsed->is_object()) return WorkspaceFormat::Unrecognized;
  const auto& obj = parsed->get_ref<const json::object_t&>();
  if (has_key(obj, "distributions")) {
    const auto meta = obj.find("metadata");
    if (meta != obj.end() && meta->second.is_object() &&
        has_key(meta->second.get_ref<const json::object_t&>(), "hs3_version")) {
      return WorkspaceFormat::Hs3;
    }
  }
  if (has_key(obj, "channels") && has_key(obj, "measurements")) return WorkspaceFormat::Pyhf;
  const auto version = obj.find("schema_version");
  if (version != obj.end() && version->second.is_string() &&
      version->second.get_ref<const std::string&>() == simplified::schema::kSchemaVersion) {
    return WorkspaceFormat::SimplifiedLikelihood;
  }
  return WorkspaceFormat::Unrecognized;
}

}  // namespace

std::string_view detection_head(std::string_view text) {
  if (text.size() <= kHeadBytes) return text;
  // text[end] is the first byte left out. If it is a continuation byte, the cut would split a
  // character, so end moves back to that character's lead byte: a two-byte character at 1999 gives
  // a head of 1999 bytes.
  std::size_t end = kHeadBytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

WorkspaceFormat detect_format(std::string_view text) {
  const std::string_view head = detection_head(text);
  auto has = [&](std::string_view marker) { return head.find(marker) != std::string_view::npos; };
  if (has("\"distributions\"") && has("\"hs3_version\"")) return WorkspaceFormat::Hs3;
  if (has("\"channels\"") && has("\"measurements\"")) return WorkspaceFormat::Pyhf;
  if (has("\"talvoris_simplified_likelihood_v0\"")) return WorkspaceFormat::SimplifiedLikelihood;
  return classify_parsed(text);
}

}  // namespace tl_translate::detect
