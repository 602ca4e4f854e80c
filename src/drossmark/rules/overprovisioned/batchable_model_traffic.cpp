/*
 * Finds regions whose on-demand Bedrock invocations cluster in a few hours of the day and reports
 * them as candidates for batch inference. scan lists the models that have an Invocations metric,
 * folds their hourly sums into one 24-hour profile and has compute_concentration look for the
 * narrowest window holding enough of it. Cost Explorer, a billable call, is asked only after that
 * window passes both thresholds. An unread model list or metric ends the scan with no finding,
 * while an unread spend still gives one, with null amounts. generate_remediation takes its numbers
 * from the evidence map scan fills, so the keys must match on both sides.
 */
#include "drossmark/rules/overprovisioned/batchable_model_traffic.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "aws/pagination.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/cost_scope.hpp"
#include "drossmark/rules/kit/listed_permissions.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::overprovisioned::batchable_model_traffic {
namespace {
using core::rehearsal::ApiCallDescriptor;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const char* LOGGER = "drossmark.rules.overprovisioned.batchable_model_traffic";
// Goes into the evidence as impact_reach_reason and argues for MEDIUM, the level that scan and
// assess_impact_reach each set on their own. Change all three together.
constexpr const char* IMPACT_REACH_REASON =
    "Moving a workload from on-demand invoke to Batch Inference introduces asynchronous processing and "
    "latency-tolerance requirements the application may not currently handle. No data is destroyed. Cutover "
    "requires application-level changes, not infrastructure changes — hence MEDIUM rather than HIGH.";

// The model ids with an "Invocations" metric; none when the listing failed part-way, since traffic
// measured on some models only could look concentrated when it is not.
std::optional<std::set<std::string>> discover_active_models(const kit::Scan& s, aws::Client& cloudwatch) {
  // A set, because ListMetrics can name the same model under several dimension combinations and
  // each model must be read once. Its sorted order also fixes the order of the walk in scan and of
  // models_observed in the evidence.
  std::set<std::string> models;
  try {
    cloudwatch.paginate("ListMetrics", {{"Namespace", "AWS/Bedrock"}, {"MetricName", "Invocations"}},
                        [&models](const Json& page) {
                          for (const Json& metric : kit::members(page, "Metrics"))
                            for (const Json& dimension : kit::members(metric, "Dimensions")) {
                              // A dimension that cannot be read may name a model whose traffic
                              // belongs to the region's profile: the listing is unread, not shorter.
                              const std::string name = kit::required_text(dimension, "Name", "ListMetrics");
                              // Held as an optional so that an unreadable value is an error only
                              // under ModelId; other dimensions may lack one without ending the
                              // listing.
                              auto value = json_string(dimension, "Value");
                              if (name == "ModelId" && !value)
                                throw kit::MissingField("ListMetrics answered a ModelId without a readable value");
                              // An empty ModelId is passed over quietly: it is neither a model to
                              // measure nor a failed listing.
                              if (json_string(dimension, "Name") == "ModelId" && value && !value->empty())
                                models.insert(*value);
                            }
                          return true;
                        });
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("AWS-BEDROCK-004: list_metrics failed ({})", kit::error_name(e));
    s.absorb_failure("cloudwatch:ListMetrics", e);
    // No value differs from an empty set: both end the scan without a finding, but only this path
    // records a failure.
    return std::nullopt;
  }
  return models;
}

// A model's hourly invocation sums over the window; none when they could not be read.
std::optional<Json> hourly_invocations(const kit::Scan& s, CloudWatchMetricsCollector& cw,
                                       const std::string& model) {
  // Both the read-ahead and the walk in scan come through here, so the two ask for exactly the
  // same namespace, period and window. The 3600-second period gives one point per hour, which the
  // hour-of-day profile depends on.
  return cw.get_metric_statistics_checked(
      "AWS/Bedrock", "Invocations", Json::array({{{"Name", "ModelId"}, {"Value", model}}}),
      {.statistics = std::vector<std::string>{"Sum"},
       .period_seconds = 3600,
       .lookback_days = LOOKBACK_DAYS,
       .scan_time = s.scan_time()});
}

// A Cost Explorer amount (decimal text, or a number); none when it is not a number.
std::optional<double> amount_of(const Json& amount) {
  if (amount.is_number()) return amount.get<double>();
  if (!amount.is_string()) return std::nullopt;
  const std::string text = amount.get<std::string>();
  // strtod consumes nothing from an empty text and leaves end at the text's end, so without this
  // line the check below would pass it as 0.0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The whole text must be the number: "12.5" gives 12.5, while "12.5 USD" stops early and gives
  // none.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// Adds up one page of the answer, over all its periods and usage-type groups, leaving out usage
// types that name a commitment or provisioned throughput, since batch pricing is compared with
// on-demand spend only. Groups of 10 and 2.5 beside a "commit" group of 40 give 12.5. A group
// without a readable key is counted, because an empty usage type matches neither word.
double sum_on_demand(const Json& answer) {
  double sum = 0.0;
  for (const Json& period : kit::members(answer, "ResultsByTime")) {
    for (const Json& group : kit::members(period, "Groups")) {
      std::string usage_type;
      const Json& keys = kit::members(group, "Keys");
      if (!keys.empty() && keys[0].is_string()) usage_type = keys[0].get<std::string>();
      // Lower-cased first because find is case-sensitive and both search words are written in
      // lower case. The unsigned char parameter matters: tolower is undefined for negative char
      // values.
      std::transform(usage_type.begin(), usage_type.end(), usage_type.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (usage_type.find("commit") != std::string::npos ||
          usage_type.find("provisionedthroughput") != std::string::npos)
        continue;
      // Stays "0" when the group has no UnblendedCost amount, so such a group adds nothing to the
      // sum.
      Json amount = "0";
      if (const Json* metrics = json_object(group, "Metrics"))
        if (const Json* cost = json_object(*metrics, "UnblendedCost"))
          if (cost->contains("Amount")) amount = cost->at("Amount");
      if (auto value = amount_of(amount)) sum += *value;
    }
  }
  return sum;
}
}  // namespace

// Reduces a datapoint's time to its hour of day, dropping the date. A trailing "Z" is rewritten as
// the offset "+00:00" before parsing, so a time ending in "T14:00:00Z" gives 14. Text that does
// not parse throws, and scan then gives up the region.
int timestamp_to_hour(const Json& timestamp) {
  std::string text = timestamp.is_string() ? timestamp.get<std::string>() : timestamp.dump();
  std::string normalised;
  for (char c : text) normalised += c == 'Z' ? std::string("+00:00") : std::string(1, c);
  auto parsed = Timestamp::try_parse_iso(normalised);
  // A point placed at a made-up hour would bend the region's daily profile.
  if (!parsed) throw kit::MissingField("GetMetricStatistics answered a \"Timestamp\" that is not a time");
  return parsed->hour();
}

// Returns the largest share of invocations that fits in the narrowest window reaching
// CONCENTRATION_THRESHOLD, with that window's width in hours. Widths are tried from 1 upwards, so
// the first hit is the narrowest. With totals of 40 at hour 23, 40 at hour 0 and 20 at hour 12,
// width 1 gives 0.4 and width 2 starting at 23 gives 0.8; a threshold of 0.8 would return {0.8,
// 2}. No traffic returns {0.0, 24}.
std::pair<double, int> compute_concentration(const std::map<int, double>& hourly_totals) {
  if (hourly_totals.empty()) return {0.0, 24};
  double total = 0.0;
  for (const auto& [hour, value] : hourly_totals) total += value;
  // Guards the division below; written as a negated test so that a NaN total is caught too.
  if (!(total > 0)) return {0.0, 24};
  std::array<double, 24> buckets{};
  // Hours absent from the map become 0. Keys are expected to lie in 0 to 23: another key would
  // count in total but land in no bucket, lowering every share.
  for (int h = 0; h < 24; ++h) {
    auto it = hourly_totals.find(h);
    buckets[static_cast<std::size_t>(h)] = it == hourly_totals.end() ? 0.0 : it->second;
  }
  double pct = 0.0;
  for (int width = 1; width <= 24; ++width) {
    double max_in_window = 0.0;
    for (int start = 0; start < 24; ++start) {
      double window_sum = 0.0;
      // The modulo lets a window run past midnight: start 22 with width 4 adds hours 22, 23, 0 and
      // 1. Without it, traffic around midnight would be split and look less concentrated.
      for (int i = 0; i < width; ++i) window_sum += buckets[static_cast<std::size_t>((start + i) % 24)];
      if (window_sum > max_in_window) max_in_window = window_sum;
    }
    pct = max_in_window / total;
    if (pct >= CONCENTRATION_THRESHOLD) return {pct, width};
  }
  // At width 24 every start covers the whole day and pct is about 1, so this is reached only when
  // the threshold lies above that.
  return {pct, 24};
}

// Declares the three calls in the order scan makes them. The metric read has no fixed count
// because there is one per model, and the models are known only after the listing. A call added to
// scan needs its descriptor here.
BatchCompatibleBedrockTraffic::BatchCompatibleBedrockTraffic()
    : BaseRule({
          .rule_id = "AWS-BEDROCK-004",
          .resource_type = "bedrock:on-demand-usage",
          .category = kit::Category::OVERPROVISIONED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = kit::listed_permissions("AWS-BEDROCK-004"),
          .api_calls = {ApiCallDescriptor("cloudwatch", "list_metrics", "fixed", 1,
                                          "Discover Bedrock Invocations metric dimensions"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", std::nullopt,
                                          "Invocations (Sum) at hourly granularity over 14 days"),
                        ApiCallDescriptor("ce", "get_cost_and_usage", "fixed", 1,
                                          "Billable: Bedrock on-demand spend over 14-day window")},
          .is_global = false,
      }) {}

std::vector<Finding> BatchCompatibleBedrockTraffic::scan(aws::Session& session, const std::string& region,
                                                         const std::string& tenant_id,
                                                         ScanOptions options) const {
  // options is moved into the scan object and must not be read after this line.
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  std::shared_ptr<aws::Client> cloudwatch;
  try {
    cloudwatch = s.client("cloudwatch");
  } catch (const std::exception& e) {
    log::get(LOGGER)->warn("AWS-BEDROCK-004: CloudWatch client not available in {} ({})", region,
                           kit::error_name(e));
    return {};
  }
  const auto models = discover_active_models(s, *cloudwatch);
  // Returning early on an empty set also means no metric or cost request is made for a region
  // without Bedrock traffic.
  if (!models || models->empty()) return {};

  CloudWatchMetricsCollector cw(session, region);
  // Maps hour of day to invocations summed over all models and all days of the window, so traffic
  // at 02:00 on different days meets in one entry.
  std::map<int, double> hourly_totals;
  double total = 0.0;
  // One hourly metric read per model, announced to the progress display once the models are known.
  kit::ItemReads item_reads(s, {{"cloudwatch", "GetMetricStatistics"}}, models->size());
  // Every model's hourly invocations are read side by side; the walk adds them up in order, and stops at
  // the first it cannot read (the reads ahead of models after it are then not made, window by window).
  std::vector<const std::string*> names;
  // The pointers refer to elements of the set in models, which is const and outlives the walk, so
  // they stay valid without copying the names.
  for (const std::string& model : *models) names.push_back(&model);
  // Shared by both callbacks below: the walk sets it at the first unreadable model, and from then
  // on neither callback reads anything. It also tells the code after the walk to drop the partial
  // totals.
  bool stopped = false;
  kit::walk_with_reads_ahead<kit::MetricsAhead>(
      names.size(), kit::metric_reads_at_once(),
      [&](std::size_t i, kit::MetricsAhead& ahead) {
        // The result is deliberately unused here; the walk callback asks for the same model again
        // and does the adding.
        if (!stopped) hourly_invocations(s, kit::metrics_ahead(s, ahead), *names[i]);
      },
      [&](std::size_t i, kit::MetricsAhead& ahead) {
        if (stopped) return;
        const auto turn = item_reads.item();
        const std::string& model = *names[i];
        CloudWatchMetricsCollector& item_cw = kit::item_metrics(ahead, cw);
        const auto datapoints = hourly_invocations(s, item_cw, model);
        if (!datapoints) {
          // The daily profile of the other models alone is not the region's profile.
          log::get(LOGGER)->warn("AWS-BEDROCK-004: skipped {}: Invocations of {} could not be read", region,
                                 model);
          // The region's on-demand usage is the one resource this rule judges.
          s.absorb_failure(kit::metric_operation("AWS/Bedrock", "Invocations"), item_cw.last_failure(), 1);
          stopped = true;
          return;
        }
        // The region's daily profile is the one item judged: a point that cannot be read leaves it
        // unknown.
        try {
          // Points are added as they are read, so a bad one can leave hourly_totals half filled.
          // That does no harm only because stopped is then set and the totals are never used.
          for (const Json& point : *datapoints) {
            if (!point.is_object())
              throw kit::MissingField("GetMetricStatistics answered a point that is not one");
            auto timestamp = point.find("Timestamp");
            const auto sum_member = point.find("Sum");
            // A missing or null Sum counts as 0 and the point is skipped below, but a Sum of
            // another type throws, since the traffic it stands for is unknown.
            if (sum_member != point.end() && !sum_member->is_null() && !sum_member->is_number())
              throw kit::MissingField("GetMetricStatistics answered a \"Sum\" that is not a number");
            const double sum = json_number(point, "Sum").value_or(0.0);
            // Tested before the time is parsed, so a point without traffic cannot fail the region
            // through an unreadable timestamp.
            if (timestamp == point.end() || timestamp->is_null() || !(sum > 0)) continue;
            hourly_totals[timestamp_to_hour(*timestamp)] += sum;
            total += sum;
          }
        } catch (const std::exception& e) {
          // Only errors about the data itself are turned into a skipped region; anything else
          // leaves scan as an exception.
          if (!kit::is_item_data_error(e)) throw;
          log::get(LOGGER)->warn("AWS-BEDROCK-004: skipped {}: Invocations of {} could not be read", region,
                                 model);
          s.absorb_failure(kit::metric_operation("AWS/Bedrock", "Invocations"), e, 1);
          stopped = true;
          return;
        }
      });
  if (stopped) return {};
  if (!(total > 0)) return {};

  const auto [concentration, window] = compute_concentration(hourly_totals);
  // Both tests are needed: the first rejects a profile that never reached the threshold, the
  // second one that reached it only over too many hours. Perfectly even traffic against a
  // threshold of 0.8 would need 20 hours, since 19/24 is about 0.79 and 20/24 about 0.83.
  if (concentration < CONCENTRATION_THRESHOLD || window > WINDOW_HOURS) return {};

  // Filled on either failure path, by get_bedrock_on_demand_spend through its pointer or by the
  // catch below, and later quoted in spend_unknown_reason.
  std::string spend_error;
  std::optional<double> spend;
  std::optional<std::string> linked_account;
  try {
    // In an organization scan the management account's Cost Explorer answers for every member, and
    // each member is scanned too: the spend is this account's alone, and this region's alone since the
    // finding is the region's.
    linked_account = kit::cost_explorer_account(s);
    spend = get_bedrock_on_demand_spend(session, s.scan_time(), &spend_error,
                                        {.region = region, .linked_account = linked_account});
  } catch (const std::exception& e) {
    spend_error = kit::error_name(e);
  }
  // An unread spend is unknown: no amount, no savings, and the confidence stays LOW.
  if (!spend) s.absorb_failure("ce:GetCostAndUsage", spend_error, 0);
  // Gives null rather than 0 for an unknown spend, which generate_remediation relies on to print
  // "unknown". A spend of 123.456 at ratio 1.0 is stored as 123.46.
  const auto money = [&](double ratio) { return spend ? Json(round_half_even(*spend * ratio, 2)) : Json(nullptr); };
  Json evidence = {
      {"models_observed", Json(std::vector<std::string>(models->begin(), models->end()))},
      {"total_invocations_14d", static_cast<long long>(total)},
      {"concentration_pct", round_half_even(concentration * 100, 1)},
      {"window_hours", window},
      {"concentration_threshold_pct", round_half_even(CONCENTRATION_THRESHOLD * 100, 1)},
      {"window_threshold_hours", WINDOW_HOURS},
      {"on_demand_monthly_spend_usd", money(1.0)},
      {"potential_batch_savings_usd", money(BATCH_SAVINGS_RATIO)},
      {"batch_savings_ratio", BATCH_SAVINGS_RATIO},
      {"lookback_days", LOOKBACK_DAYS},
      {"impact_reach_reason", IMPACT_REACH_REASON},
      {"cost_estimate_quality", "rough"},
  };
  // The region and, when there is one, the linked account record which limits the spend was read
  // under, so the amount can be checked against Cost Explorer later.
  evidence["cost_explorer_region"] = region;
  if (linked_account) evidence["cost_explorer_linked_account"] = *linked_account;
  if (!spend)
    evidence["spend_unknown_reason"] = "Cost Explorer GetCostAndUsage could not be read (" + spend_error +
                                       "): the on-demand Bedrock spend and the savings are unknown";
  // Gives at most one finding per region, under an id built from the region because no single
  // resource stands behind it. The savings stay in the evidence, and the monthly waste is left
  // unset.
  return {s.finding_with_remediation({
      .resource_id = "bedrock-ondemand-" + region,
      .confidence = spend && *spend >= MIN_MEDIUM_SPEND_USD ? kit::Confidence::MEDIUM : kit::Confidence::LOW,
      .evidence = std::move(evidence),
      .tags = {},
      .impact_reach = BlastRadiusLevel::MEDIUM,
      .ownership_signal = kit::OwnershipSignal::UNKNOWN,
      .estimated_monthly_waste_usd = std::nullopt,
      .pricing_basis = "ce-amortized",
  })};
}

// Returns the on-demand spend of the 30 days before the scan day, or none on any failure, with the
// error's name in error_code when that pointer is given. A readable answer without groups is 0.0,
// which is a known spend and not a failure.
std::optional<double> BatchCompatibleBedrockTraffic::get_bedrock_on_demand_spend(aws::Session& session,
                                                                                 const Timestamp& scan_time,
                                                                                 std::string* error_code,
                                                                                 const SpendScope& scope) {
  std::shared_ptr<aws::Client> ce;
  try {
    // Cost Explorer is served from us-east-1 whichever region is scanned; the scanned region
    // enters through the filter instead.
    ce = session.client("ce", "us-east-1");
  } catch (const std::exception& e) {
    if (error_code) *error_code = kit::error_name(e);
    return std::nullopt;
  }
  // Cut to the date because Cost Explorer takes whole days here and its End is exclusive: a scan
  // on the 31st asks from the 1st to the 31st and gets 30 full days, without the unfinished scan
  // day. MONTHLY may split the range into two periods, which sum_on_demand adds together.
  const Timestamp day = scan_time.date_only();
  Json request = {
      {"TimePeriod", {{"Start", day.plus_days(-30).date_text()}, {"End", day.date_text()}}},
      {"Granularity", "MONTHLY"},
      {"Metrics", {"UnblendedCost"}},
      {"Filter", {{"Dimensions", {{"Key", "SERVICE"}, {"Values", {"Amazon Bedrock"}}}}}},
      {"GroupBy", Json::array({{{"Type", "DIMENSION"}, {"Key", "USAGE_TYPE"}}})},
  };
  Json limits = Json::array();
  if (scope.region)
    limits.push_back({{"Dimensions", {{"Key", "REGION"}, {"Values", Json::array({*scope.region})}}}});
  if (scope.linked_account)
    limits.push_back(
        {{"Dimensions", {{"Key", "LINKED_ACCOUNT"}, {"Values", Json::array({*scope.linked_account})}}}});
  if (!limits.empty()) {
    // The service filter is copied into the list before the next line replaces it. The And then
    // holds at least two conditions, as Cost Explorer requires; without limits, the plain service
    // filter stays as it was.
    limits.insert(limits.begin(), request["Filter"]);
    request["Filter"] = {{"And", limits}};
  }
  // Every page counts: a spend read from the first page alone would understate the account's.
  std::vector<Json> pages;
  try {
    aws::PageWalk walk("ce", "GetCostAndUsage");
    while (true) {
      pages.push_back(ce->call("GetCostAndUsage", request));
      auto token = json_string(pages.back(), "NextPageToken");
      if (!token || token->empty()) break;
      walk.next(*token);
      // The same request is sent again with only the token changed, so filter and grouping are
      // identical on every page.
      request["NextPageToken"] = *token;
    }
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("AWS-BEDROCK-004: CE get_cost_and_usage failed ({})", kit::error_name(e));
    if (error_code) *error_code = kit::error_name(e);
    // Pages already read are discarded when a later one fails, so the caller gets no spend rather
    // than a partial one.
    return std::nullopt;
  }
  double spend = 0.0;
  for (const Json& page : pages) spend += sum_on_demand(page);
  return spend;
}

// Builds advice only: there is no CLI script or Terraform, because the move to batch happens in
// the application.
Remediation BatchCompatibleBedrockTraffic::generate_remediation(const Finding& finding) const {
  // Every value lands in a "#" comment: only numbers go there (text could carry a newline and start a
  // live line); an unknown saving says so.
  const std::string concentration = kit::evidence_number_text(finding.evidence, "concentration_pct", 0);
  const std::string window = kit::evidence_number_text(finding.evidence, "window_hours", 0);
  // Only a key that is present and null means the spend could not be read; a stored 0 is a real
  // amount and is printed as a number.
  const bool savings_unknown = finding.evidence.is_object() && finding.evidence.contains("potential_batch_savings_usd") &&
                               finding.evidence.at("potential_batch_savings_usd").is_null();
  const std::string savings =
      savings_unknown ? "unknown"
                      : kit::evidence_number_text(finding.evidence, "potential_batch_savings_usd", 0);
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = kit::lines({
          "# Bedrock Batch Inference Opportunity",
          "# Observed concentration: " + concentration + "% of invocations in " + window + "h window",
          "# Estimated savings (up to 50% of on-demand): ~$" + savings + "/mo",
          "# Actions to evaluate:",
          "#   1. Identify which workloads can tolerate batch latency",
          "#   2. Review Bedrock Batch Inference prerequisites and limits",
          "#   3. Pilot batch mode on one workload, compare results + cost",
          "#   4. Migrate approved workloads; keep on-demand for interactive",
          std::string("# Docs: ") + BATCH_INFERENCE_DOCS,
      }),
      .preconditions = {"Confirm batch-compatible workloads exist (identify via app-level logs)",
                        "Validate latency tolerance with product stakeholders",
                        "Review Bedrock Batch Inference quotas and supported models",
                        "Plan input/output S3 bucket structure for batch jobs"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {},
      .reversible = true,
      .risk_summary =
          "No execution risk — advisory only. Cutover requires application-level changes and "
          "latency-tolerance "
          "validation.",
  };
}

// The level does not depend on the resource, whose content is never read; it only has to be a JSON
// object, and anything else throws.
BlastRadiusLevel BatchCompatibleBedrockTraffic::assess_impact_reach(aws::Session&, const Json& resource,
                                                                    const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::overprovisioned::batchable_model_traffic
