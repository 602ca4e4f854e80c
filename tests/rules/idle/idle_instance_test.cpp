/*
 * Checks the rule AWS-EC2-001, which reports EC2 instances stopped for at least a threshold of
 * days, and the remediation texts it writes for them. The scan tests script a fake AWS account,
 * run the rule at the fixed time 2025-01-31 12:00 UTC and then read the findings, their evidence
 * and the calls the account recorded. Small JSON builders make the instance, its stop time and its
 * volumes, and their dates only give the expected day counts against that scan time. The
 * remediation tests need no scan: they build a bare finding, compare the generated script,
 * Terraform and workflow, and run some scripts against a stub aws command.
 */
#include "drossmark/rules/idle/idle_instance.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/pricing/decay.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "rules/rule_test_support.hpp"
#include "support/references_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::idle::idle_instance {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;
using exemptions::label_waiver::ExemptionChecker;
using pricing::cost_estimator::CostEstimator;

// An account where nothing depends on the instances (no group, route, address or target group names them).
std::shared_ptr<drossmark::testing::FakeAws> account() {
  auto aws = drossmark::testing::fake_account();
  // Both scripts are needed before a scan that finds a stopped instance: the rule then also reads
  // what can name the instance, and those reads need answers that name nothing.
  drossmark::testing::script_no_references(*aws);
  drossmark::testing::script_no_dependents(*aws);
  return aws;
}

// Builds one DescribeInstances item. The keys of extra replace the defaults at the top level, so
// passing State swaps the whole object. The defaults hold no tags, no mappings and no stop reason,
// so an instance without extra has no time to be judged by.
Json instance(const std::string& id, const Json& extra = Json::object()) {
  Json i = {{"InstanceId", id}, {"InstanceType", "t3.micro"}, {"State", {{"Name", "stopped"}}}};
  i.update(extra);
  return i;
}
// Puts the time where the rule looks for it, inside the text of the transition reason. It takes
// "YYYY-MM-DD HH:MM:SS" and adds the parentheses and the GMT mark; without that mark the rule
// falls back to the launch time.
Json stopped_at(const std::string& gmt) {
  return {{"StateTransitionReason", "User initiated (" + gmt + " GMT)"}};
}
// Wraps the instances in a single reservation, the nesting EC2 answers with. Findings are later
// read by index in this same order.
Json listing(const std::vector<Json>& instances) {
  return {{"Reservations", {{{"Instances", instances}}}}};
}

// Fixes the clock so that day counts are exact, and leaves the rest at its default: no estimator,
// no exemption checker and no override, which means a threshold of 7 days.
ScanOptions at_scan_time() {
  return ScanOptions{.scan_time = scan_time()};
}

// Runs the rule on one instance in us-east-1. Pass an account to script more answers beforehand or
// to read its calls afterwards; without one a fresh account is used and lost on return. The
// options hold plain pointers to the estimator and the checker, so the caller's objects must live
// through the scan.
std::vector<Finding> scan_one(const Json& inst, ScanOptions options = at_scan_time(),
                              std::shared_ptr<drossmark::testing::FakeAws> aws = nullptr) {
  if (!aws) aws = account();
  // The instance listing is scripted here, after whatever the caller set up. Tests that need
  // several instances, none, or a failing listing therefore call scan themselves.
  aws->on("ec2", "DescribeInstances", listing({inst}));
  return IdleEC2Instance().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

// Pins how the days are counted and which time they are counted from. Each case changes only the
// stop reason, the launch time or the threshold override.
TEST(IdleEC2Instance, StopTimeThresholdAndLaunchTimeFallback) {
  // The defaults after reported serve the cases that expect no finding; the loop leaves those
  // before it reads them.
  struct Case {
    std::string name;
    Json extra;
    core::Thresholds thresholds;
    bool reported;
    double days = 0;
    Json stopped_since = nullptr;
    Json idle_days_threshold = 7;
    Json lookback_days = 14;
    Confidence confidence = Confidence::LOW;
  };
  const Json launched_21_days_ago = "2025-01-10T12:00:00";  // no offset: read as UTC
  // Days run to 2025-01-31 12:00 and are rounded to one decimal: 2024-01-15 10:30 gives 382.0625,
  // shown as 382.1. The threshold is inclusive: 7.0 days is reported, while 12:14:24 on the 24th
  // is 14 min 24 s short, 6.99 days, and is not. The look-back is twice the threshold (7 gives 14,
  // 30 gives 60), and reaching it lifts the confidence from MEDIUM to HIGH. An instance with
  // neither time yields no finding instead of a guessed age.
  const Case cases[] = {
      {"exactly the threshold",
       stopped_at("2025-01-24 12:00:00"),
       {},
       true,
       7.0,
       "2025-01-24T12:00:00+00:00",
       7,
       14,
       Confidence::MEDIUM},
      {"just under the threshold", stopped_at("2025-01-24 12:14:24"), {}, false},
      {"twice the threshold, untagged",
       stopped_at("2025-01-17 12:00:00"),
       {},
       true,
       14.0,
       "2025-01-17T12:00:00+00:00",
       7,
       14,
       Confidence::HIGH},
      {"override: 29.9 of 30 days",
       stopped_at("2025-01-01 14:24:00"),
       {{"AWS-EC2-001", {{"idle_days", 30}}}},
       false},
      {"override: 30 of 30 days",
       stopped_at("2025-01-01 12:00:00"),
       {{"AWS-EC2-001", {{"idle_days", 30}}}},
       true,
       30.0,
       "2025-01-01T12:00:00+00:00",
       30,
       60,
       Confidence::MEDIUM},
      {"another rule's threshold is ignored",
       stopped_at("2025-01-24 12:00:00"),
       {{"AWS-EBS-001", {{"idle_days", 30}}}},
       true,
       7.0,
       "2025-01-24T12:00:00+00:00",
       7,
       14,
       Confidence::MEDIUM},
      {"stop time wins over launch time",
       {{"StateTransitionReason", "Client.UserInitiatedShutdown (2024-01-15 10:30:00 GMT)"},
        {"LaunchTime", "2023-06-01T00:00:00+00:00"}},
       {},
       true,
       382.1,
       "2024-01-15T10:30:00+00:00",
       7,
       14,
       Confidence::HIGH},
      {"any white space around the time",
       {{"StateTransitionReason", "x (2025-01-10  12:00:00\tGMT) y"}},
       {},
       true,
       21.0,
       "2025-01-10T12:00:00+00:00",
       7,
       14,
       Confidence::HIGH},
      {"no GMT time: launch time, naive read as UTC",
       {{"StateTransitionReason", "User initiated"}, {"LaunchTime", launched_21_days_ago}},
       {},
       true,
       21.0,
       "2025-01-10T12:00:00+00:00",
       7,
       14,
       Confidence::HIGH},
      {"impossible date: launch time",
       {{"StateTransitionReason", "User initiated (2024-02-30 10:00:00 GMT)"},
        {"LaunchTime", "2025-01-24T12:00:00+00:00"}},
       {},
       true,
       7.0,
       "2025-01-24T12:00:00+00:00",
       7,
       14,
       Confidence::MEDIUM},
      {"neither stop nor launch time", {{"StateTransitionReason", ""}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The override map is keyed by rule id first, which is why a value under AWS-EBS-001 leaves
    // this rule at 7 days.
    auto findings =
        scan_one(instance("i-1", c.extra), ScanOptions{.scan_time = scan_time(), .thresholds = c.thresholds});
    if (!c.reported) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    // An ASSERT, because findings[0] is read right after it and would be out of bounds on an empty
    // result.
    ASSERT_EQ(findings.size(), 1u);
    const Json& ev = findings[0].evidence;
    // The comparison goes through JSON numbers, so the rounded value in the evidence must equal
    // the expected one exactly; no tolerance is applied.
    EXPECT_EQ(ev["days_stopped"], c.days);
    EXPECT_EQ(ev["stopped_since"], c.stopped_since);
    EXPECT_EQ(ev["idle_days_threshold"], c.idle_days_threshold);
    EXPECT_EQ(ev["lookback_days"], c.lookback_days);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }
}

// Covers the whole shape of a finding for the plainest instance: 14 days stopped, no tags, no
// volumes, no estimator.
TEST(IdleEC2Instance, FindingFieldsAndEvidenceOrder) {
  // Kept in a local so that the calls can be read after the scan.
  auto aws = account();
  auto findings = scan_one(instance("i-1", stopped_at("2025-01-17 12:00:00")), at_scan_time(), aws);
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.tenant_id, "tenant-1");
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.region, "us-east-1");
  EXPECT_EQ(f.resource_id, "i-1");
  EXPECT_EQ(f.resource_type, "ec2:instance");
  EXPECT_EQ(f.rule_id, "AWS-EC2-001");
  EXPECT_EQ(f.category, core::schemas::Category::IDLE);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  // The instance carries no Tags at all, which the rule takes as unowned, the same as an empty tag
  // list.
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(f.scanned_at, "2025-01-31T12:00:00+00:00");
  EXPECT_EQ(f.pricing_basis, "on-demand");
  // The scan leaves this empty; the texts come from a separate generate_remediation call on the
  // finding.
  EXPECT_FALSE(f.remediation);
  EXPECT_FALSE(f.estimated_monthly_waste_usd);  // no volumes
  // Compares the keys as an ordered list, so a new evidence key breaks this test until it is added
  // here at the right place. The volume keys are present even for an instance without volumes.
  EXPECT_EQ(
      drossmark::testing::keys_of(f.evidence),
      (std::vector<std::string>{"instance_type", "state", "days_stopped", "stopped_since", "attached_volumes",
                                "total_volume_gb", "volume_types", "lookback_days", "idle_days_threshold",
                                "impact_reach_reason", "cost_estimate_quality", "volume_ids", "managed_by",
                                "managed_by_name", "depended_on_by", "dependency_checks_unread"}));
  EXPECT_EQ(f.evidence["volume_ids"], Json::array());
  EXPECT_EQ(f.evidence["instance_type"], "t3.micro");
  EXPECT_EQ(f.evidence["state"], "stopped");
  EXPECT_EQ(f.evidence["impact_reach_reason"], "Stopped instance; EBS volumes persist independently");
  // Clients in the scanned region, EC2 first; the listing filtered on the server. Then the reference
  // map's reads of what can name an instance (a global service's in its home region).
  const auto clients = aws->clients_made();
  // Only a lower bound and the first two clients are pinned, since the reference map opens clients
  // of its own after them.
  ASSERT_GE(clients.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(clients.begin(), clients.begin() + 2),
            (std::vector<std::string>{"ec2@us-east-1", "sts@us-east-1"}));
  auto listing_calls = aws->calls("ec2", "DescribeInstances");
  // Exactly one listing, and the filter is part of its parameters: running instances are left out
  // by the service and not by the rule.
  ASSERT_EQ(listing_calls.size(), 1u);
  EXPECT_EQ(listing_calls[0].params,
            Json({{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"stopped"}}}}}}));
}

