/*
 * Answers which route tables, Elastic IPs, target groups and endpoint services name a given
 * instance, target or load balancer. AWS lists these from the naming side, so each read turns a
 * whole region's listing round into a map from the named thing to its namers. A reader makes a
 * read when a question first needs it, shares the result through the scan, and answers later
 * questions by lookup. A failed read is logged, absorbed and reported as unread, so callers can
 * tell "nothing names it" from "not known".
 */
#include "drossmark/rules/kit/network_references.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/util/log.hpp"

namespace drossmark::rules::kit {
namespace {
const char* LOGGER = "drossmark.rules.kit.network_references";
using Index = InstanceReferenceReader::Index;

// A failed call inside a read that makes several kinds of call: which one failed.
class ReadFailure : public std::runtime_error {
 public:
  // Not derived from the AWS error type, so index() catches it separately and records the
  // operation held here instead of the slot's general point.
  ReadFailure(std::string operation, std::string code, const std::string& what)
      : std::runtime_error(what), operation(std::move(operation)), code(std::move(code)) {}
  std::string operation, code;
};

// Skipping empty keys keeps routes and addresses with no instance or interface from gathering
// under "". A value is kept once per key, in the order first seen: a table with two routes to one
// interface is listed once.
void add(Index& index, const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return;
  auto& values = index[key];
  if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
}

// Route tables by the instance or network interface a route sends traffic to.
Index read_routes(const Scan& s) {
  Index index;
  for (const Json& page : s.client("ec2")->paginate_all("DescribeRouteTables", Json::object()))
    for (const Json& table : members(page, "RouteTables")) {
      const std::string id = json_string(table, "RouteTableId").value_or("");
      for (const Json& route : members(table, "Routes")) {
        // A route that gives both ids files its table under both, so a lookup by either finds it.
        add(index, json_string(route, "InstanceId").value_or(""), id);
        add(index, json_string(route, "NetworkInterfaceId").value_or(""), id);
      }
    }
  return index;
}

// Elastic IPs by the instance and network interface they are associated with.
Index read_addresses(const Scan& s) {
  Index index;
  const Json out = s.client("ec2")->call("DescribeAddresses", Json::object());
  for (const Json& address : members(out, "Addresses")) {
    std::string id = json_string(address, "AllocationId").value_or("");
    if (id.empty()) id = json_string(address, "PublicIp").value_or("");
    add(index, json_string(address, "InstanceId").value_or(""), id);
    add(index, json_string(address, "NetworkInterfaceId").value_or(""), id);
  }
  return index;
}

// Target groups by the targets registered in them: instance ids, and private addresses of IP targets.
Index read_registrations(const Scan& s) {
  auto elbv2 = s.client("elbv2");
  // The group ARNs are gathered before any health call, so a failure in the listing and one in a
  // health call are reported under their own operation names. Groups of type "lambda" are left
  // out, as their targets are functions, not instances or addresses.
  std::vector<std::string> groups;
  try {
    for (const Json& page : elbv2->paginate_all("DescribeTargetGroups", Json::object()))
      for (const Json& group : members(page, "TargetGroups"))
        if (json_string(group, "TargetType").value_or("instance") != "lambda")
          groups.push_back(required_text(group, "TargetGroupArn", "DescribeTargetGroups"));
  } catch (const ::aws::ServiceError& e) {
    throw ReadFailure(TARGET_GROUPS_POINT, e.code(), e.what());
  }
  Index index;
  for (const std::string& arn : groups) {
    try {
      const Json health = elbv2->call("DescribeTargetHealth", {{"TargetGroupArn", arn}});
      for (const Json& description : members(health, "TargetHealthDescriptions"))
        if (const Json* target = json_object(description, "Target"))
          add(index, json_string(*target, "Id").value_or(""), arn);
    } catch (const ::aws::ServiceError& e) {
      // A group deleted between the two calls names no target.
      if (e.code() == "TargetGroupNotFound") continue;
      // Any other error gives up the whole index. Skipping the group instead would make the
      // instances registered in it look unregistered.
      throw ReadFailure(TARGET_HEALTH_POINT, e.code(), e.what());
    }
  }
  return index;
}

// Merges the namers of several keys into one list: a route table found under both the instance id
// and its interface appears once. A null index, meaning an unread point, adds nothing, so of() can
// go on after a failed read.
void append(std::vector<std::string>& into, const Index* index, const std::string& key) {
  if (!index || key.empty()) return;
  if (auto it = index->find(key); it != index->end())
    for (const std::string& v : it->second)
      if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
}
}  // namespace

// Returns the slot's index, or null when its read failed. The pointer is owned by the slot and
// must not outlive the reader.
const Index* InstanceReferenceReader::index(Slot& slot, const char* point, const std::string& name,
                                            Index (*make)(const Scan&)) const {
  if (!slot.asked) {
    // Set before the read, so a failure also counts as asked: later questions get null without
    // another attempt, warning or absorbed failure.
    slot.asked = true;
    try {
      slot.index = scan_.shared<Index>(name, [&] { return make(scan_); });
    } catch (const ReadFailure& e) {
      log::get(LOGGER)->warn("{}: {} failed in {} ({}): instances are judged without it",
                             scan_.rule().rule_id(), e.operation, scan_.region(), e.code);
      scan_.absorb_failure(e.operation, e.code, 0);
    } catch (const ::aws::Error& e) {
      log::get(LOGGER)->warn("{}: {} failed in {} ({}): instances are judged without it",
                             scan_.rule().rule_id(), point, scan_.region(), error_name(e));
      scan_.absorb_failure(point, e, 0);
    }
  }
  return slot.index.get();
}

InstanceReferences InstanceReferenceReader::of(const Json& instance) const {
  InstanceReferences refs;
  const std::string id = json_string(instance, "InstanceId").value_or("");
  std::vector<std::string> interfaces, addresses;
  for (const Json& eni : members(instance, "NetworkInterfaces")) {
    if (auto eni_id = json_string(eni, "NetworkInterfaceId")) interfaces.push_back(*eni_id);
    for (const Json& ip : members(eni, "PrivateIpAddresses"))
      if (auto a = json_string(ip, "PrivateIpAddress")) addresses.push_back(*a);
  }
  // This address usually repeats one from the interfaces; append() drops the group ARNs found
  // twice.
  if (auto a = json_string(instance, "PrivateIpAddress")) addresses.push_back(*a);

  const Index* routes = index(routes_, ROUTE_TABLES_POINT, "ec2:route-table-targets", read_routes);
  // The point is noted on every instance asked about, whereas index() records the failure itself
  // once.
  if (!routes) refs.unread_points.push_back(ROUTE_TABLES_POINT);
  append(refs.route_table_ids, routes, id);
  for (const auto& eni : interfaces) append(refs.route_table_ids, routes, eni);

  const Index* eips = index(addresses_, ADDRESSES_POINT, "ec2:address-associations", read_addresses);
  if (!eips) refs.unread_points.push_back(ADDRESSES_POINT);
  append(refs.allocation_ids, eips, id);
  for (const auto& eni : interfaces) append(refs.allocation_ids, eips, eni);

  const Index* targets =
      index(registrations_, TARGET_GROUPS_POINT, "elbv2:target-registrations", read_registrations);
  // This point stands for both target group calls, even when DescribeTargetHealth was the one that
  // failed; the absorbed failure names the exact call.
  if (!targets) refs.unread_points.push_back(TARGET_GROUPS_POINT);
  append(refs.target_group_arns, targets, id);
  for (const auto& a : addresses) append(refs.target_group_arns, targets, a);
  return refs;
}

// Uses the same slot and shared name as of(), so whichever is asked first makes the read. An empty
// list means that no group names the target.
std::optional<std::vector<std::string>> InstanceReferenceReader::target_groups_naming(
    const std::string& target_id) const {
  const Index* targets =
      index(registrations_, TARGET_GROUPS_POINT, "elbv2:target-registrations", read_registrations);
  if (!targets) return std::nullopt;
  std::vector<std::string> groups;
  append(groups, targets, target_id);
  return groups;
}

std::optional<std::vector<std::string>> EndpointServiceReader::services_of(const std::string& arn) const {
  if (!asked_) {
    // As in index(), marked before the read so that a failure is neither retried nor recorded
    // again by this reader.
    asked_ = true;
    try {
      services_ = scan_.shared<std::map<std::string, std::vector<std::string>>>(
          "ec2:endpoint-service-load-balancers", [&] {
            std::map<std::string, std::vector<std::string>> by_lb;
            for (const Json& page :
                 scan_.client("ec2")->paginate_all("DescribeVpcEndpointServiceConfigurations", Json::object()))
              for (const Json& service : members(page, "ServiceConfigurations")) {
                const std::string id = json_string(service, "ServiceId").value_or("");
                // Both kinds of load balancer go into one map, since an ARN alone identifies the
                // balancer.
                for (const char* key : {"NetworkLoadBalancerArns", "GatewayLoadBalancerArns"})
                  for (const Json& lb : members(service, key))
                    if (lb.is_string()) by_lb[lb.get<std::string>()].push_back(id);
              }
            return by_lb;
          });
    } catch (const ::aws::Error& e) {
      log::get(LOGGER)->warn("{}: {} failed in {} ({}): load balancers are judged without it",
                             scan_.rule().rule_id(), ENDPOINT_SERVICES_POINT, scan_.region(), error_name(e));
      scan_.absorb_failure(ENDPOINT_SERVICES_POINT, e, 0);
    }
  }
  if (!services_) return std::nullopt;
  if (auto it = services_->find(arn); it != services_->end()) return it->second;
  // The read succeeded and no service names this ARN, which is a different answer from the nullopt
  // above.
  return std::vector<std::string>{};
}

}  // namespace drossmark::rules::kit
