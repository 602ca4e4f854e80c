#pragma once
// What the scan adds to its rules' findings before scoring: imported recommendations (Compute
// Optimizer, Cost Optimization Hub), repricing from the Cost and Usage Report, then one marking of the
// proposals that price the same dollars and one scoring over the whole scan.
#include <vector>

#include "drossmark/scan/identity.hpp"
#include "drossmark/scan/request.hpp"
#include "drossmark/scan/result.hpp"

namespace drossmark::scan::enrich {

// Adds to and reprices outcome.findings, marks overlaps and scores them; returns the imports that
// failed (each a failure of the scan, never of the findings already made).
std::vector<FailedImport> enrich_and_score(const ScanRequest& request, const identity::Identity& identity,
                                           const identity::Regions& regions, RunOutcome& outcome);

}  // namespace drossmark::scan::enrich
