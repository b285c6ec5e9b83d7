/*
 * Reads and writes record batches as a stream of framed messages, each a flatbuffer metadata block
 * followed by a body. Reading takes messages one after another through a shared position: the
 * schema first, then batches whose fields are walked in schema order, consuming nodes and buffers
 * by running index. Decoded arrays point into the caller's bytes, which must outlive them. Writing
 * mirrors this: each batch is laid out as nodes, buffer entries and body segments, then all
 * messages are framed into one reserved vector. The array helpers put their storage in an owners
 * list that must live as long as the arrays.
 */
#include "support/arrow_ipc.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "support/flatbuf.hpp"

namespace tl_support::arrow_ipc {

namespace {

using columnar::ColumnarError;
using columnar::ColumnarErrorKind;
using columnar::DataType;
using columnar::Field;
using columnar::ipc_error;
using columnar::TypeKind;
using flatbuf::Table;

// Message header union and message slots.
constexpr std::uint8_t kHeaderSchema = 1;
constexpr std::uint8_t kHeaderDictionary = 2;
constexpr std::uint8_t kHeaderRecordBatch = 3;
constexpr std::uint8_t kHeaderTensor = 4;
constexpr std::uint8_t kHeaderSparseTensor = 5;
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;
// Nesting of fields accepted in a schema, and the number of fields overall a schema of n
// metadata bytes may describe (a table can be referenced more than once).
constexpr int kMaxDepth = 64;

// Used in error texts, so a code outside the table still gets a readable form, such as Unknown(9).
std::string header_name(std::uint8_t h) {
  switch (h) {
    case 0:
      return "NONE";
    case kHeaderSchema:
      return "Schema";
    case kHeaderDictionary:
      return "DictionaryBatch";
    case kHeaderRecordBatch:
      return "RecordBatch";
    case kHeaderTensor:
      return "Tensor";
    case kHeaderSparseTensor:
      return "SparseTensor";
    default:
      return "Unknown(" + std::to_string(h) + ")";
  }
}

// A unit outside 0 to 3 does not fail the schema; it just ends up as Unknown in the type's detail
// text.
std::string unit_name(std::int16_t u) {
  switch (u) {
    case 0:
      return "Second";
    case 1:
      return "Millisecond";
    case 2:
      return "Microsecond";
    case 3:
      return "Nanosecond";
    default:
      return "Unknown";
  }
}

// ---- schema ----------------------------------------------------------------------------

struct SchemaParser {
  // One counter for the whole schema, not one for each level; field takes one from it per call,
  // nested fields included.
  std::size_t budget = 0;  // fields still allowed

  // Maps the type tag tt and its table t to a DataType. False means an unknown tag or an
  // unsupported width or precision, and it fails the whole schema, not just this field. Children
  // are not handled here; field adds them.
  bool type_of(std::uint8_t tt, const std::optional<Table>& t, DataType& out) {
    // A missing type table reads like one with all its slots absent: each slot takes the default
    // given here.
    auto i16 = [&](int id, std::int16_t d) { return t ? t->scalar_or<std::int16_t>(id, d) : d; };
    auto i32 = [&](int id, std::int32_t d) { return t ? t->scalar_or<std::int32_t>(id, d) : d; };
    switch (tt) {
      case 1:
        out.kind = TypeKind::Null;
        return true;
      case 2:
        out.kind = TypeKind::Int;
        // The default of 0 is not an accepted width, so an integer type has to state its own.
        out.bit_width = i32(0, 0);
        out.is_signed = t ? t->scalar_or<std::uint8_t>(1, 0) != 0 : false;
        return out.bit_width == 8 || out.bit_width == 16 || out.bit_width == 32 || out.bit_width == 64;
      case 3: {
        out.kind = TypeKind::FloatingPoint;
        const std::int16_t p = i16(0, 0);
        if (p < 0 || p > 2) return false;
        // Precision codes 0, 1 and 2 stand for half, single and double, so code 2 gives a
        // bit_width of 64.
        out.bit_width = p == 0 ? 16 : p == 1 ? 32 : 64;
        return true;
      }
      case 4:
        out.kind = TypeKind::Binary;
        return true;
      case 5:
        out.kind = TypeKind::Utf8;
        return true;
      case 6:
        out.kind = TypeKind::Boolean;
        return true;
      case 7:
        out.kind = TypeKind::Decimal;
        out.bit_width = i32(2, 128);
        // The detail is precision, then scale: slots holding 10 and 2 give "10, 2".
        out.detail = std::to_string(i32(0, 0)) + ", " + std::to_string(i32(1, 0));
        return true;
      case 8:
        out.kind = TypeKind::Date;
        out.bit_width = i16(0, 1) == 0 ? 32 : 64;
        return true;
      case 9:
        out.kind = TypeKind::Time;
        out.bit_width = i32(1, 32);
        out.detail = unit_name(i16(0, 1));
        return true;
      case 10: {
        out.kind = TypeKind::Timestamp;
        // The zone is part of the detail text, so a second-based UTC timestamp reads: Second,
        // Some("UTC").
        std::string tz = "None";
        if (t) {
          if (auto s = t->string(1)) tz = "Some(\"" + std::string(*s) + "\")";
        }
        out.detail = unit_name(i16(0, 0)) + ", " + tz;
        return true;
      }
      case 11: {
        out.kind = TypeKind::Interval;
        const std::int16_t u = i16(0, 0);
        out.detail = u == 0 ? "YearMonth" : u == 1 ? "DayTime" : "MonthDayNano";
        return true;
      }
      case 12:
        out.kind = TypeKind::List;
        return true;
      case 13:
        out.kind = TypeKind::Struct;
        return true;
      case 14:
        out.kind = i16(0, 0) == 1 ? TypeKind::DenseUnion : TypeKind::SparseUnion;
        return true;
      case 15:
        out.kind = TypeKind::FixedSizeBinary;
        // For this kind bit_width holds the size in bytes, as stored, not in bits.
        out.bit_width = i32(0, 0);
        return true;
      case 16:
        out.kind = TypeKind::FixedSizeList;
        // Here bit_width holds the number of items in each list.
        out.bit_width = i32(0, 0);
        return true;
      case 17:
        out.kind = TypeKind::Map;
        return true;
      case 18:
        out.kind = TypeKind::Duration;
        out.detail = unit_name(i16(0, 1));
        return true;
      case 19:
        out.kind = TypeKind::LargeBinary;
        return true;
      case 20:
        out.kind = TypeKind::LargeUtf8;
        return true;
      case 21:
        out.kind = TypeKind::LargeList;
        return true;
      case 22:
        out.kind = TypeKind::RunEndEncoded;
        return true;
      case 23:
        out.kind = TypeKind::BinaryView;
        return true;
      case 24:
        out.kind = TypeKind::Utf8View;
        return true;
      case 25:
        out.kind = TypeKind::ListView;
        return true;
      case 26:
        out.kind = TypeKind::LargeListView;
        return true;
      default:
        return false;
    }
  }

