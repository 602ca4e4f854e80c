// Buckets reached only through an access point, on an emulator account scanned by the runner with the
// orphaned-bucket rule: a function's environment holding the access point's alias, a role's policy
// granting objects through its ARN or a Multi-Region Access Point's, and a CloudFront origin on its host. Each of those buckets gets advice
// and no command; its neighbour nothing names keeps its command, and that script, run with the AWS CLI
// against the emulator, removes it.
#include <gtest/gtest.h>

#include "support/moto_scan.hpp"
#include "support/script_runs.hpp"

namespace drossmark::references {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;

// None of the four references contains a bucket's own name: the function holds the alias made for
// "reader", the policies hold the "writer" ARN and the global alias, and the origin host starts
// with "edge-". Keep access point names different from bucket names, or a plain match on the
// bucket would satisfy the test. The script's printed JSON is what the test reads back, under the
// key "reader".
const char* SEED = R"PY(
import boto3, io, json, zipfile
account = boto3.client("sts").get_caller_identity()["Account"]
s3 = boto3.client("s3")
for name in ("ap-env", "ap-policy", "ap-origin", "ap-global", "ap-spare"):
    s3.create_bucket(Bucket=name)
control = boto3.client("s3control")
# boto3 puts the account in front of the host even of a local endpoint: the emulator is at the host itself.
def local_host(request, **kwargs):
    request.url = request.url.replace("//" + account + ".", "//", 1)
control.meta.events.register("before-sign.s3-control.*", local_host)
points = {name: control.create_access_point(AccountId=account, Name=name, Bucket=bucket)
          for name, bucket in (("reader", "ap-env"), ("writer", "ap-policy"), ("edge", "ap-origin"))}
control.create_multi_region_access_point(AccountId=account, ClientToken="global", Details={
    "Name": "global", "Regions": [{"Bucket": "ap-global"}]})
global_alias = control.list_multi_region_access_points(AccountId=account)["AccessPoints"][0]["Alias"]

# A function handed the alias, as a template hands a bucket's name.
iam = boto3.client("iam")
role = function_role("fn-role")
boto3.client("lambda").create_function(
    FunctionName="reader", Runtime="python3.12", Role=role, Handler="handler.handler",
    Code={"ZipFile": FUNCTION_ZIP}, Environment={"Variables": {"DATA_BUCKET": points["reader"]["Alias"]}})

# A role that writes objects through the access point's ARN, and reads them through the Multi-Region
# Access Point's.
iam.put_role_policy(RoleName="fn-role", PolicyName="write-through-access-point", PolicyDocument=json.dumps({
    "Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:PutObject",
                                            "Resource": points["writer"]["AccessPointArn"] + "/object/*"}]}))
iam.put_role_policy(RoleName="fn-role", PolicyName="read-through-global-access-point", PolicyDocument=json.dumps({
    "Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:GetObject",
                                            "Resource": "arn:aws:s3::" + account + ":accesspoint/" + global_alias + "/object/*"}]}))

# A distribution whose origin is the access point's host.
boto3.client("cloudfront").create_distribution(DistributionConfig={
    "CallerReference": "edge", "Comment": "", "Enabled": True,
    "Origins": {"Quantity": 1, "Items": [{"Id": "data", "DomainName": "edge-" + account + ".s3-accesspoint.us-east-1.amazonaws.com",
                                          "CustomOriginConfig": {"HTTPPort": 80, "HTTPSPort": 443,
                                                                 "OriginProtocolPolicy": "https-only"}}]},
    "DefaultCacheBehavior": {"TargetOriginId": "data", "ViewerProtocolPolicy": "allow-all",
                             "ForwardedValues": {"QueryString": False, "Cookies": {"Forward": "none"}}, "MinTTL": 0,
                             "TrustedSigners": {"Enabled": False, "Quantity": 0}}})
print(json.dumps({"reader": points["reader"]["Alias"]}))
)PY";

// Sorted because JSON arrays compare element by element, in order.
const char* BUCKETS = R"PY(
import boto3, json
print(json.dumps(sorted(b["Name"] for b in boto3.client("s3").list_buckets()["Buckets"])))
)PY";

// Returns a pointer into the caller's vector, so that vector must outlive every use of the result.
// If a bucket had two findings, the first would be returned.
const Finding* finding_for(const std::vector<Finding>& findings, const std::string& resource_id) {
  for (const auto& f : findings)
    if (f.rule_id == "AWS-S3-001" && f.resource_id == resource_id) return &f;
  return nullptr;
}

class AccessPointsAgainstMoto : public drossmark::testing::MotoScanTest {};

// One seed and one scan serve all five buckets, so the spare's command is judged in the same
// account state as the four that are withheld.
TEST_F(AccessPointsAgainstMoto, ABucketNamedThroughItsAccessPointGetsNoCommandAndItsNeighboursScriptRemovesIt) {
  const Json seeded = seed(SEED);
  // With a start position of 0, rfind only tests the prefix: "reader-x" gives 0, while "ap-env"
  // gives npos. It confirms that the environment received an alias and not a bucket name.
  ASSERT_EQ(seeded["reader"].get<std::string>().rfind("reader-", 0), 0u) << seeded.dump();

  const auto result = scan({"AWS-S3-001"}, {"us-east-1"}, 70);

  // Each bucket is paired with text its evidence must contain. "cloudfront:" stops at the service,
  // so whichever CloudFront operation is recorded will match. The two policy cases share one
  // source because both policies are inline on the same role.
  const std::pair<const char*, const char*> named[] = {
      {"ap-env", "lambda:ListFunctions"},
      {"ap-policy", "iam:GetAccountAuthorizationDetails"},
      {"ap-origin", "cloudfront:"},
      {"ap-global", "iam:GetAccountAuthorizationDetails"},
  };
  for (const auto& [bucket, source] : named) {
    SCOPED_TRACE(bucket);
    const Finding* f = finding_for(result.findings, bucket);
    // A failed ASSERT leaves the whole test body, so later buckets and the spare then go
    // unchecked.
    ASSERT_TRUE(f);
    EXPECT_NE(f->impact_reach, BlastRadiusLevel::LOW);
    EXPECT_NE(json_text(f->evidence["depended_on_by"]).find(source), std::string::npos) << f->evidence.dump();
    ASSERT_TRUE(f->remediation);
    EXPECT_FALSE(f->remediation->cli_script);
  }

  const Finding* spare = finding_for(result.findings, "ap-spare");
  ASSERT_TRUE(spare);
  // Both lists must be empty: the first says no dependant was found, the second that no check went
  // unread, so a failed read cannot pass for an unused bucket.
  EXPECT_EQ(spare->evidence["depended_on_by"], Json::array());
  EXPECT_EQ(spare->evidence["dependency_checks_unread"], Json::array());
  // The && keeps cli_script from being looked up on an absent remediation, and stops the test
  // before the dereference below.
  ASSERT_TRUE(spare->remediation && spare->remediation->cli_script);
  const auto run = drossmark::testing::run_with_aws_cli(*spare->remediation->cli_script, moto->url());
  EXPECT_EQ(run.status, 0) << run.output;
  // Exact equality proves two things after the script has run: ap-spare is gone, and the other
  // four buckets are still there.
  EXPECT_EQ(Json::parse(moto->run_python(BUCKETS)), Json({"ap-env", "ap-global", "ap-origin", "ap-policy"}));
}

}  // namespace
}  // namespace drossmark::references
