// An ordinary account on the local AWS emulator, scanned twice with every rule: once plain, once with
// the things real accounts hold beside their waste and that name none of it:
//   - a bucket in another region whose replication configuration the scan may not read;
//   - a launch template that takes AWS's public /aws/service/ image parameter;
//   - a region not enabled for the account, which refuses Lambda's ListFunctions (every enabled region
//     is read for what names a resource from afar; one not enabled is never read);
//   - an Elastic IP on the long-stopped instance (its release rides along with the proposal);
//   - an account-level subscription filter policy of CloudWatch Logs, which names no group;
//   - an ECS task family whose old revision cannot be read, and whose current one names no log group.
// The waste nothing uses (an empty unversioned bucket, an own image, an idle function, an unused
// security group, the stopped instance, an /aws/<service>/ log group nothing names, a quiet log group)
// must come out of both scans alike: the same level, the same money, and a command to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>

#include "aws/env_guard.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/output/coverage.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/text.hpp"
#include "support/fault_proxy.hpp"
#include "support/moto.hpp"

namespace drossmark::rules {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;

const char* SEED = R"PY(
import boto3, io, json, zipfile
from botocore.config import Config
_client = boto3.client
boto3.client = lambda name, region_name=None: _client(
    name, region_name=region_name, config=Config(read_timeout=900, retries={"max_attempts": 1}))
TRAPS = @TRAPS@
ec2 = boto3.client("ec2")
vpc = ec2.create_vpc(CidrBlock="10.40.0.0/16")["Vpc"]["VpcId"]
subnet = ec2.create_subnet(VpcId=vpc, CidrBlock="10.40.1.0/24", AvailabilityZone="us-east-1a")["Subnet"]["SubnetId"]

# A long-stopped instance, and an own image nothing launches.
stopped = ec2.run_instances(ImageId="ami-12c6146b", InstanceType="t3.micro", MinCount=1, MaxCount=1,
                            SubnetId=subnet)["Instances"][0]["InstanceId"]
builder = ec2.run_instances(ImageId="ami-12c6146b", InstanceType="t3.micro", MinCount=1, MaxCount=1,
                            SubnetId=subnet)["Instances"][0]["InstanceId"]
image = ec2.create_image(InstanceId=builder, Name="ordinary-golden-2023")["ImageId"]
ec2.terminate_instances(InstanceIds=[builder])
ec2.stop_instances(InstanceIds=[stopped])
group = ec2.create_security_group(GroupName="ordinary-unused", Description="nothing uses it",
                                  VpcId=vpc)["GroupId"]

# An empty bucket that never had versioning.
s3 = boto3.client("s3")
s3.create_bucket(Bucket="ordinary-empty-bucket")

# A function nothing calls, and two log groups nothing writes to or names.
role = function_role("ordinary-fn")
fn = boto3.client("lambda").create_function(
    FunctionName="ordinary-idle", Runtime="python3.12", Role=role, Handler="handler.handler",
    Code={"ZipFile": FUNCTION_ZIP}, MemorySize=128)["FunctionArn"]
logs = boto3.client("logs")
logs.create_log_group(logGroupName="/aws/codebuild/retired-project")
logs.create_log_group(logGroupName="/app/quiet")

out = {"stopped": stopped, "image": image, "group": group, "function": fn}
if TRAPS:
    west = boto3.client("s3", region_name="us-west-2")
    west.create_bucket(Bucket="ordinary-locked-west",
                       CreateBucketConfiguration={"LocationConstraint": "us-west-2"})
    west.put_bucket_versioning(Bucket="ordinary-locked-west", VersioningConfiguration={"Status": "Enabled"})
    ec2.create_launch_template(LaunchTemplateName="ordinary-web", LaunchTemplateData={
        "ImageId": "resolve:ssm:/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-default-x86_64",
        "InstanceType": "t3.micro"})
    eip = ec2.allocate_address(Domain="vpc")
    ec2.associate_address(AllocationId=eip["AllocationId"], InstanceId=stopped)
    out["eip"] = eip["PublicIp"]
    out["eip_allocation"] = eip["AllocationId"]
    ecs = boto3.client("ecs")
    for command in (["old"], ["new"]):
        ecs.register_task_definition(family="ordinary-batch", containerDefinitions=[{
            "name": "main", "image": "public.ecr.aws/docker/library/busybox:latest", "memory": 128,
            "command": command}])
print(json.dumps(out))
)PY";

// The account-level subscription filter policy (the emulator holds none): every group's events go to a
// function, so the policy names no group of its own.
const char* ACCOUNT_POLICIES = R"({"accountPolicies":[{"policyName":"everything-to-archive",
  "policyType":"SUBSCRIPTION_FILTER_POLICY","scope":"ALL","accountId":"123456789012",
  "policyDocument":"{\"DestinationArn\":\"arn:aws:lambda:us-east-1:123456789012:function:archive\",\"FilterPattern\":\"\",\"Distribution\":\"Random\"}"}]})";

struct Waste {
  std::string rule_id;
  std::string resource;  // a key of the seed's output, or the resource's name
  std::string command;   // what the proposal must still carry
};

struct Scanned {
  std::map<std::string, Finding> findings;  // "rule resource"
  Json ids;
};

