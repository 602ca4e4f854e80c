#include "drossmark/rules/idle/idle_function.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/core/evidence_grade.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/activity_recheck.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/function_triggers.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::idle::idle_function {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::Confidence;
using kit::OwnershipSignal;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const std::string LOGGER = "drossmark.rules.idle.idle_function";
constexpr const char* NAMESPACE = "AWS/Lambda";
constexpr const char* METRIC = "Invocations";
constexpr const char* IMPACT_REACH_REASON =
    "Function has not been invoked in 30+ days; likely safe to delete but verify no scheduled triggers";

// The function's tags from GetFunction; none when they could not be read (the failure is logged with
// the Part's line and recorded). Only "Tags" is read: the answer also carries the function's
// environment variables and a signed code location, which must never reach a log or a finding.
std::optional<TagMap> function_tags(const kit::Scan& s, aws::Client& lambda, const std::string& name) {
  try {
    Json out = lambda.call("GetFunction", {{"FunctionName", name}});
    auto it = out.find("Tags");
    return it == out.end() ? TagMap{} : kit::tags_from_map(*it);
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to fetch tags for Lambda {}: {}", name, kit::error_name(e));
    s.absorb_failure("lambda:GetFunction", e, 1);
    return std::nullopt;
  }
}

// Provisioned concurrency of a function: whether any configuration exists, and the units it holds
// over every page (allocated, else requested, per configuration). Billing is per unit, so a single
// configuration of 50 units is 50 times the price of one unit.
struct ProvisionedConcurrency {
  bool found = false;
  long long units = 0;
};

// None when the configurations could not be listed: the cost is then unknown, not zero.
std::optional<ProvisionedConcurrency> provisioned_concurrency(const kit::Scan& s, aws::Client& lambda,
                                                              const std::string& name) {
  ProvisionedConcurrency pc;
  try {
    for (const Json& page :
         lambda.paginate_all("ListProvisionedConcurrencyConfigs", {{"FunctionName", name}})) {
      for (const Json& config : kit::members(page, "ProvisionedConcurrencyConfigs")) {
        pc.found = true;
        auto units = json_int(config, "AllocatedProvisionedConcurrentExecutions");
        if (!units) units = json_int(config, "RequestedProvisionedConcurrentExecutions");
        if (units && *units > 0) pc.units += *units;
      }
    }
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Could not check provisioned concurrency for Lambda {}: {}", name,
                            kit::error_name(e));
    s.absorb_failure("lambda:ListProvisionedConcurrencyConfigs", e, 0);
    return std::nullopt;
  }
  return pc;
}

// "arm64" when the function runs on Graviton, else "x86_64" (Lambda's default).
std::string architecture_of(const Json& fn) {
  if (const Json* archs = json_array(fn, "Architectures"))
    for (const Json& a : *archs)
      if (a == "arm64") return "arm64";
  return "x86_64";
}

// US dollars per GB-second of provisioned concurrency in the region for the architecture.
double provisioned_concurrency_price(const pricing::snapshot::SnapshotLoader& prices,
                                     const std::string& region, const std::string& architecture,
                                     kit::PriceTrail& trail) {
  const bool arm = architecture == "arm64";
  const std::string variant =
      arm ? "provisioned_concurrency_gb_second_arm64" : "provisioned_concurrency_gb_second_x86";
  bool unreadable = false;
  try {
    if (auto price = prices.get_price("lambda", region, variant)) return *price;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to load pricing snapshot for Lambda lookup: {}", e.what());
    unreadable = true;
  }
  const double fallback = arm ? PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND * ARM64_PRICE_FACTOR
                              : PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND;
  trail.fallback(pricing::price_source::missing_price("lambda", variant, region, unreadable) +
                 ": priced at the built-in $" + float_text(fallback) + "/GB-second" +
                 (arm ? " (the x86 figure of $" + float_text(PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND) +
                            " less the 20% that arm64 lists below it)"
                      : ""));
  return fallback;
}

using kit::EdgeReplicas;
using kit::function_name_of;

// The shared replica listing, with each failed listing logged and recorded for this rule run.
EdgeReplicas list_edge_replicas(const kit::Scan& s) {
  EdgeReplicas edge = *kit::lambda_edge_replicas(s);
  for (const auto& [operation, code] : edge.failures) {
    log::get(LOGGER)->warn("AWS-LAMBDA-001: could not list {} to find Lambda@Edge replicas: {}",
                           operation.rfind("ec2:", 0) == 0 ? std::string("the account's regions") : operation, code);
    s.absorb_failure(operation, code);
  }
  return edge;
}

