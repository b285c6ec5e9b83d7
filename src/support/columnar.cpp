/*
 * Renders errors and types as text, looks up schema fields, and checks raw Arrow buffers. Type
 * naming recurses through child types and tolerates missing children, so malformed types can still
 * be named in messages. The buffer routines work on bare pointers without knowing the buffer
 * sizes, so callers must ensure the bytes exist before calling them.
 */
#include "support/columnar.hpp"

#include <bit>

namespace tl_support::columnar {

std::string ColumnarError::display() const {
  switch (kind) {
    case ColumnarErrorKind::Ipc:
      return "Ipc error: " + message;
    case ColumnarErrorKind::Parser:
      return "Parser error: " + message;
    case ColumnarErrorKind::Parquet:
    case ColumnarErrorKind::Io:
      break;
  }
  return message;
}

// Builds the single-child shape that list_item expects.
DataType DataType::list_of(Field item, bool large) {
  DataType t{large ? TypeKind::LargeList : TypeKind::List};
  t.children.push_back(std::move(item));
  return t;
}

// The pointer refers into children and lasts only as long as that vector is unchanged. Null means
// either not a list or a list without exactly one child.
const DataType* DataType::list_item() const {
  if (!is_list() || children.size() != 1) return nullptr;
  return &children.front().type;
}

// Linear search; with duplicate names the first index wins.
std::optional<std::size_t> Schema::find(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

namespace {

// A missing child reads as "Null" instead of indexing past the end.
std::string child_name(const DataType& t, std::size_t k) {
  return k < t.children.size() ? type_name(t.children[k].type) : std::string("Null");
}

// With base "Time64" and detail "x" the result is "Time64(x)"; an empty detail adds no
// parentheses.
std::string with_detail(std::string base, const DataType& t) {
  if (!t.detail.empty()) base += "(" + t.detail + ")";
  return base;
}

}  // namespace

std::string type_name(const DataType& t) {
  switch (t.kind) {
    case TypeKind::Null:
      return "Null";
    case TypeKind::Boolean:
      return "Boolean";
    case TypeKind::Int:
      return (t.is_signed ? "Int" : "UInt") + std::to_string(t.bit_width);
    case TypeKind::FloatingPoint:
      return "Float" + std::to_string(t.bit_width);
    case TypeKind::Binary:
      return "Binary";
    case TypeKind::Utf8:
      return "Utf8";
    case TypeKind::LargeBinary:
      return "LargeBinary";
    case TypeKind::LargeUtf8:
      return "LargeUtf8";
    case TypeKind::BinaryView:
      return "BinaryView";
    case TypeKind::Utf8View:
      return "Utf8View";
    case TypeKind::FixedSizeBinary:
      return "FixedSizeBinary(" + std::to_string(t.bit_width) + ")";
    case TypeKind::Decimal:
      return with_detail("Decimal" + std::to_string(t.bit_width), t);
    case TypeKind::Date:
      return "Date" + std::to_string(t.bit_width);
    case TypeKind::Time:
      return with_detail("Time" + std::to_string(t.bit_width), t);
    case TypeKind::Timestamp:
      return with_detail("Timestamp", t);
    case TypeKind::Interval:
      return with_detail("Interval", t);
    case TypeKind::Duration:
      return with_detail("Duration", t);
    case TypeKind::List:
      return "List<" + child_name(t, 0) + ">";
    case TypeKind::LargeList:
      return "LargeList<" + child_name(t, 0) + ">";
    case TypeKind::FixedSizeList:
      // For this kind bit_width is printed as the list size: an item type Utf8 and a value of 3
      // give "FixedSizeList<Utf8; 3>".
      return "FixedSizeList<" + child_name(t, 0) + "; " + std::to_string(t.bit_width) + ">";
    case TypeKind::ListView:
      return "ListView<" + child_name(t, 0) + ">";
    case TypeKind::LargeListView:
      return "LargeListView<" + child_name(t, 0) + ">";
    case TypeKind::Struct:
    case TypeKind::SparseUnion:
    case TypeKind::DenseUnion: {
      // Both union kinds print alike, so the text does not tell sparse from dense.
      std::string s = t.kind == TypeKind::Struct ? "Struct<" : "Union<";
      for (std::size_t k = 0; k < t.children.size(); ++k) {
        if (k > 0) s += ", ";
        s += t.children[k].name + ": " + type_name(t.children[k].type);
      }
      return s + ">";
    }
    case TypeKind::Map: {
      // Map<entries: Struct<key, value>> is shown as Map<K, V>.
      if (t.children.size() == 1 && t.children[0].type.children.size() == 2) {
        // The entries struct is skipped and its two children are named directly; any other shape
        // falls through to plain "Map".
        const DataType& e = t.children[0].type;
        return "Map<" + child_name(e, 0) + ", " + child_name(e, 1) + ">";
      }
      return "Map";
    }
    case TypeKind::RunEndEncoded:
      return "RunEndEncoded<" + child_name(t, 0) + ", " + child_name(t, 1) + ">";
    case TypeKind::Dictionary:
      // An absent index type is shown as Int32; child 0 is the value type, as in "Dictionary(Int8,
      // Utf8)".
      return "Dictionary(" + (t.index ? type_name(*t.index) : std::string("Int32")) + ", " + child_name(t, 0) + ")";
    case TypeKind::Unknown:
      break;
  }
  return with_detail("Unknown", t);
}

// Counts zero bits in [begin, end), with positions relative to validity_offset and the lowest bit
// of each byte first. A missing bitmap means no nulls. With validity_offset 3, begin 2 and end 80,
// bits 5 to 82 are covered: 3 singly up to the byte boundary, 64 as one word, then 11 singly.
std::int64_t ArrayData::count_nulls(std::int64_t begin, std::int64_t end) const {
  if (validity == nullptr || begin >= end) return 0;
  std::int64_t nulls = 0;
  std::int64_t b = validity_offset + begin;
  const std::int64_t e = validity_offset + end;
  while (b < e && (b & 7) != 0) {
    nulls += ((validity[b >> 3] >> (b & 7)) & 1) == 0;
    ++b;
  }
  while (b + 64 <= e) {
    std::uint64_t w;
    // The position is byte-aligned but perhaps not word-aligned, hence the copy. Byte order is
    // irrelevant because only the number of set bits counts.
    std::memcpy(&w, validity + (b >> 3), 8);
    nulls += 64 - std::popcount(w);
    b += 64;
  }
  while (b < e) {
    nulls += ((validity[b >> 3] >> (b & 7)) & 1) == 0;
    ++b;
  }
  return nulls;
}

namespace {

// Pairwise comparisons without an early exit, in blocks of a fixed count so that the
// compiler vectorises them.
template <class T>
bool monotone(const std::uint8_t* p, std::int64_t length) {
  // Needs length + 1 values, as length counts the neighbouring pairs. For length 20, one block
  // compares pairs 0 to 15 and the loop after it compares pairs 16 to 19.
  constexpr std::int64_t kBlock = 16;
  unsigned bad = 0;
  std::int64_t i = 0;
  for (; i + kBlock <= length; i += kBlock) {
    // The extra element is the first of the next block, so the pair across the seam is compared
    // too.
    T a[kBlock + 1];
    std::memcpy(a, p + sizeof(T) * static_cast<std::size_t>(i), sizeof(a));
    unsigned b = 0;
    for (std::int64_t k = 0; k < kBlock; ++k) b |= static_cast<unsigned>(a[k + 1] < a[k]);
    bad |= b;
  }
  for (; i < length; ++i) {
    T a;
    T b;
    std::memcpy(&a, p + sizeof(T) * static_cast<std::size_t>(i), sizeof(T));
    std::memcpy(&b, p + sizeof(T) * static_cast<std::size_t>(i + 1), sizeof(T));
    // Only a decrease counts as bad; equal neighbours, meaning empty entries, pass.
    bad |= static_cast<unsigned>(b < a);
  }
  return bad == 0;
}

}  // namespace

// The buffer must hold length + 1 offsets, 8 bytes each if large and 4 otherwise. For length 0
// only the bounds of the single offset are tested.
bool offsets_valid(const std::uint8_t* offsets, std::int64_t length, bool large, std::int64_t limit) {
  ArrayData a;
  a.offsets = offsets;
  // Monotone offsets lie between the first and the last.
  const std::int64_t first = a.offset_at(0, large);
  const std::int64_t last = a.offset_at(length, large);
  if (first < 0 || last > limit) return false;
  // The end checks alone are not enough: offsets 0, 9, 4 with limit 5 pass them and fail only
  // here.
  return large ? monotone<std::int64_t>(offsets, length) : monotone<std::int32_t>(offsets, length);
}

}  // namespace tl_support::columnar
