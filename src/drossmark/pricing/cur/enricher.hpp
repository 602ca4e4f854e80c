#pragma once
// Reprices findings from CUR (Cost and Usage Report) data.
//
// For each finding whose resource CUR knows:
// - idle and orphaned findings (their waste is the resource's whole cost) take the amortized
//   monthly cost as estimated and adjusted waste and the pricing basis "cur-amortized" — only the
//   first such finding of a resource, so two findings on one resource never both claim its full cost;
// - findings whose waste is only part of the resource's cost (overprovisioned, commitment mismatch,
//   schedule blindness, modernization), and later findings on an already repriced resource, keep
//   their waste and get the CUR evidence only;
// - findings priced from actual recommendations (pricing basis "actual") are left untouched;
// - a stopped instance (AWS-EC2-001) is never repriced from its own rows, which hold only the hours
//   it ran before it stopped: it takes the sum of the rows of the volumes in its evidence
//   "volume_ids" when CUR knows every one of them, and keeps its estimate otherwise.
// Evidence added: cur_blended_monthly, cur_amortized_monthly, cur_pricing_term, cur_usage_type.
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/pricing/cur/cur_querier.hpp"

namespace drossmark::pricing::cur::enricher {

// Changes the findings in place and returns the same list. lookback_days must be > 0
// (std::invalid_argument). Errors of the cost source propagate before any finding is changed.
std::vector<core::schemas::Finding>& enrich_findings_with_cur(std::vector<core::schemas::Finding>& findings,
                                                              cur_querier::CurCostSource& cur_querier,
                                                              int lookback_days = 30);

}  // namespace drossmark::pricing::cur::enricher
