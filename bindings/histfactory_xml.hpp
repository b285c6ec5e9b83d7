// The XML import behind HistFactoryModel.from_xml and from_histfactory.
#pragma once

#include <string>

#include "inference/histfactory/model.hpp"

namespace tl_py {

// A combination file and its channel files and ROOT histograms, compiled as a HistFactory
// JSON workspace would be; raises ValueError with the import's prefixes.
tl_translate::pyhf::model::HistFactoryModel model_from_xml_path(const std::string& xml_path);

}  // namespace tl_py
