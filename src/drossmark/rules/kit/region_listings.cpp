/*
 * Pages through EC2 listings of a region's EBS volumes and the account's own snapshots, and hands
 * the results out as shared read-only values. The lambdas run under Scan::shared keys that differ
 * by shape of result. The by-id snapshot index builds on the snapshot list rather than on a second
 * DescribeSnapshots call.
 */
#include "drossmark/rules/kit/region_listings.hpp"

namespace drossmark::rules::kit {

std::shared_ptr<const std::map<std::string, Json>> region_volumes(const Scan& s) {
  return s.shared<std::map<std::string, Json>>("ec2:volumes-by-id", [&] {
    std::map<std::string, Json> volumes;
    // An entry without a usable VolumeId is skipped, and emplace keeps the first entry when an id
    // comes twice.
    for (const Json& page : s.client("ec2")->paginate_all("DescribeVolumes", Json::object()))
      for (const Json& volume : members(page, "Volumes"))
        if (auto id = json_string(volume, "VolumeId"); id && !id->empty()) volumes.emplace(*id, volume);
    return volumes;
  });
}

std::shared_ptr<const std::vector<Json>> region_own_snapshot_list(const Scan& s) {
  return s.shared<std::vector<Json>>("ec2:own-snapshots", [&] {
    std::vector<Json> snapshots;
    for (const Json& page : s.client("ec2")->paginate_all("DescribeSnapshots", {{"OwnerIds", {"self"}}}))
      for (const Json& snapshot : members(page, "Snapshots")) snapshots.push_back(snapshot);
    return snapshots;
  });
}

std::shared_ptr<const std::map<std::string, Json>> region_own_snapshots(const Scan& s) {
  // Fetched before the index is asked for, so a listing error is thrown from here.
  const auto listed = region_own_snapshot_list(s);
  return s.shared<std::map<std::string, Json>>("ec2:own-snapshots-by-id", [&] {
    std::map<std::string, Json> snapshots;
    for (const Json& snapshot : *listed)
      if (auto id = json_string(snapshot, "SnapshotId"); id && !id->empty()) snapshots.emplace(*id, snapshot);
    return snapshots;
  });
}

}  // namespace drossmark::rules::kit
