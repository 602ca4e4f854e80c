#include "drossmark/cli/scan_command.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "drossmark/cli/options.hpp"
#include "drossmark/cli/report_command.hpp"
#include "drossmark/cli/store_commands.hpp"
#include "drossmark/cli/theme.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/references/closures.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/orphaned/orphan_bucket.hpp"
#include "drossmark/rules/orphaned/stale_multipart_uploads.hpp"
#include "drossmark/store/database.hpp"
#include "rules/dependents_support.hpp"
#include "support/fake_aws.hpp"
#include "support/volume_rule.hpp"

namespace drossmark::cli::scan_command {
namespace {
// The actions a plan lists beside the rules' and the scan's own: the account-level probe reads sent where
// a service control policy refuses a read (access_grants::PROBE_PERMISSIONS), sorted in with them.
Json with_probes(std::vector<std::string> actions) {
  const auto& probes = providers::aws::access_grants::PROBE_PERMISSIONS;
  actions.insert(actions.end(), probes.begin(), probes.end());
  std::sort(actions.begin(), actions.end());
  return Json(actions);
}

using core::schemas::Finding;
using scan::errors::CliError;
using scan::errors::ExitCode;
using testing::FakeAws;
using testing::VolumeRule;

// A rule that reads each volume's tags (ec2 DescribeTags) through the rule kit, which records a tag
// read that fails and leaves that volume out: its exemption is unknown.
class TaggedVolumeRule : public core::detector_core::BaseRule {
 public:
  TaggedVolumeRule()
      : BaseRule({.rule_id = "AWS-TEST-002",
                  .resource_type = "ec2:volume",
                  .category = core::schemas::Category::ORPHANED,
                  .required_permissions = {"ec2:DescribeVolumes", "ec2:DescribeTags"},
                  .api_calls = {core::rehearsal::ApiCallDescriptor("ec2", "describe_volumes")}}) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            core::ScanOptions options) const override {
    rules::kit::Scan s(*this, session, region, tenant_id, std::move(options));
    auto ec2 = s.client("ec2");
    std::vector<Finding> out;
    const Json listed = ec2->call("DescribeVolumes");
    for (const auto& v : listed["Volumes"]) {
      const std::string id = v["VolumeId"].get<std::string>();
      const auto tags = s.checked_tags("ec2:DescribeTags", [&] {
        ec2->call("DescribeTags", {{"Filters", {{{"Name", "resource-id"}, {"Values", {id}}}}}});
        return rules::kit::TagMap{};
      });
      if (!tags || s.skip(id, *tags, rules::kit::Parking::Honoured)) continue;
      out.push_back(s.finding({.resource_id = id,
                               .confidence = core::schemas::Confidence::HIGH,
                               .estimated_monthly_waste_usd = v["Waste"].get<double>()}));
    }
    return out;
  }
  core::schemas::Remediation generate_remediation(const Finding&) const override { return {}; }
  core::schemas::BlastRadiusLevel assess_impact_reach(aws::Session&, const Json&,
                                                      const std::string&) const override {
    return core::schemas::BlastRadiusLevel::LOW;
  }
};

// A rule that reads each volume's owner tags from the listing and skips the exempt and parked ones
// through the rule kit, which counts them.
class OwnerTaggedVolumeRule : public core::detector_core::BaseRule {
 public:
  explicit OwnerTaggedVolumeRule(std::string id = "AWS-TEST-004")
      : BaseRule({.rule_id = std::move(id),
                  .resource_type = "ec2:volume",
                  .category = core::schemas::Category::ORPHANED,
                  .required_permissions = {"ec2:DescribeVolumes"},
                  .api_calls = {core::rehearsal::ApiCallDescriptor("ec2", "describe_volumes")}}) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            core::ScanOptions options) const override {
    rules::kit::Scan s(*this, session, region, tenant_id, std::move(options));
    std::vector<Finding> out;
    const Json listed = s.client("ec2")->call("DescribeVolumes");
    for (const auto& v : listed["Volumes"]) {
      if (s.skip(v["VolumeId"].get<std::string>(), rules::kit::tags_of(v), rules::kit::Parking::Honoured)) continue;
      out.push_back(s.finding({.resource_id = v["VolumeId"].get<std::string>(),
                               .confidence = core::schemas::Confidence::HIGH,
                               .estimated_monthly_waste_usd = 1.0}));
    }
    if (fail_in == region) throw std::runtime_error("listing broke off");
    return out;
  }
  core::schemas::Remediation generate_remediation(const Finding&) const override { return {}; }
  core::schemas::BlastRadiusLevel assess_impact_reach(aws::Session&, const Json&,
                                                      const std::string&) const override {
    return core::schemas::BlastRadiusLevel::LOW;
  }
  std::string fail_in;  // a region where the run fails after its checks
};

// A rule that reads three services in every region and one bucket's policy, absorbing what fails as a
// rule run does: two of them asking the same reads make each failed read one read, not two.
class ServiceReadsRule : public core::detector_core::BaseRule {
 public:
  explicit ServiceReadsRule(const std::string& id)
      : BaseRule({.rule_id = id,
                  .resource_type = "ec2:volume",
                  .category = core::schemas::Category::ORPHANED,
                  .required_permissions = {"ec2:DescribeVolumes"},
                  .api_calls = {core::rehearsal::ApiCallDescriptor("ec2", "describe_volumes")}}) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            core::ScanOptions options) const override {
    rules::kit::Scan s(*this, session, region, tenant_id, std::move(options));
    std::vector<Finding> out;
    for (const auto& v : s.client("ec2")->call("DescribeVolumes")["Volumes"])
      out.push_back(s.finding({.resource_id = v["VolumeId"].get<std::string>(),
                               .confidence = core::schemas::Confidence::HIGH,
                               .estimated_monthly_waste_usd = v["Waste"].get<double>()}));
    for (const auto& [service, operation] : std::vector<std::pair<std::string, std::string>>{
             {"kafka", "ListClustersV2"}, {"sagemaker", "ListEndpoints"}, {"glue", "GetDatabases"}}) {
      try {
        s.client(service)->call(operation);
      } catch (const std::exception& e) {
        s.absorb_failure(service + ":" + operation, e, 2);
      }
    }
    try {
      s.client("s3")->call("GetBucketPolicy", {{"Bucket", "locked-lake"}});
    } catch (const std::exception& e) {
      s.absorb_resource_failure("s3:GetBucketPolicy", "locked-lake", e, 1);
    }
    return out;
  }
  core::schemas::Remediation generate_remediation(const Finding&) const override { return {}; }
  core::schemas::BlastRadiusLevel assess_impact_reach(aws::Session&, const Json&,
                                                      const std::string&) const override {
    return core::schemas::BlastRadiusLevel::LOW;
  }
};

class ScanCommand : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAws> aws = std::make_shared<FakeAws>();
  std::filesystem::path dir;
  std::ostringstream out, err;
  int sessions_made = 0;
  std::optional<scan::services::SessionRequest> last_request;
  app::Context context{.out = out, .err = err, .services = {}};

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("drossmark-scan-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    context.services.make_session = [this](const scan::services::SessionRequest& request) {
      ++sessions_made;
      last_request = request;
      return aws->session(request.region.value_or("us-east-1"));
    };
    context.services.configured_region = [](const scan::services::SessionRequest&) {
      return std::optional<std::string>();
    };
    aws->on("sts", "GetCallerIdentity",
            {{"Account", "111122223333"}, {"Arn", "arn:aws:iam::111122223333:user/a"}});
    aws->on("ec2", "DescribeRegions",
            {{"Regions", Json::array({{{"RegionName", "us-east-1"}, {"OptInStatus", "opt-in-not-required"}},
                                      {{"RegionName", "eu-west-1"}, {"OptInStatus", "opt-in-not-required"}},
                                      {{"RegionName", "af-south-1"}, {"OptInStatus", "not-opted-in"}}})}});
    aws->on("ec2", "DescribeVolumes",
            {{"Volumes", Json::array({{{"VolumeId", "vol-east"}, {"Waste", 40.0}}})}}, "us-east-1");
    aws->on("ec2", "DescribeVolumes",
            {{"Volumes", Json::array({{{"VolumeId", "vol-west"}, {"Waste", 2.5}}})}}, "eu-west-1");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  ScanRequest request(std::vector<rules::registry::RulePtr> rules = {std::make_shared<VolumeRule>()}) {
    ScanRequest r;
    r.regions.regions = {"us-east-1", "eu-west-1"};
    r.db_path = dir / "findings.db";
    r.rules = std::move(rules);
    r.scan_time = Timestamp::utc(2030, 1, 15);
    return r;
  }

  std::vector<Json> stored_scans() {
    store::database::FindingsStore store(dir / "findings.db");
    store.init_db();
    auto scans = store.list_scans("default");
    store.close();
    return scans;
  }
};

