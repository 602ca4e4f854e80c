#include "drossmark/rules/idle/dormant_load_balancer.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/core/evidence_grade.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/providers/aws/cloudwatch.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/activity_recheck.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/removal_proposal.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::idle::dormant_load_balancer {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::Confidence;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const char* LOGGER = "drossmark.rules.idle.dormant_load_balancer";
constexpr const char* IMPACT_REACH_REASON = "Load balancer may have DNS records or client integrations";

// Per type: pricing-snapshot variant, hourly fallback price, and the traffic metric.
struct LbKind {
  const char* variant;
  double fallback_hourly;
  const char* metric_namespace;
  const char* metric;
};
const LbKind APPLICATION{"alb", 0.0225, "AWS/ApplicationELB", "RequestCount"};
const LbKind NETWORK{"nlb", 0.0225, "AWS/NetworkELB", "ActiveFlowCount"};
const LbKind GATEWAY{"gateway", 0.0125, "AWS/GatewayELB", "ActiveFlowCount"};
// A type we do not know is priced as an application load balancer and measured by its flows.
const LbKind OTHER{"alb", 0.0225, "AWS/NetworkELB", "ActiveFlowCount"};

const LbKind& kind_of(const std::string& lb_type) {
  if (lb_type == "application") return APPLICATION;
  if (lb_type == "network") return NETWORK;
  if (lb_type == "gateway") return GATEWAY;
  return OTHER;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

double lb_hourly_price(const std::string& lb_type, const std::string& region, kit::PriceTrail& trail) {
  const LbKind& kind = kind_of(lb_type);
  bool unreadable = false;
  try {
    if (auto price = pricing::snapshot::shared_loader().get_price("elb", region, kind.variant)) return *price;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to load pricing snapshot for ELB lookup: {}", e.what());
    unreadable = true;
  }
  log::get(LOGGER)->warn("Using hardcoded fallback price ${}/hr for {} LB in {}",
                         fixed_text(kind.fallback_hourly, 4), lb_type, region);
  trail.fallback(pricing::price_source::missing_price("elb", kind.variant, region, unreadable) +
                 ": priced at the built-in fallback of $" + fixed_text(kind.fallback_hourly, 4) + "/hr");
  return kind.fallback_hourly;
}

// A load balancer's reads made ahead (read_ahead): its tags, its target groups and each group's target
// health, as answered or as they failed, and its traffic on a collector of its own.
struct LbAhead {
  kit::CallAhead tags;
  kit::CallAhead groups;
  std::vector<kit::CallAhead> health;  // by the groups' order
  kit::MetricsAhead metrics;
};

Json tags_read(aws::Client& elbv2, const std::string& arn) {
  return elbv2.call("DescribeTags", {{"ResourceArns", {arn}}});
}
TagMap tags_in(const Json& answer, const std::string& arn) {
  for (const Json& description : kit::members(answer, "TagDescriptions"))
    if (json_string(description, "ResourceArn") == arn) return kit::tags_of(description);
  return TagMap{};
}
// Every page of the load balancer's target groups, as one array.
Json groups_read(aws::Client& elbv2, const std::string& arn) {
  return Json(elbv2.paginate_all("DescribeTargetGroups", {{"LoadBalancerArn", arn}}));
}
Json health_read(aws::Client& elbv2, const std::string& group_arn) {
  return elbv2.call("DescribeTargetHealth", {{"TargetGroupArn", group_arn}});
}
// Some endpoints answer "none found" for a load balancer without target groups with this error.
bool no_groups_error(const aws::ServiceError& e) {
  return e.code() == "TargetGroupNotFound";
}

// Tags of one load balancer; none when they could not be read (logged and recorded): its exemption
// and parking are then unknown.
std::optional<TagMap> tags_from_elbv2(const kit::Scan& s, aws::Client& elbv2, const std::string& arn,
                                      const kit::CallAhead& ahead) {
  return s.checked_tags("elasticloadbalancing:DescribeTags", [&] {
    try {
      return tags_in(ahead.take([&] { return tags_read(elbv2, arn); }), arn);
    } catch (const aws::Error& e) {
      log::get(LOGGER)->debug("Failed to fetch tags for {}: {}", arn, e.what());
      throw;
    }
  });
}

// The "LoadBalancer" dimension CloudWatch uses: what follows "loadbalancer/" in the ARN
// ("app/name/id"), or the whole ARN.
std::string lb_name_from_arn(const std::string& arn) {
  const std::string marker = "loadbalancer/";
  auto at = arn.find(marker);
  return at == std::string::npos ? arn : arn.substr(at + marker.size());
}

// Controllers and stacks that create load balancers and delete them with what they serve: deleting one
// by hand leaves them failing, or has them create it again.
struct LbManagerTag {
  const char* tag;
  const char* kind;
};
constexpr LbManagerTag LB_MANAGER_TAGS[] = {
    {"elbv2.k8s.aws/cluster", "kubernetes_load_balancer_controller"},
    {"service.k8s.aws/stack", "kubernetes_load_balancer_controller"},
    {"ingress.k8s.aws/stack", "kubernetes_load_balancer_controller"},
    {"kubernetes.io/service-name", "kubernetes_service"},
    {"elasticbeanstalk:environment-name", "elastic_beanstalk_environment"},
    {"aws:cloudformation:stack-name", "cloudformation_stack"},
};

struct Targets {
  std::size_t groups = 0;
  std::vector<std::string> arns;                // the target groups' ARNs
  long long total = 0;                          // target health descriptions, every state
  long long healthy = 0;                        // state exactly "healthy"
  std::optional<std::string> unreadable_group;  // a target group whose health could not be read
  std::string unreadable_error;                 // the error code of that read
};

// Target groups and their targets; none when the target groups could not be listed.
std::optional<Targets> read_targets(const kit::Scan& s, aws::Client& elbv2, const std::string& arn,
                                    const LbAhead& ahead) {
  Json groups = Json::array();
  try {
    for (const Json& page : ahead.groups.take([&] { return groups_read(elbv2, arn); }))
      for (const Json& group : kit::members(page, "TargetGroups")) groups.push_back(group);
  } catch (const aws::ServiceError& e) {
    if (!no_groups_error(e)) {
      log::get(LOGGER)->warn("AWS-ELB-001: skipped load balancer {}: DescribeTargetGroups failed: {}", arn,
                             e.what());
      s.absorb_failure("elasticloadbalancing:DescribeTargetGroups", e, 1);
      return std::nullopt;
    }
  }
  Targets t;
  t.groups = groups.size();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string group_arn = kit::required_text(groups[g], "TargetGroupArn", "DescribeTargetGroups");
    t.arns.push_back(group_arn);
    try {
      const auto read = [&] { return health_read(elbv2, group_arn); };
      Json health = g < ahead.health.size() ? ahead.health[g].take(read) : read();
      for (const Json& description : kit::members(health, "TargetHealthDescriptions")) {
        ++t.total;
        const Json* target_health = json_object(description, "TargetHealth");
        if (target_health && json_string(*target_health, "State") == "healthy") ++t.healthy;
      }
    } catch (const aws::ServiceError& e) {
      log::get(LOGGER)->debug("Failed to describe target health for {}: {}", group_arn, e.what());
      if (!t.unreadable_group) t.unreadable_group = group_arn;
      t.unreadable_error = e.code();
    }
  }
  return t;
}

