/*
 * Finds DynamoDB tables that consumed no read or write capacity over the lookback window,
 * estimates what deleting them would save, and writes a script that backs a table up before
 * deleting it. The scan lists all table names first, then reads several tables side by side while
 * TableScan::evaluate judges them in listing order. TableAhead carries the early answers from
 * read_ahead to evaluate, so both must ask the same questions in the same order. A description,
 * tag list or metric that cannot be read ends the judgement without a finding, because idleness or
 * exemption is then unknown. The remediation is built later from the finding alone, so the
 * evidence must hold all that its text needs.
 */
#include "drossmark/rules/idle/idle_nosql_table.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/core/evidence_grade.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/activity_recheck.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/listed_permissions.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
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
  // A member present as JSON null takes the fallback too, so callers need not tell null from
  // missing.
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? fallback : *it;
}

// Anything that is not a number counts as 0, and a fraction is cut toward zero: 12.9 gives 12.
// Negative values pass through, so callers that sum or price the result clamp it themselves.
long long whole(const Json& value) {
  return value.is_number() ? static_cast<long long>(value.get<double>()) : 0;
}

// A table's reads made ahead (read_ahead): its description and tags, each as answered or as it failed,
// and its consumption on a collector of its own.
struct TableAhead {
  // Made first, since the ARN, the status and the index names that decide the other reads come
  // from it.
  kit::CallAhead described;
  kit::CallAhead tags;
  kit::MetricsAhead metrics;
  kit::CallAhead kinesis;  // an idle table's Kinesis data stream destinations
};

// The read ahead and evaluate both go through this function, and likewise through kinesis_read and
// tags_read, so an answer made early is the answer to the request the walk would send.
Json description_read(aws::Client& dynamodb, const std::string& table_name) {
  return dynamodb.call("DescribeTable", {{"TableName", table_name}});
}
Json kinesis_read(aws::Client& dynamodb, const std::string& table_name) {
  return dynamodb.call("DescribeKinesisStreamingDestination", {{"TableName", table_name}});
}
// Every page of the table's tags, as one array.
Json tags_read(aws::Client& dynamodb, const std::string& arn) {
  return Json(dynamodb.paginate_all("ListTagsOfResource", {{"ResourceArn", arn}}));
}
// Pages are merged in order and a repeated key keeps its last value. table_tags merges the same
// way, so the exemption test made ahead sees the same tags as the one in the walk.
TagMap tags_in(const Json& pages) {
  TagMap tags;
  for (const Json& page : pages)
    for (auto& [key, value] : kit::tags_from_list(kit::members(page, "Tags"))) tags[key] = value;
  return tags;
}

// The daily sums of one consumption metric over the window; none when it could not be read.
std::optional<Json> consumption_read(const kit::Scan& s, CloudWatchMetricsCollector& cw, const char* metric,
                                     const Json& dimensions) {
  // A period of 86400 seconds gives one sum per day. The reference time is the scan's and not the
  // clock's at the moment of the call, so tables read early and late are measured against the same
  // window.
  return cw.get_metric_statistics_checked(NAMESPACE, metric, dimensions,
                                          {.statistics = std::vector<std::string>{"Sum"},
                                           .period_seconds = 86400,
                                           .lookback_days = LOOKBACK_DAYS,
                                           .scan_time = s.scan_time()});
}
// CloudWatch keeps a separate series for each exact set of dimensions, so TableName alone selects
// the table's own consumption and leaves out that of its indexes.
Json table_dimensions(const std::string& table_name) {
  return Json::array({{{"Name", "TableName"}, {"Value", table_name}}});
}
// Both dimensions are needed to select an index's series; with the index name left out this would
// ask for the table's series again.
Json index_dimensions(const std::string& table_name, const std::string& index_name) {
  return Json::array({{{"Name", "TableName"}, {"Value", table_name}},
                      {{"Name", "GlobalSecondaryIndexName"}, {"Value", index_name}}});
}

// The table's tags; none when they could not be read (the failure is logged and recorded).
std::optional<TagMap> table_tags(const kit::Scan& s, aws::Client& dynamodb, const std::string& arn,
                                 const kit::CallAhead& ahead) {
  // Two results look alike but differ for the caller: an empty map means the table counts as
  // untagged, while none means its tags are unknown and evaluate drops the table.
  TagMap tags;
  // Without an ARN there is nothing to ask about, so the table goes on as untagged instead of
  // being dropped as unreadable.
  if (arn.empty()) return tags;
  try {
    for (const Json& page : ahead.take([&] { return tags_read(dynamodb, arn); }))
      for (auto& [key, value] : kit::tags_from_list(kit::members(page, "Tags"))) tags[key] = value;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("list_tags_of_resource failed for {}: {}", arn, kit::error_name(e));
    s.absorb_failure("dynamodb:ListTagsOfResource", e, 1);
    return std::nullopt;
  }
  return tags;
}