// The tag's key decides ownership, not its value: "team" with an empty value counts, "Owner"
// counts in spite of its capital, and "CreatedBy" does not. The age stays at 14 days throughout,
// so the confidence moves through ownership alone.
TEST(IdleEC2Instance, OwnerTags) {
  struct Case {
    Json tags;
    OwnershipSignal ownership;
    Confidence confidence;  // 14 days stopped: an owner tag lowers the ownership score to 0.3
  };
  // At 14 days an unowned instance is HIGH, as in the threshold test; with an owner tag the same
  // age gives MEDIUM.
  const Case cases[] = {
      {Json::array({{{"Key", "team"}, {"Value", ""}}}), OwnershipSignal::OWNED, Confidence::MEDIUM},
      {Json::array({{{"Key", "Owner"}, {"Value", "bob"}}}), OwnershipSignal::OWNED, Confidence::MEDIUM},
      {Json::array({{{"Key", "CreatedBy"}, {"Value", "alice"}}}), OwnershipSignal::UNOWNED, Confidence::HIGH},
      {Json::array(), OwnershipSignal::UNOWNED, Confidence::HIGH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags.dump());
    Json extra = stopped_at("2025-01-17 12:00:00");
    extra["Tags"] = c.tags;
    auto findings = scan_one(instance("i-1", extra));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].ownership_signal, c.ownership);
    EXPECT_EQ(findings[0].confidence, c.confidence);
  }
}

// Volumes priced per GiB-month: gp2 0.10, gp3 0.08 in us-east-1.
std::shared_ptr<const pricing::snapshot::SnapshotLoader> volume_prices() {
  // Only us-east-1 is priced, the region scan_one uses. The volume tests multiply by these two
  // prices, so changing one changes their expected amounts.
  return drossmark::testing::snapshot_of(
      {{"ec2_volume", {{"gp2", {{"us-east-1", 0.10}}}, {"gp3", {{"us-east-1", 0.08}}}}}});
}

// An instance stopped for 14 days with one EBS mapping per id. The device name is merely made
// unique from the id ("/dev/sdvol-a"), and no mapping says whether the volume goes with the
// instance.
Json with_volumes(const std::vector<std::string>& volume_ids) {
  Json extra = stopped_at("2025-01-17 12:00:00");
  // Set to an array first, so that an empty id list gives an empty mapping list instead of a
  // missing key.
  extra["BlockDeviceMappings"] = Json::array();
  for (const auto& id : volume_ids)
    extra["BlockDeviceMappings"].push_back({{"DeviceName", "/dev/sd" + id}, {"Ebs", {{"VolumeId", id}}}});
  return extra;
}

// Follows the money from the volume listing to the finding: list price, discounted price, waste
// since the stop, and the cost of the rollback image.
TEST(IdleEC2Instance, VolumePricingWithAnEstimator) {
  const CostEstimator estimator(10.0, volume_prices());
  // Must stay equal to the stop time in with_volumes: the expected cumulative waste is counted
  // from here to the scan.
  const Timestamp since = Timestamp::utc(2025, 1, 17, 12);
  auto aws = account();
  aws->on("ec2", "DescribeVolumes",
          {{"Volumes",
            {{{"VolumeId", "vol-a"}, {"VolumeType", "gp3"}, {"Size", 100}},
             {{"VolumeId", "vol-b"}, {"VolumeType", "gp2"}, {"Size", 8}}}}});
  auto findings = scan_one(instance("i-1", with_volumes({"vol-a", "vol-b"})),
                           ScanOptions{.scan_time = scan_time(), .cost_estimator = &estimator}, aws);
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  // The region's volumes in one listing.
  auto calls = aws->calls("ec2", "DescribeVolumes");
  // One call with no parameters: the rule lists the region's volumes and picks the instance's own
  // by id, instead of asking for these two.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params, Json::object());
  ASSERT_TRUE(f.estimated_monthly_waste_usd);
  EXPECT_DOUBLE_EQ(*f.estimated_monthly_waste_usd, 8.8);  // 100 x 0.08 + 8 x 0.10
  // The estimate itself is the undiscounted list price. The discounted figure is checked against
  // the estimator's own result, so this test doesn't fix the discount formula, only that the rule
  // applies it to the estimate.
  EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(*f.estimated_monthly_waste_usd));
  // Counted from the undiscounted estimate as well, not from the adjusted one.
  EXPECT_EQ(f.cumulative_waste_usd, pricing::decay::CostDecayCurveCalculator().calculate_cumulative_waste(
                                        *f.estimated_monthly_waste_usd, since, scan_time()));
  EXPECT_EQ(f.evidence["attached_volumes"], 2);
  // 100 + 8 GiB. The rollback image below is priced from the same total: 108 x 0.05 = 5.40 a
  // month.
  EXPECT_EQ(f.evidence["total_volume_gb"], 108);
  // The types stand in the order of the volumes, gp3 before gp2, and aren't sorted.
  EXPECT_EQ(f.evidence["volume_types"], Json({"gp3", "gp2"}));
  EXPECT_EQ(f.evidence["cost_estimate_quality"], "approximate");
  // The image the proposal keeps for rollback bills beside the saving: 108 GiB of snapshots at most.
  EXPECT_EQ(f.evidence["rollback_image_monthly_usd"], 5.4);
}

