#pragma once
// What a region code looks like and which regions AWS offers: knowledge that needs no AWS call,
// shared by the option checks and the scan's own choice of regions.
#include <string>
#include <vector>

namespace drossmark::scan::region_codes {

// A region code such as "us-east-1", "eu-central-2", "us-gov-west-1" (form only: whether the account
// knows the region is checked against AWS).
bool is_region_code(const std::string& text);

// Whether AWS offers the region (every partition's public regions at the time of this build). Only
// decides where a scan's own checks go; the account's region list decides what is scanned.
bool is_known_region(const std::string& region);

// The regions AWS enables in every new account, planned by a dry run asked for every region (it
// cannot list the account's own without credentials).
const std::vector<std::string>& default_enabled_regions();

}  // namespace drossmark::scan::region_codes
