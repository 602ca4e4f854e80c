#include "drossmark/rules/idle/idle_nosql_table.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/core/evidence_grade.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::idle::idle_nosql_table {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::Confidence;
using kit::OwnershipSignal;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const std::string LOGGER = "drossmark.rules.idle.idle_nosql_table";
constexpr const char* NAMESPACE = "AWS/DynamoDB";
constexpr const char* IMPACT_REACH_REASON =
    "DynamoDB tables contain production data. Deletion is permanent and irreversible.";

// A member as DynamoDB gave it, or the default when absent.
Json member_or(const Json& obj, const std::string& key, Json fallback) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? fallback : *it;
}

long long whole(const Json& value) {
  return value.is_number() ? static_cast<long long>(value.get<double>()) : 0;
}

TagMap table_tags(aws::Client& dynamodb, const std::string& arn) {
  TagMap tags;
  if (arn.empty()) return tags;
  try {
    for (const Json& page : dynamodb.paginate_all("ListTagsOfResource", {{"ResourceArn", arn}}))
      for (auto& [key, value] : kit::tags_from_list(kit::members(page, "Tags"))) tags[key] = value;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("list_tags_of_resource failed for {}: {}", arn, kit::error_name(e));
    return {};
  }
  return tags;
}

// Evaluate one table; none when it is not reported.
struct TableScan {
  const kit::Scan& s;
  aws::Client& dynamodb;
  CloudWatchMetricsCollector& cw;

  std::optional<Finding> evaluate(const std::string& table_name) const {
    Json described;
    try {
      described = dynamodb.call("DescribeTable", {{"TableName", table_name}});
    } catch (const std::exception& e) {
      log::get(LOGGER)->debug("describe_table failed for {}: {}", table_name, kit::error_name(e));
      return std::nullopt;
    }
    const Json* table_ptr = json_object(described, "Table");
    const Json table = table_ptr ? *table_ptr : Json::object();
    if (json_string(table, "TableStatus").value_or("") != "ACTIVE") return std::nullopt;

    const std::string arn = json_string(table, "TableArn").value_or("");
    const Json* billing = json_object(table, "BillingModeSummary");
    const Json* throughput = json_object(table, "ProvisionedThroughput");
    const Json billing_mode = member_or(billing ? *billing : Json::object(), "BillingMode", "PROVISIONED");
    const Json read_units = member_or(throughput ? *throughput : Json::object(), "ReadCapacityUnits", 0);
    const Json write_units = member_or(throughput ? *throughput : Json::object(), "WriteCapacityUnits", 0);
    const Json item_count = member_or(table, "ItemCount", 0);
    const Json size_bytes = member_or(table, "TableSizeBytes", 0);
    const bool provisioned = billing_mode == "PROVISIONED";

    const TagMap tags = table_tags(dynamodb, arn);
    if (s.skip(tags, kit::Parking::Honoured)) return std::nullopt;

    const Json dimensions = Json::array({{{"Name", "TableName"}, {"Value", table_name}}});
    std::optional<Json> sums[2];
    const char* metrics[2] = {"ConsumedReadCapacityUnits", "ConsumedWriteCapacityUnits"};
    for (int i = 0; i < 2; ++i)
      sums[i] = cw.get_metric_statistics_checked(NAMESPACE, metrics[i], dimensions,
                                                 {.statistics = std::vector<std::string>{"Sum"},
                                                  .period_seconds = 86400,
                                                  .lookback_days = LOOKBACK_DAYS,
                                                  .scan_time = s.scan_time()});
    for (int i = 0; i < 2; ++i) {
      if (sums[i]) continue;
      kit::warn_skipped(LOGGER, s.rule().rule_id(), "DynamoDB table", table_name,
                        kit::metric_call(NAMESPACE, metrics[i]), "activity");
      return std::nullopt;
    }
    const double read_sum = kit::sum_of(*sums[0]);
    const double write_sum = kit::sum_of(*sums[1]);
    if (read_sum > 0 || write_sum > 0) return std::nullopt;

    const bool has_owner = kit::has_owner_tag(tags);
    Confidence confidence = ConfidenceEngine().evaluate({
        {.name = "no_activity", .value = true, .weight = 0.6, .score = 1.0},
        {.name = "ownership", .value = !has_owner, .weight = 0.4, .score = has_owner ? 0.3 : 1.0},
    });
    std::optional<Timestamp> created;
    if (auto text = json_string(table, "CreationDateTime")) created = Timestamp::try_parse_iso(*text);
    const auto age = core::evidence_grade::assess_resource_age(created, s.scan_time(), LOOKBACK_DAYS);
    if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

    const auto monthly = IdleDynamoDBTable::estimate_monthly_waste(
        billing_mode.is_string() ? billing_mode.get<std::string>() : "", whole(read_units),
        whole(write_units), whole(size_bytes));

    // An empty sum reads as the integer 0, as no consumption was ever summed.
    auto total = [](const Json& datapoints) {
      return datapoints.empty() ? Json(0) : Json(kit::sum_of(datapoints));
    };
    Json evidence = {
        {"table_name", table_name},
        {"table_arn", arn},
        {"billing_mode", billing_mode},
        {"item_count", item_count},
        {"table_size_bytes", size_bytes},
        {"total_read_consumed_30d", total(*sums[0])},
        {"total_write_consumed_30d", total(*sums[1])},
        {"age_days", round_half_even(age.observed, 1)},
        {"age_coverage_ratio", round_half_even(age.coverage_ratio, 3)},
        {"age_coverage_sufficient", age.is_sufficient},
        {"lookback_days", LOOKBACK_DAYS},
        {"impact_reach_reason", IMPACT_REACH_REASON},
        {"cost_estimate_quality", provisioned ? "approximate" : "rough"},
    };
    if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
    if (provisioned) {
      evidence["read_capacity_units"] = read_units;
      evidence["write_capacity_units"] = write_units;
    }

    return s.finding({
        .resource_id = table_name,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = tags,
        .impact_reach = BlastRadiusLevel::HIGH,
        .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
        .estimated_monthly_waste_usd = monthly,
        .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
    });
  }
};
}  // namespace

