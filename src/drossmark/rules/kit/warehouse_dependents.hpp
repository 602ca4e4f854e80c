#pragma once
// What else uses a Redshift cluster, for the rules that propose pausing or removing one: datashares it
// produces for consumers, accounts authorized to reach it through Redshift-managed VPC endpoints,
// scheduled actions that target it, usage limits set on it, and the cross-region copy of its snapshots.
// The region-wide reads are made once for the account's scan and shared; each runs on the first of()
// of a rule run and records its failure with that run.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drossmark/rules/kit/dependents.hpp"

namespace drossmark::rules::kit {

class WarehouseDependents {
 public:
  explicit WarehouseDependents(const Scan& s) : s_(s) {}
  // Everything that uses the cluster (a DescribeClusters entry), with the places that could not be read.
  Dependents of(const Json& cluster);

  // Key (cluster identifier or namespace ARN) -> what names it.
  using Uses = std::multimap<std::string, std::string>;

 private:
  void read_region();
  const Scan& s_;
  bool read_ = false;
  struct Source {
    std::string operation;
    std::shared_ptr<const Uses> uses;
  };
  std::vector<Source> sources_;
};

// The dry-run plan's entries for the region-wide reads above (made once per account scan, shared).
std::vector<core::rehearsal::ApiCallDescriptor> warehouse_dependent_calls();

// The texts the remediation advice adds for a finding's "depended_on_by": one precondition each.
std::vector<std::string> dependent_preconditions(const Json& evidence, const std::string& action);

}  // namespace drossmark::rules::kit
