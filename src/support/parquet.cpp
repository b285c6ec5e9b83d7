/*
 * Decodes a Parquet file held in memory into a schema or into record batches. Both entry points
 * first parse the footer, rebuild the schema tree from its flat list and derive column types,
 * which an embedded Arrow schema may refine. Reading batches then plans the requested top-level
 * columns, runs a page decoder over a column's chunk in every row group, and slices the joined
 * column into batches that point into shared buffers. Strings, doubles and one-level lists of
 * doubles are decoded; a column of another type gets an array with a length but no data. Row
 * groups have to be decoded in file order, because they append to one column, and a single value
 * budget is drawn down by all chunks.
 */
#include "support/parquet.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "support/arrow_ipc.hpp"
#include "support/codecs.hpp"
#include "support/thrift_compact.hpp"

namespace tl_support::parquet {

namespace {

using columnar::ArrayData;
using columnar::ColumnarError;
using columnar::DataType;
using columnar::Field;
using columnar::parquet_error;
using columnar::TypeKind;
using thrift::CompactReader;
using thrift::Type;

// Compressed formats legitimately expand a lot (a page of one repeated value), so sizes are
// bounded by a generous expansion of the bytes that back them rather than refused outright.
constexpr std::uint64_t kExpansion = 4096;
// Least allowance whatever the input size, so that tiny but valid pages pass: 100 compressed bytes
// may declare 1048576 bytes rather than the 409600 that the expansion factor alone would give.
constexpr std::uint64_t kFloor = std::uint64_t{1} << 20;
// Bounds the recursion of build_tree and node_value_type, so that a deeply nested footer cannot
// exhaust the stack.
constexpr int kMaxSchemaDepth = 64;

// The numbers are the ids stored in the file and are compared directly with SchemaElem::type and
// ColumnMeta::type, so they must not be renumbered.
enum Physical { kBoolean = 0, kInt32 = 1, kInt64 = 2, kInt96 = 3, kFloat = 4, kDouble = 5, kByteArray = 6, kFixed = 7 };
enum Repetition { kRequired = 0, kOptional = 1, kRepeated = 2 };

// One entry of the footer's flat schema list. In type, converted and logical, -1 means that the
// file did not set the field; a missing type is what marks a group.
struct SchemaElem {
  int type = -1;
  int type_length = 0;
  int repetition = kRequired;
  std::string name;
  int num_children = 0;
  int converted = -1;
  int logical = -1;  // the set member of the LogicalType union
  // Zero means no integer annotation was read, and primitive_type then falls back to the converted
  // type.
  int int_bits = 0;
  bool int_signed = true;
  int scale = 0;
  int precision = 0;
};

// Location and size of one column chunk. The offsets are absolute positions in the file; -1 means
// absent, and a dictionary offset of 0 is treated as absent too.
struct ColumnMeta {
  int type = -1;
  int codec = 0;
  std::int64_t num_values = 0;
  std::int64_t total_compressed = 0;
  std::int64_t data_page_offset = -1;
  std::int64_t dict_page_offset = -1;
  bool encrypted = false;
};

// Columns are stored in leaf order, so ColumnPlan::leaf indexes them directly once layout_of has
// checked their count.
struct RowGroupMeta {
  std::vector<ColumnMeta> columns;
  std::int64_t num_rows = 0;
};

// Owns the schema elements that the SNode tree points to, so the schema vector must not grow or
// shrink after the tree is built.
struct FileMeta {
  std::vector<SchemaElem> schema;
  std::int64_t num_rows = 0;
  std::vector<RowGroupMeta> row_groups;
  std::vector<std::pair<std::string, std::string>> kv;
};

// ---- footer ----------------------------------------------------------------------------

void read_logical(CompactReader& r, SchemaElem& e) {
  // The union is encoded as a struct in which the id of the set field names the logical type. Only
  // the integer member has its payload read; the others are recorded by id and their contents
  // skipped.
  r.begin_struct();
  std::int16_t id;
  Type t;
  while (r.next_field(id, t)) {
    e.logical = id;
    if (id == 10 && t == Type::Struct) {  // INTEGER {bitWidth, isSigned}
      r.begin_struct();
      std::int16_t iid;
      Type it;
      while (r.next_field(iid, it)) {
        if (iid == 1 && it == Type::Byte) {
          Type dummy = Type::Byte;
          (void)dummy;
          e.int_bits = static_cast<int>(static_cast<std::int8_t>(r.read_i32() & 0xff));
        } else if (iid == 2 && (it == Type::True || it == Type::False)) {
          // The compact protocol stores a boolean field's value in its type code, which is why two
          // types are accepted and the type is handed to read_bool.
          e.int_signed = r.read_bool(it);
        } else {
          r.skip(it);
        }
      }
      r.end_struct();
    } else {
      r.skip(t);
    }
  }
  r.end_struct();
}

// Fills one element by Thrift field id. Unknown ids have to be skipped rather than ignored, or
// their bytes would be taken for the next field header.
void read_schema_elem(CompactReader& r, SchemaElem& e) {
  r.begin_struct();
  std::int16_t id;
  Type t;
  while (r.next_field(id, t)) {
    switch (id) {
      case 1:
        e.type = r.read_i32();
        break;
      case 2:
        e.type_length = r.read_i32();
        break;
      case 3:
        e.repetition = r.read_i32();
        break;
      case 4:
        e.name = std::string(r.read_binary());
        break;
      case 5:
        e.num_children = r.read_i32();
        break;
      case 6:
        e.converted = r.read_i32();
        break;
      case 7:
        e.scale = r.read_i32();
        break;
      case 8:
        e.precision = r.read_i32();
        break;
      case 10:
        if (t == Type::Struct) {
          read_logical(r, e);
        } else {
          r.skip(t);
        }
        break;
      default:
        r.skip(t);
    }
  }
  r.end_struct();
}

// Keeps just what is needed to find and size the chunk. The encodings are not taken from here,
// since each page header states its own.
void read_column_meta(CompactReader& r, ColumnMeta& c) {
  r.begin_struct();
  std::int16_t id;
  Type t;
  while (r.next_field(id, t)) {
    switch (id) {
      case 1:
        c.type = r.read_i32();
        break;
      case 4:
        c.codec = r.read_i32();
        break;
      case 5:
        c.num_values = r.read_i64();
        break;
      case 7:
        c.total_compressed = r.read_i64();
        break;
      case 9:
        c.data_page_offset = r.read_i64();
        break;
      case 11:
        c.dict_page_offset = r.read_i64();
        break;
      default:
        r.skip(t);
    }
  }
  r.end_struct();
}

// Reads the column chunks and the row count of one row group. A chunk without inline metadata
// keeps the ColumnMeta defaults, whose type of -1 matches no plan and makes ChunkDecoder::run
// refuse it.
void read_row_group(CompactReader& r, RowGroupMeta& g) {
  r.begin_struct();
  std::int16_t id;
  Type t;
  while (r.next_field(id, t)) {
    if (id == 1 && t == Type::List) {
      Type et;
      const std::size_t n = r.read_list_header(et);
      // The count comes from the file, so the loop also stops at the first read error; otherwise a
      // huge declared count would keep appending default entries after the data ran out.
      for (std::size_t k = 0; k < n && r.ok(); ++k) {
        ColumnMeta c;
        r.begin_struct();
        std::int16_t cid;
        Type ct;
        while (r.next_field(cid, ct)) {
          if (cid == 3 && ct == Type::Struct) {
            read_column_meta(r, c);
          } else {
            // The mere presence of the encryption fields sets the flag. It is acted on in
            // ChunkDecoder::run, so the schema and the other columns of such a file can still be
            // read.
            if (cid == 8 || cid == 9) c.encrypted = true;
            r.skip(ct);
          }
        }
        r.end_struct();
        g.columns.push_back(c);
      }
    } else if (id == 3) {
      g.num_rows = r.read_i64();
    } else {
      r.skip(t);
    }
  }
  r.end_struct();
}

// The file ends with the metadata, its 4-byte length and a 4-byte magic, so parsing starts from
// the end. Errors in nested structures surface in the one check after the loop, because every
// helper shares the same reader.
CResult<FileMeta> read_footer(std::span<const std::uint8_t> file) {
  // Twelve bytes are the two magics plus the length field. The subtractions below rely on this
  // minimum to avoid wrapping.
  if (file.size() < 12) return parquet_error("file of " + std::to_string(file.size()) + " bytes is too small");
  // Tested before the ordinary magic so that an encrypted footer gets its own message instead of a
  // complaint about a missing PAR1.
  if (std::memcmp(file.data() + file.size() - 4, "PARE", 4) == 0) {
    return parquet_error("encrypted files are not supported");
  }
  if (std::memcmp(file.data(), "PAR1", 4) != 0 || std::memcmp(file.data() + file.size() - 4, "PAR1", 4) != 0) {
    return parquet_error("invalid Parquet file: missing PAR1 magic");
  }
  std::uint32_t len = 0;
  // Copied rather than dereferenced because the length can sit at an unaligned address.
  std::memcpy(&len, file.data() + file.size() - 8, 4);
  // In a 100-byte file a footer of up to 88 bytes is accepted; it would start at 100 - 8 - 88 = 4,
  // right after the leading magic.
  if (len > file.size() - 12) return parquet_error("footer length " + std::to_string(len) + " exceeds the file");
  CompactReader r(file.subspan(file.size() - 8 - len, len));
  FileMeta m;
  r.begin_struct();
  std::int16_t id;
  Type t;
  while (r.next_field(id, t)) {
    if (id == 2 && t == Type::List) {
      Type et;
      const std::size_t n = r.read_list_header(et);
      for (std::size_t k = 0; k < n && r.ok(); ++k) {
        SchemaElem e;
        read_schema_elem(r, e);
        m.schema.push_back(std::move(e));
      }
    } else if (id == 3) {
      m.num_rows = r.read_i64();
    } else if (id == 4 && t == Type::List) {
      Type et;
      const std::size_t n = r.read_list_header(et);
      for (std::size_t k = 0; k < n && r.ok(); ++k) {
        RowGroupMeta g;
        read_row_group(r, g);
        m.row_groups.push_back(std::move(g));
      }
    } else if (id == 5 && t == Type::List) {
      Type et;
      const std::size_t n = r.read_list_header(et);
      for (std::size_t k = 0; k < n && r.ok(); ++k) {
        std::string key;
        std::string value;
        r.begin_struct();
        std::int16_t kid;
        Type kt;
        while (r.next_field(kid, kt)) {
          if (kid == 1 && kt == Type::Binary) {
            key = std::string(r.read_binary());
          } else if (kid == 2 && kt == Type::Binary) {
            value = std::string(r.read_binary());
          } else {
            r.skip(kt);
          }
        }
        r.end_struct();
        // The pair is kept even when the value field is missing, with an empty value.
        m.kv.emplace_back(std::move(key), std::move(value));
      }
    } else {
      r.skip(t);
    }
  }
  r.end_struct();
  // Nothing in m is trusted before this point; after a read error it may be half filled.
  if (!r.ok()) return parquet_error("invalid file metadata: " + r.error());
  if (m.schema.empty()) return parquet_error("file metadata without a schema");
  if (m.num_rows < 0) return parquet_error("negative row count");
  return m;
}

// ---- schema ----------------------------------------------------------------------------

struct SNode {
  // Points into FileMeta::schema and owns nothing. The leaves below this node are the half-open
  // range from leaf_begin to leaf_end, counted in the same order as the columns of a row group.
  const SchemaElem* e = nullptr;
  std::vector<SNode> kids;
  std::size_t leaf_begin = 0;
  std::size_t leaf_end = 0;
  // A root without children has no type and is therefore not a leaf, although it has no kids
  // either.
  bool is_leaf() const { return e->num_children <= 0 && e->type >= 0; }
};

// Rebuilds the tree from its depth-first list; i and leaf run on through the recursion. For the
// list root(2), a, b(1), c the leaf a gets the range 0 to 1, the group b gets 1 to 2 and the root
// 0 to 2. The caller must check that i reached the end of the list.
bool build_tree(const std::vector<SchemaElem>& s, std::size_t& i, std::size_t& leaf, int depth, SNode& out) {
  if (i >= s.size() || depth > kMaxSchemaDepth) return false;
  out.e = &s[i++];
  out.leaf_begin = leaf;
  const int n = out.e->num_children;
  if (n <= 0) {
    if (out.e->type < 0) return depth == 0;  // a group without children only as the root
    ++leaf;
  } else {
    // A child count larger than the elements still unread is refused before the resize, so a false
    // count cannot trigger a large allocation.
    if (static_cast<std::size_t>(n) > s.size() - i) return false;
    out.kids.resize(static_cast<std::size_t>(n));
    for (auto& k : out.kids) {
      if (!build_tree(s, i, leaf, depth + 1, k)) return false;
    }
  }
  out.leaf_end = leaf;
  return true;
}

// Groups are recognised by either the older converted type or the newer logical type, because a
// file may carry just one of them.
bool is_list_group(const SchemaElem& e) { return e.type < 0 && (e.converted == 3 || e.logical == 3); }
bool is_map_group(const SchemaElem& e) {
  return e.type < 0 && (e.converted == 1 || e.converted == 2 || e.logical == 2);
}

std::string time_unit_text(const SchemaElem& e) {
  if (e.converted == 9 || e.converted == 7) return "Millisecond";
  if (e.converted == 10 || e.converted == 8) return "Microsecond";
  return "Nanosecond";
}

// Maps a leaf to an Arrow type: the physical type picks the family and the annotations narrow it.
// Tests run in order, so an explicit integer annotation wins over any converted type.
DataType primitive_type(const SchemaElem& e) {
  const int c = e.converted;
  const int l = e.logical;
  switch (e.type) {
    case kBoolean:
      return {TypeKind::Boolean};
    case kInt32:
    case kInt64: {
      const int bits = e.type == kInt32 ? 32 : 64;
      if (l == 10 && e.int_bits > 0) return DataType::int_type(e.int_bits, e.int_signed);
      // Converted ids 11 to 14 are the unsigned and 15 to 18 the signed integers, in widths that
      // double from 8: id 13 gives 8 << 2 = 32 bits unsigned, id 16 gives 8 << 1 = 16 bits signed.
      if (c >= 11 && c <= 14) return DataType::int_type(8 << (c - 11), false);
      if (c >= 15 && c <= 18) return DataType::int_type(8 << (c - 15), true);
      if (c == 6 || l == 6) return {TypeKind::Date, 32};
      if (c == 5 || l == 5) {
        DataType d{TypeKind::Decimal, 128};
        d.detail = std::to_string(e.precision) + ", " + std::to_string(e.scale);
        return d;
      }
      if (c == 7 || c == 8 || l == 7) {
        DataType d{TypeKind::Time, bits};
        d.detail = time_unit_text(e);
        return d;
      }
      if (c == 9 || c == 10 || l == 8) {
        DataType d{TypeKind::Timestamp};
        d.detail = time_unit_text(e) + ", None";
        return d;
      }
      return DataType::int_type(bits, true);
    }
    // The legacy 96-bit physical type is shown as a nanosecond timestamp without needing an
    // annotation.
    case kInt96: {
      DataType d{TypeKind::Timestamp};
      d.detail = "Nanosecond, None";
      return d;
    }
    case kFloat:
      return {TypeKind::FloatingPoint, 32};
    case kDouble:
      return DataType::float64();
    case kByteArray:
      // Strings, enums and JSON share the text type, under their converted or logical ids. A byte
      // array with none of these annotations stays binary.
      if (c == 0 || c == 4 || c == 19 || l == 1 || l == 4 || l == 12) return DataType::utf8();
      return {TypeKind::Binary};
    case kFixed:
      if (l == 15) return {TypeKind::FloatingPoint, 16};
      return {TypeKind::FixedSizeBinary, e.type_length};
    default:
      return {TypeKind::Unknown};
  }
}

// Declared ahead because it and node_value_type call each other.
DataType node_type(const SNode& n, int depth);

// The element node of a LIST-annotated group (3-level, or a legacy 2-level form).
const SNode* list_element(const SNode& list) {
  // Returns null for a group that does not follow the list layout, that is, one without exactly
  // one repeated child; the caller then reports an unknown type.
  if (list.kids.size() != 1) return nullptr;
  const SNode& rep = list.kids[0];
  if (rep.e->repetition != kRepeated) return nullptr;
  // In the two-level form the repeated leaf is itself the element.
  if (rep.is_leaf()) return &rep;
  // A repeated group is the element itself when it has several children or a legacy name. For a
  // list called tags, a repeated group named tags_tuple is the element, whereas a repeated group
  // named list with one child is just a wrapper around that child.
  if (rep.kids.size() != 1 || rep.e->name == "array" || rep.e->name == list.e->name + "_tuple") return &rep;
  return &rep.kids[0];
}

// The type of a node, ignoring its own repetition.
DataType node_value_type(const SNode& n, int depth) {
  if (depth > kMaxSchemaDepth) return {TypeKind::Unknown};
  if (n.is_leaf()) return primitive_type(*n.e);
  if (is_list_group(*n.e)) {
    const SNode* el = list_element(n);
    if (el == nullptr) return {TypeKind::Unknown};
    const bool nullable = el->e->repetition == kOptional;
    // When the element is the repeated node itself, its repetition already stands for this list.
    // Calling node_type on it would wrap the value in a second list.
    return DataType::list_of(
        Field{"item", el == &n.kids[0] ? node_value_type(*el, depth + 1) : node_type(*el, depth + 1), nullable});
  }
  DataType t{is_map_group(*n.e) ? TypeKind::Map : TypeKind::Struct};
  for (const SNode& k : n.kids)
    t.children.push_back(Field{k.e->name, node_type(k, depth + 1), k.e->repetition == kOptional});
  return t;
}

// A repeated node outside a LIST group is a list of its value.
DataType node_type(const SNode& n, int depth) {
  DataType v = node_value_type(n, depth);
  if (n.e->repetition == kRepeated) return DataType::list_of(Field{"item", std::move(v), false});
  return v;
}

// Accepts both the standard and the URL-safe alphabet and skips padding and line breaks; any other
// character fails the whole decode. "QUJD" gives 16, 20, 9 and 3, which are 24 bits and yield the
// bytes of "ABC".
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=' || c == '\n' || c == '\r') continue;
    const int v = val(c);
    if (v < 0) return std::nullopt;
    // Bits already written out may stay in the accumulator; they shift off the top and are masked
    // away on output, so only the count in bits matters.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Fewer than eight bits left at the end of the input are fill bits and are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The embedded Arrow schema decides Large and dictionary/view variants of the types the
// Parquet schema implies, and contributes its schema metadata.
void apply_arrow_schema(Schema& schema, const FileMeta& meta) {
  for (const auto& [k, v] : meta.kv) {
    if (k != "ARROW:schema") continue;
    auto bytes = base64_decode(v);
    // The embedded schema is only a refinement: if it cannot be decoded or parsed, the types
    // derived from the Parquet schema stand and no error is raised.
    if (!bytes) return;
    auto arrow = arrow_ipc::read_schema_message(*bytes);
    if (!arrow) return;
    // Arrow writers keep the table's schema metadata inside the embedded schema only; an
    // Arrow reader shows it as the batches' schema metadata, beside the file's own entries.
    for (const auto& entry : arrow->metadata) {
      // On a duplicate key the file's own entry stays, since it was copied into the schema before
      // this call.
      const bool present = std::ranges::any_of(schema.metadata, [&](const auto& e) { return e.first == entry.first; });
      if (!present) schema.metadata.push_back(entry);
    }
    for (Field& f : schema.fields) {
      // Fields are matched by name rather than by position; a field that the Arrow schema lacks
      // keeps its type.
      auto idx = arrow->find(f.name);
      if (!idx) continue;
      const DataType& a = arrow->fields[*idx].type;
      const TypeKind pk = f.type.kind;
      const bool stringish = pk == TypeKind::Utf8 || pk == TypeKind::Binary;
      // The Arrow type is taken over only where it is another form of what the Parquet column
      // holds. An embedded schema that calls a double column a string thus changes nothing.
      if ((a.kind == TypeKind::LargeUtf8 && pk == TypeKind::Utf8) ||
          (a.kind == TypeKind::LargeBinary && pk == TypeKind::Binary) ||
          ((a.kind == TypeKind::Dictionary || a.kind == TypeKind::Utf8View || a.kind == TypeKind::BinaryView) &&
           stringish)) {
        f.type = a;
      } else if (a.kind == TypeKind::LargeList && pk == TypeKind::List) {
        // Only the offset width changes; the item type stays the one derived from the Parquet
        // schema.
        f.type.kind = TypeKind::LargeList;
      }
    }
    return;
  }
}

// The tree in root points into meta.schema. Moving a Layout keeps those pointers good, because a
// moved vector hands over its storage; a copy would still point into the original.
struct Layout {
  FileMeta meta;
  SNode root;
  Schema schema;
};

// Common first step of both entry points. Besides parsing, it establishes what read_batches
// depends on: one schema field per child of the root in the same order, one column per leaf in
// every row group, and no negative row counts.
CResult<Layout> layout_of(std::span<const std::uint8_t> file) {
  auto meta = read_footer(file);
  if (!meta) return std::unexpected(meta.error());
  Layout l{std::move(*meta), {}, {}};
  std::size_t i = 0;
  std::size_t leaf = 0;
  // The tree must use up the whole list; leftover elements mean that the child counts do not
  // describe it.
  if (!build_tree(l.meta.schema, i, leaf, 0, l.root) || i != l.meta.schema.size()) {
    return parquet_error("invalid schema tree in the file metadata");
  }
  for (const auto& g : l.meta.row_groups) {
    // This is what makes the unchecked indexing of g.columns by leaf number valid later on.
    if (g.columns.size() != leaf) return parquet_error("row group column count differs from the schema's leaves");
    if (g.num_rows < 0) return parquet_error("negative row group row count");
  }
  for (const SNode& k : l.root.kids) {
    l.schema.fields.push_back(Field{k.e->name, node_type(k, 1), k.e->repetition != kRequired});
  }
  // Must come before apply_arrow_schema, which adds only the keys that are not yet present.
  l.schema.metadata = l.meta.kv;
  apply_arrow_schema(l.schema, l.meta);
  return l;
}

// ---- levels and values -----------------------------------------------------------------

int bit_width(std::uint32_t max_level) { return max_level == 0 ? 0 : 32 - std::countl_zero(max_level); }

// A read position with its end. Functions that take it by value leave the caller's position alone;
// read_uleb takes a reference and advances it.
struct ByteCursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t left() const { return static_cast<std::size_t>(end - p); }
};

// Seven bits per byte, lowest first, with the top bit set while more follow: 0x96 0x01 is 22 + (1
// << 7) = 150. Returns false when the bytes run out or when a tenth byte still asks for another.
bool read_uleb(ByteCursor& c, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (c.p >= c.end) return false;
    const std::uint8_t b = *c.p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The RLE/bit-packed hybrid: n values of `bw` bits into out. Runs are checked against the
// bytes; values against `limit` (exclusive) when limit > 0.
template <class T>
std::string decode_hybrid(ByteCursor c, int bw, T* out, std::size_t n, std::uint64_t limit) {
  // Returns an empty string on success and a message otherwise; out may be partly written on
  // failure. The low bit of each header picks the kind of run: 0x08 is four copies of one value,
  // 0x03 is one group of eight packed values taking bw bytes.
  if (bw < 0 || bw > 32) return "bit width " + std::to_string(bw) + " out of range";
  const std::uint64_t mask = bw == 32 ? 0xffffffffu : ((std::uint64_t{1} << bw) - 1);
  std::size_t done = 0;
  while (done < n) {
    std::uint64_t h = 0;
    if (!read_uleb(c, h)) return "truncated run header";
    if ((h & 1) == 0) {
      const std::uint64_t count = h >> 1;
      // A run of no values would make no progress, so it is refused rather than passed over.
      if (count == 0) return "empty run";
      // A repeated value takes whole bytes, lowest first: 9 bits need two bytes, and width 0 needs
      // none and means zero.
      const std::size_t vb = static_cast<std::size_t>((bw + 7) / 8);
      if (c.left() < vb) return "truncated run value";
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < vb; ++k) v |= static_cast<std::uint32_t>(c.p[k]) << (8 * k);
      c.p += vb;
      // Bits set above the declared width are an error, even where no limit applies.
      if ((v & ~mask) != 0 || (limit > 0 && v >= limit)) return "run value out of range";
      // The last run may be longer than what is still wanted. The minimum is taken in 64 bits,
      // before narrowing, so a huge count cannot wrap.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, n - done));
      std::fill(out + done, out + done + take, static_cast<T>(v));
      done += take;
    } else {
      const std::uint64_t groups = h >> 1;
      if (groups == 0) return "empty bit-packed run";
      // Keeps groups * 8 and groups * bw, with bw at most 32, from overflowing below.
      if (groups > (std::numeric_limits<std::uint64_t>::max() / 8) / 33) return "bit-packed run too long";
      const std::uint64_t bytes = groups * static_cast<std::uint64_t>(bw);
      // A final run may be cut short of its padding. With 3-bit values, one group should have 3
      // bytes; if 2 are left, 16 / 3 = 5 values are still usable.
      const std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, c.left()));
      std::uint64_t count = groups * 8;
      if (bw > 0)
        count = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(avail) * 8 / static_cast<unsigned>(bw));
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, n - done));
      std::size_t i = 0;
      if (bw > 0 && bw <= 8) {
        // Whole groups: 8 values in bw bytes, unpacked from one word.
        std::uint32_t bad = 0;
        // At width 3 each pass copies 3 bytes, and value k starts at bit 3 * k of the word.
        // Copying exactly bw bytes, and only for full groups within take, keeps the read inside
        // the run.
        for (; i + 8 <= take; i += 8) {
          std::uint64_t word = 0;
          std::memcpy(&word, c.p + (i / 8) * static_cast<std::size_t>(bw), static_cast<std::size_t>(bw));
          for (std::size_t k = 0; k < 8; ++k) {
            const auto v = static_cast<std::uint32_t>((word >> (k * static_cast<std::size_t>(bw))) & mask);
            // Range errors are gathered without a branch and tested once after the loop, so bad
            // values can reach out before the error is returned.
            bad |= limit > 0 && v >= limit;
            out[done + i + k] = static_cast<T>(v);
          }
        }
        if (bad != 0) return "value out of range";
      }
      // Handles widths above 8, width 0 and the tail of a partial group. At width 10, value 3
      // starts at bit 30, that is byte 3 with a shift of 6. At most 32 + 7 bits are needed, so one
      // 64-bit word is enough.
      for (; i < take; ++i) {
        std::uint32_t v = 0;
        if (bw > 0) {
          const std::size_t bit = i * static_cast<std::size_t>(bw);
          std::uint64_t word = 0;
          // Shortened near the end of the run so as not to read past it; the rest of the word
          // stays zero.
          std::memcpy(&word, c.p + (bit >> 3), std::min<std::size_t>(8, avail - (bit >> 3)));
          v = static_cast<std::uint32_t>((word >> (bit & 7)) & mask);
        }
        if (limit > 0 && v >= limit) return "dictionary index out of range";
        out[done + i] = static_cast<T>(v);
      }
      done += take;
      // Moves past the whole run even if fewer values were taken, since the next header begins
      // after its padding.
      c.p += avail;
      if (take == 0 && done < n) return "bit-packed run beyond the data";
    }
  }
  return {};
}

