/*
 * Flags active Fargate services that run tasks while Application Auto Scaling holds no target for
 * them, and writes the commands that would register one. The scan goes from clusters to batches of
 * services to single services, whose tags and scalable targets are read ahead before a verdict is
 * given on each in order. A service whose tags or targets cannot be read is left out, not flagged.
 * The desired count stored in a finding's evidence is what links the two halves: remediation works
 * out the same minimum and maximum from it again.
 */
#include "drossmark/rules/overprovisioned/fargate_without_autoscaling.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/listed_permissions.hpp"
#include "drossmark/rules/kit/resize_support.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::overprovisioned::fargate_without_autoscaling {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.overprovisioned.fargate_without_autoscaling";
constexpr const char* IMPACT_REACH_REASON =
    "Enabling autoscaling is non-disruptive and allows task count to scale with demand";

// Cuts an ARN down to its final part: one ending in "cluster/web" gives "web". Text without a
// slash comes back whole, and text ending in a slash gives an empty string.
std::string after_last_slash(const std::string& arn) {
  auto pos = arn.rfind('/');
  return pos == std::string::npos ? arn : arn.substr(pos + 1);
}

// A service's reads made ahead: its tags and its scalable targets.
struct ServiceAhead {
  // Made by read_ahead and taken by service_tags. It stays unmade for a service that has no ARN or
  // is not judged.
  kit::CallAhead tags;
  // Made by read_ahead and taken by has_scalable_target. It stays unmade when the tags could not
  // be read or keep the service out.
  kit::CallAhead scalable;
};

// Shared by the read ahead and the walk's own fallback, so both send the same request.
Json tags_read(aws::Client& ecs, const std::string& service_arn) {
  return ecs.call("ListTagsForResource", {{"resourceArn", service_arn}});
}
// ECS spells its tag fields "key" and "value" in lower case, hence the explicit names. read_ahead
// and service_tags both parse through here, so they see the same tags.
TagMap tags_in(const Json& answer) {
  return kit::tags_from_list(kit::members(answer, "tags"), kit::MissingTagField::Empty, "key", "value");
}
// Asks about one resource id and names no scalable dimension, so whatever target is registered for
// the service comes back.
Json scalable_targets_read(aws::Client& autoscaling, const std::string& resource_id) {
  return autoscaling.call("DescribeScalableTargets",
                          {{"ServiceNamespace", "ecs"}, {"ResourceIds", Json::array({resource_id})}});
}

// The service's tags; none after recording the failure when they cannot be read (its exemption and
// parking are then unknown). A service without an ARN has nothing to ask with and no tags.
std::optional<TagMap> service_tags(const kit::Scan& s, aws::Client& ecs, const std::string& service_arn,
                                   const kit::CallAhead& ahead) {
  constexpr const char* OPERATION = "ecs:ListTagsForResource";
  // An empty map, not none: the caller takes none as unknown tags and drops the service, while an
  // empty map lets it go on to be judged.
  if (service_arn.empty()) return TagMap{};
  // Both handlers below end the same way. The 1 is the number of services this failure leaves
  // unjudged, as the batch size is for a failed DescribeServices.
  const auto failed = [&](const std::exception& e) -> std::optional<TagMap> {
    log::get(LOGGER)->debug("list_tags_for_resource failed for {}: {}", service_arn, e.what());
    s.absorb_failure(OPERATION, e, 1);
    return std::nullopt;
  };
  // The parsing sits inside the try as well, so an answer with a missing field counts as unread
  // tags. Other exceptions pass through to the handler in scan that skips this one service.
  try {
    return tags_in(ahead.take([&] { return tags_read(ecs, service_arn); }));
  } catch (const aws::Error& e) {
    return failed(e);
  } catch (const kit::MissingField& e) {
    return failed(e);
  }
}

// Whether Application Auto Scaling knows a scalable target for the service (with or without a
// policy); none when the look-up failed.
std::optional<bool> has_scalable_target(const kit::Scan& s, aws::Client& autoscaling,
                                        const std::string& resource_id, const kit::CallAhead& ahead) {
  // Catches every standard exception, because false here leads straight to a finding: a failed
  // look-up has to stay distinct from an empty answer.
  try {
    Json out = ahead.take([&] { return scalable_targets_read(autoscaling, resource_id); });
    return !kit::members(out, "ScalableTargets").empty();
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("describe_scalable_targets failed for {}: {}", resource_id, e.what());
    s.absorb_failure("application-autoscaling:DescribeScalableTargets", e, 1);
    return std::nullopt;
  }
}

