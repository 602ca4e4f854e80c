/*
 * Builds an index of what launch templates, launch configurations, Spot Fleet requests and EC2
 * Fleets would launch with: from an image, snapshot or security group to the places that name it.
 * Four readers fill one LaunchReferences in turn, each through the same add helpers, with a
 * pointer to member choosing which map of NamedBy receives the entry. An AWS error in a reader
 * becomes an entry in the missed list instead of ending the whole read, so an id without places is
 * proof of no use only when that list is empty. Rules reach the result through the scan, then
 * report the missed reads against it.
 */
#include "drossmark/rules/kit/launch_references.hpp"

#include <set>
#include <utility>

#include "drossmark/rules/kit/scan_context.hpp"
#include "drossmark/util/log.hpp"

namespace drossmark::rules::kit {
namespace {
const char* LOGGER = "drossmark.rules.kit.launch_references";

// Comparing with the last place alone is enough to drop repeats, because a place's entries are
// added one after another: a fleet whose three specifications share an image is listed once under
// it. An empty id is dropped so that it does not become a key.
void add(std::map<std::string, std::vector<std::string>>& index, const std::string& id,
         const std::string& place) {
  if (id.empty()) return;
  auto& places = index[id];
  if (places.empty() || places.back() != place) places.push_back(place);
}

void add_each_text(std::map<std::string, std::vector<std::string>>& index, const Json& list,
                   const std::string& place) {
  // Anything but an array counts as naming nothing, and elements that are not text are passed
  // over.
  if (!list.is_array()) return;
  for (const Json& item : list)
    if (item.is_string()) add(index, item.get<std::string>(), place);
}

// The snapshots a block-device mapping list names.
void add_snapshots(LaunchReferences& refs, const Json& holder, std::map<std::string, std::vector<std::string>>
                   NamedBy::*where, const std::string& place) {
  for (const Json& mapping : members(holder, "BlockDeviceMappings")) {
    const Json* ebs = json_object(mapping, "Ebs");
    // A mapping without an Ebs part, such as an instance store volume, has no snapshot to name.
    if (!ebs) continue;
    if (auto snap = json_string(*ebs, "SnapshotId")) add(refs.snapshots.*where, *snap, place);
  }
}

// The groups of network interface specifications ("Groups": ids).
void add_interface_groups(LaunchReferences& refs, const Json& holder,
                          std::map<std::string, std::vector<std::string>> NamedBy::*where,
                          const std::string& place) {
  for (const Json& eni : members(holder, "NetworkInterfaces"))
    add_each_text(refs.security_groups.*where, members(eni, "Groups"), place);
}

// Works in two passes: first the ids of all templates, then every version of each, because a group
// or fleet can launch from a version that is neither the newest nor the default.
void read_templates(::aws::Client& ec2, LaunchReferences& refs) {
  std::vector<std::string> template_ids;
  try {
    for (const Json& page : ec2.paginate_all("DescribeLaunchTemplates", Json::object()))
      for (const Json& tmpl : members(page, "LaunchTemplates"))
        template_ids.push_back(required_text(tmpl, "LaunchTemplateId", "DescribeLaunchTemplates"));
  } catch (const ::aws::Error& e) {
    log::get(LOGGER)->debug("Failed to list launch templates: {}", e.what());
    // Without a complete listing no versions are read at all, so this one entry stands for every
    // template.
    refs.missed.push_back({"launch templates", "ec2:DescribeLaunchTemplates", error_name(e)});
    return;
  }
  for (const std::string& id : template_ids) {
    // The try is inside the loop, so a template whose versions cannot be read costs only its own
    // entry and the next one is still read.
    try {
      for (const Json& page : ec2.paginate_all("DescribeLaunchTemplateVersions", {{"LaunchTemplateId", id}}))
        for (const Json& version : members(page, "LaunchTemplateVersions")) {
          const Json* data = json_object(version, "LaunchTemplateData");
          if (!data) continue;
          const auto number = json_int(version, "VersionNumber");
          // The version is part of the place: version 3 of lt-1 is told as "lt-1:3", and just
          // "lt-1" when the number is absent.
          const std::string place = id + (number ? ":" + std::to_string(*number) : std::string());
          if (auto image = json_string(*data, "ImageId"); image && !image->empty()) {
            // Such a value names a parameter whose image is looked up at launch, so there is no
            // image id to index. It is kept as text, such as "lt-1:3 (resolve:ssm:/my/image)", for
            // the caller to weigh against any image.
            if (image->rfind("resolve:ssm:", 0) == 0)
              refs.parameter_images.push_back(place + " (" + *image + ")");
            else
              add(refs.images.templates, *image, place);
          }
          add_snapshots(refs, *data, &NamedBy::templates, place);
          add_each_text(refs.security_groups.templates, members(*data, "SecurityGroupIds"), place);
          add_each_text(refs.security_group_names.templates, members(*data, "SecurityGroups"), place);
          add_interface_groups(refs, *data, &NamedBy::templates, place);
        }
    } catch (const ::aws::Error& e) {
      log::get(LOGGER)->debug("Failed to read the versions of launch template {}: {}", id, e.what());
      refs.missed.push_back(
          {"versions of launch template " + id, "ec2:DescribeLaunchTemplateVersions", error_name(e)});
    }
  }
}

// Configurations indexed before a later page fails stay in refs beside the missed entry, so the
// index may be partial but what it holds was read.
void read_configurations(::aws::Session& session, const std::string& region, LaunchReferences& refs) {
  try {
    auto autoscaling = session.client("autoscaling", region);
    for (const Json& page : autoscaling->paginate_all("DescribeLaunchConfigurations", Json::object()))
      for (const Json& config : members(page, "LaunchConfigurations")) {
        const std::string name = json_string(config, "LaunchConfigurationName").value_or("");
        if (auto image = json_string(config, "ImageId")) add(refs.images.configurations, *image, name);
        add_snapshots(refs, config, &NamedBy::configurations, name);
        // A launch configuration's groups are ids in a VPC and names in EC2-Classic or a default VPC.
        add_each_text(refs.security_groups.configurations, members(config, "SecurityGroups"), name);
        // The list does not say which form it holds, so each value goes into both indexes; a
        // lookup by id or by name matches only the form actually used.
        add_each_text(refs.security_group_names.configurations, members(config, "SecurityGroups"), name);
      }
  } catch (const ::aws::Error& e) {
    log::get(LOGGER)->debug("Failed to list launch configurations in {}: {}", region, e.what());
    refs.missed.push_back({"launch configurations", "autoscaling:DescribeLaunchConfigurations", error_name(e)});
  }
}

// Spot Fleet requests that may still launch (not cancelled or failed) with their own specifications.
void read_spot_fleets(::aws::Client& ec2, LaunchReferences& refs) {
  static const std::set<std::string> ENDED = {"cancelled", "failed", "cancelled_terminating"};
  try {
    for (const Json& page : ec2.paginate_all("DescribeSpotFleetRequests", Json::object()))
      for (const Json& request : members(page, "SpotFleetRequestConfigs")) {
        // A request whose state is absent reads as "" and is kept, which errs towards counting a
        // reference.
        if (ENDED.count(json_string(request, "SpotFleetRequestState").value_or(""))) continue;
        const std::string id = json_string(request, "SpotFleetRequestId").value_or("");
        const Json* config = json_object(request, "SpotFleetRequestConfig");
        if (!config) continue;
        for (const Json& launch : members(*config, "LaunchSpecifications")) {
          if (auto image = json_string(launch, "ImageId")) add(refs.images.fleets, *image, id);
          add_snapshots(refs, launch, &NamedBy::fleets, id);
          for (const Json& group : members(launch, "SecurityGroups"))
            if (auto gid = json_string(group, "GroupId")) add(refs.security_groups.fleets, *gid, id);
          add_interface_groups(refs, launch, &NamedBy::fleets, id);
        }
      }
  } catch (const ::aws::Error& e) {
    log::get(LOGGER)->debug("Failed to list Spot Fleet requests: {}", e.what());
    refs.missed.push_back({"Spot Fleet requests", "ec2:DescribeSpotFleetRequests", error_name(e)});
  }
}

// EC2 Fleets of type "maintain" or "request" that have not been deleted may override a template's
// image and block-device mappings.
void read_ec2_fleets(::aws::Client& ec2, LaunchReferences& refs) {
  static const std::set<std::string> ENDED = {"deleted", "failed", "deleted_terminating"};
  try {
    for (const Json& page : ec2.paginate_all("DescribeFleets", Json::object()))
      for (const Json& fleet : members(page, "Fleets")) {
        if (ENDED.count(json_string(fleet, "FleetState").value_or(""))) continue;
        const std::string id = json_string(fleet, "FleetId").value_or("");
        for (const Json& config : members(fleet, "LaunchTemplateConfigs"))
          for (const Json& override_ : members(config, "Overrides")) {
            // Only overrides are looked at here; an image or snapshot set in the template itself
            // is already indexed by read_templates under the template's version.
            if (auto image = json_string(override_, "ImageId")) add(refs.images.fleets, *image, id);
            add_snapshots(refs, override_, &NamedBy::fleets, id);
          }
      }
  } catch (const ::aws::Error& e) {
    log::get(LOGGER)->debug("Failed to list EC2 Fleets: {}", e.what());
    refs.missed.push_back({"EC2 Fleets", "ec2:DescribeFleets", error_name(e)});
  }
}
}  // namespace

// Matches the id exactly and prefixes each place with its kind, templates first: an image in
// version 2 of lt-1 and in fleet-9 gives "launch template lt-1:2" and "fleet fleet-9". An id found
// nowhere gives an empty list.
std::vector<std::string> NamedBy::places(const std::string& id) const {
  std::vector<std::string> out;
  auto each = [&](const std::map<std::string, std::vector<std::string>>& index, const char* kind) {
    if (auto it = index.find(id); it != index.end())
      for (const auto& place : it->second) out.push_back(std::string(kind) + " " + place);
  };
  each(templates, "launch template");
  each(configurations, "launch configuration");
  each(fleets, "fleet");
  return out;
}

std::string MissedRead::text() const {
  // Reads like "EC2 Fleets (ec2:DescribeFleets failed: UnauthorizedOperation)".
  return what + " (" + operation + " failed: " + error_code + ")";
}

// The readers do not depend on each other's results, and a failed AWS read in one does not keep
// the next from running.
LaunchReferences read_launch_references(::aws::Session& session, const std::string& region) {
  LaunchReferences refs;
  auto ec2 = session.client("ec2", region);
  read_templates(*ec2, refs);
  read_configurations(session, region, refs);
  read_spot_fleets(*ec2, refs);
  read_ec2_fleets(*ec2, refs);
  return refs;
}

// Handed out as const because several rules may hold the same result.
std::shared_ptr<const LaunchReferences> launch_references(const Scan& s) {
  return s.shared<LaunchReferences>("ec2:launch-references",
                                    [&] { return read_launch_references(s.session(), s.region()); });
}

void record_missed(const Scan& s, const std::vector<MissedRead>& missed, long long unjudged) {
  std::set<std::pair<std::string, std::string>> recorded;
  // Forty templates refused with one error code are a single failure of
  // DescribeLaunchTemplateVersions, not forty, so unjudged is passed once for them. A second code
  // for the same operation is recorded separately, with the same unjudged count.
  for (const MissedRead& m : missed)
    if (recorded.insert({m.operation, m.error_code}).second) s.absorb_failure(m.operation, m.error_code, unjudged);
}

}  // namespace drossmark::rules::kit
