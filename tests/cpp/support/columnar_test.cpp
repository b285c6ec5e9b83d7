// The columnar layer: IPC stream writer and reader, Parquet reader, codecs and Thrift compact
// reader. The Parquet files and most IPC streams were written by independent writers
// (tests/fixtures/arrow/make_fixtures.mjs).
#include <gtest/gtest.h>

#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/arrow_ipc.hpp"
#include "support/codecs.hpp"
#include "support/columnar.hpp"
#include "support/flatbuf.hpp"
#include "support/mapped_file.hpp"
#include "support/parquet.hpp"
#include "support/thrift_compact.hpp"

namespace {

using namespace tl_support::columnar;
namespace ipc = tl_support::arrow_ipc;
namespace pq = tl_support::parquet;
namespace codecs = tl_support::codecs;

// The default-constructed iterator marks the end of the stream. A file that can't be opened gives
// an empty vector, so a missing fixture shows up as a failure in the test that uses it.
std::vector<std::uint8_t> read_file(const std::string& name) {
  std::ifstream f(std::string(TL_TEST_DATA_DIR) + "/arrow/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A batch of (name Utf8, x Float64 with a null, v List<Float64> with a null row and a null
// element), written by our writer.
struct Sample {
  // Keeps the buffers made by the array helpers alive, because the columns refer to them by raw
  // pointer. The validity pointers lead into the two vectors below, so the Sample must outlive any
  // use of its batch.
  std::vector<std::shared_ptr<const void>> owners;
  std::shared_ptr<Schema> schema = std::make_shared<Schema>();
  RecordBatch batch;
  // Bit i belongs to row i, counted from the lowest bit, so 0b101 marks rows 0 and 2 as valid.
  std::vector<std::uint8_t> row_valid{0b101};    // row 1 null
  std::vector<std::uint8_t> item_valid{0b1011};  // element 2 null

  Sample() {
    schema->fields = {{"name", DataType::utf8(), false},
                      {"x", DataType::float64(), true},
                      {"v", DataType::list_of(Field{"item", DataType::float64(), true}), true}};
    batch.schema = schema;
    batch.num_rows = 3;
    // Columns are pushed in the order of the schema's fields, since a column is matched to its
    // field by position.
    batch.columns.push_back(ipc::utf8_array({"a", "", "ccc"}, owners));
    // A null row still takes a slot in the values. The 0.0 in the middle is only a filler, hidden
    // by the validity bit set on the next line.
    ArrayData x = ipc::f64_array({1.5, 0.0, -2.0}, owners);
    x.validity = row_valid.data();
    batch.columns.push_back(x);
    // The rows have 2, 0 and 2 items, giving offsets 0, 2, 2, 4 and child values 1, 2, 0, 4. The
    // null row is the empty one, and the null element is the 0 at child index 2.
    ArrayData v = ipc::list_f64_array({{1.0, 2.0}, {}, {0.0, 4.0}}, owners);
    v.validity = row_valid.data();
    v.children[0].validity = item_valid.data();
    batch.columns.push_back(v);
  }
};

TEST(ArrowIpc, WriterAndReaderRoundTrip) {
  Sample s;
  const RecordBatch two[] = {s.batch, s.batch};
  auto bytes = ipc::write_stream(*s.schema, two);
  ASSERT_TRUE(bytes) << bytes.error().display();
  // Schema, two batches, end-of-stream marker; every message 8-aligned.
  EXPECT_EQ(bytes->size() % 8, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->end() - 8, bytes->end()),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  auto back = ipc::read_stream(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), 2u);
  // The second batch is the one examined, because it comes out right only if the reader stepped
  // over the first batch's metadata and body correctly.
  const RecordBatch& b = (*back)[1];
  ASSERT_EQ(b.schema->fields.size(), 3u);
  EXPECT_EQ(type_name(b.schema->fields[2].type), "List<Float64>");
  EXPECT_FALSE(b.schema->fields[0].nullable);
  EXPECT_EQ(b.num_rows, 3);
  const ArrayData& name = b.columns[0];
  // The name offsets are 0, 1, 1, 4, so "ccc" starts at byte 1. The false argument selects 32-bit
  // offsets; the large types are read with true.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.values) + name.offset_at(2, false), 3), "ccc");
  EXPECT_EQ(b.columns[1].f64_at(2), -2.0);
  EXPECT_FALSE(b.columns[1].is_valid(1));
  const ArrayData& v = b.columns[2];
  EXPECT_FALSE(v.is_valid(1));
  EXPECT_EQ(v.offset_at(2, false), 2);
  EXPECT_EQ(v.children[0].count_nulls(0, 4), 1);
  EXPECT_EQ(v.children[0].f64_at(3), 4.0);
}

TEST(ArrowIpc, FirstMessageAndFraming) {
  Sample s;
  auto bytes = *ipc::write_stream(*s.schema, std::span<const RecordBatch>(&s.batch, 1));
  // A message starts with a four-byte continuation word and a four-byte length, followed by the
  // metadata. The schema message has no body, so the next message begins at 8 plus that length.
  std::int32_t schema_len = 0;
  std::memcpy(&schema_len, bytes.data() + 4, 4);
  const std::size_t schema_end = 8 + static_cast<std::size_t>(schema_len);

  auto err = [](std::span<const std::uint8_t> b) {
    auto r = ipc::read_stream(b);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(err({}), "Ipc error: Expected schema message, found empty stream.");
  const std::vector<std::uint8_t> eos{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  // A lone end-of-stream marker counts as an empty stream, just like no bytes at all.
  EXPECT_EQ(err(eos), "Ipc error: Expected schema message, found empty stream.");
  const std::vector<std::uint8_t> no_schema(bytes.begin() + static_cast<std::ptrdiff_t>(schema_end), bytes.end());
  EXPECT_EQ(err(no_schema), "Ipc error: Expected a schema as the first message in the stream, got: RecordBatch");
  // A message that says "schema" without a schema table.
  {
    namespace fb = tl_support::flatbuf;
    auto m = fb::Node::table();
    // The slots follow the Arrow Message table: 0 is the version, 1 the header type and 3 the body
    // length. Slot 2, the header itself, is left unset, which is the case under test.
    m->add<std::int16_t>(0, 4).add<std::uint8_t>(1, 1).add<std::int64_t>(3, 0);
    auto meta = fb::finish(m);
    std::vector<std::uint8_t> msg{0xFF, 0xFF, 0xFF, 0xFF};
    const auto len = static_cast<std::int32_t>(meta.size());
    // Makes room for the length after the continuation word; the length is copied in next.
    msg.resize(8);
    std::memcpy(msg.data() + 4, &len, 4);
    msg.insert(msg.end(), meta.begin(), meta.end());
    EXPECT_EQ(err(msg), "Parser error: Failed to parse schema from message header");
  }

  // Legacy framing: the same messages without the continuation words.
  std::vector<std::uint8_t> legacy;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::int32_t len = 0;
    std::memcpy(&len, bytes.data() + pos + 4, 4);
    const auto meta = std::span<const std::uint8_t>(bytes).subspan(pos + 8, static_cast<std::size_t>(len));
    // The body length is stored only in the message metadata, in slot 3. The end marker has length
    // 0 and no metadata, so it must not be parsed as a table.
    const std::int64_t body = len == 0 ? 0 : tl_support::flatbuf::Table::root(meta)->scalar_or<std::int64_t>(3, 0);
    const std::size_t end = pos + 8 + static_cast<std::size_t>(len) + static_cast<std::size_t>(body);
    // Copying from pos + 4 drops the continuation word and keeps length, metadata and body. The
    // end marker shrinks from eight bytes to four zero bytes.
    legacy.insert(legacy.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end));
    pos = end;
  }
  auto back = ipc::read_stream(legacy);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->size(), 1u);
}

TEST(ArrowIpc, IndependentStreamsSkipUnusedTypes) {
  // apache-arrow: a Struct first, LargeUtf8, Int64, Bool and a dictionary column beside.
  const auto bytes = read_file("t_large_extras.arrows");
  auto batches = ipc::read_stream(bytes);
  ASSERT_TRUE(batches) << batches.error().display();
  ASSERT_EQ(batches->size(), 1u);
  const Schema& s = *(*batches)[0].schema;
  std::vector<std::string> types;
  for (const auto& f : s.fields) types.push_back(f.name + ":" + type_name(f.type));
  EXPECT_EQ(types,
            (std::vector<std::string>{"extra_struct:Struct<a: Float64, b: Utf8>", "channel:LargeUtf8", "sample:Utf8",
                                      "yields:List<Float64>", "stat_error:LargeList<Float64>", "extra_i64:Int64",
                                      "extra_flag:Boolean", "extra_dict:Dictionary(Int32, Utf8)"}));
  const RecordBatch& b = (*batches)[0];
  // Index 4 is stat_error, the same as its place in the schema, so columns of types that are not
  // used still keep their positions.
  EXPECT_FALSE(b.columns[4].is_valid(1));
  EXPECT_EQ(b.columns[4].offset_at(3, true), 5);
}

TEST(Parquet, SchemaTypesAndBatches) {
  auto s = pq::read_schema(read_file("t_large_extras.parquet"));
  ASSERT_TRUE(s) << s.error().message;
  std::vector<std::string> types;
  for (const auto& f : s->fields) types.push_back(f.name + ":" + type_name(f.type));
  // The embedded Arrow schema restores the Large kinds.
  EXPECT_EQ(types,
            (std::vector<std::string>{"channel:LargeUtf8", "sample:Utf8", "yields:List<Float64>",
                                      "stat_error:LargeList<Float64>", "extra_i64:Int64", "extra_flag:Boolean"}));
  // 1030 rows in batches of 1024.
  auto b = pq::read_batches(read_file("empty_yields_row1029.parquet"));
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].num_rows, 1024);
  EXPECT_EQ((*b)[1].num_rows, 6);
  const ArrayData& yields = (*b)[1].columns[2];
  // Offsets are not restarted for each batch. The first 1024 rows hold 2048 values, and the second
  // batch counts on from there.
  EXPECT_EQ(yields.offset_at(0, false), 2048);
  // Row 5 of the second batch is row 1024 + 5 = 1029 of the file. Equal offsets on both sides mean
  // that its list is empty.
  EXPECT_EQ(yields.offset_at(5, false), yields.offset_at(6, false));
  // Only the requested columns are decoded.
  pq::ReadOptions only{std::vector<std::string>{"sample"}, 100};
  auto part = pq::read_batches(read_file("empty_yields_row1029.parquet"), only);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 11u);
  // A column that wasn't requested keeps its place and is only marked as not decoded, so column
  // indexes do not depend on the selection.
  EXPECT_FALSE((*part)[0].columns[0].decoded);
  EXPECT_TRUE((*part)[0].columns[1].decoded);
  // A file without rows gives no batches at all, not one batch of zero rows.
  EXPECT_TRUE(pq::read_batches(read_file("empty_rows.parquet"))->empty());
}

