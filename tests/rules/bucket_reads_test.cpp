// The bucket rules of several regions and the reference map over one account scan's shared reads: the
// account's buckets are listed once, with their regions, and each bucket's own documents are read once
// however many rules and the map ask for them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "drossmark/core/shared_reads.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/rules/orphaned/orphan_bucket.hpp"
#include "drossmark/rules/orphaned/stale_multipart_uploads.hpp"
#include "drossmark/rules/overprovisioned/versioning_without_lifecycle.hpp"
#include "rules/dependents_support.hpp"
#include "rules/rule_test_support.hpp"

namespace drossmark::rules {
namespace {
using drossmark::testing::FakeAws;

// What can name a bucket: its replication (read per bucket of the listing) and policies of buckets
// (the same document the bucket rules read for their own grants).
const char* const SOURCES = R"({"sources": [
  {"service": "s3", "operation": "GetBucketReplication", "global": true,
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "referrer": "Buckets[].Name", "absent_codes": ["ReplicationConfigurationNotFoundError"],
   "fields": [{"path": "ReplicationConfiguration.Rules[].Destination.Bucket", "types": ["bucket"], "kind": "arn"}]},
  {"service": "s3", "operation": "GetBucketPolicy", "global": true,
   "follows": {"operation": "ListBuckets", "items": "Buckets[]", "bind": {"Bucket": "Name"}},
   "referrer": "Buckets[].Name", "absent_codes": ["NoSuchBucketPolicy"],
   "fields": [{"path": "Policy", "types": ["bucket"], "kind": "document"}]}
]})";

aws::ServiceError none(const char* code) { return aws::ServiceError(code, "none", 404, ""); }

// Three empty buckets without lifecycle, tags (the tagging listing lists none) or versioning: two listed
// with their region, one from an endpoint that lists none (its location is asked).
std::shared_ptr<FakeAws> account() {
  auto aws = drossmark::testing::fake_account();
  drossmark::testing::script_no_bucket_users(*aws);
  aws->on("s3", "ListBuckets",
          {{"Buckets",
            {{{"Name", "east"}, {"CreationDate", "2024-01-01T00:00:00Z"}, {"BucketRegion", "us-east-1"}},
             {{"Name", "west"}, {"CreationDate", "2024-01-01T00:00:00Z"}, {"BucketRegion", "eu-west-1"}},
             {{"Name", "unplaced"}, {"CreationDate", "2024-01-01T00:00:00Z"}}}}});
  aws->on("s3", "GetBucketLocation", {{"LocationConstraint", "eu-west-1"}});
  aws->on("s3", "ListObjectsV2", {{"KeyCount", 0}});
  aws->on("s3", "ListObjectVersions", Json::object());
  aws->on("s3", "ListMultipartUploads", Json::object());
  aws->handle("s3", "GetBucketLifecycleConfiguration",
              [](const Json&, const std::string&) -> Json { throw none("NoSuchLifecycleConfiguration"); });
  aws->handle("s3", "GetBucketReplication",
              [](const Json&, const std::string&) -> Json { throw none("ReplicationConfigurationNotFoundError"); });
  return aws;
}

