// The table of sources: the embedded one reads and fits the AWS models, the test support answers every
// source of it, and the dry-run plan and permissions list its reads.
#include "drossmark/references/source_table.hpp"

#include <gtest/gtest.h>

#include "aws/wire.hpp"
#include "drossmark/core/detector_core.hpp"
#include "drossmark/core/rehearsal.hpp"
#include "support/fake_aws.hpp"
#include "support/references_support.hpp"

namespace drossmark::references {
namespace {
using core::rehearsal::ApiCallDescriptor;
using testing::FakeAws;

// Written out by hand: 17 types, which the strict-fake test below walks through. A type added to
// ResourceType is not tested there until it is added here too.
const std::vector<ResourceType> ALL_TYPES = {
    ResourceType::INSTANCE,   ResourceType::IMAGE,         ResourceType::SNAPSHOT, ResourceType::VOLUME,
    ResourceType::SECURITY_GROUP, ResourceType::FUNCTION,  ResourceType::LOG_GROUP, ResourceType::BUCKET,
    ResourceType::TABLE,      ResourceType::REPOSITORY,    ResourceType::IMAGE_DIGEST, ResourceType::SECRET,
    ResourceType::DATABASE,   ResourceType::CLUSTER,       ResourceType::ENDPOINT, ResourceType::LOAD_BALANCER,
    ResourceType::NAT_GATEWAY};

TEST(SourceTable, TheEmbeddedTableReadsAndEveryOperationIsInTheModels) {
  const auto table = source_table();
  // An empty table would let the loop below pass without checking anything, so the test stops here
  // in that case.
  ASSERT_FALSE(table->sources.empty());
  for (const auto& s : table->sources) {
    SCOPED_TRACE(s.name());
    EXPECT_FALSE(s.fields.empty());
    const auto model = ::aws::ServiceModel::load(s.service);
    EXPECT_TRUE(model->has_operation(s.operation));
    // A source holds its first follow directly, and each follow may hold a further one behind a
    // pointer. The walk ends at the null of the last link, so listings that need a listing of
    // their own are checked at every depth.
    for (const SourceFollow* f = s.follows ? &*s.follows : nullptr; f; f = f->follows.get()) {
      // A follow without a service is looked up in the model of the source itself, at any depth,
      // and not in that of the link before it.
      const auto listing_model = f->service.empty() ? model : ::aws::ServiceModel::load(f->service);
      EXPECT_TRUE(listing_model->has_operation(f->operation)) << f->operation;
      // IAM actions can differ from the operation's name (ListBuckets needs s3:ListAllMyBuckets),
      // so the models cannot confirm them. Only the "service:action" shape is checked, by its
      // colon.
      EXPECT_NE(f->iam_action.find(':'), std::string::npos);
    }
    EXPECT_NE(s.iam_action.find(':'), std::string::npos);
  }
}

// Each row is refused with std::invalid_argument. The second half of the test covers what the
// parser accepts instead, by default or by leniency.
TEST(SourceTable, ATableThatDoesNotFitIsRefusedNamingWhere) {
  struct Row {
    const char* text;
    const char* says;
  };
  // "says" is a piece of the expected message. Two rows include the "service:operation" in front,
  // which pins down that the message leads to the faulty entry as well as to the missing key.
  const std::vector<Row> rows = {
      {R"({"sources": [{"service": "ec2", "operation": "DescribeAddresses"}]})", "ec2:DescribeAddresses: no \"fields\""},
      {R"({"sources": [{"service": "ec2", "operation": "X", "fields": [{"path": "A[]", "types": ["instance"], "outcome": "maybe"}]}]})",
       "unknown outcome \"maybe\""},
      {R"({"sources": [{"operation": "X", "fields": []}]})", "no \"service\""},
      {R"({"no": "sources"})", "no \"sources\""},
      {R"({"sources": [{"service": "ecs", "operation": "X", "fields": [], "gone_errors": "ClientException"}]})",
       "\"gone_errors\" is not a list"},
      {R"({"sources": [{"service": "ecs", "operation": "X", "fields": [], "gone_errors": [{"message": "gone"}]}]})",
       "ecs:X gone_errors: no \"code\""},
      {"[", "not JSON"},
  };
  for (const auto& row : rows) {
    try {
      SourceTable::parse_text(row.text);
      // Reached only when the parser accepted the text. An exception of another type is not caught
      // below and fails the whole test.
      ADD_FAILURE() << row.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
    }
  }
  // An unknown kind reads as free text (never as a bare name); a type no rule acts on is left out; a
  // field's reason is the reviewer's; "decode": "url" is read.
  const auto t = SourceTable::parse_text(
      R"({"sources": [{"service": "ec2", "operation": "X", "fields": [
           {"path": "A[]", "types": ["instance", "queue"], "kind": "new-kind", "reason": "why"},
           {"path": "B", "types": ["bucket"], "kind": "document", "decode": "url"},
           {"path": "C", "types": ["bucket"], "kind": "dns_name"},
           {"path": "D", "types": ["bucket"], "kind": "text"},
           {"path": "E", "types": ["bucket"]}]}]})");
  // Indexes 0 to 4 are the paths A[], B, C, D and E, in the order of the text.
  const auto& fields = t.sources[0].fields;
  EXPECT_EQ(fields[0].kind, FieldKind::TEXT);
  // "queue" is dropped without an error and "instance" stays, so one unknown type does not cost
  // the field its known ones.
  EXPECT_EQ(fields[0].types, std::vector<ResourceType>{ResourceType::INSTANCE});
  // The field gives no outcome, and the default is the one that blocks. An outcome that is given
  // but unknown is refused, as in the rows above.
  EXPECT_EQ(fields[0].outcome, Outcome::BLOCKS);
  EXPECT_FALSE(fields[0].url_encoded);
  EXPECT_EQ(fields[1].kind, FieldKind::DOCUMENT);
  EXPECT_TRUE(fields[1].url_encoded);
  EXPECT_EQ(fields[2].kind, FieldKind::DNS_NAME);
  EXPECT_EQ(fields[3].kind, FieldKind::TEXT);
  EXPECT_EQ(fields[4].kind, FieldKind::ID);  // a field without a kind holds the id
  // An unknown "decode" is refused, unlike an unknown "kind", which falls back to text.
  EXPECT_THROW(SourceTable::parse_text(
                   R"({"sources": [{"service": "iam", "operation": "X", "fields": [{"path": "A", "types": ["bucket"], "decode": "gzip"}]}]})"),
               std::invalid_argument);
}