// The region's trigger listings (event source mappings, EventBridge rule targets, Scheduler schedules),
// read on the first idle candidate of the scan and shared with the other rules of the account's scan.
// A listing that cannot be read is recorded once and named on every candidate it leaves unchecked.
struct RegionTriggers {
  std::shared_ptr<const std::vector<kit::EventSourceMapping>> mappings;
  std::shared_ptr<const std::vector<kit::InvokingTarget>> rules;
  std::shared_ptr<const std::vector<kit::InvokingTarget>> schedules;
  std::vector<std::string> unread;
};

template <class Read>
auto read_listing(const kit::Scan& s, const std::string& operation, const std::string& point,
                  std::vector<std::string>& unread, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const aws::Error& e) {
    log::get(LOGGER)->warn("AWS-LAMBDA-001: could not read {} ({}): {}; idle functions are reported with at "
                           "least MEDIUM impact reach",
                           point, operation, kit::error_name(e));
    s.absorb_failure(operation, e);
    unread.push_back(point + " (" + operation + ")");
    return nullptr;
  }
}

RegionTriggers read_region_triggers(const kit::Scan& s) {
  RegionTriggers t;
  t.mappings = read_listing(s, "lambda:ListEventSourceMappings", "event source mappings", t.unread,
                            [&] { return kit::event_source_mappings(s); });
  t.rules = read_listing(s, "events:ListRules", "EventBridge rule targets", t.unread,
                         [&] { return kit::eventbridge_rule_targets(s); });
  t.schedules = read_listing(s, "scheduler:ListSchedules", "EventBridge Scheduler schedules", t.unread,
                             [&] { return kit::scheduler_targets(s); });
  return t;
}

// What invokes one function, or may: enabled triggers (it waits on them: not idle), references that
// deleting it would break (disabled triggers, policy grants, function URLs), and the points that could
// not be read.
struct Dependents {
  std::vector<std::string> active;
  std::vector<std::string> passive;
  std::vector<std::string> unread;
};

Dependents dependents_of(const kit::Scan& s, aws::Client& lambda, const RegionTriggers& region,
                         const std::string& name, const std::string& arn) {
  Dependents d{.unread = region.unread};
  if (region.mappings)
    for (const auto& m : *region.mappings)
      if (kit::names_function(m.function_arn, arn) || m.function_arn == name)
        (kit::invoking_state(m.state) ? d.active : d.passive)
            .push_back("event source mapping " + m.uuid + " from " + m.event_source_arn + " (" + m.state + ")");
  for (const auto* targets : {region.rules.get(), region.schedules.get()})
    if (targets)
      for (const auto& t : *targets)
        if (kit::names_function(t.target_arn, arn))
          (kit::invoking_state(t.state) ? d.active : d.passive)
              .push_back(t.source + " (" + t.state + (t.schedule.empty() ? "" : ", " + t.schedule) + ")");
  try {
    Json out = lambda.call("GetPolicy", {{"FunctionName", name}});
    for (auto& grant : kit::invoke_grants(json_string(out, "Policy").value_or("")))
      d.passive.push_back("resource-based policy lets " + grant + " invoke it");
  } catch (const aws::ServiceError& e) {
    if (e.code() != "ResourceNotFoundException") {
      log::get(LOGGER)->debug("Could not read the resource-based policy of Lambda {}: {}", name, kit::error_name(e));
      s.absorb_failure("lambda:GetPolicy", e);
      d.unread.push_back("resource-based policy (lambda:GetPolicy)");
    }
  } catch (const aws::Error& e) {
    s.absorb_failure("lambda:GetPolicy", e);
    d.unread.push_back("resource-based policy (lambda:GetPolicy)");
  }
  try {
    for (const Json& page : lambda.paginate_all("ListFunctionUrlConfigs", {{"FunctionName", name}}))
      for (const Json& url : kit::members(page, "FunctionUrlConfigs"))
        d.passive.push_back("function URL " + json_string(url, "FunctionUrl").value_or("") + " (auth " +
                            json_string(url, "AuthType").value_or("unknown") + ")");
  } catch (const aws::Error& e) {
    log::get(LOGGER)->debug("Could not list the function URLs of Lambda {}: {}", name, kit::error_name(e));
    s.absorb_failure("lambda:ListFunctionUrlConfigs", e);
    d.unread.push_back("function URLs (lambda:ListFunctionUrlConfigs)");
  }
  return d;
}

