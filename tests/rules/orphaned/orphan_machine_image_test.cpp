/*
 * Checks the rule that reports machine images no instance uses, against a scripted AWS account. A
 * test builds image records and an account that answers from them, overrides single answers where
 * a case needs it, scans, and compares the findings' evidence, level and money. Many tests then
 * pass a finding to generate_remediation, and two of them run the resulting script against a
 * stubbed aws command. The last two tests skip the scan and build findings by hand to pin the
 * remediation texts. The scans made through run() share one fixed scan time, so image ages do not
 * depend on the clock.
 */
#include "drossmark/rules/orphaned/orphan_machine_image.hpp"

#include <gtest/gtest.h>

#include <set>

#include <functional>
#include <map>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/references_support.hpp"

namespace drossmark::rules::orphaned::orphan_machine_image {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

// Subtracts from the fixed scan time, the same one run() puts into the options. A negative
// argument therefore gives a moment after the scan: days_before_scan(-3) is three days in its
// future, which the "created after the scan time" case uses.
std::string days_before_scan(double days) {
  return scan_time().plus_days(-days).isoformat();
}

// Builds one entry of a DescribeImages answer. By default it maps no snapshots, so such an image
// has no storage to price and its proposal has no snapshot to delete.
Json image(const std::string& id, double age_days, Json mappings = Json::array(),
           const Json& extra = Json::object()) {
  Json i = {{"ImageId", id},
            {"Name", id + "-name"},
            {"CreationDate", days_before_scan(age_days)},
            {"BlockDeviceMappings", std::move(mappings)}};
  // Merged last, so a key in extra replaces the one built above. A test that passes its own
  // CreationDate this way makes age_days irrelevant: image("ami-nodate", 0, ..., {{"CreationDate",
  // ""}}) ends up with the empty date, not with the scan time.
  i.update(extra);
  return i;
}

// The device name is the same for all mappings made here, so two of them in one image differ by
// snapshot and size alone. Mappings without a snapshot or without a size are written out in the
// tests that need them.
Json ebs(const std::string& snapshot_id, int gib) {
  return {{"DeviceName", "/dev/xvda"}, {"Ebs", {{"SnapshotId", snapshot_id}, {"VolumeSize", gib}}}};
}

// instances: per image id, how many instances DescribeInstances lists (-1: the listing is denied); the
// region's instances are listed whole, never per image. Every other source of the reference map answers
// that it names nothing.
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& images,
                                      std::map<std::string, int> instances = {}) {
  // The scripted account is complete enough for a scan that finds nothing using the images. Tests
  // change single answers on the returned object afterwards and before they scan.
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  aws->on("ec2", "DescribeImages", {{"Images", images}});
  // One operation serves two readers, told apart by the Filters parameter: the rule lists all
  // instances of the region without it, the reference map asks for running ones with it. The map
  // of counts is captured by copy, because the handler is called long after this function has
  // returned.
  aws->handle("ec2", "DescribeInstances", [instances](const Json& params, const std::string&) {
    // The reference map's read of the region's running instances: none left that uses an image.
    if (params.contains("Filters")) return Json{{"Reservations", Json::array()}};
    // This is the unfiltered listing, which decides whether an image is in use. The instances are
    // all stopped, so a test that expects no finding for them proves that a stopped instance
    // protects its image too.
    Json list = Json::array();
    for (const auto& [id, n] : instances) {
      // A single negative count makes the whole listing fail, whatever the other entries say,
      // because the partly filled list is dropped with the exception. With {"ami-1", -1} the scan
      // therefore learns nothing about ami-2 either.
      if (n < 0) throw aws::ServiceError("UnauthorizedOperation", "no", 403, "DescribeInstances");
      // A count of 0 adds nothing, so {id, 0} means the same as leaving the image out. Instance
      // ids restart at i-0 for each image, so they are not unique across images.
      for (int i = 0; i < n; ++i)
        list.push_back({{"InstanceId", "i-" + std::to_string(i)}, {"ImageId", id}, {"State", {{"Name", "stopped"}}}});
    }
    // All instances go into one reservation, even when there are none; an empty account thus
    // answers with one reservation holding an empty list.
    return Json{{"Reservations", {{{"Instances", list}}}}};
  });
  // The same answer is given whichever image is asked about; the ImageId in it is a filler. No
  // launch permissions means the image is shared with nobody, so a test must override this to get
  // a shared one.
  aws->on("ec2", "DescribeImageAttribute", {{"ImageId", "x"}, {"LaunchPermissions", Json::array()}});
  // With no snapshot listed, sizes come from the image's own mappings. Tests about stored data
  // script their own DescribeSnapshots answer in place of this one.
  aws->fallback("ec2", "DescribeSnapshots", {{"Snapshots", Json::array()}});
  return aws;
}

// Replaces the scripted answer of an operation.
void answer(FakeAws& aws, const std::string& service, const std::string& operation, const Json& result) {
  // The result is copied into the handler, so a caller may pass a temporary, and each call gets
  // the same answer with the parameters ignored.
  aws.handle(service, operation, [result](const Json&, const std::string&) { return result; });
}

// Template versions as DescribeLaunchTemplateVersions lists them: {template id -> {version -> image}}.
void templates(FakeAws& aws, const std::map<std::string, std::map<int, std::string>>& versions) {
  // Templates are listed in the order of their ids, since std::map keeps its keys sorted, and all
  // on one page. A test that needs several pages scripts the listing itself.
  Json listed = Json::array();
  for (const auto& [id, _] : versions) listed.push_back({{"LaunchTemplateId", id}});
  aws.pages("ec2", "DescribeLaunchTemplates", {{{"LaunchTemplates", listed}}});
  // Answers with the versions of the requested template alone. An id that is not in the map makes
  // at() throw std::out_of_range instead of looking like a template without versions. An empty
  // inner map, as in {"lt-1", {}}, does list a template that has no versions.
  aws.handle("ec2", "DescribeLaunchTemplateVersions", [versions](const Json& p, const std::string&) {
    Json out = Json::array();
    for (const auto& [number, image] : versions.at(p.at("LaunchTemplateId").get<std::string>()))
      out.push_back({{"VersionNumber", number}, {"LaunchTemplateData", {{"ImageId", image}}}});
    return Json{{"LaunchTemplateVersions", out}};
  });
}

// Scans one region and returns the findings by value, so they stay valid after a temporary account
// is gone. Failed look-ups are not returned here; tests that check them use
// scan_recording_lookups. Pointers in the options, such as the estimator, must outlive the call.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  // Overwrites any scan time the caller set, because the images' ages are computed from this same
  // moment.
  options.scan_time = scan_time();
  return OrphanedAMI().scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Puts one image at a time into an account of its own, so that a finding can come from that image
