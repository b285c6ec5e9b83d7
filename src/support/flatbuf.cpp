/*
 * Decodes flatbuffer tables in place and serialises node trees into the same layout. When reading,
 * at() locates a table and its vtable, field_pos() turns a field id into a buffer position, and
 * deref() follows the relative offset stored there for strings, vectors and subtables. Results
 * point into the caller's bytes, which must outlive them. When writing, finish() drives a Writer
 * that appends nodes depth first and patches each offset once its target's position is known.
 */
#include "support/flatbuf.hpp"

#include <algorithm>

namespace tl_support::flatbuf {

namespace {

template <class T>
bool load(std::span<const std::uint8_t> buf, std::size_t pos, T& out) {
  // Subtracting from the size keeps the test right for a huge pos, where pos + sizeof(T) would
  // wrap.
  if (pos > buf.size() || buf.size() - pos < sizeof(T)) return false;
  std::memcpy(&out, buf.data() + pos, sizeof(T));
  return true;
}

}  // namespace

std::optional<Table> Table::root(std::span<const std::uint8_t> buf) {
  std::uint32_t off = 0;
  if (!load(buf, 0, off)) return std::nullopt;
  return at(buf, off);
}

std::optional<Table> Table::at(std::span<const std::uint8_t> buf, std::size_t pos) {
  std::int32_t soff = 0;
  if (!load(buf, pos, soff)) return std::nullopt;
  // The table's first word is a signed distance back to its vtable, so the vtable may lie on
  // either side. Signed 64-bit arithmetic lets a position before the buffer show up as negative.
  const std::int64_t vt = static_cast<std::int64_t>(pos) - soff;
  if (vt < 0 || static_cast<std::uint64_t>(vt) >= buf.size()) return std::nullopt;
  std::uint16_t vt_size = 0;
  if (!load(buf, static_cast<std::size_t>(vt), vt_size)) return std::nullopt;
  // A vtable opens with two 16-bit words, its own size and the table's, hence the minimum of 4 and
  // the even size. Checking its whole extent here lets field_pos() read slots without a bounds
  // test.
  if (vt_size < 4 || (vt_size & 1) != 0 || static_cast<std::uint64_t>(vt) + vt_size > buf.size()) {
    return std::nullopt;
  }
  return Table(buf, pos, static_cast<std::size_t>(vt), vt_size);
}

std::optional<std::size_t> Table::field_pos(int id, std::size_t width) const {
  // Slots follow the 4-byte vtable header: id 3 sits at byte 10 and needs a vtable of at least 12
  // bytes. A shorter vtable and a zero slot both mean that the field is absent.
  const std::size_t slot = 4 + 2 * static_cast<std::size_t>(id);
  if (id < 0 || slot + 2 > vt_size_) return std::nullopt;
  std::uint16_t off = 0;
  std::memcpy(&off, buf_.data() + vt_ + slot, 2);
  if (off == 0) return std::nullopt;
  const std::size_t p = pos_ + off;
  if (p > buf_.size() || buf_.size() - p < width) return std::nullopt;
  return p;
}

std::optional<std::size_t> Table::deref(int id) const {
  const auto p = field_pos(id, 4);
  if (!p) return std::nullopt;
  std::uint32_t off = 0;
  std::memcpy(&off, buf_.data() + *p, 4);
  // The offset counts from the word that holds it, not from the table.
  const std::uint64_t target = static_cast<std::uint64_t>(*p) + off;
  if (target >= buf_.size()) return std::nullopt;
  return static_cast<std::size_t>(target);
}

std::optional<Table> Table::table(int id) const {
  const auto p = deref(id);
  if (!p) return std::nullopt;
  return at(buf_, *p);
}

std::optional<std::string_view> Table::string(int id) const {
  const auto p = deref(id);
  if (!p) return std::nullopt;
  std::uint32_t len = 0;
  if (!load(buf_, *p, len)) return std::nullopt;
  // The subtraction cannot wrap, since load() has just shown that 4 bytes exist at *p.
  if (buf_.size() - *p - 4 < len) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(buf_.data() + *p + 4), len);
}

std::optional<Table::Vec> Table::vector(int id, std::size_t elem_size) const {
  const auto p = deref(id);
  if (!p) return std::nullopt;
  std::uint32_t len = 0;
  if (!load(buf_, *p, len)) return std::nullopt;
  if (static_cast<std::uint64_t>(len) * elem_size > buf_.size() - *p - 4) return std::nullopt;
  return Vec{*p + 4, len};
}

std::optional<Table> Table::table_at(const Vec& v, std::size_t k) const {
  if (k >= v.count) return std::nullopt;
  const std::size_t p = v.pos + 4 * k;
  std::uint32_t off = 0;
  if (!load(buf_, p, off)) return std::nullopt;
  return at(buf_, p + off);
}

