// JSON text into records: a pull parser with positioned errors, and a record mapper driven
// by one field table per record type (the writer in json_write.hpp uses the same table).
//
// Declaring a record, next to the struct (found by argument-dependent lookup):
//
//   struct Channel { std::string name; std::vector<Sample> samples; };
//   constexpr auto json_record(tl_support::json_read::tag<Channel>) {
//     using namespace tl_support::json_read;
//     return record("Channel", field("name", &Channel::name), field("samples", &Channel::samples));
//   }
//
// Rules for every record: keys match exactly; a key given twice fails with
// "duplicate field `k`"; unknown keys are skipped, at any depth and without counting the
// skipped levels towards the limit (`strict_record` refuses them with
// "unknown field `k`, expected one of ..."); once the object closes, the first absent
// required field (declaration order) fails with "missing field `k`". A record may also be
// an array of its field values in declaration order: too few for the required fields
// fails with "invalid length N, expected struct X with K elements" (N the number of elements
// given, or the missing field's position for sources that ask for it), too many with
// "trailing characters". Fields of type std::optional<T>, and fields flagged `optional`,
// may be absent (they keep the value the struct was built with); a std::optional<T> also
// takes null as "absent".
//
// Fields flagged `defaulted` may be absent from both forms but never null. A record declared
// with `whole_arrays(record(...))` takes its array form in full: there optional fields must be
// given (possibly as null) and only defaulted fields may be left off at the end.
//
// Value types: std::string ("a string"), double (any number, "f64"), bool ("a boolean"),
// std::uint64_t ("u64"), std::int64_t ("i64"), std::uint32_t ("u32"), std::int32_t ("i32"),
// U128 (digits only: a sign or more than 128 bits is "number out of range"),
// Usize (a count, "usize"), nlohmann::json (any value; numbers keep
// their kind, -0 is a float, object keys ascend bytewise, a repeated key keeps the later
// value), std::optional<T>, std::vector<T> ("a sequence"), std::array<T, N> ("an array
// of length N"), records, and any type with an ADL overload
// `bool json_read_value(tl_support::json_read::Parser&, T&)`.
//
// Every error ends with " at line L column C" (Error::text()); L counts from 1, C is the
// number of bytes of line L consumed when the fault was detected. Nesting deeper than
// kMaxDepth containers (or the parser's own Limits) fails with "recursion limit exceeded".
//
// Records can also be read from a value tree already parsed (read_from_value): object keys
// are then visited in ascending byte order, and an over-long array form fails with
// "invalid length N, expected fewer elements in array".
//
// Sources. read_value and the record readers take any source with the Parser's reading
// operations (peek, take_null, begin_object, next_key, begin_array, next_element, the scalar
// reads, read_variant, skip_member, mark/rewind and the fail_* operations), so a document in
// another syntax reads through the same tables with the same rule texts (the *_text functions
// below). A source may also provide:
//   bool record_arrays() const  -- false: records take their object form only ("a map");
//   bool tagged() const, void set_tagged(bool)  -- told when the fields of a tagged kind are read;
//   bool fail_extra_elements(std::size_t n, std::string_view expected)  -- an array form with
//       more elements than its n fields or elements (without it: fail_trailing_element());
//   bool begin_tuple(std::string_view expected)  -- opens a fixed-length array (std::array,
//       std::pair) where it differs from a list (without it: begin_array);
//   bool length_names_missing_field() const  -- true: a short array form's "invalid length N"
//       gives the position of the missing required field instead of the elements given.
// Custom rules for a source: an ADL overload `bool json_read_value(Source&, T&)`.
//
// More value types: std::pair<A, B> (read as an array of length 2) and std::filesystem::path
// (a string; "path string" in messages).
//
// Internally tagged enums (`json_tagged(tag<T>)`, see `tagged` below): the kind's name under a
// tag key, anywhere among the keys of the object form, or first in the array form; then the
// fields of that kind by its own field table (`variant_record`, "struct variant T::Kind").
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tl_support::pool {
class Helpers;
}

namespace tl_support::json_read {

inline constexpr int kMaxDepth = 128;

// A count read from a non-negative JSON integer; "usize" in messages.
struct Usize {
  std::uint64_t value = 0;
  bool operator==(const Usize&) const = default;
};

// An unsigned 128-bit integer read from the digits of a JSON integer (a time stamp in
// milliseconds, say), beyond what a double or a u64 holds exactly.
struct U128 {
  unsigned __int128 value = 0;
  bool operator==(const U128&) const = default;
};

struct Error {
  std::string message;
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;
  // The message followed by " at line L column C" when the error has a position.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };

struct Number {
  enum class Type : unsigned char { U64, I64, F64 };
  Type type = Type::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

enum class Next : unsigned char { Item, End, Fail };

// The text of one value read before (a container), with the places and forms of its numbers:
// a later value with the same text but for the digits of those numbers is read by the same
// rules with the same outcome, and Parser::skip_like steps over it without reading it again.
struct SeenValue {
  struct Number {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    // 'U' digits, 'N' a minus sign and digits, 'F' digits with a fraction, 'X' any other (taken
    // only as the same bytes).
    char form = 'X';
  };
  std::string text;
  std::vector<Number> numbers;
  // The depth and limits it was read at; empty text: nothing remembered.
  int depth = 0;
  int max_depth = 0;
  bool unbounded_skip = true;
};

// Pull parser over one text. Operations return false (or Next::Fail) on failure and keep
// the first error; after a failure the parser must be rewound or abandoned.
class Parser {
 public:
  struct Limits {
    int max_depth = kMaxDepth;  // at most kMaxDepth
    // Values of unknown record members are skipped without counting their levels towards
    // the depth limit; false counts them. Either way the skip does not recurse.
    bool unbounded_skip = true;
  };
  explicit Parser(std::string_view text);
  Parser(std::string_view text, Limits limits);

