/*
 * Loads a combination manifest and the tables it names, and hands their text to the table parser
 * that builds the spec. The manifest text is read and checked as UTF-8, parsed as JSON or YAML,
 * and then validated, since parsing only checks its shape. Table paths are resolved against the
 * manifest's directory, all of them before the first table is opened. Failures come back as error
 * results whose messages name the field or path concerned, and YAML exceptions are turned into
 * such results too.
 */
#include "workflows/measurement_combine/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "support/text.hpp"
#include "workflows/measurement_combine/tables.hpp"

namespace tl_inference::measurement_combine {

namespace {

using tl_core::validation_error;
using tl_support::text::trim_unicode_space;

// Takes the code as an argument because strerror and later calls may change errno. On Linux, code
// 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Checks strictly, decoding each character so that overlong forms, surrogates and values above
// 0x10FFFF are refused along with broken sequences. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Starts at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80 in two bytes. That
    // is why the range test further down needs no case for n == 1.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07u;
    } else {
      return false;
    }
    // n counts the bytes after the first, so the last one is at i + n and must lie inside the
    // text; this also guards the reads below.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (d & 0x3Fu);
    }
    // The lead byte alone does not settle the range: E0 80 80 decodes to 0, and F4 can begin a
    // value above 0x10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The whole file as UTF-8 text, or the operating system's error (kind Io).
tl_core::Result<std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl_core::fail(tl_core::Error::io(os_error_text(errno)));
  std::string out;
  struct stat st{};
  // The size is only a hint to avoid regrowing the string; the loop reads until end of file, so
  // pipes and files that change size work as well.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 1 << 16> buf;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0) {
      // A read interrupted by a signal has failed without losing data and is simply repeated.
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return tl_core::fail(tl_core::Error::io(os_error_text(err)));
    }
    if (got == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Checked on the whole text, not on each block, because a character may straddle two reads.
  if (!valid_utf8(out)) return tl_core::fail(tl_core::Error::io("stream did not contain valid UTF-8"));
  return out;
}

// Lower-cased extension of the final path component: the text after its last dot, when the
// component is an ordinary name, the dot is not its first byte and the rest is non-empty.
std::string manifest_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // ".json" and "name." therefore have no extension, while "a.tar.JSON" has "json".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  std::string ext(name.substr(dot + 1));
  if (!valid_utf8(ext)) return {};
  for (char& c : ext) {
    // Changes ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The words used for a node's type in the error messages; everything that is not null, a sequence
// or a map counts as a scalar.
const char* yaml_kind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "unit value";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    default:
      return "scalar";
  }
}

// Discards every parse event: documents are only counted.
class DiscardEvents final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// 0, 1 or 2 (two or more) documents. The count stops at two: on some malformed texts (a
// leading ',') the parser reports empty documents without end, so loading every document
// would never return.
std::size_t count_documents(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DiscardEvents events;
  std::size_t n = 0;
  while (n < 2 && parser.HandleNextDocument(events)) ++n;
  return n;
}

// One document mapped onto the manifest: keys in document order, a repeated key refused (the
// YAML library itself keeps both), null only for the optional entries.
// The YAML reader's refusal of the document.
std::unexpected<tl_core::Error> yaml_error(std::string text) { return validation_error(std::move(text)); }