// The service's name; throws when it has none. The name is how Application Auto Scaling knows the
// service: without it a scalable target could not be found, and the service would look unscaled.
std::string service_name(const Json& service) {
  // Throwing hands the service to the skip handler in scan, so it is recorded as skipped and not
  // reported.
  return kit::required_text(service, "serviceName", "DescribeServices");
}
// The service's desired task count; throws when it answers one that is not a count.
long long desired_count(const Json& service) {
  // A missing or null count passes this check and becomes 0 below, which judged_service rejects. A
  // value that is present but that json_int cannot read throws, so it is not mistaken for a
  // service scaled to zero.
  if (service.contains("desiredCount") && !service["desiredCount"].is_null() && !json_int(service, "desiredCount"))
    throw kit::MissingField("DescribeServices answered a \"desiredCount\" that is not a count");
  return json_int(service, "desiredCount").value_or(0);
}
// Whether the service is one whose autoscaling is asked: an active Fargate service running tasks.
bool judged_service(const Json& service, long long desired) {
  // Uses the described service alone and sends no request, so both passes can apply it before
  // spending calls on tags or targets. A desired count of 0 is left out because there is no
  // running task to scale.
  return json_string(service, "status").value_or("") == "ACTIVE" && desired != 0 &&
         is_fargate_service(service);
}
// The id form Application Auto Scaling uses for ECS services, such as "service/web/api". Both
// passes build it here, so the answer read ahead belongs to the id the walk asks about.
std::string scalable_resource_id(const std::string& cluster_name, const std::string& name) {
  return "service/" + cluster_name + "/" + name;
}

// A service's reads ahead, the walk's own under its conditions: for an active Fargate service running
// tasks its tags, and for one no exemption or parking keeps out its scalable targets. Nothing recorded.
void read_ahead(const kit::Scan& s, const Json& service, const std::string& cluster_name, aws::Client& ecs,
                aws::Client& autoscaling, ServiceAhead& ahead) {
  // Read before any request although it is needed only at the end: a service without a name then
  // costs no calls, and evaluate_service meets the same missing name itself.
  const std::string name = service_name(service);
  const std::string arn = json_string(service, "serviceArn").value_or("");
  if (!judged_service(service, desired_count(service))) return;
  if (!arn.empty()) {
    // A null pointer means there is no answer to read. The scalable targets are then not asked for
    // either, since evaluate_service gives up on a service with unknown tags.
    const Json* tags = ahead.tags.make([&] { return tags_read(ecs, arn); });
    if (!tags || kit::kept_out(s, tags_in(*tags))) return;
  }
  const std::string resource_id = scalable_resource_id(cluster_name, name);
  ahead.scalable.make([&] { return scalable_targets_read(autoscaling, resource_id); });
}

