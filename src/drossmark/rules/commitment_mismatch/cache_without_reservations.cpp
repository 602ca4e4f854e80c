/*
 * Finds ElastiCache clusters whose node type has no active reservation in the region, and
 * estimates what reserving their nodes would save each month. The scan lists the reservations,
 * then the clusters, and returns no findings when either listing fails. It then walks the
 * clusters, with their tag reads made ahead, and turns each one that passes the filters into a
 * priced and scored finding. The read-ahead step repeats the filters of the walk, so the two must
 * change together. Remediation is built later from the finding's evidence alone and holds advice,
 * not commands.
 */
#include "drossmark/rules/commitment_mismatch/cache_without_reservations.hpp"

#include <cctype>
#include <set>
#include <stdexcept>
#include <string>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::commitment_mismatch::cache_without_reservations {

// Dollars per node-hour at the Redis rate, the same for every region. These figures are used only
// when the pricing snapshot gives no price, and the Valkey discount is applied to them afterwards.
const std::vector<std::pair<std::string, double>> HOURLY_PRICES = {
    {"cache.t3.micro", 0.017}, {"cache.t3.small", 0.034},  {"cache.t3.medium", 0.068},
    {"cache.m5.large", 0.154}, {"cache.m5.xlarge", 0.308}, {"cache.m5.2xlarge", 0.616},
    {"cache.r5.large", 0.206}, {"cache.r5.xlarge", 0.412}, {"cache.r5.2xlarge", 0.824},
};

namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::OwnershipSignal;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.commitment_mismatch.cache_without_reservations";
// An average month: 365 days x 24 hours / 12 = 730.
constexpr double HOURS_PER_MONTH = 730;
// From this age on, the age signal scores 1.0 instead of 0.6. It does not decide whether a cluster
// is reported; MIN_AGE_DAYS does that.
constexpr double AGE_SCORE_DAYS = 180;

// Matches the whole type name exactly. A type outside the table gets the default price rather than
// an error, so a new node type is still reported, with an approximate figure.
double table_price(const std::string& node_type) {
  for (const auto& [type, price] : HOURLY_PRICES)
    if (type == node_type) return price;
  return DEFAULT_HOURLY_PRICE;
}

// The Redis (and Memcached) price of a node of the type in the region: the pricing snapshot's
// elasticache_node entry, else the built-in figure, marked on the trail as a fallback.
double redis_node_price(const pricing::snapshot::SnapshotLoader& prices, const std::string& node_type,
                        const std::string& region, kit::PriceTrail& trail) {
  // Keeps two cases apart in the fallback's wording: a snapshot that could not be read, and one
  // that was read but has no entry for this node type and region.
  bool unreadable = false;
  try {
    // Returning here leaves the trail unmarked, so only a price from the built-in figures shows up
    // as a fallback.
    if (auto price = prices.get_price("elasticache_node", region, node_type)) return *price;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to load pricing snapshot for ElastiCache node lookup: {}", e.what());
    unreadable = true;
  }
  const double price = table_price(node_type);
  trail.fallback(pricing::price_source::missing_price("elasticache_node", node_type, region, unreadable) +
                 ": priced at the rule's built-in figure of $" + float_text(price) + "/node-hour");
  return price;
}

// Node types with at least one active reservation in the region; none when the listing failed.
std::optional<std::set<std::string>> reserved_node_types(aws::Client& elasticache, const kit::Scan& s) {
  try {
    // A set, because only the presence of a type matters: the number of reserved nodes is not
    // compared with the number of nodes running.
    std::set<std::string> types;
    for (const Json& page : elasticache.paginate_all("DescribeReservedCacheNodes"))
      for (const Json& node : kit::members(page, "ReservedCacheNodes")) {
        // A reservation whose state or node type cannot be read may cover any cluster: it leaves the
        // coverage of every cluster unknown, never "not reserved".
        const std::string state = kit::required_text(node, "State", "DescribeReservedCacheNodes");
        // The node type is demanded of active reservations only, so an expired one without a
        // readable type does not fail the whole listing.
        if (state == "active") types.insert(kit::required_text(node, "CacheNodeType", "DescribeReservedCacheNodes"));
      }
    // An empty set is a real answer: nothing is reserved, and every cluster stays a candidate.
    // Only nullopt stops the scan.
    return types;
  } catch (const std::exception& e) {
    // Without the reservations no cluster can be judged uncovered.
    s.absorb_failure("elasticache:DescribeReservedCacheNodes", e);
    return std::nullopt;
  }
}