Scanned scan(const drossmark::testing::MotoServer& moto, bool traps, const Timestamp& scan_time) {
  moto.reset();
  std::string seed = SEED;
  seed.replace(seed.find("@TRAPS@"), 7, traps ? "True" : "False");
  Scanned out{.ids = Json::parse(moto.run_python(seed))};

  std::optional<drossmark::testing::FaultProxy> proxy;
  std::shared_ptr<aws::AwsSession> session = moto.gap_filled_session();
  if (traps) {
    proxy.emplace(drossmark::testing::FaultProxyOptions{
        .upstream = moto.gap_filled_url(),
        .deny =
            [](const drossmark::testing::ProxiedCall& call) {
              if (call.service == "s3" && call.target.find("ordinary-locked-west") != std::string::npos &&
                  call.target.find("replication") != std::string::npos)
                return true;
              if (call.service == "lambda" && call.region == "ap-southeast-2") return true;
              return call.operation == "DescribeTaskDefinition" &&
                     call.body.find("ordinary-batch:1") != std::string::npos;
            },
        .answer = [](const drossmark::testing::ProxiedCall& call) -> std::optional<drossmark::testing::MadeAnswer> {
          if (call.service != "logs" || call.operation != "DescribeAccountPolicies") return std::nullopt;
          return drossmark::testing::MadeAnswer{
              .headers = {{"Content-Type", "application/x-amz-json-1.1"}}, .head = ACCOUNT_POLICIES};
        }});
    session = aws::make_session(aws::Credentials{.access_key_id = "testing", .secret_access_key = "testing"},
                                "us-east-1", proxy->url());
  }
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(session, registry::all_rules(), &estimator, &checker, "demo");
  // The account's enabled regions as the scan reads them for what another region can name: regions
  // where the emulator serves every service the sources read (it answers some services that botocore
  // does not place with HTTP 500 in opt-in regions, where AWS has no endpoint that resolves).
  core::SharedReads reads;
  references::set_enabled_regions(reads, {"us-east-1", "us-west-2", "eu-west-1"});
  core::ScanOptions options{.scan_time = scan_time};
  options.shared_reads = &reads;
  auto result = runner.scan_with_status(std::vector<std::string>{"us-east-1"}, nullptr, options);
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  for (auto& f : result.findings) out.findings[f.rule_id + " " + f.resource_id] = std::move(f);
  return out;
}

std::string resource_of(const Scanned& scanned, const std::string& key) {
  return scanned.ids.contains(key) ? scanned.ids[key].get<std::string>() : key;
}

std::string proposal_text(const Finding& f) {
  if (!f.remediation) return "";
  return f.remediation->cli_script.value_or("") + "\n" + f.remediation->openops.value_or("");
}

// The same account on an ordinary day (whose levels and money the others must keep), then on a bad day,
// each fault on its own scan:
//   - a service the account never initialised in the region (AWS answers UninitializedAccountException
//     to every read of it): it holds nothing here, so nothing is unread and the scan stays complete;
//   - a data-lake bucket whose own policy refuses the scanner every read: only what AWS lets that bucket's
//     own documents name is unknown (a versioned bucket its replication could target; a bucket of its
//     region the S3 service may write its logs, inventory or analytics to; a function of its region S3
//     may invoke), told as that bucket's refusal. The ordinary account's empty bucket (never versioned, no
//     policy) and idle function (no policy) are none of these: they keep their commands;
//   - per-item reads AWS throttles (subscription filters, function policies) a few times each before
//     answering: read at AWS's pace until they answer;
//   - a region guardrail, a service control policy that denies every call in eu-west-1 but what AWS's
//     region-deny examples leave open (the regions, the bucket listing and a bucket's location, the
//     global services): the region is closed whole, told once apart, makes nothing unknown and leaves
//     the scan complete; the findings its reads could have touched say so and keep their commands;
//   - the same guardrail with eu-west-1 among the regions the user asked for: that region is not
//     scanned, told once with AWS's reason, and the scan is partial; the findings keep their commands;
//   - an allow-list of service control policies that leaves out services the account does not use
//     (glue, EMR, MSK): those services are closed, told apart, and leave the scan complete; the findings
//     their reads could have touched say so and keep their commands;
//   - a service control policy aimed at one action (Lambda's ListFunctions in eu-west-1) while that
//     service's other reads answer there: an ordinary refusal, so what those functions' settings could
//     name is unknown, told as that refusal, without a command.
// In each, the waste nothing uses keeps its level, its money and its command.
struct BadDay {
  const char* name;
  std::string seed;  // Python run after the ordinary seed (boto3 on the emulator)
  std::function<void(drossmark::testing::FaultProxyOptions&)> faults;
  bool complete;  // the scan has no failed look-up
  // Types the faulty resource's own documents could name: their waste is unknown that day, told as the
  // resource's refusal, with no command.
  std::set<std::string> unknown_rules = {};
  // Rules whose waste a service control policy's closed services could have named: each of their
  // findings says so once, naming this (a service and region, or the region), and keeps its command.
  std::set<std::string> closed_rules = {};
  std::string closed = "";
  // What each unread source of those unknown rules' findings says ("" for the locked bucket's refusal).
  std::string unread_says = "";
  // The regions the scan is asked to read.
  std::vector<std::string> regions = {"us-east-1"};
  // Whether the region the organization closes (eu-west-1) may still be sent reads: one read per service
  // tried there at most tells its closure, and then nothing more is sent.
  bool closed_region_read_again = true;
  // Rules whose own listing is refused that day: their runs fail (told as refusals, never as closed) and
  // their waste is not reported.
  std::set<std::string> lost_rules = {};
};

// A bucket of us-east-1 that only a function of eu-west-1 names (an S3 URI in its settings), seeded every
// day: on an ordinary day it is in use; when eu-west-1 is closed whole the finding keeps its command and
// says what was closed (a role the policy exempts may keep using it); when one read there is refused, it
// is unknown, without a command.
const char* NAMED_FROM_EU = R"PY(
s3.create_bucket(Bucket="ordinary-named-from-eu")
boto3.client("lambda", region_name="eu-west-1").create_function(
    FunctionName="eu-archiver", Runtime="python3.12", Role=function_role("eu-archiver"), Handler="handler.handler",
    Code={"ZipFile": FUNCTION_ZIP}, MemorySize=128,
    Environment={"Variables": {"ARCHIVE_TO": "s3://ordinary-named-from-eu/archive/"}})
)PY";

