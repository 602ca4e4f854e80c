/*
 * Finds RDS and Aurora instances whose engine version is billed Extended Support and prices that
 * fee per vCPU-hour. scan lists the instances, reads tags ahead for those that pay, and
 * evaluate_instance turns each into a finding or nothing. support_status decides from an embedded
 * table whether a fee applies, in which rate band, and which upgrade target to name. Rates come
 * from the pricing snapshot, or from a built-in figure that is then marked on the finding.
 * generate_remediation works from the finding alone, so the evidence keys written and read here
 * must agree.
 */
#include "drossmark/rules/modernization/extended_support_database.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/database_usage.hpp"
#include "drossmark/util/embedded.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::modernization::extended_support_database {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.modernization.extended_support_database";

// One engine major version of the table.
struct VersionEntry {
  // Compared as text with the result of get_major_version, so it must have the same shape: "5.7"
  // for the MySQL engines, "11" for the PostgreSQL ones.
  std::string major_version;
  std::string charges_start;  // as the table writes it
  Timestamp charges_start_at;
  // From this moment on the year 3 rate applies.
  Timestamp year3_starts_at;
  std::optional<std::string> price_key;
  bool stand_in_price = false;
  // A first candidate only: support_status may move past it to a newer version.
  std::optional<std::string> upgrade_target;
};

struct SupportTable {
  int upgrade_margin_days = 365;
  std::map<std::string, std::vector<VersionEntry>> engines;  // versions oldest first
};

// Throws when the date is missing, so that an incomplete table fails at load and not as a wrong
// fee.
Timestamp table_date(const Json& entry, const std::string& key) {
  const auto text = json_string(entry, key);
  if (!text)
    throw std::runtime_error(std::string(EXTENDED_SUPPORT_TABLE) + ": an entry lacks \"" + key + "\"");
  return Timestamp::parse_iso(*text).to_utc();
}

std::optional<std::string> optional_text(const Json& entry, const std::string& key) {
  return json_string(entry, key);
}

SupportTable load_table() {
  const auto text = embedded::get(EXTENDED_SUPPORT_TABLE);
  if (!text) throw std::runtime_error(std::string(EXTENDED_SUPPORT_TABLE) + " is not in this build");
  const Json doc = Json::parse(*text);
  SupportTable table;
  table.upgrade_margin_days = static_cast<int>(json_int(doc, "upgrade_margin_days").value_or(365));
  const Json* engines = json_object(doc, "engines");
  if (!engines) throw std::runtime_error(std::string(EXTENDED_SUPPORT_TABLE) + " has no \"engines\"");
  for (const auto& [engine, versions] : engines->items()) {
    // Versions keep the document's order and are not sorted here. support_status steps to the next
    // element as the next newer version, so the table must list them oldest first.
    auto& list = table.engines[engine];
    for (const Json& v : versions) {
      VersionEntry e;
      e.major_version = kit::required_text(v, "major_version", EXTENDED_SUPPORT_TABLE);
      e.charges_start = kit::required_text(v, "charges_start", EXTENDED_SUPPORT_TABLE);
      e.charges_start_at = table_date(v, "charges_start");
      e.year3_starts_at = table_date(v, "year3_starts");
      if (auto key = optional_text(v, "price_key")) {
        e.price_key = key;
      } else if (auto stand_in = optional_text(v, "stand_in_price_key")) {
        e.price_key = stand_in;
        e.stand_in_price = true;
      }
      e.upgrade_target = optional_text(v, "upgrade_target");
      list.push_back(std::move(e));
    }
  }
  return table;
}

const SupportTable& support_table() {
  // Loaded on first use and shared by later calls. The language runs this initialisation once even
  // with concurrent callers; if load_table throws, nothing is kept and the next call tries again.
  static const SupportTable table = load_table();
  return table;
}

