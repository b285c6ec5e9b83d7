// A simplified likelihood as an ordinary HistFactory workspace: every bin a main bin of its
// channel, the signal scaled by the parameter of interest, and one shape variation of the
// background per basis component, shared by all channels.
#pragma once

#include "core/error.hpp"
#include "translate/pyhf/schema.hpp"
#include "translate/simplified/schema.hpp"

namespace tl_translate::simplified::convert {

tl_core::Result<pyhf::schema::Workspace> simplified_to_workspace(const schema::SimplifiedLikelihoodWorkspace& doc);

}  // namespace tl_translate::simplified::convert
