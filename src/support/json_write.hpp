// Records into JSON text, in the member order of their field table (json_read.hpp).
//
// Two styles with the same tokens: `compact` (no whitespace) and `pretty` (each member or
// element on its own line, two spaces of indentation per level, ": " after keys, empty
// containers as [] and {}). Floats take the JSON float form of numtext.hpp (1.0, 1e-6,
// 1e+16; NaN and infinities as null); strings escape only the quotation mark, the reverse
// solidus and control characters; generic values write integers as stored and object
// members in ascending byte order of their keys.
//
// A field flagged `omit_empty` is left out when its list or string is empty or its
// optional is absent; every other field is always written (an absent optional as null).
// Types outside the built-in rules provide an ADL overload
// `void json_write_value(tl_support::json_write::Writer&, const T&)`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_read.hpp"

namespace tl_support::json_write {

enum class JsonStyle : unsigned char { pretty, compact };

class Writer {
 public:
  explicit Writer(JsonStyle style);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  // A key that needs no escape (json_read::plain_key).
  void plain_key(std::string_view k);

  void string(std::string_view s);
  void f64(double x);
  void boolean(bool b);
  void null();
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void generic(const nlohmann::json& v);

  // The text written so far.
  std::string_view text() const { return {out_.data(), len_}; }
  std::string take();

 private:
  void before_value();
  void newline_indent();
  void string_token(std::string_view s);
  // Room for n more bytes at the end of the text.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) { *room(1) = c, ++len_; }
  void put(std::string_view s);

  // out_ is kept at its capacity; len_ bytes of it are the text.
  std::string out_;
  std::size_t len_ = 0;
  bool pretty_;
  bool first_ = true;       // no element yet in the innermost open container
  bool after_key_ = false;  // the next value belongs to a key just written
  int level_ = 0;
};

// Appends s as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);

template <class T>
concept CustomWrite = requires(Writer& w, const T& v) { json_write_value(w, v); };

template <class T>
void write_value(Writer& w, const T& v);

template <class M>
bool is_empty_member(const M& m) {
  if constexpr (json_read::is_std_optional<M>::value) {
    return !m.has_value();
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

template <class T, class Def>
void write_record_with(Writer& w, const T& v, const Def& def) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& m = v.*(f.member);
           if ((f.flags & json_read::omit_empty) && is_empty_member(m)) return;
           if (f.plain)
             w.plain_key(f.key);
           else
             w.key(f.key);
           write_value(w, m);
         }()),
         ...);
      },
      def.fields);
  w.end_object();
}

template <json_read::JsonRecord T>
void write_record(Writer& w, const T& v) {
  static constexpr auto def = json_record(json_read::tag<T>{});
  write_record_with(w, v, def);
}

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.i64(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.generic(v);
  } else if constexpr (CustomWrite<T>) {
    json_write_value(w, v);
  } else if constexpr (json_read::is_std_optional<T>::value) {
    if (v)
      write_value(w, *v);
    else
      w.null();
  } else if constexpr (json_read::is_std_vector<T>::value || json_read::is_std_array<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else if constexpr (json_read::JsonRecord<T>) {
    write_record(w, v);
  } else {
    static_assert(json_read::dependent_false<T>, "no JSON writing rule for this type");
  }
}

template <class T>
std::string to_string(const T& v, JsonStyle style) {
  Writer w(style);
  write_value(w, v);
  return w.take();
}

}  // namespace tl_support::json_write
