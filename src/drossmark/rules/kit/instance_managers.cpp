/*
 * Finds what launches or owns an EC2 instance and words the advice that takes the place of a
 * command. InstanceManagers::of tries the tags first, then the Auto Scaling membership, then the
 * Spot lifecycle, and the first hit wins. The membership is read lazily and its outcome kept in
 * asked_ and members_, so unread_points has something to report only after of has had to go past
 * the tags. The manager found goes into the evidence through mark_instance_manager, and a
 * manager's kind picks the wording in managed_instance_advisory.
 */
#include "drossmark/rules/kit/instance_managers.hpp"

#include "drossmark/util/log.hpp"

namespace drossmark::rules::kit {
namespace {
const char* LOGGER = "drossmark.rules.kit.instance_managers";

// Pairs a tag key with the kind reported for it; the tag's value becomes the manager's name. A new
// kind also needs a branch in managed_instance_advisory, whose last branch words whatever it does
// not know as a Spot request.
struct ManagerTag {
  const char* tag;
  const char* kind;
};
// Checked in this order. A node of an EKS managed node group, and an instance of an Elastic Beanstalk
// environment, also carries its Auto Scaling group's tag: the node group or environment is the lever.
constexpr ManagerTag MANAGER_TAGS[] = {
    {"eks:nodegroup-name", "eks_node_group"},
    {"karpenter.sh/nodepool", "karpenter_node_pool"},
    {"karpenter.sh/provisioner-name", "karpenter_node_pool"},
    {"aws:elasticmapreduce:job-flow-id", "emr_cluster"},
    {"elasticbeanstalk:environment-name", "elastic_beanstalk_environment"},
    {"aws:autoscaling:groupName", "auto_scaling_group"},
    {"aws:ec2spot:fleet-request-id", "spot_fleet"},
    {"aws:ec2:fleet-id", "ec2_fleet"},
    {"opsworks:stack", "opsworks_stack"},
    {"aws:cloudformation:stack-name", "cloudformation_stack"},
};

// The region's Auto Scaling members: instance id -> group name.
std::map<std::string, std::string> read_membership(::aws::Client& autoscaling) {
  // An entry without a group name is kept with an empty one, so the instance still counts as a
  // member; an entry without an id is dropped. This local hides the kit's members function, hence
  // the qualified call below.
  std::map<std::string, std::string> members;
  for (const Json& page : autoscaling.paginate_all("DescribeAutoScalingInstances", Json::object()))
    for (const Json& member : kit::members(page, "AutoScalingInstances"))
      if (auto id = json_string(member, "InstanceId"); id && !id->empty())
        members[*id] = json_string(member, "AutoScalingGroupName").value_or("");
  return members;
}
}  // namespace

const std::map<std::string, std::string>* InstanceManagers::membership() const {
  if (!asked_) {
    // Set before the read, so a failed read is neither tried again nor recorded a second time by
    // this object. After a failure asked_ is true and members_ null, the pair unread_points looks
    // for.
    asked_ = true;
    try {
      members_ = scan_.shared<std::map<std::string, std::string>>("autoscaling:instance-groups", [&] {
        return read_membership(*scan_.client("autoscaling"));
      });
    } catch (const ::aws::Error& e) {
      // Not fatal: the instances are still judged, never as low-risk, and their scripts check the
      // membership again before acting.
      log::get(LOGGER)->warn("{}: Auto Scaling membership could not be read in {} ({}): instances are "
                             "judged without it",
                             scan_.rule().rule_id(), scan_.region(), error_name(e));
      scan_.absorb_failure(AUTO_SCALING_MEMBERSHIP_OPERATION, e, 0);
    }
  }
  // Null after a failed read, which is not the same as an empty map (read, and no members). The
  // pointer is borrowed from members_, so it must not outlive this object.
  return members_.get();
}

// A tag decides by being present, even with an empty value, and spares the membership read. Tags
// eks:nodegroup-name=web and aws:autoscaling:groupName=asg-1 give kind eks_node_group and name
// web, because the node group's row comes first.
std::optional<InstanceManager> InstanceManagers::of(const Json& instance, const TagMap& tags) const {
  for (const auto& m : MANAGER_TAGS)
    if (auto it = tags.find(m.tag); it != tags.end()) return InstanceManager{m.kind, it->second, m.tag};
  const std::string id = json_string(instance, "InstanceId").value_or("");
  // With the membership unread the search goes on to the Spot lifecycle, so a result of none may
  // mean not known; unread_points tells the two apart.
  if (const auto* members = membership())
    if (auto it = members->find(id); it != members->end())
      return InstanceManager{"auto_scaling_group", it->second, AUTO_SCALING_MEMBERSHIP_OPERATION};
  // A Spot instance belongs to its request: stopping it may end it, and a persistent request launches
  // another one when it is terminated.
  if (json_string(instance, "InstanceLifecycle") == "spot")
    return InstanceManager{"spot_request", json_string(instance, "SpotInstanceRequestId").value_or(""),
                           "InstanceLifecycle"};
  return std::nullopt;
}

// Stays empty while tags alone have settled the instances asked about, as asked_ is then still
// false; call it after of.
std::vector<std::string> InstanceManagers::unread_points() const {
  if (asked_ && !members_) return {AUTO_SCALING_MEMBERSHIP_OPERATION};
  return {};
}

// A Spot instance without a request id gets managed_by spot_request and a null managed_by_name.
// Without a manager managed_by_source is not written, so a value already in the evidence would
// stay.
void mark_instance_manager(Json& evidence, const std::optional<InstanceManager>& manager) {
  evidence["managed_by"] = manager ? Json(manager->kind) : Json(nullptr);
  evidence["managed_by_name"] = manager && !manager->name.empty() ? Json(manager->name) : Json(nullptr);
  if (manager) evidence["managed_by_source"] = manager->source;
}

// The kind picks two pieces of text: where says what the instance belongs to, how says what to
// change there. target matters only for a type change.
std::string managed_instance_advisory(const std::string& rule, const std::string& instance_id,
                                      const std::string& kind, const std::string& name, ManagedChange change,
                                      const std::string& target) {
  const bool removal = change == ManagedChange::Removal;
  const std::string to = target.empty() ? "a smaller type" : target;
  // Carries its own leading space, so an unnamed group reads "Auto Scaling group, which" without a
  // gap.
  const std::string named = name.empty() ? "" : " " + name;
  std::string where, how;
  if (kind == "auto_scaling_group") {
    where = "a member of Auto Scaling group" + named + ", which replaces instances that are stopped";
    how = removal ? "Lower the group's capacity (or its warm pool's), or detach the instance from the group, "
                    "before removing it: terminated, it is replaced from the group's launch template."
                  : "Set " + to + " in the group's launch template (a new version) and roll the group with an "
                    "instance refresh.";
  } else if (kind == "eks_node_group") {
    where = "a node of EKS node group" + named;
    how = removal ? "Scale the node group down (or delete it) and let EKS drain and remove the node."
                  : "Change the node group's instance type to " + to +
                        " (a new launch template version or a new node group) and let EKS roll the nodes.";
  } else if (kind == "karpenter_node_pool") {
    where = "a node launched by the Karpenter node pool" + named;
    how = removal ? "Let the node pool's disruption settings remove the node, or delete its NodeClaim."
                  : "Change the node pool's instance requirements to allow " + to + ".";
  } else if (kind == "spot_fleet" || kind == "ec2_fleet") {
    where = "a member of fleet" + named;
    how = removal ? "Lower the fleet's target capacity (or delete the fleet): a maintained fleet replaces "
                    "a terminated member."
                  : "Change the fleet's launch template (or its overrides) to " + to + ".";
  } else if (kind == "emr_cluster") {
    where = "a node of EMR cluster" + named;
    how = removal ? "Resize the cluster's instance group or fleet, or terminate the cluster, through EMR."
                  : "Change the instance type of the cluster's instance group or fleet (a new cluster or "
                    "instance group) to " +
                        to + ".";
  } else if (kind == "elastic_beanstalk_environment") {
    where = "an instance of Elastic Beanstalk environment" + named + ", whose Auto Scaling group replaces it";
    how = removal ? "Lower the environment's capacity, or terminate the environment, through Elastic Beanstalk."
                  : "Set " + to + " as the environment's instance type and let Elastic Beanstalk replace the "
                    "instances.";
  } else if (kind == "opsworks_stack") {
    where = "an instance of OpsWorks stack" + named;
    how = removal ? "Stop and delete the instance through its OpsWorks stack and layer."
                  : "Change the instance's type through its OpsWorks stack (the stack restarts it).";
  } else if (kind == "cloudformation_stack") {
    where = "a resource of CloudFormation stack" + named +
            ", which fails or reverts its next update when the instance is changed outside it";
    how = removal ? "Remove the instance from the stack's template and update the stack."
                  : "Set " + to + " as the instance's type in the stack's template and update the stack.";
  } else {
    where = removal ? "a Spot instance of request" + named + ", which may launch another one"
                    : "a Spot instance, which cannot be stopped and resized in place";
    how = removal ? "Cancel the Spot request first (a persistent request replaces a terminated instance)."
                  : "Launch its replacement as " + to + " from its launch template or Spot request.";
  }
  const std::string title =
      removal ? " Advisory: remove the instance through what manages it, not by hand"
              : " Advisory: change the launch configuration, not the instance";
  const std::string none = removal ? "# No stop, terminate or image command is proposed for the instance itself."
                                   : "# No stop, resize or start command is proposed for the instance itself.";
  // where gets its full stop here while how brings its own, a split new branches must keep. Rule
  // R1 with a removal opens with "# R1 Advisory: remove the instance".
  return lines({"# " + rule + title, "# Instance " + instance_id + " is " + where + ".", "# " + how, none});
}

// The AWS CLI prints None in text output when the query finds nothing, hence the second test.
// These lines set no strict mode themselves: the script must already run with set -e, or a failed
// read leaves GROUP empty and passes as no group.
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