  bool field(const Table& f, int depth, Field& out) {
    // Depth bounds the recursion and the budget bounds the total, since tables that share children
    // could otherwise multiply at each level. Top-level fields have depth 0, so 64 is still
    // accepted and 65 fails.
    if (depth > kMaxDepth || budget == 0) return false;
    --budget;
    if (auto n = f.string(0)) out.name = std::string(*n);
    out.nullable = f.scalar_or<std::uint8_t>(1, 0) != 0;
    const std::uint8_t tt = f.scalar_or<std::uint8_t>(2, 0);
    DataType value;
    if (!type_of(tt, f.table(3), value)) return false;
    // Children are attached to value before the dictionary check, so an encoded nested type keeps
    // its full shape.
    if (auto kids = f.vector(5, 4)) {
      for (std::size_t k = 0; k < kids->count; ++k) {
        auto c = f.table_at(*kids, k);
        if (!c) return false;
        Field child;
        if (!field(*c, depth + 1, child)) return false;
        value.children.push_back(std::move(child));
      }
    }
    if (auto dict = f.table(4)) {
      // Dictionary-encoded: the column holds indices into a dictionary of `value`.
      auto index = std::make_shared<DataType>(DataType::int_type(32, true));
      // Without an index type the indices stay signed 32-bit. When one is present it replaces both
      // properties, and an absent sign slot then means unsigned.
      if (auto it = dict->table(1)) {
        index->bit_width = it->scalar_or<std::int32_t>(0, 32);
        index->is_signed = it->scalar_or<std::uint8_t>(1, 0) != 0;
      }
      DataType d{TypeKind::Dictionary};
      d.index = std::move(index);
      d.children.push_back(Field{"", std::move(value), true});
      out.type = std::move(d);
    } else {
      out.type = std::move(value);
    }
    return true;
  }