// A validity bitmap that stays empty until the first null.
struct Bitmap {
  // One bit per entry, lowest bit first, set for a present value. The vector means nothing while
  // nulls is 0.
  std::vector<std::uint8_t> bits;
  std::int64_t n = 0;
  std::int64_t nulls = 0;

  // The first null builds the bits for everything before it. After 10 valid entries that gives the
  // bytes 0xFF and 0x03, and bit 2 of the second byte stays clear for the null itself.
  void append(bool v) {
    if (!v && nulls == 0) {
      const auto full = static_cast<std::size_t>(n >> 3);
      bits.assign(full + 1, 0);
      std::memset(bits.data(), 0xFF, full);
      bits[full] = static_cast<std::uint8_t>((1u << (n & 7)) - 1);
    }
    if (nulls > 0 || !v) {
      const auto byte = static_cast<std::size_t>(n >> 3);
      if (byte == bits.size()) bits.push_back(0);
      if (v) bits[byte] |= static_cast<std::uint8_t>(1u << (n & 7));
    }
    nulls += !v;
    ++n;
  }
  // Without nulls so far this only advances the count, which keeps columns that have no nulls free
  // of per-value work.
  void append_valid(std::int64_t count) {
    if (nulls == 0) {
      n += count;
      return;
    }
    for (std::int64_t k = 0; k < count; ++k) append(true);
  }
  // Null stands for "no nulls". The pointer is good only until the next append, because the vector
  // may move.
  const std::uint8_t* data() const { return nulls > 0 ? bits.data() : nullptr; }
};