// One unit price of the scanned region from the snapshot, else the built-in us-east-1 figure (and a
// note on the trail).
double unit_price(const pricing::snapshot::SnapshotLoader& prices, const std::string& region,
                  const std::string& variant, double fallback, const char* unit, kit::PriceTrail& trail) {
  // Tells a snapshot that failed to answer from one that answered without this price; both end at
  // the fallback, but the note on the trail is worded from this flag.
  bool unreadable = false;
  try {
    // The test is whether a price was found, not whether it is above zero, so a listed price of 0
    // is used and does not trigger the fallback.
    if (auto price = prices.get_price("dynamodb", region, variant)) return *price;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to load pricing snapshot for DynamoDB lookup: {}", e.what());
    unreadable = true;
  }
  // Reached only when no price was returned, so the trail gains a note exactly when a built-in
  // figure enters the estimate. The note names the figure and its unit, and evaluate later writes
  // the trail into the evidence.
  trail.fallback(pricing::price_source::missing_price("dynamodb", variant, region, unreadable) +
                 ": priced at the built-in $" + float_text(fallback) + unit + " (us-east-1's list price)");
  return fallback;
}

// The on-demand backup the proposal takes before deleting: its size (the table's, as the backup
// stores it) and its monthly cost at the region's backup-storage list price, none when the pricing
// snapshot holds no such price (an unknown price is never a free backup).
struct FinalBackup {
  double gb = 0.0;
  std::optional<double> monthly;
};

std::optional<double> backup_price(const pricing::snapshot::SnapshotLoader& prices, const std::string& region) {
  // Read directly: the snapshot may not price backups at all, which is no fault to warn of per table
  // (get_price would, and would fall back to the family's "_default").
  try {
    // Walks down from "prices" to "dynamodb", to the backup key, to the region. A level that is
    // missing leaves the pointer null, the remaining steps are passed over, and the result is
    // none.
    const Json* family = json_object(prices.load(), "prices");
    if (family) family = json_object(*family, "dynamodb");
    if (family) family = json_object(*family, BACKUP_PRICE_KEY);
    if (family) return json_number(*family, region);
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("No DynamoDB backup price in {}: {}", region, e.what());
  }
  return std::nullopt;
}

// For 536870912 bytes the size is 0.5 GB; at a price of 0.10 per GB-month the cost is 0.05. An
// empty table costs 0 when the price is known, but its cost stays none when it is not.
FinalBackup final_backup_cost(const pricing::snapshot::SnapshotLoader& prices, const std::string& region,
                              long long table_bytes) {
  // Kept unrounded for the cost below: 1048576 bytes show as 0.001 GB, while the price is
  // multiplied by 0.0009765625. A negative size counts as 0.
  const double gb = static_cast<double>(std::max(0LL, table_bytes)) / 1073741824.0;
  FinalBackup backup{.gb = round_half_even(gb, 3)};
  if (const auto price = backup_price(prices, region)) backup.monthly = round_half_even(gb * *price, 2);
  return backup;
}

// The reads ahead after the table's description.
void read_ahead_described(const kit::Scan& s, aws::Client& dynamodb, const std::string& table_name,
                          const Json& described, TableAhead& ahead) {
  // Each early return only leaves the later reads unmade. The verdict belongs to evaluate, which
  // repeats every test here on the same answers and does the logging and recording.
  const Json* table = json_object(described, "Table");
  // The same status test as in evaluate, so a table being created, updated or deleted costs no tag
  // or metric reads.
  if (!table || json_string(*table, "TableStatus").value_or("") != "ACTIVE") return;
  const std::string arn = json_string(*table, "TableArn").value_or("");
  if (!arn.empty()) {
    // A null result means the tag read failed. evaluate gives up on such a table at the same
    // point, so metric reads made now would go unused.
    const Json* tags = ahead.tags.make([&] { return tags_read(dynamodb, arn); });
    if (!tags || kit::kept_out(s, tags_in(*tags))) return;
  }
  CloudWatchMetricsCollector& cw = kit::metrics_ahead(s, ahead.metrics);
  const Json dimensions = table_dimensions(table_name);
  // A failed read stops the sequence here, because evaluate returns at the first metric it cannot
  // read and would not ask for the writes.
  const auto reads = consumption_read(s, cw, "ConsumedReadCapacityUnits", dimensions);
  if (!reads) return;
  const auto writes = consumption_read(s, cw, "ConsumedWriteCapacityUnits", dimensions);
  // Writes are fetched before either sum is looked at, because evaluate fetches both before it
  // compares them. Stopping early on reads above 0 would leave the walk to make the write call
  // itself.
  if (!writes || kit::sum_of(*reads) > 0 || kit::sum_of(*writes) > 0) return;
  // Follows the index loop in evaluate: unnamed indexes are passed over, and the first index that
  // was read, or could not be, ends the work for this table.
  for (const Json& index : kit::members(*table, "GlobalSecondaryIndexes")) {
    const auto index_name = json_string(index, "IndexName");
    if (!index_name || index_name->empty()) continue;
    const auto index_reads =
        consumption_read(s, cw, "ConsumedReadCapacityUnits", index_dimensions(table_name, *index_name));
    if (!index_reads || kit::sum_of(*index_reads) > 0) return;
  }
  // Reached only when the table and its named indexes show no consumption, the one case in which
  // evaluate goes on to usage_of and needs this answer.
  ahead.kinesis.make([&] { return kinesis_read(dynamodb, table_name); });
}

