// Patch sets: named lists of JSON Patch (RFC 6902) operations applied to a workspace held
// as a generic JSON value, and the applier itself.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/json_read.hpp"

namespace tl_translate::pyhf::patchset {

namespace jr = tl_support::json_read;

enum class OpKind : unsigned char { Add, Remove, Replace, Move, Copy, Test };

// One operation; `from` is used by move and copy, `value` by add, replace and test.
struct PatchOperation {
  OpKind op = OpKind::Add;
  std::string path;
  std::string from;
  nlohmann::json value;
};

struct PatchMetadata {
  std::string name;
  std::vector<nlohmann::json> values;
};

struct PatchEntry {
  PatchMetadata metadata;
  std::vector<PatchOperation> patch;
};

struct PatchSet {
  nlohmann::json metadata;  // null when absent; not interpreted
  std::vector<PatchEntry> patches;
  std::optional<std::string> version;

  // Reads one patch set; the error (kind Json) carries the reader's positioned message.
  static tl_core::Result<PatchSet> from_json_str(std::string_view text);

  // Applies the entry named `name` (the first one when no name is given) to a copy of
  // `workspace`. The workspace is plain JSON: it is not checked against the workspace
  // records, so any document may come out.
  tl_core::Result<nlohmann::json> apply_to_value(const nlohmann::json& workspace,
                                                 std::optional<std::string_view> name = std::nullopt) const;
};

// A failed operation: "operation '/{index}' failed at path '{path}': {reason}".
struct PatchError {
  std::size_t index = 0;
  std::string path;
  std::string reason;
  std::string text() const;
};

// Nesting limit of a patched document, the same as the reader's, so that every result can
// be read again.
inline constexpr std::size_t kMaxPatchDepth = jr::kMaxDepth;

// Applies the operations in order with RFC 6902 semantics and returns the patched
// document. Reasons: "value did not match", "\"from\" path is invalid", "path is invalid",
// "cannot move the value inside itself"; and two guards against runaway documents: a
// result nested deeper than kMaxPatchDepth, and copies that together add more values than
// four times the document held at the start (at least 2^20).
std::expected<nlohmann::json, PatchError> apply_patch(nlohmann::json doc, std::span<const PatchOperation> ops);

// Equality of RFC 6902 "test": numbers compare by value (1 equals 1.0), every other kind
// only with its own kind; object member order does not matter.
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

// An operation is an object tagged by "op"; "path" is required for every operation,
// "value" for add, replace and test, "from" for move and copy. Unknown keys are skipped.
bool json_read_value(jr::Parser& p, PatchOperation& op);

constexpr auto json_record(jr::tag<PatchMetadata>) {
  return jr::record("PatchMetadata", jr::field("name", &PatchMetadata::name),
                    jr::field("values", &PatchMetadata::values, jr::optional));
}
constexpr auto json_record(jr::tag<PatchEntry>) {
  return jr::record("PatchEntry", jr::field("metadata", &PatchEntry::metadata), jr::field("patch", &PatchEntry::patch));
}
constexpr auto json_record(jr::tag<PatchSet>) {
  return jr::record("PatchSet", jr::field("metadata", &PatchSet::metadata, jr::optional),
                    jr::field("patches", &PatchSet::patches), jr::field("version", &PatchSet::version));
}

}  // namespace tl_translate::pyhf::patchset