  // Skips whitespace and reports the kind of the next value without consuming it.
  bool peek(Kind& kind);
  // True when the next value is null, which is then consumed.
  bool take_null(bool& was_null);

  // Containers. begin_* fails with an invalid-type error naming `expected` when the next
  // value is not of that kind. next_* returns Item before each element (for objects
  // with the key read and the colon consumed), End after the closing bracket.
  bool begin_object(std::string_view expected = "a map");
  Next next_key(std::string_view& key);
  // next_key where the key `likely` is expected: a key of exactly its bytes is taken without
  // scanning it for escapes. `likely` must hold no quotation mark, reverse solidus, control
  // character or byte from 0x80 (see plain_key); empty: no guess.
  Next next_key(std::string_view& key, std::string_view likely);
  bool begin_array(std::string_view expected = "a sequence");
  Next next_element();

  // Scalars; each fails with "invalid type: <found>, expected <expected>" on another kind.
  bool read_string(std::string& out, std::string_view expected = "a string");
  // The view stays valid until the next string is read.
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  bool read_f64(double& out);
  // A list of numbers (the common case of float lists, read in one tight loop).
  bool read_f64_list(std::vector<double>& out);
  bool read_bool(bool& out);
  bool read_u64(std::uint64_t& out, std::string_view expected = "u64");
  bool read_i64(std::int64_t& out, std::string_view expected = "i64");
  bool read_u32(std::uint32_t& out);
  bool read_i32(std::int32_t& out);
  // Digits of a non-negative integer: a minus sign or a value of 2^128 or more fails with
  // "number out of range", a leading zero before further digits with "invalid number".
  bool read_u128(unsigned __int128& out);
  bool read_number(Number& out);
  bool read_generic(nlohmann::json& out);
  // Skips any value without recursion; its levels count towards the depth limit.
  bool skip_value();
  // Skips any value without recursion and with no depth limit.
  bool skip_value_unbounded();
  // The skip used for a record member that names no field (see Limits).
  bool skip_member() { return limits_.unbounded_skip ? skip_value_unbounded() : skip_value(); }
  void set_unbounded_skip(bool on) { limits_.unbounded_skip = on; }
  bool unbounded_skip() const { return limits_.unbounded_skip; }
  // How a short array form's length message counts (see the header); default: elements given.
  void set_length_names_missing_field(bool on) { length_names_missing_field_ = on; }
  bool length_names_missing_field() const { return length_names_missing_field_; }
  // While on, read_f64 and read_f64_list validate their numbers as always (the same texts
  // taken, the same errors) but may leave the value unconverted (0.0): for values that are
  // read only to be dropped.
  void set_discard_numbers(bool on) { discard_numbers_ = on; }
  bool discard_numbers() const { return discard_numbers_; }
  // Reads a string naming one of `names`; else "unknown variant `x`, expected ...".
  bool read_variant(std::span<const std::string_view> names, std::size_t& index);
  // Only whitespace may follow the value ("trailing characters").
  bool finish();

  // Error construction. fail_* always return false.
  bool fail(std::string message);  // at the current position
  bool fail_at_offset(std::size_t consumed, std::string message);
  bool fail_invalid_type(std::string_view expected);  // describes (and consumes) the next value
  bool fail_duplicate_field(std::string_view key);    // at the end of the last key
  bool fail_missing_field(std::string_view key);      // at the current position
  bool fail_unknown_field(std::string_view key, std::span<const std::string_view> fields);
  bool fail_invalid_length(std::size_t count, std::string_view expected);
  bool fail_unknown_variant(std::string_view name, std::span<const std::string_view> names);
  bool fail_trailing_element();  // at the start of the next element

