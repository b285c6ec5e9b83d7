// Big-endian cursor over borrowed bytes: the primitive of every streamed-object reader.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "root/error.hpp"

namespace tl_root::rbuffer {

using error::Result;
using error::Status;

// Lossy UTF-8: every maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// The header every streamed object starts with.
struct VersionHeader {
  std::uint16_t version = 0;
  // The object's end (clamped to the buffer) when the header carried a byte count.
  std::optional<std::uint64_t> end;
};

struct RBuffer {
  std::span<const std::uint8_t> data;
  std::uint64_t pos = 0;

  explicit RBuffer(std::span<const std::uint8_t> d, std::uint64_t p = 0) : data(d), pos(p) {}

  std::uint64_t len() const noexcept { return data.size(); }
  std::uint64_t remaining() const noexcept { return pos < len() ? len() - pos : 0; }
  // BufferUnderflow unless w bytes are available at pos.
  Status need(std::uint64_t w) const;
  const std::uint8_t* here() const noexcept { return data.data() + pos; }
  void seek(std::uint64_t p) noexcept { pos = p; }
  // Passes over n bytes (BufferUnderflow when fewer are left).
  Status skip(std::uint64_t n);

  Result<std::uint8_t> read_u8();
  Result<std::uint16_t> read_u16();
  Result<std::int16_t> read_i16();
  Result<std::uint32_t> read_u32();
  Result<std::int32_t> read_i32();
  Result<std::uint64_t> read_u64();
  Result<std::int64_t> read_i64();
  Result<double> read_f64();
  Result<std::vector<float>> read_array_f32(std::uint64_t n);
  Result<std::vector<double>> read_array_f64(std::uint64_t n);
  Result<std::string> read_string();
  Result<std::string> read_cstring();
  // (fUniqueID, fBits with the on-heap bit set).
  Result<std::pair<std::uint32_t, std::uint32_t>> read_tobject();
  // (fName, fTitle).
  Result<std::pair<std::string, std::string>> read_tnamed();
  Result<VersionHeader> read_version_header();
};

// Big-endian loads from a pointer the caller has checked.
inline std::uint16_t load_be16(const std::uint8_t* p) noexcept {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// Byte-count flag of object headers and array elements.
inline constexpr std::uint32_t kByteCountFlag = 0x40000000u;

// The end of an object whose header word at s carries `word`: (s + 4) + count, saturating,
// clamped to len.
inline std::uint64_t object_end(std::uint64_t s, std::uint32_t word, std::uint64_t len) noexcept {
  const std::uint64_t count = word & 0xBFFFFFFFu;
  std::uint64_t end = s + 4;
  end = (end > UINT64_MAX - count) ? UINT64_MAX : end + count;
  return end < len ? end : len;
}

}  // namespace tl_root::rbuffer

namespace tl_root {
using rbuffer::RBuffer;
}  // namespace tl_root