// Lambda's ListFunctions as its REST path asks it ("/2015-03-31/functions/" and its query).
bool lists_functions(const drossmark::testing::ProxiedCall& call) {
  const std::string path = call.target.substr(0, call.target.find('?'));
  return call.service == "lambda" && call.method == "GET" &&
         (path == "/2015-03-31/functions" || path == "/2015-03-31/functions/");
}

// AWS's refusal of a call a service control policy denies (deny) or that none of an allow-list of them
// allows, in the words of its answers: EC2's start with its own sentence.
std::string organization_refusal(const drossmark::testing::ProxiedCall& call, bool deny) {
  const std::string action = call.service + ":" + (call.operation.empty() ? "*" : call.operation);
  return std::string(call.service == "ec2" ? "You are not authorized to perform this operation. " : "") +
         "User: arn:aws:sts::123456789012:assumed-role/DrossmarkScan/scan is not authorized to perform: " +
         action +
         (deny ? " on resource: * with an explicit deny in a service control policy"
               : " because no service control policy allows the " + action + " action");
}

// What AWS's example region-deny policies leave open in the regions they deny (the NotAction lists of the
// Organizations user guide's policy denying access by the requested Region and of Control Tower's region
// deny, which adds a bucket's location, the tagging listing, Compute Optimizer, public ECR and Lightsail's
// Get reads), as far as the scan calls them: EC2's regions and gateways, the bucket listing and a bucket's
// location, and the global or region-agnostic services (by their signing names, the same as their IAM
// names here but for tagging).
bool left_open_by_region_guardrails(const drossmark::testing::ProxiedCall& call) {
  static const std::set<std::string> WHOLE_SERVICES = {
      "ce", "chime", "cloudfront", "compute-optimizer", "config", "cur", "directconnect", "ecr-public",
      "globalaccelerator", "iam", "networkmanager", "organizations", "route53", "route53domains", "shield", "sts",
      "wafv2"};
  if (WHOLE_SERVICES.contains(call.service)) return true;
  if (call.service == "ec2")
    return call.operation == "DescribeRegions" || call.operation == "DescribeTransitGateways" ||
           call.operation == "DescribeVpnGateways";
  if (call.service == "tagging") return call.operation == "GetResources";
  if (call.service == "lightsail") return call.operation.starts_with("Get");
  if (call.service != "s3" || call.method != "GET") return false;
  // REST: s3:ListAllMyBuckets is "GET /", s3:GetBucketLocation "GET /bucket?location" (path style, the
  // query sent as "location=").
  static const std::regex LOCATION("(^|&)location(=|&|$)");
  const auto query = call.target.find('?');
  return call.target.substr(0, query) == "/" ||
         (query != std::string::npos && std::regex_search(call.target.substr(query + 1), LOCATION));
}

// What AWS Organizations' example region deny (the shorter list customers copy) leaves open, as far as the
// scan calls it: EC2's regions and gateways, the bucket listing (not a bucket's location), the account's
// public access block and Multi-Region Access Points, and the global services.
bool left_open_by_organizations_example(const drossmark::testing::ProxiedCall& call) {
  static const std::set<std::string> WHOLE_SERVICES = {
      "acm", "budgets", "ce", "chime", "cloudfront", "config", "cur", "directconnect", "globalaccelerator", "health",
      "iam", "kms", "networkmanager", "organizations", "pricing", "route53", "route53domains", "shield", "sts",
      "support", "trustedadvisor", "waf", "waf-regional", "wafv2", "wellarchitected"};
  if (WHOLE_SERVICES.contains(call.service)) return true;
  if (call.service == "ec2")
    return call.operation == "DescribeRegions" || call.operation == "DescribeTransitGateways" ||
           call.operation == "DescribeVpnGateways";
  if (call.service != "s3" || call.method != "GET") return false;
  const std::string path = call.target.substr(0, call.target.find('?'));
  return path == "/" || path == "/v20180820/configuration/publicAccessBlock" ||
         path.starts_with("/v20180820/mrap/instances");
}

// Two actions a later version of the region deny may leave open that the code's list of them does not
// hold: S3 Control's access point listing and CloudWatch Logs' group listing (the account holds none of
// either in the closed region, so their answers change no finding).
bool left_open_by_a_later_guardrail(const drossmark::testing::ProxiedCall& call) {
  if (left_open_by_region_guardrails(call)) return true;
  if (call.service == "logs") return call.operation == "DescribeLogGroups";
  return call.service == "s3" && call.method == "GET" &&
         call.target.substr(0, call.target.find('?')) == "/v20180820/accesspoint";
}

// Lambda's List* reads by their REST paths (a deny of `lambda:List*`): the collections of functions, event
// source mappings, layers, capacity providers and code signing settings, a function's aliases, versions,
// URLs, event invoke settings and provisioned concurrency, and a resource's tags. The account's settings
// (GetAccountSettings) and one function's reads are not among them.
bool lambda_list(const drossmark::testing::ProxiedCall& call) {
  if (call.service != "lambda" || call.method != "GET") return false;
  static const std::regex LIST(
      "^/[0-9-]+/(functions/?|event-source-mappings/?|layers/?|layers/[^/]+/versions/?|capacity-providers/?|"
      "code-signing-configs/?|functions/[^/]+/(aliases|versions|urls)/?|functions/[^/]+/event-invoke-config/list/?|"
      "tags/.*)$");
  const auto query = call.target.find('?');
  const std::string path = call.target.substr(0, query);
  if (path.find("/provisioned-concurrency") != std::string::npos)
    return query != std::string::npos && call.target.find("List=ALL", query) != std::string::npos;
  return std::regex_match(path, LIST);
}