TEST_F(ScanCommand, StoresScoresAndWritesTheEnvelope) {
  auto req = request();
  req.output = dir / "envelope.json";
  req.discount_percent = 10;
  EXPECT_EQ(run_scan(req, context), ExitCode::OK);

  EXPECT_EQ(last_request->region, "us-east-1");  // the first named region is the session's
  auto scans = stored_scans();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0]["finding_count"], 2);
  EXPECT_EQ(scans[0]["total_monthly_waste_usd"], 42.5);
  EXPECT_EQ(scans[0]["regions"], Json::array({"us-east-1", "eu-west-1"}));
  EXPECT_EQ(scans[0]["scanned_at"], "2030-01-15T00:00:00+00:00");

  std::ifstream in(dir / "envelope.json");
  const Json doc = Json::parse(in);
  const auto envelope = output::manifest::ScanEnvelope::from_dict(doc);  // verifies the checksum
  ASSERT_EQ(envelope.findings.size(), 2u);
  for (const auto& f : envelope.findings) {
    EXPECT_TRUE(f.priority_label.has_value()) << f.resource_id;  // scored before the envelope was made
    EXPECT_EQ(f.account_id, "111122223333");
  }
  EXPECT_EQ(doc["discount_factor"], 0.9);
  EXPECT_EQ(doc["total_annual_waste_usd"], 510.0);

  const std::string text = out.str();
  EXPECT_NE(text.find("2 findings in 1 account, 2 regions"), std::string::npos) << text;
  EXPECT_NE(text.find("$42.50"), std::string::npos) << text;
  EXPECT_NE(text.find("$510.00"), std::string::npos) << text;
  EXPECT_NE(text.find("vol-east"), std::string::npos) << text;
  EXPECT_NE(text.find("Stored as scan " + scans[0]["scan_id"].get<std::string>()), std::string::npos) << text;
  EXPECT_EQ(text.find("Skipped"), std::string::npos) << text;  // nothing skipped, nothing said
}

TEST_F(ScanCommand, FailedRulesMakeAPartialScanThatIsStillStored) {
  aws->fail("ec2", "DescribeVolumes", "Throttling", "Rate exceeded", 400, "eu-west-1");
  EXPECT_EQ(run_scan(request(), context), ExitCode::PARTIAL);
  auto scans = stored_scans();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0]["finding_count"], 1);
  // Every call of eu-west-1 failed: the region is named as not scanned, its rule run folded into it.
  EXPECT_NE(out.str().find("  Region not read: eu-west-1 (every call was refused (Throttling)): 1 rule run lost. "
                           "AWS slowed the reads: scan again later\n"),
            std::string::npos)
      << out.str();
}

// Refused everywhere, with or without AWS saying why (a service control policy denying the regions is
// an access failure too, told with its reason), the scan ends as refused access and stores nothing.
TEST_F(ScanCommand, AccessDeniedEverywhereStoresNothing) {
  for (const std::string message :
       {"You are not authorized", "You are not authorized to perform this operation. User: arn:aws:sts::111122223333:"
                                  "assumed-role/Scan/s is not authorized to perform: ec2:DescribeVolumes with an "
                                  "explicit deny in a service control policy"}) {
    SCOPED_TRACE(message);
    for (const char* region : {"us-east-1", "eu-west-1"})
      aws->fail("ec2", "DescribeVolumes", "UnauthorizedOperation", message, 403, region);
    try {
      run_scan(request(), context);
      FAIL() << "expected an error";
    } catch (const CliError& e) {
      EXPECT_EQ(e.code(), ExitCode::ACCESS);
      EXPECT_NE(std::string(e.what()).find("Nothing was scanned"), std::string::npos);
      EXPECT_EQ(e.hint().find("lacks"), std::string::npos) << e.hint();
    }
    EXPECT_TRUE(stored_scans().empty());
  }
  EXPECT_NE(err.str().find("every call was refused (UnauthorizedOperation: explicit deny in a service control "
                           "policy)"),
            std::string::npos)
      << err.str();
}

TEST_F(ScanCommand, WritesNeverReachAwsThroughTheScan) {
  EXPECT_EQ(run_scan(request({std::make_shared<VolumeRule>("AWS-TEST-002", false, "eu-west-1")}), context),
            ExitCode::PARTIAL);
  EXPECT_TRUE(aws->calls("ec2", "DeleteVolume").empty());
  EXPECT_NE(out.str().find("DeleteVolume"), std::string::npos) << out.str();
}

TEST_F(ScanCommand, ImportsAndCurRepricingComeBeforeScoring) {
  ManualClock clock(Timestamp::utc(2030, 1, 15));  // Athena polls wait on it
  set_default_clock(&clock);
  aws->lenient();  // the importers' other kinds and regions have nothing to say
  aws->on("compute-optimizer", "GetEC2InstanceRecommendations",
          {{"instanceRecommendations",
            Json::array({{{"instanceArn", "arn:aws:ec2:us-east-1:111122223333:instance/i-0b160b16"},
                          {"finding", "Overprovisioned"},
                          {"currentInstanceType", "m5.4xlarge"},
                          {"recommendationOptions",
                           Json::array({{{"instanceType", "m5.xlarge"},
                                         {"savingsOpportunity",
                                          {{"estimatedMonthlySavings",
                                            {{"currency", "USD"}, {"value", 120.5}}}}}}})}}})}},
          "us-east-1");
  aws->on("athena", "StartQueryExecution", {{"QueryExecutionId", "q-1"}});
  aws->on("athena", "GetQueryExecution", {{"QueryExecution", {{"Status", {{"State", "RUNNING"}}}}}});
  aws->on("athena", "GetQueryExecution", {{"QueryExecution", {{"Status", {{"State", "SUCCEEDED"}}}}}});
  auto cells = [](std::vector<std::string> values) {
    Json data = Json::array();
    for (auto& v : values) data.push_back({{"VarCharValue", v}});
    return Json{{"Data", data}};
  };
  aws->on("athena", "GetQueryResults",
          {{"ResultSet",
            {{"Rows", Json::array({cells({"id", "blended", "amortized", "usage", "term", "region"}),
                                   cells({"vol-east", "31.5", "30.25", "EBS:VolumeUsage.gp3", "OnDemand",
                                          "us-east-1"})})}}}});

  auto req = request();
  req.import_compute_optimizer = true;
  req.cur_database = "cur";
  req.cur_table = "cur_report";
  req.output = dir / "envelope.json";
  const auto code = run_scan(req, context);
  set_default_clock(nullptr);
  ASSERT_EQ(code, ExitCode::OK) << err.str();

  std::ifstream in(dir / "envelope.json");
  const auto envelope = output::manifest::ScanEnvelope::from_dict(Json::parse(in));
  std::map<std::string, const Finding*> by_resource;
  for (const auto& f : envelope.findings) by_resource[f.resource_id] = &f;
  ASSERT_EQ(by_resource.size(), 3u);
  ASSERT_TRUE(by_resource.count("i-0b160b16"));
  EXPECT_EQ(by_resource["i-0b160b16"]->pricing_basis, "actual");
  EXPECT_EQ(by_resource["i-0b160b16"]->estimated_monthly_waste_usd, 120.5);
  EXPECT_EQ(by_resource["vol-east"]->pricing_basis, "cur-amortized");
  EXPECT_TRUE(by_resource["vol-east"]->evidence.contains("cur_amortized_monthly"));
  EXPECT_EQ(by_resource["vol-west"]->pricing_basis, "on-demand");  // CUR does not know it
  for (const auto& f : envelope.findings) EXPECT_TRUE(f.priority_label.has_value()) << f.resource_id;
  EXPECT_EQ(envelope.pricing_basis, "mixed");
  EXPECT_EQ(clock.sleeps(), std::vector<double>{10});  // one poll interval, on the injected clock
}

