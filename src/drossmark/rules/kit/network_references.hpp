#pragma once
// What in a region's network names an instance or a load balancer: the route tables that send traffic
// to an instance (a NAT or appliance instance), the Elastic IPs associated with it, the target groups
// it is registered in, and the VPC endpoint services a Network or Gateway Load Balancer serves. Each is
// read once per region and shared by the rules of the account's scan (Scan::shared); a failed read is
// recorded with Scan::absorb_failure by each rule run that needed it, and leaves the point unread.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drossmark/core/rehearsal.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

// The names of the points, as evidence and failed look-ups give them.
inline constexpr const char* ROUTE_TABLES_POINT = "ec2:DescribeRouteTables";
inline constexpr const char* ADDRESSES_POINT = "ec2:DescribeAddresses";
inline constexpr const char* TARGET_GROUPS_POINT = "elasticloadbalancing:DescribeTargetGroups";
inline constexpr const char* TARGET_HEALTH_POINT = "elasticloadbalancing:DescribeTargetHealth";
inline constexpr const char* ENDPOINT_SERVICES_POINT = "ec2:DescribeVpcEndpointServiceConfigurations";

// The dry-run plan's entries of the reads (each made once per region, shared).
inline std::vector<core::rehearsal::ApiCallDescriptor> instance_reference_calls() {
  return {{"ec2", "describe_route_tables", "fixed", 1, "Routes to instances (read once per region, shared)"},
          {"ec2", "describe_addresses", "fixed", 1, "Elastic IP associations (read once per region, shared)"},
          {"elbv2", "describe_target_groups", "fixed", 1, "Target groups of the region (read once, shared)"},
          {"elbv2", "describe_target_health", "per_resource", 1,
           "Registered targets per target group (read once per region, shared)"}};
}
inline core::rehearsal::ApiCallDescriptor endpoint_service_call() {
  return {"ec2", "describe_vpc_endpoint_service_configurations", "fixed", 1,
          "Endpoint services served by load balancers (read once per region, shared)"};
}

// What names one instance, and the points that could not be read for it.
struct InstanceReferences {
  std::vector<std::string> route_table_ids;   // route tables with a route to the instance or its interfaces
  std::vector<std::string> allocation_ids;    // Elastic IPs associated with it ("PublicIp" when no allocation)
  std::vector<std::string> target_group_arns; // target groups it is registered in
  std::vector<std::string> unread_points;
  bool any() const { return !route_table_ids.empty() || !allocation_ids.empty() || !target_group_arns.empty(); }
};

// The references of one rule run's instances. Each region-wide read is made on the first question and
// shared; each failure is recorded once per rule run.
class InstanceReferenceReader {
 public:
  explicit InstanceReferenceReader(const Scan& scan) : scan_(scan) {}
  InstanceReferences of(const Json& instance) const;
  // The target groups a target is registered in (an instance id, an IP address, or the ARN of an
  // Application Load Balancer behind a Network Load Balancer); none when they could not be read.
  std::optional<std::vector<std::string>> target_groups_naming(const std::string& target_id) const;

 // Target names (instance ids, network interface ids) to the ids or ARNs that name them.
  using Index = std::map<std::string, std::vector<std::string>>;
  struct Slot {
    bool asked = false;
    std::shared_ptr<const Index> index;
  };

 private:
  const Index* index(Slot& slot, const char* point, const std::string& name, Index (*make)(const Scan&)) const;
  const Scan& scan_;
  mutable Slot routes_, addresses_, registrations_;
};

// The VPC endpoint services (their ids) of the region, per load balancer ARN they serve; none when the
// read failed (recorded once per rule run).
class EndpointServiceReader {
 public:
  explicit EndpointServiceReader(const Scan& scan) : scan_(scan) {}
  // The services naming the load balancer, or none when they could not be read.
  std::optional<std::vector<std::string>> services_of(const std::string& load_balancer_arn) const;

 private:
  const Scan& scan_;
  mutable bool asked_ = false;
  mutable std::shared_ptr<const std::map<std::string, std::vector<std::string>>> services_;
};

}  // namespace drossmark::rules::kit
