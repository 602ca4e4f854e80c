/*
 * Looks for available RDS instances whose CPU stayed low over the lookback window and proposes a
 * smaller class of the same family, with the monthly saving where prices are known. The scan reads
 * the whole listing, fetches tags ahead in parallel, then judges the instances one by one in
 * listing order through evaluate_db, which yields a finding or nothing. Prices come from the
 * pricing snapshot first and from the built-in table after that, and a price trail carries notes
 * on the source into the evidence. The remediation step has no AWS session: it works from the
 * finding and its evidence, builds the full set of commands first and then withholds them where a
 * resize cannot be justified or aimed exactly.
 */
#include "drossmark/rules/overprovisioned/oversized_database_instance.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/database_usage.hpp"
#include "drossmark/rules/kit/resize_support.hpp"
#include "drossmark/rules/kit/rightsizing.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::overprovisioned::oversized_database_instance {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const char* LOGGER = "drossmark.rules.overprovisioned.oversized_database_instance";
constexpr const char* IMPACT_REACH_REASON = "Database resize affects all connected applications";

// An absent measurement becomes JSON null instead of 0, so the evidence does not claim zero
// connections when the metric had no value or could not be read.
Json rounded_or_null(const std::optional<double>& value, int digits) {
  return value ? Json(round_half_even(*value, digits)) : Json(nullptr);
}

// The read-ahead in scan and the read in read_tags both go through here, so the request made early
// and the one made in turn stay identical.
Json tags_read(aws::Client& rds, const std::string& arn) {
  return rds.call("ListTagsForResource", {{"ResourceName", arn}});
}

// The instance's tags; none after recording the failure when they cannot be read (no ARN to ask
// with, an AWS error, a malformed list): its exemption and parking are then unknown.
std::optional<TagMap> read_tags(const kit::Scan& s, aws::Client& rds, const Json& db,
                                const kit::CallAhead& ahead) {
  constexpr const char* OPERATION = "rds:ListTagsForResource";
  const auto arn = json_string(db, "DBInstanceArn");
  if (!arn) {
    // The last argument is 1 here, where the instance drops out of the scan, and 0 for the
    // connections read in evaluate_db, after which the evaluation goes on.
    s.absorb_failure(OPERATION, "MissingField", 1);
    return std::nullopt;
  }
  // A MissingField raised while parsing the tag list is recorded here under the same operation
  // name. Another exception that leaves checked_tags passes through to the catch-all in scan,
  // which skips the instance.
  try {
    return s.checked_tags(OPERATION, [&] {
      Json out = ahead.take([&] { return tags_read(rds, *arn); });
      return kit::tags_from_list(kit::members(out, "TagList"), kit::MissingTagField::Empty);
    });
  } catch (const kit::MissingField& e) {
    s.absorb_failure(OPERATION, e, 1);
    return std::nullopt;
  }
}

