#include "translate/pyhf/schema.hpp"

#include <type_traits>

namespace tl_translate::pyhf::schema {

namespace {

namespace jw = tl_support::json_write;

constexpr std::string_view kTypeNames[] = {"normfactor", "normsys",     "histosys", "shapesys",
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

// Looks ahead for the tag of a modifier element: the single "type" member of an object
// (wherever it stands) or the first element of an array. -1 when there is no valid tag.
int scan_tag(jr::Parser& p) {
  jr::Kind k;
  if (!p.peek(k)) return -1;
  if (k == jr::Kind::Array) {
    if (!p.begin_array() || p.next_element() != jr::Next::Item) return -1;
    return read_tag(p);
  }
  if (k != jr::Kind::Object || !p.begin_object()) return -1;
  int tag = -1;
  int count = 0;
  std::string_view key;
  for (;;) {
    const jr::Next nx = p.next_key(key);
    if (nx == jr::Next::Fail) return -1;
    if (nx == jr::Next::End) break;
    if (key == "type") {
      if (++count > 1) return -1;
      tag = read_tag(p);
      if (tag < 0) return -1;
    } else if (!p.skip_value()) {
      return -1;
    }
  }
  return count == 1 ? tag : -1;
}

template <class Alt>
bool read_alternative(jr::Parser& p, Modifier& m) {
  static constexpr auto def = alternative_def<Alt>();
  Alt alt;
  jr::Kind k;
  if (!p.peek(k)) return false;
  bool ok;
  if (k == jr::Kind::Object) {
    // The "type" member is skipped like any key outside the record.
    ok = jr::read_record_object(p, alt, def);
  } else {
    ok = p.begin_array() && p.next_element() == jr::Next::Item && p.skip_value() &&
         jr::read_record_elements(p, alt, def, 1);
  }
  if (ok) m = std::move(alt);
  return ok;
}

bool read_tagged(jr::Parser& p, int tag, Modifier& m) {
  switch (tag) {
    case 0: return read_alternative<NormFactor>(p, m);
    case 1: return read_alternative<NormSys>(p, m);
    case 2: return read_alternative<HistoSys>(p, m);
    case 3: return read_alternative<ShapeSys>(p, m);
    case 4: return read_alternative<ShapeFactor>(p, m);
    case 5: return read_alternative<StatError>(p, m);
    case 6: return read_alternative<Lumi>(p, m);
    case 7: return read_alternative<TemplateMorphing>(p, m);
    default: return false;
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
  const int tag = scan_tag(p);
  p.rewind(mark);
  if (tag >= 0) {
    if (read_tagged(p, tag, m)) return true;
    p.rewind(mark);
  }
  // Any failure of the tagged reading is dropped: the element is kept as it stands.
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
