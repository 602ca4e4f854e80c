#include "drossmark/rules/orphaned/stale_multipart_uploads.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/util/log.hpp"
#include "support/script_runs.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::orphaned::stale_multipart_uploads {
namespace {
namespace fs = std::filesystem;
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

constexpr long long GIB = 1073741824;

// The age is subtracted from scan_time, the same instant run passes to the scan, so an age of 8 is
// exactly eight days. The upload id derives from the key: "k9" becomes "u-k9".
Json upload(const std::string& key, double age_days) {
  return {
      {"Key", key}, {"UploadId", "u-" + key}, {"Initiated", scan_time().plus_days(-age_days).isoformat()}};
}

// One bucket of the fake account. Tests fill it with designated initializers, which must follow
// the declaration order, so moving a field breaks them.
struct Bucket {
  std::string name;
  // Null leaves the field out of the reply, while "" sends it empty. Both must be treated as
  // us-east-1.
  Json location = nullptr;  // LocationConstraint
  std::vector<Json> uploads;
  // A string is taken as an error code and thrown with status 403; an object is returned as the
  // configuration.
  Json lifecycle = nullptr;  // null: NoSuchLifecycleConfiguration
  long long part_bytes = 0;  // per inspected upload
};

std::shared_ptr<FakeAws> account_with(const std::vector<Bucket>& buckets) {
  auto aws = fake_account();
  Json listed = Json::array();
  for (const auto& b : buckets) listed.push_back({{"Name", b.name}});
  aws->on("s3", "ListBuckets", {{"Buckets", listed}});
  // Captures the buckets by value because the handlers run after this function has returned and
  // its argument may be gone.
  auto find = [buckets](const Json& p) {
    for (const auto& b : buckets)
      if (b.name == p.at("Bucket")) return b;
    throw std::logic_error("no bucket");
  };
  aws->handle("s3", "GetBucketLocation", [find](const Json& p, const std::string&) {
    Json out = Json::object();
    if (!find(p).location.is_null()) out["LocationConstraint"] = find(p).location;
    return out;
  });
  aws->handle("s3", "GetBucketLifecycleConfiguration", [find](const Json& p, const std::string&) {
    const Json lifecycle = find(p).lifecycle;
    if (lifecycle.is_null()) throw aws::ServiceError("NoSuchLifecycleConfiguration", "none", 404, "x");
    // Any code given here stands for a failed read, unlike the 404 above, which is a definite
    // answer that no rules exist.
    if (lifecycle.is_string()) throw aws::ServiceError(lifecycle.get<std::string>(), "no", 403, "x");
    return lifecycle;
  });
  aws->handle("s3", "ListMultipartUploads", [find](const Json& p, const std::string&) {
    return Json{{"Uploads", find(p).uploads}};
  });
  // Every upload reports a single part of part_bytes, so the measured total is part_bytes times
  // the number of uploads inspected.
  aws->handle("s3", "ListParts", [find](const Json& p, const std::string&) {
    return Json{{"Parts", {{{"PartNumber", 1}, {"Size", find(p).part_bytes}}}}};
  });
  return aws;
}

std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {},
                         const std::string& region = "us-east-1") {
  // Overwrites any scan_time in the caller's options, so the ages given to upload hold exactly.
  options.scan_time = scan_time();
  return IncompleteMultipartUploads().scan(*aws->session(), region, "tenant-1", std::move(options));
}

