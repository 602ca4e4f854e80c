#pragma once
// Imports AWS Cost Optimization Hub recommendations as findings. Read-only: IAM action
// cost-optimization-hub:ListRecommendations.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/schemas.hpp"

namespace drossmark::ingestion::savings_feed {

using core::schemas::Category;
using core::schemas::Finding;

// Keyed by the Hub's kind name (the record's "currentResourceType", e.g. "Ec2Instance"); the
// reservation kinds are known both as "...ReservedNodes" and as the API's "...ReservedInstances".
extern const std::map<std::string, Category> SOURCE_TO_CATEGORY;
extern const std::map<std::string, std::string> SOURCE_TO_RESOURCE_TYPE;
inline constexpr const char* KIND_FIELD = "currentResourceType";

// One recommendation record to a finding (rule id "HUB-<kind>"), or none when it names no resource.
// A malformed record throws.
std::optional<Finding> map_recommendation(const Json& rec, const std::string& tenant_id);

// Read-only client for AWS Cost Optimization Hub (always in us-east-1). It keeps the session.
class CostOptimizationHubClient {
 public:
  explicit CostOptimizationHubClient(std::shared_ptr<aws::Session> session) : session_(std::move(session)) {}

  // Pages of min(max_results, 100) until the listing ends or at least max_results findings were
  // gathered (the last page is kept whole). max_results must be > 0 (std::invalid_argument).
  // Never throws for AWS failures: they are logged and what was gathered is returned.
  // When the listing fails, *failure (when given) receives the error text: the findings returned are
  // then only those read before it, possibly none. A record skipped for an unusable amount or ARN is
  // named there too ("recommendations: one skipped: ..."; several joined by "; ").
  std::vector<Finding> ingest(const std::string& tenant_id = "default", long long max_results = 1000,
                              std::optional<std::string>* failure = nullptr) const;

 private:
  std::shared_ptr<aws::Session> session_;
};

}  // namespace drossmark::ingestion::savings_feed