// Leaves new elements uninitialised on resize: column buffers are written right after
// they grow, so zero-filling them first would be a wasted pass over the data.
template <class T>
struct NoInit : std::allocator<T> {
  // Containers rebind their allocator to the type they store; this has to yield NoInit again, or
  // the construct functions below would be lost.
  template <class U>
  struct rebind {
    using other = NoInit<U>;
  };
  NoInit() = default;
  template <class U>
  NoInit(const NoInit<U>&) noexcept {}
  // Called for each element that resize adds. Default initialisation leaves a double
  // indeterminate, so whoever grows such a vector must write the new elements before reading them.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

using F64Buffer = std::vector<double, NoInit<double>>;

// One column joined over all row groups. Row i spans offsets i to i + 1, hence the leading 0: the
// strings "ab", null and "c" give offsets 0, 2, 2, 3 over the bytes "abc". For lists the offsets
// count elements, and read_batches adds the closing one.
struct DecodedColumn {
  F64Buffer f64;     // Float64 values (scalar, or the list's elements)
  Bitmap f64_valid;  // list elements
  std::vector<std::int64_t> offsets{0};
  std::vector<std::uint8_t> bytes;  // string data
  Bitmap valid;                     // rows
  std::int64_t rows = 0;
};

enum class Plan { String, Float64, ListFloat64 };

// How to find a column's leaf and read its levels. An optional list with optional elements in the
// three-level form has d_list 1, d_rep 2 and max_def 3: level 0 is a null list, 1 an empty list, 2
// a null element and 3 a value.
struct ColumnPlan {
  Plan plan;
  std::size_t leaf = 0;
  int physical = 0;
  std::uint32_t max_def = 0;
  std::uint32_t max_rep = 0;
  std::uint32_t d_list = 0;  // def at or above which the list is present
  std::uint32_t d_rep = 0;   // def at or above which an element exists
};

// Values of one page, as spans into the page or dictionary buffers.
struct PageValues {
  // Used only while raw_f64 is null; otherwise the values are read from the raw bytes and this
  // vector stays empty.
  std::vector<double> f64;
  // PLAIN doubles of a data page are read where they lie (n values, unaligned).
  const std::uint8_t* raw_f64 = nullptr;
  std::size_t raw_n = 0;
  // Views, not copies: they hold until the page or dictionary buffer behind them is refilled, so
  // assemble copies the bytes out before the next page is read.
  std::vector<std::string_view> str;

