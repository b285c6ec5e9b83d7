// Block decompression for the columnar readers: snappy, gzip (zlib), zstd, LZ4 raw blocks and
// the Hadoop-framed LZ4 of older Parquet writers. The caller states the decompressed size
// (from the page header); output of any other size is refused, so no input can make the
// reader allocate beyond what it declared and what the file can back.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tl_support::codecs {

enum class Codec : unsigned char { Uncompressed, Snappy, Gzip, Zstd, Lz4Raw, Lz4Hadoop };

// Decompresses `in` into `out` (exactly out.size() bytes). Returns an empty string on
// success, else the reason.
std::string decompress(Codec codec, std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace tl_support::codecs
