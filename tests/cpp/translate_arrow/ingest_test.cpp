// Yields and modifiers tables into workspaces, and the export of a model's yields and
// parameters.
#include "translate_arrow/ingest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/arrow_ipc.hpp"
#include "translate_arrow/export.hpp"
#include "translate_arrow/parquet.hpp"

namespace {

using namespace tl_translate::arrow::ingest;
namespace col = tl_support::columnar;
namespace ipc = tl_support::arrow_ipc;
namespace schema = tl_translate::pyhf::schema;
using List = std::optional<std::vector<double>>;

std::string data_path(const std::string& name) { return std::string(TL_TEST_DATA_DIR) + "/arrow/" + name; }

// Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that cannot
// be opened gives an empty vector without any message here, so the failure surfaces later, when
// the bytes are parsed.
std::vector<std::uint8_t> read_file(const std::string& name) {
  std::ifstream f(data_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Builds batches column by column: string columns, and list columns whose null cells are
// nullopt.
struct BatchBuilder {
  std::shared_ptr<col::Schema> schema = std::make_shared<col::Schema>();
  // The columns hold raw pointers into buffers, and batch.owners keeps those buffers alive for as
  // long as a copy of the batch exists.
  col::RecordBatch batch;
  // Validity bitmaps are collected here until done() hands them to the batch's owners. Without
  // that step their memory would go away with the builder, often a temporary, while the columns
  // still pointed at it.
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> bitmaps;

  BatchBuilder& strings(const std::string& name, const std::vector<std::string>& v) {
    schema->fields.push_back({name, col::DataType::utf8(), false});
    batch.columns.push_back(ipc::utf8_array(v, batch.owners));
    // Only string columns set the row count, so a batch needs at least one. The columns are not
    // checked against each other; the caller has to pass equal lengths.
    batch.num_rows = static_cast<std::int64_t>(v.size());
    return *this;
  }
  BatchBuilder& lists(const std::string& name, const std::vector<List>& v) {
    schema->fields.push_back({name, col::DataType::list_of(col::Field{"item", col::DataType::float64(), true}), true});
    std::vector<std::vector<double>> rows;
    // One bit per row, rounded up to whole bytes, plus a spare byte: 9 rows give 2 + 1 = 3 bytes.
    // The spare one means that a column without rows still has a byte to point at.
    auto bits = std::make_shared<std::vector<std::uint8_t>>((v.size() + 7) / 8 + 1, 0);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A null cell is stored as an empty list, so only the validity bit tells it apart from a
      // list that is really empty.
      rows.push_back(v[i].value_or(std::vector<double>{}));
      // Arrow counts validity bits from the lowest bit of each byte, and a set bit means present:
      // row 10 is bit 2 of byte 1.
      if (v[i]) (*bits)[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    col::ArrayData a = ipc::list_f64_array(rows, batch.owners);
    a.validity = bits->data();
    bitmaps.push_back(bits);
    batch.columns.push_back(a);
    return *this;
  }
  // Serves to put a plain number column where a string or list column is expected.
  BatchBuilder& floats(const std::string& name, std::vector<double> v) {
    schema->fields.push_back({name, col::DataType::float64(), true});
    batch.columns.push_back(ipc::f64_array(std::move(v), batch.owners));
    return *this;
  }
  col::RecordBatch done() {
    batch.schema = schema;
    for (auto& b : bitmaps) batch.owners.push_back(b);
    return batch;
  }
};

col::RecordBatch yields_batch(const std::vector<std::string>& ch, const std::vector<std::string>& sa,
                              const std::vector<List>& y, std::optional<std::vector<List>> stat = std::nullopt) {
  // The order of the columns matters to the tests that damage a batch by index: 1 is sample, 2 is
  // yields and 3 is stat_error. Leaving `stat` out drops the last column altogether, which is not
  // the same as a column of null cells.
  BatchBuilder b;
  b.strings("channel", ch).strings("sample", sa).lists("yields", y);
  if (stat) b.lists("stat_error", *stat);
  return b.done();
}

std::vector<std::string> modifier_labels(const schema::Sample& s) {
  std::vector<std::string> out;
  for (const auto& m : s.modifiers) {
    out.push_back(std::string(schema::modifier_type_name(m)) + ":" + std::string(schema::modifier_name(m)));
  }
  return out;
}

std::string error_of(const IngestResult<Workspace>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(YieldsIngest, WorkspaceOfATable) {
  // Channel b comes first and is interrupted by a row of channel a. The result has a before b, so
  // channels are sorted by name, while samples keep the order of their rows within a channel.
  const auto b = yields_batch({"b", "b", "a", "b", "b"}, {"signal", "mu", "bkg", "Signal", "mu"},
                              {{{1, 2}}, {{3, 4}}, {{5}}, {{6, 7}}, {{8, 9}}},
                              std::vector<List>{{{0.1, 0.2}}, std::nullopt, {{}}, std::nullopt, std::nullopt});
  ArrowIngestConfig cfg;
  cfg.observations.emplace();
  (*cfg.observations)["a"] = {5, 6};
  auto ws = from_record_batches(std::span(&b, 1), cfg);
  ASSERT_TRUE(ws) << ws.error().display();
  ASSERT_EQ(ws->channels.size(), 2u);
  EXPECT_EQ(ws->channels[0].name, "a");
  const auto& b_samples = ws->channels[1].samples;
  ASSERT_EQ(b_samples.size(), 4u);  // row order, the duplicate "mu" kept
  // The sample called "signal" gets the normfactor for the POI, and so does the one sharing the
  // POI's name, mu. The staterror comes only from a non-null stat_error cell, which is why the
  // second sample has none.
  EXPECT_EQ(modifier_labels(b_samples[0]), (std::vector<std::string>{"normfactor:mu", "staterror:staterror_b"}));
  EXPECT_EQ(modifier_labels(b_samples[1]), (std::vector<std::string>{"normfactor:mu"}));
  EXPECT_TRUE(b_samples[2].modifiers.empty());  // "Signal" differs in case
  EXPECT_EQ(b_samples[3].name, "mu");
  // An empty stat_error list still gives the modifier, with no data.
  ASSERT_EQ(ws->channels[0].samples[0].modifiers.size(), 1u);
  EXPECT_TRUE(std::get<schema::StatError>(ws->channels[0].samples[0].modifiers[0]).data.empty());
  // Observations: the caller's (taken as given) for a, the sum for b.
  EXPECT_EQ(ws->observations[0].data, (std::vector<double>{5, 6}));
  // Channel b has no configured observation, so its samples are added bin by bin: 1 + 3 + 6 + 8 =
  // 18 and 2 + 4 + 7 + 9 = 22.
  EXPECT_EQ(ws->observations[1].data, (std::vector<double>{18, 22}));
  ASSERT_EQ(ws->measurements.size(), 1u);
  EXPECT_EQ(ws->measurements[0].name, "NormalMeasurement");
  EXPECT_EQ(ws->measurements[0].config.poi, "mu");
  EXPECT_EQ(ws->version, "1.0.0");
}

TEST(YieldsIngest, NoBatchesOrRows) {
  auto none = from_record_batches({}, ArrowIngestConfig{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->channels.empty());
  EXPECT_TRUE(none->observations.empty());
  // The measurement does not depend on the data and is present even in an otherwise empty
  // workspace.
  EXPECT_EQ(none->measurements.size(), 1u);
  const auto empty = yields_batch({}, {}, {});
  EXPECT_TRUE(from_record_batches(std::span(&empty, 1), ArrowIngestConfig{})->channels.empty());
}

TEST(YieldsIngest, Errors) {
  const ArrowIngestConfig cfg;
  // The batch is taken by value so that the span refers to something that lives until the error
  // has been turned into a string.
  auto one = [&](col::RecordBatch b) { return error_of(from_record_batches(std::span(&b, 1), cfg)); };
  EXPECT_EQ(one(BatchBuilder{}.strings("channel", {"a"}).lists("yields", {{{1}}}).done()),
            "missing required column: sample");
  EXPECT_EQ(one(BatchBuilder{}.floats("channel", {1}).strings("sample", {"a"}).lists("yields", {{{1}}}).done()),
            "column 'channel' has wrong type: expected Utf8, got Float64");
  EXPECT_EQ(one(BatchBuilder{}.strings("channel", {"a"}).strings("sample", {"s"}).strings("yields", {"1"}).done()),
            "column 'yields' has wrong type: expected List<Float64>, got Utf8");
  EXPECT_EQ(one(yields_batch({"a", "SR"}, {"s", "ttbar"}, {{{1}}, std::nullopt})),
            "row 1: yields list is null or empty for channel=SR, sample=ttbar");
  // The first sample of a channel sets the expected number of bins, here 4, and the first one that
  // differs is named.
  EXPECT_EQ(one(yields_batch({"SR", "SR"}, {"ttbar", "wjets"}, {{{1, 2, 3, 4}}, {{1, 2, 3}}})),
            "inconsistent bin count in channel 'SR': expected 4, got 3 (sample 'wjets')");
  // Row errors come before the bin-count check, even from a later batch.
  const col::RecordBatch two[] = {yields_batch({"SR", "SR"}, {"a", "b"}, {{{1, 2}}, {{1}}}),
                                  yields_batch({"CR"}, {"c"}, {{{}}})};
  // The first batch has 2 bins against 1 in channel SR, but the empty list in the second batch is
  // what gets reported. Row numbers start again at 0 in each batch.
  EXPECT_EQ(error_of(from_record_batches(two, cfg)), "row 0: yields list is null or empty for channel=CR, sample=c");
}

TEST(YieldsIngest, NullElementsAreRefused) {
  const ArrowIngestConfig cfg;
  auto b = yields_batch({"SR", "SR"}, {"a", "b"}, {{{1, 2}}, {{3, 4}}}, std::vector<List>{{{1, 1}}, {{2, 2}}});
  // The list elements of both rows lie in one child array, items 0 and 1 for row 0 and items 2 and
  // 3 for row 1. Clearing bit 1 therefore makes the second element of row 0 null, although the
  // list cell itself is still valid.
  std::vector<std::uint8_t> items{0b1101};  // stat_error element 1 (row 0) null
  b.columns[3].children[0].validity = items.data();
  EXPECT_EQ(error_of(from_record_batches(std::span(&b, 1), cfg)),
            "row 0: stat_error list contains null values for channel=SR, sample=a");
  // A null element outside the row's range does not count.
  items[0] = 0b0111;
  b.columns[3].children[0].validity = items.data();
  // Bit 3 is now the cleared one. This batch has a single row covering items 0 and 1, so the null
  // lies past everything the row reads.
  auto b2 = yields_batch({"SR"}, {"a"}, {{{1, 2}}}, std::vector<List>{{{1, 1}}});
  b2.columns[3].children[0].validity = items.data();
  EXPECT_EQ(error_of(from_record_batches(std::span(&b2, 1), cfg)), "ok");
}

TEST(YieldsIngest, OffsetsOutsideTheDataAreErrors) {
  // Offsets are checked per row when read: a decreasing pair, one beyond the data.
  const ArrowIngestConfig cfg;
  for (const std::vector<std::int32_t>& bad :
       {std::vector<std::int32_t>{0, 2, 1}, std::vector<std::int32_t>{0, 1, 9}}) {
    auto b = yields_batch({"SR", "SR"}, {"a", "b"}, {{{1}}, {{2}}});
    // With {0, 2, 1} row 1 would run from 2 back to 1, and with {0, 1, 9} it would end at item 9
    // of 2. Row 0 is valid in both, so the error has to name row 1. The column only borrows the
    // memory of `bad`, which lasts for the loop pass.
    b.columns[2].offsets = reinterpret_cast<const std::uint8_t*>(bad.data());
    EXPECT_EQ(error_of(from_record_batches(std::span(&b, 1), cfg)),
              "Arrow IPC deserialization failed: Ipc error: offsets of column 'yields' at row 1 lie outside its data");
    // The yields offsets are still broken at this point, so the new message also shows that the
    // sample column's fault is reported ahead of the one in yields.
    b.columns[1].offsets = reinterpret_cast<const std::uint8_t*>(bad.data());
    EXPECT_EQ(error_of(from_record_batches(std::span(&b, 1), cfg)),
              "Arrow IPC deserialization failed: Ipc error: offsets of column 'sample' at row 1 lie outside its data");
    // The writer refuses them too.
    auto w = ipc::write_stream(*b.schema, std::span(&b, 1));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(), "Ipc error: column 'sample' has offsets or values beyond its data");
  }
}

TEST(ModifiersIngest, RowsReplaceTheAutomaticModifiers) {
  const auto y = yields_batch({"SR", "SR", "CR"}, {"signal", "bkg", "bkg"}, {{{1, 2}}, {{3, 4}}, {{5}}},
                              std::vector<List>{{{0.1, 0.1}}, {{0.2, 0.2}}, std::nullopt});
  // For SR/bkg, four of the seven rows are kept. n2 falls out because its data_lo is empty, n3
  // because the type is matched case-sensitively, and h because a histosys needs both sides and
  // data_lo is null. The second n1 stays as a duplicate, and lumi needs no data. The last row
  // names a channel that the yields table lacks and is ignored without an error.
  const auto m = BatchBuilder{}
                     .strings("channel", {"SR", "SR", "SR", "SR", "SR", "SR", "SR", "XX"})
                     .strings("sample", {"bkg", "bkg", "bkg", "bkg", "bkg", "bkg", "bkg", "bkg"})
                     .strings("modifier_name", {"n1", "n2", "n3", "stat", "h", "n1", "m", "z"})
                     .strings("modifier_type",
                              {"normsys", "normsys", "NormSys", "staterror", "histosys", "normsys", "lumi", "lumi"})
                     .lists("data_hi", {{{1.1, 1.2}}, {{1.1}}, {{1.1}}, std::nullopt, {{4, 5}}, {{1.3}}, {}, {}})
                     .lists("data_lo", {{{0.9}}, {{}}, {{0.9}}, std::nullopt, std::nullopt, {{0.7}}, {}, {}})
                     .lists("data", {std::nullopt,
                                     std::nullopt,
                                     std::nullopt,
                                     {{0.5, 0.5}},
                                     std::nullopt,
                                     std::nullopt,
                                     std::nullopt,
                                     std::nullopt})
                     .done();
  auto ws = from_record_batches_with_modifiers(std::span(&y, 1), std::span(&m, 1), ArrowIngestConfig{});
  ASSERT_TRUE(ws) << ws.error().display();
  const auto& sr = ws->channels[1].samples;
  // signal gets nothing (no rows for it), not even the POI normfactor; no staterror from
  // the yields table.
  EXPECT_TRUE(sr[0].modifiers.empty());
  EXPECT_TRUE(ws->channels[0].samples[0].modifiers.empty());
  EXPECT_EQ(modifier_labels(sr[1]), (std::vector<std::string>{"normsys:n1", "staterror:stat", "normsys:n1", "lumi:m"}));
  const auto& ns = std::get<schema::NormSys>(sr[1].modifiers[0]);
  // A normsys takes single factors from list columns: of {1.1, 1.2} only the first element is
  // used.
  EXPECT_EQ(ns.data.hi, 1.1);
  EXPECT_EQ(ns.data.lo, 0.9);
  // The values come from the `data` column of the modifiers table, not from the 0.2 entries in the
  // stat_error column of the yields table.
  EXPECT_EQ(std::get<schema::StatError>(sr[1].modifiers[1]).data, (std::vector<double>{0.5, 0.5}));

  // Without modifier rows the automatic modifiers apply.
  const auto none = BatchBuilder{}
                        .strings("channel", {})
                        .strings("sample", {})
                        .strings("modifier_name", {})
                        .strings("modifier_type", {})
                        .done();
  // An empty modifiers table needs only its four string columns; the data columns may be missing.
  // Comparing the complete JSON with a plain ingest shows that nothing else changes either.
  auto plain = from_record_batches_with_modifiers(std::span(&y, 1), std::span(&none, 1), ArrowIngestConfig{});
  auto reference = from_record_batches(std::span(&y, 1), ArrowIngestConfig{});
  ASSERT_TRUE(plain && reference);
  EXPECT_EQ(plain->to_json(schema::JsonStyle::compact), reference->to_json(schema::JsonStyle::compact));
}

TEST(ModifiersIngest, Errors) {
  const auto y = yields_batch({"SR"}, {"bkg"}, {{{1}}});
  auto err = [&](col::RecordBatch m) {
    return error_of(from_record_batches_with_modifiers(std::span(&y, 1), std::span(&m, 1), ArrowIngestConfig{}));
  };
  // modifier_type is missing as well, but the first column lacking is the one named. The suffix
  // "(modifiers)" tells the maintainer which of the two tables is meant, and the columns are
  // checked even though the table has no rows.
  EXPECT_EQ(err(BatchBuilder{}.strings("channel", {}).strings("modifier_name", {}).done()),
            "missing required column: sample (modifiers)");
  // The data columns are optional, but one that is present must have the right type.
  EXPECT_EQ(err(BatchBuilder{}
                    .strings("channel", {"SR"})
                    .strings("sample", {"bkg"})
                    .strings("modifier_name", {"n"})
                    .strings("modifier_type", {"normsys"})
                    .floats("data_hi", {1.0})
                    .done()),
            "column 'data_hi' has wrong type: expected List<Float64>, got Float64");
}

TEST(ColumnarIngest, IpcAndParquetFilesAgree) {
  const ArrowIngestConfig cfg;
  const auto bytes = read_file("t.arrows");
  auto from_ipc = from_arrow_ipc(bytes, cfg);
  ASSERT_TRUE(from_ipc) << from_ipc.error().display();
  // This JSON text is the reference for every file below, so a difference in names, order, values
  // or modifiers between formats or encodings makes the comparison fail.
  const std::string expect = from_ipc->to_json(schema::JsonStyle::compact);
  for (const char* f : {"t_large_extras.arrows", "t_two_batches.arrows"}) {
    auto w = from_arrow_ipc(read_file(f), cfg);
    ASSERT_TRUE(w) << f << ": " << w.error().display();
    EXPECT_EQ(w->to_json(schema::JsonStyle::compact), expect) << f;
  }
  for (const char* f : {"t_zstd_v2.parquet", "t_hyparquet.parquet", "t_snappy_rowgroups.parquet"}) {
    auto w = tl_translate::arrow::parquet::from_parquet(data_path(f), cfg);
    ASSERT_TRUE(w) << f << ": " << w.error().display();
    EXPECT_EQ(w->to_json(schema::JsonStyle::compact), expect) << f;
  }
  auto empty = tl_translate::arrow::parquet::from_parquet(data_path("empty_rows.parquet"), cfg);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->channels.empty());
}

// The component's failures reach other components as tl_core::Error values whose message is
// the component's own display text: an unreadable file is Io, a refused table Validation.
TEST(ColumnarIngest, FailuresAsEngineErrors) {
  auto missing = tl_translate::arrow::parquet::from_parquet(data_path("no_such_file.parquet"), ArrowIngestConfig{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), tl_core::ErrorKind::Io);
  // Only the prefix is compared, since the rest of the text may differ between systems.
  EXPECT_TRUE(missing.error().message().starts_with("IO error: ")) << missing.error().message();
  BatchBuilder b;
  const auto no_yields = b.strings("channel", {"SR"}).strings("sample", {"s"}).done();
  auto refused = from_record_batches(std::span(&no_yields, 1), ArrowIngestConfig{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), tl_core::ErrorKind::Validation);
  EXPECT_EQ(refused.error().message(), "missing required column: yields");
  // Empty input is refused because a stream has to begin with a schema message. This differs from
  // passing no batches to from_record_batches, which gives an empty workspace.
  auto bytes = from_arrow_ipc({}, ArrowIngestConfig{});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), tl_core::ErrorKind::Validation);
  EXPECT_EQ(bytes.error().message(),
            "Arrow IPC deserialization failed: Ipc error: Expected schema message, found empty stream.");
}

TEST(ArrowExport, BatchesOfAModel) {
  auto ws = from_arrow_ipc(read_file("t.arrows"), ArrowIngestConfig{});
  ASSERT_TRUE(ws);
  auto model = tl_translate::pyhf::model::HistFactoryModel::from_workspace_impl(*ws, 1, 2);
  ASSERT_TRUE(model) << model.error().display();
  namespace ex = tl_translate::arrow::export_ipc;
  // The initial parameters are used both for the exported yields and for the expected data below;
  // with different values the two could not be compared.
  const std::vector<double> x = model->parameter_init();
  auto yields = ex::yields_to_record_batch(*model, x);
  ASSERT_TRUE(yields);
  EXPECT_EQ(yields->num_rows, 2);
  auto bytes = ex::record_batch_to_ipc(*yields);
  ASSERT_TRUE(bytes);
  auto back = ipc::read_stream(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), 1u);
  const auto& b = (*back)[0];
  const auto expected = *model->expected_data(x);
  const auto& list = b.columns[2];
  // The entry after the last row's start is the end of the list data. With two rows that is offset
  // 2, and it has to equal the number of expected values, so no bin is lost or added.
  ASSERT_EQ(list.offset_at(2, false), static_cast<std::int64_t>(expected.size()));
  // The child array holds the rows' bins one after another, in the same order as expected_data().
  // Exact comparison is right here, since the doubles are only copied through the IPC bytes and
  // not recomputed.
  for (std::size_t k = 0; k < expected.size(); ++k)
    EXPECT_EQ(list.children[0].f64_at(static_cast<std::int64_t>(k)), expected[k]);
  EXPECT_EQ(string_row_value(b, 1, 0), std::optional<std::string>("total"));

  // The model has 6 parameters, so the first 5 are one too few; the model's own message comes back
  // inside the exporter's prefixes.
  auto short_params = ex::parameters_to_ipc(*model, std::span<const double>(x).first(5));
  ASSERT_FALSE(short_params);
  EXPECT_EQ(short_params.error().message(),
            "Arrow error: Compute error: Validation error: Parameter length mismatch: expected 6, got 5");
  // With nullopt the table is built from the model alone, without any caller's values.
  auto params = ex::parameters_to_record_batch(*model, std::nullopt);
  ASSERT_TRUE(params);
  EXPECT_EQ(col::type_name(params->schema->fields[1].type), "UInt32");
  auto pbytes = ex::record_batch_to_ipc(*params);
  ASSERT_TRUE(pbytes);
  auto pback = ipc::read_stream(*pbytes);
  ASSERT_TRUE(pback);
  std::uint32_t idx = 0;
  // Column 1 holds 4-byte indices, so row 5, the last of the six, starts at byte 20. memcpy reads
  // the value without relying on the alignment of the buffer.
  std::memcpy(&idx, (*pback)[0].columns[1].values + 4 * 5, 4);
  EXPECT_EQ(idx, 5u);
}

}  // namespace
