#include "drossmark/rules/idle/idle_function.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <stdexcept>

#include "aws/pacing.hpp"
#include "drossmark/core/confidence.hpp"
#include "drossmark/core/evidence_grade.hpp"
#include "drossmark/core/shared_call.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/activity_recheck.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/functions.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/rules/kit/resource_policy.hpp"
#include "drossmark/rules/kit/tag_listing.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::idle::idle_function {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::Confidence;
using kit::OwnershipSignal;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const std::string LOGGER = "drossmark.rules.idle.idle_function";
constexpr const char* NAMESPACE = "AWS/Lambda";
constexpr const char* METRIC = "Invocations";
constexpr const char* IMPACT_REACH_REASON =
    "Function has not been invoked in 30+ days; likely safe to delete but verify no scheduled triggers";

// The function's tags, from the region's one tagging listing of functions; none when they could not be
// read (the failure is logged with the Part's line and recorded).
std::optional<TagMap> function_tags(const kit::Scan& s, const std::string& name) {
  try {
    return kit::listed_tags(s, kit::FUNCTION_TAGS, name);
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to fetch tags for Lambda {}: {}", name, kit::error_name(e));
    s.absorb_failure(kit::TAG_LISTING_OPERATION, e, 1);
    return std::nullopt;
  }
}

// Provisioned concurrency of a function: whether any configuration exists, and the units it holds
// over every page (allocated, else requested, per configuration). Billing is per unit, so a single
// configuration of 50 units is 50 times the price of one unit.
struct ProvisionedConcurrency {
  bool found = false;
  long long units = 0;
};

// The function's provisioned concurrency configurations, every page: the account scan's one read of
// them (made ahead for every uninvoked function, side by side), its error kept.
std::shared_ptr<const core::CallResult> concurrency_read(const kit::Scan& s, const std::string& name) {
  return core::shared_call(s.session(), s.shared_reads(), s.region(), "lambda",
                           "ListProvisionedConcurrencyConfigs", {{"FunctionName", name}});
}

// None when the configurations could not be listed: the cost is then unknown, not zero.
std::optional<ProvisionedConcurrency> provisioned_concurrency(const kit::Scan& s, const std::string& name) {
  ProvisionedConcurrency pc;
  try {
    for (const Json& page : concurrency_read(s, name)->pages_or_throw()) {
      for (const Json& config : kit::members(page, "ProvisionedConcurrencyConfigs")) {
        pc.found = true;
        auto units = json_int(config, "AllocatedProvisionedConcurrentExecutions");
        if (!units) units = json_int(config, "RequestedProvisionedConcurrentExecutions");
        if (units && *units > 0) pc.units += *units;
      }
    }
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Could not check provisioned concurrency for Lambda {}: {}", name,
                            kit::error_name(e));
    s.absorb_failure("lambda:ListProvisionedConcurrencyConfigs", e, 0);
    return std::nullopt;
  }
  return pc;
}

// "arm64" when the function runs on Graviton, else "x86_64" (Lambda's default).
std::string architecture_of(const Json& fn) {
  if (const Json* archs = json_array(fn, "Architectures"))
    for (const Json& a : *archs)
      if (a == "arm64") return "arm64";
  return "x86_64";
}

// US dollars per GB-second of provisioned concurrency in the region for the architecture.
double provisioned_concurrency_price(const pricing::snapshot::SnapshotLoader& prices,
                                     const std::string& region, const std::string& architecture,
                                     kit::PriceTrail& trail) {
  const bool arm = architecture == "arm64";
  const std::string variant =
      arm ? "provisioned_concurrency_gb_second_arm64" : "provisioned_concurrency_gb_second_x86";
  bool unreadable = false;
  try {
    if (auto price = prices.get_price("lambda", region, variant)) return *price;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to load pricing snapshot for Lambda lookup: {}", e.what());
    unreadable = true;
  }
  const double fallback = arm ? PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND * ARM64_PRICE_FACTOR
                              : PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND;
  trail.fallback(pricing::price_source::missing_price("lambda", variant, region, unreadable) +
                 ": priced at the built-in $" + float_text(fallback) + "/GB-second" +
                 (arm ? " (the x86 figure of $" + float_text(PROVISIONED_CONCURRENCY_COST_PER_GB_SECOND) +
                            " less the 20% that arm64 lists below it)"
                      : ""));
  return fallback;
}