Json traffic_dimensions(const std::string& arn) {
  return Json::array({{{"Name", "LoadBalancer"}, {"Value", lb_name_from_arn(arn)}}});
}

// A load balancer's reads ahead, the walk's own in its order and under its conditions: its tags, for one
// no exemption or parking keeps out its target groups and every group's health, and for one with no
// healthy target and every group's health read its traffic. Nothing recorded.
void read_ahead(const kit::Scan& s, aws::Client& elbv2, const Json& lb, LbAhead& ahead) {
  const std::string arn = kit::required_text(lb, "LoadBalancerArn", "DescribeLoadBalancers");
  const Json* tags = ahead.tags.make([&] { return tags_read(elbv2, arn); });
  if (!tags || kit::kept_out(s, tags_in(*tags, arn))) return;
  // Target groups that could not be listed end the reads ahead, even where AWS says none are found:
  // the walk reads what follows then.
  const Json* pages = ahead.groups.make([&] { return groups_read(elbv2, arn); });
  if (!pages) return;
  Json groups = Json::array();
  for (const Json& page : *pages)
    for (const Json& group : kit::members(page, "TargetGroups")) groups.push_back(group);
  // Every group's health, as the walk reads it; traffic only where none is healthy and all were read.
  bool healthy_or_unknown = false;
  ahead.health.resize(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string group_arn = kit::required_text(groups[g], "TargetGroupArn", "DescribeTargetGroups");
    const Json* health = ahead.health[g].make([&] { return health_read(elbv2, group_arn); });
    if (!health) {
      healthy_or_unknown = true;
      continue;
    }
    for (const Json& description : kit::members(*health, "TargetHealthDescriptions")) {
      const Json* target_health = json_object(description, "TargetHealth");
      if (target_health && json_string(*target_health, "State") == "healthy") healthy_or_unknown = true;
    }
  }
  if (healthy_or_unknown) return;
  const LbKind& kind = kind_of(lower(json_string(lb, "Type").value_or("application")));
  kit::metrics_ahead(s, ahead.metrics)
      .get_average_and_max_checked(kind.metric_namespace, kind.metric, traffic_dimensions(arn),
                                   {.lookback_days = LOOKBACK_DAYS, .scan_time = s.scan_time()});
}