// Works through the top-level map once, filling the matching fields and noting which keys
// appeared, then checks that the required ones did. All YAML calls are inside the try, so
// malformed text gives an error result that lets the caller go on to JSON.
tl_core::Result<MeasurementCombinationManifest> manifest_from_yaml(std::string_view text) {
  try {
    // The YAML calls take a std::string, so the view is copied once and used for both the count
    // and the load.
    const std::string owned(text);
    // Has to come before the load, which returns only the first document and would silently ignore
    // the rest.
    const std::size_t n_docs = count_documents(owned);
    if (n_docs == 0) return yaml_error(std::string("EOF while parsing a value"));
    if (n_docs > 1) {
      return yaml_error(std::string("deserializing from YAML containing more than one document is not supported"));
    }
    const YAML::Node doc = YAML::Load(owned);
    if (!doc.IsMap()) {
      return yaml_error(std::string("invalid type: ") + yaml_kind(doc) +
                        ", expected struct MeasurementCombinationManifest");
    }
    MeasurementCombinationManifest m;
    // The position of a key here is its index in `seen` and its case in the switch below. The
    // optional entries must stay last, from index 4 on.
    constexpr std::array<std::string_view, 6> kKeys{"schema_version",     "poi",
                                                    "measurements_table", "stat_covariance_table",
                                                    "systematics_table",  "correlations_table"};
    std::array<bool, 6> seen{};
    for (const auto& kv : doc) {
      if (!kv.first.IsScalar()) continue;  // no field has such a key
      const std::string& key = kv.first.Scalar();
      std::size_t f = 0;
      while (f < kKeys.size() && kKeys[f] != key) ++f;
      // Unknown keys are ignored, not refused.
      if (f == kKeys.size()) continue;
      if (seen[f]) return yaml_error("duplicate field `" + key + "`");
      // Set before the null test, so an optional key given twice is refused even when both values
      // are null.
      seen[f] = true;
      const YAML::Node& value = kv.second;
      const bool optional_entry = f >= 4;
      // A null leaves the optional field unset, as if the key were absent. For the other keys a
      // null falls through to the type error below.
      if (value.IsNull() && optional_entry) continue;
      if (!value.IsScalar()) {
        return yaml_error(std::string("invalid type: ") + yaml_kind(value) + ", expected a string");
      }
      // Takes the scalar's text whatever it looks like, so an unquoted 1 becomes the string "1".
      std::string s = value.Scalar();
      switch (f) {
        case 0:
          m.schema_version = std::move(s);
          break;
        case 1:
          m.poi = std::move(s);
          break;
        case 2:
          m.measurements_table = std::move(s);
          break;
        case 3:
          m.stat_covariance_table = std::move(s);
          break;
        case 4:
          m.systematics_table = std::move(s);
          break;
        default:
          m.correlations_table = std::move(s);
          break;
      }
    }
    // Index 1, poi, is not demanded here: without it the field keeps its default, and validate()
    // decides whether that is acceptable.
    for (std::size_t f : {0u, 2u, 3u}) {
      if (!seen[f]) return yaml_error("missing field `" + std::string(kKeys[f]) + "`");
    }
    return m;
  } catch (const YAML::Exception& e) {
    return yaml_error(std::string(e.what()));
  } catch (const std::exception& e) {
    // Covers standard exceptions that do not come from the YAML library, such as a failed
    // allocation.
    return yaml_error(std::string(e.what()));
  }
}

}  // namespace

tl_core::Status MeasurementCombinationManifest::validate() const {
  // Surrounding space is ignored for the comparison only; the stored fields are not changed by any
  // of these checks.
  if (trim_unicode_space(schema_version) != kManifestSchemaVersion) {
    return validation_error("schema_version must be '" + std::string(kManifestSchemaVersion) + "'");
  }
  if (trim_unicode_space(poi).empty()) return validation_error("poi must be non-empty");
  if (trim_unicode_space(measurements_table).empty()) return validation_error("measurements_table must be non-empty");
  if (trim_unicode_space(stat_covariance_table).empty()) {
    return validation_error("stat_covariance_table must be non-empty");
  }
  // An absent optional table is fine, but one that is present and blank is refused, not treated as
  // absent.
  if (systematics_table && trim_unicode_space(*systematics_table).empty()) {
    return validation_error("systematics_table must be non-empty when provided");
  }
  if (correlations_table && trim_unicode_space(*correlations_table).empty()) {
    return validation_error("correlations_table must be non-empty when provided");
  }
  return {};
}

tl_core::Result<MeasurementCombinationManifest> parse_measurement_combination_manifest(std::string_view path,
                                                                                       std::string_view text) {
  // The extension "json", in any case, commits to JSON, so a failure there reports the JSON error
  // alone.
  if (manifest_extension(path) == "json") {
    auto m = tl_support::json_read::from_str<MeasurementCombinationManifest>(text);
    if (!m) {
      return validation_error("invalid measurement-combination manifest JSON '" + std::string(path) +
                              "': " + m.error().text());
    }
    return std::move(*m);
  }
  auto yaml = manifest_from_yaml(text);
  if (yaml) return std::move(*yaml);
  // Any other name gets YAML first and JSON second. If both fail, both messages are reported,
  // since the intended format is not known.
  auto json = tl_support::json_read::from_str<MeasurementCombinationManifest>(text);
  if (json) return std::move(*json);
  return validation_error("invalid measurement-combination manifest '" + std::string(path) +
                          "': yaml=" + yaml.error().message() + "; json=" + json.error().text());
}

