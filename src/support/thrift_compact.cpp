/*
 * Decodes Thrift compact data from a borrowed byte span by moving one position forward. Reads go
 * through byte() and varint() or check the remaining length themselves, and the first failure is
 * sticky: it clears ok_, and later reads return zero or empty values. Callers can therefore decode
 * a run of fields and test ok() afterwards. For structs, begin_struct opens a level with its own
 * last field id, next_field is called until it returns false, and end_struct closes the level.
 */
#include "support/thrift_compact.hpp"

#include <cstring>

namespace tl_support::thrift {

void CompactReader::fail(std::string why) {
  // Only the first reason is kept, since later failures are usually consequences of it.
  if (ok_) error_ = std::move(why);
  ok_ = false;
}

std::uint8_t CompactReader::byte() {
  if (!ok_ || pos_ >= buf_.size()) {
    fail("thrift: unexpected end of data");
    return 0;
  }
  return buf_[pos_++];
}

// Seven bits per byte, lowest group first, with the high bit meaning that more follow. AC 02 gives
// 0x2C + (2 << 7) = 300.
std::uint64_t CompactReader::varint() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const std::uint8_t b = byte();
    if (!ok_) return 0;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  fail("thrift: varint longer than 10 bytes");
  return 0;
}

void CompactReader::begin_struct() {
  if (depth_ >= kMaxDepth) {
    fail("thrift: structures nested too deeply");
    return;
  }
  ++depth_;
  // Field ids are coded relative to the previous one in the same struct, so each level starts
  // again at 0. depth_ reaches at most kMaxDepth, which is why last_id_ has one slot more.
  last_id_[depth_] = 0;
}

void CompactReader::end_struct() {
  if (depth_ > 0) --depth_;
}

// Reads the header only. The caller must then read or skip the value, or its bytes would be taken
// for the next header.
bool CompactReader::next_field(std::int16_t& id, Type& type) {
  const std::uint8_t h = byte();
  if (!ok_) return false;
  const std::uint8_t t = h & 0x0f;
  if (t == 0) return false;
  if (t > 12) {
    fail("thrift: unknown field type " + std::to_string(t));
    return false;
  }
  type = static_cast<Type>(t);
  const std::uint8_t delta = h >> 4;
  if (delta != 0) {
    // Short form: after field 3, header 0x25 means delta 2 and type 5, so field 5 of type I32. A
    // zero delta means that the id follows as a zigzag varint.
    id = static_cast<std::int16_t>(last_id_[depth_] + delta);
  } else {
    const std::uint64_t z = varint();
    id = static_cast<std::int16_t>(static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1));
  }
  last_id_[depth_] = id;
  return ok_;
}

bool CompactReader::read_bool(Type field_type) { return field_type == Type::True; }

std::int32_t CompactReader::read_i32() {
  const std::uint64_t z = varint();
  return static_cast<std::int32_t>(static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1));
}

std::int64_t CompactReader::read_i64() {
  const std::uint64_t z = varint();
  // Zigzag decoding: 0, 1, 2, 3 become 0, -1, 1, -2.
  return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
}

double CompactReader::read_double() {
  if (!ok_ || buf_.size() - pos_ < 8) {
    fail("thrift: unexpected end of data");
    return 0.0;
  }
  double d;
  std::memcpy(&d, buf_.data() + pos_, 8);
  pos_ += 8;
  return d;
}

std::string_view CompactReader::read_binary() {
  const std::uint64_t n = varint();
  if (!ok_) return {};
  // Compared by subtraction because pos_ + n could overflow for a huge n; pos_ never exceeds the
  // buffer size.
  if (n > buf_.size() - pos_) {
    fail("thrift: binary length " + std::to_string(n) + " beyond the data");
    return {};
  }
  // Points into the buffer without copying, so the buffer must outlive the view.
  std::string_view s(reinterpret_cast<const char*>(buf_.data() + pos_), static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return s;
}

std::size_t CompactReader::read_list_header(Type& elem) {
  const std::uint8_t h = byte();
  if (!ok_) return 0;
  std::uint64_t n = h >> 4;
  // Counts up to 14 fit in the header's high half; 15 means that the real count follows.
  if (n == 15) n = varint();
  elem = static_cast<Type>(h & 0x0f);
  if ((h & 0x0f) > 12) fail("thrift: unknown element type");
  // Every element takes at least one byte.
  if (ok_ && n > buf_.size() - pos_) fail("thrift: list of " + std::to_string(n) + " elements beyond the data");
  return ok_ ? static_cast<std::size_t>(n) : 0;
}

// Unlike a bool field, a list element has a byte of its own.
bool CompactReader::read_list_bool() { return byte() == 1; }

void CompactReader::skip(Type type) {
  if (!ok_) return;
  switch (type) {
    case Type::True:
    // In a field, the header already held the bool, so there is nothing to step over.
    case Type::False:
    case Type::Stop:
      return;
    case Type::Byte:
      byte();
      return;
    case Type::I16:
    case Type::I32:
    case Type::I64:
      varint();
      return;
    case Type::Double:
      read_double();
      return;
    case Type::Binary:
      read_binary();
      return;
    case Type::List:
    case Type::Set: {
      Type elem;
      const std::size_t n = read_list_header(elem);
      for (std::size_t k = 0; k < n && ok_; ++k) {
        if (elem == Type::True || elem == Type::False) {
          byte();
        } else {
          skip(elem);
        }
      }
      return;
    }
    case Type::Map: {
      const std::uint64_t n = varint();
      // An empty map has no byte for the key and value types.
      if (n == 0 || !ok_) return;
      const std::uint8_t kv = byte();
      if (n > buf_.size() - pos_) {
        fail("thrift: map beyond the data");
        return;
      }
      const auto kt = static_cast<Type>(kv >> 4);
      const auto vt = static_cast<Type>(kv & 0x0f);
      if ((kv >> 4) > 12 || (kv & 0x0f) > 12) {
        fail("thrift: unknown map element type");
        return;
      }
      for (std::uint64_t k = 0; k < n && ok_; ++k) {
        if (kt == Type::True || kt == Type::False)
          byte();
        else
          skip(kt);
        if (vt == Type::True || vt == Type::False)
          byte();
        else
          skip(vt);
      }
      return;
    }
    case Type::Struct: {
      begin_struct();
      std::int16_t id;
      Type t;
      while (ok_ && next_field(id, t)) skip(t);
      end_struct();
      return;
    }
  }
}

}  // namespace tl_support::thrift
