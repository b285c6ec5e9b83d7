// The pattern of the report-page entry points: a document (or labelled documents) read from
// JSON text, a refusal of the text raised as ValueError behind the entry's own prefix.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tl_py {

namespace py = pybind11;

// `prefix` + the reader's message (with its position) as ValueError.
template <class Reader>
auto read_document_or_raise(std::string_view text, Reader reader, std::string_view prefix) {
  auto doc = reader(text);
  if (!doc) throw py::value_error(std::string(prefix) + doc.error().message());
  return std::move(*doc);
}

// Every text read before any builder runs; the first that fails (in order) raises
// "{head} for '{label}': {message}".
template <class Reader>
auto read_labeled_documents_or_raise(const std::vector<std::pair<std::string, std::string_view>>& pairs, Reader reader,
                                     std::string_view head) {
  using Read = decltype(reader(std::string_view{}));
  using Doc = std::remove_cvref_t<decltype(*reader(std::string_view{}))>;
  const auto refuse = [&](const std::string& label, const Read& doc) {
    throw py::value_error(std::string(head) + " for '" + label + "': " + doc.error().message());
  };
  std::vector<std::pair<std::string, Doc>> out;
  out.reserve(pairs.size());
  for (const auto& [label, text] : pairs) {
    auto doc = reader(text);
    if (!doc) refuse(label, doc);
    out.emplace_back(label, std::move(*doc));
  }
  return out;
}

}  // namespace tl_py
