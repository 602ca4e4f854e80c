/*
 * Checks the rule that reports EBS snapshots whose source volume is gone, by scanning scripted AWS
 * accounts and comparing findings, recorded calls and generated texts. Most tests build a fake
 * account with account_with, adjust its answers, scan at a fixed time through run or
 * scan_recording_lookups, and then read the findings and the fake's call log. The call log matters
 * as much as the findings, because several tests pin how often a listing is made and when it is
 * skipped. Later tests cover the shared snapshot price look-up and the remediation script,
 * Terraform block and workflow, with the script run against a stub aws command.
 */
#include "drossmark/rules/orphaned/orphan_volume_backup.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "drossmark/core/shared_reads.hpp"

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/references_support.hpp"

namespace drossmark::rules::orphaned::orphan_volume_backup {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

// Builds a DescribeSnapshots entry whose volume id is derived from its own id, so snapshot("live",
// 400) belongs to vol-live and counts as having a volume when a test lists that id. Ages may be
// fractional and are counted back from the fixed scan time, which lets a case sit just below a
// limit.
Json snapshot(const std::string& id, double age_days, const Json& extra = Json::object()) {
  Json s = {{"SnapshotId", id},
            {"VolumeId", "vol-" + id},
            {"VolumeSize", 100},
            {"StartTime", scan_time().plus_days(-age_days).isoformat()}};
  // Merging last lets extra replace a default as well as add a key: {"VolumeSize", nullptr} leaves
  // the key in place with a null value. The argument has to be an object, since update throws on a
  // null Json.
  s.update(extra);
  return s;
}

// live: volume ids DescribeVolumes still lists (second page); mapped: snapshot ids an own registered
// image maps.
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& snapshots, std::set<std::string> live = {},
                                      std::set<std::string> mapped = {}) {
  // The defaults describe an account where nothing refers to a snapshot. Tests script their own
  // answers on the returned fake afterwards, and those take the place of the ones set here, so the
  // changes must come after this call.
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  // The second page is an empty object with no Snapshots key, so the scan has to accept a page
  // that lacks its list.
  aws->pages("ec2", "DescribeSnapshots", {{{"Snapshots", snapshots}}, Json::object()});
  Json volumes = Json::array();
  for (const auto& id : live) volumes.push_back({{"VolumeId", id}});
  // The first page holds an unrelated volume and the second the live ones. A scan that stopped
  // after one page would take a live volume for a deleted one and report its snapshot.
  aws->pages("ec2", "DescribeVolumes",
             {{{"Volumes", {{{"VolumeId", "vol-other"}}}}}, {{"Volumes", volumes}}});
  // Answers both ways the rule asks about images. A request with Filters gets an image or an empty
  // list for the one id it names; a request without them gets a single image, ami-1, that maps the
  // ids in mapped. The set is captured by value because the handler outlives this function's
  // parameters.
  aws->handle("ec2", "DescribeImages", [mapped](const Json& params, const std::string&) {
    if (params.contains("Filters")) {  // assess_impact_reach: one snapshot
      const std::string id = params.at("Filters").at(0).at("Values").at(0);
      return Json{{"Images", mapped.count(id) ? Json::array({{{"ImageId", "ami-1"}}}) : Json::array()}};
    }
    // An instance-store mapping has no Ebs part, so the reader of these mappings must not expect a
    // snapshot id in each one. It is there even when mapped is empty.
    Json mappings = Json::array({{{"DeviceName", "/dev/sdz"}, {"VirtualName", "ephemeral0"}}});
    for (const auto& id : mapped)
      mappings.push_back({{"DeviceName", "/dev/xvda"}, {"Ebs", {{"SnapshotId", id}}}});
    return Json{{"Images", {{{"ImageId", "ami-1"}, {"BlockDeviceMappings", mappings}}}}};
  });
  // Nothing names a snapshot (the reference map's sources answer none), no fast restores or sharing,
  // unless a test says otherwise.
  aws->pages("ec2", "DescribeFastSnapshotRestores", {Json{{"FastSnapshotRestores", Json::array()}}});
  // An empty permission list means the snapshot is shared with nobody. Tests of sharing replace
  // this answer.
  aws->on("ec2", "DescribeSnapshotAttribute", {{"CreateVolumePermissions", Json::array()}});
  return aws;
}

// Runs one scan and returns its findings; errors thrown by the rule reach the caller. The options
// come by value, so a test can pass designated initialisers, but pointers inside them must outlive
// the call.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  // Overwrites whatever scan time the caller set, so ages come out the same on any day: snapshot()
  // counts back from this same moment.
  options.scan_time = scan_time();
  return OrphanedEBSSnapshot().scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Covers whether the source volume still exists, the minimum age, and the confidence that age
