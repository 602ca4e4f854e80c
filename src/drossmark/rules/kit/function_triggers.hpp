#pragma once
// What invokes the Lambda functions of one region without showing in their recent invocations: event
// source mappings (queues, streams, Kafka topics... polled by Lambda), EventBridge rules and Scheduler
// schedules that target them, and the grants of a function's resource-based policy (who may push
// events to it: API Gateway, S3, SNS, CloudWatch Logs, Cognito, other accounts, a public function URL).
// A function with such a trigger may be invoked once a month, or only when its quiet source speaks:
// no invocation in the window does not make it idle.
//
// The region-wide listings are read once per account scan and shared between rules (Scan::shared);
// the per-function look-ups (policy, function URLs) are made for the candidate alone.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

// One event source mapping: the function it invokes (possibly a qualified ARN), its source's ARN (or
// the self-managed source's endpoints) and its State ("Enabled", "Disabled", "Creating"...).
struct EventSourceMapping {
  std::string uuid;
  std::string function_arn;
  std::string event_source_arn;
  std::string state;
};

// One target of an EventBridge rule, or of an EventBridge Scheduler schedule.
struct InvokingTarget {
  std::string source;      // "EventBridge rule default/nightly", "EventBridge Scheduler schedule g/monthly"
  std::string state;       // "ENABLED", "DISABLED"...
  std::string schedule;    // the schedule expression when there is one, else ""
  std::string target_arn;  // what it invokes
};

// Every event source mapping of the region (Lambda ListEventSourceMappings, every page). Throws the
// AWS error of a failed read, to every caller of the account's scan.
std::shared_ptr<const std::vector<EventSourceMapping>> event_source_mappings(const Scan& s);

// Every target of every rule of every event bus of the region (EventBridge ListEventBuses, ListRules,
// ListTargetsByRule). Throws the AWS error of a failed read.
std::shared_ptr<const std::vector<InvokingTarget>> eventbridge_rule_targets(const Scan& s);

// Every schedule of the region with its target (EventBridge Scheduler ListSchedules). Throws the AWS
// error of a failed read.
std::shared_ptr<const std::vector<InvokingTarget>> scheduler_targets(const Scan& s);

// Lambda@Edge: CloudFront replicates a us-east-1 function into the regions where it runs; the replicas
// carry the master's ARN ("MasterArn") and publish its invocations under "us-east-1.<name>".
struct EdgeReplicas {
  std::set<std::string> replicated;            // names of the replicated us-east-1 functions
  std::vector<std::string> unchecked_regions;  // regions whose replicas could not be listed
  bool regions_unknown = false;                // DescribeRegions failed: only the scanned region was listed
  bool any_listed = false;                     // at least one region's replicas were listed
  // Each failed listing: the operation as recorded ("ec2:DescribeRegions", "lambda:ListFunctions
  // (Lambda@Edge replicas in eu-west-1)") and the error's name. Every rule that reads this records them.
  std::vector<std::pair<std::string, std::string>> failures;
  bool complete() const { return unchecked_regions.empty() && !regions_unknown; }
};

// The Lambda@Edge replicas of the account's us-east-1 functions in every enabled region (EC2
// DescribeRegions, then Lambda ListFunctions with MasterRegion us-east-1 in each region), listed once
// per account scan. Failed listings are kept in the answer, not thrown.
std::shared_ptr<const EdgeReplicas> lambda_edge_replicas(const Scan& s);

// The function name in a function ARN ("arn:aws:lambda:us-east-1:1:function:fn:3" -> "fn"); the text
// itself when it is no ARN.
std::string function_name_of(const std::string& name_or_arn);

// Whether arn names the function function_arn: the same ARN, or it with a version or alias qualifier.
bool names_function(const std::string& arn, const std::string& function_arn);

// Whether the state of an event source mapping, rule or schedule lets it invoke ("Enabled",
// "ENABLED", and the transitional states on the way there).
bool invoking_state(const std::string& state);

// The grants of a resource-based policy document (the JSON text Lambda GetPolicy answers) that let
// someone invoke the function, each as "<principal> (source <arn or account>)" or "<principal>".
std::vector<std::string> invoke_grants(const std::string& policy_text);

}  // namespace drossmark::rules::kit
