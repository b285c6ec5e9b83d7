// YAML over the theme. The reader mirrors a typed record reader: exact keys, unknown keys
// skipped, duplicates refused, an empty value gives the record's defaults, scalars typed by
// the YAML 1.2 core schema (only true/false are booleans).
#include "viz_render/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

namespace tl_viz_render {

namespace {

constexpr int kMaxDepth = 128;
// Aliases can make a small text into a large graph; the depth walk stops after this many nodes.
constexpr std::size_t kMaxVisits = 1000000;

// Thrown by the readers and caught in `resolve_config`, so a failure deep in a nested section
// needs no error return on the way up. It must not leave this file, since the type is local to it.
struct Fail {
  std::string message;
};

// yaml-cpp marks count from zero, so both numbers are raised by one for the reader. A node without
// a position adds nothing to the message.
std::string at(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return {};
  return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

// Being noreturn lets the typed readers end in a call to this without a return value after it.
[[noreturn]] void fail(const YAML::Node& n, const std::string& message) { throw Fail{message + at(n)}; }

// yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". This is what keeps a quoted
// "true" or "12" a string, so the boolean and number readers refuse it.
bool plain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

bool all_of_digits(std::string_view v, int base) {
  // An empty run is refused, which is why a bare "0x" or a lone sign is not an integer.
  if (v.empty()) return false;
  for (const char ch : v) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(ch)) != 0
                               : ch >= '0' && ch < static_cast<char>('0' + base);
    if (!ok) return false;
  }
  return true;
}

// YAML 1.2 core-schema integers: [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+.
bool is_int_text(std::string_view s) {
  // The prefixes are tested before the sign is removed, so "-0x1F" is not an integer: after the
  // sign, the "x" fails the decimal test.
  if (s.starts_with("0o")) return all_of_digits(s.substr(2), 8);
  if (s.starts_with("0x")) return all_of_digits(s.substr(2), 16);
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  return all_of_digits(s, 10);
}

// YAML 1.2 core-schema floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?,
// [-+]?\.(inf|Inf|INF) and \.(nan|NaN|NAN).
bool is_float_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  // Drops the leading digits from the view it is given and returns how many there were, so one
  // call both advances and tells whether a required digit was present.
  auto digits = [&](std::string_view& v) {
    std::size_t k = 0;
    while (k < v.size() && v[k] >= '0' && v[k] <= '9') ++k;
    v.remove_prefix(k);
    return k;
  };
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    if (digits(s) == 0) return false;
  } else {
    if (digits(s) == 0) return false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      // The count is ignored because digits after the point are optional here: "1." passes, while
      // "." alone fails in the branch above.
      digits(s);
    }
  }
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    if (digits(s) == 0) return false;
  }
  // Leftover characters refuse the whole text, as in "1.5GeV". A decimal integer such as "12" does
  // pass, so callers that must tell the two apart test `is_int_text` first.
  return s.empty();
}

// Value of a hexadecimal or octal digit string (checked by is_int_text), exact up to 2^53.
double digits_value(std::string_view v, int base) {
  double x = 0.0;
  for (const char ch : v) {
    // Setting bit 0x20 folds upper-case letters to lower case. "1F" in base 16 gives 1, then 1 *
    // 16 + 15 = 31.
    const int d = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
    x = x * base + d;
  }
  return x;
}