// A table's reads ahead, the walk's own in its order and under its conditions: its description, for an
// active table its tags, for one no exemption or parking keeps out its consumption, and for a table
// that consumed nothing its indexes' reads. Nothing recorded.
void read_ahead(const kit::Scan& s, aws::Client& dynamodb, const Json& name, TableAhead& ahead) {
  // A name that is not text is left alone here; the walk in scan raises and records the error for
  // it.
  if (!name.is_string()) return;
  const std::string table_name = name.get<std::string>();
  // Null means the call failed. The failure stays in the TableAhead, where evaluate meets it, logs
  // it and records it.
  const Json* described = ahead.described.make([&] { return description_read(dynamodb, table_name); });
  if (!described) return;
  try {
    read_ahead_described(s, dynamodb, table_name, *described, ahead);
  } catch (const std::exception&) {
    // An answer the walk cannot read: it stops there, meeting the reads made so far.
  }
}

// Evaluate one table; none when it is not reported.
struct TableScan {
  // These are references, so whoever builds a TableScan must keep the four objects alive while it
  // is in use. scan holds them as locals, or in the rule itself, until its walk has ended.
  const kit::Scan& s;
  aws::Client& dynamodb;
  CloudWatchMetricsCollector& rule_cw;
  const pricing::snapshot::SnapshotLoader& prices;

  // What uses an idle table: what the account's services name it in (stream consumers, scheduled
  // targets' input, state machines, pipes, Glue...), asked of the reference map with its ARN and its
  // stream's ARN; and what the table's own description and configuration say it feeds: its global-table
  // replicas in other regions and the Kinesis data streams it streams to.
  kit::Usage usage_of(const std::string& table_name, const Json& table, const TableAhead& ahead) const {
    // Called only once a table has passed every idleness test, since it makes or consumes further
    // reads. What it finds does not suppress the finding: it goes into the evidence and the impact
    // reach, and decides whether the remediation may contain commands.
    const std::string arn = json_string(table, "TableArn").value_or("");
    kit::Candidate candidate{.type = kit::ResourceType::TABLE, .id = table_name, .arn = arn};
    // Stream consumers are configured with the stream's ARN rather than the table's name, so
    // without this alias the reference map could not match them to the table.
    if (auto stream = json_string(table, "LatestStreamArn"); stream && !stream->empty())
      candidate.aliases.push_back(*stream);
    kit::Usage usage = kit::usage_of(s, candidate);
    // The scanned region's own entry is left out, as the table is not its own dependent. A table
    // scanned in eu-west-1 with replicas in eu-west-1 and us-east-1 gets one blocking reference,
    // for us-east-1. The replica's status is shown but does not matter: one still being created
    // blocks as well.
    for (const Json& replica : kit::members(table, "Replicas")) {
      const std::string where = json_string(replica, "RegionName").value_or("");
      if (!where.empty() && where != s.region())
        usage.references.push_back({.service = "dynamodb",
                                    .operation = "dynamodb:DescribeTable",
                                    .resource = "global table replica in " + where + " (" +
                                                json_string(replica, "ReplicaStatus").value_or("unknown") + ")",
                                    .field = "Table.Replicas[].RegionName",
                                    .outcome = references::Outcome::BLOCKS});
    }
    // Only AWS errors are turned into an unread source here. Any other exception leaves evaluate
    // and is handled by the catch around the item in scan.
    try {
      const Json out = ahead.kinesis.take([&] { return kinesis_read(dynamodb, table_name); });
      for (const Json& dest : kit::members(out, "KinesisDataStreamDestinations")) {
        const std::string status = json_string(dest, "DestinationStatus").value_or("");
        // These two states mean nothing is being streamed. Every other status blocks, including a
        // missing one, so an unfamiliar answer errs on the side of keeping the table.
        if (status == "DISABLED" || status == "ENABLE_FAILED") continue;
        usage.references.push_back({.service = "dynamodb",
                                    .operation = "dynamodb:DescribeKinesisStreamingDestination",
                                    .resource = json_string(dest, "StreamArn").value_or("") + " (" + status + ")",
                                    .field = "KinesisDataStreamDestinations[].StreamArn",
                                    .outcome = references::Outcome::BLOCKS});
      }
    } catch (const aws::Error& e) {
      log::get(LOGGER)->debug("describe_kinesis_streaming_destination failed for {}: {}", table_name,
                              kit::error_name(e));
      s.absorb_failure("dynamodb:DescribeKinesisStreamingDestination", e);
      // Unlike a failed tag or metric read, this failure does not drop the finding. The source is
      // listed as unread, so that "no destinations" is not mistaken for "not known".
      usage.unread.push_back(
          {.operation = "dynamodb:DescribeKinesisStreamingDestination", .reason = kit::error_name(e)});
    }
    return usage;
  }