// gives, then how few calls the scan needs to find out.
TEST(OrphanedEBSSnapshot, SourceVolumeAgeAndSignals) {
  struct Case {
    std::string name;
    Json snapshot;
    bool reported;
    // The default only fills the cases that expect no finding; the reported cases name their own
    // band.
    Confidence band = Confidence::LOW;  // the rule's documented bands
  };
  // The age limit includes its own boundary: 13.99 days gives nothing and 14.0 gives MEDIUM. Age
  // moves the band from MEDIUM at 20 days to HIGH at 45, and a description changes neither. An
  // empty VolumeId counts as a volume that is gone, not as a reason to skip the snapshot.
  const Case cases[] = {
      {"volume still exists", snapshot("live", 400), false},
      {"13.99 days", snapshot("young", 13.99), false},
      {"exactly 14 days", snapshot("fourteen", 14.0), true, Confidence::MEDIUM},
      {"20 days with a description", snapshot("described", 20, {{"Description", "nightly"}}), true,
       Confidence::MEDIUM},
      {"45 days", snapshot("old", 45), true, Confidence::HIGH},
      {"45 days with a description", snapshot("old-described", 45, {{"Description", "x"}}), true,
       Confidence::HIGH},
      {"no source volume recorded", snapshot("novol", 20, {{"VolumeId", ""}}), true, Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({c.snapshot}, {"vol-live"});
    auto findings = run(aws);
    // ASSERT rather than EXPECT, because findings[0] is read below and an empty vector must end
    // the test here.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(findings[0].confidence, c.band);
    }
  }
  // With no volume id on the sole candidate there is nothing to look up, so the volume listing has
  // to be skipped altogether.
  auto aws = account_with({snapshot("novol", 20, {{"VolumeId", ""}})});
  run(aws);
  EXPECT_TRUE(aws->calls("ec2", "DescribeVolumes").empty());
  // Restricting the listing to the account's own snapshots matters because DescribeSnapshots
  // otherwise also returns public ones and those shared by other accounts.
  EXPECT_EQ(aws->calls("ec2", "DescribeSnapshots").at(0).params, Json::parse(R"({"OwnerIds": ["self"]})"));

  // The region's volumes are listed once (every page), not once per snapshot.
  auto many = account_with({snapshot("a", 20), snapshot("b", 20), snapshot("c", 20)}, {"vol-b"});
  auto findings = run(many);
  EXPECT_EQ(findings.size(), 2u);
  EXPECT_FALSE(finding_for(findings, "b"));  // its volume is on the second page
  ASSERT_EQ(many->calls("ec2", "DescribeVolumes").size(), 1u);
  // Empty parameters show that the listing is unfiltered: the candidates' volume ids are compared
  // with the full list instead of being sent in the request, where an id that no longer exists
  // would make EC2 return an error.
  EXPECT_EQ(many->calls("ec2", "DescribeVolumes").at(0).params, Json::object());
  EXPECT_EQ(many->calls("ec2", "DescribeImages").size(), 1u);  // the own images, once
}

