// Columnar decoders and the yields export on the table that bench/arrow_bench_peer.mjs writes
// (TL_ARROW_BENCH_DIR, default bench/out/arrow): 1e5 rows x 100 bins. bench/arrow_bench.py
// runs both sides and prints the ratios against their targets.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/arrow_ipc.hpp"
#include "support/parquet.hpp"
#include "translate_arrow/ingest.hpp"

namespace {

namespace ipc = tl_support::arrow_ipc;
namespace col = tl_support::columnar;

// Times decoding an Arrow IPC stream and a Parquet table, copying decoded rows out, and writing
// the same columns back as an IPC stream. Each input is loaded on first use and kept for the
// process, so disk reading stays out of the timed loops: the emptiness test that opens each
// benchmark triggers the load. A file that can't be opened gives an empty vector, which ends the
// benchmark with a message instead of a figure. The export benchmark rebuilds plain vectors from
// the decoded batches first and times only the writer.
std::vector<std::uint8_t> load(const char* name) {
  const char* dir = std::getenv("TL_ARROW_BENCH_DIR");
  std::ifstream f(std::string(dir ? dir : "bench/out/arrow") + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

const std::vector<std::uint8_t>& ipc_bytes() {
  static const auto b = load("table.arrows");
  return b;
}
const std::vector<std::uint8_t>& parquet_bytes() {
  static const auto b = load("table_zstd.parquet");
  return b;
}

void BM_IpcDecode(benchmark::State& state) {
  if (ipc_bytes().empty()) return state.SkipWithError("run bench/arrow_bench.py (it writes the table)");
  for (auto _ : state) {
    auto batches = ipc::read_stream(ipc_bytes());
    if (!batches) return state.SkipWithError(batches.error().display().c_str());
    // The result is otherwise unread, so this keeps the compiler from dropping the decode.
    benchmark::DoNotOptimize(batches->data());
  }
}
BENCHMARK(BM_IpcDecode)->Unit(benchmark::kMillisecond);

// Decode and copy every row out (what the ingest does before building the workspace).
void BM_IpcRows(benchmark::State& state) {
  if (ipc_bytes().empty()) return state.SkipWithError("run bench/arrow_bench.py (it writes the table)");
  for (auto _ : state) {
    auto batches = ipc::read_stream(ipc_bytes());
    // Created anew in each iteration, so the growth of the row vector is part of the measured
    // time.
    std::vector<tl_translate::arrow::ingest::RowData> rows;
    for (const auto& b : *batches) (void)tl_translate::arrow::ingest::extract_rows(b, rows);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_IpcRows)->Unit(benchmark::kMillisecond);

void BM_ParquetZstdDecode(benchmark::State& state) {
  if (parquet_bytes().empty()) return state.SkipWithError("run bench/arrow_bench.py (it writes the table)");
  for (auto _ : state) {
    auto batches = tl_support::parquet::read_batches(parquet_bytes());
    if (!batches) return state.SkipWithError(batches.error().message.c_str());
    benchmark::DoNotOptimize(batches->data());
  }
}
BENCHMARK(BM_ParquetZstdDecode)->Unit(benchmark::kMillisecond);

// The yields export's stream writer on the same three columns.
void BM_YieldsExport(benchmark::State& state) {
  if (ipc_bytes().empty()) return state.SkipWithError("run bench/arrow_bench.py (it writes the table)");
  auto batches = ipc::read_stream(ipc_bytes());
  if (!batches || batches->empty()) return state.SkipWithError("unreadable table");
  std::vector<std::string> channel;
  std::vector<std::string> sample;
  std::vector<std::vector<double>> yields;
  for (const auto& b : *batches) {
    for (std::int64_t i = 0; i < b.num_rows; ++i) {
      // Columns are addressed by position: 0 and 1 hold strings, 2 holds the list. When no string
      // comes back, empty text stands in, so that the vectors keep one entry per row.
      channel.push_back(tl_translate::arrow::ingest::string_row_value(b, 0, i).value_or(""));
      sample.push_back(tl_translate::arrow::ingest::string_row_value(b, 1, i).value_or(""));
      // The slot is added before the list is read, which keeps yields aligned with channel and
      // sample even for a row whose list is empty.
      yields.emplace_back();
      tl_translate::arrow::ingest::list_row_values(b, 2, i, yields.back());
    }
  }
  col::RecordBatch batch;
  // The schema comes from the first decoded batch, so the columns below must be pushed in its
  // field order.
  batch.schema = (*batches)[0].schema;
  // All decoded batches become one: two batches of 50 rows would give 100 here.
  batch.num_rows = static_cast<std::int64_t>(channel.size());
  batch.columns.push_back(ipc::utf8_array(channel, batch.owners));
  batch.columns.push_back(ipc::utf8_array(sample, batch.owners));
  batch.columns.push_back(ipc::list_f64_array(yields, batch.owners));
  for (auto _ : state) {
    auto bytes = ipc::write_stream(*batch.schema, std::span<const col::RecordBatch>(&batch, 1));
    if (!bytes) return state.SkipWithError(bytes.error().display().c_str());
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_YieldsExport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