// ---- builder ---------------------------------------------------------------------------

NodePtr Node::string(std::string_view s) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::String;
  n->text = std::string(s);
  return n;
}

NodePtr Node::tables(std::vector<NodePtr> items) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::TableVector;
  n->items = std::move(items);
  return n;
}

NodePtr Node::structs(std::vector<std::uint8_t> raw, std::size_t count) {
  auto n = std::make_shared<Node>();
  n->kind = Kind::StructVector;
  n->raw = std::move(raw);
  n->struct_count = count;
  return n;
}

namespace {

class Writer {
 public:
  std::vector<std::uint8_t> out;

  void align(std::size_t a) {
    while (out.size() % a != 0) out.push_back(0);
  }
  template <class T>
  void put_at(std::size_t pos, T v) {
    std::memcpy(out.data() + pos, &v, sizeof(T));
  }
  template <class T>
  void push(T v) {
    const std::size_t p = out.size();
    out.resize(p + sizeof(T));
    put_at(p, v);
  }
  // Writes `n` and returns its position (what a uoffset points at).
  std::size_t write(const Node& n) {
    switch (n.kind) {
      case Node::Kind::String: {
        align(4);
        const std::size_t p = out.size();
        push(static_cast<std::uint32_t>(n.text.size()));
        out.insert(out.end(), n.text.begin(), n.text.end());
        out.push_back(0);
        return p;
      }
      // From size 10, two zero bytes put the length at 12 and the elements at 16.
      case Node::Kind::StructVector: {
        // The length word sits just before 8-aligned elements.
        while ((out.size() + 4) % 8 != 0) out.push_back(0);
        const std::size_t p = out.size();
        push(static_cast<std::uint32_t>(n.struct_count));
        out.insert(out.end(), n.raw.begin(), n.raw.end());
        return p;
      }
      case Node::Kind::TableVector: {
        align(4);
        const std::size_t p = out.size();
        push(static_cast<std::uint32_t>(n.items.size()));
        const std::size_t first = out.size();
        // Reserves every offset slot first, so that the slots stay contiguous while write()
        // appends the children behind them.
        out.resize(first + 4 * n.items.size());
        for (std::size_t k = 0; k < n.items.size(); ++k) {
          const std::size_t c = write(*n.items[k]);
          put_at(first + 4 * k, static_cast<std::uint32_t>(c - (first + 4 * k)));
        }
        return p;
      }
      case Node::Kind::Table:
        break;
    }
    int max_id = -1;
    for (const auto& f : n.fields) max_id = std::max(max_id, f.id);
    const std::size_t nslots = static_cast<std::size_t>(max_id + 1);
    align(2);
    const std::size_t vt = out.size();
    // Slots start at zero, which reads back as absent, so ids without a field need no further
    // step.
    out.resize(vt + 4 + 2 * nslots, 0);
    // The table: its soffset, then the fields widest first, each aligned to its size.
    align(8);
    const std::size_t t = out.size();
    // With the vtable at 4 and a highest id of 2, the vtable takes 10 bytes and the table starts
    // at 16, storing 12; at() subtracts that to return to 4.
    push(static_cast<std::int32_t>(t - vt));
    std::vector<const Node::FieldSlot*> order;
    for (const auto& f : n.fields) order.push_back(&f);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
      return (a->size == 0 ? 4 : a->size) > (b->size == 0 ? 4 : b->size);
    });
    std::vector<std::pair<std::size_t, const Node*>> refs;
    for (const auto* f : order) {
      const std::size_t w = f->size == 0 ? 4 : static_cast<std::size_t>(f->size);
      align(w);
      const std::size_t p = out.size();
      out.resize(p + w, 0);
      if (f->size == 0) {
        refs.emplace_back(p, f->ref.get());
      } else {
        std::memcpy(out.data() + p, &f->bits, w);
      }
      put_at(vt + 4 + 2 * static_cast<std::size_t>(f->id), static_cast<std::uint16_t>(p - t));
    }
    put_at(vt, static_cast<std::uint16_t>(4 + 2 * nslots));
    // Taken before the referenced nodes are appended, as the table's size covers only its soffset
    // and inline fields.
    put_at(vt + 2, static_cast<std::uint16_t>(out.size() - t));
    // Targets go after the table because uoffsets are unsigned and can only point forward. A node
    // referenced twice is written twice.
    for (const auto& [p, ref] : refs) {
      const std::size_t c = write(*ref);
      put_at(p, static_cast<std::uint32_t>(c - p));
    }
    return t;
  }
};

}  // namespace

std::vector<std::uint8_t> finish(const NodePtr& root) {
  Writer w;
  w.push(std::uint32_t{0});
  const std::size_t r = w.write(*root);
  w.put_at(0, static_cast<std::uint32_t>(r));
  w.align(8);
  return std::move(w.out);
}

}  // namespace tl_support::flatbuf