// Runs a chain of gates and returns nothing at the first one that fails: tags, exemption or
// parking, status, CPU level, length of history. The gates that need no CloudWatch data come
// first, so a parked or stopped instance costs no metric reads. What follows the gates only adds
// detail to a finding that will be returned.
std::optional<Finding> evaluate_db(const kit::Scan& s, const Json& db, aws::Client& rds,
                                   CloudWatchMetricsCollector& cw, const kit::CallAhead& tags_ahead) {
  const std::string db_id = kit::required_text(db, "DBInstanceIdentifier", "DescribeDBInstances");
  // A missing class does not stop the evaluation. "unknown" splits into one part instead of three,
  // so get_next_rds_size_down finds no smaller class and the finding goes out with a null
  // recommendation.
  const std::string db_class = json_string(db, "DBInstanceClass").value_or("unknown");
  const std::string engine = json_string(db, "Engine").value_or("unknown");
  const auto read = read_tags(s, rds, db, tags_ahead);
  // Unreadable tags end the evaluation instead of counting as an empty map, since an empty map
  // would make an exempted instance look like one that may be resized.
  if (!read) return std::nullopt;
  const TagMap& tags = *read;
  if (s.skip(db_id, tags, kit::Parking::Honoured)) return std::nullopt;
  // A missing status reads as an empty string and is treated like a stopped or modifying instance:
  // no finding.
  if (json_string(db, "DBInstanceStatus").value_or("") != "available") return std::nullopt;

  const Json dimensions = Json::array({{{"Name", "DBInstanceIdentifier"}, {"Value", db_id}}});
  // The connections query uses this window, while the CPU query gets the same LOOKBACK_DAYS
  // directly. Keep both on that constant, because the evidence states one lookback_days for the
  // two metrics.
  const providers::aws::cloudwatch::WindowQuery window{.lookback_days = LOOKBACK_DAYS,
                                                       .scan_time = s.scan_time()};
  const auto cpu = kit::cpu_window(s, cw, "AWS/RDS", dimensions, LOOKBACK_DAYS);
  // Two cases end here without a finding: no CPU result at all, and a result that holds no
  // average. Neither may be read as 0% CPU, which would give the strongest idle signal.
  if (!cpu) return std::nullopt;
  if (!cpu->average) return std::nullopt;
  const double avg_cpu = *cpu->average;
  // The maximum stays optional until the test below, which must come before the later dereferences
  // of max_cpu. The comparisons are written negated so that a NaN fails them too. The average
  // limit is strict: 9.9% passes and 10.0% does not.
  const std::optional<double> max_cpu = cpu->maximum;
  // A database whose CPU peaks high needs its class at those peaks, however low its average.
  if (!(avg_cpu < 10.0) || !max_cpu || !(*max_cpu < MAX_CPU_PCT)) return std::nullopt;
  // A few low datapoints (a database created hours ago) are no evidence of a steady low load.
  const kit::ObservedHistory& history = cpu->history;
  if (!history.sufficient) return std::nullopt;

  // Connections that cannot be read only weaken the confidence; they never make an instance look idle.
  const auto connections = cw.get_average_and_max_checked("AWS/RDS", "DatabaseConnections", dimensions, window);
  if (!connections)
    s.absorb_failure(kit::metric_operation("AWS/RDS", "DatabaseConnections"), cw.last_failure(), 0);
  // After a failed read both values are empty, which leads to null evidence fields and no
  // connections signal.
  const auto [avg_conn, max_conn] = connections.value_or(providers::aws::cloudwatch::AverageMax{});

  // Scores fall in a straight line from 1 at zero use to 0 at the limit. An average of 4% scores 1
  // - 4/10 = 0.6 and a peak of 15% scores 1 - 15/30 = 0.5. The floor at 0 matters for the peak,
  // since a peak above 30% would otherwise give a negative score. The weights add up to 1.0 with
  // the connections signal and to 0.7 without it.
  std::vector<ConfidenceSignal> signals = {
      {.name = "cpu_avg_utilization",
       .value = avg_cpu,
       .weight = 0.4,
       .score = std::max(0.0, 1.0 - avg_cpu / 10.0)},
      {.name = "cpu_max_utilization",
       .value = *max_cpu,
       .weight = 0.3,
       .score = std::max(0.0, 1.0 - *max_cpu / 30.0)},
  };
  // The signal is left out when the peak is unknown; filling in 0 would score 1.0, as if nobody
  // had connected. A peak of 5 connections scores 0.5, and 10 or more score 0, which contributes
  // nothing but does not veto the finding.
  if (max_conn)
    signals.push_back({.name = "low_connections",
                       .value = *max_conn,
                       .weight = 0.3,
                       .score = std::max(0.0, 1.0 - *max_conn / 10.0)});
  const auto confidence = ConfidenceEngine().evaluate(signals);

  // An instance whose listing lacks the MultiAZ field is priced as single-AZ.
  const bool multi_az = json_bool(db, "MultiAZ").value_or(false);
  const auto& snapshot = pricing::snapshot::shared_loader();
  const std::optional<std::string> recommended = get_next_rds_size_down(db_class, s.region(), snapshot);
  // Both price lookups below write to this one trail, so it has to be marked into the evidence
  // after them. Using the same lambda for the current and the smaller class keeps the comparison
  // like for like, multi-AZ against multi-AZ.
  kit::PriceTrail price_trail;
  const auto price = [&](const std::string& instance_class) {
    return multi_az ? get_rds_multi_az_hourly_price(instance_class, s.region(), snapshot, &price_trail)
                    : get_rds_hourly_price(instance_class, s.region(), snapshot, &price_trail);
  };
  const std::optional<double> current_price = price(db_class);
  // Stays empty when no smaller class is known. The finding is still returned in that case, with
  // null for the recommended class and its price.
  std::optional<double> recommended_price;
  if (recommended && !recommended->empty()) recommended_price = price(*recommended);
  // A smaller class priced higher saves nothing: the waste is never negative.
  const std::optional<double> monthly =
      kit::step_down_saving(current_price, recommended_price, HOURS_PER_MONTH);

  // generate_remediation reads db_instance_class, recommended_instance_class, db_engine and
  // avg_cpu_pct back from here, so a renamed key has to change in both places.
  Json evidence = {
      {"db_instance_class", db_class},
      {"db_engine", engine},
      {"avg_cpu_pct", round_half_even(avg_cpu, 2)},
      {"max_cpu_pct", round_half_even(*max_cpu, 2)},
      {"avg_connections", rounded_or_null(avg_conn, 1)},
      {"max_connections", rounded_or_null(max_conn, 1)},
      {"lookback_days", LOOKBACK_DAYS},
      {"recommended_instance_class", recommended ? Json(*recommended) : Json(nullptr)},
      {"impact_reach_reason", IMPACT_REACH_REASON},
      {"cost_estimate_quality", "approximate"},
      {"cpu_datapoints", history.datapoints},
      {"observed_days", round_half_even(history.observed_days, 1)},
      {"sample_coverage_ratio", round_half_even(history.coverage_ratio, 3)},
      {"multi_az", multi_az},
      {"current_hourly_price_usd", current_price ? Json(*current_price) : Json(nullptr)},
      {"recommended_hourly_price_usd", recommended_price ? Json(*recommended_price) : Json(nullptr)},
  };
  // No other call goes through cw after the connections read, so last_failure still describes that
  // read. A new metric read placed in between would put the wrong reason into the evidence.
  if (!connections)
    evidence["connections_unknown_reason"] =
        "CloudWatch DatabaseConnections could not be read (" + cw.last_failure() + ")";
  // What names the instance (a proxy, a DMS endpoint, a Glue connection...), its replicas and cluster:
  // what a resize would also move.
  kit::mark_database_usage(evidence, kit::database_usage(s, db), db);
  // The last addition to the evidence, which is moved into the finding right after; later writes
  // would be lost.
  price_trail.mark(evidence);
  return s.finding({
      .resource_id = db_id,
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .impact_reach = BlastRadiusLevel::HIGH,
      .ownership_signal = kit::ownership(tags),
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
  });
}

