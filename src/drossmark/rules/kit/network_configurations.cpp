/*
 * Builds two region-wide maps from security group id to the Lambda functions or ECS services whose
 * configuration names it. Each reader walks the AWS listings, passes the group ids it finds to
 * add(), and hands the finished map to Scan::shared under its own key. Errors are not caught here,
 * so a failed page or call abandons the whole map rather than returning a partial one.
 */
#include "drossmark/rules/kit/network_configurations.hpp"

#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {
namespace {
// Only the last name is compared, so a repeat is dropped when one user's ids arrive in a row. A
// service and its deployment both naming sg-1 leave one entry; the same name coming after another
// user's would be added again.
void add(GroupUsers& users, const Json& ids, const std::string& user) {
  if (!ids.is_array()) return;
  for (const Json& id : ids)
    if (id.is_string()) {
      auto& named = users[id.get<std::string>()];
      if (named.empty() || named.back() != user) named.push_back(user);
    }
}
}  // namespace

std::shared_ptr<const GroupUsers> function_security_groups(const Scan& s) {
  return s.shared<GroupUsers>("lambda:function-security-groups", [&] {
    GroupUsers users;
    auto lambda = s.client("lambda");
    // Every version: an alias or a trigger may invoke a published version whose VPC configuration
    // differs from $LATEST's.
    for (const Json& page : lambda->paginate_all("ListFunctions", {{"FunctionVersion", "ALL"}}))
      for (const Json& function : members(page, "Functions"))
        if (const Json* vpc = json_object(function, "VpcConfig"))
          add(users, members(*vpc, "SecurityGroupIds"),
              "function " + json_string(function, "FunctionName").value_or(""));
    return users;
  });
}

std::shared_ptr<const GroupUsers> service_security_groups(const Scan& s) {
  return s.shared<GroupUsers>("ecs:service-security-groups", [&] {
    GroupUsers users;
    auto ecs = s.client("ecs");
    std::vector<std::string> clusters;
    for (const Json& page : ecs->paginate_all("ListClusters", Json::object()))
      for (const Json& arn : members(page, "clusterArns"))
        if (arn.is_string()) clusters.push_back(arn.get<std::string>());
    for (const std::string& cluster : clusters) {
      std::vector<std::string> services;
      for (const Json& page : ecs->paginate_all("ListServices", {{"cluster", cluster}}))
        for (const Json& arn : members(page, "serviceArns"))
          if (arn.is_string()) services.push_back(arn.get<std::string>());
      // DescribeServices takes at most 10 services per call.
      for (std::size_t i = 0; i < services.size(); i += 10) {
        Json batch = Json::array();
        // The second bound cuts the last batch short: 23 services give batches of 10, 10 and 3.
        for (std::size_t j = i; j < services.size() && j < i + 10; ++j) batch.push_back(services[j]);
        const Json out = ecs->call("DescribeServices", {{"cluster", cluster}, {"services", batch}});
        for (const Json& service : members(out, "services")) {
          const std::string name = "ECS service " + json_string(service, "serviceName").value_or("") +
                                   " in cluster " + cluster;
          // Called for the service, its deployments and its task sets, since each may carry its
          // own network configuration. All are filed under the service's name, and a holder
          // without awsvpc settings adds nothing.
          auto groups_of = [&](const Json& holder) {
            const Json* network = json_object(holder, "networkConfiguration");
            const Json* awsvpc = network ? json_object(*network, "awsvpcConfiguration") : nullptr;
            if (awsvpc) add(users, members(*awsvpc, "securityGroups"), name);
          };
          groups_of(service);
          for (const Json& deployment : members(service, "deployments")) groups_of(deployment);
          for (const Json& task_set : members(service, "taskSets")) groups_of(task_set);
        }
      }
    }
    return users;
  });
}

}  // namespace drossmark::rules::kit
