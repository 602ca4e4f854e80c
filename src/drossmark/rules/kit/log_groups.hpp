#pragma once
// A region's log groups and each group's own documents, read once for the account's scan and shared by
// both log-group rules and the reference map (core::shared_call): one DescribeLogGroups listing per
// region, kept without its page tokens and within the answer budget, the region's group tags from one
// tagging listing (tag_listing.hpp), and one DescribeSubscriptionFilters, DescribeLogStreams... per group
// and input, however many rules ask.
#include <memory>
#include <string>

#include "drossmark/core/shared_call.hpp"
#include "drossmark/rules/kit/scan_context.hpp"
#include "drossmark/rules/kit/tag_listing.hpp"
#include "drossmark/rules/kit/tags.hpp"

namespace drossmark::rules::kit {

// The region's log groups, every page (errors kept: pages_or_throw()).
std::shared_ptr<const core::CallResult> region_log_groups(const Scan& s);

// One of a group's own reads: {"logGroupName": group} with `more` input members (errors kept).
std::shared_ptr<const core::CallResult> log_group_read(const Scan& s, const std::string& operation,
                                                       const std::string& group, const Json& more = Json::object());

// The group's tags, from the region's tagging listing of log groups (a group it does not list has none);
// throws the listing's error: the tags are unknown, not empty. Record a failure as TAG_LISTING_OPERATION.
TagMap log_group_tags(const Scan& s, const std::string& group);

}  // namespace drossmark::rules::kit