// A Multi-Attach volume another instance also has attached outlives the termination, and the script
// leaves it: it is not in the amount nor in the volumes repricing reads, and the evidence says it keeps
// billing. Attached to this instance alone (or with Multi-Attach off) it is freed and counted.
TEST(IdleEC2Instance, AMultiAttachVolumeAnotherInstanceKeepsIsNotCounted) {
  // The snapshot holds storage prices only. The IOPS of the io2 volume are therefore priced from
  // the built-in table, which the expected amounts below include.
  const CostEstimator estimator(
      10.0, drossmark::testing::snapshot_of(
                {{"ec2_volume", {{"gp3", {{"us-east-1", 0.08}}}, {"io2", {{"us-east-1", 0.125}}}}}}));
  // Makes one entry of vol-m's attachment list; the state matters, because an attachment that is
  // over no longer holds the volume.
  auto attached = [](const std::string& instance_id, const std::string& state = "attached") {
    return Json{{"InstanceId", instance_id}, {"VolumeId", "vol-m"}, {"State", state}};
  };
  struct Case {
    std::string name;
    bool multi_attach;
    Json attachments;
    double waste;
    Json still_billing;  // null: no such evidence
  };
  // vol-a costs 100 x 0.08 = 8.0. vol-m adds 100 x 0.125 = 12.5 for storage and 1,000 x 0.065 = 65
  // for IOPS, so 85.5 when it is counted. "attaching" already counts as held by the other
  // instance, "detached" does not, and with Multi-Attach off the second attachment is disregarded.
  // The expected evidence is a list with one text per volume kept.
  const Case cases[] = {
      {"shared with another instance", true, {attached("i-1"), attached("i-2")}, 8.0,
       {"vol-m (also attached to i-2)"}},
      {"another attaching", true, {attached("i-1"), attached("i-3", "attaching")}, 8.0,
       {"vol-m (also attached to i-3)"}},
      {"Multi-Attach, this instance only", true, {attached("i-1")}, 85.5, nullptr},
      {"the other one detached", true, {attached("i-1"), attached("i-2", "detached")}, 85.5, nullptr},
      {"Multi-Attach off", false, {attached("i-1"), attached("i-2")}, 85.5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account();
    aws->on("ec2", "DescribeVolumes",
            {{"Volumes",
              {{{"VolumeId", "vol-a"}, {"VolumeType", "gp3"}, {"Size", 100}},
               {{"VolumeId", "vol-m"},
                {"VolumeType", "io2"},
                {"Size", 100},
                {"Iops", 1000},
                {"MultiAttachEnabled", c.multi_attach},
                {"Attachments", c.attachments}}}}});
    auto findings = scan_one(instance("i-1", with_volumes({"vol-a", "vol-m"})),
                             ScanOptions{.scan_time = scan_time(), .cost_estimator = &estimator}, aws);
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    ASSERT_TRUE(f.estimated_monthly_waste_usd);
    EXPECT_DOUBLE_EQ(*f.estimated_monthly_waste_usd, c.waste);
    // Reads the key with a null default, so the cases that expect null also prove that the key is
    // absent when no volume is left behind.
    EXPECT_EQ(f.evidence.value("volumes_still_billing", Json(nullptr)), c.still_billing);
    // The shared volume leaves volume_ids together with the amount; the two have to agree, since
    // repricing works from these ids.
    EXPECT_EQ(f.evidence["volume_ids"],
              c.still_billing.is_null() ? Json({"vol-a", "vol-m"}) : Json({"vol-a"}));
  }
}

// The termination and the script remove each volume whole: the amount holds what its provisioned IOPS
// and throughput bill beside its storage (io1 IOPS; gp3 above its included 3,000 IOPS and 125 MiB/s),
// from the snapshot's prices, else the built-in us-east-1 ones, said on the trail.
TEST(IdleEC2Instance, TheAmountHoldsWhatTheVolumesProvisionedPerformanceBills) {
  // io2 has a storage price here but no IOPS price. That gap is what the last case needs: one part
  // of the amount from the snapshot and one from the built-in prices.
  const auto prices = drossmark::testing::snapshot_of(
      {{"ec2_volume", {{"io1", {{"us-east-1", 0.125}}}, {"gp3", {{"us-east-1", 0.08}}}, {"io2", {{"us-east-1", 0.125}}}}},
       {"ebs_performance",
        {{"io1_iops_month", {{"us-east-1", 0.065}}},
         {"gp3_iops_month", {{"us-east-1", 0.005}}},
         {"gp3_throughput_mibps_month", {{"us-east-1", 0.04}}}}}});
  const CostEstimator estimator(10.0, prices);
  struct Case {
    std::string name;
    Json volume;
    double waste;
    bool fallback;
  };
  // io1: 100 x 0.125 + 10,000 x 0.065 = 12.5 + 650 = 662.5. gp3: 50 x 0.08 = 4, plus 3,000 IOPS
  // above the included ones x 0.005 = 15, plus 125 MiB/s above x 0.04 = 5, in all 24. At the
  // included performance only the 4 remain. io2: 12.5 + 1,000 x 0.065 = 77.5, with the 65 from the
  // built-in price.
  const Case cases[] = {
      {"io1, 100 GiB at 10,000 IOPS", {{"VolumeType", "io1"}, {"Size", 100}, {"Iops", 10000}}, 662.5, false},
      {"gp3 at 6,000 IOPS and 250 MiB/s",
       {{"VolumeType", "gp3"}, {"Size", 50}, {"Iops", 6000}, {"Throughput", 250}}, 24.0, false},
      {"gp3 at its included performance", {{"VolumeType", "gp3"}, {"Size", 50}, {"Iops", 3000}, {"Throughput", 125}},
       4.0, false},
      {"io2 without a snapshot price for its IOPS", {{"VolumeType", "io2"}, {"Size", 100}, {"Iops", 1000}}, 77.5,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account();
    // A copy, because the case is const and the volume needs the id that the instance's mapping
    // names.
    Json volume = c.volume;
    volume["VolumeId"] = "vol-a";
    aws->on("ec2", "DescribeVolumes", {{"Volumes", {volume}}});
    auto findings = scan_one(instance("i-1", with_volumes({"vol-a"})),
                             ScanOptions{.scan_time = scan_time(), .cost_estimator = &estimator}, aws);
    ASSERT_EQ(findings.size(), 1u);
    ASSERT_TRUE(findings[0].estimated_monthly_waste_usd);
    EXPECT_DOUBLE_EQ(*findings[0].estimated_monthly_waste_usd, c.waste);
    // A single built-in price in the amount is enough to mark the source as "fallback"; when the
    // snapshot covers everything the key is left out and reads as "".
    EXPECT_EQ(findings[0].evidence.value("price_source", ""), c.fallback ? "fallback" : "");
  }
}

// Covers what the amount and the evidence become when volume data is partial, missing or refused,
// or when no estimator is given. None of these drops the finding; they only change the amount and
// how its quality is named.
TEST(IdleEC2Instance, VolumeDetailsAndFallbacks) {
  struct Case {
    std::string name;
    std::vector<std::string> volume_ids;
    std::optional<Json> described;  // DescribeVolumes answer; none: the call fails
    bool with_estimator;
    std::optional<double> estimated;
    Json total_volume_gb;
    Json volume_types;
    std::string quality;
    bool warns = false;
  };
  // First case: 20 x 0.08 + 8 x 0.10 = 1.6 + 0.8 = 2.4, while the evidence counts 0 + 8 GiB, so a
  // guessed size never shows as a fact. Without an estimator each mapping is 2.0, hence 6.0 for
  // three, whatever their 500 GiB. When nothing is described, each id is 20 GiB of gp2: 2 x 20 x
  // 0.10 = 4.0. An empty answer gives the same amount as a refused call but is no failure, so
  // nothing is logged.
  const Case cases[] = {
      {"a volume without size is priced as 20 GiB but counts 0; one without type is priced gp2, listed "
       "unknown",
       {"vol-a", "vol-b"},
       Json{{"Volumes",
             {{{"VolumeId", "vol-a"}, {"VolumeType", "gp3"}}, {{"VolumeId", "vol-b"}, {"Size", 8}}}}},
       true,
       2.4,
       8,
       Json({"gp3", "unknown"}),
       "approximate"},
      {"without an estimator: 2.0 per mapping, details still approximate",
       {"vol-a", "vol-b", "vol-c"},
       Json{{"Volumes",
             {{{"VolumeId", "vol-a"}, {"VolumeType", "gp3"}, {"Size", 500}},
              {{"VolumeId", "vol-b"}, {"VolumeType", "gp3"}, {"Size", 500}},
              {{"VolumeId", "vol-c"}, {"VolumeType", "gp3"}, {"Size", 500}}}}},
       false,
       6.0,
       1500,
       Json({"gp3"}),
       "approximate"},
      {"failed DescribeVolumes: gp2 and 20 GiB per volume id",
       {"vol-a", "vol-b"},
       std::nullopt,
       true,
       4.0,
       nullptr,
       nullptr,
       "rough",
       true},
      {"empty answer: the same fallback, no warning",
       {"vol-a", "vol-b"},
       Json{{"Volumes", Json::array()}},
       true,
       4.0,
       nullptr,
       nullptr,
       "rough"},
      {"no mappings: no call and no money", {}, std::nullopt, true, std::nullopt, nullptr, nullptr, "rough"},
  };
  // volume_prices covers gp2 and gp3, so each fallback in the cases comes from missing volume data
  // and not from a missing price.
  const CostEstimator estimator(0.0, volume_prices());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop and before the scan, so the warning of this case is caught and counted
    // apart from the others.
    log::Capture logs;
    auto aws = account();
    // With no answer given the call is scripted to fail. The case without mappings has none
    // either, and expects no call and no warning, which shows that the rule never asks.
    if (c.described)
      aws->on("ec2", "DescribeVolumes", *c.described);
    else
      aws->fail("ec2", "DescribeVolumes", "UnauthorizedOperation", "not allowed");
    auto findings = scan_one(
        instance("i-1", with_volumes(c.volume_ids)),
        ScanOptions{.scan_time = scan_time(), .cost_estimator = c.with_estimator ? &estimator : nullptr},
        aws);
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(aws->calls("ec2", "DescribeVolumes").size(), c.volume_ids.empty() ? 0u : 1u);
    // Both sides must agree on whether there is an amount before either is dereferenced below.
    ASSERT_EQ(f.estimated_monthly_waste_usd.has_value(), c.estimated.has_value());
    if (c.estimated) {
      EXPECT_DOUBLE_EQ(*f.estimated_monthly_waste_usd, *c.estimated);
    }
    // The adjusted and cumulative figures need both an estimator and an amount. The flat 2.0 per
    // mapping has neither a discount nor a running total.
    EXPECT_EQ(f.adjusted_monthly_waste_usd.has_value(), c.with_estimator && c.estimated);
    EXPECT_EQ(f.cumulative_waste_usd.has_value(), c.with_estimator && c.estimated);
    EXPECT_EQ(f.evidence["attached_volumes"], c.volume_ids.size());
    // Null stands for "not known" when no volume could be described, as opposed to 0 GiB.
    EXPECT_EQ(f.evidence["total_volume_gb"], c.total_volume_gb);
    EXPECT_EQ(f.evidence["volume_types"], c.volume_types);
    EXPECT_EQ(f.evidence["cost_estimate_quality"], c.quality);
    // The message names the instance, and the case for the empty answer proves that it is tied to
    // the failed call and not to the rough price.
    EXPECT_EQ(logs.contains("describe_volumes failed for i-1; using fallback"), c.warns);
    if (c.warns) {
      EXPECT_EQ(logs.messages(spdlog::level::warn).size(), 1u);
    }
  }
}

// The instance is still judged (it is stopped whatever its volumes), but the failed volume read is
// recorded with the rule run, so the scan says its money is rough for a reason.
TEST(IdleEC2Instance, AFailedVolumeReadIsRecorded) {
  auto aws = account();
  // The function called in place builds the extra fields: 30 days stopped on the suite's clock and
  // one EBS volume, so that the rule has a reason to list volumes.
  aws->on("ec2", "DescribeInstances", listing({instance("i-1", [] {
            Json extra = stopped_at("2025-01-01 12:00:00");
            extra["BlockDeviceMappings"] = {{{"DeviceName", "/dev/xvda"}, {"Ebs", {{"VolumeId", "vol-a"}}}}};
            return extra;
          }())}));
  aws->fail("ec2", "DescribeVolumes", "UnauthorizedOperation", "not allowed");
  // Runs the rule through a helper that returns the failed look-ups beside the findings; scan
  // alone returns only findings.
  auto run_ = drossmark::testing::scan_recording_lookups(IdleEC2Instance(), *aws->session(), "us-east-1");
  ASSERT_EQ(run_.findings.size(), 1u);
  EXPECT_EQ(run_.findings[0].evidence["cost_estimate_quality"], "rough");
  // Exactly one record for the refused call. Its operation is named as service and API call, and
  // the service's error code is kept as it came.
  ASSERT_EQ(run_.lookups.size(), 1u);
  EXPECT_EQ(run_.lookups[0].operation, "ec2:DescribeVolumes");
  EXPECT_EQ(run_.lookups[0].error_code, "UnauthorizedOperation");
  // Zero, because the instance still got its finding; the failure cost precision, not a judgement.
  EXPECT_EQ(run_.lookups[0].unjudged, 0);
}

// The volumes of every stopped instance come from one listing of the region, not one read per instance;
// an instance with a volume the listing no longer holds is priced roughly, its neighbours exactly.
TEST(IdleEC2Instance, StoppedInstancesShareOneVolumeListing) {
  const CostEstimator estimator(0.0, volume_prices());
  auto aws = account();
  // Calls for three instances, so it scripts the listing itself. "vol-gone" is missing from the
  // volumes below, as if it had been deleted between the two reads.
  aws->on("ec2", "DescribeInstances",
          listing({instance("i-1", with_volumes({"vol-a"})), instance("i-2", with_volumes({"vol-b", "vol-gone"})),
                   instance("i-3", with_volumes({"vol-c"}))}));
  aws->on("ec2", "DescribeVolumes",
          {{"Volumes",
            {{{"VolumeId", "vol-a"}, {"VolumeType", "gp3"}, {"Size", 100}},
             {{"VolumeId", "vol-b"}, {"VolumeType", "gp3"}, {"Size", 100}},
             {{"VolumeId", "vol-c"}, {"VolumeType", "gp2"}, {"Size", 8}}}}});
  const auto findings =
      IdleEC2Instance().scan(*aws->session(), "us-east-1", "t", {.scan_time = scan_time(), .cost_estimator = &estimator});
  ASSERT_EQ(findings.size(), 3u);
  // Three instances with four volume ids still make one call; a read per instance would show up
  // here as three.
  EXPECT_EQ(aws->calls("ec2", "DescribeVolumes").size(), 1u);
  EXPECT_EQ(findings[0].evidence["cost_estimate_quality"], "approximate");
  EXPECT_EQ(findings[0].evidence["total_volume_gb"], 100);
  // One missing volume makes the whole instance rough, although vol-b is in the listing. Its
  // neighbours keep their own quality, which shows that the fallback is decided per instance.
  EXPECT_EQ(findings[1].evidence["cost_estimate_quality"], "rough");
  EXPECT_EQ(findings[2].evidence["total_volume_gb"], 8);
}

// The mappings are one without Ebs, one with an empty volume id and one real volume. All three
// count as attached, but only a usable id gives the rule a reason to list volumes.
TEST(IdleEC2Instance, MappingsWithoutVolumeIdCountButAreNotDescribed) {
  Json extra = stopped_at("2025-01-17 12:00:00");
  extra["BlockDeviceMappings"] = {{{"DeviceName", "/dev/sdb"}},
                                  {{"DeviceName", "/dev/sdc"}, {"Ebs", {{"VolumeId", ""}}}},
                                  {{"DeviceName", "/dev/sda1"}, {"Ebs", {{"VolumeId", "vol-a"}}}}};
  auto aws = account();
  aws->on("ec2", "DescribeVolumes", {{"Volumes", Json::array()}});
  auto findings = scan_one(instance("i-1", extra), at_scan_time(), aws);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(aws->calls("ec2", "DescribeVolumes").size(), 1u);
  EXPECT_EQ(findings[0].evidence["attached_volumes"], 3);
  // No estimator, so the flat amount applies to each mapping, with or without an id: 3 x 2.0 =
  // 6.0.
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 6.0);
}

