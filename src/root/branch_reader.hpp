// Decoding a branch's baskets into 64-bit floats: flat, one element per entry, or jagged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "root/cache.hpp"
#include "root/error.hpp"
#include "root/tree.hpp"

namespace tl_root::branch_reader {

// Elements of all entries, entry r owning values[offsets[r] .. offsets[r+1]).
struct JaggedCol {
  std::vector<double> values;
  std::vector<std::uint64_t> offsets{0};
};

// A basket that carries an entry offset table: its data length and n+1 offsets.
struct SplitBasket {
  std::uint64_t data_len = 0;
  std::vector<std::uint64_t> offsets;
};

class BranchReader {
 public:
  BranchReader(std::span<const std::uint8_t> file, const tree::BranchInfo& branch, cache::BasketCache* cache,
               bool is_large)
      : file_(file), branch_(branch), cache_(cache), is_large_(is_large) {}

  error::Result<std::vector<cache::Basket>> get_or_read_all_baskets();
  error::Result<JaggedCol> as_jagged_f64();
  error::Result<std::vector<double>> as_f64_indexed(std::uint64_t index, double fill);

 private:
  error::Result<JaggedCol> jagged_with_offset_table();
  // The streamed-vector reading without an offset table, or nothing when no candidate type fits.
  error::Result<std::optional<JaggedCol>> jagged_streamed_candidates();
  error::Result<std::vector<double>> fixed_values();

  std::span<const std::uint8_t> file_;
  const tree::BranchInfo& branch_;
  cache::BasketCache* cache_;
  bool is_large_;
  std::optional<std::vector<cache::Basket>> baskets_;
};

std::vector<double> decode_as_f64(const std::vector<cache::Basket>& baskets, tree::LeafType t);
// One element at pos (the caller guarantees it lies inside the block).
double decode_one_f64(const std::uint8_t* block, std::uint64_t pos, tree::LeafType t);
std::vector<tree::LeafType> leaf_type_candidates(tree::LeafType t);
error::Result<SplitBasket> split_basket_payload_and_offsets(std::span<const std::uint8_t> basket, std::uint64_t n,
                                                            std::uint64_t entry_offset_len);

}  // namespace tl_root::branch_reader

namespace tl_root {
using branch_reader::JaggedCol;
}  // namespace tl_root
