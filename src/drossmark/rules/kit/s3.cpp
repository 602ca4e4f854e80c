/*
 * Looks up a bucket's tags and region, and builds the bash lines of bucket remediations without
 * running them. The blocks depend on shell variables set by earlier lines: s3_lifecycle_script
 * emits BUCKET, REGION and BUCKET_OWNER, then the pre-check that creates LIFECYCLE_FILE, the
 * document written into it, the approval gate, the tag re-check and at last the put. Moving a
 * block can leave a later one with an unset variable or put the change ahead of its guards.
 */
#include "drossmark/rules/kit/s3.hpp"

#include "drossmark/rules/kit/guarded_change.hpp"

#include "drossmark/rules/kit/proposal_text.hpp"
#include "drossmark/rules/kit/scan_context.hpp"
#include "drossmark/rules/kit/scripts.hpp"
#include "drossmark/rules/kit/tags.hpp"

namespace drossmark::rules::kit {

TagMap s3_bucket_tags(::aws::Client& s3, const std::string& bucket) {
  try {
    Json out = s3.call("GetBucketTagging", {{"Bucket", bucket}});
    // Through members, an absent or null TagSet reads as an empty list, while one of another type
    // throws MissingField instead of passing for an untagged bucket.
    return tags_from_list(members(out, "TagSet"), MissingTagField::Empty);
  } catch (const ::aws::ServiceError& e) {
    // NoSuchTagSet is how S3 says "no tags"; any other failure leaves the tags unknown.
    if (e.code() == "NoSuchTagSet") return {};
    throw;
  }
}

std::optional<std::string> s3_bucket_region(::aws::Client& s3, const std::string& bucket) {
  Json location;
  try {
    location = s3.call("GetBucketLocation", {{"Bucket", bucket}});
  } catch (const ::aws::ServiceError&) {
    // Only a ServiceError becomes none; exceptions of other types go on to the caller.
    return std::nullopt;
  }
  const std::string constraint = json_string(location, "LocationConstraint").value_or("");
  if (constraint.empty()) return "us-east-1";
  if (constraint == "EU") return "eu-west-1";
  return constraint;
}

std::vector<std::string> s3_lifecycle_precheck_lines(std::string_view own_rule_id) {
  // The ID is pasted into a Python string literal inside a single-quoted shell word, so it must
  // hold no quotes or backslashes: a single quote would end the shell word, a double quote the
  // literal.
  const std::string own(own_rule_id);
  // The read sits in an "if !" so that "set -e" does not end the script before the error text is
  // examined, and stderr has its own file so that CURRENT holds nothing but JSON. A bucket without
  // a configuration gets an empty Rules list and takes the same counting path. With the own rule
  // and one other present, EXISTING is 1 and the script stops; with the own rule alone it is 0 and
  // the script goes on.
  return {
      "# Check for existing lifecycle rules before overwriting",
      "command -v python3 >/dev/null 2>&1 || { echo \"ERROR: python3 is needed to read the lifecycle "
      "configuration. Aborting.\"; exit 1; }",
      "LIFECYCLE_FILE=$(mktemp)",
      "LIFECYCLE_ERR=$(mktemp)",
      "trap 'rm -f \"$LIFECYCLE_FILE\" \"$LIFECYCLE_ERR\"' EXIT",
      "if ! CURRENT=$(aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\" --region \"$REGION\" "
      "--expected-bucket-owner \"$BUCKET_OWNER\" --output json "
      "2>\"$LIFECYCLE_ERR\"); then",
      "  if grep -q NoSuchLifecycleConfiguration \"$LIFECYCLE_ERR\"; then",
      "    CURRENT='{\"Rules\": []}'",
      "  else",
      "    cat \"$LIFECYCLE_ERR\" >&2",
      "    echo \"ERROR: Could not read the lifecycle configuration of $BUCKET. Aborting.\"",
      "    exit 1",
      "  fi",
      "fi",
      "EXISTING=$(printf '%s' \"$CURRENT\" | python3 -c 'import json, sys; print(sum(1 for r in "
      "json.load(sys.stdin).get(\"Rules\", []) if r.get(\"ID\") != \"" +
          own + "\"))')",
      "if [ \"$EXISTING\" != \"0\" ]; then",
      "  echo \"ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be overwritten.\"",
      "  echo \"Review and merge them manually, or remove them before re-running.\"",
      "  printf '%s\\n' \"$CURRENT\"",
      "  exit 1",
      "fi",
  };
}

std::vector<std::string> s3_lifecycle_precheck(std::string_view own_rule_id) {
  // Here the ID reaches Python as sys.argv[1], a shell argument of its own, and is not part of the
  // Python source.
  const std::string own = place_shell_arg(std::string(own_rule_id)).text;
  // Unlike s3_lifecycle_precheck_lines, these lines do not stop on foreign rules: they leave the
  // count in EXISTING, and the calling script has to act on it. A failed read or a Python error
  // sets EXISTING to an empty string, which the digits-only test turns into exit 1, so past this
  // block EXISTING is a number.
  return {
      "# Check for existing lifecycle rules before overwriting",
      "if ! command -v python3 >/dev/null 2>&1; then",
      "  echo \"ERROR: python3 is needed to read the current lifecycle rules of $BUCKET. Nothing was "
      "changed.\" >&2",
      "  exit 1",
      "fi",
      "WORK_DIR=$(mktemp -d)",
      "trap 'rm -rf \"$WORK_DIR\"' EXIT",
      "if aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\" --region \"$REGION\" "
      "--expected-bucket-owner \"$BUCKET_OWNER\" --output json "
      ">\"$WORK_DIR/current.json\" "
      "2>\"$WORK_DIR/error.txt\"; then",
      "  EXISTING=$(python3 -c 'import json, sys; print(sum(1 for r in json.load(sys.stdin).get(\"Rules\", "
      "[]) "
      "if r.get(\"ID\") != sys.argv[1]))' " +
          own + " <\"$WORK_DIR/current.json\") || EXISTING=\"\"",
      "elif grep -q \"NoSuchLifecycleConfiguration\" \"$WORK_DIR/error.txt\"; then",
      "  EXISTING=0",
      "else",
      "  EXISTING=\"\"",
      "fi",
      "if ! [[ \"$EXISTING\" =~ ^[0-9]+$ ]]; then",
      "  echo \"ERROR: Could not read the current lifecycle rules of $BUCKET. Nothing was changed.\" >&2",
      "  cat \"$WORK_DIR/error.txt\" >&2",
      "  exit 1",
      "fi",
  };
}

std::vector<std::string> s3_refuse_versioned_bucket_lines(const PlacedArg& bucket) {
  // A bucket that never had versioning has no Status, which the CLI prints as None, so it passes.
  // Suspended is refused too, because versions kept from before the suspension remain.
  return {
      "# Check versioning — aws s3 rb fails on versioned buckets",
      "VERSIONING=$(aws s3api get-bucket-versioning --bucket \"" + bucket.sanitized +
          "\" --query 'Status' --output text 2>/dev/null)",
      "if [ \"$VERSIONING\" = \"Enabled\" ] || [ \"$VERSIONING\" = \"Suspended\" ]; then",
      "  echo \"WARNING: Bucket " + bucket.sanitized + " has versioning ($VERSIONING).\"",
      "  echo \"Delete all object versions first, then re-run this script.\"",
      "  exit 1",
      "fi",
  };
}

std::vector<std::string> s3_refuse_nonempty_bucket_lines(const PlacedArg& bucket) {
  // The count is compared with the literal 0, so any other output, an empty one included, stops
  // the removal.
  return {
      "COUNT=$(aws s3api list-objects-v2 --bucket \"" + bucket.sanitized +
          "\" --max-items 1 --query 'KeyCount' --output text 2>/dev/null)",
      "if [ \"$COUNT\" != \"0\" ]; then",
      "  echo \"Bucket " + bucket.sanitized + " is no longer empty. Aborting.\"",
      "  exit 1",
      "fi",
  };
}

// The returned lines own their text, so the references and views inside proposal need to live only
// for the duration of this call.
std::vector<std::string> s3_lifecycle_script(const S3LifecycleScript& proposal) {
  std::vector<std::string> script = {"#!/bin/bash", remediation_header_line(proposal.rule_id),
                                     "# Bucket: " + proposal.bucket.sanitized,
                                     "# Est. Monthly Savings: $" + proposal.savings, "#"};
  for (const auto& line : proposal.purpose) script.push_back(line);
  append(script, {"set -euo pipefail", "", "BUCKET=" + proposal.bucket.text,
                  "REGION=" + place_shell_arg(proposal.finding.region).text,
                  "BUCKET_OWNER=" + place_shell_arg(proposal.finding.account_id).text, ""});
  for (auto& line : s3_lifecycle_precheck_lines(proposal.lifecycle_rule_id))
    script.push_back(std::move(line));
  // The quoted heredoc delimiter keeps bash from expanding anything in the JSON. The Filter member
  // ends in a comma, so rule_body must supply at least one further member and its last line must
  // carry no trailing comma. The empty prefix makes the rule cover the whole bucket.
  append(script, {"", "cat > \"$LIFECYCLE_FILE\" << 'LIFECYCLE'", "{", "  \"Rules\": [", "    {",
                  "      \"ID\": \"" + std::string(proposal.lifecycle_rule_id) + "\",",
                  "      \"Status\": \"Enabled\",", "      \"Filter\": {\"Prefix\": \"\"},"});
  for (const auto& line : proposal.rule_body) script.push_back(line);
  // The texts about and done stand inside double quotes in the script, where bash would still
  // expand a dollar sign or a backtick.
  append(script,
         {"    }", "  ]", "}", "LIFECYCLE", "", "echo \"" + proposal.about + "\"", approval_gate(), ""});
  // The bucket's tags are read again right before the change: an exemption or parking tag put on since
  // the scan keeps the bucket as it is.
  const GuardedChange change{.tags = OwnTags::BUCKET,
                             .resource = "\"$BUCKET\"",
                             .subject = "Bucket " + proposal.bucket.sanitized};
  for (auto& line : change_checks(proposal.finding, change)) script.push_back(std::move(line));
  // The put comes last because it replaces the whole configuration. LIFECYCLE_FILE is still there,
  // since the trap removes it only when the script exits.
  append(script,
         {
          "aws s3api put-bucket-lifecycle-configuration --bucket \"$BUCKET\" --region \"$REGION\" "
          "--expected-bucket-owner \"$BUCKET_OWNER\" --lifecycle-configuration \"file://$LIFECYCLE_FILE\"",
          "echo \"" + proposal.done + "\""});
  return script;
}

}  // namespace drossmark::rules::kit