  bool ok() const { return !failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

  struct Mark {
    std::size_t offset;
    int depth;
  };
  Mark mark() const { return {static_cast<std::size_t>(p_ - begin_), depth_}; }
  // Returns to a mark and forgets any error made since.
  void rewind(Mark m);

  // Values read before. skip_like steps over the next value when its text is that of `seen`
  // but for numbers of the same forms (an integer of at most nine digits, and of the same sign,
  // for an integer; a number with a fraction and no exponent for such a number) at the same
  // depth and limits; the parser is then after the value. Otherwise it is unchanged: false.
  bool skip_like(const SeenValue& seen);
  // Makes `seen` the value read from `start` to the current position, when it is a container
  // in at most 64 KB of text; else leaves it unchanged. False when it was not remembered.
  bool remember(SeenValue& seen, Mark start) const;

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  int depth() const { return depth_; }

  // Chunked lists (read_list_chunked). Called after begin_array: the offsets of the separating
  // commas at which further chunks of about `chunk_bytes` may start, in increasing order. In a
  // list laid out on lines a cut is a comma, a newline and exactly the indentation of the first
  // element before a byte like its first. In a list on one line whose first element is an
  // object, a cut is a comma and spaces before that object's opening bytes up to the end of its
  // first key. Any cut may still be wrong (inside a deeper list or a string, after the list's
  // end), which reading the chunks finds out. None when the list has neither layout, or when
  // the rest of the text is under `min_bytes` (read in one pass, that takes less than a
  // hand-off; by default 128 KB).
  std::vector<std::size_t> list_cuts(std::size_t chunk_bytes, std::size_t max_cuts, std::size_t min_bytes) const;
  std::vector<std::size_t> list_cuts(std::size_t chunk_bytes, std::size_t max_cuts) const;
  // Threads of a fork to read the chunks with, in place of a loop on the pool (also where the
  // parser runs inside a pool task); not taken over by fork().
  void set_helpers(pool::Helpers* helpers) { helpers_ = helpers; }
  pool::Helpers* helpers() const { return helpers_; }
  // A parser of the same text at `offset` inside the innermost open container, before its
  // first member when `first`, else at a separating comma; without an error.
  Parser fork(std::size_t offset, bool first) const;
  // Takes over the position and depth of a fork that read on from this parser's position.
  void adopt(const Parser& fork);

 private:
  [[gnu::always_inline]] void skip_ws() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    // The one space after a colon of indented text.
    if (end_ - p_ >= 2 && *p_ == ' ' && static_cast<unsigned char>(p_[1]) > ' ') {
      ++p_;
      return;
    }
#if defined(__SSE2__)
    // A line break and the indentation of the next line, up to fifteen spaces at once.
    if (end_ - p_ >= 17 && *p_ == '\n') {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + 1));
      const auto other = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))) ^ 0xFFFFu;
      if (other != 0) {
        const char* s = p_ + 1 + std::countr_zero(other);
        if (static_cast<unsigned char>(*s) > ' ') {
          p_ = s;
          return;
        }
      }
    }
#endif
    // A line break and the indentation of the next line, eight bytes at a time.
    if (end_ - p_ >= 9 && *p_ == '\n') {
      std::uint64_t w;
      std::memcpy(&w, p_ + 1, 8);
      const std::uint64_t other = w ^ 0x2020202020202020ULL;
      if (other != 0) {
        const char* s = p_ + 1 + std::countr_zero(other) / 8;
        if (static_cast<unsigned char>(*s) > ' ') {
          p_ = s;
          return;
        }
      }
    }
    skip_ws_run();
  }
  void skip_ws_run();
  bool parse_literal(const char* word, std::size_t len);
  bool skip_scalar(Kind k);
  bool skip_nested(bool counted);
  bool parse_string(std::string_view& out);
  // A number token needs a digit at s: "EOF while parsing a value" at the end of the text,
  // else "invalid number" unless s holds a digit.
  bool need_digit(const char* s) { return (s < end_ && static_cast<unsigned char>(*s - '0') <= 9) || no_digit(s); }
  bool no_digit(const char* s);
  // Validates a number token starting at p_; sets is_float when it has a fraction or an
  // exponent.
  bool scan_number(const char*& end, bool& is_float);
  bool parse_number(Number& out);
  bool parse_f64(double& out);
  bool parse_f64_value(double& out);
  // parse_f64 while numbers are discarded: steps over a token without exponent that no
  // conversion could reject; any other goes through parse_f64_value.
  bool skip_f64(double& out);
  bool to_double(const char* b, const char* e, double& out);
  // std::from_chars over the number token [b, e): a value too small for a double becomes a
  // signed zero; "number out of range" or "invalid number" (at e) otherwise.
  bool from_chars_double(const char* b, const char* e, double& out);
  bool open(char bracket);
  Next next_member(char close, const char* eof_message, const char* separator_message);
  std::string describe_next(std::size_t& consumed);

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* key_end_;
  Limits limits_;
  bool length_names_missing_field_ = false;
  int depth_ = 0;
  bool failed_ = false;
  bool discard_numbers_ = false;
  pool::Helpers* helpers_ = nullptr;
  Error error_;
  std::string scratch_;
  // read_f64_list's items before the list's length is known; kept for the parse only.
  std::vector<double> f64_scratch_;
  std::array<bool, kMaxDepth + 1> first_{};
};

// Parses one whole text as a generic value.
Result<nlohmann::json> parse_generic(std::string_view text);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" as used after "expected ".
std::string one_of(std::span<const std::string_view> names);

