// The organization scan end to end against the local AWS emulator: discovery through
// Organizations, role assumption through STS, the real per-account runner and client.
#include <gtest/gtest.h>

#include <map>

#include "drossmark/providers/aws/fleet_sweeper.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "support/moto.hpp"

namespace {
using drossmark::Json;
using namespace drossmark::core::detector_core;
namespace fs = drossmark::providers::aws::fleet_sweeper;

// One finding per EBS volume of the region, $1.50 each.
class VolumeRule : public BaseRule {
 public:
  VolumeRule()
      : BaseRule(RuleInfo{
            .rule_id = "AWS-TEST-001",
            .resource_type = "ec2:volume",
            .category = Category::ORPHANED,
            .required_permissions = {"ec2:DescribeVolumes"},
            .api_calls = {drossmark::core::rehearsal::ApiCallDescriptor("ec2", "describe_volumes")}}) {}
  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            drossmark::core::ScanOptions options) const override {
    std::vector<Finding> out;
    // The session and region come from the runner, so the volumes counted are those of the account
    // whose credentials the session holds.
    for (const auto& page : session.client("ec2", region)->paginate_all("DescribeVolumes"))
      for (const auto& v : page.value("Volumes", Json::array())) {
        Finding f{.tenant_id = tenant_id,
                  .account_id = options.account_id_or_unknown(),
                  .region = region,
                  .resource_id = v.value("VolumeId", ""),
                  .resource_type = "ec2:volume",
                  .rule_id = "AWS-TEST-001"};
        f.estimated_monthly_waste_usd = 1.5;
        out.push_back(std::move(f));
      }
    return out;
  }
  Remediation generate_remediation(const Finding&) const override { return {}; }
  BlastRadiusLevel assess_impact_reach(aws::Session&, const Json&, const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }
};

// Seeds the emulator, scans it with the real role assumption and runner, and compares counts per
// account. The three accounts hold different volumes, so a scan that stayed on the management
// credentials would give the wrong counts.
TEST(MultiAccountScannerMoto, ScansTheOrganizationThroughAssumedRoles) {
  DROSSMARK_REQUIRE_MOTO(moto);
  // Volumes or accounts left by an earlier test would change the counts below.
  moto->reset();
  // The management account gets one volume, and member i gets i + 1 under its own assumed
  // credentials: Dev 1, Prod 2, so 4 in all. The script must print nothing but the final JSON
  // list, since its whole output is parsed.
  Json members = Json::parse(moto->run_python(R"(
import boto3, json
org = boto3.client('organizations')
org.create_organization(FeatureSet='ALL')
ids = [org.create_account(Email=n + '@example.com', AccountName=n)['CreateAccountStatus']['AccountId']
       for n in ['Dev', 'Prod']]
boto3.client('ec2').create_volume(AvailabilityZone='us-east-1a', Size=10)
sts = boto3.client('sts')
for i, acct in enumerate(ids):
    c = sts.assume_role(RoleArn='arn:aws:iam::%s:role/OrganizationAccountAccessRole' % acct,
                        RoleSessionName='seed')['Credentials']
    ec2 = boto3.client('ec2', aws_access_key_id=c['AccessKeyId'], aws_secret_access_key=c['SecretAccessKey'],
                       aws_session_token=c['SessionToken'])
    for _ in range(i + 1):
        ec2.create_volume(AvailabilityZone='us-east-1a', Size=5)
print(json.dumps(ids))
)"));
  // Stops the test here on a wrong count, because members[0] and members[1] are read below.
  ASSERT_EQ(members.size(), 2u);
  const std::string mgmt_id =
      moto->session()->client("sts")->call("GetCallerIdentity").value("Account", std::string());

  auto session = drossmark::providers::aws::session::read_only(moto->session());
  fs::MultiAccountScanner scanner(session, "OrganizationAccountAccessRole",
                                  {std::make_shared<const VolumeRule>()},
                                  {.tenant_id = "acme", .max_workers = 2});
  // Has to exist before the scan starts, or the scan's lines would not be captured.
  term::Console::Capture capture(fs::console());
  auto result = scanner.scan(std::vector<std::string>{"us-east-1"});

  EXPECT_TRUE(result.failed_accounts.empty());
  EXPECT_TRUE(result.failed_rules.empty());
  EXPECT_FALSE(result.is_partial());
  // Keyed by account id because two workers may finish the accounts in either order.
  std::map<std::string, int> per_account;
  for (const auto& r : result.account_results) per_account[r.account_id] = r.finding_count;
  EXPECT_EQ(per_account, (std::map<std::string, int>{{mgmt_id, 1}, {members[0], 1}, {members[1], 2}}));
  // Each finding carries the account it was found in (the runner reads it from STS).
  std::map<std::string, int> found;
  for (const auto& f : result.findings) {
    ++found[f.account_id];
    EXPECT_EQ(f.tenant_id, "acme");
  }
  // The ids stamped on the findings must give the same counts as the account results: 1, 1 and 2.
  EXPECT_EQ(found, per_account);

  auto lines = capture.lines();
  // A header, one line for each of the three accounts and the closing line. The middle three can
  // come in any order, so only the first and last are compared.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[heading]Organization scan:[/heading] 3 accounts, 1 rule");
  // Four volumes at the rule's fixed $1.50 make $6.00.
  EXPECT_EQ(
      lines[4],
      "\n[accent.bold]Organization scan complete:[/accent.bold] 4 findings across 3 accounts ($6.00/mo)");
}
}  // namespace
