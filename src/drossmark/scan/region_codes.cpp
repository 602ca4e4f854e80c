// Region codes and the regions AWS offers, without asking AWS (region_codes.hpp).
#include "drossmark/scan/region_codes.hpp"

#include <regex>
#include <set>

namespace drossmark::scan::region_codes {

// Checks the form only, so "us-east-9" passes here and is still unknown to is_known_region. Empty
// text, capitals and a zone such as "us-east-1a" fail.
bool is_region_code(const std::string& text) {
  static const std::regex pattern("^[a-z]{2}(-[a-z]+)+-[0-9]{1,2}$");
  // The middle group repeats, which lets "us-gov-west-1" through as "us", "-gov", "-west", "-1".
  // regex_match must consume the whole text.
  return std::regex_match(text, pattern);
}

bool is_known_region(const std::string& region) {
  // Built once, on the first call. The match is exact, so a region missing here counts as unknown
  // however well formed it is.
  static const std::set<std::string> regions = {
      "af-south-1",     "ap-east-1",      "ap-east-2",      "ap-northeast-1", "ap-northeast-2",
      "ap-northeast-3", "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2",
      "ap-southeast-3", "ap-southeast-4", "ap-southeast-5", "ap-southeast-6", "ap-southeast-7",
      "ca-central-1",   "ca-west-1",      "eu-central-1",   "eu-central-2",   "eu-north-1",
      "eu-south-1",     "eu-south-2",     "eu-west-1",      "eu-west-2",      "eu-west-3",
      "il-central-1",   "me-central-1",   "me-south-1",     "mx-central-1",   "sa-east-1",
      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "us-gov-east-1",
      "us-gov-west-1",  "cn-north-1",     "cn-northwest-1"};
  return regions.count(region) > 0;
}

// The reference is to a function-local static, so callers may keep it without copying. Each entry
// is also in is_known_region's set; opt-in regions such as "af-south-1" are left out.
const std::vector<std::string>& default_enabled_regions() {
  static const std::vector<std::string> regions = {
      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-south-1", "ap-southeast-1", "ap-southeast-2",
      "ca-central-1",   "eu-central-1",   "eu-north-1",     "eu-west-1",  "eu-west-2",      "eu-west-3",
      "sa-east-1",      "us-east-1",      "us-east-2",      "us-west-1",  "us-west-2"};
  return regions;
}

}  // namespace drossmark::scan::region_codes