// ---- rule texts -------------------------------------------------------------------------
//
// The messages of the record rules, for every source. Document text quoted in them (keys,
// names, strings found) is cut after 100 bytes and marked with its full length.

std::string missing_field_text(std::string_view key);    // missing field `k`
std::string duplicate_field_text(std::string_view key);  // duplicate field `k`
// unknown field `k`, expected one of ... (or "there are no fields")
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> fields);
// unknown variant `x`, expected ... (or "there are no variants")
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(std::size_t count, std::string_view expected);
// "N elements in sequence" ("1 element in sequence"): the expectation of an over-long array
// form of a record with N fields, for sources that count the elements.
std::string elements_in_sequence_text(std::size_t n);

// A value found, as the texts above name it.
std::string found_bool(bool b);                                     // boolean `true`
std::string found_integer(bool negative, std::uint64_t magnitude);  // integer `-5` (never -0)
std::string found_float(std::string_view digits);                   // floating point `2.5`
std::string found_string(std::string_view s);                       // string "s", debug-quoted
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundUnit = "unit value";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

// ---- field tables ---------------------------------------------------------------------

template <class T>
struct tag {};

enum FieldFlags : unsigned {
  required = 0,
  optional = 1,              // may be absent when reading; keeps the struct's default
  omit_empty = 2,            // left out by the writer when empty (list, string) or absent (optional)
  defaulted = 4 | optional,  // may be absent (also at the end of the array form), never null
  // A long list of records read by the Parser in chunks on the pool where the text is indented
  // (see read_list_chunked); the same records and errors as reading it in one pass.
  chunked = 8,
  // As chunked, from 1 MB of text on: for records whose members are mostly stepped over as values
  // seen before (Parser::skip_like), which read in about a quarter of the time.
  chunked_seen = 16 | chunked,
  // As chunked, but only by the parser's helpers (Parser::set_helpers), threads of a fork that
  // are awake anyway; without helpers in one pass. For lists long enough to share among threads
  // already there, but not to wake the pool for.
  chunked_by_helpers = 32,
};

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

// A key that reads and writes as its bytes between quotation marks: printable ASCII without a
// quotation mark or reverse solidus.
constexpr bool plain_key(std::string_view key) {
  for (const char c : key)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  return true;
}

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::* member;
  unsigned flags;
  bool plain = false;  // plain_key(key)
  constexpr bool is_required() const { return (flags & optional) == 0; }
  constexpr bool is_defaulted() const { return (flags & defaulted) == defaulted; }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::* member, unsigned flags = required) {
  if constexpr (is_std_optional<M>::value) flags |= optional;
  return {key, member, flags, plain_key(key)};
}

template <class C, class... F>
struct RecordDef {
  std::string_view name;  // "Workspace": "struct Workspace", "struct Workspace with 4 elements"
  bool deny_unknown;
  std::tuple<F...> fields;
  // The array form gives every field but the defaulted ones (optional fields as null).
  bool whole_arrays = false;
  // A kind of a tagged enum: "struct variant Enum::Kind ...".
  bool variant = false;
  static constexpr std::size_t size = sizeof...(F);

  // May the array form end before field i?
  template <std::size_t I>
  constexpr bool may_end_before() const {
    const auto& f = std::get<I>(fields);
    return whole_arrays ? f.is_defaulted() : !f.is_required();
  }
};

template <class F0, class... F>
constexpr auto record(std::string_view name, F0 f0, F... f) {
  return RecordDef<typename F0::Class, F0, F...>{name, false, {f0, f...}, false};
}
template <class F0, class... F>
constexpr auto strict_record(std::string_view name, F0 f0, F... f) {
  return RecordDef<typename F0::Class, F0, F...>{name, true, {f0, f...}, false};
}

template <class C, class... F>
constexpr RecordDef<C, F...> whole_arrays(RecordDef<C, F...> def) {
  def.whole_arrays = true;
  return def;
}

// The field table of one kind of a tagged enum, named "Enum::Kind".
template <class F0, class... F>
constexpr auto variant_record(std::string_view name, F0 f0, F... f) {
  auto def = record(name, f0, f...);
  def.variant = true;
  return def;
}

// An internally tagged enum: the kind names (in the order of the unknown-kind message), the
// kind each name selects (several names may select one kind), a setter of the chosen kind and
// the kinds' field tables.
template <class T, std::size_t N, class... Def>
struct TaggedDef {
  std::string_view name;     // "PdfSpec": "internally tagged enum PdfSpec"
  std::string_view tag_key;  // "type"
  std::array<std::string_view, N> names;
  std::array<unsigned char, N> kind_of;
  void (*set_kind)(T&, std::size_t kind);
  std::tuple<Def...> kinds;
};

template <class T, std::size_t N, class... Def>
constexpr auto tagged(std::string_view name, std::string_view tag_key, std::array<std::string_view, N> names,
                      std::array<unsigned char, N> kind_of, void (*set_kind)(T&, std::size_t), Def... kinds) {
  return TaggedDef<T, N, Def...>{name, tag_key, names, kind_of, set_kind, {kinds...}};
}
// One name per kind, in kind order.
template <class T, std::size_t N, class... Def>
  requires(N == sizeof...(Def))
