// Prices judged against AWS's own list prices: the real binary scans an emulated account with an
// oversized instance, an oversized database and an idle NAT gateway in each of three regions whose
// prices differ (us-east-1, ap-south-1, sa-east-1), and every amount must be the one computed from the
// reference list prices the repository carries (tests/data/aws-prices/reference-prices.json, AWS's
// published on-demand prices). The scan's envelope and `findings --json` must carry each finding's
// proposal with its banner and its plain-language explanation. A second scan of sa-east-1 prices the
// rules that charge per unit (capacity units, GB and IOPS, a secret) and a Multi-AZ database.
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

# Two weeks of hourly CPU: the rightsizing rules judge nothing on a few hours of history.
def cpu(namespace, dimension, value, percent):
    cw.put_metric_data(Namespace=namespace, MetricData=[
        {"MetricName": "CPUUtilization", "Dimensions": [{"Name": dimension, "Value": value}],
         "Timestamp": now - datetime.timedelta(hours=h), "Value": percent, "Unit": "Percent"} for h in range(1, 336)])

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

// One account in sa-east-1 whose resources each qualify as the scan time (100 days ahead) sees them:
// an idle provisioned table, an io1 volume with little I/O, a quiet Multi-AZ database and a secret
// never read. Metrics are put in the two weeks before the scan time, where the rules look.
const char* PRICED_SEED = R"PY(
import boto3, datetime, json, os
from botocore.config import Config
region = os.environ["AWS_DEFAULT_REGION"]
scan = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=100)).replace(microsecond=0)
ec2 = boto3.client("ec2")
rds = boto3.client("rds")
cw = boto3.client("cloudwatch", config=Config(disable_request_compression=True))

def hourly(namespace, name, dimension, value, amount, unit):
    cw.put_metric_data(Namespace=namespace, MetricData=[
        {"MetricName": name, "Dimensions": [{"Name": dimension, "Value": value}],
         "Timestamp": scan - datetime.timedelta(hours=h), "Value": amount, "Unit": unit} for h in range(1, 336)])

boto3.client("dynamodb").create_table(
    TableName="ledger-archive", KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
    AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}], BillingMode="PROVISIONED",
    ProvisionedThroughput={"ReadCapacityUnits": 25, "WriteCapacityUnits": 10})

vpc = ec2.create_vpc(CidrBlock="10.40.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.40.1.0/24", AvailabilityZone=region + "a")["Subnet"]["SubnetId"]
instance = ec2.run_instances(ImageId="ami-12c6146b", InstanceType="t3.micro", MinCount=1, MaxCount=1,
                             SubnetId=subnet)["Instances"][0]["InstanceId"]
volume = ec2.create_volume(AvailabilityZone=region + "a", Size=100, VolumeType="io1", Iops=1000)["VolumeId"]
ec2.attach_volume(VolumeId=volume, InstanceId=instance, Device="/dev/sdf")
# One operation a second each way: far below what 1,000 provisioned IOPS are paid for.
hourly("AWS/EBS", "VolumeReadOps", "VolumeId", volume, 3600.0, "Count")
hourly("AWS/EBS", "VolumeWriteOps", "VolumeId", volume, 3600.0, "Count")

database = "payments-standby"
rds.create_db_instance(DBInstanceIdentifier=database, DBInstanceClass="db.m5.xlarge", Engine="mysql",
                       MasterUsername="admin", MasterUserPassword="password123", AllocatedStorage=20,
                       MultiAZ=True)
hourly("AWS/RDS", "CPUUtilization", "DBInstanceIdentifier", database, 3.0, "Percent")

secret = boto3.client("secretsmanager").create_secret(Name="legacy/db-password", SecretString="hunter2")["ARN"]
print(json.dumps({"scan_time": scan.isoformat(), "table": "ledger-archive", "volume": volume,
                  "database": database, "secret": secret}))
)PY";

const std::vector<std::string> REGIONS = {"us-east-1", "ap-south-1", "sa-east-1"};

