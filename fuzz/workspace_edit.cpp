// Workspace edits: two workspaces and a line of names, separated by lines "%%". Sorting is
// idempotent and keeps the digest; prune, rename and every combine join give workspaces that
// write texts which read back.
#include <string>

#include "common.hpp"
#include "translate/pyhf/edit.hpp"
#include "translate/pyhf/schema.hpp"

namespace edit = tl_translate::pyhf::edit;
using tl_translate::pyhf::schema::JsonStyle;
using tl_translate::pyhf::schema::Workspace;

namespace {

// The reader's error is passed on only when reading failed, because the arguments are built before
// check runs and a successful result holds no error.
void check_readable(const Workspace& ws, const char* what) {
  const std::string text = ws.to_json(JsonStyle::pretty);
  auto back = Workspace::from_json_str(text);
  tl_fuzz::check(back.has_value(), what, text, back ? std::string_view{} : std::string_view(back.error().display()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tl_fuzz::split(data, size, 3);
  auto left = Workspace::from_json_str(parts[0]);
  if (!left) return 0;
  // With fewer than three parts the name list comes from empty text.
  const std::vector<std::string> names = tl_fuzz::names(parts.size() == 3 ? parts[2] : std::string_view{});

  const Workspace once = edit::sorted(*left);
  const std::string once_text = once.to_json(JsonStyle::compact);
  tl_fuzz::check(edit::sorted(once).to_json(JsonStyle::compact) == once_text, "sorting is not idempotent", once_text);
  // The digest has to ignore the ordering that sorting changes.
  tl_fuzz::check(edit::digest(*left) == edit::digest(once), "sorting changed the digest", once_text);

  // One list serves all four arguments, so a name can match in whichever of them it applies.
  check_readable(edit::prune(*left, names, names, names, names), "pruned workspace does not read back");
  check_readable(edit::prune(*left, {}, {}, {}, {}), "pruned workspace does not read back");
  edit::NameMap map;
  // Names are taken in pairs, old then new: a, b, c maps a to b and drops c. A repeated old name
  // keeps its last target.
  for (std::size_t i = 0; i + 1 < names.size(); i += 2) map[names[i]] = names[i + 1];
  check_readable(edit::rename(*left, map, map, map, map), "renamed workspace does not read back");

  // Without a second part the workspace is combined with itself, so every name collides.
  auto right = parts.size() >= 2 ? Workspace::from_json_str(parts[1]) : left;
  if (!right) return 0;
  for (auto join : {edit::CombineJoin::None, edit::CombineJoin::Outer, edit::CombineJoin::LeftOuter,
                    edit::CombineJoin::RightOuter}) {
    // A join may refuse the pair; only a workspace it does produce must read back.
    if (auto combined = edit::combine(*left, *right, join)) check_readable(*combined, "combined workspace does not read back");
  }
  return 0;
}
