/*
 * Finds SageMaker endpoints in service whose production variants had no invocations over a
 * lookback window, prices what their instances cost per month, and writes a guarded delete
 * proposal for each finding. The scan lists the endpoints once, then a read-ahead step fetches
 * tags, descriptions and metrics per endpoint, and a walk takes those answers and judges each
 * endpoint. The two steps share only an `EndpointAhead` and the same small read functions, so
 * their conditions must stay in step. An endpoint whose tags, variants or metrics cannot be read
 * is skipped, not reported as idle. The remediation works later from the finding alone, so its
 * script repeats the status, activity and tag checks before deleting.
 */
#include "drossmark/rules/idle/idle_inference_endpoint.hpp"

#include <cmath>
#include <map>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/activity_recheck.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/removal_finding.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/rules/threshold_limits.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::idle::idle_inference_endpoint {

const std::map<std::string, double> ENDPOINT_HOURLY_PRICE = {
    {"ml.t2.medium", 0.065}, {"ml.t2.large", 0.128},   {"ml.t2.xlarge", 0.256},   {"ml.m5.large", 0.128},
    {"ml.m5.xlarge", 0.256}, {"ml.m5.2xlarge", 0.512}, {"ml.m5.4xlarge", 1.024},  {"ml.c5.large", 0.119},
    {"ml.c5.xlarge", 0.238}, {"ml.c5.2xlarge", 0.476}, {"ml.g4dn.xlarge", 0.736}, {"ml.g4dn.2xlarge", 1.052},
    {"ml.g5.xlarge", 1.408}, {"ml.p3.2xlarge", 4.284},
};

namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const std::string LOGGER = "drossmark.rules.idle.idle_inference_endpoint";
// The namespace and metric name are used by the scan's reads, its failure records and the recheck
// in the generated script. Sharing them keeps the script testing the same activity that the
// finding was based on.
constexpr const char* NAMESPACE = "AWS/SageMaker";
constexpr const char* METRIC = "Invocations";
constexpr const char* KIND = "SageMaker endpoint";
constexpr const char* IMPACT_REACH_REASON =
    "Endpoints serve client inference traffic; deletion breaks any caller still invoking it even if "
    "CloudWatch "
    "shows zero invocations";

// The window from thresholds["AWS-SM-002"]["lookback_days"], checked once per scan.
int lookback_days(const kit::Scan& s) {
  // The default applies silently when the rule has no thresholds or no lookback_days entry. Only a
  // value that is present but refused reaches the warning below.
  const auto& thresholds = s.options().thresholds;
  auto rule = thresholds.find(s.rule().rule_id());
  if (rule == thresholds.end()) return LOOKBACK_DAYS;
  auto it = rule->second.find("lookback_days");
  if (it == rule->second.end()) return LOOKBACK_DAYS;
  const double days = it->second;
  // A value is used only when a limit is registered for this rule and accepts it, so with no
  // registered limit the default wins even over a sensible number. The cast to int comes after the
  // check, because the threshold is held as a double.
  const auto* limit = threshold_limits::find(s.rule().rule_id(), "lookback_days");
  if (limit && threshold_limits::accepts(*limit, days)) return static_cast<int>(days);
  log::get(LOGGER)->warn("AWS-SM-002: threshold lookback_days must be {}, got {}; using {}",
                         limit ? limit->accepted : std::string("a whole number of days"), float_text(days),
                         LOOKBACK_DAYS);
  return LOOKBACK_DAYS;
}

// An endpoint's reads made ahead (read_ahead): its tags, its description and its configuration's, as
// answered or as they failed, and its invocations on a collector of its own.
struct EndpointAhead {
  kit::CallAhead tags;
  kit::CallAhead endpoint;
  kit::CallAhead config;
  kit::MetricsAhead metrics;
};