// A function CloudFront associates with a distribution's cache behaviour (Lambda@Edge): its replicas
// publish its invocations under "us-east-1.<name>" in the regions where they ran, so its own name
// reads 0 however busy it is.
bool associated_by_cloudfront(const kit::Usage& usage) {
  return std::any_of(usage.references.begin(), usage.references.end(),
                     [](const references::Reference& r) {
                       return r.service == "cloudfront" && r.field.find("LambdaFunctionAssociations") != std::string::npos;
                     });
}
bool cloudfront_unread(const kit::Usage& usage) {
  return std::any_of(usage.unread.begin(), usage.unread.end(),
                     [](const references::UnreadSource& u) { return u.operation.rfind("cloudfront:", 0) == 0; });
}

// The function's CloudFormation stack: CloudFormation tags what it creates with its stack's name, and
// deleting the function by hand leaves the stack broken on its next update. The tag is AWS's own record,
// read with the function's tags.
void add_stack_owner(kit::Usage& usage, const TagMap& tags) {
  auto stack = tags.find("aws:cloudformation:stack-name");
  if (stack == tags.end() || stack->second.empty()) return;
  usage.references.push_back({.service = "cloudformation",
                              .operation = kit::TAG_LISTING_OPERATION,
                              .resource = "CloudFormation stack " + stack->second,
                              .field = "Tags.aws:cloudformation:stack-name",
                              .outcome = references::Outcome::OWNS});
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The actions that invoke a function: a call, an asynchronous call (the older API) and a call through its
// URL.
const std::vector<std::string> INVOKE_ACTIONS = {"lambda:InvokeFunction", "lambda:InvokeAsync",
                                                 "lambda:InvokeFunctionUrl"};

// Who a policy statement lets invoke the function: "<principal>" and, when the grant is limited to one,
// " (source <arn or account>)"; none when the statement grants no invocation, or grants it only to
// principals of other accounts (foreign: their grants are possible uses, kit::foreign_grants).
std::optional<std::string> invoke_grant(const kit::PolicyStatement& statement, const std::string& account) {
  if (!statement.allows_any(INVOKE_ACTIONS)) return std::nullopt;
  std::string who;
  bool foreign_only = false;
  for (const char* kind : {"Service", "AWS", "Federated"})
    for (const auto& p : statement.principals) {
      if (p.kind != kind) continue;
      if (kit::foreign_principal(statement, p, account)) {
        foreign_only = true;
        continue;
      }
      who += (who.empty() ? "" : ", ") + p.value;
    }
  if (who.empty() && foreign_only) return std::nullopt;
  if (who.empty()) who = "an unnamed principal";
  if (statement.condition.is_object())
    for (const auto& [op, tests] : statement.condition.items()) {
      if (!tests.is_object()) continue;
      for (const auto& [key, value] : tests.items()) {
        const std::string k = lower(key);
        if (k != "aws:sourcearn" && k != "aws:sourceaccount") continue;
        if (const auto values = kit::policy_texts(value); !values.empty()) return who + " (source " + values.front() + ")";
      }
    }
  return who;
}

// Who the policy of one qualifier names: "" for the function's own, "alias live " or "version 3 ".
std::string qualifier_text(const kit::QualifiedPolicy& q) {
  if (q.qualifier.empty()) return "";
  return std::string(q.alias ? "alias " : "version ") + q.qualifier + " ";
}

// The function's resource-based policies, its own and each alias's and published version's
// (kit::function_policies): each grant names a caller the function keeps (S3, SNS, API Gateway,
// EventBridge, another account...), whichever qualifier it is written on. No policy names none; a policy
// that cannot be read leaves its callers unknown (told as unread, the failure recorded).
void add_policy_grants(const kit::FunctionPolicies& policies, const std::string& account, kit::Usage& usage) {
  for (const auto& u : policies.unread) usage.unread.push_back(u);
  for (const auto& q : policies.policies) {
    if (q.policy.is_null()) continue;  // no policy: no grant
    const auto statements = kit::policy_statements(q.policy);
    if (!statements) {
      usage.unread.push_back({.operation = "lambda:GetPolicy", .reason = "MalformedAnswer",
                              .detail = q.qualifier.empty() ? "" : "the policy of " + qualifier_text(q)});
      continue;
    }
    for (const auto& statement : *statements) {
      if (auto grant = invoke_grant(statement, account))
        usage.references.push_back({.service = "lambda",
                                    .operation = "lambda:GetPolicy",
                                    .resource = "resource-based policy " +
                                                (q.qualifier.empty() ? "" : "of its " + qualifier_text(q)) + "lets " +
                                                *grant + " invoke it",
                                    .field = "Policy.Statement[].Principal",
                                    .outcome = references::Outcome::BLOCKS});
      // Another account's principal (or everyone) may act on it: a use the scan cannot see.
      if (!statement.allow) continue;
      for (auto& grant : kit::foreign_grants(statement, account))
        usage.possible.push_back({.service = "lambda",
                                  .operation = "lambda:GetPolicy",
                                  .resource = "resource-based policy " +
                                              (q.qualifier.empty() ? "" : "of its " + qualifier_text(q)) +
                                              "lets another account act on it",
                                  .field = "Policy.Statement[].Principal",
                                  .value = std::move(grant) + (statement.sid.empty() ? "" : " (statement '" + statement.sid + "')")});
    }
  }
}

// Whether one of the function's policies (on any qualifier: a bucket's notification may invoke an alias
// or a version) lets S3 (s3.amazonaws.com, or everyone) invoke it: what AWS requires of a function a
// bucket's event notification invokes. No policy lets none; one that cannot be read, or qualifiers that
// could not be listed, may (none).
std::optional<bool> lets_s3_invoke(const kit::FunctionPolicies& policies) {
  bool may = false;
  for (const auto& q : policies.policies)
    if (!q.policy.is_null()) {
      const auto lets = kit::policy_lets_service(q.policy, {"s3.amazonaws.com"}, INVOKE_ACTIONS);
      if (!lets) return std::nullopt;
      may = may || *lets;
    }
  if (may) return true;
  if (!policies.unread.empty()) return std::nullopt;
  return false;
}

// A function's invocations over the lookback, as read: the datapoints, or the failure's name.
struct Invocations {
  std::optional<Json> datapoints;
  std::string failure;
};

// Every function's own reads, side by side as soon as the listing is read, each within AWS's rate for it
// (the account's pacer): the invocation count of each function the walk will judge (not a replica, its
// tags readable and keeping it in), then for one without invocations every read its verdict takes: the
// policies of each qualifier, its URLs, its provisioned concurrency and its own tags (shared reads the
// walk then finds made). Only what needs the reference map waits for it, in the walk. The walk itself
// stays one function at a time, in listing order, so what it records and reports is a serial walk's.
const std::vector<kit::ItemRead> FUNCTION_READS = {{"cloudwatch", "GetMetricStatistics"},
                                                   {"lambda", "ListAliases"},
                                                   {"lambda", "GetPolicy"},
                                                   {"lambda", "ListFunctionUrlConfigs"},
                                                   {"lambda", "ListProvisionedConcurrencyConfigs"},
                                                   {"lambda", "ListTags"}};
Invocations read_invocation_count(const kit::Scan& s, const std::string& name) {
  CloudWatchMetricsCollector cw(s.session(), s.region());
  const Json dimensions = Json::array({{{"Name", "FunctionName"}, {"Value", name}}});
  Invocations read;
  read.datapoints = cw.get_metric_statistics_checked(NAMESPACE, METRIC, dimensions,
                                                     {.statistics = std::vector<std::string>{"Sum"},
                                                      .period_seconds = LOOKBACK_DAYS * 86400,
                                                      .lookback_days = LOOKBACK_DAYS,
                                                      .scan_time = s.scan_time()});
  if (!read.datapoints) read.failure = cw.last_failure();
  return read;
}

// One function's reads ahead.
void read_ahead(const kit::Scan& s, const Json& fn, const kit::FunctionVersions& versions, Invocations& out) {
  const auto name = json_string(fn, "FunctionName");
  const auto arn = json_string(fn, "FunctionArn");
  if (!name || name->empty() || !arn || arn->empty()) return;
  if (auto master = json_string(fn, "MasterArn"); master && !master->empty()) return;
  try {
    const TagMap tags = kit::listed_tags(s, kit::FUNCTION_TAGS, *name);
    if (kit::is_exempt(s.exemption_checker(), tags, s.scan_time()) ||
        kit::is_parked(s.exemption_checker(), tags))
      return;
  } catch (const std::exception&) {
    return;  // the walk records the tag listing's failure
  }
  out = read_invocation_count(s, *name);
  if (!out.datapoints || std::trunc(kit::sum_of(*out.datapoints)) > 0) return;
  // Every failure below is kept in the shared reads, for the walk to meet and record.
  kit::read_function_policies_ahead(s, *arn, *name, &versions);
  try {
    kit::function_url_hosts(s, *name);
  } catch (const std::exception&) {
  }
  concurrency_read(s, *name);
  try {
    kit::own_tags(s, kit::OwnTags::FUNCTION, *arn);
  } catch (const std::exception&) {
  }
}

// The usage a stored finding's evidence gives, with the invokers older scans wrote ("invoked_by").
Json usage_evidence(const Json& ev) {
  Json out = ev.is_object() ? ev : Json::object();
  const auto invokers = kit::evidence_texts(out, "invoked_by");
  if (invokers.empty()) return out;
  Json blocking = out.contains("depended_on_by") && out["depended_on_by"].is_array() ? out["depended_on_by"]
                                                                                     : Json::array();
  for (const auto& i : invokers) blocking.push_back(i);
  out["depended_on_by"] = std::move(blocking);
  return out;
}

// The function name in a function ARN ("arn:aws:lambda:us-east-1:1:function:fn:3" -> "fn"); the text
// itself when it is no ARN.
std::string function_name_of(const std::string& name_or_arn) {
  const std::string marker = ":function:";
  const auto at = name_or_arn.find(marker);
  if (at == std::string::npos) return name_or_arn;
  const std::string rest = name_or_arn.substr(at + marker.size());
  return rest.substr(0, rest.find(':'));
}

// "2024-01-15T10:30:00.000+0000" as Lambda writes it; none when empty or not a time.
std::optional<Timestamp> last_modified_time(std::string text) {
  if (text.empty()) return std::nullopt;
  for (auto at = text.find("+0000"); at != std::string::npos; at = text.find("+0000", at + 6))
    text.replace(at, 5, "+00:00");
  return Timestamp::try_parse_iso(text);
}
}  // namespace