// alone, and then checks which calls a scan makes for an image that is too young.
TEST(OrphanedAMI, AgeInstancesAndSignals) {
  struct Case {
    std::string name;
    Json image;
    int instances;
    bool reported;
    // Compared for reported cases alone, and those each give their own band, so the default has no
    // effect on the present table.
    Confidence band = Confidence::LOW;  // the rule's documented bands
  };
  // The first two rows fix the age limit: 29.9 days is left out and exactly 30.0 is reported. In
  // the reported rows the band goes with age and not with the number of snapshots: 45 days with
  // three snapshots stays MEDIUM, 120 days with one is HIGH. When use or age cannot be known,
  // nothing is reported.
  const Case cases[] = {
      {"29.9 days is too young", image("ami-young", 29.9), 0, false},
      {"exactly 30 days, no snapshots", image("ami-30", 30.0), 0, true, Confidence::MEDIUM},
      {"45 days, three snapshots",
       image("ami-45", 45, {ebs("snap-1", 8), ebs("snap-2", 8), ebs("snap-3", 8)}), 0, true,
       Confidence::MEDIUM},
      {"120 days, one snapshot", image("ami-120", 120, {ebs("snap-1", 8)}), 0, true, Confidence::HIGH},
      {"used only by stopped instances", image("ami-used", 120), 2, false},
      {"instance look-up denied", image("ami-unknown", 120), -1, false},
      {"no creation date", image("ami-nodate", 0, Json::array(), {{"CreationDate", ""}}), 0, false},
      {"created after the scan time", image("ami-future", -3), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.image["ImageId"];
    // The count goes straight into the instance map: 2 lists two stopped instances of the image, 0
    // lists none and -1 makes the listing fail.
    auto aws = account_with({c.image}, {{id, c.instances}});
    auto findings = run(aws);
    // Has to be an ASSERT, because findings[0] is read below and would be out of bounds on an
    // empty result. A failure here ends the whole test, so later rows are not run.
    ASSERT_EQ(findings.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(findings[0].confidence, c.band);
  }
  // Scripting an account makes no calls by itself, so the calls counted in the next lines all come
  // from the scan.
  EXPECT_EQ(account_with({})->calls().size(), 0u);
  auto aws = account_with({image("ami-young", 29.9)});
  run(aws);
  EXPECT_TRUE(aws->calls("ec2", "DescribeInstances").empty());  // too young: no look-up
  // The parameters are compared whole: the first listing asks for the account's own images and
  // nothing else, so an added filter would fail here.
  EXPECT_EQ(aws->calls("ec2", "DescribeImages").at(0).params, Json::parse(R"({"Owners": ["self"]})"));
}

// Checks the complete evidence and the prices of one image whose mappings cover the awkward
// shapes, then a second image with a plain date in a region that has no price.
TEST(OrphanedAMI, EvidenceSnapshotsAndMoney) {
  // Handed to the scan by pointer, so it must live until the scan has returned. It is also used
  // below to compute the expected discounted amount, which keeps the discount formula out of this
  // test.
  const pricing::cost_estimator::CostEstimator estimator(20.0);
  // Five mappings, of which two count. The ephemeral one has no Ebs part, and the 50 GiB one names
  // no snapshot, so there is nothing stored to pay for. snap-b is counted as a snapshot but has no
  // size here and none is listed, so it adds 0. The total is 12 from snap-a plus 0, which is 12.0.
  Json mappings = {ebs("snap-a", 30),
                   {{"DeviceName", "/dev/sdb"}, {"VirtualName", "ephemeral0"}},
                   {{"DeviceName", "/dev/sdc"}, {"Ebs", {{"VolumeSize", 50}}}},
                   {{"DeviceName", "/dev/sdd"}, {"Ebs", {{"SnapshotId", "snap-b"}}}},
                   ebs("snap-a", 12)};
  // The explicit CreationDate replaces the one computed from 45.26 days. The expected age of 45.3
  // thus comes from parsing that date, with its milliseconds and its Z, and rounding to one
  // decimal.
  Json img = image(
      "ami-1", 45.26, mappings,
      {{"CreationDate", "2024-12-17T05:45:36.000Z"}, {"Tags", {{{"Key", "created-by"}, {"Value", "ci"}}}}});
  auto aws = account_with({img});
  auto findings = run(aws, {.cost_estimator = &estimator});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  // Compared as a list, so a new, missing or moved key fails here. Keys that depend on the case,
  // such as price_source, snapshots_kept or possibly_used_by, must be absent for an ordinary
  // unused image.
  EXPECT_EQ(
      drossmark::testing::keys_of(f.evidence),
      (std::vector<std::string>{"ami_id", "name", "creation_date", "age_days", "instance_count",
                                "snapshot_count", "total_snapshot_gb", "snapshot_ids", "lookback_days",
                                "impact_reach_reason", "cost_estimate_quality", "is_public", "shared_with",
                                "depended_on_by", "dependency_checks_unread"}));
  EXPECT_EQ(f.evidence["depended_on_by"], Json::array());
  EXPECT_EQ(f.evidence["dependency_checks_unread"], Json::array());
  EXPECT_EQ(f.evidence["creation_date"], "2024-12-17T05:45:36.000Z");
  EXPECT_EQ(f.evidence["age_days"], 45.3);
  // snap-a is mapped twice (30 and 12 GiB): one snapshot, stored once, no larger than its smaller mapping.
  EXPECT_EQ(f.evidence["snapshot_ids"], Json({"snap-a", "snap-b"}));
  EXPECT_EQ(f.evidence["snapshot_count"], 2);
  EXPECT_EQ(f.evidence["total_snapshot_gb"], 12.0);
  EXPECT_EQ(f.evidence["instance_count"], 0);
  EXPECT_EQ(f.evidence["lookback_days"], 90);
  EXPECT_EQ(f.evidence["impact_reach_reason"], "No active instances or launch templates use this AMI");
  // Written as a product so that the exact comparison repeats the same floating-point
  // multiplication instead of relying on a rounded decimal.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 12.0 * 0.05);  // us-east-1 of the built-in snapshot
  EXPECT_EQ(f.adjusted_monthly_waste_usd, estimator.apply_discount(12.0 * 0.05));
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);
  EXPECT_EQ(f.resource_type, "ec2:image");
  // A scan leaves the remediation unset; a proposal is made by a separate call to
  // generate_remediation, as the later tests do.
  EXPECT_FALSE(f.remediation);

  // A creation time without an offset is UTC; without a cost estimator there is no adjusted waste;
  // a region without a price falls back to 0.05 with a warning.
  log::Capture logs;
  // The log capture must already exist when this scan runs, or the price warning would be missed.
  // The image has one mapping of 10 GiB, so the fallback price gives 10 * 0.05 = 0.5.
  auto naive =
      run(account_with({image("ami-2", 0, {ebs("snap-c", 10)}, {{"CreationDate", "2024-12-17T05:45:36"}})}),
          {}, "xx-nowhere-1");
  ASSERT_EQ(naive.size(), 1u);
  // The same moment as in the first image, but without the Z and the milliseconds. The equal age
  // shows that it was not read as local time.
  EXPECT_EQ(naive[0].evidence["age_days"], 45.3);
  EXPECT_EQ(naive[0].estimated_monthly_waste_usd, 0.5);
  EXPECT_FALSE(naive[0].adjusted_monthly_waste_usd);
  EXPECT_TRUE(logs.contains("Using hardcoded fallback price $0.050/GB for EBS snapshot in xx-nowhere-1"));
  EXPECT_EQ(naive[0].evidence["price_source"], "fallback");
  EXPECT_EQ(naive[0].evidence["price_note"],
            "No pricing-snapshot price for ebs_snapshot in xx-nowhere-1: priced at the built-in fallback of "
            "$0.050/GB-month");
  // The finding from the priced region has no such key, so its presence marks an amount that was
  // priced at the fallback.
  EXPECT_FALSE(f.evidence.contains("price_source"));
}

// The amount is the storage of the snapshots the script deletes: a snapshot that two mappings name is
// counted once and deleted once (a second delete-snapshot of it fails, and stops the script with every
// later snapshot left billing). A finding stored with the id listed twice gets one delete as well.
TEST(OrphanedAMI, AmountIsWhatTheScriptDeletesEachSnapshotOnce) {
  // snap-data sits behind two devices with 20 GiB each. Counted per snapshot the total is 8 + 20 =
  // 28; counted per mapping it would be 48.
  Json mappings = {ebs("snap-root", 8),
                   {{"DeviceName", "/dev/sdf"}, {"Ebs", {{"SnapshotId", "snap-data"}, {"VolumeSize", 20}}}},
                   {{"DeviceName", "/dev/sdg"}, {"Ebs", {{"SnapshotId", "snap-data"}, {"VolumeSize", 20}}}}};
  auto findings = run(account_with({image("ami-twice", 60, mappings)}));
  ASSERT_EQ(findings.size(), 1u);
  // A copy, because the loop below rewrites its evidence before each proposal.
  Finding f = findings[0];
  EXPECT_EQ(f.estimated_monthly_waste_usd, 28.0 * 0.05);

  // The account reply must match the finding's account, since the script compares the two first
  // and stops on a difference. snap-data has two replies, success and then 254, so a script that
  // deletes it twice ends with a failure.
  const std::vector<drossmark::testing::StubReply> stub = {
      {"sts get-caller-identity", {{f.account_id + "\n", 0}}},
      // A snapshot already deleted is refused, as AWS does.
      {"ec2 delete-snapshot --snapshot-id snap-data", {{"", 0}, {"", 254}}}};
  // Runs once with the ids as the scan stored them and once with snap-data listed twice. The list
  // holds copies, so overwriting the evidence in the loop does not change what the next round
  // uses. Both rounds expect the same commands.
  for (const Json& listed : {f.evidence["snapshot_ids"], Json({"snap-root", "snap-data", "snap-data"})}) {
    SCOPED_TRACE(listed.dump());
    f.evidence["snapshot_ids"] = listed;
    const Remediation r = OrphanedAMI().generate_remediation(f);
    ASSERT_TRUE(r.cli_script);
    const auto ran = drossmark::testing::run_with_stub_aws(*r.cli_script, stub);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.calls_starting("ec2 deregister-image").size(), 1u);
    EXPECT_EQ(ran.calls_starting("ec2 delete-snapshot"),
              (std::vector<std::string>{"ec2 delete-snapshot --snapshot-id snap-root --region us-east-1",
                                        "ec2 delete-snapshot --snapshot-id snap-data --region us-east-1"}));
    // The number shown to the person who approves follows the commands, not the length of the
    // stored list: three listed ids with one repeated still read as 2.
    EXPECT_NE(ran.output.find("delete 2 backing snapshots"), std::string::npos) << ran.output;
    // The approval workflow deletes the same snapshots, each once.
    const std::string& workflow = *r.openops;
    // Counts occurrences of the command name by searching again from one character past the last
    // hit. This works as a count of deletes because the workflow names the command once per
    // snapshot and nowhere else.
    std::size_t deletes = 0;
    for (auto at = workflow.find("delete-snapshot"); at != std::string::npos;
         at = workflow.find("delete-snapshot", at + 1))
      ++deletes;
    EXPECT_EQ(deletes, 2u) << workflow;
  }
}