// Gives none for a service that is not judged, has unknown tags, is exempted or parked, has an
// unknown scaling state or already has a target. The order matters: checks that need no request
// come first, and the conditions must stay in step with read_ahead, or answers are fetched for
// nothing or fetched late.
std::optional<Finding> evaluate_service(const kit::Scan& s, const Json& service,
                                        const std::string& cluster_name, aws::Client& ecs,
                                        aws::Client& autoscaling, const ServiceAhead& ahead) {
  const std::string name = service_name(service);
  const std::string arn = json_string(service, "serviceArn").value_or("");
  const long long desired = desired_count(service);
  // Goes into the evidence only, so a missing value falls back to 0 and has no effect on the
  // verdict.
  const long long running = json_int(service, "runningCount").value_or(0);
  if (!judged_service(service, desired)) return std::nullopt;

  const auto read = service_tags(s, ecs, arn, ahead.tags);
  // Without tags nobody can tell whether the service is exempted or parked, so it must not be
  // reported. service_tags has already recorded the failure.
  if (!read) return std::nullopt;
  const TagMap& tags = *read;
  // The recording counterpart of the kept_out test in read_ahead. It belongs in this pass, which
  // handles each service once and in order.
  if (s.skip(arn, tags, kit::Parking::Honoured)) return std::nullopt;

  const std::string resource_id = scalable_resource_id(cluster_name, name);
  const auto scalable = has_scalable_target(s, autoscaling, resource_id, ahead.scalable);
  // Unknown is not the same as unscaled: going on here would report a service that may well have a
  // target.
  if (!scalable) {
    log::get(LOGGER)->warn(
        "AWS-ECS-001: skipped ECS service {}: DescribeScalableTargets failed, so its autoscaling is unknown",
        resource_id);
    return std::nullopt;
  }
  if (*scalable) return std::nullopt;

  const bool owned = kit::has_owner_tag(tags);
  // The weights add up to 1.0, so a new signal means sharing them out again. The missing target
  // scores in full, 3 or more tasks score 1.0 against 0.6 for 1 or 2, and an owner tag lowers the
  // ownership score from 1.0 to 0.3.
  const auto confidence = ConfidenceEngine().evaluate({
      {.name = "no_autoscaling", .value = true, .weight = 0.5, .score = 1.0},
      {.name = "task_count", .value = desired, .weight = 0.3, .score = desired > 2 ? 1.0 : 0.6},
      {.name = "ownership", .value = !owned, .weight = 0.2, .score = owned ? 0.3 : 1.0},
  });
  const double monthly = proposal_saving(desired);

  // generate_remediation reads cluster_name, service_name and desired_count back under these exact
  // keys. Renaming one there or here makes it fall back to "unknown" or to a count of 1.
  Json evidence = {
      {"cluster_name", cluster_name},
      {"service_name", name},
      {"service_arn", arn},
      {"launch_type", "FARGATE"},
      {"desired_count", desired},
      {"running_count", running},
      {"has_autoscaling", false},
      {"impact_reach_reason", IMPACT_REACH_REASON},
      {"cost_estimate_quality", "rough"},
      {"lookback_days", 0},
      {"proposed_min_capacity", proposed_min_capacity(desired)},
      {"proposed_max_capacity", proposed_max_capacity(desired)},
  };
  // The exact comparison works because proposal_saving caps the estimate at the tasks that can be
  // removed: for a desired count of 1 or 2 the minimum equals the count, the cap is 0 and so is
  // the result.
  if (monthly == 0.0)
    evidence["waste_reason"] = "The proposed minimum keeps all " + std::to_string(desired) +
                               " task(s) running, so autoscaling saves nothing until the service can run fewer";
  // A service without an ARN is identified as cluster/name, so that its finding still has an id.
  return s.finding({
      .resource_id = arn.empty() ? cluster_name + "/" + name : arn,
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .impact_reach = BlastRadiusLevel::MEDIUM,
      .ownership_signal = owned ? kit::OwnershipSignal::OWNED : kit::OwnershipSignal::UNOWNED,
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
  });
}

// The desired count a proposal sizes from: 1 when the evidence has none. Anything but a whole
// number of at least 1 is refused: it would end up as a capacity in a command.
long long desired_count_of(const Json& evidence) {
  // Only an absent key defaults to 1. A key that holds null, text, 0 or a negative number falls
  // through to the throw at the end.
  if (!evidence.is_object() || !evidence.contains("desired_count")) return 1;
  const Json& v = evidence.at("desired_count");
  // Integers are taken from 1 upwards. JSON that has passed through other tools may hold 4.0 for
  // 4, which the next branch accepts, while 2.5 is refused.
  if (v.is_number_integer() && v.get<long long>() >= 1) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The finite test and the upper bound come before the cast, because converting a double that
    // does not fit the integer type is undefined behaviour.
    if (std::isfinite(d) && d >= 1 && d == std::trunc(d) && d < 1e9) return static_cast<long long>(d);
  }
  throw std::invalid_argument("AWS-ECS-001 evidence desired_count is not a whole number of at least 1: " +
                              v.dump());
}
}  // namespace

// Up to 2 tasks keep their count, with a floor of 1. Above that the minimum is half, rounded down
// but at least 2: 3 gives 2, 5 gives 2 and 10 gives 5.
long long proposed_min_capacity(long long desired) {
  if (desired <= 2) return std::max(1LL, desired);
  return std::max(2LL, desired / 2);
}

