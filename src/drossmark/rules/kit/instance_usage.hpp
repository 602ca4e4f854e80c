#pragma once
// What the instance rules share when they ask the reference map (kit/references) about an EC2
// instance: the instance as a candidate, the owner AWS records on the instance itself, and the advice
// that takes the place of a command when something owns, needs or may need the instance.
//
// The map reads what names an instance (Auto Scaling groups and warm pools, fleets and Spot requests,
// EMR clusters, CloudFormation stacks, routes, target groups, schedules and event rules, Elastic IP
// associations, ...). Besides, AWS writes the owner on the instance: the reserved "aws:" tags
// (aws:autoscaling:groupName, aws:cloudformation:stack-name, aws:ec2spot:fleet-request-id,
// aws:ec2:fleet-id, aws:elasticmapreduce:job-flow-id), which no user can set, and a Spot instance's
// InstanceLifecycle and SpotInstanceRequestId. Those are read from the instance the rule already
// listed and count as owner evidence alongside the map.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/scan_context.hpp"
#include "drossmark/rules/kit/tags.hpp"

namespace drossmark::rules::kit {

// The instance as the map matches it: its id, and the network interface ids, addresses (private,
// public, its Elastic IP's, IPv6) and DNS names services also name it by (a route to its interface, an
// IP target in a target group, a DNS record or a setting holding its address).
Candidate instance_candidate(const Json& instance);

struct InstanceManager {
  std::string kind;    // "auto_scaling_group", "eks_node_group", "spot_fleet", "ec2_fleet", "emr_cluster",
                       // "elastic_beanstalk_environment", "cloudformation_stack", "spot_request"
  std::string name;    // the group, fleet, stack or request ("" when not known)
  std::string source;  // where it was read: the tag key, "InstanceLifecycle", or the map's operation
};

// The owner AWS records on the instance: a reserved "aws:" tag, else a Spot lifecycle. An Auto Scaling
// group's node of an EKS node group or Elastic Beanstalk environment is told as the node group or
// environment (their tags name the lever; the group's reserved tag is the evidence).
std::optional<InstanceManager> recorded_manager(const Json& instance, const TagMap& tags);

// The usage of one listed instance: the map's answer, with the recorded owner (if any) as an owning
// reference of "ec2:DescribeInstances".
Usage instance_usage(const Scan& s, const Json& instance, const std::optional<InstanceManager>& recorded);

// The manager to advise about: the recorded one, else the first owner the map names whose kind the
// advice knows (an Auto Scaling group, a fleet, a Spot request, an EMR cluster, a stack); none when
// nothing owns the instance, or only an owner whose kind the advice does not know (its generic advice
// then names it).
std::optional<InstanceManager> manager_of(const std::optional<InstanceManager>& recorded, const Usage& usage);

// Adds "managed_by", "managed_by_name" (null when not known) and "managed_by_source"; "managed_by" and
// "managed_by_name" are null for an instance without a manager.
void mark_instance_manager(Json& evidence, const std::optional<InstanceManager>& manager);

// What the advice asks of the manager.
enum class ManagedChange {
  InstanceType,  // run the instance on another type (target: the type, "" for "a smaller type")
  Removal,       // remove the instance
  Schedule,      // stop the instance off hours
};

// The advisory comment lines (each ending in "\n") for an instance that a manager launches or replaces:
// where the change belongs, and that no command is proposed for the instance itself. name is placed as
// given: pass it sanitised. name_group_action: a Schedule change names the group's scheduled action (the
// AWS CLI call to make on the group) as what to do.
std::string managed_instance_advisory(const std::string& rule, const std::string& instance_id,
                                      const std::string& kind, const std::string& name, ManagedChange change,
                                      const std::string& target = "", bool name_group_action = true);

// The proposal for an instance finding, from its evidence: unchanged when the evidence allows commands
// and names no manager; otherwise every command withheld, the advice naming the manager's lever
// (managed_instance_advisory) and then what blocks, owns or could not be read (apply_usage). For a
// Schedule change the group's scheduled action is named only when nothing blocks and every source was
// read. instance_id is placed as given: pass it sanitised. The bool tells whether commands were withheld.
std::pair<core::schemas::Remediation, bool> instance_proposal(core::schemas::Remediation remediation,
                                                              std::string_view rule_id,
                                                              const std::string& instance_id, const Json& evidence,
                                                              ManagedChange change, const std::string& target = "");

// Script lines that stop before any change when the instance belongs to an Auto Scaling group now (it
// may have joined one since the scan).
std::vector<std::string> not_in_auto_scaling_group_lines(const PlacedArg& instance_id, const PlacedArg& region);

}  // namespace drossmark::rules::kit
