#include "drossmark/output/coverage.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "drossmark/output/exec_folio.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::output::coverage {
namespace {
// One line per rule of the product; a rule registered without one is described from its identity.
const std::vector<std::pair<std::string, std::string>> DESCRIPTIONS = {
    {"AWS-EC2-001", "Long-stopped EC2 instances."},
    {"AWS-LAMBDA-001", "Uninvoked Lambda functions."},
    {"AWS-SM-002", "SageMaker endpoints without invocations."},
    {"AWS-NGW-001", "NAT gateways without traffic."},
    {"AWS-ELB-001", "Load balancers without healthy targets or requests."},
    {"AWS-S3-005", "S3 buckets without requests."},
    {"AWS-DDB-001", "DynamoDB tables without reads or writes."},
    {"AWS-CWL-001", "CloudWatch log groups without streams or recent events."},
    {"AWS-RS-002", "Redshift clusters with low CPU and no connections."},
    {"AWS-AMI-001", "Orphaned AMIs."},
    {"AWS-SNAP-001", "Orphaned EBS snapshots."},
    {"AWS-SG-001", "Orphaned security groups."},
    {"AWS-ECR-001", "ECR repositories without a lifecycle policy."},
    {"AWS-S3-001", "Orphaned S3 buckets."},
    {"AWS-S3-003", "Stale incomplete multipart uploads in S3 buckets."},
    {"AWS-BEDROCK-003", "Unused custom Bedrock models."},
    {"AWS-SECRETS-001", "Unused Secrets Manager secrets."},
    {"AWS-EC2-002", "Oversized EC2 instances, with a smaller size to move to."},
    {"AWS-ECS-001", "Fargate services without autoscaling."},
    {"AWS-RDS-001", "Oversized RDS instances, with a smaller size to move to."},
    {"AWS-BEDROCK-004", "Batch-compatible on-demand Bedrock traffic."},
    {"AWS-EBS-002", "EBS volumes of the wrong volume type."},
    {"AWS-S3-002", "S3 buckets whose data needs a storage-class lifecycle."},
    {"AWS-S3-004", "Versioned S3 buckets without a lifecycle for old versions."},
    {"AWS-CWL-002", "CloudWatch log groups without retention."},
    {"AWS-CT-001", "Redundant CloudTrail trails."},
    {"AWS-BEDROCK-001", "Under-used Bedrock provisioned throughput."},
    {"AWS-ELASTICACHE-001", "ElastiCache clusters without reserved nodes."},
    {"AWS-RI-002", "Expiring Reserved Instances."},
    {"AWS-SP-001", "Under-used Savings Plans."},
    {"AWS-SP-002", "Low Savings Plans coverage."},
    {"AWS-EC2-003", "EC2 instances with a business-hours pattern running around the clock."},
    {"AWS-RS-001", "Redshift clusters without pause and resume schedules."},
    {"AWS-ECS-002", "ECS tasks on x86 that could run on Graviton."},
    {"AWS-EC2-004", "EC2 instances on older-generation instance types."},
    {"AWS-RDS-002", "RDS instances on older-generation instance classes."},
    {"AWS-RDS-003", "RDS engines in paid Extended Support."},
    {"AWS-SM-004", "Completed SageMaker training jobs that ran on demand."},
    {"AWS-LAMBDA-003", "Lambda functions on x86_64 whose runtime could run on Graviton."},
};
}  // namespace

const std::string* rule_description(const std::string& rule_id) {
  for (const auto& [id, text] : DESCRIPTIONS)
    if (id == rule_id) return &text;
  return nullptr;
}

