// A YAML document as a source of the record layer (support/json_read.hpp): the same field
// tables, and the same rule texts, read a yaml-cpp node tree. JSON reads as YAML flow syntax.
//
// Scalars resolve under the YAML 1.2 core schema (quoted and explicitly tagged scalars are
// always text). Two typings, switched by the record layer around the fields of a tagged kind:
// - document (outside tagged records): text is any scalar as written (a plain 1 is the text
//   "1"); an empty value where a record or a list is expected is a map without keys or an empty
//   list (a written null still fails; so does any null for a fixed-length array); records are
//   maps only ("expected a map");
// - tagged: a plain scalar that resolves to null, a boolean or a number is not text (the kind
//   name of a nested tagged record included); any null fails where a record or a list is
//   expected; records may also be sequences of their fields.
// Keys that are not scalars are skipped. A unit variant may be written as a tag on an empty
// value (!root). Values found are described in the record layer's words, null as "unit value"
// and floats in the debug form of the unbinned messages (1000.0, 1e-5, inf). Errors carry no
// position: they are the cause beneath the document reader's own message.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_read.hpp"

namespace tl_unbinned::yaml {

namespace jr = tl_support::json_read;

class YamlSource {
 public:
  struct Limits {
    // Aliases are shared nodes; walking them repeatedly spends this budget, so an alias bomb
    // fails instead of exhausting memory or time.
    std::size_t node_budget = 1'000'000;
    int max_depth = 128;
  };

  // The one document of `text`: none ("no document") or a second one ("more than one
  // document") fails, and so does a tree beyond the limits, walked as its aliases expand
  // ("alias expansion exceeds the node budget", "recursion limit exceeded"). The text must
  // outlive the source.
  static jr::Result<YamlSource> load(std::string_view text, Limits limits);
  static jr::Result<YamlSource> load(std::string_view text) { return load(text, Limits{}); }

  bool peek(jr::Kind& kind);
  bool take_null(bool& was_null);
  bool begin_object(std::string_view expected = "a map");
  jr::Next next_key(std::string_view& key);
  bool begin_array(std::string_view expected = "a sequence");
  // A fixed-length array: an empty value is not an empty one.
  bool begin_tuple(std::string_view expected);
  jr::Next next_element();

  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_f64(double& out);
  bool read_f64_list(std::vector<double>& out);
  bool read_bool(bool& out);
  bool read_u64(std::uint64_t& out, std::string_view expected = "u64");
  // A name of `names` as text, or as a tag on an empty value.
  bool read_variant(std::span<const std::string_view> names, std::size_t& index);
  // A unit variant of an externally tagged enum: its name as text, or a map of one entry whose
  // key is the name or the variant's index and whose value is null or an empty map.
  bool read_unit_variant(std::span<const std::string_view> names, std::size_t& index);
  bool skip_member();

  bool record_arrays() const { return tagged_; }
  // A short sequence names the position of its first missing required field.
  bool length_names_missing_field() const { return true; }
  bool tagged() const { return tagged_; }
  void set_tagged(bool on) { tagged_ = on; }

  bool fail(std::string message);
  bool fail_invalid_type(std::string_view expected);
  bool fail_duplicate_field(std::string_view key);
  bool fail_missing_field(std::string_view key);
  bool fail_unknown_field(std::string_view key, std::span<const std::string_view> fields);
  bool fail_invalid_length(std::size_t count, std::string_view expected);
  bool fail_unknown_variant(std::string_view name, std::span<const std::string_view> names);
  // The open sequence holds more elements than the n just read: "invalid length M, expected
  // ...", M counting from the first of the n.
  bool fail_extra_elements(std::size_t n, std::string_view expected);
  bool fail_trailing_element() { return fail("trailing characters"); }

  bool ok() const { return !failed_; }
  const jr::Error& error() const { return error_; }
  jr::Error take_error() { return std::move(error_); }

  struct Mark {
    std::size_t depth;
    YAML::Node value;
  };
  Mark mark() const { return {frames_.size(), cur_}; }
  // Returns to a mark and forgets any error made since.
  void rewind(const Mark& m);

 private:
  struct Frame {
    YAML::Node node;
    YAML::const_iterator it, end;
    std::size_t index = 0;
    bool map = false;
    bool empty = false;  // an empty value read as a map or list without entries
  };
  YamlSource(std::string_view text, const YAML::Node& root) : text_(text), root_(root), cur_(root) {}

  bool explicit_null(const YAML::Node& n) const;
  // Text in the current typing.
  bool is_text(const YAML::Node& n) const;
  bool open(bool map, bool empty_reads, std::string_view expected);

  std::string_view text_;
  YAML::Node root_;  // keeps the tree (and the keys handed out) alive
  YAML::Node cur_;   // the next value
  std::vector<Frame> frames_;
  bool tagged_ = false;
  bool failed_ = false;
  jr::Error error_;
};

// Reads the whole document as one value of type T.
template <class T>
jr::Result<T> from_yaml(std::string_view text) {
  auto src = YamlSource::load(text);
  if (!src) return std::unexpected(std::move(src.error()));
  T v{};
  if (!jr::read_value(*src, v)) return std::unexpected(src->take_error());
  return v;
}

}  // namespace tl_unbinned::yaml
