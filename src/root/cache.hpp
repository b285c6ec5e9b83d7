// Memory-bounded LRU store of uncompressed baskets, keyed by the basket's file position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tl_root::cache {

// An uncompressed basket, shared and never modified.
using Basket = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kDefaultBudget = 268435456;  // 256 MiB

struct Entry {
  std::optional<std::uint64_t> prev;  // next older
  std::optional<std::uint64_t> next;  // next newer
  Basket data;
  std::size_t size = 0;
};

// The guarded state: a recency list threaded through the map by key.
struct Inner {
  std::unordered_map<std::uint64_t, Entry> map;
  std::optional<std::uint64_t> head;  // least recently used
  std::optional<std::uint64_t> tail;  // most recently used
  std::size_t current_bytes = 0;
  std::size_t max_bytes = kDefaultBudget;

  void detach(std::uint64_t key);
  void push_back(std::uint64_t key);
  void remove(std::uint64_t key);
};

class BasketCache {
 public:
  explicit BasketCache(std::size_t max_bytes = kDefaultBudget) { inner_.max_bytes = max_bytes; }
  BasketCache(const BasketCache&) = delete;
  BasketCache& operator=(const BasketCache&) = delete;

  Basket get(std::uint64_t key);
  // Stores the bytes (evicting the oldest entries as needed) unless they exceed the whole
  // budget; returns the shared block either way.
  Basket insert(std::uint64_t key, std::vector<std::uint8_t> bytes);

  // For tests: the keys from oldest to newest, and the bytes held.
  std::vector<std::uint64_t> keys_oldest_first();
  std::size_t current_bytes();

 private:
  std::mutex mutex_;
  Inner inner_;
};

}  // namespace tl_root::cache

namespace tl_root {
using cache::BasketCache;
}  // namespace tl_root