// Leaves room for three times the present count: 4 tasks may grow to 12.
long long proposed_max_capacity(long long desired) {
  return std::max(desired, desired * 3);
}

// Takes the smaller of a flat share of the present cost and the cost of the tasks the proposed
// minimum lets go. With 3 tasks the minimum is 2, so the saving cannot exceed the price of one
// task; with 10 the limit is five.
double proposal_saving(long long desired) {
  const double estimate = static_cast<double>(desired) * FARGATE_MONTHLY_COST_PER_TASK * WASTE_FRACTION;
  const double ceiling =
      static_cast<double>(std::max(0LL, desired - proposed_min_capacity(desired))) * FARGATE_MONTHLY_COST_PER_TASK;
  // Rounded to cents only after the smaller figure is chosen, so the cap is applied to unrounded
  // amounts.
  return round_half_even(std::min(estimate, ceiling), 2);
}

// A service can name Fargate as its launch type or reach it through a capacity provider strategy,
// so both are looked at. One Fargate entry is enough, even in a strategy that lists other
// providers too.
bool is_fargate_service(const Json& service) {
  if (json_string(service, "launchType").value_or("") == "FARGATE") return true;
  for (const Json& entry : kit::members(service, "capacityProviderStrategy")) {
    std::string provider = json_string(entry, "capacityProvider").value_or("");
    // The parameter is an unsigned char because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(provider.begin(), provider.end(), provider.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A prefix match, so that FARGATE_SPOT counts as well as FARGATE.
    if (provider.rfind("FARGATE", 0) == 0) return true;
  }
  return false;
}

// The listed calls mirror the requests a scan makes, in the order it first makes them, so a new
// request in scan needs an entry here too. Permissions are looked up by rule id instead of being
// spelled out.
ECSFargateServiceWithoutAutoscaling::ECSFargateServiceWithoutAutoscaling()
    : BaseRule({
          .rule_id = "AWS-ECS-001",
          .resource_type = "ecs:service",
          .category = kit::Category::OVERPROVISIONED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = kit::listed_permissions("AWS-ECS-001"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("ecs", "list_clusters", "fixed", 1,
                                          "Paginated list of ECS clusters"),
                        ApiCallDescriptor("ecs", "list_services", "per_resource", 1,
                                          "Paginated service list per cluster"),
                        ApiCallDescriptor("ecs", "describe_services", "per_resource", 1,
                                          "Describe services in batches of 10 per cluster"),
                        ApiCallDescriptor("ecs", "list_tags_for_resource", "per_resource", 1,
                                          "Tag fetch per Fargate service"),
                        ApiCallDescriptor("application-autoscaling", "describe_scalable_targets",
                                          "per_resource", 1, "Check autoscaling per service")},
      }) {}