// "2024-01-15T10:30:00.000+0000" as Lambda writes it; none when empty or not a time.
std::optional<Timestamp> last_modified_time(std::string text) {
  if (text.empty()) return std::nullopt;
  for (auto at = text.find("+0000"); at != std::string::npos; at = text.find("+0000", at + 6))
    text.replace(at, 5, "+00:00");
  return Timestamp::try_parse_iso(text);
}
}  // namespace

IdleLambdaFunction::IdleLambdaFunction(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
    : BaseRule({
          .rule_id = "AWS-LAMBDA-001",
          .resource_type = "lambda:function",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-LAMBDA-001"),
          .api_calls =
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
               ApiCallDescriptor("lambda", "list_functions", "fixed", 1,
                                 "Paginated list of all Lambda functions"),
               ApiCallDescriptor("lambda", "get_function", "per_resource", 1, "Fetch tags per function"),
               ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                 "Invocations metric per function over 30-day lookback"),
               ApiCallDescriptor("lambda", "list_provisioned_concurrency_configs", "per_resource_conditional",
                                 1, "Check provisioned concurrency only for functions with zero invocations"),
               ApiCallDescriptor("ec2", "describe_regions", "per_resource_conditional", 1,
                                 "Enabled regions, once per us-east-1 scan with a function reading zero "
                                 "invocations (Lambda@Edge replicas)"),
               ApiCallDescriptor("lambda", "list_functions", "per_resource_conditional", 1,
                                 "Lambda@Edge replicas of us-east-1 functions, once per enabled region, "
                                 "only in us-east-1 with a function reading zero invocations"),
               ApiCallDescriptor("lambda", "list_event_source_mappings", "per_resource_conditional", 1,
                                 "Event source mappings of the region, once per region with a function "
                                 "reading zero invocations (shared with the other rules)"),
               ApiCallDescriptor("events", "list_event_buses", "per_resource_conditional", 1,
                                 "Event buses of the region, once per region with an idle candidate"),
               ApiCallDescriptor("events", "list_rules", "per_resource_conditional", 1,
                                 "Rules of every event bus, once per region with an idle candidate"),
               ApiCallDescriptor("events", "list_targets_by_rule", "per_resource_conditional", 1,
                                 "Targets of every rule, once per region with an idle candidate"),
               ApiCallDescriptor("scheduler", "list_schedules", "per_resource_conditional", 1,
                                 "EventBridge Scheduler schedules and their targets, once per region with "
                                 "an idle candidate"),
               ApiCallDescriptor("lambda", "get_policy", "per_resource_conditional", 1,
                                 "Resource-based policy (who may invoke it) of a function without "
                                 "invocations"),
               ApiCallDescriptor("lambda", "list_function_url_configs", "per_resource_conditional", 1,
                                 "Function URLs of a function without invocations")},
      }),
      SnapshotPrices(std::move(prices)) {}