// The load balancer as the map matches it: its ARN, its DNS name (as written and in lower case: DNS
// names are matched without regard to case, and Route 53 and CloudFront keep them as given), and its
// target groups, which services name in its place (an ECS service, an Auto Scaling group).
kit::Candidate lb_candidate(const Json& lb, const std::string& arn, const Targets& targets) {
  kit::Candidate c{.type = kit::ResourceType::LOAD_BALANCER, .id = arn, .arn = arn};
  if (auto dns = json_string(lb, "DNSName"); dns && !dns->empty()) {
    c.aliases.push_back(*dns);
    if (lower(*dns) != *dns) c.aliases.push_back(lower(*dns));
  }
  c.aliases.insert(c.aliases.end(), targets.arns.begin(), targets.arns.end());
  return c;
}

// Whether a referrer is part of the load balancer itself: the load balancer, its listeners and their
// rules, or one of its own target groups (whose forward configuration names it). They go with it.
bool own_part(const std::string& referrer, const std::string& arn, const Targets& targets) {
  if (referrer == arn) return true;
  if (std::find(targets.arns.begin(), targets.arns.end(), referrer) != targets.arns.end()) return true;
  const std::string marker = ":loadbalancer/";
  const auto at = arn.find(marker);
  if (at == std::string::npos) return false;
  const std::string head = arn.substr(0, at + 1), rest = arn.substr(at + marker.size()) + "/";
  for (const char* part : {"listener/", "listener-rule/"})
    if (referrer.rfind(head + part + rest, 0) == 0) return true;
  return false;
}

kit::Usage without_own_parts(kit::Usage usage, const std::string& arn, const Targets& targets) {
  // A value a source's table reads both as an id and as an ARN is one reference, told once.
  std::vector<references::Reference> kept;
  for (auto& r : usage.references)
    if (!own_part(r.resource, arn, targets) &&
        std::none_of(kept.begin(), kept.end(), [&](const references::Reference& k) { return k.text() == r.text(); }))
      kept.push_back(std::move(r));
  usage.references = std::move(kept);
  return usage;
}
}  // namespace

