#include "drossmark/rules/idle/idle_function.hpp"

#include <cmath>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/core/evidence_grade.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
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

// The function's tags from GetFunction. Only "Tags" is read: the answer also carries the function's
// environment variables and a signed code location, which must never reach a log or a finding.
TagMap function_tags(aws::Client& lambda, const std::string& name) {
  try {
    Json out = lambda.call("GetFunction", {{"FunctionName", name}});
    auto it = out.find("Tags");
    return it == out.end() ? TagMap{} : kit::tags_from_map(*it);
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to fetch tags for Lambda {}: {}", name, kit::error_name(e));
    return {};
  }
}

// Provisioned concurrency of a function: whether any configuration exists, and the units it holds
// over every page (allocated, else requested, per configuration). Billing is per unit, so a single
// configuration of 50 units is 50 times the price of one unit.
struct ProvisionedConcurrency {
  bool found = false;
  long long units = 0;
};

ProvisionedConcurrency provisioned_concurrency(aws::Client& lambda, const std::string& name) {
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
    return {};
  }
  return pc;
}

// "2024-01-15T10:30:00.000+0000" as Lambda writes it; none when empty or not a time.
std::optional<Timestamp> last_modified_time(std::string text) {
  if (text.empty()) return std::nullopt;
  for (auto at = text.find("+0000"); at != std::string::npos; at = text.find("+0000", at + 6))
    text.replace(at, 5, "+00:00");
  return Timestamp::try_parse_iso(text);
}
}  // namespace

IdleLambdaFunction::IdleLambdaFunction()
    : BaseRule({
          .rule_id = "AWS-LAMBDA-001",
          .resource_type = "lambda:function",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-LAMBDA-001"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("lambda", "list_functions", "fixed", 1,
                                          "Paginated list of all Lambda functions"),
                        ApiCallDescriptor("lambda", "get_function", "per_resource", 1,
                                          "Fetch tags per function"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                          "Invocations metric per function over 30-day lookback"),
                        ApiCallDescriptor(
                            "lambda", "list_provisioned_concurrency_configs", "per_resource_conditional", 1,
                            "Check provisioned concurrency only for functions with zero invocations")},
      }) {}

std::vector<Finding> IdleLambdaFunction::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto lambda = s.client("lambda");
  CloudWatchMetricsCollector cw(session, region);
  s.account_id_from_sts();

  std::vector<Finding> findings;
  for (const Json& page : lambda->paginate_all("ListFunctions")) {
    for (const Json& fn : kit::members(page, "Functions")) {
      const std::string name = kit::required_text(fn, "FunctionName", "ListFunctions");
      const std::string arn = kit::required_text(fn, "FunctionArn", "ListFunctions");
      const Json runtime = fn.contains("Runtime") ? fn["Runtime"] : Json("unknown");
      const Json memory = fn.contains("MemorySize") ? fn["MemorySize"] : Json(128);
      const Json code_size = fn.contains("CodeSize") ? fn["CodeSize"] : Json(0);
      const std::string last_modified = json_string(fn, "LastModified").value_or("");

      const TagMap tags = function_tags(*lambda, name);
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
        continue;
      }
      if (std::trunc(kit::sum_of(*datapoints)) > 0) continue;

      const ProvisionedConcurrency pc = provisioned_concurrency(*lambda, name);
      const bool has_owner = kit::has_owner_tag(tags);
      Confidence confidence = ConfidenceEngine().evaluate({
          {.name = "no_invocations", .value = true, .weight = 0.7, .score = 1.0},
          {.name = "ownership", .value = !has_owner, .weight = 0.3, .score = has_owner ? 0.3 : 1.0},
      });
      const auto age = core::evidence_grade::assess_resource_age(last_modified_time(last_modified),
                                                                 s.scan_time(), LOOKBACK_DAYS);
      if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

      double monthly = 0.0;
      if (pc.found) {
        const double memory_mb = memory.is_number() ? memory.get<double>() : 128.0;
        monthly = round_half_even(static_cast<double>(pc.units) * (memory_mb / 1024) *
                                      PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND * SECONDS_PER_MONTH,
                                  4);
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
      if (pc.found) evidence["has_provisioned_concurrency"] = true;
      s.mark_expired_exemption(evidence, tags);

      findings.push_back(s.finding({
          .resource_id = arn,
          .confidence = confidence,
          .evidence = std::move(evidence),
          .tags = tags,
          .impact_reach = BlastRadiusLevel::LOW,
          .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
          .estimated_monthly_waste_usd = monthly,
          .adjusted_monthly_waste_usd = monthly > 0 ? s.adjusted_waste(monthly) : std::nullopt,
      }));
    }
  }
  return findings;
}

Remediation IdleLambdaFunction::generate_remediation(const Finding& finding) const {
  const std::string raw_name = finding.evidence.is_object() && finding.evidence.contains("function_name")
                                   ? kit::plain_text(finding.evidence["function_name"])
                                   : finding.resource_id;
  const auto name = kit::place_shell_arg(raw_name);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string label = kit::terraform_label(name.sanitized);

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, name.sanitized),
          "set -euo pipefail",
          "",
          kit::confirm_or_stop("Delete Lambda function " + name.sanitized + "?"),
          "",
          "aws lambda delete-function --function-name " + name.text + " --region " + region.text,
          "echo \"Deleted Lambda function " + name.sanitized + "\"",
      }),
      .terraform = kit::lines({
          kit::header_line(rule, name.sanitized),
          "# Import the function into state before destroying:",
          "# terraform import aws_lambda_function.idle_" + label + " " + name.sanitized,
          "removed {",
          "  from = aws_lambda_function.idle_" + label,
          "  lifecycle { destroy = true }",
          "}",
      }),
      .openops = kit::lines({
          "name: remediate-" + name.sanitized,
          "trigger: manual",
          "steps:",
          "  - notify:",
          "      channel: slack",
          "      message: |",
          "        Idle Lambda function " + name.sanitized + " in " + region.sanitized,
          "        Zero invocations in last 30 days",
          "  - approve:",
          "      timeout: 48h",
          "      approvers: [resource-owner]",
          "  - execute:",
          "      action: aws lambda delete-function --function-name " + name.text + " --region " +
              region.text,
      }),
      .preconditions = {"Verify function is not triggered by CloudWatch Events/EventBridge rules",
                        "Check for API Gateway integrations",
                        "Export function code if not in source control"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Warning: function deletion is permanent",
                         "Recreate from source code if available in version control"},
      .reversible = false,
      .risk_summary = "Function deletion is permanent. Verify no scheduled triggers or API integrations.",
  };
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&name, &region});
}

BlastRadiusLevel IdleLambdaFunction::assess_impact_reach(aws::Session&, const Json& resource,
                                                         const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::idle::idle_function
