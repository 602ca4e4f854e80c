/*
 * Finds Bedrock provisioned throughputs (PTs) whose hourly utilization stays low and proposes
 * deleting them through a guarded script. scan lists a region's PTs, reads tags and metrics ahead
 * side by side, then judges each PT in listing order: status, exemption, p95, confidence, price. A
 * failure before the walk ends the region's scan, while a failure on one PT drops only that PT.
 * Findings carry their numbers as evidence, from which generate_remediation rebuilds the script,
 * the alert and the risk text. The p95 calculation exists twice, in compute_p95 and in the
 * script's awk, and the two must agree.
 */
#include "drossmark/rules/commitment_mismatch/underused_provisioned_throughput.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "aws/pagination.hpp"
#include "drossmark/core/evidence_grade.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::commitment_mismatch::underused_provisioned_throughput {
namespace {
using core::rehearsal::ApiCallDescriptor;
using kit::Confidence;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const char* LOGGER = "drossmark.rules.commitment_mismatch.underused_provisioned_throughput";
constexpr const char* IMPACT_REACH_REASON =
    "Deleting an active Provisioned Throughput reservation before its commitment term ends may incur AWS "
    "early-termination charges. Traffic currently routed to this PT will need on-demand failover or will "
    "receive "
    "HTTP 429 errors. No customer data is destroyed.";
// AWS tag keys are case-sensitive, so the capitalised and lower-case spellings are separate
// entries.
const std::vector<std::string> OWNER_KEYS = {"Owner", "owner", "Team", "team", "cost-centre", "CostCentre"};

// Gathers all pages before anything is judged. An error on a later page propagates and discards
// the pages already read, so scan never works on a partial listing.
std::vector<Json> list_provisioned_throughputs(aws::Client& bedrock) {
  std::vector<Json> summaries;
  std::string token;
  aws::PageWalk walk("bedrock", "ListProvisionedModelThroughputs");
  while (true) {
    Json params = {{"maxResults", 100}};
    if (!token.empty()) params["nextToken"] = token;
    Json page = bedrock.call("ListProvisionedModelThroughputs", params);
    for (const Json& s : kit::members(page, "provisionedModelSummaries")) summaries.push_back(s);
    token = json_string(page, "nextToken").value_or("");
    // An absent and an empty token both mean the last page; only a non-empty token reaches the
    // page walk and the next request.
    if (token.empty()) return summaries;
    walk.next(token);
  }
}

// Kept apart from tags_in so that the raw answer can be fetched ahead of time and parsed by
// whoever uses it.
Json tags_read(aws::Client& bedrock, const std::string& arn) {
  return bedrock.call("ListTagsForResource", {{"resourceARN", arn}});
}
// Bedrock spells the tag fields in lower case, hence the explicit "key" and "value". When
// fetch_tags is the caller, an exception from here ends in its handler and the PT stays unjudged.
TagMap tags_in(const Json& answer) {
  return kit::tags_from_list(kit::members(answer, "tags"), kit::MissingTagField::Raise, "key", "value");
}

// The PT's hourly utilization averages over the window; none when they could not be read.
std::optional<Json> utilization_read(const kit::Scan& s, CloudWatchMetricsCollector& cw,
                                     const std::string& pt_id) {
  // Both the read ahead and the walk go through this call, so they ask for the same metric, period
  // and window. The window is tied to the scan time rather than the current clock. With one
  // average an hour, 14 days give at most 336 datapoints.
  return cw.get_metric_statistics_checked("AWS/Bedrock", "ProvisionedModelThroughputUtilization",
                                          Json::array({{{"Name", "ProvisionedModelId"}, {"Value", pt_id}}}),
                                          {.statistics = std::vector<std::string>{"Average"},
                                           .period_seconds = 3600,
                                           .lookback_days = LOOKBACK_DAYS,
                                           .scan_time = s.scan_time()});
}

// A PT's reads made ahead: its tags, and its utilization on a collector of its own.
struct ThroughputAhead {
  // Filled by read_ahead in scan and taken by fetch_tags.
  kit::CallAhead tags;
  // Filled only for a PT that is in service and not exempt; item_metrics picks it up in the walk.
  kit::MetricsAhead metrics;
};

// The PT's tags; none when they could not be read (recorded): its exemption is then unknown, so the
// PT is not judged.
std::optional<TagMap> fetch_tags(aws::Client& bedrock, const kit::Scan& s, const std::string& arn,
                                 const kit::CallAhead& ahead) {
  // The callable handed to take is the same request that read_ahead makes. Parsing sits inside the
  // try as well, so an unreadable tag list counts as a failed read and not as a PT without tags.
  try {
    return tags_in(ahead.take([&] { return tags_read(bedrock, arn); }));
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to fetch tags for PT {}: {}", arn, e.what());
    s.absorb_failure("bedrock:ListTagsForResource", e, 1);
    return std::nullopt;
  }
}

// Gives the model name that the price lookup uses as part of its key. modelArn is preferred, then
// foundationModelArn, then the plain modelId, and "unknown" when none of them yields text.
std::string model_id_of(const Json& pt) {
  std::string arn = json_string(pt, "modelArn").value_or("");
  if (arn.empty()) arn = json_string(pt, "foundationModelArn").value_or("");
  // Keeps what follows the last slash: "...:foundation-model/my-model" becomes "my-model". An ARN
  // without a slash is kept whole, and one that ends in a slash leaves nothing and falls through
  // to modelId.
  if (auto slash = arn.rfind('/'); slash != std::string::npos) arn = arn.substr(slash + 1);
  if (!arn.empty()) return arn;
  return json_string(pt, "modelId").value_or("unknown");
}

// A count of zero is treated like a missing one, so modelUnits 0 with desiredModelUnits 2 gives 2.
// The result is 0 when neither field has a usable number, and scan then reports no amount.
long long model_units_of(const Json& pt) {
  for (const char* key : {"modelUnits", "desiredModelUnits"}) {
    auto units = json_number(pt, key);
    if (units && *units != 0) return static_cast<long long>(std::trunc(*units));
  }
  return 0;
}

// Writes an unknown number as null, so the key stays in the evidence and the reader can tell "not
// known" from zero.
Json optional_json(const std::optional<double>& x) {
  return x ? Json(*x) : Json(nullptr);
}

// An identifier from the evidence, the fallback when the key is absent; anything but text is refused.
std::string evidence_id(const Json& evidence, const std::string& key, const std::string& fallback) {
  // Three cases are kept apart: an absent key gives the fallback, an explicit null gives empty
  // text, and a value of another type throws. A null therefore does not silently turn into the
  // finding's resource id.
  if (!evidence.is_object()) throw std::invalid_argument("finding evidence must be a map");
  auto it = evidence.find(key);
  if (it == evidence.end()) return fallback;
  if (it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument("evidence \"" + key + "\" must be text");
  return it->get<std::string>();
}

// A number placed unsanitised into the script's comments and the alert: only a JSON number is accepted.
std::string evidence_number(const Json& evidence, const std::string& key) {
  // An absent key reads as "0", but a null is not a number and throws. generate_remediation calls
  // evidence_id first, which has by then refused evidence that is not a map.
  auto it = evidence.find(key);
  if (it == evidence.end()) return "0";
  if (!it->is_number()) throw std::invalid_argument("evidence \"" + key + "\" must be a number");
  return kit::plain_text(*it);
}
// What the deletion moves rather than ends, told beside the amount: the whole charge the deletion stops
// (when priced) and the traffic still served, which goes on-demand at a per-token price the scan cannot
// read. The amount counts only the unused share, the saving that holds whatever that traffic costs.
std::string on_demand_replacement_text(double p95, long long units, std::optional<double> amount,
                                       std::optional<double> whole_charge) {
  std::string text;
  // The comparison of amounts needs both figures. For a PT that costs 1,000 USD a month at a p95
  // of 25%, the unused share is 750 USD; without a usable price only the sentence about the
  // remaining traffic is returned.
  if (amount && whole_charge)
    text = "The amount ($" + money_text(*amount) +
           " a month) is the unused share of the PT's whole charge ($" + money_text(*whole_charge) +
           " a month), which deleting it ends. ";
  // Ends without a full stop, which replacement_risk adds itself.
  return text + "The traffic this PT still serves (p95 " + float_text(p95) + "% of " + std::to_string(units) +
         " model units) moves to on-demand invocation, billed per token at the model's on-demand price, "
         "which the "
         "scan does not price (the pricing snapshot holds no on-demand token prices)";
}

// The risk summary's word on the on-demand cost, rebuilt from the finding's numbers.
std::string replacement_risk(const Json& evidence) {
  const auto p95 = json_number(evidence, "p95_utilization_pct");
  const auto units = json_number(evidence, "model_units");
  // Written as a negated comparison so that NaN is turned away together with zero and negative
  // values. At a p95 of zero there is no served traffic to speak of, and the summary gets no
  // addition.
  if (!p95 || !units || !(*p95 > 0)) return "";
  // The leading space joins this text to the risk summary that it is appended to. The amounts may
  // be absent; the text then leaves out the comparison.
  return " " +
         on_demand_replacement_text(*p95, static_cast<long long>(std::trunc(*units)),
                                    json_number(evidence, "monthly_waste_usd"),
                                    json_number(evidence, "whole_monthly_charge_usd")) +
         ".";
}
}  // namespace

// The last path segment serves as CloudWatch dimension, resource id and script argument alike:
// "...:provisioned-model/abc123" gives "abc123". Text without a slash is returned whole, and empty
// text becomes "unknown".
std::string extract_pt_id_from_arn(const std::string& arn) {
  if (arn.empty()) return "unknown";
  auto slash = arn.rfind('/');
  return slash == std::string::npos ? arn : arn.substr(slash + 1);
}

// Picks an actual sample by rank, without interpolation. With 336 values the index is 336 * 95 /
// 100 = 319 in integer arithmetic, the 320th smallest; with 20 values it is 19, the largest. The
// argument is taken by value, so sorting leaves the caller's order alone. No values give no result
// rather than zero, which would look like an idle PT.
std::optional<double> compute_p95(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return values[std::min(n * 95 / 100, n - 1)];
}

// The rule runs per region: one listing is planned as a fixed call, while the tag and metric reads
// depend on how many PTs that listing returns.
UnderUtilisedBedrockPT::UnderUtilisedBedrockPT(
    std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
    : BaseRule({
          .rule_id = "AWS-BEDROCK-001",
          .resource_type = "bedrock:provisioned-throughput",
          .category = kit::Category::COMMITMENT_MISMATCH,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-BEDROCK-001"),
          .api_calls = {ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                                          "Enumerate PT reservations in the region"),
                        ApiCallDescriptor("bedrock", "list_tags_for_resource", "per_resource", std::nullopt,
                                          "Fetch tags for each PT for ownership signal"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", std::nullopt,
                                          "ProvisionedModelThroughputUtilization per PT (14-day window)")},
          .is_global = false,
      }),
      SnapshotPrices(std::move(prices)) {}

// Works in three stages: obtain the client and the listing, start the reads ahead, then judge each
// PT in order. The early returns of the first stage record their failure, so an empty result can
// be told from a region that has no PTs.
std::vector<Finding> UnderUtilisedBedrockPT::scan(aws::Session& session, const std::string& region,
                                                  const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  std::shared_ptr<aws::Client> bedrock;
  try {
    bedrock = s.client("bedrock");
  } catch (const std::exception& e) {
    log::get(LOGGER)->warn(
        "AWS-BEDROCK-001: Bedrock client not available in {} ({}). Bedrock may not be GA in this region.",
        region, kit::error_name(e));
    // Recorded under the listing's name, since the listing is what could not be done without a
    // client.
    s.absorb_failure("bedrock:ListProvisionedModelThroughputs", e);
    return {};
  }
  // Declared outside the try because both callbacks below index into it. It must not change while
  // the walk runs, as they hold references to its elements.
  std::vector<Json> summaries;
  try {
    summaries = list_provisioned_throughputs(*bedrock);
  } catch (const std::exception& e) {
    // An answer that came but could not be read is no question of permissions.
    if (const auto detail = kit::unreadable_answer(e))
      log::get(LOGGER)->warn(
          "AWS-BEDROCK-001: list_provisioned_model_throughputs failed in {}: its answer could not be read ({})",
          region, *detail);
    else
      log::get(LOGGER)->warn(
          "AWS-BEDROCK-001: list_provisioned_model_throughputs failed in {}. Required IAM: "
          "bedrock:ListProvisionedModelThroughputs. ({})",
          region, kit::error_name(e));
    s.absorb_failure("bedrock:ListProvisionedModelThroughputs", e);
    return {};
  }
  if (summaries.empty()) return {};
  // The scan's common collector; item_metrics receives it together with the PT's own collector
  // from the reads ahead.
  CloudWatchMetricsCollector cw(session, region);

  // Only the judging callback appends here. read_ahead runs side by side with other reads and must
  // leave this list and item_reads alone.
  std::vector<Finding> findings;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  kit::ItemReads item_reads(s, {{"bedrock", "ListTagsForResource"}, {"cloudwatch", "GetMetricStatistics"}},
                            summaries.size());
  // A PT's reads ahead, the walk's own under its conditions: the tags of a PT in service, and for one no
  // exemption keeps out its utilization. Nothing recorded.
  const auto read_ahead = [&](std::size_t i, ThroughputAhead& ahead) {
    // The order of conditions mirrors the judging callback: status, then tags, then exemption. If
    // the two drift apart, calls are spent on PTs that the walk drops anyway.
    const Json& pt = summaries[i];
    const std::string arn = kit::required_text(pt, "provisionedModelArn", "ListProvisionedModelThroughputs");
    if (json_string(pt, "status").value_or("unknown") != "InService") return;
    // A null pointer means there is no answer to parse, and without tags the exemption cannot be
    // decided, so the metric read is not started either.
    const Json* tags = ahead.tags.make([&] { return tags_read(*bedrock, arn); });
    // Asks the exemption checker directly, where the walk uses the scan's own is_exempt with the
    // PT id.
    if (!tags || kit::is_exempt(s.exemption_checker(), tags_in(*tags), s.scan_time())) return;
    // The result is dropped on purpose: the call is made for what it leaves in ahead.metrics.
    utilization_read(s, kit::metrics_ahead(s, ahead.metrics), extract_pt_id_from_arn(arn));
  };
  // The PTs' tags and utilization are read side by side; the walk judges each in listing order.
  kit::walk_with_reads_ahead<ThroughputAhead>(
      summaries.size(),
      std::min(kit::reads_at_once({{"bedrock", "ListTagsForResource"}}), kit::metric_reads_at_once()),
      read_ahead, [&](std::size_t i, ThroughputAhead& ahead) {
        const Json& pt = summaries[i];
        // Wraps the whole judgement, so one malformed entry is skipped and the PTs after it are
        // still judged.
        try {
          // Held in a variable so that it lasts until this PT is finished, including on every
          // early return below.
          const auto turn = item_reads.item();
          const std::string arn =
              kit::required_text(pt, "provisionedModelArn", "ListProvisionedModelThroughputs");
          const std::string pt_id = extract_pt_id_from_arn(arn);
          const std::string model_id = model_id_of(pt);
          const long long units = model_units_of(pt);
          // The default doubles as the commitment part of the price lookup, so its spelling
          // matters.
          const std::string commitment = json_string(pt, "commitmentDuration").value_or("NoCommitment");
          const std::string status = json_string(pt, "status").value_or("unknown");
          // A missing status has become "unknown" and is dropped here too. The script repeats this
          // condition before it deletes.
          if (status != "InService") return;

          const auto read_tags = fetch_tags(*bedrock, s, arn, ahead.tags);
          if (!read_tags) return;
          const TagMap& tags = *read_tags;
          // Checked before the metrics are used, so an exempt PT costs no CloudWatch read.
          if (s.is_exempt(pt_id, tags)) return;

          CloudWatchMetricsCollector& item_cw = kit::item_metrics(ahead.metrics, cw);
          const auto datapoints = utilization_read(s, item_cw, pt_id);
          // Both a failed read and an empty answer end the judgement, but only the failed read is
          // recorded. An empty answer does not count as zero utilization.
          if (!datapoints || datapoints->empty()) {
            log::get(LOGGER)->debug("AWS-BEDROCK-001: No CloudWatch data for PT {} — skipping", pt_id);
            // A failed read is no evidence of idle capacity: the PT stays unjudged.
            if (!datapoints)
              s.absorb_failure(kit::metric_operation("AWS/Bedrock", "ProvisionedModelThroughputUtilization"),
                               item_cw.last_failure(), 1);
            return;
          }
          // A datapoint without a numeric average is left out. Counting it as zero would pull the
          // p95 down and make a busy PT look idle.
          std::vector<double> averages;
          for (const Json& dp : *datapoints)
            if (auto avg = json_number(dp, "Average")) averages.push_back(*avg);
          // Protects the two steps below: compute_p95 would return nothing to dereference, and the
          // mean would divide by zero.
          if (averages.empty()) return;

          const double p95 = *compute_p95(averages);
          double sum = 0.0;
          for (double a : averages) sum += a;
          // Goes into the evidence only; the decision rests on the p95. With 316 hours at 5% and
          // 20 hours at 90%, the mean is about 10% while the p95 is 90%, which shows the peaks the
          // capacity has to carry.
          const double mean = sum / static_cast<double>(averages.size());
          if (p95 >= LOW_CONFIDENCE_MAX) return;

          // The bounds are exclusive, so a p95 equal to one falls into the weaker band. LOW is the
          // remainder, since values at or above its bound have already returned.
          Confidence confidence = p95 < HIGH_CONFIDENCE_MAX     ? Confidence::HIGH
                                  : p95 < MEDIUM_CONFIDENCE_MAX ? Confidence::MEDIUM
                                                                : Confidence::LOW;
          // The 24 expected samples a day follow from the 3600-second period in utilization_read;
          // change one and the other has to follow. Only datapoints that had an average are
          // counted.
          const auto density = core::evidence_grade::assess_sample_density(
              static_cast<long long>(averages.size()), LOOKBACK_DAYS, 24);
          // Sparse data lowers HIGH by one step and leaves the weaker bands alone. The staleness
          // check below does the same, so both together still end at MEDIUM.
          if (confidence == Confidence::HIGH && !density.is_sufficient) confidence = Confidence::MEDIUM;
          // An unknown age counts as stale, while an age exactly at the limit is still fresh.
          const auto age = prices().bedrock_snapshot_age_days();
          const bool stale = !age || *age > STALE_SNAPSHOT_DAYS;
          if (confidence == Confidence::HIGH && stale) confidence = Confidence::MEDIUM;

          // Looked up even when the snapshot is stale: the price is then shown in the evidence but
          // not used for an amount.
          const auto price = prices().get_bedrock_pt_price(model_id, commitment, region);
          // Unused unit-hours a month. At a p95 of 25%, 4 units leave 0.75 * 4 = 3 units idle in
          // each hour of the month.
          const double wasted_mu_hours =
              units != 0
                  ? round_half_even((1.0 - p95 / 100.0) * static_cast<double>(units) * HOURS_PER_MONTH, 2)
                  : 0.0;
          // The amount is the unused share of the charge. Deleting the PT stops its whole charge, but the
          // traffic it still serves then runs on demand at a per-token price the scan cannot read: only the
          // idle share is a saving the user can count on. The whole charge is told beside it.
          std::optional<double> monthly_waste, whole_charge;
          // Without a price, with a stale snapshot or with no units, the finding is still
          // reported, only without an amount.
          if (price && !stale && units != 0) {
            // Multiplies the hours already rounded for the evidence, so the shown amount can be
            // recomputed from the shown hours and price.
            monthly_waste = round_half_even(wasted_mu_hours * *price, 2);
            whole_charge = round_half_even(static_cast<double>(units) * HOURS_PER_MONTH * *price, 2);
          }

          // generate_remediation reads the PT id, model, units, commitment, p95 and both charges
          // back from here. The numbers must stay JSON numbers, because evidence_number refuses
          // text.
          Json evidence = {
              {"provisioned_model_arn", arn},
              {"provisioned_model_id", pt_id},
              {"model_id", model_id},
              {"model_units", units},
              {"commitment_duration", commitment},
              {"status", status},
              {"p95_utilization_pct", round_half_even(p95, 2)},
              {"mean_utilization_pct", round_half_even(mean, 2)},
              {"utilization_datapoints", averages.size()},
              {"wasted_mu_hours_per_month", wasted_mu_hours},
              {"monthly_waste_usd", optional_json(monthly_waste)},
              {"hourly_mu_price_usd", optional_json(price)},
              {"pricing_snapshot_stale", stale},
              {"pricing_snapshot_age_days", age ? Json(*age) : Json(nullptr)},
              {"lookback_days", LOOKBACK_DAYS},
              {"threshold_high_pct", HIGH_CONFIDENCE_MAX},
              {"threshold_medium_pct", MEDIUM_CONFIDENCE_MAX},
              {"threshold_low_pct", LOW_CONFIDENCE_MAX},
              {"sample_coverage_ratio", round_half_even(density.coverage_ratio, 3)},
              {"sample_density_sufficient", density.is_sufficient},
              {"impact_reach_reason", IMPACT_REACH_REASON},
              {"cost_estimate_quality", monthly_waste ? "approximate" : "rough"},
          };
          if (!density.reason.empty()) evidence["confidence_downgrade_reason"] = density.reason;
          // What the deletion moves beside the saving: the traffic the PT still serves goes on-demand, and
          // the whole charge the deletion ends is more than the amount.
          if (p95 > 0) {
            // At a p95 of zero the whole charge equals the amount, so it is added only when some
            // traffic is served.
            if (whole_charge) evidence["whole_monthly_charge_usd"] = *whole_charge;
            // Uses the rounded p95, the same figure as in the evidence, so this note and the later
            // risk summary quote one number.
            evidence["on_demand_replacement_note"] =
                on_demand_replacement_text(round_half_even(p95, 2), units, monthly_waste, whole_charge);
          }
          // AWS refuses to delete a PT before its commitment term ends: the saving starts then.
          if (auto expires = json_string(pt, "commitmentExpirationTime"); expires && !expires->empty())
            evidence["commitment_expiration_time"] = *expires;
          kit::PriceTrail price_trail;
          if (!price)
            price_trail.unpriced(pricing::price_source::missing_price("bedrock_provisioned_throughput",
                                                                      model_id + "|" + commitment, region));
          else if (stale && units != 0)
            price_trail.unpriced("The pricing snapshot's Bedrock provisioned-throughput prices are stale (" +
                                 (age ? std::to_string(*age) + " days old" : std::string("age unknown")) +
                                 "): no amount is given until a refreshed snapshot is supplied");
          else
            // AWS publishes no price list copy of provisioned throughput that names the models.
            price_trail.fallback(
                "The Bedrock provisioned-throughput price of " + model_id + " (" + commitment +
                ") is the built-in table's (the pricing snapshot's bedrock_provisioned_throughput), "
                "not AWS's list price for " +
                region);
          // Has to happen before the evidence is moved into the finding below.
          price_trail.mark(evidence);

          // The amount may be absent and is passed on as such, not as zero. The resource id is
          // also what generate_remediation falls back to when the evidence lacks the PT id.
          findings.push_back(s.finding_with_remediation({
              .resource_id = pt_id,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = tags,
              .impact_reach = BlastRadiusLevel::MEDIUM,
              .ownership_signal = kit::ownership(tags, OWNER_KEYS),
              .estimated_monthly_waste_usd = monthly_waste,
              .adjusted_monthly_waste_usd = s.adjusted_waste(monthly_waste),
              .pricing_basis = "bedrock-pt-snapshot",
          }));
        } catch (...) {
          // Catches everything, including errors from malformed fields, and names the entry by its
          // ARN field.
          s.skip_item("bedrock:ListProvisionedModelThroughputs", pt, "provisionedModelArn");
        }
      });
  return findings;
}

// Builds the complete proposal first and lets two final checks withhold its commands. Evidence of
// the wrong type throws before any script text is put together.
Remediation UnderUtilisedBedrockPT::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  // The id and the region become script arguments, so the placed values are kept whole for the
  // executability check at the end. Model and commitment appear only in comments and the alert,
  // where sanitised text is enough.
  const auto pt = kit::place_shell_arg(evidence_id(evidence, "provisioned_model_id", finding.resource_id));
  const auto region = kit::place_shell_arg(finding.region);
  const std::string model = kit::sanitize_shell_arg(evidence_id(evidence, "model_id", "unknown"));
  const std::string units = evidence_number(evidence, "model_units");
  const std::string commitment =
      kit::sanitize_shell_arg(evidence_id(evidence, "commitment_duration", "unknown"));
  const std::string p95 = evidence_number(evidence, "p95_utilization_pct");
  const std::string& rule = rule_id();
  // May be absent, in which case its place in the script is an empty line; the last step of this
  // method deals with an unknown account.
  const auto guard = kit::account_guard(finding.account_id, finding.region);