// A field that holds whatever its owner is given (many types listed) names the types whose ids carry
// their kind in front by those ids too; a field of one purpose, a policy and IAM's documents do not.
TEST(SourceTable, AFieldOfManyTypesNamesPrefixedIdsTooAndAPolicyDoesNot) {
  // Spliced into the JSON below, so that fields with the very same type list differ only in path,
  // kind or service. Neither IMAGE nor SECURITY_GROUP is in it: where a field names them, that
  // comes from the prefixed ids alone.
  const std::string many = R"(["function", "log_group", "bucket", "table", "secret"])";
  const auto t = SourceTable::parse_text(R"({"sources": [{"service": "lambda", "operation": "X", "fields": [
           {"path": "Env{}", "types": )" + many + R"(, "kind": "value"},
           {"path": "Steps", "types": )" + many + R"(, "kind": "document"},
           {"path": "Redirect.HostName", "types": ["bucket"], "kind": "value"},
           {"path": "Rules[].PolicyDocument", "types": )" + many + R"(, "kind": "document"},
           {"path": "Names[]", "types": )" + many + R"(, "kind": "name"}]},
         {"service": "iam", "operation": "Y", "fields": [
           {"path": "Roles[].Document", "types": )" + many + R"(, "kind": "document"}]}]})");
  const auto& fields = t.sources[0].fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Only Env{} and Steps qualify. Index 2 lists a single type, index 3 has the long list but is
    // a policy document, and index 4 has the long list but holds names.
    const bool by_id = i < 2;
    EXPECT_EQ(fields[i].names(ResourceType::IMAGE), by_id) << fields[i].path;
    EXPECT_EQ(fields[i].names_by_id_only(ResourceType::SECURITY_GROUP), by_id) << fields[i].path;
    // Every one of these fields lists the bucket type, so the answer is false even for the two
    // that accept prefixed ids.
    EXPECT_FALSE(fields[i].names_by_id_only(ResourceType::BUCKET)) << fields[i].path;  // listed: by any key
  }
  // The same type list and the same "document" kind as Steps, but in an IAM source, so an unlisted
  // instance cannot be named. The lambda source can name a NAT gateway, also unlisted, through its
  // first two fields.
  EXPECT_FALSE(t.sources[1].can_name(ResourceType::INSTANCE));
  EXPECT_TRUE(t.sources[0].can_name(ResourceType::NAT_GATEWAY));
}