// These shared lists are copied into RDS_FAMILY_SIZES during static initialisation. That works
// because they are defined earlier in the same source file; in another file the order would not be
// guaranteed and the map could copy empty lists.
const std::vector<std::string> BURSTABLE = {"micro", "small", "medium", "large", "xlarge", "2xlarge"};
const std::vector<std::string> INTEL_5 = {"large",   "xlarge",   "2xlarge",  "4xlarge",
                                          "8xlarge", "12xlarge", "16xlarge", "24xlarge"};
const std::vector<std::string> INTEL_6 = {"large",    "xlarge",   "2xlarge",  "4xlarge", "8xlarge",
                                          "12xlarge", "16xlarge", "24xlarge", "32xlarge"};
// Differs from INTEL_6 at the top end: the step above 24xlarge is 48xlarge, not 32xlarge.
const std::vector<std::string> INTEL_7 = {"large",    "xlarge",   "2xlarge",  "4xlarge", "8xlarge",
                                          "12xlarge", "16xlarge", "24xlarge", "48xlarge"};
const std::vector<std::string> GRAVITON = {"large",   "xlarge",   "2xlarge", "4xlarge",
                                           "8xlarge", "12xlarge", "16xlarge"};

// What the pricing snapshot's multi-AZ table lacks is priced as two instances (the primary and its
// standby), each at the built-in single-AZ price.
constexpr double MULTI_AZ_FALLBACK_FACTOR = 2.0;

}  // namespace

