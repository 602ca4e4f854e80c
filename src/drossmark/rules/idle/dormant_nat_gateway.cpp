/*
 * Finds NAT gateways that sent little traffic over the look-back window and drafts a deletion
 * script for them. A scan lists the available gateways, reads traffic, connections and route
 * tables side by side, then judges the gateways in listing order. The two passes share the same
 * query helpers and stop at the same points, so a change to one needs the same change in the
 * other. What the scan learns goes into the finding's evidence map, and the remediation works from
 * that map alone, without calling AWS, so the evidence keys are a contract between the two. Failed
 * lookups stay distinct from zero throughout: they are carried as empty optionals or JSON nulls.
 */
#include "drossmark/rules/idle/dormant_nat_gateway.hpp"

#include <algorithm>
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

namespace drossmark::rules::idle::dormant_nat_gateway {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::Confidence;
using kit::TagMap;
using providers::aws::cloudwatch::CloudWatchMetricsCollector;

const char* LOGGER = "drossmark.rules.idle.dormant_nat_gateway";
// Shared by the scan's metric reads, the warnings and the traffic recheck in the generated script,
// so the script queries the same metric the finding was based on.
constexpr const char* NAMESPACE = "AWS/NATGateway";

// Falls back to the built-in price in two cases, told apart by the unreadable flag: the snapshot
// has no entry for the region, or loading it threw. The fallback is noted in the trail, which the
// scan later marks on the evidence, so a reader can see that the waste figure does not come from
// the snapshot.
double ngw_hourly_price(const std::string& region, kit::PriceTrail& trail) {
  bool unreadable = false;
  try {
    if (auto price = pricing::snapshot::shared_loader().get_price("nat_gateway", region)) return *price;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to load pricing snapshot for NAT Gateway lookup: {}", e.what());
    unreadable = true;
  }
  log::get(LOGGER)->warn("Using hardcoded fallback price ${}/hr for NAT Gateway in {}",
                         fixed_text(NGW_HOURLY_PRICE_FALLBACK, 4), region);
  trail.fallback(pricing::price_source::missing_price("nat_gateway", "_default", region, unreadable) +
                 ": priced at the built-in fallback of $" + fixed_text(NGW_HOURLY_PRICE_FALLBACK, 4) + "/hr");
  return NGW_HOURLY_PRICE_FALLBACK;
}

// Every page of the route tables with a route through the gateway, as one array.
Json route_tables_read(aws::Client& ec2, const std::string& ngw_id) {
  const Json filter = {{"Filters", {{{"Name", "route.nat-gateway-id"}, {"Values", {ngw_id}}}}}};
  return Json(ec2.paginate_all("DescribeRouteTables", filter));
}

// Ids of the route tables with a route through the gateway; none when DescribeRouteTables failed,
// which must not read as "not referenced".
std::optional<std::vector<std::string>> route_tables_referencing(aws::Client& ec2, const std::string& ngw_id,
                                                                 const kit::Scan* s = nullptr,
                                                                 const kit::CallAhead& ahead = {}) {
  // Absorbs service errors alone. Any other exception passes through, to the per-gateway catch in
  // scan or to the caller of assess_impact_reach. The scan pointer is optional because
  // assess_impact_reach has no scan to record the failure on; there the warning is the sole trace.
  try {
    std::vector<std::string> ids;
    for (const Json& page : ahead.take([&] { return route_tables_read(ec2, ngw_id); }))
      for (const Json& table : kit::members(page, "RouteTables"))
        ids.push_back(json_string(table, "RouteTableId").value_or(""));
    return ids;
  } catch (const aws::ServiceError& e) {
    log::get(LOGGER)->warn("Failed to check route tables for {}: {}", ngw_id, e.what());
    // The gateway is still reported, at blast radius HIGH: nothing is left unjudged.
    if (s) s->absorb_failure("ec2:DescribeRouteTables", e, 0);
    return std::nullopt;
  }
}

// Words the same three cases that impact_reach grades, so keep the two in step: no value means the
// lookup failed, 3 gives "Referenced by 3 route table(s)", and 0 gives the unreferenced text.
std::string impact_reach_reason(std::optional<long long> route_tables) {
  if (!route_tables)
    return "Route tables could not be checked (DescribeRouteTables failed); treat as referenced";
  if (*route_tables > 0) return "Referenced by " + std::to_string(*route_tables) + " route table(s)";
  return "Not referenced in any route tables";
}

// An unknown count ranks with a referenced gateway, so a failed lookup cannot lower the blast
// radius: no value gives HIGH, 2 gives HIGH, 0 gives MEDIUM. The conditional binds looser than the
// ||, so both tests choose HIGH.
BlastRadiusLevel impact_reach(std::optional<long long> route_tables) {
  return !route_tables || *route_tables > 0 ? BlastRadiusLevel::HIGH : BlastRadiusLevel::MEDIUM;
}

// A gateway's reads made ahead (read_ahead): its traffic and connections on a collector of its own, and
// the route tables through it as answered or as they failed.
struct GatewayAhead {
  kit::MetricsAhead metrics;
  kit::CallAhead route_tables;
};

// Used by both the read-ahead and the walk, so that their metric queries name the gateway
// identically.
Json gateway_dimensions(const std::string& ngw_id) {
  return Json::array({{{"Name", "NatGatewayId"}, {"Value", ngw_id}}});
}
// Asks for one sum per day (86400 seconds), which keeps the answer to about one datapoint per day
// of the window. The window is tied to the scan's time rather than the current clock, so a read
// made ahead and the walk's own read cover the same days. An empty optional means the read failed;
// an empty list means CloudWatch had no datapoints, which scan treats as zero traffic.
std::optional<Json> bytes_out_read(const kit::Scan& s, CloudWatchMetricsCollector& cw,
                                   const Json& dimensions) {
  return cw.get_metric_statistics_checked(NAMESPACE, "BytesOutToDestination", dimensions,
                                          {.statistics = std::vector<std::string>{"Sum"},
                                           .period_seconds = 86400,
                                           .lookback_days = LOOKBACK_DAYS,
                                           .scan_time = s.scan_time()});
}
// Gives an average and a maximum, of which scan uses the maximum: one busy moment is enough to
// show the gateway in use, while an average over the window could hide it.
std::optional<providers::aws::cloudwatch::AverageMax> connections_read(const kit::Scan& s,
                                                                       CloudWatchMetricsCollector& cw,
                                                                       const Json& dimensions) {
  return cw.get_average_and_max_checked(NAMESPACE, "ActiveConnectionCount", dimensions,
                                        {.lookback_days = LOOKBACK_DAYS, .scan_time = s.scan_time()});
}
// The bytes the datapoints' sums add up to.
double bytes_in(const Json& datapoints) {
  double total = 0.0;
  // Datapoints without a numeric Sum are passed over. Scan adds up the same datapoints in its own
  // loop, and the two totals must agree, or the read-ahead would stop at a different point than
  // the walk.
  for (const Json& dp : datapoints)
    if (auto sum = json_number(dp, "Sum")) total += *sum;
  return total;
}

// A gateway's reads ahead, the walk's own in its order and under its conditions: for one no exemption
// or parking keeps out its traffic, for one that sent little its connections, and once both are read
// the route tables through it. Nothing recorded.
void read_ahead(const kit::Scan& s, aws::Client& ec2, const Json& ngw, GatewayAhead& ahead) {
  const std::string ngw_id = kit::required_text(ngw, "NatGatewayId", "DescribeNatGateways");
  // Leaves before any CloudWatch call for a gateway the walk will skip, so exempt or parked
  // gateways cost no metric reads.
  if (kit::kept_out(s, kit::tags_of(ngw))) return;
  CloudWatchMetricsCollector& cw = kit::metrics_ahead(s, ahead.metrics);
  const Json dimensions = gateway_dimensions(ngw_id);
  const auto bytes_out = bytes_out_read(s, cw, dimensions);
  // Same cut-off as in scan: a total equal to the threshold already counts as busy. A failed read
  // ends here without a warning, because the walk meets the same failure and reports it.
  if (!bytes_out || bytes_in(*bytes_out) >= LOW_BYTES_THRESHOLD) return;
  if (!connections_read(s, cw, dimensions)) return;
  // Made last, because the walk asks for route tables only after both metrics were read and the
  // traffic came out low.
  ahead.route_tables.make([&] { return route_tables_read(ec2, ngw_id); });
}

void warn_skipped(const std::string& ngw_id, const std::string& metric) {
  log::get(LOGGER)->warn(
      "AWS-NGW-001: skipped NAT gateway {}: CloudWatch GetMetricStatistics for {}/{} failed, so its traffic "
      "is unknown",
      ngw_id, NAMESPACE, metric);
}
// The texts of a list evidence entry (route table or allocation ids), each as a rule places it.
std::vector<kit::PlacedArg> placed_list(const Json& evidence, const char* key) {
  std::vector<kit::PlacedArg> out;
  // Scan writes null under route_table_ids when the lookup failed, so an entry that is not an
  // array gives an empty list here. The caller has to tell "none" from "unknown" by other means,
  // which is what referenced_by_routes is for.
  if (!evidence.is_object() || !evidence.contains(key) || !evidence[key].is_array()) return out;
  for (const Json& v : evidence[key])
    if (v.is_string()) out.push_back(kit::place_shell_arg(v.get<std::string>()));
  return out;
}

// Joins the cleaned texts for display, so rtb-1 and rtb-2 become "rtb-1, rtb-2"; an empty list
// gives an empty string.
std::string joined(const std::vector<kit::PlacedArg>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : ", ") + a.sanitized;
  return out;
}