// Accepts both a node the library already typed as null and a plain scalar spelled as one. A
// quoted empty string is not null.
bool is_null_scalar(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || !plain(n)) return false;
  const std::string& s = n.Scalar();
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// nullopt means "not a boolean" and is no error by itself, so `describe` can probe with it while
// `read_bool` turns it into a failure. Words such as "yes" and "on" stay strings.
std::optional<bool> as_bool(const YAML::Node& n) {
  if (!n.IsScalar() || !plain(n)) return std::nullopt;
  const std::string& s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Names what was found, for the "invalid type" messages. The integer test comes before the float
// test because `is_float_text` also accepts "12".
std::string describe(const YAML::Node& n) {
  if (is_null_scalar(n)) return "unit value";
  if (n.IsSequence()) return "sequence";
  if (n.IsMap()) return "map";
  const std::string& s = n.Scalar();
  if (plain(n)) {
    if (as_bool(n)) return "boolean `" + s + "`";
    if (is_int_text(s)) return "integer `" + s + "`";
    if (is_float_text(s)) return "floating point `" + s + "`";
  }
  return "string \"" + s + "\"";
}

// `visits` is one counter for the whole walk, and an aliased node counts again each time it is
// reached. The root is level 1, so 128 levels pass and the next one fails. The depth limit also
// ends a walk through an alias that points back to its own ancestor.
void check_depth(const YAML::Node& n, int depth, std::size_t& visits) {
  if (depth > kMaxDepth) fail(n, "recursion limit exceeded");
  if (++visits > kMaxVisits) fail(n, "document too large");
  if (n.IsSequence()) {
    for (const auto& item : n) check_depth(item, depth + 1, visits);
  } else if (n.IsMap()) {
    for (const auto& kv : n) {
      // Keys are walked too, since a YAML key may itself be a nested collection.
      check_depth(kv.first, depth + 1, visits);
      check_depth(kv.second, depth + 1, visits);
    }
  }
}

double read_f64(const YAML::Node& n) {
  if (n.IsScalar() && plain(n)) {
    const std::string& s = n.Scalar();
    if (is_float_text(s)) {
      std::string_view v = s;
      // The sign is taken off here and put back on return, because `from_chars` does not accept a
      // leading "+". "-2.5" is parsed as 2.5 and then negated.
      const bool neg = !v.empty() && v.front() == '-';
      if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
      if (v == ".inf" || v == ".Inf" || v == ".INF") {
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      }
      if (v.starts_with(".n") || v.starts_with(".N")) return std::numeric_limits<double>::quiet_NaN();
      std::string t(v);
      if (t.front() == '.') t.insert(t.begin(), '0');
      double x = 0.0;
      std::from_chars(t.data(), t.data() + t.size(), x);
      return neg ? -x : x;
    }
    // Hexadecimal and octal texts reach this branch because `is_float_text` stops at their prefix
    // letter: "0x1F" gives 31.
    if (is_int_text(s)) {
      if (s.starts_with("0x")) return digits_value(std::string_view(s).substr(2), 16);
      if (s.starts_with("0o")) return digits_value(std::string_view(s).substr(2), 8);
      double x = 0.0;
      std::string_view v = s;
      if (v.front() == '+') v.remove_prefix(1);
      std::from_chars(v.data(), v.data() + v.size(), x);
      return x;
    }
  }
  fail(n, "invalid type: " + describe(n) + ", expected f64");
}

// Reads an integer from 0 to `max`; `expected` is the type name shown in the message. Floats are
// refused even when whole, so "3.0" is an invalid type, not 3.
std::uint64_t read_unsigned(const YAML::Node& n, std::uint64_t max, const char* expected) {
  if (n.IsScalar() && plain(n) && is_int_text(n.Scalar())) {
    std::string_view v = n.Scalar();
    int base = 10;
    if (v.starts_with("0x")) {
      base = 16;
      v.remove_prefix(2);
    } else if (v.starts_with("0o")) {
      base = 8;
      v.remove_prefix(2);
    } else if (v.front() == '+') {
      v.remove_prefix(1);
    }
    // `is_int_text` guarantees at least one character here, so `front` is valid. "-0" and "-00"
    // return 0, while "-5" fails.
    if (v.front() == '-') {
      // Any negative integer (zero excepted) is out of range.
      if (v.find_first_not_of("-0") == std::string_view::npos) return 0;
      fail(n, "invalid value: integer `" + n.Scalar() + "`, expected " + expected);
    }
    std::uint64_t x = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), x, base);
    // The error code catches numbers too large for 64 bits, and the comparison catches those that
    // fit there but exceed the caller's limit.
    if (r.ec != std::errc{} || x > max) fail(n, "invalid value: integer `" + n.Scalar() + "`, expected " + expected);
    return x;
  }
  fail(n, "invalid type: " + describe(n) + ", expected " + expected);
}