// Gathers all pages before returning, so a failure on a later page discards the earlier ones as
// well and no partial listing is judged. The walk needs the whole list in any case, since it
// reaches clusters by index and needs their number beforehand.
std::optional<std::vector<Json>> cache_clusters(aws::Client& elasticache, const kit::Scan& s) {
  try {
    std::vector<Json> clusters;
    for (const Json& page : elasticache.paginate_all("DescribeCacheClusters", {{"ShowCacheNodeInfo", false}}))
      for (const Json& cluster : kit::members(page, "CacheClusters")) clusters.push_back(cluster);
    return clusters;
  } catch (const std::exception& e) {
    s.absorb_failure("elasticache:DescribeCacheClusters", e);
    return std::nullopt;
  }
}

// Used both for the read made ahead and for the walk's own request, so the two cannot drift apart.
// It lets a failure through; cluster_tags handles it.
Json tags_read(aws::Client& elasticache, const std::string& arn) {
  return elasticache.call("ListTagsForResource", {{"ResourceName", arn}});
}

// The cluster's tags; none when the read failed. The rule consults no exemption, so the cluster is
// still reported, its owner unknown: the failure is recorded, but it leaves nothing unjudged.
std::optional<TagMap> cluster_tags(aws::Client& elasticache, const kit::Scan& s, const std::string& arn,
                                   const std::string& cluster_id, const kit::CallAhead& ahead) {
  // Without an ARN there is nothing to ask for. The empty map means "no tags", so the evidence
  // does not claim that a read failed, as nullopt would make it do.
  if (arn.empty()) return TagMap{};
  try {
    Json out = ahead.take([&] { return tags_read(elasticache, arn); });
    return kit::tags_from_list(kit::members(out, "TagList"));
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("AWS-ELASTICACHE-001: Could not fetch tags for {}", cluster_id);
    s.absorb_failure("elasticache:ListTagsForResource", e, 0);
    return std::nullopt;
  }
}

bool is_valkey(const std::string& engine) {
  std::string lower = engine;
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "valkey";
}

// A count or an age placed into the advisory: numbers only (text could start a live line), the
// fallback when absent.
std::string advisory_number(const Json& evidence, const std::string& key, const std::string& fallback) {
  // Only a missing key takes the fallback: without num_cache_nodes the advisory shows "1", and
  // without cluster_age_days it shows "?".
  if (!evidence.is_object() || !evidence.contains(key)) return fallback;
  return kit::evidence_number_text(evidence, key, 0);
}

// The create time as an aware time (a time without an offset is UTC); none when absent.
std::optional<Timestamp> create_time_of(const Json& cluster) {
  auto it = cluster.find("CacheClusterCreateTime");
  if (it == cluster.end() || it->is_null()) return std::nullopt;
  // A malformed time throws, and the walk then records the cluster as skipped. An absent one
  // returns nullopt, and the cluster is passed over without a record.
  if (!it->is_string()) throw std::invalid_argument("CacheClusterCreateTime is not a time: " + it->dump());
  Timestamp t = Timestamp::parse_iso(it->get<std::string>());
  return t.aware() ? t : t.with_offset(0);
}

// "Owner", else "owner", else "team": the first of them with a non-empty value.
bool has_owner(const TagMap& tags) {
  return kit::has_owner_tag(tags, {"Owner", "owner", "team"}, kit::OwnerValue::NonEmpty);
}
}  // namespace

