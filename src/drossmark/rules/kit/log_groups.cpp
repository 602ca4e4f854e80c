/*
 * Passes log-group reads to the scan's shared reads and tag listing, taking session and region
 * from the Scan and keeping no state here.
 */
#include "drossmark/rules/kit/log_groups.hpp"

namespace drossmark::rules::kit {

std::shared_ptr<const core::CallResult> region_log_groups(const Scan& s) {
  return core::shared_call(s.session(), s.shared_reads(), s.region(), "logs", "DescribeLogGroups", Json::object());
}

std::shared_ptr<const core::CallResult> log_group_read(const Scan& s, const std::string& operation,
                                                       const std::string& group, const Json& more) {
  Json input = {{"logGroupName", group}};
  // Members of more are written after the group name, so a logGroupName among them would replace
  // it; a more that is not an object is ignored.
  if (more.is_object())
    for (const auto& [key, value] : more.items()) input[key] = value;
  return core::shared_call(s.session(), s.shared_reads(), s.region(), "logs", operation, input);
}

TagMap log_group_tags(const Scan& s, const std::string& group) {
  return listed_tags(s, LOG_GROUP_TAGS, group);
}

}  // namespace drossmark::rules::kit
