/*
 * Runs the SageMaker on-demand training advisory against a scripted fake AWS account and checks
 * the findings, the calls it made and the errors it recorded. A test describes its jobs with
 * job(), hands them to account(), which answers the list, describe and tag calls, and passes the
 * result to scan(). The fake keeps a log of calls, so call counts cover every scan run on the same
 * account object up to that point. Failures fall into two groups here: those of a single job leave
 * the scan running, while a refused look-back window or a failed listing throws out of it.
 */
#include "drossmark/rules/modernization/on_demand_training_jobs.hpp"

#include <gtest/gtest.h>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::modernization::on_demand_training_jobs {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::keys_of;
using drossmark::testing::scan_time;
using drossmark::testing::TEST_ACCOUNT;
using exemptions::label_waiver::ExemptionChecker;

// The ListTags handler cuts this prefix off by length to get the job name back, so the listing
// must build its ARNs from the same constant.
const std::string ARN_PREFIX = "arn:aws:sagemaker:us-east-1:111122223333:training-job/";

// An account whose jobs are described by `descriptions` (job name -> DescribeTrainingJob answer; a
// name without one fails with ValidationException) and tagged by `tags` (job name -> tag list).
std::shared_ptr<FakeAws> account(const std::map<std::string, Json>& descriptions,
                                 const std::map<std::string, Json>& tags = {}) {
  // A null description, not a missing map entry, is what makes DescribeTrainingJob fail; the
  // listing is built from the same map, so at() finds every listed name. The handlers capture
  // copies of both maps because they run after this function has returned.
  auto aws = fake_account();
  Json summaries = Json::array();
  // The map iterates in name order, so jobs are listed alphabetically. Tests that index findings
  // by position rely on this, which is why their job names start with a-, b-, c- and so on.
  for (const auto& [name, d] : descriptions)
    summaries.push_back({{"TrainingJobName", name}, {"TrainingJobArn", ARN_PREFIX + name}});
  aws->pages("sagemaker", "ListTrainingJobs", {{{"TrainingJobSummaries", summaries}}});
  aws->handle("sagemaker", "DescribeTrainingJob", [descriptions](const Json& params, const std::string&) {
    const Json& d = descriptions.at(params["TrainingJobName"].get<std::string>());
    if (d.is_null()) throw aws::ServiceError("ValidationException", "Requested resource not found", 400);
    return d;
  });
  aws->handle("sagemaker", "ListTags", [tags](const Json& params, const std::string&) {
    const std::string name = params["ResourceArn"].get<std::string>().substr(ARN_PREFIX.size());
    auto it = tags.find(name);
    // A job without a tags entry gets an empty list, which is a successful answer meaning
    // untagged, unlike a failed tag read.
    return Json{{"Tags", it == tags.end() ? Json::array() : it->second}};
  });
  return aws;
}

// Builds a description of an on-demand job with no timing fields; callers add those through
// `extra`.
Json job(const std::string& type, int count, const Json& extra = Json::object()) {
  Json d = {{"ResourceConfig", {{"InstanceType", type}, {"InstanceCount", count}, {"VolumeSizeInGB", 50}}},
            {"EnableManagedSpotTraining", false}};
  // The merge is shallow: a top-level key in `extra` replaces the default outright. That is how a
  // spot job flips EnableManagedSpotTraining, and a ResourceConfig passed here would lose the
  // default type, count and volume.
  d.update(extra);
  return d;
}

