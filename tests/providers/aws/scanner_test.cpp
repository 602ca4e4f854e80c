#include "drossmark/providers/aws/scanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "aws/pacing.hpp"
#include "drossmark/core/shared_call.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/log.hpp"
#include "support/fake_aws.hpp"

namespace drossmark::providers::aws::scanner {
namespace {
using core::detector_core::BaseRule;
using core::detector_core::RuleInfo;
using core::schemas::BlastRadiusLevel;
using core::schemas::Remediation;
using testing::FakeAws;

struct Run {
  std::string rule_id, region, account_option;
  const void* estimator;
  const void* checker;
};

struct RunLog {
  std::mutex mu;
  std::vector<Run> runs;
};

// Records what it was given and returns one finding per run; throws where told to.
class TestRule : public BaseRule {
 public:
  TestRule(std::string id, bool global, std::shared_ptr<RunLog> log,
           std::map<std::string, std::string> throw_in = {})
      : BaseRule(RuleInfo{.rule_id = std::move(id), .resource_type = "test:thing", .is_global = global}),
        log_(std::move(log)),
        throw_in_(std::move(throw_in)) {}

  std::vector<Finding> scan(::aws::Session&, const std::string& region, const std::string& tenant_id,
                            core::ScanOptions options) const override {
    {
      std::lock_guard lock(log_->mu);
      log_->runs.push_back({rule_id(), region, options.account_id.value_or("<none>"), options.cost_estimator,
                            options.exemption_checker});
    }
    if (auto it = throw_in_.find(region); it != throw_in_.end()) {
      if (it->second == "service")
        throw ::aws::ServiceError("AccessDenied", "not allowed", 403, "DescribeThings");
      throw std::runtime_error(it->second);
    }
    return {Finding{.tenant_id = tenant_id,
                    .account_id = options.account_id_or_unknown(),
                    .region = region,
                    .resource_id = rule_id() + "/" + region,
                    .resource_type = resource_type(),
                    .rule_id = rule_id(),
                    .scanned_at = options.scan_time_or_now().isoformat()}};
  }
  // Proposes a script, except for findings in "nowhere-1", where proposing fails.
  Remediation generate_remediation(const Finding& f) const override {
    if (f.region == "nowhere-1") throw std::runtime_error("no proposal here");
    return Remediation{.cli_script = "#!/bin/bash\necho " + f.resource_id + "\n",
                       .estimated_effort_minutes = 5};
  }
  BlastRadiusLevel assess_impact_reach(::aws::Session&, const Json&, const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }

 private:
  std::shared_ptr<RunLog> log_;
  std::map<std::string, std::string> throw_in_;
};

class Runner : public ::testing::Test {
 protected:
  void SetUp() override { fake->on("sts", "GetCallerIdentity", {{"Account", "210987654321"}}); }

  // The runs made, sorted: tasks run several at once, so only the set is fixed.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& r : log->runs) out.push_back(r.rule_id + "@" + r.region);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The findings' resource ids ("rule@region" of the test rule), in the order the runner returned them.
  static std::vector<std::string> found(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& f : r.findings) out.push_back(f.resource_id);
    return out;
  }
  AWSScanner scanner(std::vector<RulePtr> rules, const pricing::cost_estimator::CostEstimator* est = nullptr,
                     const exemptions::label_waiver::ExemptionChecker* chk = nullptr) {
    return AWSScanner(fake->session("us-east-1"), std::move(rules), est, chk, "tenant-x");
  }

