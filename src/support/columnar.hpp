// The in-memory columnar records that the Arrow IPC and Parquet readers produce and the IPC
// writer consumes: schemas, fields, data types and record batches.
//
// Only what the tables of this engine need is decoded (Utf8/LargeUtf8, Float64, UInt32 and
// List/LargeList of Float64); every other type is described (for messages and for skipping)
// but its data are left alone. Buffers are either borrowed from the caller's bytes (IPC) or
// owned by the batch (Parquet); a batch keeps what it owns alive through `owners`.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tl_support::columnar {

static_assert(std::endian::native == std::endian::little, "the columnar readers assume a little-endian host");

// ---- errors ----------------------------------------------------------------------------

enum class ColumnarErrorKind : unsigned char {
  Ipc,      // "Ipc error: "
  Parser,   // "Parser error: "
  Parquet,  // no prefix: the Parquet layer adds its own
  Io,       // no prefix
};

struct ColumnarError {
  ColumnarErrorKind kind = ColumnarErrorKind::Ipc;
  std::string message;

  // The text with the kind's prefix ("Ipc error: …", "Parser error: …").
  std::string display() const;
};

template <class T>
using CResult = std::expected<T, ColumnarError>;

inline std::unexpected<ColumnarError> ipc_error(std::string m) {
  return std::unexpected(ColumnarError{ColumnarErrorKind::Ipc, std::move(m)});
}
inline std::unexpected<ColumnarError> parquet_error(std::string m) {
  return std::unexpected(ColumnarError{ColumnarErrorKind::Parquet, std::move(m)});
}

// ---- types -----------------------------------------------------------------------------

// The Arrow type families. Numbering is internal.
enum class TypeKind : unsigned char {
  Null,
  Boolean,
  Int,
  FloatingPoint,
  Binary,
  Utf8,
  LargeBinary,
  LargeUtf8,
  BinaryView,
  Utf8View,
  FixedSizeBinary,
  Decimal,
  Date,
  Time,
  Timestamp,
  Interval,
  Duration,
  List,
  LargeList,
  FixedSizeList,
  ListView,
  LargeListView,
  Struct,
  Map,
  SparseUnion,
  DenseUnion,
  RunEndEncoded,
  Dictionary,
  Unknown,
};

struct Field;

struct DataType {
  // Defined below, where Field is complete.
  DataType();
  DataType(TypeKind k, int bits = 0, bool sgn = true);
  DataType(const DataType&);
  DataType(DataType&&) noexcept;
  DataType& operator=(const DataType&);
  DataType& operator=(DataType&&) noexcept;
  ~DataType();

  TypeKind kind = TypeKind::Null;
  // Int: bit width and signedness; FloatingPoint: 16, 32 or 64; Date: 32 or 64;
  // FixedSizeBinary/FixedSizeList: the size; Decimal: the bit width.
  int bit_width = 0;
  bool is_signed = true;
  // Free text that completes the rendering of a parameterised type ("Millisecond, None").
  std::string detail;
  // Children: list/map/struct/union/run-end fields; for Dictionary, [0] is the value type
  // and `index` the index type.
  std::vector<Field> children;
  std::shared_ptr<DataType> index;

  static DataType utf8();
  static DataType large_utf8();
  static DataType float64();
  static DataType uint32();
  static DataType int_type(int bits, bool is_signed);
  // List or LargeList with one child field.
  static DataType list_of(Field item, bool large = false);

  bool is_float64() const { return kind == TypeKind::FloatingPoint && bit_width == 64; }
  bool is_string() const { return kind == TypeKind::Utf8 || kind == TypeKind::LargeUtf8; }
  bool is_list() const { return kind == TypeKind::List || kind == TypeKind::LargeList; }
  // The list's element type (nullptr unless is_list() with one child).
  const DataType* list_item() const;
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
};

