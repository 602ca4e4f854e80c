#pragma once
// The per-bucket look-ups of the S3 storage rules, each recording its failure with the rule run
// (Scan::absorb_failure) instead of passing it off as "no bucket", "another region" or "no tags"; the
// walk over the scanned region's buckets built on them, and the price mark of the rules that count at
// the built-in S3 Standard price.
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/dependents.hpp"

namespace drossmark::rules::kit {

// Every ListBuckets page; none after recording "s3:ListBuckets" (resources unjudged: unknown) when the
// listing fails with an AWS error. The caller keeps its own log line.
std::optional<std::vector<Json>> list_buckets_recorded(const Scan& s, ::aws::Client& s3);

// The bucket's region as s3_bucket_region reads it; none after recording "s3:GetBucketLocation" (one
// bucket unjudged) when the look-up fails with an AWS error.
std::optional<std::string> bucket_region_recorded(const Scan& s, ::aws::Client& s3, const std::string& bucket);

// The bucket's tags (NoSuchTagSet: none); none after recording "s3:GetBucketTagging" when they cannot be
// read, so the bucket's exemption and parking are unknown and it is not reported.
std::optional<TagMap> bucket_tags_recorded(const Scan& s, ::aws::Client& s3, const std::string& bucket);

// The buckets a storage rule judges in the scanned region: visit(name, tags) for every listed bucket in
// the region whose tags could be read and that no exemption or parking keeps out (Scan::skip), in listing
// order. The scan's own store bucket is left out; a bucket whose region or tags cannot be read is
// recorded as above and left out. False when the
// listing itself failed (recorded; the caller keeps its own log line).
bool for_each_region_bucket(const Scan& s, ::aws::Client& s3,
                            const std::function<void(const std::string& name, const TagMap& tags)>& visit);

// The bucket's S3 Standard size in bytes (the largest daily BucketSizeBytes of the last lookback_days, 0
// without a datapoint); none after recording the metric's failure (one bucket unjudged) when CloudWatch
// cannot be read.
std::optional<double> standard_storage_bytes(const Scan& s,
                                             providers::aws::cloudwatch::CloudWatchMetricsCollector& cw,
                                             const std::string& bucket, int lookback_days);

// Marks the evidence as priced at the built-in us-east-1 S3 Standard price (price_per_gb a GB-month),
// since the region's snapshot price is not used.
void mark_builtin_standard_price(Json& evidence, const std::string& region, double price_per_gb);

// The script with the account check placed after its "set -euo pipefail" line, or none when the
// account is not a 12-digit id (the caller then withholds its commands). region: the finding's.
std::optional<std::string> with_account_guard(const std::string& script, const std::string& account_id,
                                              const std::string& region);

// ---------------------------------------------------------------------------------------------------
// What else uses a bucket, for the rules that delete a bucket or call it unused: other buckets of the
// account replicating into it or exporting inventory or analytics to it, CloudFront origins, VPC flow
// logs, Athena workgroup result locations and AWS Config delivery channels writing to it, and the
// bucket's own policy, ACL and website hosting. The account-wide reads (every bucket's configuration,
// CloudFront) are made once for the account's scan, the regional ones once per region; each runs on
// the first of() of a rule run and records its failures with that run.
class BucketDependents {
 public:
  explicit BucketDependents(const Scan& s) : s_(s) {}
  // Everything that names the bucket, and the places that could not be read. Reads the bucket's own
  // policy, ACL and website configuration (failures recorded, one bucket unjudged each).
  Dependents of(::aws::Client& s3, const std::string& bucket);

  // One account's configurations naming buckets: bucket -> what names it, and the sources that failed.
  struct Uses {
    std::multimap<std::string, std::string> by_bucket;
    std::vector<std::pair<std::string, std::string>> failures;  // (operation of the place, error code)
  };

 private:
  void read_shared();
  const Scan& s_;
  bool read_ = false;
  struct Source {
    std::string operation;
    std::shared_ptr<const Uses> uses;
  };
  std::vector<Source> sources_;
};

// The bucket an S3 ARN ("arn:aws:s3:::name" or "arn:aws:s3:::name/prefix") or an "s3://name/path"
// location names; none for any other text.
std::optional<std::string> bucket_of_s3_location(const std::string& location);
// The bucket a CloudFront origin's domain names ("name.s3.amazonaws.com", "name.s3.eu-west-1.amazonaws.com",
// "name.s3-website-us-east-1.amazonaws.com", "name.s3-website.eu-west-1.amazonaws.com"); none otherwise.
std::optional<std::string> bucket_of_origin_domain(const std::string& domain);
// Who a bucket policy document (its JSON text) lets in besides the account's own principals: everyone
// ("*"), other accounts, AWS services. One text per grant, in statement order.
std::vector<std::string> bucket_policy_grants(const std::string& policy_text, const std::string& account_id);

// The calls of the look-ups of what else uses a bucket, as a rule that reads them declares them for the
// dry-run plan (the same for every bucket rule that reads them).
std::vector<core::rehearsal::ApiCallDescriptor> bucket_user_calls();

}  // namespace drossmark::rules::kit