// Every page of the endpoint's tags, as one array.
Json tags_read(aws::Client& sagemaker, const std::string& arn) {
  // Used both ahead of the walk and as the walk's own read, so the two make the same request and
  // leave pages in the shape that `tags_in` expects.
  return Json(sagemaker.paginate_all("ListTags", {{"ResourceArn", arn}}));
}
// Flattens the pages into one map, and a key seen again on a later page replaces the earlier
// value. No tags gives an empty map, which means "read, but untagged"; that differs from the
// nullopt `endpoint_tags` returns when the read failed.
TagMap tags_in(const Json& pages) {
  TagMap tags;
  for (const Json& page : pages)
    for (auto& [key, value] : kit::tags_from_list(kit::members(page, "Tags"))) tags[key] = value;
  return tags;
}
Json endpoint_read(aws::Client& sagemaker, const std::string& name) {
  return sagemaker.call("DescribeEndpoint", {{"EndpointName", name}});
}
Json config_read(aws::Client& sagemaker, const Json& config_name) {
  return sagemaker.call("DescribeEndpointConfig", {{"EndpointConfigName", config_name}});
}
// The variant's invocations summed over the window; none when they could not be read.
std::optional<Json> invocations_read(const kit::Scan& s, CloudWatchMetricsCollector& cw, int lookback,
                                     const std::string& name, const Json& variant) {
  // The variant's name is taken here without a check. Both callers first make sure that every
  // variant has a text VariantName, and a new caller must do the same.
  const Json dimensions = Json::array({{{"Name", "EndpointName"}, {"Value", name}},
                                       {{"Name", "VariantName"}, {"Value", variant["VariantName"]}}});
  // One period spans the whole window, so the sum is asked for in a single bucket rather than per
  // day: 30 days gives 30 x 86400 = 2592000 seconds. An absent result means the metric could not
  // be read, and callers must not take it for zero.
  return cw.get_metric_statistics_checked(NAMESPACE, METRIC, dimensions,
                                          {.statistics = std::vector<std::string>{"Sum"},
                                           .period_seconds = lookback * 86400,
                                           .lookback_days = lookback,
                                           .scan_time = s.scan_time()});
}

// The endpoint's tags; none when they could not be read (logged and recorded).
std::optional<TagMap> endpoint_tags(const kit::Scan& s, aws::Client& sagemaker, const std::string& name,
                                    const std::string& arn, const kit::CallAhead& ahead) {
  try {
    // The read passed to `take` is the same one `read_ahead` gives to `make`. A failure from
    // either path lands in the catch below, and the scan then drops the endpoint because an
    // exemption tag might have gone unseen.
    return tags_in(ahead.take([&] { return tags_read(sagemaker, arn); }));
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to fetch tags for endpoint {}: {}", name, kit::error_name(e));
    s.absorb_failure("sagemaker:ListTags", e, 1);
    return std::nullopt;
  }
}

// The hourly price of one instance type from the built-in table (AWS's price copies here hold no
// SageMaker hosting prices), noted on the trail as not being the region's list price.
double instance_hourly_price(const std::string& type, const std::string& region, kit::PriceTrail& trail) {
  auto price = ENDPOINT_HOURLY_PRICE.find(type);
  const bool known = price != ENDPOINT_HOURLY_PRICE.end();
  const double hourly = known ? price->second : DEFAULT_HOURLY_PRICE;
  // The note is written for table hits as well as for defaults, since neither is the region's list
  // price. The wording tells the two apart: ml.g5.xlarge is noted at 1.408 from the rule's table,
  // an unlisted type at the default.
  trail.fallback(
      "No pricing-snapshot price for SageMaker hosting " + type + " in " + region +
      ": priced at the built-in $" + float_text(hourly) + "/instance-hour" +
      (known ? " from the rule's own table" : " (the rule's default for types missing from its table)") +
      ", not AWS's list price for the region");
  return hourly;
}