namespace {
Json coverage_row(const core::detector_core::BaseRule& rule) {
  const std::string category = core::schemas::to_text(rule.category());
  const std::string* known = rule_description(rule.rule_id());
  const std::string description =
      known ? *known : exec_folio::category_label(category) + ": " + rule.resource_type() + " resources.";
  return {{"rule_id", rule.rule_id()},
          {"category_label", exec_folio::category_label(category)},
          {"description", description}};
}

std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

void add_once(std::vector<std::string>& items, const std::string& item) {
  if (!item.empty() && std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

std::string text_of(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : value_text(*it);
}

std::optional<long long> count_of(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// "rds:ListTagsForResource" -> "rds"; "cloudwatch:GetMetricStatistics AWS/EC2/CPUUtilization" ->
// "cloudwatch".
std::string operation_service(const std::string& operation) {
  const auto colon = operation.find(':');
  return colon == std::string::npos ? "" : operation.substr(0, colon);
}
}  // namespace

std::vector<Json> get_rule_coverage_data() {
  std::vector<Json> rows;
  for (const auto& rule : rules::registry::all_rules()) rows.push_back(coverage_row(*rule));
  return rows;
}

std::vector<Json> get_rule_coverage_data(const manifest::ScanEnvelope& envelope) {
  std::vector<Json> rows;
  if (envelope.rules_run) {
    // Catalogue order for this build's rules, then any the envelope names that this build lacks.
    const auto& ran = *envelope.rules_run;
    for (const auto& rule : rules::registry::all_rules())
      if (std::find(ran.begin(), ran.end(), rule->rule_id()) != ran.end())
        rows.push_back(coverage_row(*rule));
    for (const auto& id : ran) {
      if (rules::registry::find_rule(id)) continue;
      const std::string* known = rule_description(id);
      rows.push_back({{"rule_id", id},
                      {"category_label", "-"},
                      {"description", known ? *known : std::string("A rule this build does not know.")}});
    }
  } else {
    rows = get_rule_coverage_data();
  }

  for (auto& row : rows) {
    const std::string id = row.at("rule_id").get<std::string>();
    std::vector<std::string> failed_regions;
    for (const auto& f : envelope.failed_rules)
      if (text_of(f, "rule_id") == id) add_once(failed_regions, text_of(f, "region"));
    std::size_t lookups = 0;
    for (const auto& l : envelope.failed_lookups)
      if (text_of(l, "rule_id") == id) ++lookups;
    std::string status = "ran", note;
    if (!failed_regions.empty()) {
      status = "failed";
      note = "in " + joined(failed_regions, ", ");
    }
    if (lookups > 0) {
      if (status == "ran") status = "partial";
      note += (note.empty() ? "" : "; ") + counted_text(lookups, "look-up", "look-ups") + " failed";
    }
    row["status"] = status;
    row["note"] = note.empty() ? note : note + ".";
  }
  return rows;
}

std::string rule_service(const std::string& rule_id) {
  if (auto rule = rules::registry::find_rule(rule_id)) {
    const std::string& type = rule->resource_type();
    const auto colon = type.find(':');
    if (colon != std::string::npos && colon > 0) return type.substr(0, colon);
  }
  // "AWS-FOO-001": the part between the first and the last dash.
  const auto first = rule_id.find('-');
  const auto last = rule_id.rfind('-');
  if (first == std::string::npos || last <= first + 1) return "";
  std::string service = rule_id.substr(first + 1, last - first - 1);
  for (char& c : service) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return service;
}

std::string ScanGaps::counts_text() const {
  if (!partial()) return "";
  std::string text;
  if (failed_rule_runs + failed_lookups > 0) {
    text = counted_text(failed_rule_runs, "rule run", "rule runs") + " and " +
           counted_text(failed_lookups, "look-up", "look-ups") + " failed";
    if (!services.empty()) text += " (" + joined(services, ", ") + ")";
  }
  if (failed_accounts > 0)
    text += (text.empty() ? "" : ", and ") + counted_text(failed_accounts, "account", "accounts") +
            " could not be scanned";
  return text;
}

std::string ScanGaps::partial_sentence() const {
  if (!partial()) return "";
  return "This scan is partial: " + counts_text() +
         ". Its findings and totals leave out what those checks would have found.";
}

ScanGaps scan_gaps(const manifest::ScanEnvelope& envelope) {
  ScanGaps gaps{.failed_rule_runs = envelope.failed_rules.size(),
                .failed_lookups = envelope.failed_lookups.size(),
                .failed_accounts = envelope.failed_accounts.size()};
  for (const auto& f : envelope.failed_rules) add_once(gaps.services, rule_service(text_of(f, "rule_id")));
  for (const auto& l : envelope.failed_lookups) {
    std::string service = operation_service(text_of(l, "operation"));
    if (service.empty()) service = rule_service(text_of(l, "rule_id"));
    add_once(gaps.services, service);
  }
  std::sort(gaps.services.begin(), gaps.services.end());
  return gaps;
}

std::string lookup_failure_text(const std::string& rule_id, const std::string& region,
                                const std::string& account_id, const std::string& operation,
                                const std::string& error_code, std::optional<long long> unjudged) {
  std::string out = rule_id + " in " + region + (account_id.empty() ? "" : " of account " + account_id) +
                    ": " + (operation.empty() ? "a look-up" : operation);
  if (!error_code.empty()) out += " (" + error_code + ")";
  if (unjudged && *unjudged > 0)
    out += ", " + counted_text(static_cast<std::size_t>(*unjudged), "resource", "resources") + " unjudged";
  return out;
}

std::vector<std::string> gap_lines(const manifest::ScanEnvelope& envelope) {
  std::vector<std::string> lines;
  for (const auto& f : envelope.failed_rules)
    lines.push_back("Rule run failed: " + text_of(f, "rule_id") + " in " + text_of(f, "region") + ": " +
                    text_of(f, "error"));
  for (const auto& l : envelope.failed_lookups)
    lines.push_back("Look-up failed: " +
                    lookup_failure_text(text_of(l, "rule_id"), text_of(l, "region"), text_of(l, "account_id"),
                                        text_of(l, "operation"), text_of(l, "error_code"),
                                        count_of(l, "unjudged")));
  for (const auto& a : envelope.failed_accounts)
    lines.push_back("Account not scanned: " + text_of(a, "account_id") + " (" + text_of(a, "account_name") +
                    "): " + text_of(a, "error"));
  return lines;
}

}  // namespace drossmark::output::coverage
