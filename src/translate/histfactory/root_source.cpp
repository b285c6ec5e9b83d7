#include "translate/histfactory/histogram_source.hpp"

namespace tl_translate::histfactory {

namespace {

// Stand-in until the ROOT reader is part of the build: every file fails to open.
class UnavailableRootFiles final : public HistogramFileOpener {
 public:
  std::expected<std::unique_ptr<HistogramFile>, std::string> open(const std::filesystem::path&) const override {
    return std::unexpected(std::string("ROOT file reading is not available in this build"));
  }
};

}  // namespace

const HistogramFileOpener& root_histogram_files() {
  static const UnavailableRootFiles opener;
  return opener;
}

}  // namespace tl_translate::histfactory