// The default options pin the scan time, so the look-back start and the scanned_at value can be
// compared exactly. Callers that pass their own options must set it again.
std::vector<Finding> scan(const std::shared_ptr<FakeAws>& aws,
                          ScanOptions options = {.scan_time = scan_time()}) {
  return OnDemandTrainingJobAdvisory().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(OnDemandTrainingJobAdvisory, HoursCostAndSpotSaving) {
  const Json start = "2025-01-20T10:00:00+00:00";
  struct Case {
    std::string what;
    Json description;
    long long seconds;
    // Held as Json rather than double so that a case can tell an integer 0 from a floating 2.0.
    Json hours;
    double cost, saving;
    // An empty type means the case does not check instance type and count.
    std::string type = "";
    int count = 0;
  };
  // This description lacks the spot flag as well as ResourceConfig, so it also shows that a
  // missing flag counts as on-demand. The type falls back to "unknown" and the count to 1.
  Json no_config = {{"BillableTimeInSeconds", 3600}};
  // Seconds come from BillableTimeInSeconds when it is present, even if it is 0, otherwise from
  // end minus start, and are 0 when neither can be had. Fractions are cut, so 5400.9 gives 5400.
  // Cost is hours times instances times the hourly price: 7200 seconds on two ml.p3.2xlarge at
  // $4.284 is 2 * 2 * 4.284 = 17.136, shown as 17.14, and 70% of that is 11.998, shown as 12.0.
  const Case cases[] = {
      {"billed seconds", job("ml.p3.2xlarge", 2, {{"BillableTimeInSeconds", 7200}}), 7200, 2.0, 17.14, 12.0},
      {"start to end",
       job("ml.m5.xlarge", 1,
           {{"TrainingStartTime", start}, {"TrainingEndTime", "2025-01-20T11:30:00+00:00"}}),
       5400, 1.5, 0.41, 0.29},
      {"no end time", job("ml.m5.xlarge", 1, {{"TrainingStartTime", start}}), 0, 0, 0.0, 0.0},
      {"billed 0 is kept",
       job("ml.m5.xlarge", 1,
           {{"BillableTimeInSeconds", 0},
            {"TrainingStartTime", start},
            {"TrainingEndTime", "2025-01-20T11:30:00+00:00"}}),
       0, 0, 0.0, 0.0},
      // The cost comes from the unrounded hours (0.0277...), the saving from the rounded cost.
      {"short p4d run", job("ml.p4d.24xlarge", 1, {{"BillableTimeInSeconds", 100}}), 100, 0.03, 1.05, 0.73},
      {"one hour", job("ml.m5.large", 1, {{"BillableTimeInSeconds", 3600}}), 3600, 1.0, 0.14, 0.1},
      {"fractional seconds", job("ml.c5.xlarge", 3, {{"BillableTimeInSeconds", 5400.9}}), 5400, 1.5, 1.07,
       0.75},
      {"type not in the table", job("ml.trn1.2xlarge", 1, {{"BillableTimeInSeconds", 3600}}), 3600, 1.0, 0.28,
       0.2},
      {"no resource config", no_config, 3600, 1.0, 0.28, 0.2, "unknown", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto findings = scan(account({{"job-1", c.description}}));
    // A fatal assertion, because findings[0] is read next; a case that fails here also ends the
    // remaining cases.
    ASSERT_EQ(findings.size(), 1u);
    const Json& e = findings[0].evidence;
    EXPECT_EQ(e["billable_seconds"], c.seconds);
    EXPECT_EQ(e["billable_hours"], c.hours);
    // Json compares 0 and 0.0 as equal, so the number type needs its own check: zero hours are
    // written as an integer, other hours as a float.
    EXPECT_EQ(e["billable_hours"].is_number_integer(), c.hours.is_number_integer());
    EXPECT_EQ(e["estimated_on_demand_cost_usd"], c.cost);
    // The type missing from the table shows the effect of rounding first: $0.275 becomes 0.28, and
    // 70% of it is 0.196, or 0.2. Taken from the unrounded cost it would be 0.1925, or 0.19.
    EXPECT_EQ(e["estimated_spot_savings_usd"], c.saving);
    if (!c.type.empty()) {
      EXPECT_EQ(e["instance_type"], c.type);
      EXPECT_EQ(e["instance_count"], c.count);
    }
    EXPECT_FALSE(findings[0].estimated_monthly_waste_usd);  // advisory: the saving is evidence only
  }
  EXPECT_EQ(training_hourly_price("ml.g5.2xlarge"), 1.515);
  EXPECT_EQ(training_hourly_price("unknown"), DEFAULT_HOURLY_PRICE);
  // A type the table lacks is priced at its default, and the note says so.
  const auto defaulted =
      scan(account({{"job-1", job("ml.trn1.2xlarge", 1, {{"BillableTimeInSeconds", 3600}})}}));
  ASSERT_EQ(defaulted.size(), 1u);
  EXPECT_NE(
      json_string(defaulted[0].evidence, "price_note")
          .value_or("")
          .find("ml.trn1.2xlarge in us-east-1 priced at the built-in table's $0.275/hr (its default for a "
                "type the table lacks)"),
      std::string::npos);
}

TEST(OnDemandTrainingJobAdvisory, FindingForACompletedOnDemandJob) {
  auto aws = account({{"train-42", job("ml.p3.2xlarge", 2, {{"BillableTimeInSeconds", 7200}})}});
  // The account id and top-level look-back given here differ from the expected values on purpose:
  // the finding must carry the fake session's account and the rule's own 30 days.
  const auto findings =
      scan(aws, {.scan_time = scan_time(), .account_id = "999999999999", .lookback_days = 90});
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, TEST_ACCOUNT);
  EXPECT_EQ(f.resource_id, "train-42");
  EXPECT_EQ(f.resource_type, "sagemaker:training-job");
  EXPECT_EQ(f.rule_id, "AWS-SM-004");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_FALSE(f.remediation);
  EXPECT_EQ(f.scanned_at, scan_time().isoformat());
  // The comparison is between vectors, so adding, dropping or reordering an evidence key fails it.
  EXPECT_EQ(
      keys_of(f.evidence),
      (std::vector<std::string>{"training_job_name", "training_job_arn", "instance_type", "instance_count",
                                "billable_seconds", "billable_hours", "enable_managed_spot_training",
                                "estimated_on_demand_cost_usd", "estimated_spot_savings_usd",
                                "spot_savings_pct", "lookback_days", "impact_reach_reason",
                                "cost_estimate_quality", "price_source", "price_note"}));
  EXPECT_EQ(f.evidence["training_job_arn"], ARN_PREFIX + "train-42");
  EXPECT_EQ(f.evidence["enable_managed_spot_training"], false);
  EXPECT_EQ(f.evidence["spot_savings_pct"], 70);
  EXPECT_EQ(f.evidence["lookback_days"], 30);  // the top-level lookback_days option is not read
  EXPECT_EQ(f.evidence["cost_estimate_quality"], "approximate");
  // No AWS list price for SageMaker training is at hand: the finding says whose price it is.
  EXPECT_EQ(f.evidence["price_source"], "fallback");
  EXPECT_EQ(f.evidence["price_note"],
            "No AWS list price for SageMaker training in the pricing snapshot: ml.p3.2xlarge in us-east-1 "
            "priced at the built-in table's $4.284/hr, not AWS's list price for the region");

  // Completed jobs of the last 30 days are asked for.
  const auto listing = aws->calls("sagemaker", "ListTrainingJobs");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].params["StatusEquals"], "Completed");
  EXPECT_EQ(listing[0].params["CreationTimeAfter"], scan_time().plus_days(-30).isoformat());
}