// The common ladder of sizes, smallest first. A family list says which rungs that family has; m5,
// for instance, starts at large, so the ladder's medium does not exist there.
const std::vector<std::string> RDS_SIZES = {"micro",    "small",    "medium",  "large",
                                            "xlarge",   "2xlarge",  "4xlarge", "8xlarge",
                                            "12xlarge", "16xlarge", "24xlarge"};

// The classes RDS sells (AWS's price list), family by family.
const std::map<std::string, std::vector<std::string>> RDS_FAMILY_SIZES = {
    {"t2", BURSTABLE},
    {"t3", BURSTABLE},
    {"t4g", BURSTABLE},
    {"m1", {"small", "medium", "large", "xlarge"}},
    {"m2", {"xlarge", "2xlarge", "4xlarge"}},
    {"m3", {"medium", "large", "xlarge", "2xlarge"}},
    {"m4", {"large", "xlarge", "2xlarge", "4xlarge", "10xlarge", "16xlarge"}},
    {"m5", INTEL_5},
    {"m5d", INTEL_5},
    {"m6i", INTEL_6},
    {"m6id", INTEL_6},
    {"m6idn", INTEL_6},
    {"m6in", INTEL_6},
    {"m7i", INTEL_7},
    {"m6g", GRAVITON},
    {"m6gd", GRAVITON},
    {"m7g", GRAVITON},
    {"r3", {"large", "xlarge", "2xlarge", "4xlarge", "8xlarge"}},
    {"r4", {"large", "xlarge", "2xlarge", "4xlarge", "8xlarge", "16xlarge"}},
    {"r5", INTEL_5},
    {"r5b", INTEL_5},
    {"r5d", INTEL_5},
    {"r6i", INTEL_6},
    {"r6id", INTEL_6},
    {"r6idn", INTEL_6},
    {"r6in", INTEL_6},
    {"r7i", INTEL_7},
    {"r6g", GRAVITON},
    {"r6gd", GRAVITON},
    {"r7g", GRAVITON},
    {"x2g", GRAVITON},
    {"x2idn", {"16xlarge", "24xlarge", "32xlarge"}},
    {"x2iedn", {"xlarge", "2xlarge", "4xlarge", "8xlarge", "16xlarge", "24xlarge", "32xlarge"}},
};

// Single-AZ hourly prices in US dollars, used when the snapshot gives none. Within a family here
// each size costs twice the one before it, so a step from db.m5.xlarge at 0.342 to db.m5.large at
// 0.171 halves the bill. Many classes in RDS_FAMILY_SIZES are absent, and those depend on the
// snapshot for a price.
const std::map<std::string, double> RDS_HOURLY_PRICES = {
    {"db.t3.micro", 0.017},    {"db.t3.small", 0.034},    {"db.t3.medium", 0.068}, {"db.t3.large", 0.136},
    {"db.t3.xlarge", 0.272},   {"db.t3.2xlarge", 0.544},  {"db.m5.large", 0.171},  {"db.m5.xlarge", 0.342},
    {"db.m5.2xlarge", 0.684},  {"db.m5.4xlarge", 1.368},  {"db.m6i.large", 0.171}, {"db.m6i.xlarge", 0.342},
    {"db.m6i.2xlarge", 0.684}, {"db.m6i.4xlarge", 1.368}, {"db.r5.large", 0.25},   {"db.r5.xlarge", 0.5},
    {"db.r5.2xlarge", 1.0},    {"db.r5.4xlarge", 2.0},    {"db.r6i.large", 0.25},  {"db.r6i.xlarge", 0.5},
    {"db.r6i.2xlarge", 1.0},
};

