// The whole wire path (serialise, endpoint, sign, HTTP, parse, paginate) against the local emulator,
// one or more operations per protocol. Skipped when moto is not installed.
#include <gtest/gtest.h>

#include "aws/client.hpp"
#include "aws/env_guard.hpp"
#include "aws/http.hpp"
#include "support/moto.hpp"

using drossmark::Json;

namespace {
class MotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moto_ = drossmark::testing::MotoServer::shared();
    if (!moto_) GTEST_SKIP() << drossmark::testing::MotoServer::unavailable_reason();
    moto_->reset();
  }
  drossmark::testing::EnvGuard env_;
  drossmark::testing::MotoServer* moto_ = nullptr;
};
}  // namespace

// ec2 protocol: every page of DescribeInstances, typed members.
TEST_F(MotoTest, Ec2DescribeInstancesWalksEveryPage) {
  moto_->run_python(R"(
import boto3
ec2 = boto3.client('ec2')
for i in range(7):
    ec2.run_instances(ImageId='ami-12c6146b', MinCount=1, MaxCount=1, InstanceType='t2.micro')
)");
  auto ec2 = moto_->session()->client("ec2", "us-east-1");
  auto pages = ec2->paginate_all("DescribeInstances", {{"MaxResults", 5}});
  ASSERT_EQ(pages.size(), 2u);
  std::set<std::string> ids;
  for (const auto& page : pages) {
    for (const auto& r : page.at("Reservations")) {
      ASSERT_TRUE(r.at("Instances").is_array());
      for (const auto& i : r.at("Instances")) {
        ids.insert(i.at("InstanceId").get<std::string>());
        EXPECT_EQ(i.at("InstanceType"), "t2.micro");
        EXPECT_TRUE(i.at("LaunchTime").is_string());
        EXPECT_TRUE(i.at("State").at("Code").is_number_integer());
        EXPECT_TRUE(i.at("EbsOptimized").is_boolean());
      }
    }
  }
  EXPECT_EQ(ids.size(), 7u);
}

// query protocol: STS without a region (the global endpoint, here overridden).
TEST_F(MotoTest, StsGetCallerIdentity) {
  auto sts = moto_->session()->client("sts");
  Json out = sts->call("GetCallerIdentity");
  EXPECT_EQ(out.at("Account"), "123456789012");
  EXPECT_TRUE(out.at("Arn").is_string());
}

// rest-xml: S3 buckets and objects, and a presigned GET fetched with plain HTTP.
TEST_F(MotoTest, S3ObjectsAndPresignedGet) {
  auto s3 = moto_->session()->client("s3", "us-east-1");
  s3->call("CreateBucket", {{"Bucket", "drossmark-test"}});
  std::string key = "dir/a key+with spaces.txt";
  s3->call("PutObject", {{"Bucket", "drossmark-test"},
                         {"Key", key},
                         {"Body", "hello world"},
                         {"Metadata", {{"owner", "team-a"}}}});
  Json buckets = s3->call("ListBuckets");
  ASSERT_EQ(buckets.at("Buckets").size(), 1u);
  EXPECT_EQ(buckets.at("Buckets")[0].at("Name"), "drossmark-test");
  EXPECT_TRUE(buckets.at("Buckets")[0].at("CreationDate").is_string());

  Json obj = s3->call("GetObject", {{"Bucket", "drossmark-test"}, {"Key", key}});
  EXPECT_EQ(obj.at("Body"), "hello world");
  EXPECT_EQ(obj.at("ContentLength"), 11);
  EXPECT_EQ(obj.at("Metadata").at("owner"), "team-a");

  Json listed = s3->call("ListObjectsV2", {{"Bucket", "drossmark-test"}});
  ASSERT_EQ(listed.at("Contents").size(), 1u);
  EXPECT_EQ(listed.at("Contents")[0].at("Key"), key);

  std::string url = s3->presign("GetObject", {{"Bucket", "drossmark-test"}, {"Key", key}}, 3600);
  EXPECT_EQ(url.rfind(moto_->url() + "/drossmark-test/", 0), 0u) << url;
  EXPECT_NE(url.find("X-Amz-Signature="), std::string::npos);
  auto fetched = aws::http::send("GET", url, {}, "");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "hello world");

  try {
    s3->call("GetObject", {{"Bucket", "drossmark-test"}, {"Key", "missing"}});
    FAIL() << "a missing key must raise";
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
    EXPECT_EQ(e.http_status(), 404);
  }
}

