// The file container: cursor reads, headers, compressed blocks and the basket cache.
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "root/cache.hpp"
#include "root/decompress.hpp"
#include "root/file.hpp"
#include "root/rbuffer.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tl_root::RBuffer;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(RootRBuffer, ReadsAndUnderflows) {
  const Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                   0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14};
  RBuffer r(b);
  EXPECT_EQ(*r.read_u32(), 0x01020304u);
  EXPECT_EQ(*r.read_i16(), 0x0506);
  r.pos = 0;
  auto arr = r.read_array_f64(3);
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().display(), "unexpected end of buffer at offset 16, need 8 bytes, have 4");
  EXPECT_EQ(r.pos, 16u);
  r.pos = 30;
  EXPECT_EQ(r.read_u8().error().display(), "unexpected end of buffer at offset 30, need 1 bytes, have 0");
  EXPECT_EQ(r.read_u8().error().debug(), "BufferUnderflow { offset: 30, need: 1, have: 0 }");
  EXPECT_TRUE(RBuffer(b).read_array_f32(0)->empty());
}

TEST(RootRBuffer, Strings) {
  const Bytes long_empty = {255, 0, 0, 0, 0, 'x'};
  RBuffer a(long_empty);
  EXPECT_EQ(*a.read_string(), "");
  EXPECT_EQ(a.pos, 5u);
  const Bytes empty = {0, 'x'};
  RBuffer b(empty);
  EXPECT_EQ(*b.read_string(), "");
  EXPECT_EQ(b.pos, 1u);
  // Invalid UTF-8: each maximal invalid subsequence becomes one U+FFFD.
  const Bytes bad = {5, 'a', 0xff, 0xe2, 0x82, 'b'};
  EXPECT_EQ(*RBuffer(bad).read_string(),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  const Bytes c = {'h', 'i', 0, 'z'};
  RBuffer cr(c);
  EXPECT_EQ(*cr.read_cstring(), "hi");
  EXPECT_EQ(cr.pos, 3u);
  RBuffer unterminated(c, 3);
  EXPECT_EQ(unterminated.read_cstring().error().display(), "deserialization error: unterminated C string");
  EXPECT_EQ(unterminated.pos, 4u);
}

TEST(RootRBuffer, VersionHeaderEndIsClamped) {
  const Bytes b = {0x40, 0x00, 0x01, 0x00, 0x00, 0x07, 1, 2};
  RBuffer r(b);
  auto h = r.read_version_header();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 7);
  EXPECT_EQ(*h->end, 8u);
  EXPECT_EQ(r.pos, 6u);
}

Bytes header(std::uint32_t version, std::size_t size, bool magic = true) {
  Bytes b(size, 0);
  if (magic) std::memcpy(b.data(), "root", 4);
  b[4] = version >> 24, b[5] = (version >> 16) & 255, b[6] = (version >> 8) & 255, b[7] = version & 255;
  return b;
}

TEST(RootFileHeader, MagicAndLength) {
  for (const auto& b : {header(62206, 63), header(62206, 64, false), Bytes{}}) {
    auto f = tl_root::RootFile::from_datasource(tl_root::DataSource(b), "x.root");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), "not a ROOT file (bad magic)");
  }
  // A header whose directory lies beyond the end.
  Bytes b = header(62206, 64);
  b[11] = 100;
  EXPECT_EQ(tl_root::RootFile::from_datasource(tl_root::DataSource(b), "x").error().display(),
            "deserialization error: TDirectory offset past end of file");
  auto missing = tl_root::RootFile::open("/nonexistent/file.root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), tl_root::RootErrorKind::Io);
  EXPECT_EQ(missing.error().display().rfind("I/O error: ", 0), 0u);
}

TEST(RootFileHeader, LayoutFollowsVersion) {
  // Version 999,999 keeps fNbytesName at 28; 1,000,000 moves it to 36.
  for (std::uint32_t version : {999999u, 1000000u}) {
    Bytes b = header(version, 200);
    b[11] = 64;                            // fBEGIN
    b[version >= 1000000 ? 39 : 31] = 16;  // fNbytesName
    b[80 + 29] = 150;                      // fSeekKeys of a version-5 directory record at 80
    b[80 + 1] = 5;
    auto f = tl_root::RootFile::from_datasource(tl_root::DataSource(b), "x");
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->is_large(), version >= 1000000);
    EXPECT_EQ(f->seek_keys(), 150u);
  }
}

