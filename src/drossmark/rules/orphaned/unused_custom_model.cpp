/*
 * Finds custom and imported Bedrock models that are past a minimum age and were invoked rarely or
 * not at all, and drafts a guarded deletion for them. scan lists both kinds, indexes what serves
 * the custom ones, then lets read_ahead fetch tags and metrics side by side while evaluate judges
 * the models in order and records failures. If either serving index cannot be read, custom models
 * are not judged, but imported ones still are. evaluate stores the model's ARN and the identifiers
 * it queried in the evidence, and generate_remediation builds the script's own usage check and
 * delete command from them.
 */
#include "drossmark/rules/orphaned/unused_custom_model.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/listed_permissions.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::unused_custom_model {
namespace {
using core::rehearsal::ApiCallDescriptor;
using kit::Confidence;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const char* LOGGER = "drossmark.rules.orphaned.unused_custom_model";
constexpr const char* IMPACT_REACH_REASON =
    "Custom models represent sunk training cost — the fine-tuning job that produced them cannot be replayed "
    "without the original training data. Deletion is irreversible. Verify the original training artefacts "
    "(JSONL files, evaluation data) are archived and no downstream application references this model before "
    "deleting.";

// Every page of a model listing; logs, records and gives nothing when it fails.
Json all_models(aws::Client& bedrock, const std::string& operation, bool warn, const kit::Scan& s) {
  // The warn flag also selects the message, and each message names its listing in fixed text, so
  // true belongs with ListCustomModels and false with ListImportedModels.
  try {
    // Local to the try block: if a later page fails, the pages already gathered are dropped and
    // the caller gets an empty list, not a partial one.
    Json models = Json::array();
    for (const Json& page : bedrock.paginate_all(operation, Json::object()))
      for (const Json& model : kit::members(page, "modelSummaries")) models.push_back(model);
    return models;
  } catch (const std::exception& e) {
    if (warn)
      log::get(LOGGER)->warn("AWS-BEDROCK-003: list_custom_models failed ({})", kit::error_name(e));
    else
      log::get(LOGGER)->debug("AWS-BEDROCK-003: list_imported_models unavailable ({})", kit::error_name(e));
    // Recorded whichever log level was used, so an empty list caused by a failure can be told from
    // a region that has no models.
    s.absorb_failure("bedrock:" + operation, e);
    return Json::array();
  }
}

Json tags_read(aws::Client& bedrock, const std::string& arn) {
  return bedrock.call("ListTagsForResource", {{"resourceARN", arn}});
}
// The field names are passed in lower case because Bedrock's tag entries use "key" and "value".
TagMap tags_in(const Json& answer) {
  return kit::tags_from_list(kit::members(answer, "tags"), kit::MissingTagField::Raise, "key", "value");
}

// The model's tags; an entry without "key" or "value" is an error. Failures propagate to checked_tags.
TagMap model_tags(aws::Client& bedrock, const std::string& arn, const kit::CallAhead& ahead) {
  // The fallback is the same read that read_ahead hands to make. Parsing happens here, so a
  // malformed entry raises in the walk, where it can be recorded.
  return tags_in(ahead.take([&] { return tags_read(bedrock, arn); }));
}

// A model's reads made ahead: its tags, and its invocations on a collector of its own.
struct ModelAhead {
  kit::CallAhead tags;
  // evaluate obtains its collector through this member, so the failure it reports is looked up on
  // the collector that made the model's reads.
  kit::MetricsAhead metrics;
};

// Model ARN -> the ARNs of what serves it: provisioned throughputs (a model with one is in use: it is
// paid for by the hour and invoked through the throughput's ARN) and on-demand deployments (invoked
// through the deployment's ARN). Each listing is read once per scan, every page.
using ServingIndex = std::map<std::string, std::vector<std::string>>;

// Throws when a page or a required field cannot be read; scan then leaves its optional empty. That
// differs from an empty index, which says that no model has a throughput.
ServingIndex provisioned_throughputs(aws::Client& bedrock) {
  ServingIndex index;
  for (const Json& page : bedrock.paginate_all("ListProvisionedModelThroughputs", Json::object()))
    for (const Json& pt : kit::members(page, "provisionedModelSummaries")) {
      // A throughput whose model cannot be read may serve any custom model: the listing is unread.
      const std::string arn = kit::required_text(pt, "provisionedModelArn", "ListProvisionedModelThroughputs");
      (void)kit::required_text(pt, "modelArn", "ListProvisionedModelThroughputs");
      // A throughput that is being switched to another model is filed under both the current and
      // the desired one, so neither looks unused. When both fields name the same model its ARN is
      // filed twice, which does no harm: scan asks just whether the list is empty.
      for (const char* key : {"modelArn", "desiredModelArn"})
        if (auto model = json_string(pt, key); model && !model->empty()) index[*model].push_back(arn);
    }
  return index;
}

// A model with several deployments gets several ARNs, and its usage is the sum over them. Here the
// ARNs themselves matter, unlike in the throughput index, because each becomes a CloudWatch query.
ServingIndex deployments(aws::Client& bedrock) {
  ServingIndex index;
  for (const Json& page : bedrock.paginate_all("ListCustomModelDeployments", Json::object()))
    for (const Json& deployment : kit::members(page, "modelDeploymentSummaries"))
      // A deployment that cannot be read may be how any custom model is invoked: the listing is unread.
      index[kit::required_text(deployment, "modelArn", "ListCustomModelDeployments")].push_back(
          kit::required_text(deployment, "customModelDeploymentArn", "ListCustomModelDeployments"));
  return index;
}

// Has three outcomes: a time, nothing when the field is absent, null, 0 or empty, and an exception
// when there is text that is no time. The caller skips the second with a debug line; the third
// goes to the walk's handler.
std::optional<Timestamp> creation_time(const Json& summary) {
  auto it = summary.find("creationTime");
  if (it == summary.end() || it->is_null()) return std::nullopt;
  // A numeric zero is taken as "not set". Read as an epoch it would make the model decades old and
  // push it towards HIGH confidence.
  if (it->is_number() && it->get<double>() == 0) return std::nullopt;
  // Values that are not strings are turned into text first, so that a single parser handles them
  // all.
  const std::string text = it->is_string() ? it->get<std::string>() : kit::plain_text(*it);
  if (text.empty()) return std::nullopt;
  auto parsed = Timestamp::try_parse_iso(text);
  if (!parsed) throw kit::MissingField("Bedrock answered a \"creationTime\" that is not a time");
  // A time without an offset is read as UTC, which lets it be compared with the scan time.
  return parsed->aware() ? *parsed : parsed->with_offset(0);
}

// The order of keys is the order of preference, and an empty value counts as missing: modelArn ""
// with modelId "m1" gives "m1". Returns an empty string when no key has text.
std::string first_text(const Json& summary, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto value = json_string(summary, key);
    if (value && !value->empty()) return *value;
  }
  return "";
}

