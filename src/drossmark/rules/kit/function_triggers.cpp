/*
 * Collects what could invoke a region's Lambda functions and turns it into plain records and
 * readable texts. The listing functions read through Scan::shared, each under its own key, and
 * keep disabled entries along with their state, so nothing is filtered at this stage.
 * names_function and invoking_state are the tests that tie such a record to a function and tell
 * whether it can fire. invoke_grants needs only a policy's text and describes each statement that
 * grants_invoke accepts. A failed AWS read leaves the three trigger listings as an exception,
 * while lambda_edge_replicas keeps it in its answer.
 */
#include "drossmark/rules/kit/function_triggers.hpp"

#include <algorithm>
#include <cctype>

namespace drossmark::rules::kit {
namespace {

std::string text_of(const Json& obj, const char* key) { return json_string(obj, key).value_or(""); }

// A value that may be one text or a list of texts, as the texts.
std::vector<std::string> texts(const Json& value) {
  // Policy JSON writes a single value as bare text and several as a list. Any other type gives an
  // empty result, and list items that are not text are skipped.
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array())
    for (const Json& v : value)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool grants_invoke(const Json& statement) {
  if (json_string(statement, "Effect").value_or("") != "Allow") return false;
  auto action = statement.find("Action");
  if (action == statement.end()) return false;
  // One matching action is enough. Action names are case-insensitive in IAM, hence the
  // lower-casing; rfind(..., 0) == 0 is a prefix test, so "lambda:InvokeFunction" and
  // "lambda:InvokeFunctionUrl" both match and "lambda:GetFunction" does not.
  for (const std::string& a : texts(*action)) {
    std::string lower = a;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "*" || lower == "lambda:*" || lower.rfind("lambda:invoke", 0) == 0) return true;
  }
  return false;
}

std::string principal_of(const Json& statement) {
  auto principal = statement.find("Principal");
  if (principal == statement.end()) return "an unnamed principal";
  if (principal->is_string()) return principal->get<std::string>() == "*" ? "anyone (*)" : principal->get<std::string>();
  std::vector<std::string> names;
  // The fixed order of kinds keeps the joined text stable: services come first, then accounts,
  // then identity providers. {"AWS": "*"} reads as "anyone (*)", just like a bare "*".
  if (principal->is_object())
    for (const char* kind : {"Service", "AWS", "Federated"})
      if (auto it = principal->find(kind); it != principal->end())
        for (const std::string& name : texts(*it)) names.push_back(name == "*" ? "anyone (*)" : name);
  if (names.empty()) return "an unnamed principal";
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

// The source ARN or account a grant is limited to, if any.
std::string source_of(const Json& statement) {
  const Json* condition = json_object(statement, "Condition");
  if (!condition) return "";
  // Conditions are grouped by operator, then by key, so {"ArnLike": {"AWS:SourceArn":
  // "arn:aws:s3:::logs"}} takes two loops to reach. The first recognised key with a text value
  // ends the search; condition keys are matched without regard to case.
  for (const auto& [op, tests] : condition->items()) {
    if (!tests.is_object()) continue;
    for (const auto& [key, value] : tests.items()) {
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "aws:sourcearn" || lower == "aws:sourceaccount" || lower == "lambda:functionurlauthtype") {
        const auto values = texts(value);
        if (!values.empty()) return (lower == "lambda:functionurlauthtype" ? "function URL, auth " : "") + values.front();
      }
    }
  }
  return "";
}

}  // namespace

std::shared_ptr<const std::vector<EventSourceMapping>> event_source_mappings(const Scan& s) {
  return s.shared<std::vector<EventSourceMapping>>("lambda:event-source-mappings", [&] {
    std::vector<EventSourceMapping> out;
    for (const Json& page : s.client("lambda")->paginate_all("ListEventSourceMappings"))
      for (const Json& m : members(page, "EventSourceMappings")) {
        std::string source = text_of(m, "EventSourceArn");
        // A self-managed source, such as a Kafka cluster outside AWS, has no ARN; its endpoint
        // JSON stands in so that the record still says where events come from.
        if (source.empty())
          if (const Json* self = json_object(m, "SelfManagedEventSource"))
            source = "self-managed source " + self->dump();
        out.push_back({.uuid = text_of(m, "UUID"),
                       .function_arn = text_of(m, "FunctionArn"),
                       .event_source_arn = source,
                       .state = text_of(m, "State")});
      }
    return out;
  });
}

