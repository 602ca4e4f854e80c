/*
 * Finds Fargate services whose task definitions run on X86_64 Linux and proposes ARM64, with at
 * most one finding per task definition however many services share it. scan goes from clusters to
 * service ARNs, describes the services in batches, then walks each batch with the definition and
 * tag reads made ahead. The maps and the set declared at the top of scan last across all clusters:
 * a definition enters judged only once a service settles it, so one met through an exempt or
 * unreadable service stays open for the next. Read failures still standing after the last cluster
 * are recorded then, once per definition.
 */
#include "drossmark/rules/modernization/tasks_without_graviton.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/util/log.hpp"

namespace drossmark::rules::modernization::tasks_without_graviton {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.modernization.tasks_without_graviton";

// A cluster ARN ending in "cluster/web" gives "web", and a text without a slash comes back whole.
std::string after_last_slash(const std::string& arn) {
  const auto slash = arn.rfind('/');
  return slash == std::string::npos ? arn : arn.substr(slash + 1);
}

// The parameter is unsigned char because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A text member of a service entry; absent or null gives the fallback, another type is an error.
std::string service_text(const Json& service, const std::string& key, const std::string& fallback) {
  if (!service.contains(key) || service[key].is_null()) return fallback;
  // In the walk this throw makes the service a skipped item, so an odd answer is not mistaken for
  // an absent member.
  if (!service[key].is_string())
    throw kit::MissingField("DescribeServices answered a \"" + key + "\" that is not text");
  return service[key].get<std::string>();
}

// "family:revision", or the family alone without a (non-zero) revision.
std::string task_definition_label(const Json& task_def, const std::string& arn) {
  // Without a family, the tail of the ARN stands in for it.
  const std::string family = json_string(task_def, "family").value_or(after_last_slash(arn));
  const Json revision = task_def.contains("revision") ? task_def["revision"] : Json(nullptr);
  // The revision may come as a number or as text. Family "web" with revision 7 gives "web:7"; with
  // 0, an empty text or no revision it gives "web".
  const bool has_revision = (revision.is_number() && revision.get<double>() != 0) ||
                            (revision.is_string() && !revision.get<std::string>().empty());
  return has_revision ? family + ":" + kit::plain_text(revision) : family;
}

// Both the early read and the walk's own go through this function, and likewise through tags_read,
// so the two cannot drift apart in what they ask for.
Json task_definition_read(aws::Client& ecs, const std::string& task_def_arn) {
  return ecs.call("DescribeTaskDefinition", {{"taskDefinition", task_def_arn}});
}
Json tags_read(aws::Client& ecs, const std::string& service_arn) {
  return ecs.call("ListTagsForResource", {{"resourceArn", service_arn}});
}

// The service's tags (none without a service ARN).
TagMap service_tags(aws::Client& ecs, const std::string& service_arn, const kit::CallAhead& ahead) {
  // No call is made without an ARN. The empty map then counts as having no owner tag.
  if (service_arn.empty()) return {};
  const Json answer = ahead.take([&] { return tags_read(ecs, service_arn); });
  // The field names are passed because ECS spells them in lower case, "key" and "value".
  return kit::tags_from_list(kit::members(answer, "tags"), kit::MissingTagField::Empty, "key", "value");
}

// The task definition a description answered (an empty one when it holds none).
Json task_definition_in(const Json& answer) {
  // Returned as a copy, so scan can keep it in described after the answer itself is gone.
  const Json* td = json_object(answer, "taskDefinition");
  return td ? *td : Json::object();
}

// The architecture and operating system a task definition runs on, as Fargate defaults them.
std::pair<std::string, std::string> platform_of(const Json& task_def) {
  // A definition with no runtimePlatform, or with only one of its two members, is filled up to
  // X86_64 and LINUX, so it counts as a candidate for ARM64.
  const Json* platform = json_object(task_def, "runtimePlatform");
  // A named object, because runtime is a reference that may be bound to it and is used up to the
  // return.
  const Json no_platform = Json::object();
  const Json& runtime = platform ? *platform : no_platform;
  return {json_string(runtime, "cpuArchitecture").value_or("X86_64"),
          json_string(runtime, "operatingSystemFamily").value_or("LINUX")};
}
// ARM64 already, or a Windows task (Fargate runs Windows on x86_64 only): nothing to propose.
bool nothing_to_propose(const std::pair<std::string, std::string>& platform) {
  // Both comparisons are exact: {"X86_64", "LINUX"} gives false and goes on to be judged, while
  // {"ARM64", "LINUX"} gives true.
  return platform.first == "ARM64" || platform.second != "LINUX";
}

// A service's reads made ahead: its task definition's description and its tags.
struct ServiceAhead {
  kit::CallAhead task_definition;
  kit::CallAhead tags;
};

// Returns the member in whatever JSON type it has, so a value that is not text goes into the
// evidence unchanged and does not throw.
Json text_or_empty(const Json& task_def, const std::string& key) {
  if (!task_def.contains(key) || task_def[key].is_null()) return "";
  return task_def[key];
}
}  // namespace

