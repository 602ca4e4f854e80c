#pragma once
// Security groups that services name in their network configurations without always holding a network
// interface in them: a Lambda function's VPC configuration (Lambda reclaims the interfaces of a function
// idle for weeks and makes them again on its next invocation) and an ECS service's awsvpc configuration
// (a service scaled to zero runs no task). Each read once per region for the account's scan.
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace drossmark::rules::kit {

class Scan;

// Security group id -> the names of what names it ("function orders-api", "ECS service web in cluster
// prod"). A failed read throws the AWS error (to every caller).
using GroupUsers = std::map<std::string, std::vector<std::string>>;

std::shared_ptr<const GroupUsers> function_security_groups(const Scan& s);  // "lambda:function-security-groups"
std::shared_ptr<const GroupUsers> service_security_groups(const Scan& s);   // "ecs:service-security-groups"

}  // namespace drossmark::rules::kit
