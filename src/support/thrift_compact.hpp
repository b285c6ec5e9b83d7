// A checked reader of the Thrift compact protocol (the encoding of Parquet footers and page
// headers). Every length and count is checked against the bytes left; nesting is limited.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tl_support::thrift {

enum class Type : std::uint8_t {
  Stop = 0,
  True = 1,
  False = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

class CompactReader {
 public:
  explicit CompactReader(std::span<const std::uint8_t> buf) : buf_(buf) {}

  // False once any read ran past the bytes or met a malformed value; reads then return 0.
  bool ok() const { return ok_; }
  std::size_t position() const { return pos_; }
  const std::string& error() const { return error_; }

  // Struct framing. next_field returns false at the struct's stop byte (or on error); the
  // field id and type are then in `id` and `type`. A struct nested in a field is entered
  // with begin_struct and left when next_field returns false.
  void begin_struct();
  void end_struct();
  bool next_field(std::int16_t& id, Type& type);

  bool read_bool(Type field_type);  // a bool field carries its value in the type
  std::int32_t read_i32();
  std::int64_t read_i64();
  double read_double();
  std::string_view read_binary();
  // List or set header: element type and count (the count is checked against the bytes left).
  std::size_t read_list_header(Type& elem);
  bool read_list_bool();
  void skip(Type type);

  void fail(std::string why);

 private:
  std::uint64_t varint();
  std::uint8_t byte();

  std::span<const std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  std::string error_;
  static constexpr int kMaxDepth = 64;
  int depth_ = 0;
  std::int16_t last_id_[kMaxDepth + 1] = {};
};

}  // namespace tl_support::thrift