IdleDynamoDBTable::IdleDynamoDBTable()
    : BaseRule({
          .rule_id = "AWS-DDB-001",
          .resource_type = "dynamodb:table",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions =
              [] {
                const auto* entry = providers::aws::access_grants::find_rule_permissions("AWS-DDB-001");
                return entry ? *entry : std::vector<std::string>{};
              }(),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("dynamodb", "list_tables", "fixed", 1,
                                          "Paginated list of DynamoDB tables"),
                        ApiCallDescriptor("dynamodb", "describe_table", "per_resource", 1,
                                          "Describe per table for billing mode and capacity"),
                        ApiCallDescriptor("dynamodb", "list_tags_of_resource", "per_resource", 1,
                                          "Tag fetch per active table"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                          "ConsumedReadCapacityUnits sum per table (30-day window)"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                          "ConsumedWriteCapacityUnits sum per table (30-day window)")},
      }) {}

std::vector<Finding> IdleDynamoDBTable::scan(aws::Session& session, const std::string& region,
                                             const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto dynamodb = s.client("dynamodb");
  CloudWatchMetricsCollector cw(session, region);
  s.account_id_from_sts();

  const TableScan tables{s, *dynamodb, cw};
  std::vector<Finding> findings;
  for (const Json& page : dynamodb->paginate_all("ListTables"))
    for (const Json& name : kit::members(page, "TableNames")) {
      if (!name.is_string())
        throw kit::MissingField("ListTables answered with a table name that is not text");
      if (auto finding = tables.evaluate(name.get<std::string>())) findings.push_back(std::move(*finding));
    }
  return findings;
}

std::optional<double> IdleDynamoDBTable::estimate_monthly_waste(const std::string& billing_mode,
                                                                long long read_capacity_units,
                                                                long long write_capacity_units,
                                                                long long table_size_bytes) {
  double amount = 0.0;
  if (billing_mode == "PROVISIONED") {
    const double rcu = static_cast<double>(std::max(0LL, read_capacity_units));
    const double wcu = static_cast<double>(std::max(0LL, write_capacity_units));
    amount = (rcu * DDB_RCU_PER_HOUR + wcu * DDB_WCU_PER_HOUR) * HOURS_PER_MONTH;
  } else {
    amount = static_cast<double>(table_size_bytes) / 1073741824.0 * DDB_STORAGE_PER_GB_MONTH;
  }
  if (!(amount > 0)) return std::nullopt;
  return round_half_even(amount, 4);
}

Remediation IdleDynamoDBTable::generate_remediation(const Finding& finding) const {
  const Json& ev = finding.evidence;
  const auto table = kit::place_shell_arg(
      ev.is_object() && ev.contains("table_name") ? kit::plain_text(ev["table_name"]) : finding.resource_id);
  const std::string billing_mode =
      kit::sanitize_shell_arg(kit::evidence_text(ev, "billing_mode", "PROVISIONED"));
  const std::string item_count = kit::sanitize_shell_arg(kit::evidence_text(ev, "item_count", "0"));

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = kit::lines({
          "# DynamoDB Idle Table Advisory",
          "# Table: " + table.sanitized,
          "# Billing mode: " + billing_mode,
          "# Item count: " + item_count,
          "# Actions to evaluate:",
          "#   1. Create an on-demand backup: aws dynamodb create-backup --table-name " + table.text +
              " --backup-name " + kit::place_shell_arg(table.sanitized + "-final-backup").text,
          "#   2. Verify no application code references this table",
          "#   3. Check for DynamoDB Streams consumers",
          "#   4. If safe to delete: aws dynamodb delete-table --table-name " + table.text,
          "# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.",
      }),
      .preconditions = {"Create on-demand backup before deletion",
                        "Verify no application references this table",
                        "Check for DynamoDB Streams consumers"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Restore table from on-demand backup: aws dynamodb restore-table-from-backup"},
      .reversible = false,
      .risk_summary = "Table deletion is permanent. Data cannot be recovered. Create a backup first.",
  };
  // The advisory names commands: a changed table name must not appear in them.
  return kit::withhold_commands_unless_executable(std::move(remediation), rule_id(), {&table});
}

BlastRadiusLevel IdleDynamoDBTable::assess_impact_reach(aws::Session&, const Json& resource,
                                                        const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::idle::idle_nosql_table
