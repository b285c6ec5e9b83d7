// Yields and modifiers tables read from Parquet files.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "translate_arrow/ingest.hpp"

namespace tl_translate::arrow::parquet {

struct ParquetError {
  enum class Kind : unsigned char { Parquet, Arrow, Io, Ingest, Export };
  Kind kind = Kind::Parquet;
  std::string text;  // the held error's display text
  std::string display() const;
  // The component's error as the engine's (kind Io for Io, else Validation; the display text
  // as its message).
  tl_core::Error to_error() const;
};

// Failures leave the component as tl_core::Error values made by ParquetError::to_error.
template <class T>
using ParquetResult = tl_core::Result<T>;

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
