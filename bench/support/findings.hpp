// Findings shaped like a real scan's, in any number, for the store and memory benchmarks: each is
// a stopped instance as the idle-instance rule reports it (evidence, tags, the rule's own stamped
// remediation), spread over categories, confidences, reaches, priorities, drift and pricing bases
// so that every breakdown of a summary has several groups.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"

namespace drossmark::bench {

// The index-th finding of a synthetic account (deterministic apart from finding_id). Without
// with_remediation it has none, as most rules return them (the runner attaches it).
core::schemas::Finding synthetic_finding(std::size_t index, const std::string& tenant_id,
                                         const std::string& region = "us-east-1",
                                         bool with_remediation = true);
// The idle-instance rule's stamped remediation of a finding.
core::schemas::Remediation synthetic_remediation(const core::schemas::Finding& finding);
// count findings, indexes first..first+count-1.
std::vector<core::schemas::Finding> synthetic_findings(std::size_t count, const std::string& tenant_id,
                                                       std::size_t first = 0);

}  // namespace drossmark::bench