// The volume is known in full and only its price is missing: the snapshot prices gp2 in eu-west-1
// while the scan runs in us-east-1. The price of another region isn't borrowed.
TEST(IdleEC2Instance, EstimatorWithoutPricesLeavesMoneyAbsent) {
  const CostEstimator estimator(
      0.0, drossmark::testing::snapshot_of({{"ec2_volume", {{"gp2", {{"eu-west-1", 0.1}}}}}}));
  auto aws = account();
  aws->on("ec2", "DescribeVolumes",
          {{"Volumes", {{{"VolumeId", "vol-a"}, {"VolumeType", "gp2"}, {"Size", 8}}}}});
  auto findings = scan_one(instance("i-1", with_volumes({"vol-a"})),
                           ScanOptions{.scan_time = scan_time(), .cost_estimator = &estimator}, aws);
  ASSERT_EQ(findings.size(), 1u);
  // Absent, not zero. The two figures derived from the estimate are absent with it.
  EXPECT_FALSE(findings[0].estimated_monthly_waste_usd);
  EXPECT_FALSE(findings[0].adjusted_monthly_waste_usd);
  EXPECT_FALSE(findings[0].cumulative_waste_usd);
  // Not a free instance: one whose volumes have no price, and the evidence says which.
  EXPECT_EQ(findings[0].evidence["price_source"], "unpriced");
  // The note names the price family, the volume type and the region, so a reader can tell which
  // entry the snapshot lacks.
  EXPECT_EQ(
      findings[0].evidence["price_note"],
      "No pricing-snapshot price for ec2_volume gp2 in us-east-1: such volumes are left out of the amount");
}

