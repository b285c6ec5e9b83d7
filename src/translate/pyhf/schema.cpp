#include "translate/pyhf/schema.hpp"

#include <type_traits>

namespace tl_translate::pyhf::schema {

namespace {

namespace jw = tl_support::json_write;

constexpr std::string_view kTypeNames[] = {"normfactor",  "normsys",   "histosys", "shapesys",
                                           "shapefactor", "staterror", "lumi",     "template_morphing"};

// The record a known modifier is read as once its tag is known: name, then data.
template <class Alt>
constexpr auto alternative_def() {
  return jr::record("Modifier", jr::field("name", &Alt::name), jr::field("data", &Alt::data));
}

// The tag value at the parser: one of the type names or an unsigned integer 0..7.
int read_tag(jr::Parser& p) {
  jr::Kind k;
  if (!p.peek(k)) return -1;
  if (k == jr::Kind::String) {
    std::string_view s;
    if (!p.read_string_view(s)) return -1;
    for (int i = 0; i < 8; ++i)
      if (kTypeNames[i] == s) return i;
    return -1;
  }
  if (k == jr::Kind::Number) {
    jr::Number n;
    if (!p.read_number(n)) return -1;
    if (n.type == jr::Number::Type::U64 && n.u < 8) return static_cast<int>(n.u);
  }
  return -1;
}

void emplace_alternative(Modifier& m, int tag) {
  switch (tag) {
    case 0:
      m.emplace<0>();
      break;
    case 1:
      m.emplace<1>();
      break;
    case 2:
      m.emplace<2>();
      break;
    case 3:
      m.emplace<3>();
      break;
    case 4:
      m.emplace<4>();
      break;
    case 5:
      m.emplace<5>();
      break;
    case 6:
      m.emplace<6>();
      break;
    default:
      m.emplace<7>();
      break;
  }
}

// Reads the data member of the known alternative m holds.
bool read_data(jr::Parser& p, Modifier& m) {
  return std::visit(
      [&](auto& a) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Unknown>) {
          return false;
        } else {
          return jr::read_value(p, a.data);
        }
      },
      m);
}

// The alternative whose data the value at the parser looks like, judged from its first
// member or element (-1: no guess). Used for data that comes before the tag.
int guess_from_data(jr::Parser& p) {
  const auto mark = p.mark();
  int guess = -1;
  jr::Kind k;
  std::string_view key;
  if (p.peek(k)) {
    if (k == jr::Kind::Array) {
      if (p.begin_array() && p.next_element() == jr::Next::Item && p.peek(k) && k == jr::Kind::Number) guess = 5;
    } else if (k == jr::Kind::Object) {
      if (p.begin_object() && p.next_key(key) == jr::Next::Item) {
        if (key == "hi_data" || key == "lo_data")
          guess = 2;
        else if (key == "hi" || key == "lo")
          guess = 1;
        else if (key == "coefficients")
          guess = 7;
      }
    }
  }
  p.rewind(mark);
  return guess;
}

// Object form: the "type" member may stand anywhere. Data met before the tag is read as
// the alternative its shape suggests and read again only when the tag says otherwise.
// Same rules as any record: unknown keys skipped, a repeated key or an absent name (or
// absent data, where data is required) fails.
bool read_object_form(jr::Parser& p, Modifier& m) {
  if (!p.begin_object()) return false;
  int tag = -1;
  int guessed = -1;  // alternative m holds with data read before the tag
  bool have_name = false;
  bool have_data = false;
  bool data_pending = false;
  std::string name;
  jr::Parser::Mark data_at{};
  std::string_view key;
  for (;;) {
    const jr::Next nx = p.next_key(key);
    if (nx == jr::Next::Fail) return false;
    if (nx == jr::Next::End) break;
    if (key == "type") {
      if (tag >= 0) return false;
      tag = read_tag(p);
      if (tag < 0) return false;
      if (guessed >= 0 && (tag == guessed || (guessed == 5 && tag == 3))) {
        if (tag == 3) m = ShapeSys{{}, std::move(std::get<StatError>(m).data)};
        data_pending = false;
      } else {
        emplace_alternative(m, tag);
      }
    } else if (key == "name") {
      if (have_name) return false;
      have_name = true;
      if (!p.read_string(name)) return false;
    } else if (key == "data") {
      if (have_data) return false;
      have_data = true;
      if (tag >= 0) {
        if (!read_data(p, m)) return false;
        continue;
      }
      data_at = p.mark();
      data_pending = true;
      const int guess = guess_from_data(p);
      if (guess >= 0) {
        emplace_alternative(m, guess);
        if (read_data(p, m)) {
          guessed = guess;
          continue;
        }
        p.rewind(data_at);
      }
      if (!p.skip_value()) return false;
    } else if (!p.skip_value()) {
      return false;
    }
  }
  if (tag < 0 || !have_name) return false;
  if (!have_data && tag != 0 && tag != 4 && tag != 6) return false;  // data optional for normfactor, shapefactor, lumi
  if (data_pending) {
    const auto end = p.mark();
    p.rewind(data_at);
    if (!read_data(p, m)) return false;
    p.rewind(end);
  }
  std::visit(
      [&](auto& a) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(a)>, Unknown>) a.name = std::move(name);
      },
      m);
  return true;
}

