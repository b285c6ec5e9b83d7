// The pattern of the report-page entry points: a document (or labelled documents) read from
// JSON text, a refusal of the text raised as ValueError behind the entry's own prefix.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/pool.hpp"

namespace tl_py {

namespace py = pybind11;

// `prefix` + the reader's message (with its position) as ValueError.
template <class Reader>
auto read_document_or_raise(std::string_view text, Reader reader, std::string_view prefix) {
  auto doc = reader(text);
  if (!doc) throw py::value_error(std::string(prefix) + doc.error().text());
  return std::move(*doc);
}

// Several texts in less than this each, and at least this much together, are read on the pool, one
// task each: each reads in some tens of microseconds, about what waking the workers takes. A longer
// text is read alone, where its long lists fan out on the pool by themselves.
inline constexpr std::size_t kPooledDocumentBytes = std::size_t{128} << 10;

// Every text read before any builder runs; the first that fails (in order) raises
// "{head} for '{label}': {message}".
template <class Reader>
auto read_labeled_documents_or_raise(const std::vector<std::pair<std::string, std::string_view>>& pairs, Reader reader,
                                     std::string_view head) {
  using Read = decltype(reader(std::string_view{}));
  using Doc = std::remove_cvref_t<decltype(*reader(std::string_view{}))>;
  const auto refuse = [&](const std::string& label, const Read& doc) {
    throw py::value_error(std::string(head) + " for '" + label + "': " + doc.error().text());
  };
  std::vector<std::pair<std::string, Doc>> out;
  out.reserve(pairs.size());
  std::size_t total = 0;
  bool short_texts = true;
  for (const auto& pair : pairs) {
    total += pair.second.size();
    short_texts = short_texts && pair.second.size() < kPooledDocumentBytes;
  }
  if (pairs.size() >= 2 && short_texts && total >= kPooledDocumentBytes) {
    struct Slot {
      std::optional<Read> doc;
      std::exception_ptr error;
    };
    std::vector<Slot> slots(pairs.size());
    tl_support::pool::parallel_for_index(pairs.size(), [&](std::size_t i) {
      try {
        slots[i].doc.emplace(reader(pairs[i].second));
      } catch (...) {
        slots[i].error = std::current_exception();
      }
    });
    // What reading in order meets first: a failure of the reader (an exception) or a refusal.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (slots[i].error) std::rethrow_exception(slots[i].error);
      if (!*slots[i].doc) refuse(pairs[i].first, *slots[i].doc);
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) out.emplace_back(pairs[i].first, std::move(**slots[i].doc));
    return out;
  }
  for (const auto& [label, text] : pairs) {
    auto doc = reader(text);
    if (!doc) refuse(label, doc);
    out.emplace_back(label, std::move(*doc));
  }
  return out;
}

}  // namespace tl_py
