#include "root/file.hpp"
#include "translate/histfactory/histogram_source.hpp"

namespace tl_translate::histfactory {

namespace {

class RootHistogramFile final : public HistogramFile {
 public:
  explicit RootHistogramFile(tl_root::RootFile file) : file_(std::move(file)) {}
  std::expected<Histogram, std::string> get_histogram(std::string_view key) const override {
    auto h = file_.get_histogram(key);
    if (!h) return std::unexpected(h.error().display());
    return Histogram{std::move(h->bin_edges), std::move(h->bin_content), std::move(h->sumw2)};
  }

 private:
  tl_root::RootFile file_;
};

class RootFiles final : public HistogramFileOpener {
 public:
  std::expected<std::unique_ptr<HistogramFile>, std::string> open(const std::filesystem::path& path) const override {
    auto file = tl_root::RootFile::open(path);
    if (!file) return std::unexpected(file.error().display());
    return std::make_unique<RootHistogramFile>(std::move(*file));
  }
};

}  // namespace

const HistogramFileOpener& root_histogram_files() {
  static const RootFiles opener;
  return opener;
}

}  // namespace tl_translate::histfactory
