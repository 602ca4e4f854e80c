#include "drossmark/rules/modernization/extended_support_database.hpp"

#include <map>
#include <regex>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::modernization::extended_support_database {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

// Engine key -> major version in Extended Support -> the major version to upgrade to.
const std::map<std::string, std::map<std::string, std::string>> EXTENDED_SUPPORT_VERSIONS = {
    {"mysql", {{"5.7", "8.0"}}},
    {"postgres", {{"11", "15"}}},
};

const std::map<std::string, int> VCPU_ESTIMATES = {
    {"db.t2.micro", 1},     {"db.t2.small", 1},     {"db.t2.medium", 2},   {"db.t2.large", 2},
    {"db.t2.xlarge", 4},    {"db.t2.2xlarge", 8},   {"db.t3.micro", 2},    {"db.t3.small", 2},
    {"db.t3.medium", 2},    {"db.t3.large", 2},     {"db.t3.xlarge", 4},   {"db.t3.2xlarge", 8},
    {"db.t4g.micro", 2},    {"db.t4g.small", 2},    {"db.t4g.medium", 2},  {"db.t4g.large", 2},
    {"db.m4.large", 2},     {"db.m4.xlarge", 4},    {"db.m4.2xlarge", 8},  {"db.m4.4xlarge", 16},
    {"db.m4.10xlarge", 40}, {"db.m4.16xlarge", 64}, {"db.m5.large", 2},    {"db.m5.xlarge", 4},
    {"db.m5.2xlarge", 8},   {"db.m5.4xlarge", 16},  {"db.m5.8xlarge", 32}, {"db.m5.12xlarge", 48},
    {"db.m6i.large", 2},    {"db.m6i.xlarge", 4},   {"db.m6i.2xlarge", 8}, {"db.r4.large", 2},
    {"db.r4.xlarge", 4},    {"db.r4.2xlarge", 8},   {"db.r5.large", 2},    {"db.r5.xlarge", 4},
    {"db.r5.2xlarge", 8},   {"db.r6i.large", 2},    {"db.r6i.xlarge", 4},  {"db.r6i.2xlarge", 8},
};

std::string upgrade_path(const std::string& engine, const std::string& major, const std::string& target) {
  return "Major version upgrade (" + engine + " " + major + " -> " + target + ") cannot be reversed.";
}

// One instance of the listing: a finding when its engine version is in Extended Support.
std::optional<Finding> evaluate_instance(const kit::Scan& s, const Json& db, aws::Client& rds) {
  const std::string id = kit::required_text(db, "DBInstanceIdentifier", "DescribeDBInstances");
  const std::string engine = json_string(db, "Engine").value_or("unknown");
  const std::string version = json_string(db, "EngineVersion").value_or("unknown");
  const std::string instance_class = json_string(db, "DBInstanceClass").value_or("unknown");

  const auto major = get_major_version(engine, version);
  if (!major) return std::nullopt;
  const std::string engine_key = engine.find("mysql") != std::string::npos ? "mysql" : "postgres";
  const auto& versions = EXTENDED_SUPPORT_VERSIONS.at(engine_key);
  const auto target = versions.find(*major);
  if (target == versions.end()) return std::nullopt;

  // Tags are only read for instances that pay the fee. A failed read leaves them empty: the instance is
  // still reported (its fee does not depend on tags), as unowned and not exempt.
  TagMap tags;
  try {
    const Json out =
        rds.call("ListTagsForResource", {{"ResourceName", json_string(db, "DBInstanceArn").value_or("")}});
    tags = kit::tags_from_list(kit::members(out, "TagList"));
  } catch (const std::exception&) {
    tags.clear();
  }
  if (s.is_exempt(tags)) return std::nullopt;

  const int vcpus = estimate_vcpus(instance_class);
  const double monthly_fee = round_half_even(vcpus * EXTENDED_SUPPORT_PER_VCPU_MONTHLY, 2);
  const bool known = is_known_class(instance_class);

  const auto confidence = ConfidenceEngine().evaluate({
      {.name = "extended_support_version", .value = true, .weight = 0.7, .score = 1.0},
      {.name = "vcpu_estimate", .value = vcpus, .weight = 0.3, .score = known ? 1.0 : 0.6},
  });
  const auto multi_az = db.find("MultiAZ");
  Json evidence = {
      {"engine", engine},
      {"engine_version", version},
      {"major_version", *major},
      {"upgrade_target", target->second},
      {"instance_class", instance_class},
      {"estimated_vcpus", vcpus},
      {"vcpu_estimate_method", known ? "known" : "heuristic"},
      {"extended_support_cost_per_vcpu_monthly", EXTENDED_SUPPORT_PER_VCPU_MONTHLY},
      {"multi_az", multi_az == db.end() ? Json(false) : *multi_az},
      {"impact_reach_reason",
       upgrade_path(engine, *major, target->second) + " Application SQL must be tested first."},
      {"cost_estimate_quality", known ? "exact" : "approximate"},
      {"lookback_days", 0},
  };
  return s.finding({
      .resource_id = id,
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .impact_reach = BlastRadiusLevel::HIGH,
      .ownership_signal = kit::ownership(tags),
      .estimated_monthly_waste_usd = monthly_fee,
  });
}
}  // namespace

