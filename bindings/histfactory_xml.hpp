// What the HistFactory model class and the XML import entry points share across their two
// binding files.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "inference/histfactory/model.hpp"

namespace tl_py {

// A combination file and its channel files and ROOT histograms, compiled as a HistFactory
// JSON workspace would be; raises ValueError with the import's prefixes.
tl_translate::pyhf::model::HistFactoryModel model_from_xml_path(const std::string& xml_path);

// A new Python HistFactoryModel owning the model.
pybind11::object histfactory_model_object(tl_translate::pyhf::model::HistFactoryModel model);

}  // namespace tl_py