  // The datapoints of one consumption metric, or none after logging and recording a failed read.
  std::optional<Json> consumed(CloudWatchMetricsCollector& cw, const std::string& table_name,
                               const char* metric, const Json& dimensions) const {
    // None stands for a failed read only. An answer without datapoints comes back as an empty
    // array, which evaluate takes as no consumption.
    const auto datapoints = consumption_read(s, cw, metric, dimensions);
    if (!datapoints) {
      kit::warn_skipped(LOGGER, s.rule().rule_id(), "DynamoDB table", table_name,
                        kit::metric_call(NAMESPACE, metric), "activity");
      // last_failure describes the collector's latest failed read, so it has to be picked up
      // before the same collector is used again.
      s.absorb_failure(kit::metric_operation(NAMESPACE, metric), cw.last_failure(), 1);
      return std::nullopt;
    }
    return datapoints;
  }

  // Tests run in a fixed order: status, tags, table metrics, index metrics, then usage. Each
  // returns none as soon as the table is ruled out, so later calls are spent only on tables still
  // in question. read_ahead_described follows the same order; change one and the other must change
  // with it, or early reads are wasted and the walk makes its own one by one.
  std::optional<Finding> evaluate(const std::string& table_name, TableAhead& ahead) const {
    // Everything below must read metrics through this collector and not rule_cw directly, or the
    // consumption read ahead for this table would not be used.
    CloudWatchMetricsCollector& cw = kit::item_metrics(ahead.metrics, rule_cw);
    Json described;
    try {
      described = ahead.described.take([&] { return description_read(dynamodb, table_name); });
    } catch (const std::exception& e) {
      log::get(LOGGER)->debug("describe_table failed for {}: {}", table_name, kit::error_name(e));
      s.absorb_failure("dynamodb:DescribeTable", e, 1);
      return std::nullopt;
    }
    const Json* table_ptr = json_object(described, "Table");
    // An answer without "Table" becomes an empty object, whose status is "" and which the next
    // test therefore drops.
    const Json table = table_ptr ? *table_ptr : Json::object();
    if (json_string(table, "TableStatus").value_or("") != "ACTIVE") return std::nullopt;

    const std::string arn = json_string(table, "TableArn").value_or("");
    const Json* billing = json_object(table, "BillingModeSummary");
    const Json* throughput = json_object(table, "ProvisionedThroughput");
    // DescribeTable can leave BillingModeSummary out for a table that has never used on-demand
    // billing, so a missing mode means PROVISIONED. Reading it as on-demand would leave the
    // capacity charge out of the estimate.
    const Json billing_mode = member_or(billing ? *billing : Json::object(), "BillingMode", "PROVISIONED");
    // This and the three values below stay as JSON so that the evidence shows them as DynamoDB
    // gave them; whole() converts them only where they enter a calculation.
    const Json read_units = member_or(throughput ? *throughput : Json::object(), "ReadCapacityUnits", 0);
    const Json write_units = member_or(throughput ? *throughput : Json::object(), "WriteCapacityUnits", 0);
    const Json item_count = member_or(table, "ItemCount", 0);
    const Json size_bytes = member_or(table, "TableSizeBytes", 0);
    const bool provisioned = billing_mode == "PROVISIONED";

    const auto read_tags = table_tags(s, dynamodb, arn, ahead.tags);
    if (!read_tags) return std::nullopt;  // exemption and parking unknown
    const TagMap& tags = *read_tags;
    // Needs the tags, and comes before the metric reads so that exempt or parked tables cost none.
    if (s.skip(table_name, tags, kit::Parking::Honoured)) return std::nullopt;

    const Json dimensions = table_dimensions(table_name);
    const auto reads = consumed(cw, table_name, "ConsumedReadCapacityUnits", dimensions);
    if (!reads) return std::nullopt;
    const auto writes = consumed(cw, table_name, "ConsumedWriteCapacityUnits", dimensions);
    if (!writes) return std::nullopt;
    // Any consumption at all rules the table out; there is no threshold for light use.
    if (kit::sum_of(*reads) > 0 || kit::sum_of(*writes) > 0) return std::nullopt;
    // Reads through a global secondary index consume the index's capacity, not the table's: a table
    // only ever queried through an index reads 0 above.
    long long indexes = 0;
    for (const Json& index : kit::members(table, "GlobalSecondaryIndexes")) {
      const auto index_name = json_string(index, "IndexName");
      if (!index_name || index_name->empty()) continue;
      // Counts named indexes only. An index that was read returns from the loop, so past it this
      // number covers indexes that were all seen to be unread.
      ++indexes;
      const auto index_reads =
          consumed(cw, table_name, "ConsumedReadCapacityUnits", index_dimensions(table_name, *index_name));
      // Only reads are checked per index: writes to an index follow from writes to its table, and
      // those were already seen to be 0. An index whose metric cannot be read drops the whole
      // table, since it may be the one in use.
      if (!index_reads || kit::sum_of(*index_reads) > 0) return std::nullopt;
    }

    const kit::Usage usage = usage_of(table_name, table, ahead);

    const bool has_owner = kit::has_owner_tag(tags);
    // Without an owner tag both signals hold and score 1.0. With one, the ownership signal is
    // false and its score falls to 0.3, so a table somebody has claimed is reported with less
    // certainty. The age test below can still lower the level.
    Confidence confidence = ConfidenceEngine().evaluate({
        {.name = "no_activity", .value = true, .weight = 0.6, .score = 1.0},
        {.name = "ownership", .value = !has_owner, .weight = 0.4, .score = has_owner ? 0.3 : 1.0},
    });
    // A creation date that is missing or cannot be parsed leaves this empty, and the age
    // assessment is made without it.
    std::optional<Timestamp> created;
    if (auto text = json_string(table, "CreationDateTime")) created = Timestamp::try_parse_iso(*text);
    const auto age = core::evidence_grade::assess_resource_age(created, s.scan_time(), LOOKBACK_DAYS);
    // Zero consumption over the window says little about a table that has not existed for all of
    // it, so HIGH needs a sufficient age. Lower levels stay as they are.
    if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

    // Deleting the table ends everything it bills: its own capacity and that of its global secondary
    // indexes, and the storage of the table and of those indexes.
    long long index_reads = 0, index_writes = 0, index_bytes = 0;
    // This second pass runs after the idleness tests and includes unnamed indexes, since they bill
    // whether or not their metrics could be asked for. Each value is clamped by itself, so a
    // negative one cannot cancel another index's share.
    for (const Json& index : kit::members(table, "GlobalSecondaryIndexes")) {
      if (const Json* capacity = json_object(index, "ProvisionedThroughput")) {
        index_reads += std::max(0LL, whole(member_or(*capacity, "ReadCapacityUnits", 0)));
        index_writes += std::max(0LL, whole(member_or(*capacity, "WriteCapacityUnits", 0)));
      }
      index_bytes += std::max(0LL, whole(member_or(index, "IndexSizeBytes", 0)));
    }
    // A table of 2 GiB with indexes of 0.5 and 0.25 GiB is priced for 2.75 GiB of storage.
    const long long stored_bytes = std::max(0LL, whole(size_bytes)) + index_bytes;

    // Collects the notes of the unit_price calls below, so mark must come after the last of them.
    kit::PriceTrail price_trail;
    UnitPrices unit_prices;
    // Prices are looked up only when they count: capacity for provisioned tables, storage when
    // bytes are stored. Otherwise the trail would report a fallback for a price that has no part
    // in the estimate.
    if (provisioned) {
      unit_prices.rcu_hour =
          unit_price(prices, s.region(), "provisioned_rcu_hour", DDB_RCU_PER_HOUR, "/RCU-hour", price_trail);
      unit_prices.wcu_hour =
          unit_price(prices, s.region(), "provisioned_wcu_hour", DDB_WCU_PER_HOUR, "/WCU-hour", price_trail);
    }
    if (stored_bytes > 0)
      unit_prices.storage_gb_month = unit_price(prices, s.region(), "storage_gb_month",
                                                DDB_STORAGE_PER_GB_MONTH, "/GB-month", price_trail);
    // Index capacity and bytes are added to the table's here, as the estimate takes one total for
    // each. A billing mode that is not text is passed as "", which leaves storage as the only
    // charge.
    const auto monthly = IdleDynamoDBTable::estimate_monthly_waste(
        billing_mode.is_string() ? billing_mode.get<std::string>() : "",
        std::max(0LL, whole(read_units)) + index_reads, std::max(0LL, whole(write_units)) + index_writes,
        stored_bytes, unit_prices);
    // Sized from the table alone and not from stored_bytes: index storage counts toward the saving
    // but not toward the backup.
    const FinalBackup backup = final_backup_cost(prices, s.region(), whole(size_bytes));

    // An empty sum reads as the integer 0, as no consumption was ever summed.
    auto total = [](const Json& datapoints) {
      return datapoints.empty() ? Json(0) : Json(kit::sum_of(datapoints));
    };
    // generate_remediation reads several of these keys back, also from findings stored earlier,
    // and falls back to defaults when one is missing. Renaming a key therefore changes the
    // script's or the advisory's text without any error.
    Json evidence = {
        {"table_name", table_name},
        {"table_arn", arn},
        {"billing_mode", billing_mode},
        {"item_count", item_count},
        {"table_size_bytes", size_bytes},
        {"total_read_consumed_30d", total(*reads)},
        {"total_write_consumed_30d", total(*writes)},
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
    if (indexes > 0) evidence["global_secondary_indexes"] = indexes;
    // Index capacity is shown only for provisioned tables, the ones for which it is part of the
    // price.
    if (provisioned && (index_reads > 0 || index_writes > 0)) {
      evidence["index_read_capacity_units"] = index_reads;
      evidence["index_write_capacity_units"] = index_writes;
    }
    if (index_bytes > 0) evidence["index_size_bytes"] = index_bytes;
    // The backup the proposal keeps for rollback bills beside the saving: said with it.
    evidence["final_backup_gb"] = backup.gb;
    // An unknown price is stored as null and not as 0, so that backup_cost_text can say the price
    // is missing instead of calling the backup free.
    evidence["final_backup_monthly_usd"] = backup.monthly ? Json(*backup.monthly) : Json(nullptr);
    // generate_remediation rebuilds the usage from what is written here and withholds its commands
    // when the table is in use or a source went unread.
    kit::mark_usage(evidence, usage);
    price_trail.mark(evidence);

    // HIGH is the reach handed in beside the usage, the same level assess_impact_reach returns;
    // keep the two in step.
    return s.finding({
        .resource_id = table_name,
        .confidence = confidence,
        .evidence = std::move(evidence),
        .tags = tags,
        .impact_reach = kit::reach(usage, BlastRadiusLevel::HIGH),
        .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
        .estimated_monthly_waste_usd = monthly,
        .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
    });
  }
};
}  // namespace

