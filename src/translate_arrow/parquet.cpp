/*
 * Reads Parquet files into record batches and hands them to the ingest functions, which build the
 * workspace. The entry points ask for just the columns that ingest lists for the table at hand.
 * Failures are labelled by stage, as Io for opening, Parquet for decoding and Ingest for building,
 * so an entry point returns a read error as it is and wraps an ingest error itself.
 */
#include "translate_arrow/parquet.hpp"

#include "support/mapped_file.hpp"
#include "support/parquet.hpp"

namespace tl_translate::arrow::parquet {

std::string ParquetError::display() const {
  switch (kind) {
    case Kind::Parquet:
      return "Parquet read/write error: " + text;
    case Kind::Arrow:
      return "Arrow error: " + text;
    case Kind::Io:
      return "IO error: " + text;
    case Kind::Ingest:
      return "Ingest error: " + text;
    case Kind::Export:
      return "Export error: " + text;
  }
  return text;
}

tl_core::Error ParquetError::to_error() const {
  // A failure to open the file stays an IO error; the other kinds, a Parquet decoding failure
  // included, become validation errors.
  return kind == Kind::Io ? tl_core::Error::io(display()) : tl_core::Error::validation(display());
}

ParquetResult<std::vector<ingest::RecordBatch>> read_parquet_mmap(const std::string& path,
                                                                  std::span<const std::string_view> columns) {
  auto file = tl_support::mapped_file::MappedFile::open(path);
  if (!file) return std::unexpected(ParquetError{ParquetError::Kind::Io, file.error().message}.to_error());
  tl_support::parquet::ReadOptions opts;
  // An empty `columns` leaves opts.columns unset instead of naming an empty set.
  if (!columns.empty()) opts.columns.emplace(columns.begin(), columns.end());
  // The batches own their buffers, so the map can go when the read is done.
  auto batches = tl_support::parquet::read_batches(file->bytes(), opts);
  if (!batches) return std::unexpected(ParquetError{ParquetError::Kind::Parquet, batches.error().message}.to_error());
  return std::move(*batches);
}

namespace {

// An ingest failure (its message is the ingest error's display text).
tl_core::Error ingest_error(const tl_core::Error& e) {
  // Puts this component's prefix before the ingest text, as in "Ingest error: missing required
  // column: yields".
  return ParquetError{ParquetError::Kind::Ingest, e.message()}.to_error();
}

}  // namespace

ParquetResult<ingest::Workspace> from_parquet(const std::string& path, const ingest::ArrowIngestConfig& config) {
  auto batches = read_parquet_mmap(path, ingest::yields_columns());
  if (!batches) return std::unexpected(batches.error());
  auto ws = ingest::from_record_batches(*batches, config);
  if (!ws) return std::unexpected(ingest_error(ws.error()));
  return std::move(*ws);
}

// The yields file is read first, so its failure is the one reported when neither file can be read.
// A modifiers file without rows gives the same workspace as from_parquet on the yields file.
ParquetResult<ingest::Workspace> from_parquet_with_modifiers(const std::string& yields_path,
                                                             const std::string& modifiers_path,
                                                             const ingest::ArrowIngestConfig& config) {
  auto yields = read_parquet_mmap(yields_path, ingest::yields_columns());
  if (!yields) return std::unexpected(yields.error());
  auto mods = read_parquet_mmap(modifiers_path, ingest::modifiers_columns());
  if (!mods) return std::unexpected(mods.error());
  auto ws = ingest::from_record_batches_with_modifiers(*yields, *mods, config);
  if (!ws) return std::unexpected(ingest_error(ws.error()));
  return std::move(*ws);
}

}  // namespace tl_translate::arrow::parquet