TEST_F(ScanCommand, NamedRegionsAreCheckedAgainstTheAccount) {
  struct Case {
    const char* region;
    const char* message;
  } cases[] = {{"us-west-9", "Unknown region 'us-west-9'"}, {"af-south-1", "not enabled for this account"}};
  for (const auto& c : cases) {
    auto req = request();
    req.regions.regions = {"us-east-1", c.region};
    try {
      run_scan(req, context);
      ADD_FAILURE() << "expected a usage error for " << c.region;
    } catch (const scan::errors::UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(aws->calls("ec2", "DescribeVolumes").empty());
}

// The configured region is checked as a named one. A misspelt one AWS has no endpoint for does not
// become the session's region (its identity check would fail on a name look-up): the partition's
// first region checks the account's regions, and the error says where the name came from.
TEST_F(ScanCommand, AConfiguredRegionIsCheckedAsANamedOne) {
  auto req = request();
  req.regions = {};
  context.services.configured_region = [](const scan::services::SessionRequest&) {
    return std::optional<std::string>("eu-wst-1");
  };
  try {
    run_scan(req, context);
    ADD_FAILURE() << "expected a usage error";
  } catch (const scan::errors::UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown region 'eu-wst-1' (the profile's region)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(last_request->region, "us-east-1");
  EXPECT_TRUE(aws->calls("ec2", "DescribeVolumes").empty());

  // A region AWS knows stays the session's region and is scanned.
  context.services.configured_region = [](const scan::services::SessionRequest&) {
    return std::optional<std::string>("eu-west-1");
  };
  EXPECT_EQ(run_scan(req, context), ExitCode::OK);
  EXPECT_EQ(last_request->region, "eu-west-1");
  EXPECT_EQ(stored_scans()[0]["regions"], Json::array({"eu-west-1"}));
}

TEST_F(ScanCommand, AllRegionsMeansTheEnabledOnes) {
  auto req = request();
  req.regions = {.all = true};
  EXPECT_EQ(run_scan(req, context), ExitCode::OK);
  EXPECT_EQ(stored_scans()[0]["regions"], Json::array({"eu-west-1", "us-east-1"}));
}

TEST_F(ScanCommand, UnusableDatabaseFailsBeforeTheScan) {
  auto req = request();
  req.db_path = dir / "missing-folder" / "findings.db";
  EXPECT_THROW(run_scan(req, context), CliError);
  req.db_path = dir;  // a directory
  EXPECT_THROW(run_scan(req, context), CliError);
  EXPECT_TRUE(aws->calls("ec2", "DescribeVolumes").empty());

  req = request();
  req.db_path = dir / "data" / "drossmark" / "findings.db";
  req.db_path_is_default = true;  // the default path's folder is made on first use
  EXPECT_EQ(run_scan(req, context), ExitCode::OK);
  EXPECT_TRUE(std::filesystem::exists(req.db_path));
}

TEST_F(ScanCommand, DryRunNeedsNoSession) {
  auto req = request({std::make_shared<VolumeRule>(), std::make_shared<VolumeRule>("AWS-TEST-003", true)});
  req.dry_run = true;
  req.cost_model = options::CostModelEntries{{{"ec2", "describe_volumes"}, {{"cost_per_request", 0.5}}}};
  EXPECT_EQ(run_scan(req, context), ExitCode::OK);
  EXPECT_EQ(sessions_made, 0);
  const Json plan = Json::parse(out.str());
  EXPECT_EQ(plan["rehearsal"], true);
  EXPECT_EQ(plan["regions"], Json::array({"us-east-1", "eu-west-1"}));
  EXPECT_EQ(plan["accounts"], Json::array({"unknown"}));
  EXPECT_EQ(plan["api_calls"].size(), 3u);  // the regional rule twice, the account-wide one once
  EXPECT_EQ(plan["summary"]["estimated_min_cost_usd"], 1.5);
  EXPECT_FALSE(plan["summary"].contains("cost_estimate"));  // priced: no "not estimated" mark
  // The rules' actions and the scan's own (identity and regions), as `drossmark permissions` lists them.
  EXPECT_EQ(plan["summary"]["required_permissions"],
            with_probes({"ec2:DescribeRegions", "ec2:DescribeVolumes", "sts:GetCallerIdentity"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "findings.db"));

  // Nothing named or configured: the regions AWS enables by default.
  req.regions = {};
  out.str("");
  EXPECT_EQ(run_scan(req, context), ExitCode::OK);
  EXPECT_EQ(Json::parse(out.str())["regions"].size(), default_enabled_regions().size());
}

// Drops the store's findings table from another connection while the scan runs: storing the finished
// scan then fails, as a full disk or a broken file would.
class StoreBreakingRule : public VolumeRule {
 public:
  explicit StoreBreakingRule(std::filesystem::path db) : db_(std::move(db)) {}
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            core::ScanOptions options) const override {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_.c_str(), &db) == SQLITE_OK)
      sqlite3_exec(db, "DROP TABLE IF EXISTS findings", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return VolumeRule::scan(session, region, tenant_id, std::move(options));
  }

 private:
  std::filesystem::path db_;
};

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ScanCommand, APartialScanKeepsItsFailuresAndTheStoreCommandsSayIt) {
  aws->fail("ec2", "DescribeVolumes", "Throttling", "Rate exceeded", 400, "eu-west-1");
  EXPECT_EQ(run_scan(request(), context), ExitCode::PARTIAL);

  const store_commands::StoreTarget target{.db_path = dir / "findings.db"};
  std::ostringstream s_out, s_err;
  app::Context read{.out = s_out, .err = s_err, .services = {}};
  EXPECT_EQ(store_commands::summary({.target = target}, read), ExitCode::OK);
  EXPECT_NE(s_out.str().find("This scan is partial"), std::string::npos) << s_out.str();
  EXPECT_NE(s_out.str().find("Region not read: eu-west-1 (every call was refused (Throttling))"), std::string::npos)
      << s_out.str();

  s_out.str("");
  EXPECT_EQ(store_commands::list_findings({.target = target, .json = true}, read), ExitCode::OK);
  EXPECT_NO_THROW(Json::parse(s_out.str()));  // stdout stays a JSON document
  EXPECT_NE(s_err.str().find("1 rule run lost"), std::string::npos) << s_err.str();

  s_out.str("");
  EXPECT_EQ(store_commands::list_scans(target, false, read), ExitCode::OK);
  // REGIONS lists what was read; the region that was not is named in the status.
  EXPECT_NE(s_out.str().find("  us-east-1  partial (eu-west-1 not scanned; 1 rule run failed)\n"),
            std::string::npos)
      << s_out.str();
  s_out.str("");
  EXPECT_EQ(store_commands::list_scans(target, true, read), ExitCode::OK);
  const Json scans = Json::parse(s_out.str());
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0]["regions"], Json::array({"us-east-1", "eu-west-1"}));  // as stored
  EXPECT_EQ(scans[0]["scanned_regions"], Json::array({"us-east-1"}));
  ASSERT_EQ(scans[0]["unscanned_regions"].size(), 1u);
  EXPECT_EQ(scans[0]["unscanned_regions"][0]["region"], "eu-west-1");
  EXPECT_EQ(scans[0]["unscanned_regions"][0]["reason"], "every call was refused (Throttling)");
  EXPECT_FALSE(scans[0]["unscanned_regions"][0].contains("account_id"));
}

// A tag read the rule absorbed: the volume it hid is left out, the scan is partial (exit 3), and the
// envelope, the printed summary, the store and its listings all name the check that did not run.
TEST_F(ScanCommand, ALookUpTheRuleAbsorbedMakesAPartialScanThatEveryOutputNames) {
  aws->on("ec2", "DescribeTags", {{"Tags", Json::array()}}, "us-east-1");
  aws->fail("ec2", "DescribeTags", "UnauthorizedOperation", "You are not authorized", 403, "eu-west-1");
  auto req = request({std::make_shared<TaggedVolumeRule>()});
  req.output = dir / "envelope.json";
  EXPECT_EQ(run_scan(req, context), ExitCode::PARTIAL);

  std::ifstream in(dir / "envelope.json");
  const auto envelope = output::manifest::ScanEnvelope::from_dict(Json::parse(in));
  ASSERT_EQ(envelope.findings.size(), 1u);
  EXPECT_EQ(envelope.findings[0].resource_id, "vol-east");
  EXPECT_TRUE(envelope.failed_rules.empty());
  ASSERT_EQ(envelope.failed_lookups.size(), 1u);
  EXPECT_EQ(json_text(envelope.failed_lookups[0], JsonStyle::Compact),
            R"({"rule_id":"AWS-TEST-002","account_id":"111122223333","region":"eu-west-1",)"
            R"("operation":"ec2:DescribeTags","error_code":"UnauthorizedOperation","unjudged":1})");
  EXPECT_EQ(envelope.rules_run, std::vector<std::string>{"AWS-TEST-002"});
  EXPECT_TRUE(envelope.narrative->at("maturity_assessment")
                  .get<std::string>()
                  .starts_with("Maturity Level: Not assessed (the scan is partial)"));

  // One cause: AWS's message gave no reason, so it is not told as an action the identity's policy lacks.
  const std::string cause =
      "  Refused, AWS did not say why: 1 IAM action (ec2) in eu-west-1: 1 read failed, 1 resource unjudged. Grant "
      "them (drossmark permissions), or find the deny\n";
  EXPECT_NE(out.str().find(cause), std::string::npos) << out.str();
  const std::string line =
      "ec2 refused in eu-west-1 (an SCP or a policy denies it): ec2:DescribeTags for AWS-TEST-002, 1 resource "
      "unjudged";

  const auto scan_id = stored_scans().at(0)["scan_id"].get<std::string>();
  store::database::FindingsStore store(dir / "findings.db");
  store.init_db();
  const auto failures = store.list_failures("default", scan_id);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].kind, "lookup");
  EXPECT_EQ(failures[0].unjudged, 1);
  EXPECT_EQ(store.rules_run("default", scan_id), std::vector<std::string>{"AWS-TEST-002"});
  store.close();

  const store_commands::StoreTarget target{.db_path = dir / "findings.db"};
  std::ostringstream s_out, s_err;
  app::Context read{.out = s_out, .err = s_err, .services = {}};
  EXPECT_EQ(store_commands::list_scans(target, false, read), ExitCode::OK);
  EXPECT_NE(s_out.str().find("partial (1 look-up failed)"), std::string::npos) << s_out.str();
  s_out.str("");
  EXPECT_EQ(store_commands::list_scans(target, true, read), ExitCode::OK);
  EXPECT_EQ(Json::parse(s_out.str())[0]["failures"]["lookups"], 1);
  for (const bool findings : {true, false}) {
    s_out.str("");
    EXPECT_EQ(findings ? store_commands::list_findings({.target = target}, read)
                       : store_commands::summary({.target = target}, read),
              ExitCode::OK);
    EXPECT_NE(s_out.str().find("This scan is partial"), std::string::npos) << s_out.str();
    EXPECT_NE(s_out.str().find(cause), std::string::npos) << s_out.str();
  }
  // Every failure, and the IAM action it names, as `findings --failures` lists them.
  s_out.str("");
  EXPECT_EQ(store_commands::list_findings({.target = target, .failures = true}, read), ExitCode::OK);
  EXPECT_NE(s_out.str().find("look-up failed; these checks did not run:\n  " + line), std::string::npos)
      << s_out.str();
  EXPECT_NE(s_out.str().find("1 IAM action was refused and AWS did not say why (the identity's policy may lack it, "
                             "or a service control policy or the resource's own policy may deny it; `drossmark "
                             "permissions` prints the policy the scan needs):\n  ec2:DescribeTags\n"),
            std::string::npos)
      << s_out.str();
}