// Whether the scan found routes through the gateway: true, false, or unknown (no evidence, or the
// look-up failed).
std::optional<bool> referenced_by_routes(const Json& evidence) {
  // Decides on the stored count, not on the list of ids: 2 gives true, 0 gives false, and the null
  // that scan stores after a failed lookup gives unknown.
  if (!evidence.is_object()) return std::nullopt;
  auto it = evidence.find("route_tables_referencing");
  if (it == evidence.end() || !it->is_number()) return std::nullopt;
  return it->get<double>() > 0;
}
}  // namespace

// The declared API calls mirror what scan does: GetMetricStatistics appears twice because two
// metrics are read per gateway. A call added to or dropped from scan needs the same change here
// and in the ItemReads list.
IdleNATGateway::IdleNATGateway()
    : BaseRule({
          .rule_id = "AWS-NGW-001",
          .resource_type = "ec2:nat-gateway",
          .category = kit::Category::IDLE,
          .cloud = kit::Cloud::AWS,
          .required_permissions = providers::aws::access_grants::rule_permissions("AWS-NGW-001"),
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
               ApiCallDescriptor("ec2", "describe_nat_gateways", "fixed", 1,
                                 "Paginated list of available NAT gateways"),
               ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                 "BytesOutToDestination metric per NAT gateway"),
               ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                 "ActiveConnectionCount metric per NAT gateway"),
               ApiCallDescriptor("ec2", "describe_route_tables", "per_resource", 1,
                                 "Check if any route tables reference the NAT gateway")},
              kit::usage_calls({kit::ResourceType::NAT_GATEWAY})),
      }) {}

