/*
 * Scans a region's running EC2 instances for older families and turns each match into a finding,
 * then turns a finding into a shell script, a Terraform note and an approval workflow that change
 * the instance type. In scan, an instance must pass the exemption, family, generation gap and
 * price tests in that order before its evidence is built. The evidence is the link between the two
 * halves: generate_remediation makes no AWS call and reads the types back from it. A null
 * recommended_instance_type there means advice only. The commands are built first, and a series of
 * gates then withholds them where they must not be offered.
 */
#include "drossmark/rules/modernization/older_generation_instance.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/generation_move.hpp"
#include "drossmark/rules/kit/instance_usage.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/resize_support.hpp"
#include "drossmark/rules/kit/rightsizing.hpp"
#include "drossmark/rules/kit/type_change.hpp"
#include "drossmark/rules/threshold_limits.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::modernization::older_generation_instance {
namespace {
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

// The sizes each recommended family offers.
const std::initializer_list<std::string_view> SIZES_T3 = {"nano",  "micro",  "small",  "medium",
                                                          "large", "xlarge", "2xlarge"};
// One table serves m6i, c6i and r6i, so a size added or removed here changes all three. Sizes
// missing from it, such as medium or 10xlarge, have no counterpart: m4.16xlarge maps to
// m6i.16xlarge, while m4.10xlarge becomes advice without a command.
const std::initializer_list<std::string_view> SIZES_6I = {"large",    "xlarge",   "2xlarge",  "4xlarge",
                                                          "8xlarge",  "12xlarge", "16xlarge", "24xlarge",
                                                          "32xlarge", "metal"};
const std::initializer_list<std::string_view> SIZES_D3 = {"xlarge", "2xlarge", "4xlarge", "8xlarge"};

// Every value of GENERATION_MAP needs a branch here. A family without one returns false for each
// size, so its instances would never get a recommended type.
bool offered(const std::string& family, const std::string& size) {
  if (family == "t3") return kit::size_offered(size, SIZES_T3);
  if (family == "m6i" || family == "c6i" || family == "r6i") return kit::size_offered(size, SIZES_6I);
  if (family == "d3") return kit::size_offered(size, SIZES_D3);
  return false;
}
}  // namespace

// i3 has no entry: every size of its successor i3en costs 45-117% more per hour than the i3 size it
// would replace, in every region AWS sells both, and no current storage-optimised family is cheaper
// (i4i costs about 10% more), so there is no move that saves money to propose.
const std::map<std::string, std::string> GENERATION_MAP = {
    {"t2", "t3"},  {"m3", "m6i"}, {"m4", "m6i"}, {"c3", "c6i"},
    {"c4", "c6i"}, {"r3", "r6i"}, {"r4", "r6i"}, {"d2", "d3"},
};

// For "m4.large" the first dot is at index 2 and the search from index 3 finds no other, so the
// result is "m4". Both "m4" and "db.m4.large" give none. ".large" gives an empty family, which is
// no key of GENERATION_MAP, so scan passes over it.
std::optional<std::string> get_family(const std::string& instance_type) {
  const auto dot = instance_type.find('.');
  if (dot == std::string::npos || instance_type.find('.', dot + 1) != std::string::npos) return std::nullopt;
  return instance_type.substr(0, dot);
}

// Looks only at the size tables. Whether the region sells the type, and at what price, is settled
// later by kit::price_successor, so a name returned here is a candidate and not yet a proposal.
std::optional<std::string> recommended_type(const std::string& recommended_family, const std::string& size) {
  if (!offered(recommended_family, size)) return std::nullopt;
  return recommended_family + "." + size;
}

