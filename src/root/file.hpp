// An opened ROOT file: header fields, keys, histograms, trees and branch data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "root/branch_reader.hpp"
#include "root/cache.hpp"
#include "root/datasource.hpp"
#include "root/directory.hpp"
#include "root/error.hpp"
#include "root/key.hpp"
#include "root/objects.hpp"
#include "root/tree.hpp"

namespace tl_root::file {

using error::Result;
using objects::Histogram;
using objects::HistogramWithFlows;

class RootFile {
 public:
  // Maps the file read-only; the map lives as long as the RootFile.
  static Result<RootFile> open(const std::filesystem::path& path);
  static Result<RootFile> from_datasource(DataSource source, std::string path);
  // (seek_keys, nbytes_keys) of the top directory record at begin + nbytes_name.
  static Result<std::pair<std::uint64_t, std::uint32_t>> parse_top_directory(std::span<const std::uint8_t> bytes,
                                                                             std::uint64_t begin,
                                                                             std::uint32_t nbytes_name);

  Result<std::vector<std::uint8_t>> read_key_payload(const Key& key) const;
  Result<std::vector<Key>> read_subdirectory(const Key& key) const;
  Result<std::vector<Key>> top_keys() const;

  // A slash-separated path through subdirectories; empty segments are ignored.
  Result<Histogram> get_histogram(std::string_view path) const;
  Result<HistogramWithFlows> get_histogram_with_flows(std::string_view path) const;
  Result<Histogram> read_histogram_from_dir(const std::vector<Key>& keys, std::string_view name) const;
  Result<HistogramWithFlows> read_histogram_from_dir_with_flows(const std::vector<Key>& keys,
                                                                std::string_view name) const;

  Result<Tree> get_tree(std::string_view name) const;
  // Every value of a branch, or per entry the element k of "name[k]".
  Result<std::vector<double>> branch_data(const Tree& tree, std::string_view name) const;
  Result<JaggedCol> branch_data_jagged(const Tree& tree, std::string_view name) const;

  const std::string& path() const noexcept { return path_; }
  std::span<const std::uint8_t> bytes() const noexcept { return data_.bytes(); }
  std::uint64_t begin() const noexcept { return begin_; }
  std::uint64_t seek_keys() const noexcept { return seek_keys_; }
  std::uint32_t nbytes_name() const noexcept { return nbytes_name_; }
  std::uint32_t nbytes_keys() const noexcept { return nbytes_keys_; }
  bool is_large() const noexcept { return is_large_; }
  BasketCache& basket_cache() const noexcept { return *basket_cache_; }

 private:
  RootFile(std::string path, DataSource data) : path_(std::move(path)), data_(std::move(data)) {}
  Result<std::pair<std::vector<Key>, std::string_view>> resolve_path(std::string_view path) const;

  std::string path_;
  DataSource data_;
  std::uint64_t begin_ = 0;
  std::uint64_t seek_keys_ = 0;
  std::uint32_t nbytes_name_ = 0;
  std::uint32_t nbytes_keys_ = 0;
  bool is_large_ = false;
  std::unique_ptr<BasketCache> basket_cache_ = std::make_unique<BasketCache>();
};

}  // namespace tl_root::file

namespace tl_root {
using file::RootFile;
}  // namespace tl_root
