/*
 * Turns Cost Optimization Hub recommendations into findings, page by page. The client's ingest
 * walks the listing and hands each record to map_recommendation, which looks the kind up in two
 * tables for category and resource type, takes account, region and id from the ARN, and grades
 * confidence and reach. A record the mapper returns nothing for is dropped quietly, while one with
 * a bad amount or ARN is logged and noted in the caller's failure text. The gathered findings
 * outlive a failed call, so an import can be partial, and the failure text is how a caller learns
 * of it.
 */
#include "drossmark/ingestion/savings_feed.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include "aws/pagination.hpp"
#include "drossmark/ingestion/feed_common.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/screen_text.hpp"

namespace drossmark::ingestion::savings_feed {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Cloud;
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
namespace fc = feed_common;

const char* const MODULE = "drossmark.ingestion.savings_feed";

using fc::value_or;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

// Keys are matched exactly, case included. A kind missing here is not refused: map_recommendation
// files it as OVERPROVISIONED, so a new commitment kind has to be added to get
// COMMITMENT_MISMATCH.
const std::map<std::string, Category> SOURCE_TO_CATEGORY = {
    {"Ec2Instance", Category::OVERPROVISIONED},
    {"Ec2InstanceSavingsPlans", Category::COMMITMENT_MISMATCH},
    {"ComputeSavingsPlans", Category::COMMITMENT_MISMATCH},
    {"SageMakerSavingsPlans", Category::COMMITMENT_MISMATCH},
    {"Ec2ReservedInstances", Category::COMMITMENT_MISMATCH},
    {"RdsReservedInstances", Category::COMMITMENT_MISMATCH},
    {"ElastiCacheReservedNodes", Category::COMMITMENT_MISMATCH},
    {"OpenSearchReservedInstances", Category::COMMITMENT_MISMATCH},
    {"RedshiftReservedNodes", Category::COMMITMENT_MISMATCH},
    // The names the Hub's API actually uses for these two reservation kinds.
    {"ElastiCacheReservedInstances", Category::COMMITMENT_MISMATCH},
    {"RedshiftReservedInstances", Category::COMMITMENT_MISMATCH},
    {"EbsVolume", Category::OVERPROVISIONED},
    {"LambdaFunction", Category::OVERPROVISIONED},
    {"EcsService", Category::OVERPROVISIONED},
    {"Ec2AutoScalingGroup", Category::OVERPROVISIONED},
    {"RdsDbInstance", Category::OVERPROVISIONED},
    {"RdsDbInstanceStorage", Category::OVERPROVISIONED},
};

// Holds the same keys as SOURCE_TO_CATEGORY; add a kind to both. The values matter beyond display:
// map_recommendation derives the impact reach from the "ce:" prefix and from the exact texts
// "ec2:instance" and "rds:instance".
const std::map<std::string, std::string> SOURCE_TO_RESOURCE_TYPE = {
    {"Ec2Instance", "ec2:instance"},
    {"Ec2InstanceSavingsPlans", "ce:savings-plan"},
    {"ComputeSavingsPlans", "ce:savings-plan"},
    {"SageMakerSavingsPlans", "ce:savings-plan"},
    {"Ec2ReservedInstances", "ce:reservation"},
    {"RdsReservedInstances", "ce:reservation"},
    {"ElastiCacheReservedNodes", "ce:reservation"},
    {"OpenSearchReservedInstances", "ce:reservation"},
    {"RedshiftReservedNodes", "ce:reservation"},
    {"ElastiCacheReservedInstances", "ce:reservation"},
    {"RedshiftReservedInstances", "ce:reservation"},
    {"EbsVolume", "ec2:volume"},
    {"LambdaFunction", "lambda:function"},
    {"EcsService", "ecs:service"},
    {"Ec2AutoScalingGroup", "autoscaling:group"},
    {"RdsDbInstance", "rds:instance"},
    {"RdsDbInstanceStorage", "rds:storage"},
};

std::optional<Finding> map_recommendation(const Json& rec, const std::string& tenant_id) {
  // Stays empty when the record has no kind field; the record is still mapped, with resource type
  // "hub:" and rule id "HUB-".
  std::string kind;
  if (const Json* k = fc::find(rec, KIND_FIELD)) {
    if (!k->is_string()) throw fc::RecordError(std::string("\"") + KIND_FIELD + "\" is not text");
    kind = k->get<std::string>();
  }
  auto cat_it = SOURCE_TO_CATEGORY.find(kind);
  const Category category = cat_it == SOURCE_TO_CATEGORY.end() ? Category::OVERPROVISIONED : cat_it->second;
  auto type_it = SOURCE_TO_RESOURCE_TYPE.find(kind);
  // An unlisted kind such as "FooBar" becomes "hub:foobar" here, while the rule id below keeps its
  // spelling: "HUB-FooBar".
  const std::string resource_type =
      type_it == SOURCE_TO_RESOURCE_TYPE.end() ? "hub:" + lower(kind) : type_it->second;

  // "resourceArn" wins when present, even empty.
  const Json* arn_value = fc::find(rec, "resourceArn");
  // Follows whichever field is read, so that arn_text is given the name of the field the value
  // came from.
  std::string arn_key = "resourceArn";
  if (!arn_value) {
    arn_value = fc::find(rec, "recommendationResourceArn");
    arn_key = "recommendationResourceArn";
  }
  auto arn = fc::arn_text(arn_value, arn_key);
  if (!arn) return std::nullopt;

  std::string resource_id = *arn;
  // The last slash is tried before the last colon: "...:instance/i-0abc" gives "i-0abc", and
  // "...:function:report", having no slash, gives "report". With several slashes only the last
  // part stays: "service/main/web" gives "web".
  if (auto slash = arn->rfind('/'); slash != std::string::npos) {
    resource_id = arn->substr(slash + 1);
  } else if (auto colon = arn->rfind(':'); colon != std::string::npos) {
    resource_id = arn->substr(colon + 1);
  }
  if (resource_id.empty()) return std::nullopt;  // "arn:aws:ec2:...:instance/" names nothing to act on
  // The account, region and id go into the store, the reports and the proposed commands: held to what
  // AWS writes, as the Compute Optimizer import holds them. Savings Plans live outside any region.
  const auto pieces = fc::checked_arn(*arn, "", fc::ArnRegion::MayBeEmpty);
  // One letter or digit, then up to 254 more characters, so an id has 1 to 255. Both patterns are
  // static and are compiled once, on first use.
  static const std::regex resource_name("^[A-Za-z0-9][A-Za-z0-9._+=@-]{0,254}$");
  // No "." or ".." step in the resource path: "instance/../../etc" names nothing AWS has.
  static const std::regex relative_step("(^|[/:])\\.\\.?([/:]|$)");
  // The name pattern sees only the last part of the path, so the whole resource is searched for
  // dot steps as well: "instance/../i-1" passes the first test with "i-1" and fails the second.
  // Dots inside a name, as in "my.app", pass, since a step must fill the space between separators.
  if (!std::regex_match(resource_id, resource_name) || std::regex_search(pieces.resource, relative_step))
    throw fc::BadArn("ARN '" + screen_line(*arn) + "' does not end in a resource id or name as AWS writes it");
  std::string region = pieces.region;
  if (region.empty()) region = "us-east-1";

  // The amount may be a bare number or an object with a "value". When the field or its "value" is
  // absent, the finding is kept with savings of 0.0.
  double savings = 0.0;
  if (const Json* s = fc::find(rec, "estimatedMonthlySavings")) {
    if (s->is_object()) {
      const Json* v = fc::find(*s, "value");
      savings = v ? fc::to_amount(*v, "estimatedMonthlySavings.value") : 0.0;
    } else {
      savings = fc::to_amount(*s, "estimatedMonthlySavings");
    }
  }
  Json percentage = value_or(rec, "estimatedSavingsPercentage", 0.0);
  if (!percentage.is_number()) throw fc::RecordError("\"estimatedSavingsPercentage\" is not a number");
  const double pct = percentage.get<double>();
  // Both bounds are inclusive: 50 is HIGH, 49.9 and 20 are MEDIUM, 19.9 is LOW. A record without a
  // percentage counts as 0 and so is LOW.
  const Confidence confidence =
      pct >= 50 ? Confidence::HIGH : (pct >= 20 ? Confidence::MEDIUM : Confidence::LOW);

  BlastRadiusLevel reach = BlastRadiusLevel::MEDIUM;
  // rfind with position 0 is a prefix test. Volumes, functions, "rds:storage" and unlisted "hub:"
  // kinds match neither branch and stay MEDIUM.
  if (resource_type.rfind("ce:", 0) == 0)
    reach = BlastRadiusLevel::LOW;
  else if (resource_type == "ec2:instance" || resource_type == "rds:instance")
    reach = BlastRadiusLevel::HIGH;

  Json evidence = Json::object();
  evidence["source"] = "cost-optimization-hub";
  evidence["recommendation_id"] = value_or(rec, "recommendationId", "");
  evidence["action_type"] = value_or(rec, "actionType", "");
  evidence["current_resource_summary"] = value_or(rec, "currentResourceSummary", "");
  evidence["recommended_resource_summary"] = value_or(rec, "recommendedResourceSummary", "");
  evidence["estimated_savings_percentage"] = percentage;

  return Finding{.tenant_id = tenant_id,
                 .cloud = Cloud::AWS,
                 .account_id = pieces.account,
                 .region = region,
                 .resource_id = resource_id,
                 .resource_type = resource_type,
                 .rule_id = "HUB-" + kind,
                 .category = category,
                 .confidence = confidence,
                 .evidence = std::move(evidence),
                 .tags = {},
                 .impact_reach = reach,
                 .ownership_signal = OwnershipSignal::UNKNOWN,
                 .estimated_monthly_waste_usd = savings,
                 .pricing_basis = "actual"};
}

std::vector<Finding> CostOptimizationHubClient::ingest(const std::string& tenant_id, long long max_results,
                                                       std::optional<std::string>* failure) const {
  // Stands outside the try blocks, so this exception reaches the caller instead of becoming a
  // logged failure.
  if (max_results <= 0)
    throw std::invalid_argument("max_results must be a positive number of findings, got " +
                                std::to_string(max_results));
  auto log = log::get(MODULE);
  std::shared_ptr<aws::Client> client;
  try {
    // The Hub answers in us-east-1 for every region of the account.
    client = session_->client("cost-optimization-hub", "us-east-1");
  } catch (const std::exception& e) {
    log->warn("Could not create Cost Optimization Hub client: {}", e.what());
    if (failure) *failure = std::string("Cost Optimization Hub client: ") + e.what();
    return {};
  }

  // Declared outside the try, so what earlier pages gave is still returned when a later call
  // throws.
  std::vector<Finding> findings;
  try {
    std::optional<std::string> token;
    aws::PageWalk walk("cost-optimization-hub", "ListRecommendations");
    while (true) {
      // The page size is not lowered as findings gather: with max_results 250 each page asks for
      // 100, and three full pages of usable records return 300.
      Json params = {{"maxResults", std::min<long long>(max_results, 100)}};
      if (token) params["nextToken"] = *token;
      Json response = client->call("ListRecommendations", params);
      for (const auto& rec : fc::list_member(response, "items")) {
        // A record holding no usable amount or no resource ARN as AWS writes it is skipped, and the
        // import is incomplete without it; its neighbours stand.
        auto skip = [&](const fc::RecordError& e) {
          log->warn("Skipping a Cost Optimization Hub recommendation: {}", e.what());
          if (failure)
            *failure = (*failure ? **failure + "; " : std::string()) + "recommendations: one skipped: " + e.what();
        };
        // Only these two errors cost a single record. Any other exception from the mapper leaves
        // the page loop and ends the listing.
        try {
          if (auto f = map_recommendation(rec, tenant_id)) findings.push_back(std::move(*f));
        } catch (const fc::BadAmount& e) {
          skip(e);
        } catch (const fc::BadArn& e) {
          skip(e);
        }
      }
      token = fc::next_token(response);
      // Counts findings, not records read, so dropped or skipped records do not use up max_results
      // and further pages are fetched in their place.
      if (!token || static_cast<long long>(findings.size()) >= max_results) break;
      walk.next(*token);
    }
  } catch (const aws::ServiceError& e) {
    // Appends, because skipped records may already have left text here. The caller gets the
    // error's own text; the hint about the IAM action goes to the log alone.
    if (failure) *failure = (*failure ? **failure + "; " : std::string()) + e.what();
    if (e.code() == "AccessDeniedException")
      log->warn(
          "Access denied for Cost Optimization Hub. Ensure the IAM policy includes "
          "cost-optimization-hub:ListRecommendations");
    else
      log->warn("Cost Optimization Hub ingestion failed: {}", e.what());
  } catch (const std::exception& e) {
    if (failure) *failure = (*failure ? **failure + "; " : std::string()) + e.what();
    log->warn("Cost Optimization Hub ingestion failed: {}", e.what());
  }
  // Also reached after a failed listing, so the count logged may be that of a partial import.
  log->info("Ingested {} findings from Cost Optimization Hub", findings.size());
  return findings;
}

}  // namespace drossmark::ingestion::savings_feed