namespace {
// The move the proposal makes: a stopped instance is moved too, and left stopped. The scan reports
// parked instances (only an exemption keeps one out), so only an exemption tag stops the change.
kit::InstanceTypeChange instance_move(const kit::PlacedArg& id, const kit::PlacedArg& region,
                                      const kit::PlacedArg& current, const kit::PlacedArg& target,
                                      const Finding& finding) {
  // The same struct feeds precheck_lines and change_lines, so the checks and the steps agree on
  // the instance, region and types. Designated initializers must follow the order in which the
  // struct declares its fields.
  return {.instance_id = id,
          .region = region,
          .current = current,
          .target = target,
          .finding = finding,
          .parking = kit::Parking::Ignored,
          .stopped_allowed = true};
}

// The checks before anything changes (kit::type_change_checks), then what the stop erases
// (kit::instance_store_loss): the script asks, the workflow refuses.
std::vector<std::string> precheck_lines(const kit::InstanceTypeChange& change, bool ask) {
  std::vector<std::string> lines = kit::type_change_checks(change);
  for (auto& line : kit::instance_store_loss(change, ask)) lines.push_back(std::move(line));
  return lines;
}

// The change (kit::type_change_steps): until the instance runs on the new type and passes its status
// checks, any failure puts it back on its old type and starts it.
std::vector<std::string> change_lines(const kit::InstanceTypeChange& change) {
  // The message sits inside double quotes in a shell line, so it uses the sanitized forms; a raw
  // value could end the quotes or be expanded by the shell.
  return kit::type_change_steps(change, "echo \"Instance " + change.instance_id.sanitized + " changed to " +
                                            change.target.sanitized +
                                            ", started and passing its status checks\"");
}

// Comment lines that take the place of every command when no successor type can be proposed.
std::string no_successor_advisory(std::string_view rule, const kit::PlacedArg& id,
                                  const kit::PlacedArg& current, const std::string& family) {
  // Each line is written with a leading "#", so the text does nothing if it is run as a script.
  // For m3.medium and the family m6i it says that no m6i type of the size of m3.medium can be
  // proposed; an empty family reads "current-generation" instead.
  return kit::lines({
      "# DrossMark — " + std::string(rule) + ": " + id.sanitized + " (advisory, no command)",
      "# No " + (family.empty() ? std::string("current-generation") : family) + " type of the size of " +
          current.sanitized +
          " can be proposed here: the family lacks that size, or the region does not sell it.",
      "# Choose the current-generation type the workload needs, check its price and that the instance's",
      "# zone offers it, and change the type in a maintenance window.",
  });
}
}  // namespace

// The declared calls are the account lookup, the instance listing and those that kit::usage_calls
// adds for the usage lookup. A new AWS call in scan belongs in this list too. The rule id is also
// the key for the permissions and appears in scan's threshold error, so the three must change
// together.
OlderGenEC2Instance::OlderGenEC2Instance(std::shared_ptr<const pricing::snapshot::SnapshotLoader> prices)
    : BaseRule({
          .rule_id = "AWS-EC2-004",
          .resource_type = "ec2:instance",
          .category = kit::Category::MODERNIZATION,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-EC2-004"),
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
               ApiCallDescriptor("ec2", "describe_instances", "fixed", 1, "Paginated list of running instances")},
              kit::usage_calls({kit::ResourceType::INSTANCE})),
      }),
      SnapshotPrices(std::move(prices)) {}