// Works from the built-in lists alone: db.m5.xlarge splits into db, m5 and xlarge and becomes
// db.m5.large. A name with another number of parts gets no suggestion, such as
// db.r5.4xlarge.tpc2.mem2x with its five.
std::optional<std::string> get_next_rds_size_down(const std::string& instance_class) {
  const auto parts = kit::split(instance_class, '.');
  if (parts.size() != 3 || parts[0] != "db") return std::nullopt;
  auto family = RDS_FAMILY_SIZES.find(parts[1]);
  // A family missing from the map is passed as a null list, which leaves just the common ladder to
  // go by. The overload taking a snapshot, which the scan uses, handles such families itself and
  // does not send them here.
  auto smaller =
      kit::next_size_down(parts[2], RDS_SIZES, family == RDS_FAMILY_SIZES.end() ? nullptr : &family->second);
  if (!smaller) return std::nullopt;
  return "db." + parts[1] + "." + *smaller;
}

std::optional<std::string> get_next_rds_size_down(const std::string& instance_class, const std::string& region,
                                                  const pricing::snapshot::SnapshotLoader& snapshot) {
  const auto parts = kit::split(instance_class, '.');
  // The extra test for an empty family rejects a name like "db..large", which does split into
  // three parts and would otherwise form a meaningless price prefix.
  if (parts.size() != 3 || parts[0] != "db" || parts[1].empty()) return std::nullopt;
  // For a listed family the region and the snapshot play no part in choosing the class; they
  // matter later, when it is priced.
  if (RDS_FAMILY_SIZES.count(parts[1])) return get_next_rds_size_down(instance_class);
  // A family the module does not list: only a class the pricing snapshot sells in the region, the
  // largest one below the current size; none rather than a guessed class such as db.z9.medium.
  const auto below =
      kit::largest_priced_size_below(snapshot, "rds_instance", "db." + parts[1] + ".", parts[2], region);
  if (!below) return std::nullopt;
  return "db." + parts[1] + "." + *below;
}

// Returns nothing when no price is found. The multi-AZ lookup relies on the trail staying empty
// when the snapshot supplied the price and being filled when the table did.
std::optional<double> get_rds_hourly_price(const std::string& instance_class, const std::string& region,
                                           const pricing::snapshot::SnapshotLoader& snapshot,
                                           pricing::price_source::PriceTrail* trail) {
  return kit::snapshot_or_table_price(snapshot, "rds_instance", instance_class, region, RDS_HOURLY_PRICES,
                                      LOGGER, "Failed to load pricing snapshot for RDS lookup", trail);
}

std::optional<double> get_rds_hourly_price(const std::string& instance_class, const std::string& region,
                                           pricing::price_source::PriceTrail* trail) {
  return get_rds_hourly_price(instance_class, region, pricing::snapshot::shared_loader(), trail);
}

