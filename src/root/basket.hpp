// Reading one basket: the key at a branch's basket position and its uncompressed object bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "root/cache.hpp"
#include "root/error.hpp"

namespace tl_root::basket {

error::Result<std::vector<std::uint8_t>> read_basket_data(std::span<const std::uint8_t> file, std::uint64_t pos,
                                                          bool is_large);
// Through the cache when one is given: a hit is returned as it is, a miss is read and stored.
error::Result<cache::Basket> read_basket_data_cached(std::span<const std::uint8_t> file, std::uint64_t pos,
                                                     bool is_large, cache::BasketCache* cache);

}  // namespace tl_root::basket
