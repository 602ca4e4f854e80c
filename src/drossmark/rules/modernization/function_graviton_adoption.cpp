#include "drossmark/rules/modernization/function_graviton_adoption.hpp"

#include <algorithm>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/tag_listing.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/functions.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/util/log.hpp"

namespace drossmark::rules::modernization::function_graviton_adoption {
namespace {
using core::confidence::ConfidenceEngine;
using core::confidence::ConfidenceSignal;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.modernization.function_graviton_adoption";

constexpr const char* IMPACT_REACH_REASON =
    "Architecture change from x86_64 to arm64. Native compiled dependencies must be rebuilt for ARM. "
    "Requires "
    "testing.";

bool contains(const Json& list, const char* value) {
  return std::any_of(list.begin(), list.end(), [&](const Json& v) { return v.is_string() && v == value; });
}

// Lambda@Edge runs x86_64 functions only: a us-east-1 function CloudFront associates with a
// distribution cannot move to arm64. The associations are CloudFront's distributions, read by the
// reference map once per account scan; only CloudFront's sources matter here, so only their failures
// are recorded with this rule run (once each).
struct EdgeCheck {
  bool associated = false;
  std::vector<std::string> unread;  // CloudFront's sources that could not be read
};

EdgeCheck edge_check(const kit::Scan& s, const std::string& name, const std::string& arn) {
  const references::ReferenceMap map(s.session(), s.account_id(), s.shared_reads());
  const references::Usage usage =
      map.usage(s.region(), references::Candidate{.type = references::ResourceType::FUNCTION, .id = name, .arn = arn});
  EdgeCheck edge;
  for (const auto& r : usage.references)
    if (r.service == "cloudfront" && r.field.find("LambdaFunctionAssociations") != std::string::npos)
      edge.associated = true;
  for (const auto& u : usage.unread) {
    if (u.operation.rfind("cloudfront:", 0) != 0) continue;
    edge.unread.push_back(u.text());
    if (s.note_once("references:" + u.operation)) {
      log::get(LOGGER)->warn("AWS-LAMBDA-003: could not read {} to find Lambda@Edge functions: {}", u.operation,
                             u.reason);
      s.absorb_failure(u.operation, u.reason);
    }
  }
  return edge;
}

std::optional<Finding> evaluate_function(const kit::Scan& s, const Json& fn) {
  const std::string name = kit::required_text(fn, "FunctionName", "ListFunctions");
  const std::string arn = kit::required_text(fn, "FunctionArn", "ListFunctions");

  const std::string package_type = json_string(fn, "PackageType").value_or("Zip");
  if (package_type == "Image") return std::nullopt;
  const auto listed = fn.find("Architectures");
  const Json architectures = listed == fn.end() || listed->is_null() ? Json::array({"x86_64"}) : *listed;
  if (!architectures.is_array()) throw std::invalid_argument("Architectures of " + name + " is not a list");
  if (contains(architectures, "arm64") || !contains(architectures, "x86_64")) return std::nullopt;
  const std::string runtime = json_string(fn, "Runtime").value_or("");
  if (!is_graviton_compatible(runtime)) return std::nullopt;

  // Unreadable tags leave the exemption and the owner unknown: the function is not reported (never
  // raised to HIGH as unowned), and the failure is recorded.
  // ListFunctions does not carry them: the region's one tagging listing of functions does.
  const auto read_tags =
      s.checked_tags(kit::TAG_LISTING_OPERATION, [&] { return kit::listed_tags(s, kit::FUNCTION_TAGS, name); });
  if (!read_tags) {
    log::get(LOGGER)->debug("Failed to list tags for function {}", name);
    return std::nullopt;
  }
  const TagMap& tags = *read_tags;
  if (s.is_exempt(arn, tags)) return std::nullopt;
  EdgeCheck edge;
  if (s.region() == "us-east-1") {
    edge = edge_check(s, name, arn);
    if (edge.associated) {
      log::get(LOGGER)->debug("Function {} is a Lambda@Edge function, which runs x86_64 only", name);
      return std::nullopt;
    }
  }
  const bool has_owner = kit::has_owner_tag(tags);

  const auto confidence = ConfidenceEngine().evaluate({
      {.name = "graviton_compatible_runtime", .value = true, .weight = 0.6, .score = 1.0},
      {.name = "ownership", .value = !has_owner, .weight = 0.4, .score = has_owner ? 0.3 : 1.0},
  });
  Json evidence = {
      {"function_name", name},
      {"function_arn", arn},
      {"runtime", runtime},
      {"current_architecture", "x86_64"},
      {"recommended_architecture", "arm64"},
      {"estimated_savings_pct", "up to 20%"},
      {"package_type", package_type},
      {"compatibility_unknown", true},
      {"impact_reach_reason", IMPACT_REACH_REASON},
      {"cost_estimate_quality", "approximate"},
      {"lookback_days", 0},
  };
  // Layers are built per architecture: each must be published for arm64 too.
  Json layers = Json::array();
  for (const Json& layer : kit::members(fn, "Layers"))
    if (auto layer_arn = json_string(layer, "Arn"); layer_arn && !layer_arn->empty()) layers.push_back(*layer_arn);
  if (!layers.empty()) evidence["layer_arns"] = layers;
  // Whether CloudFront runs it (and it must stay x86_64) is unknown: the sources are named.
  if (!edge.unread.empty()) kit::mark_unread_checks(evidence, edge.unread);
  return s.finding({
      .resource_id = arn,
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .impact_reach = BlastRadiusLevel::HIGH,
      .ownership_signal = has_owner ? kit::OwnershipSignal::OWNED : kit::OwnershipSignal::UNOWNED,
      // Advisory: the saving depends on the workload and is given as text only.
      .estimated_monthly_waste_usd = 0.0,
  });
}
}  // namespace

const std::vector<std::string> GRAVITON_COMPATIBLE_PREFIXES = {
    "python3.", "nodejs18.", "nodejs20.", "nodejs22.", "java11",       "java17",
    "java21",   "dotnet6",   "dotnet8",   "ruby3.",    "provided.al2", "provided.al2023",
};

// Lambda's arm64 builds start at Python 3.8.
const std::vector<std::string> X86_ONLY_RUNTIMES = {"python3.6", "python3.7"};

bool is_graviton_compatible(const std::string& runtime) {
  if (std::find(X86_ONLY_RUNTIMES.begin(), X86_ONLY_RUNTIMES.end(), runtime) != X86_ONLY_RUNTIMES.end())
    return false;
  return std::any_of(GRAVITON_COMPATIBLE_PREFIXES.begin(), GRAVITON_COMPATIBLE_PREFIXES.end(),
                     [&](const std::string& prefix) { return runtime.starts_with(prefix); });
}

LambdaGravitonAdoption::LambdaGravitonAdoption()
    : BaseRule({
          .rule_id = "AWS-LAMBDA-003",
          .resource_type = "lambda:function",
          .category = kit::Category::MODERNIZATION,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-LAMBDA-003"),
          .api_calls = kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("lambda", "list_functions", "fixed", 1,
                                          "Paginated list of Lambda functions"),
                        kit::tag_listing_call("functions")},
                       // In us-east-1, whether CloudFront associates a candidate (Lambda@Edge): the
                       // reference map's reads for functions, shared by every rule.
                       kit::usage_calls({kit::ResourceType::FUNCTION})),
      }) {}