// The endpoint's configuration name and production variants, and the call that failed (if any).
struct Configuration {
  // Stays null when the description gives no configuration name or could not be read. If only the
  // configuration read fails, the name already found is kept.
  Json config_name = nullptr;
  Json variants = Json::array();
  // What each variant runs now (DescribeEndpoint's CurrentInstanceCount), by variant name: an
  // autoscaled variant may run more, or fewer, instances than its configuration's initial count, and
  // deleting the endpoint ends those.
  std::map<std::string, double> running;
  // Empty means that no read failed, but it does not promise any variants: an endpoint without a
  // configuration name leaves this empty and `variants` empty too. The scan therefore tests both.
  std::string failed_call;
};

Configuration read_configuration(const kit::Scan& s, aws::Client& sagemaker, const std::string& name,
                                 const EndpointAhead& ahead) {
  Configuration c;
  // These two strings follow the request in progress, so the single catch below can name the right
  // one. They must be switched before the second read is made, or its failure would be recorded
  // against DescribeEndpoint.
  std::string call = "SageMaker DescribeEndpoint";
  std::string operation = "sagemaker:DescribeEndpoint";
  try {
    Json endpoint = ahead.endpoint.take([&] { return endpoint_read(sagemaker, name); });
    if (endpoint.contains("EndpointConfigName")) {
      if (!endpoint["EndpointConfigName"].is_string() && !endpoint["EndpointConfigName"].is_null())
        throw kit::MissingField("EndpointConfigName is not text");
      c.config_name = endpoint["EndpointConfigName"];
    }
    for (const Json& variant : kit::members(endpoint, "ProductionVariants")) {
      const auto variant_name = json_string(variant, "VariantName");
      const auto current = json_number(variant, "CurrentInstanceCount");
      // A count of 0 is kept on purpose as a real count, so such a variant is later priced at
      // nothing. A missing, non-numeric or negative count leaves no entry, and pricing falls back
      // to the configuration's initial count.
      if (variant_name && current && *current >= 0) c.running[*variant_name] = *current;
    }
    if (c.config_name.is_string() && !c.config_name.get<std::string>().empty()) {
      call = "SageMaker DescribeEndpointConfig";
      operation = "sagemaker:DescribeEndpointConfig";
      Json config = ahead.config.take([&] { return config_read(sagemaker, c.config_name); });
      c.variants = kit::members(config, "ProductionVariants");
    }
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to describe endpoint config for {}: {}", name, kit::error_name(e));
    s.absorb_failure(operation, e, 1);
    // Clearing the variants along with setting `failed_call` means a failed read never leaves a
    // list that could be judged or priced.
    c.variants = Json::array();
    c.failed_call = call;
  }
  return c;
}

// An endpoint's reads ahead, the walk's own in its order and under its conditions: for one in service its
// tags, for one no exemption or parking keeps out its description and configuration, and for one whose
// variants are all named their invocations, until one cannot be read. Nothing recorded.
void read_ahead(const kit::Scan& s, aws::Client& sagemaker, int lookback, const Json& listed,
                EndpointAhead& ahead) {
  // Each early return leaves the remaining slots of `ahead` unfilled. The conditions copy those of
  // the walk in `scan`, in the same order, so no request is spent on an endpoint the walk would
  // drop. A condition changed there needs the same change here.
  const std::string name = kit::required_text(listed, "EndpointName", "ListEndpoints");
  const std::string arn = kit::required_text(listed, "EndpointArn", "ListEndpoints");
  if (json_string(listed, "EndpointStatus").value_or("") != "InService") return;
  const Json* tags = ahead.tags.make([&] { return tags_read(sagemaker, arn); });
  // A failed tag read stops here just as an exemption does, because the walk goes no further
  // without tags. The exemption test is `kept_out` rather than the scan's `skip`, as recording is
  // left to the walk.
  if (!tags || kit::kept_out(s, tags_in(*tags))) return;
  const Json* endpoint = ahead.endpoint.make([&] { return endpoint_read(sagemaker, name); });
  if (!endpoint) return;
  // This pointer refers into the stored description, so that answer must stay in place until the
  // configuration read below has used it.
  const Json* config_name =
      json_string(*endpoint, "EndpointConfigName") ? &(*endpoint)["EndpointConfigName"] : nullptr;
  if (!config_name || config_name->get<std::string>().empty()) return;
  const Json* config = ahead.config.make([&] { return config_read(sagemaker, *config_name); });
  if (!config) return;
  const Json variants = kit::members(*config, "ProductionVariants");
  if (variants.empty()) return;
  // One unnamed variant cancels all the metric reads, because the walk rejects the whole endpoint
  // in that case.
  for (const Json& variant : variants)
    if (!json_string(variant, "VariantName")) return;
  CloudWatchMetricsCollector& cw = kit::metrics_ahead(s, ahead.metrics);
  for (const Json& variant : variants)
    if (!invocations_read(s, cw, lookback, name, variant)) return;
}