// Snapshots of registered images are left to AWS-AMI-001 (the image needs them, AWS refuses to delete
// them, and their storage is already that finding's money); copies made by CopySnapshot carry a
// VolumeId that names nothing, so they are judged by age and description only, never HIGH.
TEST(OrphanedEBSSnapshot, ImageBackedSnapshotsAndCopies) {
  struct Case {
    std::string name;
    Json snapshot;
    bool reported;
    Confidence confidence = Confidence::LOW;
    BlastRadiusLevel reach = BlastRadiusLevel::LOW;
  };
  // A copy is recognised either by the placeholder volume id or by the wording of its description;
  // copy-3 has an ordinary vol-copy-3 id and is caught by its text alone. For copy-2 the volume
  // vol-live does exist, yet the snapshot is still reported, since a copy's volume id proves
  // nothing either way. At 400 days a copy stays MEDIUM where an ordinary snapshot is HIGH, and
  // the minimum age still applies to copies.
  const Case cases[] = {
      {"backs a registered image", snapshot("ami-backed", 400), false},
      {"backed an image that is gone", snapshot("was-backed", 400), true, Confidence::HIGH},
      {"copy with the placeholder volume id", snapshot("copy-1", 400, {{"VolumeId", "vol-ffffffff"}}), true,
       Confidence::MEDIUM, BlastRadiusLevel::MEDIUM},
      {"copy whose arbitrary volume id exists",
       snapshot("copy-2", 400, {{"VolumeId", "vol-live"}, {"Description", "[Copied snap-9 from us-west-2]"}}),
       true, Confidence::MEDIUM, BlastRadiusLevel::MEDIUM},
      {"copy made for an image copy",
       snapshot("copy-3", 20, {{"Description", "Copied for DestinationAmi ami-2 from SourceAmi ami-1"}}),
       true, Confidence::MEDIUM, BlastRadiusLevel::MEDIUM},
      {"young copy", snapshot("copy-4", 10, {{"VolumeId", "vol-ffffffff"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own account holding one snapshot, so the call log checked below belongs
    // to that case alone. The mapped id ami-backed matches just the first case.
    auto aws = account_with({c.snapshot}, {"vol-live"}, {"ami-backed"});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(findings[0].confidence, c.confidence);
    EXPECT_EQ(findings[0].impact_reach, c.reach);
    // Among the reported cases MEDIUM reach is expected exactly for the copies, so the reach
    // doubles as the copy marker. A new case with MEDIUM reach for another reason would need its
    // own field.
    const bool copy = c.reach == BlastRadiusLevel::MEDIUM;
    EXPECT_EQ(findings[0].evidence["is_copy"], copy);
    // For a copy the evidence holds null, meaning unknown, rather than true or false, because the
    // volume was never checked.
    EXPECT_EQ(findings[0].evidence["volume_deleted"], copy ? Json(nullptr) : Json(true));
    if (copy) {
      EXPECT_EQ(
          findings[0].evidence["impact_reach_reason"],
          "Copied snapshot (a cross-region or cross-account copy, often kept for disaster recovery): its "
          "source volume cannot be checked");
      EXPECT_TRUE(aws->calls("ec2", "DescribeVolumes").empty());  // a copy's VolumeId is never looked up
    }
  }
}

// Pins the full evidence of a plain finding, its amounts before and after the discount, and the
// two forms of the image query.
TEST(OrphanedEBSSnapshot, EvidenceMoneyAndImageReferences) {
  // The 10.0 discount affects the adjusted amount and leaves the estimated one at list price, so
  // the two are checked separately below.
  const pricing::cost_estimator::CostEstimator estimator(10.0);
  auto aws =
      account_with({snapshot("snap-1", 14.0, {{"StartTime", "2025-01-17T12:00:00"}}),
                    snapshot("snap-2", 30, {{"Description", "pre-upgrade"}, {"VolumeSize", nullptr}})});
  // The scan gets a plain pointer to the estimator, which therefore has to outlive the call.
  auto findings = run(aws, {.cost_estimator = &estimator});
  ASSERT_EQ(findings.size(), 2u);
  const Finding& f = findings[0];
  // Comparing the whole object also catches a key that is added or dropped. The start time was
  // given without an offset and comes back with +00:00, so it is read as UTC, and it lies 14.0
  // days before the scan. Empty lists are written out rather than left out, which tells a reader
  // that the checks ran and found nothing.
  EXPECT_EQ(f.evidence, Json::parse(R"({"snapshot_id": "snap-1", "source_volume_id": "vol-snap-1",
      "volume_deleted": true, "size_gb": 100, "age_days": 14.0, "start_time": "2025-01-17T12:00:00+00:00",
      "description": "", "lookback_days": 30,
      "impact_reach_reason": "Source volume deleted and no AMI references", "cost_estimate_quality": "approximate",
      "is_copy": false, "shared_with": [], "fast_snapshot_restore_zones": [], "depended_on_by": [],
      "dependency_checks_unread": []})"));
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  // 100 GiB at the 0.05 price per GB-month is 5.0.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 5.0);
  EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(5.0));
  EXPECT_EQ(f.resource_type, "ec2:snapshot");
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED);
  // A null VolumeSize counts as 0 and gives a waste of 0.0. The snapshot is still reported and is
  // not treated as malformed, unlike a negative size.
  EXPECT_EQ(findings[1].evidence["size_gb"], 0);
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, 0.0);
  // The scan lists the account's images without a filter, so one request serves both candidates.
  EXPECT_EQ(aws->calls("ec2", "DescribeImages").at(0).params, Json::parse(R"({"Owners": ["self"]})"));

  // assess_impact_reach on its own asks about the one snapshot.
  auto mapped = account_with({}, {}, {"snap-2"});
  // The direct call goes through the filtered branch of the fake's handler, which answers with
  // ami-1 because snap-2 is mapped. A snapshot still used by an image has HIGH reach here, whereas
  // a full scan leaves such a snapshot out.
  EXPECT_EQ(
      OrphanedEBSSnapshot().assess_impact_reach(*mapped->session(), snapshot("snap-2", 30), "us-east-1"),
      BlastRadiusLevel::HIGH);
  EXPECT_EQ(
      mapped->calls("ec2", "DescribeImages").at(0).params,
      Json::parse(
          R"({"Filters": [{"Name": "block-device-mapping.snapshot-id", "Values": ["snap-2"]}], "Owners": ["self"]})"));
}

// The amount is what deleting the snapshot can free: the data it holds (its full size, where AWS gives
// it) at the standard tier's price, never more than its volume's size; an archived snapshot bills at a
// price the pricing snapshot does not hold, so it gets no amount rather than the standard one.
TEST(OrphanedEBSSnapshot, AmountIsWhatTheDeletionFrees) {
  struct Case {
    std::string name;
    Json extra;
    // No value means that no amount could be given, which differs from 0.0, an amount that was
    // worked out.
    std::optional<double> waste;
    Json full_gb;  // null: no key
    bool unpriced;
  };
  // The amount uses the smaller of the data held and the volume size. 5368709120 bytes are 5 GiB,
  // and 5 × 0.05 = 0.25. 161061273600 bytes are 150 GiB, capped at the volume's 100, so the amount
  // is 5.0 while the evidence keeps the measured 150.0. An archived snapshot has no amount and is
  // marked as unpriced.
  const Case cases[] = {
      {"no full size: the volume's 100 GiB", Json::object(), 5.0, nullptr, false},
      {"5 GiB of data on a 100 GiB volume", {{"FullSnapshotSizeInBytes", 5368709120LL}}, 0.25, 5.0, false},
      {"full size above the volume's counts the volume",
       {{"FullSnapshotSizeInBytes", 161061273600LL}}, 5.0, 150.0, false},
      {"standard tier named", {{"StorageTier", "standard"}}, 5.0, nullptr, false},
      {"archive tier", {{"StorageTier", "archive"}}, std::nullopt, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({snapshot("snap-1", 45, c.extra)}));
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    // Reading with a default turns a missing key into null, which is how the cases express that no
    // full size was recorded. Plain indexing would not tell an absent key apart so cleanly.
    EXPECT_EQ(f.evidence.value("full_snapshot_size_gb", Json(nullptr)), c.full_gb);
    EXPECT_EQ(f.evidence.value("price_source", ""), c.unpriced ? "unpriced" : "");
  }
}

// A failed image listing is no proof that no image needs the snapshot: MEDIUM, the check named in the
// evidence, the failure recorded with the run.
TEST(OrphanedEBSSnapshot, AFailedImageCheckIsMediumAndRecorded) {
  // Two candidates depend on one image listing, so the single failure should mark both findings
  // but be recorded just once.
  auto denied = account_with({snapshot("snap-1", 20), snapshot("snap-2", 40)});
  denied->fail("ec2", "DescribeImages", "UnauthorizedOperation", "no");
  auto result =
      drossmark::testing::scan_recording_lookups(OrphanedEBSSnapshot(), *denied->session(), "us-east-1");
  ASSERT_EQ(result.findings.size(), 2u);
  for (const auto& f : result.findings) {
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.evidence["impact_reach_reason"],
              "Source volume deleted; AMI references could not be checked (ec2:DescribeImages failed: "
              "UnauthorizedOperation); treat as referenced");
    // The entry names the operation, the error code and what could not be learned from it, so a
    // reader of the finding knows which permission is lacking.
    EXPECT_EQ(f.evidence["dependency_checks_unread"],
              Json({"ec2:DescribeImages (UnauthorizedOperation): AMI references"}));
    // Unknown: no command anywhere.
    EXPECT_FALSE(OrphanedEBSSnapshot().generate_remediation(f).cli_script);
  }
  ASSERT_EQ(result.lookups.size(), 1u);
  EXPECT_EQ(result.lookups[0].operation, "ec2:DescribeImages");
  EXPECT_EQ(result.lookups[0].error_code, "UnauthorizedOperation");
  // Counts the snapshots left undecided by the failure, here both candidates, and not the number
  // of failed calls.
  EXPECT_EQ(result.lookups[0].unjudged, 2);
  // This count has to be taken before the direct assess_impact_reach call below, which asks about
  // images again and would raise it.
  EXPECT_EQ(denied->calls("ec2", "DescribeImages").size(), 1u);  // not retried per snapshot
  // The direct call must not let the error escape or read it as no image found: it answers MEDIUM,
  // the same as the scan.
  EXPECT_EQ(
      OrphanedEBSSnapshot().assess_impact_reach(*denied->session(), snapshot("snap-1", 20), "us-east-1"),
      BlastRadiusLevel::MEDIUM);
}