TEST(OrdinaryAccountAgainstMoto, WasteNothingUsesKeepsItsCommandOnABadDay) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  const Timestamp scan_time = default_clock().now().plus_days(60);
  using drossmark::testing::MadeAnswer;
  using drossmark::testing::ProxiedCall;
  const std::string lake = "ordinary-locked-lake";
  auto throttled = std::make_shared<std::map<std::string, int>>();
  auto throttled_mu = std::make_shared<std::mutex>();
  // A region guardrail on eu-west-1, as AWS's region-deny examples write one: every call signed there is
  // refused with AWS's words for an explicit deny, but those the examples leave open.
  const auto eu_west_guardrail = [](drossmark::testing::FaultProxyOptions& o) {
    o.deny = [](const ProxiedCall& call) {
      return call.region == "eu-west-1" && !left_open_by_region_guardrails(call);
    };
    o.deny_message = [](const ProxiedCall& call) { return organization_refusal(call, true); };
  };
  const auto eu_west_denied_but = [](bool (*left_open)(const ProxiedCall&)) {
    return [left_open](drossmark::testing::FaultProxyOptions& o) {
      o.deny = [left_open](const ProxiedCall& call) { return call.region == "eu-west-1" && !left_open(call); };
      o.deny_message = [](const ProxiedCall& call) { return organization_refusal(call, true); };
    };
  };
  const std::vector<BadDay> days = {
      {"an ordinary day (the levels and money the others must keep)", "",
       [](drossmark::testing::FaultProxyOptions&) {}, true},
      {"a service never initialised in the region", "",
       [](drossmark::testing::FaultProxyOptions& o) {
         o.answer = [](const ProxiedCall& call) -> std::optional<MadeAnswer> {
           if (call.service != "mgn") return std::nullopt;
           return MadeAnswer{.status = 400,
                             .headers = {{"Content-Type", "application/json"},
                                         {"x-amzn-ErrorType", "UninitializedAccountException"}},
                             .head = R"({"message":"Account not initialized","code":"UninitializedAccountException"})"};
         };
       },
       true},
      {"a locked bucket whose own policy refuses the scanner",
       "s3.create_bucket(Bucket='" + lake + "')\ns3.put_object(Bucket='" + lake +
           "', Key='part-0000.parquet', Body=b'x' * 64)\n",
       [lake](drossmark::testing::FaultProxyOptions& o) {
         o.deny = [lake](const ProxiedCall& call) {
           return call.service == "s3" && call.target.find(lake) != std::string::npos;
         };
       },
       false},
      {"per-item reads throttled a few times each before they answer", "",
       [throttled, throttled_mu](drossmark::testing::FaultProxyOptions& o) {
         o.answer = [throttled, throttled_mu](const ProxiedCall& call) -> std::optional<MadeAnswer> {
           const bool filters = call.service == "logs" && call.operation == "DescribeSubscriptionFilters";
           const bool policy = call.service == "lambda" && call.target.find("/policy") != std::string::npos;
           if (!filters && !policy) return std::nullopt;
           {
             std::lock_guard lock(*throttled_mu);
             if (++(*throttled)[call.target + call.body] > 3) return std::nullopt;  // then AWS answers
           }
           if (filters)
             return MadeAnswer{.status = 400,
                               .headers = {{"Content-Type", "application/x-amz-json-1.1"}},
                               .head = R"({"__type":"ThrottlingException","message":"Rate exceeded"})"};
           return MadeAnswer{.status = 429,
                             .headers = {{"Content-Type", "application/json"},
                                         {"x-amzn-ErrorType", "TooManyRequestsException"}},
                             .head = R"({"message":"Rate exceeded","Reason":"CallerRateLimitExceeded"})"};
         };
       },
       true},
      {"a region guardrail: a service control policy denies every call in eu-west-1 but those AWS's "
       "region-deny examples leave open",
       "",
       eu_west_guardrail,
       false,
       {},
       // What another region can name: a bucket, a function, a log group (an instance's, image's or
       // group's own region alone names it).
       {"AWS-S3-001", "AWS-LAMBDA-001", "AWS-CWL-001"},
       "eu-west-1",
       "",
       {"us-east-1"},
       false},
      {"AWS Organizations' example region deny on eu-west-1, which refuses a bucket's location there too",
       "",
       eu_west_denied_but(left_open_by_organizations_example),
       false,
       {},
       {"AWS-S3-001", "AWS-LAMBDA-001", "AWS-CWL-001"},
       "eu-west-1",
       "",
       {"us-east-1"},
       false},
      {"the region deny leaving open two actions the code's list does not hold (S3 Control's access points, "
       "Logs' groups): their answers never reopen the region",
       "",
       eu_west_denied_but(left_open_by_a_later_guardrail),
       false,
       {},
       {"AWS-S3-001", "AWS-LAMBDA-001", "AWS-CWL-001"},
       "eu-west-1",
       "",
       {"us-east-1"},
       false},
      {"a deny of lambda:List* in every region: Lambda's account settings answer, so an ordinary refusal",
       "",
       [](drossmark::testing::FaultProxyOptions& o) {
         o.deny = lambda_list;
         o.deny_message = [](const ProxiedCall&) {
           return "User: arn:aws:sts::123456789012:assumed-role/DrossmarkScan/scan is not authorized to perform: "
                  "lambda:ListFunctions on resource: * with an explicit deny in a service control policy";
         };
       },
       false,
       // What a function's settings and event source mappings can name: a bucket, a log group, an instance,
       // a security group, an image (the function's own listing is refused, so the idle function is not
       // reported).
       {"AWS-S3-001", "AWS-CWL-001", "AWS-EC2-001", "AWS-SG-001", "AWS-AMI-001"},
       {},
       "",
       "(AccessDeniedException: explicit deny in a service control policy)",
       {"us-east-1"},
       true,
       {"AWS-LAMBDA-001", "AWS-LAMBDA-003"}},
      {"a closed region the user asked for: the same guardrail, the scan asked for us-east-1 and eu-west-1",
       "",
       eu_west_guardrail,
       false,
       {},
       {"AWS-S3-001", "AWS-LAMBDA-001", "AWS-CWL-001"},
       "eu-west-1",
       "",
       {"us-east-1", "eu-west-1"},
       false},
      {"an allow-list of service control policies that leaves out services the account does not use",
       "",
       [](drossmark::testing::FaultProxyOptions& o) {
         o.deny = [](const ProxiedCall& call) {
           return call.service == "glue" || call.service == "elasticmapreduce" || call.service == "kafka";
         };
         o.deny_message = [](const ProxiedCall& call) { return organization_refusal(call, false); };
       },
       false,
       {},
       {"AWS-S3-001", "AWS-AMI-001", "AWS-LAMBDA-001", "AWS-SG-001", "AWS-EC2-001", "AWS-CWL-001"},
       // glue, elasticmapreduce or kafka, as each type's sources are
       " in us-east-1"},
      {"a service control policy aimed at one action: Lambda's ListFunctions in eu-west-1, its other reads "
       "answered there",
       "",
       [](drossmark::testing::FaultProxyOptions& o) {
         o.deny = [](const ProxiedCall& call) { return call.region == "eu-west-1" && lists_functions(call); };
         o.deny_message = [](const ProxiedCall&) {
           return "User: arn:aws:sts::123456789012:assumed-role/DrossmarkScan/scan is not authorized to perform: "
                  "lambda:ListFunctions on resource: * with an explicit deny in a service control policy";
         };
       },
       false,
       // What a function's settings of another region can name: a bucket, a function, a log group, an
       // instance (by its addresses).
       {"AWS-S3-001", "AWS-LAMBDA-001", "AWS-CWL-001", "AWS-EC2-001"},
       {},
       "",
       " in eu-west-1 (AccessDeniedException: explicit deny in a service control policy)"},
  };
  const std::vector<Waste> wastes = {
      {"AWS-S3-001", "ordinary-empty-bucket", "s3api delete-bucket"},
      {"AWS-AMI-001", "image", "deregister-image"},
      {"AWS-LAMBDA-001", "function", "delete-function"},
      {"AWS-SG-001", "group", "delete-security-group"},
      {"AWS-EC2-001", "stopped", "terminate-instances"},
      {"AWS-CWL-001", "/aws/codebuild/retired-project", "delete-log-group"},
      {"AWS-CWL-001", "/app/quiet", "delete-log-group"},
  };
  std::map<std::string, Finding> ordinary;  // "rule resource-key" on the ordinary day
  for (const auto& day : days) {
    SCOPED_TRACE(day.name);
    moto->reset();
    std::string seed = SEED;
    seed.replace(seed.find("@TRAPS@"), 7, "False");
    const Json ids = Json::parse(moto->run_python(seed));
    moto->run_python(std::string("import boto3\ns3 = boto3.client('s3')\n") + NAMED_FROM_EU + day.seed);
    drossmark::testing::FaultProxyOptions options{.upstream = moto->gap_filled_url()};
    day.faults(options);
    // The reads refused in the closed region, and those of each service there (by the signing name).
    auto refused_there = std::make_shared<std::map<std::string, int>>();
    auto refused_mu = std::make_shared<std::mutex>();
    if (options.deny) {
      options.deny = [deny = options.deny, refused_there, refused_mu](const ProxiedCall& call) {
        if (!deny(call)) return false;
        if (call.region == "eu-west-1") {
          std::lock_guard lock(*refused_mu);
          ++(*refused_there)[call.service];
        }
        return true;
      };
    }
    drossmark::testing::FaultProxy proxy(options);
    auto session = aws::make_session(aws::Credentials{.access_key_id = "testing", .secret_access_key = "testing"},
                                     "us-east-1", proxy.url());
    const pricing::cost_estimator::CostEstimator estimator;
    const exemptions::label_waiver::ExemptionChecker checker;
    providers::aws::scanner::AWSScanner runner(session, registry::all_rules(), &estimator, &checker, "demo");
    // The account's enabled regions as the scan reads them for what another region can name: regions
    // where the emulator serves every service the sources read (it answers some services that botocore
    // does not place with HTTP 500 in opt-in regions, where AWS has no endpoint that resolves).
    core::SharedReads reads;
    references::set_enabled_regions(reads, {"us-east-1", "us-west-2", "eu-west-1"});
    core::ScanOptions scan_options{.scan_time = scan_time};
    scan_options.shared_reads = &reads;
    auto result = runner.scan_with_status(day.regions, nullptr, scan_options);
    const bool asked = std::find(day.regions.begin(), day.regions.end(), "eu-west-1") != day.regions.end();
    if (!day.closed_region_read_again) {
      // Each service of the closed region is asked there a few times at most: reads already under way
      // when its closure was seen, and one more of another read of it where one alone was refused.
      std::lock_guard lock(*refused_mu);
      int total = 0;
      for (const auto& [service, count] : *refused_there) {
        total += count;
        EXPECT_LE(count, 12) << service;
      }
      EXPECT_LE(total, 160) << "reads sent to the closed region";
      ::testing::Test::RecordProperty(asked ? "reads_sent_to_the_closed_region_asked_for"
                                            : "reads_sent_to_the_closed_region",
                                      total);
      // The region asked for and closed whole is not scanned, told with AWS's reason.
      bool told = false;
      for (const auto& u : result.unscanned_regions)
        told = told || (u.region == "eu-west-1" &&
                        u.reason.find("explicit deny in a service control policy") != std::string::npos);
      EXPECT_EQ(told, asked);
    }
    // A rule run in a region the organization closes fails with the closure, which its region tells.
    for (const auto& failure : result.failed_rules)
      if ((failure.region != "eu-west-1" || day.closed != "eu-west-1") && !day.lost_rules.contains(failure.rule_id))
        ADD_FAILURE() << failure.rule_id << ": " << failure.error;
    // The bucket only eu-west-1's function names: used when that function is read; unknown when a read
    // that could name it was refused alone; judged, with its command and the closure told, when the
    // organization closed the region whole.
    {
      const auto named = std::find_if(result.findings.begin(), result.findings.end(), [](const Finding& f) {
        return f.rule_id == "AWS-S3-001" && f.resource_id == "ordinary-named-from-eu";
      });
      if (day.closed == "eu-west-1") {
        ASSERT_NE(named, result.findings.end());
        EXPECT_NE(proposal_text(*named).find("s3api delete-bucket"), std::string::npos) << proposal_text(*named);
        EXPECT_NE(named->evidence.value("dependency_checks_closed", "").find("eu-west-1"), std::string::npos)
            << named->evidence.dump();
      } else if (named != result.findings.end()) {
        EXPECT_EQ(proposal_text(*named).find("s3api delete-bucket"), std::string::npos) << proposal_text(*named);
        EXPECT_NE(named->impact_reach, BlastRadiusLevel::LOW);
      }
    }
    std::string lookups;
    for (const auto& l : result.failed_lookups)
      lookups += "\n  " + l.rule_id + " " + l.operation + " (" + l.error_code + ")";
    // What the organization closed and the user did not ask for is recorded apart and leaves the scan
    // complete; a region asked for and closed whole is not scanned (partial); a refusal aimed at one action
    // is an ordinary one (partial). The output tells each cause once, on a line of at most 300 characters,
    // the closed region on one line.
    {
      output::manifest::ScanEnvelopeFields told{
          .tenant_id = "demo", .provider = "aws", .regions = day.regions, .scan_profile = "default",
          .findings = result.findings};
      for (const auto& f : result.failed_rules) told.add_failed_rule(f.rule_id, f.region, f.error);
      for (const auto& l : result.failed_lookups) told.add_failed_lookup(l);
      for (const auto& u : result.unscanned_regions) told.add_unscanned_region(u.region, "", u.reason);
      for (const auto& c : result.closed_by_organization)
        told.add_closed_by_organization(result.account_id, c.region, c.service, c.denied_by);
      const bool closure_apart = !day.closed.empty() && !asked;
      EXPECT_EQ(told.is_partial(), !day.complete && !closure_apart) << lookups;
      const auto lines = output::coverage::cause_lines(told);
      std::size_t naming_closed = 0;
      for (const auto& l : lines) {
        EXPECT_LE(l.size(), 300u) << l;
        if (l.find("eu-west-1") != std::string::npos) ++naming_closed;
      }
      if (day.closed == "eu-west-1") {
        EXPECT_EQ(naming_closed, 1u) << joined_text(lines, "\n");
      }
      std::set<std::string> closed_services;
      for (const auto& c : result.closed_by_organization) {
        if (day.closed == "eu-west-1") {
          EXPECT_TRUE(c.region == "eu-west-1" && c.service.empty() && !asked) << c.region << " " << c.service;
        }
        closed_services.insert(c.service);
      }
      if (day.closed == "eu-west-1" && !asked) {
        EXPECT_EQ(closed_services, std::set<std::string>{""});
      }
      if (day.closed.empty()) {
        EXPECT_TRUE(closed_services.empty()) << joined_text({closed_services.begin(), closed_services.end()}, ", ");
      }
      if (day.closed.starts_with(" in ")) {  // the allow-list
        EXPECT_FALSE(closed_services.empty());
        for (const auto& service : closed_services)
          EXPECT_TRUE(service == "glue" || service == "elasticmapreduce" || service == "kafka") << service;
      }
    }
    if (day.complete) {
      EXPECT_TRUE(result.failed_lookups.empty()) << lookups;
    } else if (day.unknown_rules.empty()) {
      // What the refusing bucket could name is none of the waste: the scan is partial for its own reads.
      EXPECT_FALSE(result.failed_lookups.empty());
      // What the organization closed stays a failed look-up, each with AWS's refusal, so that it is told
      // once as the organization's.
      if (!day.closed.empty()) {
        for (const auto& l : result.failed_lookups) {
          EXPECT_TRUE(l.denied_by == "explicit deny in a service control policy" ||
                      l.denied_by == "no service control policy allows it")
              << l.rule_id << " " << l.operation << " " << l.region << " (" << l.error_code << ")";
        }
      }
    } else {
      // The bucket refused the reads of itself; nothing says the scan's identity lacks an action for it.
      // An action refused alone is recorded as the refusal AWS gave, where it was made.
      bool named = false;
      for (const auto& l : result.failed_lookups) {
        if (day.unread_says.empty() && l.operation.find(lake) != std::string::npos)
          named = named || l.error_code == "RefusedByResource";
        if (!day.unread_says.empty() && l.operation == "lambda:ListFunctions" && l.region == "eu-west-1")
          named = named || l.denied_by == "explicit deny in a service control policy";
      }
      EXPECT_TRUE(named) << lookups;
    }
    std::map<std::string, const Finding*> found;
    for (const auto& f : result.findings) found[f.rule_id + " " + f.resource_id] = &f;
    for (const auto& waste : wastes) {
      SCOPED_TRACE(waste.rule_id + " " + waste.resource);
      const std::string resource = ids.contains(waste.resource) ? ids[waste.resource].get<std::string>() : waste.resource;
      const auto it = found.find(waste.rule_id + " " + resource);
      if (day.lost_rules.contains(waste.rule_id)) {
        EXPECT_EQ(it, found.end());
        continue;
      }
      ASSERT_NE(it, found.end()) << "not reported" << lookups;
      const Finding& f = *it->second;
      EXPECT_EQ(f.evidence.value("depended_on_by", Json::array()), Json::array());
      if (day.unknown_rules.contains(waste.rule_id)) {
        const Json unread = f.evidence.value("dependency_checks_unread", Json::array());
        ASSERT_FALSE(unread.empty()) << f.evidence.dump();
        const std::string says =
            day.unread_says.empty() ? "refused by the resource's own policy: " + lake : day.unread_says;
        for (const auto& u : unread) EXPECT_NE(u.get<std::string>().find(says), std::string::npos) << u;
        EXPECT_EQ(proposal_text(f).find(waste.command), std::string::npos) << proposal_text(f);
        EXPECT_NE(f.impact_reach, BlastRadiusLevel::LOW);
        continue;
      }
      EXPECT_EQ(f.evidence.value("dependency_checks_unread", Json::array()), Json::array()) << f.evidence.dump();
      EXPECT_NE(proposal_text(f).find(waste.command), std::string::npos) << proposal_text(f);
      if (day.closed_rules.contains(waste.rule_id)) {
        const std::string closed = f.evidence.value("dependency_checks_closed", "");
        EXPECT_EQ(closed.rfind("closed by a service control policy: not read: ", 0), 0u) << f.evidence.dump();
        EXPECT_NE(closed.find(day.closed), std::string::npos) << closed;
      }
      const std::string key = waste.rule_id + " " + waste.resource;
      if (ordinary.empty() || !ordinary.count(key)) {
        ordinary.emplace(key, f);
        continue;
      }
      EXPECT_EQ(f.impact_reach, ordinary.at(key).impact_reach);
      EXPECT_EQ(f.estimated_monthly_waste_usd, ordinary.at(key).estimated_monthly_waste_usd);
    }
  }
}

