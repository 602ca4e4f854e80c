#include "drossmark/rules/modernization/older_generation_database.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"

namespace drossmark::rules::modernization::older_generation_database {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.modernization.older_generation_database";

const std::initializer_list<std::string_view> SIZES_DB_T3 = {"micro", "small",  "medium",
                                                             "large", "xlarge", "2xlarge"};
const std::initializer_list<std::string_view> SIZES_DB_6I = {
    "large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge", "32xlarge"};

bool offered(const std::string& family, const std::string& size) {
  if (family == "db.t3") return kit::size_offered(size, SIZES_DB_T3);
  if (family == "db.m6i" || family == "db.r6i") return kit::size_offered(size, SIZES_DB_6I);
  return false;
}

TagMap tags_of_db(aws::Client& rds, const Json& db) {
  const std::string arn = json_string(db, "DBInstanceArn").value_or("");
  try {
    const Json answer = rds.call("ListTagsForResource", {{"ResourceName", arn}});
    return kit::tags_from_list(kit::members(answer, "TagList"));
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Could not fetch tags for {}: {}", arn, kit::error_name(e));
    return {};
  }
}
}  // namespace

const std::map<std::string, std::string> RDS_GENERATION_MAP = {
    {"db.t2", "db.t3"}, {"db.m3", "db.m6i"}, {"db.m4", "db.m6i"}, {"db.r3", "db.r6i"}, {"db.r4", "db.r6i"},
};

std::optional<std::string> get_rds_family(const std::string& instance_class) {
  const auto first = instance_class.find('.');
  if (first == std::string::npos) return std::nullopt;
  const auto second = instance_class.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return instance_class.substr(0, second);
}

std::optional<std::string> recommended_class(const std::string& recommended_family, const std::string& size) {
  if (!offered(recommended_family, size)) return std::nullopt;
  return recommended_family + "." + size;
}

OlderGenRDSInstance::OlderGenRDSInstance()
    : BaseRule({
          .rule_id = "AWS-RDS-002",
          .resource_type = "rds:instance",
          .category = kit::Category::MODERNIZATION,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-RDS-002"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("rds", "describe_db_instances", "fixed", 1,
                                          "Paginated list of DB instances"),
                        ApiCallDescriptor("rds", "list_tags_for_resource", "per_resource", 1,
                                          "Tag fetch per DB instance")},
      }) {}

std::vector<Finding> OlderGenRDSInstance::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  // The account always comes from STS: an account_id option is not the scanned account's word.
  options.account_id.reset();
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto rds = s.client("rds");
  const std::string account_id = s.account_id_from_sts();

  std::vector<Finding> findings;
  for (const Json& page : rds->paginate_all("DescribeDBInstances", Json::object())) {
    for (const Json& db : kit::members(page, "DBInstances")) {
      if (auto finding = evaluate_instance(db, *rds, region, tenant_id, account_id, s.scan_time(),
                                           s.exemption_checker()))
        findings.push_back(std::move(*finding));
    }
  }
  return findings;
}

