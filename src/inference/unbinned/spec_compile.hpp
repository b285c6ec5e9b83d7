// Shared pieces of the document compiler: the per-process context, the built density and the
// template step for densities trained from ROOT trees.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference/unbinned/event_store.hpp"
#include "inference/unbinned/model.hpp"
#include "inference/unbinned/pdf.hpp"
#include "inference/unbinned/spec.hpp"

namespace tl_unbinned::spec::detail {

inline SpecError err(std::string m) { return SpecError{std::move(m), {}}; }
inline SpecError wrap(std::string context, std::string cause) {
  return SpecError{std::move(context), {std::move(cause)}};
}
// A failure to load events: the context, ": " and the cause in one message, so that the
// reason (a missing branch, a bad selection, a negative weight) reaches the user.
inline SpecError wrap_load(std::string context, std::string cause) {
  context += ": ";
  context += cause;
  return SpecError{std::move(context), {std::move(cause)}};
}

struct ProcessCtx {
  const std::string& process;
  const std::string& channel;
  const std::unordered_map<std::string, std::size_t>& index;
  const std::vector<model::Parameter>& params;
  const std::unordered_map<std::string, event_store::ObservableSpec>& observables;
  const std::string& base_dir;
};

struct BuiltPdf {
  std::shared_ptr<const pdf::UnbinnedPdf> pdf;
  std::string observable;
  std::vector<std::string> shape_names;
  std::vector<model::RateModifier> extra_modifiers;
};

// `file` against the directory of the document (absolute names kept).
std::string join_path(const std::string& base, const std::string& file);
bool is_parquet_name(const std::string& file);

// histogram_from_tree and kde_from_tree.
SpecResult<BuiltPdf> build_template(const ProcessCtx& c, const PdfSpec& s);

// The bin of a training value: closed below, open above, the last bin taking everything from
// the last edge up; -1 below the first edge (or NaN).
std::ptrdiff_t template_bin(std::span<const double> edges, double v);

}  // namespace tl_unbinned::spec::detail
