// Compressed blocks of key payloads and baskets: "ZL" (zlib), "XZ" (xz), "L4" (LZ4) and "ZS" (zstd).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "root/error.hpp"

namespace tl_root::decompress {

// Largest expected output accepted (256 MiB).
inline constexpr std::uint64_t kMaxDecompressed = 268435456;

// Exactly `expected` bytes decoded from a sequence of compressed blocks.
error::Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> src, std::uint64_t expected);
// The same into `out` (emptied first); its contents after a failure are unspecified.
error::Status decompress_into(std::span<const std::uint8_t> src, std::uint64_t expected,
                              std::vector<std::uint8_t>& out);

}  // namespace tl_root::decompress
