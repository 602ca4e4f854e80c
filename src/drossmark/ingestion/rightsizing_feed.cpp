/*
 * Imports Compute Optimizer recommendations for EC2 instances, EBS volumes and Lambda functions as
 * findings. ingest goes region by region, creates a client and runs the three readers on it; each
 * reader passes its operation, list key and mapper to read_kind, which pages through the listing
 * and maps record by record. A mapper answers with a finding, with nothing when the record is not
 * of interest, or with an exception. Failures are logged and, when the caller gave a list, added
 * to it, so a partial result comes back instead of an exception from a failed client, call or
 * record.
 */
#include "drossmark/ingestion/rightsizing_feed.hpp"

#include <functional>
#include <regex>

#include "aws/pagination.hpp"
#include "drossmark/ingestion/feed_common.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/screen_text.hpp"

namespace drossmark::ingestion::rightsizing_feed {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Category;
using core::schemas::Cloud;
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
namespace fc = feed_common;

const char* const MODULE = "drossmark.ingestion.rightsizing_feed";

using fc::value_or;

// A missing or non-text "finding" answers false, so the mappers pass over such a record instead of
// reporting it.
bool finding_is(const Json& rec, const char* expected) {
  const Json* v = fc::find(rec, "finding");
  return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// The first option of a list member (a map), or nullptr when the list is absent, null or empty.
const Json* first_option(const Json& rec, const std::string& key) {
  const Json* options = fc::find(rec, key);
  // Null counts as absent here, unlike in map_member, where a present null is an error.
  if (!options || options->is_null()) return nullptr;
  if (!options->is_array())
    throw fc::RecordError("\"" + key + "\" is " + std::string(options->type_name()) + ", not a list");
  if (options->empty()) return nullptr;
  // Only the first option feeds the finding; the ones after it are neither read nor checked.
  const Json& first = (*options)[0];
  if (!first.is_object())
    throw fc::RecordError("first of \"" + key + "\" is " + std::string(first.type_name()) + ", not a map");
  return &first;
}

// savingsOpportunity.estimatedMonthlySavings.value of an option (0.0 when absent).
double option_savings(const Json& option) {
  // Each absent level yields an empty map, so the chain runs through to 0.0 without null checks. A
  // level or value that is present but of the wrong type throws a RecordError, and a negative or
  // infinite amount throws a BadAmount.
  const Json& opportunity = fc::map_member(option, "savingsOpportunity");
  const Json& monthly = fc::map_member(opportunity, "estimatedMonthlySavings");
  const Json* value = fc::find(monthly, "value");
  return value ? fc::to_amount(*value, "estimatedMonthlySavings.value") : 0.0;
}

// The checked ARN's resource id, when its resource part is `type` followed by an id of the form AWS
// gives it ("instance/i-0123456789abcdef0"); a BadArn otherwise.
std::string resource_id_of(const std::string& arn, const fc::ResourceArn& pieces, const std::string& type,
                           const std::regex& id_form) {
  // type includes its slash. The prefix test comes first, which keeps the substr offset within the
  // text; "instance/i-0123456789abcdef0" then leaves "i-0123456789abcdef0" for id_form.
  if (pieces.resource.rfind(type, 0) != 0 || !std::regex_match(pieces.resource.substr(type.size()), id_form))
    throw fc::BadArn("ARN '" + screen_line(arn) + "' does not name " + type + "<id> as AWS writes it");
  return pieces.resource.substr(type.size());
}

Finding make_finding(const std::string& tenant_id, const fc::ResourceArn& arn, std::string resource_id,
                     const char* resource_type, const char* rule_id, Confidence confidence, Json evidence,
                     BlastRadiusLevel reach, double waste) {
  // Account and region come from the ARN, not from the region that was queried. Tags stay empty
  // and ownership unknown, because the mappers take neither from the record.
  return Finding{.tenant_id = tenant_id,
                 .cloud = Cloud::AWS,
                 .account_id = arn.account,
                 .region = arn.region,
                 .resource_id = std::move(resource_id),
                 .resource_type = resource_type,
                 .rule_id = rule_id,
                 .category = Category::OVERPROVISIONED,
                 .confidence = confidence,
                 .evidence = std::move(evidence),
                 .tags = {},
                 .impact_reach = reach,
                 .ownership_signal = OwnershipSignal::UNKNOWN,
                 .estimated_monthly_waste_usd = waste,
                 .pricing_basis = "actual"};
}

using Mapper = std::optional<Finding> (*)(const Json&, const std::string&);

std::vector<Finding> read_kind(aws::Client& client, const std::string& operation, const std::string& list_key,
                               Mapper mapper, const char* kind, const std::string& tenant_id,
                               const std::string& region, std::vector<ImportFailure>* failures) {
  // Declared outside the try, so findings from earlier pages and records survive when a later call
  // fails.
  std::vector<Finding> findings;
  try {
    std::optional<std::string> token;
    aws::PageWalk walk("compute-optimizer", operation);
    while (true) {
      Json params = Json::object();
      // The first request carries no token; each later one sends the token of the page before it.
      if (token) params["nextToken"] = *token;
      Json response = client.call(operation, params);
      // A record holding no amount of money or no resource ARN as AWS writes it is skipped, and the
      // import is incomplete without it; its neighbours stand.
      auto skip = [&](const fc::RecordError& e) {
        // The warning is written in any case, while the failure list is optional and may be null.
        log::get(MODULE)->warn("Skipping a Compute Optimizer {} recommendation in {}: {}", kind, region, e.what());
        if (failures) failures->push_back({region, std::string(kind) + " recommendations: one skipped: " + e.what()});
      };
      // The list is a reference into response, which therefore has to live until the loop ends.
      for (const auto& rec : fc::list_member(response, list_key)) {
        try {
          // An empty result means the record is not of interest; it is neither counted nor
          // reported as a failure.
          if (auto f = mapper(rec, tenant_id)) findings.push_back(std::move(*f));
        } catch (const fc::BadAmount& e) {
          skip(e);
        } catch (const fc::BadArn& e) {
          skip(e);
        }
      }
      // Read after the page's records, so a malformed token costs the following pages but not the
      // findings of this one.
      token = fc::next_token(response);
      if (!token) break;
      // Reached only when another page follows. A standard exception thrown here ends the listing
      // just as a failed call does.
      walk.next(*token);
    }
  } catch (const std::exception& e) {
    // A plain RecordError also arrives here, because the inner handlers catch only its two
    // subclasses. A record of the wrong shape thus ends this kind for the region, while an
    // unusable amount or ARN costs just the one record.
    log::get(MODULE)->warn("{} Compute Optimizer failed in {}: {}", kind, region, e.what());
    if (failures) failures->push_back({region, std::string(kind) + " recommendations: " + e.what()});
  }
  return findings;
}
}  // namespace

std::optional<Finding> map_ec2_recommendation(const Json& rec, const std::string& tenant_id) {
  // A record without an ARN is passed over silently, as it names no resource to attach a finding
  // to.
  auto arn = fc::arn_text(fc::find(rec, "instanceArn"), "instanceArn");
  if (!arn) return std::nullopt;
  // The API says "Overprovisioned"; "OVER_PROVISIONED" is kept for records written in that form.
  // An under-provisioned instance needs more capacity: acting on it costs more, it saves nothing.
  if (!finding_is(rec, "Overprovisioned") && !finding_is(rec, "OVER_PROVISIONED")) return std::nullopt;

  Confidence confidence = Confidence::MEDIUM;
  Json current = value_or(rec, "currentInstanceType", "unknown");
  // Without an option the finding still stands: the recommended type repeats the current one,
  // confidence stays MEDIUM and savings are 0.0.
  Json recommended = current;
  double savings = 0.0;
  if (const Json* option = first_option(rec, "recommendationOptions")) {
    recommended = value_or(*option, "instanceType", current);
    const Json* risk_value = fc::find(*option, "performanceRisk");
    double risk = 0.0;
    if (risk_value) {
      // An absent risk counts as 0.0 and so leads to HIGH, but a present null is not a number and
      // throws.
      if (!risk_value->is_number()) throw fc::RecordError("\"performanceRisk\" is not a number");
      risk = risk_value->get<double>();
    }
    // Lower risk gives higher confidence, and both bounds are inclusive: 2.0 is HIGH, 2.5 and 4.0
    // are MEDIUM, 4.5 is LOW.
    confidence = risk <= 2.0 ? Confidence::HIGH : (risk <= 4.0 ? Confidence::MEDIUM : Confidence::LOW);
    savings = option_savings(*option);
  }
  Json evidence = Json::object();
  evidence["source"] = "compute-optimizer";
  // The dereference cannot hit nullptr, since finding_is has already matched this member.
  evidence["finding_type"] = *fc::find(rec, "finding");
  evidence["current_instance_type"] = current;
  evidence["recommended_instance_type"] = recommended;
  evidence["finding_reasons"] = value_or(rec, "findingReasonCodes", Json::array());
  // Checked only now, so a malformed ARN is reported only for records that would otherwise become
  // findings. A bad savings amount is thrown before it and is then the error that gets reported.
  const auto pieces = fc::checked_arn(*arn, "ec2");
  static const std::regex instance_id("^i-[0-9a-f]{8,17}$");
  std::string id = resource_id_of(*arn, pieces, "instance/", instance_id);
  return make_finding(tenant_id, pieces, std::move(id), "ec2:instance", "CO-EC2-RIGHTSIZE", confidence,
                      std::move(evidence), BlastRadiusLevel::HIGH, savings);
}

std::optional<Finding> map_ebs_recommendation(const Json& rec, const std::string& tenant_id) {
  auto arn = fc::arn_text(fc::find(rec, "volumeArn"), "volumeArn");
  if (!arn) return std::nullopt;
  if (!finding_is(rec, "NotOptimized")) return std::nullopt;
  // An absent configuration reads as an empty map, and the evidence below then shows "" and 0
  // instead of failing the record.
  const Json& config = fc::map_member(rec, "currentConfiguration");
  // A volume with no options is still reported, with a waste of 0.0.
  double savings = 0.0;
  if (const Json* option = first_option(rec, "volumeRecommendationOptions"))
    savings = option_savings(*option);
  Json evidence = Json::object();
  evidence["source"] = "compute-optimizer";
  evidence["finding_type"] = *fc::find(rec, "finding");
  evidence["current_volume_type"] = value_or(config, "volumeType", "");
  evidence["current_size_gb"] = value_or(config, "volumeSize", 0);
  evidence["current_iops"] = value_or(config, "volumeBaselineIOPS", 0);
  const auto pieces = fc::checked_arn(*arn, "ec2");
  static const std::regex volume_id("^vol-[0-9a-f]{8,17}$");
  std::string id = resource_id_of(*arn, pieces, "volume/", volume_id);
  return make_finding(tenant_id, pieces, std::move(id), "ec2:volume", "CO-EBS-RIGHTSIZE", Confidence::MEDIUM,
                      std::move(evidence), BlastRadiusLevel::MEDIUM, savings);
}

std::optional<Finding> map_lambda_recommendation(const Json& rec, const std::string& tenant_id) {
  auto arn = fc::arn_text(fc::find(rec, "functionArn"), "functionArn");
  if (!arn) return std::nullopt;
  if (!finding_is(rec, "NotOptimized")) return std::nullopt;
  double savings = 0.0;
  // As with volumes, a function without options keeps its finding at 0.0, and confidence is fixed
  // at MEDIUM because no risk value is read.
  if (const Json* option = first_option(rec, "memorySizeRecommendationOptions"))
    savings = option_savings(*option);
  // arn:aws:lambda:REGION:ACCOUNT:function:NAME[:QUALIFIER] — the function is the resource, whatever
  // version or alias the recommendation was made for.
  const auto pieces = fc::checked_arn(*arn, "lambda");
  // Group 1 is the bare name and the optional tail takes the qualifier: "function:resize:prod" and
  // "function:resize" both give "resize". Recommendations for two aliases of one function
  // therefore share a resource id.
  static const std::regex function("^function:([a-zA-Z0-9_-]{1,64})(:(\\$LATEST|[a-zA-Z0-9_-]{1,128}))?$");
  std::smatch m;
  if (!std::regex_match(pieces.resource, m, function))
    throw fc::BadArn("ARN '" + screen_line(*arn) + "' does not name function:<name> as AWS writes it");
  // The match refers into pieces.resource, so pieces has to stay alive until str() has copied the
  // name.
  std::string resource_id = m[1].str();
  Json evidence = Json::object();
  evidence["source"] = "compute-optimizer";
  evidence["finding_type"] = *fc::find(rec, "finding");
  evidence["current_memory_mb"] = value_or(rec, "currentMemorySize", 0);
  return make_finding(tenant_id, pieces, std::move(resource_id), "lambda:function", "CO-LAMBDA-RIGHTSIZE",
                      Confidence::MEDIUM, std::move(evidence), BlastRadiusLevel::LOW, savings);
}

std::vector<Finding> ComputeOptimizerClient::ingest_ec2(aws::Client& client, const std::string& tenant_id,
                                                        const std::string& region,
                                                        std::vector<ImportFailure>* failures) const {
  // Operation, list key and mapper belong together. A key that does not fit the operation's answer
  // would raise no error: list_member reads an absent list as empty, and the import would just
  // find nothing.
  return read_kind(client, "GetEC2InstanceRecommendations", "instanceRecommendations",
                   &map_ec2_recommendation, "EC2", tenant_id, region, failures);
}

std::vector<Finding> ComputeOptimizerClient::ingest_ebs(aws::Client& client, const std::string& tenant_id,
                                                        const std::string& region,
                                                        std::vector<ImportFailure>* failures) const {
  return read_kind(client, "GetEBSVolumeRecommendations", "volumeRecommendations", &map_ebs_recommendation,
                   "EBS", tenant_id, region, failures);
}

std::vector<Finding> ComputeOptimizerClient::ingest_lambda(aws::Client& client, const std::string& tenant_id,
                                                           const std::string& region,
                                                           std::vector<ImportFailure>* failures) const {
  return read_kind(client, "GetLambdaFunctionRecommendations", "lambdaFunctionRecommendations",
                   &map_lambda_recommendation, "Lambda", tenant_id, region, failures);
}

std::vector<Finding> ComputeOptimizerClient::ingest(const std::string& tenant_id,
                                                    const std::optional<std::vector<std::string>>& regions,
                                                    std::vector<ImportFailure>* failures) const {
  // No region list means us-east-1 alone, but a list that is given and empty queries nothing.
  const std::vector<std::string> wanted = regions ? *regions : std::vector<std::string>{"us-east-1"};
  auto log = log::get(MODULE);
  std::vector<Finding> result;
  for (const auto& region : wanted) {
    std::shared_ptr<aws::Client> client;
    try {
      client = session_->client("compute-optimizer", region);
    } catch (const std::exception& e) {
      log->warn("Could not create Compute Optimizer client for {}: {}", region, e.what());
      if (failures) failures->push_back({region, std::string("Compute Optimizer client: ") + e.what()});
      // A client that cannot be created costs this region only; the next ones are still tried.
      continue;
    }
    using Reader = std::vector<Finding> (ComputeOptimizerClient::*)(
        aws::Client&, const std::string&, const std::string&, std::vector<ImportFailure>*) const;
    // The readers share one signature so that they fit in this list. Each one handles its own
    // standard exceptions, so a failed EC2 listing does not keep EBS or Lambda from being read.
    // Results are ordered by region, then EC2, EBS and Lambda.
    for (Reader reader : {&ComputeOptimizerClient::ingest_ec2, &ComputeOptimizerClient::ingest_ebs,
                          &ComputeOptimizerClient::ingest_lambda}) {
      auto part = (this->*reader)(*client, tenant_id, region, failures);
      result.insert(result.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
  }
  // The count covers what was gathered, even when some regions or kinds failed; failures holds the
  // gaps.
  log->info("Ingested {} findings from Compute Optimizer", result.size());
  return result;
}

}  // namespace drossmark::ingestion::rightsizing_feed