std::vector<Finding> LambdaGravitonAdoption::scan(aws::Session& session, const std::string& region,
                                                  const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  s.account_id_from_sts();
  std::vector<Finding> findings;
  for (const Json& page : kit::region_functions(s)->pages_or_throw())
    for (const Json& fn : kit::members(page, "Functions")) try {
      // A Lambda@Edge replica is CloudFront's, and runs x86_64 only.
      if (auto master = json_string(fn, "MasterArn"); master && !master->empty()) continue;
      if (auto f = evaluate_function(s, fn)) findings.push_back(std::move(*f));
    } catch (...) {
      s.skip_item("lambda:ListFunctions", fn, "FunctionName");
    }
  return findings;
}

Remediation LambdaGravitonAdoption::generate_remediation(const Finding& finding) const {
  // The architecture belongs to the deployment package: only update-function-code takes
  // --architectures. The name and region go into a command a person may paste into a shell: placed
  // like any script value, and left out (advice without the command) when sanitising changed either,
  // since the command would then name another function.
  const auto name = kit::place_shell_arg(kit::evidence_text(finding.evidence, "function_name", "unknown"));
  const auto region = kit::place_shell_arg(finding.region);
  std::vector<std::string> rollback;
  if (name.executable() && region.executable()) {
    rollback = {
        "Redeploy the previous x86_64 package with the architecture set back to x86_64: aws lambda "
        "update-function-code --function-name " +
            name.text + " --region " + region.text +
            " --architectures x86_64 --zip-file fileb://PREVIOUS_X86_64_PACKAGE.zip",
        "For a package kept in S3, give its location instead of --zip-file: --s3-bucket BUCKET --s3-key KEY "
        "(and --s3-object-version VERSION when the bucket is versioned)",
    };
  } else {
    rollback = {
        "Redeploy the previous x86_64 package of the function with its architecture set back to "
        "x86_64 (aws lambda update-function-code with --architectures x86_64), or point its alias "
        "back to the previous published version"};
  }
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions = {"Verify all Lambda layers are available for arm64",
                        "Test function with arm64 architecture in non-production",
                        "Rebuild any native compiled dependencies for ARM"},
      .estimated_effort_minutes = 30,
      .rollback_steps = rollback,
      .reversible = true,
      .risk_summary =
          "Architecture change. Native dependencies must support ARM. AWS reports ~20% cost improvement.",
  };
}

BlastRadiusLevel LambdaGravitonAdoption::assess_impact_reach(aws::Session&, const Json& resource,
                                                             const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::modernization::function_graviton_adoption
