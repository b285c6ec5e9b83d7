// The frequentist procedures for the HistFactory model, compiled once for the module.
#include "inference/frequentist/instantiate.hpp"
#include "inference/histfactory/toy_ops.hpp"

TL_FREQUENTIST_INSTANTIATE(tl_translate::pyhf::model::HistFactoryModel);