bool read_bool(const YAML::Node& n) {
  if (auto b = as_bool(n)) return *b;
  fail(n, "invalid type: " + describe(n) + ", expected a boolean");
}

// Any scalar is taken as written, quoted or not, so `name: 123` gives "123". Null gives empty text
// rather than an error.
std::string read_text(const YAML::Node& n) {
  if (n.IsNull()) return {};
  if (n.IsScalar()) return n.Scalar();
  fail(n, "invalid type: " + describe(n) + ", expected a string");
}

// YAML starts a comment at a "#" that follows a space, so an unquoted `color: #4e79a7` arrives as
// null and fails with an empty text in the message. The value has to be quoted or written without
// the "#".
Color read_color(const YAML::Node& n) {
  const std::string t = read_text(n);
  auto c = Color::hex_checked(t);
  // The message carries the text alone: it names what to fix.
  if (!c) throw Fail{"invalid colour '" + t + "'"};
  return *c;
}

// Null and absence both mean "no limit given", which stays distinct from an explicit 0.
std::optional<std::uint64_t> read_opt_u64(const YAML::Node& n) {
  if (is_null_scalar(n)) return std::nullopt;
  return read_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::pair<double, double> read_pair(const YAML::Node& n) {
  if (!n.IsSequence()) fail(n, "invalid type: " + describe(n) + ", expected a sequence of 2 numbers");
  if (n.size() != 2) fail(n, "invalid length " + std::to_string(n.size()) + ", expected a sequence of 2 numbers");
  // Braced initialisation evaluates left to right, so if both items are bad the first is the one
  // reported. `[0, 2]` gives 0.0 and 2.0.
  return {read_f64(n[0]), read_f64(n[1])};
}

// Calls field(key, value) for every entry of a record's mapping whose key names one of the
// record's members; null gives no entries. Other keys are skipped, repeated or not.
template <class F>
void read_record(const YAML::Node& n, const char* name, std::initializer_list<std::string_view> members, F&& field) {
  // This return is what leaves a section written as `figure:` with no value at its defaults.
  if (is_null_scalar(n)) return;
  if (!n.IsMap()) fail(n, "invalid type: " + describe(n) + ", expected struct " + name);
  // Local to one mapping, so a name may recur in different sections but not twice in the same one.
  std::set<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    // This test has to stay ahead of the duplicate check; otherwise a repeated unknown key would
    // become an error.
    if (std::find(members.begin(), members.end(), key) == members.end()) continue;
    if (!seen.insert(key).second) fail(kv.first, "duplicate field `" + key + "`");
    field(key, kv.second);
  }
}

template <class T, class F>
std::map<std::string, T> read_map(const YAML::Node& n, F&& value) {
  std::map<std::string, T> out;
  if (is_null_scalar(n)) return out;
  if (!n.IsMap()) fail(n, "invalid type: " + describe(n) + ", expected a map");
  // The assignment evaluates its right side first, so a bad value is reported before a bad key. A
  // repeated key overwrites the earlier entry, and numeric keys are kept as their text.
  for (const auto& kv : n) out[read_text(kv.first)] = value(kv.second);
  return out;
}

// The section readers share this pattern: start from the struct's defaults, then overwrite the
// members present, so `{width: 600}` keeps height 302.4. A new member needs its name in the list
// as well as a branch in the lambda, because `read_record` skips names that are not listed.
FigureConfig read_figure(const YAML::Node& n) {
  FigureConfig c;
  read_record(n, "FigureConfig", {"width", "height"}, [&](const std::string& k, const YAML::Node& v) {
    if (k == "width") c.width = read_f64(v);
    if (k == "height") c.height = read_f64(v);
  });
  return c;
}

FontConfig read_font(const YAML::Node& n) {
  FontConfig c;
  read_record(n, "FontConfig", {"size", "label_size", "tick_size"}, [&](const std::string& k, const YAML::Node& v) {
    if (k == "size") c.size = read_f64(v);
    if (k == "label_size") c.label_size = read_f64(v);
    if (k == "tick_size") c.tick_size = read_f64(v);
  });
  return c;
}

