/*
 * Works out who uses or owns an EC2 instance and whether a proposal for it may keep its commands.
 * instance_candidate gathers the names the instance is known by, instance_usage looks up what
 * refers to them, and manager_of picks the owner, from the instance's own record
 * (recorded_manager) or else from an owning reference. mark_instance_manager writes that owner
 * into the evidence, which instance_proposal reads back together with the usage, to return the
 * remediation as it is or turned into advice. The evidence must therefore be complete before
 * instance_proposal is called.
 */
#include "drossmark/rules/kit/instance_usage.hpp"

#include <algorithm>

#include "drossmark/rules/kit.hpp"

namespace drossmark::rules::kit {
namespace {

struct RecordedTag {
  const char* tag;
  const char* kind;
};
// The reserved tags AWS writes on the instances it launches for a group, fleet, cluster or stack, in
// the order they are checked (an instance of a stack's Auto Scaling group: the group is the lever).
constexpr RecordedTag RECORDED_TAGS[] = {
    {"aws:elasticmapreduce:job-flow-id", "emr_cluster"},
    {"aws:autoscaling:groupName", "auto_scaling_group"},
    {"aws:ec2spot:fleet-request-id", "spot_fleet"},
    {"aws:ec2:fleet-id", "ec2_fleet"},
    {"aws:cloudformation:stack-name", "cloudformation_stack"},
};

// An Auto Scaling group that EKS or Elastic Beanstalk runs: the node group or environment is the lever,
// named by the tag the service sets beside the group's reserved one.
struct GroupLever {
  const char* tag;
  const char* kind;
};
// Looked at only once aws:autoscaling:groupName is present. An eks:nodegroup-name tag on its own
// names no manager here: it lacks the aws: prefix that AWS reserves, so a user can set it by hand.
constexpr GroupLever GROUP_LEVERS[] = {
    {"eks:nodegroup-name", "eks_node_group"},
    {"elasticbeanstalk:environment-name", "elastic_beanstalk_environment"},
};

// The kinds the advice knows, by the map source that names the owner.
struct OwnerSource {
  const char* operation;
  const char* kind;
};
// operation must match a reference's operation to the letter. An owning reference from an
// operation not listed here yields no manager, though it stays among the usage's references.
constexpr OwnerSource OWNER_SOURCES[] = {
    {"autoscaling:DescribeAutoScalingGroups", "auto_scaling_group"},
    {"autoscaling:DescribeWarmPool", "auto_scaling_group"},
    {"ec2:DescribeSpotFleetInstances", "spot_fleet"},
    {"ec2:DescribeFleetInstances", "ec2_fleet"},
    {"ec2:DescribeSpotInstanceRequests", "spot_request"},
    {"emr:ListInstances", "emr_cluster"},
    {"cloudformation:ListStackResources", "cloudformation_stack"},
};

// "arn:...:autoScalingGroup:<uuid>:autoScalingGroupName/web" -> "web"; other referrers as they are.
std::string owner_name(const std::string& referrer) {
  // Cuts after the first marker and keeps the rest whole, so a group named team/web keeps its
  // slash.
  const std::string marker = "autoScalingGroupName/";
  if (auto at = referrer.find(marker); at != std::string::npos) return referrer.substr(at + marker.size());
  return referrer;
}

}  // namespace

// Fills two lists: aliases holds plain text, vpc_addresses holds private addresses paired with
// their VPC. One interface eni-1 in vpc-1 with private address A and public address B gives the
// aliases eni-1, A and B, then the DNS names, and the single pair vpc-1 and A. A missing
// InstanceId leaves id empty.
Candidate instance_candidate(const Json& instance) {
  Candidate c{.type = ResourceType::INSTANCE, .id = json_string(instance, "InstanceId").value_or("")};
  // Skips missing, empty and already listed values, so the overlapping fields below can be passed
  // without checks; the first sighting fixes the order.
  auto alias = [&c](const std::optional<std::string>& text) {
    if (text && !text->empty() && std::find(c.aliases.begin(), c.aliases.end(), *text) == c.aliases.end())
      c.aliases.push_back(*text);
  };
  // Its addresses and DNS names: a DNS record, a target or a setting that holds one reaches the
  // instance (a public address is its Elastic IP's while one is associated).
  // Each private address is also placed in its interface's VPC (an instance may hold interfaces of
  // several VPCs), for the sources that say which VPC the address they hold is in.
  const std::string instance_vpc = json_string(instance, "VpcId").value_or("");
  for (const Json& eni : members(instance, "NetworkInterfaces")) {
    alias(json_string(eni, "NetworkInterfaceId"));
    // The interface's own VPC wins and the instance's stands in only when the field is missing.
    // With neither, the address is still an alias but gets no VPC pair.
    const std::string vpc = json_string(eni, "VpcId").value_or(instance_vpc);
    for (const Json& ip : members(eni, "PrivateIpAddresses")) {
      alias(json_string(ip, "PrivateIpAddress"));
      if (auto address = json_string(ip, "PrivateIpAddress"); address && !address->empty() && !vpc.empty())
        c.vpc_addresses.push_back({.vpc_id = vpc, .address = *address});
      if (auto at = ip.find("Association"); at != ip.end()) alias(json_string(*at, "PublicIp"));
    }
    // The interface's own association often repeats that of its primary private address; alias
    // drops the repeat.
    if (auto at = eni.find("Association"); at != eni.end()) alias(json_string(*at, "PublicIp"));
    for (const Json& ip : members(eni, "Ipv6Addresses")) alias(json_string(ip, "Ipv6Address"));
  }
  // Covers an instance whose interfaces are absent or do not list its main address. If an
  // interface already gave that address, its VPC is kept and no second pair is added.
  if (auto address = json_string(instance, "PrivateIpAddress");
      address && !address->empty() && !instance_vpc.empty() &&
      std::none_of(c.vpc_addresses.begin(), c.vpc_addresses.end(),
                   [&](const auto& a) { return a.address == *address; }))
    c.vpc_addresses.push_back({.vpc_id = instance_vpc, .address = *address});
  alias(json_string(instance, "PrivateIpAddress"));
  alias(json_string(instance, "PublicIpAddress"));
  alias(json_string(instance, "PrivateDnsName"));
  alias(json_string(instance, "PublicDnsName"));
  return c;
}

std::optional<InstanceManager> recorded_manager(const Json& instance, const TagMap& tags) {
  // Table order decides: an instance with both a group tag and a stack tag is the group's. With
  // aws:autoscaling:groupName=asg-1 and eks:nodegroup-name=web the result is kind eks_node_group
  // and name web, while the source stays aws:autoscaling:groupName.
  for (const auto& r : RECORDED_TAGS) {
    auto it = tags.find(r.tag);
    if (it == tags.end()) continue;
    // Made a std::string because comparing two const char* would compare pointers, not text.
    if (std::string(r.kind) == "auto_scaling_group")
      for (const auto& lever : GROUP_LEVERS)
        if (auto named = tags.find(lever.tag); named != tags.end())
          return InstanceManager{lever.kind, named->second, r.tag};
    return InstanceManager{r.kind, it->second, r.tag};
  }
  // A Spot instance belongs to its request: stopping it may end it, and a persistent request launches
  // another one when it is terminated.
  if (json_string(instance, "InstanceLifecycle") == "spot")
    return InstanceManager{"spot_request", json_string(instance, "SpotInstanceRequestId").value_or(""),
                           "InstanceLifecycle"};
  return std::nullopt;
}

// Only references is changed here; the other fields stay as usage_of left them. The recorded owner
// goes in after the duplicates are removed, so it is kept even if the lookup found the same owner.
Usage instance_usage(const Scan& s, const Json& instance, const std::optional<InstanceManager>& recorded) {
  Usage usage = usage_of(s, instance_candidate(instance));
  // A value a source's table reads both as an id and as an ARN is one reference, told once.
  std::vector<references::Reference> distinct;
  for (auto& r : usage.references)
    if (std::none_of(distinct.begin(), distinct.end(), [&](const references::Reference& d) { return d.text() == r.text(); }))
      distinct.push_back(std::move(r));
  usage.references = std::move(distinct);
  // A tag source aws:autoscaling:groupName with name web gives resource web and field
  // Tags[aws:autoscaling:groupName]. A Spot instance without a request id gives resource
  // spot_request and field InstanceLifecycle.
  if (recorded)
    usage.references.push_back({.service = "ec2",
                                .operation = "ec2:DescribeInstances",
                                .resource = recorded->name.empty() ? recorded->kind : recorded->name,
                                .field = recorded->source == "InstanceLifecycle" ? "InstanceLifecycle"
                                                                                 : "Tags[" + recorded->source + "]",
                                .outcome = references::Outcome::OWNS});
  return usage;
}

// recorded must be passed even though instance_usage put it among the references: that entry's
// operation is ec2:DescribeInstances, which OWNER_SOURCES does not list, so the loop would pass
// over it.
std::optional<InstanceManager> manager_of(const std::optional<InstanceManager>& recorded, const Usage& usage) {
  if (recorded) return recorded;
  // The first listed owner in reference order wins. A DescribeWarmPool reference whose resource
  // ends in autoScalingGroupName/web gives kind auto_scaling_group, name web, and the operation as
  // source.
  for (const auto& r : usage.references) {
    if (r.outcome != references::Outcome::OWNS) continue;
    for (const auto& o : OWNER_SOURCES)
      if (r.operation == o.operation) return InstanceManager{o.kind, owner_name(r.resource), r.operation};
  }
  return std::nullopt;
}

// Sets the managed_by and managed_by_name that instance_proposal reads, so it has to run first. An
// unknown name becomes null while the kind is kept.
void mark_instance_manager(Json& evidence, const std::optional<InstanceManager>& manager) {
  evidence["managed_by"] = manager ? Json(manager->kind) : Json(nullptr);
  evidence["managed_by_name"] = manager && !manager->name.empty() ? Json(manager->name) : Json(nullptr);
  if (manager) evidence["managed_by_source"] = manager->source;
}

// where names the owner and how the remedy; target enters only the text for a type change.
// name_group_action has an effect only for a schedule on an Auto Scaling or EKS node group, where
// it adds the AWS CLI command to use.
std::string managed_instance_advisory(const std::string& rule, const std::string& instance_id,
                                      const std::string& kind, const std::string& name, ManagedChange change,
                                      const std::string& target, bool name_group_action) {
  const bool removal = change == ManagedChange::Removal;
  const bool schedule = change == ManagedChange::Schedule;
  const std::string to = target.empty() ? "a smaller type" : target;
  const std::string named = name.empty() ? "" : " " + name;
  std::string where, how;
  if (kind == "auto_scaling_group") {
    where = "a member of Auto Scaling group" + named + ", which replaces instances that are stopped";
    if (schedule)
      how = "Give the group scheduled actions that lower its desired capacity off hours and raise it for "
            "business hours" +
            (name_group_action ? std::string(" (aws autoscaling put-scheduled-update-group-action on the group)")
                               : std::string()) +
            ".";
    else
      how = removal ? "Lower the group's capacity (or its warm pool's), or detach the instance from the group, "
                      "before removing it: terminated, it is replaced from the group's launch template."
                    : "Set " + to + " in the group's launch template (a new version) and roll the group with an "
                      "instance refresh.";
  } else if (kind == "eks_node_group") {
    where = "a node of EKS node group" + named;
    if (schedule)
      how = "Scale the node group down off hours (scheduled actions on its Auto Scaling group" +
            (name_group_action ? std::string(": aws autoscaling put-scheduled-update-group-action") : std::string()) +
            ") and let EKS drain the nodes.";
    else
      how = removal ? "Scale the node group down (or delete it) and let EKS drain and remove the node."
                    : "Change the node group's instance type to " + to +
                          " (a new launch template version or a new node group) and let EKS roll the nodes.";
  } else if (kind == "karpenter_node_pool") {
    where = "a node launched by the Karpenter node pool" + named;
    how = removal || schedule ? "Let the node pool's disruption settings remove the node, or delete its NodeClaim."
                              : "Change the node pool's instance requirements to allow " + to + ".";
  } else if (kind == "spot_fleet" || kind == "ec2_fleet") {
    where = "a member of fleet" + named;
    if (schedule)
      how = "Lower the fleet's target capacity off hours and raise it for business hours.";
    else
      how = removal ? "Lower the fleet's target capacity (or delete the fleet): a maintained fleet replaces "
                      "a terminated member."
                    : "Change the fleet's launch template (or its overrides) to " + to + ".";
  } else if (kind == "emr_cluster") {
    where = "a node of EMR cluster" + named;
    if (schedule)
      how = "Resize the cluster's instance groups or fleets off hours (or end the cluster) through EMR.";
    else
      how = removal ? "Resize the cluster's instance group or fleet, or terminate the cluster, through EMR."
                    : "Change the instance type of the cluster's instance group or fleet (a new cluster or "
                      "instance group) to " +
                          to + ".";
  } else if (kind == "elastic_beanstalk_environment") {
    where = "an instance of Elastic Beanstalk environment" + named + ", whose Auto Scaling group replaces it";
    if (schedule)
      how = "Give the environment scheduled scaling actions that lower its capacity off hours.";
    else
      how = removal ? "Lower the environment's capacity, or terminate the environment, through Elastic Beanstalk."
                    : "Set " + to + " as the environment's instance type and let Elastic Beanstalk replace the "
                      "instances.";
  } else if (kind == "opsworks_stack") {
    where = "an instance of OpsWorks stack" + named;
    if (schedule)
      how = "Make it a time-based instance of its OpsWorks layer.";
    else
      how = removal ? "Stop and delete the instance through its OpsWorks stack and layer."
                    : "Change the instance's type through its OpsWorks stack (the stack restarts it).";
  } else if (kind == "cloudformation_stack") {
    where = "a resource of CloudFormation stack" + named +
            ", which fails or reverts its next update when the instance is changed outside it";
    if (schedule)
      how = "Add the schedule to the instance in the stack's template (its tags) and update the stack.";
    else
      how = removal ? "Remove the instance from the stack's template and update the stack."
                    : "Set " + to + " as the instance's type in the stack's template and update the stack.";
  } else {
    // Reached for spot_request and for whatever kind has no branch above, so a new kind in the
    // tables needs its own branch.
    if (schedule) {
      where = "a Spot instance of request" + named + ", which may end when it is stopped";
      how = "Launch it on a schedule from its launch template or Spot request instead of stopping it.";
    } else {
      where = removal ? "a Spot instance of request" + named + ", which may launch another one"
                      : "a Spot instance, which cannot be stopped and resized in place";
      how = removal ? "Cancel the Spot request first (a persistent request replaces a terminated instance)."
                    : "Launch its replacement as " + to + " from its launch template or Spot request.";
    }
  }
  const std::string title = removal    ? " Advisory: remove the instance through what manages it, not by hand"
                            : schedule ? " Advisory: schedule what manages the instance, not the instance"
                                       : " Advisory: change the launch configuration, not the instance";
  const std::string none = removal    ? "# No stop, terminate or image command is proposed for the instance itself."
                           : schedule ? "# No tag, stop or start command is proposed for the instance itself."
                                      : "# No stop, resize or start command is proposed for the instance itself.";
  // The full stop after where is added here, while the how texts end with their own; a new branch
  // must keep to that.
  return lines({"# " + rule + title, "# Instance " + instance_id + " is " + where + ".", "# " + how, none});
}

// The flag is true when the remediation was turned into advice, false when it comes back
// untouched. An unmanaged instance keeps its commands if the usage allows them; a managed one
// loses them even when nothing else blocks, since its manager may undo a change made by hand.
// instance_id and target go into the advisory as given, so they must fit on a comment line.
std::pair<core::schemas::Remediation, bool> instance_proposal(core::schemas::Remediation remediation,
                                                              std::string_view rule_id,
                                                              const std::string& instance_id, const Json& evidence,
                                                              ManagedChange change, const std::string& target) {
  const UsageEvidence usage = usage_from_evidence(evidence);
  const auto kind = json_string(evidence, "managed_by");
  const bool managed = kind && !kind->empty();
  if (!managed) {
    if (usage.allows_commands()) return {std::move(remediation), false};
    return {apply_usage(std::move(remediation), rule_id, instance_id, evidence), true};
  }
  // The name can come from a tag value, so it passes through comment_text before it lands in a
  // comment line.
  const std::string name = comment_text(json_string(evidence, "managed_by_name").value_or(""));
  // True when nothing blocks the instance and no source was left unread; only then may the advice
  // name a concrete group command.
  const bool settled = usage.blocking.empty() && usage.unread.empty();
  std::string advisory =
      managed_instance_advisory(std::string(rule_id), instance_id, *kind, name, change, target, settled);
  // apply_usage is given a copy, because remediation is still needed for the withhold_commands
  // call at the end.
  if (!settled) {
    // What else blocks or could not be read, as the map's advice tells it (without its header line).
    const auto other = apply_usage(remediation, rule_id, instance_id, evidence);
    if (other.openops) {
      const std::string& text = *other.openops;
      // Drops the first line: a header followed by lines a and b adds a and b. A text with no line
      // break holds only the header and adds nothing.
      const auto first = text.find('\n');
      if (first != std::string::npos) advisory += text.substr(first + 1);
    }
  }
  return {withhold_commands(std::move(remediation), std::move(advisory)), true};
}

// An instance outside a group makes the query print None, which passes like an empty answer; a
// group name ends the script with exit 1. text is the form used for the command's arguments,
// sanitized the one for the quoted message. A failed read stops the script only under set -e,
// which must be set before these lines.
std::vector<std::string> not_in_auto_scaling_group_lines(const PlacedArg& instance_id, const PlacedArg& region) {
  return {
      "# An Auto Scaling group replaces the instances it manages: leave a member to its group",
      "GROUP=$(aws autoscaling describe-auto-scaling-instances --instance-ids " + instance_id.text +
          " --region " + region.text + " --query 'AutoScalingInstances[0].AutoScalingGroupName' --output text)",
      "if [ -n \"$GROUP\" ] && [ \"$GROUP\" != \"None\" ]; then",
      "  echo \"Instance " + instance_id.sanitized +
          " belongs to Auto Scaling group $GROUP; change the group instead. Nothing was changed.\" >&2",
      "  exit 1",
      "fi",
  };
}

}  // namespace drossmark::rules::kit
