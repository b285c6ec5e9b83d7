/*
 * Turns a run of compressed blocks into one output buffer of a size known beforehand. A loop reads
 * each block's 9-byte header, checks both sizes against what is left of input and output, and
 * hands the body to the decoder its two-letter tag selects. The decoders append to the shared
 * output and succeed only if they added exactly the announced size, so the output's length serves
 * as the write position for the next block. The first error ends the run.
 */
#include "root/decompress.hpp"

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <memory>
#include <string>

#include "root/datasource.hpp"
#include "root/rbuffer.hpp"

namespace tl_root::decompress {

using error::fail;
using error::Status;

namespace {

RootError derr(std::string m) { return RootError::decompression(std::move(m)); }

std::string size_mismatch(std::uint64_t u, std::uint64_t got) {
  return "expected " + std::to_string(u) + " uncompressed bytes, got " + std::to_string(got);
}

// Decodes one zlib stream to its end, so that output beyond u is seen and reported. The
// first u bytes go straight behind the output's end; anything further only into a sink.
Status inflate_zlib(std::span<const std::uint8_t> body, std::uint64_t u, std::vector<std::uint8_t>& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail(derr("zlib: cannot initialise inflate"));
  // Blocks already decoded stay in front; this one is written from start on.
  const std::size_t start = out.size();
  out.resize(start + u);
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;
  std::uint8_t sink[4096];
  while (true) {
    zs.next_in = const_cast<Bytef*>(body.data() + consumed);
    // zlib counts in uInt, so input and output are offered in slices of at most 1 GiB.
    zs.avail_in = static_cast<uInt>(std::min<std::uint64_t>(body.size() - consumed, 1u << 30));
    // Once u bytes are out, further output goes to the sink and is only counted. For u = 100 and a
    // stream of 150 bytes, produced ends at 150 and the size check reports the difference. The
    // sink also gives inflate room to reach the stream's end when the output is exactly full.
    const bool spill = produced >= u;
    zs.next_out = spill ? sink : out.data() + start + produced;
    zs.avail_out = spill ? sizeof sink : static_cast<uInt>(std::min<std::uint64_t>(u - produced, 1u << 30));
    const uInt avail_in_before = zs.avail_in, avail_out_before = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    consumed += avail_in_before - zs.avail_in;
    produced += avail_out_before - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      inflateEnd(&zs);
      return fail(derr("zlib: corrupt deflate stream"));
    }
    if (rc == Z_MEM_ERROR) {
      inflateEnd(&zs);
      return fail(derr("zlib: out of memory"));
    }
    // No byte read and none written means the input ran out before the stream's end; without this
    // exit the loop would never finish.
    if (avail_in_before == zs.avail_in && avail_out_before == zs.avail_out) {
      inflateEnd(&zs);
      return fail(derr("zlib: unexpected end of compressed stream"));
    }
  }
  inflateEnd(&zs);
  if (produced != u) return fail(derr(size_mismatch(u, produced)));
  return {};
}

const char* lzma_text(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR:
      return "memory allocation failed";
    case LZMA_MEMLIMIT_ERROR:
      return "memory usage limit reached";
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK:
      return "unsupported integrity check";
    default:
      return "internal error";
  }
}

Status inflate_xz(std::span<const std::uint8_t> body, std::uint64_t u, std::vector<std::uint8_t>& out) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK) return fail(derr("xz: cannot initialise decoder"));
  // Frees the decoder on each return below, including the error return inside the loop.
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
  const std::size_t start = out.size();
  out.resize(start + u);
  std::uint8_t sink[4096];
  std::uint64_t produced = 0;
  s.next_in = body.data();
  s.avail_in = body.size();
  while (true) {
    const bool spill = produced >= u;
    s.next_out = spill ? sink : out.data() + start + produced;
    s.avail_out = spill ? sizeof sink : u - produced;
    const std::size_t before = s.avail_out;
    // The whole body is already in next_in, so LZMA_FINISH applies from the first call on, and a
    // truncated stream ends in LZMA_BUF_ERROR instead of looping.
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    produced += before - s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) return fail(derr(std::string("xz: ") + lzma_text(r)));
  }
  if (produced != u) return fail(derr(size_mismatch(u, produced)));
  return {};
}

Status inflate_lz4(std::span<const std::uint8_t> body, std::uint64_t u, std::vector<std::uint8_t>& out) {
  if (body.size() < 8) return fail(derr("LZ4 block too small for checksum header"));
  const auto start = out.size();
  out.resize(start + u);
  // The compressed data begins after an 8-byte header. The casts to int keep their values because
  // both sizes come from 24-bit fields, at most 16777215.
  const int n =
      LZ4_decompress_safe(reinterpret_cast<const char*>(body.data() + 8), reinterpret_cast<char*>(out.data() + start),
                          static_cast<int>(body.size() - 8), static_cast<int>(u));
  if (n < 0) return fail(derr("lz4: malformed block or output larger than " + std::to_string(u) + " bytes"));
  // Only a shorter result needs this check, as the decoder is given room for no more than u bytes.
  if (static_cast<std::uint64_t>(n) < u) return fail(derr(size_mismatch(u, static_cast<std::uint64_t>(n))));
  return {};
}

