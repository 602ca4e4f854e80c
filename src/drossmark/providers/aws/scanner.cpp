#include "drossmark/providers/aws/scanner.hpp"

#include <algorithm>

#include "drossmark/util/log.hpp"

namespace drossmark::providers::aws::scanner {
namespace {
const char* LOGGER = "drossmark.providers.aws.scanner";

std::string error_text(const std::exception& e) {
  // ServiceError's what() already reads "An error occurred (Code) when calling the Op operation: ...".
  std::string text = e.what();
  return text.empty() ? "unknown error" : text;
}
}  // namespace

AWSScanner::AWSScanner(std::shared_ptr<::aws::Session> session, std::vector<RulePtr> rules,
                       const pricing::cost_estimator::CostEstimator* cost_estimator,
                       const exemptions::label_waiver::ExemptionChecker* exemption_checker,
                       std::string tenant_id)
    : session_(std::move(session)),
      rules_(std::move(rules)),
      cost_estimator_(cost_estimator),
      exemption_checker_(exemption_checker),
      tenant_id_(std::move(tenant_id)) {}

std::vector<std::string> AWSScanner::enabled_regions() const {
  std::vector<std::string> regions;
  try {
    // Without AllRegions, DescribeRegions lists only the regions enabled for the account.
    auto ec2 = session_->client("ec2", session_->region_name().value_or(GLOBAL_RULE_DEFAULT_REGION));
    Json out = ec2->call("DescribeRegions");
    if (const Json* list = json_array(out, "Regions"))
      for (const auto& r : *list)
        if (auto name = json_string(r, "RegionName"); name && !name->empty()) regions.push_back(*name);
  } catch (const std::exception& e) {
    throw RegionDiscoveryError("Could not list the account's enabled regions (EC2 DescribeRegions): " +
                               error_text(e));
  }
  if (regions.empty())
    throw RegionDiscoveryError(
        "Could not list the account's enabled regions: EC2 DescribeRegions returned none");
  std::sort(regions.begin(), regions.end());
  regions.erase(std::unique(regions.begin(), regions.end()), regions.end());
  return regions;
}

void attach_remediations(const core::detector_core::BaseRule& rule, std::vector<Finding>& findings) {
  for (auto& finding : findings) {
    if (finding.remediation) continue;  // the rule attached (and stamped) its own
    try {
      finding.remediation =
          core::detector_core::BaseRule::stamp_proposal_headers(rule.generate_remediation(finding));
    } catch (const std::exception& e) {
      log::get(LOGGER)->warn("Rule {} could not propose a remediation for {}: {}", rule.rule_id(),
                             finding.resource_id, error_text(e));
    } catch (...) {
      log::get(LOGGER)->warn("Rule {} could not propose a remediation for {}: unknown error", rule.rule_id(),
                             finding.resource_id);
    }
  }
}

ScanResult AWSScanner::scan_with_status(std::optional<std::vector<std::string>> regions,
                                        ProgressCallback on_progress, core::ScanOptions options) const {
  auto log = log::get(LOGGER);
  ScanResult result;
  const bool regions_given = regions.has_value();
  result.regions = regions_given ? *regions : enabled_regions();

  // Account-wide rules run once, where the dry-run planner plans them: the first region the caller
  // named, else us-east-1 (or, in a partition without it, the first enabled region).
  std::string global_region = GLOBAL_RULE_DEFAULT_REGION;
  if (regions_given && !result.regions.empty()) {
    global_region = result.regions.front();
  } else if (!regions_given &&
             std::find(result.regions.begin(), result.regions.end(), global_region) == result.regions.end()) {
    global_region = result.regions.front();
  }

  // The runner's own estimator and checker win; options the caller built with their own are kept
  // when the runner was made without one.
  if (cost_estimator_) options.cost_estimator = cost_estimator_;
  if (exemption_checker_) options.exemption_checker = exemption_checker_;

  if (options.account_id && !options.account_id->empty()) {
    result.account_id = *options.account_id;
  } else {
    // Rules that take the id from the options would otherwise write "unknown" into their findings.
    result.account_id = "unknown";
    try {
      auto sts = session_->client("sts", global_region);
      Json identity = sts->call("GetCallerIdentity");
      if (auto account = json_string(identity, "Account"); account && !account->empty()) {
        result.account_id = *account;
        options.account_id = *account;
      } else {
        log->warn("STS GetCallerIdentity returned no account id; findings may name the account \"unknown\"");
      }
    } catch (const std::exception& e) {
      // Not fatal here: rules that need the identity read it themselves and fail one by one.
      log->warn("Could not read the account id (STS GetCallerIdentity): {}", error_text(e));
    }
  }

  auto run = [&](const RulePtr& rule, const std::string& region) {
    if (on_progress) on_progress(rule->rule_id(), region);
    try {
      // Each rule gets its own copy of the options: rules may consume what they read.
      auto found = rule->scan(*session_, region, tenant_id_, options);
      attach_remediations(*rule, found);
      result.findings.insert(result.findings.end(), std::make_move_iterator(found.begin()),
                             std::make_move_iterator(found.end()));
    } catch (const std::exception& e) {
      std::string text = error_text(e);
      log->warn("Rule {} failed in {}: {}", rule->rule_id(), region, text);
      result.failed_rules.push_back({.rule_id = rule->rule_id(), .region = region, .error = std::move(text)});
    } catch (...) {
      log->warn("Rule {} failed in {}: unknown error", rule->rule_id(), region);
      result.failed_rules.push_back({.rule_id = rule->rule_id(), .region = region, .error = "unknown error"});
    }
  };

  for (const auto& rule : rules_) {
    if (!rule) continue;
    if (rule->is_global()) {
      run(rule, global_region);
    } else {
      for (const auto& region : result.regions) run(rule, region);
    }
  }
  return result;
}
}  // namespace drossmark::providers::aws::scanner
