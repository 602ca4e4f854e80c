/*
 * Checks a resource's own tags a second time, once during the scan and once in the shell script
 * proposed for it, so that an owner's exemption or parking tag can still stop the change. In the
 * scan, confirmed_tags reads through own_tags, merges in the tags already listed and asks
 * Scan::skip. For the script, tag_recheck_lines writes a command that fills OWN_TAGS and an awk
 * filter that fills KEEP_TAG, and the script stops when KEEP_TAG is not empty. The kind of
 * resource picks the operation name, the API call and the CLI command in three separate switches,
 * which have to stay in step.
 */
#include "drossmark/rules/kit/tag_recheck.hpp"

#include <array>

#include "drossmark/core/shared_call.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"
#include "drossmark/rules/kit/s3.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::rules::kit {

namespace {
namespace waiver = exemptions::label_waiver;

// The exemption tag key the scan honoured: the finding's record of a key it was given, else the default.
std::string exempt_key_of(const core::schemas::Finding& finding) {
  // Evidence that is not an object, or a recorded key that is empty, falls through to the default
  // key.
  if (finding.evidence.is_object())
    if (const auto key = json_string(finding.evidence, EXEMPT_TAG_KEY_EVIDENCE); key && !key->empty())
      return *key;
  return std::string(waiver::DEFAULT_EXEMPT_TAG_KEY);
}

// The value of the exemption tag on the resource when it was scanned ("" when it had none), keys
// compared without case as the checker compares them.
std::string seen_exemption(const core::schemas::Finding& finding, const std::string& key) {
  // If the resource carries the key in several spellings, the first in the tags' own order wins.
  for (const auto& [k, v] : finding.tags)
    if (lower_ascii(k) == lower_ascii(key)) return v;
  return "";
}

// An awk word list: "backup|drossmark:parked|do-not-delete".
template <std::size_t N>
std::string alternatives(const std::array<std::string_view, N>& words) {
  // The words go into an awk regular expression unescaped, so a character special to awk in one of
  // them would act as a pattern.
  std::string out;
  for (const auto word : words) out += (out.empty() ? "" : "|") + std::string(word);
  return out;
}

// A text as a single-quoted shell word (a tag key or value the scan saw: any character AWS allows).
std::string single_quoted(const std::string& text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

// Names the read for the failed look-up that confirmed_tags records, in the
// "<service>:<Operation>" form absorb_failure expects; it must name the call own_tags makes for
// the same kind.
std::string own_tags_operation(OwnTags kind) {
  switch (kind) {
    case OwnTags::BUCKET:
      return "s3:GetBucketTagging";
    case OwnTags::LOG_GROUP:
      return "logs:ListTagsLogGroup";
    case OwnTags::FUNCTION:
      return "lambda:ListTags";
    case OwnTags::EC2:
      return "ec2:DescribeTags";
    case OwnTags::TABLE:
      return "dynamodb:ListTagsOfResource";
    case OwnTags::LOAD_BALANCER:
      return "elasticloadbalancing:DescribeTags";
    case OwnTags::ENDPOINT:
      return "sagemaker:ListTags";
    case OwnTags::BEDROCK:
      return "bedrock:ListTagsForResource";
    case OwnTags::REPOSITORY:
      return "ecr:ListTagsForResource";
    case OwnTags::DB_INSTANCE:
      return "rds:DescribeDBInstances";
    case OwnTags::ECS_SERVICE:
      return "ecs:ListTagsForResource";
  }
  return "";
}

// The resource must be in the form the kind's call takes: a name for buckets, log groups and
// database instances, an id for EC2, an ARN for the others. Failures are thrown, never turned into
// an empty map, because empty means untagged and would let the resource be reported.
TagMap own_tags(const Scan& s, OwnTags kind, const std::string& resource) {
  switch (kind) {
    case OwnTags::BUCKET: {
      // The scan's one read of the bucket's tags (S3's reads of a bucket are one for the account): the
      // bucket rules make it ahead, side by side.
      const auto read = core::shared_call(s.session(), s.shared_reads(), s.region(), "s3", "GetBucketTagging",
                                          {{"Bucket", resource}});
      try {
        return tags_from_list(members(read->answer_or_throw(), "TagSet"), MissingTagField::Empty);
      } catch (const ::aws::ServiceError& e) {
        // NoSuchTagSet is how S3 says "no tags"; any other failure leaves the tags unknown.
        if (e.code() == "NoSuchTagSet") return {};
        // Goes on to confirmed_tags, which records the failure and leaves the resource out.
        throw;
      }
    }
    case OwnTags::LOG_GROUP: {
      // The scan's one read of the group's tags: the idle-group rule makes it ahead, side by side.
      const auto read = core::shared_call(s.session(), s.shared_reads(), s.region(), "logs", "ListTagsLogGroup",
                                          {{"logGroupName", resource}});
      const Json& out = read->answer_or_throw();
      // An answer without the member means the group has no tags.
      return out.contains("tags") ? tags_from_map(out["tags"]) : TagMap{};
    }
    case OwnTags::FUNCTION: {
      // The scan's one read of the function's tags: the idle-function rule makes it ahead, side by side.
      const auto read = core::shared_call(s.session(), s.shared_reads(), s.region(), "lambda", "ListTags",
                                          {{"Resource", resource}});
      const Json& out = read->answer_or_throw();
      return out.contains("Tags") ? tags_from_map(out["Tags"]) : TagMap{};
    }
    case OwnTags::EC2: {
      // The filter asks by resource id, so one call serves whatever EC2 resource type the id
      // belongs to; an untagged resource gives an empty list.
      const Json out = s.client("ec2")->call(
          "DescribeTags",
          {{"Filters", Json::array({{{"Name", "resource-id"}, {"Values", Json::array({resource})}}})}});
      return tags_from_list(members(out, "Tags"), MissingTagField::Empty);
    }
    case OwnTags::TABLE: {
      TagMap tags;
      // Tags can span several pages, and stopping at the first could miss the exemption tag; a key
      // met again takes the later page's value.
      for (const Json& page :
           s.client("dynamodb")->paginate_all("ListTagsOfResource", {{"ResourceArn", resource}}))
        for (auto& [key, value] : tags_from_list(members(page, "Tags"))) tags[key] = value;
      return tags;
    }
    case OwnTags::LOAD_BALANCER: {
      const Json out = s.client("elbv2")->call("DescribeTags", {{"ResourceArns", Json::array({resource})}});
      // The call takes a list of ARNs and answers with one description for each, so the tags are
      // taken from the description that names this resource.
      for (const Json& description : members(out, "TagDescriptions"))
        if (json_string(description, "ResourceArn") == resource) return tags_of(description);
      return {};
    }
    case OwnTags::ENDPOINT: {
      TagMap tags;
      for (const Json& page : s.client("sagemaker")->paginate_all("ListTags", {{"ResourceArn", resource}}))
        for (auto& [key, value] : tags_from_list(members(page, "Tags"))) tags[key] = value;
      return tags;
    }
    case OwnTags::BEDROCK: {
      const Json out = s.client("bedrock")->call("ListTagsForResource", {{"resourceARN", resource}});
      // Bedrock writes the tag fields in lower case, so their names are passed explicitly; ECS
      // below needs the same, while ECR uses "Key" and "Value".
      return tags_from_list(members(out, "tags"), MissingTagField::Raise, "key", "value");
    }
    case OwnTags::REPOSITORY: {
      const Json out = s.client("ecr")->call("ListTagsForResource", {{"resourceArn", resource}});
      return tags_from_list(members(out, "tags"));
    }
    case OwnTags::DB_INSTANCE: {
      const Json out = s.client("rds")->call("DescribeDBInstances", {{"DBInstanceIdentifier", resource}});
      // Returns from the first pass of the loop: the identifier names one instance, and its tags
      // come inside the description.
      for (const Json& instance : members(out, "DBInstances")) return tags_from_list(members(instance, "TagList"));
      return {};
    }
    case OwnTags::ECS_SERVICE: {
      const Json out = s.client("ecs")->call("ListTagsForResource", {{"resourceArn", resource}});
      return tags_from_list(members(out, "tags"), MissingTagField::Empty, "key", "value");
    }
  }
  return {};
}

// No value means the caller must not report the resource, either because its tags could not be
// read or because they keep it out. Only AWS errors are absorbed here; a malformed tag entry that
// throws MissingField passes on to the caller.
std::optional<TagMap> confirmed_tags(const Scan& s, OwnTags kind, const std::string& resource,
                                     const TagMap& listed, Parking parking) {
  TagMap tags;
  try {
    tags = own_tags(s, kind, resource);
  } catch (const ::aws::Error& e) {
    // Recorded with the resource, so that a refusal by its own policy is not told as a permission
    // the scan lacks; the 1 counts this resource as unjudged.
    s.absorb_resource_failure(own_tags_operation(kind), resource, e, 1);
    return std::nullopt;
  }
  // A tag the listing still shows was there a moment ago: it is honoured too (std::map::insert keeps
  // the own value of a key both hold).
  tags.insert(listed.begin(), listed.end());
  // Judged on the merged tags: own {env: a} with listed {env: b, keep: x} gives {env: a, keep: x}.
  // Scan::skip also notes the resource as skipped, so it is asked only here, where the answer
  // decides.
  if (s.skip(resource, tags, parking)) return std::nullopt;
  return tags;
}

// Lays out the passage in order: two comment lines, the tag read, the filter, the stop. It belongs
// before the commands that change the resource. Resource, region and subject are inserted as
// given, so they must arrive ready for the shell, the subject fit to stand inside double quotes.
std::vector<std::string> tag_recheck_lines(OwnTags kind, const std::string& resource,
                                           const std::string& region, const std::string& subject,
                                           const core::schemas::Finding& finding, Parking parking) {
  const std::string in_region = " --region " + region;
  // Each read prints one "key<TAB>value" line a tag. A map of tags (Lambda, CloudWatch Logs) comes as
  // two lines, its keys and its values in the same order, zipped back into pairs.
  const std::string zip =
      " | awk -F'\\t' 'NR == 1 { n = split($0, k, \"\\t\") } NR == 2 { split($0, v, \"\\t\"); "
      "for (i = 1; i <= n; i++) print k[i] \"\\t\" v[i] }'";
  std::vector<std::string> read;
  switch (kind) {
    // The 2>&1 puts the error text into OWN_TAGS, where the case statement looks for NoSuchTagSet.
    // The expected owner makes the read fail if the bucket name now belongs to another account.
    case OwnTags::BUCKET:
      // An untagged bucket answers NoSuchTagSet: no tags. Any other failure stops the script.
      read = {"if ! OWN_TAGS=$(aws s3api get-bucket-tagging --bucket " + resource + in_region +
                  " --expected-bucket-owner " + place_shell_arg(finding.account_id).text + " --query 'TagSet[].[Key,Value]' --output text 2>&1); then",
              "  case \"$OWN_TAGS\" in",
              "    *NoSuchTagSet*) OWN_TAGS=\"\" ;;",
              "    *) echo \"Cannot read the tags of " + subject + ": $OWN_TAGS; nothing was changed.\" >&2",
              "       exit 1 ;;",
              "  esac",
              "fi"};
      break;
    case OwnTags::LOG_GROUP:
      // keys() does not accept null, so the query puts an empty map in place of absent tags. For
      // tags a=1 and b=2 the command prints the lines "a b" and "1 2", tab-separated, and the zip
      // turns them into "a 1" and "b 2".
      read = {"OWN_TAGS=$(aws logs list-tags-log-group --log-group-name " + resource + in_region +
              " --query '[keys(tags || `{}`), values(tags || `{}`)]' --output text" + zip + ")"};
      break;
    case OwnTags::FUNCTION:
      read = {"OWN_TAGS=$(aws lambda list-tags --resource " + resource + in_region +
              " --query '[keys(Tags || `{}`), values(Tags || `{}`)]' --output text" + zip + ")"};
      break;
    case OwnTags::EC2:
      // The inner brackets of the query make a row of each tag, which text output prints as key,
      // tab, value: the layout the awk filter splits on.
      read = {"OWN_TAGS=$(aws ec2 describe-tags" + in_region + " --filters Name=resource-id,Values=" +
              resource + " --query 'Tags[].[Key,Value]' --output text)"};
      break;
    case OwnTags::TABLE:
      read = {"OWN_TAGS=$(aws dynamodb list-tags-of-resource --resource-arn " + resource + in_region +
              " --query 'Tags[].[Key,Value]' --output text)"};
      break;
    case OwnTags::LOAD_BALANCER:
      // Descriptions are flattened without comparing ARNs, since only one ARN is asked for.
      read = {"OWN_TAGS=$(aws elbv2 describe-tags --resource-arns " + resource + in_region +
              " --query 'TagDescriptions[].Tags[].[Key,Value]' --output text)"};
      break;
    case OwnTags::ENDPOINT:
      read = {"OWN_TAGS=$(aws sagemaker list-tags --resource-arn " + resource + in_region +
              " --query 'Tags[].[Key,Value]' --output text)"};
      break;
    case OwnTags::BEDROCK:
      read = {"OWN_TAGS=$(aws bedrock list-tags-for-resource --resource-arn " + resource + in_region +
              " --query 'tags[].[key,value]' --output text)"};
      break;
    case OwnTags::REPOSITORY:
      read = {"OWN_TAGS=$(aws ecr list-tags-for-resource --resource-arn " + resource + in_region +
              " --query 'tags[].[Key,Value]' --output text)"};
      break;
    case OwnTags::DB_INSTANCE:
      read = {"OWN_TAGS=$(aws rds describe-db-instances --db-instance-identifier " + resource + in_region +
              " --query 'DBInstances[0].TagList[].[Key,Value]' --output text)"};
      break;
    case OwnTags::ECS_SERVICE:
      // The query must follow the service's own spelling: a field name in the wrong case selects
      // null instead of failing.
      read = {"OWN_TAGS=$(aws ecs list-tags-for-resource --resource-arn " + resource + in_region +
              " --query 'tags[].[key,value]' --output text)"};
      break;
  }
  const std::string exempt_key = exempt_key_of(finding);
  // With parking ignored, a parking tag does not stop the script, just as Scan::skip does not heed
  // it during the scan.
  const bool parked = parking == Parking::Honoured;
  std::vector<std::string> out = {
      "# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while " +
          std::string(parked ? "a" : "an"),
      std::string(parked ? "# parking tag, or an exemption tag the scan did not see, is there"
                         : "# exemption tag the scan did not see is there")};
  out.insert(out.end(), read.begin(), read.end());
  // The pattern is anchored at both ends, so a key that only contains a parking word does not
  // match; key and value must both match.
  const std::string parking_test = parked ? "k ~ /^(" + alternatives(waiver::PARKED_TAG_KEYS) +
                                                ")$/ && v ~ /^(" + alternatives(waiver::PARKED_TAG_VALUES) +
                                                ")$/ { print $1 \"=\" $2; exit } "
                                          : "";
  // Takes the first tag that should stop the script. Keys are compared in lower case and trimmed,
  // but the exemption value is compared exactly with the one seen at scan time. If the scan saw an
  // expired "2024-01-31", the same value lets the script go on, while "2030-01-31" stops it. A
  // blank value never counts as an exemption.
  out.push_back("KEEP_TAG=$(printf '%s\\n' \"$OWN_TAGS\" | awk -F'\\t' -v exempt=" +
                single_quoted(lower_ascii(exempt_key)) +
                " -v seen=" + single_quoted(seen_exemption(finding, exempt_key)) +
                " 'function trim(s) { gsub(/^[ \\t]+|[ \\t]+$/, \"\", s); return s } "
                "{ k = tolower(trim($1)); v = tolower(trim($2)) } " +
                parking_test + "k == exempt && trim($2) != \"\" && $2 != seen { print $1 \"=\" $2; exit }')");
  // Ends with status 1, unlike the approval gate's 0, so a caller can tell a kept resource from an
  // operator who declined.
  out.insert(out.end(), {"if [ -n \"$KEEP_TAG\" ]; then",
                         "  echo \"" + subject + " is kept by its tag $KEEP_TAG; nothing was changed.\" >&2",
                         "  exit 1", "fi"});
  return out;
}

std::string tag_recheck_text(OwnTags kind, const std::string& resource, const std::string& region,
                             const std::string& subject, const core::schemas::Finding& finding,
                             Parking parking) {
  // Joined without a trailing newline, so the passage can stand as one element of a script's
  // lines.
  std::string out;
  for (const auto& line : tag_recheck_lines(kind, resource, region, subject, finding, parking))
    out += (out.empty() ? "" : "\n") + line;
  return out;
}

}  // namespace drossmark::rules::kit