IdleLoadBalancer::IdleLoadBalancer()
    : BaseRule({
          .rule_id = "AWS-ELB-001",
          .resource_type = "elbv2:loadbalancer",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-ELB-001"),
          .api_calls = kit::with_calls({ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("elbv2", "describe_load_balancers", "fixed", 1,
                                          "Paginated list of all load balancers"),
                        ApiCallDescriptor("elbv2", "describe_tags", "per_resource", 1,
                                          "Fetch tags per load balancer"),
                        ApiCallDescriptor("elbv2", "describe_target_groups", "per_resource", 1,
                                          "Check if load balancer has target groups"),
                        ApiCallDescriptor("elbv2", "describe_target_health", "per_resource", 1,
                                          "Check healthy target count per target group"),
                        ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                          "Request/flow count metric per load balancer")},
                                       kit::usage_calls({kit::ResourceType::LOAD_BALANCER})),
      }) {}

std::vector<Finding> IdleLoadBalancer::scan(aws::Session& session, const std::string& region,
                                            const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto elbv2 = s.client("elbv2");
  s.account_id_from_sts();
  CloudWatchMetricsCollector rule_cw(session, region);
  auto log = log::get(LOGGER);

  std::vector<Finding> findings;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = elbv2->paginate_all("DescribeLoadBalancers");
  kit::ItemReads item_reads(s,
                            {{"elbv2", "DescribeTags"},
                             {"elbv2", "DescribeTargetGroups"},
                             {"elbv2", "DescribeTargetHealth"},
                             {"cloudwatch", "GetMetricStatistics"}},
                            listed_pages, "LoadBalancers");
  std::vector<const Json*> lbs = kit::items_of(listed_pages, "LoadBalancers");
  // The load balancers' tags, target groups, target health and traffic are read side by side; the walk
  // judges each in listing order.
  kit::walk_with_reads_ahead<LbAhead>(
      lbs.size(),
      std::min(kit::reads_at_once({{"elbv2", "DescribeTags"},
                                   {"elbv2", "DescribeTargetGroups"},
                                   {"elbv2", "DescribeTargetHealth"}}),
               kit::metric_reads_at_once()),
      [&](std::size_t i, LbAhead& ahead) { read_ahead(s, *elbv2, *lbs[i], ahead); },
      [&](std::size_t i, LbAhead& ahead) {
        const Json& lb = *lbs[i];
        try {
          const auto turn = item_reads.item();
          CloudWatchMetricsCollector& cw = kit::item_metrics(ahead.metrics, rule_cw);
          const std::string arn = kit::required_text(lb, "LoadBalancerArn", "DescribeLoadBalancers");
          const std::string lb_type = lower(json_string(lb, "Type").value_or("application"));
          const auto read_tags = tags_from_elbv2(s, *elbv2, arn, ahead.tags);
          if (!read_tags) return;
          const TagMap& tags = *read_tags;
          if (s.skip(arn, tags, kit::Parking::Honoured)) return;

          const auto targets = read_targets(s, *elbv2, arn, ahead);
          if (!targets) return;
          const bool no_targets = targets->groups == 0;
          if (targets->healthy > 0) return;  // serving through a healthy target: in use
          if (targets->unreadable_group) {
            log->warn(
                "AWS-ELB-001: skipped load balancer {}: DescribeTargetHealth failed for target group {}, so "
                "its healthy targets are unknown",
                arn, *targets->unreadable_group);
            s.absorb_failure("elasticloadbalancing:DescribeTargetHealth", targets->unreadable_error, 1);
            return;
          }

          const LbKind& kind = kind_of(lb_type);
          const Json dimensions = traffic_dimensions(arn);
          const auto traffic =
              cw.get_average_and_max_checked(kind.metric_namespace, kind.metric, dimensions,
                                             {.lookback_days = LOOKBACK_DAYS, .scan_time = s.scan_time()});
          if (!traffic) {
            log->warn(
                "AWS-ELB-001: skipped load balancer {}: CloudWatch GetMetricStatistics for {}/{} failed, so "
                "its traffic is unknown",
                arn, kind.metric_namespace, kind.metric);
            s.absorb_failure(kit::metric_operation(kind.metric_namespace, kind.metric), cw.last_failure(), 1);
            return;
          }
          const std::optional<double> max_traffic = traffic->second;
          // Requests or flows mean it is in use, with or without target groups (redirects, fixed responses).
          if (max_traffic && *max_traffic != 0) return;
          const bool no_requests = true;

          Confidence confidence = ConfidenceEngine().evaluate({
              {.name = "no_targets", .value = no_targets, .weight = 0.4, .score = no_targets ? 1.0 : 0.0},
              {.name = "no_healthy_targets", .value = true, .weight = 0.3, .score = 1.0},
              {.name = "no_requests", .value = no_requests, .weight = 0.3, .score = 1.0},
          });
          std::optional<Timestamp> created;
          if (auto text = json_string(lb, "CreatedTime")) created = Timestamp::parse_iso(*text);
          const auto age = core::evidence_grade::assess_resource_age(created, s.scan_time(), LOOKBACK_DAYS);
          if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

          kit::PriceTrail price_trail;
          const double monthly = lb_hourly_price(lb_type, region, price_trail) * HOURS_PER_MONTH;

          Json evidence = {
              {"lb_name", json_string(lb, "LoadBalancerName").value_or("")},
              {"lb_type", lb_type},
              {"target_group_count", static_cast<long long>(targets->groups)},
              {"healthy_target_count", targets->healthy},
              {"total_target_count", targets->total},
              {"no_requests_14d", no_requests},
              {"age_days", round_half_even(age.observed, 1)},
              {"age_coverage_ratio", round_half_even(age.coverage_ratio, 3)},
              {"age_coverage_sufficient", age.is_sufficient},
              {"lookback_days", LOOKBACK_DAYS},
              {"impact_reach_reason", IMPACT_REACH_REASON},
              {"cost_estimate_quality", "approximate"},
          };
          if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
          price_trail.mark(evidence);
          // What else names it (an endpoint service, a record or distribution that resolves to it, a
          // Network Load Balancer in front of it, a service that takes its target groups), read from the
          // map; a controller or stack that created it, from its tags.
          for (const auto& m : LB_MANAGER_TAGS)
            if (auto it = tags.find(m.tag); it != tags.end()) {
              evidence["managed_by"] = m.kind;
              evidence["managed_by_name"] = it->second;
              evidence["managed_by_source"] = m.tag;
              break;
            }
          const kit::Usage usage =
              without_own_parts(kit::usage_of(s, lb_candidate(lb, arn, *targets)), arn, *targets);
          kit::mark_usage(evidence, usage);
          const BlastRadiusLevel reach = kit::reach(usage, BlastRadiusLevel::MEDIUM);

          findings.push_back(s.finding({
              .resource_id = arn,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = tags,
              .impact_reach = reach,
              .ownership_signal =
                  kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
              .estimated_monthly_waste_usd = monthly,
              .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
          }));
        } catch (...) {
          s.skip_item("elasticloadbalancing:DescribeLoadBalancers", lb, "LoadBalancerArn");
        }
      });
  return findings;
}