TEST(OnDemandTrainingJobAdvisory, LookbackOverride) {
  auto aws = account({{"j", job("ml.m5.large", 1)}});
  // The window is set through the thresholds entry keyed by the rule id, and it must reach both
  // the evidence and the CreationTimeAfter filter.
  const auto findings =
      scan(aws, {.scan_time = scan_time(), .thresholds = {{"AWS-SM-004", {{"lookback_days", 7}}}}});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence["lookback_days"], 7);
  EXPECT_EQ(aws->calls("sagemaker", "ListTrainingJobs")[0].params["CreationTimeAfter"],
            scan_time().plus_days(-7).isoformat());
  // A window of no days, or a negative one, lists nothing: refused before any call.
  for (double days : {0.0, -3.0}) {
    // Each value gets a fresh account, so the empty call log below speaks for this scan alone, and
    // it covers the identity call as well as the listing.
    auto refused = account({{"j", job("ml.m5.large", 1)}});
    EXPECT_THROW(
        scan(refused, {.scan_time = scan_time(), .thresholds = {{"AWS-SM-004", {{"lookback_days", days}}}}}),
        std::invalid_argument);
    EXPECT_TRUE(refused->calls().empty());
  }
}

TEST(OnDemandTrainingJobAdvisory, SpotJobsFailedDescriptionsOwnersAndExemptions) {
  log::Capture logs;
  const ExemptionChecker checker;
  // Of the five jobs, a-spot is dropped for its flag, b-gone because its description fails and
  // d-exempt by its tag, which leaves c-owned and e-plain. The empty value on the team tag is
  // deliberate: the key alone is enough to mark the job as owned.
  auto aws = account(
      {
          {"a-spot", job("ml.m5.large", 1, {{"EnableManagedSpotTraining", true}})},
          {"b-gone", Json(nullptr)},
          {"c-owned", job("ml.m5.large", 1)},
          {"d-exempt", job("ml.m5.large", 1)},
          {"e-plain", job("ml.m5.large", 1)},
      },
      {{"c-owned", {{{"Key", "team"}, {"Value", ""}}}},
       {"d-exempt", {{{"Key", "drossmark:exempt"}, {"Value", "2025-12-31"}}}}});
  const auto findings = scan(aws, {.scan_time = scan_time(), .exemption_checker = &checker});
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].resource_id, "c-owned");
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(findings[0].confidence, Confidence::MEDIUM);  // the owner weakens the ownership signal
  EXPECT_EQ(findings[1].resource_id, "e-plain");
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(findings[1].confidence, Confidence::HIGH);
  EXPECT_TRUE(logs.contains("Failed to describe training job b-gone"));
  // Spot jobs cost no tag call.
  EXPECT_EQ(aws->calls("sagemaker", "ListTags").size(), 3u);
  // The description that failed is recorded with the scan.
  const auto recorded =
      drossmark::testing::scan_recording_lookups(OnDemandTrainingJobAdvisory(), *aws->session(), "us-east-1",
                                                 {.scan_time = scan_time(), .exemption_checker = &checker});
  EXPECT_EQ(recorded.findings.size(), 2u);
  ASSERT_EQ(recorded.lookups.size(), 1u);
  EXPECT_EQ(recorded.lookups[0].operation, "sagemaker:DescribeTrainingJob");
  EXPECT_EQ(recorded.lookups[0].error_code, "ValidationException");
  // Counts the jobs that could not be judged, here b-gone alone.
  EXPECT_EQ(recorded.lookups[0].unjudged, 1);

  // Without a checker the exemption tag is not read.
  EXPECT_EQ(scan(account({{"d-exempt", job("ml.m5.large", 1)}},
                         {{"d-exempt", {{{"Key", "drossmark:exempt"}, {"Value", "2025-12-31"}}}}}))
                .size(),
            1u);

  // A failed tag read leaves the exemption unknown: not reported, recorded, with a debug line.
  auto denied = account({{"j", job("ml.m5.large", 1)}, {"k", job("ml.m5.large", 1)}});
  denied->fail("sagemaker", "ListTags", "AccessDeniedException", "no");
  const auto untagged = drossmark::testing::scan_recording_lookups(
      OnDemandTrainingJobAdvisory(), *denied->session(), "us-east-1",
      {.scan_time = scan_time(), .exemption_checker = &checker});
  EXPECT_TRUE(untagged.findings.empty());
  ASSERT_EQ(untagged.lookups.size(), 1u);
  EXPECT_EQ(untagged.lookups[0].operation, "sagemaker:ListTags");
  EXPECT_EQ(untagged.lookups[0].error_code, "AccessDeniedException");
  // Both jobs fail with the same operation and error, so they share one record with a count of 2
  // instead of making two records.
  EXPECT_EQ(untagged.lookups[0].unjudged, 2);
  EXPECT_TRUE(logs.contains("Failed to list tags for training job j"));
}