// Array form: [tag, name, data], data optional where the alternative allows it.
template <class Alt>
bool read_array_rest(jr::Parser& p, Modifier& m) {
  static constexpr auto def = alternative_def<Alt>();
  Alt alt;
  if (!jr::read_record_elements(p, alt, def, 1)) return false;
  m = std::move(alt);
  return true;
}

bool read_array_form(jr::Parser& p, Modifier& m) {
  if (!p.begin_array() || p.next_element() != jr::Next::Item) return false;
  switch (read_tag(p)) {
    case 0:
      return read_array_rest<NormFactor>(p, m);
    case 1:
      return read_array_rest<NormSys>(p, m);
    case 2:
      return read_array_rest<HistoSys>(p, m);
    case 3:
      return read_array_rest<ShapeSys>(p, m);
    case 4:
      return read_array_rest<ShapeFactor>(p, m);
    case 5:
      return read_array_rest<StatError>(p, m);
    case 6:
      return read_array_rest<Lumi>(p, m);
    case 7:
      return read_array_rest<TemplateMorphing>(p, m);
    default:
      return false;
  }
}

}  // namespace

std::string_view modifier_type_name(const Modifier& m) {
  const std::size_t i = m.index();
  return i < 8 ? kTypeNames[i] : std::string_view("unknown");
}

std::string_view modifier_name(const Modifier& m) {
  return std::visit(
      [](const auto& a) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Unknown>) {
          if (a.value.is_object()) {
            const auto& obj = a.value.template get_ref<const nlohmann::json::object_t&>();
            const auto it = obj.find("name");
            if (it != obj.end() && it->second.is_string()) return it->second.template get_ref<const std::string&>();
          }
          return "unknown";
        } else {
          return a.name;
        }
      },
      m);
}

bool json_read_value(jr::Parser& p, Modifier& m) {
  const auto mark = p.mark();
  jr::Kind k;
  if (!p.peek(k)) return false;
  if (k == jr::Kind::Object ? read_object_form(p, m) : k == jr::Kind::Array && read_array_form(p, m)) return true;
  // Any failure of the tagged reading is dropped: the element is kept as it stands.
  p.rewind(mark);
  nlohmann::json v;
  if (!p.read_generic(v)) return false;
  m = Unknown{std::move(v)};
  return true;
}

void json_write_value(jw::Writer& w, const Modifier& m) {
  std::visit(
      [&](const auto& a) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Unknown>) {
          w.generic(a.value);
        } else {
          w.begin_object();
          w.key("type");
          w.string(kTypeNames[m.index()]);
          w.key("name");
          w.string(a.name);
          w.key("data");
          jw::write_value(w, a.data);
          w.end_object();
        }
      },
      m);
}

tl_core::Result<Workspace> Workspace::from_json_str(std::string_view text) {
  auto r = jr::from_str<Workspace>(text);
  if (!r) return tl_core::fail(tl_core::Error::json(r.error().text()));
  return std::move(*r);
}

std::string Workspace::to_json(JsonStyle style) const { return jw::to_string(*this, style); }

std::string Channel::to_json(JsonStyle style) const { return jw::to_string(*this, style); }

}  // namespace tl_translate::pyhf::schema