// Failures are contained at the level where they occur: a bad service ARN, a failed batch, a
// single service or a whole cluster is recorded and passed over, and findings already collected
// are kept.
std::vector<Finding> ECSFargateServiceWithoutAutoscaling::scan(aws::Session& session,
                                                               const std::string& region,
                                                               const std::string& tenant_id,
                                                               ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ecs = s.client("ecs");
  auto autoscaling = s.client("application-autoscaling");
  // Resolved before any finding is built, since the remediation ties its commands to the finding's
  // account.
  s.account_id_from_sts();

  std::vector<Finding> findings;
  // This listing stands outside the handlers below, so a failure of ListClusters leaves scan as an
  // exception and does not look like an account without clusters.
  for (const Json& cluster_page : ecs->paginate_all("ListClusters", Json::object())) {
    // The try block is the loop body itself, so a failure such as an unreadable ListServices ends
    // this cluster and the loop moves on to the next.
    for (const Json& cluster_arn_json : kit::members(cluster_page, "clusterArns")) try {
      const std::string cluster_arn = cluster_arn_json.get<std::string>();
      const std::string cluster_name = after_last_slash(cluster_arn);
      std::vector<std::string> service_arns;
      for (const Json& page : ecs->paginate_all("ListServices", {{"cluster", cluster_arn}}))
        for (const Json& arn : kit::members(page, "serviceArns")) try {
          // An entry that is not text throws here and is skipped alone; the cluster's other
          // services are still described.
          service_arns.push_back(arn.get<std::string>());
        } catch (...) {
          s.skip_item("ecs:ListServices", arn);
        }
      // Each service's own reads, announced once the cluster's services are listed: a progress display
      // tells their time at AWS's rates.
      kit::ItemReads item_reads(
          s, {{"ecs", "ListTagsForResource"}, {"application-autoscaling", "DescribeScalableTargets"}},
          service_arns.size());
      // DescribeServices takes the services DESCRIBE_BATCH_SIZE at a time: one read per batch.
      kit::ItemReads batch_reads(s, {{"ecs", "DescribeServices"}},
                                 (service_arns.size() + DESCRIBE_BATCH_SIZE - 1) / DESCRIBE_BATCH_SIZE);

      // With a batch size of 10, 23 services give batches starting at 0, 10 and 20, the last
      // holding 3. A cluster without services never enters the loop, so DescribeServices is not
      // sent an empty list.
      for (std::size_t start = 0; start < service_arns.size(); start += DESCRIBE_BATCH_SIZE) {
        // Taken before the request, so a batch that fails and leaves through continue has used its
        // turn as well.
        const auto batch_turn = batch_reads.item();
        const std::size_t end = std::min(service_arns.size(), start + DESCRIBE_BATCH_SIZE);
        const Json batch(std::vector<std::string>(service_arns.begin() + static_cast<std::ptrdiff_t>(start),
                                                  service_arns.begin() + static_cast<std::ptrdiff_t>(end)));
        // Declared outside the try because the pointers collected below refer into it. It has to
        // outlive the walk and stay unchanged until then.
        Json described;
        try {
          described = ecs->call("DescribeServices", {{"cluster", cluster_arn}, {"services", batch}});
        } catch (const std::exception& e) {
          log::get(LOGGER)->debug("describe_services failed for cluster {}: {}", cluster_arn, e.what());
          // One failed request loses the whole batch, so the count passed is the number of
          // services in it: 3 for the last batch of 23.
          s.absorb_failure("ecs:DescribeServices", e, static_cast<long long>(end - start));
          continue;
        }
        std::vector<const Json*> services;
        for (const Json& service : kit::members(described, "services")) services.push_back(&service);
        // The services' tags and scalable targets are read side by side; the walk judges each in order.
        kit::walk_with_reads_ahead<ServiceAhead>(
            services.size(),
            kit::reads_at_once(
                {{"ecs", "ListTagsForResource"}, {"application-autoscaling", "DescribeScalableTargets"}}),
            [&](std::size_t i, ServiceAhead& ahead) {
              // May run beside the same step for other services, so it writes only to its own slot
              // and leaves findings alone.
              read_ahead(s, *services[i], cluster_name, *ecs, *autoscaling, ahead);
            },
            [&](std::size_t i, ServiceAhead& ahead) {
              const Json& service = *services[i];
              // Caught for each service, so that one malformed description does not end the walk
              // for the rest of the batch.
              try {
                const auto turn = item_reads.item();
                if (auto finding = evaluate_service(s, service, cluster_name, *ecs, *autoscaling, ahead))
                  findings.push_back(std::move(*finding));
              } catch (...) {
                s.skip_item("ecs:DescribeServices", service, "serviceArn");
              }
            });
      }
    } catch (...) {
      s.skip_item("ecs:ListClusters", cluster_arn_json);
    }
  }
  return findings;
}

