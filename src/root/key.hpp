// One key record (TKey header): where an object is stored and how big it is.
#pragma once

#include <cstdint>
#include <string>

#include "root/error.hpp"
#include "root/rbuffer.hpp"

namespace tl_root::key {

struct Key {
  std::string class_name;
  std::string name;
  std::string title;
  std::uint64_t seek_key = 0;
  std::uint64_t seek_pdir = 0;
  std::uint32_t nbytes = 0;
  std::uint32_t objlen = 0;
  std::uint32_t datime = 0;
  std::uint16_t version = 0;
  std::uint16_t keylen = 0;
  std::uint16_t cycle = 0;

  // Reads one key record at the cursor; offsets are 8 bytes wide in a large file or when the
  // key's own version is above 1000.
  static error::Result<Key> read(RBuffer& buf, bool is_large);
};

}  // namespace tl_root::key

namespace tl_root {
using key::Key;
}  // namespace tl_root