// Gives "orders-final-backup" for "orders". The suffix has 13 characters, so with a limit of 255 a
// longer name is cut to its first 242. Cutting the table name and not the whole string keeps the
// suffix intact. Two long names can end up with the same backup name, which is why the script
// follows the backup by its ARN.
std::string final_backup_name(const std::string& table_name) {
  static const std::string suffix = "-final-backup";
  return table_name.substr(0, BACKUP_NAME_MAX - suffix.size()) + suffix;
}

// The declared calls mirror what scan and evaluate make, conditional ones included, and the
// permissions are looked up under the same rule ID. A read added to the walk needs an entry here
// as well.
IdleDynamoDBTable::IdleDynamoDBTable(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
    : BaseRule({
          .rule_id = "AWS-DDB-001",
          .resource_type = "dynamodb:table",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = kit::listed_permissions("AWS-DDB-001"),
          .api_calls = kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("dynamodb", "list_tables", "fixed", 1,
                                          "Paginated list of DynamoDB tables"),
                        ApiCallDescriptor("dynamodb", "describe_table", "per_resource", 1,
                                          "Describe per table for billing mode and capacity"),
                        ApiCallDescriptor("dynamodb", "list_tags_of_resource", "per_resource", 1,
                                          "Tag fetch per active table"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                          "ConsumedReadCapacityUnits sum per table (30-day window)"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                          "ConsumedWriteCapacityUnits sum per table (30-day window)"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource_conditional",
                                          1,
                                          "ConsumedReadCapacityUnits per global secondary index of a table "
                                          "without table-level activity"),
                        ApiCallDescriptor("dynamodb", "describe_kinesis_streaming_destination",
                                          "per_resource_conditional", 1,
                                          "Kinesis data streams an idle table feeds")},
                       // What names an idle table: the reference map's reads, shared by every rule.
                       kit::usage_calls({kit::ResourceType::TABLE})),
      }),
      SnapshotPrices(std::move(prices)) {}