  double f64_at(std::size_t i) const {
    if (raw_f64 == nullptr) return f64[i];
    double v;
    std::memcpy(&v, raw_f64 + 8 * i, 8);
    return v;
  }
  // Appends values [0, n) to out.
  template <class Vec>
  void append_f64(Vec& out, std::size_t n) const {
    // The resize leaves the new doubles unset and the copy below fills exactly those. The caller
    // must not ask for more than the page's decoded values.
    const std::size_t at = out.size();
    out.resize(at + n);
    // Leaves before memcpy, whose source pointer could be null for an empty page.
    if (n == 0) return;
    if (raw_f64 != nullptr) {
      std::memcpy(out.data() + at, raw_f64, 8 * n);
    } else {
      std::memcpy(out.data() + at, f64.data(), 8 * n);
    }
  }
};

// Decodes the PLAIN layout for dictionaries and for string data pages. Doubles are copied as a
// block; strings are a 4-byte length and then that many bytes, so 02 00 00 00 followed by "hi"
// becomes a two-character view into the buffer.
std::string plain_values(const ColumnPlan& p, ByteCursor c, std::size_t n, PageValues& out) {
  if (p.physical == kDouble) {
    // Dividing the bytes instead of multiplying n by 8 avoids any overflow.
    if (c.left() / 8 < n) return "PLAIN values beyond the page";
    out.f64.resize(n);
    if (n > 0) std::memcpy(out.f64.data(), c.p, 8 * n);
    return {};
  }
  out.str.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (c.left() < 4) return "PLAIN byte array beyond the page";
    std::uint32_t len = 0;
    std::memcpy(&len, c.p, 4);
    c.p += 4;
    if (len > c.left()) return "PLAIN byte array beyond the page";
    out.str[i] = std::string_view(reinterpret_cast<const char*>(c.p), len);
    c.p += len;
  }
  return {};
}

