// Parquet files: any bytes either fail with an error value or decode into batches whose
// every row the yields and modifiers ingest can read.
#include <cstdint>
#include <span>

#include "support/parquet.hpp"
#include "translate_arrow/ingest.hpp"

namespace ingest = tl_translate::arrow::ingest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tl_support::parquet::ReadOptions opts;
  opts.batch_size = 2;  // many batch boundaries
  auto batches = tl_support::parquet::read_batches(std::span<const std::uint8_t>(data, size), opts);
  if (!batches) return 0;
  ingest::ArrowIngestConfig cfg;
  (void)ingest::from_record_batches(*batches, cfg);
  (void)ingest::from_record_batches_with_modifiers(*batches, *batches, cfg);
  return 0;
}