// "0.10", "0.085", "0.419": a rate as the risk text and the notes quote it.
std::string rate_text(double rate) {
  // A rate that two decimals hold exactly is padded to them (0.1 becomes "0.10"); 0.085 would
  // change when rounded, so it keeps its own digits.
  if (round_half_even(rate, 2) == rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", rate);
    return buf;
  }
  return float_text(rate);
}

// The rate per vCPU-hour for the status in the region: the snapshot's, else the built-in one (marked).
double rate_per_vcpu_hour(const pricing::snapshot::SnapshotLoader& prices, const SupportStatus& status,
                          const std::string& engine, const std::string& major, const std::string& region,
                          kit::PriceTrail& trail) {
  const std::string band = status.year3 ? "year3" : "year1_2";
  // Year 3 doubles the base rate: $0.10 becomes $0.20 per vCPU-hour.
  const double built_in = FALLBACK_RATE_PER_VCPU_HOUR * (status.year3 ? 2 : 1);
  const std::string built_in_note = ": priced at the built-in $" + rate_text(built_in) + "/vCPU-hour" +
                                    (status.year3 ? " (year 3, twice the $0.10 of years 1 and 2)" : "");
  if (!status.price_key) {
    trail.fallback("No pricing-snapshot price for rds_extended_support " + engine + " " + major + " in " +
                   region + built_in_note);
    return built_in;
  }
  // The band is part of the variant name: a price key K in year 3 is looked up as K_year3.
  const std::string variant = *status.price_key + "_" + band;
  bool unreadable = false;
  std::optional<double> price;
  try {
    price = prices.get_price("rds_extended_support", region, variant);
  } catch (const std::exception& e) {
    // An unreadable snapshot does not lose the finding: price stays empty, the built-in rate is
    // used, and the flag is passed on to the text of the trail's note.
    log::get(LOGGER)->debug("Failed to load pricing snapshot for RDS Extended Support lookup: {}", e.what());
    unreadable = true;
  }
  // The borrowed rate is used as it stands, but goes on the trail as a fallback because it is not
  // this engine's own price.
  if (price && status.stand_in_price) {
    trail.fallback("No pricing-snapshot price for Aurora Extended Support (" + engine + " " + major +
                   "): priced at the RDS rate of the same version in " + region + ", " + variant + " $" +
                   rate_text(*price) + "/vCPU-hour");
    return *price;
  }
  if (price) return *price;
  trail.fallback(pricing::price_source::missing_price("rds_extended_support", variant, region, unreadable) +
                 built_in_note);
  return built_in;
}

// Classes listed here count as known and their cost is quoted as exact. For others estimate_vcpus
// derives a count from the size name, and the cost is quoted as approximate.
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

Json tags_read(aws::Client& rds, const Json& db) {
  return rds.call("ListTagsForResource", {{"ResourceName", json_string(db, "DBInstanceArn").value_or("")}});
}

// Whether AWS bills the instance Extended Support: the only instances whose tags are read. Asked ahead,
// before the walk judges the instance.
bool pays_the_fee(const kit::Scan& s, const Json& db) {
  // These tests repeat those evaluate_instance makes before it asks for tags, at the same scan
  // time. Change them together, or tags are read ahead for instances that are then dropped, or not
  // for ones that need them.
  const auto major = get_major_version(json_string(db, "Engine").value_or("unknown"),
                                       json_string(db, "EngineVersion").value_or("unknown"));
  if (!major) return false;
  if (json_string(db, "EngineLifecycleSupport").value_or("") == "open-source-rds-extended-support-disabled")
    return false;
  return support_status(json_string(db, "Engine").value_or("unknown"), *major, s.scan_time()).has_value();
}

