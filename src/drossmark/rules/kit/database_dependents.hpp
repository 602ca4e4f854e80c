#pragma once
// What else depends on an RDS DB instance, for the rules that propose changing its class or engine:
// its read replicas and the source it replicates from, the DB cluster it belongs to (its writer, its
// readers, a global database), the RDS proxies that route to it and the blue/green deployments that hold
// it. The region-wide reads (clusters, proxies and their targets, blue/green deployments) are made once
// for the account's scan and shared; each runs on the first of() of a rule run and records its failure.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drossmark/rules/kit/dependents.hpp"

namespace drossmark::rules::kit {

struct DatabaseUse {
  Dependents dependents;
  // Why a command on the instance alone would break what depends on it (a cluster member's class is
  // the cluster's, a replica's source must stay in step, a blue/green deployment holds it); "" when a
  // command may stand.
  std::string advice_only_reason;
};

class DatabaseDependents {
 public:
  explicit DatabaseDependents(const Scan& s) : s_(s) {}
  // Everything that depends on the instance (a DescribeDBInstances entry).
  DatabaseUse of(const Json& db);
  // Adds "depended_on_by", "dependency_checks_unread" and, when set, "advice_only_reason".
  static void mark(const DatabaseUse& use, Json& evidence);

  using Uses = std::multimap<std::string, std::string>;  // instance id or ARN -> what

 private:
  void read_region();
  const Scan& s_;
  bool read_ = false;
  std::shared_ptr<const std::map<std::string, Json>> clusters_;  // cluster id -> DescribeDBClusters entry
  std::shared_ptr<const Uses> proxies_;
  std::shared_ptr<const Uses> blue_green_;
};

// The "advice_only_reason" of a finding's evidence ("" when absent).
std::string advice_only_reason(const Json& evidence);

}  // namespace drossmark::rules::kit