fs::path reference_prices_path() {
  return fs::path(DROSSMARK_SOURCE_DIR) / "tests" / "data" / "aws-prices" / "reference-prices.json";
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

  std::string db() const { return (dir / "findings.db").string(); }
  using Found = std::map<std::pair<std::string, std::string>, Json>;  // (rule, resource) -> finding

  // Scans with `scan_args` into the database and an envelope, where every amount must rest on a list
  // price of its own region: no pricing gap, no finding priced from a fallback. `envelope` and `found`
  // get what the scan wrote.
  void scan_at_list_prices(std::vector<std::string> scan_args, const MotoServer& moto, Json& envelope,
                           Found& found) {
    const std::string envelope_path = (dir / "envelope.json").string();
    scan_args.insert(scan_args.begin(), "scan");
    scan_args.insert(scan_args.end(), {"--db", db(), "--output", envelope_path, "--tenant", "prices"});
    const auto scan = drossmark(scan_args, moto);
    ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;
    EXPECT_EQ(scan.out.find("Pricing gaps"), std::string::npos) << scan.out;

    std::ifstream envelope_file(envelope_path);
    envelope = Json::parse(envelope_file);
    for (const Json& f : envelope.at("findings")) {
      found[{f["rule_id"], f["resource_id"]}] = f;
      EXPECT_FALSE(f["evidence"].contains("price_source")) << f.dump();
    }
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
  ASSERT_TRUE(reference_file) << "no reference prices at " << reference_prices_path();
  const Json reference = Json::parse(reference_file);
  moto->reset();
  std::map<std::string, Json> seeded;
  for (const auto& region : REGIONS) seeded[region] = Json::parse(moto->run_python(SEED, region));

  Json envelope;
  Found found;
  ASSERT_NO_FATAL_FAILURE(scan_at_list_prices(
      {"--regions", "us-east-1,ap-south-1,sa-east-1", "--rules", "AWS-EC2-002,AWS-RDS-001,AWS-NGW-001"},
      *moto, envelope, found));
  for (const Json& f : envelope.at("findings")) expect_explained_proposal(f, "envelope");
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
  const auto listed = drossmark({"findings", "--json", "--db", db(), "--tenant", "prices"}, *moto);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json stored = Json::parse(listed.out);
  EXPECT_EQ(stored.size(), 9u);
  for (const Json& f : stored) expect_explained_proposal(f, "findings --json");
}

// Rules priced per unit (capacity units, GB and IOPS, a secret) and at the Multi-AZ price must take
// each unit price of the region, not us-east-1's; sa-east-1 differs from it in every one of them.
TEST_F(RegionalPrices, UnitPricedFindingsInSaoPauloCostTheirListPrices) {
  DROSSMARK_REQUIRE_MOTO(moto);
  std::ifstream reference_file(reference_prices_path());
  ASSERT_TRUE(reference_file) << "no reference prices at " << reference_prices_path();
  const Json reference = Json::parse(reference_file);
  moto->reset();
  const std::string region = "sa-east-1";
  const Json ids = Json::parse(moto->run_python(PRICED_SEED, region));

  Json envelope;
  Found found;
  ASSERT_NO_FATAL_FAILURE(scan_at_list_prices(
      {"--regions", region, "--rules", "AWS-DDB-001,AWS-EBS-002,AWS-RDS-001,AWS-SECRETS-001", "--scan-time",
       ids["scan_time"].get<std::string>()},
      *moto, envelope, found));
  for (const Json& f : envelope.at("findings")) EXPECT_EQ(f["region"], region);

  const Json& ddb = reference["dynamodb"][region];
  const Json& table = found[{"AWS-DDB-001", ids["table"]}];
  ASSERT_TRUE(table.is_object()) << envelope.dump();
  EXPECT_EQ(table["evidence"]["read_capacity_units"], 25);
  EXPECT_EQ(table["evidence"]["write_capacity_units"], 10);
  EXPECT_EQ(table["estimated_monthly_waste_usd"],
            round_half_even((25 * ddb["provisioned_rcu_hour"].get<double>() +
                             10 * ddb["provisioned_wcu_hour"].get<double>()) *
                                730,
                            4));

  // What the io1 volume costs (storage and its 1,000 provisioned IOPS) less the same 100 GB on gp3
  // at its included 3,000 IOPS and 125 MiB/s.
  const Json& gb_month = reference["ec2_volume"][region];
  const Json& volume = found[{"AWS-EBS-002", ids["volume"]}];
  ASSERT_TRUE(volume.is_object()) << envelope.dump();
  EXPECT_EQ(volume["evidence"]["provisioned_iops"], 1000);
  EXPECT_EQ(volume["estimated_monthly_waste_usd"],
            round_half_even(100 * gb_month["io1"].get<double>() +
                                1000 * reference["ebs_performance"][region]["io1_iops_month"].get<double>() -
                                100 * gb_month["gp3"].get<double>(),
                            2));

  const Json& multi_az = reference["rds_instance_multi_az"][region];
  const Json& database = found[{"AWS-RDS-001", ids["database"]}];
  ASSERT_TRUE(database.is_object()) << envelope.dump();
  EXPECT_EQ(database["evidence"]["multi_az"], true);
  EXPECT_EQ(database["evidence"]["recommended_instance_class"], "db.m5.large");
  EXPECT_EQ(database["estimated_monthly_waste_usd"],
            round_half_even(
                (multi_az["db.m5.xlarge"].get<double>() - multi_az["db.m5.large"].get<double>()) * 730, 2));

  const Json& secret = found[{"AWS-SECRETS-001", ids["secret"]}];
  ASSERT_TRUE(secret.is_object()) << envelope.dump();
  EXPECT_EQ(secret["estimated_monthly_waste_usd"], reference["secretsmanager"][region]["secret_month"]);
}

}  // namespace
}  // namespace drossmark::testing
