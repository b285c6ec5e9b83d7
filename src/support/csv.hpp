// Delimited text tables: a record reader with one field delimiter byte, the double quote as
// quote character (two quotes inside a quoted field stand for one), records ending at LF, CR
// or CR LF, empty lines skipped, every field trimmed of Unicode white space, and strict field
// counts (every record has as many fields as the first). Faults carry the record's position:
// its index (the first record is 0), its line (from 1) and the byte offset of its first byte.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tl_support::csv {

struct Position {
  std::size_t record = 0;
  std::size_t line = 1;
  std::size_t byte = 0;
};

// One record: its trimmed fields (views into the reader's text or its own scratch buffer,
// valid until the next call of next()) and where it starts.
struct Record {
  std::vector<std::string_view> fields;
  Position pos;
};

enum class Next : unsigned char { Item, End, Fail };

class Reader {
 public:
  Reader(std::string_view text, char delimiter);
  // Reads the text from byte `from` on (a record boundary), as if records of `width` fields
  // came before: record indices and lines count on from `first`. Byte offsets stay those of
  // the whole text. Lets pieces of one table be read apart.
  Reader(std::string_view text, char delimiter, std::size_t from, Position first, std::size_t width);

  // Item with the next record in `out`, End after the last, Fail when the record's field
  // count differs from the first record's (error() then holds the text, fault() the parts).
  Next next(Record& out);
  const std::string& error() const { return error_; }
  struct Fault {
    Position pos;
    std::size_t found = 0;
    std::size_t expected = 0;
  };
  const Fault& fault() const { return fault_; }
  // Byte offset and line where the next record would start.
  std::size_t offset() const { return at_; }
  std::size_t line() const { return line_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t record_ = 0;
  std::size_t width_ = 0;  // fields of the first record; 0 before it
  char delim_;
  std::string error_;
  Fault fault_;
  // Contents of quoted fields, one buffer per field; a deque keeps the buffers in place while
  // a record grows, so the views into them stay valid.
  std::deque<std::string> scratch_;
};

// "CSV error: record R (line: L, byte: B): found record with N fields, but the previous
// record has M fields".
std::string unequal_lengths_text(const Position& pos, std::size_t found, std::size_t expected);
// "CSV deserialize error: record R (line: L, byte: B): <detail>".
std::string deserialize_text(const Position& pos, std::string_view detail);

// A cell as a 64-bit float: optional sign (a leading '+' too), digits, optional fraction and
// exponent, or the words inf, infinity and nan in any letter case. The error is the text
// "cannot parse float from empty string" or "invalid float literal".
std::expected<double, std::string_view> parse_f64(std::string_view cell);

}  // namespace tl_support::csv