// Daily "Sum"s of every identifier the model is invoked under, over the window, added up and
// truncated; none when CloudWatch could not be read for one of them. CloudWatch publishes Invocations
// under the ModelId the caller passed: the model's ARN, or the ARN of a deployment serving it; never
// the trailing id of the model's ARN.
std::optional<long long> invocations(CloudWatchMetricsCollector& cw,
                                     const std::vector<std::string>& identifiers,
                                     const Timestamp& scan_time) {
  double total = 0;
  for (const std::string& identifier : identifiers) {
    // One Sum per day and identifier. A successful answer without datapoints adds nothing, which
    // is how a model that nobody calls ends up with a total of 0.
    const auto points = cw.get_metric_statistics_checked(
        "AWS/Bedrock", "Invocations", Json::array({{{"Name", "ModelId"}, {"Value", identifier}}}),
        {.statistics = std::vector<std::string>{"Sum"},
         .period_seconds = 86400,
         .lookback_days = LOOKBACK_DAYS,
         .scan_time = scan_time});
    // Gives up on the first unreadable identifier. The calls seen so far would understate the use,
    // and a low count is exactly what leads to a deletion proposal.
    if (!points) return std::nullopt;
    for (const Json& dp : *points) total += json_number(dp, "Sum").value_or(0);
  }
  // The sums are added as doubles and cut to a whole number once at the end, not per datapoint, so
  // fractions cannot be lost along the way.
  return static_cast<long long>(std::trunc(total));
}

