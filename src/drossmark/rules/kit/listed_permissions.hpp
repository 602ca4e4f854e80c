#pragma once
// The IAM actions a rule declares, for the rules whose entry in the permissions table may be missing.
#include <string>
#include <vector>

#include "drossmark/providers/aws/access_grants.hpp"

namespace drossmark::rules::kit {

// The actions the permissions table lists for rule_id; none when it has no entry (the rule still runs,
// and declares no actions), where access_grants::rule_permissions would refuse the id.
inline std::vector<std::string> listed_permissions(const std::string& rule_id) {
  const auto* entry = providers::aws::access_grants::find_rule_permissions(rule_id);
  return entry ? *entry : std::vector<std::string>{};
}

}  // namespace drossmark::rules::kit