constexpr auto tagged(std::string_view name, std::string_view tag_key, std::array<std::string_view, N> names,
                      void (*set_kind)(T&, std::size_t), Def... kinds) {
  std::array<unsigned char, N> identity{};
  for (std::size_t i = 0; i < N; ++i) identity[i] = static_cast<unsigned char>(i);
  return TaggedDef<T, N, Def...>{name, tag_key, names, identity, set_kind, {kinds...}};
}

template <class T>
concept JsonRecord = requires { json_record(tag<T>{}); };
template <class T>
concept JsonTagged = requires { json_tagged(tag<T>{}); };
template <class S, class T>
concept CustomRead = requires(S& p, T& v) {
  { json_read_value(p, v) } -> std::same_as<bool>;
};
template <class T>
struct is_std_pair : std::false_type {};
template <class A, class B>
struct is_std_pair<std::pair<A, B>> : std::true_type {};

template <class T>
inline constexpr bool dependent_false = false;

namespace detail {
std::string struct_text(std::string_view name, bool variant = false);
std::string struct_len_text(std::string_view name, std::size_t n, bool variant = false);
std::string tagged_text(std::string_view name);  // internally tagged enum X
template <class Def>
std::array<std::string_view, Def::size> field_keys(const Def& def) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, Def::size>{f.key...}; }, def.fields);
}
// The keys as guesses for Parser::next_key: empty where a key is not plain.
template <class Def>
std::array<std::string_view, Def::size> likely_keys(const Def& def) {
  return std::apply(
      [](const auto&... f) {
        return std::array<std::string_view, Def::size>{(f.plain ? f.key : std::string_view())...};
      },
      def.fields);
}

// Key equality without a library call: keys are short, and most comparisons are with the key
// expected next, which matches.
inline bool same_key(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (std::memcmp(x + i, y + i, 8) != 0) return false;
    return std::memcmp(x + n - 8, y + n - 8, 8) == 0;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The optional source operations (see the header).
template <class S>
bool record_arrays(const S& p) {
  if constexpr (requires { p.record_arrays(); }) {
    return p.record_arrays();
  } else {
    return true;
  }
}
template <class S>
bool length_names_missing_field(const S& p) {
  if constexpr (requires { p.length_names_missing_field(); }) {
    return p.length_names_missing_field();
  } else {
    return false;
  }
}
template <class S>
bool begin_tuple(S& p, std::string_view expected) {
  if constexpr (requires { p.begin_tuple(expected); }) {
    return p.begin_tuple(expected);
  } else {
    return p.begin_array(expected);
  }
}
template <class S>
bool fail_extra_elements(S& p, std::size_t n, std::string_view expected) {
  if constexpr (requires { p.fail_extra_elements(n, expected); }) {
    return p.fail_extra_elements(n, expected);
  } else {
    return p.fail_trailing_element();
  }
}
// Marks the source as reading the fields of a tagged kind for its lifetime.
template <class S>
class TaggedScope {
 public:
  explicit TaggedScope(S& p) : p_(p) {
    if constexpr (requires { p.set_tagged(true); }) {
      was_ = p.tagged();
      p.set_tagged(true);
    }
  }
  ~TaggedScope() {
    if constexpr (requires { p_.set_tagged(true); }) p_.set_tagged(was_);
  }
  TaggedScope(const TaggedScope&) = delete;
  TaggedScope& operator=(const TaggedScope&) = delete;

 private:
  S& p_;
  bool was_ = false;
};
}  // namespace detail

template <class S, class T>
bool read_value(S& p, T& v);

namespace detail {
// Reads the elements of chunk `chunk` (see read_chunks) from q into the caller's storage.
using ReadElement = bool (*)(void* context, Parser& q, std::size_t chunk);
// The chunks of a list whose opening bracket p has consumed, read on the pool or by p's
// helpers: the number of chunks that hold the list, with p after its closing bracket; 0 when
// the text cannot be cut or a chunk failed or did not end where the next begins (p is then
// unchanged).
std::size_t read_chunks(Parser& p, std::size_t n_parts, ReadElement read, void* context,
                        const std::vector<std::size_t>& cuts);
// Where the chunks of the list p has just opened may start (read_list_chunked; `seen`: its
// elements are mostly stepped over as values seen before).
std::vector<std::size_t> chunk_cuts(const Parser& p, bool seen);
}  // namespace detail