// Tries the snapshot's multi-AZ price first and notes nothing in the trail when it is found.
// Otherwise it doubles the single-AZ price: with no snapshot price for db.m5.large, the table's
// 0.171 gives 0.342 per hour. With no single-AZ price either, the result is empty and the trail
// says the class is unpriced.
std::optional<double> get_rds_multi_az_hourly_price(const std::string& instance_class, const std::string& region,
                                                    const pricing::snapshot::SnapshotLoader& snapshot,
                                                    pricing::price_source::PriceTrail* trail) {
  // Separates a snapshot that could not be read from one that lacks the class, so that the note
  // can tell them apart. An exception does not end the lookup; the single-AZ route is still tried.
  bool unreadable = false;
  try {
    if (auto price = snapshot.get_price("rds_instance_multi_az", region, instance_class)) return *price;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to load pricing snapshot for RDS lookup: {}", e.what());
    unreadable = true;
  }
  const std::string missing =
      pricing::price_source::missing_price("rds_instance_multi_az", instance_class, region, unreadable);
  // The single-AZ price (snapshot, else table) of the primary, doubled for its standby.
  kit::PriceTrail single_trail;
  // Uses a trail of its own, so the notes of the single-AZ lookup do not mix with the caller's. It
  // serves to name the source of the doubled price, snapshot or built-in.
  const auto single = get_rds_hourly_price(instance_class, region, snapshot, &single_trail);
  if (!single) {
    if (trail) trail->unpriced(missing + ", nor a single-AZ price to double");
    return std::nullopt;
  }
  // The caller may pass no trail, so each use of it is guarded; the price is the same either way.
  if (trail)
    trail->fallback(missing + ": priced at twice the " + (single_trail.empty() ? "snapshot's" : "built-in") +
                    " single-AZ price of $" + float_text(*single) + "/hr");
  return *single * MULTI_AZ_FALLBACK_FACTOR;
}

// The two CloudWatch entries stand for the CPU and connections reads in evaluate_db, and
// usage_calls for the lookups behind database_usage. An AWS call added to the evaluation needs an
// entry here, and a per-instance one also belongs in the ItemReads counts in scan.
OversizedRDSInstance::OversizedRDSInstance()
    : BaseRule({
          .rule_id = "AWS-RDS-001",
          .resource_type = "rds:db-instance",
          .category = kit::Category::OVERPROVISIONED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-RDS-001"),
          .api_calls = kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("rds", "describe_db_instances", "fixed", 1,
                                          "Paginated list of DB instances"),
                        ApiCallDescriptor("rds", "list_tags_for_resource", "per_resource", 1,
                                          "Tag fetch per DB instance"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                          "CPU utilization per instance (14-day window)"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                          "DatabaseConnections per instance (14-day window)")},
                                       kit::usage_calls({kit::ResourceType::DATABASE})),
      }) {}

std::vector<Finding> OversizedRDSInstance::scan(aws::Session& session, const std::string& region,
                                                const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto rds = s.client("rds");
  // Comes before the walk because findings need the account: the remediation builds its account
  // guard from the finding's account ID and withholds the commands without one.
  s.account_id_from_sts();
  CloudWatchMetricsCollector cw(session, region);

  std::vector<Finding> findings;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = rds->paginate_all("DescribeDBInstances", Json::object());
  kit::ItemReads item_reads(s, {{"rds", "ListTagsForResource"}, {"cloudwatch", "GetMetricStatistics", 2}},
                            listed_pages, "DBInstances");
  // These are pointers into listed_pages, which must stay alive and unchanged until the walk has
  // finished.
  std::vector<const Json*> dbs = kit::items_of(listed_pages, "DBInstances");
  // The instances' tags are read side by side (every listed instance's, as the walk reads them); the walk
  // judges each in listing order, reading its CPU and connections in its turn.
  kit::walk_with_reads_ahead<kit::CallAhead>(
      dbs.size(), kit::reads_at_once({{"rds", "ListTagsForResource"}}),
      [&](std::size_t i, kit::CallAhead& ahead) {
        // An instance without an ARN gets no call ahead. read_tags meets the same missing ARN and
        // returns before it would take a result, so the two stay in step. The lambda refers to
        // arn, which lives just for this statement, so it must not be kept for later.
        if (const auto arn = json_string(*dbs[i], "DBInstanceArn"))
          ahead.make([&] { return tags_read(*rds, *arn); });
      },
      [&](std::size_t i, kit::CallAhead& ahead) {
        const Json& db = *dbs[i];
        // The try block sits inside the step for one instance, so a malformed entry or a failed
        // read costs that instance and the walk can go on. A failure of the listing itself happens
        // earlier and leaves scan as an exception.
        try {
          // Held in a named variable so that it lasts through the whole evaluation; an unnamed
          // temporary would be gone before evaluate_db starts.
          const auto turn = item_reads.item();
          if (auto finding = evaluate_db(s, db, *rds, cw, ahead)) findings.push_back(std::move(*finding));
        } catch (...) {
          s.skip_item("rds:DescribeDBInstances", db, "DBInstanceIdentifier");
        }
      });
  return findings;
}