// Serves error messages only; the array is indexed by encoding id, so the order of the names
// matters. An id outside it prints as a number, for example "encoding 12".
std::string encoding_name(int e) {
  static constexpr std::array<const char*, 10> names{
      "PLAIN",          "GROUP_VAR_INT",       "PLAIN_DICTIONARY",        "RLE",
      "BIT_PACKED",     "DELTA_BINARY_PACKED", "DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY",
      "RLE_DICTIONARY", "BYTE_STREAM_SPLIT"};
  if (e >= 0 && e < static_cast<int>(names.size())) return names[static_cast<std::size_t>(e)];
  return "encoding " + std::to_string(e);
}

// Ids 5 and 7 are two different framings of LZ4 and must not be merged. Known codecs without
// support are refused by name, unknown ones by number.
CResult<codecs::Codec> codec_of(int c) {
  switch (c) {
    case 0:
      return codecs::Codec::Uncompressed;
    case 1:
      return codecs::Codec::Snappy;
    case 2:
      return codecs::Codec::Gzip;
    case 3:
      return parquet_error("unsupported compression codec LZO");
    case 4:
      return parquet_error("unsupported compression codec BROTLI");
    case 5:
      return codecs::Codec::Lz4Hadoop;
    case 6:
      return codecs::Codec::Zstd;
    case 7:
      return codecs::Codec::Lz4Raw;
    default:
      return parquet_error("unknown compression codec " + std::to_string(c));
  }
}

// The sizes start at -1 so that a header which omits them is refused in run, and the level
// encodings start at 3, the RLE id.
struct PageHeader {
  int type = -1;
  std::int32_t uncompressed = -1;
  std::int32_t compressed = -1;
  std::int32_t num_values = 0;
  int encoding = 0;
  int def_encoding = 3;
  int rep_encoding = 3;
  std::int32_t def_len = 0;
  std::int32_t rep_len = 0;
  // Stays true when a version 2 header leaves the flag out, which the format defines as
  // compressed.
  bool is_compressed = true;
};

// Here which is the page header field that holds the struct: 5 for a version 1 data page, 7 for a
// dictionary page, 8 for version 2. The same inner id differs between them: id 2 is the encoding
// in 5 and 7, but in 8 it is skipped and the encoding is id 4.
void read_sub(CompactReader& r, PageHeader& h, int which) {
  r.begin_struct();
  std::int16_t id;
  Type t;
  while (r.next_field(id, t)) {
    if (id == 1) {
      h.num_values = r.read_i32();
    } else if (which == 5 && id == 2) {
      h.encoding = r.read_i32();
    } else if (which == 5 && id == 3) {
      h.def_encoding = r.read_i32();
    } else if (which == 5 && id == 4) {
      h.rep_encoding = r.read_i32();
    } else if (which == 7 && id == 2) {
      h.encoding = r.read_i32();
    } else if (which == 8 && id == 4) {
      h.encoding = r.read_i32();
    } else if (which == 8 && id == 5) {
      h.def_len = r.read_i32();
    } else if (which == 8 && id == 6) {
      h.rep_len = r.read_i32();
    } else if (which == 8 && id == 7 && (t == Type::True || t == Type::False)) {
      h.is_compressed = r.read_bool(t);
    } else {
      r.skip(t);
    }
  }
  r.end_struct();
}

// Decodes a single column chunk, appending to a column that outlives it. The plan, column and
// budget are held by reference and must stay alive; the dictionary and scratch buffers belong to
// this object, so a dictionary never reaches the next row group.
class ChunkDecoder {
 public:
  ChunkDecoder(std::span<const std::uint8_t> file, const ColumnPlan& plan, DecodedColumn& out, std::uint64_t& budget)
      : file_(file), p_(plan), out_(out), budget_(budget) {}

  // Checks the chunk's metadata, then walks its pages until the declared number of values has been
  // seen. On an error the output column may already hold part of the chunk, and the caller
  // discards it.
  CResult<void> run(const ColumnMeta& cm, std::int64_t rg_rows) {
    if (cm.encrypted) return parquet_error("encrypted columns are not supported");
    if (cm.type != p_.physical) return parquet_error("column chunk type differs from the schema");
    auto codec = codec_of(cm.codec);
    if (!codec) return std::unexpected(codec.error());
    codec_ = *codec;
    std::int64_t start = cm.data_page_offset;
    // The dictionary page has to be read before the data pages that use it, so decoding starts
    // there when it lies in front.
    if (cm.dict_page_offset > 0 && cm.dict_page_offset < start) start = cm.dict_page_offset;
    // The start is compared first, so the subtraction cannot wrap, and no sum of two values from
    // the file is ever formed.
    if (start < 0 || cm.total_compressed < 0 || static_cast<std::uint64_t>(start) > file_.size() ||
        static_cast<std::uint64_t>(cm.total_compressed) > file_.size() - static_cast<std::uint64_t>(start)) {
      return parquet_error("column chunk lies outside the file");
    }
    if (cm.num_values < 0 || static_cast<std::uint64_t>(cm.num_values) > budget_) {
      return parquet_error("column chunk declares more values than the file can hold");
    }
    // Charged before any page is read and shared by every chunk of every decoded column, so many
    // chunks cannot together claim more than one large one could.
    budget_ -= static_cast<std::uint64_t>(cm.num_values);
    const std::int64_t rows_before = out_.rows;
    std::size_t pos = static_cast<std::size_t>(start);
    const std::size_t end = pos + static_cast<std::size_t>(cm.total_compressed);
    std::int64_t seen = 0;
    while (seen < cm.num_values) {
      if (pos >= end) return parquet_error("column chunk ends before its declared values");
      // The length of a page header is not stored anywhere; the reader gets the rest of the chunk
      // and its position after parsing tells where the page body begins.
      CompactReader r(file_.subspan(pos, end - pos));
      PageHeader h;
      r.begin_struct();
      std::int16_t id;
      Type t;
      while (r.next_field(id, t)) {
        if (id == 1) {
          h.type = r.read_i32();
        } else if (id == 2) {
          h.uncompressed = r.read_i32();
        } else if (id == 3) {
          h.compressed = r.read_i32();
        } else if ((id == 5 || id == 7 || id == 8) && t == Type::Struct) {
          read_sub(r, h, id);
        } else {
          r.skip(t);
        }
      }
      r.end_struct();
      if (!r.ok()) return parquet_error("invalid page header: " + r.error());
      pos += r.position();
      if (h.compressed < 0 || h.uncompressed < 0 || static_cast<std::size_t>(h.compressed) > end - pos) {
        return parquet_error("page size beyond its column chunk");
      }
      const auto page = file_.subspan(pos, static_cast<std::size_t>(h.compressed));
      pos += static_cast<std::size_t>(h.compressed);
      if (h.num_values < 0) return parquet_error("negative page value count");
      // Type 2 is a dictionary page, 0 and 3 are data pages of versions 1 and 2. Any other type is
      // passed over, as pos already stands behind it, and does not count towards seen.
      if (h.type == 2) {
        if (auto rr = dictionary_page(h, page); !rr) return rr;
      } else if (h.type == 0 || h.type == 3) {
        if (h.num_values > cm.num_values - seen) return parquet_error("pages hold more values than their column chunk");
        if (auto rr = data_page(h, page); !rr) return rr;
        seen += h.num_values;
      }
    }
    // For a list column num_values counts level entries rather than rows, so the row count can be
    // compared only after the pages have been assembled.
    if (out_.rows - rows_before != rg_rows) {
      return parquet_error("column chunk holds " + std::to_string(out_.rows - rows_before) + " rows, its row group " +
                           std::to_string(rg_rows));
    }
    return {};
  }

