/*
 * Gives leaf types their printable names and finds a tree's branch by name.
 */
#include "root/tree.hpp"

namespace tl_root::tree {

std::string_view leaf_type_name(LeafType t) noexcept {
  switch (t) {
    case LeafType::F32:
      return "F32";
    case LeafType::F64:
      return "F64";
    case LeafType::I32:
      return "I32";
    case LeafType::I64:
      return "I64";
    case LeafType::U32:
      return "U32";
    case LeafType::U64:
      return "U64";
    case LeafType::I16:
      return "I16";
    case LeafType::I8:
      return "I8";
    case LeafType::Bool:
      return "Bool";
    case LeafType::U8:
      return "U8";
    case LeafType::U16:
      return "U16";
    case LeafType::Other:
      return "Other";
  }
  // Reached for a value outside the enumerators, since the switch handles each of them.
  return "Other";
}

const BranchInfo* Tree::find_branch(std::string_view branch) const {
  // The first match wins when names repeat. The result points into branches, so changing that
  // vector can invalidate it.
  for (const auto& b : branches) {
    if (b.name == branch) return &b;
  }
  return nullptr;
}

}  // namespace tl_root::tree