  bool schema(const Table& s, Schema& out) {
    // Body values are later used in place with no byte swap, so a schema marked with anything but
    // 0, little-endian, is refused.
    if (s.scalar_or<std::int16_t>(0, 0) != 0) return false;  // big endian
    if (auto fields = s.vector(1, 4)) {
      for (std::size_t k = 0; k < fields->count; ++k) {
        auto f = s.table_at(*fields, k);
        if (!f) return false;
        Field field_out;
        if (!field(*f, 0, field_out)) return false;
        out.fields.push_back(std::move(field_out));
      }
    }
    // Pairs are appended in stream order, duplicates included, and a missing key or value becomes
    // an empty string.
    if (auto md = s.vector(2, 4)) {
      for (std::size_t k = 0; k < md->count; ++k) {
        auto kv = s.table_at(*md, k);
        if (!kv) return false;
        out.metadata.emplace_back(std::string(kv->string(0).value_or("")), std::string(kv->string(1).value_or("")));
      }
    }
    return true;
  }
};

CResult<Schema> schema_from_message(const Table& msg) {
  auto header = msg.table(2);
  Schema out;
  // The field budget grows with the metadata: 400 bytes allow 400 / 4 + 16 = 116 fields. The 16
  // leaves room for very small schemas.
  SchemaParser p{msg.buffer().size() / 4 + 16};
  if (!header || !p.schema(*header, out)) {
    return std::unexpected(ColumnarError{ColumnarErrorKind::Parser, "Failed to parse schema from message header"});
  }
  return out;
}

// ---- messages --------------------------------------------------------------------------

struct Message {
  // Set at the end of the input and at a zero length; the other members then keep their defaults.
  bool end = false;
  std::uint8_t header_type = 0;
  std::span<const std::uint8_t> metadata;
  std::span<const std::uint8_t> body;
  // Holds a value in every message returned with end unset, which is why the callers dereference
  // it without a test.
  std::optional<Table> table;
};

// Takes one message and moves pos past its body; pos must not exceed the size on entry. With a
// marker, 200 bytes of metadata and a 128-byte body, pos advances by 4 + 4 + 200 + 128 = 336. The
// returned spans borrow from bytes.
CResult<Message> next_message(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  Message m;
  const std::size_t left = bytes.size() - pos;
  // Input that stops exactly between two messages counts as a normal end, just like an explicit
  // zero length.
  if (left == 0) {
    m.end = true;
    return m;
  }
  if (left < 4) return ipc_error("truncated message length prefix (" + std::to_string(left) + " bytes left)");
  std::uint32_t word = 0;
  std::memcpy(&word, bytes.data() + pos, 4);
  pos += 4;
  // The marker is optional: without it, the word just read is already the length.
  if (word == kContinuation) {
    if (bytes.size() - pos < 4) return ipc_error("truncated message length after the continuation marker");
    std::memcpy(&word, bytes.data() + pos, 4);
    pos += 4;
  }
  const auto len = static_cast<std::int32_t>(word);
  if (len == 0) {
    m.end = true;
    return m;
  }
  // The length is signed, so a word of 0x80000000 or more is refused as negative. This test has to
  // come first, because the cast would turn a negative number into a huge one.
  if (len < 0 || static_cast<std::size_t>(len) > bytes.size() - pos) {
    return ipc_error("message metadata length " + std::to_string(len) + " exceeds the " +
                     std::to_string(bytes.size() - pos) + " bytes left");
  }
  m.metadata = bytes.subspan(pos, static_cast<std::size_t>(len));
  pos += static_cast<std::size_t>(len);
  m.table = Table::root(m.metadata);
  if (!m.table) return ipc_error("Unable to get root as message");
  m.header_type = m.table->scalar_or<std::uint8_t>(1, 0);
  const std::int64_t body_len = m.table->scalar_or<std::int64_t>(3, 0);
  // The body length comes from the metadata, so it can be checked only now, against what is left
  // after that metadata.
  if (body_len < 0 || static_cast<std::uint64_t>(body_len) > bytes.size() - pos) {
    return ipc_error("message body length " + std::to_string(body_len) + " exceeds the " +
                     std::to_string(bytes.size() - pos) + " bytes left");
  }
  m.body = bytes.subspan(pos, static_cast<std::size_t>(body_len));
  pos += static_cast<std::size_t>(body_len);
  return m;
}

// ---- record batches --------------------------------------------------------------------

constexpr std::uint8_t kZeroOffsets[8] = {};

// Walks the columns of one batch with three cursors that only move forward, over nodes, buffers
// and variadic counts. Nothing in the batch says which field an entry belongs to; the order of the
// calls decides it. A field that takes one buffer too many or too few shifts every column after
// it.
struct BatchDecoder {
  std::span<const std::uint8_t> body;
  Table batch;
  Table::Vec nodes;
  Table::Vec buffers;
  std::optional<Table::Vec> variadic;
  std::size_t node_i = 0;
  std::size_t buf_i = 0;
  std::size_t variadic_i = 0;

  CResult<std::pair<std::int64_t, std::int64_t>> node() {
    if (node_i >= nodes.count) return ipc_error("record batch has fewer field nodes than the schema needs");
    std::int64_t len = 0;
    std::int64_t nulls = 0;
    // An entry is two 64-bit integers, length then null count, so node 3 starts 48 bytes into the
    // vector. They are copied out because the address need not be aligned.
    const auto* p = batch.buffer().data() + nodes.pos + 16 * node_i;
    std::memcpy(&len, p, 8);
    std::memcpy(&nulls, p + 8, 8);
    ++node_i;
    if (len < 0 || nulls < 0) return ipc_error("negative field node length or null count");
    return std::pair{len, nulls};
  }
  CResult<std::span<const std::uint8_t>> buffer() {
    if (buf_i >= buffers.count) return ipc_error("record batch has fewer buffers than the schema needs");
    std::int64_t off = 0;
    std::int64_t len = 0;
    const auto* p = batch.buffer().data() + buffers.pos + 16 * buf_i;
    std::memcpy(&off, p, 8);
    std::memcpy(&len, p + 8, 8);
    ++buf_i;
    // The length is compared with what remains after the offset, so no sum can overflow. In a
    // 128-byte body, offset 64 with length 64 passes and length 65 fails.
    if (off < 0 || len < 0 || static_cast<std::uint64_t>(off) > body.size() ||
        static_cast<std::uint64_t>(len) > body.size() - static_cast<std::uint64_t>(off)) {
      // The cursor has already moved on, hence the minus one to name the buffer that failed.
      return ipc_error("buffer " + std::to_string(buf_i - 1) + " (offset " + std::to_string(off) + ", length " +
                       std::to_string(len) + ") lies outside the message body of " + std::to_string(body.size()) +
                       " bytes");
    }
    return body.subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(len));
  }
  // Goes through buffer() so that skipped entries are still counted and bounds-checked.
  columnar::CResult<void> skip_buffers(std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      auto b = buffer();
      if (!b) return std::unexpected(b.error());
    }
    return {};
  }

