// Prices judged against AWS's own list prices: the real binary scans an emulated account with an
// oversized instance, an oversized database and an idle NAT gateway in each of three regions whose
// prices differ (us-east-1, ap-south-1, sa-east-1), and every amount must be the one computed from the
// reference list prices kept beside the repository (../shared/aws-prices/reference-prices.json, AWS's
// published on-demand prices). The scan's envelope and `findings --json` must carry each finding's
// proposal with its banner and its plain-language explanation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "drossmark/core/detector_core.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/numbers.hpp"
#include "e2e/process.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {
namespace {
namespace fs = std::filesystem;

const char* SEED = R"PY(
import boto3, datetime, json, os
from botocore.config import Config
region = os.environ["AWS_DEFAULT_REGION"]
now = datetime.datetime.now(datetime.timezone.utc)
ec2 = boto3.client("ec2")
rds = boto3.client("rds")
cw = boto3.client("cloudwatch", config=Config(disable_request_compression=True))

def cpu(namespace, dimension, value, percent):
    cw.put_metric_data(Namespace=namespace, MetricData=[
        {"MetricName": "CPUUtilization", "Dimensions": [{"Name": dimension, "Value": value}],
         "Timestamp": now - datetime.timedelta(hours=h), "Value": percent, "Unit": "Percent"} for h in (1, 2, 3)])

vpc = ec2.create_vpc(CidrBlock="10.30.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.30.1.0/24", AvailabilityZone=region + "a")["Subnet"]["SubnetId"]
instance = ec2.run_instances(ImageId="ami-12c6146b", InstanceType="m5.xlarge", MinCount=1, MaxCount=1,
                             SubnetId=subnet)["Instances"][0]["InstanceId"]
cpu("AWS/EC2", "InstanceId", instance, 2.0)
database = "orders-" + region
rds.create_db_instance(DBInstanceIdentifier=database, DBInstanceClass="db.m5.xlarge", Engine="mysql",
                       MasterUsername="admin", MasterUserPassword="password123", AllocatedStorage=20)
cpu("AWS/RDS", "DBInstanceIdentifier", database, 3.0)
eip = ec2.allocate_address(Domain="vpc")["AllocationId"]
nat = ec2.create_nat_gateway(SubnetId=subnet, AllocationId=eip)["NatGateway"]["NatGatewayId"]
print(json.dumps({"instance": instance, "database": database, "nat": nat}))
)PY";

const std::vector<std::string> REGIONS = {"us-east-1", "ap-south-1", "sa-east-1"};

fs::path reference_prices_path() {
  return fs::path(DROSSMARK_SOURCE_DIR) / ".." / "shared" / "aws-prices" / "reference-prices.json";
}

class RegionalPrices : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    dir = fs::temp_directory_path() / ("drossmark-prices-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  ProcessResult drossmark(std::vector<std::string> args, const MotoServer& moto) {
    args.insert(args.begin(), DROSSMARK_BINARY);
    return run_process(args, emulator_env(dir.string(), moto.gap_filled_url()));
  }
};

// A proposal as the envelope and `findings --json` hand it out: stamped with the banner that says it
// was never run, and explained in plain language.
void expect_explained_proposal(const Json& finding, const std::string& where) {
  SCOPED_TRACE(where + " " + finding.value("rule_id", "?") + " " + finding.value("resource_id", "?"));
  ASSERT_TRUE(finding.contains("remediation") && finding["remediation"].is_object());
  const Json& remediation = finding["remediation"];
  ASSERT_TRUE(remediation.value("cli_script", Json(nullptr)).is_string());
  EXPECT_NE(remediation["cli_script"].get<std::string>().find(core::detector_core::PROPOSAL_HEADER_BASH),
            std::string::npos);
  ASSERT_TRUE(remediation.value("explanation", Json(nullptr)).is_string());
  EXPECT_NE(remediation["explanation"].get<std::string>().find(finding["resource_id"].get<std::string>()),
            std::string::npos);
}

TEST_F(RegionalPrices, FindingsInThreeRegionsCostTheirListPrices) {
  DROSSMARK_REQUIRE_MOTO(moto);
  std::ifstream reference_file(reference_prices_path());
  if (!reference_file) GTEST_SKIP() << "no reference prices at " << reference_prices_path();
  const Json reference = Json::parse(reference_file);
  moto->reset();
  std::map<std::string, Json> seeded;
  for (const auto& region : REGIONS) seeded[region] = Json::parse(moto->run_python(SEED, region));

  const std::string db = (dir / "findings.db").string(), envelope_path = (dir / "envelope.json").string();
  const auto scan = drossmark(
      {"scan", "--regions", "us-east-1,ap-south-1,sa-east-1", "--rules",
       "AWS-EC2-002,AWS-RDS-001,AWS-NGW-001", "--db", db, "--output", envelope_path, "--tenant", "prices"},
      *moto);
  ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;
  // Every amount rests on a list price of its own region.
  EXPECT_EQ(scan.out.find("Pricing gaps"), std::string::npos) << scan.out;

  std::ifstream envelope_file(envelope_path);
  const Json envelope = Json::parse(envelope_file);
  std::map<std::pair<std::string, std::string>, Json> found;  // (rule, resource) -> finding
  for (const Json& f : envelope.at("findings")) {
    found[{f["rule_id"], f["resource_id"]}] = f;
    EXPECT_FALSE(f["evidence"].contains("price_source")) << f.dump();
    expect_explained_proposal(f, "envelope");
  }
  EXPECT_EQ(found.size(), 9u);

  for (const auto& region : REGIONS) {
    SCOPED_TRACE(region);
    const Json& ids = seeded[region];
    const Json& ec2 = reference["ec2_instance"][region];
    const Json& rds = reference["rds_instance"][region];

    const Json& instance = found[{"AWS-EC2-002", ids["instance"]}];
    ASSERT_TRUE(instance.is_object());
    EXPECT_EQ(instance["region"], region);
    EXPECT_EQ(instance["evidence"]["current_hourly_price_usd"], ec2["m5.xlarge"]);
    EXPECT_EQ(instance["evidence"]["recommended_hourly_price_usd"], ec2["m5.large"]);
    EXPECT_EQ(instance["estimated_monthly_waste_usd"],
              round_half_even((ec2["m5.xlarge"].get<double>() - ec2["m5.large"].get<double>()) * 730, 2));

    const Json& database = found[{"AWS-RDS-001", ids["database"]}];
    ASSERT_TRUE(database.is_object());
    EXPECT_EQ(database["evidence"]["recommended_instance_class"], "db.m5.large");
    EXPECT_EQ(
        database["estimated_monthly_waste_usd"],
        round_half_even((rds["db.m5.xlarge"].get<double>() - rds["db.m5.large"].get<double>()) * 730, 2));

    const Json& nat = found[{"AWS-NGW-001", ids["nat"]}];
    ASSERT_TRUE(nat.is_object());
    EXPECT_DOUBLE_EQ(nat["estimated_monthly_waste_usd"].get<double>(),
                     reference["nat_gateway"][region]["_default"].get<double>() * 730);
  }

  // The stored scan hands out the same proposals and explanations.
  const auto listed = drossmark({"findings", "--json", "--db", db, "--tenant", "prices"}, *moto);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json stored = Json::parse(listed.out);
  EXPECT_EQ(stored.size(), 9u);
  for (const Json& f : stored) expect_explained_proposal(f, "findings --json");
}

}  // namespace
}  // namespace drossmark::testing