IdleLambdaFunction::IdleLambdaFunction(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
    : BaseRule({
          .rule_id = "AWS-LAMBDA-001",
          .resource_type = "lambda:function",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-LAMBDA-001"),
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
               ApiCallDescriptor("lambda", "list_functions", "fixed", 1,
                                 "Paginated list of all Lambda functions"),
               kit::tag_listing_call("functions"),
               ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                 "Invocations metric per function over 30-day lookback"),
               ApiCallDescriptor("lambda", "list_provisioned_concurrency_configs", "per_resource_conditional",
                                 1, "Check provisioned concurrency only for functions with zero invocations"),
               ApiCallDescriptor("lambda", "list_aliases", "per_resource_conditional", 1,
                                 "Aliases of a function without invocations (each may carry a policy of its own)"),
               ApiCallDescriptor("lambda", "list_functions", "fixed", 1,
                                 "Every published version of the region's functions (each may carry a policy)"),
               ApiCallDescriptor("lambda", "get_policy", "per_resource_conditional", 1,
                                 "Resource-based policy (who may invoke it) of a function without invocations, "
                                 "and of each of its aliases and published versions"),
               ApiCallDescriptor("lambda", "list_function_url_configs", "per_resource_conditional", 1,
                                 "The URLs of a function without invocations (a subscription or API destination "
                                 "may call one)"),
               ApiCallDescriptor("lambda", "list_tags", "per_resource_conditional", 1,
                                 "The own tags of a function proposed for removal (the tag listing can lag)")},
              // What names an uninvoked function: the reference map's reads, shared by every rule.
              kit::usage_calls({kit::ResourceType::FUNCTION})),
      }),
      SnapshotPrices(std::move(prices)) {}