  std::shared_ptr<FakeAws> fake = std::make_shared<FakeAws>();
  std::shared_ptr<RunLog> log = std::make_shared<RunLog>();
  RulePtr regional = std::make_shared<TestRule>("AWS-REG-001", false, log);
  RulePtr global = std::make_shared<TestRule>("AWS-GLB-001", true, log);
};

TEST_F(Runner, GlobalRulesOnceInTheFirstRegionOthersPerRegionWithProgress) {
  using Kind = drossmark::providers::aws::scanner::ProgressEvent::Kind;
  std::vector<std::string> started, finished;
  std::vector<drossmark::providers::aws::scanner::ProgressEvent> plans;
  ScanResult r = scanner({global, regional})
                     .scan_with_status(std::vector<std::string>{"eu-west-1", "us-east-1"},
                                       [&](const drossmark::providers::aws::scanner::ProgressEvent& e) {
                                         std::lock_guard lock(log->mu);  // called from the pool's threads
                                         if (e.kind == Kind::planned) plans.push_back(e);
                                         if (e.kind == Kind::run_started) started.push_back(e.rule_id + "@" + e.region);
                                         if (e.kind == Kind::run_finished) {
                                           // A run is told finished only after it started.
                                           EXPECT_NE(std::find(started.begin(), started.end(), e.rule_id + "@" + e.region),
                                                     started.end());
                                           finished.push_back(e.rule_id + "@" + e.region);
                                         }
                                       },
                                       {});
  const std::vector<std::string> expected = {"AWS-GLB-001@eu-west-1", "AWS-REG-001@eu-west-1",
                                             "AWS-REG-001@us-east-1"};
  std::sort(started.begin(), started.end());
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(started, expected) << "one start per run";
  EXPECT_EQ(finished, expected) << "one end per run";
  // The plan comes once, before the runs, with the runs of each region.
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].count, 3u);
  EXPECT_EQ(plans[0].region_runs,
            (std::vector<std::pair<std::string, std::size_t>>{{"eu-west-1", 2}, {"us-east-1", 1}}));
  EXPECT_EQ(runs(), expected);
  EXPECT_EQ(found(r), (std::vector<std::string>{"AWS-GLB-001/eu-west-1", "AWS-REG-001/eu-west-1",
                                                "AWS-REG-001/us-east-1"}));
  EXPECT_EQ(r.regions, (std::vector<std::string>{"eu-west-1", "us-east-1"}));
  ASSERT_EQ(r.findings.size(), 3u);
  EXPECT_TRUE(r.failed_rules.empty());
  for (const auto& f : r.findings) {
    EXPECT_EQ(f.account_id, "210987654321") << "no finding says unknown";
    EXPECT_EQ(f.tenant_id, "tenant-x");
  }
  EXPECT_EQ(r.account_id, "210987654321");
  EXPECT_TRUE(fake->calls("ec2", "DescribeRegions").empty());
  ASSERT_EQ(fake->calls("sts", "GetCallerIdentity").size(), 1u);
}

TEST_F(Runner, AccountIdFromOptionsIsKeptWithoutAnStsCall) {
  ScanResult r =
      scanner({regional})
          .scan_with_status(std::vector<std::string>{"us-west-2"}, nullptr, {.account_id = "111122223333"});
  EXPECT_EQ(r.account_id, "111122223333");
  EXPECT_EQ(log->runs.at(0).account_option, "111122223333");
  EXPECT_TRUE(fake->calls("sts", "GetCallerIdentity").empty());
}

TEST_F(Runner, UnreadableAccountIdIsLoggedAndTheScanGoesOn) {
  auto other = std::make_shared<FakeAws>();
  other->fail("sts", "GetCallerIdentity", "InvalidClientTokenId", "bad token", 403);
  log::Capture capture;
  AWSScanner s(other->session(), {regional}, nullptr, nullptr, "t");
  ScanResult r = s.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr, {});
  EXPECT_EQ(r.account_id, "unknown");
  EXPECT_EQ(log->runs.at(0).account_option, "<none>");
  EXPECT_EQ(r.findings.size(), 1u);
  EXPECT_TRUE(capture.contains("Could not read the account id (STS GetCallerIdentity)"));
}

// The account id STS answers enters findings, their scripts' account checks and the store's keys:
// anything but twelve digits stops the scan of that account before any rule runs, with a clear error
// that shows the value on one line and cut short.
TEST_F(Runner, AnAccountIdThatIsNotTwelveDigitsScansNothing) {
  struct Case {
    Json account;
    std::string message;  // empty: the scan runs
  };
  const std::string shown_long = std::string(40, '1') + "...";
  const Case cases[] = {
      {"111122223333", ""},
      {"012345678901", ""},
      {"12345", "STS GetCallerIdentity answered the account id '12345', which is not a 12-digit AWS account id"},
      {"1111222233334", "the account id '1111222233334', which is not a 12-digit"},
      {"11112222333a", "the account id '11112222333a'"},
      {" 111122223333", "the account id ' 111122223333'"},
      {"111122223333\n[done]", "the account id '111122223333\\n[done]'"},
      {"١١١١٢٢٢٢٣٣٣٣", "which is not a 12-digit AWS account id"},  // digits, but not ASCII ones
      {std::string(1 << 20, '1'), "the account id '" + shown_long + "'"},
      {111122223333LL, "STS GetCallerIdentity answered an account id that is number, not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.is_string() ? c.account.get<std::string>().substr(0, 20) : c.account.dump());
    auto sts = std::make_shared<FakeAws>();
    sts->on("sts", "GetCallerIdentity", {{"Account", c.account}});
    auto runs = std::make_shared<RunLog>();
    AWSScanner s(sts->session(), {std::make_shared<TestRule>("AWS-REG-001", false, runs)}, nullptr, nullptr, "t");
    if (c.message.empty()) {
      EXPECT_EQ(s.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr, {}).account_id, c.account);
      EXPECT_EQ(runs->runs.size(), 1u);
      continue;
    }
    try {
      s.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr, {});
      ADD_FAILURE() << "the account must not be scanned";
    } catch (const AccountIdentityError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      EXPECT_NE(what.find(": the account is not scanned"), std::string::npos) << what;
      EXPECT_LT(what.size(), 200u);
    }
    EXPECT_TRUE(runs->runs.empty());
  }
}