  static CResult<void> set_validity(ArrayData& a, std::span<const std::uint8_t> b, std::int64_t nulls) {
    // An empty bitmap or a null count of 0 leaves validity unset, and the bitmap is then not
    // measured either.
    if (b.empty() || nulls == 0) return {};
    // One bit per row, rounded up to whole bytes: 10 rows need (10 + 7) / 8 = 2 bytes.
    if (static_cast<std::uint64_t>(b.size()) < (static_cast<std::uint64_t>(a.length) + 7) / 8) {
      return ipc_error("validity bitmap shorter than its array");
    }
    a.validity = b.data();
    return {};
  }
  static CResult<void> set_offsets(ArrayData& a, std::span<const std::uint8_t> b, bool large, std::int64_t limit) {
    const std::uint64_t w = large ? 8 : 4;
    // An array without rows may come with no offsets at all. Pointing it at the shared zeros still
    // gives it a readable first offset, in either width.
    if (b.empty() && a.length == 0) {
      a.offsets = kZeroOffsets;
      a.offsets_limit = 0;
      return {};
    }
    // n rows need n + 1 offsets, the last one closing the final row. Dividing the buffer size
    // avoids an overflow in the product.
    if (b.size() / w < static_cast<std::uint64_t>(a.length) + 1) {
      return ipc_error("offsets buffer shorter than its array");
    }
    a.offsets = b.data();
    // The offsets themselves are not examined here. The limit, in bytes for text and in child
    // items for lists, is kept beside them as the bound they must respect.
    a.offsets_limit = limit;
    return {};
  }

  // Decodes one field (and its children) in pre-order; types the tables never read are
  // walked by their node and buffer counts only.
  CResult<ArrayData> field(const Field& f) {
    ArrayData a;
    auto nd = node();
    if (!nd) return std::unexpected(nd.error());
    a.length = nd->first;
    const std::int64_t nulls = nd->second;
    const DataType& t = f.type;
    auto fail = [](const ColumnarError& e) { return std::unexpected(e); };
    switch (t.kind) {
      case TypeKind::Utf8:
      case TypeKind::LargeUtf8: {
        const bool large = t.kind == TypeKind::LargeUtf8;
        // The buffers come in the order validity, offsets, data. All three are taken before any is
        // interpreted, which keeps the cursor in step.
        auto v = buffer();
        if (!v) return fail(v.error());
        auto o = buffer();
        if (!o) return fail(o.error());
        auto d = buffer();
        if (!d) return fail(d.error());
        if (auto r = set_validity(a, *v, nulls); !r) return fail(r.error());
        if (auto r = set_offsets(a, *o, large, static_cast<std::int64_t>(d->size())); !r) return fail(r.error());
        a.values = d->data();
        a.values_size = static_cast<std::int64_t>(d->size());
        a.decoded = true;
        return a;
      }
      case TypeKind::FloatingPoint:
      case TypeKind::Int: {
        auto v = buffer();
        if (!v) return fail(v.error());
        auto d = buffer();
        if (!d) return fail(d.error());
        const bool f64 = t.is_float64();
        const bool u32 = t.kind == TypeKind::Int && t.bit_width == 32 && !t.is_signed;
        // Other widths have taken their two buffers as well, so later columns stay in step, but
        // they return without values and without decoded being set.
        if (f64 || u32) {
          const std::uint64_t w = f64 ? 8 : 4;
          if (d->size() / w < static_cast<std::uint64_t>(a.length))
            return ipc_error("values buffer shorter than its array");
          if (auto r = set_validity(a, *v, nulls); !r) return fail(r.error());
          a.values = d->data();
          a.values_size = static_cast<std::int64_t>(d->size());
          a.decoded = true;
        }
        return a;
      }
      case TypeKind::List:
      case TypeKind::LargeList: {
        // Tested before children[0] is used below.
        if (t.children.size() != 1) return ipc_error("list field without exactly one child");
        auto v = buffer();
        if (!v) return fail(v.error());
        auto o = buffer();
        if (!o) return fail(o.error());
        // The child comes after the list's own two buffers in the stream, and it must be decoded
        // before set_offsets, because its length is the limit for the list's offsets.
        auto child = field(t.children[0]);
        if (!child) return fail(child.error());
        if (auto r = set_validity(a, *v, nulls); !r) return fail(r.error());
        if (auto r = set_offsets(a, *o, t.kind == TypeKind::LargeList, child->length); !r) return fail(r.error());
        a.children.push_back(std::move(*child));
        a.decoded = true;
        return a;
      }
      default:
        break;
    }
    // Walked, not decoded.
    std::size_t n_buffers = 0;
    bool walk_children = true;
    switch (t.kind) {
      case TypeKind::Null:
        // A null column has a node but no buffers.
        n_buffers = 0;
        break;
      case TypeKind::Binary:
      case TypeKind::LargeBinary:
        // Validity, offsets and data.
        n_buffers = 3;
        break;
      case TypeKind::BinaryView:
      case TypeKind::Utf8View: {
        // A view field has validity and views, then as many data buffers as its entry in the
        // variadic counts says: a count of 3 skips 2 + 3 = 5 buffers.
        std::int64_t extra = 0;
        if (!variadic || variadic_i >= variadic->count)
          return ipc_error("missing variadic buffer count of a view field");
        std::memcpy(&extra, batch.buffer().data() + variadic->pos + 8 * variadic_i, 8);
        ++variadic_i;
        // Bounding the count by the batch's total keeps the cast and the sum below in range.
        if (extra < 0 || static_cast<std::uint64_t>(extra) > buffers.count)
          return ipc_error("bad variadic buffer count");
        n_buffers = 2 + static_cast<std::size_t>(extra);
        break;
      }
      case TypeKind::Map:
        // Validity and offsets; the entries themselves are the child, walked below.
        n_buffers = 2;
        break;
      case TypeKind::FixedSizeList:
      case TypeKind::Struct:
      case TypeKind::SparseUnion:
        // Validity for lists and structs, type ids for a sparse union.
        n_buffers = 1;
        break;
      case TypeKind::DenseUnion:
        // Type ids and offsets.
        n_buffers = 2;
        break;
      case TypeKind::ListView:
      case TypeKind::LargeListView:
        // Validity, offsets and sizes.
        n_buffers = 3;
        break;
      case TypeKind::RunEndEncoded:
        // The run ends and the values are both children, so the field itself has no buffers.
        n_buffers = 0;
        break;
      case TypeKind::Dictionary:
        // Indices only; the values travel in dictionary batches.
        n_buffers = 2;
        // The child of a Dictionary type describes the dictionary's values and has no node in this
        // batch; walking it would consume the next column's entries.
        walk_children = false;
        break;
      default:
        n_buffers = 2;  // fixed-width: validity and values
        break;
    }
    if (auto r = skip_buffers(n_buffers); !r) return fail(r.error());
    if (walk_children) {
      // The child arrays are dropped: this walk is there to advance the cursors and to pass on
      // errors.
      for (const Field& c : t.children) {
        auto ch = field(c);
        if (!ch) return fail(ch.error());
      }
    }
    return a;
  }
};