TEST(OnDemandTrainingJobAdvisory, EmptyWindowAndFailingCalls) {
  // Even with no jobs to judge, the scan makes one identity call and one listing call.
  auto empty = account({});
  EXPECT_TRUE(scan(empty).empty());
  EXPECT_EQ(empty->calls("sts", "GetCallerIdentity").size(), 1u);
  EXPECT_EQ(empty->calls("sagemaker", "ListTrainingJobs").size(), 1u);

  auto listing_fails = fake_account();
  // Unlike a failed describe or tag read, which costs only the job concerned, a failed listing
  // leaves nothing to judge, so the error must reach the caller rather than look like an empty
  // account.
  listing_fails->fail("sagemaker", "ListTrainingJobs", "AccessDeniedException", "no");
  EXPECT_THROW(scan(listing_fails), aws::ServiceError);

  auto no_arn = fake_account();
  // The item has a name but no TrainingJobArn.
  no_arn->pages("sagemaker", "ListTrainingJobs", {{{"TrainingJobSummaries", {{{"TrainingJobName", "j"}}}}}});
  // A malformed item is skipped (a failed look-up names it) while its neighbours are judged.
  EXPECT_TRUE((scan(no_arn)).empty());
}

TEST(OnDemandTrainingJobAdvisory, GuidanceForFutureJobs) {
  const OnDemandTrainingJobAdvisory rule;
  // A blank finding is enough because the guidance is about future job configurations, not the
  // finished job. Scans leave the remediation field unset, so this separate call is what produces
  // it.
  const Remediation r = rule.generate_remediation(Finding{});
  EXPECT_FALSE(r.cli_script);
  EXPECT_FALSE(r.terraform);
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_TRUE(r.reversible);
  EXPECT_EQ(r.estimated_effort_minutes, 60);
  EXPECT_EQ(r.preconditions.size(), 3u);
  EXPECT_EQ(r.rollback_steps,
            std::vector<std::string>{
                "Revert EnableManagedSpotTraining=False on affected estimators if interruption "
                "rate proves unworkable"});
  EXPECT_EQ(r.risk_summary,
            "Add EnableManagedSpotTraining=True and MaxWaitTimeInSeconds to future training job configs. "
            "Expect ~70% "
            "compute savings. Jobs can be interrupted; ensure the training script checkpoints progress.");
  auto aws = fake_account();
  // The reach is LOW even for an empty description and a region other than the one scanned above.
  EXPECT_EQ(rule.assess_impact_reach(*aws->session(), Json::object(), "eu-west-1"), BlastRadiusLevel::LOW);
}

}  // namespace
}  // namespace drossmark::rules::modernization::on_demand_training_jobs