// DescribeRegions names enter the scan as regions to read: a name that is no region code AWS writes is
// skipped with a warning, never scanned (each of its calls would fail and make the scan partial).
// Every partition's form passes.
TEST_F(Runner, RegionNamesThatAreNotRegionCodesAreSkippedWithAWarning) {
  Json listed = Json::array();
  for (const char* name :
       {"us-east-1", "eu-west-1", "us-gov-west-1", "cn-northwest-1", "us-iso-east-1", "us-isob-east-1",
        "eu-isoe-west-1", "eusc-de-east-1", "ap-southeast-7", "us-east-1",  // listed twice: scanned once
        "not a region", "US-EAST-1", "us-east", "useast-1", "u-east-1", "abcde-east-1", "us-east-100",
        "us--east-1", "-us-east-1", "us-east-1-", "us-east-1\n[fake]", "../us-east-1", ""})
    listed.push_back({{"RegionName", name}, {"OptInStatus", "opt-in-not-required"}});
  listed.push_back({{"RegionName", std::string(1 << 20, 'a') + "-east-1"}});
  listed.push_back({{"RegionName", "ap-east-2"}, {"OptInStatus", "not-opted-in"}});
  fake->on("ec2", "DescribeRegions", {{"Regions", listed}});
  log::Capture capture;
  ScanResult r = scanner({regional}).scan_with_status(std::nullopt, nullptr, {});
  // Region codes of other partitions are codes too, but not of this one (see the next test).
  const std::vector<std::string> codes = {"ap-southeast-7", "eu-west-1", "us-east-1"};
  EXPECT_EQ(r.regions, codes);
  EXPECT_EQ(log->runs.size(), codes.size());
  EXPECT_TRUE(r.failed_rules.empty());
  EXPECT_TRUE(r.failed_lookups.empty());
  EXPECT_TRUE(r.unscanned_regions.empty());
  for (const char* warned : {"EC2 DescribeRegions listed 'not a region', which is not an AWS region code; it is not "
                             "scanned",
                             "listed 'US-EAST-1'", "listed 'us-east-1\\n[fake]'", "listed 'us-east-100'",
                             "listed 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...'"})
    EXPECT_TRUE(capture.contains(warned)) << warned;
  EXPECT_FALSE(capture.contains("ap-east-2"));

  // A list of nothing but such names is no region list at all.
  fake->on("ec2", "DescribeRegions", {{"Regions", {{{"RegionName", "not a region"}}}}});
  EXPECT_THROW(scanner({regional}).scan_with_status(std::nullopt, nullptr, {}), RegionDiscoveryError);
}

TEST_F(Runner, WithoutRegionsScansTheEnabledRegionsAndGlobalRulesInUsEast1) {
  fake->on(
      "ec2", "DescribeRegions",
      {{"Regions",
        {{{"RegionName", "us-east-1"}}, {{"RegionName", "ap-south-1"}}, {{"RegionName", "eu-west-1"}}}}});
  ScanResult r = scanner({regional, global}).scan_with_status(std::nullopt, nullptr, {});
  EXPECT_EQ(r.regions, (std::vector<std::string>{"ap-south-1", "eu-west-1", "us-east-1"}));
  EXPECT_EQ(found(r), (std::vector<std::string>{"AWS-REG-001/ap-south-1", "AWS-REG-001/eu-west-1",
                                                "AWS-REG-001/us-east-1", "AWS-GLB-001/us-east-1"}));
  ASSERT_EQ(fake->calls("ec2", "DescribeRegions").size(), 1u);
  EXPECT_FALSE(fake->calls("ec2", "DescribeRegions")[0].params.contains("AllRegions"));
}