// Tags can keep an instance out of the results, but only when the options carry a checker. The
// instance is 14 days stopped in each case, so nothing but the tags can leave it unreported.
TEST(IdleEC2Instance, ExemptionAndParking) {
  const ExemptionChecker checker;
  struct Case {
    std::string name;
    Json tags;
    bool with_checker;
    bool reported;
    bool exempt_expired = false;
  };
  // Against a scan on 2025-01-31, an exemption to 2025-12-31 still holds and one to 2025-01-01 has
  // run out. The expired one is reported with a mark. " Yes " shows that the parking value is
  // trimmed and compared without regard to case. Without a checker the expired exemption isn't
  // even marked.
  const Case cases[] = {
      {"exempt until after the scan", {{{"Key", "drossmark:exempt"}, {"Value", "2025-12-31"}}}, true, false},
      {"exemption expired", {{{"Key", "drossmark:exempt"}, {"Value", "2025-01-01"}}}, true, true, true},
      {"parked", {{{"Key", "backup"}, {"Value", " Yes "}}}, true, false},
      {"no checker: no tag is read",
       {{{"Key", "drossmark:exempt"}, {"Value", "2025-01-01"}}, {{"Key", "backup"}, {"Value", "yes"}}},
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json extra = with_volumes({"vol-a"});
    extra["Tags"] = c.tags;
    auto aws = account();
    // An empty volume listing is enough here: the amount is not checked, only whether the call was
    // made.
    aws->on("ec2", "DescribeVolumes", {{"Volumes", Json::array()}});
    auto findings = scan_one(
        instance("i-1", extra),
        ScanOptions{.scan_time = scan_time(), .exemption_checker = c.with_checker ? &checker : nullptr}, aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    // A skipped instance costs no call of its own.
    EXPECT_EQ(aws->calls("ec2", "DescribeVolumes").size(), c.reported ? 1u : 0u);
    // The cases that were skipped have no finding to read.
    if (!c.reported) continue;
    // The mark appears only for an exemption that has run out, so its absence is checked for the
    // other reported case too.
    EXPECT_EQ(findings[0].evidence.contains("exempt_expired"), c.exempt_expired);
    if (c.exempt_expired) {
      // Added after the regular evidence, which leaves the key order pinned in
      // FindingFieldsAndEvidenceOrder as it is.
      EXPECT_EQ(drossmark::testing::keys_of(findings[0].evidence).back(), "exempt_expired");
    }
  }
}

// Two edges of a scan: a region with nothing stopped, and a threshold that can't be used.
TEST(IdleEC2Instance, EmptyRegionAndBadThreshold) {
  auto aws = account();
  aws->on("ec2", "DescribeInstances", {{"Reservations", Json::array()}});
  EXPECT_TRUE(IdleEC2Instance().scan(*aws->session(), "eu-west-1", "t", at_scan_time()).empty());
  // With no stopped instance the rule makes neither the volume listing nor the reads of the
  // reference map. The count has to be taken here, before the second scan on the same account.
  EXPECT_EQ(aws->calls().size(), 2u);  // the identity and the listing
  EXPECT_EQ(aws->calls("sts", "GetCallerIdentity").size(), 1u);

  // Zero days would report instances the moment they stop. The rule refuses the value with an
  // exception instead of falling back to 7.
  ScanOptions zero{.scan_time = scan_time(), .thresholds = {{"AWS-EC2-001", {{"idle_days", 0}}}}};
  EXPECT_THROW(IdleEC2Instance().scan(*aws->session(), "eu-west-1", "t", zero), std::invalid_argument);
}

// A failing instance listing ends the scan with an exception, since without it nothing can be
// judged. This differs from a failing volume listing, which only makes the amount rough.
TEST(IdleEC2Instance, ListingErrorsPropagate) {
  auto aws = account();
  aws->fail("ec2", "DescribeInstances", "UnauthorizedOperation", "no");
  // The local variable aws doesn't hide the namespace here: a name before :: is looked up only
  // among namespaces, types and templates.
  EXPECT_THROW(IdleEC2Instance().scan(*aws->session(), "us-east-1", "t", at_scan_time()), aws::ServiceError);
  // A second account whose only item lacks an InstanceId, so there is nothing to name in a
  // finding.
  auto no_id = account();
  no_id->on("ec2", "DescribeInstances", listing({{{"InstanceType", "t3.micro"}}}));
  // A malformed item is skipped (a failed look-up names it) while its neighbours are judged.
  EXPECT_TRUE((IdleEC2Instance().scan(*no_id->session(), "us-east-1", "t", at_scan_time())).empty());
}

// Pins what the rule announces about itself before it runs. When a call is added to or dropped
// from the scan, these lists have to follow.
TEST(IdleEC2Instance, DeclaresItsCallsAndPermissions) {
  IdleEC2Instance rule;
  EXPECT_EQ(rule.rule_id(), "AWS-EC2-001");
  EXPECT_FALSE(rule.is_global());
  // The order is compared as well as the content. The first three serve the rule's own reads and
  // the script's tag check; the others read what may depend on an instance.
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"ec2:DescribeInstances", "ec2:DescribeTags", "ec2:DescribeVolumes",
                                      "autoscaling:DescribeAutoScalingInstances", "ec2:DescribeRouteTables",
                                      "ec2:DescribeAddresses", "elasticloadbalancing:DescribeTargetGroups",
                                      "elasticloadbalancing:DescribeTargetHealth"}));
  // Its own reads, then the reference map's reads of what can name an instance.
  const auto map_calls = kit::usage_calls({kit::ResourceType::INSTANCE});
  // The expected number is taken from the reference map itself, so a new read there doesn't break
  // this test. It is an ASSERT because index 2 and the range from 3 onwards are read next.
  ASSERT_EQ(rule.api_calls().size(), 3u + map_calls.size());
  EXPECT_EQ(rule.api_calls()[2],
            core::rehearsal::ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1,
                                               "The region's volumes, listed once for every stopped instance "
                                               "(type and size)"));
  // The map's calls must follow the rule's own three, unchanged and in the map's order.
  EXPECT_EQ(std::vector<core::rehearsal::ApiCallDescriptor>(rule.api_calls().begin() + 3, rule.api_calls().end()),
            map_calls);
  auto aws = account();
  // The answer is LOW even for an empty object, and the next check shows that no call is made to
  // reach it.
  EXPECT_EQ(rule.assess_impact_reach(*aws->session(), Json::object(), "us-east-1"), BlastRadiusLevel::LOW);
  EXPECT_TRUE(aws->calls().empty());
}

