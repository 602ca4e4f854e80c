// The tagging listing over the wire, against the local emulator: its pages followed by their token, log
// groups', functions' and buckets' tags read from it, and a bucket's tags in its own region's listing.
#include <gtest/gtest.h>

#include "drossmark/core/shared_reads.hpp"
#include "drossmark/rules/kit/tag_listing.hpp"
#include "drossmark/rules/overprovisioned/log_group_without_retention.hpp"
#include "rules/rule_test_support.hpp"
#include "support/moto.hpp"

namespace drossmark::rules::kit {
namespace {

TEST(TagListingOverTheWire, TagsOfLogGroupsFunctionsAndBucketsFromTheListing) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  // More tagged groups than one page holds (100), untagged neighbours of each type, and a bucket in
  // another region.
  moto->run_python(R"(import boto3, io, zipfile
logs = boto3.client('logs')
for i in range(105):
    logs.create_log_group(logGroupName='/app/tagged-%03d' % i, tags={'team': 't%d' % i})
logs.create_log_group(logGroupName='/app/plain')
iam = boto3.client('iam')
role = iam.create_role(RoleName='fn-role', AssumeRolePolicyDocument='{}')['Role']['Arn']
code = io.BytesIO()
with zipfile.ZipFile(code, 'w') as z:
    z.writestr('f.py', 'def h(e, c):\n    return 1\n')
lam = boto3.client('lambda')
for name, tags in (('tagged-fn', {'drossmark:exempt': '2099-01-01'}), ('plain-fn', {})):
    lam.create_function(FunctionName=name, Runtime='python3.12', Role=role, Handler='f.h',
                        Code={'ZipFile': code.getvalue()}, Tags=tags)
s3 = boto3.client('s3')
s3.create_bucket(Bucket='tagged-east')
s3.put_bucket_tagging(Bucket='tagged-east', Tagging={'TagSet': [{'Key': 'owner', 'Value': 'ops'}]})
s3.create_bucket(Bucket='plain-east')
s3.create_bucket(Bucket='tagged-west', CreateBucketConfiguration={'LocationConstraint': 'eu-west-1'})
s3.put_bucket_tagging(Bucket='tagged-west', Tagging={'TagSet': [{'Key': 'owner', 'Value': 'data'}]})
)");
  core::SharedReads reads;
  const overprovisioned::log_group_without_retention::NoRetentionLogGroup rule;
  auto session = moto->gap_filled_session();
  const Scan east(rule, *session, "us-east-1", "t", {.scan_time = drossmark::testing::scan_time(), .shared_reads = &reads});
  const Scan west(rule, *session, "eu-west-1", "t", {.scan_time = drossmark::testing::scan_time(), .shared_reads = &reads});

  // Every page of the group listing (105 at 100 a page): the last group's tags are there.
  const auto groups = region_tag_listing(east, LOG_GROUP_TAGS);
  EXPECT_EQ(groups->tags_by_name.size(), 105u);
  EXPECT_EQ(listed_tags(east, LOG_GROUP_TAGS, "/app/tagged-104"), (TagMap{{"team", "t104"}}));
  EXPECT_EQ(listed_tags(east, LOG_GROUP_TAGS, "/app/plain"), TagMap{});

  EXPECT_EQ(listed_tags(east, FUNCTION_TAGS, "tagged-fn"), (TagMap{{"drossmark:exempt", "2099-01-01"}}));
  EXPECT_EQ(listed_tags(east, FUNCTION_TAGS, "plain-fn"), TagMap{});

  EXPECT_EQ(listed_tags(east, BUCKET_TAGS, "tagged-east"), (TagMap{{"owner", "ops"}}));
  EXPECT_EQ(listed_tags(east, BUCKET_TAGS, "plain-east"), TagMap{});
  EXPECT_EQ(listed_tags(west, BUCKET_TAGS, "tagged-west"), (TagMap{{"owner", "data"}}));
}

// The emulator answers the log-group type AWS's ARNs write ("logs:log-group") with nothing, however the
// groups are tagged: that, and only that, is what the gap-filling endpoint mends.
TEST(TagListingOverTheWire, TheEmulatorLacksOnlyTheLogGroupTypeName) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const std::string printed = moto->run_python(R"(import boto3
boto3.client('logs').create_log_group(logGroupName='/app/tagged', tags={'team': 'a'})
tagging = boto3.client('resourcegroupstaggingapi')
print(len(tagging.get_resources(ResourceTypeFilters=['logs:log-group'])['ResourceTagMappingList']))
)");
  EXPECT_EQ(printed, "0\n");
  const Json through_gaps = moto->gap_filled_session()->client("resourcegroupstaggingapi", "us-east-1")
                                ->call("GetResources", {{"ResourceTypeFilters", {"logs:log-group"}}});
  ASSERT_EQ(through_gaps["ResourceTagMappingList"].size(), 1u);
  EXPECT_EQ(through_gaps["ResourceTagMappingList"][0]["ResourceARN"],
            "arn:aws:logs:us-east-1:123456789012:log-group:/app/tagged");
}

}  // namespace
}  // namespace drossmark::rules::kit