std::vector<Finding> IdleLambdaFunction::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto lambda = s.client("lambda");
  CloudWatchMetricsCollector cw(session, region);
  s.account_id_from_sts();
  // Lambda@Edge masters live in us-east-1 only; their replicas are listed on the first idle candidate.
  std::optional<EdgeReplicas> edge;
  const bool edge_region = region == EDGE_MASTER_REGION;
  std::optional<RegionTriggers> triggers;  // read on the first idle candidate

  std::vector<Finding> findings;
  for (const Json& page : lambda->paginate_all("ListFunctions")) {
    for (const Json& fn : kit::members(page, "Functions")) try {
      const std::string name = kit::required_text(fn, "FunctionName", "ListFunctions");
      const std::string arn = kit::required_text(fn, "FunctionArn", "ListFunctions");
      // A Lambda@Edge replica: CloudFront owns it, and its master is judged in us-east-1.
      if (auto master = json_string(fn, "MasterArn"); master && !master->empty()) continue;
      const Json runtime = fn.contains("Runtime") ? fn["Runtime"] : Json("unknown");
      const Json memory = fn.contains("MemorySize") ? fn["MemorySize"] : Json(128);
      const Json code_size = fn.contains("CodeSize") ? fn["CodeSize"] : Json(0);
      const std::string last_modified = json_string(fn, "LastModified").value_or("");

      const auto read_tags = function_tags(s, *lambda, name);
      if (!read_tags) continue;  // exemption and parking unknown
      const TagMap& tags = *read_tags;
      if (s.skip(tags, kit::Parking::Honoured)) continue;

      const Json dimensions = Json::array({{{"Name", "FunctionName"}, {"Value", name}}});
      const auto datapoints = cw.get_metric_statistics_checked(NAMESPACE, METRIC, dimensions,
                                                               {.statistics = std::vector<std::string>{"Sum"},
                                                                .period_seconds = LOOKBACK_DAYS * 86400,
                                                                .lookback_days = LOOKBACK_DAYS,
                                                                .scan_time = s.scan_time()});
      if (!datapoints) {
        kit::warn_skipped(LOGGER, rule_id(), "Lambda function", name, kit::metric_call(NAMESPACE, METRIC),
                          "invocation count");
        s.absorb_failure(kit::metric_operation(NAMESPACE, METRIC), cw.last_failure(), 1);
        continue;
      }
      if (std::trunc(kit::sum_of(*datapoints)) > 0) continue;

      // Zero under its own name: a Lambda@Edge function's invocations are published by its replicas
      // under another name, so a replicated function is in use by CloudFront whatever this read says.
      if (edge_region) {
        if (!edge) edge = list_edge_replicas(s);
        if (edge->replicated.count(name)) {
          log::get(LOGGER)->debug("Lambda {} is replicated by Lambda@Edge: not judged by its own invocations",
                                  name);
          continue;
        }
        if (!edge->any_listed) continue;  // no replica list at all: the failures are recorded
      }

      // A schedule or an event source may invoke it less often than the window: waiting on an enabled
      // trigger is not idleness. A reference deleting it would break keeps the finding, as advice.
      if (!triggers) triggers = read_region_triggers(s);
      Dependents dependents = dependents_of(s, *lambda, *triggers, name, arn);
      // A function a CloudFormation stack made (SAM, CDK...) is the stack's: deleting it by hand leaves
      // the stack broken on its next update. CloudFormation tags what it creates with its stack's name.
      if (auto stack = tags.find("aws:cloudformation:stack-name"); stack != tags.end())
        dependents.passive.push_back("CloudFormation stack " + stack->second + " manages it");
      if (!dependents.active.empty()) {
        log::get(LOGGER)->debug("Lambda {} is invoked by {}: not idle", name, dependents.active.front());
        continue;
      }

      const auto pc = provisioned_concurrency(s, *lambda, name);
      const bool has_owner = kit::has_owner_tag(tags);
      Confidence confidence = ConfidenceEngine().evaluate({
          {.name = "no_invocations", .value = true, .weight = 0.7, .score = 1.0},
          {.name = "ownership", .value = !has_owner, .weight = 0.3, .score = has_owner ? 0.3 : 1.0},
      });
      const auto age = core::evidence_grade::assess_resource_age(last_modified_time(last_modified),
                                                                 s.scan_time(), LOOKBACK_DAYS);
      if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;
      const bool edge_unchecked = edge_region && !edge->complete();
      if (confidence == Confidence::HIGH && edge_unchecked) confidence = Confidence::MEDIUM;
      if (edge_unchecked) dependents.unread.push_back("Lambda@Edge replicas (lambda:ListFunctions)");
      if (confidence == Confidence::HIGH && !dependents.passive.empty()) confidence = Confidence::MEDIUM;

      std::optional<double> monthly = 0.0;
      const std::string architecture = architecture_of(fn);
      kit::PriceTrail price_trail;
      if (!pc) {
        monthly = std::nullopt;
      } else if (pc->found) {
        const double memory_mb = memory.is_number() ? memory.get<double>() : 128.0;
        const double price = provisioned_concurrency_price(prices(), region, architecture, price_trail);
        monthly = round_half_even(
            static_cast<double>(pc->units) * (memory_mb / 1024) * price * SECONDS_PER_MONTH, 4);
      }

      Json evidence = {
          {"function_name", name},
          {"function_arn", arn},
          {"runtime", runtime},
          {"memory_mb", memory},
          {"code_size_bytes", code_size},
          {"last_modified", last_modified},
          {"total_invocations_30d", 0},
          {"age_days_since_last_modified", round_half_even(age.observed, 1)},
          {"age_coverage_ratio", round_half_even(age.coverage_ratio, 3)},
          {"age_coverage_sufficient", age.is_sufficient},
          {"lookback_days", LOOKBACK_DAYS},
          {"impact_reach_reason", IMPACT_REACH_REASON},
          {"cost_estimate_quality", "approximate"},
      };
      if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
      if (pc && pc->found) {
        evidence["has_provisioned_concurrency"] = true;
        evidence["architecture"] = architecture;
      }
      if (!pc)
        evidence["waste_unknown_reason"] =
            "Provisioned concurrency could not be listed (ListProvisionedConcurrencyConfigs failed), so what "
            "the function costs while idle is unknown";
      if (edge_region) {
        evidence["lambda_edge_replicas_checked"] = !edge_unchecked;
        if (edge_unchecked) {
          evidence["lambda_edge_unchecked_regions"] = edge->unchecked_regions;
          evidence["confidence_cap_reason"] =
              std::string(edge->regions_unknown
                              ? "The account's regions could not be listed"
                              : "Lambda@Edge replicas could not be listed in every region") +
              ", so a CloudFront-replicated function (whose invocations are published under "
              "\"us-east-1.<name>\" in the regions where it ran) cannot be ruled out: confidence is at most "
              "MEDIUM";
        }
      }
      if (!dependents.passive.empty()) {
        evidence["invoked_by"] = dependents.passive;
        evidence["dependency_reason"] =
            "Something is configured to invoke this function; deleting it would break that, so the "
            "proposal is advice, not a delete command";
      }
      if (!dependents.unread.empty()) kit::mark_unread_checks(evidence, dependents.unread);
      price_trail.mark(evidence);
      s.mark_expired_exemption(evidence, tags);

      findings.push_back(s.finding({
          .resource_id = arn,
          .confidence = confidence,
          .evidence = std::move(evidence),
          .tags = tags,
          // LOW only when every trigger point was read and none names the function.
          .impact_reach = dependents.passive.empty() && dependents.unread.empty() ? BlastRadiusLevel::LOW
                                                                                 : BlastRadiusLevel::MEDIUM,
          .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
          .estimated_monthly_waste_usd = monthly,
          .adjusted_monthly_waste_usd = monthly && *monthly > 0 ? s.adjusted_waste(monthly) : std::nullopt,
      }));
    } catch (...) {
      s.skip_item("lambda:ListFunctions", fn, "FunctionName");
    }
  }
  return findings;
}