// A finding with just the fields that the remediation reads. A null days_stopped leaves the key
// out altogether, which is how the "? days" text is reached. No volume total is set either, so the
// script can state a price per GB-month but no monthly sum.
Finding finding_of(const std::string& id, const std::string& region, Json days_stopped = 15.0,
                   const std::string& account = drossmark::testing::TEST_ACCOUNT) {
  Finding f{.account_id = account, .region = region, .resource_id = id, .rule_id = "AWS-EC2-001"};
  if (!days_stopped.is_null()) f.evidence["days_stopped"] = days_stopped;
  return f;
}

// Compares the three generated texts byte for byte. The checks at the top of the script appear
// again, indented, in the workflow, so a change to one of them has to be made in both expected
// texts.
TEST(IdleEC2InstanceRemediation, ExactTexts) {
  const Remediation r = IdleEC2Instance().generate_remediation(finding_of("i-0a1b2c3d", "eu-west-1"));
  // The order carries the meaning. Account, state, termination protection, group and tags are
  // checked before anything changes. The surviving volumes are read while the instance still has
  // its mappings. The image and any extra snapshot must be complete before the termination, and
  // set -e ends the script if one of them fails. Volumes are deleted last, and only in the state
  // "available". $KEPT stands unquoted in the loops so that the shell splits it into ids.
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark — AWS-EC2-001: i-0a1b2c3d
set -euo pipefail
EXPECTED_ACCOUNT="111122223333"
CALLER_ACCOUNT=$(aws sts get-caller-identity --region eu-west-1 --query Account --output text) || {
  echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
  exit 1
}
if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
  echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
  exit 1
fi

STATE=$(aws ec2 describe-instances --instance-ids i-0a1b2c3d --region eu-west-1 --query 'Reservations[0].Instances[0].State.Name' --output text)
if [ "$STATE" != "stopped" ]; then
  echo "Instance i-0a1b2c3d is $STATE, not stopped. Aborting."
  exit 1
fi
PROTECTED=$(aws ec2 describe-instance-attribute --instance-id i-0a1b2c3d --attribute disableApiTermination --region eu-west-1 --query 'DisableApiTermination.Value' --output text)
if [ "$PROTECTED" = "True" ]; then
  echo "Instance i-0a1b2c3d has termination protection: its owner means to keep it. Nothing was changed." >&2
  exit 1
fi
# An Auto Scaling group replaces the instances it manages: leave a member to its group
GROUP=$(aws autoscaling describe-auto-scaling-instances --instance-ids i-0a1b2c3d --region eu-west-1 --query 'AutoScalingInstances[0].AutoScalingGroupName' --output text)
if [ -n "$GROUP" ] && [ "$GROUP" != "None" ]; then
  echo "Instance i-0a1b2c3d belongs to Auto Scaling group $GROUP; change the group instead. Nothing was changed." >&2
  exit 1
fi
# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws ec2 describe-tags --region eu-west-1 --filters Name=resource-id,Values=i-0a1b2c3d --query 'Tags[].[Key,Value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Instance i-0a1b2c3d is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi

# Volumes whose DeleteOnTermination is false survive termination: deleted after it
KEPT=$(aws ec2 describe-instances --instance-ids i-0a1b2c3d --region eu-west-1 --query "Reservations[0].Instances[0].BlockDeviceMappings[?Ebs.DeleteOnTermination==\`false\`].Ebs.VolumeId" --output text)
if [ "$KEPT" = "None" ]; then KEPT=""; fi
if [ -n "$KEPT" ]; then
  echo "These volumes survive termination; each is deleted after it, once a snapshot of it is kept: $KEPT"
fi
# The image kept for rollback stores snapshots of the volumes, billed at $0.0500 per GB-month in eu-west-1 until it is deregistered and its snapshots deleted

read -p "Terminate instance i-0a1b2c3d? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

# The rollback relaunches from this image: it must exist before the instance is terminated
AMI_ID=$(aws ec2 create-image --instance-id i-0a1b2c3d --name "drossmark-backup-i-0a1b2c3d-$(date -u +%Y%m%dT%H%M%SZ)" --region eu-west-1 --query ImageId --output text)
echo "Waiting for image $AMI_ID..."
aws ec2 wait image-available --image-ids "$AMI_ID" --region eu-west-1
# A volume that survives termination is deleted only once a snapshot of it is kept: the image's
# own, else one taken here
for VOL in $KEPT; do
  DEVICE=$(aws ec2 describe-instances --instance-ids i-0a1b2c3d --region eu-west-1 --query "Reservations[0].Instances[0].BlockDeviceMappings[?Ebs.VolumeId=='$VOL'].DeviceName | [0]" --output text)
  SNAP=$(aws ec2 describe-images --image-ids "$AMI_ID" --region eu-west-1 --query "Images[0].BlockDeviceMappings[?DeviceName=='$DEVICE'].Ebs.SnapshotId | [0]" --output text)
  if [ -z "$SNAP" ] || [ "$SNAP" = "None" ]; then
    SNAP=$(aws ec2 create-snapshot --volume-id "$VOL" --description "drossmark-backup-i-0a1b2c3d $VOL" --region eu-west-1 --query SnapshotId --output text)
    aws ec2 wait snapshot-completed --snapshot-ids "$SNAP" --region eu-west-1
  fi
  echo "Volume $VOL: snapshot $SNAP kept for rollback"
done

aws ec2 terminate-instances --instance-ids i-0a1b2c3d --region eu-west-1
aws ec2 wait instance-terminated --instance-ids i-0a1b2c3d --region eu-west-1
echo "Terminated i-0a1b2c3d (image $AMI_ID kept for rollback)"
for VOL in $KEPT; do
  VOL_STATE=$(aws ec2 describe-volumes --volume-ids "$VOL" --region eu-west-1 --query 'Volumes[0].State' --output text)
  if [ "$VOL_STATE" != "available" ]; then
    echo "Volume $VOL is $VOL_STATE (attached elsewhere): left as it is, and it keeps billing." >&2
    continue
  fi
  aws ec2 delete-volume --volume-id "$VOL" --region eu-west-1
  echo "Deleted volume $VOL (snapshot kept for rollback)"
done
)SH");
  // A Terraform resource name can't be the raw instance id joined to a word by choice: the rule
  // prefixes "idle_" and turns the dash into an underscore, so i-0a1b2c3d becomes idle_i_0a1b2c3d.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark — AWS-EC2-001: i-0a1b2c3d
