// The tree streamer, read only as far as the branch list needs: branch and leaf arrays with
// their class tags, and the basket bookkeeping of each branch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "root/error.hpp"
#include "root/rbuffer.hpp"
#include "root/tree.hpp"

namespace tl_root::objects::ttree {

struct TBranchFields {
  std::string name;
  std::vector<std::int32_t> basket_bytes;
  std::vector<std::uint64_t> basket_entry;
  std::vector<std::uint64_t> basket_seek;
  std::int32_t entry_offset_len = 0;
  std::uint64_t entries = 0;
  std::size_t n_baskets = 0;
  tree::LeafType leaf_type = tree::LeafType::Other;
  bool is_element = false;
  std::vector<tree::BranchInfo> child_branches;
  std::uint64_t end_pos = 0;

  tree::BranchInfo into_branch_info() &&;
};

// Class names seen while one object array is read; each array starts with an empty one.
class ClassRefTracker {
 public:
  struct Element {
    std::string class_name;
    std::uint64_t end;  // not clamped
  };
  // Nothing for a null element.
  error::Result<std::optional<Element>> read_element(RBuffer& buf);
  std::optional<std::string> lookup_by_interval(std::uint64_t offset) const;
  std::optional<std::string> unique_class_name() const;

  std::vector<std::pair<std::uint64_t, std::string>> offsets;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> ranges;
};

error::Result<std::vector<tree::BranchInfo>> read_tobjarray_branches(RBuffer& buf);
error::Result<TBranchFields> read_tbranch_base(RBuffer& buf, bool is_element);
error::Result<tree::LeafType> read_tobjarray_leaves(RBuffer& buf);

tree::LeafType leaf_type_from_vector_class_name(std::string_view text);
tree::LeafType leaf_type_from_title(std::string_view text);

// True when TL_ROOT_TTREE_DEBUG is set (to any valid UTF-8 text, the empty one included).
bool debug_enabled();

}  // namespace tl_root::objects::ttree