 private:
  // Tested before a buffer of the declared size is allocated. A page of 1000 compressed bytes may
  // declare up to 4096000.
  CResult<void> check_size(std::size_t compressed, std::int64_t declared) const {
    if (declared < 0 ||
        static_cast<std::uint64_t>(declared) > std::max<std::uint64_t>(kFloor, compressed * kExpansion)) {
      return parquet_error("declared page size " + std::to_string(declared) + " out of proportion to its " +
                           std::to_string(compressed) + " bytes");
    }
    return {};
  }

  // The result is either the input itself or a view of buf. The caller must therefore leave buf
  // alone for as long as it uses the span.
  CResult<std::span<const std::uint8_t>> inflate(std::span<const std::uint8_t> in, std::int64_t size,
                                                 std::vector<std::uint8_t>& buf) {
    if (codec_ == codecs::Codec::Uncompressed) {
      if (static_cast<std::uint64_t>(size) != in.size()) return parquet_error("page sizes disagree");
      return in;
    }
    if (auto r = check_size(in.size(), size); !r) return std::unexpected(r.error());
    buf.resize(static_cast<std::size_t>(size));
    const std::string err = codecs::decompress(codec_, in, buf);
    if (!err.empty()) return parquet_error("decompression failed: " + err);
    return std::span<const std::uint8_t>(buf);
  }

  CResult<void> dictionary_page(const PageHeader& h, std::span<const std::uint8_t> page) {
    // Both ids mean plain values when they appear on a dictionary page.
    if (h.encoding != 0 && h.encoding != 2)
      return parquet_error("unsupported dictionary encoding " + encoding_name(h.encoding));
    auto data = inflate(page, h.uncompressed, dict_buf_);
    if (!data) return std::unexpected(data.error());
    // An uncompressed page comes back as a span of the file. Copying it lets the code below read
    // dict_buf_ in both cases.
    if (data->data() != dict_buf_.data()) dict_buf_.assign(data->begin(), data->end());
    const std::size_t n = static_cast<std::size_t>(h.num_values);
    // Every entry takes at least one byte, so a larger count must be false; refusing it here
    // bounds the resize in plain_values.
    if (n > dict_buf_.size()) return parquet_error("dictionary count beyond its page");
    dict_ = PageValues{};
    const std::string err =
        plain_values(p_, ByteCursor{dict_buf_.data(), dict_buf_.data() + dict_buf_.size()}, n, dict_);
    if (!err.empty()) return parquet_error("dictionary page: " + err);
    has_dict_ = true;
    return {};
  }

  // Levels fit a byte: the decoded plans nest at most three levels deep.
  CResult<void> levels(ByteCursor c, std::uint32_t max, std::size_t n, std::vector<std::uint8_t>& out) {
    out.resize(n);
    // A maximum of 0 means that no levels are stored. The vector is still filled, because later
    // code reads one level per entry without asking.
    if (max == 0) {
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      return {};
    }
    // The limit catches levels that fit the bit width but not the schema: a maximum of 2 needs 2
    // bits, which could also hold a 3.
    const std::string err = decode_hybrid(c, bit_width(max), out.data(), n, std::uint64_t{max} + 1);
    if (!err.empty()) return parquet_error("levels: " + err);
    return {};
  }

  // Splits a page into levels and values, then decodes and assembles it. Version 1 compresses
  // levels and values together and puts a 4-byte length before each level section; version 2 keeps
  // the levels uncompressed in front and gives their lengths in the header.
  CResult<void> data_page(const PageHeader& h, std::span<const std::uint8_t> page) {
    const std::size_t n = static_cast<std::size_t>(h.num_values);
    ByteCursor values{};
    if (h.type == 0) {
      auto data = inflate(page, h.uncompressed, page_buf_);
      if (!data) return std::unexpected(data.error());
      ByteCursor c{data->data(), data->data() + data->size()};
      auto prefixed = [&](std::uint32_t max, int enc, std::vector<std::uint8_t>& out) -> CResult<void> {
        // A level that cannot occur has no length prefix either, so nothing may be consumed here.
        if (max == 0) return levels(c, 0, n, out);
        if (enc != 3) return parquet_error("unsupported level encoding " + encoding_name(enc));
        if (c.left() < 4) return parquet_error("truncated level length");
        std::uint32_t len = 0;
        std::memcpy(&len, c.p, 4);
        c.p += 4;
        if (len > c.left()) return parquet_error("level data beyond the page");
        ByteCursor lc{c.p, c.p + len};
        c.p += len;
        return levels(lc, max, n, out);
      };
      // Repetition levels are stored before definition levels. Each call advances c, so the order
      // of these two lines is fixed.
      if (auto r = prefixed(p_.max_rep, h.rep_encoding, reps_); !r) return r;
      if (auto r = prefixed(p_.max_def, h.def_encoding, defs_); !r) return r;
      values = c;
    } else {
      // These bounds come before the pointer arithmetic; the last one also keeps vsize from going
      // negative.
      if (h.rep_len < 0 || h.def_len < 0 ||
          static_cast<std::uint64_t>(h.rep_len) + static_cast<std::uint64_t>(h.def_len) > page.size() ||
          static_cast<std::int64_t>(h.rep_len) + h.def_len > h.uncompressed) {
        return parquet_error("level lengths beyond the page");
      }
      const auto* base = page.data();
      if (auto r = levels({base, base + h.rep_len}, p_.max_rep, n, reps_); !r) return r;
      if (auto r = levels({base + h.rep_len, base + h.rep_len + h.def_len}, p_.max_def, n, defs_); !r) return r;
      const auto rest = page.subspan(static_cast<std::size_t>(h.rep_len) + static_cast<std::size_t>(h.def_len));
      // The header's uncompressed size includes the levels: 1000 bytes with 20 and 30 bytes of
      // levels leave 950 for the values.
      const std::int64_t vsize = static_cast<std::int64_t>(h.uncompressed) - h.rep_len - h.def_len;
      if (h.is_compressed) {
        auto data = inflate(rest, vsize, page_buf_);
        if (!data) return std::unexpected(data.error());
        values = ByteCursor{data->data(), data->data() + data->size()};
      } else {
        values = ByteCursor{rest.data(), rest.data() + rest.size()};
      }
    }
    // Only entries at the highest definition level have a stored value; nulls and empty lists take
    // no room in the value section. This count is thus what decode_values has to produce.
    std::size_t present = 0;
    {
      // Blocks of a fixed count, so that the comparison vectorises.
      const auto m = static_cast<std::uint8_t>(p_.max_def);
      std::size_t i = 0;
      for (; i + 32 <= n; i += 32) {
        unsigned c = 0;
        for (std::size_t k = 0; k < 32; ++k) c += defs_[i + k] == m;
        present += c;
      }
      for (; i < n; ++i) present += defs_[i] == m;
    }
    if (auto r = decode_values(h.encoding, values, present); !r) return r;
    assemble(n, present);
    return {};
  }