TEST(BucketReads, EachBucketDocumentIsReadOnceForTheRulesAndTheMap) {
  references::ScopedSourceTable table(references::SourceTable::parse_text(SOURCES));
  auto aws = account();
  core::SharedReads reads;
  core::ScanOptions options;
  options.scan_time = drossmark::testing::scan_time();
  options.shared_reads = &reads;
  std::multiset<std::string> found;
  for (const char* region : {"us-east-1", "eu-west-1"}) {
    for (const auto& f : orphaned::orphan_bucket::OrphanedS3Bucket().scan(*aws->session(), region, "t", options))
      found.insert(f.resource_id + "@" + region);
    orphaned::stale_multipart_uploads::IncompleteMultipartUploads().scan(*aws->session(), region, "t", options);
    overprovisioned::versioning_without_lifecycle::VersioningWithoutLifecycle().scan(*aws->session(), region, "t",
                                                                                     options);
  }
  // Each bucket judged in its own region only.
  EXPECT_EQ(found, (std::multiset<std::string>{"east@us-east-1", "west@eu-west-1", "unplaced@eu-west-1"}));

  // One listing for the account, asked in the form that gives each bucket's region.
  const auto listings = aws->calls("s3", "ListBuckets");
  ASSERT_EQ(listings.size(), 1u);
  EXPECT_EQ(listings[0].params, (Json{{"MaxBuckets", 10000}}));
  // Only the bucket listed without a region is located.
  ASSERT_EQ(aws->calls("s3", "GetBucketLocation").size(), 1u);
  EXPECT_EQ(aws->calls("s3", "GetBucketLocation")[0].params, (Json{{"Bucket", "unplaced"}}));

  // Tags (three rules): one listing per region; a bucket's own tags are read once, only where its removal
  // is proposed (the listing may not yet show a tag just set).
  std::map<std::string, int> own_tags;
  for (const auto& call : aws->calls("s3", "GetBucketTagging")) ++own_tags[call.params.at("Bucket").get<std::string>()];
  EXPECT_EQ(own_tags, (std::map<std::string, int>{{"east", 1}, {"unplaced", 1}, {"west", 1}}));
  std::multiset<std::string> tag_listings;
  for (const auto& call : aws->calls("resourcegroupstaggingapi", "GetResources")) {
    EXPECT_EQ(call.params, Json::parse(R"({"ResourceTypeFilters": ["s3:bucket"], "ResourcesPerPage": 100})"));
    tag_listings.insert(call.region);
  }
  EXPECT_EQ(tag_listings, (std::multiset<std::string>{"eu-west-1", "us-east-1"}));
  // Lifecycle (two), versioning (two), the policy (a rule and the map), replication (the map for every
  // rule run): each once per bucket.
  for (const char* operation : {"GetBucketLifecycleConfiguration", "GetBucketVersioning",
                                "GetBucketPolicy", "GetBucketReplication", "GetBucketAcl", "GetBucketWebsite"}) {
    SCOPED_TRACE(operation);
    std::map<std::string, int> per_bucket;
    for (const auto& call : aws->calls("s3", operation)) ++per_bucket[call.params.at("Bucket").get<std::string>()];
    EXPECT_EQ(per_bucket, (std::map<std::string, int>{{"east", 1}, {"unplaced", 1}, {"west", 1}}));
  }
}

// A document whose read failed is the same failure for every rule that needed it (each records it),
// and is not asked again.
TEST(BucketReads, AFailedDocumentIsOneReadAndEveryRuleRecordsIt) {
  references::ScopedSourceTable table(references::SourceTable::parse_text(SOURCES));
  auto aws = account();
  aws->fail("s3", "GetBucketLifecycleConfiguration", "AccessDenied");
  core::SharedReads reads;
  core::ScanOptions options;
  options.scan_time = drossmark::testing::scan_time();
  options.shared_reads = &reads;
  const auto orphan = drossmark::testing::scan_recording_lookups(orphaned::orphan_bucket::OrphanedS3Bucket(),
                                                                 *aws->session(), "us-east-1", options);
  const auto stale = drossmark::testing::scan_recording_lookups(
      orphaned::stale_multipart_uploads::IncompleteMultipartUploads(), *aws->session(), "us-east-1", options);
  EXPECT_TRUE(orphan.findings.empty());
  for (const auto* run : {&orphan, &stale}) {
    bool recorded = false;
    for (const auto& lookup : run->lookups)
      recorded = recorded || (lookup.operation == "s3:GetBucketLifecycleConfiguration" && lookup.error_code == "AccessDenied");
    EXPECT_TRUE(recorded);
  }
  EXPECT_EQ(aws->calls("s3", "GetBucketLifecycleConfiguration").size(), 1u);  // "east" alone is in us-east-1
}

}  // namespace
}  // namespace drossmark::rules