// json 1.0 (DynamoDB), rest-json (Lambda), query (ELBv2).
TEST_F(MotoTest, JsonRestJsonAndQueryServices) {
  moto_->run_python(R"(
import boto3, io, zipfile
ddb = boto3.client('dynamodb')
for name in ['orders', 'users']:
    ddb.create_table(TableName=name, KeySchema=[{'AttributeName': 'id', 'KeyType': 'HASH'}],
                     AttributeDefinitions=[{'AttributeName': 'id', 'AttributeType': 'S'}], BillingMode='PAY_PER_REQUEST')
role = boto3.client('iam').create_role(RoleName='r', AssumeRolePolicyDocument='{}')['Role']['Arn']
buf = io.BytesIO()
with zipfile.ZipFile(buf, 'w') as z:
    z.writestr('index.py', 'def handler(e, c): return 1')
boto3.client('lambda').create_function(FunctionName='f1', Runtime='python3.12', Role=role, Handler='index.handler',
                                       Code={'ZipFile': buf.getvalue()}, MemorySize=256)
ec2 = boto3.client('ec2')
vpc = ec2.create_vpc(CidrBlock='10.0.0.0/16')['Vpc']['VpcId']
s1 = ec2.create_subnet(VpcId=vpc, CidrBlock='10.0.1.0/24', AvailabilityZone='us-east-1a')['Subnet']['SubnetId']
s2 = ec2.create_subnet(VpcId=vpc, CidrBlock='10.0.2.0/24', AvailabilityZone='us-east-1b')['Subnet']['SubnetId']
boto3.client('elbv2').create_load_balancer(Name='lb1', Subnets=[s1, s2])
)");
  auto session = moto_->session();
  std::vector<std::string> tables;
  for (const auto& page : session->client("dynamodb", "us-east-1")->paginate_all("ListTables"))
    for (const auto& t : page.at("TableNames")) tables.push_back(t);
  EXPECT_EQ(tables, (std::vector<std::string>{"orders", "users"}));

  Json fns = session->client("lambda", "us-east-1")->call("ListFunctions");
  ASSERT_EQ(fns.at("Functions").size(), 1u);
  EXPECT_EQ(fns.at("Functions")[0].at("FunctionName"), "f1");
  EXPECT_EQ(fns.at("Functions")[0].at("MemorySize"), 256);

  Json lbs = session->client("elbv2", "us-east-1")->call("DescribeLoadBalancers");
  ASSERT_EQ(lbs.at("LoadBalancers").size(), 1u);
  EXPECT_EQ(lbs.at("LoadBalancers")[0].at("LoadBalancerName"), "lb1");
  EXPECT_TRUE(lbs.at("LoadBalancers")[0].at("AvailabilityZones").is_array());
  EXPECT_TRUE(lbs.at("LoadBalancers")[0].at("CreatedTime").is_string());
}

// A role assumed through STS gives a session that works and carries the role's identity.
TEST_F(MotoTest, AssumedRoleSessionCallsWithTheRole) {
  auto base = moto_->session();
  auto member = aws::make_assumed_role_session(
      base, {.role_arn = "arn:aws:iam::210987654321:role/Audit", .role_session_name = "drossmark-test"});
  auto creds = member->credentials_provider()->get();
  EXPECT_TRUE(creds.session_token.has_value());
  EXPECT_TRUE(creds.expiration.has_value());
  Json who = member->client("sts")->call("GetCallerIdentity");
  EXPECT_EQ(who.at("Account"), "210987654321");
}