// Two ways to count as Fargate: the launch type says so, or the capacity provider strategy names a
// Fargate provider. One such provider is enough, whatever the others are. A service that is not a
// map throws.
bool is_fargate_service(const Json& service) {
  if (!service.is_object()) throw std::invalid_argument("service must be a map");
  if (json_string(service, "launchType").value_or("") == "FARGATE") return true;
  for (const Json& strategy : kit::members(service, "capacityProviderStrategy")) {
    // rfind with position 0 tests the start of the name only, so FARGATE and FARGATE_SPOT both
    // match, in any letter case.
    if (upper(json_string(strategy, "capacityProvider").value_or("")).rfind("FARGATE", 0) == 0) return true;
  }
  return false;
}

// The per-service calls are declared once per resource, though scan can make fewer: a definition
// already described is not read again, and one with nothing to propose needs no tags.
ECSTasksNotUsingGraviton::ECSTasksNotUsingGraviton()
    : BaseRule({
          .rule_id = "AWS-ECS-002",
          .resource_type = "ecs:task-definition",
          .category = kit::Category::MODERNIZATION,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-ECS-002"),
          .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                        ApiCallDescriptor("ecs", "list_clusters", "fixed", 1,
                                          "Paginated list of ECS clusters"),
                        ApiCallDescriptor("ecs", "list_services", "per_resource", 1,
                                          "Paginated service list per cluster"),
                        ApiCallDescriptor("ecs", "describe_services", "per_resource", 1,
                                          "Describe services in batches of 10 per cluster"),
                        ApiCallDescriptor(
                            "ecs", "describe_task_definition", "per_resource", 1,
                            "Describe task definition per unique Fargate service (deduplicated by "
                            "task def ARN)"),
                        ApiCallDescriptor("ecs", "list_tags_for_resource", "per_resource", 1,
                                          "Tag fetch per Fargate service")},
      }) {}

