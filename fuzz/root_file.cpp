// The ROOT file reader on arbitrary bytes: every key is read as a histogram and as a tree, and
// every branch of a tree is read flat, indexed and jagged. Errors are expected; a crash, a
// sanitizer report or a jagged result whose offsets point outside its values is a finding.
#include <string>
#include <vector>

#include "common.hpp"
#include "root/file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = tl_root::RootFile::from_datasource(tl_root::DataSource(std::vector<std::uint8_t>(data, data + size)),
                                              "fuzz.root");
  if (!f) return 0;
  auto keys = f->top_keys();
  if (!keys) return 0;
  for (const auto& k : *keys) {
    (void)f->get_histogram_with_flows(k.name);
    (void)f->get_histogram(k.name + "/" + k.name);
    auto t = f->get_tree(k.name);
    if (!t) continue;
    for (const auto& b : t->branches) {
      (void)f->branch_data(*t, b.name);
      (void)f->branch_data(*t, b.name + "[1]");
      auto j = f->branch_data_jagged(*t, b.name);
      if (!j) continue;
      tl_fuzz::check(!j->offsets.empty() && j->offsets.front() == 0, "jagged offsets do not start at 0");
      for (std::size_t r = 1; r < j->offsets.size(); ++r) {
        tl_fuzz::check(j->offsets[r - 1] <= j->offsets[r], "jagged offsets decrease");
      }
      tl_fuzz::check(j->offsets.back() == j->values.size(), "jagged offsets do not end at the value count");
    }
  }
  return 0;
}