// Builds a shell script, commented-out Terraform and an approval workflow from the same names and
// limits, then decides at the end whether the commands may be handed out. It changes nothing in
// AWS itself.
Remediation ECSFargateServiceWithoutAutoscaling::generate_remediation(const Finding& finding) const {
  // Each placed value has two forms: text goes into commands as an argument, sanitized into
  // comments, labels and quoted assignments. executable() tells further down whether the name can
  // be used in a command at all.
  const auto cluster =
      kit::place_shell_arg(kit::evidence_string(finding.evidence, "cluster_name", "unknown"));
  const auto service =
      kit::place_shell_arg(kit::evidence_string(finding.evidence, "service_name", "unknown"));
  const auto region = kit::place_shell_arg(finding.region);
  // Throws for a count that is not a whole number of at least 1, before any command text is built.
  // The limits come from this count, not from the proposed capacities in the evidence, so 4 gives
  // 2 and 12 here just as in the scan.
  const long long desired = desired_count_of(finding.evidence);
  const long long min_capacity = proposed_min_capacity(desired);
  const long long max_capacity = proposed_max_capacity(desired);
  const std::string& rule = rule_id();
  const std::string desired_text = std::to_string(desired);
  const std::string min_text = std::to_string(min_capacity);
  const std::string max_text = std::to_string(max_capacity);
  // The joined id is placed again as one argument, because two separately quoted parts could not
  // simply be put together.
  const auto target = kit::place_shell_arg("service/" + cluster.sanitized + "/" + service.sanitized);
  // Terraform labels take letters, digits and "_" only, whatever the service is called.
  const std::string label = "ecs_" + kit::terraform_identifier(service.sanitized);
  // Has no value when no account check can be written. The workflow then omits the line, and the
  // last check below withholds the commands.
  const auto guard = kit::account_guard(finding.account_id, finding.region);

  // Scaling takes tasks away when the load drops, which the scan leaves parked services out of: a service
  // parked (or exempted) since is kept as it runs.
  std::vector<std::string> kept = {"SERVICE_ARN=$(aws ecs describe-services --cluster " + cluster.text +
                                   " --services " + service.text + " --region " + region.text +
                                   " --query 'services[0].serviceArn' --output text)"};
  // The check refers to the shell variable set by the line before it, so the look-up has to stay
  // first. The variable is expanded when the script runs, and the ARN checked is therefore the one
  // found then.
  for (auto& line : kit::tag_recheck_lines(kit::OwnTags::ECS_SERVICE, "\"$SERVICE_ARN\"", region.text,
                                           "ECS service " + service.sanitized, finding, kit::Parking::Honoured))
    kept.push_back(std::move(line));
  // Shell strictness comes first, then the account guard, then the tag check, then the
  // registration: a command that fails along the way stops the script before it changes anything.
  std::vector<std::string> action = {"set -euo pipefail"};
  if (guard) action.push_back(*guard);
  action.insert(action.end(), kept.begin(), kept.end());
  // From here to the region line is a single command. Each line but the last ends in a backslash,
  // so a new option belongs before the region.
  kit::append(action, {"aws application-autoscaling register-scalable-target \\", "  --service-namespace ecs \\"});
  action.push_back("  --resource-id " + target.text + " \\");
  action.emplace_back("  --scalable-dimension ecs:service:DesiredCount \\");
  action.push_back("  --min-capacity " + min_text + " \\");
  action.push_back("  --max-capacity " + max_text + " \\");
  action.push_back("  --region " + region.text);
  // The leading spaces are part of the YAML: the message lines must stay indented deeper than
  // their "message" key to remain inside its block.
  const std::vector<std::string> workflow = kit::approved_action_workflow(
      "enable-ecs-autoscaling-" + service.sanitized,
      {"      message: |",
       "        ECS Fargate service " + service.sanitized + " (cluster: " + cluster.sanitized + ")",
       "        has no autoscaling. Desired tasks: " + desired_text + "."},
      action);

  // The script keeps the names in shell variables, while the rollback steps carry the placed
  // arguments directly, because they are read and run one by one. The preview says nothing about
  // whether the commands can be run; the two checks after it settle that.
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines({
          "#!/bin/bash",
          kit::header_line(rule, "Enable autoscaling for " + service.sanitized),
          "# Cluster: " + cluster.sanitized + "  Region: " + region.sanitized,
          "set -euo pipefail",
          guard.value_or(""),
          "",
          "CLUSTER=\"" + cluster.sanitized + "\"",
          "SERVICE=\"" + service.sanitized + "\"",
          "REGION=\"" + region.sanitized + "\"",
          "",
          kit::lines(kept),
          "# Register the ECS service task count as a scalable target",
          "aws application-autoscaling register-scalable-target \\",
          "  --service-namespace ecs \\",
          "  --resource-id \"service/$CLUSTER/$SERVICE\" \\",
          "  --scalable-dimension ecs:service:DesiredCount \\",
          "  --min-capacity " + min_text + " \\",
          "  --max-capacity " + max_text + " \\",
          "  --region \"$REGION\"",
          "",
          "# Attach a target-tracking policy (target 70% CPU utilization)",
          "aws application-autoscaling put-scaling-policy \\",
          "  --service-namespace ecs \\",
          "  --resource-id \"service/$CLUSTER/$SERVICE\" \\",
          "  --scalable-dimension ecs:service:DesiredCount \\",
          "  --policy-name \"$SERVICE-cpu-autoscaling\" \\",
          "  --policy-type TargetTrackingScaling \\",
          "  --target-tracking-scaling-policy-configuration "
          "'{\"TargetValue\":70.0,\"PredefinedMetricSpecification\":{\"PredefinedMetricType\":"
          "\"ECSServiceAverageCPUUtilization\"}}' \\",
          "  --region \"$REGION\"",
          "",
          "echo \"Autoscaling enabled for $SERVICE in $CLUSTER\"",
      }),
      .terraform = kit::lines({
          kit::header_line(rule, "Enable autoscaling for " + service.sanitized),
          "# Add the following resources to your Terraform configuration:",
          "",
          "# resource \"aws_appautoscaling_target\" \"" + label + "\" {",
          "#   max_capacity       = " + max_text,
          "#   min_capacity       = " + min_text,
          "#   resource_id        = \"service/" + cluster.sanitized + "/" + service.sanitized + "\"",
          "#   scalable_dimension = \"ecs:service:DesiredCount\"",
          "#   service_namespace  = \"ecs\"",
          "# }",
          "",
          "# resource \"aws_appautoscaling_policy\" \"" + label + "_cpu\" {",
          "#   name               = \"" + service.sanitized + "-cpu-autoscaling\"",
          "#   policy_type        = \"TargetTrackingScaling\"",
          "#   resource_id        = aws_appautoscaling_target." + label + ".resource_id",
          "#   scalable_dimension = aws_appautoscaling_target." + label + ".scalable_dimension",
          "#   service_namespace  = aws_appautoscaling_target." + label + ".service_namespace",
          "#   target_tracking_scaling_policy_configuration {",
          "#     predefined_metric_specification {",
          "#       predefined_metric_type = \"ECSServiceAverageCPUUtilization\"",
          "#     }",
          "#     target_value = 70",
          "#   }",
          "# }",
      }),
      .openops = kit::lines(workflow),
      .preconditions = {"Verify service can handle task count changes without connection disruption",
                        "Set appropriate min/max task counts based on observed load patterns",
                        "Ensure ECS service IAM role has application-autoscaling permissions"},
      .estimated_effort_minutes = 20,
      .rollback_steps = {"Deregister scalable target: aws application-autoscaling deregister-scalable-target "
                         "--service-namespace ecs --resource-id " +
                             target.text + " --scalable-dimension ecs:service:DesiredCount",
                         "Reset desired count if needed: aws ecs update-service --cluster " + cluster.text +
                             " --service " + service.text + " --desired-count " + desired_text},
      .reversible = true,
      .risk_summary = "Adding autoscaling is non-disruptive. Task count will scale with CPU demand.",
  };
  // Tested before the account guard, so an unusable name decides the outcome even when the account
  // is unknown too. The rollback steps are replaced first because the ones built above already
  // carry the cleaned names.
  if (!cluster.executable() || !service.executable() || !region.executable()) {
    // A cleaned name is some other cluster or service (or none): no command may name it, rollback included.
    remediation.rollback_steps = {
        "Deregister the scalable target of this service in the AWS console (Application Auto Scaling): its "
        "name holds characters that no command here may carry",
        "Reset the desired count in the ECS console if needed"};
    return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&cluster, &service, &region});
  }
  // Without an account to check against, the commands could run under whichever credentials happen
  // to be active.
  if (!guard) return kit::withhold_commands_for_unknown_account(std::move(remediation), rule, finding.account_id);
  return remediation;
}

// The level is fixed and matches the one evaluate_service puts in its findings, so the two should
// change together. The argument's content has no influence, but anything other than a JSON object
// is refused.
BlastRadiusLevel ECSFargateServiceWithoutAutoscaling::assess_impact_reach(aws::Session&, const Json& resource,
                                                                          const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::overprovisioned::fargate_without_autoscaling