// Errors before the loop, such as a bad threshold or a failed listing, leave the method and no
// findings are returned. Inside the loop each instance has its own try block.
std::vector<Finding> OlderGenEC2Instance::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  const double threshold = s.threshold("min_generation_gap", 1);
  // An unacceptable threshold is refused before the EC2 client is made, so it cannot quietly
  // change which instances are reported. The cap of 1e9 applied afterwards keeps the cast to long
  // long defined, since a double too large for that type has no valid conversion.
  if (const auto* limit = threshold_limits::find(rule_id(), "min_generation_gap");
      limit && !threshold_limits::accepts(*limit, threshold))
    throw std::invalid_argument("AWS-EC2-004 threshold min_generation_gap must be " + limit->accepted +
                                ", got " + float_text(threshold));
  // A fractional threshold is cut towards zero (2.7 acts as 2).
  const long long min_gap = static_cast<long long>(std::trunc(std::min(threshold, 1e9)));
  auto ec2 = s.client("ec2");
  // Called before any finding is built: generate_remediation makes its account guard from
  // finding.account_id and withholds the commands when it gets no guard.
  s.account_id_from_sts();

  std::vector<Finding> findings;
  // EC2 applies this filter, so stopped instances do not reach the loop. One that stops after the
  // scan can still be moved, because instance_move sets stopped_allowed.
  const Json running = {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"running"}}}}}};
  const auto pages = ec2->paginate_all("DescribeInstances", running);
  // The items are pointers, so pages must stay alive for the whole loop.
  for (const Json* listed : kit::items_of(pages, "Reservations", "Instances")) {
    const Json& instance = *listed;
    try {
      const std::string instance_id = kit::required_text(instance, "InstanceId", "DescribeInstances");
      // A missing type becomes "unknown", which has no dot; get_family then returns none and the
      // instance is passed over without a finding.
      const std::string instance_type = json_string(instance, "InstanceType").value_or("unknown");
      const TagMap tags = kit::tags_of(instance);
      // Tested before the price and usage work, so an exempt instance costs neither.
      if (s.is_exempt(instance_id, tags)) continue;

      const auto family = get_family(instance_type);
      if (!family) continue;
      // Only keys of the map are reported: an m5.large stops here, and so does any i3 size.
      const auto successor = GENERATION_MAP.find(*family);
      if (successor == GENERATION_MAP.end()) continue;
      const int gap = kit::generation_gap(*family, successor->second);
      // The comparison is strict, so a gap equal to the threshold is kept. With a threshold of
      // 2.7, min_gap is 2: a gap of 2 is reported and a gap of 1 is dropped.
      if (gap < min_gap) continue;
      // get_family has already proved that there is exactly one dot, so find cannot return npos
      // here. "m4.10xlarge" gives "10xlarge".
      const std::string size = instance_type.substr(instance_type.find('.') + 1);

      // The successor is only proposed when it costs no more than the current type here.
      kit::PriceTrail price_trail;
      const auto priced =
          kit::price_successor(prices(), "ec2_instance", region, instance_type, successor->second, size,
                               recommended_type(successor->second, size), price_trail);
      // No result means the successor costs more, and the instance is dropped. A result without a
      // target is different: the finding is kept as advice, with a null type in its evidence.
      if (!priced) continue;
      const std::optional<std::string>& target = priced->target;

      // What the move saves at the region's list prices, once both types are priced and a type is
      // proposed; a Spot instance is not billed at those prices.
      const bool spot = json_string(instance, "InstanceLifecycle") == "spot";
      // A fall from 0.200 to 0.192 an hour saves 0.008 * 730 = 5.84 a month. A Spot instance keeps
      // its proposed type but gets no amount.
      const std::optional<double> monthly =
          target && !spot
              ? kit::step_down_saving(priced->current_hourly, priced->target_hourly, HOURS_PER_MONTH)
              : std::nullopt;
      // Has to come before price_trail.mark, which puts the trail into the evidence.
      if (spot) price_trail.unpriced(kit::SPOT_PRICE_REASON);

      const bool owned = kit::has_owner_tag(tags);
      const auto confidence = kit::generation_move_confidence(gap, owned);
      const std::string moving_to = target ? *target : "a " + successor->second + " size";
      // generate_remediation reads current_instance_type, recommended_instance_type and
      // recommended_family by these names, so a renamed key must change there too. The recommended
      // type is stored as null rather than left out, because only a present value that is not a
      // string counts as "no successor".
      Json evidence = {
          {"current_instance_type", instance_type},
          {"instance_family", *family},
          {"recommended_family", successor->second},
          {"recommended_instance_type", target ? Json(*target) : Json(nullptr)},
          {"generation_gap", gap},
          {"min_generation_gap", min_gap},
          {"lookback_days", 0},
          {"impact_reach_reason", "Instance type change from " + instance_type + " to " + moving_to +
                                      " requires a stop/start cycle; verify application compatibility"},
          {"cost_estimate_quality", "rough"},
          {"current_hourly_price_usd", kit::hourly_price_json(priced->current_hourly)},
          {"recommended_hourly_price_usd", kit::hourly_price_json(priced->target_hourly)},
      };
      if (!priced->advisory_reason.empty())
        evidence["advisory_reason"] = priced->advisory_reason + ": advice only, no command is proposed";
      if (spot) evidence["waste_unknown_reason"] = kit::SPOT_PRICE_REASON;
      price_trail.mark(evidence);
      // A group or fleet would replace the stopped instance from its template, on the old type; what
      // else names it is read from the map.
      const auto recorded = kit::recorded_manager(instance, tags);
      // The manager recorded on the instance and its tags goes into the usage lookup and is then
      // combined with what that lookup found. Both marks must be in the evidence, since
      // kit::instance_proposal is given that evidence when it decides whether commands may be
      // offered.
      const kit::Usage usage = kit::instance_usage(s, instance, recorded);
      kit::mark_instance_manager(evidence, kit::manager_of(recorded, usage));
      kit::mark_usage(evidence, usage);
      // The evidence is moved into the finding, so every mark has to be made above this call.
      findings.push_back(s.finding({
          .resource_id = instance_id,
          .confidence = confidence,
          .evidence = std::move(evidence),
          .tags = tags,
          .impact_reach = kit::reach(usage, BlastRadiusLevel::MEDIUM),
          .ownership_signal = owned ? kit::OwnershipSignal::OWNED : kit::OwnershipSignal::UNOWNED,
          .estimated_monthly_waste_usd = monthly,
          .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
      }));
    } catch (...) {
      // Adding the finding is the last step of the try block, so an instance that fails anywhere
      // in it has no partial finding. Findings from earlier instances are kept.
      s.skip_item("ec2:DescribeInstances", instance, "InstanceId");
    }
  }
  return findings;
}