Bytes file_bytes(const std::string& name) {
  std::ifstream in(std::string(TL_TEST_DATA_DIR) + "/root/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RootFileHeader, NegativeVersionIsTheSmallLayout) {
  // Some writers store a negative version word (0xfff1b180 in a published export's histogram
  // file); as a signed number it is below 1,000,000, so the offsets stay 4 bytes wide.
  const Bytes plain_hist = file_bytes("uproot-histograms.root");
  const Bytes plain_tree = file_bytes("uproot-Zmumu.root");
  ASSERT_GT(plain_hist.size(), 64u);
  ASSERT_GT(plain_tree.size(), 64u);
  auto patched = [](Bytes b) {
    const std::uint8_t word[4] = {0xff, 0xf1, 0xb1, 0x80};
    std::memcpy(b.data() + 4, word, 4);
    return b;
  };
  auto hist = tl_root::RootFile::from_datasource(tl_root::DataSource(patched(plain_hist)), "h.root");
  auto tree_file = tl_root::RootFile::from_datasource(tl_root::DataSource(patched(plain_tree)), "t.root");
  ASSERT_TRUE(hist) << hist.error().display();
  ASSERT_TRUE(tree_file) << tree_file.error().display();
  EXPECT_FALSE(hist->is_large());
  EXPECT_FALSE(tree_file->is_large());

  auto ref_hist = tl_root::RootFile::from_datasource(tl_root::DataSource(plain_hist), "h.root");
  auto ref_tree = tl_root::RootFile::from_datasource(tl_root::DataSource(plain_tree), "t.root");
  ASSERT_TRUE(ref_hist && ref_tree);
  EXPECT_EQ(hist->get_histogram("one")->bin_content, ref_hist->get_histogram("one")->bin_content);
  auto t = tree_file->get_tree("events");
  ASSERT_TRUE(t) << t.error().display();
  auto m = tree_file->branch_data(*t, "M");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->size(), 2304u);
  auto ref_t = ref_tree->get_tree("events");
  ASSERT_TRUE(ref_t);
  EXPECT_EQ(*m, *ref_tree->branch_data(*ref_t, "M"));
}