// AWS bills a snapshot for the data it holds, not for the size of the volume a mapping makes from it:
// the account's snapshot listing gives that size, capped at the volume's, and a mapping without a size
// takes the snapshot's own. Unlisted (or the listing refused), the mappings' sizes are the upper bound.
TEST(OrphanedAMI, SnapshotsCountTheDataTheyHold) {
  // FullSnapshotSizeInBytes is in bytes while VolumeSize and the evidence are in GiB, so 3 * GiB
  // in a listing must come out as 3.0.
  const double GiB = 1073741824.0;
  struct Case {
    std::string name;
    Json mapping;
    Json listed;  // the snapshot as DescribeSnapshots lists it; null: not listed
    double gb;
  };
  const Json no_size = {{"DeviceName", "/dev/xvda"}, {"Ebs", {{"SnapshotId", "snap-1"}}}};
  // Where both sizes are listed, the smaller one counts: 9 GiB of data on an 8 GiB volume gives 8,
  // and 5 GiB on a 20 GiB volume gives 5. The listed values go before the mapping's: a mapping of
  // 100 with a listed volume of 40 gives 40. The last row falls back to the mapping's 30.
  const Case cases[] = {
      {"full size below the mapping", ebs("snap-1", 100),
       {{"SnapshotId", "snap-1"}, {"VolumeSize", 100}, {"FullSnapshotSizeInBytes", 3 * GiB}}, 3.0},
      {"full size above the volume is capped", ebs("snap-1", 100),
       {{"SnapshotId", "snap-1"}, {"VolumeSize", 8}, {"FullSnapshotSizeInBytes", 9 * GiB}}, 8.0},
      {"no full size: the snapshot's volume", ebs("snap-1", 100), {{"SnapshotId", "snap-1"}, {"VolumeSize", 40}}, 40.0},
      {"mapping without a size takes the snapshot's", no_size,
       {{"SnapshotId", "snap-1"}, {"VolumeSize", 20}, {"FullSnapshotSizeInBytes", 5 * GiB}}, 5.0},
      {"mapping without a size, volume only", no_size, {{"SnapshotId", "snap-1"}, {"VolumeSize", 20}}, 20.0},
      {"not listed: the mapping's size", ebs("snap-1", 30), nullptr, 30.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({image("ami-1", 60, {c.mapping})});
    // The snapshot is on the first page and the second page is empty, so the result must be
    // gathered across pages rather than taken from the last one.
    aws->pages("ec2", "DescribeSnapshots",
               {{{"Snapshots", c.listed.is_null() ? Json::array() : Json::array({c.listed})}, {"NextToken", "t"}},
                {{"Snapshots", Json::array()}}});
    const auto findings = run(aws);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_DOUBLE_EQ(findings[0].evidence["total_snapshot_gb"].get<double>(), c.gb);
    EXPECT_DOUBLE_EQ(*findings[0].estimated_monthly_waste_usd, c.gb * 0.05);
    // Holds for the unlisted snapshot as well: a listing that answered without it is still
    // approximate. The quality drops to rough when the listing itself is refused, as below.
    EXPECT_EQ(findings[0].evidence["cost_estimate_quality"], "approximate");
  }

  // The listing refused: the scan is partial, and the amount is the mappings' upper bound, said rough.
  auto aws = account_with({image("ami-1", 60, {ebs("snap-1", 30)})});
  // Set after account_with, so that it takes the place of the empty listing scripted there.
  aws->fail("ec2", "DescribeSnapshots", "UnauthorizedOperation");
  // Unlike run(), this also returns the look-ups that failed, which is where a partial scan shows.
  const auto refused = drossmark::testing::scan_recording_lookups(OrphanedAMI(), *aws->session(), "us-east-1");
  ASSERT_EQ(refused.findings.size(), 1u);
  EXPECT_DOUBLE_EQ(*refused.findings[0].estimated_monthly_waste_usd, 30 * 0.05);
  EXPECT_EQ(refused.findings[0].evidence["cost_estimate_quality"], "rough");
  ASSERT_EQ(refused.lookups.size(), 1u);
  EXPECT_EQ(refused.lookups[0].operation, "ec2:DescribeSnapshots");
}

// AWS refuses to delete a snapshot a registered image still maps. Two unused images sharing one: each
// proposal keeps it (its script would stop half-way otherwise) and neither counts it, so its money is
// never counted twice; it is said in the evidence and the script.
TEST(OrphanedAMI, ASnapshotAnotherImageMapsIsKeptAndNotCounted) {
  // The shared snapshot has 40 GiB in both images. Each image is priced on its own snapshot alone,
  // 10 for ami-a and 20 for ami-b, so the two amounts add up to 30 GiB and the 40 appear in
  // neither.
  auto findings = run(account_with({image("ami-a", 60, {ebs("snap-a", 10), ebs("snap-shared", 40)}),
                                    image("ami-b", 60, {ebs("snap-shared", 40), ebs("snap-b", 20)})}));
  ASSERT_EQ(findings.size(), 2u);
  const Finding& a = findings[0];
  EXPECT_EQ(a.evidence["snapshot_ids"], Json({"snap-a"}));
  EXPECT_EQ(a.evidence["snapshot_count"], 1);
  EXPECT_EQ(a.evidence["snapshots_kept"], Json({"snap-shared (also backs ami-b)"}));
  EXPECT_EQ(a.estimated_monthly_waste_usd, 10 * 0.05);
  EXPECT_EQ(findings[1].evidence["snapshot_ids"], Json({"snap-b"}));
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, 20 * 0.05);

  const Remediation r = OrphanedAMI().generate_remediation(a);
  ASSERT_TRUE(r.cli_script);
  EXPECT_NE(r.cli_script->find("# Kept: snap-shared (also backs ami-b), which another registered image maps\n"),
            std::string::npos)
      << *r.cli_script;
  // A delete of snap-shared would be answered with 254 and end the script with an error. Status 0
  // together with the exact list of deletes shows that the script leaves it alone.
  const auto ran = drossmark::testing::run_with_stub_aws(
      *r.cli_script, {{"sts get-caller-identity", {{a.account_id + "\n", 0}}},
                      {"ec2 delete-snapshot --snapshot-id snap-shared", {{"", 254}}}});
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.calls_starting("ec2 delete-snapshot"),
            std::vector<std::string>{"ec2 delete-snapshot --snapshot-id snap-a --region us-east-1"});
}