  // Fills vals_ with the n present values of one page, without gaps for nulls. They may point into
  // the page buffer, the file or the dictionary, and assemble must use them before the next page.
  CResult<void> decode_values(int encoding, ByteCursor c, std::size_t n) {
    vals_.f64.clear();
    vals_.str.clear();
    // Without this reset f64_at would go on reading the raw bytes of an earlier page after a
    // switch to another encoding.
    vals_.raw_f64 = nullptr;
    if (encoding == 0 && p_.physical == kDouble) {
      if (c.left() / 8 < n) return parquet_error("PLAIN values beyond the page");
      vals_.raw_f64 = c.p;
      vals_.raw_n = n;
      return {};
    }
    if (encoding == 0) {
      const std::string err = plain_values(p_, c, n, vals_);
      if (!err.empty()) return parquet_error(err);
      return {};
    }
    if (encoding == 2 || encoding == 8) {
      if (!has_dict_) return parquet_error("dictionary-encoded page without a dictionary");
      // Comes before the bit width is read, because a page with nothing but nulls may have no
      // value bytes at all.
      if (n == 0) return {};
      if (c.left() < 1) return parquet_error("truncated dictionary index bit width");
      const int bw = *c.p++;
      idx_.resize(n);
      const std::uint64_t dict_n = p_.physical == kDouble ? dict_.f64.size() : dict_.str.size();
      // An empty dictionary has to be refused here, since a limit of 0 turns off the range check
      // in decode_hybrid that the lookups below depend on.
      if (dict_n == 0) return parquet_error("dictionary index into an empty dictionary");
      const std::string err = decode_hybrid(c, bw, idx_.data(), n, dict_n);
      if (!err.empty()) return parquet_error("dictionary indices: " + err);
      if (p_.physical == kDouble) {
        vals_.f64.resize(n);
        for (std::size_t i = 0; i < n; ++i) vals_.f64[i] = dict_.f64[idx_[i]];
      } else {
        vals_.str.resize(n);
        for (std::size_t i = 0; i < n; ++i) vals_.str[i] = dict_.str[idx_[i]];
      }
      return {};
    }
    // The bytes of the doubles are stored in eight separate streams, byte k of value i lying at k
    // * n + i. With n = 3, value 1 is gathered from offsets 1, 4, 7 and so on up to 22.
    if (encoding == 9 && p_.physical == kDouble) {
      if (c.left() / 8 < n) return parquet_error("BYTE_STREAM_SPLIT values beyond the page");
      vals_.f64.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b[8];
        for (std::size_t k = 0; k < 8; ++k) b[k] = c.p[k * n + i];
        std::memcpy(&vals_.f64[i], b, 8);
      }
      return {};
    }
    return parquet_error("unsupported encoding " + encoding_name(encoding));
  }

  // Appends one page to the column, putting nulls back where the levels say so. Pages without gaps
  // take block-copy paths; the slower loops go entry by entry.
  void assemble(std::size_t n, std::size_t present) {
    DecodedColumn& o = out_;
    const bool dense = present == n;  // every entry a present value
    if (p_.plan == Plan::ListFloat64 && dense) {
      // Only the row starts (repetition level 0) need a look.
      const std::uint8_t* r = reps_.data();
      for (std::size_t i = 0; i < n;) {
        const void* z = std::memchr(r + i, 0, n - i);
        if (z == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - r);
        // The page's elements are not yet in f64, so a row start is the old size plus i: with 5
        // elements present and repetition levels 0 1 1 0 1, rows start at 5 and 8. The column's
        // very first row is covered by the leading 0. A page that begins with level 1 simply
        // continues the last row.
        if (o.rows > 0) o.offsets.push_back(static_cast<std::int64_t>(o.f64.size() + i));
        o.valid.append(true);
        ++o.rows;
        ++i;
      }
      // Has to follow the loop above, which computes offsets from the size before this growth.
      vals_.append_f64(o.f64, n);
      o.f64_valid.append_valid(static_cast<std::int64_t>(n));
      return;
    }
    if (p_.plan == Plan::ListFloat64) {
      std::size_t v = 0;
      // With d_list 1, d_rep 2 and max_def 3, the definition levels 3 2 0 1 and repetition levels
      // 0 1 0 0 give three rows: a value and a null, a null list, and an empty list.
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t d = defs_[i];
        if (reps_[i] == 0) {
          // A new row: the previous one ends here (the last one is closed after the column).
          if (o.rows > 0) o.offsets.push_back(static_cast<std::int64_t>(o.f64.size()));
          o.valid.append(d >= p_.d_list);
          ++o.rows;
        }
        // A null or empty list still takes up one entry but adds no element. A null element stores
        // 0.0 to keep f64 and its bitmap in step, and v advances only for stored values.
        if (d >= p_.d_rep) {
          const bool here = d == p_.max_def;
          o.f64_valid.append(here);
          o.f64.push_back(here ? vals_.f64_at(v++) : 0.0);
        }
      }
      return;
    }
    if (p_.plan == Plan::Float64 && dense) {
      vals_.append_f64(o.f64, n);
      o.valid.append_valid(static_cast<std::int64_t>(n));
      o.rows += static_cast<std::int64_t>(n);
      return;
    }
    std::size_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool here = defs_[i] == p_.max_def;
      o.valid.append(here);
      ++o.rows;
      if (p_.plan == Plan::Float64) {
        o.f64.push_back(here ? vals_.f64_at(v++) : 0.0);
      } else {
        if (here) {
          // The bytes are copied because the view dies with the page buffer. A null adds none and
          // repeats the previous offset, so its row has zero length.
          const std::string_view s = vals_.str[v++];
          o.bytes.insert(o.bytes.end(), s.begin(), s.end());
        }
        o.offsets.push_back(static_cast<std::int64_t>(o.bytes.size()));
      }
    }
  }

  std::span<const std::uint8_t> file_;
  const ColumnPlan& p_;
  DecodedColumn& out_;
  std::uint64_t& budget_;
  codecs::Codec codec_ = codecs::Codec::Uncompressed;
  // Holds the text behind the string views in dict_, so it may change only together with dict_.
  std::vector<std::uint8_t> dict_buf_;
  std::vector<std::uint8_t> page_buf_;
  PageValues dict_;
  bool has_dict_ = false;
  PageValues vals_;
  std::vector<std::uint8_t> defs_;
  std::vector<std::uint8_t> reps_;
  std::vector<std::uint32_t> idx_;
};

// The decoding plan of a top-level field, or nullopt when its type is not decoded.
std::optional<ColumnPlan> plan_of(const SNode& top, const DataType& type) {
  // Derives the level thresholds from the path between the top-level node and its leaf. The column
  // type and the physical type must both fit, because an embedded Arrow schema may have changed
  // the former.
  ColumnPlan p;
  std::uint32_t def = 0;
  std::uint32_t rep = 0;
  // An optional node adds a definition level, a repeated one adds a definition and a repetition
  // level, and a required one adds nothing.
  auto step = [&](const SNode& n) {
    if (n.e->repetition == kOptional) ++def;
    if (n.e->repetition == kRepeated) {
      ++def;
      ++rep;
    }
  };
  if (top.is_leaf() && top.e->repetition != kRepeated) {
    if (type.is_string() && top.e->type == kByteArray) {
      p.plan = Plan::String;
    } else if (type.is_float64() && top.e->type == kDouble) {
      p.plan = Plan::Float64;
    } else {
      return std::nullopt;
    }
    step(top);
    p.leaf = top.leaf_begin;
    p.physical = top.e->type;
    p.max_def = def;
    return p;
  }
  if (!type.is_list() || type.list_item() == nullptr || !type.list_item()->is_float64()) return std::nullopt;
  // Path from the top-level node to the Float64 leaf through exactly one repeated node.
  std::vector<const SNode*> path{&top};
  while (!path.back()->is_leaf()) {
    // A group with several children would need several leaves for one column, which no plan
    // covers.
    if (path.back()->kids.size() != 1) return std::nullopt;
    path.push_back(&path.back()->kids[0]);
  }
  const SNode& leaf = *path.back();
  if (leaf.e->type != kDouble) return std::nullopt;
  bool seen_rep = false;
  for (const SNode* n : path) {
    if (n->e->repetition == kRepeated) {
      if (seen_rep) return std::nullopt;
      seen_rep = true;
      // Taken before the repeated node is counted, this is the level at which the list exists but
      // may be empty; d_rep, taken after, means that an element exists. A required list of
      // required doubles gives d_list 0, d_rep 1 and max_def 1.
      p.d_list = def;
      step(*n);
      p.d_rep = def;
    } else {
      step(*n);
    }
  }
  if (!seen_rep || rep != 1) return std::nullopt;
  p.plan = Plan::ListFloat64;
  p.leaf = leaf.leaf_begin;
  p.physical = kDouble;
  p.max_def = def;
  p.max_rep = 1;
  return p;
}

}  // namespace