// Judges gateways one by one inside the walk's second callback. A return there ends the work on
// that gateway alone, and the walk goes on with the next.
std::vector<Finding> IdleNATGateway::scan(aws::Session& session, const std::string& region,
                                          const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ec2 = s.client("ec2");
  s.account_id_from_sts();
  CloudWatchMetricsCollector rule_cw(session, region);

  std::vector<Finding> findings;
  // Restricts the listing to available gateways, because AWS keeps showing deleted ones for a
  // while. DescribeNatGateways names this parameter "Filter", in the singular, whereas
  // DescribeRouteTables takes "Filters".
  const Json available = {{"Filter", {{{"Name", "state"}, {"Values", {"available"}}}}}};
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = ec2->paginate_all("DescribeNatGateways", available);
  kit::ItemReads item_reads(s, {{"cloudwatch", "GetMetricStatistics", 2}, {"ec2", "DescribeRouteTables"}},
                            listed_pages, "NatGateways");
  // These are pointers to the gateways in the listed pages, not copies, so listed_pages has to
  // stay alive and unchanged until the walk is over.
  std::vector<const Json*> gateways = kit::items_of(listed_pages, "NatGateways");
  // The gateways' traffic, connections and route tables are read side by side; the walk judges each in
  // listing order.
  kit::walk_with_reads_ahead<GatewayAhead>(
      gateways.size(),
      std::min(kit::reads_at_once({{"ec2", "DescribeRouteTables"}}), kit::metric_reads_at_once()),
      [&](std::size_t i, GatewayAhead& ahead) { read_ahead(s, *ec2, *gateways[i], ahead); },
      [&](std::size_t i, GatewayAhead& ahead) {
        const Json& ngw = *gateways[i];
        try {
          const auto turn = item_reads.item();
          // Picks the collector for this gateway once. The later last_failure() calls must go to
          // the same collector that made the read, or the recorded error would belong to another
          // request.
          CloudWatchMetricsCollector& cw = kit::item_metrics(ahead.metrics, rule_cw);
          const std::string ngw_id = kit::required_text(ngw, "NatGatewayId", "DescribeNatGateways");
          const TagMap tags = kit::tags_of(ngw);
          if (s.skip(ngw_id, tags, kit::Parking::Honoured)) return;

          const Json dimensions = gateway_dimensions(ngw_id);
          const auto bytes_out = bytes_out_read(s, cw, dimensions);
          if (!bytes_out) {
            warn_skipped(ngw_id, "BytesOutToDestination");
            // The final 1 counts this gateway as left unjudged, since without its traffic no
            // verdict is possible. The failed route table lookup passes 0 instead, because the
            // gateway is still reported.
            s.absorb_failure(kit::metric_operation(NAMESPACE, "BytesOutToDestination"), cw.last_failure(), 1);
            return;
          }
          // No datapoint at all reads as no traffic: 0 (an integer, as an empty sum is).
          Json total_bytes = 0;
          double total = 0.0;
          for (const Json& dp : *bytes_out) {
            if (auto sum = json_number(dp, "Sum")) {
              total += *sum;
              total_bytes = total;
            }
          }
          // Busy gateways leave here, before the connection and route table reads, which saves
          // those calls. From this point on the total is below the threshold.
          if (total >= LOW_BYTES_THRESHOLD) return;

          const auto connections = connections_read(s, cw, dimensions);
          if (!connections) {
            warn_skipped(ngw_id, "ActiveConnectionCount");
            s.absorb_failure(kit::metric_operation(NAMESPACE, "ActiveConnectionCount"), cw.last_failure(), 1);
            return;
          }
          // No value here means the read worked but returned no maximum, which counts as no
          // connections. In the evidence it stays null, so it can be told from a measured 0.
          const std::optional<double> max_connections = connections->second;
          const bool no_connections = !max_connections || *max_connections == 0;

          // The traffic score falls in a straight line from 1.0 at zero bytes to 0 at the
          // threshold: a gateway that sent half the threshold scores 0.5, with weight 0.4.
          // Connections are all or nothing, so a single active connection takes that score to 0.
          // The observation score reaches 1.0 once the look-back is 14 days or longer.
          auto confidence = ConfidenceEngine().evaluate({
              {.name = "low_bytes_out",
               .value = total_bytes,
               .weight = 0.4,
               .score = std::max(0.0, 1.0 - total / static_cast<double>(LOW_BYTES_THRESHOLD))},
              {.name = "no_active_connections",
               .value = no_connections,
               .weight = 0.4,
               .score = no_connections ? 1.0 : 0.0},
              {.name = "observation_days",
               .value = LOOKBACK_DAYS,
               .weight = 0.2,
               .score = std::min(1.0, LOOKBACK_DAYS / 14.0)},
          });

          const auto route_table_ids = route_tables_referencing(*ec2, ngw_id, &s, ahead.route_tables);
          std::optional<long long> route_tables;
          // The count is set only when the lookup succeeded. Defaulting it to 0 would make a
          // failed lookup read as "not referenced" in the reason, the evidence and the blast
          // radius.
          if (route_table_ids) route_tables = static_cast<long long>(route_table_ids->size());
          // A gateway younger than the look-back window has not yet had the time to show its traffic.
          std::optional<Timestamp> created;
          if (auto text = json_string(ngw, "CreateTime")) created = Timestamp::parse_iso(*text);
          const auto age = core::evidence_grade::assess_resource_age(created, s.scan_time(), LOOKBACK_DAYS);
          // Youth lowers HIGH to MEDIUM and leaves a lower confidence as it is. The gateway is
          // still reported.
          if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;
          // Deleting the gateway leaves its Elastic IPs allocated, and their public IPv4 addresses billing.
          Json allocation_ids = Json::array();
          // Addresses without an allocation id are left out, because the remediation script needs
          // that id to release the Elastic IP.
          for (const Json& address : kit::members(ngw, "NatGatewayAddresses"))
            if (auto id = json_string(address, "AllocationId"); id && !id->empty())
              allocation_ids.push_back(*id);
          kit::PriceTrail price_trail;
          // The trail has to be filled by this price lookup before it is marked on the evidence
          // further down; marked earlier, it could not mention a fallback price.
          const double monthly = ngw_hourly_price(region, price_trail) * HOURS_PER_MONTH;

          // generate_remediation reads route_tables_referencing, route_table_ids and
          // allocation_ids back by name, so renaming one here without the other turns a known
          // answer into an unknown one. Megabytes are binary: 1572864 bytes are shown as 1.5.
          Json evidence = {
              {"ngw_id", ngw_id},
              {"subnet_id", json_string(ngw, "SubnetId").value_or("")},
              {"vpc_id", json_string(ngw, "VpcId").value_or("")},
              {"total_bytes_out_14d", total_bytes},
              {"total_mb_out_14d", round_half_even(total / 1048576, 2)},
              {"max_active_connections", max_connections ? Json(*max_connections) : Json(nullptr)},
              {"route_tables_referencing", route_tables ? Json(*route_tables) : Json(nullptr)},
              {"lookback_days", LOOKBACK_DAYS},
              {"impact_reach_reason", impact_reach_reason(route_tables)},
              {"cost_estimate_quality", "approximate"},
              {"route_table_ids", route_table_ids ? Json(*route_table_ids) : Json(nullptr)},
              {"allocation_ids", std::move(allocation_ids)},
          };
          if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
          price_trail.mark(evidence);
          // What else names the gateway (a route, a service's configuration), from the map: a command only
          // when every source that could name it was read and none needs it.
          const kit::Usage usage =
              kit::usage_of(s, kit::Candidate{.type = kit::ResourceType::NAT_GATEWAY, .id = ngw_id});
          // Has to run before the evidence is moved into the finding. generate_remediation
          // rebuilds the usage verdict from what is stored here and decides from it whether
          // commands may be offered.
          kit::mark_usage(evidence, usage);
          findings.push_back(s.finding({
              .resource_id = ngw_id,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = tags,
              .impact_reach = kit::reach(usage, impact_reach(route_tables)),
              .ownership_signal =
                  kit::ownership(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR, kit::OwnerValue::NonBlank),
              .estimated_monthly_waste_usd = monthly,
              .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
          }));
        } catch (...) {
          // Catches whatever one gateway's evaluation throws and records that gateway as skipped,
          // so a malformed entry does not cost the findings for the others.
          s.skip_item("ec2:DescribeNatGateways", ngw, "NatGatewayId");
        }
      });
  return findings;
}

