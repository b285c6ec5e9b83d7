/*
 * Keeps recently used blocks within a byte budget. Lookups and inserts take the store's mutex,
 * then work on the map and on a recency list whose links are keys held in the map's entries. A hit
 * moves its key to the newest end, and an insert evicts from the oldest end until the new block
 * fits.
 */
#include "root/cache.hpp"

namespace tl_root::cache {

// Unlinks the key but leaves its entry in the map and the byte count as they are. With A, B, C
// linked, detaching B joins A to C.
void Inner::detach(std::uint64_t key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  Entry& e = it->second;
  if (e.prev) {
    map.at(*e.prev).next = e.next;
  } else {
    head = e.next;
  }
  if (e.next) {
    map.at(*e.next).prev = e.prev;
  } else {
    tail = e.prev;
  }
  e.prev.reset();
  e.next.reset();
}

void Inner::push_back(std::uint64_t key) {
  if (map.empty() || tail == key) return;
  // The key must already be in the map and unlinked, since map.at throws for an absent one.
  Entry& e = map.at(key);
  if (tail) {
    map.at(*tail).next = key;
    e.prev = tail;
    e.next.reset();
    tail = key;
  } else {
    e.prev.reset();
    e.next.reset();
    head = tail = key;
  }
}

void Inner::remove(std::uint64_t key) {
  auto it = map.find(key);
  if (it == map.end()) return;
  detach(key);
  const std::size_t s = it->second.size;
  current_bytes = s > current_bytes ? 0 : current_bytes - s;
  map.erase(it);
}

Basket BasketCache::get(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto it = inner_.map.find(key);
  if (it == inner_.map.end()) return nullptr;
  if (inner_.tail != key) {
    inner_.detach(key);
    inner_.push_back(key);
  }
  return it->second.data;
}

Basket BasketCache::insert(std::uint64_t key, std::vector<std::uint8_t> bytes) {
  const std::size_t s = bytes.size();
  std::lock_guard lock(mutex_);
  if (s > inner_.max_bytes) return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Removing a block held under the same key first keeps its bytes from counting twice. With a
  // budget of 100 and blocks of 40 and 50 held, inserting 30 evicts the older 40 and leaves 80.
  inner_.remove(key);
  while (inner_.current_bytes + s > inner_.max_bytes && inner_.head) inner_.remove(*inner_.head);
  auto block = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  inner_.map.emplace(key, Entry{std::nullopt, std::nullopt, block, s});
  inner_.push_back(key);
  inner_.current_bytes += s;
  return block;
}

std::vector<std::uint64_t> BasketCache::keys_oldest_first() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (auto k = inner_.head; k; k = inner_.map.at(*k).next) out.push_back(*k);
  return out;
}

std::size_t BasketCache::current_bytes() {
  std::lock_guard lock(mutex_);
  return inner_.current_bytes;
}

}  // namespace tl_root::cache