// Keeps the order of the findings, so comparing with a list also checks the order in which buckets
// are reported.
std::vector<std::string> ids(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

TEST(IncompleteMultipartUploads, BucketRegionsAndAbortRules) {
  // An enabled abort rule protects the bucket even though it covers only the prefix logs/ and
  // waits 365 days.
  const Json abort_rule = {{"Rules",
                            {{{"ID", "a"},
                              {"Status", "Enabled"},
                              {"Filter", {{"Prefix", "logs/"}}},
                              {"AbortIncompleteMultipartUpload", {{"DaysAfterInitiation", 365}}}}}}};
  // The abort action alone does not count: with the rule disabled, the bucket is still reported.
  const Json disabled_abort = {
      {"Rules",
       {{{"Status", "Disabled"}, {"AbortIncompleteMultipartUpload", {{"DaysAfterInitiation", 7}}}}}}};
  const Json expiration_only = {{"Rules", {{{"Status", "Enabled"}, {"Expiration", {{"Days", 30}}}}}}};
  const std::vector<Json> stale = {upload("a", 8)};
  // Each bucket differs from a reportable one in one respect. In "fresh" the upload is 6.96 days
  // old, which reads 7.0 at one decimal, so a threshold check made on the rounded age would
  // wrongly report it.
  auto aws = account_with({
      {.name = "no-constraint", .uploads = stale},
      {.name = "empty-constraint", .location = "", .uploads = stale},
      {.name = "legacy-eu", .location = "EU", .uploads = stale},
      {.name = "frankfurt", .location = "eu-central-1", .uploads = stale},
      {.name = "protected", .uploads = stale, .lifecycle = abort_rule},
      {.name = "disabled-abort", .uploads = stale, .lifecycle = disabled_abort},
      {.name = "expiration-only", .uploads = stale, .lifecycle = expiration_only},
      {.name = "lifecycle-denied", .uploads = stale, .lifecycle = "AccessDenied"},
      {.name = "fresh", .uploads = {upload("b", 6.96)}},
  });
  auto result =
      drossmark::testing::scan_recording_lookups(IncompleteMultipartUploads(), *aws->session(), "us-east-1");
  EXPECT_EQ(ids(result.findings), (std::vector<std::string>{"no-constraint", "empty-constraint",
                                                            "disabled-abort", "expiration-only"}));
  // Only the AccessDenied read counts as a failed look-up. The buckets without any lifecycle
  // configuration also get an error reply, but that one must not be recorded.
  ASSERT_EQ(result.lookups.size(), 1u);  // the unread lifecycle leaves its bucket unjudged
  EXPECT_EQ(result.lookups[0].operation, "s3:GetBucketLifecycleConfiguration");
  // What a proposal writing the configuration would replace.
  EXPECT_EQ(finding_for(result.findings, "no-constraint")->evidence["existing_lifecycle_rules"], 0);
  EXPECT_EQ(finding_for(result.findings, "expiration-only")->evidence["existing_lifecycle_rules"], 1);
  // The lifecycle must be read before the uploads: a bucket that is protected, or whose rules
  // could not be read, never has its uploads listed.
  for (const auto& call : aws->calls("s3", "ListMultipartUploads")) {
    EXPECT_NE(call.params["Bucket"], "protected");
    EXPECT_NE(call.params["Bucket"], "lifecycle-denied");
  }
  // The legacy constraint "EU" means eu-west-1, so this bucket belongs to that region's scan and
  // to neither of the others.
  EXPECT_EQ(ids(run(aws, {}, "eu-west-1")), (std::vector<std::string>{"legacy-eu"}));
  EXPECT_EQ(ids(run(aws, {}, "eu-central-1")), (std::vector<std::string>{"frankfurt"}));
}

TEST(IncompleteMultipartUploads, StalenessSizesAndSignals) {
  // One bucket's uploads and the evidence expected from them. The field list_parts is the number
  // of ListParts calls the scan may make, which can be lower than count.
  struct Case {
    std::string name;
    std::vector<Json> uploads;
    long long part_bytes;
    long long count;
    double max_age, size_gb, lookback, waste;
    std::size_t list_parts;
    Confidence band;  // the documented bands
  };
  std::vector<Json> twelve;
  // The oldest upload sits at index 3, so the maximum age must come from comparing all entries,
  // not from taking the first or last.
  for (int i = 0; i < 12; ++i) twelve.push_back(upload("k" + std::to_string(i), i == 3 ? 45.3 : 10));
  // In the first case 5 * GIB / 3 rounds down to 1789569706 bytes; three of them fall two bytes
  // short of 5 GiB, hence the tolerance on the size. The 6.9-day upload is not counted, while the
  // one at exactly 7.0 is. In the second, all twelve uploads are counted but the size stays at the
  // 10 GiB measured, without scaling up. The third shows that 40 days of age alone does not give
  // HIGH, and that a known size of zero costs 0.0 rather than unknown.
  const Case cases[] = {
      {"three uploads, 5 GiB in all",
       {upload("a", 7.0), upload("b", 9.5), upload("c", 12.5), upload("young", 6.9)},
       5 * GIB / 3,
       3,
       12.5,
       5.0,
       12.0,
       0.11,
       3,
       Confidence::MEDIUM},
      {"twelve uploads: only ten measured", twelve, GIB, 12, 45.3, 10.0, 45.0, 0.23, 10, Confidence::HIGH},
      {"no parts yet", {upload("a", 40)}, 0, 1, 40.0, 0.0, 40.0, 0.0, 1, Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({{.name = "b", .uploads = c.uploads, .part_bytes = c.part_bytes}});
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.evidence["stale_upload_count"], c.count);
    EXPECT_EQ(f.evidence["max_age_days"], c.max_age);
    EXPECT_NEAR(f.evidence["estimated_size_gb"].get<double>(), c.size_gb, 0.005);
    // The look-back is the maximum age in whole days: 12.5 gives 12 and 45.3 gives 45.
    EXPECT_EQ(f.evidence["lookback_days"], c.lookback);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(f.confidence, c.band);
    EXPECT_EQ(aws->calls("s3", "ListParts").size(), c.list_parts);
  }
  auto aws = account_with({{.name = "b", .uploads = twelve, .part_bytes = 1}});
  run(aws);
  // The tenth and last inspected upload is k9, so uploads are measured in listing order, k0 to k9.
  // Comparing all the params also catches any extra request field.
  EXPECT_EQ(aws->calls("s3", "ListParts").back().params,
            Json::parse(R"({"Bucket": "b", "Key": "k9", "UploadId": "u-k9"})"));
  EXPECT_EQ(aws->calls("s3", "ListMultipartUploads").at(0).params, Json::parse(R"({"Bucket": "b"})"));
}

TEST(IncompleteMultipartUploads, FindingFieldsAndFailedLookUps) {
  const pricing::cost_estimator::CostEstimator estimator(10.0);
  auto aws =
      account_with({{.name = "b", .uploads = {upload("a", 8), upload("b", 9)}, .part_bytes = 5 * GIB}});
  int part_calls = 0;
  // Takes over from the handler set in account_with. The first upload's listing is denied and the
  // second's succeeds with 5 GiB, so a scan that summed only what it could read would report a
  // plausible but too small size. The second part carries no Size, which the scan has to tolerate.
  aws->handle("s3", "ListParts", [&part_calls](const Json&, const std::string&) -> Json {
    if (++part_calls == 1) throw aws::ServiceError("AccessDenied", "no", 403, "ListParts");
    return Json{{"Parts", {{{"Size", 5 * GIB}}, {{"PartNumber", 2}}}}};
  });
  // Must be created before the scan, since the warning is logged while it runs.
  log::Capture logs;
  auto result = drossmark::testing::scan_recording_lookups(IncompleteMultipartUploads(), *aws->session(),
                                                           "us-east-1", {.cost_estimator = &estimator});
  // One failed part listing does not drop the finding: the bucket is still known to hold two stale
  // uploads, and only the amounts become unknown.
  ASSERT_EQ(result.findings.size(), 1u);
  const Finding& f = result.findings[0];
  EXPECT_TRUE(logs.contains("Cannot list parts for b/a"));
  // A part listing that failed leaves the size, and the money, unknown rather than too small.
  EXPECT_EQ(f.evidence,
            Json::parse(R"({"stale_upload_count": 2, "max_age_days": 9.0, "estimated_size_gb": null,
      "has_abort_lifecycle_rule": false, "lookback_days": 9.0,
      "impact_reach_reason": "Aborting stale incomplete uploads does not affect completed objects",
      "cost_estimate_quality": "approximate", "existing_lifecycle_rules": 0,
      "cost_unknown_reason": "s3:ListParts failed: the size of the stale uploads is not known"})"));
  EXPECT_FALSE(f.estimated_monthly_waste_usd);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  ASSERT_EQ(result.lookups.size(), 1u);
  EXPECT_EQ(result.lookups[0].operation, "s3:ListParts");
  // Two uploads of 2.5 GiB make exactly 5 GiB, this time with every listing readable, so both
  // money fields are filled.
  auto whole =
      account_with({{.name = "b", .uploads = {upload("a", 8), upload("b", 9)}, .part_bytes = 5 * GIB / 2}});
  const auto priced = run(whole, {.cost_estimator = &estimator});
  EXPECT_EQ(priced.at(0).estimated_monthly_waste_usd, 0.11);  // 5 GiB
  EXPECT_EQ(priced.at(0).adjusted_monthly_waste_usd, estimator.apply_discount(0.11));
  // These read the finding of the first scan again: its other fields are complete even though its
  // cost is unknown.
  EXPECT_EQ(f.resource_type, "s3:bucket");
  EXPECT_EQ(f.impact_reach, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(f.account_id, drossmark::testing::TEST_ACCOUNT);

  // Every failed look-up is recorded: a denied bucket listing is not a clean "no findings".
  struct Failure {
    std::string service, operation;
    // How many buckets the failure left undecided. When ListBuckets itself fails that number
    // cannot be known, so nullopt is expected instead of 0.
    std::optional<long long> unjudged;
  };
  const Failure failures[] = {
      {"s3", "ListMultipartUploads", 1},
      {"s3", "GetBucketLocation", 1},
      {"resourcegroupstaggingapi", "GetResources", 1},
      {"s3", "ListBuckets", std::nullopt},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.operation);
    // A new account for each case keeps one injected failure from carrying over into the next.
    auto denied = account_with({{.name = "b", .uploads = {upload("a", 8)}}});
    denied->fail(c.service, c.operation, "AccessDenied", "no");
    log::Capture warn;
    auto run_result = drossmark::testing::scan_recording_lookups(IncompleteMultipartUploads(),
                                                                 *denied->session(), "us-east-1");
    EXPECT_TRUE(run_result.findings.empty());
    ASSERT_EQ(run_result.lookups.size(), 1u);
    // Look-ups are recorded with a short service prefix, so GetResources of the tagging service
    // appears as "tag:GetResources".
    EXPECT_EQ(run_result.lookups[0].operation,
              (c.service == "s3" ? "s3:" : "tag:") + c.operation);
    EXPECT_EQ(run_result.lookups[0].error_code, "AccessDenied");
    EXPECT_EQ(run_result.lookups[0].unjudged, c.unjudged);
    if (c.operation == "ListBuckets") {
      EXPECT_TRUE(warn.contains("Failed to list S3 buckets"));
      // Pins the total number of calls, so a scan that went on asking after the failed listing
      // would be noticed.
      EXPECT_EQ(denied->calls().size(), 2u);
    }
  }
}

TEST(IncompleteMultipartUploads, ExemptParkedAndOwnedBuckets) {
  const exemptions::label_waiver::ExemptionChecker checker;
  auto aws = account_with({{.name = "exempt", .uploads = {upload("a", 8)}},
                           {.name = "parked", .uploads = {upload("a", 8)}},
                           {.name = "owned", .uploads = {upload("a", 8)}},
                           {.name = "untagged", .uploads = {upload("a", 8)}}});
  // The bucket "untagged" is left out of this listing on purpose: absence from a successful
  // listing means it has no tags, which differs from tags that could not be read. The owner tag of
  // "owned" is blank, so its created-by tag is the only one with a visible value.
  drossmark::testing::script_tag_listing(
      *aws, {{"s3:bucket",
              {drossmark::testing::tag_mapping("arn:aws:s3:::exempt", {{"drossmark:exempt", "2026-01-01"}}),
               drossmark::testing::tag_mapping("arn:aws:s3:::parked", {{"drossmark:parked", "yes"}}),
               drossmark::testing::tag_mapping("arn:aws:s3:::owned", {{"created-by", "ci"}, {"owner", " "}})}}});
  auto findings = run(aws, {.exemption_checker = &checker});
  EXPECT_EQ(ids(findings), (std::vector<std::string>{"owned", "untagged"}));
  EXPECT_EQ(finding_for(findings, "owned")->ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(finding_for(findings, "untagged")->ownership_signal, OwnershipSignal::UNOWNED);
  // The exempt and parked tags take effect only through the checker; without one, all four buckets
  // are reported.
  EXPECT_EQ(run(aws).size(), 4u);
  // Unread tags: every exemption is unknown, so no bucket is reported (checker or not).
  aws->fail("resourcegroupstaggingapi", "GetResources", "AccessDenied", "no");
  log::Capture logs;
  EXPECT_TRUE(run(aws, {.exemption_checker = &checker}).empty());
  EXPECT_TRUE(run(aws).empty());
  EXPECT_TRUE(logs.contains("Failed to fetch tags for untagged"));
}

// Fills only the fields these tests set and leaves the rest at their defaults. Evidence is passed
// as is, so a test can omit a count or give it the wrong type.
Finding finding_of(const std::string& bucket, std::optional<double> waste, const Json& evidence) {
  return Finding{.account_id = "111122223333",
                 .region = "us-east-1",
                 .resource_id = bucket,
                 .rule_id = "AWS-S3-003",
                 .evidence = evidence,
                 .estimated_monthly_waste_usd = waste};
}

TEST(IncompleteMultipartUploadsRemediation, TextsAroundTheGuard) {
  const Remediation r = IncompleteMultipartUploads().generate_remediation(
      finding_of("logs.archive-2023", 0.11, {{"stale_upload_count", 3}, {"existing_lifecycle_rules", 0}}));
  const std::string& script = *r.cli_script;
  // rfind with position 0 returning 0 means the script starts with this text, byte for byte. It
  // fixes the order too: the account check stands before anything that touches the bucket.
  EXPECT_EQ(script.rfind(R"SH(#!/bin/bash
# DrossMark Remediation — AWS-S3-003
# Bucket: logs.archive-2023
# Est. Monthly Savings: $0.11
#
# Adds an AbortIncompleteMultipartUpload lifecycle rule.
set -euo pipefail
EXPECTED_ACCOUNT="111122223333"
CALLER_ACCOUNT=$(aws sts get-caller-identity --region us-east-1 --query Account --output text) || {
  echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
  exit 1
}
if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
  echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
  exit 1
fi

BUCKET="logs.archive-2023"
REGION=us-east-1
BUCKET_OWNER=111122223333

# Check for existing lifecycle rules before overwriting
)SH",
                         0),
            0u);
  // The refusal prints the existing rules before it exits, so the operator has them at hand for
  // merging.
  EXPECT_NE(script.find(R"SH(if [ "$EXISTING" != "0" ]; then
  echo "ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be overwritten."
  echo "Review and merge them manually, or remove them before re-running."
  aws s3api get-bucket-lifecycle-configuration --bucket $BUCKET --region "$REGION" --expected-bucket-owner "$BUCKET_OWNER"
  exit 1
fi
)SH"),
            std::string::npos);
  EXPECT_EQ(script.find("/tmp/"), std::string::npos);  // temporary files come from mktemp only
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(script), "");
  // Needs shellcheck on the machine: without it the helper returns a note, and this comparison
  // fails.
  EXPECT_EQ(drossmark::testing::shellcheck_findings(script), "");
  // Dots and hyphens of the bucket name become underscores in the resource label, as a Terraform
  // name cannot contain a dot, while the bucket argument keeps the real name.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark Remediation — AWS-S3-003
# Bucket: logs.archive-2023
#
# WARNING: this resource declares the bucket's whole lifecycle configuration: terraform apply
# replaces the bucket's 0 existing lifecycle rule(s) with the one rule below. Copy them into
# this resource first, or they are deleted.

resource "aws_s3_bucket_lifecycle_configuration" "drossmark_abort_logs_archive_2023" {
  bucket = "logs.archive-2023"

  rule {
    id     = "drossmark-abort-incomplete"
    status = "Enabled"

    abort_incomplete_multipart_upload {
      days_after_initiation = 7
    }
  }
}
)TF");
  EXPECT_EQ(r.openops, R"YML(name: abort-incomplete-logs.archive-2023
trigger: manual
steps:
  - notify:
      channel: slack
      message: |
        S3 bucket logs.archive-2023 has 3 stale incomplete uploads
        Est. savings: $0.11/mo
  - approve:
      timeout: 48h
  - execute:
      action: apply abort-incomplete lifecycle rule
)YML");
  EXPECT_EQ(r.risk_summary, "None — only affects incomplete uploads, not completed objects");
  // True depends on the evidence stating 0 existing rules; the loop below shows that a missing
  // count is not taken as 0.
  EXPECT_TRUE(r.safe_to_automate);

  // The bucket has other rules (or the count is unknown): the Terraform would delete them, so the
  // proposal says so and is not "None", nor safe to apply unattended.
  for (const Json& evidence : {Json{{"existing_lifecycle_rules", 2}}, Json::object()}) {
    SCOPED_TRACE(evidence.dump());
    const Remediation replacing =
        IncompleteMultipartUploads().generate_remediation(finding_of("b", 0.11, evidence));
    // With no count in the evidence the wording drops the number, so an unknown count is not
    // presented as a figure.
    const std::string count = evidence.empty() ? "existing lifecycle rules" : "2 existing lifecycle rule(s)";
    EXPECT_NE(replacing.terraform->find("# replaces the bucket's " + count + " with the one rule below."),
              std::string::npos)
        << *replacing.terraform;
    EXPECT_EQ(replacing.risk_summary, "The Terraform replaces the bucket's " + count +
                                          " unless they are copied into it (the script refuses to overwrite "
                                          "them); the new rule itself only affects incomplete uploads");
    EXPECT_FALSE(replacing.safe_to_automate);
  }

  // Savings of 0.0 are printed as N/A rather than $0.00, while a missing upload count is printed
  // as 0.
  const Remediation none =
      IncompleteMultipartUploads().generate_remediation(finding_of("b", 0.0, Json::object()));
  EXPECT_NE(none.cli_script->find("# Est. Monthly Savings: $N/A\n"), std::string::npos);
  EXPECT_NE(none.openops->find("has 0 stale incomplete uploads\n        Est. savings: $N/A/mo\n"),
            std::string::npos);
  // The count is pasted into generated text. As a string with a line break it would start a new
  // line reading "rm", so a value of this kind must throw.
  EXPECT_THROW(IncompleteMultipartUploads().generate_remediation(
                   finding_of("b", 1.0, {{"stale_upload_count", "3\nrm"}})),
               std::invalid_argument);
  // The semicolon would end a shell command, so a name containing one gets no script; the call
  // itself still returns a remediation.
  EXPECT_FALSE(
      IncompleteMultipartUploads().generate_remediation(finding_of("b;x", 1.0, Json::object())).cli_script);
}