// No value means "in use, no finding". The ceiling itself still counts as low use. Age matters
// only at zero calls: above HIGH_AGE_DAYS gives HIGH, exactly that age gives MEDIUM, and a single
// call gives LOW however old the model is.
std::optional<Confidence> confidence_of(long long invocation_count, double age_days) {
  if (invocation_count > LOW_INVOCATION_CEILING) return std::nullopt;
  if (invocation_count > 0) return Confidence::LOW;
  return age_days > HIGH_AGE_DAYS ? Confidence::HIGH : Confidence::MEDIUM;
}
}  // namespace

std::string extract_model_id(const std::string& arn) {
  if (arn.empty()) return "unknown";
  // Cuts at the last slash: "custom-model/base/abc123" gives "abc123". Text without a slash comes
  // back whole, and text ending in a slash gives an empty id.
  auto slash = arn.rfind('/');
  return slash == std::string::npos ? arn : arn.substr(slash + 1);
}

// The metric call has no fixed count per model, since a model is queried once for its own ARN and
// once more for each deployment that serves it.
UnusedCustomBedrockModel::UnusedCustomBedrockModel()
    : BaseRule({
          .rule_id = "AWS-BEDROCK-003",
          .resource_type = "bedrock:custom-model",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = kit::listed_permissions("AWS-BEDROCK-003"),
          .api_calls = {ApiCallDescriptor("bedrock", "list_custom_models", "fixed", 1,
                                          "Enumerate custom models (fine-tunes) in the region"),
                        ApiCallDescriptor("bedrock", "list_imported_models", "fixed", 1,
                                          "Enumerate imported models in the region"),
                        ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                                          "Once per region with a custom model: a model with provisioned "
                                          "throughput is in use"),
                        ApiCallDescriptor("bedrock", "list_custom_model_deployments", "fixed", 1,
                                          "Once per region with a custom model: deployment ARNs carry its "
                                          "invocations"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", std::nullopt,
                                          "Invocations (Sum) per model over 30 days")},
          .is_global = false,
      }) {}

