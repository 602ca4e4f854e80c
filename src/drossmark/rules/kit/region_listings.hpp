#pragma once
// Listings of a region that several rules read item by item: made once per region for the account's
// scan (Scan::shared) instead of one filtered read per candidate, and kept as the small index the rules
// look things up in (or, where a rule walks every entry, the entries alone), not as the pages themselves.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drossmark/rules/kit/scan_context.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::rules::kit {

// The region's EBS volumes by id (DescribeVolumes, every page). Throws the listing's error, the same one
// to every rule that asks.
std::shared_ptr<const std::map<std::string, Json>> region_volumes(const Scan& s);

// The account's own EBS snapshots of the region as listed (DescribeSnapshots of owner "self", every page,
// every entry in listing order, malformed ones included). Throws the listing's error, the same one to
// every rule that asks.
std::shared_ptr<const std::vector<Json>> region_own_snapshot_list(const Scan& s);

// The same snapshots by id (an entry without a SnapshotId left out), from that one listing.
std::shared_ptr<const std::map<std::string, Json>> region_own_snapshots(const Scan& s);

}  // namespace drossmark::rules::kit
