// XML export: a workspace and an output prefix, separated by a line "%%". Every file lands
// below the prefix, the combination document first.
#include <string>

#include "common.hpp"
#include "translate/pyhf/schema.hpp"
#include "translate/pyhf/xml_export.hpp"

using tl_translate::pyhf::schema::Workspace;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tl_fuzz::split(data, size, 2);
  auto ws = Workspace::from_json_str(parts[0]);
  if (!ws) return 0;
  const std::string prefix(parts.size() == 2 ? parts[1] : std::string_view("output"));
  auto files = tl_translate::pyhf::xml_export::workspace_to_xml(*ws, prefix);
  if (!files) return 0;
  tl_fuzz::check(files->size() == ws->channels.size() + 1, "one file per channel plus the combination");
  tl_fuzz::check((*files)[0].first == prefix + "/combination.xml", "combination document first", (*files)[0].first);
  for (const auto& file : *files) {
    const std::string& name = file.first;
    tl_fuzz::check(name.starts_with(prefix + "/") && name.find('/', prefix.size() + 1) == std::string::npos,
                   "file outside the prefix", name);
  }
  return 0;
}
