#pragma once
// What a region code looks like and which regions AWS offers: knowledge that needs no AWS call,
// shared by the option checks, the scan's own choice of regions, the account runner's check of the
// regions AWS lists and the importers' check of ARNs (so it stands below all of them, in core).
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace drossmark::core::region_codes {

// A region code such as "us-east-1", "eu-central-2", "us-gov-west-1", "us-isob-east-1",
// "eusc-de-east-1" (form only: whether the account knows the region is checked against AWS).
bool is_region_code(const std::string& text);
// Longer than any region code (those AWS writes have at most 14 characters, "ap-southeast-1").
inline constexpr std::size_t MAX_REGION_CODE_LENGTH = 32;

// Whether AWS offers the region (every partition's public regions at the time of this build). Only
// decides where a scan's own checks go; the account's region list decides what is scanned.
bool is_known_region(const std::string& region);
// Those regions, sorted.
const std::set<std::string>& known_regions();

// The regions AWS enables in every new account, planned by a dry run asked for every region (it
// cannot list the account's own without credentials).
const std::vector<std::string>& default_enabled_regions();

}  // namespace drossmark::core::region_codes
