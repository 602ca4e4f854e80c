/*
 * Turns the tag shapes of AWS answers into one TagMap and judges from such a map whether a
 * resource has an owner. Lists go through tags_from_list, which tags_of also uses once it has
 * found the member; plain maps go through tags_from_map. has_owner_tag looks the owner keys up in
 * the finished map, and ownership turns its answer into a signal.
 */
#include "drossmark/rules/kit/tags.hpp"

#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

TagMap tags_from_list(const Json& tag_list, MissingTagField missing, std::string_view key_field,
                      std::string_view value_field) {
  TagMap tags;
  if (tag_list.is_null()) return tags;
  // Thrown whatever missing says: Empty excuses absent members of an entry, not a tag list of the
  // wrong type.
  if (!tag_list.is_array()) throw MissingField("tag list is not a list");
  // A member that holds something other than text is treated like an absent one, and so is an
  // entry that is no object. Under Empty, entries without a key all land on the key "", where the
  // last one stays.
  auto read = [&](const Json& entry, std::string_view field) -> std::string {
    if (entry.is_object()) {
      auto it = entry.find(std::string(field));
      if (it != entry.end() && it->is_string()) return it->get<std::string>();
    }
    if (missing == MissingTagField::Empty) return {};
    throw MissingField("tag entry without \"" + std::string(field) + "\"");
  };
  for (const auto& entry : tag_list) {
    std::string key = read(entry, key_field);
    std::string value = read(entry, value_field);
    tags[std::move(key)] = std::move(value);  // a later entry with the same key wins
  }
  return tags;
}

TagMap tags_of(const Json& resource, const std::string& member, MissingTagField missing) {
  if (!resource.is_object()) return {};
  auto it = resource.find(member);
  if (it == resource.end()) return {};
  return tags_from_list(*it, missing);
}

TagMap tags_from_map(const Json& tag_map) {
  TagMap tags;
  if (tag_map.is_null()) return tags;
  if (!tag_map.is_object()) throw MissingField("tag map is not a map");
  for (const auto& [k, v] : tag_map.items()) {
    if (!v.is_string()) throw MissingField("tag \"" + k + "\" has no text value");
    tags[k] = v.get<std::string>();
  }
  return tags;
}

// ---------------------------------------------------------------------------------------------------
// Ownership

const std::vector<std::string> OWNER_TAG_KEYS = {"Owner", "owner", "Team", "team"};
const std::vector<std::string> OWNER_TAG_KEYS_WITH_CREATOR = {"Owner", "owner",     "Team",
                                                              "team",  "CreatedBy", "created-by"};
const std::vector<std::string> OWNER_TAG_KEYS_WITH_COST_CENTRE = {"Owner", "owner",      "Team",
                                                                  "team",  "CostCentre", "cost-centre"};

std::string trim(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
           (c >= '\x1c' && c <= '\x1f');
  };
  // On all-blank text b reaches e, so the second loop does not run and the result is empty. For "
  // ab " the loops end at b = 1 and e = 3, and two characters are kept.
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

bool has_owner_tag(const TagMap& tags, const std::vector<std::string>& keys, OwnerValue value) {
  for (const auto& key : keys) {
    auto it = tags.find(key);
    if (it == tags.end()) continue;
    // A break leaves only the switch, so a key whose value falls short does not end the search:
    // under NonEmpty, an empty Owner with team set to "x" still counts through team.
    switch (value) {
      case OwnerValue::Any:
        return true;
      case OwnerValue::NonEmpty:
        if (!it->second.empty()) return true;
        break;
      case OwnerValue::NonBlank:
        if (!trim(it->second).empty()) return true;
        break;
    }
  }
  return false;
}

OwnershipSignal ownership(const TagMap& tags, const std::vector<std::string>& keys, OwnerValue value) {
  return has_owner_tag(tags, keys, value) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED;
}

}  // namespace drossmark::rules::kit