CResult<RecordBatch> decode_batch(const Message& m, const std::shared_ptr<const Schema>& schema) {
  auto rb = m.table->table(2);
  if (!rb) return ipc_error("record batch message without its header");
  // The presence of this table is enough to refuse the batch; the codec is read just to name it in
  // the message.
  if (auto comp = rb->table(3)) {
    const std::int8_t codec = comp->scalar_or<std::int8_t>(0, 0);
    const std::string name = codec == 0 ? "LZ4_FRAME" : codec == 1 ? "ZSTD" : "codec " + std::to_string(codec);
    return ipc_error("compressed record batch bodies are not supported (" + name + ")");
  }
  auto nodes = rb->vector(1, 16);
  auto buffers = rb->vector(2, 16);
  if (!nodes || !buffers) return ipc_error("record batch without field nodes or buffers");
  // The variadic counts may be absent; field complains about that only when it meets a view
  // column.
  BatchDecoder d{m.body, *rb, *nodes, *buffers, rb->vector(4, 8)};
  RecordBatch out;
  out.schema = schema;
  out.num_rows = rb->scalar_or<std::int64_t>(0, 0);
  if (out.num_rows < 0) return ipc_error("negative record batch length");
  out.columns.reserve(schema->fields.size());
  for (const Field& f : schema->fields) {
    auto col = d.field(f);
    if (!col) return std::unexpected(col.error());
    // Columns that were walked but not decoded are kept, so that columns[i] still belongs to
    // fields[i]. Their lengths are not compared with the row count.
    if (col->decoded && col->length != out.num_rows) {
      return ipc_error("column '" + f.name + "' has " + std::to_string(col->length) + " rows, the batch " +
                       std::to_string(out.num_rows));
    }
    out.columns.push_back(std::move(*col));
  }
  return out;
}

}  // namespace

CResult<std::vector<RecordBatch>> read_stream(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  auto first = next_message(bytes, pos);
  if (!first) return std::unexpected(first.error());
  if (first->end) return ipc_error("Expected schema message, found empty stream.");
  if (first->header_type != kHeaderSchema) {
    return ipc_error("Expected a schema as the first message in the stream, got: " + header_name(first->header_type));
  }
  auto schema = schema_from_message(*first->table);
  if (!schema) return std::unexpected(schema.error());
  // All batches share this one immutable schema, so it lives as long as the last batch that refers
  // to it.
  auto shared = std::make_shared<const Schema>(std::move(*schema));
  std::vector<RecordBatch> batches;
  for (;;) {
    auto m = next_message(bytes, pos);
    if (!m) return std::unexpected(m.error());
    // Whatever follows an end marker is not read.
    if (m->end) break;
    switch (m->header_type) {
      case kHeaderRecordBatch: {
        auto b = decode_batch(*m, shared);
        if (!b) return std::unexpected(b.error());
        batches.push_back(std::move(*b));
        break;
      }
      // Dictionary batches are passed over: dictionary columns are not decoded, so their values
      // are not needed. A second schema message, in contrast, falls into the error below.
      case kHeaderDictionary:
        break;
      default:
        return ipc_error("unexpected " + header_name(m->header_type) + " message after the schema");
    }
  }
  return batches;
}