  // In the script every check exits before the deletion: account guard, status, commitment end,
  // fresh p95, typed confirmation, then tags. Commitment times are compared as text, which works
  // because ISO 8601 sorts by time. The awk rank int(NR * 95 / 100) + 1 counts from one and so
  // picks the same sample as compute_p95: 336 values give the 320th. The 14 days and 80% are
  // literals here and must follow the scan's window and upper bound.
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, "Delete Provisioned Throughput " + pt.sanitized),
          "# Model: " + model + " | Units: " + units + " | Commitment: " + commitment,
          "# p95 utilisation (14d): " + p95 + "%",
          "#",
          "# WARNING: If this PT is still inside its " + commitment + " commitment term,",
          "# AWS may charge early-termination fees. Verify commitment end-date",
          "# before running this script. When in doubt, let the term expire and",
          "# simply do not renew.",
          "set -euo pipefail",
          guard.value_or(""),
          "",
          "PT_ID=\"" + pt.sanitized + "\"",
          "REGION=\"" + region.sanitized + "\"",
          "",
          "# Preflight: confirm PT is InService",
          "STATUS=$(aws bedrock get-provisioned-model-throughput \\",
          "    --provisioned-model-id \"$PT_ID\" --region \"$REGION\" \\",
          "    --query 'status' --output text)",
          "if [ \"$STATUS\" != \"InService\" ]; then",
          "  echo \"PT $PT_ID is in state '$STATUS', not InService. Aborting.\"",
          "  exit 1",
          "fi",
          "",
          "# Preflight: AWS refuses to delete a PT before its commitment term ends",
          "EXPIRES=$(aws bedrock get-provisioned-model-throughput --provisioned-model-id \"$PT_ID\" \\",
          "    --region \"$REGION\" --query 'commitmentExpirationTime' --output text)",
          "if [ -n \"$EXPIRES\" ] && [ \"$EXPIRES\" != \"None\" ] && [[ \"${EXPIRES:0:19}\" > \"$(date -u "
          "+%Y-%m-%dT%H:%M:%S)\" ]]; then",
          "  echo \"PT $PT_ID is committed until $EXPIRES; it can be deleted only then. Nothing was "
          "deleted.\" >&2",
          "  exit 1",
          "fi",
          "",
          "# Preflight: the PT must still be under-used (p95 of its hourly utilisation over 14 days below "
          "80%)",
          "END_TIME=$(date -u +%Y-%m-%dT%H:%M:%SZ)",
          "START_TIME=$(date -u -d '14 days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u -v-14d "
          "+%Y-%m-%dT%H:%M:%SZ)",
          "HOURLY=$(aws cloudwatch get-metric-statistics --namespace AWS/Bedrock \\",
          "    --metric-name ProvisionedModelThroughputUtilization \\",
          "    --dimensions Name=ProvisionedModelId,Value=\"$PT_ID\" --region \"$REGION\" \\",
          "    --start-time \"$START_TIME\" --end-time \"$END_TIME\" --period 3600 --statistics Average \\",
          "    --query 'Datapoints[].Average' --output text) || {",
          "  echo \"Cannot read the utilisation of PT $PT_ID (aws cloudwatch get-metric-statistics); nothing "
          "was "
          "deleted.\" >&2",
          "  exit 1",
          "}",
          "P95=$(printf '%s\\n' \"$HOURLY\" | tr '\\t' '\\n' | awk 'NF && $1 != \"None\"' | sort -g |",
          "    awk '{v[NR] = $1} END {if (NR == 0) exit 1; i = int(NR * 95 / 100) + 1; if (i > NR) i = NR; "
          "print v[i]}') || {",
          "  echo \"No utilisation data for PT $PT_ID over the last 14 days; nothing was deleted.\" >&2",
          "  exit 1",
          "}",
          "if awk -v p=\"$P95\" 'BEGIN {exit !(p >= 80)}'; then",
          "  echo \"PT $PT_ID now runs at a p95 utilisation of $P95% (80% or more); nothing was deleted.\" "
          ">&2",
          "  exit 1",
          "fi",
          "",
          // -r: the answer is read as typed (shellcheck SC2162).
          "read -r -p \"Delete PT $PT_ID (irreversible; may incur term-end fees)? Type YES: \" CONFIRM",
          "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi",
          "",
          "PT_ARN=$(aws bedrock get-provisioned-model-throughput --provisioned-model-id \"$PT_ID\" \\",
          "    --region \"$REGION\" --query 'provisionedModelArn' --output text)",
          // A deletion: a parking tag keeps the provisioned throughput, as it keeps every resource a
          // script would remove.
          kit::tag_recheck_text(kit::OwnTags::BEDROCK, "\"$PT_ARN\"", "\"$REGION\"", "PT $PT_ID", finding,
                                kit::Parking::Honoured),
          "aws bedrock delete-provisioned-model-throughput \\",
          "    --provisioned-model-id \"$PT_ID\" --region \"$REGION\"",
          "echo \"Deleted PT $PT_ID.\"",
      }),
      .terraform = std::nullopt,
      .openops = kit::lines({
          "# Bedrock PT Utilisation Alert",
          "# PT: " + pt.sanitized + " (" + model + ", " + units + " MU, " + commitment + ")",
          "# p95 utilisation: " + p95 + "% over 14 days",
          "# Action: do not renew at term end; route traffic to on-demand.",
      }),
      .preconditions =
          {"Verify current commitment term end-date and any early-termination fees",
           "Deploy on-demand failover logic BEFORE deletion (traffic routed to this PT will otherwise "
           "receive HTTP 429 errors)",
           "Confirm no dependent application relies on latency guarantees of this PT",
           "Archive CloudWatch utilisation data for post-mortem"},
      .estimated_effort_minutes = 45,
      .rollback_steps =
          {"WARNING: Deletion is effectively irreversible. Re-purchase Provisioned Throughput for the "
           "same model (subject to AWS availability and a new commitment term)."},
      .reversible = false,
      .risk_summary =
          "Medium risk: no customer data destroyed, but in-flight traffic may see 429 errors if on-demand "
          "failover is not in place. Commitment-term fees may apply." +
          replacement_risk(evidence),
  };
  // Both values that the script receives as arguments are passed on; a further argument would have
  // to join this list.
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&pt, &region});
  // Runs last, on the result of the step above, so the commands have to pass both conditions to
  // remain in the proposal.
  return kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
}

// The level does not depend on the arguments and matches the one scan puts into the finding.
BlastRadiusLevel UnderUtilisedBedrockPT::assess_impact_reach(aws::Session&, const Json&,
                                                             const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::commitment_mismatch::underused_provisioned_throughput
