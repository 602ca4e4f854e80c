#pragma once
// Tag maps from every shape AWS answers carry them in (lists of Key/Value entries, ECS's key/value,
// maps), and ownership read from owner tags. Not here: reading a bucket's tags from S3 (s3.hpp),
// exemption and parking tags (the Scan in scan_context.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::rules::kit {

using core::schemas::OwnershipSignal;
using core::schemas::TagMap;

// ---------------------------------------------------------------------------------------------------
// Tags

// How a tag entry without its key or value member is read.
enum class MissingTagField {
  Raise,  // MissingField: the answer is not what AWS documents
  Empty,  // the member counts as ""
};

// A list of {"Key": k, "Value": v} entries into a map; a later entry with the same key wins.
// key_field / value_field name the members ("key"/"value" for ECS).
TagMap tags_from_list(const Json& tag_list, MissingTagField missing = MissingTagField::Raise,
                      std::string_view key_field = "Key", std::string_view value_field = "Value");
// The tag list under member of a resource ("Tags" by default; absent or null: no tags).
TagMap tags_of(const Json& resource, const std::string& member = "Tags",
               MissingTagField missing = MissingTagField::Raise);
// A tag map as Lambda and some other services give it ({"k": "v"}); non-text values are an error.
TagMap tags_from_map(const Json& tag_map);

// ---------------------------------------------------------------------------------------------------
// Ownership

// The owner tag keys, compared exactly (case-sensitive).
extern const std::vector<std::string> OWNER_TAG_KEYS;                   // Owner, owner, Team, team
extern const std::vector<std::string> OWNER_TAG_KEYS_WITH_CREATOR;      // ... and CreatedBy, created-by
extern const std::vector<std::string> OWNER_TAG_KEYS_WITH_COST_CENTRE;  // ... and CostCentre, cost-centre

// What an owner tag must hold to count.
enum class OwnerValue {
  Any,       // the key alone counts, an empty value included
  NonEmpty,  // a value that is not ""
  NonBlank,  // a value that is not empty after trimming white space
};

bool has_owner_tag(const TagMap& tags, const std::vector<std::string>& keys = OWNER_TAG_KEYS,
                   OwnerValue value = OwnerValue::Any);
// OWNED when has_owner_tag, else UNOWNED.
OwnershipSignal ownership(const TagMap& tags, const std::vector<std::string>& keys = OWNER_TAG_KEYS,
                          OwnerValue value = OwnerValue::Any);

// Leading and trailing white space removed (space, \t, \n, \v, \f, \r and the separators \x1c-\x1f).
std::string trim(std::string_view text);

}  // namespace drossmark::rules::kit