// Checks three states of the scripted sources: all empty gives NOT_USED, a test's own answers give
// references, and a failed read is reported as unread.
TEST(SourceTable, WithEverySourceScriptedEmptyEveryTypeIsNotUsedOnAStrictFake) {
  auto aws = std::make_shared<FakeAws>();
  testing::script_no_references(*aws);
  core::SharedReads reads;
  auto session = aws->session();
  // One map over one SharedReads answers all 34 questions, 17 types in each of 2 regions.
  ReferenceMap map(*session, "111122223333", reads);
  for (const char* region : {"us-east-1", "eu-west-1"})
    for (auto type : ALL_TYPES) {
      const Usage u = map.usage(region, Candidate{.type = type, .id = "x-1"});
      // The unread sources are printed because a read without an answer would also keep the
      // verdict from being NOT_USED.
      EXPECT_EQ(u.verdict(), Verdict::NOT_USED) << to_text(type) << " " << ::testing::PrintToString(u.unread_texts());
    }
  // A test's own answer replaces the empty one, scripted before or after it.
  auto scripted = std::make_shared<FakeAws>();
  // Scripted before the empty answers, while the Auto Scaling answer comes after them. Both name
  // i-1, so the two counts below show that neither order loses the test's own answer.
  scripted->on("ec2", "DescribeAddresses", {{"Addresses", {{{"InstanceId", "i-1"}, {"PublicIp", "203.0.113.1"}}}}});
  testing::script_no_references(*scripted);
  scripted->on("autoscaling", "DescribeAutoScalingGroups",
               {{"AutoScalingGroups", {{{"AutoScalingGroupARN", "arn:asg"}, {"Instances", {{{"InstanceId", "i-1"}}}}}}}});
  // Each fake gets a fresh SharedReads, so that nothing read through one session can answer for
  // another.
  core::SharedReads reads1;
  auto session1 = scripted->session();
  // The candidate gives no type, so this relies on Candidate's default being a type that both the
  // addresses and the Auto Scaling groups can name.
  const Usage used = ReferenceMap(*session1, "111122223333", reads1).usage("us-east-1", Candidate{.id = "i-1"});
  EXPECT_EQ(used.owner_texts().size(), 1u);
  EXPECT_EQ(used.rider_texts().size(), 1u);
  // A scripted failure makes the types the source can name unknown.
  auto failing = std::make_shared<FakeAws>();
  testing::script_no_references(*failing);
  // Comes after the empty answers and replaces just this one; the other sources still answer
  // empty.
  testing::fail_reference_source(*failing, "autoscaling", "DescribeAutoScalingGroups", "AccessDenied");
  core::SharedReads reads2;
  auto session2 = failing->session();
  const Usage u = ReferenceMap(*session2, "111122223333", reads2).usage("us-east-1", Candidate{.id = "i-1"});
  // The whole list is compared: one failed source gives one entry, in the form "service:operation
  // (error code)", and the sources that answered add nothing.
  EXPECT_EQ(u.unread_texts(), std::vector<std::string>{"autoscaling:DescribeAutoScalingGroups (AccessDenied)"});
}