// S3's answer to a request for a bucket addressed to another region than the bucket's, as AWS gives it
// before any policy is weighed: 301 PermanentRedirect naming the bucket's region (a bucket's location
// and the bucket listing answer from any region).
std::optional<drossmark::testing::MadeAnswer> wrong_region_answer(const drossmark::testing::ProxiedCall& call,
                                                                  const std::map<std::string, std::string>& homes) {
  if (call.service != "s3" || call.target.starts_with("/v20180820")) return std::nullopt;
  const std::string path = call.target.substr(0, call.target.find('?'));
  const std::string bucket = path.substr(1, path.find('/', 1) == std::string::npos ? std::string::npos : path.find('/', 1) - 1);
  const auto home = homes.find(bucket);
  if (bucket.empty() || home == homes.end() || home->second == call.region) return std::nullopt;
  static const std::regex LOCATION("(^|&)location(=|&|$)");
  const auto query = call.target.find('?');
  if (query != std::string::npos && std::regex_search(call.target.substr(query + 1), LOCATION)) return std::nullopt;
  return drossmark::testing::MadeAnswer{
      .status = 301,
      .headers = {{"Content-Type", "application/xml"}, {"x-amz-bucket-region", home->second}},
      .head = call.method == "HEAD" ? std::string()
                                    : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>PermanentRedirect</Code>"
                                      "<Message>The bucket you are attempting to access must be addressed using the "
                                      "specified endpoint. Please send all future requests to this endpoint.</Message>"
                                      "<Endpoint>" + bucket + ".s3." + home->second + ".amazonaws.com</Endpoint><Bucket>" +
                                          bucket + "</Bucket></Error>"};
}

