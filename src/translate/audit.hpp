// Audit of a model document given as JSON text: a HistFactory JSON workspace or a
// simplified-likelihood document (HS3 is refused), summarised without building a model.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "translate/pyhf/audit.hpp"
#include "translate/simplified/audit.hpp"

namespace tl_translate::audit {

// Exactly one of the two reports. Both are held behind pointers, which keeps moves of the
// artifact trivial.
using WorkspaceAuditArtifact = std::variant<std::unique_ptr<pyhf::audit::WorkspaceAuditReport>,
                                            std::unique_ptr<simplified::audit::SimplifiedLikelihoodAudit>>;

tl_core::Result<WorkspaceAuditArtifact> audit_workspace_json(std::string_view text);

// The artifact as a JSON object with keys in ascending byte order; absent optional values and
// non-finite floats become null.
tl_core::Result<nlohmann::json> audit_artifact_to_json(const WorkspaceAuditArtifact& artifact);

}  // namespace tl_translate::audit