std::shared_ptr<const std::vector<InvokingTarget>> eventbridge_rule_targets(const Scan& s) {
  return s.shared<std::vector<InvokingTarget>>("events:rule-targets", [&] {
    auto events = s.client("events");
    // ListEventBuses has no paginator: its NextToken is followed here.
    std::vector<std::string> buses;
    Json params = Json::object();
    // Each answer's token is put into the next request, and a missing or empty one ends the loop.
    // The bound of 1000 pages stops a token chain that never ends.
    for (int page = 0; page < 1000; ++page) {
      Json out = events->call("ListEventBuses", params);
      for (const Json& bus : members(out, "EventBuses"))
        if (auto name = json_string(bus, "Name"); name && !name->empty()) buses.push_back(*name);
      auto token = json_string(out, "NextToken");
      if (!token || token->empty()) break;
      params["NextToken"] = *token;
    }
    // The default bus is read even when the listing does not name it; the check keeps its rules
    // from being read twice.
    if (std::find(buses.begin(), buses.end(), "default") == buses.end()) buses.insert(buses.begin(), "default");
    std::vector<InvokingTarget> out;
    for (const std::string& bus : buses)
      for (const Json& page : events->paginate_all("ListRules", {{"EventBusName", bus}}))
        for (const Json& rule : members(page, "Rules")) {
          const std::string name = text_of(rule, "Name");
          // ListTargetsByRule is asked by rule name, so a rule without one cannot be followed.
          // Each named rule costs at least one further call, and a rule without targets adds no
          // record.
          if (name.empty()) continue;
          for (const Json& tpage :
               events->paginate_all("ListTargetsByRule", {{"Rule", name}, {"EventBusName", bus}}))
            for (const Json& target : members(tpage, "Targets"))
              out.push_back({.source = "EventBridge rule " + bus + "/" + name,
                             .state = text_of(rule, "State"),
                             .schedule = text_of(rule, "ScheduleExpression"),
                             .target_arn = text_of(target, "Arn")});
        }
    return out;
  });
}

std::shared_ptr<const std::vector<InvokingTarget>> scheduler_targets(const Scan& s) {
  return s.shared<std::vector<InvokingTarget>>("scheduler:schedule-targets", [&] {
    std::vector<InvokingTarget> out;
    for (const Json& page : s.client("scheduler")->paginate_all("ListSchedules"))
      for (const Json& schedule : members(page, "Schedules")) {
        const Json* target = json_object(schedule, "Target");
        // The listing carries no schedule expression, so that field stays empty. A schedule
        // without a target is still recorded, with an empty target_arn that names_function never
        // matches.
        out.push_back({.source = "EventBridge Scheduler schedule " + text_of(schedule, "GroupName") + "/" +
                                 text_of(schedule, "Name"),
                       .state = text_of(schedule, "State"),
                       .schedule = "",
                       .target_arn = target ? text_of(*target, "Arn") : ""});
      }
    return out;
  });
}

std::string function_name_of(const std::string& name_or_arn) {
  const std::string marker = ":function:";
  const auto at = name_or_arn.find(marker);
  if (at == std::string::npos) return name_or_arn;
  const std::string rest = name_or_arn.substr(at + marker.size());
  // Cuts a version or alias off: "fn:3" becomes "fn". Without a colon, find gives npos and substr
  // keeps the whole rest.
  return rest.substr(0, rest.find(':'));
}