// A failed ListClusters throws out of scan. Below that, each level has its own handler, so a
// failure costs one cluster, one batch or one service and the loops go on.
std::vector<Finding> ECSTasksNotUsingGraviton::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id, ScanOptions options) const {
  options.account_id.reset();  // the account always comes from STS
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ecs = s.client("ecs");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  // A definition enters when it has nothing to propose or when a service gets it as far as a
  // finding. If an exempt service and a plain one share "web:7", the exempt one leaves it out of
  // this set and the plain one can still report it.
  std::set<std::string> judged;           // task definitions decided for a non-exempt service
  // Written by the walk alone. read_ahead only looks entries up here, and hands over its own
  // answers through ServiceAhead.
  std::map<std::string, Json> described;  // task definitions read this scan (failed reads are retried)
  // Task definitions whose description failed (error code), until a later service's read succeeds.
  std::map<std::string, std::string> unreadable;
  // Task definitions whose service's tags could not be read (error code).
  std::map<std::string, std::string> untagged;

  for (const Json& cluster_page : ecs->paginate_all("ListClusters", Json::object())) {
    // The try block is the loop body itself, so an exception inside one cluster goes to its catch
    // and the loop moves on to the next cluster.
    for (const Json& cluster_arn_json : kit::members(cluster_page, "clusterArns")) try {
      if (!cluster_arn_json.is_string())
        throw kit::MissingField("ListClusters answered a cluster ARN that is not text");
      const std::string cluster_arn = cluster_arn_json.get<std::string>();
      // The short name is for the evidence; the calls below pass the full ARN.
      const std::string cluster_name = after_last_slash(cluster_arn);

      std::vector<std::string> service_arns;
      // The inner try covers single entries, so an ARN that is not text loses only itself. A
      // failed listing is thrown outside it and ends the whole cluster.
      for (const Json& page : ecs->paginate_all("ListServices", {{"cluster", cluster_arn}}))
        for (const Json& arn : kit::members(page, "serviceArns")) try {
          if (!arn.is_string()) throw kit::MissingField("ListServices answered a service ARN that is not text");
          service_arns.push_back(arn.get<std::string>());
        } catch (...) {
          s.skip_item("ecs:ListServices", arn);
        }
      // An empty cluster has nothing to announce or describe, so it is left before the read
      // counters are set up.
      if (service_arns.empty()) continue;
      // Each service's own reads, announced once the cluster's services are listed: a progress display
      // tells their time at AWS's rates.
      kit::ItemReads item_reads(s, {{"ecs", "DescribeTaskDefinition"}, {"ecs", "ListTagsForResource"}},
                                service_arns.size());
      // DescribeServices takes the services DESCRIBE_BATCH_SIZE at a time: one read per batch.
      kit::ItemReads batch_reads(s, {{"ecs", "DescribeServices"}},
                                 (service_arns.size() + DESCRIBE_BATCH_SIZE - 1) / DESCRIBE_BATCH_SIZE);

      // With 23 services and batches of 10, start takes the values 0, 10 and 20, and the last
      // batch holds 3. That matches the rounded-up count above: (23 + 9) / 10 = 3.
      for (std::size_t start = 0; start < service_arns.size(); start += DESCRIBE_BATCH_SIZE) {
        const auto batch_turn = batch_reads.item();
        const std::size_t end = std::min(start + DESCRIBE_BATCH_SIZE, service_arns.size());
        const Json batch(std::vector<std::string>(service_arns.begin() + static_cast<std::ptrdiff_t>(start),
                                                  service_arns.begin() + static_cast<std::ptrdiff_t>(end)));
        Json answer;
        try {
          answer = ecs->call("DescribeServices", {{"cluster", cluster_arn}, {"services", batch}});
        } catch (const std::exception& e) {
          log::get(LOGGER)->debug("describe_services failed for cluster {}: {}", cluster_arn,
                                  kit::error_name(e));
          // Counted as the number of services in the batch, since none of them can be judged
          // without this answer. The next batch is still tried.
          s.absorb_failure("ecs:DescribeServices", e, static_cast<long long>(end - start));
          continue;
        }
        // Pointers into answer, which has to stay unchanged until this batch's walk is done.
        std::vector<const Json*> services;
        for (const Json& service : kit::members(answer, "services")) services.push_back(&service);
        // The services read ahead: the first of the batch's Fargate services naming each task definition
        // not yet judged. A later one naming it is read only when that one leaves it unjudged, which is not
        // known before the reads: the walk makes its reads then.
        std::vector<bool> first(services.size(), false);
        // Definitions already claimed by an earlier service of this batch.
        std::set<std::string> named;
        for (std::size_t i = 0; i < services.size(); ++i) try {
          if (!is_fargate_service(*services[i])) continue;
          const std::string arn = service_text(*services[i], "taskDefinition", "");
          // The insert runs last, so only a usable, unjudged definition is claimed, and second is
          // false when it was claimed before. Services naming web:7, web:7 and api:3 give true,
          // false, true.
          first[i] = !arn.empty() && !judged.count(arn) && named.insert(arn).second;
        } catch (...) {
          // The walk meets it.
        }
        // Reads ahead, the walk's own under its conditions: the service's task definition unless read
        // before, and its tags when that definition runs on X86_64 Linux. Nothing recorded.
        const auto read_ahead = [&](std::size_t i, ServiceAhead& ahead) {
          // For the others nothing is made ahead; the walk makes the calls itself if it turns out
          // to need them.
          if (!first[i]) return;
          const Json& service = *services[i];
          const std::string task_def_arn = service_text(service, "taskDefinition", "");
          service_text(service, "serviceName", "unknown");  // the walk reads no further without it
          const std::string service_arn = service_text(service, "serviceArn", "");
          // Found when an earlier service had the definition read but left it unjudged, for
          // instance through an exemption. Only the tags are then left to fetch.
          const auto cached = described.find(task_def_arn);
          Json task_def;
          if (cached != described.end()) {
            task_def = cached->second;
          } else {
            const Json* out =
                ahead.task_definition.make([&] { return task_definition_read(*ecs, task_def_arn); });
            // Without a description the platform is unknown, and the walk stops at the same
            // failure, so the tags are not asked for.
            if (!out) return;
            task_def = task_definition_in(*out);
          }
          if (nothing_to_propose(platform_of(task_def))) return;
          // The empty-ARN test mirrors the one in service_tags, which makes no call in that case
          // either.
          if (!service_arn.empty()) ahead.tags.make([&] { return tags_read(*ecs, service_arn); });
        };
        // The services' reads are made side by side; the walk judges each in the batch's order.
        kit::walk_with_reads_ahead<ServiceAhead>(
            services.size(),
            kit::reads_at_once({{"ecs", "DescribeTaskDefinition"}, {"ecs", "ListTagsForResource"}}),
            read_ahead, [&](std::size_t i, ServiceAhead& ahead) {
              const Json& service = *services[i];
              try {
                const auto turn = item_reads.item();
                if (!is_fargate_service(service)) return;
                const std::string task_def_arn = service_text(service, "taskDefinition", "");
                // judged is tested again although first was worked out from it, because a service
                // earlier in this batch may have settled the definition since then.
                if (task_def_arn.empty() || judged.count(task_def_arn)) return;
                const std::string service_name = service_text(service, "serviceName", "unknown");
                const std::string service_arn = service_text(service, "serviceArn", "");

                auto cached = described.find(task_def_arn);
                if (cached == described.end()) {
                  try {
                    const Json out =
                        ahead.task_definition.take([&] { return task_definition_read(*ecs, task_def_arn); });
                    // emplace returns the new entry's iterator, so cached points to a valid entry
                    // below whether the definition was just read or already known.
                    cached = described.emplace(task_def_arn, task_definition_in(out)).first;
                  } catch (const std::exception& e) {
                    log::get(LOGGER)->debug("describe_task_definition failed for {}: {}", task_def_arn,
                                            kit::error_name(e));
                    // Keyed by definition, so several services failing on the same one leave a
                    // single entry holding the latest error code.
                    unreadable[task_def_arn] = kit::error_name(e);
                    return;  // not judged: another service using it may still be
                  }
                  unreadable.erase(task_def_arn);
                }
                // Refers to the entry in described without copying it; a std::map does not move
                // its elements when others are added.
                const Json& task_def = cached->second;
                const auto platform = platform_of(task_def);
                const std::string& architecture = platform.first;
                if (nothing_to_propose(platform)) {
                  // The platform belongs to the definition, not the service, so this settles it
                  // for every service using it, and no tags are read.
                  judged.insert(task_def_arn);
                  return;
                }

                // Unreadable tags leave the service's exemption and parking unknown: not reported through
                // this service (another service using the task definition may still report it).
                TagMap tags;
                // Only AWS errors are handled here. Anything else, such as a malformed tag list
                // that throws, goes to the outer catch and skips the service.
                try {
                  tags = service_tags(*ecs, service_arn, ahead.tags);
                } catch (const aws::Error& e) {
                  log::get(LOGGER)->debug("list_tags_for_resource failed for {}: {}", service_arn,
                                          kit::error_name(e));
                  untagged[task_def_arn] = kit::error_name(e);
                  return;
                }
                // Not judged when kept out: another service may report it.
                if (s.skip(service_arn, tags, kit::Parking::Honoured)) return;
                // Settled from here on: later services naming this definition, in this cluster or
                // another, return at the check above. The finding therefore names only the service
                // that got this far.
                judged.insert(task_def_arn);

                const bool owned = kit::has_owner_tag(tags);
                // The weights add up to 1. The first signal is the same for each service reaching
                // this point, while an owner tag lowers the ownership score from 1.0 to 0.3.
                const auto confidence = ConfidenceEngine().evaluate({
                    {.name = "graviton_available", .value = true, .weight = 0.6, .score = 1.0},
                    {.name = "ownership", .value = !owned, .weight = 0.4, .score = owned ? 0.3 : 1.0},
                });
                // generate_remediation reads cluster_name, service_name and task_definition back
                // by these keys, so a renamed key has to be changed there too, or the text falls
                // back to "unknown".
                Json evidence = {
                    {"cluster_name", cluster_name},
                    {"service_name", service_name},
                    {"task_definition_arn", task_def_arn},
                    {"task_definition", task_definition_label(task_def, task_def_arn)},
                    {"current_architecture", architecture},
                    {"recommended_architecture", "ARM64"},
                    {"cpu", text_or_empty(task_def, "cpu")},
                    {"memory", text_or_empty(task_def, "memory")},
                    {"estimated_savings_pct", "~20%"},
                    {"compatibility_unknown", true},
                    {"impact_reach_reason",
                     "Architecture change from X86_64 to ARM64. Container images must be rebuilt for ARM."},
                    {"cost_estimate_quality", "approximate"},
                    {"lookback_days", 0},
                };
                // The resource is the task definition, but the tags and ownership are those of the
                // service it was reached through. The waste is 0.0 because no cost is worked out
                // here; the saving appears only as a percentage in the evidence.
                findings.push_back(s.finding({
                    .resource_id = task_def_arn,
                    .confidence = confidence,
                    .evidence = std::move(evidence),
                    .tags = tags,
                    .impact_reach = BlastRadiusLevel::HIGH,
                    .ownership_signal = owned ? kit::OwnershipSignal::OWNED : kit::OwnershipSignal::UNOWNED,
                    .estimated_monthly_waste_usd = 0.0,
                }));
              } catch (...) {
                // Anything thrown while judging one service ends up here, so the rest of the batch
                // is still walked.
                s.skip_item("ecs:DescribeServices", service, "serviceArn");
              }
            });
      }
    } catch (...) {
      s.skip_item("ecs:ListClusters", cluster_arn_json);
    }
  }
  // Task definitions no service could vouch for are unjudged: recorded once each.
  for (const auto& [arn, code] : unreadable) s.absorb_failure("ecs:DescribeTaskDefinition", code, 1);
  // Entries in untagged are not erased when another service succeeds, so judged decides here: a
  // definition settled through another service is not recorded as a failure.
  for (const auto& [arn, code] : untagged)
    if (!judged.count(arn)) s.absorb_failure("ecs:ListTagsForResource", code, 1);
  return findings;
}

