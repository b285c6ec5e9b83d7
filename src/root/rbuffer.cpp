/*
 * Decodes big-endian values from a borrowed byte span through one cursor, pos. The fixed-width
 * reads check the space before they move pos, so a failed one leaves the cursor where it was, and
 * the signed and double reads reuse the unsigned ones. Strings, object prefixes and name/title
 * pairs are built from these reads in stream order, so a failure midway can leave pos after the
 * parts already taken.
 */
#include "root/rbuffer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tl_root::rbuffer {

using error::fail;

std::string lossy_utf8(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  const std::size_t n = b.size();
  constexpr char kReplacement[] = "\xEF\xBF\xBD";
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // Bytes 80 to C1 and F5 to FF cannot begin a sequence; they fall through to the last branch
    // and each yields one replacement.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The narrowed second byte keeps out overlong forms (after E0 and F0), surrogates (after ED)
      // and code points above U+10FFFF (after F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal subpart: stop at the first byte that cannot continue the sequence.
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) break;
      const std::uint8_t d = b[i + k];
      const std::uint8_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    // k counts the accepted bytes, lead included. For E2 82 41, need is 2 and k stops at 2, so one
    // replacement stands for E2 82 and 41 is read afresh.
    if (k == need + 1) {
      out.append(reinterpret_cast<const char*>(b.data() + i), need + 1);
      i += need + 1;
    } else {
      out += kReplacement;
      i += k;
    }
  }
  return out;
}

Status RBuffer::need(std::uint64_t w) const {
  // seek accepts any position, so pos is compared first; otherwise the unsigned subtraction would
  // wrap. Subtracting also avoids an overflow in pos + w.
  if (pos > len() || len() - pos < w) return fail(RootError::buffer_underflow(pos, w, remaining()));
  return {};
}

Status RBuffer::skip(std::uint64_t n) {
  TL_ROOT_TRY(need(n));
  pos += n;
  return {};
}

Result<std::uint8_t> RBuffer::read_u8() {
  TL_ROOT_TRY(need(1));
  return data[pos++];
}

Result<std::uint16_t> RBuffer::read_u16() {
  TL_ROOT_TRY(need(2));
  const auto v = load_be16(here());
  pos += 2;
  return v;
}

Result<std::int16_t> RBuffer::read_i16() {
  auto v = read_u16();
  if (!v) return fail(v.error());
  return static_cast<std::int16_t>(*v);
}

Result<std::uint32_t> RBuffer::read_u32() {
  TL_ROOT_TRY(need(4));
  const auto v = load_be32(here());
  pos += 4;
  return v;
}

Result<std::int32_t> RBuffer::read_i32() {
  auto v = read_u32();
  if (!v) return fail(v.error());
  return static_cast<std::int32_t>(*v);
}

Result<std::uint64_t> RBuffer::read_u64() {
  TL_ROOT_TRY(need(8));
  const auto v = load_be64(here());
  pos += 8;
  return v;
}

Result<std::int64_t> RBuffer::read_i64() {
  auto v = read_u64();
  if (!v) return fail(v.error());
  return static_cast<std::int64_t>(*v);
}

Result<double> RBuffer::read_f64() {
  auto v = read_u64();
  if (!v) return fail(v.error());
  return std::bit_cast<double>(*v);
}

Result<std::vector<float>> RBuffer::read_array_f32(std::uint64_t n) {
  std::vector<float> out;
  // Capping by what the buffer can still hold makes a huge n fail at the first missing element
  // instead of in the allocation.
  out.reserve(std::min<std::uint64_t>(n, remaining() / 4));
  for (std::uint64_t i = 0; i < n; ++i) {
    auto w = read_u32();
    if (!w) return fail(w.error());
    out.push_back(std::bit_cast<float>(*w));
  }
  return out;
}

Result<std::vector<double>> RBuffer::read_array_f64(std::uint64_t n) {
  std::vector<double> out;
  out.reserve(std::min<std::uint64_t>(n, remaining() / 8));
  for (std::uint64_t i = 0; i < n; ++i) {
    auto w = read_f64();
    if (!w) return fail(w.error());
    out.push_back(*w);
  }
  return out;
}

Result<std::string> RBuffer::read_string() {
  TL_ROOT_ASSIGN(std::uint64_t n, read_u8());
  // A first byte of 255 means that the real length follows as 32 bits: 05 announces 5 bytes, FF 00
  // 00 01 00 announces 256.
  if (n == 255) {
    TL_ROOT_ASSIGN(n, read_u32());
  }
  if (n == 0) return std::string();
  TL_ROOT_TRY(need(n));
  std::string s = lossy_utf8(data.subspan(pos, n));
  pos += n;
  return s;
}

Result<std::string> RBuffer::read_cstring() {
  // A cursor beyond the end is clamped, which gives an empty search range and the unterminated
  // error below.
  const std::uint64_t start = std::min(pos, len());
  const auto* begin = data.data() + start;
  const auto* end = data.data() + len();
  const auto* zero = std::find(begin, end, std::uint8_t{0});
  if (zero == end) {
    // Unlike the fixed-width reads, a failure here moves the cursor, to the end of the buffer.
    pos = len();
    return fail(RootError::deserialization("unterminated C string"));
  }
  std::string s = lossy_utf8(data.subspan(start, static_cast<std::size_t>(zero - begin)));
  pos = start + static_cast<std::uint64_t>(zero - begin) + 1;
  return s;
}

Result<std::pair<std::uint32_t, std::uint32_t>> RBuffer::read_tobject() {
  TL_ROOT_TRY(read_u16());
  TL_ROOT_ASSIGN(const std::uint32_t id, read_u32());
  TL_ROOT_ASSIGN(const std::uint32_t bits, read_u32());
  // A referenced object (kIsReferenced) carries a 2-byte process identifier after its bits.
  if (bits & 0x00000010u) TL_ROOT_TRY(skip(2));
  return std::pair{id, bits | 0x01000000u};
}

Result<std::pair<std::string, std::string>> RBuffer::read_tnamed() {
  TL_ROOT_TRY(read_version_header());
  TL_ROOT_TRY(read_tobject());
  TL_ROOT_ASSIGN(std::string name, read_string());
  TL_ROOT_ASSIGN(std::string title, read_string());
  return std::pair{std::move(name), std::move(title)};
}

Result<VersionHeader> RBuffer::read_version_header() {
  const std::uint64_t s = pos;
  TL_ROOT_ASSIGN(const std::uint32_t w, read_u32());
  VersionHeader h;
  // The count starts after its own 4 bytes and so covers the version: with s = 10 and a count of
  // 20 the end is 34. Without the flag, the first two bytes are the version itself, hence the step
  // back.
  if (w & kByteCountFlag) {
    auto v = read_u16();
    if (!v) {
      pos = s;
      return fail(v.error());
    }
    h.version = *v;
    h.end = object_end(s, w, len());
  } else {
    pos = s;
    TL_ROOT_ASSIGN(h.version, read_u16());
  }
  return h;
}

}  // namespace tl_root::rbuffer