// Both conditions matter: a variant that carries a ServerlessConfig but also an InstanceType is
// priced as running instances, not as free while idle.
bool is_serverless(const Json& variant) {
  const Json* serverless = json_object(variant, "ServerlessConfig");
  return serverless && !variant.contains("InstanceType");
}
}  // namespace

// Declares the rule's identity, its permissions and the calls that `scan` makes. The per-endpoint
// calls here also appear in the `item_reads` list in `scan`, so a read added to the walk belongs
// in both places.
IdleSageMakerEndpoint::IdleSageMakerEndpoint()
    : BaseRule({
          .rule_id = "AWS-SM-002",
          .resource_type = "sagemaker:endpoint",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-SM-002"),
          .api_calls = kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("sagemaker", "list_endpoints", "fixed", 1,
                                          "Paginated list of endpoints"),
                        ApiCallDescriptor("sagemaker", "describe_endpoint", "per_resource", 1,
                                          "Fetch endpoint config and production variants"),
                        ApiCallDescriptor("sagemaker", "describe_endpoint_config", "per_resource", 1,
                                          "Fetch production variant instance types and counts"),
                        ApiCallDescriptor("sagemaker", "list_tags", "per_resource", 1,
                                          "Fetch tags per endpoint"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                          "Invocations metric over lookback")},
                       // What names an idle endpoint (monitoring schedules, inference components,
                       // pipelines...): the reference map's reads, shared by every rule.
                       kit::usage_calls({kit::ResourceType::ENDPOINT})),
      }) {}