// Runs the script with stand-ins for the AWS CLI (and, when asked, without python3) and the answer
// "YES"; returns the exit status and what the stand-in recorded.
struct ScriptRun {
  int status;
  std::string aws_log;
};

ScriptRun run_script(const std::string& script, const std::string& lifecycle_answer, bool with_python = true,
                     const std::string& account = "111122223333") {
  const fs::path dir = fs::temp_directory_path() / ("drossmark-s3-script-" + std::to_string(getpid()) + "-" +
                                                    std::to_string(std::rand()));
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "script.sh") << script;
  // lifecycle_answer: "none" (NoSuchLifecycleConfiguration), "denied", or a JSON document.
  std::ofstream(dir / "answer") << lifecycle_answer;
  std::ofstream(dir / "bin" / "aws")
      << "#!/bin/bash\n"
         "echo \"$*\" >> '"
      << (dir / "aws.log").string()
      << "'\n"
         "answer=$(cat '"
      << (dir / "answer").string()
      << "')\n"
         "case \"$2\" in\n"
         "  get-caller-identity) echo "
      << account
      << ";;\n"
         "  get-bucket-lifecycle-configuration)\n"
         "    if [ \"$answer\" = none ]; then echo 'An error occurred (NoSuchLifecycleConfiguration)' >&2; "
         "exit 254; fi\n"
         "    if [ \"$answer\" = denied ]; then echo 'An error occurred (AccessDenied)' >&2; exit 254; fi\n"
         "    echo \"$answer\";;\n"
         "esac\n";
  // Without the execute bit, bash could not run this file as the aws command.
  fs::permissions(dir / "bin" / "aws", fs::perms::owner_all);
  // awk reads the tags the script checks before it acts.
  for (const char* tool : {"bash", "mktemp", "rm", "grep", "cat", "date", "awk"})
    fs::create_symlink(fs::path("/usr/bin") / tool, dir / "bin" / tool);
  // PATH holds nothing but this bin directory, so leaving out the link is enough to make python3
  // unavailable to the script.
  if (with_python) fs::create_symlink("/usr/bin/python3", dir / "bin" / "python3");
  // The status of a pipeline is that of its last command, so the result is the script's exit code
  // and not that of echo.
  const std::string cmd = "echo YES | env -i PATH='" + (dir / "bin").string() + "' /usr/bin/bash '" +
                          (dir / "script.sh").string() + "' >/dev/null 2>&1";
  const int raw = std::system(cmd.c_str());
  ScriptRun out{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ""};
  // Has to be read before the directory is removed. If aws was never called there is no log, and
  // the text stays empty.
  std::ifstream log(dir / "aws.log");
  out.aws_log.assign(std::istreambuf_iterator<char>(log), {});
  fs::remove_all(dir);
  return out;
}