// A region a service control policy closes and three refused services (one an SCP closes, one the
// identity's policy does not grant, one refused without a reason), asked by two rules in every region,
// and a bucket whose own policy refuses its read: the scan's output tells each cause once, on a line of
// its own that stays short, counts each refused read once, and leaves the whole list to
// `findings --failures`.
TEST_F(ScanCommand, FailuresAreToldOncePerCauseOnShortLines) {
  aws->handle("ec2", "DescribeRegions", [](const Json&, const std::string&) {
    return Json{
        {"Regions", Json::array({{{"RegionName", "us-east-1"}, {"OptInStatus", "opt-in-not-required"}},
                                 {{"RegionName", "eu-west-1"}, {"OptInStatus", "opt-in-not-required"}},
                                 {{"RegionName", "ap-south-1"}, {"OptInStatus", "opt-in-not-required"}}})}};
  });
  const std::string who =
      "User: arn:aws:sts::111122223333:assumed-role/Scan/s is not authorized to perform: ";
  aws->fail("ec2", "DescribeVolumes", "UnauthorizedOperation",
            "You are not authorized to perform this operation. " + who +
                "ec2:DescribeVolumes with an explicit deny in a service control policy. Encoded authorization "
                "failure message: 4Xl9Q-example",
            403, "ap-south-1");
  aws->fail(
      "kafka", "ListClustersV2", "AccessDeniedException",
      who + "kafka:ListClustersV2 because no identity-based policy allows the kafka:ListClustersV2 action",
      403);
  aws->fail("sagemaker", "ListEndpoints", "AccessDeniedException",
            who + "sagemaker:ListEndpoints with an explicit deny in a service control policy", 403);
  // The region closed: the account-level reads the scan probes it with are refused there too.
  for (const auto& probe : references::region_probes())
    aws->fail(probe.service, probe.operation, "AccessDeniedException",
              who + probe.service + ":" + probe.operation + " with an explicit deny in a service control policy", 403,
              "ap-south-1");
  // The whole service denied: its account-level read, which the scan sends to tell it from a deny of some
  // of its actions, is refused too.
  aws->fail("sagemaker", "GetSagemakerServicecatalogPortfolioStatus", "AccessDeniedException",
            who + "sagemaker:GetSagemakerServicecatalogPortfolioStatus with an explicit deny in a service control "
                  "policy",
            403);
  // The older form, which names no reason.
  aws->fail("glue", "GetDatabases", "AccessDeniedException",
            who + "glue:GetDatabases on resource: arn:aws:glue:us-east-1:111122223333:catalog", 403);
  aws->fail("s3", "GetBucketPolicy", "AccessDenied",
            who +
                "s3:GetBucketPolicy on resource: \"arn:aws:s3:::locked-lake\" with an explicit deny in a "
                "resource-based policy",
            403);
  auto req = request({std::make_shared<ServiceReadsRule>("AWS-TEST-002"),
                      std::make_shared<ServiceReadsRule>("AWS-TEST-005")});
  req.regions.regions = {"us-east-1", "eu-west-1", "ap-south-1"};
  req.output = dir / "envelope.json";
  EXPECT_EQ(run_scan(req, context), ExitCode::PARTIAL);

  const std::string text = out.str();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const auto at = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.starts_with("Not read, by cause"); });
  ASSERT_NE(at, lines.end()) << text;
  EXPECT_TRUE(at->starts_with("Not read, by cause (every failure: drossmark findings --failures --db ")) << *at;
  std::vector<std::string> causes;
  for (auto it = at + 1; it != lines.end() && it->starts_with("  "); ++it) causes.push_back(*it);
  EXPECT_EQ(causes, (std::vector<std::string>{
                        "  Region closed by a service control policy: ap-south-1: 2 rule runs lost. Ask the "
                        "organization's administrators, or leave it out (--regions)",
                        "  Closed by a service control policy: sagemaker in 2 regions: 2 reads failed, 8 resources "
                        "unjudged. Ask the organization's administrators (no grant opens it)",
                        "  Not granted: 1 IAM action (kafka) in us-east-1, eu-west-1: 2 reads failed, 8 resources "
                        "unjudged. Grant them: drossmark permissions",
                        "  Refused, AWS did not say why: 1 IAM action in us-east-1, eu-west-1: 2 reads failed, 8 "
                        "resources unjudged. Grant them (drossmark permissions), or find the deny",
                        "  Refused by their own policies: locked-lake in us-east-1, eu-west-1: 2 reads failed, 1 "
                        "resource unjudged. Open them to the scan's role",
                    }))
      << text;
  // A screen at most, every line short, and no service listed but where its cause names it.
  EXPECT_LE(lines.size(), 40u) << text;
  for (const auto& l : lines) EXPECT_LE(l.size(), 160u) << l;
  EXPECT_NE(text.find("Scan partial:"), std::string::npos) << text;
  // The failure telling (its heading and one line per cause) within a screen, and on standard error
  // nothing longer.
  EXPECT_LE(causes.size() + 1, 24u) << text;
  {
    std::istringstream err_in(err.str());
    std::size_t err_lines = 0;
    for (std::string l; std::getline(err_in, l); ++err_lines) EXPECT_LE(l.size(), 160u) << l;
    EXPECT_LE(err_lines, 24u) << err.str();
  }

  // The envelope keeps every failure, one per rule and read; `findings --failures` lists each.
  std::ifstream envelope_file(dir / "envelope.json");
  const Json envelope = Json::parse(envelope_file);
  EXPECT_EQ(envelope["failed_lookups"].size(), 16u);
  const store_commands::StoreTarget target{.db_path = dir / "findings.db"};
  std::ostringstream s_out, s_err;
  app::Context read{.out = s_out, .err = s_err, .services = {}};
  EXPECT_EQ(store_commands::list_findings({.target = target, .failures = true}, read), ExitCode::OK);
  EXPECT_NE(s_out.str().find("kafka:ListClustersV2"), std::string::npos) << s_out.str();
  EXPECT_NE(s_out.str().find("locked-lake refused s3:GetBucketPolicy"), std::string::npos) << s_out.str();
  s_out.str("");
  EXPECT_EQ(store_commands::list_findings({.target = target, .json = true, .failures = true}, read),
            ExitCode::OK);
  EXPECT_EQ(Json::parse(s_out.str())["failed_lookups"].size(), 16u) << s_out.str();
  // `summary` tells the same causes, each once, on the same short lines within a screen, and `scans`
  // counts each read once.
  s_out.str("");
  EXPECT_EQ(store_commands::summary({.target = target}, read), ExitCode::OK);
  const std::string summary_text = s_out.str();
  std::vector<std::string> summary_lines;
  {
    std::istringstream summary_in(summary_text);
    for (std::string l; std::getline(summary_in, l);) summary_lines.push_back(l);
  }
  for (const auto& l : summary_lines) EXPECT_LE(l.size(), 160u) << l;
  for (const auto& cause : causes)
    EXPECT_EQ(std::count(summary_lines.begin(), summary_lines.end(), cause), 1) << cause << "\n" << summary_text;
  const auto partial_at = std::find_if(summary_lines.begin(), summary_lines.end(), [](const std::string& l) {
    return l.starts_with("This scan is partial");
  });
  ASSERT_NE(partial_at, summary_lines.end()) << summary_text;
  std::size_t telling = 1;
  for (auto it = partial_at + 1; it != summary_lines.end() && !it->empty(); ++it) ++telling;
  EXPECT_LE(telling, 24u) << summary_text;
  EXPECT_LE(summary_lines.size(), 40u) << summary_text;
  s_out.str("");
  EXPECT_EQ(store_commands::list_scans(target, true, read), ExitCode::OK);
  // Sagemaker's reads, refused by the organization wherever they were tried with nothing of it answered,
  // are its closure: told, and no failure of the scan.
  EXPECT_EQ(Json::parse(s_out.str())[0]["failures"]["lookups"], 6) << s_out.str();
}