// Whether a proposal carries a command anywhere (script, Terraform, workflow).
bool has_command(const Remediation& r) {
  // An advice-only proposal also has a workflow text, so its presence alone proves nothing. The
  // workflow counts as a command when it contains the deregister call.
  return r.cli_script.has_value() || r.terraform.has_value() ||
         (r.openops && r.openops->find("deregister-image") != std::string::npos);
}

// What the account's services name the image in (the reference map's sources), and who else may launch
// it, set its blast radius and whether a command is proposed: named (any version of a launch template,
// a launch configuration, a fleet, an SSM parameter a template takes its image from, another account,
// everyone) is HIGH with advice only; a source that could name it and was not read is MEDIUM with advice
// only; a source that names no image failing changes nothing; nothing names it: LOW with the commands.
TEST(OrphanedAMI, SourceAnswersSetTheBlastRadiusAndTheCommand) {
  // A row changes an otherwise unreferenced account through its account function and states what
  // the scan and the proposal must then say. image_extra is for facts that stand in the image
  // record itself, such as Public.
  struct Case {
    std::string name;
    std::function<void(FakeAws&)> account;
    BlastRadiusLevel level;
    bool command;
    std::string reason;  // the whole text, or a part of it when it ends with "..."
    Json image_extra = Json::object();
  };
  // Common start of the reasons for the MEDIUM rows. What follows names the operation that failed
  // and its error code, and for some sources also what could not be read.
  const std::string unknown = "No active instances use this AMI; could not be checked: ";
  const Case cases[] = {
      {"nothing names it", [](FakeAws&) {}, BlastRadiusLevel::LOW, true,
       "No active instances or launch templates use this AMI"},
      {"templates and configurations name other images",
       [](FakeAws& aws) { templates(aws, {{"lt-1", {{1, "ami-other"}}}}); }, BlastRadiusLevel::LOW, true,
       "No active instances or launch templates use this AMI"},
      {"the default (not the latest) version of a template names it",
       [](FakeAws& aws) { templates(aws, {{"lt-1", {{1, "ami-1"}, {2, "ami-other"}}}}); },
       BlastRadiusLevel::HIGH, false, "AMI referenced by launch templates"},
      {"a later template names it, an earlier template's versions could not be read",
       [](FakeAws& aws) {
         // The two templates are on separate pages, and reading the versions of the first one
         // fails. The scan must go on to lt-2, and the reference found there wins over the gap:
         // the level is HIGH, not MEDIUM, although the failed read is still listed in the
         // evidence.
         aws.pages("ec2", "DescribeLaunchTemplates",
                   {{{"LaunchTemplates", {{{"LaunchTemplateId", "lt-1"}}}}},
                    {{"LaunchTemplates", {{{"LaunchTemplateId", "lt-2"}}}}}});
         aws.handle("ec2", "DescribeLaunchTemplateVersions", [](const Json& p, const std::string&) {
           if (p.at("LaunchTemplateId") == "lt-1") throw aws::ServiceError("Throttling", "slow", 400, "x");
           return Json{{"LaunchTemplateVersions",
                        {{{"VersionNumber", 4}, {"LaunchTemplateData", {{"ImageId", "ami-1"}}}}}}};
         });
       },
       BlastRadiusLevel::HIGH, false, "AMI referenced by launch templates"},
      {"a launch configuration names it",
       [](FakeAws& aws) {
         aws.pages(
             "autoscaling", "DescribeLaunchConfigurations",
             {{{"LaunchConfigurations", {{{"LaunchConfigurationName", "dr-fleet"}, {"ImageId", "ami-1"}}}}}});
       },
       BlastRadiusLevel::HIGH, false, "AMI referenced by launch configurations"},
      {"a Spot Fleet request launches it",
       [](FakeAws& aws) {
         // The image stands inside a launch specification of the request, not in the request
         // itself, so it is found by descending through the nested lists.
         aws.pages("ec2", "DescribeSpotFleetRequests",
                   {{{"SpotFleetRequestConfigs",
                      {{{"SpotFleetRequestId", "sfr-1"},
                        {"SpotFleetRequestState", "active"},
                        {"SpotFleetRequestConfig", {{"LaunchSpecifications", {{{"ImageId", "ami-1"}}}}}}}}}}});
       },
       BlastRadiusLevel::HIGH, false, "AMI referenced by Spot Fleet requests or EC2 Fleets"},
      {"an EC2 Fleet overrides its template's image with it",
       [](FakeAws& aws) {
         // The template's own image does not matter here; the override names ami-1, and that alone
         // is enough to make it referenced.
         aws.pages("ec2", "DescribeFleets",
                   {{{"Fleets",
                      {{{"FleetId", "fleet-1"},
                        {"FleetState", "active"},
                        {"LaunchTemplateConfigs", {{{"Overrides", {{{"ImageId", "ami-1"}}}}}}}}}}}});
       },
       BlastRadiusLevel::HIGH, false, "AMI referenced by Spot Fleet requests or EC2 Fleets"},
      {"a batch compute environment launches it",
       [](FakeAws& aws) {
         // This source has no phrase of its own in the reason, unlike templates or fleets: the
         // text carries the plain name of the operation.
         aws.on("batch", "DescribeComputeEnvironments",
                {{"computeEnvironments",
                  {{{"computeEnvironmentName", "nightly"}, {"computeResources", {{"imageId", "ami-1"}}}}}}});
       },
       BlastRadiusLevel::HIGH, false, "AMI referenced by batch:DescribeComputeEnvironments"},
      {"a template takes its image from an own SSM parameter that holds it",
       [](FakeAws& aws) {
         // The template holds a parameter name where an image id is expected, so comparing ids
         // would miss the use. The parameter has to be resolved first, here to ami-1, and the
         // reference is then reported under the launch template.
         templates(aws, {{"lt-1", {{1, "resolve:ssm:/golden/ami"}}}});
         aws.on("ssm", "GetParameters", {{"Parameters", {{{"Name", "/golden/ami"}, {"Value", "ami-1"}}}}});
       },
       BlastRadiusLevel::HIGH, false, "AMI referenced by launch templates"},
      {"a template takes its image from an own SSM parameter that holds another image",
       [](FakeAws& aws) {
         templates(aws, {{"lt-1", {{1, "resolve:ssm:/golden/ami"}}}});
         aws.on("ssm", "GetParameters", {{"Parameters", {{{"Name", "/golden/ami"}, {"Value", "ami-other"}}}}});
       },
       BlastRadiusLevel::LOW, true, "No active instances or launch templates use this AMI"},
      {"a template takes AWS's public image parameter, which names no own image",
       [](FakeAws& aws) {
         // GetParameters is scripted to fail, yet the level stays LOW and no unread source is
         // expected. A parameter under the public AWS path cannot hold one of the account's own
         // images, so a failure to read it must not block the proposal.
         templates(aws, {{"lt-1", {{1, "resolve:ssm:/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-default-x86_64"}}}});
         aws.fail("ssm", "GetParameters", "AccessDenied", "no");
       },
       BlastRadiusLevel::LOW, true, "No active instances or launch templates use this AMI"},
      {"a template's own SSM parameter could not be resolved",
       [](FakeAws& aws) {
         // The same failure as in the row before, but for a parameter of the account. It might
         // hold ami-1, so the image is treated as referenced and the reason names the parameter.
         templates(aws, {{"lt-1", {{1, "resolve:ssm:/golden/ami"}}}});
         aws.fail("ssm", "GetParameters", "AccessDenied", "no");
       },
       BlastRadiusLevel::MEDIUM, false,
       unknown + "ssm:GetParameters (AccessDenied): the SSM parameters /golden/ami could not be resolved; treat as referenced"},
      {"shared with another account",
       [](FakeAws& aws) {
         answer(aws, "ec2", "DescribeImageAttribute", {{"LaunchPermissions", {{{"UserId", "444455556666"}}}}});
       },
       BlastRadiusLevel::HIGH, false, "AMI shared with other accounts, which may launch it"},
      {"shared with an organizational unit",
       [](FakeAws& aws) {
         answer(aws, "ec2", "DescribeImageAttribute",
                {{"LaunchPermissions", {{{"OrganizationalUnitArn", "arn:aws:organizations::1:ou/o-1/ou-1"}}}}});
       },
       BlastRadiusLevel::HIGH, false, "AMI shared with other accounts, which may launch it"},
      {"public", [](FakeAws&) {}, BlastRadiusLevel::HIGH, false, "AMI is public: any account may launch it",
       {{"Public", true}}},
      {"template listing denied",
       [](FakeAws& aws) { aws.fail("ec2", "DescribeLaunchTemplates", "AccessDenied", "no"); },
       BlastRadiusLevel::MEDIUM, false, unknown + "ec2:DescribeLaunchTemplates (AccessDenied); treat as referenced"},
      {"a template's versions could not be read and nothing else names it",
       [](FakeAws& aws) {
         // Order matters: templates() installs a handler for the versions, and the failure must be
         // set after it to replace it. The template is listed, so the scan knows that one of one
         // items went unread and can name lt-1.
         templates(aws, {{"lt-1", {}}});
         aws.fail("ec2", "DescribeLaunchTemplateVersions", "UnauthorizedOperation", "no");
       },
       BlastRadiusLevel::MEDIUM, false,
       unknown + "ec2:DescribeLaunchTemplateVersions (UnauthorizedOperation): not read for 1 of 1 items of "
                 "ec2:DescribeLaunchTemplates (lt-1), and the listing does not say what they name; treat as referenced"},
      {"Spot Fleet requests denied",
       [](FakeAws& aws) { aws.fail("ec2", "DescribeSpotFleetRequests", "UnauthorizedOperation", "no"); },
       BlastRadiusLevel::MEDIUM, false,
       unknown + "ec2:DescribeSpotFleetRequests (UnauthorizedOperation); treat as referenced"},
      {"launch configurations denied",
       [](FakeAws& aws) { aws.fail("autoscaling", "DescribeLaunchConfigurations", "AccessDenied", "no"); },
       BlastRadiusLevel::MEDIUM, false,
       unknown + "autoscaling:DescribeLaunchConfigurations (AccessDenied); treat as referenced"},
      {"launch permissions denied",
       [](FakeAws& aws) { aws.fail("ec2", "DescribeImageAttribute", "UnauthorizedOperation", "no"); },
       BlastRadiusLevel::MEDIUM, false,
       unknown + "ec2:DescribeImageAttribute (UnauthorizedOperation): launch permissions; treat as referenced"},
      {"a source that names no image or snapshot is denied",
       [](FakeAws& aws) {
         // Network interfaces and databases do not name images, so the refusal must leave no
         // trace: the checks below expect no recorded look-up and no unread entry for a LOW row.
         aws.fail("ec2", "DescribeNetworkInterfaces", "AccessDenied", "no");
         aws.fail("rds", "DescribeDBInstances", "AccessDenied", "no");
       },
       BlastRadiusLevel::LOW, true, "No active instances or launch templates use this AMI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json img = image("ami-1", 100);
    // Must happen before the account is built, since the account answers with a copy of the
    // record. The same record is passed to assess_impact_reach at the end of the loop.
    img.update(c.image_extra);
    auto aws = account_with({img});
    c.account(*aws);
    auto run_result = drossmark::testing::scan_recording_lookups(OrphanedAMI(), *aws->session(), "us-east-1");
    ASSERT_EQ(run_result.findings.size(), 1u);  // nothing runs from it: still reported, at its level
    Finding f = run_result.findings[0];
    EXPECT_EQ(f.impact_reach, c.level);
    EXPECT_EQ(f.evidence["impact_reach_reason"], c.reason);
    // A source not read is recorded with the run and named in the evidence.
    const Json unread = f.evidence["dependency_checks_unread"];
    // The run's failed look-ups and the evidence must agree: either both mention a gap or neither
    // does.
    EXPECT_EQ(run_result.lookups.empty(), unread.empty()) << unread;
    // The row's name takes part in this check. A gap is expected for the MEDIUM rows and for a row
    // whose name contains "could not be read", which covers the HIGH row where one template failed
    // and another named the image. Renaming that row would break the test.
    EXPECT_EQ(unread.empty(), c.level != BlastRadiusLevel::MEDIUM && c.name.find("could not be read") == std::string::npos)
        << unread;
    // What launches it blocks; who else may launch it (shared, public) is a possible use that keeps its
    // money: either one is HIGH.
    const bool named = !f.evidence["depended_on_by"].empty() || f.evidence.contains("possibly_used_by");
    // Holds in both directions: a HIGH row must say who uses or may use the image, and a LOW or
    // MEDIUM row must not name anyone.
    EXPECT_EQ(named, c.level == BlastRadiusLevel::HIGH);
    // Used or unknown: no command anywhere, in the proposal made from the stored evidence alike.
    f.account_id = drossmark::testing::TEST_ACCOUNT;
    // The valid account id set just before is needed: a proposal for an id that is not 12 digits
    // has no command at all, and the rows that expect one would fail for that reason.
    const Remediation r = OrphanedAMI().generate_remediation(f);
    EXPECT_EQ(has_command(r), c.command) << r.openops.value_or("");
    // The images of this table map no snapshots, so even a workflow that deregisters the image has
    // nothing further to delete.
    EXPECT_EQ(r.openops && r.openops->find("delete-snapshot") != std::string::npos, false);
    // Asked directly, outside the scan, the rule must reach the same level from the session and
    // the raw image record.
    EXPECT_EQ(OrphanedAMI().assess_impact_reach(*aws->session(), img, "us-east-1"), c.level);
  }

  // The evidence names what uses the image, and the advice names each of them.
  auto aws = account_with({image("ami-1", 100, {}, {{"Public", true}})});
  // Versions 1 and 3 both name the image, but lt-1 must appear once in the evidence.
  templates(*aws, {{"lt-1", {{1, "ami-1"}, {3, "ami-1"}}}});
  aws->pages("autoscaling", "DescribeLaunchConfigurations",
             {{{"LaunchConfigurations", {{{"LaunchConfigurationName", "dr-fleet"}, {"ImageId", "ami-1"}}}}}});
  // Sharing by account and by organization are different fields of a permission. Both must end up
  // in shared_with, each with a word for its kind.
  answer(*aws, "ec2", "DescribeImageAttribute",
         {{"LaunchPermissions",
           {{{"UserId", "444455556666"}}, {{"OrganizationArn", "arn:aws:organizations::1:o"}}}}});
  // at(0) throws if there is no finding, which fails the test instead of reading past the end.
  const Finding f = run(aws).at(0);
  EXPECT_EQ(f.evidence["is_public"], true);
  EXPECT_EQ(f.evidence["shared_with"],
            Json({"account 444455556666", "organization arn:aws:organizations::1:o"}));
  // In the order of the sources (each named once); who else may launch it, a use the scan cannot see, is
  // a possible use with who and what.
  EXPECT_EQ(f.evidence["depended_on_by"],
            Json({"dr-fleet (autoscaling:DescribeLaunchConfigurations LaunchConfigurations[].ImageId)",
                  "lt-1 (ec2:DescribeLaunchTemplateVersions LaunchTemplateVersions[].LaunchTemplateData.ImageId)"}));
  EXPECT_EQ(f.evidence["possibly_used_by"],
            Json({"public (any account) (ec2:DescribeImages Images[].Public: all: launch)",
                  "its launch permissions (ec2:DescribeImageAttribute LaunchPermissions[]: 444455556666: shared)",
                  "its launch permissions (ec2:DescribeImageAttribute LaunchPermissions[]: "
                  "arn:aws:organizations::1:o: shared)"}));
  // With several causes the phrases are joined by semicolons, those that launch the image first.
  // The public and shared phrases are shorter here than in the single-cause rows, where an
  // explanation follows them.
  EXPECT_EQ(f.evidence["impact_reach_reason"],
            "AMI referenced by launch configurations; AMI referenced by launch templates; AMI is public; AMI "
            "shared with other accounts");
  // Deregistering it would break their next launch: advice naming them, no command.
  const Remediation r = OrphanedAMI().generate_remediation(f);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  ASSERT_TRUE(r.openops);
  EXPECT_EQ(r.openops->find("aws ec2"), std::string::npos) << *r.openops;
  for (const char* named : {"lt-1 (ec2:DescribeLaunchTemplateVersions", "dr-fleet (autoscaling:DescribeLaunchConfigurations",
                            "public (any account)", "444455556666: shared"})
    EXPECT_NE(r.openops->find(named), std::string::npos) << named << "\n" << *r.openops;

  // A findings stored before the usage keys keeps its advice for what it named.
  Finding stored = f;
  // Replaces the whole evidence, so depended_on_by and possibly_used_by are gone. What is left is
  // the older reference list and an image that is not public, and the proposal must still have no
  // script.
  stored.evidence = {{"launch_template_references", {"lt-1:1"}}, {"is_public", false}};
  EXPECT_FALSE(OrphanedAMI().generate_remediation(stored).cli_script);
}

// A launch template that maps one of the image's snapshots itself still needs that snapshot, which the
// proposal deletes with the image: the image's finding carries no command.
TEST(OrphanedAMI, ASnapshotOfTheImageThatATemplateMapsWithholdsTheCommands) {
  auto aws = account_with({image("ami-1", 100, {ebs("snap-1", 8)})});
  aws->pages("ec2", "DescribeLaunchTemplates", {{{"LaunchTemplates", {{{"LaunchTemplateId", "lt-9"}}}}}});
  // Scripted by hand because templates() can express image ids alone. This version has no ImageId;
  // it refers to snap-1 in a block device mapping, and the evidence shows that by the path that
  // ends in Ebs.SnapshotId.
  aws->on("ec2", "DescribeLaunchTemplateVersions",
          {{"LaunchTemplateVersions",
            {{{"VersionNumber", 1},
              {"LaunchTemplateData",
               {{"BlockDeviceMappings", {{{"DeviceName", "/dev/sdf"}, {"Ebs", {{"SnapshotId", "snap-1"}}}}}}}}}}}});
  const Finding f = run(aws).at(0);
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.evidence["depended_on_by"],
            Json({"lt-9 (ec2:DescribeLaunchTemplateVersions "
                  "LaunchTemplateVersions[].LaunchTemplateData.BlockDeviceMappings[].Ebs.SnapshotId)"}));
  EXPECT_FALSE(has_command(OrphanedAMI().generate_remediation(f)));
}

