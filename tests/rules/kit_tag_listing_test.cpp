// Tags from the tagging listing (kit/tag_listing): one GetResources listing per region and type, shared by
// every caller of the account's scan; a resource it does not list has no tags; a failed or malformed
// listing leaves every resource's tags unknown.
#include <gtest/gtest.h>

#include "drossmark/core/shared_reads.hpp"
#include "drossmark/rules/kit/tag_listing.hpp"
#include "drossmark/rules/overprovisioned/log_group_without_retention.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules::kit {
namespace {
using drossmark::testing::FakeAws;
using drossmark::testing::tag_mapping;

TEST(TagListing, NamesFromTheArnsTheListingWrites) {
  struct Case {
    std::string type, arn, name;
  };
  const Case cases[] = {
      {LOG_GROUP_TAGS, "arn:aws:logs:eu-west-1:111122223333:log-group:/aws/lambda/x", "/aws/lambda/x"},
      // DescribeLogGroups' "arn" form, with ":*".
      {LOG_GROUP_TAGS, "arn:aws:logs:eu-west-1:111122223333:log-group:/app/y:*", "/app/y"},
      {LOG_GROUP_TAGS, "arn:aws-cn:logs:cn-north-1:111122223333:log-group:a.b#c", "a.b#c"},
      {LOG_GROUP_TAGS, "arn:aws:logs:eu-west-1:111122223333:destination:d", ""},
      {FUNCTION_TAGS, "arn:aws:lambda:eu-west-1:111122223333:function:orders", "orders"},
      {FUNCTION_TAGS, "arn:aws:lambda:eu-west-1:111122223333:function:orders:live", "orders"},
      {FUNCTION_TAGS, "arn:aws:lambda:eu-west-1:111122223333:layer:l:1", ""},
      {BUCKET_TAGS, "arn:aws:s3:::logs.example-1", "logs.example-1"},
      {BUCKET_TAGS, "arn:aws:s3:::bucket/key", ""},
      {BUCKET_TAGS, "arn:aws:s3:eu-west-1:111122223333:accesspoint/ap", ""},
      {BUCKET_TAGS, "arn:aws:lambda:eu-west-1:111122223333:function:f", ""},
      {FUNCTION_TAGS, "not an arn", ""},
      {FUNCTION_TAGS, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tagged_resource_name(c.type, c.arn), c.name) << c.arn;
}

struct Fixture {
  std::shared_ptr<FakeAws> aws = drossmark::testing::fake_account();
  std::shared_ptr<::aws::Session> session = aws->session();  // a Scan holds it by reference
  core::SharedReads reads;
  overprovisioned::log_group_without_retention::NoRetentionLogGroup rule;

  Scan scan(const std::string& region) {
    return Scan(rule, *session, region, "t",
                {.scan_time = drossmark::testing::scan_time(), .shared_reads = &reads});
  }
};

TEST(TagListing, OneListingPerRegionAndTypeForEveryCaller) {
  Fixture f;
  drossmark::testing::script_tag_listing(
      *f.aws, {{LOG_GROUP_TAGS,
                {tag_mapping("arn:aws:logs:eu-west-1:111122223333:log-group:/kept", {{"drossmark:exempt", "2099-01-01"}}),
                 // Once tagged, every tag since removed: listed with none.
                 tag_mapping("arn:aws:logs:eu-west-1:111122223333:log-group:/was-tagged", Json::object())}},
               {FUNCTION_TAGS, {tag_mapping("arn:aws:lambda:eu-west-1:111122223333:function:f", {{"team", "a"}})}}});
  {
    const Scan s = f.scan("eu-west-1");
    EXPECT_EQ(listed_tags(s, LOG_GROUP_TAGS, "/kept"), (TagMap{{"drossmark:exempt", "2099-01-01"}}));
    EXPECT_EQ(listed_tags(s, LOG_GROUP_TAGS, "/was-tagged"), TagMap{});
    EXPECT_EQ(listed_tags(s, LOG_GROUP_TAGS, "/never-listed"), TagMap{});
    EXPECT_EQ(listed_tags(s, FUNCTION_TAGS, "f"), (TagMap{{"team", "a"}}));
    EXPECT_EQ(listed_tags(s, FUNCTION_TAGS, "/kept"), TagMap{});  // another type's listing
  }
  // Another rule run of the same account scan and region reads nothing again; another region reads its own.
  EXPECT_EQ(listed_tags(f.scan("eu-west-1"), LOG_GROUP_TAGS, "/kept").size(), 1u);
  listed_tags(f.scan("us-east-1"), LOG_GROUP_TAGS, "/kept");
  const auto calls = f.aws->calls("resourcegroupstaggingapi", "GetResources");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params, Json::parse(R"({"ResourceTypeFilters": ["logs:log-group"], "ResourcesPerPage": 100})"));
  EXPECT_EQ(calls[0].region, "eu-west-1");
  EXPECT_EQ(calls[1].params["ResourceTypeFilters"], Json::array({"lambda:function"}));
  EXPECT_EQ(calls[2].region, "us-east-1");
}

// A listing that fails, or answers what cannot be read, is no listing: the tags are unknown (the same
// error to every caller, the listing not asked again), never "no tags".
TEST(TagListing, AFailedOrMalformedListingLeavesTheTagsUnknown) {
  {
    Fixture f;
    f.aws->fail("resourcegroupstaggingapi", "GetResources", "AccessDeniedException", "no");
    const Scan s = f.scan("eu-west-1");
    EXPECT_THROW(listed_tags(s, LOG_GROUP_TAGS, "/a"), ::aws::ServiceError);
    EXPECT_THROW(listed_tags(f.scan("eu-west-1"), LOG_GROUP_TAGS, "/b"), ::aws::ServiceError);
    EXPECT_EQ(f.aws->calls("resourcegroupstaggingapi", "GetResources").size(), 1u);
    EXPECT_FALSE(s.checked_tags(TAG_LISTING_OPERATION, [&] { return listed_tags(s, LOG_GROUP_TAGS, "/a"); }));
  }
  const Json malformed[] = {
      Json::parse(R"({"ResourceTagMappingList": [{"Tags": [{"Key": "a", "Value": "b"}]}]})"),
      Json::parse(R"({"ResourceTagMappingList": [{"ResourceARN": "arn:aws:s3:::b", "Tags": [{"Key": "a"}]}]})"),
      Json::parse(R"({"ResourceTagMappingList": [{"ResourceARN": "arn:aws:s3:::b", "Tags": "a"}]})"),
      Json::parse(R"({"ResourceTagMappingList": {"ResourceARN": "arn:aws:s3:::b"}})"),
  };
  for (const Json& answer : malformed) {
    SCOPED_TRACE(answer.dump());
    Fixture f;
    f.aws->on("resourcegroupstaggingapi", "GetResources", answer);
    EXPECT_THROW(listed_tags(f.scan("eu-west-1"), BUCKET_TAGS, "b"), ::aws::MalformedAnswer);
  }
}

TEST(TagListing, ThePlanNamesOneListing) {
  EXPECT_EQ(tag_listing_call("buckets"),
            core::rehearsal::ApiCallDescriptor("resourcegroupstaggingapi", "get_resources", "fixed", 1,
                                               "Tags of the region's buckets from one listing (100 a page; none "
                                               "listed: untagged)"));
}

}  // namespace
}  // namespace drossmark::rules::kit