AxesConfig read_axes(const YAML::Node& n) {
  AxesConfig c;
  read_record(n, "AxesConfig",
              {"tick_direction", "show_top_ticks", "show_right_ticks", "tick_length", "minor_tick_length"},
              [&](const std::string& k, const YAML::Node& v) {
                // Text options are stored without checking the word, so an unfamiliar direction
                // passes through to whatever uses it.
                if (k == "tick_direction") c.tick_direction = read_text(v);
                if (k == "show_top_ticks") c.show_top_ticks = read_bool(v);
                if (k == "show_right_ticks") c.show_right_ticks = read_bool(v);
                if (k == "tick_length") c.tick_length = read_f64(v);
                if (k == "minor_tick_length") c.minor_tick_length = read_f64(v);
              });
  return c;
}

GridConfig read_grid(const YAML::Node& n) {
  GridConfig c;
  read_record(n, "GridConfig", {"show", "color", "alpha"}, [&](const std::string& k, const YAML::Node& v) {
    if (k == "show") c.show = read_bool(v);
    // A colour read from hex is fully opaque; `alpha` is a separate member and is not folded into
    // it.
    if (k == "color") c.color = read_color(v);
    if (k == "alpha") c.alpha = read_f64(v);
  });
  return c;
}

ExperimentConfig read_experiment(const YAML::Node& n) {
  ExperimentConfig c;
  read_record(n, "ExperimentConfig", {"name", "status", "sqrt_s_tev", "lumi_fb_inv"},
              [&](const std::string& k, const YAML::Node& v) {
                if (k == "name") c.name = read_text(v);
                // An empty `status:` sets empty text, whereas leaving the key out keeps the
                // default.
                if (k == "status") c.status = read_text(v);
                if (k == "sqrt_s_tev") c.sqrt_s_tev = read_f64(v);
                if (k == "lumi_fb_inv") c.lumi_fb_inv = read_f64(v);
              });
  return c;
}

// Unlike an empty section, an empty colour is an error: `signal:` without a value reads as empty
// text, which `hex_checked` refuses. Omit the key to keep its default.
ColorsConfig read_colors(const YAML::Node& n) {
  ColorsConfig c;
  read_record(n, "ColorsConfig",
              {"observed", "expected", "band_1sigma", "band_2sigma", "signal", "positive_pull", "negative_pull"},
              [&](const std::string& k, const YAML::Node& v) {
                if (k == "observed") c.observed = read_color(v);
                if (k == "expected") c.expected = read_color(v);
                if (k == "band_1sigma") c.band_1sigma = read_color(v);
                if (k == "band_2sigma") c.band_2sigma = read_color(v);
                if (k == "signal") c.signal = read_color(v);
                if (k == "positive_pull") c.positive_pull = read_color(v);
                if (k == "negative_pull") c.negative_pull = read_color(v);
              });
  return c;
}

// A channel listed with no value still gets an entry in the map, with `blinded` false.
ChannelConfig read_channel(const YAML::Node& n) {
  ChannelConfig c;
  read_record(n, "ChannelConfig", {"blinded"}, [&](const std::string& k, const YAML::Node& v) {
    if (k == "blinded") c.blinded = read_bool(v);
  });
  return c;
}

OutputConfig read_output(const YAML::Node& n) {
  OutputConfig c;
  read_record(n, "OutputConfig", {"format", "dpi"}, [&](const std::string& k, const YAML::Node& v) {
    if (k == "format") c.format = read_text(v);
    // The limit makes the cast lossless: 4294967296 is refused instead of wrapping to 0.
    if (k == "dpi") c.dpi = static_cast<std::uint32_t>(read_unsigned(v, 0xFFFFFFFFu, "u32"));
  });
  return c;
}

DistributionsConfig read_distributions(const YAML::Node& n) {
  DistributionsConfig c;
  read_record(n, "DistributionsConfig", {"show_mc_band", "band_hatch", "ratio_y_range"},
              [&](const std::string& k, const YAML::Node& v) {
                if (k == "show_mc_band") c.show_mc_band = read_bool(v);
                if (k == "band_hatch") c.band_hatch = read_text(v);
                // Replaces both ends at once; a single bound cannot be overridden.
                if (k == "ratio_y_range") c.ratio_y_range = read_pair(v);
              });
  return c;
}