// Builds the full remediation first and then applies four gates in order: managed or named
// elsewhere, no successor, arguments that cannot be placed in a command, and unknown account. The
// first two return at once, so their advice is not replaced by a later gate.
Remediation OlderGenEC2Instance::generate_remediation(const Finding& finding) const {
  const auto id = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const auto current =
      kit::place_shell_arg(json_string(finding.evidence, "current_instance_type").value_or("unknown"));
  // A recommended type of null: the finding names no successor of the same size (advice only).
  const bool has_target = !finding.evidence.is_object() ||
                          !finding.evidence.contains("recommended_instance_type") ||
                          finding.evidence["recommended_instance_type"].is_string();
  // When the key is absent or the evidence is not an object, the target reads "unknown" while
  // has_target stays true; a null value also reads "unknown" but makes has_target false.
  const auto target =
      kit::place_shell_arg(json_string(finding.evidence, "recommended_instance_type").value_or("unknown"));
  const std::string& rule = rule_id();
  const auto guard = kit::account_guard(finding.account_id, finding.region);

  // With "set -e" a failing command ends the script, so a failed guard or check stops it before
  // the change begins. The guard is added right after this line for that reason.
  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::header_line(rule, "Upgrade " + id.sanitized),
      "# Current: " + current.sanitized + " -> Recommended: " + target.sanitized,
      "set -euo pipefail",
  };
  if (guard) script.push_back(*guard);
  script.emplace_back("");
  const kit::InstanceTypeChange move = instance_move(id, region, current, target, finding);
  // The order is checks, confirmation, change. The operator is asked only once the checks have
  // passed, and nothing is altered before the answer.
  for (auto& line : precheck_lines(move, true)) script.push_back(std::move(line));
  script.emplace_back("");
  script.push_back(kit::confirm_or_stop_raw("Change " + id.sanitized + " from " + current.sanitized + " to " +
                                            target.sanitized + "? This requires a stop/start."));
  script.emplace_back("");
  for (auto& line : change_lines(move)) script.push_back(std::move(line));

  // The workflow runs the same guarded steps; its approval step stands for the typed confirmation.
  std::vector<std::string> commands = precheck_lines(move, false);
  for (auto& line : change_lines(move)) commands.push_back(std::move(line));
  const std::vector<std::string> workflow =
      kit::approved_action_workflow("upgrade-instance-" + id.sanitized,
                                    {"      message: \"Older-gen instance " + id.sanitized + " (" +
                                     current.sanitized + ") — recommend " + target.sanitized + "\""},
                                    kit::checked_action(guard, commands));

  // The Terraform part is a commented example with the resource name left open, because the
  // finding does not hold that name.
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::lines({
          kit::header_line(rule, id.sanitized),
          "# Upgrade from " + current.sanitized + " to " + target.sanitized,
          "# Update instance_type in your Terraform config:",
          "# resource \"aws_instance\" \"...\" {",
          "#   instance_type = \"" + target.sanitized + "\"",
          "# }",
      }),
      .openops = kit::lines(workflow),
      .preconditions = {"Verify application compatibility with new instance type",
                        "Check for instance store volumes (data will be lost on stop)",
                        "Schedule maintenance window for the stop/start cycle"},
      .estimated_effort_minutes = 30,
      .rollback_steps = {"Change instance type back to " + current.sanitized, "Restart instance"},
      .reversible = true,
      .risk_summary = "Requires stop/start cycle; verify application compatibility",
  };
  // Moves the remediation out and assigns the result back, so the variable is whole again for the
  // next gate.
  auto withhold = [&](std::string advisory) {
    remediation = kit::withhold_commands(std::move(remediation), std::move(advisory));
  };
  // An empty target tells the helper that there is no successor. The remediation is moved in, so
  // it must be assigned back from the proposal before anything reads it again.
  auto [proposal, withheld] =
      kit::instance_proposal(std::move(remediation), rule, id.sanitized, finding.evidence,
                             kit::ManagedChange::InstanceType, has_target ? target.sanitized : "");
  remediation = std::move(proposal);
  if (withheld) {
    // Placed at the front so that it is read before the general preconditions.
    remediation.preconditions.insert(remediation.preconditions.begin(),
                                     "Change the instance type where the instance's launches are defined, once "
                                     "nothing else needs the instance on its type");
    // Replaces the earlier steps instead of adding to them: the change is now made in the template
    // or group, so setting the type back on the instance would not undo it.
    remediation.rollback_steps = {"Restore the previous launch template version or group setting"};
    remediation.risk_summary =
        "Advisory only: something manages or names this instance, or may, so no command is proposed";
    return remediation;
  }
  if (!has_target) {
    // The target is null here, so the family name has to come from its own evidence key.
    withhold(no_successor_advisory(
        rule, id, current, kit::sanitize_shell_arg(json_string(finding.evidence, "recommended_family"))));
    return remediation;
  }
  // These are the four values placed in the commands. Any further argument put into the script or
  // workflow must be added to this list, or it would go unchecked.
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule,
                                                         {&id, &region, &current, &target});
  // A script already withheld by the gate above keeps that gate's advice; this one acts only while
  // there is still a script to withhold.
  if (!guard && remediation.cli_script) withhold(kit::unknown_account_advisory(rule, finding.account_id));
  return remediation;
}

// Gives a fixed answer without any AWS call. scan passes the same MEDIUM to kit::reach together
// with the usage it found, so the reach on a finding can differ from this one. A resource that is
// not an object, null included, throws.
BlastRadiusLevel OlderGenEC2Instance::assess_impact_reach(aws::Session&, const Json& resource,
                                                          const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::modernization::older_generation_instance
