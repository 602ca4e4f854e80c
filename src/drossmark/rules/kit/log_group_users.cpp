/*
 * Finds what uses a log group by turning several AWS listings into lookups keyed by group name or
 * by metric. Each reader in the unnamed namespace handles one service and returns plain data,
 * read_region runs them once and keeps the results, and users_of looks one group up in them after
 * asking for that group's own subscription filters. A source that could not be read stays null,
 * which users_of reports as unread, so a failed call is not mistaken for a group without users.
 */
#include "drossmark/rules/kit/log_group_users.hpp"

#include <algorithm>
#include <regex>
#include <set>

#include "drossmark/rules/kit/evidence.hpp"

namespace drossmark::rules::kit {
namespace {

// A missing key, a value that is not a string and an obj that is not an object all give "", so
// callers need only test for empty text.
std::string text_of(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Groups that AWS services write to by convention and whose writer the scan does not read: a group
// named so is never judged clear of writers. Lambda's groups are read from the functions themselves.
bool service_written_name(const std::string& group) {
  static const std::vector<std::string> prefixes = {"/aws/", "API-Gateway-Execution-Logs_", "aws-waf-logs-",
                                                    "RDSOSMetrics"};
  // This test has to come before the prefix search, because "/aws/" also matches Lambda's groups:
  // "/aws/lambda/resize" gives false here, while "/aws/rds/x" goes on and gives true.
  if (group.rfind("/aws/lambda/", 0) == 0) return false;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return group.rfind(p, 0) == 0; });
}

GroupUses read_trails(::aws::Client& cloudtrail, const std::string& region) {
  GroupUses uses;
  // Shadow trails are the local copies of trails whose home is another region. They may be listed
  // here, but log_group_of_arn keeps only those that deliver to a group of this region. A trail
  // without a group ARN yields "" and is dropped the same way.
  Json out = cloudtrail.call("DescribeTrails", {{"includeShadowTrails", true}});
  for (const Json& trail : members(out, "trailList")) {
    if (auto group = log_group_of_arn(text_of(trail, "CloudWatchLogsLogGroupArn"), region))
      uses.emplace(*group, "CloudTrail trail '" + text_of(trail, "Name") + "' delivers its events to it");
  }
  return uses;
}

// The region is not needed here; the parameter keeps the signature that read_region's function
// pointer expects of its readers.
GroupUses read_functions(::aws::Client& lambda, const std::string& region) {
  GroupUses uses;
  for (const Json& page : lambda.paginate_all("ListFunctions"))
    for (const Json& fn : members(page, "Functions")) {
      const std::string name = text_of(fn, "FunctionName");
      std::string group = "/aws/lambda/" + name;
      if (auto it = fn.find("LoggingConfig"); it != fn.end() && it->is_object()) {
        const std::string custom = text_of(*it, "LogGroup");
        // A configured group replaces the default one, so a function with its own LogGroup is not
        // counted as a writer of "/aws/lambda/<name>".
        if (!custom.empty()) group = custom;
      }
      (void)region;
      uses.emplace(group, "Lambda function '" + name + "' writes to it");
    }
  return uses;
}

// Makes one describe call for each ACTIVE task definition, so its cost grows with their number. An
// error from any of the calls leaves the function, and no partial result is returned.
GroupUses read_task_definitions(::aws::Client& ecs, const std::string& region) {
  GroupUses uses;
  for (const Json& page : ecs.paginate_all("ListTaskDefinitions", {{"status", "ACTIVE"}}))
    for (const Json& arn : members(page, "taskDefinitionArns")) {
      if (!arn.is_string()) continue;
      Json out = ecs.call("DescribeTaskDefinition", {{"taskDefinition", arn}});
      const Json& def = out.contains("taskDefinition") ? out["taskDefinition"] : Json::object();
      // Gives texts such as "web:7", or "web:?" when the answer has no revision.
      const std::string label = text_of(def, "family") + ":" +
                                (def.contains("revision") ? plain_text(def["revision"]) : std::string("?"));
      for (const Json& container : members(def, "containerDefinitions")) {
        auto lc = container.find("logConfiguration");
        if (lc == container.end() || !lc->is_object() || text_of(*lc, "logDriver") != "awslogs") continue;
        const Json options = lc->contains("options") && (*lc)["options"].is_object() ? (*lc)["options"] : Json::object();
        const std::string group = text_of(options, "awslogs-group");
        const std::string in_region = text_of(options, "awslogs-region");
        // A container that names no region is taken to log in the region being read. One that
        // names another region is skipped, since a group of the same name here is a different
        // group.
        if (group.empty() || (!in_region.empty() && in_region != region)) continue;
        uses.emplace(group, "ECS task definition " + label + " (container '" + text_of(container, "name") +
                                "') logs to it");
      }
    }
  return uses;
}

GroupUses read_deliveries(::aws::Client& logs, const std::string& region) {
  GroupUses uses;
  for (const Json& page : logs.paginate_all("DescribeDeliveryDestinations"))
    for (const Json& dest : members(page, "deliveryDestinations")) {
      auto conf = dest.find("deliveryDestinationConfiguration");
      if (conf == dest.end()) continue;
      // Destinations of other kinds drop out here: an S3 bucket ARN such as "arn:aws:s3:::b" has
      // too few colon-separated fields and gives no group.
      if (auto group = log_group_of_arn(text_of(*conf, "destinationResourceArn"), region))
        uses.emplace(*group, "log delivery destination '" + text_of(dest, "name") + "' delivers to it");
    }
  return uses;
}

std::vector<AccountSubscriptionPolicy> read_policies(::aws::Client& logs) {
  std::vector<AccountSubscriptionPolicy> out;
  Json params = {{"policyType", "SUBSCRIPTION_FILTER_POLICY"}};
  while (true) {
    Json page = logs.call("DescribeAccountPolicies", params);
    for (const Json& p : members(page, "accountPolicies")) {
      AccountSubscriptionPolicy policy{.name = text_of(p, "policyName")};
      // Criteria that do not parse leave excluded empty, so the policy later counts as a user of
      // every group instead of being overlooked.
      if (auto excluded = excluded_log_groups(text_of(p, "selectionCriteria"))) policy.excluded = *excluded;
      out.push_back(std::move(policy));
    }
    // An absent token reads as "", which ends the loop after the last page.
    const std::string next = text_of(page, "nextToken");
    if (next.empty()) break;
    params["nextToken"] = next;
  }
  return out;
}

// An alarm names its metric either directly or through the queries in its Metrics list, and both
// forms are indexed. One alarm can appear twice under the same key; users_of removes such repeats.
std::multimap<std::string, std::string> read_alarms(::aws::Client& cloudwatch) {
  std::multimap<std::string, std::string> out;
  for (const Json& page : cloudwatch.paginate_all("DescribeAlarms"))
    for (const Json& alarm : members(page, "MetricAlarms")) {
      const std::string name = text_of(alarm, "AlarmName");
      if (!text_of(alarm, "MetricName").empty())
        out.emplace(text_of(alarm, "Namespace") + "\n" + text_of(alarm, "MetricName"), name);
      for (const Json& query : members(alarm, "Metrics")) {
        auto stat = query.find("MetricStat");
        // Queries that are math expressions carry no MetricStat and name no metric themselves.
        if (stat == query.end() || !stat->is_object() || !stat->contains("Metric")) continue;
        const Json& metric = (*stat)["Metric"];
        out.emplace(text_of(metric, "Namespace") + "\n" + text_of(metric, "MetricName"), name);
      }
    }
  return out;
}

std::vector<Json> read_metric_filters(::aws::Client& logs) {
  std::vector<Json> out;
  for (const Json& page : logs.paginate_all("DescribeMetricFilters"))
    for (const Json& f : members(page, "metricFilters")) out.push_back(f);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> excluded_log_groups(const std::string& criteria) {
  static const std::regex form(R"(^\s*LogGroupName\s+NOT\s+IN\s*\[(.*)\]\s*$)");
  std::smatch m;
  // The whole text must match, so extra conditions around the list give none. An empty list,
  // "LogGroupName NOT IN []", does match and gives an empty vector, which is a different answer
  // from none.
  if (!std::regex_match(criteria, m, form)) return std::nullopt;
  std::vector<std::string> names;
  static const std::regex quoted("\"([^\"]*)\"");
  // The regex iterator keeps positions inside this string, so it needs a named variable that
  // outlives the loop; a temporary would leave it dangling.
  const std::string list = m[1].str();
  for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator(); ++it)
    names.push_back((*it)[1].str());
  return names;
}

std::optional<std::string> log_group_of_arn(const std::string& arn, const std::string& region) {
  // arn:<partition>:logs:<region>:<account>:log-group:<name>[:*]
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Cuts off exactly six fields and leaves the rest whole as the name. For
  // "arn:aws:logs:eu-west-1:1111:log-group:/a/b:*" the fields end with "log-group" and the rest is
  // "/a/b:*", which becomes "/a/b" below.
  for (int i = 0; i < 6; ++i) {
    const auto colon = arn.find(':', start);
    if (colon == std::string::npos) return std::nullopt;
    parts.push_back(arn.substr(start, colon - start));
    start = colon + 1;
  }
  // The partition is not compared, so ARNs of partitions such as aws-cn pass too.
  if (parts[0] != "arn" || parts[2] != "logs" || parts[3] != region || parts[5] != "log-group") return std::nullopt;
  std::string name = arn.substr(start);
  if (name.size() >= 2 && name.compare(name.size() - 2, 2, ":*") == 0) name.resize(name.size() - 2);
  if (name.empty()) return std::nullopt;
  return name;
}

void LogGroupUsers::read_region() {
  if (read_) return;
  // Set before the reads, so this object starts them only once, whatever their outcome.
  read_ = true;
  const std::string region = s_.region();
  auto source = [&](const std::string& name, const std::string& operation, const std::string& service,
                    GroupUses (*read)(::aws::Client&, const std::string&)) {
    auto client = s_.client(service);
    // The entry is added even when the result is null, because users_of needs the operation's name
    // to report it as unread.
    sources_.push_back({operation, shared_recorded<GroupUses>(s_, name, operation,
                                                               [&] { return read(*client, region); })});
  };
  source("cloudtrail:trail-log-groups", "cloudtrail:DescribeTrails", "cloudtrail", read_trails);
  source("lambda:function-log-groups", "lambda:ListFunctions", "lambda", read_functions);
  source("ecs:task-definition-log-groups", "ecs:DescribeTaskDefinition", "ecs", read_task_definitions);
  source("logs:delivery-destination-log-groups", "logs:DescribeDeliveryDestinations", "logs", read_deliveries);

  // Flow logs name the group or its ARN; the listing is shared with the bucket rules.
  const auto flows = region_flow_logs(s_);
  // Stays null when the flow log listing failed; a listing without matching flow logs gives an
  // empty map instead, which means no users.
  std::shared_ptr<GroupUses> flow_uses;
  if (flows) {
    flow_uses = std::make_shared<GroupUses>();
    for (const Json& flow : *flows) {
      const std::string type = text_of(flow, "LogDestinationType");
      // A flow log without a destination type is kept and judged by whether it names a group.
      if (!type.empty() && type != "cloud-watch-logs") continue;
      std::string group = text_of(flow, "LogGroupName");
      if (group.empty())
        if (auto g = log_group_of_arn(text_of(flow, "LogDestination"), region)) group = *g;
      if (group.empty()) continue;
      flow_uses->emplace(group, "VPC flow log " + text_of(flow, "FlowLogId") + " of " +
                                    text_of(flow, "ResourceId") + " writes to it");
    }
  }
  sources_.push_back({"ec2:DescribeFlowLogs", flow_uses});

  auto logs = s_.client("logs");
  // These three results stay out of sources_ because they are not keyed by group name: policies
  // apply by exclusion, filters carry the group in a field, and alarms are found by metric.
  policies_ = shared_recorded<std::vector<AccountSubscriptionPolicy>>(
      s_, "logs:account-subscription-policies", "logs:DescribeAccountPolicies", [&] { return read_policies(*logs); });
  metric_filters_ = shared_recorded<std::vector<Json>>(s_, "logs:metric-filters", "logs:DescribeMetricFilters",
                                                       [&] { return read_metric_filters(*logs); });
  auto cloudwatch = s_.client("cloudwatch");
  alarms_ = shared_recorded<std::multimap<std::string, std::string>>(
      s_, "cloudwatch:alarms-by-metric", "cloudwatch:DescribeAlarms", [&] { return read_alarms(*cloudwatch); });
}

Dependents LogGroupUsers::users_of(::aws::Client& logs, const Json& group) {
  read_region();
  Dependents d;
  const std::string name = text_of(group, "logGroupName");

  // Reading a key of a const Json with [] requires that the key exists, hence the contains test
  // first.
  if (group.is_object() && group.contains("deletionProtectionEnabled") && group["deletionProtectionEnabled"] == true)
    d.add("deletion protection is enabled on the group");

  try {
    for (const Json& page : logs.paginate_all("DescribeSubscriptionFilters", {{"logGroupName", name}}))
      for (const Json& f : members(page, "subscriptionFilters"))
        d.add("subscription filter '" + text_of(f, "filterName") + "' streams it to " +
              text_of(f, "destinationArn"));
  } catch (const ::aws::Error& e) {
    // The failure goes to two places: the rule run records it with one resource unjudged, and the
    // group's own result lists the call as unread. Errors of other types are not caught here.
    s_.absorb_failure("logs:DescribeSubscriptionFilters", e, 1);
    d.add_unread("logs:DescribeSubscriptionFilters");
  }

  if (policies_) {
    for (const auto& p : *policies_)
      if (std::find(p.excluded.begin(), p.excluded.end(), name) == p.excluded.end())
        d.add("account subscription filter policy '" + p.name + "' streams it");
  } else {
    d.add_unread("logs:DescribeAccountPolicies");
  }

  if (metric_filters_) {
    bool filtered = false;
    for (const Json& f : *metric_filters_) {
      if (text_of(f, "logGroupName") != name) continue;
      filtered = true;
      std::string what = "metric filter '" + text_of(f, "filterName") + "'";
      // A set, so an alarm that watches several metrics of this filter is named once, in
      // alphabetical order.
      std::set<std::string> alarm_names;
      for (const Json& t : members(f, "metricTransformations")) {
        const std::string metric = text_of(t, "metricNamespace") + "/" + text_of(t, "metricName");
        what += " (metric " + metric + ")";
        if (!alarms_) continue;
        // The key must be built exactly as in read_alarms, with a newline between namespace and
        // metric; the form with "/" above is only for display.
        auto [lo, hi] = alarms_->equal_range(text_of(t, "metricNamespace") + "\n" + text_of(t, "metricName"));
        for (auto it = lo; it != hi; ++it) alarm_names.insert(it->second);
      }
      // A finished text reads "metric filter 'errors' (metric App/Errors), watched by alarm
      // 'high'".
      for (const auto& a : alarm_names) what += ", watched by alarm '" + a + "'";
      d.add(what);
    }
    // Which alarms watch a filter's metric matters only when the group has a filter.
    if (filtered && !alarms_) d.add_unread("cloudwatch:DescribeAlarms");
  } else {
    d.add_unread("logs:DescribeMetricFilters");
  }

  for (const auto& src : sources_) {
    if (!src.uses) {
      d.add_unread(src.operation);
      continue;
    }
    auto [lo, hi] = src.uses->equal_range(name);
    for (auto it = lo; it != hi; ++it) d.add(it->second);
  }

  // Added even when every read succeeded, since none of them covers these writers and an empty
  // result would look like an unused group.
  if (service_written_name(name))
    d.add_unread("the AWS service that writes groups named like " + name + " (its configuration is not read)");
  return d;
}

}  // namespace drossmark::rules::kit