// The table listing is read to its end before any table is looked at. An error while listing
// leaves scan altogether, whereas one raised for a single table is caught inside the walk.
std::vector<Finding> IdleDynamoDBTable::scan(aws::Session& session, const std::string& region,
                                             const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto dynamodb = s.client("dynamodb");
  CloudWatchMetricsCollector cw(session, region);
  s.account_id_from_sts();

  const TableScan tables{s, *dynamodb, cw, prices()};
  std::vector<Finding> findings;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = dynamodb->paginate_all("ListTables");
  // Three metric reads per table match the three CloudWatch entries declared in the constructor:
  // the table's reads, its writes, and the reads of an index.
  kit::ItemReads item_reads(s,
                            {{"dynamodb", "DescribeTable"},
                             {"dynamodb", "ListTagsOfResource"},
                             {"cloudwatch", "GetMetricStatistics", 3},
                             {"dynamodb", "DescribeKinesisStreamingDestination"}},
                            listed_pages, "TableNames");
  // These pointers lead into listed_pages, which must stay alive and unchanged until the walk is
  // over.
  std::vector<const Json*> names = kit::items_of(listed_pages, "TableNames");
  // The tables' descriptions, tags and consumption are read side by side; the walk judges each in order.
  kit::walk_with_reads_ahead<TableAhead>(
      names.size(),
      std::min(kit::reads_at_once({{"dynamodb", "DescribeTable"}, {"dynamodb", "ListTagsOfResource"}}),
               kit::metric_reads_at_once()),
      [&](std::size_t i, TableAhead& ahead) { read_ahead(s, *dynamodb, *names[i], ahead); },
      [&](std::size_t i, TableAhead& ahead) {
        const Json& name = *names[i];
        try {
          const auto turn = item_reads.item();
          if (!name.is_string())
            throw kit::MissingField("ListTables answered with a table name that is not text");
          if (auto finding = tables.evaluate(name.get<std::string>(), ahead))
            findings.push_back(std::move(*finding));
        } catch (...) {
          // Called inside the handler, while the exception is still the current one; it gets no
          // other description of what went wrong than the operation and the name.
          s.skip_item("dynamodb:ListTables", name);
        }
      });
  return findings;
}