// The rule id also looks up the permissions, so both strings must stay the same. The API calls
// declared here mirror those scan makes: two listings per scan and one tag read per flagged
// cluster. A call added to scan needs an entry here too. The price loader goes to SnapshotPrices,
// and scan reaches it through prices().
ElastiCacheClustersWithoutReservedNodes::ElastiCacheClustersWithoutReservedNodes(
    std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
    : BaseRule({
          .rule_id = "AWS-ELASTICACHE-001",
          .resource_type = "elasticache:cluster",
          .category = kit::Category::COMMITMENT_MISMATCH,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-ELASTICACHE-001"),
          .api_calls = {ApiCallDescriptor("elasticache", "describe_reserved_cache_nodes", "fixed", 1,
                                          "Paginated list of active reserved cache nodes"),
                        ApiCallDescriptor("elasticache", "describe_cache_clusters", "fixed", 1,
                                          "Paginated list of all cache clusters"),
                        ApiCallDescriptor("elasticache", "list_tags_for_resource", "per_resource", 1,
                                          "Tag fetch per flagged cluster")},
      }),
      SnapshotPrices(std::move(prices)) {}

std::vector<Finding> ElastiCacheClustersWithoutReservedNodes::scan(aws::Session& session,
                                                                   const std::string& region,
                                                                   const std::string& tenant_id,
                                                                   ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto elasticache = s.client("elasticache");

  // Read first because every later judgement depends on it: if it fails, the cluster listing is
  // not requested at all.
  const auto reserved = reserved_node_types(*elasticache, s);
  if (!reserved) {
    log::get(LOGGER)->warn(
        "AWS-ELASTICACHE-001: Could not describe reserved cache nodes — skipping reservation check");
    // The caller gets the same empty list as for a region with nothing to report. The difference
    // lies in the failure that reserved_node_types has already passed to absorb_failure.
    return {};
  }
  const auto clusters = cache_clusters(*elasticache, s);
  if (!clusters) {
    log::get(LOGGER)->warn("AWS-ELASTICACHE-001: Could not describe cache clusters — skipping");
    return {};
  }

  std::vector<Finding> findings;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  kit::ItemReads item_reads(s, {{"elasticache", "ListTagsForResource"}}, clusters->size());
  // A cluster's tags are read ahead when the walk would read them: an available cluster old enough,
  // of a node type no reservation covers, with an id and a readable node count. Nothing recorded.
  const auto read_ahead = [&](std::size_t i, kit::CallAhead& ahead) {
    // The reads run side by side, so this step only looks at the listing, the reservations and the
    // scan time, and leaves the findings to the walk.
    const Json& cluster = (*clusters)[i];
    const auto status = json_string(cluster, "CacheClusterStatus");
    if (status != "available" && status != "modifying") return;
    const auto created = create_time_of(cluster);
    if (!created || static_cast<double>(s.scan_time().micros_since(*created)) / 1e6 / 86400.0 < MIN_AGE_DAYS)
      return;
    // The same test as in the walk. If a filter is changed in one place only, tags are read for
    // clusters that are never reported, or reported clusters lose their read ahead.
    if (reserved->count(json_string(cluster, "CacheNodeType").value_or(""))) return;
    (void)kit::required_text(cluster, "CacheClusterId", "DescribeCacheClusters");
    if (auto it = cluster.find("NumCacheNodes"); it != cluster.end() && !it->is_number()) return;
    const std::string arn = json_string(cluster, "ARN").value_or("");
    // The ARN check matches the early return in cluster_tags, which makes no request for an empty
    // ARN.
    if (!arn.empty()) ahead.make([&] { return tags_read(*elasticache, arn); });
  };
  // The clusters' tags are read side by side; the walk judges each in listing order.
  kit::walk_with_reads_ahead<kit::CallAhead>(
      clusters->size(), kit::reads_at_once({{"elasticache", "ListTagsForResource"}}), read_ahead,
      [&](std::size_t i, kit::CallAhead& ahead) {
        const Json& cluster = (*clusters)[i];
        try {
          // Taken before any filter, so clusters that are passed over count too, in line with the
          // full listing size given to item_reads.
          const auto turn = item_reads.item();
          const auto status = json_string(cluster, "CacheClusterStatus");
          // A cluster being modified still runs and is still billed, so it is judged like an
          // available one. A missing status equals neither word and is passed over.
          if (status != "available" && status != "modifying") return;
          const auto created = create_time_of(cluster);
          if (!created) return;
          // Microseconds to days: 15,552,000,000,000 / 1e6 / 86400 = 180.
          const double age_days = static_cast<double>(s.scan_time().micros_since(*created)) / 1e6 / 86400.0;
          if (age_days < MIN_AGE_DAYS) return;
          const std::string node_type = json_string(cluster, "CacheNodeType").value_or("");
          // One active reservation of this type is enough to pass over every cluster of the type,
          // however many nodes they have.
          if (reserved->count(node_type)) return;

          const std::string cluster_id =
              kit::required_text(cluster, "CacheClusterId", "DescribeCacheClusters");
          const std::string engine = json_string(cluster, "Engine").value_or("unknown");
          const std::string engine_version = json_string(cluster, "EngineVersion").value_or("unknown");
          // Kept as Json so that the evidence shows the number as AWS gave it. An absent count
          // means one node, while a count that is not a number throws and the cluster is skipped.
          Json num_nodes = 1;
          if (auto it = cluster.find("NumCacheNodes"); it != cluster.end()) {
            if (!it->is_number()) throw std::invalid_argument("NumCacheNodes is not a number: " + it->dump());
            num_nodes = *it;
          }
          const auto read_tags =
              cluster_tags(*elasticache, s, json_string(cluster, "ARN").value_or(""), cluster_id, ahead);
          // An unreadable tag set is treated as empty for ownership, but read_tags is kept, since
          // the evidence must still tell "no tags" from "could not read them".
          const TagMap tags = read_tags.value_or(TagMap{});

          kit::PriceTrail price_trail;
          const double redis_price = redis_node_price(prices(), node_type, region, price_trail);
          // AWS lists Valkey nodes 20% below Redis; the price sources list Redis only.
          const bool valkey = is_valkey(engine);
          // Rounding to six places keeps floating-point noise out of the evidence. With the factor
          // of 0.8 that the note below states, a cache.m5.large at 0.154 becomes 0.1232.
          const double price = valkey ? round_half_even(redis_price * VALKEY_PRICE_FACTOR, 6) : redis_price;
          // Three cache.m5.large Redis nodes at the built-in 0.154 give 3 x 0.154 x 730 = 337.26
          // dollars a month. The waste is the share of this that a reservation would save, not the
          // whole bill.
          const double monthly_on_demand = num_nodes.get<double>() * price * HOURS_PER_MONTH;
          const double waste = monthly_on_demand * RESERVED_SAVINGS_FRACTION;
          const bool owned = has_owner(tags);
          // The weights add up to 1.0. An owned cluster of 200 days scores 1.0 on all three
          // signals. An unowned one below 180 days scores 1.0, 0.6 and 0.5, and so does one whose
          // tags could not be read.
          const auto confidence = ConfidenceEngine().evaluate({
              {.name = "no_reservation", .value = 1, .weight = 0.5, .score = 1.0},
              {.name = "cluster_age_days",
               .value = age_days,
               .weight = 0.3,
               .score = age_days >= AGE_SCORE_DAYS ? 1.0 : 0.6},
              {.name = "ownership", .value = owned ? 1 : 0, .weight = 0.2, .score = owned ? 1.0 : 0.5},
          });
          // generate_remediation reads cluster_id, cache_node_type, engine, num_cache_nodes and
          // cluster_age_days back by these names. Renaming one here raises no error there: the
          // advisory falls back to "unknown", "1" or "?".
          Json evidence = {
              {"cluster_id", cluster_id},
              {"cache_node_type", node_type},
              {"engine", engine},
              {"engine_version", engine_version},
              {"num_cache_nodes", num_nodes},
              {"cluster_age_days", round_half_even(age_days, 1)},
              {"has_reservation", false},
              {"hourly_price_per_node_usd", price},
              {"lookback_days", round_half_even(age_days, 0)},
              {"impact_reach_reason",
               "Purchasing reserved nodes is a commitment decision. No resource changes needed."},
              {"cost_estimate_quality", "approximate"},
          };
          // The note spells out the factor as text, so a change to VALKEY_PRICE_FACTOR must be
          // made here as well.
          if (valkey)
            evidence["valkey_price_note"] = "Valkey node priced at 0.8 x the Redis price of " + node_type +
                                            " ($" + float_text(redis_price) +
                                            "/node-hour): AWS lists Valkey 20% below Redis";
          if (!read_tags)
            evidence["tags_unreadable_reason"] =
                "ListTagsForResource failed: the cluster's tags and owner are unknown";
          // Has to come before the evidence is moved into the finding, or the fallback price would
          // go unmarked.
          price_trail.mark(evidence);
          findings.push_back(s.finding_with_remediation({
              .resource_id = cluster_id,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = tags,
              .impact_reach = BlastRadiusLevel::MEDIUM,
              .ownership_signal = owned ? OwnershipSignal::OWNED : OwnershipSignal::UNKNOWN,
              .estimated_monthly_waste_usd = round_half_even(waste, 2),
              .scanned_at_from_scan_time = false,
          }));
        } catch (...) {
          // Caught per cluster, so one unreadable entry is recorded as skipped and the others are
          // still judged.
          s.skip_item("elasticache:DescribeCacheClusters", cluster, "CacheClusterId");
        }
      });
  return findings;
}

// Leaves the script and the Terraform snippet empty, since a purchase commitment needs a person's
// decision. The workflow text consists of comment lines only and runs nothing.
Remediation ElastiCacheClustersWithoutReservedNodes::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  auto text = [&](const char* key) {
    auto value = json_string(evidence, key);
    // A key that is present but not text throws, while an absent key becomes "unknown".
    if (evidence.is_object() && evidence.contains(key) && !value)
      throw std::invalid_argument(std::string("evidence \"") + key + "\" must be text");
    // Sanitising removes line breaks, so a value cannot end its comment line and start a live one.
    return kit::sanitize_shell_arg(value.value_or("unknown"));
  };
  const std::string cluster_id = text("cluster_id");
  const std::string node_type = text("cache_node_type");
  const std::string engine = text("engine");
  const std::string num_nodes = advisory_number(evidence, "num_cache_nodes", "1");
  const std::string age = advisory_number(evidence, "cluster_age_days", "?");

  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = kit::lines({
          "# ElastiCache Reserved Node Opportunity",
          "# Cluster:    " + cluster_id,
          "# Node type:  " + node_type + "  (" + num_nodes + " node(s))",
          "# Engine:     " + engine,
          "# Cluster age: " + age + " days",
          "#",
          "# Actions to evaluate:",
          "#   1. Purchase a 1-year reserved cache node for this node type",
          "#      (approx. 30-40% savings over on-demand)",
          "#   2. Consider a 3-year term for even greater savings if the",
          "#      workload is expected to run long-term",
          "#   3. Right-size the node type before committing",
      }),
      .preconditions = {"Review workload forecast for 1-3 year commitment",
                        "Compare reserved node pricing across payment options (no-upfront, partial-upfront, "
                        "all-upfront)",
                        "Check if cluster node type is still appropriate (right-size before reserving)"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary =
          "Purchasing reserved nodes is a commitment decision. No resource changes. AWS offers 1-year and "
          "3-year terms.",
  };
}

// Reports the same level that scan puts on its findings, so the two must change together. The
// resource must be a map, but its contents do not affect the answer.
BlastRadiusLevel ElastiCacheClustersWithoutReservedNodes::assess_impact_reach(aws::Session&,
                                                                              const Json& resource,
                                                                              const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::commitment_mismatch::cache_without_reservations