// A small table whose entries each bring one case for the test below: two sources that follow the
// same ListBuckets, an IAM action that differs from its operation (GetBucketReplication), a source
// without "iam_action" (rds), and a template image that may be an SSM parameter.
const char* const TABLE = R"({"sources": [
  {"service": "ec2", "operation": "DescribeAddresses", "iam_action": "ec2:DescribeAddresses",
   "fields": [{"path": "Addresses[].InstanceId", "types": ["instance"], "kind": "id", "outcome": "rides_along"}]},
  {"service": "s3", "operation": "GetBucketReplication", "iam_action": "s3:GetReplicationConfiguration", "global": true,
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "fields": [{"path": "ReplicationConfiguration.Rules[].Destination.Bucket", "types": ["bucket"], "kind": "arn"}]},
  {"service": "s3", "operation": "GetBucketLogging", "iam_action": "s3:GetBucketLogging", "global": true,
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "fields": [{"path": "LoggingEnabled.TargetBucket", "types": ["bucket"], "kind": "name"}]},
  {"service": "rds", "operation": "DescribeDBInstances",
   "fields": [{"path": "DBInstances[].VpcSecurityGroups[].VpcSecurityGroupId", "types": ["security_group"]}]},
  {"service": "ec2", "operation": "DescribeLaunchTemplateVersions", "iam_action": "ec2:DescribeLaunchTemplateVersions",
   "fields": [{"path": "LaunchTemplateVersions[].LaunchTemplateData.ImageId", "types": ["image"], "kind": "ssm_image"}]},
  {"service": "ssm", "operation": "GetParameters", "iam_action": "ssm:GetParameters",
   "fields": [{"path": "Parameters[].Value", "types": ["image"]}]}
]})";

TEST(SourceTable, SourceCallsAndActionsNameEveryReadOnceForTheTypesAsked) {
  // source_calls and source_actions take no table as an argument; they use the one put in place
  // here. The object needs its name, since an unnamed temporary would be gone before the first
  // call.
  ScopedSourceTable scoped(SourceTable::parse_text(TABLE));
  EXPECT_EQ(source_calls({ResourceType::INSTANCE}),
            (std::vector<ApiCallDescriptor>{{"ec2", "describe_addresses", "per_region_shared", 1,
                                             "What uses what: read once per region and shared by every rule"}}));
  const auto bucket_calls = source_calls({ResourceType::BUCKET});
  // Five is one listing, two reads per bucket and two access point listings. The size is asserted
  // because the indexes below depend on it.
  ASSERT_EQ(bucket_calls.size(), 5u);  // the listing once for both follows
  // The listing comes before the reads that take their bucket names from it. It is shared by the
  // account, while each read that follows is repeated per bucket, hence "per_resource".
  EXPECT_EQ(bucket_calls[0].operation(), "list_buckets");
  EXPECT_EQ(bucket_calls[0].call_pattern(), "per_account_shared");
  EXPECT_EQ(bucket_calls[1].operation(), "get_bucket_replication");
  EXPECT_EQ(bucket_calls[1].call_pattern(), "per_resource");
  EXPECT_EQ(bucket_calls[2].operation(), "get_bucket_logging");
  // The access points that resolve to their buckets: no source of the table, read for buckets alone.
  EXPECT_EQ(bucket_calls[3].service(), "s3control");
  EXPECT_EQ(bucket_calls[3].operation(), "list_access_points");
  EXPECT_EQ(bucket_calls[3].call_pattern(), "per_region_shared");
  EXPECT_EQ(bucket_calls[4].operation(), "list_multi_region_access_points");
  EXPECT_EQ(bucket_calls[4].call_pattern(), "per_account_shared");
  EXPECT_EQ(source_actions({ResourceType::BUCKET}),
            (std::vector<std::string>{"s3:ListAllMyBuckets", "s3:GetReplicationConfiguration", "s3:GetBucketLogging",
                                      "s3:ListAccessPoints", "s3:ListMultiRegionAccessPoints"}));
  // The rds source declares no action, so "service:operation" is used in its place.
  EXPECT_EQ(source_actions({ResourceType::SECURITY_GROUP}), std::vector<std::string>{"rds:DescribeDBInstances"});
  EXPECT_EQ(source_calls({ResourceType::SECURITY_GROUP})[0].operation(), "describe_db_instances");
  // Images: the templates, and the SSM reads that resolve their parameters (the resolver is no source).
  EXPECT_EQ(source_actions({ResourceType::IMAGE}),
            (std::vector<std::string>{"ec2:DescribeLaunchTemplateVersions", "ssm:GetParameters"}));
  // No field of this table lists TABLE, so nothing is planned, not even the access point reads
  // that buckets get.
  EXPECT_TRUE(source_calls({ResourceType::TABLE}).empty());
}

