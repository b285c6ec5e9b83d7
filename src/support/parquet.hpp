// A Parquet file reader that decodes into the columnar record batches: the footer and page
// headers (Thrift compact), data pages v1 and v2, PLAIN and dictionary encodings with
// RLE/bit-packed levels and indices, 3-level and legacy 2-level lists, and the codecs
// UNCOMPRESSED, SNAPPY, GZIP, ZSTD, LZ4_RAW and Hadoop LZ4 (BROTLI and LZO are refused).
//
// Only the requested columns are decoded (when decodable: Utf8/LargeUtf8, Float64 and
// List/LargeList of Float64); the others appear in the schema with their Arrow type and
// `decoded` false. The `ARROW:schema` entry of the key-value metadata, when present,
// decides the Large and dictionary types. Every count and size read from the file is checked
// against the bytes at hand; violations are `Parquet` errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/columnar.hpp"

namespace tl_support::parquet {

using columnar::CResult;
using columnar::RecordBatch;
using columnar::Schema;

struct ReadOptions {
  // Top-level column names to decode; nullopt decodes every decodable column.
  std::optional<std::vector<std::string>> columns;
  // Rows per batch; batches run on across row groups.
  std::int64_t batch_size = 1024;
};

// The file's batches, in row order. They own their buffers (nothing points into `file`).
// A file of zero rows gives no batch.
CResult<std::vector<RecordBatch>> read_batches(std::span<const std::uint8_t> file, const ReadOptions& options = {});

// The schema alone (Arrow types and the file's key-value metadata).
CResult<Schema> read_schema(std::span<const std::uint8_t> file);

}  // namespace tl_support::parquet