std::optional<std::string> get_major_version(const std::string& engine, const std::string& version) {
  static const std::regex MYSQL_MAJOR(R"(^(\d+\.\d+))");
  static const std::regex POSTGRES_MAJOR(R"(^(\d+))");
  const std::regex* pattern = nullptr;
  if (engine == "mysql" || engine == "aurora-mysql")
    pattern = &MYSQL_MAJOR;
  else if (engine == "postgres" || engine == "aurora-postgresql")
    pattern = &POSTGRES_MAJOR;
  if (!pattern) return std::nullopt;
  std::smatch m;
  if (!std::regex_search(version, m, *pattern)) return std::nullopt;
  return m[1].str();
}

bool is_known_class(const std::string& instance_class) {
  return VCPU_ESTIMATES.contains(instance_class);
}

int estimate_vcpus(const std::string& instance_class) {
  if (auto it = VCPU_ESTIMATES.find(instance_class); it != VCPU_ESTIMATES.end()) return it->second;
  static const std::regex SIZE(R"((\d+)xlarge)");
  std::smatch m;
  if (std::regex_search(instance_class, m, SIZE)) return std::stoi(m[1].str()) * 4;
  if (instance_class.ends_with(".large")) return 2;
  if (instance_class.ends_with(".xlarge")) return 4;
  return 2;
}

RDSExtendedSupport::RDSExtendedSupport()
    : BaseRule({
          .rule_id = "AWS-RDS-003",
          .resource_type = "rds:instance",
          .category = kit::Category::MODERNIZATION,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-RDS-003"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("rds", "describe_db_instances", "fixed", 1,
                                          "Paginated list of DB instances"),
                        ApiCallDescriptor("rds", "list_tags_for_resource", "per_resource", 1,
                                          "Tag fetch per extended-support DB instance")},
      }) {}

std::vector<Finding> RDSExtendedSupport::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto rds = s.client("rds");
  s.account_id_from_sts();
  std::vector<Finding> findings;
  for (const Json& page : rds->paginate_all("DescribeDBInstances"))
    for (const Json& db : kit::members(page, "DBInstances"))
      if (auto f = evaluate_instance(s, db, *rds)) findings.push_back(std::move(*f));
  return findings;
}

Remediation RDSExtendedSupport::generate_remediation(const Finding& finding) const {
  const std::string engine = kit::evidence_text(finding.evidence, "engine", "unknown");
  const std::string major = kit::evidence_text(finding.evidence, "major_version", "unknown");
  const std::string target = kit::evidence_text(finding.evidence, "upgrade_target", "unknown");
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions = {"Run RDS upgrade pre-check for " + engine + " " + major + " -> " + target,
                        "Test application SQL against " + engine + " " + target + " in non-production",
                        "Review AWS RDS version-specific deprecations and breaking changes",
                        "Create manual snapshot before upgrade"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"RDS does not support major version downgrade",
                         "Restore from pre-upgrade snapshot if upgrade fails"},
      .reversible = false,
      .risk_summary =
          upgrade_path(engine, major, target) +
          " Application SQL must be tested. AWS charges Extended Support fees ($0.10/vCPU-hour) until "
          "upgrade is completed.",
  };
}

BlastRadiusLevel RDSExtendedSupport::assess_impact_reach(aws::Session&, const Json& resource,
                                                         const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::modernization::extended_support_database