RankingConfig read_ranking(const YAML::Node& n) {
  RankingConfig c;
  read_record(n, "RankingConfig", {"top_n", "poi_label"}, [&](const std::string& k, const YAML::Node& v) {
    // `top_n: null` clears the limit, while `top_n: 0` stores a real 0.
    if (k == "top_n") c.top_n = read_opt_u64(v);
    if (k == "poi_label") c.poi_label = read_text(v);
  });
  return c;
}

PullsConfig read_pulls(const YAML::Node& n) {
  PullsConfig c;
  read_record(n, "PullsConfig", {"max_nps"}, [&](const std::string& k, const YAML::Node& v) {
    if (k == "max_nps") c.max_nps = read_opt_u64(v);
  });
  return c;
}

CorrConfig read_corr(const YAML::Node& n) {
  CorrConfig c;
  read_record(n, "CorrConfig", {"order", "cmap"}, [&](const std::string& k, const YAML::Node& v) {
    // `order` and `cmap` are also kept as written, with no check against known names.
    if (k == "order") c.order = read_text(v);
    if (k == "cmap") c.cmap = read_text(v);
  });
  return c;
}

// Each section is rebuilt from its own struct defaults and replaces the theme's section whole.
// That equals overlaying the theme only while `talvoris2026` returns plain defaults; a theme value
// set there would be lost once the YAML names that section.
VizConfig read_viz(const YAML::Node& n) {
  VizConfig c = talvoris2026();
  read_record(n, "VizConfig",
              {"theme", "figure", "font", "axes", "grid", "experiment", "colors", "palette", "sample_colors",
               "channels", "output", "distributions", "ranking", "pulls", "corr"},
              [&](const std::string& k, const YAML::Node& v) {
                // Only the name is stored; it does not select another set of defaults.
                if (k == "theme") c.theme = read_text(v);
                if (k == "figure") c.figure = read_figure(v);
                if (k == "font") c.font = read_font(v);
                if (k == "axes") c.axes = read_axes(v);
                if (k == "grid") c.grid = read_grid(v);
                if (k == "experiment") c.experiment = read_experiment(v);
                if (k == "colors") c.colors = read_colors(v);
                if (k == "palette") c.palette = read_text(v);
                if (k == "sample_colors") c.sample_colors = read_map<Color>(v, read_color);
                if (k == "channels") c.channels = read_map<ChannelConfig>(v, read_channel);
                if (k == "output") c.output = read_output(v);
                if (k == "distributions") c.distributions = read_distributions(v);
                if (k == "ranking") c.ranking = read_ranking(v);
                if (k == "pulls") c.pulls = read_pulls(v);
                if (k == "corr") c.corr = read_corr(v);
              });
  return c;
}

}  // namespace

VizConfig talvoris2026() { return VizConfig{}; }

std::expected<VizConfig, RenderError> resolve_config(std::optional<std::string_view> config_yaml) {
  if (!config_yaml) return talvoris2026();
  try {
    // Every document is parsed before the count is checked, so a syntax error in a second document
    // is reported as such.
    const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(*config_yaml));
    if (docs.size() > 1) {
      return std::unexpected(RenderError{RenderError::Kind::Config,
                                         "deserializing from YAML containing more than one document is not supported"});
    }
    // Text holding no document at all counts as no configuration.
    if (docs.empty()) return talvoris2026();
    std::size_t visits = 0;
    // Must run before `read_viz`, so that the readers work on a graph whose depth and size are
    // already bounded.
    check_depth(docs[0], 1, visits);
    return read_viz(docs[0]);
  } catch (const Fail& f) {
    return std::unexpected(RenderError{RenderError::Kind::Config, f.message});
  } catch (const YAML::Exception& e) {
    return std::unexpected(RenderError{RenderError::Kind::Config, e.what()});
  }
}

}  // namespace tl_viz_render