Remediation IdleLambdaFunction::generate_remediation(const Finding& finding) const {
  const Json& ev = finding.evidence;
  const std::string raw_name = ev.is_object() && ev.contains("function_name") ? kit::plain_text(ev["function_name"])
                                                                              : finding.resource_id;
  const auto name = kit::place_shell_arg(raw_name);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  // Letters, digits and "_" only: an ARN (the fallback name) or a replica name holds ":" and ".".
  const std::string label = kit::terraform_identifier(name.sanitized);
  // CloudWatch names the function by its name, also when the proposal names it by its ARN.
  const std::string metric_name = function_name_of(name.sanitized);
  const std::string in_region = " --region " + region.text;
  const std::string subject = "Lambda function " + name.sanitized;
  // Invokers the scan found: deleting the function would break them, so the proposal is advice.
  const Json* invoked_by = ev.is_object() ? json_array(ev, "invoked_by") : nullptr;
  const std::size_t invokers = invoked_by ? invoked_by->size() : 0;

  // What the script and the workflow check right before the delete: the name may have been reused, or
  // the function put back to work or given a trigger, since the scan.
  const std::vector<std::string> guards = {
      "# The name may have been reused, or the function put back to work, since the scan: stop unless",
      "# it still has no invocation in the last " + std::to_string(LOOKBACK_DAYS) + " days",
      kit::recheck_window_lines(LOOKBACK_DAYS),
      kit::metric_recheck_lines({.metric_namespace = NAMESPACE,
                                 .metric = METRIC,
                                 .dimensions = {"'Name=FunctionName,Value=" + metric_name + "'"},
                                 .region = region.text,
                                 .days = LOOKBACK_DAYS,
                                 .subject = subject,
                                 .activity = "was invoked"}),
      "# A trigger invokes it less often than the window shows: stop while an event source mapping, a",
      "# resource-based policy (API Gateway, S3, SNS, another account...) or an EventBridge rule names it",
      "MAPPINGS=$(aws lambda list-event-source-mappings --function-name " + name.text + in_region +
          " --query 'length(EventSourceMappings)' --output text)",
      "if [ \"$MAPPINGS\" != \"0\" ]; then",
      "  echo \"" + subject + " has $MAPPINGS event source mapping(s) that invoke it; nothing was changed.\" >&2",
      "  exit 1",
      "fi",
      "if POLICY=$(aws lambda get-policy --function-name " + name.text + in_region +
          " --query RevisionId --output text 2>&1); then",
      "  echo \"" + subject + " has a resource-based policy that lets others invoke it (aws lambda get-policy); "
          "nothing was changed.\" >&2",
      "  exit 1",
      "fi",
      "case \"$POLICY\" in",
      "  *ResourceNotFoundException*) ;;",
      "  *) echo \"Cannot read the resource-based policy of " + subject + ": $POLICY; nothing was changed.\" >&2",
      "     exit 1 ;;",
      "esac",
      "ARN=$(aws lambda get-function --function-name " + name.text + in_region +
          " --query Configuration.FunctionArn --output text)",
      "RULES=$(aws events list-rule-names-by-target --target-arn \"$ARN\"" + in_region +
          " --query 'length(RuleNames)' --output text)",
      "if [ \"$RULES\" != \"0\" ]; then",
      "  echo \"" + subject + " is the target of $RULES EventBridge rule(s); nothing was changed.\" >&2",
      "  exit 1",
      "fi",
  };
  const std::string remove = "aws lambda delete-function --function-name " + name.text + in_region;

  std::vector<std::string> script = {"#!/bin/bash", kit::header_line(rule, name.sanitized), "set -euo pipefail",
                                     kit::account_guard(finding.account_id, finding.region).value_or(""), "",
                                     kit::confirm_or_stop("Delete Lambda function " + name.sanitized + "?"), ""};
  script.insert(script.end(), guards.begin(), guards.end());
  script.insert(script.end(), {"", remove, "echo \"Deleted Lambda function " + name.sanitized + "\""});
  // The workflow runs the same checks; its approval stands for the typed confirmation.
  std::vector<std::string> action = guards;
  action.push_back(remove);

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal_compact(
          rule, name.sanitized, "aws_lambda_function.idle_" + label,
          {"# Import the function into state before destroying:",
           "# terraform import aws_lambda_function.idle_" + label + " " + name.sanitized}),
      .openops = kit::lines(kit::slack_approval_script_workflow(
          "remediate-" + name.sanitized,
          {"        Idle Lambda function " + name.sanitized + " in " + region.sanitized,
           "        Zero invocations in last 30 days"},
          "resource-owner", kit::checked_action(kit::account_guard(finding.account_id, finding.region), action))),
      .preconditions = {"Verify function is not triggered by CloudWatch Events/EventBridge rules",
                        "Check for API Gateway integrations",
                        "Export function code if not in source control"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Warning: function deletion is permanent",
                         "Recreate from source code if available in version control"},
      .reversible = false,
      .risk_summary = "Function deletion is permanent. Verify no scheduled triggers or API integrations.",
  };
  if (invokers > 0) {
    // Deleting it would break what invokes it: no command, only what to do first.
    remediation.cli_script = std::nullopt;
    remediation.terraform = std::nullopt;
    remediation.openops = kit::lines({
        "# Lambda Function Advisory",
        "# Function: " + name.sanitized + " (" + region.sanitized + ")",
        "# Zero invocations in last 30 days, but " + std::to_string(invokers) +
            " configured invoker(s) name it (listed in the finding's evidence under invoked_by)",
        "# Action: keep the function while they stand; remove or repoint each of them first, then scan again",
    });
    remediation.preconditions.insert(remediation.preconditions.begin(),
                                     "Remove or repoint every invoker listed in the evidence (invoked_by)");
    return remediation;
  }
  // A changed name says more than an unknown account: its advisory wins when both apply.
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&name, &region});
}

BlastRadiusLevel IdleLambdaFunction::assess_impact_reach(aws::Session&, const Json& resource,
                                                         const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::idle::idle_function