struct DctxOwner {
  ZSTD_DCtx* ctx = nullptr;
  ~DctxOwner() {
    if (ctx) ZSTD_freeDCtx(ctx);
  }
};

Status inflate_zstd(std::span<const std::uint8_t> body, std::uint64_t u, std::vector<std::uint8_t>& out,
                    std::uint64_t expected) {
  if (u == 0) return {};
  // One context per thread is kept and reused across blocks, which saves creating one for each;
  // its owner frees it when the thread ends.
  thread_local DctxOwner dctx;
  if (!dctx.ctx) dctx.ctx = ZSTD_createDCtx();
  if (!dctx.ctx) return fail(derr("zstd(libzstd): cannot create a decompression context"));
  const auto start = out.size();
  // All the reserved space that remains is offered (at least u bytes).
  // More than u bytes are offered so that a longer frame shows as a size mismatch; the slack
  // is bounded so that a payload of many blocks is not zero-filled over and over.
  const std::uint64_t room = std::max<std::uint64_t>(u, std::min<std::uint64_t>(expected - start, u + 65536));
  // With 1000000 bytes expected, an empty output and u = 100000, room is 165536. For a block that
  // fills the output, room equals u, and a longer frame then fails inside libzstd instead of at
  // the size comparison.
  out.resize(start + room);
  const std::size_t n = ZSTD_decompressDCtx(dctx.ctx, out.data() + start, room, body.data(), body.size());
  if (ZSTD_isError(n)) return fail(derr("zstd(libzstd): error=" + std::to_string(static_cast<std::uint64_t>(n))));
  // Cut back to what was written, since the next block starts at the output's end.
  out.resize(start + n);
  if (n != u) return fail(derr("zstd(libzstd): " + size_mismatch(u, n)));
  return {};
}

}  // namespace

Status decompress_into(std::span<const std::uint8_t> s, std::uint64_t expected, std::vector<std::uint8_t>& out) {
  // Checked before the reserve, so that an oversized request allocates nothing.
  if (expected > kMaxDecompressed) {
    return fail(derr("refusing to decompress " + std::to_string(expected) + " bytes (max " +
                     std::to_string(kMaxDecompressed) + ")"));
  }
  out.clear();
  out.reserve(expected);
  datasource::advise_huge_pages(out.data(), expected);
  const std::uint64_t n = s.size();
  std::uint64_t p = 0;
  // An expected size of 0 succeeds at once with empty output, whatever the input holds.
  while (out.size() < expected) {
    // Testing n < 9 first keeps n - 9 from wrapping around. Too few bytes for a header end the
    // loop, and the length check after it reports the shortfall.
    if (n < 9 || p > n - 9) break;
    const std::uint8_t* h = s.data() + p;
    // Both sizes are 3-byte little-endian numbers: the hex bytes 10 27 00 give 16 + 39 * 256 =
    // 10000. A block thus yields at most 16777215 bytes, and larger outputs take several blocks.
    const std::uint64_t c = std::uint64_t{h[3]} | (std::uint64_t{h[4]} << 8) | (std::uint64_t{h[5]} << 16);
    const std::uint64_t u = std::uint64_t{h[6]} | (std::uint64_t{h[7]} << 8) | (std::uint64_t{h[8]} << 16);
    if (c > n - p - 9) {
      return fail(derr("compressed block claims " + std::to_string(c) + " bytes but only " + std::to_string(n - p - 9) +
                       " remain"));
    }
    const std::uint64_t left = expected - out.size();
    // Keeps the output within its reserved capacity, and keeps expected - start from falling below
    // u in the zstd decoder.
    if (u > left) {
      return fail(
          derr("uncompressed block size " + std::to_string(u) + " exceeds remaining expected " + std::to_string(left)));
    }
    const auto body = s.subspan(p + 9, c);
    Status st;
    if (h[0] == 'Z' && h[1] == 'L') {
      st = inflate_zlib(body, u, out);
    } else if (h[0] == 'X' && h[1] == 'Z') {
      st = inflate_xz(body, u, out);
    } else if (h[0] == 'L' && h[1] == '4') {
      st = inflate_lz4(body, u, out);
    } else if (h[0] == 'Z' && h[1] == 'S') {
      st = inflate_zstd(body, u, out, expected);
    } else {
      const std::string tag = rbuffer::lossy_utf8(s.subspan(p, 2));
      const bool valid = tag.find("\xEF\xBF\xBD") == std::string::npos;
      return fail(derr("unsupported compression algorithm: " + (valid ? tag : std::string("??"))));
    }
    if (!st) return st;
    // Moves on by the header's compressed size, not by what the decoder consumed.
    p += 9 + c;
  }
  if (out.size() != expected) {
    return fail(
        derr("total decompressed length " + std::to_string(out.size()) + " != expected " + std::to_string(expected)));
  }
  return {};
}

error::Result<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> src, std::uint64_t expected) {
  std::vector<std::uint8_t> out;
  TL_ROOT_TRY(decompress_into(src, expected, out));
  return out;
}

}  // namespace tl_root::decompress
