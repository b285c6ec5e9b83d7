#include "support/csv.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/text.hpp"

namespace tl_support::csv {

namespace {

// Trimming for a field whose first and last bytes are printable ASCII is a no-op: every
// Unicode white space character starts and ends with a byte outside that range.
std::string_view trim_field(std::string_view s) {
  if (!s.empty()) {
    const auto a = static_cast<unsigned char>(s.front());
    const auto b = static_cast<unsigned char>(s.back());
    if (a > 0x20 && a < 0x7f && b > 0x20 && b < 0x7f) return s;
  }
  return text::trim_unicode_space(s);
}

std::string position_text(const Position& pos) {
  return "record " + std::to_string(pos.record) + " (line: " + std::to_string(pos.line) +
         ", byte: " + std::to_string(pos.byte) + ")";
}

}  // namespace

Reader::Reader(std::string_view text, char delimiter) : text_(text), delim_(delimiter) {}

Reader::Reader(std::string_view text, char delimiter, std::size_t from, Position first, std::size_t width)
    : text_(text), at_(from), line_(first.line), record_(first.record), width_(width), delim_(delimiter) {}

Next Reader::next(Record& out) {
  const std::size_t size = text_.size();
  // Empty lines between records are skipped.
  while (at_ < size) {
    const char c = text_[at_];
    if (c == '\n') {
      ++at_, ++line_;
    } else if (c == '\r') {
      ++at_;
      if (at_ < size && text_[at_] == '\n') ++at_;
      ++line_;
    } else {
      break;
    }
  }
  if (at_ >= size) return Next::End;

  out.pos = {record_, line_, at_};
  out.fields.clear();
  // End of the unquoted run starting at k: the next delimiter or line break.
  auto run_end = [&](std::size_t k) {
    const char* p = text_.data();
    while (k < size) {
      const char c = p[k];
      if (c == delim_ || c == '\n' || c == '\r') break;
      ++k;
    }
    return k;
  };
  std::size_t used = 0;  // scratch buffers taken by this record
  for (;;) {
    if (at_ < size && text_[at_] == '"') {
      if (used == scratch_.size()) scratch_.emplace_back();
      std::string& buf = scratch_[used++];
      buf.clear();
      ++at_;
      for (;;) {
        const std::size_t q = text_.find('"', at_);
        const std::size_t seg_end = q == std::string_view::npos ? size : q;
        for (std::size_t k = at_; k < seg_end; ++k) {
          // Line breaks inside the quotes still count as lines (CR LF once).
          if (text_[k] == '\n' || (text_[k] == '\r' && (k + 1 >= size || text_[k + 1] != '\n'))) ++line_;
        }
        buf.append(text_.substr(at_, seg_end - at_));
        if (q == std::string_view::npos) {
          at_ = size;  // an unterminated quote runs to the end of the text
          break;
        }
        at_ = q + 1;
        if (at_ < size && text_[at_] == '"') {
          buf.push_back('"');
          ++at_;
          continue;
        }
        break;
      }
      // Text after the closing quote belongs to the same field.
      const std::size_t e = run_end(at_);
      buf.append(text_.substr(at_, e - at_));
      at_ = e;
      out.fields.push_back(trim_field(buf));
    } else {
      const std::size_t e = run_end(at_);
      out.fields.push_back(trim_field(text_.substr(at_, e - at_)));
      at_ = e;
    }
    if (at_ >= size) break;
    const char c = text_[at_];
    if (c == delim_) {
      ++at_;
      if (at_ >= size) {
        out.fields.emplace_back();  // a delimiter at the very end opens one last empty field
        break;
      }
      continue;
    }
    ++at_;
    if (c == '\r' && at_ < size && text_[at_] == '\n') ++at_;
    ++line_;
    break;
  }
  ++record_;
  if (width_ == 0) {
    width_ = out.fields.size();
  } else if (out.fields.size() != width_) {
    fault_ = {out.pos, out.fields.size(), width_};
    error_ = unequal_lengths_text(out.pos, out.fields.size(), width_);
    return Next::Fail;
  }
  return Next::Item;
}

std::string unequal_lengths_text(const Position& pos, std::size_t found, std::size_t expected) {
  return "CSV error: " + position_text(pos) + ": found record with " + std::to_string(found) +
         " fields, but the previous record has " + std::to_string(expected) + " fields";
}

std::string deserialize_text(const Position& pos, std::string_view detail) {
  std::string out = "CSV deserialize error: " + position_text(pos) + ": ";
  out += detail;
  return out;
}

std::expected<double, std::string_view> parse_f64(std::string_view cell) {
  constexpr std::string_view kInvalid = "invalid float literal";
  if (cell.empty()) return std::unexpected(std::string_view("cannot parse float from empty string"));
  std::string_view s = cell;
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::unexpected(kInvalid);
  }
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ptr != s.data() + s.size()) return std::unexpected(kInvalid);
  // from_chars also takes "nan(...)"; the word alone is the accepted form.
  if (std::isnan(v) && s.back() == ')') return std::unexpected(kInvalid);
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity and underflow zero or a subnormal, as strtod rounds them.
    const std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::unexpected(kInvalid);
  return v;
}

}  // namespace tl_support::csv
