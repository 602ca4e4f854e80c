#pragma once
// What launches, replaces or owns an EC2 instance besides its owner: an Auto Scaling group, an EKS node
// group, Karpenter, a Spot or EC2 fleet, a Spot request, an EMR cluster, an Elastic Beanstalk
// environment, an OpsWorks stack, a CloudFormation stack. Stopping, resizing or terminating such an
// instance by hand is undone (the group launches a replacement from its template), refused, or breaks
// its owner (a stack that can no longer update), so every instance rule gives advice for the place
// where the instance's launches are defined instead of a command.
//
// Read from the tags AWS and those services set on their instances, and from AWS itself where the scan
// can: Auto Scaling membership (DescribeAutoScalingInstances) is read once per region and shared by every
// instance rule of the account's scan.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/rehearsal.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"
#include "drossmark/rules/kit/scan_context.hpp"
#include "drossmark/rules/kit/tags.hpp"

namespace drossmark::rules::kit {

// The permission and the dry-run call of the shared membership read.
inline constexpr const char* AUTO_SCALING_MEMBERSHIP_PERMISSION = "autoscaling:DescribeAutoScalingInstances";
inline constexpr const char* AUTO_SCALING_MEMBERSHIP_OPERATION = "autoscaling:DescribeAutoScalingInstances";

// The dry-run plan's entry for the membership read.
inline core::rehearsal::ApiCallDescriptor auto_scaling_membership_call() {
  return {"autoscaling", "describe_auto_scaling_instances", "fixed", 1,
          "Auto Scaling membership of the region's instances (read once per region, shared)"};
}

struct InstanceManager {
  std::string kind;    // "auto_scaling_group", "eks_node_group", "karpenter_node_pool", "spot_fleet", ...
  std::string name;    // the group, fleet, stack or request, "" when not known
  std::string source;  // where it was read: the tag key, "InstanceLifecycle", or the AWS operation
};

// The managers of one rule run's instances. The Auto Scaling membership is read on the first question
// (so a region without candidates costs no request) and shared with the account's other rules; a
// failed read is recorded once per rule run with Scan::absorb_failure and leaves the point unread.
class InstanceManagers {
 public:
  explicit InstanceManagers(const Scan& scan) : scan_(scan) {}

  // The instance's manager, or none. Tags first (an EKS node also carries its Auto Scaling group's
  // tag: the node group is the lever), then the membership read, then a Spot lifecycle.
  std::optional<InstanceManager> of(const Json& instance, const TagMap& tags) const;

  // The dependency points that could not be read for the instances asked about so far (e.g.
  // "autoscaling:DescribeAutoScalingInstances"); empty when every point was read.
  std::vector<std::string> unread_points() const;

 private:
  const std::map<std::string, std::string>* membership() const;

  const Scan& scan_;
  mutable bool asked_ = false;
  mutable std::shared_ptr<const std::map<std::string, std::string>> members_;
};

// Adds "managed_by", "managed_by_name" (null when not known) and "managed_by_source" to the evidence;
// "managed_by" and "managed_by_name" are null for an instance without a manager.
void mark_instance_manager(Json& evidence, const std::optional<InstanceManager>& manager);

// What the advice asks of the manager.
enum class ManagedChange {
  InstanceType,  // run the instance on another type (target: the type, "" for "a smaller type")
  Removal,       // remove the instance
};

// The advisory comment lines (each ending in "\n") for an instance that a manager launches or replaces:
// where the change belongs, and that no command is proposed for the instance itself. name is placed as
// given: pass it sanitised.
std::string managed_instance_advisory(const std::string& rule, const std::string& instance_id,
                                      const std::string& kind, const std::string& name, ManagedChange change,
                                      const std::string& target = "");

// Script lines that stop before any change when the instance belongs to an Auto Scaling group now (it
// may have joined one since the scan, or the scan could not read the membership).
std::vector<std::string> not_in_auto_scaling_group_lines(const PlacedArg& instance_id, const PlacedArg& region);

}  // namespace drossmark::rules::kit