// Builds the script from parts in a fixed order: header and variables, route notes, checks,
// approval, deletion, then the Elastic IP steps. The complete proposal is put together first, and
// the gates at the end decide whether its commands are kept.
Remediation IdleNATGateway::generate_remediation(const Finding& finding) const {
  // The script carries the cleaned form of the id and region, which may differ from the real
  // value. That is why both are handed to the executable check at the very end, which withholds
  // the commands if either cannot be used as it stands.
  const auto ngw = kit::place_shell_arg(finding.resource_id);
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string waste = kit::amount_or_na(finding.estimated_monthly_waste_usd);
  const auto route_table_ids = placed_list(finding.evidence, "route_table_ids");
  const auto allocation_ids = placed_list(finding.evidence, "allocation_ids");
  const std::optional<bool> referenced = referenced_by_routes(finding.evidence);

  std::vector<std::string> preconditions;
  std::vector<std::string> route_notes;
  // Three outcomes from one optional: an unknown answer equals neither true nor false, so it falls
  // to the last branch and asks for confirmation instead of claiming that no route exists.
  if (referenced == true) {
    const std::string names = route_table_ids.empty() ? "" : " (" + joined(route_table_ids) + ")";
    preconditions.push_back(
        "Remove the routes through this NAT Gateway from the route table(s) that still use it" + names +
        " first");
    route_notes = {"# At scan time route table(s) still routed through this NAT Gateway" + names + ".",
                   "# Remove those routes first; the check below stops until they are gone."};
  } else if (referenced == false) {
    preconditions.push_back("No route tables reference this NAT Gateway");
  } else {
    preconditions.push_back(
        "Confirm that no route tables reference this NAT Gateway (not known from the scan)");
  }
  preconditions.push_back("Private subnets have alternative outbound path or no longer need internet");

  // After the deletion the gateway's Elastic IPs stay allocated, and a public IPv4 address keeps
  // billing: show them and offer their release as a separate, confirmed step.
  std::vector<std::string> eip_lines = {
      "", "# Its Elastic IP stays allocated (and its public IPv4 address billed) until released."};
  if (allocation_ids.empty()) {
    eip_lines.push_back("# Find its allocation id with:");
    eip_lines.push_back(
        "#   aws ec2 describe-nat-gateways --nat-gateway-ids $NGW_ID --region $REGION --query "
        "'NatGateways[].NatGatewayAddresses[].AllocationId' --output text");
  }
  for (const auto& alloc : allocation_ids) {
    // An id that had to be altered may no longer name the real allocation, so it is shown in a
    // comment for a person to look up and gets no release command.
    if (!alloc.executable()) {
      eip_lines.push_back("# Elastic IP allocation " + alloc.sanitized +
                          " (as cleaned; confirm it in the console before releasing it)");
      continue;
    }
    // The wait comes before the release because AWS refuses to release an address while the
    // gateway still holds it, and delete-nat-gateway returns before the deletion is finished.
    // Under set -e a wait that fails ends the script with the address kept. Each address gets its
    // own prompt, so one can be released and another kept.
    eip_lines.insert(eip_lines.end(),
                     {"echo \"Elastic IP allocation of $NGW_ID: " + alloc.sanitized + "\"",
                      "read -p \"Type RELEASE to release Elastic IP " + alloc.sanitized + ": \" CONFIRM_EIP",
                      "if [ \"$CONFIRM_EIP\" = \"RELEASE\" ]; then",
                      "  aws ec2 wait nat-gateway-deleted --nat-gateway-ids $NGW_ID --region $REGION",
                      "  aws ec2 release-address --allocation-id " + alloc.text + " --region $REGION",
                      "  echo \"Released Elastic IP " + alloc.sanitized + "\"", "else",
                      "  echo \"Elastic IP " + alloc.sanitized + " kept (it keeps billing).\"", "fi"});
  }

  // The strict shell mode is set before the account guard, and the guard comes before any command
  // that touches the gateway. NGW_ID and REGION must be assigned here, since the checks, the
  // deletion and the Elastic IP steps refer to them.
  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::remediation_header_line(rule),
      "# Resource: " + ngw.sanitized,
      "# Est. Monthly Waste: $" + waste,
      "#",
      "set -euo pipefail",
      kit::account_guard(finding.account_id, finding.region).value_or(""),
      "",
      "NGW_ID=\"" + ngw.sanitized + "\"",
      "REGION=\"" + region.sanitized + "\"",
      "",
  };
  // Empty unless the scan found routes, in which case the notes prepare the operator for the route
  // check that follows to stop the script.
  script.insert(script.end(), route_notes.begin(), route_notes.end());

  // Route and traffic checks run before the approval gate, so nobody is asked to approve a
  // deletion that would be stopped anyway. The routes are counted afresh because the scan's count
  // may be out of date by the time the script runs.
  std::vector<std::string> body = {
      "# Abort if any route tables still reference this NAT Gateway",
      "RT_COUNT=$(aws ec2 describe-route-tables \\",
      "  --filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\",
      "  --region $REGION \\",
      "  --query 'length(RouteTables)' --output text)",
      "if [ \"$RT_COUNT\" != \"0\" ] && [ -n \"$RT_COUNT\" ]; then",
      "  echo \"ERROR: $RT_COUNT route table(s) still reference $NGW_ID.\"",
      "  echo \"Remove those routes before deleting this NAT Gateway.\"",
      "  aws ec2 describe-route-tables \\",
      "    --filters \"Name=route.nat-gateway-id,Values=$NGW_ID\" \\",
      "    --region $REGION \\",
      "    --query 'RouteTables[].RouteTableId' --output text",
      "  exit 1",
      "fi",
      "",
      "# The gateway may have been put back to work since the scan: stop unless it still sent under",
      "# " + std::to_string(LOW_BYTES_THRESHOLD) + " bytes in the last " + std::to_string(LOOKBACK_DAYS) +
          " days",
      kit::recheck_window_lines(LOOKBACK_DAYS),
      kit::metric_total_recheck_lines({.metric_namespace = NAMESPACE,
                                       .metric = "BytesOutToDestination",
                                       .dimensions = {"\"Name=NatGatewayId,Value=$NGW_ID\""},
                                       .region = "$REGION",
                                       .days = LOOKBACK_DAYS,
                                       .subject = "NAT Gateway $NGW_ID"},
                                      LOW_BYTES_THRESHOLD),
      "",
      "# Approval gate",
      "echo \"About to DELETE NAT Gateway $NGW_ID in $REGION\"",
      "echo \"WARNING: This will break outbound internet for private subnets using this NGW\"",
      kit::approval_gate(),
      "",
  };
  // Placed after the approval and directly before the deletion, so the tags are compared as late
  // as possible and a change made while the prompt was waiting can still be noticed.
  for (auto& line :
       kit::tag_recheck_lines(kit::OwnTags::EC2, "\"$NGW_ID\"", "$REGION", "NAT Gateway $NGW_ID", finding))
    body.push_back(std::move(line));
  body.insert(body.end(), {"aws ec2 delete-nat-gateway --nat-gateway-id $NGW_ID --region $REGION",
                           "echo \"Deleted NAT Gateway $NGW_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\""});
  script.insert(script.end(), body.begin(), body.end());
  // Comes after the deletion, because the addresses can be released only once the gateway is gone.
  // Leaving these prompts unconfirmed does not undo the deletion.
  script.insert(script.end(), eip_lines.begin(), eip_lines.end());
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::terraform_removal(rule, ngw.sanitized,
                                          "aws_nat_gateway.idle_" + kit::terraform_label(ngw.sanitized)),
      .openops = kit::lines(kit::slack_approval_workflow(
          "remediate-" + ngw.sanitized,
          {"        Idle NAT Gateway " + ngw.sanitized + " in " + region.sanitized,
           "        Monthly waste: $" + waste,
           "        WARNING: Removing may break private subnet internet access"},
          "network-team",
          // A bare delete would skip the script's checks (the account, its recent traffic, the routes still
          // sent through the gateway): the workflow hands the deletion to the script.
          "Run the proposed script for " + ngw.sanitized +
              ", which checks the account, the gateway's recent traffic and that no route still uses it "
              "before deleting it")),
      .preconditions = std::move(preconditions),
      .estimated_effort_minutes = 15,
      .rollback_steps = {"Recreate NAT Gateway in the same subnet",
                         "Update route tables to point to new NAT Gateway"},
      .reversible = true,
      .risk_summary = "Outbound connectivity loss for private subnets until recreated",
  };
  // Evidence that does not allow commands, because something may still need the gateway or a
  // source could not be read, takes this path and returns early. Otherwise two more conditions
  // apply in turn: the account must be known, and the id and region must be usable in a shell as
  // they stand.
  if (!kit::usage_from_evidence(finding.evidence).allows_commands())
    return kit::apply_usage(std::move(remediation), rule, ngw.sanitized, finding.evidence);
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  return kit::withhold_commands_unless_executable(std::move(remediation), rule, {&ngw, &region});
}

// Reads the route tables live for a single gateway instead of using a finding's evidence. A
// resource that is not a map throws, while a DescribeRouteTables service error is logged and gives
// HIGH, as an unknown count does in scan. Other usage of the gateway, which scan also takes into
// account through kit::reach, plays no part here.
BlastRadiusLevel IdleNATGateway::assess_impact_reach(aws::Session& session, const Json& resource,
                                                     const std::string& region) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  auto ec2 = session.client("ec2", region);
  const auto ids = route_tables_referencing(*ec2, json_string(resource, "NatGatewayId").value_or(""));
  return impact_reach(ids ? std::optional<long long>(static_cast<long long>(ids->size())) : std::nullopt);
}

}  // namespace drossmark::rules::idle::dormant_nat_gateway
