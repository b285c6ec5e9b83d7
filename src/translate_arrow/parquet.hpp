// Yields and modifiers tables read from Parquet files.
#pragma once

#include <string>
#include <vector>

#include "translate_arrow/ingest.hpp"

namespace tl_translate::arrow::parquet {

struct ParquetError {
  enum class Kind : unsigned char { Parquet, Arrow, Io, Ingest, Export };
  Kind kind = Kind::Parquet;
  std::string text;  // the held error's display text
  std::string display() const;
};

template <class T>
using ParquetResult = std::expected<T, ParquetError>;

// Every record batch of the file at `path` (mapped read-only), decoding only `columns`
// (every decodable column when empty).
ParquetResult<std::vector<ingest::RecordBatch>> read_parquet_mmap(const std::string& path,
                                                                  std::span<const std::string_view> columns = {});

ParquetResult<ingest::Workspace> from_parquet(const std::string& path, const ingest::ArrowIngestConfig& config);
// The yields file is read completely before the modifiers file is opened.
ParquetResult<ingest::Workspace> from_parquet_with_modifiers(const std::string& yields_path,
                                                             const std::string& modifiers_path,
                                                             const ingest::ArrowIngestConfig& config);

}  // namespace tl_translate::arrow::parquet