// Credentials work in their own partition only: the regions of the others (listed by an emulator, which
// knows them all) would each fail and leave the scan partial.
TEST_F(Runner, EnabledRegionsAreThoseOfTheSessionsPartition) {
  Json listed = Json::array();
  for (const char* name : {"us-east-1", "eu-west-1", "cn-north-1", "cn-northwest-1", "us-gov-west-1",
                           "us-gov-east-1", "us-iso-east-1", "us-isob-east-1", "eusc-de-east-1"})
    listed.push_back({{"RegionName", name}});
  fake->on("ec2", "DescribeRegions", {{"Regions", listed}});
  struct Case {
    std::string session_region;
    std::vector<std::string> scanned;
  };
  const std::vector<Case> cases = {
      {"eu-west-1", {"eu-west-1", "us-east-1"}},
      {"cn-north-1", {"cn-north-1", "cn-northwest-1"}},
      {"us-gov-west-1", {"us-gov-east-1", "us-gov-west-1"}},
      {"us-isob-east-1", {"us-isob-east-1"}},
  };
  for (const auto& c : cases) {
    AWSScanner s(fake->session(c.session_region), {regional}, nullptr, nullptr, "t");
    EXPECT_EQ(s.scan_with_status(std::nullopt, nullptr, {}).regions, c.scanned) << c.session_region;
  }
}

TEST_F(Runner, GlobalRuleFallsBackToTheFirstEnabledRegionOutsideTheMainPartition) {
  fake->on("ec2", "DescribeRegions",
           {{"Regions", {{{"RegionName", "cn-northwest-1"}}, {{"RegionName", "cn-north-1"}}}}});
  AWSScanner(fake->session("cn-north-1"), {global}, nullptr, nullptr, "t").scan_with_status(std::nullopt, nullptr, {});
  EXPECT_EQ(runs(), (std::vector<std::string>{"AWS-GLB-001@cn-north-1"}));
}

TEST_F(Runner, RegionDiscoveryFailureIsClear) {
  fake->fail("ec2", "DescribeRegions", "UnauthorizedOperation", "You are not authorized", 403);
  try {
    scanner({regional}).scan_with_status(std::nullopt, nullptr, {});
    FAIL() << "expected RegionDiscoveryError";
  } catch (const RegionDiscoveryError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not list the account's enabled regions (EC2 DescribeRegions): An error occurred "
              "(UnauthorizedOperation) when calling the DescribeRegions operation: You are not authorized");
  }
  EXPECT_TRUE(log->runs.empty());
  auto empty = std::make_shared<FakeAws>();
  empty->on("sts", "GetCallerIdentity", {{"Account", "1"}})
      .on("ec2", "DescribeRegions", {{"Regions", Json::array()}});
  AWSScanner s(empty->session(), {regional}, nullptr, nullptr, "t");
  EXPECT_THROW(s.scan_with_status(std::nullopt, nullptr, {}), RegionDiscoveryError);
}

TEST_F(Runner, ExplicitlyNoRegionsRunsOnlyGlobalRulesInUsEast1) {
  scanner({regional, global}).scan_with_status(std::vector<std::string>{}, nullptr, {});
  EXPECT_EQ(runs(), (std::vector<std::string>{"AWS-GLB-001@us-east-1"}));
}

TEST_F(Runner, AThrowingRuleBecomesOneFailurePerRunAndTheScanGoesOn) {
  RulePtr flaky = std::make_shared<TestRule>(
      "AWS-BAD-001", false, log,
      std::map<std::string, std::string>{{"eu-west-1", "service"}, {"us-east-1", "bad data"}});
  ScanResult r =
      scanner({flaky, regional})
          .scan_with_status(std::vector<std::string>{"eu-west-1", "us-east-1", "us-west-1"}, nullptr, {});
  ASSERT_EQ(r.failed_rules.size(), 2u);
  EXPECT_EQ(r.failed_rules[0].rule_id, "AWS-BAD-001");
  EXPECT_EQ(r.failed_rules[0].region, "eu-west-1");
  EXPECT_EQ(r.failed_rules[0].error,
            "An error occurred (AccessDenied) when calling the DescribeThings operation: not allowed");
  EXPECT_EQ(r.failed_rules[1].region, "us-east-1");
  EXPECT_EQ(r.failed_rules[1].error, "bad data");
  EXPECT_EQ(r.findings.size(), 1u + 3u);
}

// Reads its region's EC2 and Cost Explorer and absorbs every failure, as rules that log a failed
// listing and go on do: its runs never fail.
class QuietReader : public TestRule {
 public:
  using TestRule::TestRule;
  std::vector<Finding> scan(::aws::Session& session, const std::string& region, const std::string&,
                            core::ScanOptions) const override {
    for (const char* service : {"ce", "ec2"}) {
      try {
        session.client(service, region)->call(std::string(service) == "ce" ? "GetCostAndUsage" : "DescribeThings");
      } catch (const std::exception&) {
      }
    }
    return {};
  }
};