removed {
  from = aws_instance.idle_i_0a1b2c3d
  lifecycle { destroy = true }
}
)TF");
  // The workflow runs the script's checks before it acts (its approval stands for the typed confirmation).
  EXPECT_EQ(r.openops, R"YML(name: remediate-i-0a1b2c3d
steps:
  - notify:
      message: "Idle EC2 i-0a1b2c3d stopped 15.0 days"
  - approve:
      timeout: 48h
  - execute:
      action: |
        set -euo pipefail
        EXPECTED_ACCOUNT="111122223333"
        CALLER_ACCOUNT=$(aws sts get-caller-identity --region eu-west-1 --query Account --output text) || {
          echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
          exit 1
        }
        if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
          echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
          exit 1
        fi
        STATE=$(aws ec2 describe-instances --instance-ids i-0a1b2c3d --region eu-west-1 --query 'Reservations[0].Instances[0].State.Name' --output text)
        if [ "$STATE" != "stopped" ]; then
          echo "Instance i-0a1b2c3d is $STATE, not stopped. Aborting."
          exit 1
        fi
        PROTECTED=$(aws ec2 describe-instance-attribute --instance-id i-0a1b2c3d --attribute disableApiTermination --region eu-west-1 --query 'DisableApiTermination.Value' --output text)
        if [ "$PROTECTED" = "True" ]; then
          echo "Instance i-0a1b2c3d has termination protection: its owner means to keep it. Nothing was changed." >&2
          exit 1
        fi
        # An Auto Scaling group replaces the instances it manages: leave a member to its group
        GROUP=$(aws autoscaling describe-auto-scaling-instances --instance-ids i-0a1b2c3d --region eu-west-1 --query 'AutoScalingInstances[0].AutoScalingGroupName' --output text)
        if [ -n "$GROUP" ] && [ "$GROUP" != "None" ]; then
          echo "Instance i-0a1b2c3d belongs to Auto Scaling group $GROUP; change the group instead. Nothing was changed." >&2
          exit 1
        fi
        # Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
        # parking tag, or an exemption tag the scan did not see, is there
        OWN_TAGS=$(aws ec2 describe-tags --region eu-west-1 --filters Name=resource-id,Values=i-0a1b2c3d --query 'Tags[].[Key,Value]' --output text)
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "Instance i-0a1b2c3d is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        KEPT=$(aws ec2 describe-instances --instance-ids i-0a1b2c3d --region eu-west-1 --query "Reservations[0].Instances[0].BlockDeviceMappings[?Ebs.DeleteOnTermination==\`false\`].Ebs.VolumeId" --output text)
        if [ "$KEPT" = "None" ]; then KEPT=""; fi
        AMI_ID=$(aws ec2 create-image --instance-id i-0a1b2c3d --name "drossmark-backup-i-0a1b2c3d-$(date -u +%Y%m%dT%H%M%SZ)" --region eu-west-1 --query ImageId --output text)
        echo "Waiting for image $AMI_ID..."
        aws ec2 wait image-available --image-ids "$AMI_ID" --region eu-west-1
        # A volume that survives termination is deleted only once a snapshot of it is kept: the image's
        # own, else one taken here
        for VOL in $KEPT; do
          DEVICE=$(aws ec2 describe-instances --instance-ids i-0a1b2c3d --region eu-west-1 --query "Reservations[0].Instances[0].BlockDeviceMappings[?Ebs.VolumeId=='$VOL'].DeviceName | [0]" --output text)
          SNAP=$(aws ec2 describe-images --image-ids "$AMI_ID" --region eu-west-1 --query "Images[0].BlockDeviceMappings[?DeviceName=='$DEVICE'].Ebs.SnapshotId | [0]" --output text)
          if [ -z "$SNAP" ] || [ "$SNAP" = "None" ]; then
            SNAP=$(aws ec2 create-snapshot --volume-id "$VOL" --description "drossmark-backup-i-0a1b2c3d $VOL" --region eu-west-1 --query SnapshotId --output text)
            aws ec2 wait snapshot-completed --snapshot-ids "$SNAP" --region eu-west-1
          fi
          echo "Volume $VOL: snapshot $SNAP kept for rollback"
        done

        aws ec2 terminate-instances --instance-ids i-0a1b2c3d --region eu-west-1
        aws ec2 wait instance-terminated --instance-ids i-0a1b2c3d --region eu-west-1
        echo "Terminated i-0a1b2c3d (image $AMI_ID kept for rollback)"
        for VOL in $KEPT; do
          VOL_STATE=$(aws ec2 describe-volumes --volume-ids "$VOL" --region eu-west-1 --query 'Volumes[0].State' --output text)
          if [ "$VOL_STATE" != "available" ]; then
            echo "Volume $VOL is $VOL_STATE (attached elsewhere): left as it is, and it keeps billing." >&2
            continue
          fi
          aws ec2 delete-volume --volume-id "$VOL" --region eu-west-1
          echo "Deleted volume $VOL (snapshot kept for rollback)"
        done
)YML");
  // Termination can't be undone in place, so the proposal is never offered for automatic execution
  // and always asks for approval.
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(r.preconditions, (std::vector<std::string>{"Instance is still in stopped state",
                                                       "No attached volumes contain irreplaceable data"}));
  EXPECT_EQ(r.estimated_effort_minutes, 30);
  EXPECT_EQ(r.rollback_steps,
            (std::vector<std::string>{"Create AMI from instance before termination",
                                      "Relaunch instance from AMI backup",
                                      "Recreate each deleted data volume from the snapshot the script names "
                                      "(aws ec2 create-volume --snapshot-id)"}));
  // Reversible only in the sense of the steps above: a new instance from the image and new volumes
  // from the snapshots.
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Application downtime; create AMI before termination");
  // The helper returns the error text, so an empty string means that bash could parse the script.
  // ShellCheck then reads the stamped form, with the banner in place.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(
                *core::detector_core::BaseRule::stamp_proposal_headers(r).cli_script),
            "");
}

// The script stops before changing anything unless it runs in the finding's account; without a
// 12-digit account no command is proposed at all.
TEST(IdleEC2InstanceRemediation, ScriptRunsOnlyInTheFindingsAccount) {
  // The script is run for real with bash, while each aws command in it goes to a stub.
  const std::string script =
      *IdleEC2Instance().generate_remediation(finding_of("i-1", "eu-west-1")).cli_script;
  // Answers by the first two words of the command. The account can be changed through ACCOUNT and
  // is the finding's own by default. describe-instances says "stopped" when asked for the state
  // and "None" otherwise, so no volume survives. Commands without a branch print nothing, which
  // passes the checks for protection, group and tags.
  const std::string stub =
      "case \"$1 $2\" in\n"
      "  \"sts get-caller-identity\") echo ${ACCOUNT:-111122223333} ;;\n"
      "  \"ec2 describe-instances\") if [[ \"$*\" == *State.Name* ]]; then echo stopped; else echo None; fi "
      ";;\n"
      "  \"ec2 create-image\") echo ami-1 ;;\n"
      "esac";
  const auto right = drossmark::testing::run_with_stub_aws(script, stub);
  EXPECT_EQ(right.status, 0) << right.output;
  // The exit status alone proves little, because a declined confirmation also exits with 0. The
  // recorded call shows that the script went all the way.
  EXPECT_EQ(right.calls_starting("ec2 terminate-instances").size(), 1u) << right.call_log();
  // The export goes in front of the script so that the stub, run as a child process, sees the
  // other account.
  const auto wrong = drossmark::testing::run_with_stub_aws("export ACCOUNT=444455556666\n" + script, stub);
  EXPECT_EQ(wrong.status, 1);
  // The identity is the only command sent: the script stops before it even reads the instance.
  EXPECT_EQ(wrong.commands(), std::vector<std::string>{"sts get-caller-identity"});
  // The loop variable hides the helper account() inside this block. Neither value is a 12-digit
  // number, so there is no account the script could compare with.
  for (const std::string account : {"unknown", ""}) {
    const Remediation r =
        IdleEC2Instance().generate_remediation(finding_of("i-1", "eu-west-1", 15.0, account));
    // The script and the Terraform text are absent altogether; the workflow still exists but holds
    // no termination.
    EXPECT_FALSE(r.cli_script);
    EXPECT_FALSE(r.terraform);
    EXPECT_EQ(r.openops->find("terminate-instances"), std::string::npos);
    EXPECT_FALSE(r.safe_to_automate);
  }
}

// A volume that survives the termination (DeleteOnTermination false) is what the amount counts too: the
// script deletes it after the termination, only once a snapshot of it is kept (the image's own, else
// one it takes before terminating), and only when nothing else has it attached.
TEST(IdleEC2InstanceRemediation, VolumesThatSurviveTerminationGoAfterTheirSnapshot) {
  // One script serves all the cases; what differs is how the stub answers for the image's snapshot
  // and for the volume's state.
  const std::string script =
      *IdleEC2Instance().generate_remediation(finding_of("i-1", "eu-west-1")).cli_script;
  struct Case {
    const char* name;
    const char* image_snapshot;  // what the image holds for the data volume's device
    const char* volume_state;    // the data volume's state after the termination
    std::vector<std::string> commands;
    const char* says;
  };
  // The part common to all the cases, one entry per aws call: identity, state, protection, group,
  // tags, surviving volumes, image, wait for the image, then the volume's device name and the
  // snapshot the image holds for it.
  const std::vector<std::string> before = {"sts get-caller-identity",
                                           "ec2 describe-instances",
                                           "ec2 describe-instance-attribute",
                                           "autoscaling describe-auto-scaling-instances",
                                           "ec2 describe-tags",
                                           "ec2 describe-instances",
                                           "ec2 create-image",
                                           "ec2 wait",
                                           "ec2 describe-instances",
                                           "ec2 describe-images"};
  // Returns the common calls followed by the given ones, so each case lists only what comes after
  // the image's snapshot was looked up.
  auto then = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = before;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // In the second case the image holds no snapshot ("None"), so create-snapshot and its wait must
  // come before terminate-instances. In the third the volume is still "in-use" after the
  // termination, so delete-volume is missing from the list.
  const std::vector<Case> cases = {
      {"the image holds its snapshot", "snap-img", "available",
       then({"ec2 terminate-instances", "ec2 wait", "ec2 describe-volumes", "ec2 delete-volume"}),
       "Deleted volume vol-data (snapshot kept for rollback)"},
      {"a snapshot of its own first", "None", "available",
       then({"ec2 create-snapshot", "ec2 wait", "ec2 terminate-instances", "ec2 wait", "ec2 describe-volumes",
             "ec2 delete-volume"}),
       "Volume vol-data: snapshot snap-own kept for rollback"},
      {"attached elsewhere: left", "snap-img", "in-use",
       then({"ec2 terminate-instances", "ec2 wait", "ec2 describe-volumes"}),
       "Volume vol-data is in-use (attached elsewhere): left as it is, and it keeps billing."},
  };
  for (const auto& c : cases) {
    // The first matching pattern wins, so the order of the branches matters: the query sent to
    // describe-images also contains "DeviceName" and would get /dev/sdf if that branch came first.
    // vol-data is the one volume whose DeleteOnTermination is false. Waits, the termination, the
    // deletion and the tag read match no branch and print nothing.
    const std::string stub = std::string(
                                 "case \"$*\" in\n"
                                 "  sts*) echo 111122223333 ;;\n"
                                 "  *State.Name*) echo stopped ;;\n"
                                 "  *DeleteOnTermination*) echo vol-data ;;\n"
                                 "  *disableApiTermination*) echo False ;;\n"
                                 "  autoscaling*) echo None ;;\n"
                                 "  *create-image*) echo ami-1 ;;\n"
                                 "  *describe-images*) echo ") +
                             c.image_snapshot +
                             " ;;\n"
                             "  *DeviceName*) echo /dev/sdf ;;\n"
                             "  *create-snapshot*) echo snap-own ;;\n"
                             "  *describe-volumes*) echo " +
                             c.volume_state +
                             " ;;\n"
                             "esac";
    const auto run = drossmark::testing::run_with_stub_aws(script, stub);
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.output;
    // Compares the full sequence, so a deletion moved ahead of the termination fails here even if
    // every command is still sent.
    EXPECT_EQ(run.commands(), c.commands) << c.name << "\n" << run.call_log();
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << "\n" << run.output;
  }
}

// The rollback image is not free: its snapshots bill until it is deregistered.
TEST(IdleEC2InstanceRemediation, ScriptPricesTheImageItKeeps) {
  struct Case {
    const char* region;
    Json gb;
    std::string line;
  };
  // 30 GiB x 0.05 = 1.50 a month at most. The second region has no known snapshot price, so the
  // line gives no amount, not even the size, but still says that the snapshots bill.
  const Case cases[] = {
      {"eu-west-1", 30,
       "# The image kept for rollback stores snapshots of up to 30 GiB: up to $1.50 per month "
       "($0.0500 per GB-month in eu-west-1) until it is deregistered and its snapshots deleted\n"},
      {"xx-nowhere-1", 30,
       "# The image kept for rollback stores snapshots of the volumes; they bill until it is deregistered "
       "and "
       "its snapshots deleted\n"},
  };
  for (const auto& c : cases) {
    Finding f = finding_of("i-1", c.region);
    // Set by hand, as a scan with described volumes would have done; finding_of leaves it out.
    f.evidence["total_volume_gb"] = c.gb;
    const Remediation r = IdleEC2Instance().generate_remediation(f);
    EXPECT_NE(r.cli_script->find(c.line), std::string::npos) << *r.cli_script;
    EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  }
}

// Shows what is taken from the finding into the texts, and in what form.
TEST(IdleEC2InstanceRemediation, DaysAndRuleIdAsPlaced) {
  struct Case {
    Json days;
    std::string message;
  };
  // The number is printed as its JSON type has it: 15.0 keeps its decimal, 15 has none. A missing
  // value becomes "?". Text is cleaned before it goes into the workflow, so "3;reboot" loses its
  // semicolon and can't end a command.
  const Case cases[] = {{15.0, "stopped 15.0 days"},
                        {15, "stopped 15 days"},
                        {nullptr, "stopped ? days"},
                        {"3;reboot", "stopped 3reboot days"}};
  for (const auto& c : cases) {
    Finding f = finding_of("i-1", "us-east-1", c.days);
    // The headline still reads AWS-EC2-001 below: the id comes from the rule, not from the
    // finding.
    f.rule_id = "SOMETHING-ELSE";
    const Remediation r = IdleEC2Instance().generate_remediation(f);
    EXPECT_NE(r.openops->find(c.message), std::string::npos) << *r.openops;
    EXPECT_NE(r.cli_script->find("# DrossMark — AWS-EC2-001: i-1\n"), std::string::npos);
  }
  // The same finding gives equal proposals each time. The timestamp in the image name doesn't
  // disturb this, because the script computes it with date when it runs.
  EXPECT_EQ(IdleEC2Instance().generate_remediation(finding_of("i-1", "us-east-1")),
            IdleEC2Instance().generate_remediation(finding_of("i-1", "us-east-1")));
}

// An id or region that changes when cleaned might name another resource, so the rule proposes no
// command at all instead of one for the cleaned name.
TEST(IdleEC2InstanceRemediation, NoCommandForAnIdentifierTheSanitiserChanged) {
  // Shell characters in the id, a line break after the region, an id of 300 characters, and no id.
  const Finding cases[] = {finding_of("i-0a1b$(reboot)", "eu-west-1"), finding_of("i-0a1b", "eu-west-1\n"),
                           finding_of(std::string(300, 'a'), "eu-west-1"), finding_of("", "eu-west-1")};
  for (const auto& f : cases) {
    SCOPED_TRACE(f.resource_id + "@" + f.region);
    const Remediation r = IdleEC2Instance().generate_remediation(f);
    // Each text is optional, so an absent one passes; one that is present must hold neither the
    // termination nor a Terraform removal.
    for (const auto& text : {r.cli_script, r.terraform, r.openops}) {
      if (!text) continue;
      EXPECT_EQ(text->find("aws ec2 terminate-instances"), std::string::npos) << *text;
      EXPECT_EQ(text->find("removed {"), std::string::npos) << *text;
    }
    EXPECT_FALSE(r.safe_to_automate);
    // The advice in words stays the same three steps, as it names no resource.
    EXPECT_EQ(r.rollback_steps.size(), 3u);
    if (r.cli_script) {
      EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
    }
  }
}

// stamp_proposal_headers puts a banner into the finished texts. In the script it must come after
// "#!/bin/bash", since the system honours an interpreter line only at the very start of a file.
TEST(IdleEC2InstanceRemediation, StampedBannerFollowsTheInterpreterLine) {
  const Remediation r = core::detector_core::BaseRule::stamp_proposal_headers(
      IdleEC2Instance().generate_remediation(finding_of("i-1", "us-east-1")));
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(r.cli_script->rfind("#!/bin/bash\n" + core::detector_core::PROPOSAL_HEADER_BASH +
                                    "# DrossMark — AWS-EC2-001: i-1\n",
                                0),
            0u);
  // Terraform has no interpreter line, so here the banner comes first.
  EXPECT_EQ(
      r.terraform->rfind(core::detector_core::PROPOSAL_HEADER_TF + "# DrossMark — AWS-EC2-001: i-1\n", 0),
      0u);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
}

}  // namespace
}  // namespace drossmark::rules::idle::idle_instance