// With 10 read units at 0.0001 an hour, 5 write units at 0.0005 and a 730-hour month, capacity
// comes to 0.0035 * 730 = 2.555. Two GiB stored at 0.25 add 0.5, for 3.055 in all. An on-demand
// table gets the storage part only, as one without requests has no request charge.
std::optional<double> IdleDynamoDBTable::estimate_monthly_waste(const std::string& billing_mode,
                                                                long long read_capacity_units,
                                                                long long write_capacity_units,
                                                                long long table_size_bytes,
                                                                const UnitPrices& prices) {
  double amount = 0.0;
  if (billing_mode == "PROVISIONED") {
    const double rcu = static_cast<double>(std::max(0LL, read_capacity_units));
    const double wcu = static_cast<double>(std::max(0LL, write_capacity_units));
    amount = (rcu * prices.rcu_hour + wcu * prices.wcu_hour) * HOURS_PER_MONTH;
  }
  // Storage bills in every mode, and ends with the table.
  amount += static_cast<double>(std::max(0LL, table_size_bytes)) / 1073741824.0 * prices.storage_gb_month;
  // Zero gives none and not a saving of 0, as for an empty on-demand table; written this way
  // round, the test catches NaN too. evaluate still reports the table, just without an amount.
  if (!(amount > 0)) return std::nullopt;
  return round_half_even(amount, 4);
}

namespace {
// What the backup kept for rollback costs, from the finding's evidence; none for findings stored
// before the evidence said.
std::optional<std::string> backup_cost_text(const Json& evidence) {
  // Tests the size and not the price, because a null price is a valid answer with a sentence of
  // its own below. None lets the caller choose a general wording.
  if (!evidence.is_object() || !evidence.contains("final_backup_gb") || !evidence["final_backup_gb"].is_number())
    return std::nullopt;
  const std::string kept = "The backup kept for rollback (" + kit::plain_text(evidence["final_backup_gb"]) + " GB)";
  const auto monthly = json_number(evidence, "final_backup_monthly_usd");
  if (monthly) return kept + " bills $" + fixed_text(*monthly, 2) + " a month until it is deleted";
  return kept + " bills per GB-month at the region's backup-storage price, which the pricing snapshot does not "
                "hold, until it is deleted";
}
}  // namespace