// One instance of the listing: a finding when AWS bills Extended Support for its engine version.
std::optional<Finding> evaluate_instance(const kit::Scan& s, const Json& db, aws::Client& rds,
                                         const pricing::snapshot::SnapshotLoader& prices,
                                         const kit::CallAhead& tags_ahead) {
  const std::string id = kit::required_text(db, "DBInstanceIdentifier", "DescribeDBInstances");
  const std::string engine = json_string(db, "Engine").value_or("unknown");
  const std::string version = json_string(db, "EngineVersion").value_or("unknown");
  const std::string instance_class = json_string(db, "DBInstanceClass").value_or("unknown");

  const auto major = get_major_version(engine, version);
  if (!major) return std::nullopt;
  // Enrolled out of Extended Support: AWS upgrades the instance instead of billing it.
  if (json_string(db, "EngineLifecycleSupport").value_or("") == "open-source-rds-extended-support-disabled")
    return std::nullopt;
  const auto status = support_status(engine, *major, s.scan_time());
  if (!status) return std::nullopt;

  // Tags are only read for instances that pay the fee. Unreadable tags leave the exemption unknown:
  // the instance is not reported, and the failure is recorded.
  const auto tags = s.checked_tags("rds:ListTagsForResource", [&] {
    const Json out = tags_ahead.take([&] { return tags_read(rds, db); });
    return kit::tags_from_list(kit::members(out, "TagList"));
  });
  // Unknown tags and an exemption end alike, before any pricing or usage lookup is made.
  if (!tags || s.is_exempt(id, *tags)) return std::nullopt;

  const int vcpus = estimate_vcpus(instance_class);
  const bool known = is_known_class(instance_class);
  kit::PriceTrail price_trail;
  const double rate = rate_per_vcpu_hour(prices, *status, engine, *major, s.region(), price_trail);
  const double per_vcpu_monthly = rate * HOURS_PER_MONTH;
  // A Multi-AZ instance's standby runs the same engine and is billed the same fee. Cluster members
  // (Aurora, Multi-AZ DB clusters) are listed, and billed, one instance each.
  const auto multi_az = db.find("MultiAZ");
  const bool standby = multi_az != db.end() && multi_az->is_boolean() && multi_az->get<bool>() &&
                       !json_string(db, "DBClusterIdentifier");
  const int billed_instances = standby ? 2 : 1;
  // Rounded only at the end. Four vCPUs at $0.10 with a standby cost 4 x 0.10 x 2 = $0.80 an hour,
  // times HOURS_PER_MONTH. The per-vCPU figure in the evidence is rounded on its own, so
  // multiplying it back can differ by cents.
  const double monthly_fee = round_half_even(vcpus * per_vcpu_monthly * billed_instances, 2);

  // The version comes from a table match and scores in full; a vCPU count guessed from the class
  // name scores 0.6 on a signal weighing 0.3.
  const auto confidence = ConfidenceEngine().evaluate({
      {.name = "extended_support_version", .value = true, .weight = 0.7, .score = 1.0},
      {.name = "vcpu_estimate", .value = vcpus, .weight = 0.3, .score = known ? 1.0 : 0.6},
  });
  // generate_remediation reads engine, major_version, upgrade_target and
  // extended_support_rate_per_vcpu_hour back from here; renaming one there or here turns the
  // advice to "unknown" or the built-in rate.
  Json evidence = {
      {"engine", engine},
      {"engine_version", version},
      {"major_version", *major},
      {"upgrade_target", status->upgrade_target},
      {"instance_class", instance_class},
      {"estimated_vcpus", vcpus},
      {"vcpu_estimate_method", known ? "known" : "heuristic"},
      {"extended_support_cost_per_vcpu_monthly", round_half_even(per_vcpu_monthly, 2)},
      {"multi_az", multi_az == db.end() ? Json(false) : *multi_az},
      {"impact_reach_reason",
       upgrade_path(engine, *major, status->upgrade_target) + " Application SQL must be tested first."},
      {"cost_estimate_quality", known ? "exact" : "approximate"},
      {"lookback_days", 0},
      {"extended_support_charges_since", status->charges_start},
      {"extended_support_year_band", status->year3 ? "year3" : "year1_2"},
      {"extended_support_rate_per_vcpu_hour", rate},
      {"billed_instances", billed_instances},
  };
  // What names the instance (a proxy, a DMS endpoint, a Glue connection...), its replicas and cluster:
  // what an engine upgrade also moves.
  kit::mark_database_usage(evidence, kit::database_usage(s, db), db);
  // Must come before the evidence is moved into the finding, or the fallback notes are lost.
  price_trail.mark(evidence);
  return s.finding({
      .resource_id = id,
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = *tags,
      .impact_reach = BlastRadiusLevel::HIGH,
      .ownership_signal = kit::ownership(*tags),
      .estimated_monthly_waste_usd = monthly_fee,
  });
}
}  // namespace