// A region where no call was answered is named with its most common cause, even when every rule run
// absorbed its failures; Cost Explorer answers from one region for all and vouches for none.
TEST_F(Runner, ARegionWhereNoCallWasAnsweredIsNamedWithItsCause) {
  fake->on("ce", "GetCostAndUsage", Json::object());
  fake->handle("ec2", "DescribeThings", [](const Json&, const std::string& region) -> Json {
    if (region == "eu-west-1")
      throw ::aws::TransportError(
          "The response from \"https://ec2.eu-west-1.amazonaws.com/\" was cut off: Empty reply from server");
    if (region == "ap-south-1") throw ::aws::ServiceError("AccessDenied", "no", 403, "DescribeThings");
    // A region a service control policy denies: AWS says so, and the cause keeps it.
    if (region == "me-south-1")
      throw ::aws::ServiceError("AccessDenied",
                                "User: arn:aws:sts::111122223333:assumed-role/Scan/s is not authorized to perform: "
                                "ec2:DescribeThings with an explicit deny in a service control policy",
                                403, "DescribeThings");
    return Json::object();
  });
  RulePtr reader = std::make_shared<QuietReader>("AWS-RDR-001", false, log);
  RulePtr also = std::make_shared<QuietReader>("AWS-RDR-002", false, log);
  ScanResult r = scanner({reader, also})
                     .scan_with_status(std::vector<std::string>{"eu-west-1", "us-east-1", "ap-south-1", "me-south-1"},
                                       nullptr, {});
  EXPECT_TRUE(r.failed_rules.empty());
  EXPECT_EQ(r.unscanned_regions,
            (std::vector<UnscannedRegion>{
                {.region = "eu-west-1", .reason = "no answer from its endpoints (Empty reply from server)"},
                {.region = "ap-south-1", .reason = "every call was refused (AccessDenied)"},
                {.region = "me-south-1",
                 .reason = "every call was refused (AccessDenied: explicit deny in a service control policy)"}}));
  EXPECT_TRUE(r.closed_by_organization.empty());

  // The same regions as every region enabled for the account (none named): the one the organization
  // closed is recorded apart as closed, no region left unscanned; the others stay unscanned.
  auto every = scanner({reader, also});
  every.set_regions_named(false);
  ScanResult all = every.scan_with_status(
      std::vector<std::string>{"eu-west-1", "us-east-1", "ap-south-1", "me-south-1"}, nullptr, {});
  EXPECT_EQ(all.unscanned_regions,
            (std::vector<UnscannedRegion>{
                {.region = "eu-west-1", .reason = "no answer from its endpoints (Empty reply from server)"},
                {.region = "ap-south-1", .reason = "every call was refused (AccessDenied)"}}));
  EXPECT_EQ(all.closed_by_organization,
            (std::vector<ClosedSource>{
                {.region = "me-south-1", .service = "", .denied_by = "explicit deny in a service control policy"}}));
}

// The account's time limit holds every read of the rules, not only the reference map's: once it has
// passed, no call is sent, each is told as cut by the time limit ("OutOfTime"), and no region is named
// unscanned for it (the region did not fail to answer).
TEST_F(Runner, TheTimeLimitHoldsEveryReadOfTheRules) {
  struct Kept : TestRule {
    using TestRule::TestRule;
    std::shared_ptr<std::vector<std::string>> kinds = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::vector<Finding> scan(::aws::Session& session, const std::string& region, const std::string&,
                              core::ScanOptions) const override {
      for (const char* service : {"ce", "ec2"}) try {
          if (std::string(service) == "ce")
            session.client(service, region)->call("GetCostAndUsage");
          else
            session.client(service, region)->paginate_all("DescribeThings");
        } catch (const std::exception& e) {
          std::lock_guard lock(*mu);
          kinds->push_back(::aws::error_kind_name(e));
        }
      return {};
    }
  };
  fake->on("ce", "GetCostAndUsage", Json::object());
  fake->on("ec2", "DescribeThings", Json::object());
  auto rule = std::make_shared<Kept>("AWS-RDR-001", false, log);
  core::SharedReads reads;
  reads.set_deadline(default_clock().now().plus_seconds(-1));
  ScanResult r = scanner({rule}).scan_with_status(std::vector<std::string>{"eu-west-1", "us-east-1"}, nullptr,
                                                  {.shared_reads = &reads});
  EXPECT_EQ(*rule->kinds, (std::vector<std::string>(4, "OutOfTime")));
  EXPECT_TRUE(fake->calls("ec2", "DescribeThings").empty());
  EXPECT_TRUE(fake->calls("ce", "GetCostAndUsage").empty());
  EXPECT_TRUE(r.unscanned_regions.empty());
}