std::filesystem::path measurement_combination_manifest_base(std::string_view manifest_path) {
  const std::filesystem::path p{std::string(manifest_path)};
  // "dir/m.yaml" gives "dir". A bare "m.yaml" gives an empty path, and joining an entry to that
  // leaves it relative to the working directory.
  if (!p.has_relative_path()) return ".";  // the root, or nothing at all
  return p.parent_path();
}

tl_core::Result<std::filesystem::path> resolve_measurement_combination_manifest_path(const std::filesystem::path& base,
                                                                                     std::string_view entry) {
  const std::string_view trimmed = trim_unicode_space(entry);
  // Also guards the front() below, which needs at least one character.
  if (trimmed.empty()) return validation_error("measurement-combination manifest path entries must be non-empty");
  const std::filesystem::path p{std::string(trimmed)};
  // An absolute entry is used as it stands; otherwise base "cfg" and entry " a.csv " give
  // "cfg/a.csv".
  if (trimmed.front() == '/') return p;
  return base / p;
}

tl_core::Result<MeasurementCombinationSpec> build_measurement_combination_spec_from_manifest_path(
    std::string_view manifest_path) {
  const std::string path(manifest_path);
  auto text = read_text_file(path);
  if (!text) {
    return validation_error("failed to read measurement-combination manifest '" + path +
                            "': " + text.error().message());
  }
  const MeasurementCombinationManifest m = TL_TRY(parse_measurement_combination_manifest(path, *text));
  // Must precede the path resolution, so that a blank entry is reported under its own field name
  // and not by the general message of the resolver.
  TL_TRY_VOID(m.validate());

  const std::filesystem::path base = measurement_combination_manifest_base(path);
  const std::filesystem::path measurements =
      TL_TRY(resolve_measurement_combination_manifest_path(base, m.measurements_table));
  const std::filesystem::path stat =
      TL_TRY(resolve_measurement_combination_manifest_path(base, m.stat_covariance_table));
  std::optional<std::filesystem::path> systematics;
  std::optional<std::filesystem::path> correlations;
  // The optional tables stay unset when the manifest leaves them out, and that absence is carried
  // through to the table parser.
  if (m.systematics_table)
    systematics = TL_TRY(resolve_measurement_combination_manifest_path(base, *m.systematics_table));
  if (m.correlations_table) {
    correlations = TL_TRY(resolve_measurement_combination_manifest_path(base, *m.correlations_table));
  }

  // Adds the table's role and its resolved path to a read error, so the message shows which entry
  // to correct.
  auto read_table = [](const std::filesystem::path& p, std::string_view what) -> tl_core::Result<std::string> {
    auto t = read_text_file(p.string());
    if (!t) {
      return validation_error("failed to read manifest " + std::string(what) + " table '" + p.string() +
                              "': " + t.error().message());
    }
    return std::move(*t);
  };
  // Tables are read in a fixed order and the first failure ends the build, so only one unreadable
  // table is reported at a time.
  const std::string measurements_text = TL_TRY(read_table(measurements, "measurements"));
  const std::string stat_text = TL_TRY(read_table(stat, "stat_covariance"));
  std::optional<std::string> systematics_text;
  std::optional<std::string> correlations_text;
  if (systematics) systematics_text = TL_TRY(read_table(*systematics, "systematics"));
  if (correlations) correlations_text = TL_TRY(read_table(*correlations, "correlations"));

  std::optional<std::string_view> sys_view;
  std::optional<std::string_view> corr_view;
  // The views point into the strings held by the optionals above, which therefore have to stay
  // alive and unmodified until the call below returns.
  if (systematics_text) sys_view = *systematics_text;
  if (correlations_text) corr_view = *correlations_text;
  return build_measurement_combination_spec_from_tables(m.poi, measurements_text, stat_text, sys_view, corr_view);
}

}  // namespace tl_inference::measurement_combine
