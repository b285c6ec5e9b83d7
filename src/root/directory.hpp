// Key lists of directories.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "root/error.hpp"
#include "root/key.hpp"

namespace tl_root::directory {

struct Directory {
  // The key list at seek_keys: one heading key (discarded), a count, then that many keys.
  static error::Result<std::vector<Key>> read_key_list(std::span<const std::uint8_t> file, std::uint64_t seek_keys,
                                                       bool is_large);
  // A subdirectory's key list, from the directory record at offset 0 of its key's payload.
  static error::Result<std::vector<Key>> read_from_payload(std::span<const std::uint8_t> payload, bool is_large,
                                                           std::span<const std::uint8_t> file);
};

// Among the keys named `name`, the one of the highest cycle (the later one on a tie).
const Key* choose_key(const std::vector<Key>& keys, std::string_view name);

}  // namespace tl_root::directory

namespace tl_root {
using directory::Directory;
}  // namespace tl_root