CResult<Schema> read_schema_message(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> meta = bytes;
  // Accepts a framed message as well as bare metadata. A leading marker means that 8 bytes of
  // framing are stripped; otherwise the whole input is taken as the metadata.
  if (bytes.size() >= 8) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data(), 4);
    if (word == kContinuation) {
      std::int32_t len = 0;
      std::memcpy(&len, bytes.data() + 4, 4);
      if (len < 0 || static_cast<std::size_t>(len) > bytes.size() - 8) return ipc_error("truncated schema message");
      meta = bytes.subspan(8, static_cast<std::size_t>(len));
    }
  }
  auto t = Table::root(meta);
  if (!t || t->scalar_or<std::uint8_t>(1, 0) != kHeaderSchema) {
    return std::unexpected(ColumnarError{ColumnarErrorKind::Parser, "Failed to parse schema from message header"});
  }
  return schema_from_message(*t);
}

// ---- writer ----------------------------------------------------------------------------

namespace {

// Moves v into shared storage and registers it in owners. Callers take a raw pointer from the
// result and may drop the result at once, since owners still holds a reference; clearing owners is
// what makes such pointers dangle.
template <class T>
std::shared_ptr<const std::vector<T>> keep(std::vector<T> v, std::vector<std::shared_ptr<const void>>& owners) {
  auto p = std::make_shared<const std::vector<T>>(std::move(v));
  owners.push_back(p);
  return p;
}

}  // namespace

// Joins the strings and records where each one ends: "ab", "" and "c" give the data abc with
// offsets 0, 2, 2, 3. The leading 0 means that an empty input still has one offset.
ArrayData utf8_array(const std::vector<std::string>& values, std::vector<std::shared_ptr<const void>>& owners) {
  std::vector<std::int32_t> offsets{0};
  std::vector<std::uint8_t> data;
  for (const auto& s : values) {
    data.insert(data.end(), s.begin(), s.end());
    offsets.push_back(static_cast<std::int32_t>(data.size()));
  }
  ArrayData a;
  a.length = static_cast<std::int64_t>(values.size());
  a.offsets = reinterpret_cast<const std::uint8_t*>(keep(std::move(offsets), owners)->data());
  auto d = keep(std::move(data), owners);
  a.values = d->data();
  a.values_size = static_cast<std::int64_t>(d->size());
  a.offsets_limit = a.values_size;
  a.decoded = true;
  return a;
}

ArrayData f64_array(std::vector<double> values, std::vector<std::shared_ptr<const void>>& owners) {
  ArrayData a;
  a.length = static_cast<std::int64_t>(values.size());
  // Both sizes are set before values is moved away on the next line.
  a.values_size = a.length * 8;
  a.values = reinterpret_cast<const std::uint8_t*>(keep(std::move(values), owners)->data());
  a.decoded = true;
  return a;
}

ArrayData u32_array(std::vector<std::uint32_t> values, std::vector<std::shared_ptr<const void>>& owners) {
  ArrayData a;
  a.length = static_cast<std::int64_t>(values.size());
  a.values_size = a.length * 4;
  a.values = reinterpret_cast<const std::uint8_t*>(keep(std::move(values), owners)->data());
  a.decoded = true;
  return a;
}

// Flattens the rows into one child array: {1, 2}, {} and {3} give offsets 0, 2, 2, 3 over three
// values. An empty row repeats the previous offset.
ArrayData list_f64_array(const std::vector<std::vector<double>>& rows,
                         std::vector<std::shared_ptr<const void>>& owners) {
  std::vector<std::int32_t> offsets{0};
  std::vector<double> flat;
  for (const auto& r : rows) {
    flat.insert(flat.end(), r.begin(), r.end());
    offsets.push_back(static_cast<std::int32_t>(flat.size()));
  }
  ArrayData a;
  a.length = static_cast<std::int64_t>(rows.size());
  a.offsets = reinterpret_cast<const std::uint8_t*>(keep(std::move(offsets), owners)->data());
  a.children.push_back(f64_array(std::move(flat), owners));
  // Counted in child items, not in bytes as for text.
  a.offsets_limit = a.children.back().length;
  a.decoded = true;
  return a;
}

namespace {

using flatbuf::Node;
using flatbuf::NodePtr;

// Metadata versions are numbered from 0, so version 5 is stored as 4.
constexpr std::int16_t kMetadataV5 = 4;
constexpr std::size_t kBodyAlign = 64;

// Builds the schema entry of one field, with the same tags and slots that SchemaParser reads. Just
// four shapes pass: text, 64-bit float, unsigned 32-bit integer, and a list of 64-bit floats.
// BodyWriter::column relies on this, so a type added here needs a layout there too.
CResult<NodePtr> field_node(const Field& f) {
  auto type = Node::table();
  std::uint8_t tt = 0;
  const DataType& t = f.type;
  if (t.kind == TypeKind::Utf8) {
    tt = 5;
  } else if (t.is_float64()) {
    tt = 3;
    type->add<std::int16_t>(0, 2);
  } else if (t.kind == TypeKind::Int && t.bit_width == 32 && !t.is_signed) {
    tt = 2;
    type->add<std::int32_t>(0, 32).add<std::uint8_t>(1, 0);
  } else if (t.kind == TypeKind::List && t.list_item() && t.list_item()->is_float64()) {
    tt = 12;
  } else {
    return ipc_error("the stream writer does not support the type " + columnar::type_name(t));
  }
  std::vector<NodePtr> kids;
  // For a list this adds its item field, which the reader requires to be exactly one.
  for (const Field& c : t.children) {
    auto k = field_node(c);
    if (!k) return k;
    kids.push_back(*k);
  }
  auto n = Node::table();
  n->add_ref(0, Node::string(f.name))
      .add<std::uint8_t>(1, f.nullable ? 1 : 0)
      .add<std::uint8_t>(2, tt)
      .add_ref(3, type)
      .add_ref(5, Node::tables(std::move(kids)));
  return n;
}

// One body buffer: bytes borrowed from the batch, or made here (bitmaps, rebased offsets).
struct Segment {
  // Not owned: the batch or the BodyWriter must stay alive until frame has copied the bytes. Null
  // with size 0 stands for an empty buffer.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;  // within the body, 64-aligned
};

// Zero bytes are added until the 8-byte prefix and the metadata together fill a multiple of 8: 50
// bytes of metadata become 56.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> meta) {
  while ((meta.size() + 8) % 8 != 0) meta.push_back(0);
  return meta;
}