Remediation IdleLoadBalancer::generate_remediation(const Finding& finding) const {
  const auto arn = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string waste = kit::amount_or_na(finding.estimated_monthly_waste_usd);
  std::string lb_name;
  if (auto it = finding.evidence.find("lb_name"); it != finding.evidence.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("evidence lb_name must be text");
    lb_name = kit::sanitize_shell_arg(it->get<std::string>());
  }
  // Letters, digits and "_" only: the name comes from the scanned account and may hold anything.
  const std::string tf_label = kit::terraform_identifier(lb_name.empty() ? "unknown" : lb_name);
  const std::string workflow_label = lb_name.empty() ? "lb" : lb_name;
  // The script measures traffic the way the scan did, for the load balancer's type.
  const LbKind& kind = kind_of(lower(json_string(finding.evidence, "lb_type").value_or("application")));
  const std::string dimension = lb_name_from_arn(arn.sanitized);

  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::remediation_header_line(rule),
      "# Resource: " + arn.sanitized,
      "# Est. Monthly Waste: $" + waste,
      "#",
      "set -euo pipefail",
      kit::account_guard(finding.account_id, finding.region).value_or(""),
      "",
      "LB_ARN=\"" + arn.sanitized + "\"",
      "REGION=\"" + region.sanitized + "\"",
      "",
      "# Abort if a target group of this load balancer has a healthy target (an endpoint may answer",
      "# TargetGroupNotFound for a load balancer without target groups: none to check)",
      "if ! TG_ARNS=$(aws elbv2 describe-target-groups --load-balancer-arn \"$LB_ARN\" --region \"$REGION\" "
      "\\",
      "  --query 'TargetGroups[].TargetGroupArn' --output text 2>&1); then",
      "  case \"$TG_ARNS\" in",
      "    *TargetGroupNotFound*) TG_ARNS=\"\" ;;",
      "    *) echo \"ERROR: cannot list the target groups of $LB_ARN: $TG_ARNS. Aborting.\" >&2",
      "       exit 1 ;;",
      "  esac",
      "fi",
      "for TG_ARN in $TG_ARNS; do",
      "  HEALTHY=$(aws elbv2 describe-target-health --target-group-arn \"$TG_ARN\" --region \"$REGION\" "
      "\\",
      "    --query \"length(TargetHealthDescriptions[?TargetHealth.State=='healthy'])\" --output text)",
      "  if [ \"$HEALTHY\" != \"0\" ]; then",
      "    echo \"ERROR: target group $TG_ARN has $HEALTHY healthy target(s). Aborting.\"",
      "    exit 1",
      "  fi",
      "done",
      "",
      "# Abort if the load balancer carried requests or flows in the last " + std::to_string(LOOKBACK_DAYS) +
          " days",
      "START=$(date -u -d '" + std::to_string(LOOKBACK_DAYS) +
          " days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null \\",
      "  || date -u -v-" + std::to_string(LOOKBACK_DAYS) + "d +%Y-%m-%dT%H:%M:%SZ)",
      "ACTIVE_HOURS=$(aws cloudwatch get-metric-statistics --region \"$REGION\" \\",
      std::string("  --namespace ") + kind.metric_namespace + " --metric-name " + kind.metric + " \\",
      "  --dimensions \"Name=LoadBalancer,Value=" + dimension + "\" \\",
      "  --start-time \"$START\" --end-time \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" \\",
      "  --period 3600 --statistics Maximum \\",
      "  --query \"length(Datapoints[?Maximum > \\`0\\`])\" --output text)",
      "if [ \"$ACTIVE_HOURS\" != \"0\" ]; then",
      "  echo \"ERROR: $LB_ARN carried traffic in $ACTIVE_HOURS hour(s) of the last " +
          std::to_string(LOOKBACK_DAYS) + " days. Aborting.\"",
      "  exit 1",
      "fi",
      "",
      "# Approval gate",
      "echo \"About to DELETE load balancer $LB_ARN\"",
      kit::approval_gate(),
      "",
  };
  for (auto& line : kit::tag_recheck_lines(kit::OwnTags::LOAD_BALANCER, "\"$LB_ARN\"", "\"$REGION\"",
                                           "Load balancer $LB_ARN", finding))
    script.push_back(std::move(line));
  script.insert(script.end(), {"aws elbv2 delete-load-balancer --load-balancer-arn $LB_ARN --region $REGION",
                               "echo \"Deleted load balancer at $(date -u +%Y-%m-%dT%H:%M:%SZ)\""});

  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal(rule, lb_name, "aws_lb.idle_" + tf_label),
      .openops = kit::lines(kit::slack_approval_workflow(
          "remediate-" + workflow_label,
          {"        Idle load balancer " + lb_name + " in " + region.sanitized,
           "        Monthly waste: $" + waste},
          "resource-owner",
          // A bare delete would skip the script's checks (the account, healthy targets, recent traffic):
          // the workflow hands the deletion to the script.
          "Run the proposed script for " + workflow_label +
              ", which checks the account, its targets and its recent traffic before deleting it")),
      .preconditions = {"No DNS records point to this load balancer", "No active connections remain"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Recreate load balancer with same listener and target group configuration"},
      // A recreated load balancer gets a new DNS name: clients of the old one do not come back.
      .reversible = false,
      // Blast radius MEDIUM and not reversible: "none" would understate both.
      .risk_summary =
          "Irreversible: the load balancer's DNS name is released for good, so any client, DNS "
          "record or configuration that still names it breaks; it has no healthy targets now",
  };
  // Something that created the load balancer, or serves consumers through it: advice, no command.
  std::vector<std::string> advice;
  if (auto kind = json_string(finding.evidence, "managed_by"); kind && !kind->empty()) {
    const std::string name = kit::comment_text(json_string(finding.evidence, "managed_by_name").value_or(""));
    const std::string source = kit::comment_text(json_string(finding.evidence, "managed_by_source").value_or(""));
    advice = {"# The load balancer was created by " + kit::comment_text(*kind) + " " + name + " (tag " +
                  source + ").",
              "# Delete the Service, Ingress, environment or stack resource that owns it instead: deleted by",
              "# hand, its owner fails, or creates it again."};
  }
  if (finding.evidence.is_object() && finding.evidence.contains("vpc_endpoint_service_ids") &&
      finding.evidence["vpc_endpoint_service_ids"].is_array()) {
    std::string services;
    for (const Json& v : finding.evidence["vpc_endpoint_service_ids"])
      if (v.is_string()) services += (services.empty() ? "" : ", ") + kit::comment_text(v.get<std::string>());
    advice.push_back("# VPC endpoint service(s) " + services +
                     " serve consumers (in other VPCs or accounts) through it;");
    advice.push_back("# remove the load balancer from them, or delete them after telling their consumers.");
  }
  if (finding.evidence.is_object() && finding.evidence.contains("registered_in_target_groups") &&
      finding.evidence["registered_in_target_groups"].is_array()) {
    std::string groups;
    for (const Json& v : finding.evidence["registered_in_target_groups"])
      if (v.is_string()) groups += (groups.empty() ? "" : ", ") + kit::comment_text(v.get<std::string>());
    advice.push_back("# It is registered as the target of target group(s) " + groups +
                     " (a Network Load Balancer in front of it);");
    advice.push_back("# deregister it there first, or remove the Network Load Balancer too.");
  }
  if (!kit::usage_from_evidence(finding.evidence).allows_commands()) {
    remediation = kit::apply_usage(std::move(remediation), rule, arn.sanitized, finding.evidence);
    if (!advice.empty()) remediation.openops = *remediation.openops + kit::lines(advice);
    remediation.preconditions.insert(remediation.preconditions.begin(),
                                     "Nothing that names this load balancer still needs it (see the advice)");
    return remediation;
  }
  if (!advice.empty()) {
    std::vector<std::string> text = {"# " + rule + " Advisory: " + arn.sanitized + " is still named elsewhere"};
    text.insert(text.end(), advice.begin(), advice.end());
    text.push_back("# No delete command is proposed while they name it.");
    remediation.cli_script = std::nullopt;
    remediation.terraform = std::nullopt;
    remediation.openops = kit::lines(text);
    remediation.preconditions.insert(remediation.preconditions.begin(),
                                     "No controller, stack or endpoint service names this load balancer");
    return remediation;
  }
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&arn, &region});
}

BlastRadiusLevel IdleLoadBalancer::assess_impact_reach(aws::Session&, const Json& resource,
                                                       const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::idle::dormant_load_balancer