// Lists the endpoints, then lets `walk_with_reads_ahead` run two callbacks per endpoint: the first
// fills an `EndpointAhead`, the second judges it and may append to `findings`. The judging order
// goes from cheap to costly: status, tags, configuration, metrics, then usage and price. Every
// early return in the second callback means "no finding for this endpoint".
std::vector<Finding> IdleSageMakerEndpoint::scan(aws::Session& session, const std::string& region,
                                                 const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  const int lookback = lookback_days(s);
  auto sagemaker = s.client("sagemaker");
  CloudWatchMetricsCollector rule_cw(session, region);
  s.account_id_from_sts();
  auto log = log::get(LOGGER);

  std::vector<Finding> findings;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = sagemaker->paginate_all("ListEndpoints");
  kit::ItemReads item_reads(s,
                            {{"sagemaker", "DescribeEndpoint"},
                             {"sagemaker", "DescribeEndpointConfig"},
                             {"sagemaker", "ListTags"},
                             {"cloudwatch", "GetMetricStatistics"}},
                            listed_pages, "Endpoints");
  // These are pointers into `listed_pages`, which must therefore outlive the walk and stay
  // unchanged while both callbacks use them.
  std::vector<const Json*> endpoints = kit::items_of(listed_pages, "Endpoints");
  // The endpoints' tags, descriptions, configurations and invocations are read side by side; the walk
  // judges each in listing order.
  kit::walk_with_reads_ahead<EndpointAhead>(
      endpoints.size(),
      std::min(kit::reads_at_once({{"sagemaker", "DescribeEndpoint"},
                                   {"sagemaker", "DescribeEndpointConfig"},
                                   {"sagemaker", "ListTags"}}),
               kit::metric_reads_at_once()),
      [&](std::size_t i, EndpointAhead& ahead) { read_ahead(s, *sagemaker, lookback, *endpoints[i], ahead); },
      [&](std::size_t i, EndpointAhead& ahead) {
        const Json& endpoint = *endpoints[i];
        try {
          // Held in a named variable so that it lives until the callback ends, whichever return is
          // taken. Dropping the name would destroy it at once.
          const auto turn = item_reads.item();
          // The later call to `last_failure` asks this same collector, so the reads and the
          // failure lookup must go through one `cw`.
          CloudWatchMetricsCollector& cw = kit::item_metrics(ahead.metrics, rule_cw);
          const std::string name = kit::required_text(endpoint, "EndpointName", "ListEndpoints");
          const std::string arn = kit::required_text(endpoint, "EndpointArn", "ListEndpoints");
          const std::string status = json_string(endpoint, "EndpointStatus").value_or("");
          // Endpoints in any other state, such as being created or updated, cost no further reads.
          // The generated script tests for the same state before it deletes.
          if (status != "InService") return;

          const auto read_tags = endpoint_tags(s, *sagemaker, name, arn, ahead.tags);
          if (!read_tags) return;  // exemption and parking unknown
          const TagMap& tags = *read_tags;
          // Runs before the configuration and metrics are read, so exempt or parked endpoints are
          // left out without those requests.
          if (s.skip(name, tags, kit::Parking::Honoured)) return;

          const Configuration config = read_configuration(s, *sagemaker, name, ahead);
          if (!config.failed_call.empty()) {
            kit::warn_skipped(LOGGER, rule_id(), KIND, name, config.failed_call, "variant list");
            return;
          }
          // Invocations are published per variant only: without every variant's name they cannot be read.
          bool variants_known = !config.variants.empty();
          // One missing name is enough to give up: with three variants of which two are named,
          // traffic on the third would go unseen and the endpoint could look idle. An empty list
          // fails as well, since a sum over nothing would be 0.
          for (const Json& variant : config.variants)
            variants_known = variants_known && json_string(variant, "VariantName");
          if (!variants_known) {
            log->warn(
                "{}: skipped {} {}: its production variants are unknown, so its invocations cannot be read",
                rule_id(), KIND, name);
            s.absorb_failure("sagemaker:DescribeEndpointConfig", "NoProductionVariantNames", 1);
            return;
          }

          double invocations = 0.0;
          bool readable = true;
          for (const Json& variant : config.variants) {
            const auto datapoints = invocations_read(s, cw, lookback, name, variant);
            // A partial sum proves nothing. If the first variant reads 0 and the second cannot be
            // read, the endpoint may still be busy, so the loop stops and the endpoint is skipped.
            if (!datapoints) {
              readable = false;
              break;
            }
            invocations += kit::sum_of(*datapoints);
          }
          if (!readable) {
            kit::warn_skipped(LOGGER, rule_id(), KIND, name, kit::metric_call(NAMESPACE, METRIC),
                              "invocation count");
            s.absorb_failure(kit::metric_operation(NAMESPACE, METRIC), cw.last_failure(), 1);
            return;
          }
          // The fraction is dropped before the test, so 0.4 counts as no invocations and 1.0 as
          // use. Only endpoints that pass here are looked up in the reference map, and the
          // evidence can therefore state a total of 0 outright.
          if (std::trunc(invocations) > 0) return;

          // What names the endpoint (a monitoring schedule reads its captured traffic, an inference
          // component runs on it...): the account's services, read once per region.
          const kit::Usage usage =
              kit::usage_of(s, {.type = kit::ResourceType::ENDPOINT, .id = name, .arn = arn});

          const bool has_owner = kit::has_owner_tag(tags);
          // The absence of invocations is settled by now, so only ownership varies: its score is
          // 1.0 without an owner tag and 0.3 with one. A tagged owner is someone to ask first, so
          // it weakens the case for removal.
          const auto confidence = ConfidenceEngine().evaluate({
              {.name = "no_invocations", .value = true, .weight = 0.7, .score = 1.0},
              {.name = "ownership", .value = !has_owner, .weight = 0.3, .score = has_owner ? 0.3 : 1.0},
          });

          double hourly = 0.0;
          bool serverless = false;
          kit::PriceTrail price_trail;
          Json summaries = Json::array();
          for (const Json& variant : config.variants) {
            if (is_serverless(variant)) {
              // Billed per request and duration: nothing while idle.
              serverless = true;
              // The variant is still listed in the evidence, with no type and a count of 0,
              // although it adds nothing to the price. A single serverless variant also marks the
              // whole estimate as "rough".
              summaries.push_back({{"variant_name", variant["VariantName"]},
                                   {"instance_type", nullptr},
                                   {"instance_count", 0}});
              continue;
            }
            const std::string type = json_string(variant, "InstanceType").value_or("ml.m5.large");
            // The count is settled in steps: 1 by default, then the configuration's initial count,
            // then the running count if one was read. With an initial count of 1 and 4
            // ml.m5.xlarge running, 4 is used, giving 4 x 0.256 = 1.024 per hour.
            Json count = variant.contains("InitialInstanceCount") ? variant["InitialInstanceCount"] : Json(1);
            if (const auto variant_name = json_string(variant, "VariantName"))
              if (auto it = config.running.find(*variant_name); it != config.running.end())
                count = static_cast<long long>(it->second);
            // A count that is not a number is priced as one instance, while the evidence below
            // keeps the value as it was given.
            hourly += instance_hourly_price(type, region, price_trail) *
                      (count.is_number() ? count.get<double>() : 1.0);
            summaries.push_back({{"variant_name", variant["VariantName"]},
                                 {"instance_type", type},
                                 {"instance_count", count}});
          }
          // Rounded once, on the total for all variants, so that rounding differences do not add
          // up from variant to variant.
          const double monthly = round_half_even(hourly * HOURS_PER_MONTH, 2);

          // `generate_remediation` reads "lookback_days" back from this map to choose its recheck
          // window, so renaming the key would make the script fall back to the default window.
          Json evidence = {
              {"endpoint_name", name},
              {"endpoint_arn", arn},
              {"endpoint_config_name", config.config_name},
              {"status", status},
              {"production_variants", std::move(summaries)},
              {"total_invocations_lookback", 0},
              {"lookback_days", lookback},
              {"impact_reach_reason", IMPACT_REACH_REASON},
              {"cost_estimate_quality", serverless ? "rough" : "approximate"},
          };
          findings.push_back(kit::removal_finding(
              s, usage, price_trail,
              {.resource_id = name, .confidence = confidence, .evidence = std::move(evidence), .tags = tags,
               .reach_when_unused = BlastRadiusLevel::MEDIUM, .estimated_monthly_waste_usd = monthly,
               .adjusted_monthly_waste_usd = s.adjusted_waste(monthly)}));
        } catch (...) {
          // Appending the finding is the last step of the try block, so an exception leaves no
          // half-built entry behind. The raw listing entry is passed on because the endpoint's
          // name may be the very thing that could not be read.
          s.skip_item("sagemaker:ListEndpoints", endpoint, "EndpointName");
        }
      });
  return findings;
}