// An image a launch template launches is told, with advice, but saves nothing until the template moves
// to another image: its money is in no total; what its snapshots cost stays in the evidence.
TEST(OrphanedAMI, AnImageATemplateLaunchesCountsNoMoney) {
  // Passing an estimator makes the adjusted amount present, so the test can tell an amount of zero
  // from one that was not computed.
  const pricing::cost_estimator::CostEstimator estimator(20.0);
  // At 0.05 per GiB the first image costs 0.80 and the second 0.50 a month. lt-1 launches the
  // first, so the counted total must be 0.50 and not 1.30.
  auto aws = account_with({image("ami-1", 100, {ebs("snap-1", 16)}), image("ami-2", 100, {ebs("snap-2", 10)})});
  templates(*aws, {{"lt-1", {{1, "ami-1"}}}});
  const auto findings = run(aws, {.cost_estimator = &estimator});
  ASSERT_EQ(findings.size(), 2u);
  const Finding& used = findings[0];
  EXPECT_EQ(used.resource_id, "ami-1");
  EXPECT_EQ(used.impact_reach, BlastRadiusLevel::HIGH);
  EXPECT_EQ(used.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(used.adjusted_monthly_waste_usd, 0.0);
  EXPECT_EQ(used.evidence["in_use_monthly_cost_usd"], 16 * 0.05);
  EXPECT_FALSE(has_command(OrphanedAMI().generate_remediation(used)));
  // The one nothing launches keeps its money and its command.
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, 10 * 0.05);
  EXPECT_TRUE(has_command(OrphanedAMI().generate_remediation(findings[1])));
  EXPECT_EQ(core::overlap::counted_total(findings), 10 * 0.05);
}

