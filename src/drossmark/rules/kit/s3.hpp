#pragma once
// S3 look-ups and script blocks shared by the bucket rules: a bucket's tags and region, the lifecycle
// pre-checks that refuse to overwrite foreign rules, the lifecycle proposal script, and the checks that
// stop a bucket removal. Not here: the bucket look-ups of kit/bucket_lookups.hpp, Terraform names
// (proposal_text.hpp), the approval gate (scripts.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/remediation/sanitize.hpp"

namespace drossmark::rules::kit {

using core::schemas::TagMap;
using remediation::sanitize::PlacedArg;

// S3 GetBucketTagging's "TagSet" for a bucket. NoSuchTagSet (an untagged bucket) gives an empty map;
// any other failure (AccessDenied, throttling, transport) propagates: the tags are unknown, not empty.
// Use it through Scan::checked_tags("s3:GetBucketTagging", ...).
TagMap s3_bucket_tags(::aws::Client& s3, const std::string& bucket);

// The region a bucket lives in, from GetBucketLocation: no constraint (absent, null or "") is
// "us-east-1" and the legacy constraint "EU" is "eu-west-1"; other values as given. None when the
// look-up fails with an AWS service error (the bucket cannot be placed, so it is not evaluated).
std::optional<std::string> s3_bucket_region(::aws::Client& s3, const std::string& bucket);

// Script lines (no trailing newlines) that make sure a put-bucket-lifecycle-configuration of the
// bucket in $BUCKET replaces nothing but the rule own_rule_id, since a put replaces every rule:
//   - a bucket without any configuration (NoSuchLifecycleConfiguration) has no rules;
//   - any other failure of the read (access denied, throttling, a missing bucket) stops the script
//     with status 1, as does a missing python3, which reads the JSON: an unknown configuration is
//     never taken for an empty one;
//   - other rules print the error lines and the current configuration and stop with status 1.
// The lines also make the temporary file $LIFECYCLE_FILE (mktemp, removed by an EXIT trap) for the
// caller to write the new configuration into. The caller sets BUCKET, REGION (the bucket's region:
// every call of a script names it) and BUCKET_OWNER (the finding's account: every call passes it as
// --expected-bucket-owner, so a bucket of that name in another account is never read or changed) first,
// and "set -euo pipefail".
std::vector<std::string> s3_lifecycle_precheck_lines(std::string_view own_rule_id);

// Script lines for S3 lifecycle remediations, run before a script replaces a bucket's whole lifecycle
// configuration. The script must have set BUCKET, REGION and BUCKET_OWNER (as above). The lines make WORK_DIR (a private temporary
// directory, removed on exit by a trap: write the new document there, never to a fixed /tmp path)
// and set EXISTING to the number of the bucket's lifecycle rules whose ID is not own_rule_id. Only the
// S3 error NoSuchLifecycleConfiguration counts as "no rules"; any other failure (access denied,
// throttling, no python3 to read the answer, an unreadable answer) stops the script with status 1
// before anything is written, since a guessed 0 would let the script overwrite rules it never saw.
std::vector<std::string> s3_lifecycle_precheck(std::string_view own_rule_id);

// Script lines that stop (exit 1) before a bucket is removed when its versioning is "Enabled" or
// "Suspended" (versions would be lost, and `aws s3 rb` fails on them), or when it is no longer empty.
std::vector<std::string> s3_refuse_versioned_bucket_lines(const PlacedArg& bucket);
std::vector<std::string> s3_refuse_nonempty_bucket_lines(const PlacedArg& bucket);

// A proposal that writes one lifecycle rule into a bucket that has no other (the pre-check of
// s3_lifecycle_precheck_lines refuses to overwrite foreign rules), after reading the bucket's tags again
// (guarded_change.hpp).
struct S3LifecycleScript {
  std::string_view rule_id;  // the finding's rule, for the header
  const core::schemas::Finding& finding;  // its account is the bucket's expected owner
  const PlacedArg& bucket;
  std::string savings;                 // amount_or_na of the finding's waste
  std::vector<std::string> purpose;    // "# ..." lines under the header
  std::string_view lifecycle_rule_id;  // the ID the new rule carries
  std::vector<std::string> rule_body;  // the rule's JSON members after "Filter", indented
  std::string about;                   // what the gate announces, e.g. "About to apply ..."
  std::string done;                    // the closing echo
};
std::vector<std::string> s3_lifecycle_script(const S3LifecycleScript& proposal);

}  // namespace drossmark::rules::kit