TEST_F(Runner, EstimatorAndCheckerReachEveryRuleCopy) {
  pricing::cost_estimator::CostEstimator estimator;
  exemptions::label_waiver::ExemptionChecker checker;
  exemptions::label_waiver::ExemptionChecker callers_checker("other:key");
  scanner({regional, global}, &estimator, &checker)
      .scan_with_status(std::vector<std::string>{"us-east-1", "eu-west-1"}, nullptr,
                        {.exemption_checker = &callers_checker});
  ASSERT_EQ(log->runs.size(), 3u);
  for (const auto& run : log->runs) {
    EXPECT_EQ(run.estimator, &estimator);
    EXPECT_EQ(run.checker, &checker);
  }
  log->runs.clear();
  scanner({regional})
      .scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr,
                        {.exemption_checker = &callers_checker});
  EXPECT_EQ(log->runs.at(0).checker, &callers_checker) << "a runner without a checker keeps the caller's";
  EXPECT_EQ(log->runs.at(0).estimator, nullptr);
}

// Findings leave the runner with the rule's stamped proposal, so scoring sees its effort; a rule's
// own attached proposal is kept as it is, and a proposal that fails costs the finding nothing.
TEST_F(Runner, AttachesEachRulesStampedRemediationBeforeScoring) {
  log::Capture capture;
  ScanResult r =
      scanner({regional}).scan_with_status(std::vector<std::string>{"eu-west-1", "nowhere-1"}, nullptr, {});
  ASSERT_EQ(r.findings.size(), 2u);
  ASSERT_TRUE(r.findings[0].remediation);
  EXPECT_EQ(r.findings[0].remediation->cli_script,
            "#!/bin/bash\n" + core::detector_core::PROPOSAL_HEADER_BASH + "echo AWS-REG-001/eu-west-1\n");
  EXPECT_EQ(r.findings[0].remediation->estimated_effort_minutes, 5);
  EXPECT_FALSE(r.findings[1].remediation);
  EXPECT_TRUE(
      capture.contains("Rule AWS-REG-001 could not propose a remediation for AWS-REG-001/nowhere-1: "
                       "no proposal here"));
  EXPECT_TRUE(r.failed_rules.empty());

  std::vector<Finding> own = {Finding{.resource_id = "x", .remediation = Remediation{.openops = "mine"}}};
  attach_remediations(*regional, own);
  EXPECT_EQ(own[0].remediation, (Remediation{.openops = "mine"}));
}

// Two callers share one pool of three: three jobs run at once at the peak, never more, and neither
// caller's jobs are starved. A job waits until the pool is full (or no job is left to start), so a
// pool that ran its jobs one by one, or one bound per caller, shows in the peak.
// A rule whose answer listed the same resources more than once.
class RepeatingRule : public TestRule {
 public:
  using TestRule::TestRule;
  std::vector<Finding> scan(::aws::Session& session, const std::string& region, const std::string& tenant_id,
                            core::ScanOptions options) const override {
    auto once = TestRule::scan(session, region, tenant_id, std::move(options));
    Finding other = once.front();
    other.resource_id = "other";
    Finding again = once.front();
    again.estimated_monthly_waste_usd = 99.0;  // a later copy never replaces the first
    return {once.front(), other, again, other, again};
  }
};

TEST_F(Runner, AResourceListedTwiceInOneRunIsReportedOnce) {
  RulePtr repeating = std::make_shared<RepeatingRule>("AWS-REP-001", false, log);
  drossmark::log::Capture capture;
  ScanResult r =
      scanner({repeating}).scan_with_status(std::vector<std::string>{"eu-west-1", "us-east-1"}, nullptr, {});
  // Once per run: the same id in another region is another resource.
  EXPECT_EQ(found(r),
            (std::vector<std::string>{"AWS-REP-001/eu-west-1", "other", "AWS-REP-001/us-east-1", "other"}));
  EXPECT_FALSE(r.findings[0].estimated_monthly_waste_usd);
  EXPECT_TRUE(r.failed_rules.empty());
  EXPECT_TRUE(capture.contains("Rule AWS-REP-001 reported other more than once in eu-west-1"));
}

