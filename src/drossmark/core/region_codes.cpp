// Region codes and the regions AWS offers, without asking AWS (region_codes.hpp).
#include "drossmark/core/region_codes.hpp"

#include <algorithm>
#include <set>
#include <string_view>

namespace drossmark::core::region_codes {

bool is_region_code(const std::string& text) {
  // Every partition's form, ^[a-z]{2,4}(-[a-z]+)+-[0-9]{1,2}$: "us-east-1", "us-gov-west-1",
  // "cn-northwest-1", "us-isob-east-1", "eu-isoe-west-1", and the European Sovereign Cloud's
  // four-letter prefix ("eusc-de-east-1"). Read by hand, not by std::regex: the text may come from an
  // answer of any length, and the regex engine recurses once per character.
  if (text.size() > MAX_REGION_CODE_LENGTH) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (auto dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-')) {
    parts.push_back(rest.substr(0, dash));
    rest.remove_prefix(dash + 1);
  }
  parts.push_back(rest);
  const auto letters = [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  const std::string_view number = parts.back();
  if (parts.size() < 3 || parts.front().size() < 2 || parts.front().size() > 4 || number.empty() ||
      number.size() > 2 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::all_of(parts.begin(), parts.end() - 1, letters);
}

const std::set<std::string>& known_regions() {
  static const std::set<std::string> regions = {
      "af-south-1",     "ap-east-1",      "ap-east-2",      "ap-northeast-1", "ap-northeast-2",
      "ap-northeast-3", "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2",
      "ap-southeast-3", "ap-southeast-4", "ap-southeast-5", "ap-southeast-6", "ap-southeast-7",
      "ca-central-1",   "ca-west-1",      "eu-central-1",   "eu-central-2",   "eu-north-1",
      "eu-south-1",     "eu-south-2",     "eu-west-1",      "eu-west-2",      "eu-west-3",
      "il-central-1",   "me-central-1",   "me-south-1",     "mx-central-1",   "sa-east-1",
      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "us-gov-east-1",
      "us-gov-west-1",  "cn-north-1",     "cn-northwest-1"};
  return regions;
}

bool is_known_region(const std::string& region) {
  return known_regions().count(region) > 0;
}

const std::vector<std::string>& default_enabled_regions() {
  static const std::vector<std::string> regions = {
      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-south-1", "ap-southeast-1", "ap-southeast-2",
      "ca-central-1",   "eu-central-1",   "eu-north-1",     "eu-west-1",  "eu-west-2",      "eu-west-3",
      "sa-east-1",      "us-east-1",      "us-east-2",      "us-west-1",  "us-west-2"};
  return regions;
}

}  // namespace drossmark::core::region_codes
