#include "drossmark/rules/modernization/older_generation_database.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/database_usage.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/generation_move.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"

namespace drossmark::rules::modernization::older_generation_database {
namespace {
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

// An instance on an older-generation class whose successor is offered and costs no more: the instances
// the rule would report, the only ones whose tags are read.
struct Move {
  std::string db_id;
  std::string instance_class;
  std::string family;
  std::string successor;
  int gap = 0;
  kit::PriceTrail price_trail;
  kit::SuccessorPricing priced;
};

std::optional<Move> move_of(const Json& db, const std::string& region,
                            const pricing::snapshot::SnapshotLoader& prices);
// One instance of the listing: a finding when it would move to its successor, tags read, none kept out.
std::optional<Finding> judge(const kit::Scan& s, const Json& db, aws::Client& rds,
                             const pricing::snapshot::SnapshotLoader& prices,
                             const kit::CallAhead& tags_ahead);

Json tags_read(aws::Client& rds, const Json& db) {
  return rds.call("ListTagsForResource", {{"ResourceName", json_string(db, "DBInstanceArn").value_or("")}});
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

OlderGenRDSInstance::OlderGenRDSInstance(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
    : BaseRule({
          .rule_id = "AWS-RDS-002",
          .resource_type = "rds:instance",
          .category = kit::Category::MODERNIZATION,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-RDS-002"),
          .api_calls = kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("rds", "describe_db_instances", "fixed", 1,
                                          "Paginated list of DB instances"),
                        // Tags are read only for the instances the rule would report: an older-generation
                        // class whose successor is offered and costs no more.
                        ApiCallDescriptor("rds", "list_tags_for_resource", "per_resource_conditional", 1,
                                          "Tag fetch per DB instance on an older-generation class with a "
                                          "successor that costs no more")},
                                       kit::usage_calls({kit::ResourceType::DATABASE})),
      }),
      SnapshotPrices(std::move(prices)) {}

std::vector<Finding> OlderGenRDSInstance::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  // The account always comes from STS: an account_id option is not the scanned account's word.
  options.account_id.reset();
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto rds = s.client("rds");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = rds->paginate_all("DescribeDBInstances", Json::object());
  kit::ItemReads item_reads(s, {{"rds", "ListTagsForResource"}}, listed_pages, "DBInstances");
  std::vector<const Json*> dbs = kit::items_of(listed_pages, "DBInstances");
  // The tags of the instances the rule would report are read side by side; the walk judges each in
  // listing order.
  kit::walk_with_reads_ahead<kit::CallAhead>(
      dbs.size(), kit::reads_at_once({{"rds", "ListTagsForResource"}}),
      [&](std::size_t i, kit::CallAhead& ahead) {
        if (move_of(*dbs[i], region, prices())) ahead.make([&] { return tags_read(*rds, *dbs[i]); });
      },
      [&](std::size_t i, kit::CallAhead& ahead) {
        const Json& db = *dbs[i];
        try {
          const auto turn = item_reads.item();
          if (auto finding = judge(s, db, *rds, prices(), ahead)) findings.push_back(std::move(*finding));
        } catch (...) {
          s.skip_item("rds:DescribeDBInstances", db, "DBInstanceIdentifier");
        }
      });
  return findings;
}

namespace {

std::optional<Move> move_of(const Json& db, const std::string& region,
                            const pricing::snapshot::SnapshotLoader& prices) {
  if (!db.is_object()) throw std::invalid_argument("db must be a map");
  Move move;
  move.db_id = kit::required_text(db, "DBInstanceIdentifier", "DescribeDBInstances");
  if (db.contains("DBInstanceClass") && !db["DBInstanceClass"].is_string() &&
      !db["DBInstanceClass"].is_null())
    throw std::invalid_argument("DBInstanceClass of " + move.db_id + " is not text");
  move.instance_class = json_string(db, "DBInstanceClass").value_or("unknown");

  const auto family = get_rds_family(move.instance_class);
  if (!family) return std::nullopt;
  const auto successor = RDS_GENERATION_MAP.find(*family);
  if (successor == RDS_GENERATION_MAP.end()) return std::nullopt;
  move.family = *family;
  move.successor = successor->second;
  move.gap = kit::generation_gap(*family, successor->second);
  const std::string size = move.instance_class.substr(family->size() + 1);

  // The successor is only proposed when it costs no more than the current class here.
  auto priced = kit::price_successor(prices, "rds_instance", region, move.instance_class, successor->second,
                                     size, recommended_class(successor->second, size), move.price_trail);
  if (!priced) return std::nullopt;
  move.priced = std::move(*priced);
  return move;
}

std::optional<Finding> judge(const kit::Scan& s, const Json& db, aws::Client& rds,
                             const pricing::snapshot::SnapshotLoader& prices,
                             const kit::CallAhead& tags_ahead) {
  auto move = move_of(db, s.region(), prices);
  if (!move) return std::nullopt;
  const std::string& db_id = move->db_id;
  const std::string& instance_class = move->instance_class;
  const std::string& family = move->family;
  const std::string& successor = move->successor;
  const int gap = move->gap;
  kit::PriceTrail& price_trail = move->price_trail;
  const kit::SuccessorPricing* priced = &move->priced;
  const std::optional<std::string>& target = priced->target;

  // Tags are read for instances the rule would report only. Unreadable tags leave the exemption
  // unknown: the instance is not reported, and the failure is recorded.
  const auto tags = s.checked_tags("rds:ListTagsForResource", [&] {
    const Json answer = tags_ahead.take([&] { return tags_read(rds, db); });
    return kit::tags_from_list(kit::members(answer, "TagList"));
  });
  if (!tags) {
    log::get(LOGGER)->debug("Could not fetch tags for {}", db_id);
    return std::nullopt;
  }
  if (s.is_exempt(db_id, *tags)) return std::nullopt;

  const bool owned = kit::has_owner_tag(*tags);
  const auto confidence = kit::generation_move_confidence(gap, owned);
  const std::string moving_to = target ? *target : "a " + successor + " class";
  Json evidence = {
      {"current_instance_class", instance_class},
      {"instance_family", family},
      {"recommended_family", successor},
      {"recommended_instance_class", target ? Json(*target) : Json(nullptr)},
      {"generation_gap", gap},
      {"engine", json_string(db, "Engine").value_or("unknown")},
      {"engine_version", json_string(db, "EngineVersion").value_or("unknown")},
      {"multi_az", db.contains("MultiAZ") ? db["MultiAZ"] : Json(false)},
      {"lookback_days", 0},
      {"impact_reach_reason", "Instance class change from " + instance_class + " to " + moving_to +
                                  " requires a reboot; active connections will drop during the switch"},
      {"cost_estimate_quality", "rough"},
      {"current_hourly_price_usd", kit::hourly_price_json(priced->current_hourly)},
      {"recommended_hourly_price_usd", kit::hourly_price_json(priced->target_hourly)},
      // The snapshot lists one engine's prices; other engines differ in level, not in ratio.
      {"hourly_price_basis", "RDS for MySQL Single-AZ list price in the region"},
  };
  if (!priced->advisory_reason.empty())
    evidence["advisory_reason"] = priced->advisory_reason + ": advice only, no command is proposed";
  // What names the instance (a proxy, a DMS endpoint, a Glue connection...), its replicas and
  // cluster: what a class change also moves.
  kit::mark_database_usage(evidence, kit::database_usage(s, db), db);
  price_trail.mark(evidence);
  return s.finding({
      .resource_id = db_id,
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = *tags,
      .impact_reach = BlastRadiusLevel::HIGH,
      .ownership_signal = owned ? kit::OwnershipSignal::OWNED : kit::OwnershipSignal::UNOWNED,
  });
}

}  // namespace

Remediation OlderGenRDSInstance::generate_remediation(const Finding& finding) const {
  const auto db = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const auto current =
      kit::place_shell_arg(json_string(finding.evidence, "current_instance_class").value_or("unknown"));
  // A recommended class of null: the finding names no successor of the same size (advice only).
  const bool has_target = !finding.evidence.is_object() ||
                          !finding.evidence.contains("recommended_instance_class") ||
                          finding.evidence["recommended_instance_class"].is_string();
  const auto target =
      kit::place_shell_arg(json_string(finding.evidence, "recommended_instance_class").value_or("unknown"));
  const std::string& rule = rule_id();
  const auto guard = kit::account_guard(finding.account_id, finding.region);
  auto modify = [&](const kit::PlacedArg& cls) {
    return "aws rds modify-db-instance --db-instance-identifier " + db.text + " --db-instance-class " +
           cls.text + " --no-apply-immediately --region " + region.text;
  };
  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::header_line(rule, "Upgrade " + db.sanitized),
      "# Current: " + current.sanitized + " -> Recommended: " + target.sanitized,
      "set -euo pipefail",
  };
  if (guard) script.push_back(*guard);
  // An exemption put on since the scan keeps the instance as it is. A parking tag does not: the scan
  // reports parked instances, and a move to the same size of a newer generation removes nothing.
  const auto kept = kit::tag_recheck_lines(kit::OwnTags::DB_INSTANCE, db.text, region.text,
                                           "RDS " + db.sanitized, finding, kit::Parking::Ignored);
  script.push_back("");
  script.insert(script.end(), kept.begin(), kept.end());
  kit::append(script, {"",
                       kit::confirm_or_stop_raw("Change " + db.sanitized + " from " + current.sanitized +
                                                " to " + target.sanitized + "? This will require a reboot."),
                       "", modify(target),
                       "echo \"Instance " + db.sanitized + " class change to " + target.sanitized +
                           " scheduled for next maintenance window\""});
  std::vector<std::string> workflow = {
      "name: upgrade-rds-" + db.sanitized,
      "steps:",
      "  - notify:",
      "      message: \"Older-gen RDS " + db.sanitized + " (" + current.sanitized + ") — recommend " +
          target.sanitized + "\"",
      "  - approve:",
      "      timeout: 48h",
      "  - execute:",
      "      action: |",
  };
  // The workflow's action checks the account as the script does.
  if (guard) {
    workflow.emplace_back("        set -euo pipefail");
    for (const std::string& line : kit::split(*guard, '\n')) workflow.push_back("        " + line);
  }
  for (const std::string& line : kept) workflow.push_back("        " + line);
  workflow.push_back("        " + modify(target));

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::lines({
          kit::header_line(rule, db.sanitized),
          "# Upgrade from " + current.sanitized + " to " + target.sanitized,
          "# resource \"aws_db_instance\" \"...\" {",
          "#   instance_class = \"" + target.sanitized + "\"",
          "# }",
      }),
      .openops = kit::lines(workflow),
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
  auto withhold = [&](std::string advisory) {
    remediation = kit::withhold_commands(std::move(remediation), std::move(advisory));
  };
  if (!has_target) {
    const std::string family = kit::sanitize_shell_arg(json_string(finding.evidence, "recommended_family"));
    withhold(kit::lines({
        kit::header_line(rule, db.sanitized + " (advisory, no command)"),
        "# No " + (family.empty() ? std::string("current-generation") : family) + " class of the size of " +
            current.sanitized +
            " can be proposed here: the family lacks that size, or the region does not sell it.",
        "# Choose the current-generation class the workload needs, check its price in the region, and",
        "# change the class in a maintenance window.",
    }));
    return remediation;
  }
  const std::string reason = kit::advice_only_reason(finding.evidence);
  if (!reason.empty() || !kit::usage_from_evidence(finding.evidence).allows_commands()) {
    // Something names the instance, a place that could was not read, or its class is tied to its
    // cluster or replicas: a class change of it alone could break what depends on it. Advice only.
    std::vector<std::string> advice = {"# Current: " + current.sanitized + " -> Recommended: " + target.sanitized};
    if (!reason.empty()) {
      advice.push_back("# No command is proposed: " + kit::comment_text(reason) + ".");
      advice.push_back("# Change the class through the cluster or the replication topology (replicas first, or a");
      advice.push_back("# blue/green deployment), in a maintenance window.");
    }
    remediation = kit::database_advice(std::move(remediation), rule, db.sanitized + " (advisory, no command)",
                                       finding.evidence, advice);
    remediation.rollback_steps = {"Change the DB instance class back to " + current.sanitized +
                                  " the same way it was changed"};
    return remediation;
  }
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule,
                                                         {&db, &region, &current, &target});
  if (!guard && remediation.cli_script) withhold(kit::unknown_account_advisory(rule, finding.account_id));
  return remediation;
}

BlastRadiusLevel OlderGenRDSInstance::assess_impact_reach(aws::Session&, const Json& resource,
                                                          const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::modernization::older_generation_database
