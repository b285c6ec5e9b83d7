// A HistFactory XML export (combination file, channel files, ROOT histograms) turned into a
// HistFactory JSON workspace, and the per-channel bin edges of its observed data.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "translate/histfactory/histogram_source.hpp"
#include "translate/pyhf/schema.hpp"

namespace tl_translate::histfactory::builder {

namespace fs = std::filesystem;

// Every file opened during one import, each opened once and kept until the import ends.
class RootFileCache {
 public:
  explicit RootFileCache(const HistogramFileOpener& opener) : opener_(opener) {}
  // The open file at `path`, opening it on first use; the error is the opener's.
  tl_core::Result<const HistogramFile*> get(const fs::path& path);

 private:
  const HistogramFileOpener& opener_;
  std::map<fs::path, std::unique_ptr<HistogramFile>> files_;
};

// The directory against which relative input files resolve: the given one, else the
// combination file's directory ("." when the path has none).
fs::path base_directory(const std::string& combination_path, const std::optional<fs::path>& basedir);

// Where an InputFile value points, with a fallback on its file name inside the base directory
// when the written path leads nowhere. Never fails.
fs::path resolve_input_file_path(const fs::path& basedir, std::string_view input_file);

tl_core::Result<Histogram> resolve_and_read_histogram(std::string_view histo_name,
                                                      const std::optional<std::string>& histo_path,
                                                      const std::optional<std::string>& input_file,
                                                      const fs::path& basedir, RootFileCache& cache);

// Channel name to the bin edges of its data histogram. Sample histograms are not opened.
tl_core::Result<std::map<std::string, std::vector<double>>> bin_edges_by_channel_from_xml_with_basedir(
    const std::string& combination_path, const std::optional<fs::path>& basedir,
    const HistogramFileOpener& files = root_histogram_files());

tl_core::Result<pyhf::schema::Workspace> from_xml_with_basedir(
    const std::string& combination_path, const std::optional<fs::path>& basedir,
    const HistogramFileOpener& files = root_histogram_files());

}  // namespace tl_translate::histfactory::builder
