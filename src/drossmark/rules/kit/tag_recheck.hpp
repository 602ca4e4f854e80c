#pragma once
// Owners keep a resource by its tags (a parking tag, an exemption date). What a scan judges them by can
// lag behind: the region's tagging listing is eventually consistent after a tag change, and a tag may be
// put on between the scan and the run of a proposal. So a proposal that deletes a resource is made only
// after the resource's own service was asked for its tags (one read a finding), and its script asks
// again right before it acts, and stops when a parking tag, or an exemption tag the scan did not see, is
// there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/kit/scan_context.hpp"
#include "drossmark/rules/kit/tags.hpp"

namespace drossmark::rules::kit {

// Whose tag read a resource takes.
enum class OwnTags {
  BUCKET,         // s3 GetBucketTagging by the bucket's name (NoSuchTagSet: no tags)
  LOG_GROUP,      // logs ListTagsLogGroup by the group's name
  FUNCTION,       // lambda ListTags by the function's ARN
  EC2,            // ec2 DescribeTags by the resource's id (an instance, image, snapshot, security group...)
  TABLE,          // dynamodb ListTagsOfResource by the table's ARN
  LOAD_BALANCER,  // elbv2 DescribeTags by the load balancer's ARN
  ENDPOINT,       // sagemaker ListTags by the endpoint's ARN
  BEDROCK,        // bedrock ListTagsForResource by the provisioned throughput's or custom model's ARN
  REPOSITORY,     // ecr ListTagsForResource by the repository's ARN
  DB_INSTANCE,    // rds DescribeDBInstances by the instance's identifier (its TagList)
  ECS_SERVICE,    // ecs ListTagsForResource by the service's ARN
};

// The operation the read is recorded under when it fails ("s3:GetBucketTagging").
std::string own_tags_operation(OwnTags kind);

// The resource's tags as its own service holds them now. Throws the read's AWS error.
//   resource: the bucket's or log group's name, the resource's id (EC2), else its ARN.
TagMap own_tags(const Scan& s, OwnTags kind, const std::string& resource);

// Whether a resource the listing's tags let through may still be proposed for removal, asked right
// before the finding is made: its own tags are read and the exemption and parking are judged on them
// together with the listed ones (either keeps it out; a resource they keep out is counted as skipped, as
// the listing's would be, and yields no finding). None when the read failed (recorded, one resource
// unjudged: its exemption and parking are unknown, so it is not reported); else the listed tags with the
// own ones over them, which the finding carries.
std::optional<TagMap> confirmed_tags(const Scan& s, OwnTags kind, const std::string& resource,
                                     const TagMap& listed, Parking parking);

// The evidence key naming the exemption tag key a scan was given (--exempt-tag), set only when it is
// not the default one: a proposal made again from the stored finding checks the key the scan honoured.
inline constexpr const char* EXEMPT_TAG_KEY_EVIDENCE = "exempt_tag_key";

// Script lines that read the resource's tags with the AWS CLI right before the destructive command and
// stop (status 1, nothing changed) when a parking tag is there (for a rule that honours parking), or an
// exemption tag holding another value than the one the scan saw (the finding's tags: an exemption that
// had expired then does not stop it): a failed read stops the script as well.
//   resource: the placed (sanitised, quoted) bucket name, log group name, EC2 id or ARN, as own_tags
//   takes it (a shell variable in double quotes: "\"$LB_ARN\"");
//   region: the placed region; subject: what the messages name ("Lambda function fn").
std::vector<std::string> tag_recheck_lines(OwnTags kind, const std::string& resource,
                                           const std::string& region, const std::string& subject,
                                           const core::schemas::Finding& finding,
                                           Parking parking = Parking::Honoured);

// The same lines as one text (joined by newlines, none after the last), for a script written as one list
// of lines.
std::string tag_recheck_text(OwnTags kind, const std::string& resource, const std::string& region,
                             const std::string& subject, const core::schemas::Finding& finding,
                             Parking parking = Parking::Honoured);

}  // namespace drossmark::rules::kit