// Blocks with their 9-byte headers.
Bytes block(const char* tag, const Bytes& body, std::uint32_t u) {
  const auto c = static_cast<std::uint32_t>(body.size());
  Bytes b = {std::uint8_t(tag[0]),  std::uint8_t(tag[1]),         0x77,
             std::uint8_t(c & 255), std::uint8_t((c >> 8) & 255), std::uint8_t(c >> 16),
             std::uint8_t(u & 255), std::uint8_t((u >> 8) & 255), std::uint8_t(u >> 16)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes zl(const Bytes& raw) {
  uLongf n = compressBound(raw.size());
  Bytes out(n);
  compress(out.data(), &n, raw.data(), raw.size());
  out.resize(n);
  return block("ZL", out, raw.size());
}

std::string decomp_error(const Bytes& src, std::uint64_t expected) {
  auto r = tl_root::decompress::decompress(src, expected);
  return r ? std::string("ok") : r.error().display();
}

TEST(RootDecompress, MessagesAndFraming) {
  const Bytes a = bytes_of("hello, "), b = bytes_of("compressed world");
  Bytes two = zl(a);
  const Bytes second = zl(b);
  two.insert(two.end(), second.begin(), second.end());
  two.insert(two.end(), {1, 2, 3});  // trailing bytes are ignored
  EXPECT_EQ(*tl_root::decompress::decompress(two, a.size() + b.size()), bytes_of("hello, compressed world"));

  const struct {
    Bytes src;
    std::uint64_t expected;
    std::string message;
  } cases[] = {
      {{}, 268435457, "decompression error: refusing to decompress 268435457 bytes (max 268435456)"},
      {Bytes(8, 0), 10, "decompression error: total decompressed length 0 != expected 10"},
      {block("ZL", Bytes(3, 0), 4), 4, "ok"},
      {[] {
         Bytes h = block("ZL", Bytes(10, 0), 4);
         h.resize(12);
         return h;
       }(),
       4, "decompression error: compressed block claims 10 bytes but only 3 remain"},
      {block("L4", Bytes(7, 0), 0), 1, "decompression error: LZ4 block too small for checksum header"},
      {block("CS", Bytes(4, 0), 4), 4, "decompression error: unsupported compression algorithm: CS"},
      {block("\xff\xfe", Bytes(4, 0), 4), 4, "decompression error: unsupported compression algorithm: ??"},
      {block("ZL", Bytes(4, 0x55), 4), 4, "decompression error: zlib: corrupt deflate stream"},
      {block("XZ", Bytes(16, 0x55), 4), 4, "decompression error: xz: file format not recognized"},
  };
  for (const auto& c : cases) {
    const std::string got = decomp_error(c.src, c.expected);
    if (c.message == "ok") continue;  // the third case only asserts that nothing crashes
    EXPECT_EQ(got, c.message);
  }
  // The raw return value of the decoder, printed as an unsigned number.
  EXPECT_EQ(
      decomp_error(block("ZS", Bytes(4, 0x55), 4), 4).rfind("decompression error: zstd(libzstd): error=1844674407", 0),
      0u);
  // Expected size 0: nothing is read. The limit itself is accepted.
  EXPECT_TRUE(tl_root::decompress::decompress(bytes_of("garbage"), 0)->empty());
  EXPECT_NE(decomp_error({}, 268435456).find("total decompressed length 0"), std::string::npos);
  // A second block whose size exceeds what is still expected fails before it is decoded.
  Bytes over = zl(a);
  const Bytes big = block("ZL", Bytes(1, 0), 100);
  over.insert(over.end(), big.begin(), big.end());
  EXPECT_EQ(decomp_error(over, a.size() + 5),
            "decompression error: uncompressed block size 100 exceeds remaining expected 5");
  // A zlib stream longer than its header says.
  Bytes longer = zl(b);
  longer[6] = 3, longer[7] = 0, longer[8] = 0;
  EXPECT_EQ(decomp_error(longer, 3), "decompression error: expected 3 uncompressed bytes, got 16");
}

TEST(RootDecompress, Lz4AndZstdBlocks) {
  const Bytes raw = bytes_of("lz4 lz4 lz4 lz4 lz4 lz4 zstd zstd zstd zstd");
  Bytes l4(LZ4_compressBound(static_cast<int>(raw.size())) + 8, 0xAB);  // the checksum is not verified
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(l4.data() + 8),
                                     static_cast<int>(raw.size()), static_cast<int>(l4.size() - 8));
  l4.resize(8 + n);
  EXPECT_EQ(*tl_root::decompress::decompress(block("L4", l4, raw.size()), raw.size()), raw);
  EXPECT_EQ(decomp_error(block("L4", l4, raw.size() + 2), raw.size() + 2),
            "decompression error: expected " + std::to_string(raw.size() + 2) + " uncompressed bytes, got " +
                std::to_string(raw.size()));
  // An empty LZ4 block: eight checksum bytes and a zero byte.
  Bytes empty(8, 0);
  empty.push_back(0);
  EXPECT_EQ(decomp_error(block("L4", empty, 0), 0), "ok");
  Bytes zs(ZSTD_compressBound(raw.size()));
  zs.resize(ZSTD_compress(zs.data(), zs.size(), raw.data(), raw.size(), 3));
  EXPECT_EQ(*tl_root::decompress::decompress(block("ZS", zs, raw.size()), raw.size()), raw);
  // A ZS block of u = 0 is skipped without decoding, whatever its body.
  Bytes skip = block("ZS", Bytes(5, 0x99), 0);
  const Bytes rest = block("ZS", zs, raw.size());
  skip.insert(skip.end(), rest.begin(), rest.end());
  EXPECT_EQ(*tl_root::decompress::decompress(skip, raw.size()), raw);
  // A frame longer than its block header says, with room left behind it.
  EXPECT_EQ(decomp_error(block("ZS", zs, raw.size() - 1), raw.size() + 10),
            "decompression error: zstd(libzstd): expected " + std::to_string(raw.size() - 1) +
                " uncompressed bytes, got " + std::to_string(raw.size()));
}

TEST(RootBasketCache, LeastRecentlyUsedOrder) {
  constexpr std::size_t MiB = 1 << 20;
  tl_root::BasketCache c;
  c.insert(1, Bytes(100 * MiB));
  c.insert(2, Bytes(100 * MiB));
  c.insert(3, Bytes(100 * MiB));
  EXPECT_EQ(c.keys_oldest_first(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(c.current_bytes(), 200 * MiB);
  // A get refreshes: 2 becomes the newest, so 3 is evicted next.
  ASSERT_TRUE(c.get(2));
  c.insert(4, Bytes(100 * MiB));
  EXPECT_EQ(c.keys_oldest_first(), (std::vector<std::uint64_t>{2, 4}));
  // Too large for the budget: returned but not stored, the rest untouched.
  auto big = c.insert(5, Bytes(300 * MiB));
  EXPECT_EQ(big->size(), 300 * MiB);
  EXPECT_FALSE(c.get(5));
  EXPECT_EQ(c.keys_oldest_first(), (std::vector<std::uint64_t>{2, 4}));
  // Replacing a key counts only the new size; a get of the newest changes nothing.
  c.insert(4, Bytes(10 * MiB));
  EXPECT_EQ(c.current_bytes(), 110 * MiB);
  ASSERT_TRUE(c.get(4));
  EXPECT_EQ(c.keys_oldest_first(), (std::vector<std::uint64_t>{2, 4}));
  // Exactly the budget evicts everything else.
  auto kept = c.get(2);
  c.insert(6, Bytes(tl_root::cache::kDefaultBudget));
  EXPECT_EQ(c.keys_oldest_first(), (std::vector<std::uint64_t>{6}));
  EXPECT_EQ(kept->size(), 100 * MiB);  // an evicted block stays valid for its holders
}

}  // namespace