// Custom and imported models stay in separate lists up to the walk because the serving indexes
// apply to custom ones alone. s collects failures throughout, and findings keep the order of the
// listings.
std::vector<Finding> UnusedCustomBedrockModel::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  std::vector<Finding> findings;
  std::shared_ptr<aws::Client> bedrock;
  // Without a client there is nothing to list, so the scan ends with a warning and no findings.
  try {
    bedrock = s.client("bedrock");
  } catch (const std::exception& e) {
    log::get(LOGGER)->warn("AWS-BEDROCK-003: Bedrock client not available in {} ({})", region,
                           kit::error_name(e));
    return findings;
  }
  const Json custom = all_models(*bedrock, "ListCustomModels", true, s);
  const Json imported = all_models(*bedrock, "ListImportedModels", false, s);
  // Returns before the serving listings, the collector and the item reads are set up, so a region
  // without models costs two listings.
  if (custom.empty() && imported.empty()) return findings;

  // What serves the custom models (imported models are invoked on demand through their own ARN).
  std::optional<ServingIndex> throughputs, served_by;
  // With imported models alone both optionals stay empty and are not consulted; the tests on them
  // sit inside the "custom" branches.
  if (!custom.empty()) {
    try {
      throughputs = provisioned_throughputs(*bedrock);
    } catch (const std::exception& e) {
      // AWS errors and malformed items are absorbed and leave the optional empty. Anything else is
      // rethrown and ends the scan, so a programming error does not pass for an unreadable
      // listing.
      if (!dynamic_cast<const aws::Error*>(&e) && !kit::is_item_data_error(e)) throw;
      log::get(LOGGER)->warn(
          "AWS-BEDROCK-003: skipped custom models in {}: their provisioned throughputs could "
          "not be read ({})",
          region, kit::error_name(e));
      // Passes the number of custom models because the loss of this listing leaves every one of
      // them unjudged.
      s.absorb_failure("bedrock:ListProvisionedModelThroughputs", e, static_cast<long long>(custom.size()));
    }
    // Runs even when the throughput listing has failed: custom models are lost either way, but
    // both failures get recorded.
    try {
      served_by = deployments(*bedrock);
    } catch (const std::exception& e) {
      if (!dynamic_cast<const aws::Error*>(&e) && !kit::is_item_data_error(e)) throw;
      log::get(LOGGER)->warn(
          "AWS-BEDROCK-003: skipped custom models in {}: their deployments could not be "
          "read ({})",
          region, kit::error_name(e));
      s.absorb_failure("bedrock:ListCustomModelDeployments", e, static_cast<long long>(custom.size()));
    }
  }
  // Shared by the whole scan and offered to item_metrics next to each model's own collector.
  CloudWatchMetricsCollector cw(session, region);

  // Each model's own reads, announced once both listings are read: a progress display tells their time at
  // AWS's rates.
  kit::ItemReads item_reads(s, {{"bedrock", "ListTagsForResource"}, {"cloudwatch", "GetMetricStatistics"}},
                            custom.size() + imported.size());
  // A model's reads ahead, the walk's own under its conditions: the tags of a model old enough to judge,
  // and for one no exemption keeps out and no throughput serves, its invocations. Nothing recorded.
  auto read_ahead = [&](const Json& summary, const std::string& kind, ModelAhead& ahead) {
    const std::string arn = first_text(summary, {"modelArn", "modelId"});
    // Returns quietly where evaluate throws, since evaluate will meet the same model and report
    // it.
    if (arn.empty()) return;
    const auto created = creation_time(summary);
    // Same limit and same unrounded age as in evaluate, so tags are not fetched for models that
    // will be dropped for their age.
    if (!created || s.scan_time().days_since(*created) < MIN_AGE_DAYS) return;
    const Json* tags = ahead.tags.make([&] { return tags_read(*bedrock, arn); });
    // Uses the plain exemption check; the walk goes through s.is_exempt. Metrics are not requested
    // for a model whose tags are unread or exempt it.
    if (!tags || kit::is_exempt(s.exemption_checker(), tags_in(*tags), s.scan_time())) return;
    std::vector<std::string> identifiers = {arn};
    if (kind == "custom") {
      // Follows evaluate's branch step by step. The identifiers must be the same set there and
      // here, or the metrics fetched ahead do not match those the walk asks for.
      if (!throughputs || !served_by) return;
      if (auto it = throughputs->find(arn); it != throughputs->end() && !it->second.empty()) return;
      if (auto it = served_by->find(arn); it != served_by->end())
        identifiers.insert(identifiers.end(), it->second.begin(), it->second.end());
    }
    // The total is deliberately ignored. The call is made for its reads, and evaluate computes the
    // count again through the model's collector.
    invocations(kit::metrics_ahead(s, ahead.metrics), identifiers, s.scan_time());
  };
  // Judges one model and appends at most one finding. The tests run from cheap to costly: fields
  // of the listing, then tags, then the indexes already in memory, then CloudWatch. A plain return
  // means "no finding", while an exception reaches the walk's handler.
  auto evaluate = [&](const Json& summary, const std::string& kind, ModelAhead& ahead) {
    const auto turn = item_reads.item();
    CloudWatchMetricsCollector& item_cw = kit::item_metrics(ahead.metrics, cw);
    const std::string arn = first_text(summary, {"modelArn", "modelId"});
    // A model without any identifier can be neither queried nor deleted, so it is reported as a
    // bad item and not silently passed over.
    if (arn.empty()) throw kit::MissingField("Bedrock answered a model without \"modelArn\"");
    const std::string model_id = extract_model_id(arn);
    const auto created = creation_time(summary);
    if (!created) {
      log::get(LOGGER)->debug("AWS-BEDROCK-003: unknown creationTime for {} — skipping", model_id);
      return;
    }
    const double age_days = s.scan_time().days_since(*created);
    // Tested on the unrounded age, while the evidence shows one decimal; a model exactly
    // MIN_AGE_DAYS old is judged.
    if (age_days < MIN_AGE_DAYS) return;
    // Tags that cannot be read leave the exemption unknown: the model is not judged.
    const auto tags =
        s.checked_tags("bedrock:ListTagsForResource", [&] { return model_tags(*bedrock, arn, ahead.tags); });
    if (!tags) return;
    if (s.is_exempt(model_id, *tags)) return;

    // The model's own ARN comes first and is the whole list for an imported model. A custom model
    // with two deployments ends up with three identifiers.
    std::vector<std::string> identifiers = {arn};
    if (kind == "custom") {
      if (!throughputs || !served_by) return;  // unknown use (recorded above)
      // Decided without looking at metrics: the calls would be counted under the throughput's ARN,
      // which is not among the identifiers, so the count could read 0 for a busy model.
      if (auto it = throughputs->find(arn); it != throughputs->end() && !it->second.empty()) {
        log::get(LOGGER)->debug("AWS-BEDROCK-003: {} has provisioned throughput — in use", model_id);
        return;
      }
      if (auto it = served_by->find(arn); it != served_by->end())
        identifiers.insert(identifiers.end(), it->second.begin(), it->second.end());
    }
    const auto count = invocations(item_cw, identifiers, s.scan_time());
    // Unknown use must not be read as zero use, which would make the model a finding.
    if (!count) {
      log::get(LOGGER)->warn(
          "AWS-BEDROCK-003: skipped model {}: CloudWatch GetMetricStatistics for AWS/Bedrock/Invocations "
          "failed, "
          "so its use is unknown",
          model_id);
      // last_failure has to come from item_cw, the collector that made the failed call; the shared
      // one may not have seen it.
      s.absorb_failure(kit::metric_operation("AWS/Bedrock", "Invocations"), item_cw.last_failure(), 1);
      return;
    }
    const auto confidence = confidence_of(*count, age_days);
    if (!confidence) return;

    // Kept so that the deletion script can query the same identifiers and compare its count with
    // this one on equal terms.
    Json invoked_as = Json::array();
    for (const auto& identifier : identifiers) invoked_as.push_back(identifier);
    // model_arn is needed later as well as informative: resource_id holds just the trailing id,
    // while the delete command names the model by its ARN.
    Json evidence = {
        {"model_arn", arn},
        {"model_id", model_id},
        {"model_name", first_text(summary, {"modelName", "importedModelName"})},
        {"model_kind", kind},
        {"base_model_arn", json_string(summary, "baseModelArn").value_or("")},
        {"creation_time", created->isoformat()},
        {"age_days", round_half_even(age_days, 1)},
        {"invocations_last_30d", *count},
        {"lookback_days", LOOKBACK_DAYS},
        {"impact_reach_reason", IMPACT_REACH_REASON},
        {"cost_estimate_quality", "rough"},
        {"invocation_identifiers", std::move(invoked_as)},
    };
    // No monthly amount is set; the finding names its pricing basis and the evidence calls the
    // estimate rough.
    findings.push_back(s.finding_with_remediation({
        .resource_id = model_id,
        .confidence = *confidence,
        .evidence = std::move(evidence),
        .tags = *tags,
        .impact_reach = BlastRadiusLevel::HIGH,
        .ownership_signal = kit::ownership(*tags, kit::OWNER_TAG_KEYS_WITH_COST_CENTRE),
        .pricing_basis = "bedrock-custom-model-storage",
    }));
  };
  // The custom models, then the imported ones: each with its kind and the listing that gave it.
  struct Listed {
    // Points into custom or imported. Both are constant locals of scan that outlive the walk, so
    // the pointers stay valid.
    const Json* summary;
    const char* kind;
    // Names the listing that produced the model, so a skipped item is booked against the right
    // operation.
    const char* listing;
  };
  std::vector<Listed> models;
  for (const Json& summary : custom) models.push_back({&summary, "custom", "bedrock:ListCustomModels"});
  for (const Json& summary : imported) models.push_back({&summary, "imported", "bedrock:ListImportedModels"});
  // The models' tags and invocations are read side by side; the walk judges each in order.
  kit::walk_with_reads_ahead<ModelAhead>(
      models.size(),
      std::min(kit::reads_at_once({{"bedrock", "ListTagsForResource"}}), kit::metric_reads_at_once()),
      [&](std::size_t i, ModelAhead& ahead) { read_ahead(*models[i].summary, models[i].kind, ahead); },
      [&](std::size_t i, ModelAhead& ahead) {
        const Listed& model = models[i];
        try {
          evaluate(*model.summary, model.kind, ahead);
        } catch (...) {
          // Takes no exception argument, so it has to be called inside the handler while the
          // exception is current. The walk can then go on with the next model.
          s.skip_item(model.listing, *model.summary, "modelArn");
        }
      });
  return findings;
}