// Templates and configurations are read once per region, whatever the number of images; not at all
// when no image is a candidate.
TEST(OrphanedAMI, LaunchReferencesAreReadOncePerRegion) {
  // Three images are old enough and one is three days old, so a read made per image would show up
  // as 3 or 4 calls in the counts below.
  auto aws =
      account_with({image("ami-1", 100), image("ami-2", 100), image("ami-3", 100), image("ami-young", 3)});
  // Neither template names one of the images, so all three candidates are reported. The two
  // templates have three versions in total, which tells one call per template, 2, from one call
  // per version, 3.
  templates(*aws, {{"lt-1", {{1, "ami-x"}}}, {"lt-2", {{1, "ami-y"}, {2, "ami-z"}}}});
  EXPECT_EQ(run(aws).size(), 3u);
  EXPECT_EQ(aws->calls("ec2", "DescribeLaunchTemplates").size(), 1u);
  EXPECT_EQ(aws->calls("ec2", "DescribeLaunchTemplateVersions").size(), 2u);
  std::set<std::string> versions_read;  // every version of each template, not only $Latest
  // The parameters are collected as text so that they can be compared as a set, without regard to
  // the order of the calls. They hold the template id alone; a Versions entry would narrow the
  // answer and make the comparison fail.
  for (const auto& call : aws->calls("ec2", "DescribeLaunchTemplateVersions")) versions_read.insert(call.params.dump());
  EXPECT_EQ(versions_read, (std::set<std::string>{Json::parse(R"({"LaunchTemplateId": "lt-1"})").dump(),
                                                  Json::parse(R"({"LaunchTemplateId": "lt-2"})").dump()}));
  EXPECT_EQ(aws->calls("autoscaling", "DescribeLaunchConfigurations").size(), 1u);
  // Launch permissions belong to an image, so this is the one look-up here that grows with the
  // candidates: three calls, with none for the young image.
  EXPECT_EQ(aws->calls("ec2", "DescribeImageAttribute").size(), 3u);
  EXPECT_EQ(aws->calls("ec2", "DescribeImageAttribute").at(0).params,
            Json::parse(R"({"ImageId": "ami-1", "Attribute": "launchPermission"})"));

  // The one image has a stopped instance, so no candidate is left and the templates and launch
  // configurations need not be read.
  auto used = account_with({image("ami-1", 100)}, {{"ami-1", 1}});
  EXPECT_TRUE(run(used).empty());
  EXPECT_TRUE(used->calls("ec2", "DescribeLaunchTemplates").empty());
  EXPECT_TRUE(used->calls("autoscaling", "DescribeLaunchConfigurations").empty());
}

