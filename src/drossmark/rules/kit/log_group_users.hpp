#pragma once
// What reads from or writes to the log groups of one region, for the rules that delete a group or
// change what it keeps: its subscription filters, its metric filters and the alarms on their metrics,
// the account's subscription filter policies, its deletion protection, and the services configured to
// write to it (CloudTrail trails, VPC flow logs, Lambda functions, ECS task definitions' awslogs
// driver, log deliveries). The region-wide reads are made once for the account's scan and shared.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drossmark/rules/kit/dependents.hpp"

namespace drossmark::rules::kit {

// Group name -> what names it, in reading order.
using GroupUses = std::multimap<std::string, std::string>;

// An account-level subscription filter policy: it streams every group of the account except the
// excluded ones (its selection criteria `LogGroupName NOT IN [...]`); criteria we cannot read are taken
// to select every group.
struct AccountSubscriptionPolicy {
  std::string name;
  std::vector<std::string> excluded;
};

// One rule run's view of who uses the region's log groups. The region-wide reads are made on the first
// users_of (not when no group is a candidate), each failure recorded once with the rule run.
class LogGroupUsers {
 public:
  explicit LogGroupUsers(const Scan& s) : s_(s) {}

  // Everything that uses the group (a DescribeLogGroups entry), with the places that could not be read;
  // asks DescribeSubscriptionFilters for this group (recorded with the rule run when it fails).
  Dependents users_of(::aws::Client& logs, const Json& group);

 private:
  void read_region();
  const Scan& s_;
  bool read_ = false;
  // One region-wide source: its operation, and its uses (null when it could not be read).
  struct Source {
    std::string operation;
    std::shared_ptr<const GroupUses> uses;
  };
  std::vector<Source> sources_;
  std::shared_ptr<const std::vector<AccountSubscriptionPolicy>> policies_;
  std::shared_ptr<const std::multimap<std::string, std::string>> alarms_;  // "namespace\nmetric" -> alarm
  std::shared_ptr<const std::vector<Json>> metric_filters_;
};

// The parts of a selection criteria text `LogGroupName NOT IN ["a", "b"]`: the excluded names, or none
// when the text has another form.
std::optional<std::vector<std::string>> excluded_log_groups(const std::string& selection_criteria);

// The log group name of a log group ARN of the region ("arn:aws:logs:eu-west-1:1111:log-group:/a/b:*"),
// or none when the ARN is no log group's or names another region.
std::optional<std::string> log_group_of_arn(const std::string& arn, const std::string& region);

}  // namespace drossmark::rules::kit