std::optional<Finding> OlderGenRDSInstance::evaluate_instance(
    const Json& db, aws::Client& rds, const std::string& region, const std::string& tenant_id,
    const std::string& account_id, const Timestamp& scan_time,
    const exemptions::label_waiver::ExemptionChecker* exemption_checker) const {
  if (!db.is_object()) throw std::invalid_argument("db must be a map");
  const std::string db_id = kit::required_text(db, "DBInstanceIdentifier", "DescribeDBInstances");
  if (db.contains("DBInstanceClass") && !db["DBInstanceClass"].is_string() &&
      !db["DBInstanceClass"].is_null())
    throw std::invalid_argument("DBInstanceClass of " + db_id + " is not text");
  const std::string instance_class = json_string(db, "DBInstanceClass").value_or("unknown");
  const TagMap tags = tags_of_db(rds, db);
  if (kit::is_exempt(exemption_checker, tags, scan_time)) return std::nullopt;

  const auto family = get_rds_family(instance_class);
  if (!family) return std::nullopt;
  const auto successor = RDS_GENERATION_MAP.find(*family);
  if (successor == RDS_GENERATION_MAP.end()) return std::nullopt;
  const int gap = kit::generation_gap(*family, successor->second);
  const auto target = recommended_class(successor->second, instance_class.substr(family->size() + 1));
  if (!target) return std::nullopt;

  const bool owned = kit::has_owner_tag(tags);
  const auto confidence = ConfidenceEngine().evaluate({
      ConfidenceSignal{
          .name = "generation_gap", .value = gap, .weight = 0.6, .score = std::min(gap / 3.0, 1.0)},
      owned ? ConfidenceSignal{.name = "has_owner", .value = false, .weight = 0.4, .score = 0.3}
            : ConfidenceSignal{.name = "untagged_owner", .value = true, .weight = 0.4, .score = 1.0},
  });
  Json evidence = {
      {"current_instance_class", instance_class},
      {"instance_family", *family},
      {"recommended_family", successor->second},
      {"recommended_instance_class", *target},
      {"generation_gap", gap},
      {"engine", json_string(db, "Engine").value_or("unknown")},
      {"engine_version", json_string(db, "EngineVersion").value_or("unknown")},
      {"multi_az", db.contains("MultiAZ") ? db["MultiAZ"] : Json(false)},
      {"lookback_days", 0},
      {"impact_reach_reason", "Instance class change from " + instance_class + " to " + *target +
                                  " requires a reboot; active connections will drop during the switch"},
      {"cost_estimate_quality", "rough"},
  };
  const auto& info = this->info();
  return Finding{.tenant_id = tenant_id,
                 .cloud = info.cloud,
                 .account_id = account_id,
                 .region = region,
                 .resource_id = db_id,
                 .resource_type = info.resource_type,
                 .rule_id = info.rule_id,
                 .category = info.category,
                 .confidence = confidence,
                 .evidence = std::move(evidence),
                 .tags = tags,
                 .impact_reach = BlastRadiusLevel::HIGH,
                 .ownership_signal = owned ? kit::OwnershipSignal::OWNED : kit::OwnershipSignal::UNOWNED,
                 .scanned_at = scan_time.isoformat()};
}

Remediation OlderGenRDSInstance::generate_remediation(const Finding& finding) const {
  const auto db = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const auto current =
      kit::place_shell_arg(json_string(finding.evidence, "current_instance_class").value_or("unknown"));
  const auto target =
      kit::place_shell_arg(json_string(finding.evidence, "recommended_instance_class").value_or("unknown"));
  const std::string& rule = rule_id();
  auto modify = [&](const kit::PlacedArg& cls) {
    return "aws rds modify-db-instance --db-instance-identifier " + db.text + " --db-instance-class " +
           cls.text + " --no-apply-immediately --region " + region.text;
  };
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, "Upgrade " + db.sanitized),
          "# Current: " + current.sanitized + " -> Recommended: " + target.sanitized,
          "set -euo pipefail",
          "",
          kit::confirm_or_stop("Change " + db.sanitized + " from " + current.sanitized + " to " +
                               target.sanitized + "? This will require a reboot."),
          "",
          modify(target),
          "echo \"Instance " + db.sanitized + " class change to " + target.sanitized +
              " scheduled for next maintenance window\"",
      }),
      .terraform = kit::lines({
          kit::header_line(rule, db.sanitized),
          "# Upgrade from " + current.sanitized + " to " + target.sanitized,
          "# resource \"aws_db_instance\" \"...\" {",
          "#   instance_class = \"" + target.sanitized + "\"",
          "# }",
      }),
      .openops = kit::lines({
          "name: upgrade-rds-" + db.sanitized,
          "steps:",
          "  - notify:",
          "      message: \"Older-gen RDS " + db.sanitized + " (" + current.sanitized + ") — recommend " +
              target.sanitized + "\"",
          "  - approve:",
          "      timeout: 48h",
          "  - execute:",
          "      action: |",
          "        " + modify(target),
      }),
      .preconditions = {"Test application compatibility with new instance class in non-production",
                        "Schedule maintenance window for reboot (connections will drop)",
                        "Verify Multi-AZ failover behavior during instance class change",
                        "Review parameter group compatibility with new instance family"},
      .estimated_effort_minutes = 30,
      // The rollback is a command too: only for values that reach AWS unchanged.
      .rollback_steps = {db.executable() && region.executable() && current.executable()
                             ? modify(current)
                             : "Change the DB instance class back to " + current.sanitized +
                                   " in the AWS console"},
      .reversible = true,
      .risk_summary =
          "Requires reboot during maintenance window; active connections will drop. Verify "
          "application compatibility before applying.",
  };
  return kit::withhold_commands_unless_executable(std::move(remediation), rule,
                                                  {&db, &region, &current, &target});
}

BlastRadiusLevel OlderGenRDSInstance::assess_impact_reach(aws::Session&, const Json& resource,
                                                          const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::modernization::older_generation_database
