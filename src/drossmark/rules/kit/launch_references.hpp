#pragma once
// What the region's launch definitions name: every version of every launch template, every launch
// configuration, and the Spot Fleet requests and EC2 Fleets that launch from their own specifications or
// override a template's image. An Auto Scaling group at zero, a fleet on standby or a template pinned
// at an old version has no instance yet, and deleting an image, snapshot or security group it names
// breaks its next launch. Read once per region for the whole account scan (Scan::shared) and used by
// the image, snapshot and security group rules.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "aws/api.hpp"

namespace drossmark::rules::kit {

class Scan;

// Where one id is named: "lt-0abc:3" (template and version), a launch configuration's name, a
// "sfr-..." Spot Fleet request or a "fleet-..." EC2 Fleet.
struct NamedBy {
  std::map<std::string, std::vector<std::string>> templates;
  std::map<std::string, std::vector<std::string>> configurations;
  std::map<std::string, std::vector<std::string>> fleets;

  // Every place that names id, as "launch template lt-0abc:3", "launch configuration web",
  // "fleet sfr-..." texts in that order.
  std::vector<std::string> places(const std::string& id) const;
};

// A look-up that could not be made: what it would have told, the call and the error code.
struct MissedRead {
  std::string what;
  std::string operation;
  std::string error_code;

  // "launch templates (ec2:DescribeLaunchTemplates failed: AccessDenied)"
  std::string text() const;
};

struct LaunchReferences {
  NamedBy images;
  NamedBy snapshots;        // block-device mappings
  NamedBy security_groups;  // by group id
  // Launch configurations and default-VPC templates may name a group by its name.
  NamedBy security_group_names;
  // Template versions whose image is an SSM parameter ("resolve:ssm:/golden/ami"), resolved at each
  // launch: any image may be the one it names. "lt-0abc:3 (resolve:ssm:/golden/ami)".
  std::vector<std::string> parameter_images;
  std::vector<MissedRead> missed;
};

// The region's launch references, read now (no sharing): for callers without a Scan.
LaunchReferences read_launch_references(::aws::Session& session, const std::string& region);

// The same, read once per region and shared by every rule of the account's scan
// ("ec2:launch-references"). Failed reads are in missed; record them with record_missed.
std::shared_ptr<const LaunchReferences> launch_references(const Scan& s);

// One failed look-up per (operation, error code), each leaving `unjudged` resources of the rule unjudged.
void record_missed(const Scan& s, const std::vector<MissedRead>& missed, long long unjudged);

}  // namespace drossmark::rules::kit