// A region guardrail of the organization closes ap-south-1 (every read there refused with the service
// control policy's words, the others answered in the other regions). Scanning every enabled region, the
// closed one was not asked for: the scan is complete (exit 0), names the region once as closed, and the
// envelope, the store and `scans` record it apart from the failures. Naming it with --regions asks for it:
// the same closure leaves that scan partial, the region told once as not scanned.
TEST_F(ScanCommand, ARegionTheOrganizationClosesIsApartUnlessTheUserAskedForIt) {
  aws->handle("ec2", "DescribeRegions", [](const Json&, const std::string&) {
    return Json{
        {"Regions", Json::array({{{"RegionName", "us-east-1"}, {"OptInStatus", "opt-in-not-required"}},
                                 {{"RegionName", "eu-west-1"}, {"OptInStatus", "opt-in-not-required"}},
                                 {{"RegionName", "ap-south-1"}, {"OptInStatus", "opt-in-not-required"}}})}};
  });
  const std::string scp = "explicit deny in a service control policy";
  const std::string who = "User: arn:aws:sts::111122223333:assumed-role/Scan/s is not authorized to perform: ";
  for (const auto& [service, operation, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ec2", "DescribeVolumes", "UnauthorizedOperation"},
           {"kafka", "ListClustersV2", "AccessDeniedException"},
           {"sagemaker", "ListEndpoints", "AccessDeniedException"},
           {"glue", "GetDatabases", "AccessDeniedException"},
           {"s3", "GetBucketPolicy", "AccessDenied"}}) {
    aws->fail(service, operation, code, who + service + ":" + operation + " with an " + scp, 403, "ap-south-1");
    if (service != "ec2") aws->on(service, operation, Json::object());
  }
  // The account-level reads the scan probes a region with when a read there is refused so: refused there
  // alike, answered elsewhere.
  for (const auto& probe : references::region_probes()) {
    aws->fail(probe.service, probe.operation, "AccessDeniedException",
              who + probe.service + ":" + probe.operation + " with an " + scp, 403, "ap-south-1");
    aws->on(probe.service, probe.operation, Json::object());
  }
  const std::size_t probes = references::region_probes().size();
  const auto sent_to_closed = [&] {
    std::size_t n = 0;
    for (const auto& c : aws->calls())
      if (c.region == "ap-south-1" && c.operation != "DescribeRegions") ++n;
    return n;
  };
  auto req = request({std::make_shared<ServiceReadsRule>("AWS-TEST-002")});
  req.regions = {.all = true};
  req.output = dir / "envelope.json";
  EXPECT_EQ(run_scan(req, context), ExitCode::OK) << out.str() << err.str();
  EXPECT_NE(out.str().find("Scan complete: "), std::string::npos) << out.str();
  std::vector<std::string> lines;
  {
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  EXPECT_NE(out.str().find(" findings in 1 account, 2 of 3 regions (1 closed by the organization)"),
            std::string::npos)
      << out.str();
  const auto at = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.starts_with("Not read, by cause"); });
  ASSERT_NE(at, lines.end()) << out.str();
  std::vector<std::string> causes;
  for (auto it = at + 1; it != lines.end() && it->starts_with("  "); ++it) causes.push_back(*it);
  EXPECT_EQ(causes, (std::vector<std::string>{
                        "  Region closed by a service control policy: ap-south-1. No grant opens it; the scan is "
                        "complete without it"}))
      << out.str();
  // Nothing on standard error tells the closure as a failure to scan again.
  EXPECT_EQ(err.str().find("Scan again"), std::string::npos) << err.str();
  // Its rule run stopped at its first refused read: nothing more was sent there than the probes that
  // judged it.
  EXPECT_EQ(sent_to_closed(), 1u + probes);

  std::ifstream envelope_file(dir / "envelope.json");
  const Json envelope = Json::parse(envelope_file);
  EXPECT_EQ(envelope["closed_by_organization"],
            Json::array({{{"account_id", "111122223333"}, {"region", "ap-south-1"}, {"service", ""}, {"denied_by", scp}}}));
  EXPECT_EQ(envelope["unscanned_regions"], Json::array());
  EXPECT_EQ(envelope["failed_rules"], Json::array());
  EXPECT_FALSE(output::manifest::ScanEnvelope::from_dict(envelope).is_partial());

  const store_commands::StoreTarget target{.db_path = dir / "findings.db"};
  std::ostringstream s_out, s_err;
  app::Context read{.out = s_out, .err = s_err, .services = {}};
  EXPECT_EQ(store_commands::list_scans(target, true, read), ExitCode::OK);
  const Json scans = Json::parse(s_out.str());
  EXPECT_EQ(scans[0]["status"], "complete") << s_out.str();
  EXPECT_EQ(scans[0]["closed_by_organization"], envelope["closed_by_organization"]) << s_out.str();
  EXPECT_EQ(scans[0]["scanned_regions"], Json::array({"eu-west-1", "us-east-1"})) << s_out.str();
  s_out.str("");
  EXPECT_EQ(store_commands::list_scans(target, false, read), ExitCode::OK);
  EXPECT_NE(s_out.str().find("complete; closed by the organization: 1 region"), std::string::npos) << s_out.str();
  s_out.str("");
  EXPECT_EQ(store_commands::list_findings({.target = target, .json = true, .failures = true}, read), ExitCode::OK);
  EXPECT_EQ(Json::parse(s_out.str())["status"], "complete") << s_out.str();
  EXPECT_EQ(Json::parse(s_out.str())["closed_by_organization"], envelope["closed_by_organization"]);

  // Asked for by name: the scan is partial, the closed region told once as not scanned, its rule run
  // folded into it.
  const std::size_t before = sent_to_closed();
  out.str("");
  err.str("");
  req.regions = {.regions = {"us-east-1", "ap-south-1"}};
  req.output = dir / "asked.json";
  EXPECT_EQ(run_scan(req, context), ExitCode::PARTIAL) << out.str();
  lines.clear();
  {
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  const auto asked_at = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.starts_with("Not read, by cause"); });
  ASSERT_NE(asked_at, lines.end()) << out.str();
  causes.clear();
  for (auto it = asked_at + 1; it != lines.end() && it->starts_with("  "); ++it) causes.push_back(*it);
  EXPECT_EQ(causes, (std::vector<std::string>{
                        "  Region closed by a service control policy: ap-south-1: 1 rule run lost. Ask the "
                        "organization's administrators, or leave it out (--regions)"}))
      << out.str();
  EXPECT_EQ(sent_to_closed() - before, 1u + probes);
  std::ifstream asked_file(dir / "asked.json");
  const Json asked = Json::parse(asked_file);
  EXPECT_EQ(asked["closed_by_organization"], Json::array());
  ASSERT_EQ(asked["unscanned_regions"].size(), 1u);
  EXPECT_EQ(asked["unscanned_regions"][0]["region"], "ap-south-1");
}