// The region deny closing us-east-1 (a landing zone governed from another home region), the account's
// buckets in us-west-2 and eu-west-1, the scan asked for us-west-2: every read of a bucket goes to the
// bucket's own region and is judged by it, so the empty bucket keeps its command and the replica a bucket
// of eu-west-1 replicates to stays in use; us-east-1 is closed apart (the scan complete), and nothing more
// than what judged it goes there.
TEST(OrdinaryAccountAgainstMoto, BucketsAreReadInTheirOwnRegionsWhenUsEast1IsClosed) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  using drossmark::testing::ProxiedCall;
  moto->reset();
  moto->run_python(R"PY(
import boto3
west = boto3.client("s3", region_name="us-west-2")
for name in ("west-empty", "west-replica"):
    west.create_bucket(Bucket=name, CreateBucketConfiguration={"LocationConstraint": "us-west-2"})
west.put_bucket_versioning(Bucket="west-replica", VersioningConfiguration={"Status": "Enabled"})
eu = boto3.client("s3", region_name="eu-west-1")
eu.create_bucket(Bucket="eu-source", CreateBucketConfiguration={"LocationConstraint": "eu-west-1"})
eu.put_bucket_versioning(Bucket="eu-source", VersioningConfiguration={"Status": "Enabled"})
eu.put_bucket_replication(Bucket="eu-source", ReplicationConfiguration={
    "Role": "arn:aws:iam::123456789012:role/replication",
    "Rules": [{"ID": "all", "Priority": 1, "Status": "Enabled", "Filter": {"Prefix": ""},
               "DeleteMarkerReplication": {"Status": "Disabled"},
               "Destination": {"Bucket": "arn:aws:s3:::west-replica"}}]})
)PY");
  const std::map<std::string, std::string> homes = {
      {"west-empty", "us-west-2"}, {"west-replica", "us-west-2"}, {"eu-source", "eu-west-1"}};
  auto sent_to_closed = std::make_shared<std::atomic<int>>(0);
  drossmark::testing::FaultProxyOptions options{.upstream = moto->gap_filled_url()};
  options.answer = [homes](const ProxiedCall& call) { return wrong_region_answer(call, homes); };
  options.deny = [sent_to_closed](const ProxiedCall& call) {
    if (call.region != "us-east-1" || left_open_by_region_guardrails(call)) return false;
    ++*sent_to_closed;
    return true;
  };
  options.deny_message = [](const ProxiedCall& call) { return organization_refusal(call, true); };
  drossmark::testing::FaultProxy proxy(options);
  auto session = aws::make_session(aws::Credentials{.access_key_id = "testing", .secret_access_key = "testing"},
                                   "us-west-2", proxy.url());
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  providers::aws::scanner::AWSScanner runner(session, registry::all_rules(), &estimator, &checker, "demo");
  core::SharedReads reads;
  references::set_enabled_regions(reads, {"us-east-1", "us-west-2", "eu-west-1"});
  core::ScanOptions scan_options{.scan_time = default_clock().now().plus_days(60)};
  scan_options.shared_reads = &reads;
  const auto result = runner.scan_with_status(std::vector<std::string>{"us-west-2"}, nullptr, scan_options);

  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  EXPECT_TRUE(result.unscanned_regions.empty());
  ASSERT_EQ(result.closed_by_organization.size(), 1u);
  EXPECT_EQ(result.closed_by_organization[0].region, "us-east-1");
  EXPECT_EQ(result.closed_by_organization[0].service, "");
  // No read of a bucket is told as refused: each went to the bucket's region.
  for (const auto& l : result.failed_lookups)
    EXPECT_NE(l.region, "us-west-2") << l.rule_id << " " << l.operation << " (" << l.error_code << ")";
  const auto finding = [&](const std::string& bucket) -> const Finding* {
    for (const auto& f : result.findings)
      if (f.rule_id == "AWS-S3-001" && f.resource_id == bucket) return &f;
    return nullptr;
  };
  const Finding* empty = finding("west-empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(proposal_text(*empty).find("s3api delete-bucket"), std::string::npos) << proposal_text(*empty);
  EXPECT_EQ(empty->evidence.value("dependency_checks_unread", Json::array()), Json::array()) << empty->evidence.dump();
  if (const Finding* replica = finding("west-replica")) {
    EXPECT_EQ(proposal_text(*replica).find("s3api delete-bucket"), std::string::npos) << proposal_text(*replica);
    EXPECT_NE(replica->evidence.value("depended_on_by", Json::array()), Json::array()) << replica->evidence.dump();
  }
  // What judged the closure, and reads already under way when it came: a few reads at most.
  EXPECT_LE(sent_to_closed->load(), 40);
  ::testing::Test::RecordProperty("reads_sent_to_closed_us_east_1", sent_to_closed->load());
}