inline DataType::DataType() = default;
inline DataType::DataType(TypeKind k, int bits, bool sgn) : kind(k), bit_width(bits), is_signed(sgn) {}
inline DataType::DataType(const DataType&) = default;
inline DataType::DataType(DataType&&) noexcept = default;
inline DataType& DataType::operator=(const DataType&) = default;
inline DataType& DataType::operator=(DataType&&) noexcept = default;
inline DataType::~DataType() = default;
inline DataType DataType::utf8() { return DataType(TypeKind::Utf8); }
inline DataType DataType::large_utf8() { return DataType(TypeKind::LargeUtf8); }
inline DataType DataType::float64() { return DataType(TypeKind::FloatingPoint, 64); }
inline DataType DataType::uint32() { return DataType(TypeKind::Int, 32, false); }
inline DataType DataType::int_type(int bits, bool is_signed) { return DataType(TypeKind::Int, bits, is_signed); }

// Arrow's names of a type: "Int64", "Float32", "Utf8View", "Binary", "List<Float64>",
// "Dictionary(Int32, Utf8)", "Struct<a: Float64>".
std::string type_name(const DataType& t);

struct Schema {
  std::vector<Field> fields;
  std::vector<std::pair<std::string, std::string>> metadata;

  // Index of the first field of this name.
  std::optional<std::size_t> find(std::string_view name) const;
};

// ---- arrays ----------------------------------------------------------------------------

// One decoded column (or child). Pointers may be unaligned: read through the accessors.
// For a type the readers do not decode, `decoded` is false and only `length` is set.
struct ArrayData {
  std::int64_t length = 0;
  bool decoded = false;
  // Validity bitmap (LSB first) starting at bit `validity_offset`; nullptr: all valid.
  const std::uint8_t* validity = nullptr;
  std::int64_t validity_offset = 0;
  // Utf8/List: offsets (int32, or int64 for the Large kinds), length + 1 entries. Their
  // order is not checked when an array is read (that would be a pass over every row for
  // rows that may never be looked at): read a row's range through range_at, which checks
  // it against `offsets_limit` (the data's byte count, or the child's length).
  const std::uint8_t* offsets = nullptr;
  std::int64_t offsets_limit = 0;
  // Utf8: the bytes; Float64/UInt32: the values (length entries).
  const std::uint8_t* values = nullptr;
  std::int64_t values_size = 0;  // bytes
  std::vector<ArrayData> children;

  bool is_valid(std::int64_t i) const {
    if (validity == nullptr) return true;
    const std::int64_t b = validity_offset + i;
    return (validity[b >> 3] >> (b & 7)) & 1;
  }
  // Offsets entry i of a 32-bit (large=false) or 64-bit offsets buffer.
  std::int64_t offset_at(std::int64_t i, bool large) const {
    if (large) {
      std::int64_t v;
      std::memcpy(&v, offsets + 8 * i, 8);
      return v;
    }
    std::int32_t v;
    std::memcpy(&v, offsets + 4 * i, 4);
    return v;
  }
  // Row i's offsets range [lo, hi); false unless 0 <= lo <= hi <= offsets_limit.
  bool range_at(std::int64_t i, bool large, std::int64_t& lo, std::int64_t& hi) const {
    lo = offset_at(i, large);
    hi = offset_at(i + 1, large);
    return lo >= 0 && lo <= hi && hi <= offsets_limit;
  }
  double f64_at(std::int64_t i) const {
    double v;
    std::memcpy(&v, values + 8 * i, 8);
    return v;
  }
  // Number of null entries in [begin, end).
  std::int64_t count_nulls(std::int64_t begin, std::int64_t end) const;
};

struct RecordBatch {
  std::shared_ptr<const Schema> schema;
  std::int64_t num_rows = 0;
  std::vector<ArrayData> columns;  // one per schema field
  // Buffers the batch owns (Parquet decoding); borrowed bytes are the caller's to keep.
  std::vector<std::shared_ptr<const void>> owners;
};

// Checks the offsets of a string or list array of `length` entries: `count` available
// entries, monotone, the first at least 0 and the last at most `limit`.
bool offsets_valid(const std::uint8_t* offsets, std::int64_t length, bool large, std::int64_t limit);

}  // namespace tl_support::columnar