// Appends a framed message: continuation word, metadata length, metadata (padded), body.
// `out` has its capacity reserved, so every append copies once.
void frame(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& meta, const std::vector<Segment>& body,
           std::size_t body_len) {
  const std::uint32_t cont = kContinuation;
  // Counts the padding but not the 8 prefix bytes, which is how next_message measures it.
  const auto len = static_cast<std::int32_t>(meta.size());
  const auto* c = reinterpret_cast<const std::uint8_t*>(&cont);
  const auto* l = reinterpret_cast<const std::uint8_t*>(&len);
  out.insert(out.end(), c, c + 4);
  out.insert(out.end(), l, l + 4);
  out.insert(out.end(), meta.begin(), meta.end());
  const std::size_t start = out.size();
  for (const Segment& s : body) {
    // Segment offsets are relative to the body and ascend, so this resize can only grow the
    // vector. Segments of 10 and 3 bytes at offsets 0 and 64 get 54 zeros between them.
    out.resize(start + s.offset, 0);  // padding before the buffer
    if (s.size > 0) out.insert(out.end(), s.data, s.data + s.size);
  }
  // Pads after the last segment, so the body has exactly the length its metadata declares.
  out.resize(start + body_len, 0);
}

NodePtr message(std::uint8_t header_type, NodePtr header, std::int64_t body_len) {
  auto m = Node::table();
  m->add<std::int16_t>(0, kMetadataV5).add<std::uint8_t>(1, header_type).add_ref(2, std::move(header));
  m->add<std::int64_t>(3, body_len);
  return m;
}

// Lays out the body of one batch without copying the batch's own buffers. Nodes and buffer entries
// are collected as raw 16-byte records in the order BatchDecoder consumes them, while segments
// remembers where the bytes come from.
struct BodyWriter {
  std::vector<Segment> segments;
  // These bytes keep their address when the list grows or the writer is moved, so the segments
  // that point at them stay valid.
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> made;
  std::size_t body_len = 0;
  std::vector<std::uint8_t> nodes;
  std::vector<std::uint8_t> buffers;
  std::size_t n_nodes = 0;
  std::size_t n_buffers = 0;