// Failed look-ups are recorded with the run; instances that could not be listed leave every image
// unjudged (each counted once), with one read of the listing.
TEST(OrphanedAMI, FailedLookUpsAreRecorded) {
  // Two candidates meet one failed source. Both are still reported and both name the gap in their
  // evidence, while the run records the failure once.
  auto aws = account_with({image("ami-1", 100), image("ami-2", 100)});
  aws->fail("ec2", "DescribeLaunchTemplates", "UnauthorizedOperation", "no");
  auto result = drossmark::testing::scan_recording_lookups(OrphanedAMI(), *aws->session(), "us-east-1");
  ASSERT_EQ(result.findings.size(), 2u);
  ASSERT_EQ(result.lookups.size(), 1u);
  // The unread source once for the run, however many candidates it could name.
  EXPECT_EQ(result.lookups[0].operation, "ec2:DescribeLaunchTemplates");
  EXPECT_EQ(result.lookups[0].error_code, "UnauthorizedOperation");
  EXPECT_EQ(result.lookups[0].rule_id, "AWS-AMI-001");
  for (const auto& f : result.findings)
    EXPECT_EQ(f.evidence["dependency_checks_unread"], Json({"ec2:DescribeLaunchTemplates (UnauthorizedOperation)"}));

  // The refused listing affects all images, not just ami-1. Two are old enough to need a verdict,
  // hence unjudged is 2; ami-young is settled by its age and is not among them.
  auto denied = account_with({image("ami-1", 100), image("ami-2", 100), image("ami-young", 3)}, {{"ami-1", -1}});
  const auto unlisted = drossmark::testing::scan_recording_lookups(OrphanedAMI(), *denied->session(), "us-east-1");
  EXPECT_TRUE(unlisted.findings.empty());
  ASSERT_EQ(unlisted.lookups.size(), 1u);
  EXPECT_EQ(unlisted.lookups[0].operation, "ec2:DescribeInstances");
  EXPECT_EQ(unlisted.lookups[0].error_code, "UnauthorizedOperation");
  EXPECT_EQ(unlisted.lookups[0].unjudged, 2);
  // One call and not two: with no candidate left, the filtered read for the reference map is not
  // made.
  EXPECT_EQ(denied->calls("ec2", "DescribeInstances").size(), 1u);
}

// Checks that images kept by a tag are dropped before the look-ups, and that an exemption that has
// run out no longer protects.
TEST(OrphanedAMI, ExemptAndParkedImagesCostNoLookUp) {
  const exemptions::label_waiver::ExemptionChecker checker;
  // All three images are old enough to be reported. The value of the exempt tag is a date: for the
  // first image it lies after the scan time, for the last one before it, so the last is treated as
  // if it had no tag. The parked image is kept by a tag without an end date.
  auto aws = account_with(
      {image("ami-exempt", 100, {}, {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}}}}),
       image("ami-parked", 100, {}, {{"Tags", {{{"Key", "do-not-delete"}, {"Value", "true"}}}}}),
       image("ami-expired", 100, {}, {{"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2025-01-01"}}}}})});
  auto findings = run(aws, {.exemption_checker = &checker});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "ami-expired");
  // The rule's listing of the region's instances, and the reference map's for the one candidate.
  EXPECT_EQ(aws->calls("ec2", "DescribeInstances").size(), 2u);
  // The same account without a checker reports all three, which shows that it was the checker that
  // held two of them back.
  EXPECT_EQ(run(aws).size(), 3u);
}

// Pins the script, the Terraform text and the workflow word for word, so a change in wording or in
// the order of steps must be made here too. It also checks the fields around them and what becomes
// of the proposal when the account id is unusable.
TEST(OrphanedAMIRemediation, ExactTexts) {
  Finding f{.account_id = "111122223333",
            .region = "eu-west-1",
            .resource_id = "ami-0a1b2c3d",
            .rule_id = "AWS-AMI-001",
            .evidence = {{"snapshot_count", 2}, {"snapshot_ids", {"snap-1", "snap-2"}}},
            .estimated_monthly_waste_usd = 1.5};
  const Remediation r = OrphanedAMI().generate_remediation(f);
  // The order of the script matters. The account is checked before the question is asked; tags,
  // templates, launch configurations and instances are read again after the approval, since they
  // may have changed since the scan. The image goes before its snapshots, because AWS refuses to
  // delete a snapshot that a registered image maps. The raw string needs its own delimiter, as the
  // script contains a closing parenthesis followed by a quote.
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark Remediation — AWS-AMI-001
# Resource: ami-0a1b2c3d
# Est. Monthly Waste: $1.50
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

AMI_ID="ami-0a1b2c3d"
REGION="eu-west-1"

# Approval gate
echo "About to DEREGISTER AMI $AMI_ID and delete 2 backing snapshots"
read -p "Type YES to confirm: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then
  echo "Aborted."
  exit 0
fi

# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws ec2 describe-tags --region eu-west-1 --filters Name=resource-id,Values=ami-0a1b2c3d --query 'Tags[].[Key,Value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "AMI ami-0a1b2c3d is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi
USED_NOW=$(aws ec2 describe-launch-template-versions --region eu-west-1 --versions '$Latest' '$Default' --query 'LaunchTemplateVersions[?LaunchTemplateData.ImageId == `"ami-0a1b2c3d"`].[LaunchTemplateName,VersionNumber]' --output text)
if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
  echo "AMI ami-0a1b2c3d is used now by launch template version (name, version): $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
  exit 1
fi
USED_NOW=$(aws autoscaling describe-launch-configurations --region eu-west-1 --query 'LaunchConfigurations[?ImageId == `"ami-0a1b2c3d"`].LaunchConfigurationName' --output text)
if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
  echo "AMI ami-0a1b2c3d is used now by launch configuration: $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
  exit 1
fi
USED_NOW=$(aws ec2 describe-instances --region eu-west-1 --filters Name=image-id,Values=ami-0a1b2c3d Name=instance-state-name,Values=pending,running,stopping,stopped --query 'Reservations[].Instances[].InstanceId' --output text)
if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
  echo "AMI ami-0a1b2c3d is used now by instance: $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
  exit 1
fi
aws ec2 deregister-image --image-id $AMI_ID --region $REGION
echo "Deregistered AMI $AMI_ID"

# Delete backing snapshots
aws ec2 delete-snapshot --snapshot-id snap-1 --region $REGION
aws ec2 delete-snapshot --snapshot-id snap-2 --region $REGION
echo "Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)"
)SH");
  // The resource name is built from the image id with its hyphen turned into an underscore. A
  // removed block with destroy set to true makes Terraform delete the image and not just forget
  // it. The snapshots are not part of this text.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark Remediation — AWS-AMI-001
