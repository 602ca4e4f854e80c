#pragma once
// What the rule tests share: an account behind the recording fake, a fixed scan time, pricing
// snapshots written for one test, and a look-up of findings by resource id.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/core/scan_options.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/time.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::testing {

inline constexpr const char* TEST_ACCOUNT = "111122223333";
// Every rule test scans at this time (passed as the scan_time option).
inline Timestamp scan_time() { return Timestamp::utc(2025, 1, 31, 12, 0, 0); }

// A recording fake whose STS GetCallerIdentity answers TEST_ACCOUNT, and whose tagging listing
// (GetResources) lists no tagged resource unless a test scripts it (script_tag_listing).
std::shared_ptr<FakeAws> fake_account();

// One entry of the tagging listing as AWS writes it: the resource's ARN and its tags as a Key/Value list
// (tags: a {"key": "value"} map).
Json tag_mapping(const std::string& arn, const Json& tags);
// The tagging listing (resourcegroupstaggingapi GetResources) answers, per resource type asked for
// ("logs:log-group"), the given entries in one page; a type not given lists nothing. A request that asks
// for anything but one type at 100 a page is answered InvalidParameterException.
void script_tag_listing(FakeAws& aws, const std::map<std::string, std::vector<Json>>& entries_by_type);
// The region a bucket's LocationConstraint names (none or "": us-east-1; "EU": eu-west-1): the region
// whose tagging listing holds the bucket.
std::string constraint_region(const Json& constraint);

// A loader over a snapshot document {"generated_at": ..., "prices": prices} written to a temporary
// file (removed when the process ends).
std::shared_ptr<const pricing::snapshot::SnapshotLoader> snapshot_of(const Json& prices);

// The finding for resource_id, or nullptr.
const core::schemas::Finding* finding_for(const std::vector<core::schemas::Finding>& findings,
                                          const std::string& resource_id);
// The finding rule_id made for resource_id, or nullptr.
const core::schemas::Finding* finding_for(const std::vector<core::schemas::Finding>& findings,
                                          const std::string& rule_id, const std::string& resource_id);
// Resources nothing names, as (rule id, resource id): each finding must say so and keep its command, and
// every command, run with the AWS CLI against the emulator at emulator_url (side by side), must succeed.
void expect_spare_scripts_succeed(const std::vector<core::schemas::Finding>& findings,
                                  const std::vector<std::pair<std::string, std::string>>& spare,
                                  const std::string& emulator_url);
// One rule run with its absorbed look-up failures recorded, as the runner records them.
struct RuleRun {
  std::vector<core::schemas::Finding> findings;
  std::vector<core::LookupFailure> lookups;
};
// rule.scan(session, region, "test-tenant", options) with a look-up failure log attached; the scan
// time is scan_time() unless the options give one.
RuleRun scan_recording_lookups(const core::detector_core::BaseRule& rule, ::aws::Session& session,
                               const std::string& region, core::ScanOptions options = {});

// Empty answers (fallbacks, so whatever a test scripts replaces them) for every source of the reference
// map: nothing names the instances, load balancers and NAT gateways a test lists.
void script_no_dependents(FakeAws& aws);

// The evidence keys in their order.
std::vector<std::string> keys_of(const Json& object);

}  // namespace drossmark::testing
