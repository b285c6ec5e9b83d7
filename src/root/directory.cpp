/*
 * Reads the keys stored in a directory and picks one by name. A subdirectory's record gives the
 * position of its key list, which is then read from the whole file, not from the payload. The
 * first read error is passed on to the caller.
 */
#include "root/directory.hpp"

#include <algorithm>

namespace tl_root::directory {

error::Result<std::vector<Key>> Directory::read_key_list(std::span<const std::uint8_t> file, std::uint64_t seek_keys,
                                                         bool is_large) {
  RBuffer b(file, std::min<std::uint64_t>(seek_keys, file.size()));
  TL_ROOT_TRY(Key::read(b, is_large));
  TL_ROOT_ASSIGN(const std::uint32_t count, b.read_u32());
  std::vector<Key> keys;
  // A key record takes at least 29 bytes: never reserve more than the rest could hold.
  keys.reserve(std::min<std::uint64_t>(count, b.remaining() / 29));
  for (std::uint32_t i = 0; i < count; ++i) {
    TL_ROOT_ASSIGN(Key k, Key::read(b, is_large));
    keys.push_back(std::move(k));
  }
  return keys;
}

error::Result<std::vector<Key>> Directory::read_from_payload(std::span<const std::uint8_t> payload, bool is_large,
                                                             std::span<const std::uint8_t> file) {
  RBuffer b(payload);
  TL_ROOT_ASSIGN(const std::uint16_t version, b.read_u16());
  TL_ROOT_TRY(b.skip(4 + 4 + 4 + 4));  // fDatimeC, fDatimeM, fNbytesKeys, fNbytesName
  std::uint64_t seek_keys = 0;
  // Above version 1000 file positions take 8 bytes instead of 4, so the two skipped here span 16
  // bytes or 8.
  if (version > 1000) {
    TL_ROOT_TRY(b.skip(16));
    TL_ROOT_ASSIGN(seek_keys, b.read_u64());
  } else {
    TL_ROOT_TRY(b.skip(8));
    TL_ROOT_ASSIGN(seek_keys, b.read_u32());
  }
  // Position 0 gives an empty list, not an error.
  if (seek_keys == 0) return std::vector<Key>{};
  return read_key_list(file, seek_keys, is_large);
}

const Key* choose_key(const std::vector<Key>& keys, std::string_view name) {
  const Key* best = nullptr;
  for (const Key& k : keys) {
    if (k.name != name) continue;
    // For cycles 1, 3, 3 the last key is chosen. The result points into keys, so it must not
    // outlive that vector; without a match it is null.
    if (!best || k.cycle >= best->cycle) best = &k;
  }
  return best;
}

}  // namespace tl_root::directory
