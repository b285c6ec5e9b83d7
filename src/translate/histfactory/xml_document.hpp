// Reading of one HistFactory XML file and the value rules shared by the combination and
// channel readers: strict numbers and booleans, element text, names compared by local name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "core/error.hpp"

namespace tl_translate::histfactory {

// A parsed file; the document owns every node handed out below.
struct XmlDocument {
  pugi::xml_document doc;
  pugi::xml_node root;
};

// Reads the file at `path` as UTF-8, drops the lines that open with a document type
// declaration and parses the rest. Errors: "reading {}: {}" and "parsing {}: {}".
tl_core::Status load_xml_file(const std::string& path, XmlDocument& out);

// The text of `xml` with every line whose first non-blank characters are "<!DOCTYPE"
// removed; lines are joined with single line feeds.
std::string strip_doctype_lines(std::string_view xml);

// A complete decimal floating-point literal as written (no surrounding blanks), or the words
// inf, infinity and nan in any letter case, each with an optional sign.
std::optional<double> parse_number(std::string_view s);
// True exactly for "true" in any ASCII letter case.
bool parse_bool(std::string_view s);

// The element's name without a namespace prefix.
std::string_view local_name(const char* name);
// Element children of `node` with the given local name, in document order.
std::vector<pugi::xml_node> children_named(pugi::xml_node node, std::string_view name);
pugi::xml_node first_child_named(pugi::xml_node node, std::string_view name);

// An attribute's value by local name; absent when the element has no such attribute.
std::optional<std::string> attr(pugi::xml_node node, std::string_view name);
// Required attribute: the Xml error "missing attribute '{}'" when absent.
tl_core::Result<std::string> attr_string(pugi::xml_node node, std::string_view name);
std::optional<double> attr_number(pugi::xml_node node, std::string_view name);
bool attr_bool(pugi::xml_node node, std::string_view name);

// The character data that starts the element (CDATA included); absent when the element is
// empty or begins with an element, a comment or a processing instruction.
std::optional<std::string> element_text(pugi::xml_node node);

std::string trim(std::string_view s);
std::vector<std::string> split_whitespace(std::string_view s);

}  // namespace tl_translate::histfactory