std::vector<Finding> IdleLambdaFunction::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  s.account_id_from_sts();
  const bool edge_region = region == EDGE_MASTER_REGION;

  std::vector<Finding> findings;
  const auto& pages = kit::region_functions(s)->pages_or_throw();
  // Each function's own reads, announced once the listing is read: a progress display tells their time
  // at AWS's rates (GetPolicy's and the control plane's are 15 a second). Published versions come from
  // the region's listing of every version, which the reference map reads as well.
  kit::ItemReads reads(s, FUNCTION_READS, pages, "Functions");
  std::vector<const Json*> functions = kit::items_of(pages, "Functions");
  const kit::FunctionVersions versions(s);
  // Every function's reads go on side by side while the walk judges, in listing order, the functions
  // already read: a walk waiting for the reference map holds up none of them. Each function keeps only
  // its invocation count until it is judged; the rest is in the scan's shared reads.
  kit::walk_with_reads_ahead<Invocations>(
      functions.size(), [] { return kit::reads_at_once(FUNCTION_READS); },
      [&](std::size_t at, Invocations& ahead) {
        // The function's announced reads are counted off as its reads ahead end.
        const auto turn = reads.item();
        read_ahead(s, *functions[at], versions, ahead);
      },
      [&](std::size_t at, Invocations& ahead) {
        const Json& fn = *functions[at];
        try {
          const std::string name = kit::required_text(fn, "FunctionName", "ListFunctions");
          const std::string arn = kit::required_text(fn, "FunctionArn", "ListFunctions");
          // A Lambda@Edge replica: CloudFront owns it, and its master is judged in us-east-1.
          if (auto master = json_string(fn, "MasterArn"); master && !master->empty()) return;
          const Json runtime = fn.contains("Runtime") ? fn["Runtime"] : Json("unknown");
          const Json memory = fn.contains("MemorySize") ? fn["MemorySize"] : Json(128);
          const Json code_size = fn.contains("CodeSize") ? fn["CodeSize"] : Json(0);
          const std::string last_modified = json_string(fn, "LastModified").value_or("");

          const auto read_tags = function_tags(s, name);
          if (!read_tags) return;  // exemption and parking unknown
          const TagMap& tags = *read_tags;
          if (s.skip(arn, tags, kit::Parking::Honoured)) return;

          // Read ahead, unless the read-ahead left it out (a function whose tags only the walk keeps in).
          const Invocations read = ahead.datapoints || !ahead.failure.empty()
                                       ? ahead
                                       : read_invocation_count(s, name);
          if (!read.datapoints) {
            kit::warn_skipped(LOGGER, rule_id(), "Lambda function", name, kit::metric_call(NAMESPACE, METRIC),
                              "invocation count");
            s.absorb_failure(kit::metric_operation(NAMESPACE, METRIC), read.failure, 1);
            return;
          }
          if (std::trunc(kit::sum_of(*read.datapoints)) > 0) return;

          // What names the function (event source mappings, rule and schedule targets, state machines,
          // notifications, CloudFront's associations...): the account's services, read once per region.
          kit::Candidate candidate{.type = kit::ResourceType::FUNCTION, .id = name, .arn = arn};
          // A bucket's notifications invoke only a function whose policy (on the qualifier they invoke) lets
          // S3 invoke it.
          const kit::FunctionPolicies policies = kit::function_policies(s, arn, name, &versions);
          if (lets_s3_invoke(policies) == false) candidate.traits.emplace_back("s3_cannot_invoke");
          // Its URLs' hosts: a subscription or API destination calling one names the function. Without them,
          // whatever holds a function URL may name it.
          std::exception_ptr urls_failed;
          try {
            for (auto& host : kit::function_url_hosts(s, name)) candidate.aliases.push_back(std::move(host));
          } catch (const aws::Error&) {
            urls_failed = std::current_exception();
          }
          kit::Usage usage = kit::usage_of(s, candidate);
          // The reference map reads the same document (one read of the function's URLs for the scan): its
          // failure is told once, by the map where the map made it, else here.
          if (urls_failed &&
              std::none_of(usage.unread.begin(), usage.unread.end(), [](const references::UnreadSource& u) {
                return u.operation == "lambda:ListFunctionUrlConfigs";
              })) {
            try {
              std::rethrow_exception(urls_failed);
            } catch (const aws::Error& e) {
              s.absorb_failure("lambda:ListFunctionUrlConfigs", e);
              usage.unread.push_back(
                  {.operation = "lambda:ListFunctionUrlConfigs", .reason = kit::error_name(e)});
            }
          }
          // Zero under its own name: a Lambda@Edge function's invocations are published by its replicas
          // under another name, so a function CloudFront associates is in use whatever this read says.
          if (edge_region && associated_by_cloudfront(usage)) {
            log::get(LOGGER)->debug("Lambda {} is associated with a CloudFront distribution (Lambda@Edge): not "
                                    "judged by its own invocations",
                                    name);
            return;
          }
          add_stack_owner(usage, tags);
          add_policy_grants(policies, s.account_id(), usage);

          const auto pc = provisioned_concurrency(s, name);
          const bool has_owner = kit::has_owner_tag(tags);
          Confidence confidence = ConfidenceEngine().evaluate({
              {.name = "no_invocations", .value = true, .weight = 0.7, .score = 1.0},
              {.name = "ownership", .value = !has_owner, .weight = 0.3, .score = has_owner ? 0.3 : 1.0},
          });
          const auto age = core::evidence_grade::assess_resource_age(last_modified_time(last_modified),
                                                                     s.scan_time(), LOOKBACK_DAYS);
          if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;
          // Whether CloudFront associates it is unknown: its own name may read 0 while its replicas run.
          const bool edge_unchecked = edge_region && cloudfront_unread(usage);
          if (confidence == Confidence::HIGH && edge_unchecked) confidence = Confidence::MEDIUM;
          if (confidence == Confidence::HIGH && usage.verdict() == references::Verdict::USED)
            confidence = Confidence::MEDIUM;

          std::optional<double> monthly = 0.0;
          const std::string architecture = architecture_of(fn);
          kit::PriceTrail price_trail;
          if (!pc) {
            monthly = std::nullopt;
          } else if (pc->found) {
            const double memory_mb = memory.is_number() ? memory.get<double>() : 128.0;
            const double price = provisioned_concurrency_price(prices(), region, architecture, price_trail);
            monthly = round_half_even(
                static_cast<double>(pc->units) * (memory_mb / 1024) * price * SECONDS_PER_MONTH, 4);
          }

          Json evidence = {
              {"function_name", name},
              {"function_arn", arn},
              {"runtime", runtime},
              {"memory_mb", memory},
              {"code_size_bytes", code_size},
              {"last_modified", last_modified},
              {"total_invocations_30d", 0},
              {"age_days_since_last_modified", round_half_even(age.observed, 1)},
              {"age_coverage_ratio", round_half_even(age.coverage_ratio, 3)},
              {"age_coverage_sufficient", age.is_sufficient},
              {"lookback_days", LOOKBACK_DAYS},
              {"impact_reach_reason", IMPACT_REACH_REASON},
              {"cost_estimate_quality", "approximate"},
          };
          if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
          if (pc && pc->found) {
            evidence["has_provisioned_concurrency"] = true;
            evidence["architecture"] = architecture;
          }
          if (!pc)
            evidence["waste_unknown_reason"] =
                "Provisioned concurrency could not be listed (ListProvisionedConcurrencyConfigs failed), so what "
                "the function costs while idle is unknown";
          if (edge_unchecked)
            evidence["confidence_cap_reason"] =
                "CloudFront's distributions could not be read, so a Lambda@Edge function (whose invocations are "
                "published under \"us-east-1.<name>\" in the regions where it ran) cannot be ruled out: confidence "
                "is at most MEDIUM";
          kit::mark_usage(evidence, usage);
          price_trail.mark(evidence);
          // The listing's tags can lag behind a tag change: the function's own decide before it is proposed.
          const auto own_tags = kit::confirmed_tags(s, kit::OwnTags::FUNCTION, arn, tags, kit::Parking::Honoured);
          if (!own_tags) return;
          s.mark_expired_exemption(evidence, *own_tags);

          findings.push_back(s.finding({
              .resource_id = arn,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = *own_tags,
              // LOW only when every source that could name the function was read and none does.
              .impact_reach = kit::reach(usage, BlastRadiusLevel::LOW),
              .ownership_signal = has_owner ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
              .estimated_monthly_waste_usd = monthly,
              .adjusted_monthly_waste_usd = monthly && *monthly > 0 ? s.adjusted_waste(monthly) : std::nullopt,
          }));
        } catch (...) {
          s.skip_item("lambda:ListFunctions", fn, "FunctionName");
        }
      },
      functions.size());
  return findings;
}