// What else may depend on a snapshot whose volume is gone: what the account's services name it in (the
// reference map: launch definitions that map it, whose next launch fails), other accounts it is shared
// with, fast restores kept ready, the policy that made it. Named by a service: in use, not reported;
// a source that could name it and was not read: MEDIUM and no command; a source that names no
// snapshot failing changes nothing.
TEST(OrphanedEBSSnapshot, DependencyShapes) {
  using Setup = std::function<void(FakeAws&)>;
  // The launch template case captures this by reference, so it has to be declared before the table
  // and live until the setups have run.
  const Json version = {{"LaunchTemplateId", "lt-1"},
                        {"VersionNumber", 3},
                        {"LaunchTemplateData",
                         {{"BlockDeviceMappings", {{{"DeviceName", "/dev/sdf"}, {"Ebs", {{"SnapshotId", "snap-1"}}}}}}}}};
  struct Case {
    std::string name;
    Setup setup;
    // This default applies when a case stops before this field. A case that writes {} here to
    // reach a later field gets a null Json instead, which the loop below turns back into an
    // object.
    Json extra = Json::object();
    bool reported = true;
    BlastRadiusLevel reach = BlastRadiusLevel::LOW;
    std::string lookup;  // the failed look-up recorded, if any
    // Says whether a delete script and a Terraform block are expected. Reach does not decide it:
    // both HIGH and MEDIUM occur with commands and without them.
    bool commands = true;
  };
  // Four outcomes are told apart. A use named by a service, or a snapshot made by AWS Backup,
  // gives no finding. Sharing gives HIGH reach and no commands. A lifecycle policy (MEDIUM) or
  // enabled fast restores (HIGH) raise the reach but keep the commands. A failed read of a source
  // that could name the snapshot gives MEDIUM, one recorded look-up and no commands, while a
  // denied DescribeNetworkInterfaces leaves the result as if nothing had failed.
  const Case cases[] = {
      {"nothing depends on it", [](FakeAws&) {}},
      {"a launch template version maps it",
       [&](FakeAws& a) {
         // Templates take two reads: the list gives the id, and the versions hold the mappings.
         // Scripting just the first would leave the snapshot unnamed.
         a.pages("ec2", "DescribeLaunchTemplates", {Json{{"LaunchTemplates", {{{"LaunchTemplateId", "lt-1"}}}}}});
         a.pages("ec2", "DescribeLaunchTemplateVersions", {Json{{"LaunchTemplateVersions", {version}}}});
       },
       {}, false},
      {"a launch configuration maps it",
       [](FakeAws& a) {
         a.pages("autoscaling", "DescribeLaunchConfigurations",
                 {Json{{"LaunchConfigurations",
                        {{{"LaunchConfigurationName", "web"},
                          {"ImageId", "ami-9"},
                          {"BlockDeviceMappings", {{{"DeviceName", "/dev/sdf"}, {"Ebs", {{"SnapshotId", "snap-1"}}}}}}}}}}});
       },
       {}, false},
      {"a Spot Fleet request maps it",
       [](FakeAws& a) {
         // The snapshot id sits inside the request's launch specifications, several levels deeper
         // than in a launch configuration.
         a.pages("ec2", "DescribeSpotFleetRequests",
                 {Json{{"SpotFleetRequestConfigs",
                        {{{"SpotFleetRequestId", "sfr-1"},
                          {"SpotFleetRequestState", "active"},
                          {"SpotFleetRequestConfig",
                           {{"LaunchSpecifications",
                             {{{"BlockDeviceMappings",
                                {{{"DeviceName", "/dev/sdf"}, {"Ebs", {{"SnapshotId", "snap-1"}}}}}}}}}}}}}}}});
       },
       {}, false},
      // The map reads every request, whatever its state: a cancelled one still counts (conservative).
      {"a cancelled Spot Fleet request mapped it",
       [](FakeAws& a) {
         a.pages("ec2", "DescribeSpotFleetRequests",
                 {Json{{"SpotFleetRequestConfigs",
                        {{{"SpotFleetRequestId", "sfr-1"},
                          {"SpotFleetRequestState", "cancelled"},
                          {"SpotFleetRequestConfig",
                           {{"LaunchSpecifications",
                             {{{"BlockDeviceMappings",
                                {{{"DeviceName", "/dev/sdf"}, {"Ebs", {{"SnapshotId", "snap-1"}}}}}}}}}}}}}}}});
       },
       {}, false},
      {"an image recipe of Image Builder maps it",
       [](FakeAws& a) {
         // Recipes too take two reads, a list of ARNs and then each recipe. Image Builder writes
         // its keys in lower camel case, so the id is under ebs.snapshotId here and not under
         // Ebs.SnapshotId as in EC2's answers.
         a.on("imagebuilder", "ListImageRecipes", {{"imageRecipeSummaryList", {{{"arn", "arn:aws:imagebuilder:us-east-1:111122223333:image-recipe/base/1.0.0"}}}}});
         a.on("imagebuilder", "GetImageRecipe",
              {{"imageRecipe", {{"arn", "arn:aws:imagebuilder:us-east-1:111122223333:image-recipe/base/1.0.0"},
                                {"blockDeviceMappings", {{{"deviceName", "/dev/sdf"}, {"ebs", {{"snapshotId", "snap-1"}}}}}}}}});
       },
       {}, false},
      {"a source that names no snapshot is denied",
       [](FakeAws& a) { a.fail("ec2", "DescribeNetworkInterfaces", "AccessDenied"); }},
      {"made by AWS Backup (tag)", [](FakeAws&) {},
       {{"Tags", {{{"Key", "aws:backup:source-resource"}, {"Value", "arn:aws:ec2:...:volume/vol-1"}}}}}, false},
      {"made by AWS Backup (description)", [](FakeAws&) {},
       {{"Description", "This snapshot is created by the AWS Backup service."}}, false},
      {"made by a Data Lifecycle Manager policy", [](FakeAws&) {},
       {{"Tags", {{{"Key", "aws:dlm:lifecycle-policy-id"}, {"Value", "policy-1"}}}}}, true,
       BlastRadiusLevel::MEDIUM},
      {"shared with another account",
       [](FakeAws& a) {
         // Replaces the empty permission list from account_with. A permission with a UserId names
         // one account.
         a.handle("ec2", "DescribeSnapshotAttribute", [](const Json&, const std::string&) {
           return Json{{"CreateVolumePermissions", {{{"UserId", "444455556666"}}}}};
         });
       },
       {}, true, BlastRadiusLevel::HIGH, "", false},
      {"public",
       [](FakeAws& a) {
         // A public snapshot has a Group entry and no UserId, so a reader that looks just for
         // account ids would miss it and treat the snapshot as private.
         a.handle("ec2", "DescribeSnapshotAttribute", [](const Json&, const std::string&) {
           return Json{{"CreateVolumePermissions", {{{"Group", "all"}}}}};
         });
       },
       {}, true, BlastRadiusLevel::HIGH, "", false},
      {"fast snapshot restore enabled",
       [](FakeAws& a) {
         // Fast restore is switched on per availability zone and billed while it is enabled, so
         // someone may be counting on quick restores from this snapshot.
         a.pages("ec2", "DescribeFastSnapshotRestores",
                 {Json{{"FastSnapshotRestores",
                        {{{"SnapshotId", "snap-1"}, {"AvailabilityZone", "us-east-1a"}, {"State", "enabled"}}}}}});
       },
       {}, true, BlastRadiusLevel::HIGH},
      {"launch templates unreadable",
       [](FakeAws& a) { a.fail("ec2", "DescribeLaunchTemplates", "UnauthorizedOperation"); }, {}, true,
       BlastRadiusLevel::MEDIUM, "ec2:DescribeLaunchTemplates", false},
      {"launch configurations unreadable",
       [](FakeAws& a) { a.fail("autoscaling", "DescribeLaunchConfigurations", "AccessDenied"); }, {}, true,
       BlastRadiusLevel::MEDIUM, "autoscaling:DescribeLaunchConfigurations", false},
      {"fleets unreadable", [](FakeAws& a) { a.fail("ec2", "DescribeFleets", "UnauthorizedOperation"); }, {},
       true, BlastRadiusLevel::MEDIUM, "ec2:DescribeFleets", false},
      {"sharing unreadable",
       [](FakeAws& a) { a.fail("ec2", "DescribeSnapshotAttribute", "UnauthorizedOperation"); }, {}, true,
       BlastRadiusLevel::MEDIUM, "ec2:DescribeSnapshotAttribute", false},
      {"fast restores unreadable",
       [](FakeAws& a) { a.fail("ec2", "DescribeFastSnapshotRestores", "UnauthorizedOperation"); }, {}, true,
       BlastRadiusLevel::MEDIUM, "ec2:DescribeFastSnapshotRestores", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // snapshot() merges extra into an object, and a null would make that merge throw, hence the
    // conversion for cases written with {}.
    auto aws = account_with({snapshot("snap-1", 40, c.extra.is_null() ? Json::object() : c.extra)});
    // Runs after account_with has set its defaults, so that a case's answer or failure takes their
    // place.
    c.setup(*aws);
    auto result = drossmark::testing::scan_recording_lookups(OrphanedEBSSnapshot(), *aws->session(), "us-east-1");
    ASSERT_EQ(result.findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) {
      // A snapshot left out must be left out because of an answer, not because a read failed, so
      // no failed look-up may be recorded either.
      EXPECT_TRUE(result.lookups.empty());
      continue;
    }
    const Finding& f = result.findings[0];
    EXPECT_EQ(f.impact_reach, c.reach);
    if (c.lookup.empty()) {
      EXPECT_TRUE(result.lookups.empty());
      EXPECT_EQ(f.evidence["dependency_checks_unread"], Json::array());
    } else {
      ASSERT_EQ(result.lookups.size(), 1u);
      EXPECT_EQ(result.lookups[0].operation, c.lookup);
      ASSERT_EQ(f.evidence["dependency_checks_unread"].size(), 1u);
      // A substring search, because the entry also carries the error code and what was being
      // checked.
      EXPECT_NE(f.evidence["dependency_checks_unread"].dump().find(c.lookup), std::string::npos);
    }
    const Remediation r = OrphanedEBSSnapshot().generate_remediation(f);
    // Deleting a snapshot cannot be undone, so a person has to decide even in the cases where
    // commands are offered.
    EXPECT_FALSE(r.safe_to_automate);
    // The script may be absent, so it is tested before it is searched. On a mismatch the message
    // prints the script, or the workflow text when there is none.
    EXPECT_EQ(r.cli_script && r.cli_script->find("delete-snapshot") != std::string::npos, c.commands)
        << r.cli_script.value_or(r.openops.value_or(""));
    EXPECT_EQ(r.terraform.has_value(), c.commands);
  }
  auto shared = account_with({snapshot("snap-1", 40)});
  shared->handle("ec2", "DescribeSnapshotAttribute", [](const Json&, const std::string&) {
    return Json{{"CreateVolumePermissions", {{{"UserId", "444455556666"}}}}};
  });
  // Copied out because the vector returned by run is gone at the end of the statement.
  const auto f = run(shared).at(0);
  EXPECT_EQ(f.evidence["shared_with"], Json({"account 444455556666"}));
  // Another account may create volumes from it: a possible use that keeps its money and withholds its
  // commands, naming who.
  // (told twice for now: by the rule's own read and by the reference map's read of every snapshot's sharing)
  EXPECT_EQ(f.evidence["possibly_used_by"],
            Json({"snap-1 (ec2:DescribeSnapshotAttribute CreateVolumePermissions[]: 444455556666: shared)",
                  "its volume permissions (ec2:DescribeSnapshotAttribute CreateVolumePermissions[]: 444455556666: shared)"}));
  // Sharing is a possible use and not a proven one, so the list of known dependents stays empty.
  EXPECT_EQ(f.evidence["depended_on_by"], Json::array());
  EXPECT_GT(f.estimated_monthly_waste_usd, 0.0);
  // With the commands withheld, the workflow text is still produced and is where the reader learns
  // which account to ask.
  EXPECT_NE(OrphanedEBSSnapshot().generate_remediation(f).openops->find("444455556666: shared"), std::string::npos);
  auto dlm = account_with({snapshot("snap-1", 40, {{"Tags", {{{"Key", "aws:dlm:lifecycle-policy-id"}, {"Value", "policy-1"}}}}})});
  // The policy id is taken from the value of the lifecycle tag, so the finding tells which policy
  // created the snapshot.
  EXPECT_EQ(run(dlm).at(0).evidence["managed_by"], "dlm policy-1");

  // The launch definitions are read once per region for the account scan, whatever the candidates
  // and whichever rule asks first.
  auto many = account_with({snapshot("a", 40), snapshot("b", 40), snapshot("c", 40)});
  // Holds listings shared between rule runs. Both runs below get the same object, which must
  // outlive them; with separate objects each run would repeat the listings.
  core::SharedReads reads;
  run(many, {.shared_reads = &reads});
  run(many, {.shared_reads = &reads});
  EXPECT_EQ(many->calls("ec2", "DescribeLaunchTemplates").size(), 1u);
  // This read is not shared between runs, so two runs make two calls, whatever the number of
  // candidates.
  EXPECT_EQ(many->calls("ec2", "DescribeFastSnapshotRestores").size(), 2u);  // once per rule run
  // The snapshot listing too, shared with the image rule's snapshot sizes (the reference map lists the
  // account's snapshots once more, to read each one's sharing).
  EXPECT_EQ(many->calls("ec2", "DescribeSnapshots").size(), 2u);
}

// An image failure merely lowers what a finding claims, but without the volume list there is no
// ground for calling any snapshot orphaned. The error therefore leaves the scan instead of
// producing findings or an empty result that would look like a clean account.
TEST(OrphanedEBSSnapshot, AVolumeLookUpErrorFailsTheScan) {
  auto aws = account_with({snapshot("snap-1", 20)});
  aws->fail("ec2", "DescribeVolumes", "UnauthorizedOperation", "no");
  EXPECT_THROW(run(aws), aws::ServiceError);
  auto listing = fake_account();
  listing->fail("ec2", "DescribeSnapshots", "RequestLimitExceeded", "slow");
  EXPECT_THROW(run(listing), aws::ServiceError);
}

// One malformed snapshot (a negative size, a start time that is no time, no id) is skipped with a failed
// look-up naming it; the region's other snapshots are still judged.
TEST(OrphanedEBSSnapshot, AMalformedSnapshotIsSkippedAndItsNeighboursJudged) {
  // The faulty entries stand between two good ones, so a scan that gave up at the first fault
  // would lose snap-b. At 45 days the valid ones are old enough to be reported.
  auto aws = account_with({snapshot("snap-a", 45), snapshot("snap-negative", 45, {{"VolumeSize", -100}}),
                           snapshot("snap-when", 45, {{"StartTime", "last tuesday"}}),
                           Json{{"VolumeSize", 100}}, snapshot("snap-b", 45)});
  auto run_ = drossmark::testing::scan_recording_lookups(OrphanedEBSSnapshot(), *aws->session(), "us-east-1");
  ASSERT_EQ(run_.findings.size(), 2u);
  EXPECT_EQ(run_.findings[0].resource_id, "snap-a");
  EXPECT_EQ(run_.findings[1].resource_id, "snap-b");
  std::vector<std::string> skipped;
  for (const auto& lookup : run_.lookups) {
    skipped.push_back(lookup.operation);
    // Each skipped entry accounts for itself alone, in contrast to a failed listing, which counts
    // every candidate that relied on it.
    EXPECT_EQ(lookup.unjudged, 1);
  }
  // A size that is no size is found when the finding is made, after the listing's checks.
  EXPECT_EQ(skipped, (std::vector<std::string>{"ec2:DescribeSnapshots snap-when",
                                               "ec2:DescribeSnapshots (an entry without \"SnapshotId\")",
                                               "ec2:DescribeSnapshots snap-negative"}));
}

// Covers the tags that keep a snapshot out of the findings, an exemption whose date has passed,
// and the tags that name an owner.
TEST(OrphanedEBSSnapshot, ExemptionParkingAndOwnership) {
  const exemptions::label_waiver::ExemptionChecker checker;
  // Makes an extra object holding a single tag, ready to be merged by snapshot().
  auto tags = [](const std::string& k, const std::string& v) {
    return Json{{"Tags", {{{"Key", k}, {"Value", v}}}}};
  };
  // Against the scan time the first exemption date lies ahead and the third entry's has passed.
  // The parked snapshot is kept by a backup tag with the value manual. The other two differ in
  // ownership: a tag of blanks names nobody, while team=data does.
  auto aws =
      account_with({snapshot("exempt", 20, tags("drossmark:exempt", "2026-01-01")),
                    snapshot("parked", 20, tags("backup", "manual")),
                    snapshot("expired", 20, tags("drossmark:exempt", "2025-01-01")),
                    snapshot("blank", 20, tags("Owner", "   ")), snapshot("team", 20, tags("team", "data"))});
  auto findings = run(aws, {.exemption_checker = &checker});
  // The expired, blank and team snapshots remain; the exempt and the parked one are dropped.
  ASSERT_EQ(findings.size(), 3u);
  auto protected_only = account_with({snapshot("exempt", 20, tags("drossmark:exempt", "2026-01-01")),
                                      snapshot("parked", 20, tags("backup", "manual"))});
  EXPECT_TRUE(run(protected_only, {.exemption_checker = &checker}).empty());
  // Shows that the tags are checked before the volume listing: with no candidate left, that
  // listing is not made.
  EXPECT_TRUE(protected_only->calls("ec2", "DescribeVolumes").empty());  // exempt and parked cost no call
  EXPECT_EQ(finding_for(findings, "expired")->evidence["exempt_expired"], true);
  // The marker is appended after the usual evidence, so the order of the other keys does not
  // change when an exemption has expired.
  EXPECT_EQ(drossmark::testing::keys_of(finding_for(findings, "expired")->evidence).back(), "exempt_expired");
  EXPECT_EQ(finding_for(findings, "blank")->ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(finding_for(findings, "team")->ownership_signal, OwnershipSignal::OWNED);
  // The same account without a checker reports all five, so parking tags as well as exemptions
  // take effect through the checker.
  EXPECT_EQ(run(aws).size(), 5u);
}

// The price look-up both snapshot-pricing rules share.
TEST(EbsSnapshotPrice, SnapshotPriceZeroMissingAndUnreadable) {
  const char* logger = "drossmark.rules.orphaned.orphan_volume_backup";
  {
    // One capture per block keeps the message counts of the three situations apart.
    log::Capture logs;
    auto zero = drossmark::testing::snapshot_of({{"ebs_snapshot", {{"_default", {{"us-east-1", 0}}}}}});
    // A listed price of zero is a real price and must be returned as it is. Code that tested the
    // number for truth would take it for a missing entry and use the fallback.
    EXPECT_EQ(kit::ebs_snapshot_price_per_gb(*zero, "us-east-1", logger), 0.0);
    EXPECT_FALSE(logs.contains("fallback"));
  }
  {
    log::Capture logs;
    // The listed price for us-east-1 equals the fallback, so for eu-west-9 the returned 0.05 alone
    // does not show where it came from; the message checked below does.
    auto missing = drossmark::testing::snapshot_of({{"ebs_snapshot", {{"_default", {{"us-east-1", 0.05}}}}}});
    // Asked twice to show that the warning comes with each call and is not suppressed after the
    // first: two messages per call make four.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(kit::ebs_snapshot_price_per_gb(*missing, "eu-west-9", logger), 0.05);
    EXPECT_EQ(logs.messages(spdlog::level::warn).size(), 4u);  // the loader's and ours, each call
    EXPECT_TRUE(logs.contains("Using hardcoded fallback price $0.050/GB for EBS snapshot in eu-west-9"));
  }
  {
    log::Capture logs;
    // The path does not exist, so reading fails. The look-up logs this and returns the fallback
    // instead of throwing.
    const pricing::snapshot::SnapshotLoader unreadable("/nonexistent/pricing-snapshot.json");
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(kit::ebs_snapshot_price_per_gb(unreadable, "us-east-1", logger), 0.05);
    EXPECT_EQ(logs.messages(spdlog::level::debug).size(), 2u);
    EXPECT_EQ(logs.messages(spdlog::level::warn).size(), 2u);
    EXPECT_TRUE(logs.contains("Failed to load pricing snapshot for EBS snapshot lookup"));
    kit::PriceTrail trail;
    // Made after the message counts were checked, since this call logs too. The trail is an
    // optional last argument that collects the note meant for the finding, worded for a reader and
    // not for the log.
    kit::ebs_snapshot_price_per_gb(unreadable, "us-east-1", logger, &trail);
    EXPECT_EQ(trail.notes(),
              std::vector<std::string>{"The pricing snapshot could not be read for ebs_snapshot "
                                       "in us-east-1: priced at the built-in fallback of "
                                       "$0.050/GB-month"});
  }
}

// Compares the generated texts word for word, then runs the script against a stub aws command, and
// finally tries an id that must not be put into a command.
TEST(OrphanedEBSSnapshotRemediation, ExactTexts) {
  // 33 GiB at 0.05 gives the $1.65 seen in the texts. No evidence is set, so the texts come from
  // these fields and the finding id.
  Finding f{.account_id = "111122223333",
            .region = "eu-west-1",
            .resource_id = "snap-0a1b2c3d",
            .rule_id = "AWS-SNAP-001",
            .confidence = Confidence::HIGH,
            .estimated_monthly_waste_usd = 33 * 0.05};
  f.finding_id = "f-1";
  const Remediation r = OrphanedEBSSnapshot().generate_remediation(f);
  // The order of the steps matters: first the account check, then the typed confirmation, then the
  // tag and image checks, and the delete last. Tags and images are read again at run time because
  // they may have changed since the scan, and as close to the delete as possible. With set -e a
  // failed describe call ends the script before the delete, so an unanswered check does not pass
  // for an empty answer. Declining at the prompt exits with 0, whereas a check that stops the
  // script exits with 1.
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark Remediation — AWS-SNAP-001
# Finding: f-1
# Resource: snap-0a1b2c3d
# Est. Monthly Waste: $1.65
# Confidence: HIGH
#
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

SNAPSHOT_ID="snap-0a1b2c3d"
REGION="eu-west-1"

# Approval gate
echo "About to DELETE snapshot $SNAPSHOT_ID in $REGION"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws ec2 describe-tags --region eu-west-1 --filters Name=resource-id,Values=snap-0a1b2c3d --query 'Tags[].[Key,Value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Snapshot snap-0a1b2c3d is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi
USED_NOW=$(aws ec2 describe-images --region eu-west-1 --owners self --query 'Images[?BlockDeviceMappings[?Ebs.SnapshotId == `"snap-0a1b2c3d"`]].ImageId' --output text)
if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
  echo "Snapshot snap-0a1b2c3d is used now by image: $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
  exit 1
fi
aws ec2 delete-snapshot --snapshot-id $SNAPSHOT_ID --region $REGION
echo "Deleted snapshot $SNAPSHOT_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)SH");
  // The id's dash becomes an underscore in the resource name, so snap-0a1b2c3d gives
  // orphaned_snap_0a1b2c3d. With destroy = true, applying the block deletes the snapshot; false
  // would merely drop it from the state.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark Remediation — AWS-SNAP-001
# Resource: snap-0a1b2c3d

removed {
  from = aws_ebs_snapshot.orphaned_snap_0a1b2c3d

  lifecycle {
    destroy = true
  }
}
)TF");
  // The workflow repeats the script's account, tag and image checks but has no typed prompt,
  // because its approve step takes that place and nobody is at a terminal. The id and region are
  // written into the delete command directly, as the variables of the script are not defined here.
  // A change to the shared checks has to be made in both expected texts.
  EXPECT_EQ(r.openops, R"YML(name: remediate-snap-0a1b2c3d
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Orphaned EBS snapshot snap-0a1b2c3d in eu-west-1
        Source volume deleted. Monthly waste: $1.65
  - approve:
      timeout: 48h
      approvers: [resource-owner]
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
        # Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
        # parking tag, or an exemption tag the scan did not see, is there
        OWN_TAGS=$(aws ec2 describe-tags --region eu-west-1 --filters Name=resource-id,Values=snap-0a1b2c3d --query 'Tags[].[Key,Value]' --output text)
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "Snapshot snap-0a1b2c3d is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        USED_NOW=$(aws ec2 describe-images --region eu-west-1 --owners self --query 'Images[?BlockDeviceMappings[?Ebs.SnapshotId == `"snap-0a1b2c3d"`]].ImageId' --output text)
        if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
          echo "Snapshot snap-0a1b2c3d is used now by image: $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
          exit 1
        fi
        aws ec2 delete-snapshot --snapshot-id snap-0a1b2c3d --region eu-west-1
)YML");
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.risk_summary, "Permanent data loss — snapshot cannot be recovered");
  // Equal text does not prove that the script can run, so bash parses it and shellcheck inspects
  // it.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");

  // Run under another account's credentials the script stops before deleting anything.
  const auto wrong = drossmark::testing::run_with_stub_aws(
      *r.cli_script, "case \"$1 $2\" in 'sts get-caller-identity') echo 999999999999;; esac");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.call_log().find("delete-snapshot"), std::string::npos) << wrong.call_log();
  // The stub prints nothing for the tag and image queries, which the script reads as no keeping
  // tag and no image, so it goes on to the delete. Getting there also means that the prompt
  // received its YES.
  const auto right = drossmark::testing::run_with_stub_aws(
      *r.cli_script, "case \"$1 $2\" in 'sts get-caller-identity') echo 111122223333;; esac");
  EXPECT_EQ(right.status, 0) << right.output;
  EXPECT_NE(right.call_log().find("ec2 delete-snapshot --snapshot-id snap-0a1b2c3d --region eu-west-1"),
            std::string::npos);

  f.estimated_monthly_waste_usd = std::nullopt;
  // The quote in this id would end the quoted string in the script and turn the rest into a
  // command of its own. Such an id gets neither a script nor a Terraform block; the amount is
  // removed as well, so the texts must cope without one.
  f.resource_id = "snap-1\"; reboot";
  const Remediation altered = OrphanedEBSSnapshot().generate_remediation(f);
  EXPECT_FALSE(altered.cli_script);
  EXPECT_FALSE(altered.terraform);
}

}  // namespace
}  // namespace drossmark::rules::orphaned::orphan_volume_backup