std::shared_ptr<const EdgeReplicas> lambda_edge_replicas(const Scan& s) {
  return s.shared<EdgeReplicas>("lambda:edge-replicas", [&] {
    EdgeReplicas edge;
    std::vector<std::string> regions;
    try {
      Json out = s.client("ec2")->call("DescribeRegions");
      for (const Json& r : members(out, "Regions"))
        if (auto name = json_string(r, "RegionName"); name && !name->empty()) regions.push_back(*name);
    } catch (const ::aws::Error& e) {
      // The failure is noted and the walk goes on: regions is then empty, and the insertion below
      // leaves the scanned region as the only one listed.
      edge.failures.emplace_back("ec2:DescribeRegions", error_name(e));
      edge.regions_unknown = true;
    }
    if (std::find(regions.begin(), regions.end(), s.region()) == regions.end())
      regions.insert(regions.begin(), s.region());
    // Lambda takes MasterRegion only together with FunctionVersion ALL. Several versions of one
    // function may therefore be answered; the set of names folds them into one.
    const Json params = {{"MasterRegion", "us-east-1"}, {"FunctionVersion", "ALL"}};
    for (const std::string& region : regions) {
      try {
        auto lambda = s.session().client("lambda", region);
        for (const Json& page : lambda->paginate_all("ListFunctions", params))
          for (const Json& replica : members(page, "Functions"))
            if (auto master = json_string(replica, "MasterArn"); master && !master->empty())
              edge.replicated.insert(function_name_of(*master));
        // Reached only after the region's last page. If a later page fails, names already inserted
        // stay, but the region counts as unchecked and complete() is false: a name found is proof
        // of a replica, a name absent is not proof of none.
        edge.any_listed = true;
      } catch (const ::aws::Error& e) {
        edge.failures.emplace_back("lambda:ListFunctions (Lambda@Edge replicas in " + region + ")", error_name(e));
        edge.unchecked_regions.push_back(region);
      }
    }
    return edge;
  });
}

bool names_function(const std::string& arn, const std::string& function_arn) {
  // Empty ARNs never match, so a record without a target cannot be tied to a function. For a
  // function "...:fn", the target "...:fn:prod" passes the checks below, while "...:fn2" fails
  // because the character after the shared prefix is "2" and not a colon.
  if (arn.empty() || function_arn.empty()) return false;
  if (arn == function_arn) return true;
  // "arn:...:function:fn:prod" (an alias) or "arn:...:function:fn:3" (a version) invokes fn.
  return arn.size() > function_arn.size() && arn.compare(0, function_arn.size(), function_arn) == 0 &&
         arn[function_arn.size()] == ':' &&
         arn.find(':', function_arn.size() + 1) == std::string::npos;
}

// Event source mappings write "Enabled" where rules and schedules write "ENABLED"; upper-casing
// lets one list serve them all. A state outside the list, an empty one included, answers false.
bool invoking_state(const std::string& state) {
  std::string upper = state;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper == "ENABLED" || upper == "ENABLING" || upper == "CREATING" || upper == "UPDATING" ||
         upper == "ENABLED_WITH_ALL_CLOUDTRAIL_MANAGEMENT_EVENTS";
}

std::vector<std::string> invoke_grants(const std::string& policy_text) {
  std::vector<std::string> grants;
  // With exceptions turned off, bad JSON parses to a discarded value that is no object. The answer
  // is then one descriptive entry, not an empty list, so an unreadable policy is not mistaken for
  // one that grants nothing.
  const Json policy = Json::parse(policy_text, nullptr, false);
  if (!policy.is_object()) return {"a resource-based policy that could not be read"};
  Json statements = policy.contains("Statement") ? policy["Statement"] : Json::array();
  // IAM allows a lone statement object in place of a list; wrapping it lets the loop below handle
  // both forms.
  if (statements.is_object()) statements = Json::array({statements});
  if (!statements.is_array()) return {"a resource-based policy that could not be read"};
  for (const Json& statement : statements) {
    if (!statement.is_object() || !grants_invoke(statement)) continue;
    const std::string source = source_of(statement);
    grants.push_back(principal_of(statement) + (source.empty() ? "" : " (source " + source + ")"));
  }
  return grants;
}

}  // namespace drossmark::rules::kit