TEST(IncompleteMultipartUploadsRemediation, TheGuardStopsUnlessTheConfigurationIsKnown) {
  // Looks in /usr/bin itself rather than on PATH, because run_script uses these exact locations.
  if (!fs::exists("/usr/bin/python3") || !fs::exists("/usr/bin/bash"))
    GTEST_SKIP() << "needs bash and python3";
  // The evidence has no rule count, so the guard has to rely on what it reads when the script
  // runs.
  const std::string script =
      *IncompleteMultipartUploads().generate_remediation(finding_of("b", 1.0, Json::object())).cli_script;
  struct Case {
    std::string name;
    std::string answer;
    bool python;
    int status;
    // Whether the put call is expected in the log, checked apart from the exit status.
    bool applied;
    // The default is the account of finding_of, so only the mismatch case has to name one.
    std::string account = "111122223333";
  };
  // The rule with the script's own id may be replaced, which makes a second run possible, but one
  // foreign rule beside it stops the script. The case without python3 has an empty rule list that
  // would otherwise pass, so it shows that an unreadable answer counts as a refusal. The last case
  // answers "none", which succeeds in the first row, so only the account check can stop it.
  const Case cases[] = {
      {"no lifecycle configuration", "none", true, 0, true},
      {"only our own rule", R"({"Rules": [{"ID": "drossmark-abort-incomplete"}]})", true, 0, true},
      {"another rule", R"({"Rules": [{"ID": "drossmark-abort-incomplete"}, {"ID": "expire-logs"}]})", true, 1,
       false},
      {"access denied", "denied", true, 1, false},
      {"an answer that is not a configuration", "not json", true, 1, false},
      {"no python3 to read it", R"({"Rules": []})", false, 1, false},
      {"credentials of another account", "none", true, 1, false, "999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptRun r = run_script(script, c.answer, c.python, c.account);
    EXPECT_EQ(r.status, c.status);
    // Judged from the logged calls, so a script that wrote the configuration and then exited with
    // 1 would still be caught.
    EXPECT_EQ(r.aws_log.find("put-bucket-lifecycle-configuration") != std::string::npos, c.applied)
        << r.aws_log;
    if (c.applied) {
      EXPECT_NE(r.aws_log.find("--lifecycle-configuration file:///"), std::string::npos) << r.aws_log;
    }
  }
}

}  // namespace
}  // namespace drossmark::rules::orphaned::stale_multipart_uploads