Remediation IdleLambdaFunction::generate_remediation(const Finding& finding) const {
  const Json& ev = finding.evidence;
  const std::string raw_name = ev.is_object() && ev.contains("function_name") ? kit::plain_text(ev["function_name"])
                                                                              : finding.resource_id;
  const auto name = kit::place_shell_arg(raw_name);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  // Letters, digits and "_" only: an ARN (the fallback name) or a replica name holds ":" and ".".
  const std::string label = kit::terraform_identifier(name.sanitized);
  // CloudWatch names the function by its name, also when the proposal names it by its ARN.
  const std::string metric_name = function_name_of(name.sanitized);
  const std::string in_region = " --region " + region.text;
  const std::string subject = "Lambda function " + name.sanitized;
  // What the script and the workflow check right before the delete: the name may have been reused, or
  // the function put back to work or given a trigger, since the scan.
  std::vector<std::string> guards = {
      "# The name may have been reused, or the function put back to work, since the scan: stop unless",
      "# it still has no invocation in the last " + std::to_string(LOOKBACK_DAYS) + " days",
      kit::recheck_window_lines(LOOKBACK_DAYS),
      kit::metric_recheck_lines({.metric_namespace = NAMESPACE,
                                 .metric = METRIC,
                                 .dimensions = {"'Name=FunctionName,Value=" + metric_name + "'"},
                                 .region = region.text,
                                 .days = LOOKBACK_DAYS,
                                 .subject = subject,
                                 .activity = "was invoked"}),
      "# A trigger invokes it less often than the window shows: stop while an event source mapping, a",
      "# resource-based policy (API Gateway, S3, SNS, another account...) or an EventBridge rule names it",
      "MAPPINGS=$(aws lambda list-event-source-mappings --function-name " + name.text + in_region +
          " --query 'length(EventSourceMappings)' --output text)",
      "if [ \"$MAPPINGS\" != \"0\" ]; then",
      "  echo \"" + subject + " has $MAPPINGS event source mapping(s) that invoke it; nothing was changed.\" >&2",
      "  exit 1",
      "fi",
      "if POLICY=$(aws lambda get-policy --function-name " + name.text + in_region +
          " --query RevisionId --output text 2>&1); then",
      "  echo \"" + subject + " has a resource-based policy that lets others invoke it (aws lambda get-policy); "
          "nothing was changed.\" >&2",
      "  exit 1",
      "fi",
      "case \"$POLICY\" in",
      "  *ResourceNotFoundException*) ;;",
      "  *) echo \"Cannot read the resource-based policy of " + subject + ": $POLICY; nothing was changed.\" >&2",
      "     exit 1 ;;",
      "esac",
      "ARN=$(aws lambda get-function --function-name " + name.text + in_region +
          " --query Configuration.FunctionArn --output text)",
      "RULES=$(aws events list-rule-names-by-target --target-arn \"$ARN\"" + in_region +
          " --query 'length(RuleNames)' --output text)",
      "if [ \"$RULES\" != \"0\" ]; then",
      "  echo \"" + subject + " is the target of $RULES EventBridge rule(s); nothing was changed.\" >&2",
      "  exit 1",
      "fi",
  };
  const auto kept = kit::tag_recheck_lines(kit::OwnTags::FUNCTION, "\"$ARN\"", region.text, subject, finding);
  guards.insert(guards.end(), kept.begin(), kept.end());
  const std::string remove = "aws lambda delete-function --function-name " + name.text + in_region;

  std::vector<std::string> script = {"#!/bin/bash", kit::header_line(rule, name.sanitized), "set -euo pipefail",
                                     kit::account_guard(finding.account_id, finding.region).value_or(""), "",
                                     kit::confirm_or_stop("Delete Lambda function " + name.sanitized + "?"), ""};
  script.insert(script.end(), guards.begin(), guards.end());
  script.insert(script.end(), {"", remove, "echo \"Deleted Lambda function " + name.sanitized + "\""});
  // The workflow runs the same checks; its approval stands for the typed confirmation.
  std::vector<std::string> action = guards;
  action.push_back(remove);

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal_compact(
          rule, name.sanitized, "aws_lambda_function.idle_" + label,
          {"# Import the function into state before destroying:",
           "# terraform import aws_lambda_function.idle_" + label + " " + name.sanitized}),
      .openops = kit::lines(kit::slack_approval_script_workflow(
          "remediate-" + name.sanitized,
          {"        Idle Lambda function " + name.sanitized + " in " + region.sanitized,
           "        Zero invocations in last 30 days"},
          "resource-owner", kit::checked_action(kit::account_guard(finding.account_id, finding.region), action))),
      .preconditions = {"Verify function is not triggered by CloudWatch Events/EventBridge rules",
                        "Check for API Gateway integrations",
                        "Export function code if not in source control"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Warning: function deletion is permanent",
                         "Recreate from source code if available in version control"},
      .reversible = false,
      .risk_summary = "Function deletion is permanent. Verify no scheduled triggers or API integrations.",
  };
  // Something names the function, or a source that could was not read: no command anywhere, only what
  // to do first.
  const Json usage = usage_evidence(ev);
  if (!kit::usage_from_evidence(usage).allows_commands())
    return kit::apply_usage(std::move(remediation), rule, name.sanitized, usage);
  // A changed name says more than an unknown account: its advisory wins when both apply.
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&name, &region});
}

BlastRadiusLevel IdleLambdaFunction::assess_impact_reach(aws::Session&, const Json& resource,
                                                         const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::LOW;
}

}  // namespace drossmark::rules::idle::idle_function