TEST(TaskPool, BoundIsSharedByEveryCallerAndReached) {
  TaskPool pool(3);
  constexpr int PER_CALLER = 7;
  std::mutex mu;
  std::condition_variable changed;
  int running = 0, started = 0, peak = 0, finished = 0;
  bool stuck = false;
  auto job = [&] {
    std::unique_lock lock(mu);
    ++running;
    ++started;
    peak = std::max(peak, running);
    changed.notify_all();
    // A safety net only: a correct pool never waits here long.
    if (!changed.wait_for(lock, std::chrono::seconds(30),
                          [&] { return running >= 3 || started == 2 * PER_CALLER; }))
      stuck = true;
    --running;
    ++finished;
  };
  auto caller = [&] {
    std::vector<std::function<void()>> jobs(PER_CALLER, job);
    pool.run_all(std::move(jobs));
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  EXPECT_FALSE(stuck);
  EXPECT_EQ(finished, 2 * PER_CALLER);
  EXPECT_EQ(peak, 3);

  EXPECT_THROW(TaskPool(0), std::invalid_argument);
  std::vector<std::function<void()>> failing = {[] {}, [] { throw std::runtime_error("job failed"); }, [] {}};
  EXPECT_THROW(pool.run_all(failing), std::runtime_error) << "an escaping error reaches the caller";
}

// A job asleep on an AWS rate (or on a read another job is making) lends its place: with one place, the
// job it waits for still runs. Woken, it goes on at once, beside at most the job that took its place.
TEST(TaskPool, AJobWaitingOnARateLendsItsPlace) {
  TaskPool pool(1);
  std::mutex mu;
  std::condition_variable changed;
  bool answered = false, stuck = false;
  int working = 0, peak = 0;
  auto count_in = [&] {
    std::lock_guard lock(mu);
    peak = std::max(peak, ++working);
  };
  auto count_out = [&] {
    std::lock_guard lock(mu);
    --working;
  };
  std::vector<std::function<void()>> jobs = {
      [&] {
        count_in();
        {
          const ::aws::pacing::ThreadWaiting waiting;  // as a paced request sleeps
          count_out();
          std::unique_lock lock(mu);
          // A safety net only: without the lent place this would wait for ever.
          stuck = !changed.wait_for(lock, std::chrono::seconds(30), [&] { return answered; });
        }
        count_in();
        count_out();
      },
      [&] {
        count_in();
        count_out();
        std::lock_guard lock(mu);
        answered = true;
        changed.notify_all();
      },
      [&] {
        count_in();
        count_out();
      },
  };
  pool.run_all(std::move(jobs));
  EXPECT_FALSE(stuck);
  EXPECT_LE(peak, 2);
}

// A job that hands reads to helper threads lends its place while it waits for them: with one place, the
// job their read waits for still runs.
TEST(TaskPool, AJobWaitingOnItsHelpersLendsItsPlace) {
  TaskPool pool(1);
  std::mutex mu;
  std::condition_variable changed;
  bool answered = false, stuck = false;
  int started = 0;
  std::vector<std::function<void()>> jobs = {
      [&] {
        const auto job_thread = std::this_thread::get_id();
        drossmark::core::for_each_at_once(2, 2, [&](std::size_t) {
          std::unique_lock lock(mu);
          ++started;
          changed.notify_all();
          // The job's own thread ends its share once the helper has the other; the helper's read waits
          // for the second job (a safety net only: without the lent place it would wait for ever).
          if (std::this_thread::get_id() == job_thread)
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; });
          else
            stuck = !changed.wait_for(lock, std::chrono::seconds(30), [&] { return answered; });
        });
      },
      [&] {
        std::lock_guard lock(mu);
        answered = true;
        changed.notify_all();
      },
  };
  pool.run_all(std::move(jobs));
  EXPECT_FALSE(stuck);
}

// An account with something for several rules in every region (each region its own resources), one
// region where a listing fails, and a rule that throws in two regions.
std::shared_ptr<FakeAws> busy_account() {
  auto aws = std::make_shared<FakeAws>();
  aws->lenient();
  aws->on("sts", "GetCallerIdentity", {{"Account", "111122223333"}});
  aws->handle("ec2", "DescribeInstances", [](const Json& p, const std::string& region) {
    const bool stopped = p.dump().find("\"stopped\"") != std::string::npos;
    Json instance = {{"InstanceId", (stopped ? "i-stopped-" : "i-old-") + region},
                     {"InstanceType", stopped ? "t3.large" : "m4.xlarge"},
                     {"State", {{"Name", stopped ? "stopped" : "running"}}},
                     {"LaunchTime", "2024-01-05T08:00:00+00:00"},
                     {"Tags", {{{"Key", "Owner"}, {"Value", "team-" + region}}}}};
    if (stopped) instance["StateTransitionReason"] = "User initiated (2024-06-01 10:00:00 GMT)";
    return Json{{"Reservations", {{{"Instances", {instance}}}}}};
  });
  aws->handle("ec2", "DescribeSecurityGroups", [](const Json&, const std::string& region) {
    return Json{{"SecurityGroups",
                 {{{"GroupId", "sg-" + region}, {"GroupName", "unused-" + region}, {"VpcId", "vpc-1"}}}}};
  });
  aws->handle("logs", "DescribeLogGroups", [](const Json&, const std::string& region) {
    return Json{
        {"logGroups",
         {{{"logGroupName", "/app/" + region}, {"storedBytes", 7LL << 30}, {"creationTime", 1700000000000LL}},
          {{"logGroupName", "/kept/" + region}, {"retentionInDays", 30}, {"storedBytes", 1 << 20}}}}};
  });
  aws->fail("ec2", "DescribeSecurityGroups", "InternalError", "try later", 500, "ap-south-1");
  return aws;
}

