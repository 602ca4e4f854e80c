#pragma once
// What the rule tests share: an account behind the recording fake, a fixed scan time, pricing
// snapshots written for one test, and a look-up of findings by resource id.
#include <memory>
#include <string>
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

// A recording fake whose STS GetCallerIdentity answers TEST_ACCOUNT.
std::shared_ptr<FakeAws> fake_account();

// A loader over a snapshot document {"generated_at": ..., "prices": prices} written to a temporary
// file (removed when the process ends).
std::shared_ptr<const pricing::snapshot::SnapshotLoader> snapshot_of(const Json& prices);

// The finding for resource_id, or nullptr.
const core::schemas::Finding* finding_for(const std::vector<core::schemas::Finding>& findings,
                                          const std::string& resource_id);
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
