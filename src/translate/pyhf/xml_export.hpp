// A workspace as the text of a HistFactory XML combination: the combination document and
// one document per channel, returned as (file name, text) pairs. No file and no histogram
// is written; bin contents appear in XML comments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "translate/pyhf/schema.hpp"

namespace tl_translate::pyhf::xml_export {

using XmlFile = std::pair<std::string, std::string>;  // (file name, document text)

// The combination document "{prefix}/combination.xml" first, then "{prefix}/{channel}.xml"
// per channel in order. Names are escaped wherever they enter the XML. Fails only for a
// channel name that would make its file name leave the prefix: one containing '/' or '\',
// or equal to "." or "..".
tl_core::Result<std::vector<XmlFile>> workspace_to_xml(const schema::Workspace& ws, std::string_view output_prefix);

}  // namespace tl_translate::pyhf::xml_export