# Resource: ami-0a1b2c3d

removed {
  from = aws_ami.orphaned_ami_0a1b2c3d

  lifecycle {
    destroy = true
  }
}
)TF");
  // The workflow deletes the backing snapshots the amount counts, as the script does.
  EXPECT_EQ(r.openops, R"YML(name: remediate-ami-0a1b2c3d
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        Orphaned AMI ami-0a1b2c3d in eu-west-1
        2 backing snapshots
        Monthly waste: $1.50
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
        OWN_TAGS=$(aws ec2 describe-tags --region eu-west-1 --filters Name=resource-id,Values=ami-0a1b2c3d --query 'Tags[].[Key,Value]' --output text)
        KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
        if [ -n "$KEEP_TAG" ]; then
          echo "AMI ami-0a1b2c3d is kept by its tag $KEEP_TAG; nothing was changed." >&2
          exit 1
        fi
        USED_NOW=$(aws ec2 describe-launch-template-versions --region eu-west-1 --versions '$Latest' '$Default' --query 'LaunchTemplateVersions[?LaunchTemplateData.ImageId == `"ami-0a1b2c3d"`].[LaunchTemplateName,VersionNumber]' --output text)
        if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
          echo "AMI ami-0a1b2c3d is used now by launch template version (name, version): $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
          exit 1
        fi
        USED_NOW=$(aws autoscaling describe-launch-configurations --region eu-west-1 --query 'LaunchConfigurations[?ImageId == `"ami-0a1b2c3d"`].LaunchConfigurationName' --output text)
        if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
          echo "AMI ami-0a1b2c3d is used now by launch configuration: $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
          exit 1
        fi
        USED_NOW=$(aws ec2 describe-instances --region eu-west-1 --filters Name=image-id,Values=ami-0a1b2c3d Name=instance-state-name,Values=pending,running,stopping,stopped --query 'Reservations[].Instances[].InstanceId' --output text)
        if [ -n "${USED_NOW//[[:space:]]/}" ] && [ "$USED_NOW" != "None" ]; then
          echo "AMI ami-0a1b2c3d is used now by instance: $(printf '%s' "$USED_NOW" | tr -s '\t\n' '  '); nothing was changed." >&2
          exit 1
        fi
        aws ec2 deregister-image --image-id ami-0a1b2c3d --region eu-west-1
        aws ec2 delete-snapshot --snapshot-id snap-1 --region eu-west-1
        aws ec2 delete-snapshot --snapshot-id snap-2 --region eu-west-1
)YML");
  // Even a complete proposal is left to a person: the image and its snapshots cannot be brought
  // back once they are deleted.
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_FALSE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 15);
  EXPECT_EQ(r.risk_summary, "Cannot launch instances from this AMI after deregistration");
  // The comparisons above fix the text but do not show that bash accepts it, so the script is also
  // parsed.
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  // Stamping returns a changed proposal and leaves r as it was, which is still needed for the
  // comparison at the end. The stamped script is checked again, since altered headers could break
  // it.
  const Remediation stamped = core::detector_core::BaseRule::stamp_proposal_headers(r);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*stamped.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*stamped.cli_script), "");

  // Without a 12-digit account the script could not check where it runs: no command at all.
  f.account_id = "unknown";
  // Script and Terraform are both withheld, and the workflow text says why. The preconditions must
  // stay the same as for the proposal with commands.
  const Remediation unknown = OrphanedAMI().generate_remediation(f);
  EXPECT_FALSE(unknown.cli_script);
  EXPECT_FALSE(unknown.terraform);
  EXPECT_NE(unknown.openops->find("is not a 12-digit AWS account id"), std::string::npos);
  EXPECT_FALSE(unknown.safe_to_automate);
  EXPECT_EQ(unknown.preconditions, r.preconditions);
}

// Covers findings at the edges: no evidence at all, an amount of zero, and stored values that must
// not get into a script.
TEST(OrphanedAMIRemediation, EmptyEvidenceZeroWasteAndUnsafeValues) {
  // Without evidence the snapshot count falls back to 0 and the delete section stays empty, yet
  // the script must still be valid bash. An amount of zero is printed as $N/A and not as $0.00.
  const Remediation none = OrphanedAMI().generate_remediation(Finding{.account_id = "111122223333",
                                                                      .region = "us-east-1",
                                                                      .resource_id = "ami-1",
                                                                      .estimated_monthly_waste_usd = 0.0});
  EXPECT_NE(none.cli_script->find("delete 0 backing snapshots"), std::string::npos);
  EXPECT_NE(none.cli_script->find("# Delete backing snapshots\n\necho \"Cleanup complete"),
            std::string::npos);
  EXPECT_NE(none.cli_script->find("# Est. Monthly Waste: $N/A\n"), std::string::npos);
  EXPECT_NE(none.openops->find("        0 backing snapshots\n        Monthly waste: $N/A\n"),
            std::string::npos);
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*none.cli_script), "");

  // A snapshot id the sanitiser changed would delete another snapshot (after the image is gone).
  const Remediation altered = OrphanedAMI().generate_remediation(
      Finding{.account_id = "111122223333",
              .region = "us-east-1",
              .resource_id = "ami-1",
              .evidence = {{"snapshot_ids", {"snap-1", "snap-2;reboot"}}}});
  // One altered id withholds the whole script, including the delete of snap-1, which was fine by
  // itself. The workflow text still shows the id in its cleaned form, snap-2reboot, with the
  // semicolon gone.
  EXPECT_FALSE(altered.cli_script);
  EXPECT_FALSE(altered.terraform);
  EXPECT_NE(altered.openops->find("snap-2reboot"), std::string::npos);

  // Counts placed into texts must be numbers.
  EXPECT_THROW(OrphanedAMI().generate_remediation(
                   Finding{.resource_id = "ami-1", .evidence = {{"snapshot_count", "2; x"}}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace drossmark::rules::orphaned::orphan_machine_image
