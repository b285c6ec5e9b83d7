// The seam between the XML import and the files its histograms live in: an opener turns a
// path into an open file, and an open file serves one-dimensional histograms by key. The
// import reads ROOT files through root_histogram_files(); tests may pass their own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tl_translate::histfactory {

struct Histogram {
  std::vector<double> bin_edges;    // N + 1
  std::vector<double> bin_content;  // N, without under- and overflow
  std::optional<std::vector<double>> sumw2;
};

class HistogramFile {
 public:
  virtual ~HistogramFile() = default;
  // The histogram at a slash-separated key; the error (kind RootFile) carries the reader's
  // display text.
  virtual tl_core::Result<Histogram> get_histogram(std::string_view key) const = 0;
};

class HistogramFileOpener {
 public:
  virtual ~HistogramFileOpener() = default;
  // The error (kind RootFile) carries the reader's display text.
  virtual tl_core::Result<std::unique_ptr<HistogramFile>> open(const std::filesystem::path& path) const = 0;
};

// ROOT files, read by the project's ROOT reader.
const HistogramFileOpener& root_histogram_files();

}  // namespace tl_translate::histfactory