// Builds the checks once and puts them in both the shell script and the approval workflow, then
// decides at the end whether any command may be shown. It makes no AWS calls itself; everything
// comes from the finding. The placed `text` form goes into command arguments, the `sanitized` form
// into messages and labels.
Remediation IdleSageMakerEndpoint::generate_remediation(const Finding& finding) const {
  const auto name = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  // This is display text for the approval message only, with "?" when nothing usable is left. The
  // number that drives the recheck is worked out separately as `window`.
  const std::string placed_days =
      kit::sanitize_shell_arg(kit::evidence_text(finding.evidence, "lookback_days"));
  const std::string days = placed_days.empty() ? std::string("?") : placed_days;
  const std::string in_region = " --region " + region.text;
  // The scan's window when the evidence gives a whole number of days, else the default.
  int window = LOOKBACK_DAYS;
  // Only a JSON integer from 1 to 455 replaces the default. A stored 7 gives a 7-day recheck,
  // while 0, 7.5, the text "7" or 456 leaves LOOKBACK_DAYS in place.
  if (finding.evidence.is_object())
    if (auto it = finding.evidence.find("lookback_days");
        it != finding.evidence.end() && it->is_number_integer() && it->get<long long>() > 0 &&
        it->get<long long>() <= 455)
      window = static_cast<int>(it->get<long long>());

  // What the script and the workflow check right before the delete.
  const std::vector<std::string> status_check = {
      "STATUS=$(aws sagemaker describe-endpoint --endpoint-name " + name.text + in_region +
          " --query 'EndpointStatus' --output text)",
      "if [ \"$STATUS\" != \"InService\" ]; then",
      "  echo \"Endpoint " + name.sanitized + " is $STATUS, not InService. Aborting.\"",
      "  exit 1",
      "fi",
  };
  // The variants are listed again when the script runs, so ones added since the scan are checked
  // too. The quoting differs on purpose: the endpoint name is in single quotes to stay literal,
  // while the variant dimension is in double quotes so that the shell expands $VARIANT in each
  // round. Any monitoring schedule count other than 0 also stops the run.
  std::vector<std::string> activity_check = {
      "# The name may have been reused, or the endpoint put back to work, since the scan: stop unless",
      "# none of its variants was invoked in the last " + std::to_string(window) + " days",
      kit::recheck_window_lines(window),
      "VARIANTS=$(aws sagemaker describe-endpoint --endpoint-name " + name.text + in_region +
          " --query 'ProductionVariants[].VariantName' --output text)",
      "for VARIANT in $VARIANTS; do",
      kit::metric_recheck_lines({.metric_namespace = NAMESPACE,
                                 .metric = METRIC,
                                 .dimensions = {"'Name=EndpointName,Value=" + name.sanitized + "'",
                                                "\"Name=VariantName,Value=$VARIANT\""},
                                 .region = region.text,
                                 .days = window,
                                 .subject = "SageMaker endpoint " + name.sanitized + " (variant $VARIANT)",
                                 .activity = "was invoked"}),
      "done",
      "# A model-monitoring schedule reads the endpoint's traffic: its runs would fail without it",
      "MONITORS=$(aws sagemaker list-monitoring-schedules --endpoint-name " + name.text + in_region +
          " --query 'length(MonitoringScheduleSummaries)' --output text)",
      "if [ \"$MONITORS\" != \"0\" ]; then",
      "  echo \"Endpoint " + name.sanitized +
          " is watched by $MONITORS monitoring schedule(s); nothing was changed.\" >&2",
      "  exit 1",
      "fi",
      "ENDPOINT_ARN=$(aws sagemaker describe-endpoint --endpoint-name " + name.text + in_region +
          " --query 'EndpointArn' --output text)",
  };
  // These lines use $ENDPOINT_ARN, which the last line of the list above sets, so they must be
  // appended after it.
  for (auto& line : kit::tag_recheck_lines(kit::OwnTags::ENDPOINT, "\"$ENDPOINT_ARN\"", region.text,
                                           "Endpoint " + name.sanitized, finding))
    activity_check.push_back(std::move(line));
  // Built once so that the script and the workflow run the identical delete command.
  const std::string remove = "aws sagemaker delete-endpoint --endpoint-name " + name.text + in_region;
  // `set -euo pipefail` comes before the guard and the checks, so a failed command among them ends
  // the script instead of letting it run on to the delete. Without an account guard an empty line
  // stands in its place, and the commands are withheld further down when the account is not known.
  std::vector<std::string> script = {"#!/bin/bash", kit::header_line(rule, name.sanitized), "set -euo pipefail",
                                     kit::account_guard(finding.account_id, finding.region).value_or(""), ""};
  script.insert(script.end(), status_check.begin(), status_check.end());
  script.insert(script.end(), {"", kit::confirm_or_stop("Delete endpoint " + name.sanitized + "?"), ""});
  // The activity checks follow the confirmation rather than precede it. The prompt can wait for a
  // long time, and this order catches traffic that arrived in the meantime.
  script.insert(script.end(), activity_check.begin(), activity_check.end());
  script.insert(script.end(), {"", remove,
                               "echo \"Deleted endpoint " + name.sanitized +
                                   ". EndpointConfig and Model objects persist and can redeploy.\""});
  // The workflow runs the same checks; its approval stands for the typed confirmation.
  std::vector<std::string> action = status_check;
  action.insert(action.end(), activity_check.begin(), activity_check.end());
  action.push_back(remove);

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal_compact(
          rule, name.sanitized, "aws_sagemaker_endpoint.idle_" + kit::terraform_label(name.sanitized)),
      .openops = kit::lines(kit::slack_approval_script_workflow(
          "remediate-" + name.sanitized,
          {"        Idle SageMaker endpoint " + name.sanitized + " in " + region.sanitized,
           "        Zero invocations over last " + days + " days"},
          "resource-owner", kit::checked_action(kit::account_guard(finding.account_id, finding.region), action))),
      .preconditions = {"No clients are still calling this endpoint",
                        "EndpointConfig and Model resources still exist (preserved for redeploy)"},
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate endpoint from preserved EndpointConfig via create-endpoint",
                         "Verify clients can reach the new endpoint URL before enabling traffic"},
      .reversible = true,
      .risk_summary =
          "Clients still invoking this endpoint will fail until a replacement is deployed. "
          "EndpointConfig and Model are preserved, so redeploy is straightforward.",
  };
  // Something names the endpoint, or a source that could was not read: no command anywhere, only what
  // to do first. Older scans wrote the schedules that watch it under "monitored_by".
  Json usage = finding.evidence.is_object() ? finding.evidence : Json::object();
  // Works on a copy of the evidence, so the finding itself is unchanged. A "monitored_by" of
  // ["m1"] adds "monitoring schedule m1" to whatever "depended_on_by" already lists, and the usage
  // test below then treats it like any other dependent.
  if (const auto older = kit::evidence_texts(usage, "monitored_by"); !older.empty()) {
    Json blocking = usage.contains("depended_on_by") && usage["depended_on_by"].is_array() ? usage["depended_on_by"]
                                                                                         : Json::array();
    for (const auto& m : older) blocking.push_back("monitoring schedule " + m);
    usage["depended_on_by"] = std::move(blocking);
  }
  if (!kit::usage_from_evidence(usage).allows_commands())
    return kit::apply_usage(std::move(remediation), rule, name.sanitized, usage);
  // Reached only when the usage allows commands. Two further conditions can still withhold them:
  // the account must be known, and the name and region must have been placed as usable shell
  // arguments.
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&name, &region});
}

// The level is fixed and matches the `reach_when_unused` that `scan` puts in its findings, so
// change both together. The resource's content is not used, but anything other than a map is
// rejected with an exception.
BlastRadiusLevel IdleSageMakerEndpoint::assess_impact_reach(aws::Session&, const Json& resource,
                                                            const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::idle::idle_inference_endpoint