// "5.7.44" gives "5.7" for mysql and "11.22" gives "11" for postgres. Other engines, and versions
// that do not start with the expected digits, give nullopt, which the callers take as no fee.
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

// Finds the table entry by exact engine and major version, judges it at the given time, then picks
// an upgrade target that will not soon carry the fee itself. An engine or version the table lacks
// gives nullopt.
std::optional<SupportStatus> support_status(const std::string& engine, const std::string& major_version,
                                            const Timestamp& at) {
  const SupportTable& table = support_table();
  const auto engine_versions = table.engines.find(engine);
  if (engine_versions == table.engines.end()) return std::nullopt;
  const auto& versions = engine_versions->second;
  const auto entry = std::find_if(versions.begin(), versions.end(),
                                  [&](const VersionEntry& v) { return v.major_version == major_version; });
  // The start itself is already billed: only a time strictly before it gives no status. The year 3
  // boundary works the same way.
  if (entry == versions.end() || at < entry->charges_start_at) return std::nullopt;

  SupportStatus status{.charges_start = entry->charges_start,
                       .year3 = !(at < entry->year3_starts_at),
                       .price_key = entry->price_key,
                       .stand_in_price = entry->stand_in_price,
                       .upgrade_target = entry->upgrade_target.value_or("unknown")};
  // A target that bills Extended Support now, or will within the margin, only moves the fee: pass
  // over it to the next newer version.
  const Timestamp horizon = at.plus_days(table.upgrade_margin_days);
  // A target the table does not list, such as "unknown", leaves the iterator at the end and the
  // text as it is.
  auto target = std::find_if(versions.begin(), versions.end(),
                             [&](const VersionEntry& v) { return v.major_version == status.upgrade_target; });
  // With a margin of 365 days, a target whose charges start in 200 days is passed over and one 900
  // days away is kept. The last check stops on the newest listed version even if that one is
  // charged too, so a target is still named and the iterator does not run off the list.
  while (target != versions.end() && !(horizon < target->charges_start_at) && target + 1 != versions.end())
    ++target;
  if (target != versions.end()) status.upgrade_target = target->major_version;
  return status;
}

bool is_known_class(const std::string& instance_class) {
  return VCPU_ESTIMATES.contains(instance_class);
}

// The table is asked first because the name alone can mislead: db.t2.micro has 1 vCPU, where the
// default at the end would say 2.
int estimate_vcpus(const std::string& instance_class) {
  if (auto it = VCPU_ESTIMATES.find(instance_class); it != VCPU_ESTIMATES.end()) return it->second;
  // A number before xlarge counts units of four: db.r5.24xlarge, not in the table, gives 24 x 4 =
  // 96. A plain .xlarge has no digit there and is caught below.
  static const std::regex SIZE(R"((\d+)xlarge)");
  std::smatch m;
  if (std::regex_search(instance_class, m, SIZE)) return std::stoi(m[1].str()) * 4;
  if (instance_class.ends_with(".large")) return 2;
  if (instance_class.ends_with(".xlarge")) return 4;
  return 2;
}

