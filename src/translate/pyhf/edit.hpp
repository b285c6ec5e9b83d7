// Whole-workspace edits: canonical sort and digest, prune, rename, combine. Each returns a
// new workspace and leaves its inputs unchanged.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "translate/pyhf/schema.hpp"

namespace tl_translate::pyhf::edit {

using schema::Workspace;

// Stable sorts by name, names compared as unsigned bytes: modifiers by (name, type name)
// in every sample, samples in every channel, channels, observations, measurements.
// Parameter configurations, bins and JSON values keep their order.
Workspace sorted(const Workspace& ws);
Workspace sorted(Workspace&& ws);  // sorts the given workspace in place and returns it

// Lower-case hexadecimal SHA-256 of the compact text of the sorted workspace.
std::string digest(const Workspace& ws);
std::string digest(Workspace&& ws);

// Drops channels (with their observations), samples and modifiers (in every channel) and
// measurements by name. Observations naming no remaining channel are dropped as well.
Workspace prune(const Workspace& ws, const std::vector<std::string>& channels, const std::vector<std::string>& samples,
                const std::vector<std::string>& modifiers, const std::vector<std::string>& measurements);

using NameMap = std::map<std::string, std::string>;

// Renames from old to new name, all maps applied at once to the names of the input. The
// modifier map also renames parameter configurations (not the parameter of interest, and
// not Unknown modifiers); the channel map also renames observations.
Workspace rename(const Workspace& ws, const NameMap& channels, const NameMap& samples, const NameMap& modifiers,
                 const NameMap& measurements);

enum class CombineJoin : unsigned char { None, Outer, LeftOuter, RightOuter };

// Merges two workspaces; a channel name present on both sides is resolved by `join`.
// Fails (Validation error) on an overlap under None, or under Outer when the two channels'
// compact texts differ; overlapping names are taken in the left workspace's channel order.
tl_core::Result<Workspace> combine(const Workspace& left, const Workspace& right, CombineJoin join);

}  // namespace tl_translate::pyhf::edit
