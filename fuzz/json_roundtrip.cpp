// JSON record reader and writer: a text that reads must write a text that reads back to the
// same value, and writing again gives the same bytes (generic values and workspaces).
#include <string>
#include <variant>

#include "common.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "translate/pyhf/schema.hpp"

namespace jr = tl_support::json_read;
namespace jw = tl_support::json_write;
using tl_translate::pyhf::schema::JsonStyle;
using tl_translate::pyhf::schema::Workspace;

namespace {

std::string write_generic(const nlohmann::json& v, jw::JsonStyle style) {
  jw::Writer w(style);
  w.generic(v);
  return w.take();
}

void generic_round_trip(std::string_view text) {
  auto v = jr::parse_generic(text);
  if (!v) return;
  const std::string compact = write_generic(*v, jw::JsonStyle::compact);
  for (const std::string& written : {compact, write_generic(*v, jw::JsonStyle::pretty)}) {
    auto back = jr::parse_generic(written);
    tl_fuzz::check(back.has_value(), "written generic value does not read back", written,
                   back ? std::string_view{} : std::string_view(back.error().text()));
    tl_fuzz::check(write_generic(*back, jw::JsonStyle::compact) == compact, "generic value changed on a round trip",
                   compact, written);
  }
}

bool has_unknown_modifier(const Workspace& ws) {
  for (const auto& ch : ws.channels)
    for (const auto& s : ch.samples)
      for (const auto& m : s.modifiers)
        if (std::holds_alternative<tl_translate::pyhf::schema::Unknown>(m)) return true;
  return false;
}

void workspace_round_trip(std::string_view text) {
  auto ws = Workspace::from_json_str(text);
  if (!ws) return;
  const std::string first = ws->to_json(JsonStyle::compact);
  auto back = Workspace::from_json_str(first);
  tl_fuzz::check(back.has_value(), "written workspace does not read back", first,
                 back ? std::string_view{} : std::string_view(back.error().display()));
  const std::string second = back->to_json(JsonStyle::compact);
  // An Unknown modifier kept only for a repeated key reads back as a known one: the text is
  // stable from the second writing on.
  if (has_unknown_modifier(*ws) && second != first) {
    auto again = Workspace::from_json_str(second);
    tl_fuzz::check(again.has_value() && again->to_json(JsonStyle::compact) == second,
                   "workspace text not stable after two round trips", second);
  } else {
    tl_fuzz::check(second == first, "workspace changed on a round trip", first, second);
  }
  auto pretty = Workspace::from_json_str(back->to_json(JsonStyle::pretty));
  tl_fuzz::check(pretty.has_value() && pretty->to_json(JsonStyle::compact) == second,
                 "pretty workspace text reads back differently", second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  generic_round_trip(text);
  workspace_round_trip(text);
  return 0;
}