// A list of records as read_value reads it, in chunks on the pool (or by the parser's helpers)
// when the text is long and laid out for cutting: each chunk from a cut found by
// Parser::list_cuts, and the chunks are kept only when each ends exactly at the next cut (or at
// the list's end). Otherwise, and on any error, the list is read again in one pass, which gives
// the error reading it in one pass gives.
template <class T>
bool read_list_chunked(Parser& p, std::vector<T>& v, bool seen = false) {
  const Parser::Mark start = p.mark();
  if (!p.begin_array()) return false;
  const std::vector<std::size_t> cuts = detail::chunk_cuts(p, seen);
  if (!cuts.empty()) {
    std::vector<std::vector<T>> parts(cuts.size() + 1);
    const detail::ReadElement read = [](void* context, Parser& q, std::size_t chunk) {
      auto& part = (*static_cast<std::vector<std::vector<T>>*>(context))[chunk];
      part.emplace_back();
      return read_value(q, part.back());
    };
    const std::size_t used = detail::read_chunks(p, cuts.size() + 1, read, &parts, cuts);
    if (used > 0) {
      std::size_t total = 0;
      for (std::size_t i = 0; i < used; ++i) total += parts[i].size();
      v.clear();
      v.reserve(total);
      for (std::size_t i = 0; i < used; ++i)
        for (auto& e : parts[i]) v.push_back(std::move(e));
      return true;
    }
  }
  p.rewind(start);
  return read_value(p, v);
}

namespace detail {
template <class S, class F, class M>
bool read_field(S& p, const F& f, M& m) {
  if constexpr (std::is_same_v<S, Parser> && is_std_vector<M>::value) {
    using E = typename M::value_type;
    if constexpr (JsonRecord<E> || JsonTagged<E> || CustomRead<Parser, E>) {
      if (f.flags & chunked) return read_list_chunked(p, m, (f.flags & chunked_seen) == chunked_seen);
      if ((f.flags & chunked_by_helpers) && p.helpers() != nullptr) return read_list_chunked(p, m);
    }
  }
  return read_value(p, m);
}
}  // namespace detail

// Object form of a record (the parser is at the value).
template <class S, class T, class Def>
bool read_record_object(S& p, T& out, const Def& def) {
  constexpr std::size_t n = Def::size;
  if (!p.begin_object()) return false;
  std::array<bool, n> seen{};
  const auto keys = detail::field_keys(def);
  // Documents mostly list their fields in declaration order: try the one after the last match
  // first, then search.
  std::size_t next = 0;
  std::string_view key;
  [[maybe_unused]] const auto likely = [&] {
    if constexpr (std::is_same_v<S, Parser>)
      return detail::likely_keys(def);
    else
      return 0;
  }();
  for (;;) {
    Next nx;
    if constexpr (std::is_same_v<S, Parser>) {
      nx = p.next_key(key, next < n ? likely[next] : std::string_view());
    } else {
      nx = p.next_key(key);
    }
    if (nx == Next::Fail) return false;
    if (nx == Next::End) break;
    std::size_t i = n;
    if (next < n && detail::same_key(keys[next], key)) {
      i = next;
    } else {
      for (std::size_t k = 0; k < n; ++k) {
        if (detail::same_key(keys[k], key)) {
          i = k;
          break;
        }
      }
    }
    if (i == n) {
      if (def.deny_unknown) return p.fail_unknown_field(key, keys);
      if (!p.skip_member()) return false;
      continue;
    }
    if (seen[i]) return p.fail_duplicate_field(keys[i]);
    seen[i] = true;
    bool read = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(((I == i)
                  ? (read = detail::read_field(p, std::get<I>(def.fields), out.*(std::get<I>(def.fields).member)), true)
                  : false) ||
             ...);
    }(std::make_index_sequence<n>{});
    if (!read) return false;
    next = i + 1;
  }
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((!seen[I] && std::get<I>(def.fields).is_required()
                ? (p.fail_missing_field(std::get<I>(def.fields).key), ok = false, true)
                : false) ||
           ...);
  }(std::make_index_sequence<n>{});
  return ok;
}

// Array form after the opening bracket and `already` elements consumed by the caller.
template <class S, class T, class Def>
bool read_record_elements(S& p, T& out, const Def& def, std::size_t already = 0) {
  constexpr std::size_t n = Def::size;
  bool ended = false;
  std::size_t given = 0;  // elements in the array, once it has ended
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((([&] {
              const auto& f = std::get<I>(def.fields);
              if (!ended) {
                const Next nx = p.next_element();
                if (nx == Next::Fail) return ok = false;
                if (nx == Next::End) {
                  ended = true;
                  given = I + already;
                } else {
                  if (!read_value(p, out.*(f.member))) return ok = false;
                  return true;
                }
              }
              if (!def.template may_end_before<I>()) {
                // The placeholder is the number of elements given, also when optional fields
                // lie between the end of the array and the missing one (or, for a source that
                // asks for it, that field's position).
                const std::size_t shown = detail::length_names_missing_field(p) ? I + already : given;
                p.fail_invalid_length(shown, detail::struct_len_text(def.name, n + already, def.variant));
                return ok = false;
              }
              return true;
            }()) &&
            ...));
  }(std::make_index_sequence<n>{});
  if (!ok) return false;
  if (!ended) {
    const Next nx = p.next_element();
    if (nx == Next::Fail) return false;
    if (nx == Next::Item) return detail::fail_extra_elements(p, n, elements_in_sequence_text(n));
  }
  return true;
}

