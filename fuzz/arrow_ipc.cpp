// Arrow IPC streams: any bytes either fail with an error value or decode into batches whose
// every row the yields and modifiers ingest can read.
#include <cstdint>
#include <span>

#include "support/arrow_ipc.hpp"
#include "translate_arrow/ingest.hpp"

namespace ingest = tl_translate::arrow::ingest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto batches = tl_support::arrow_ipc::read_stream(std::span<const std::uint8_t>(data, size));
  if (!batches) return 0;
  ingest::ArrowIngestConfig cfg;
  (void)ingest::from_record_batches(*batches, cfg);
  (void)ingest::from_record_batches_with_modifiers(*batches, *batches, cfg);
  return 0;
}