TEST(Parquet, RefusalsAreErrors) {
  auto msg = [](std::vector<std::uint8_t> f) {
    auto r = pq::read_batches(f);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(msg({}), "file of 0 bytes is too small");
  const std::string text = "channel,sample,yields\nSR,bkg,1\n";
  // The text is long enough to get past the size check, so the missing magic is what gets
  // reported.
  EXPECT_EQ(msg({text.begin(), text.end()}), "invalid Parquet file: missing PAR1 magic");
  EXPECT_NE(msg(read_file("t_brotli.parquet")).find("unsupported compression codec BROTLI"), std::string::npos);
  // A footer length beyond the file.
  auto f = read_file("t_snappy.parquet");
  // A Parquet file ends with a four-byte little-endian footer length and then PAR1. This sets the
  // third length byte, which makes the length at least 0x7f0000, or 8323072 bytes, while the magic
  // stays intact.
  f[f.size() - 6] = 0x7f;
  EXPECT_NE(msg(f).find("footer length"), std::string::npos);
}

TEST(MappedFile, OpenErrorsAndEmptyFiles) {
  auto missing = tl_support::mapped_file::MappedFile::open("/nonexistent/file.parquet");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  const std::string path = testing::TempDir() + "/empty_mapped_file";
  {
    // The temporary stream creates the file and closes it at the end of the statement, leaving
    // zero bytes on disk.
    std::ofstream(path, std::ios::binary);
  }
  // mmap refuses a length of zero, so an empty file has to open successfully as an empty span
  // without an ordinary mapping.
  auto empty = tl_support::mapped_file::MappedFile::open(path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes().size(), 0u);
}

TEST(Codecs, DecompressChecksTheDeclaredSize) {
  std::string raw;
  for (int i = 0; i < 5000; ++i) raw += "yield " + std::to_string(i % 37) + ";";
  const std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  std::vector<std::pair<codecs::Codec, std::vector<std::uint8_t>>> cases;
  {
    std::string s;
    snappy::Compress(raw.data(), raw.size(), &s);
    cases.emplace_back(codecs::Codec::Snappy, std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  {
    std::vector<std::uint8_t> z(ZSTD_compressBound(raw.size()));
    // The buffer starts at the worst-case size and is cut to what was written, as spare bytes at
    // the end would become part of the input.
    z.resize(ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3));
    cases.emplace_back(codecs::Codec::Zstd, z);
  }
  {
    std::vector<std::uint8_t> l(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
    l.resize(static_cast<std::size_t>(LZ4_compress_default(raw.data(), reinterpret_cast<char*>(l.data()),
                                                           static_cast<int>(raw.size()), static_cast<int>(l.size()))));
    cases.emplace_back(codecs::Codec::Lz4Raw, l);
    // Hadoop framing: [decompressed BE][compressed BE][block].
    std::vector<std::uint8_t> h(8);
    const auto be = [&](std::size_t at, std::uint32_t v) {
      // Writes the highest byte first: shifts of 24, 16, 8 and 0 for k = 0 to 3.
      for (int k = 0; k < 4; ++k) h[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
    };
    be(0, static_cast<std::uint32_t>(raw.size()));
    be(4, static_cast<std::uint32_t>(l.size()));
    h.insert(h.end(), l.begin(), l.end());
    cases.emplace_back(codecs::Codec::Lz4Hadoop, h);
  }
  {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    ASSERT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> g(deflateBound(&zs, raw.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = g.data();
    zs.avail_out = static_cast<uInt>(g.size());
    // The output buffer is large enough for everything, so a single call with Z_FINISH must reach
    // the end of the stream.
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    g.resize(zs.total_out);
    deflateEnd(&zs);
    cases.emplace_back(codecs::Codec::Gzip, g);
  }
  for (const auto& [codec, packed] : cases) {
    std::vector<std::uint8_t> out(raw.size());
    // An empty string means success; any other text is the error.
    EXPECT_EQ(codecs::decompress(codec, packed, out), "") << static_cast<int>(codec);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    // The output span's size is the declared size, and it must match exactly. One byte too few and
    // one too many are both errors, as is packed input cut in half.
    std::vector<std::uint8_t> short_out(raw.size() - 1);
    std::vector<std::uint8_t> long_out(raw.size() + 1);
    EXPECT_NE(codecs::decompress(codec, packed, short_out), "") << static_cast<int>(codec);
    EXPECT_NE(codecs::decompress(codec, packed, long_out), "") << static_cast<int>(codec);
    const std::vector<std::uint8_t> cut(packed.begin(),
                                        packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
    EXPECT_NE(codecs::decompress(codec, cut, out), "") << static_cast<int>(codec);
  }
}

TEST(ThriftCompact, NestingAndLengthsAreBounded) {
  // 200 nested structs: refused at the nesting limit.
  std::vector<std::uint8_t> deep(200, 0x1c);
  tl_support::thrift::CompactReader r(deep);
  r.skip(tl_support::thrift::Type::Struct);
  EXPECT_FALSE(r.ok());
  // A list claiming 2^31 elements in 3 bytes.
  const std::vector<std::uint8_t> big{0xf5, 0x80, 0x80, 0x80, 0x80, 0x08};
  tl_support::thrift::CompactReader l(big);
  tl_support::thrift::Type et;
  // A refused header returns a count of 0, so a loop over the elements would do nothing; the
  // failure itself is seen through ok().
  EXPECT_EQ(l.read_list_header(et), 0u);
  EXPECT_FALSE(l.ok());
}

}  // namespace
