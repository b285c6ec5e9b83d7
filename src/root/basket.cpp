/*
 * Turns a basket position in the file into its uncompressed object bytes, by way of the key stored
 * there and, if one is given, through a cache.
 */
#include "root/basket.hpp"

#include "root/decompress.hpp"
#include "root/key.hpp"

namespace tl_root::basket {

using error::fail;

error::Result<std::vector<std::uint8_t>> read_basket_data(std::span<const std::uint8_t> file, std::uint64_t p,
                                                          bool is_large) {
  const std::uint64_t len = file.size();
  if (p >= len) return fail(RootError::buffer_underflow(p, 1, 0));
  RBuffer b(file, p);
  TL_ROOT_ASSIGN(const Key k, Key::read(b, is_large));
  // Both lengths come from the file, so each is checked before the subtraction or subspan that
  // uses it.
  if (k.nbytes > len - p) return fail(RootError::buffer_underflow(p, k.nbytes, len - p));
  if (k.keylen > k.nbytes) return fail(RootError::buffer_underflow(p + k.nbytes, k.keylen - k.nbytes, 0));
  const auto stored = file.subspan(p + k.keylen, k.nbytes - k.keylen);
  // Equal sizes mean the object was stored uncompressed.
  if (stored.size() == k.objlen) return std::vector<std::uint8_t>(stored.begin(), stored.end());
  return decompress::decompress(stored, k.objlen);
}

error::Result<cache::Basket> read_basket_data_cached(std::span<const std::uint8_t> file, std::uint64_t pos,
                                                     bool is_large, cache::BasketCache* cache) {
  if (cache) {
    // The cache is given only pos, so one cache must serve a single file.
    if (auto hit = cache->get(pos)) return hit;
  }
  TL_ROOT_ASSIGN(std::vector<std::uint8_t> bytes, read_basket_data(file, pos, is_large));
  if (cache) return cache->insert(pos, std::move(bytes));
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace tl_root::basket
