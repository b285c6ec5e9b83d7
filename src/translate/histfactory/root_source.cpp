#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "root/directory.hpp"
#include "root/file.hpp"
#include "root/objects.hpp"
#include "translate/histfactory/histogram_source.hpp"

namespace tl_translate::histfactory {

namespace {

using tl_root::error::RootError;

// The reader's own error, as its display text.
std::unexpected<tl_core::Error> failure(std::string root_text) {
  return tl_core::fail(tl_core::Error::root_file(std::move(root_text)));
}

// One directory's keys with the key each name resolves to (the highest cycle, the later key
// on a tie), so that an export naming thousands of histograms in one file is read in linear
// time rather than rescanning the key list for every histogram.
struct KeyIndex {
  std::vector<tl_root::key::Key> keys;
  std::unordered_map<std::string_view, const tl_root::key::Key*> by_name;

  explicit KeyIndex(std::vector<tl_root::key::Key> k) : keys(std::move(k)) {
    for (const auto& key : keys) {
      const tl_root::key::Key*& slot = by_name[key.name];
      if (!slot || key.cycle >= slot->cycle) slot = &key;
    }
  }
  const tl_root::key::Key* find(std::string_view name) const {
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
  }
};

class RootHistogramFile final : public HistogramFile {
 public:
  explicit RootHistogramFile(tl_root::RootFile file) : file_(std::move(file)) {}

  // The same resolution as RootFile::get_histogram: slash-separated directories, empty
  // segments ignored; directory key lists are read once per file.
  tl_core::Result<Histogram> get_histogram(std::string_view path) const override {
    std::vector<std::string_view> segs;
    for (std::size_t i = 0; i <= path.size();) {
      const std::size_t j = std::min(path.find('/', i), path.size());
      if (j > i) segs.push_back(path.substr(i, j - i));
      i = j + 1;
    }
    if (segs.empty()) return failure(RootError::key_not_found(std::string(path)).display());
    auto dir = directory("", nullptr);
    if (!dir) return std::unexpected(std::move(dir).error());
    std::string prefix;
    for (std::size_t s = 0; s + 1 < segs.size(); ++s) {
      const tl_root::key::Key* k = (*dir)->find(segs[s]);
      if (!k) {
        return failure(
            RootError::key_not_found(std::string(segs[s]) + " (in path " + std::string(path) + ")").display());
      }
      if (k->class_name != "TDirectory" && k->class_name != "TDirectoryFile") {
        return failure(RootError::deserialization("'" + std::string(segs[s]) +
                                                  "' is not a directory (class: " + k->class_name + ")")
                           .display());
      }
      prefix += "/";
      prefix += segs[s];
      dir = directory(prefix, k);
      if (!dir) return std::unexpected(std::move(dir).error());
    }
    const tl_root::key::Key* k = (*dir)->find(segs.back());
    if (!k) return failure(RootError::key_not_found(std::string(segs.back())).display());
    auto payload = file_.read_key_payload(*k);
    if (!payload) return failure(payload.error().display());
    auto h = tl_root::objects::read_histogram(*payload, k->class_name);
    if (!h) return failure(h.error().display());
    return Histogram{std::move(h->bin_edges), std::move(h->bin_content), std::move(h->sumw2)};
  }

 private:
  // The key index of the directory at `prefix` ("" for the top), read through `key` on first use.
  tl_core::Result<const KeyIndex*> directory(const std::string& prefix, const tl_root::key::Key* key) const {
    if (const auto it = dirs_.find(prefix); it != dirs_.end()) return it->second.get();
    auto keys = key ? file_.read_subdirectory(*key) : file_.top_keys();
    if (!keys) return failure(keys.error().display());
    auto index = std::make_unique<KeyIndex>(std::move(*keys));
    const KeyIndex* raw = index.get();
    dirs_.emplace(prefix, std::move(index));
    return raw;
  }

  tl_root::RootFile file_;
  // Filled while one import reads the file; the import runs on one thread.
  mutable std::map<std::string, std::unique_ptr<KeyIndex>> dirs_;
};

class RootFiles final : public HistogramFileOpener {
 public:
  tl_core::Result<std::unique_ptr<HistogramFile>> open(const std::filesystem::path& path) const override {
    auto file = tl_root::RootFile::open(path);
    if (!file) return failure(file.error().display());
    return std::make_unique<RootHistogramFile>(std::move(*file));
  }
};

}  // namespace

const HistogramFileOpener& root_histogram_files() {
  static const RootFiles opener;
  return opener;
}

}  // namespace tl_translate::histfactory