template <class S, class T, class Def>
bool read_record_with(S& p, T& out, const Def& def) {
  if (!detail::record_arrays(p)) return read_record_object(p, out, def);
  Kind k;
  if (!p.peek(k)) return false;
  if (k == Kind::Object) return read_record_object(p, out, def);
  if (k == Kind::Array) {
    if (!p.begin_array()) return false;
    return read_record_elements(p, out, def);
  }
  return p.fail_invalid_type(detail::struct_text(def.name, def.variant));
}

template <class S, JsonRecord T>
bool read_record(S& p, T& out) {
  static constexpr auto def = json_record(tag<T>{});
  return read_record_with(p, out, def);
}

// The kind of an internally tagged enum: its name's index in def.names. The object form is
// scanned for the tag key first (other values skipped) and left unread for the kind's table;
// in the array form the name is the first element and the fields follow. Failures, in order:
// a second tag key, no tag key (or an empty array), an unknown name.
template <class S, class Def>
bool read_tag(S& p, const Def& def, std::size_t& index, bool& array_form) {
  Kind k;
  if (!p.peek(k)) return false;
  std::string name;
  if (k == Kind::Array) {
    if (!p.begin_array()) return false;
    const Next nx = p.next_element();
    if (nx == Next::Fail) return false;
    if (nx == Next::End) return p.fail_missing_field(def.tag_key);
    array_form = true;
    if (!p.read_string(name)) return false;
  } else if (k == Kind::Object) {
    const auto start = p.mark();
    if (!p.begin_object()) return false;
    bool seen = false;
    std::string_view key;
    for (;;) {
      const Next nx = p.next_key(key);
      if (nx == Next::Fail) return false;
      if (nx == Next::End) break;
      if (key == def.tag_key) {
        if (seen) return p.fail_duplicate_field(def.tag_key);
        seen = true;
        if (!p.read_string(name)) return false;
      } else if (!p.skip_member()) {
        return false;
      }
    }
    if (!seen) return p.fail_missing_field(def.tag_key);
    p.rewind(start);
    array_form = false;
  } else {
    return p.fail_invalid_type(detail::tagged_text(def.name));
  }
  for (std::size_t i = 0; i < def.names.size(); ++i) {
    if (def.names[i] == name) {
      index = i;
      return true;
    }
  }
  return p.fail_unknown_variant(name, def.names);
}

template <class S, class T, class Def>
bool read_tagged_with(S& p, T& out, const Def& def) {
  std::size_t name_index = 0;
  bool array_form = false;
  if (!read_tag(p, def, name_index, array_form)) return false;
  const std::size_t kind = def.kind_of[name_index];
  def.set_kind(out, kind);
  detail::TaggedScope<S> scope(p);
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I == kind ? (ok = array_form ? read_record_elements(p, out, std::get<I>(def.kinds))
                                         : read_record_object(p, out, std::get<I>(def.kinds)),
                         true)
                      : false) ||
           ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(def.kinds)>>{});
  return ok;
}