  static void put64(std::vector<std::uint8_t>& v, std::int64_t x) {
    const std::size_t p = v.size();
    v.resize(p + 8);
    std::memcpy(v.data() + p, &x, 8);
  }
  void add_buffer(const std::uint8_t* p, std::size_t n) {
    put64(buffers, static_cast<std::int64_t>(body_len));
    put64(buffers, static_cast<std::int64_t>(n));
    ++n_buffers;
    segments.push_back(Segment{p, n, body_len});
    // Rounds up to the next multiple of 64: after 10 bytes at offset 0 the next buffer starts at
    // 64. The entry keeps the true size of 10, and an empty buffer takes no space.
    body_len += (n + kBodyAlign - 1) / kBodyAlign * kBodyAlign;
  }
  void add_made(std::vector<std::uint8_t> bytes) {
    made.push_back(std::make_unique<std::vector<std::uint8_t>>(std::move(bytes)));
    add_buffer(made.back()->data(), made.back()->size());
  }
  // Writes the node and the validity buffer together, so it has to run before any other buffer of
  // the same column.
  void validity(const ArrayData& a) {
    const std::int64_t nulls = a.count_nulls(0, a.length);
    put64(nodes, a.length);
    put64(nodes, nulls);
    ++n_nodes;
    // Without nulls the buffer is written empty, which set_validity accepts as no bitmap.
    if (nulls == 0) {
      add_buffer(nullptr, 0);
      return;
    }
    // The bitmap is rebuilt so that the first row of the slice lands in bit 0, wherever its bit
    // was in the source. Bits fill from the lowest up: row 10 goes to byte 1, bit 2.
    std::vector<std::uint8_t> bits(static_cast<std::size_t>((a.length + 7) / 8), 0);
    for (std::int64_t i = 0; i < a.length; ++i) {
      if (a.is_valid(i)) bits[static_cast<std::size_t>(i >> 3)] |= static_cast<std::uint8_t>(1u << (i & 7));
    }
    add_made(std::move(bits));
  }
  // The offsets (rebased to start at 0 when they do not) and the range of data they index.
  std::pair<std::int64_t, std::int64_t> offsets(const ArrayData& a) {
    const std::int64_t first = a.offset_at(0, false);
    const std::size_t n = static_cast<std::size_t>(a.length) + 1;
    // Offsets that already start at 0 are borrowed as they are. Otherwise 5, 7, 9 is rewritten as
    // 0, 2, 4, and the returned pair 5 and 9 tells the caller which data to write.
    if (first == 0) {
      add_buffer(a.offsets, 4 * n);
    } else {
      std::vector<std::uint8_t> o(4 * n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int32_t>(a.offset_at(static_cast<std::int64_t>(i), false) - first);
        std::memcpy(o.data() + 4 * i, &v, 4);
      }
      add_made(std::move(o));
    }
    return {first, a.offset_at(a.length, false)};
  }
  // False when the array's offsets are out of order or beyond what they index, or its
  // values fall short.
  bool column(const DataType& t, const ArrayData& a, std::int64_t begin, std::int64_t end) {
    ArrayData s = a;  // the rows [begin, end)
    // The length, validity offset and offsets now describe the slice, but values still starts at
    // row 0 of a. That is why the code below indexes a.values with absolute positions.
    s.length = end - begin;
    s.validity_offset = a.validity_offset + begin;
    if (t.kind == TypeKind::Utf8 || t.kind == TypeKind::List) {
      if (t.kind == TypeKind::List && a.children.size() != 1) return false;
      s.offsets = a.offsets + 4 * begin;
      const std::int64_t limit = t.kind == TypeKind::Utf8 ? a.values_size : a.children.front().length;
      // Must pass before offsets(s) subtracts and before lo and hi select data to borrow; a bad
      // offset would otherwise reach outside the array.
      if (!columnar::offsets_valid(s.offsets, s.length, false, limit)) return false;
      validity(s);
      const auto [lo, hi] = offsets(s);
      if (t.kind == TypeKind::Utf8) {
        add_buffer(a.values + lo, static_cast<std::size_t>(hi - lo));
        return true;
      }
      // The child is written for just the rows the list refers to. With offsets 5, 7, 9 it gets
      // rows 5 to 8, which match the rebased 0, 2, 4.
      return column(*t.list_item(), a.children.front(), lo, hi);
    }
    // Width 4 is right for what is left, because field_node has let through no other fixed-width
    // type than these two.
    const std::size_t w = t.is_float64() ? 8 : 4;
    // Compared with end, not with the slice length, since the slice is taken from the start of
    // a.values.
    if (a.values_size / static_cast<std::int64_t>(w) < end) return false;
    validity(s);
    add_buffer(a.values + w * static_cast<std::size_t>(begin), w * static_cast<std::size_t>(s.length));
    return true;
  }
};

}  // namespace

CResult<std::vector<std::uint8_t>> write_stream(const Schema& schema, std::span<const RecordBatch> batches) {
  std::vector<NodePtr> fields;
  // The schema is converted first, so an unsupported type fails before any batch is laid out.
  for (const Field& f : schema.fields) {
    auto n = field_node(f);
    if (!n) return std::unexpected(n.error());
    fields.push_back(*n);
  }
  auto sch = Node::table();
  sch->add<std::int16_t>(0, 0).add_ref(1, Node::tables(std::move(fields)));
  const auto schema_meta = padded(flatbuf::finish(message(kHeaderSchema, sch, 0)));
  std::vector<std::pair<std::vector<std::uint8_t>, BodyWriter>> messages;
  // The exact output size: a prefix of 8 and the metadata for the schema, 8 for the end marker,
  // and each batch's share added in the loop.
  std::size_t total = 8 + schema_meta.size() + 8;
  for (const RecordBatch& b : batches) {
    if (b.columns.size() != schema.fields.size()) return ipc_error("batch and schema differ in their column count");
    BodyWriter w;
    for (std::size_t c = 0; c < b.columns.size(); ++c) {
      const ArrayData& a = b.columns[c];
      // A column the reader walked but did not decode is refused here, as it has no values to
      // write.
      if (!a.decoded || a.length != b.num_rows)
        return ipc_error("column '" + schema.fields[c].name + "' is incomplete");
      if (!w.column(schema.fields[c].type, a, 0, a.length)) {
        return ipc_error("column '" + schema.fields[c].name + "' has offsets or values beyond its data");
      }
    }
    auto rb = Node::table();
    rb->add<std::int64_t>(0, b.num_rows)
        .add_ref(1, Node::structs(w.nodes, w.n_nodes))
        .add_ref(2, Node::structs(w.buffers, w.n_buffers));
    auto meta = padded(flatbuf::finish(message(kHeaderRecordBatch, rb, static_cast<std::int64_t>(w.body_len))));
    total += 8 + meta.size() + w.body_len;
    // The metadata had to be finished first, since it embeds w's nodes, buffers and body length,
    // and w is moved away here.
    messages.emplace_back(std::move(meta), std::move(w));
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  frame(out, schema_meta, {}, 0);
  for (const auto& [meta, w] : messages) frame(out, meta, w.segments, w.body_len);
  // A marker followed by length 0 ends the stream; next_message reports it as end.
  const std::uint32_t eos[2] = {kContinuation, 0};
  const auto* e = reinterpret_cast<const std::uint8_t*>(eos);
  out.insert(out.end(), e, e + 8);
  return out;
}

}  // namespace tl_support::arrow_ipc
