// HistFactory XML combination and channel files: "<combination>\n%%\n<channel>". Each part is
// written to a scratch file and read by its parser, which must return a record or an error.
// Paths named inside the files are not opened here (the histogram sources are covered by the
// ROOT harness).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common.hpp"
#include "translate/histfactory/channel.hpp"
#include "translate/histfactory/combination.hpp"

namespace {

const std::string& scratch_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tl_fuzz_xml_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

std::string write_part(const char* name, std::string_view text) {
  const std::string path = scratch_dir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tl_fuzz::split(data, size, 2);
  const auto combination = tl_translate::histfactory::combination::parse_combination(write_part("c.xml", parts[0]));
  if (combination) {
    tl_fuzz::check(!combination->inputs.empty(), "combination without inputs accepted");
    tl_fuzz::check(!combination->measurements.empty(), "combination without measurements accepted");
  }
  if (parts.size() > 1) {
    const auto channel = tl_translate::histfactory::channel::parse_channel(write_part("ch.xml", parts[1]));
    if (!channel) tl_fuzz::check(!channel.error().display().empty(), "empty error text");
  }
  return 0;
}