// Builds the full remediation first and then withholds its commands where the usage, the account
// or the names do not allow them. Those checks must stay last, since they act on the finished
// script and advisory.
Remediation IdleDynamoDBTable::generate_remediation(const Finding& finding) const {
  const Json& ev = finding.evidence;
  // Two forms are used below: text where the name is an argument of a command, and sanitized
  // inside messages, comments and metric dimensions. Findings without a table name in their
  // evidence use the resource ID.
  const auto table = kit::place_shell_arg(
      ev.is_object() && ev.contains("table_name") ? kit::plain_text(ev["table_name"]) : finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  // Used only in the advisory's comment lines, but it comes from stored evidence and so goes
  // through the sanitiser like the names.
  const std::string billing_mode =
      kit::sanitize_shell_arg(kit::evidence_text(ev, "billing_mode", "PROVISIONED"));
  const std::string item_count = kit::sanitize_shell_arg(kit::evidence_text(ev, "item_count", "0"));
  // Derived from the sanitised table name, so it needs no check of its own at the end: if
  // sanitising changed the table's name, the commands are withheld as a whole.
  const auto backup = kit::place_shell_arg(final_backup_name(table.sanitized));
  const std::string& rule = rule_id();
  const std::string in_region = " --region " + region.text;
  const std::string days = std::to_string(LOOKBACK_DAYS);
  // Renders the script's check of one metric over the same number of days the scan used, so that
  // the table must still meet the scan's own test when the script runs.
  auto recheck = [&](const char* metric, std::vector<std::string> dimensions, const std::string& subject,
                     const char* activity) {
    return kit::metric_recheck_lines({.metric_namespace = NAMESPACE,
                                      .metric = metric,
                                      .dimensions = std::move(dimensions),
                                      .region = region.text,
                                      .days = LOOKBACK_DAYS,
                                      .subject = subject,
                                      .activity = activity});
  };
  // Single quotes keep the shell from expanding anything in this value. The index dimension in the
  // script uses double quotes instead, because $INDEX has to expand inside the loop. That loop
  // also skips "None", which the AWS CLI prints as text when a table has no indexes.
  const std::string table_dimension = "'Name=TableName,Value=" + table.sanitized + "'";
  const std::string subject = "DynamoDB table " + table.sanitized;
  const auto backup_cost = backup_cost_text(ev);

  // The order of the script's steps matters. The activity and tag checks follow the confirmation,
  // so they describe the table as it is after any wait at the prompt. The backup follows them, so
  // a table back in use is not backed up for nothing. Waiting takes at most 90 rounds of 10
  // seconds, about 15 minutes, and a backup not AVAILABLE by then ends the script before
  // delete-table. With "set -euo pipefail" a failed command stops it as well.
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, table.sanitized),
          "set -euo pipefail",
          kit::account_guard(finding.account_id, finding.region).value_or(""),
          "",
          "STATUS=$(aws dynamodb describe-table --table-name " + table.text + in_region +
              " --query 'Table.TableStatus' --output text)",
          "if [ \"$STATUS\" != \"ACTIVE\" ]; then",
          "  echo \"Table " + table.sanitized + " is $STATUS, not ACTIVE; nothing was changed.\" >&2",
          "  exit 1",
          "fi",
          "",
          kit::confirm_or_stop("Back up and then delete DynamoDB table " + table.sanitized + "?"),
          "",
          "# The name may have been reused, or the table put back to work, since the scan: stop unless it",
          "# consumed no read or write capacity in the last " + days + " days, through any index either",
          kit::recheck_window_lines(LOOKBACK_DAYS),
          recheck("ConsumedReadCapacityUnits", {table_dimension}, subject, "was read"),
          recheck("ConsumedWriteCapacityUnits", {table_dimension}, subject, "was written"),
          "INDEXES=$(aws dynamodb describe-table --table-name " + table.text + in_region +
              " --query 'Table.GlobalSecondaryIndexes[].IndexName' --output text)",
          "for INDEX in $INDEXES; do",
          "  [ \"$INDEX\" = \"None\" ] && continue",
          recheck("ConsumedReadCapacityUnits",
                  {table_dimension, "\"Name=GlobalSecondaryIndexName,Value=$INDEX\""},
                  subject + " (index $INDEX)", "was read"),
          "done",
          "TABLE_ARN=$(aws dynamodb describe-table --table-name " + table.text + in_region +
              " --query 'Table.TableArn' --output text)",
          kit::tag_recheck_text(kit::OwnTags::TABLE, "\"$TABLE_ARN\"", region.text, subject, finding),
          "",
          "# The backup is the only way back: delete only once it is AVAILABLE",
          "# " + backup_cost.value_or("The backup kept for rollback bills per GB-month until it is deleted"),
          "BACKUP_ARN=$(aws dynamodb create-backup --table-name " + table.text + " --backup-name " +
              backup.text + in_region + " --query 'BackupDetails.BackupArn' --output text)",
          "BACKUP_STATUS=CREATING",
          "for _ in $(seq 1 90); do",
          "  BACKUP_STATUS=$(aws dynamodb describe-backup --backup-arn \"$BACKUP_ARN\"" + in_region +
              " --query 'BackupDescription.BackupDetails.BackupStatus' --output text)",
          "  [ \"$BACKUP_STATUS\" = \"AVAILABLE\" ] && break",
          "  sleep 10",
          "done",
          "if [ \"$BACKUP_STATUS\" != \"AVAILABLE\" ]; then",
          "  echo \"Backup $BACKUP_ARN is $BACKUP_STATUS, not AVAILABLE; the table was not deleted.\" >&2",
          "  exit 1",
          "fi",
          "",
          "aws dynamodb delete-table --table-name " + table.text + in_region,
          "echo \"Deleted DynamoDB table " + table.sanitized + " (backup $BACKUP_ARN kept for rollback)\"",
      }),
      .terraform = std::nullopt,
      .openops = kit::lines({
          "# DynamoDB Idle Table Advisory",
          "# Table: " + table.sanitized,
          "# Billing mode: " + billing_mode,
          "# Item count: " + item_count,
          "# Actions to evaluate:",
          "#   1. Create an on-demand backup: aws dynamodb create-backup --table-name " + table.text +
              " --backup-name " + backup.text + in_region,
          "#   2. Verify no application code references this table",
          "#   3. Check for DynamoDB Streams consumers",
          // A bare delete-table pasted under another profile or region deletes a table of the same name
          // there: the deletion is left to the script, which checks the account and the table first.
          "#   4. If safe to delete: run the proposed script (it checks the account, that the table is still "
          "unused and backs it up before deleting it)",
          "# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.",
      }),
      .preconditions = {"Create on-demand backup before deletion",
                        "Verify no application references this table",
                        "Check for DynamoDB Streams consumers"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {"Restore table from on-demand backup: aws dynamodb restore-table-from-backup"},
      .reversible = false,
      .risk_summary = "Table deletion is permanent. Data cannot be recovered. Create a backup first." +
                      (backup_cost ? " " + *backup_cost + ", beside the saving." : std::string()),
  };
  // Something uses the table, or a source that could name it was not read: no command anywhere (the
  // advisory's backup command included), only what to do first. Older scans wrote "dependents".
  Json usage = ev.is_object() ? ev : Json::object();
  // Works on a copy, as the finding is const. With depended_on_by ["a"] and dependents ["b"] the
  // merged list is ["a", "b"], so older findings are held back by the same test as new ones.
  if (const auto older = kit::evidence_texts(usage, "dependents"); !older.empty()) {
    Json blocking = usage.contains("depended_on_by") && usage["depended_on_by"].is_array() ? usage["depended_on_by"]
                                                                                         : Json::array();
    for (const auto& d : older) blocking.push_back(d);
    usage["depended_on_by"] = std::move(blocking);
  }
  // Comes before the other two checks because it replaces the advice with what must be dealt with
  // first, whatever the state of the account or the names.
  if (!kit::usage_from_evidence(usage).allows_commands())
    return kit::apply_usage(std::move(remediation), rule, table.sanitized, usage);
  // The advisory and the script name commands: a changed table name must not appear in them.
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  // The region is checked with the table, since it stands in the same commands: a region altered
  // by sanitising could point them at a table of the same name elsewhere.
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&table, &region});
}

BlastRadiusLevel IdleDynamoDBTable::assess_impact_reach(aws::Session&, const Json& resource,
                                                        const std::string&) const {
  // Any map gives HIGH, whatever it contains; the test only turns away callers that pass something
  // other than a resource description.
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::idle::idle_nosql_table