// Works from the finding alone. Evidence of the wrong type throws std::invalid_argument instead of
// producing a script with a guessed value, while absent fields fall back to defaults.
Remediation UnusedCustomBedrockModel::generate_remediation(const Finding& finding) const {
  const Json& evidence = finding.evidence;
  const Json kind_value =
      evidence.is_object() ? evidence.value("model_kind", Json("custom")) : Json("custom");
  // Just these two words may pass, because the value picks the delete command and is pasted into
  // the script's text and prompt.
  if (kind_value != "custom" && kind_value != "imported")
    throw std::invalid_argument("evidence \"model_kind\" must be \"custom\" or \"imported\", got " +
                                kind_value.dump());
  const std::string kind = kind_value.get<std::string>();
  const Json name_value =
      evidence.is_object() ? evidence.value("model_name", Json("unknown")) : Json("unknown");
  if (!name_value.is_string()) throw std::invalid_argument("evidence \"model_name\" must be text");
  const auto name = kit::place_shell_arg(name_value.get<std::string>());
  const auto model = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string age = kit::evidence_number_text(evidence, "age_days", 0);
  // More than display text: it is also the threshold of the script's usage check. If the scan saw
  // 3 calls, a new count of 3 lets the script go on and 4 stops it.
  const std::string calls = kit::evidence_number_text(evidence, "invocations_last_30d", 0);
  const std::string delete_cmd = kind == "custom" ? "delete-custom-model" : "delete-imported-model";
  const std::string& rule = rule_id();
  // The delete names the model by its full ARN: the trailing id alone is read by AWS as a model name.
  const auto arn = kit::place_shell_arg(kit::evidence_string(evidence, "model_arn", ""));
  // Every identifier the model was invoked under at scan time (its ARN first); older findings: the ARN.
  std::vector<kit::PlacedArg> identifiers;
  if (evidence.is_object() && evidence.contains("invocation_identifiers")) {
    // The list must hold text throughout. Dropping a bad entry would leave out part of the model's
    // use and make the script's count too low.
    const Json& ids = evidence.at("invocation_identifiers");
    if (!ids.is_array()) throw std::invalid_argument("evidence \"invocation_identifiers\" must be a list");
    for (const Json& id : ids) {
      if (!id.is_string())
        throw std::invalid_argument("evidence \"invocation_identifiers\" holds a value that is not text");
      identifiers.push_back(kit::place_shell_arg(id.get<std::string>()));
    }
  }
  // Covers an empty list as well as a missing one, and guarantees at least one entry for the two
  // steps below.
  if (identifiers.empty()) identifiers.push_back(arn);
  std::string for_list;
  // Each entry gets a leading space and the script drops the first with substr(1). On an empty
  // string that call would throw, so the fallback above has to stay.
  for (const auto& id : identifiers) for_list += " " + id.text;

  // The script's order matters: account guard, throughput check, usage check, typed confirmation,
  // tag check, delete. The tags are read after the confirmation, so a parking tag set while the
  // prompt was waiting still keeps the model. In the usage check awk exits with 0 when the new
  // count is higher, which makes the shell's "if" true and stops the script. The start time is
  // tried with GNU date first and then with the BSD form.
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, "Delete " + kind + " Bedrock model"),
          "# Model: " + name.sanitized + " (" + model.sanitized + ")",
          "# Age: " + age + " days | Invocations (30d): " + calls,
          "#",
          "# WARNING: Deletion is effectively irreversible. The fine-tuning job",
          "# that produced this model cannot be replayed without the original",
          "# training data. Re-creating the model requires re-training and",
          "# re-validating from scratch. Confirm evaluation artefacts,",
          "# training JSONL, and downstream application references before",
          "# proceeding.",
          "set -euo pipefail",
          kit::account_guard(finding.account_id, finding.region).value_or(""),
          "",
          "MODEL_ID=\"" + model.sanitized + "\"",
          "MODEL_ARN=\"" + arn.sanitized + "\"",
          "REGION=\"" + region.sanitized + "\"",
          "",
          "# Still unused? No provisioned throughput, and no more invocations over the last 30 days than the",
          "# scan saw (a failed read stops the script).",
          "PT_COUNT=$(aws bedrock list-provisioned-model-throughputs --model-arn-equals \"$MODEL_ARN\" "
          "--region \"$REGION\" --query 'length(provisionedModelSummaries)' --output text)",
          "if [ \"$PT_COUNT\" != \"0\" ]; then",
          "  echo \"Model $MODEL_ID has provisioned throughput now; nothing was deleted.\"",
          "  exit 1",
          "fi",
          "START=$(date -u -d '30 days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u -v-30d "
          "+%Y-%m-%dT%H:%M:%SZ)",
          "END=$(date -u +%Y-%m-%dT%H:%M:%SZ)",
          "INVOCATIONS=0",
          "IDENTIFIERS=(" + for_list.substr(1) + ")",
          "for IDENTIFIER in \"${IDENTIFIERS[@]}\"; do",
          "  N=$(aws cloudwatch get-metric-statistics --namespace AWS/Bedrock --metric-name Invocations "
          "--dimensions \"Name=ModelId,Value=$IDENTIFIER\" --start-time \"$START\" --end-time \"$END\" "
          "--period 86400 --statistics Sum --region \"$REGION\" --query 'sum(Datapoints[].Sum)' --output "
          "text)",
          "  INVOCATIONS=$(awk -v a=\"$INVOCATIONS\" -v b=\"$N\" 'BEGIN { printf \"%d\", a + b }')",
          "done",
          "if awk -v n=\"$INVOCATIONS\" -v seen=" + calls + " 'BEGIN { exit !(n > seen) }'; then",
          "  echo \"Model $MODEL_ID was invoked $INVOCATIONS times in the last 30 days (" + calls +
              " at the scan); nothing was deleted.\"",
          "  exit 1",
          "fi",
          "",
          "read -p \"Delete " + kind + " model $MODEL_ID (IRREVERSIBLE)? Type DELETE: \" CONFIRM",
          "if [ \"$CONFIRM\" != \"DELETE\" ]; then echo \"Aborted.\"; exit 0; fi",
          "",
          // A deletion: a parking tag keeps the model, as it keeps every resource a script would remove.
          kit::tag_recheck_text(kit::OwnTags::BEDROCK, "\"$MODEL_ARN\"", "\"$REGION\"", "Model $MODEL_ID",
                                finding, kit::Parking::Honoured),
          "aws bedrock " + delete_cmd + " \\",
          "    --model-identifier \"$MODEL_ARN\" --region \"$REGION\"",
          "echo \"Deleted " + kind + " model $MODEL_ID.\"",
      }),
      .terraform = std::nullopt,
      .openops = kit::lines({
          "# Unused Bedrock " + kind + " model",
          "# Model: " + name.sanitized + " (" + model.sanitized + ")",
          "# Age: " + age + " days, Invocations (30d): " + calls,
          "# Action: Archive training artefacts, then delete.",
      }),
      .preconditions = {"Training data archived to durable storage (JSONL, evaluation sets)",
                        "Sunk training cost acknowledged and signed off",
                        "Evaluation artefacts saved (quality benchmarks, eval runs)",
                        "No downstream application references this model ID",
                        "Team owner notified and sign-off recorded"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"WARNING: Deletion is effectively irreversible. Re-creating requires re-running the "
                         "fine-tuning job with the original training data and re-validating from scratch."},
      .reversible = false,
      .risk_summary =
          "High risk: deletion cannot be undone. Verify training artefacts are archived and no "
          "application depends on the model ID before proceeding.",
  };
  // The number of identifiers varies while the call below takes a fixed list of arguments, so the
  // first one that cannot be used in a command stands for the rest; one is enough to withhold the
  // script. Stays null when all can be used.
  const kit::PlacedArg* unusable = nullptr;
  for (const auto& id : identifiers)
    if (!id.executable()) {
      unusable = &id;
      break;
    }
  // Checks the finished proposal against the values placed in its commands. The model's display
  // name is not in the list because it appears in comment lines alone.
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule,
                                                         {&model, &arn, &region, unusable});
  return kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
}

BlastRadiusLevel UnusedCustomBedrockModel::assess_impact_reach(aws::Session&, const Json& resource,
                                                               const std::string&) const {
  // Rejects anything but a map and looks at nothing inside it. HIGH agrees with the level evaluate
  // gives its findings, so the two should change together.
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::orphaned::unused_custom_model