TEST(OrdinaryAccountAgainstMoto, WasteNothingUsesKeepsItsLevelMoneyAndCommandBesideWhatRealAccountsHold) {
  drossmark::testing::EnvGuard env;
  DROSSMARK_REQUIRE_MOTO(moto);
  const Timestamp scan_time = default_clock().now().plus_days(60);
  const Scanned plain = scan(*moto, false, scan_time);
  const Scanned trapped = scan(*moto, true, scan_time);

  const std::vector<Waste> wastes = {
      {"AWS-S3-001", "ordinary-empty-bucket", "s3api delete-bucket"},
      {"AWS-AMI-001", "image", "deregister-image"},
      {"AWS-LAMBDA-001", "function", "delete-function"},
      {"AWS-SG-001", "group", "delete-security-group"},
      {"AWS-EC2-001", "stopped", "terminate-instances"},
      {"AWS-CWL-001", "/aws/codebuild/retired-project", "delete-log-group"},
      {"AWS-CWL-001", "/app/quiet", "delete-log-group"},
  };
  for (const auto& waste : wastes) {
    SCOPED_TRACE(waste.rule_id + " " + waste.resource);
    const auto p = plain.findings.find(waste.rule_id + " " + resource_of(plain, waste.resource));
    const auto t = trapped.findings.find(waste.rule_id + " " + resource_of(trapped, waste.resource));
    ASSERT_NE(p, plain.findings.end()) << "not reported on the plain account";
    ASSERT_NE(t, trapped.findings.end()) << "not reported beside the traps";
    EXPECT_EQ(t->second.impact_reach, p->second.impact_reach);
    EXPECT_EQ(t->second.estimated_monthly_waste_usd, p->second.estimated_monthly_waste_usd);
    EXPECT_EQ(t->second.evidence.value("depended_on_by", Json::array()), Json::array());
    EXPECT_EQ(t->second.evidence.value("dependency_checks_unread", Json::array()), Json::array())
        << t->second.evidence.dump();
    EXPECT_NE(proposal_text(p->second).find(waste.command), std::string::npos) << proposal_text(p->second);
    EXPECT_NE(proposal_text(t->second).find(waste.command), std::string::npos) << proposal_text(t->second);
  }

  // The Elastic IP rides along with the stopped instance's proposal: its script names the address.
  const auto stopped = trapped.findings.find("AWS-EC2-001 " + resource_of(trapped, "stopped"));
  ASSERT_NE(stopped, trapped.findings.end());
  const std::string script = proposal_text(stopped->second);
  EXPECT_TRUE(script.find(trapped.ids["eip"].get<std::string>()) != std::string::npos ||
              script.find(trapped.ids["eip_allocation"].get<std::string>()) != std::string::npos)
      << script;
}

}  // namespace
}  // namespace drossmark::rules
