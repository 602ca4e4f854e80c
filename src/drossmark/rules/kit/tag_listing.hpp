#pragma once
// Tags of a region's resources read from one listing (the Resource Groups Tagging API's GetResources by
// resource type, 100 a page) instead of one tag read per resource: once per region and type for the
// account's scan, shared by every rule that asks (Scan::shared).
//
// The listing returns every resource of the type in the region that has, or once had, a tag (AWS:
// "Returns all the tagged or previously tagged resources that are located in the specified Region";
// "GetResources does not return untagged resources"), so a resource it does not list has no tags. A
// failed listing (any page) is no listing: the tags of every resource of the type are unknown, never
// empty, as a failed per-resource read leaves them.
#include <map>
#include <memory>
#include <string>

#include "drossmark/core/rehearsal.hpp"
#include "drossmark/rules/kit/scan_context.hpp"
#include "drossmark/rules/kit/tags.hpp"

namespace drossmark::rules::kit {

// The listing's resource types, as ResourceTypeFilters takes them (the service and the resource type as
// the resources' ARNs write them). S3 buckets are listed in the region each bucket is located in.
inline constexpr const char* LOG_GROUP_TAGS = "logs:log-group";
inline constexpr const char* FUNCTION_TAGS = "lambda:function";
inline constexpr const char* BUCKET_TAGS = "s3:bucket";
// The failed look-up a rule records when the listing fails (the IAM action: tag:GetResources).
inline constexpr const char* TAG_LISTING_OPERATION = "tag:GetResources";
// GetResources' largest ResourcesPerPage.
inline constexpr int TAG_LISTING_PAGE = 100;

// Every resource of one type the region's listing returned, by the resource's name (the log group's
// name, the function's name, the bucket's name), with its tags.
struct TagListing {
  std::map<std::string, TagMap> tags_by_name;
};

// The name an ARN of the listing gives a resource of `type`, or "" when the ARN is not one of that type:
// "arn:aws:logs:eu-west-1:111122223333:log-group:/app/x" (a trailing ":*" too) -> "/app/x";
// "arn:aws:lambda:eu-west-1:111122223333:function:f" (a qualifier too) -> "f";
// "arn:aws:s3:::bucket" -> "bucket".
std::string tagged_resource_name(const std::string& type, const std::string& arn);

// The region's listing of `type`, every page, read once for the account's scan. Throws the listing's
// error (the same to every caller): an AWS error, or aws::MalformedAnswer for a mapping without its ARN or
// with a tag that is not a Key/Value entry.
std::shared_ptr<const TagListing> region_tag_listing(const Scan& s, const std::string& type);

// The tags of the scanned region's resource of `type` named `name`: those the listing gives it, none when
// it does not list it. Throws as region_tag_listing: the tags are unknown. Use it through
// Scan::checked_tags(TAG_LISTING_OPERATION, ...).
TagMap listed_tags(const Scan& s, const std::string& type, const std::string& name);

// The dry-run plan's entry of the listing: one call a region per type and 100 resources (`what`: the
// resources whose tags it reads, "log groups").
core::rehearsal::ApiCallDescriptor tag_listing_call(const std::string& what);

}  // namespace drossmark::rules::kit