// Builds its text from the evidence alone and makes no AWS call. Members missing from the evidence
// read as "unknown".
Remediation ECSTasksNotUsingGraviton::generate_remediation(const Finding& finding) const {
  const Json& ev = finding.evidence;
  const std::string label = kit::evidence_text(ev, "task_definition", "unknown");
  const auto cluster = kit::place_shell_arg(json_string(ev, "cluster_name").value_or("unknown"));
  const auto service = kit::place_shell_arg(json_string(ev, "service_name").value_or("unknown"));
  // The ready-made command is written only when both names can stand as shell arguments; if either
  // cannot, the step is given in words with the sanitized names. The previous revision stays a
  // placeholder because the evidence does not hold it.
  const std::string rollback =
      cluster.executable() && service.executable()
          ? "Update the ECS service to use the previous X86_64 task definition revision: aws ecs "
            "update-service "
            "--cluster " +
                cluster.text + " --service " + service.text + " --task-definition <previous-revision>"
          : "Update the ECS service (cluster " + cluster.sanitized + ", service " + service.sanitized +
                ") to use the previous X86_64 task definition revision in the AWS console";
  return Remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .preconditions =
          {"Verify all container images used by this task definition have ARM64 variants",
           "Test service with an ARM64 task definition revision in a non-production environment",
           "Rebuild any native compiled dependencies (e.g., C extensions, shared libraries) for ARM"},
      .estimated_effort_minutes = 60,
      .rollback_steps = {rollback},
      .reversible = true,
      .risk_summary = "Architecture change on " + label +
                      ". Container images must support ARM64. AWS reports ~20% cost reduction for equivalent "
                      "Fargate Graviton tasks.",
  };
}

// Gives the same HIGH that scan puts on its findings directly, so the two have to be changed
// together. The resource is checked for being a map, and its content plays no part.
BlastRadiusLevel ECSTasksNotUsingGraviton::assess_impact_reach(aws::Session&, const Json& resource,
                                                               const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::modernization::tasks_without_graviton