// Decodes no pages, but still fails if the row group metadata does not match the schema.
CResult<Schema> read_schema(std::span<const std::uint8_t> file) {
  auto l = layout_of(file);
  if (!l) return std::unexpected(l.error());
  return std::move(l->schema);
}

// Bounds the declared counts, decodes the chosen columns completely, brings the offsets to their
// final width and then slices. An error in any requested column fails the whole read.
CResult<std::vector<RecordBatch>> read_batches(std::span<const std::uint8_t> file, const ReadOptions& options) {
  auto lay = layout_of(file);
  if (!lay) return std::unexpected(lay.error());
  Layout& l = *lay;
  std::int64_t total = 0;
  for (const auto& g : l.meta.row_groups) {
    // Row counts are known to be non-negative here, so the subtraction cannot overflow and the sum
    // is tested before it is formed.
    if (g.num_rows > std::numeric_limits<std::int64_t>::max() - total) return parquet_error("row count overflow");
    total += g.num_rows;
  }
  // A file of 1000 bytes may thus declare up to 4096000 + 1048576 = 5144576 rows, and its decoded
  // chunks together as many values.
  std::uint64_t budget = static_cast<std::uint64_t>(file.size()) * kExpansion + kFloor;
  if (static_cast<std::uint64_t>(total) > budget) return parquet_error("row count out of proportion to the file");
  auto shared_schema = std::make_shared<const Schema>(l.schema);
  const auto& fields = shared_schema->fields;
  // Every batch holds one array per field, decoded or not.
  const std::int64_t step = std::max<std::int64_t>(1, options.batch_size);
  // Rounds up, so 10 rows in steps of 4 make 3 batches.
  const auto n_batches = static_cast<std::uint64_t>((total + step - 1) / step);
  const std::uint64_t arrays_allowed = static_cast<std::uint64_t>(file.size()) * 16 + kFloor;
  // Limits batches times fields, which a small batch size could drive up even for columns that are
  // not decoded. The division avoids an overflow, and the floor of 1 covers a schema without
  // fields.
  if (n_batches > arrays_allowed / std::max<std::uint64_t>(1, fields.size())) {
    return parquet_error("row count out of proportion to the file");
  }

  // Decode the requested columns over every row group.
  std::vector<std::shared_ptr<DecodedColumn>> decoded(fields.size());
  // Runs parallel to fields, as does decoded. A column that was not requested or cannot be decoded
  // keeps an empty entry in both and is still present in every batch.
  std::vector<std::optional<ColumnPlan>> plans(fields.size());
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (options.columns &&
        std::find(options.columns->begin(), options.columns->end(), fields[f].name) == options.columns->end()) {
      continue;
    }
    // Valid because layout_of adds one field for each child of the root, in order.
    plans[f] = plan_of(l.root.kids[f], fields[f].type);
    if (!plans[f]) continue;
    auto col = std::make_shared<DecodedColumn>();
    // Room for the declared values up front (never more than the file's own size in
    // elements), so that the column does not grow by copies.
    std::uint64_t declared = 0;
    for (const auto& g : l.meta.row_groups) {
      const std::int64_t nv = g.columns[plans[f]->leaf].num_values;
      if (nv > 0) declared += static_cast<std::uint64_t>(nv);
    }
    declared = std::min<std::uint64_t>(declared, file.size());
    if (plans[f]->plan == Plan::String) {
      col->offsets.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(declared, static_cast<std::uint64_t>(total))) + 1);
    } else {
      col->f64.reserve(static_cast<std::size_t>(declared));
    }
    for (const auto& g : l.meta.row_groups) {
      // A new decoder for each row group starts without a dictionary, while the column and the
      // budget carry on.
      ChunkDecoder d(file, *plans[f], *col, budget);
      if (auto r = d.run(g.columns[plans[f]->leaf], g.num_rows); !r) {
        return parquet_error("column '" + fields[f].name + "': " + r.error().message);
      }
    }
    if (col->rows != total) return parquet_error("column '" + fields[f].name + "' row count differs from the file's");
    // Each new row closed the one before it, so the last is closed here and the offsets number one
    // more than the rows. A column without rows keeps its single 0.
    if (plans[f]->plan == Plan::ListFloat64 && col->rows > 0)
      col->offsets.push_back(static_cast<std::int64_t>(col->f64.size()));
    decoded[f] = std::move(col);
  }

  // Owned buffers in their final form: offsets of the declared width.
  struct Final {
    // Owns the narrowed 32-bit offsets. It stays empty for large types, whose offsets point
    // straight into the decoded column.
    std::shared_ptr<const void> keep;
    const std::uint8_t* offsets = nullptr;
    bool large = false;
  };
  std::vector<Final> finals(fields.size());
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (!decoded[f] || plans[f]->plan == Plan::Float64) continue;
    const DecodedColumn& c = *decoded[f];
    const TypeKind k = fields[f].type.kind;
    const bool large = k == TypeKind::LargeUtf8 || k == TypeKind::LargeList;
    finals[f].large = large;
    if (large) {
      finals[f].offsets = reinterpret_cast<const std::uint8_t*>(c.offsets.data());
    } else {
      // Offsets never decrease, so testing the last one covers them all before they are narrowed.
      if (c.offsets.back() > std::numeric_limits<std::int32_t>::max()) {
        return parquet_error("column '" + fields[f].name + "' is too large for 32-bit offsets");
      }
      auto o32 = std::make_shared<std::vector<std::int32_t>>(c.offsets.begin(), c.offsets.end());
      finals[f].offsets = reinterpret_cast<const std::uint8_t*>(o32->data());
      finals[f].keep = o32;
    }
  }

  std::vector<RecordBatch> batches;
  // With 10 rows and a step of 4 the batches hold 4, 4 and 2 rows; a file without rows yields an
  // empty vector.
  for (std::int64_t s = 0; s < total; s += step) {
    const std::int64_t len = std::min(step, total - s);
    RecordBatch b;
    b.schema = shared_schema;
    b.num_rows = len;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      ArrayData a;
      a.length = len;
      if (decoded[f]) {
        const DecodedColumn& c = *decoded[f];
        // The arrays hold bare pointers into these buffers, so the batch must share ownership of
        // the column to stay usable after this function returns.
        b.owners.push_back(decoded[f]);
        if (finals[f].keep) b.owners.push_back(finals[f].keep);
        a.decoded = true;
        if (c.valid.nulls > 0) {
          a.validity = c.valid.data();
          // The bitmap is shared by all batches and cannot be cut at an arbitrary bit, so the
          // batch's first row is passed as a bit offset.
          a.validity_offset = s;
        }
        const std::size_t w = finals[f].large ? 8 : 4;
        switch (plans[f]->plan) {
          case Plan::Float64:
            a.values = reinterpret_cast<const std::uint8_t*>(c.f64.data() + s);
            a.values_size = len * 8;
            break;
          case Plan::String:
            // Only the offsets move to the batch's first row; for row 4 at 4 bytes each that is 16
            // bytes in. Their values still count from the start of the column, so the text pointer
            // must not move.
            a.offsets = finals[f].offsets + w * static_cast<std::size_t>(s);
            a.values = c.bytes.data();
            a.values_size = static_cast<std::int64_t>(c.bytes.size());
            a.offsets_limit = a.values_size;
            break;
          case Plan::ListFloat64: {
            a.offsets = finals[f].offsets + w * static_cast<std::size_t>(s);
            // The child spans the elements of the whole column, not just of this batch, because
            // the list offsets are absolute.
            ArrayData child;
            child.decoded = true;
            child.length = static_cast<std::int64_t>(c.f64.size());
            child.values = reinterpret_cast<const std::uint8_t*>(c.f64.data());
            child.values_size = child.length * 8;
            a.offsets_limit = child.length;
            child.validity = c.f64_valid.data();
            a.children.push_back(child);
            break;
          }
        }
      }
      b.columns.push_back(std::move(a));
    }
    batches.push_back(std::move(b));
  }
  return batches;
}

}  // namespace tl_support::parquet
