// SAS transport (XPORT) version 5 files: 80-byte records, 140-byte variable descriptors and
// big-endian IBM hexadecimal floating point, in the published layout other readers open.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "support/mapped_file.hpp"

namespace tl_inference::xpt {

enum class XptVarType : unsigned char { Numeric = 0, Character = 1 };

struct XptMissing {
  bool operator==(const XptMissing&) const = default;
};
// A cell: a number, a missing value or a text.
using XptValue = std::variant<double, XptMissing, std::string>;

// Numeric(1.0), Missing, Character("x").
std::string debug_value(const XptValue& v);

struct XptVariable {
  std::string name;    // 8 bytes in the file
  std::string label;   // 40 bytes
  std::string format;  // 8 bytes
  std::uint64_t length = 8;
  XptVarType var_type = XptVarType::Numeric;
};

struct XptDataset {
  std::string name;   // 8 bytes in the file
  std::string label;  // 40 bytes
  std::vector<XptVariable> variables;
  std::vector<std::vector<XptValue>> data;  // one value per variable in each row
};

// 8-byte IBM encoding; NaN, infinities and magnitudes outside the IBM range give the
// missing codes 0x2E (positive) and 0xAE (negative). Zero of either sign is eight zero bytes.
std::array<std::uint8_t, 8> ieee_to_ibm(double x);
// Inline: the readers call these once per cell.
inline double ibm_to_ieee(const std::uint8_t* b) {
  std::uint64_t w = 0;
  std::memcpy(&w, b, 8);
  w = std::byteswap(w);
  const std::uint64_t f = w & 0x00FFFFFFFFFFFFFFu;
  if (f == 0) return 0.0;
  const std::uint64_t sign = (w >> 63) << 63;
  const auto big_e = static_cast<int>((w >> 56) & 0x7F);
  const int z = std::countl_zero(f);
  const int lead = 63 - z;  // position of the leading 1
  // Bring the leading 1 to bit 52, dropping (truncating) lower bits.
  const std::uint64_t mant = lead > 52 ? f >> (lead - 52) : f << (52 - lead);
  const auto biased = static_cast<std::uint64_t>(4 * big_e + 774 - z);
  return std::bit_cast<double>(sign | (biased << 52) | (mant & ((std::uint64_t{1} << 52) - 1)));
}

// A member as it lies in the file, before its cells are decoded.
struct XptMemberView {
  std::string name;
  std::string label;
  std::vector<XptVariable> variables;
  std::vector<std::size_t> offsets;  // byte offset of each variable in a row
  std::size_t row_width = 0;
  std::size_t n_rows = 0;
  const std::uint8_t* observations = nullptr;  // n_rows * row_width bytes

  const std::uint8_t* cell(std::size_t row, std::size_t var) const {
    return observations + row * row_width + offsets[var];
  }
};

// Numeric cell of `length` (2..8) bytes; nullopt for a missing value.
inline std::optional<double> decode_numeric(const std::uint8_t* b, std::size_t length) {
  std::uint8_t v[8] = {};
  const std::uint8_t* p = b;
  if (length < 8) {
    std::memcpy(v, b, length);  // zero padding at the low end
    p = v;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  w = std::byteswap(w);  // p[0] most significant
  if ((w & 0x00FFFFFFFFFFFFFFu) == 0) {
    if (w == 0) return 0.0;
    return std::nullopt;  // '.', '_', 'A'..'Z' and the sign-marked codes
  }
  return ibm_to_ieee(p);
}
// Character cell: UTF-8 with invalid bytes replaced, trailing white space removed.
std::string decode_character(const std::uint8_t* b, std::size_t length);

// The cells of a member decoded in blocks of rows on the pool, while the caller turns the
// blocks already decoded into objects: wait_block(b) returns once block b is decoded (the
// calling thread decodes it itself when no worker has taken it yet). The destructor waits for
// the pool's tasks, which stop early once it runs.
class CellDecoder {
 public:
  static constexpr std::size_t kBlockRows = 4096;

  explicit CellDecoder(const XptMemberView& m);
  ~CellDecoder();
  CellDecoder(const CellDecoder&) = delete;
  CellDecoder& operator=(const CellDecoder&) = delete;

  void wait_block(std::size_t block);
  std::span<const std::size_t> numeric_vars() const { return numeric_vars_; }
  std::span<const std::size_t> character_vars() const { return character_vars_; }
  // Row-major over numeric_vars; a missing value is NaN (no IBM value decodes to NaN).
  const double* numbers() const { return numbers_.get(); }
  // Row-major over character_vars: 1 where the cell's bytes equal the previous row's.
  const std::uint8_t* repeats() const { return repeats_.get(); }

 private:
  void decode(std::size_t block);
  bool claim_and_decode(std::size_t block);

  const XptMemberView& m_;
  std::vector<std::size_t> numeric_vars_, character_vars_;
  std::unique_ptr<double[]> numbers_;
  std::unique_ptr<std::uint8_t[]> repeats_;
  std::size_t n_blocks_ = 0;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;  // 0 waiting, 1 being decoded, 2 done
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::size_t tasks_ = 0;
  std::atomic<std::size_t> finished_{0};
};

// The members of a file held in `bytes` (which the views point into).
tl_core::Result<std::vector<XptMemberView>> scan_xpt_bytes(std::span<const std::uint8_t> bytes);

tl_core::Result<std::vector<XptDataset>> read_xpt_bytes(std::span<const std::uint8_t> bytes);
tl_core::Result<std::vector<std::uint8_t>> write_xpt_bytes(std::span<const XptDataset> datasets);

// The pieces of the writer, for callers that encode cells straight from their own storage:
// the file is the library header, then for each member its header records (up to the
// observation header) and its rows, padded with spaces to a whole number of records.
tl_core::Status check_variables(const XptDataset& ds);  // variable count and lengths
void append_library_header(std::string& out);
void append_member_header(std::string& out, const XptDataset& ds);  // ds.data is not read
std::size_t padded_size(std::size_t n);                             // n rounded up to records
// A cell of `length` bytes at dst (a length valid for its type).
void encode_number(double x, std::size_t length, std::uint8_t* dst);
void encode_missing(XptVarType type, std::size_t length, std::uint8_t* dst);
void encode_text(std::string_view s, std::size_t length, std::uint8_t* dst);
// The 8-byte numeric cells at `offsets` of rows of `width` bytes, written as native doubles
// (NaN for a missing value), turned into their IBM form in place, in row blocks on the pool.
void ibm_in_place(std::uint8_t* rows, std::size_t n_rows, std::size_t width, std::span<const std::size_t> offsets);
// Writes the parts one after another into a new file at path.
tl_core::Status write_file(const std::string& path, std::span<const std::string_view> parts);

// The whole file mapped into memory; an `Io` error "path: system text" when it cannot be read.
tl_core::Result<tl_support::mapped_file::MappedFile> map_file(const std::string& path);
tl_core::Result<std::vector<XptDataset>> read_xpt(const std::string& path);
// Writes the whole file in one operation; nothing is written when encoding fails.
tl_core::Status write_xpt(const std::string& path, std::span<const XptDataset> datasets);

}  // namespace tl_inference::xpt
