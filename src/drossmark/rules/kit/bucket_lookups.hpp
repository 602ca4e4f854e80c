#pragma once
// The per-bucket look-ups of the S3 storage rules, each recording its failure with the rule run
// (Scan::absorb_failure) instead of passing it off as "no bucket", "another region" or "no tags".
#include <optional>
#include <string>
#include <vector>

#include "drossmark/rules/kit.hpp"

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

// The script with the account check placed after its "set -euo pipefail" line, or none when the
// account is not a 12-digit id (the caller then withholds its commands).
std::optional<std::string> with_account_guard(const std::string& script, const std::string& account_id);

}  // namespace drossmark::rules::kit