// Owners keep resources out with an exemption date still ahead or a parking tag: the scan says how
// many, the store keeps the count with the scan and the scan's summary repeats it. A run that fails
// reports nothing, so what it skipped is not counted either.
TEST_F(ScanCommand, ResourcesSkippedAsExemptOrParkedAreCountedThroughToTheSummary) {
  auto tagged = [](const char* id, Json tags) {
    Json list = Json::array();
    for (auto it = tags.begin(); it != tags.end(); ++it) list.push_back({{"Key", it.key()}, {"Value", *it}});
    return Json{{"VolumeId", id}, {"Tags", list}};
  };
  const Json east = {{"Volumes", Json::array({tagged("vol-exempt", {{"drossmark:exempt", "2099-06-30"}}),
                                              tagged("vol-expired", {{"drossmark:exempt", "2020-01-01"}}),
                                              tagged("vol-z", {{"drossmark:exempt", "2099-06-30T00:00:00Z"}}),
                                              tagged("vol-backup", {{"Backup", "True"}}),
                                              tagged("vol-plain", Json::object())})}};
  const Json west = {
      {"Volumes", Json::array({tagged("vol-keep", {{"do-not-delete", "preserve"}}),
                               tagged("vol-later", {{"drossmark:exempt", "2099-01-01T00:00:00+00:00"}})})}};
  aws->handle(
      "ec2", "DescribeVolumes", [&](const Json&, const std::string&) { return east; }, "us-east-1");
  aws->handle(
      "ec2", "DescribeVolumes", [&](const Json&, const std::string&) { return west; }, "eu-west-1");
  auto rule = std::make_shared<OwnerTaggedVolumeRule>();
  EXPECT_EQ(run_scan(request({rule}), context), ExitCode::OK);
  // An expired exemption leaves its volume reported; one written with "Z" is read as UTC and holds.
  EXPECT_NE(out.str().find("2 findings in 1 account"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  Skipped by their tags: 3 exempt resources, 2 parked resources\n"),
            std::string::npos)
      << out.str();

  const store_commands::StoreTarget target{.db_path = dir / "findings.db"};
  std::ostringstream s_out, s_err;
  app::Context read{.out = s_out, .err = s_err, .services = {}};
  EXPECT_EQ(store_commands::summary({.target = target, .json = true}, read), ExitCode::OK);
  EXPECT_EQ(Json::parse(s_out.str())["skipped_resources"], Json::parse(R"({"exempt": 3, "parked": 2})"));
  s_out.str("");
  EXPECT_EQ(store_commands::summary({.target = target}, read), ExitCode::OK);
  EXPECT_NE(s_out.str().find("Skipped by their tags: 3 exempt resources, 2 parked resources\n"),
            std::string::npos)
      << s_out.str();
  // Over every stored scan there is no one count to give.
  s_out.str("");
  EXPECT_EQ(store_commands::summary({.target = target, .scope = {.all_scans = true}, .json = true}, read),
            ExitCode::OK);
  EXPECT_FALSE(Json::parse(s_out.str()).contains("skipped_resources"));

  rule->fail_in = "eu-west-1";
  out.str("");
  EXPECT_EQ(run_scan(request({rule}), context), ExitCode::PARTIAL);
  EXPECT_NE(out.str().find("  Skipped by their tags: 2 exempt resources, 1 parked resource\n"),
            std::string::npos)
      << out.str();
}

// A resource several checks skip is one resource skipped: five rules that each skip the same parked
// volume (and the same exempt one) count one parked and one exempt resource, in the scan's line and in
// the stored summary alike; the same id in another region is another resource.
TEST_F(ScanCommand, EachSkippedResourceCountsOnceHoweverManyChecksSkipIt) {
  const Json volumes = {{"Volumes", Json::array({{{"VolumeId", "vol-parked"}, {"Tags", {{{"Key", "Backup"}, {"Value", "True"}}}}},
                                                 {{"VolumeId", "vol-exempt"},
                                                  {"Tags", {{{"Key", "drossmark:exempt"}, {"Value", "2099-06-30"}}}}},
                                                 {{"VolumeId", "vol-plain"}}})}};
  for (const char* region : {"us-east-1", "eu-west-1"})
    aws->handle("ec2", "DescribeVolumes", [&](const Json&, const std::string&) { return volumes; }, region);
  struct Case {
    std::size_t rules;
    std::vector<std::string> regions;
    std::string line;
    Json stored;
  };
  const std::vector<Case> cases = {
      {1, {"us-east-1"}, "Skipped by their tags: 1 exempt resource, 1 parked resource",
       Json::parse(R"({"exempt": 1, "parked": 1})")},
      {5, {"us-east-1"}, "Skipped by their tags: 1 exempt resource, 1 parked resource",
       Json::parse(R"({"exempt": 1, "parked": 1})")},
      {5, {"us-east-1", "eu-west-1"}, "Skipped by their tags: 2 exempt resources, 2 parked resources",
       Json::parse(R"({"exempt": 2, "parked": 2})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rules) + " rules in " + std::to_string(c.regions.size()) + " regions");
    std::vector<rules::registry::RulePtr> checks;
    for (std::size_t i = 0; i < c.rules; ++i)
      checks.push_back(std::make_shared<OwnerTaggedVolumeRule>("AWS-TEST-10" + std::to_string(i)));
    auto req = request(checks);
    req.regions.regions = c.regions;
    out.str("");
    EXPECT_EQ(run_scan(req, context), ExitCode::OK);
    EXPECT_NE(out.str().find("  " + c.line + "\n"), std::string::npos) << out.str();

    const store_commands::StoreTarget target{.db_path = dir / "findings.db"};
    std::ostringstream s_out, s_err;
    app::Context read{.out = s_out, .err = s_err, .services = {}};
    EXPECT_EQ(store_commands::summary({.target = target, .json = true}, read), ExitCode::OK);
    EXPECT_EQ(Json::parse(s_out.str())["skipped_resources"], c.stored);
    s_out.str("");
    EXPECT_EQ(store_commands::summary({.target = target}, read), ExitCode::OK);
    EXPECT_NE(s_out.str().find(c.line + "\n"), std::string::npos) << s_out.str();
  }
}

// The figure after discount, in the scan's line and in `summary`: with a discount, every finding's
// list-priced money after it, also where the rule set no adjusted amount (these set none); without a
// discount no such line, and the JSON's adjusted totals are the totals.
TEST_F(ScanCommand, SummaryAfterDiscountCountsFindingsWithoutAnAdjustedAmount) {
  struct Case {
    double discount;
    std::string scan_line, summary_line;
    double adjusted;
  };
  const std::vector<Case> cases = {
      {0, "", "", 42.5},
      {10, "After 10% discount: $38.25/mo, $459.00/yr",
       "After discount: $38.25/mo, $459.00/yr (10% off list prices; billed amounts as they are)\n", 38.25},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "findings.db");
    auto req = request();
    req.discount_percent = c.discount;
    out.str("");
    EXPECT_EQ(run_scan(req, context), ExitCode::OK);
    EXPECT_EQ(out.str().find("discount: $") != std::string::npos, c.discount > 0) << out.str();
    if (c.discount > 0) {
      EXPECT_NE(out.str().find(c.scan_line), std::string::npos) << out.str();
    }
    std::ostringstream s_out, s_err;
    app::Context read{.out = s_out, .err = s_err, .services = {}};
    EXPECT_EQ(store_commands::summary({.target = {.db_path = dir / "findings.db"}}, read), ExitCode::OK);
    EXPECT_NE(s_out.str().find("Monthly waste:  $42.50\n"), std::string::npos) << s_out.str();
    EXPECT_EQ(s_out.str().find("After discount"), c.discount > 0 ? s_out.str().find(c.summary_line) : std::string::npos)
        << s_out.str();
    s_out.str("");
    EXPECT_EQ(store_commands::summary({.target = {.db_path = dir / "findings.db"}, .json = true}, read),
              ExitCode::OK);
    const Json summary = Json::parse(s_out.str());
    EXPECT_EQ(summary["total_adjusted_monthly_waste_usd"], c.adjusted);
    EXPECT_EQ(summary["discount_factor"], c.discount > 0 ? Json(0.9) : Json(nullptr));
    // With a discount each finding carries the amount the total after it takes, and they add up to it.
    if (c.discount > 0) {
      s_out.str("");
      EXPECT_EQ(store_commands::list_findings({.target = {.db_path = dir / "findings.db"}, .json = true}, read),
                ExitCode::OK);
      long long cents = 0;
      for (const Json& f : Json::parse(s_out.str())) {
        ASSERT_TRUE(f["adjusted_monthly_waste_usd"].is_number()) << f.dump();
        EXPECT_EQ(f["adjusted_monthly_waste_usd"].get<double>(),
                  std::round(f["estimated_monthly_waste_usd"].get<double>() * 0.9 * 100) / 100)
            << f.dump();
        if (!f["evidence"].contains("counted_in"))
          cents += std::llround(f["adjusted_monthly_waste_usd"].get<double>() * 100);
      }
      EXPECT_EQ(cents, std::llround(c.adjusted * 100));
    }
  }
}

// Two rules that each propose a new type for the same volumes price the same dollars: the scan's
// totals (printed, stored, written, narrated, reported) count them once; both findings stay whole.
TEST_F(ScanCommand, TwoProposalsForOneResourceAreCountedOnce) {
  auto req =
      request({std::make_shared<VolumeRule>("AWS-EC2-002"), std::make_shared<VolumeRule>("AWS-EC2-004")});
  req.output = dir / "envelope.json";
  EXPECT_EQ(run_scan(req, context), ExitCode::OK);

  auto scans = stored_scans();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0]["finding_count"], 4);
  EXPECT_EQ(scans[0]["total_monthly_waste_usd"], 42.5);

  std::ifstream in(dir / "envelope.json");
  const auto envelope = output::manifest::ScanEnvelope::from_dict(Json::parse(in));
  EXPECT_DOUBLE_EQ(envelope.total_monthly_waste_usd, 42.5);
  EXPECT_EQ(envelope.total_annual_waste_usd, 510.0);
  std::map<std::string, int> counted_per_volume;
  for (const auto& f : envelope.findings) {
    EXPECT_EQ(f.estimated_monthly_waste_usd, f.resource_id == "vol-east" ? 40.0 : 2.5);
    ASSERT_TRUE(f.evidence.contains("overlaps_with")) << f.rule_id << " " << f.resource_id;
    if (!f.evidence.contains("counted_in")) ++counted_per_volume[f.resource_id];
  }
  EXPECT_EQ(counted_per_volume, (std::map<std::string, int>{{"vol-east", 1}, {"vol-west", 1}}));
  EXPECT_NE(envelope.narrative->at("opening").get<std::string>().find("$42.50/month"), std::string::npos);
  EXPECT_NE(out.str().find("$42.50"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("$85.00"), std::string::npos) << out.str();

  std::ostringstream s_out, s_err;
  app::Context read{.out = s_out, .err = s_err, .services = {}};
  EXPECT_EQ(store_commands::summary({.target = {.db_path = dir / "findings.db"}}, read), ExitCode::OK);
  EXPECT_NE(s_out.str().find("Monthly waste:  $42.50\n"), std::string::npos) << s_out.str();

  // The written envelope still verifies and reports the same figure.
  EXPECT_EQ(report_command::run_report(
                {.format = "html", .envelope = dir / "envelope.json", .out = dir / "report.html"}, read),
            ExitCode::OK)
      << s_err.str();
  std::ifstream html(dir / "report.html");
  const std::string page((std::istreambuf_iterator<char>(html)), {});
  EXPECT_NE(page.find("42.50"), std::string::npos);
  EXPECT_EQ(page.find("85.00"), std::string::npos);
}

TEST_F(ScanCommand, AFailedImportIsAFailureOfTheScan) {
  aws->lenient();
  aws->fail("compute-optimizer", "GetEC2InstanceRecommendations", "OptInRequiredException", "not opted in",
            400);
  auto req = request();
  req.import_compute_optimizer = true;
  EXPECT_EQ(run_scan(req, context), ExitCode::PARTIAL);
  EXPECT_NE(out.str().find("import"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Import failed: compute-optimizer (EC2 recommendations"), std::string::npos)
      << out.str();

  store::database::FindingsStore store(dir / "findings.db");
  store.init_db();
  const auto scans = store.list_scans("default");
  ASSERT_EQ(scans.size(), 1u);
  const auto failures = store.list_failures("default", scans[0]["scan_id"].get<std::string>());
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].kind, "import");
  EXPECT_EQ(failures[0].rule_id, "compute-optimizer");
}

TEST_F(ScanCommand, AnOrganizationScanWithNoAccountLeftIsAnError) {
  aws->on(
      "organizations", "ListAccounts",
      {{"Accounts", Json::array({{{"Id", "111122223333"}, {"Name", "management"}, {"Status", "ACTIVE"}}})}});
  auto req = request();
  req.org = true;
  req.role_name = "Audit";
  req.exclude_accounts = {"111122223333"};
  try {
    run_scan(req, context);
    FAIL() << "expected an error";
  } catch (const CliError& e) {
    EXPECT_EQ(e.code(), ExitCode::ERROR);
    EXPECT_NE(std::string(e.what()).find("no active account left to scan"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(stored_scans().empty());
}

TEST_F(ScanCommand, UnusableStoresAreRefusedBeforeAnyAwsCall) {
  // A foreign SQLite file, a text file and a read-only store: nothing is scanned, nothing changes.
  const auto foreign = dir / "notes.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep')", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  }
  const auto text = dir / "notes.txt";
  std::ofstream(text) << "not a database\n";
  const auto read_only = dir / "read-only.db";
  {
    store::database::FindingsStore s(read_only);
    s.init_db();
  }
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read);
  const struct {
    std::filesystem::path db;
    const char* message;
  } cases[] = {{foreign, "not a Drossmark findings database"},
               {text, "not a Drossmark findings database"},
               {read_only, "is read-only"}};
  for (const auto& c : cases) {
    const std::string before = file_bytes(c.db);
    auto req = request();
    req.db_path = c.db;
    try {
      run_scan(req, context);
      ADD_FAILURE() << "expected an error for " << c.db;
    } catch (const CliError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(file_bytes(c.db), before) << c.db;
    // The reading commands refuse it as well (the read-only store is ours, so they read it).
    if (c.db != read_only) {
      std::ostringstream o, e;
      app::Context read{.out = o, .err = e, .services = {}};
      EXPECT_THROW(store_commands::list_scans({.db_path = c.db}, false, read), CliError) << c.db;
      EXPECT_EQ(file_bytes(c.db), before) << c.db;
    }
  }
  EXPECT_EQ(sessions_made, 0);
}

TEST_F(ScanCommand, AScanThatCannotBeStoredIsWrittenOutInstead) {
  auto req = request({std::make_shared<StoreBreakingRule>(dir / "findings.db")});
  req.output = dir / "envelope.json";
  try {
    run_scan(req, context);
    FAIL() << "expected an error";
  } catch (const CliError& e) {
    EXPECT_EQ(e.code(), ExitCode::ERROR);
    EXPECT_NE(std::string(e.what()).find("Storing the scan in"), std::string::npos) << e.what();
    EXPECT_NE(e.hint().find(req.output->string()), std::string::npos) << e.hint();
  }
  const auto envelope = output::manifest::ScanEnvelope::from_dict(Json::parse(file_bytes(*req.output)));
  EXPECT_EQ(envelope.findings.size(), 2u);

  // Without --output the envelope lands in the working folder, under a name the error gives.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  req = request({std::make_shared<StoreBreakingRule>(dir / "second.db")});
  req.db_path = dir / "second.db";
  std::string hint;
  try {
    run_scan(req, context);
  } catch (const CliError& e) {
    hint = e.hint();
  }
  std::filesystem::current_path(cwd);
  const auto start = hint.find(dir.string());
  ASSERT_NE(start, std::string::npos) << hint;
  const std::string path = hint.substr(start, hint.find(".json", start) + 5 - start);
  EXPECT_EQ(output::manifest::ScanEnvelope::from_dict(Json::parse(file_bytes(path))).findings.size(), 2u);
}

// What a scan says, stream by stream, with the parts that change from run to run (the test's folder,
// the scan id, the rescue file's random suffix, the order regions finish in) named instead of spelled.
class ScanTranscript : public ScanCommand {
 protected:
  term::Console::Capture console{theme::console()};

  std::string normalised(std::string text) {
    auto replace_all = [&text](const std::string& from, const std::string& to) {
      for (auto at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    };
    replace_all(dir.string(), "<dir>");
    for (const auto& scan : stored_scans()) replace_all(scan["scan_id"].get<std::string>(), "<scan>");
    // drossmark-scan-<time>-<8 hex>.json
    for (auto at = text.find("Z-"); at != std::string::npos; at = text.find("Z-", at + 1))
      if (text.compare(at + 10, 5, ".json") == 0) text.replace(at + 2, 8, "<hex>");
    return text;
  }
  std::string console_text() {
    const std::string finished = "[muted]Finished[/muted] ";
    std::string all;
    for (auto line : console.lines()) {
      if (line.rfind(finished, 0) == 0) line.replace(finished.size(), line.find(':') - finished.size(), "<region>");
      all += line + "\n";
    }
    return normalised(all);
  }
};

constexpr const char* ACCOUNT_HEADER =
    "☁  [accent]Quellory[/accent] [heading]DrossMark v" DROSSMARK_VERSION "[/heading] — account scan\n"
    "[heading]Scanning account[/heading] 111122223333: 1 rule in 2 regions\n"
    "[muted]Finished[/muted] <region>: 1/2 regions, 1/2 rule runs\n"
    "[muted]Finished[/muted] <region>: 2/2 regions, 2/2 rule runs\n";
constexpr const char* TOTALS_AND_TOP_FINDINGS =
    "\n"
    "Scan complete: 2 findings in 1 account, 2 regions (tenant default)\n"
    "  Monthly waste: $42.50   Annual waste: $510.00\n"
    "  By priority: P3 2 ($42.50)\n"
    "  By category: orphaned 2 ($42.50)\n"
    "\n"
    "Top findings\n"
    "  PRIORITY      WASTE  RULE          REGION     RESOURCE\n"
    "  P3        $40.00/mo  AWS-TEST-001  us-east-1  vol-east\n"
    "  P3         $2.50/mo  AWS-TEST-001  eu-west-1  vol-west\n"
    "\n";
constexpr const char* NEXT_AND_NARRATIVE =
    "Next: drossmark findings --db <dir>/findings.db, drossmark remediate FINDING_ID --db <dir>/findings.db\n"
    "\n"
    "$510.00 Annual Savings Opportunity Identified Across 2 Findings\n"
    // Only vol-east is a quick win: vol-west's $2.50 a month is too little to count as one.
    "  1. Quick Win — Clean up 1 orphaned resource (1 ec2:volume) to recover $40.00/mo ($480.00/yr). These "
    "carry zero performance risk and can be executed immediately.\n";

TEST_F(ScanTranscript, AnAccountScanOfEveryEnabledRegion) {
  auto req = request();
  req.regions.regions.clear();  // nothing named, nothing configured: every enabled region
  req.output = dir / "envelope.json";
  EXPECT_EQ(run_scan(req, context), ExitCode::OK);
  EXPECT_EQ(normalised(err.str()), "No region named or configured: scanning every enabled region.\n");
  EXPECT_EQ(console_text(), ACCOUNT_HEADER);
  EXPECT_EQ(normalised(out.str()), std::string(TOTALS_AND_TOP_FINDINGS) +
                                       "Stored as scan <scan> in <dir>/findings.db\n"
                                       "Envelope written to <dir>/envelope.json\n" +
                                       NEXT_AND_NARRATIVE);
}

TEST_F(ScanTranscript, AScanTheStoreRefusesIsPrintedAndWrittenOut) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::optional<CliError> error;
  try {
    run_scan(request({std::make_shared<StoreBreakingRule>(dir / "findings.db")}), context);
  } catch (const CliError& e) {
    error = e;
  }
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ExitCode::ERROR);
  EXPECT_EQ(normalised(error->what()),
            "Storing the scan in <dir>/findings.db failed: Preparing statement: no such table: findings");
  EXPECT_EQ(normalised(error->hint()),
            "The scan's envelope was written to <dir>/drossmark-scan-20300115T000000Z-<hex>.json.");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(console_text(), ACCOUNT_HEADER);
  // The summary is printed before the error, without the store's lines or the narrative.
  EXPECT_EQ(normalised(out.str()),
            std::string(TOTALS_AND_TOP_FINDINGS) +
                "Next: drossmark findings --db <dir>/findings.db, drossmark remediate FINDING_ID --db "
                "<dir>/findings.db\n");
}

TEST_F(ScanTranscript, AnOrganizationScanNamesEachAccount) {
  aws->on("organizations", "ListAccounts",
          {{"Accounts", Json::array({{{"Id", "111122223333"}, {"Name", "management"}, {"Status", "ACTIVE"}},
                                     {{"Id", "444455556666"}, {"Name", "member"}, {"Status", "ACTIVE"}},
                                     {{"Id", "777788889999"}, {"Name", "left out"}, {"Status", "ACTIVE"}}})}});
  aws->fail("sts", "AssumeRole", "AccessDenied", "not trusted", 403);
  auto req = request();
  req.org = true;
  req.role_name = "Audit";
  req.exclude_accounts = {"777788889999"};
  req.max_workers = 1;
  EXPECT_EQ(run_scan(req, context), ExitCode::PARTIAL);
  EXPECT_EQ(err.str(), "");
  const std::string refused =
      "An error occurred (AccessDenied) when calling the AssumeRole operation: not trusted";
  EXPECT_EQ(console_text(),
            "☁  [accent]Quellory[/accent] [heading]DrossMark v" DROSSMARK_VERSION "[/heading] — organization scan\n"
            "[muted]Excluded 1 account(s)[/muted]\n"
            "[heading]Organization scan:[/heading] 2 accounts, 1 rule\n"
            "[1/2] Scanning 111122223333 (management, management account)... [success]2 findings[/success] ($42.50/mo)\n"
            "[2/2] Scanning 444455556666 (member)... [error]FAILED[/error]: " + refused + "\n"
            "\n"
            "[warning]Organization scan partial:[/warning] 2 findings across 1 account ($42.50/mo)\n"
            "[warning]1 account(s) failed (see warnings above)[/warning]\n");
  // A partial scan never says "Scan complete", and its narrative says it is partial.
  std::string totals = TOTALS_AND_TOP_FINDINGS;
  totals.replace(totals.find("Scan complete:"), std::string("Scan complete:").size(), "Scan partial:");
  std::string narrative = NEXT_AND_NARRATIVE;
  const std::string headline = "Across 2 Findings\n";
  narrative.insert(narrative.find(headline) + headline.size(),
                   "This scan is partial: 1 account could not be scanned. Its findings and totals leave out what "
                   "those checks would have found.\n");
  EXPECT_EQ(normalised(out.str()), totals +
                                       "Not read, by cause (every failure: drossmark findings --failures --db "
                                       "<dir>/findings.db):\n"
                                       "  Accounts not scanned: 444455556666 (" + refused.substr(0, 45) +
                                       "...). Check the scan's role in them\n"
                                       "\n"
                                       "Stored as scan <scan> in <dir>/findings.db\n" +
                                       narrative);
}

// One region of one account could not be read: the organization scan ends partial, naming it (its
// closing line is said once the scan's imports are done), as the summary does; never "Organization
// scan complete".
TEST_F(ScanTranscript, AnOrganizationScanWithAnUnreadRegionEndsPartialNamingIt) {
  aws->on("organizations", "ListAccounts",
          {{"Accounts", Json::array({{{"Id", "111122223333"}, {"Name", "management"}, {"Status", "ACTIVE"}}})}});
  aws->fail("ec2", "DescribeVolumes", "Throttling", "Rate exceeded", 400, "eu-west-1");
  auto req = request();
  req.org = true;
  req.role_name = "Audit";
  req.max_workers = 1;
  EXPECT_EQ(run_scan(req, context), ExitCode::PARTIAL);
  const std::string console = console_text();
  EXPECT_EQ(console.find("Organization scan complete"), std::string::npos) << console;
  const std::string closing =
      "\n[warning]Organization scan partial:[/warning] 1 finding across 1 account ($40.00/mo); 1 region was not "
      "scanned (eu-west-1 of account 111122223333)\n";
  ASSERT_GE(console.size(), closing.size());
  EXPECT_EQ(console.substr(console.size() - closing.size()), closing) << console;
  EXPECT_NE(out.str().find("Scan partial: 1 finding in 1 account"), std::string::npos) << out.str();
  const auto cause = out.str().find("  Region not read: eu-west-1 (");
  ASSERT_NE(cause, std::string::npos) << out.str();
  EXPECT_NE(out.str().find(") in account 111122223333: ", cause), std::string::npos) << out.str();
}

TEST_F(ScanTranscript, ARuleThatFailsEverywhereIsListedAndNothingIsStored) {
  for (const char* region : {"us-east-1", "eu-west-1"})
    aws->fail("ec2", "DescribeVolumes", "Throttling", "Rate exceeded", 400, region);
  std::optional<CliError> error;
  try {
    run_scan(request(), context);
  } catch (const CliError& e) {
    error = e;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ExitCode::ERROR);
  // No region answered a single call: each region is named with its cause, and its rule runs fold into it.
  EXPECT_EQ(std::string(error->what()), "Nothing was scanned: no region of account 111122223333 could be read");
  EXPECT_EQ(error->hint(), "Nothing was stored.");
  EXPECT_EQ(err.str(),
            "  region us-east-1: every call was refused (Throttling)\n"
            "  region eu-west-1: every call was refused (Throttling)\n");
  // Every region's end is told, the failed ones included (in the order the regions end).
  const std::string console = console_text();
  EXPECT_EQ(console.rfind("☁  [accent]Quellory[/accent] [heading]DrossMark v" DROSSMARK_VERSION
                          "[/heading] — account scan\n"
                          "[heading]Scanning account[/heading] 111122223333: 1 rule in 2 regions\n"
                          "[muted]Finished[/muted] <region>: 1/2 regions, 1/2 rule runs; [warning]1 rule run failed in ",
                          0),
            0u)
      << console;
  for (const char* region : {"us-east-1", "eu-west-1"})
    EXPECT_NE(console.find(std::string("[warning]1 rule run failed in ") + region + "[/warning]\n"),
              std::string::npos)
        << console;
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(stored_scans().empty());
}

TEST_F(ScanTranscript, ADryRunWritesThePlanItWouldPrint) {
  auto req = request();
  req.dry_run = true;
  EXPECT_EQ(run_scan(req, context), ExitCode::OK);
  const std::string printed = out.str();
  // The headline: the calls it will make. The time it can know (the volume rule reads nothing one item at
  // a time): the fixed part only, at the rates and with its round trips.
  const std::string calls_note = "Calls: 2 with nothing idle, 2 with a candidate of every type (summary.planned_calls).\n";
  const std::string time_note =
      "Time: 0.1 s for the calls made once per region or account (each listing's first page), other regions' "
      "included: 0.1 s at AWS's published rates and 0.0 s of round trips.\n";
  EXPECT_EQ(err.str(),
            calls_note + "Cost not estimated: 0 billable calls planned; --cost-model FILE prices them.\n" + time_note);
  EXPECT_EQ(Json::parse(printed)["summary"]["required_permissions"],
            with_probes({"ec2:DescribeRegions", "ec2:DescribeVolumes", "sts:GetCallerIdentity"}));

  out.str("");
  err.str("");
  req.output = dir / "plan.json";
  EXPECT_EQ(run_scan(req, context), ExitCode::OK);
  EXPECT_EQ(normalised(err.str()),
            calls_note + "Cost not estimated: 0 billable calls planned; --cost-model FILE prices them.\n" +
                time_note + "Plan written to <dir>/plan.json\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(file_bytes(dir / "plan.json"), printed);
  EXPECT_TRUE(console.lines().empty());
}

// A bucket whose own policy refuses the bucket rules' listings of its objects, versions and uploads: the
// summary tells that bucket's refusal, not an IAM action the scan's identity lacks, and a listing S3
// refused with a bare "Access Denied" as refused without a reason. Neither bucket is reported on what
// could not be read; a bucket whose own policy refused its policy read is reported without a command.
// The scan is partial.
TEST_F(ScanCommand, ABucketPolicyRefusingTheBucketListingsIsToldAsThatBucketsRefusal) {
  testing::script_no_bucket_users(*aws);
  aws->fallback("resourcegroupstaggingapi", "GetResources", {{"ResourceTagMappingList", Json::array()}});
  Json listed = Json::array();
  for (const char* name : {"locked-lake", "bare-lake", "kept-lake"})
    listed.push_back({{"Name", name}, {"BucketRegion", "us-east-1"}, {"CreationDate", "2029-06-01T00:00:00+00:00"}});
  aws->on("s3", "ListBuckets", {{"Buckets", listed}, {"Owner", {{"ID", "owner-id"}}}});
  const auto denied_by_policy = [](const std::string& bucket, const std::string& action) {
    return aws::ServiceError("AccessDenied",
                             "User: arn:aws:sts::111122223333:assumed-role/Drossmark/scan is not authorized to "
                             "perform: " + action + " on resource: \"arn:aws:s3:::" + bucket +
                                 "\" with an explicit deny in a resource-based policy",
                             403, "");
  };
  aws->handle("s3", "ListObjectsV2", [](const Json& p, const std::string&) -> Json {
    if (p.at("Bucket") == "bare-lake") throw aws::ServiceError("AccessDenied", "Access Denied", 403, "ListObjectsV2");
    return {{"KeyCount", 0}};
  });
  aws->handle("s3", "ListObjectVersions", [&](const Json& p, const std::string&) -> Json {
    if (p.at("Bucket") == "locked-lake") throw denied_by_policy("locked-lake", "s3:ListBucketVersions");
    return Json::object();
  });
  aws->handle("s3", "ListMultipartUploads", [&](const Json& p, const std::string&) -> Json {
    if (p.at("Bucket") == "locked-lake") throw denied_by_policy("locked-lake", "s3:ListBucketMultipartUploads");
    return Json::object();
  });
  aws->handle("s3", "GetBucketPolicy", [&](const Json& p, const std::string&) -> Json {
    if (p.at("Bucket") == "kept-lake") throw denied_by_policy("kept-lake", "s3:GetBucketPolicy");
    throw aws::ServiceError("NoSuchBucketPolicy", "none", 404, "GetBucketPolicy");
  });
  aws->fail("s3", "GetBucketLifecycleConfiguration", "NoSuchLifecycleConfiguration", "none", 404);
  aws->on("s3", "GetBucketNotificationConfiguration", Json::object());
  aws->fail("s3", "GetBucketTagging", "NoSuchTagSet", "The TagSet does not exist", 404);

  auto req = request({std::make_shared<rules::orphaned::orphan_bucket::OrphanedS3Bucket>(),
                      std::make_shared<rules::orphaned::stale_multipart_uploads::IncompleteMultipartUploads>()});
  req.regions.regions = {"us-east-1"};
  req.output = dir / "envelope.json";
  EXPECT_EQ(run_scan(req, context), ExitCode::PARTIAL);

  // The scan's output tells the buckets' refusal as one cause, and S3's bare refusal as another.
  EXPECT_NE(out.str().find("  Refused by their own policies: 2 resources in us-east-1: 3 reads failed, 1 finding "
                           "without a command, 2 resources unjudged. Open them to the scan's role\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("  Refused, AWS did not say why: 1 IAM action (s3) in us-east-1: 1 read failed"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("s3:ListBucketVersions"), std::string::npos) << out.str();
  // Every failure, as `findings --failures` lists them.
  std::ostringstream s_out, s_err;
  app::Context read{.out = s_out, .err = s_err, .services = {}};
  ASSERT_EQ(store_commands::list_findings({.target = {.db_path = dir / "findings.db"}, .failures = true}, read),
            ExitCode::OK);
  const std::string text = s_out.str();
  EXPECT_NE(text.find("2 resources' own policies refused the scan's read (no IAM action of the scan's identity is "
                      "missing; what they could name is unknown):\n"
                      "  locked-lake refused s3:ListObjectVersions, s3:ListMultipartUploads\n"
                      "  kept-lake refused s3:GetBucketPolicy\n"),
            std::string::npos)
      << text;
  // The bucket's refusal names no action the identity lacks; S3's bare refusal is not said to be one.
  EXPECT_EQ(text.find("s3:ListBucketVersions"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3:ListBucketMultipartUploads"), std::string::npos) << text;
  EXPECT_EQ(text.find("prints the policy that grants them"), std::string::npos) << text;
  EXPECT_NE(text.find("1 IAM action was refused and AWS did not say why (the identity's policy may lack it, or a "
                      "service control policy or the resource's own policy may deny it; `drossmark permissions` "
                      "prints the policy the scan needs):\n  s3:ListBucket\n"),
            std::string::npos)
      << text;

  std::ifstream in(dir / "envelope.json");
  const auto envelope = output::manifest::ScanEnvelope::from_dict(Json::parse(in));
  ASSERT_EQ(envelope.findings.size(), 1u);
  EXPECT_EQ(envelope.findings[0].resource_id, "kept-lake");
  ASSERT_TRUE(envelope.findings[0].remediation.has_value());
  EXPECT_FALSE(envelope.findings[0].remediation->cli_script.has_value());
  std::set<std::pair<std::string, std::string>> recorded;
  for (const auto& l : envelope.failed_lookups) recorded.emplace(l.value("operation", ""), l.value("error_code", ""));
  EXPECT_EQ(recorded, (std::set<std::pair<std::string, std::string>>{
                          {"s3:ListObjectVersions locked-lake", "RefusedByResource"},
                          {"s3:ListMultipartUploads locked-lake", "RefusedByResource"},
                          {"s3:GetBucketPolicy kept-lake", "RefusedByResource"},
                          {"s3:ListObjectsV2", "AccessDenied"}}));
}

}  // namespace
}  // namespace drossmark::cli::scan_command