TEST(SourceTable, SnakeCaseSpellsOperationsAsTheSdkDoes) {
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"ListTargetsByRule", "list_targets_by_rule"},
      {"DescribeDBInstances", "describe_db_instances"},
      {"GetBucketReplication", "get_bucket_replication"},
      {"DescribeVpcEndpointServiceConfigurations", "describe_vpc_endpoint_service_configurations"},
      {"ListEventSourceMappings", "list_event_source_mappings"},
      {"GetParameters", "get_parameters"}};
  for (const auto& [in, out] : rows) EXPECT_EQ(snake_case(in), out);
}

// A rule that declares the map's calls, for the planner.
class DeclaringRule : public core::detector_core::BaseRule {
 public:
  // Passes the id, the calls and the global flag on to BaseRule, which is where the planner gets
  // them. The flag defaults to a regional rule.
  DeclaringRule(std::string id, std::vector<ApiCallDescriptor> calls, bool global = false)
      : BaseRule({.rule_id = std::move(id), .resource_type = "x", .api_calls = std::move(calls), .is_global = global}) {}
  // This and the two overrides below return fixed empty or low results and make no AWS call; they
  // exist so that the class can be instantiated.
  std::vector<core::schemas::Finding> scan(::aws::Session&, const std::string&, const std::string&,
                                           core::ScanOptions) const override {
    return {};
  }
  core::schemas::Remediation generate_remediation(const core::schemas::Finding&) const override { return {}; }
  core::schemas::BlastRadiusLevel assess_impact_reach(::aws::Session&, const Json&, const std::string&) const override {
    return core::schemas::BlastRadiusLevel::LOW;
  }
};

// Counted per rule, R-1 alone would give 2 calls x 2 regions x 2 accounts = 8, already more than
// the 6 expected for all three rules.
TEST(SourceTable, ThePlannerCountsASharedReadOncePerRegionOrAccountNotOncePerRule) {
  const ApiCallDescriptor regional("ec2", "describe_addresses", "per_region_shared", 1, "shared");
  const ApiCallDescriptor global("cloudfront", "list_distributions", "per_account_shared", 1, "shared");
  // R-1 and R-2 declare the same two calls. R-3 is a global rule that declares a regional call,
  // and it must not add a further count for a read the others already cover.
  std::vector<core::rehearsal::DryRunPlanner::RulePtr> rules = {
      std::make_shared<DeclaringRule>("R-1", std::vector<ApiCallDescriptor>{regional, global}),
      std::make_shared<DeclaringRule>("R-2", std::vector<ApiCallDescriptor>{regional, global}),
      std::make_shared<DeclaringRule>("R-3", std::vector<ApiCallDescriptor>{regional}, true)};
  const auto plan = core::rehearsal::DryRunPlanner(rules, {"us-east-1", "eu-west-1"},
                                                   std::vector<std::string>{"111111111111", "222222222222"})
                        .plan();
  // Per account: the regional read in each of 2 regions, the global one once: 3; two accounts: 6.
  EXPECT_EQ(plan.summary.total_fixed_calls, 6);
  // Adds up the counts of the single entries, which must agree with the summary. Repeated
  // declarations therefore may not carry a count of their own.
  long long counted = 0;
  for (const auto& e : plan.api_calls)
    for (const auto& c : e.calls) counted += c["estimated_count"].get<long long>();
  EXPECT_EQ(counted, 6);
  // The first entry of an account and region that declares it carries the count.
  EXPECT_EQ(plan.api_calls[0].rule_id, "R-1");
  // Calls keep the order in which the rule declared them: 0 is the regional read, 1 the global
  // one. R-1 is the first to declare both, so both counts are on its first entry.
  EXPECT_EQ(plan.api_calls[0].calls[0]["estimated_count"], 1);
  EXPECT_EQ(plan.api_calls[0].calls[1]["estimated_count"], 1);
}

}  // namespace
}  // namespace drossmark::references