template <class S, class T>
bool read_value(S& p, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return p.read_string(v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    std::string s;
    if (!p.read_string(s, "path string")) return false;
    v = std::move(s);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return p.read_f64(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return p.read_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return p.read_u64(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return p.read_i64(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return p.read_u32(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return p.read_i32(v);
  } else if constexpr (std::is_same_v<T, Usize>) {
    return p.read_u64(v.value, "usize");
  } else if constexpr (std::is_same_v<T, U128>) {
    return p.read_u128(v.value);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return p.read_generic(v);
  } else if constexpr (CustomRead<S, T>) {
    return json_read_value(p, v);
  } else if constexpr (is_std_optional<T>::value) {
    bool was_null = false;
    if (!p.take_null(was_null)) return false;
    if (was_null) {
      v.reset();
      return true;
    }
    v.emplace();
    return read_value(p, *v);
  } else if constexpr (std::is_same_v<T, std::vector<double>>) {
    return p.read_f64_list(v);
  } else if constexpr (is_std_vector<T>::value) {
    if (!p.begin_array()) return false;
    v.clear();
    for (;;) {
      const Next nx = p.next_element();
      if (nx == Next::Fail) return false;
      if (nx == Next::End) return true;
      v.emplace_back();
      if (!read_value(p, v.back())) return false;
    }
  } else if constexpr (is_std_array<T>::value || is_std_pair<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    const std::string expected = "an array of length " + std::to_string(n);
    if (!detail::begin_tuple(p, expected)) return false;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((([&] {
                const Next nx = p.next_element();
                if (nx == Next::Fail) return ok = false;
                if (nx == Next::End) return ok = p.fail_invalid_length(I, expected);
                return ok = read_value(p, std::get<I>(v));
              }()) &&
              ...));
    }(std::make_index_sequence<n>{});
    if (!ok) return false;
    const Next nx = p.next_element();
    if (nx == Next::Fail) return false;
    if (nx == Next::Item) return detail::fail_extra_elements(p, n, expected);
    return true;
  } else if constexpr (JsonRecord<T>) {
    return read_record(p, v);
  } else if constexpr (JsonTagged<T>) {
    static constexpr auto def = json_tagged(tag<T>{});
    return read_tagged_with(p, v, def);
  } else {
    static_assert(dependent_false<T>, "no JSON reading rule for this type");
  }
}

// Reads exactly one value of type T from the whole text; lists of fields flagged
// chunked_by_helpers are read in chunks by `helpers` when given.
template <class T>
Result<T> from_str(std::string_view text, pool::Helpers* helpers = nullptr) {
  Parser p(text);
  p.set_helpers(helpers);
  T v{};
  if (!read_value(p, v) || !p.finish()) return std::unexpected(p.take_error());
  return v;
}

// ---- records from a value tree ------------------------------------------------------------
//
// The same field tables read from an nlohmann::json tree. Failures leave their message (no
// position) in `err`; the caller places it. Rules: object keys in ascending byte order (the
// tree's own order), a wrong kind fails at once, then the first absent required field in
// declaration order; a nested record may be an array of its field values, which fails with
// "invalid length N, expected struct X with K elements" when short and "invalid length N,
// expected fewer elements in array" when long (N the number of elements given).

// "null", "boolean `true`", "integer `5`", "floating point `2.5`", "string \"s\"", "sequence",
// "map".
std::string describe_value(const nlohmann::json& v);
// Sets err to "invalid type: <v>, expected <expected>"; returns false.
bool value_type_error(const nlohmann::json& v, std::string_view expected, std::string& err);

template <class T>
concept CustomValueRead = requires(const nlohmann::json& v, T& out, std::string& err) {
  { json_value_read(v, out, err) } -> std::same_as<bool>;
};

template <class T>
bool read_from_value(const nlohmann::json& v, T& out, std::string& err);

template <class T, class Def>
bool read_value_record_object(const nlohmann::json& v, T& out, const Def& def, std::string& err) {
  constexpr std::size_t n = Def::size;
  if (!v.is_object()) return value_type_error(v, detail::struct_text(def.name, def.variant), err);
  std::array<bool, n> seen{};
  for (const auto& [key, value] : v.template get_ref<const nlohmann::json::object_t&>()) {
    int status = 0;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(def.fields).key == key
                  ? (seen[I] = true,
                     status = read_from_value(value, out.*(std::get<I>(def.fields).member), err) ? 1 : -1, true)
                  : false) ||
             ...);
    }(std::make_index_sequence<n>{});
    if (status < 0) return false;
  }
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((!seen[I] && std::get<I>(def.fields).is_required()
                ? (err = missing_field_text(std::get<I>(def.fields).key), ok = false, true)
                : false) ||
           ...);
  }(std::make_index_sequence<n>{});
  return ok;
}

template <class T, class Def>
bool read_value_record(const nlohmann::json& v, T& out, const Def& def, std::string& err) {
  constexpr std::size_t n = Def::size;
  if (v.is_object()) return read_value_record_object(v, out, def, err);
  if (!v.is_array()) return value_type_error(v, detail::struct_text(def.name, def.variant), err);
  const std::size_t len = v.size();
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((([&] {
              const auto& f = std::get<I>(def.fields);
              if (I < len) return ok = read_from_value(v[I], out.*(f.member), err);
              if (!def.template may_end_before<I>()) {
                err = invalid_length_text(len, detail::struct_len_text(def.name, n, def.variant));
                return ok = false;
              }
              return true;
            }()) &&
            ...));
  }(std::make_index_sequence<n>{});
  if (!ok) return false;
  if (len > n) {
    err = invalid_length_text(len, "fewer elements in array");
    return false;
  }
  return true;
}

template <class T>
bool read_from_value(const nlohmann::json& v, T& out, std::string& err) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return value_type_error(v, "a string", err);
    out = v.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return value_type_error(v, "f64", err);
    out = v.get<double>();
    return true;
  } else if constexpr (std::is_same_v<T, Usize>) {
    if (v.is_number_unsigned()) {
      out.value = v.get<std::uint64_t>();
      return true;
    }
    if (v.is_number_integer()) {
      err = invalid_value_text(describe_value(v), "usize");
      return false;
    }
    return value_type_error(v, "usize", err);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
    return true;
  } else if constexpr (CustomValueRead<T>) {
    return json_value_read(v, out, err);
  } else if constexpr (is_std_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_from_value(v, *out, err);
  } else if constexpr (is_std_vector<T>::value) {
    if (!v.is_array()) return value_type_error(v, "a sequence", err);
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      out.emplace_back();
      if (!read_from_value(e, out.back(), err)) return false;
    }
    return true;
  } else if constexpr (JsonRecord<T>) {
    static constexpr auto def = json_record(tag<T>{});
    return read_value_record(v, out, def, err);
  } else {
    static_assert(dependent_false<T>, "no value-tree reading rule for this type");
  }
}

}  // namespace tl_support::json_read
