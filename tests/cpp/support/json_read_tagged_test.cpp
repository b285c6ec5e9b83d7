// Tagged enums, pairs and paths of the record layer, read from JSON text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/json_read.hpp"

namespace tg {

using namespace tl_support::json_read;

// One struct holds the fields of both kinds, and kind tells which of them were read. The
// enumerators' values matter, because the reader's variant index is cast straight to Kind.
struct Shape {
  enum class Kind : unsigned char { Circle, Rect } kind = Kind::Circle;
  double r = 0.0;
  std::pair<double, double> size{0.0, 0.0};
  std::optional<std::string> label;
  std::filesystem::path texture;
};

// The second array maps each name to a variant index, so "circle" and its alias "disc" both give 0
// and "rect" gives 1. The variant records must stand in the order of Kind, and the order of fields
// inside a record is also their order in the array form.
constexpr auto json_tagged(tag<Shape>) {
  return tagged(
      "Shape", "type", std::array<std::string_view, 3>{"circle", "disc", "rect"}, std::array<unsigned char, 3>{0, 0, 1},
      +[](Shape& s, std::size_t k) { s.kind = static_cast<Shape::Kind>(k); },
      variant_record("Shape::Circle", field("r", &Shape::r), field("label", &Shape::label)),
      variant_record("Shape::Rect", field("size", &Shape::size), field("texture", &Shape::texture)));
}

}  // namespace tg

namespace {

using tg::Shape;
using tl_support::json_read::from_str;

std::string cause(std::string_view text) {
  auto r = from_str<Shape>(text);
  return r ? "<ok>" : r.error().message;
}

TEST(JsonReadTagged, KindsFormsAndTexts) {
  // The tag anywhere among the keys, an alias name, and the array form.
  auto a = from_str<Shape>(R"({"r": 2, "label": "x", "type": "disc", "size": "ignored"})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->kind, Shape::Kind::Circle);
  EXPECT_EQ(a->r, 2.0);
  EXPECT_EQ(a->label, "x");
  auto b = from_str<Shape>(R"(["rect", [1, 2.5], "t.png"])");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->kind, Shape::Kind::Rect);
  EXPECT_EQ(b->size, (std::pair<double, double>{1.0, 2.5}));
  EXPECT_EQ(b->texture, std::filesystem::path("t.png"));
  // The optional label may be missing from the end of the array. The required texture may not, as
  // a case below shows.
  EXPECT_EQ(cause(R"(["circle", 1])"), "<ok>");

  struct Case {
    std::string text, cause;
  };
  // Each text is matched against the full message, so the cases also fix which error wins when an
  // input has several.
  const std::vector<Case> cases{
      {R"({"type": "rect", "type": "rect", "size": 1})", "duplicate field `type`"},
      {R"({"size": [1, 2]})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type": "square"})", "unknown variant `square`, expected one of `circle`, `disc`, `rect`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Shape"},
      // A bad field comes before a missing one; fields of other kinds are skipped.
      {R"({"type": "rect", "r": "no", "texture": 3})", "invalid type: integer `3`, expected path string"},
      {R"({"type": "rect", "texture": "t"})", "missing field `size`"},
      {R"({"type": "rect", "size": [1], "texture": "t"})", "invalid length 1, expected an array of length 2"},
      {R"({"type": "rect", "size": [1, 2, 3], "texture": "t"})", "trailing characters"},
      {R"(["rect", [1, 2]])", "invalid length 1, expected struct variant Shape::Rect with 2 elements"},
      {R"(["circle", 1, null, 4])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(cause(c.text), c.cause) << c.text;
}

}  // namespace
