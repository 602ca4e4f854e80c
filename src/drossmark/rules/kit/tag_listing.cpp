/*
 * Reads the tags of all of a region's resources of one type in one paged listing and answers
 * per-resource questions from it. region_tag_listing turns each mapping's ARN into a plain name
 * through tagged_resource_name and stores its tags under that name; listed_tags then looks a name
 * up. The listing is kept through Scan::shared, so later callers in the same scan reuse it. One
 * unreadable mapping fails the whole listing, because a name that is not in the map is taken to be
 * untagged.
 */
#include "drossmark/rules/kit/tag_listing.hpp"

#include "aws/api.hpp"

namespace drossmark::rules::kit {
namespace {

// The type's service and, after its colon, its resource type ("logs", "log-group").
std::pair<std::string, std::string> split_type(const std::string& type) {
  const auto colon = type.find(':');
  if (colon == std::string::npos) return {type, ""};
  return {type.substr(0, colon), type.substr(colon + 1)};
}

}  // namespace

// Peels off the five leading fields, checks the service, then strips the resource type:
// "arn:aws:lambda:eu-west-1:111122223333:function:f:3" leaves "function:f:3", then "f:3", then
// "f".
std::string tagged_resource_name(const std::string& type, const std::string& arn) {
  // arn:partition:service:region:account:resource
  std::size_t at = 0;
  std::string parts[5];
  for (auto& part : parts) {
    const auto colon = arn.find(':', at);
    if (colon == std::string::npos) return "";
    part = arn.substr(at, colon - at);
    at = colon + 1;
  }
  const auto [service, resource_type] = split_type(type);
  // The partition in parts[1] is not compared, so ARNs of other AWS partitions pass too.
  if (parts[0] != "arn" || parts[2] != service) return "";
  std::string resource = arn.substr(at);
  if (service == "s3") {
    // A bucket's ARN is its name alone; objects and access points have a path or a region.
    if (resource.empty() || resource.find('/') != std::string::npos || !parts[3].empty()) return "";
    return resource;
  }
  const std::string prefix = resource_type + ":";
  // The prefix ends in a colon, so a resource type that merely starts with the same letters does
  // not match.
  if (resource.rfind(prefix, 0) != 0) return "";
  resource.erase(0, prefix.size());
  if (service == "logs") {
    // DescribeLogGroups writes a group's "arn" with ":*"; the listing writes it without.
    if (resource.size() >= 2 && resource.compare(resource.size() - 2, 2, ":*") == 0) resource.resize(resource.size() - 2);
  } else if (const auto qualifier = resource.find(':'); qualifier != std::string::npos) {
    resource.resize(qualifier);  // a function's version or alias
  }
  return resource;
}

// The type is part of the shared key ("tag:GetResources logs:log-group"), which keeps the listings
// of different types apart.
std::shared_ptr<const TagListing> region_tag_listing(const Scan& s, const std::string& type) {
  // Built in place: g++ 12 warns falsely (array-bounds) on a temporary string plus a short literal.
  std::string key = TAG_LISTING_OPERATION;
  key.append(" ").append(type);
  return s.shared<TagListing>(key, [&] {
    TagListing listing;
    auto tagging = s.client("resourcegroupstaggingapi");
    tagging->paginate("GetResources",
                      {{"ResourceTypeFilters", Json::array({type})}, {"ResourcesPerPage", TAG_LISTING_PAGE}},
                      [&](const Json& page) {
                        const Json* mappings = nullptr;
                        // MissingField counts as an error in one item's own data
                        // (is_item_data_error), which would let a rule skip one resource and go
                        // on; the fault here is the listing's, so it is thrown as a malformed
                        // answer.
                        try {
                          mappings = &members(page, "ResourceTagMappingList");
                        } catch (const MissingField& e) {
                          throw ::aws::MalformedAnswer(
                              std::string("malformed answer to resourcegroupstaggingapi GetResources: ") + e.what());
                        }
                        for (const Json& mapping : *mappings) {
                          const auto arn = json_string(mapping, "ResourceARN");
                          if (!arn)
                            throw ::aws::MalformedAnswer(
                                "malformed answer to resourcegroupstaggingapi GetResources: a mapping "
                                "without its ResourceARN");
                          const std::string name = tagged_resource_name(type, *arn);
                          if (name.empty()) continue;  // not of the type asked for
                          TagMap tags;
                          try {
                            tags = tags_of(mapping, "Tags");
                          } catch (const std::exception& e) {
                            // Dropping just this mapping would make listed_tags report a tagged
                            // resource as untagged.
                            throw ::aws::MalformedAnswer(
                                "malformed answer to resourcegroupstaggingapi GetResources: the tags of " + *arn +
                                ": " + e.what());
                          }
                          // When two ARNs reduce to the same name, the later mapping replaces the
                          // earlier one's tags.
                          listing.tags_by_name[name] = std::move(tags);
                        }
                        return true;
                      });
    return listing;
  });
}

// Returns a copy, so callers may change the tags without touching the shared listing.
TagMap listed_tags(const Scan& s, const std::string& type, const std::string& name) {
  const auto listing = region_tag_listing(s, type);
  const auto it = listing->tags_by_name.find(name);
  return it == listing->tags_by_name.end() ? TagMap{} : it->second;
}

core::rehearsal::ApiCallDescriptor tag_listing_call(const std::string& what) {
  return core::rehearsal::ApiCallDescriptor("resourcegroupstaggingapi", "get_resources", "fixed", 1,
                                            "Tags of the region's " + what +
                                                " from one listing (100 a page; none listed: untagged)");
}

}  // namespace drossmark::rules::kit