// api_calls declares what scan does: the identity, the listing, one tag read per paying instance,
// and the calls for the usage lookup. A new AWS call in the scan needs its entry here.
RDSExtendedSupport::RDSExtendedSupport(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
    : BaseRule({
          .rule_id = "AWS-RDS-003",
          .resource_type = "rds:instance",
          .category = kit::Category::MODERNIZATION,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-RDS-003"),
          .api_calls = kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                                        ApiCallDescriptor("rds", "describe_db_instances", "fixed", 1,
                                                          "Paginated list of DB instances"),
                                        ApiCallDescriptor("rds", "list_tags_for_resource", "per_resource", 1,
                                                          "Tag fetch per extended-support DB instance")},
                                       kit::usage_calls({kit::ResourceType::DATABASE})),
      }),
      SnapshotPrices(std::move(prices)) {}

std::vector<Finding> RDSExtendedSupport::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto rds = s.client("rds");
  s.account_id_from_sts();
  std::vector<Finding> findings;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = rds->paginate_all("DescribeDBInstances");
  kit::ItemReads item_reads(s, {{"rds", "ListTagsForResource"}}, listed_pages, "DBInstances");
  // These point into listed_pages, which must therefore outlive the walk.
  std::vector<const Json*> dbs = kit::items_of(listed_pages, "DBInstances");
  // The tags of the instances that pay the fee are read side by side; the walk judges each in order.
  kit::walk_with_reads_ahead<kit::CallAhead>(
      dbs.size(), kit::reads_at_once({{"rds", "ListTagsForResource"}}),
      [&](std::size_t i, kit::CallAhead& ahead) {
        if (pays_the_fee(s, *dbs[i])) ahead.make([&] { return tags_read(*rds, *dbs[i]); });
      },
      [&](std::size_t i, kit::CallAhead& ahead) {
        const Json& db = *dbs[i];
        try {
          const auto turn = item_reads.item();
          if (auto f = evaluate_instance(s, db, *rds, prices(), ahead)) findings.push_back(std::move(*f));
        } catch (...) {
          // A failure in judging one instance is caught here and handed over with its listing
          // entry, instead of unwinding straight out of the walk.
          s.skip_item("rds:DescribeDBInstances", db, "DBInstanceIdentifier");
        }
      });
  return findings;
}

Remediation RDSExtendedSupport::generate_remediation(const Finding& finding) const {
  const std::string engine = kit::evidence_text(finding.evidence, "engine", "unknown");
  const std::string major = kit::evidence_text(finding.evidence, "major_version", "unknown");
  const std::string target = kit::evidence_text(finding.evidence, "upgrade_target", "unknown");
  // The region's rate as the finding priced it; the built-in $0.10 when the finding does not say.
  const auto rate = json_number(finding.evidence, "extended_support_rate_per_vcpu_hour");
  // No script or Terraform is offered: the upgrade cannot be undone and the application's SQL has
  // to be tested first, so this is advice that requires approval. The rate in the risk text
  // becomes the built-in one when the evidence has none, or one that is negative or not finite.
  Remediation remediation{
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
          " Application SQL must be tested. AWS charges Extended Support fees ($" +
          rate_text(rate && std::isfinite(*rate) && *rate >= 0 ? *rate : FALLBACK_RATE_PER_VCPU_HOUR) +
          "/vCPU-hour) until upgrade is completed.",
  };
  // An instance in a cluster or a replication topology is upgraded with it, never alone.
  if (const std::string reason = kit::advice_only_reason(finding.evidence); !reason.empty())
    remediation.preconditions.push_back("Upgrade through the cluster or the replication topology: " + reason);
  for (auto& step : kit::usage_preconditions(finding.evidence, "upgrade it", "instance"))
    remediation.preconditions.push_back(std::move(step));
  // Something names the instance, or a place that could was not read: the advice says which.
  return kit::apply_usage(std::move(remediation), rule_id(), kit::sanitize_shell_arg(finding.resource_id),
                         finding.evidence);
}

// The answer does not depend on the instance, the session or the region: a major upgrade cannot be
// reversed, so the reach is HIGH, the same level evaluate_instance writes into the finding.
BlastRadiusLevel RDSExtendedSupport::assess_impact_reach(aws::Session&, const Json& resource,
                                                         const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::modernization::extended_support_database