Remediation OversizedRDSInstance::generate_remediation(const Finding& finding) const {
  // Each placed value has two forms. The text form goes into commands as an argument, and the
  // sanitized form goes into comments, echo lines and messages. Keep them apart: sanitized text
  // may no longer name the real resource, and the text form may carry quoting that breaks a quoted
  // message.
  const auto db = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const auto current =
      kit::place_shell_arg(kit::evidence_string(finding.evidence, "db_instance_class", "unknown"));
  const auto recommended =
      kit::place_shell_arg(kit::evidence_string(finding.evidence, "recommended_instance_class", "unknown"));
  const auto engine = kit::place_shell_arg(kit::evidence_string(finding.evidence, "db_engine", "engine"));
  const std::string& rule = rule_id();
  // Placed in the workflow's quoted message: only a number may go there ("?" when absent), since text
  // could close the quotes and add steps.
  const std::string avg_cpu = finding.evidence.is_object() && finding.evidence.contains("avg_cpu_pct")
                                  ? kit::evidence_number_text(finding.evidence, "avg_cpu_pct", 0)
                                  : "?";
  // Shared by the script and the workflow, so both submit the same change. With
  // --no-apply-immediately the new class waits for the next maintenance window.
  const std::string modify = "aws rds modify-db-instance --db-instance-identifier " + db.text +
                             " --db-instance-class " + recommended.text +
                             " --no-apply-immediately --region " + region.text;
  const auto guard = kit::account_guard(finding.account_id, finding.region);
  // The script's check that the instance is still available, run by the workflow as well.
  std::vector<std::string> status_check = {
      "STATUS=$(aws rds describe-db-instances --db-instance-identifier " + db.text + " --region " +
          region.text + " --query 'DBInstances[0].DBInstanceStatus' --output text)",
      "if [ \"$STATUS\" != \"available\" ]; then",
      "  echo \"RDS " + db.sanitized + " is $STATUS, not available. Aborting.\"",
      "  exit 1",
      "fi",
  };
  // A resize, which the scan leaves parked instances out of: one parked (or exempted) since is kept.
  for (auto& line : kit::tag_recheck_lines(kit::OwnTags::DB_INSTANCE, db.text, region.text, "RDS " + db.sanitized,
                                           finding, kit::Parking::Honoured))
    status_check.push_back(std::move(line));
  // Copied after the tag recheck lines have been added, so the workflow runs the same checks as
  // the script. The modify command comes last, behind them. The workflow carries no typed prompt,
  // since its approval step takes that place.
  std::vector<std::string> action = status_check;
  action.push_back(modify);
  const std::vector<std::string> workflow = kit::approved_action_workflow(
      "resize-rds-" + db.sanitized,
      {"      message: \"Oversized RDS " + db.sanitized + " (" + current.sanitized + ") — recommend " +
       recommended.sanitized + ", avg CPU " + avg_cpu + "%\""},
      kit::checked_action(guard, action));

  // The script's order matters: strict shell mode first, then the account guard, so that the wrong
  // account stops it before the instance is queried, then the status and tag checks, the
  // confirmation and the change. A missing guard leaves an empty line here, and the commands are
  // withheld further down.
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, "Resize " + db.sanitized),
          "# Current: " + current.sanitized + " -> Recommended: " + recommended.sanitized,
          "set -euo pipefail",
          guard.value_or(""),
          "",
          kit::lines(status_check),
          kit::confirm_or_stop("Resize " + db.sanitized + " to " + recommended.sanitized +
                               "? This will cause a brief outage."),
          "",
          modify,
          "# WARNING: This applies during the next maintenance window.",
          "# Add --apply-immediately instead only if you accept a brief outage NOW.",
          "echo \"Resize scheduled for " + db.sanitized + " to " + recommended.sanitized +
              " (next maintenance window)\"",
      }),
      .terraform = kit::lines({
          kit::header_line(rule, db.sanitized),
          "# Resize from " + current.sanitized + " to " + recommended.sanitized,
          "# Update the instance_class attribute in your Terraform config:",
          "# resource \"aws_db_instance\" \"...\" {",
          "#   instance_class = \"" + recommended.sanitized + "\"",
          "# }",
      }),
      .openops = kit::lines(workflow),
      .preconditions = {"RDS instance is in available state",
                        "Application tolerates brief downtime during resize",
                        "Multi-AZ deployment provides failover during modification",
                        "Target class " + recommended.sanitized + " supports " + engine.sanitized},
      .estimated_effort_minutes = 45,
      .rollback_steps = {"Modify RDS instance back to original instance class"},
      .reversible = true,
      .risk_summary = "Brief failover if Multi-AZ; verify connections before proceeding",
  };
  // The first of the checks that can take the commands away. It comes before the advice because
  // that text, too, names the recommended class.
  if (recommended.sanitized.empty())
    return kit::withhold_commands_without_target(std::move(remediation), rule, db.sanitized,
                                                 current.sanitized);
  // Two separate grounds lead to advice: a reason tied to the cluster, replicas or deployment, and
  // usage that does not allow commands. The reason is empty in the second case, which is why the
  // text below tests it again.
  const std::string reason = kit::advice_only_reason(finding.evidence);
  if (!reason.empty() || !kit::usage_from_evidence(finding.evidence).allows_commands()) {
    // Something names the instance, a place that could was not read, or its class is tied to its
    // cluster or replicas: a resize of it alone could break what depends on it. Advice only.
    std::vector<std::string> advice = {"# Current: " + current.sanitized + " -> Recommended: " + recommended.sanitized};
    if (!reason.empty()) {
      advice.push_back("# No command is proposed: " + kit::comment_text(reason) + ".");
      advice.push_back("# Resize through the cluster or the replication topology (replicas first, or a blue/green");
      advice.push_back("# deployment), then switch over in a maintenance window.");
    }
    remediation = kit::database_advice(std::move(remediation), rule, db.sanitized + " (advisory, no command)",
                                       finding.evidence, advice);
    // Added after database_advice, which takes the remediation over by move and hands back the one
    // that is returned.
    remediation.preconditions.emplace_back("Plan the change for every instance that depends on this one");
    remediation.risk_summary =
        reason.empty() ? "Advisory only: something uses the instance, or whether something does is unknown"
                       : "Advisory only: the instance's class is tied to its cluster, replicas or deployment";
    return remediation;
  }
  // Lists the three values that appear in the modify command. The current class and the engine are
  // left out because they occur just in comments, messages and preconditions, where an altered
  // spelling does no harm.
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&db, &region, &recommended});
  // Runs last and looks at cli_script first: if the step above already removed the script, its
  // explanation stands and is not replaced by the one about the account.
  if (!guard && remediation.cli_script)
    return kit::withhold_commands_for_unknown_account(std::move(remediation), rule, finding.account_id);
  return remediation;
}

// The level is the same one evaluate_db puts into its findings, whatever the resource holds. The
// argument is still checked, so a null or a list raises invalid_argument instead of getting a
// rating.
BlastRadiusLevel OversizedRDSInstance::assess_impact_reach(aws::Session&, const Json& resource,
                                                           const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::overprovisioned::oversized_database_instance
