#pragma once
// The per-bucket look-ups of the S3 storage rules, each recording its failure with the rule run
// (Scan::absorb_failure) instead of passing it off as "no bucket", "another region" or "no tags"; the
// walk over the scanned region's buckets built on them, the price mark of the rules that count at the
// built-in S3 Standard price, and a bucket's candidate and usage for the rules that remove one.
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
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/tag_listing.hpp"

namespace drossmark::rules::kit {

// ---------------------------------------------------------------------------------------------------
// The account's buckets and each bucket's own documents, each read once for the account's scan and
// shared by every bucket rule of every region and the reference map (core::shared_call): one
// ListBuckets, the tags of a region's buckets from one tagging listing (tag_listing.hpp), and one
// GetBucketLifecycleConfiguration, GetBucketVersioning, GetBucketPolicy,
// GetBucketNotificationConfiguration... per bucket, however many rules ask.

// Every bucket ListBuckets lists (at its largest page, which also gives each bucket's BucketRegion);
// throws the listing's error.
std::vector<Json> account_buckets(const Scan& s);

// The answer of one of a bucket's own reads ({"Bucket": bucket}); throws the read's error (the same one
// to every rule that asks).
Json bucket_read(const Scan& s, const std::string& operation, const std::string& bucket);

// The region of a listed bucket: its BucketRegion, else GetBucketLocation (read once for the scan), where
// no constraint is "us-east-1" and the legacy "EU" is "eu-west-1". Throws the look-up's error.
std::string listed_bucket_region(const Scan& s, const Json& listed);

// The tags of a bucket of the scanned region, from the region's tagging listing of buckets (a bucket it
// does not list has none); throws the listing's failure: the tags are unknown, not empty.
TagMap bucket_tags(const Scan& s, const std::string& bucket);

// S3 answers thousands of reads a second per bucket: what bounds a bucket's own reads is the round
// trip, so more buckets at once than the rates of other services would keep busy.
inline constexpr std::size_t BUCKET_READS_AT_ONCE = 24;

// The region look-up of listed_bucket_region for the dry-run plan: made only for a bucket the listing
// gives without its BucketRegion (AWS gives every bucket's), once for the account.
core::rehearsal::ApiCallDescriptor bucket_location_call();

// Every listed bucket; none after recording "s3:ListBuckets" (resources unjudged: unknown) when the
// listing fails with an AWS error. The caller keeps its own log line.
std::optional<std::vector<Json>> list_buckets_recorded(const Scan& s);

// The bucket's region as listed_bucket_region reads it; none after recording "s3:GetBucketLocation" (one
// bucket unjudged) when the look-up fails with an AWS error.
std::optional<std::string> bucket_region_recorded(const Scan& s, const Json& listed);

// The tags of a bucket of the scanned region as bucket_tags reads them; none after recording
// "tag:GetResources" when they cannot be read, so the bucket's exemption and parking are unknown and it
// is not reported.
std::optional<TagMap> bucket_tags_recorded(const Scan& s, const std::string& bucket);

// The buckets a storage rule judges in the scanned region: visit(name, tags, cw) for every listed bucket
// in the region whose tags could be read and that no exemption or parking keeps out (Scan::skip), in
// listing order. The scan's own store bucket is left out; a bucket whose region or tags cannot be read is
// recorded as above and left out. False when the listing itself failed (recorded; the caller keeps its
// own log line).
// Each bucket's reads go on side by side from the moment the listing is read (walk_with_reads_ahead),
// while the walk judges, in listing order, the buckets already read: its region, and for a bucket of the
// region that no exemption or parking keeps out what `ahead` reads of it (its documents through
// bucket_read, its metrics on `cw`, the bucket's own collector, whose cache answers the walk's same
// requests: visit is given it), under the rule's own conditions. Nothing is recorded ahead, and `ahead`
// may throw: the walk meets every answer and failure again, read once, and records failures in listing
// order as a serial walk did.
// `per_bucket`: the reads a bucket takes, announced to the progress display once the listing is read
// (item_reads.hpp) and counted off as each bucket's reads ahead end.
using BucketVisit = std::function<void(const std::string& name, const TagMap& tags,
                                       providers::aws::cloudwatch::CloudWatchMetricsCollector& cw)>;
using BucketReadsAhead =
    std::function<void(const std::string& bucket, providers::aws::cloudwatch::CloudWatchMetricsCollector& cw)>;
bool for_each_region_bucket(const Scan& s, providers::aws::cloudwatch::CloudWatchMetricsCollector& rules_cw,
                            const BucketVisit& visit, const BucketReadsAhead& ahead = {},
                            const std::vector<ItemRead>& per_bucket = {});

// The bucket's S3 Standard size in bytes (the largest daily BucketSizeBytes of the last lookback_days, 0
// without a datapoint); none after recording the metric's failure (one bucket unjudged) when CloudWatch
// cannot be read.
std::optional<double> standard_storage_bytes(const Scan& s,
                                             providers::aws::cloudwatch::CloudWatchMetricsCollector& cw,
                                             const std::string& bucket, int lookback_days);
// The same read made ahead, recording nothing: the size, none when it failed (the failure stays in cw's
// cache, for the walk to meet and record).
std::optional<double> standard_storage_bytes_ahead(const Scan& s,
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
// A bucket a rule would remove or call unused, asked about through the reference map (kit/references):
// what the account's services name it in comes from the map; what the bucket's own configuration says
// of others that write to it or read from it is read here.

// The bucket as the map's candidate: its name and ARN (in the scan's partition), and the trait
// "unversioned" when GetBucketVersioning answers without a Status (versioning never enabled: no
// replication can target it). A failed versioning read is recorded and leaves the trait out.
Candidate bucket_candidate(const Scan& s, const std::string& bucket);

// What the bucket's own configuration says of others that use it, as references that block its removal:
// its policy's grants to AWS services (a trail, a load balancer's access logs, server access logging,
// inventory reports...), website hosting, and ACL grants (the S3 log delivery group, other accounts). Its
// policy's grants to other accounts and to everyone are possible uses (bucket_policy_uses). A read that
// fails (recorded, one bucket unjudged) is an unread source.
Usage bucket_own_usage(const Scan& s, const std::string& bucket);

// The bucket's whole usage: the map's answer for the candidate (replication into it among its sources)
// and what its own configuration says.
Usage bucket_usage(const Scan& s, const Candidate& candidate);

// The bucket's own documents bucket_candidate and bucket_usage read (its versioning, website, policy and
// ACL), read ahead into the scan's shared reads, recording nothing: the walk meets each answer or failure.
void read_bucket_usage_ahead(const Scan& s, const std::string& bucket);
// Those reads, as a bucket's reads ahead are announced (ItemReads).
const std::vector<ItemRead>& bucket_usage_reads();

// The calls of bucket_candidate and bucket_usage for the dry-run plan: the versioning, policy, website
// and ACL reads of each candidate, and the map's reads of
// what can name a bucket.
std::vector<core::rehearsal::ApiCallDescriptor> bucket_usage_calls();

// Who a bucket policy document (its JSON text) lets in that the scan sees: AWS services, everyone held
// to this account by a condition, federated and canonical users. One text per grant, in statement order.
std::vector<std::string> bucket_policy_grants(const std::string& policy_text, const std::string& account_id);
// What a bucket policy lets another account's principals (or everyone not held to this account) do, one
// text per principal with its actions and statement ("444455556666: s3:GetObject (statement 'partner')"):
// uses the scan cannot see, so possible uses of the bucket.
std::vector<std::string> bucket_policy_uses(const std::string& policy_text, const std::string& account_id);

}  // namespace drossmark::rules::kit
