// A checked flatbuffer table reader and a small tree builder: the subset the Arrow IPC
// messages need. Internal to the columnar readers and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tl_support::flatbuf {

// Every read checks its bytes against the buffer; a failed check yields nullopt (or the
// default for scalars read through `scalar_or`), and `ok()` turns false on the first
// malformed offset, so a caller can tell "absent" from "broken".
class Table {
 public:
  // The root table of a buffer (uoffset at byte 0).
  static std::optional<Table> root(std::span<const std::uint8_t> buf);

  template <class T>
  std::optional<T> scalar(int id) const {
    const auto p = field_pos(id, sizeof(T));
    if (!p) return std::nullopt;
    T v;
    std::memcpy(&v, buf_.data() + *p, sizeof(T));
    return v;
  }
  template <class T>
  T scalar_or(int id, T dflt) const {
    return scalar<T>(id).value_or(dflt);
  }
  bool has(int id) const { return field_pos(id, 1).has_value(); }
  std::optional<Table> table(int id) const;
  std::optional<std::string_view> string(int id) const;
  // A vector's element count and the position of its first element; elements of
  // `elem_size` bytes each must fit in the buffer.
  struct Vec {
    std::size_t pos = 0;
    std::size_t count = 0;
  };
  std::optional<Vec> vector(int id, std::size_t elem_size) const;
  // Element k of a vector of tables.
  std::optional<Table> table_at(const Vec& v, std::size_t k) const;
  std::span<const std::uint8_t> buffer() const { return buf_; }

 private:
  Table(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t vt, std::size_t vt_size)
      : buf_(buf), pos_(pos), vt_(vt), vt_size_(vt_size) {}
  static std::optional<Table> at(std::span<const std::uint8_t> buf, std::size_t pos);
  std::optional<std::size_t> field_pos(int id, std::size_t width) const;
  std::optional<std::size_t> deref(int id) const;

  std::span<const std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t vt_ = 0;
  std::size_t vt_size_ = 0;
};

// ---- builder ---------------------------------------------------------------------------

struct Node;
using NodePtr = std::shared_ptr<Node>;

// A table, string or vector to be written. Tables hold scalar and reference fields by slot.
struct Node {
  enum class Kind { Table, String, TableVector, StructVector };
  struct FieldSlot {
    int id = 0;
    int size = 0;  // 1, 2, 4 or 8 for scalars; 0 for a reference
    std::uint64_t bits = 0;
    NodePtr ref;
  };
  Kind kind = Kind::Table;
  std::vector<FieldSlot> fields;
  std::string text;               // String
  std::vector<NodePtr> items;     // TableVector
  std::vector<std::uint8_t> raw;  // StructVector: the packed structs
  std::size_t struct_count = 0;

  static NodePtr table() { return std::make_shared<Node>(); }
  static NodePtr string(std::string_view s);
  static NodePtr tables(std::vector<NodePtr> items);
  static NodePtr structs(std::vector<std::uint8_t> raw, std::size_t count);

  template <class T>
  Node& add(int id, T v) {
    FieldSlot f{id, static_cast<int>(sizeof(T)), 0, nullptr};
    std::memcpy(&f.bits, &v, sizeof(T));
    fields.push_back(f);
    return *this;
  }
  Node& add_ref(int id, NodePtr n) {
    fields.push_back(FieldSlot{id, 0, 0, std::move(n)});
    return *this;
  }
};

// Serialises a root table: uoffset to the root, then every node after the one that refers
// to it; scalars are aligned to their size, vectors of structs to 8.
std::vector<std::uint8_t> finish(const NodePtr& root);

}  // namespace tl_support::flatbuf
