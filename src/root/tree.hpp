// A tree read from its key: its name, entry count and the readable branches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tl_root::tree {

// Element type of a branch's values. U8 and U16 are the unsigned byte and short leaves.
enum class LeafType : std::uint8_t { F32, F64, I32, I64, U32, U64, I16, I8, Bool, U8, U16, Other };

std::string_view leaf_type_name(LeafType t) noexcept;
// Bytes per element (0 for Other).
constexpr std::size_t leaf_width(LeafType t) noexcept {
  switch (t) {
    case LeafType::F64:
    case LeafType::I64:
    case LeafType::U64:
      return 8;
    case LeafType::F32:
    case LeafType::I32:
    case LeafType::U32:
      return 4;
    case LeafType::I16:
    case LeafType::U16:
      return 2;
    case LeafType::I8:
    case LeafType::U8:
    case LeafType::Bool:
      return 1;
    case LeafType::Other:
      return 0;
  }
  return 0;
}

struct BranchInfo {
  std::string name;
  std::vector<std::int32_t> basket_bytes;
  std::vector<std::uint64_t> basket_entry;
  std::vector<std::uint64_t> basket_seek;
  std::size_t entry_offset_len = 0;
  std::uint64_t entries = 0;
  std::size_t n_baskets = 0;
  LeafType leaf_type = LeafType::F64;
  // Read from a TBranchElement: only such branches hold streamed std::vector entries.
  bool is_element = false;
};

struct Tree {
  std::string name;
  std::vector<BranchInfo> branches;
  std::uint64_t entries = 0;

  const BranchInfo* find_branch(std::string_view branch) const;
};

}  // namespace tl_root::tree

namespace tl_root {
using tree::BranchInfo;
using tree::LeafType;
using tree::Tree;
}  // namespace tl_root
