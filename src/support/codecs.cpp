/*
 * Fills a caller-sized buffer from one compressed block, with the codec choosing the decoder.
 * Failures travel as text: an empty string is success, anything else is the reason, and decompress
 * hands on what its helpers return. Success requires exactly out.size() bytes; after a failure the
 * buffer may hold partial output. No state survives a call.
 */
#include "support/codecs.hpp"

#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <limits>

namespace tl_support::codecs {

namespace {

std::string size_mismatch(std::size_t got, std::size_t want) {
  return "decompressed " + std::to_string(got) + " bytes where the page declares " + std::to_string(want);
}

std::string gunzip(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
  // wrapper.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "gzip: cannot initialise the decoder";
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  int rc = Z_OK;
  // Concatenated gzip members are one stream.
  while (true) {
    // zlib counts in uInt, so larger buffers are fed in pieces; the decoder state in z carries
    // over between rounds.
    const std::size_t in_chunk = std::min<std::size_t>(in.size() - in_pos, std::numeric_limits<uInt>::max());
    const std::size_t out_chunk = std::min<std::size_t>(out.size() - out_pos, std::numeric_limits<uInt>::max());
    z.next_in = const_cast<Bytef*>(in.data() + in_pos);
    z.avail_in = static_cast<uInt>(in_chunk);
    z.next_out = out.data() + out_pos;
    z.avail_out = static_cast<uInt>(out_chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    // inflate leaves the unused amounts in avail_in and avail_out, so the differences are what
    // this round consumed and produced.
    in_pos += in_chunk - z.avail_in;
    out_pos += out_chunk - z.avail_out;
    if (rc == Z_STREAM_END) {
      if (in_pos < in.size() && out_pos < out.size()) {
        if (inflateReset(&z) != Z_OK) break;
        continue;
      }
      break;
    }
    if (rc != Z_OK) break;
    if (out_pos == out.size() && in_pos < in.size()) {
      // Output full with input left: more data than declared.
      rc = Z_BUF_ERROR;
      break;
    }
    if (in_chunk == 0 && out_chunk == 0) break;
    // A round that moves neither position would repeat forever.
    if (z.avail_in == in_chunk && z.avail_out == out_chunk) {
      rc = Z_DATA_ERROR;  // no progress
      break;
    }
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return "gzip: corrupt or truncated data";
  // Z_STREAM_END only proves that the last member was complete, so a short total has to be caught
  // here.
  if (out_pos != out.size()) return size_mismatch(out_pos, out.size());
  return {};
}

std::string lz4_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // The LZ4 call takes int sizes, so this test must come before the casts below.
  if (in.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return "lz4: block too large";
  }
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size()), static_cast<int>(out.size()));
  if (n < 0) return "lz4: corrupt block";
  if (static_cast<std::size_t>(n) != out.size()) return size_mismatch(static_cast<std::size_t>(n), out.size());
  return {};
}

// Assembled byte by byte, so host byte order and alignment don't matter: 00 00 01 02 gives 258.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Hadoop framing: blocks of [u32 BE decompressed size][u32 BE compressed size][lz4 block].
// Writers that used plain LZ4 blocks under the same codec id exist, so a buffer that does
// not parse as frames is tried as one raw block.
std::string lz4_hadoop(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::size_t ip = 0;
  std::size_t op = 0;
  bool framed = true;
  while (ip < in.size()) {
    // A header needs 8 bytes; this also keeps the subtraction of 8 below from wrapping.
    if (in.size() - ip < 8) {
      framed = false;
      break;
    }
    const std::uint32_t dlen = be32(in.data() + ip);
    const std::uint32_t clen = be32(in.data() + ip + 4);
    if (clen > in.size() - ip - 8 || dlen > out.size() - op) {
      framed = false;
      break;
    }
    // Each frame must fill its declared dlen exactly, since lz4_block refuses a shorter result.
    if (!lz4_block(in.subspan(ip + 8, clen), out.subspan(op, dlen)).empty()) {
      framed = false;
      break;
    }
    // With clen 20 the next header starts 28 bytes on. The 32-bit sum cannot wrap, as lz4_block
    // has already refused sizes above the int maximum.
    ip += 8 + clen;
    op += dlen;
  }
  if (framed && op == out.size()) return {};
  // Also reached when all frames parse but their total falls short. The raw attempt starts again
  // at the beginning of out, over anything the frames wrote.
  return lz4_block(in, out);
}

}  // namespace

std::string decompress(Codec codec, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  switch (codec) {
    case Codec::Uncompressed:
      if (in.size() != out.size()) return size_mismatch(in.size(), out.size());
      if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
      return {};
    case Codec::Snappy: {
      std::size_t n = 0;
      const auto* src = reinterpret_cast<const char*>(in.data());
      if (!snappy::GetUncompressedLength(src, in.size(), &n)) return "snappy: corrupt length header";
      // RawUncompress is given no output capacity, so the declared length must match before it may
      // write.
      if (n != out.size()) return size_mismatch(n, out.size());
      if (!snappy::RawUncompress(src, in.size(), reinterpret_cast<char*>(out.data()))) return "snappy: corrupt data";
      return {};
    }
    case Codec::Gzip:
      return gunzip(in, out);
    case Codec::Zstd: {
      const std::size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
      // ZSTD_decompress returns a size or an error code in the same integer, so the error test
      // comes before the comparison.
      if (ZSTD_isError(n)) return std::string("zstd: ") + ZSTD_getErrorName(n);
      if (n != out.size()) return size_mismatch(n, out.size());
      return {};
    }
    case Codec::Lz4Raw:
      return lz4_block(in, out);
    case Codec::Lz4Hadoop:
      return lz4_hadoop(in, out);
  }
  return "unknown codec";
}

}  // namespace tl_support::codecs