// The envelope of a scan of that account, with the random finding ids left out (they differ on every
// run; the finding hashes, which the checksum covers, do not). Findings that share dollars name each
// other by id: those names are written as the named finding's hash.
std::string envelope_of(std::shared_ptr<FakeAws> aws, const std::vector<RulePtr>& rules, int concurrency,
                        std::vector<RuleFailure>* failures = nullptr) {
  const std::vector<std::string> regions = {"us-east-1", "eu-west-1", "ap-south-1", "sa-east-1", "us-west-2"};
  AWSScanner runner(aws->session("us-east-1"), rules, nullptr, nullptr, "tenant-x",
                    std::make_shared<TaskPool>(concurrency));
  ScanResult r = runner.scan_with_status(regions, nullptr, {.scan_time = Timestamp::utc(2025, 1, 31, 12)});
  output::manifest::ScanEnvelopeFields fields{
      .tenant_id = "tenant-x", .provider = "aws", .regions = regions, .scan_profile = "quick"};
  std::map<std::string, std::string> hash_of;
  for (const auto& f : r.findings) hash_of[f.finding_id] = f.finding_hash;
  for (auto& f : r.findings) {
    if (auto it = f.evidence.find("counted_in"); it != f.evidence.end()) *it = hash_of.at(*it);
    if (auto it = f.evidence.find("overlaps_with"); it != f.evidence.end())
      for (auto& id : *it) id = hash_of.at(id);
    f.finding_id = "-";
  }
  fields.findings = std::move(r.findings);
  fields.scanned_at = "2025-01-31T12:00:00+00:00";
  for (const auto& f : r.failed_rules)
    fields.failed_rules.push_back({{"rule_id", f.rule_id}, {"region", f.region}, {"error", f.error}});
  if (failures) *failures = r.failed_rules;
  return json_text(output::manifest::ScanEnvelope(std::move(fields)).to_dict(), JsonStyle::Indent2);
}

// The first line where two texts differ, with its neighbours (the envelopes are long).
std::string first_difference(const std::string& a, const std::string& b) {
  std::istringstream in_a(a), in_b(b);
  std::string line_a, line_b, before;
  for (int n = 1;; ++n) {
    const bool more_a = static_cast<bool>(std::getline(in_a, line_a));
    const bool more_b = static_cast<bool>(std::getline(in_b, line_b));
    if (!more_a && !more_b) return "(none)";
    if (line_a != line_b || more_a != more_b)
      return "line " + std::to_string(n) + " after: " + before + "\n  got:      " + line_a +
             "\n  expected: " + line_b;
    before = line_a;
  }
}

TEST(ConcurrentScan, EnvelopeIsExactlyASerialScans) {
  auto log = std::make_shared<RunLog>();
  std::vector<RulePtr> rules = rules::registry::all_rules();
  rules.insert(rules.begin() + 3,
               std::make_shared<TestRule>(
                   "AWS-BAD-001", false, log,
                   std::map<std::string, std::string>{{"eu-west-1", "service"}, {"sa-east-1", "bad data"}}));
  std::vector<RuleFailure> serial_failures;
  const std::string serial = envelope_of(busy_account(), rules, 1, &serial_failures);
  const Json parsed = Json::parse(serial);
  // The fixture means something: findings of several rules in several regions, and failures.
  std::set<std::string> rule_ids, regions;
  for (const auto& f : parsed["findings"]) {
    rule_ids.insert(f["rule_id"].get<std::string>());
    regions.insert(f["region"].get<std::string>());
  }
  EXPECT_GE(rule_ids.size(), 3u) << serial;
  EXPECT_EQ(regions.size(), 5u) << serial;
  ASSERT_GE(serial_failures.size(), 2u);

  for (int round = 0; round < 3; ++round) {
    std::vector<RuleFailure> failures;
    const std::string concurrent = envelope_of(busy_account(), rules, 16, &failures);
    EXPECT_TRUE(concurrent == serial) << "round " << round << ", first difference:\n"
                                      << first_difference(concurrent, serial);
    ASSERT_EQ(failures.size(), serial_failures.size());
    for (std::size_t i = 0; i < failures.size(); ++i)
      EXPECT_EQ(
          failures[i].rule_id + "@" + failures[i].region + ": " + failures[i].error,
          serial_failures[i].rule_id + "@" + serial_failures[i].region + ": " + serial_failures[i].error);
  }
}

}  // namespace
}  // namespace drossmark::providers::aws::scanner
