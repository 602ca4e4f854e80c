#include "drossmark/output/coverage.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>
#include <utility>

#include "drossmark/core/failure_verdict.hpp"
#include "drossmark/core/overlap.hpp"
#include "drossmark/core/remediation_stamp.hpp"
#include "drossmark/output/exec_folio.hpp"
#include "drossmark/references/iam_actions.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::output::coverage {
namespace failure = core::failure_verdict;
namespace {
// One line per rule of the product; a rule registered without one is described from its identity.
const std::vector<std::pair<std::string, std::string>> DESCRIPTIONS = {
    {"AWS-EC2-001", "Long-stopped EC2 instances."},
    {"AWS-LAMBDA-001", "Uninvoked Lambda functions."},
    {"AWS-SM-002", "SageMaker endpoints without invocations."},
    {"AWS-NGW-001", "NAT gateways without traffic."},
    {"AWS-ELB-001", "Load balancers without healthy targets or requests."},
    {"AWS-S3-005", "S3 buckets without requests."},
    {"AWS-DDB-001", "DynamoDB tables without reads or writes."},
    {"AWS-CWL-001", "CloudWatch log groups without streams or recent events."},
    {"AWS-RS-002", "Redshift clusters with low CPU and no connections."},
    {"AWS-AMI-001", "Orphaned AMIs."},
    {"AWS-SNAP-001", "Orphaned EBS snapshots."},
    {"AWS-SG-001", "Orphaned security groups."},
    {"AWS-ECR-001", "ECR repositories without a lifecycle policy."},
    {"AWS-S3-001", "Orphaned S3 buckets."},
    {"AWS-S3-003", "Stale incomplete multipart uploads in S3 buckets."},
    {"AWS-BEDROCK-003", "Unused custom Bedrock models."},
    {"AWS-SECRETS-001", "Unused Secrets Manager secrets."},
    {"AWS-EC2-002", "Oversized EC2 instances, with a smaller size to move to."},
    {"AWS-ECS-001", "Fargate services without autoscaling."},
    {"AWS-RDS-001", "Oversized RDS instances, with a smaller size to move to."},
    {"AWS-BEDROCK-004", "Batch-compatible on-demand Bedrock traffic."},
    {"AWS-EBS-002", "EBS volumes of the wrong volume type."},
    {"AWS-S3-002", "S3 buckets whose data needs a storage-class lifecycle."},
    {"AWS-S3-004", "Versioned S3 buckets without a lifecycle for old versions."},
    {"AWS-CWL-002", "CloudWatch log groups without retention."},
    {"AWS-CT-001", "Redundant CloudTrail trails."},
    {"AWS-BEDROCK-001", "Under-used Bedrock provisioned throughput."},
    {"AWS-ELASTICACHE-001", "ElastiCache clusters without reserved nodes."},
    {"AWS-RI-002", "Expiring Reserved Instances."},
    {"AWS-SP-001", "Under-used Savings Plans."},
    {"AWS-SP-002", "Low Savings Plans coverage."},
    {"AWS-EC2-003", "EC2 instances with a business-hours pattern running around the clock."},
    {"AWS-RS-001", "Redshift clusters without pause and resume schedules."},
    {"AWS-ECS-002", "ECS tasks on x86 that could run on Graviton."},
    {"AWS-EC2-004", "EC2 instances on older-generation instance types."},
    {"AWS-RDS-002", "RDS instances on older-generation instance classes."},
    {"AWS-RDS-003", "RDS engines in paid Extended Support."},
    {"AWS-SM-004", "Completed SageMaker training jobs that ran on demand."},
    {"AWS-LAMBDA-003", "Lambda functions on x86_64 whose runtime could run on Graviton."},
};
}  // namespace

const std::string* rule_description(const std::string& rule_id) {
  for (const auto& [id, text] : DESCRIPTIONS)
    if (id == rule_id) return &text;
  return nullptr;
}

namespace {
Json coverage_row(const core::detector_core::BaseRule& rule) {
  const std::string category = core::schemas::to_text(rule.category());
  const std::string* known = rule_description(rule.rule_id());
  const std::string description =
      known ? *known : exec_folio::category_label(category) + ": " + rule.resource_type() + " resources.";
  return {{"rule_id", rule.rule_id()},
          {"category_label", exec_folio::category_label(category)},
          {"description", description}};
}

void add_once(std::vector<std::string>& items, const std::string& item) {
  if (!item.empty() && std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

std::string text_of(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : value_text(*it);
}

std::optional<long long> count_of(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// "rds:ListTagsForResource" -> "rds"; "cloudwatch:GetMetricStatistics AWS/EC2/CPUUtilization" ->
// "cloudwatch".
std::string operation_service(const std::string& operation) {
  const auto colon = operation.find(':');
  return colon == std::string::npos ? "" : operation.substr(0, colon);
}
}  // namespace

std::vector<Json> get_rule_coverage_data() {
  std::vector<Json> rows;
  for (const auto& rule : rules::registry::all_rules()) rows.push_back(coverage_row(*rule));
  return rows;
}

std::vector<Json> get_rule_coverage_data(const manifest::ScanEnvelope& envelope) {
  std::vector<Json> rows;
  if (envelope.rules_run) {
    // Catalogue order for this build's rules, then any the envelope names that this build lacks.
    const auto& ran = *envelope.rules_run;
    for (const auto& rule : rules::registry::all_rules())
      if (std::find(ran.begin(), ran.end(), rule->rule_id()) != ran.end())
        rows.push_back(coverage_row(*rule));
    for (const auto& id : ran) {
      if (rules::registry::find_rule(id)) continue;
      const std::string* known = rule_description(id);
      rows.push_back({{"rule_id", id},
                      {"category_label", "-"},
                      {"description", known ? *known : std::string("A rule this build does not know.")}});
    }
  } else {
    rows = get_rule_coverage_data();
  }

  for (auto& row : rows) {
    const std::string id = row.at("rule_id").get<std::string>();
    std::vector<std::string> failed_regions;
    for (const auto& f : envelope.failed_rules)
      if (text_of(f, "rule_id") == id) add_once(failed_regions, text_of(f, "region"));
    std::size_t lookups = 0;
    // What the organization closed whole is told with the closure and makes no rule's run partial.
    for (const auto& l : envelope.failed_lookups)
      if (text_of(l, "rule_id") == id && !failure::closed_code(text_of(l, "error_code"))) ++lookups;
    std::string status = "ran", note;
    if (!failed_regions.empty()) {
      status = "failed";
      note = "in " + joined_text(failed_regions, ", ");
    }
    if (lookups > 0) {
      if (status == "ran") status = "partial";
      note += (note.empty() ? "" : "; ") + counted_text(lookups, "look-up", "look-ups") + " failed";
    }
    row["status"] = status;
    row["note"] = note.empty() ? note : note + ".";
  }
  return rows;
}

std::string rule_service(const std::string& rule_id) {
  if (auto rule = rules::registry::find_rule(rule_id)) {
    const std::string& type = rule->resource_type();
    const auto colon = type.find(':');
    if (colon != std::string::npos && colon > 0) return type.substr(0, colon);
  }
  // "AWS-FOO-001": the part between the first and the last dash.
  const auto first = rule_id.find('-');
  const auto last = rule_id.rfind('-');
  if (first == std::string::npos || last <= first + 1) return "";
  std::string service = rule_id.substr(first + 1, last - first - 1);
  for (char& c : service) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return service;
}

namespace {
// An organization scan names the account of each failure.
bool names_accounts(const manifest::ScanEnvelopeFields& envelope) {
  return envelope.org_management_account_id.has_value() || envelope.account_summaries.size() > 1 ||
         !envelope.failed_accounts.empty();
}

std::string of_account(const std::string& account_id, bool with_account) {
  return with_account && !account_id.empty() ? " of account " + account_id : "";
}

// Where nothing could be read: (account, region) pairs. A single account's entries name no account,
// and match its failures whatever account they name.
struct Unread {
  std::vector<std::pair<std::string, std::string>> places;
  bool contains(const std::string& account_id, const std::string& region) const {
    for (const auto& [account, r] : places)
      if (r == region && (account.empty() || account == account_id)) return true;
    return false;
  }
};

Unread unread_of(const manifest::ScanEnvelopeFields& envelope) {
  Unread u;
  for (const auto& r : envelope.unscanned_regions) u.places.emplace_back(text_of(r, "account_id"), text_of(r, "region"));
  return u;
}

// "a, b, and c"; "a, and b" as the partial sentence has always joined its two parts.
std::string listed(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? ", and " : ", ";
    out += parts[i];
  }
  return out;
}

// At most five ids, then how many more.
std::string some_ids(const std::vector<std::string>& ids) {
  constexpr std::size_t SHOWN = 5;
  if (ids.size() <= SHOWN) return joined_text(ids, ", ");
  return joined_text(std::vector<std::string>(ids.begin(), ids.begin() + SHOWN), ", ") + " and " +
         std::to_string(ids.size() - SHOWN) + " more";
}
}  // namespace

std::string ScanGaps::counts_text() const {
  if (!partial()) return "";
  std::vector<std::string> parts;
  if (!unscanned_regions.empty()) {
    // Named as far as a partial line holds them (the report's cover and header stay within 300
    // characters); the rest counted: every one is in the envelope and `drossmark findings --failures`.
    constexpr std::size_t NAMED_WIDTH = 100;
    std::vector<std::string> named;
    std::size_t width = 0;
    for (const auto& r : unscanned_regions) {
      if (!named.empty() && width + 2 + r.size() > NAMED_WIDTH) break;
      width += (named.empty() ? 0 : 2) + r.size();
      named.push_back(r);
    }
    std::string list = joined_text(named, ", ");
    if (named.size() < unscanned_regions.size())
      list += " and " + std::to_string(unscanned_regions.size() - named.size()) + " more";
    parts.push_back(counted_text(unscanned_regions.size(), "region was not scanned", "regions were not scanned") +
                    " (" + list + ")");
  }
  if (failed_rule_runs + failed_lookups > 0) {
    std::string text;
    if (failed_rule_runs > 0) text = counted_text(failed_rule_runs, "rule run", "rule runs");
    if (failed_lookups > 0)
      text += (text.empty() ? "" : " and ") + counted_text(failed_lookups, "look-up", "look-ups");
    text += " failed";
    parts.push_back(text);
  }
  if (failed_accounts > 0) parts.push_back(counted_text(failed_accounts, "account", "accounts") + " could not be scanned");
  if (failed_imports > 0)
    parts.push_back(counted_text(failed_imports, "import", "imports") + " failed (" +
                    joined_text(import_sources, ", ") + ")");
  return listed(parts);
}

std::string ScanGaps::partial_sentence() const {
  if (!partial()) return "";
  return "This scan is partial: " + counts_text() +
         ". Its findings and totals leave out what those checks would have found.";
}

ScanGaps scan_gaps(const manifest::ScanEnvelopeFields& envelope) {
  ScanGaps gaps{.failed_accounts = envelope.failed_accounts.size()};
  const bool with_account = names_accounts(envelope);
  for (const auto& r : envelope.unscanned_regions)
    gaps.unscanned_regions.push_back(text_of(r, "region") + of_account(text_of(r, "account_id"), with_account));
  const Unread unread = unread_of(envelope);
  for (const auto& f : envelope.failed_rules) {
    if (unread.contains(text_of(f, "account_id"), text_of(f, "region"))) continue;
    ++gaps.failed_rule_runs;
    add_once(gaps.services, rule_service(text_of(f, "rule_id")));
  }
  std::vector<Json> counted_lookups;
  for (const auto& l : envelope.failed_lookups) {
    if (unread.contains(text_of(l, "account_id"), text_of(l, "region"))) continue;
    // What the organization closed whole is told with the closure and makes no scan partial.
    if (failure::closed_code(text_of(l, "error_code"))) continue;
    counted_lookups.push_back(l);
    std::string service = operation_service(text_of(l, "operation"));
    if (service.empty()) service = rule_service(text_of(l, "rule_id"));
    add_once(gaps.services, service);
  }
  gaps.failed_lookups = distinct_reads(counted_lookups);
  std::sort(gaps.services.begin(), gaps.services.end());
  for (const auto& i : envelope.failed_imports) {
    // Imports of a region where nothing could be read are that region's failure.
    const std::string region = text_of(i, "region");
    if (!region.empty() && unread.contains("", region)) continue;
    ++gaps.failed_imports;
    add_once(gaps.import_sources, text_of(i, "source"));
  }
  return gaps;
}

RegionLists region_lists(const manifest::ScanEnvelopeFields& envelope) {
  RegionLists lists;
  const bool with_account = names_accounts(envelope);
  for (const auto& region : envelope.regions) {
    bool unread = false;
    for (const auto& r : envelope.unscanned_regions)
      unread = unread || (text_of(r, "region") == region && text_of(r, "account_id").empty());
    // A single account's region its organization closed whole was not read either.
    for (const auto& c : envelope.closed_by_organization)
      unread = unread || (!with_account && text_of(c, "region") == region && text_of(c, "service").empty());
    if (!unread) lists.scanned.push_back(region);
  }
  for (const auto& r : envelope.unscanned_regions)
    lists.not_scanned.push_back(text_of(r, "region") + of_account(text_of(r, "account_id"), with_account) + " (" +
                                text_of(r, "reason") + ")");
  for (const auto& c : envelope.closed_by_organization)
    if (text_of(c, "service").empty())
      add_once(lists.closed, text_of(c, "region") + of_account(text_of(c, "account_id"), with_account));
  return lists;
}

std::string lookup_failure_text(const std::string& rule_id, const std::string& region,
                                const std::string& account_id, const std::string& operation,
                                const std::string& error_code, std::optional<long long> unjudged) {
  std::string out = rule_id + " in " + region + (account_id.empty() ? "" : " of account " + account_id) +
                    ": " + (operation.empty() ? "a look-up" : operation);
  if (error_code == references::REFUSED_BY_RESOURCE)
    out += " (refused by that resource's own policy)";
  else if (!error_code.empty())
    out += " (" + error_code + ")";
  if (unjudged && *unjudged > 0)
    out += ", " + counted_text(static_cast<std::size_t>(*unjudged), "resource", "resources") + " unjudged";
  return out;
}

FoldedGaps folded_gaps(const manifest::ScanEnvelopeFields& envelope, bool every_id) {
  FoldedGaps out;
  const auto some_ids = [every_id](const std::vector<std::string>& ids) {
    return every_id ? joined_text(ids, ", ") : coverage::some_ids(ids);
  };
  const bool with_account = names_accounts(envelope);
  const Unread unread = unread_of(envelope);

  for (const auto& r : envelope.unscanned_regions) {
    const std::string account = text_of(r, "account_id"), region = text_of(r, "region");
    const auto there = [&](const Json& f) {
      return text_of(f, "region") == region && (account.empty() || text_of(f, "account_id") == account);
    };
    const auto rules = static_cast<std::size_t>(std::count_if(envelope.failed_rules.begin(), envelope.failed_rules.end(), there));
    // A read failed there once however many rule runs met its failure: reads are counted once each.
    std::set<std::pair<std::string, std::string>> reads;
    for (const auto& l : envelope.failed_lookups)
      if (there(l)) reads.emplace(text_of(l, "operation"), text_of(l, "error_code"));
    const std::size_t lookups = reads.size();
    const auto imports = static_cast<std::size_t>(
        std::count_if(envelope.failed_imports.begin(), envelope.failed_imports.end(),
                      [&](const Json& i) { return account.empty() && text_of(i, "region") == region; }));
    std::string entry = region + of_account(account, with_account) + ": " + text_of(r, "reason");
    std::vector<std::string> what;
    if (rules > 0) what.push_back(counted_text(rules, "rule run", "rule runs"));
    if (lookups > 0) what.push_back(counted_text(lookups, "look-up", "look-ups"));
    if (imports > 0) what.push_back(counted_text(imports, "import", "imports"));
    if (!what.empty()) {
      const std::string last = what.back();
      what.pop_back();
      entry += " (" + (what.empty() ? last : joined_text(what, ", ") + " and " + last) + " failed there)";
    }
    out.regions.push_back(std::move(entry));
  }
  for (const auto& a : envelope.failed_accounts)
    out.accounts.push_back(text_of(a, "account_id") + " (" + text_of(a, "account_name") + "): " + text_of(a, "error"));

  struct Group {
    std::vector<std::string> keys;  // what the failures of the group share
    std::vector<std::string> ids;
    std::size_t count = 0;
    std::optional<long long> unjudged;
  };
  auto group_into = [](std::vector<Group>& groups, std::vector<std::string> keys, const std::string& id,
                       std::optional<long long> unjudged) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.keys == keys; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{.keys = std::move(keys)});
    add_once(it->ids, id);
    ++it->count;
    if (unjudged) it->unjudged = it->unjudged.value_or(0) + *unjudged;
  };
  std::vector<Group> rule_groups;
  for (const auto& f : envelope.failed_rules)
    if (!unread.contains(text_of(f, "account_id"), text_of(f, "region")))
      group_into(rule_groups, {text_of(f, "account_id"), text_of(f, "region"), text_of(f, "error")},
                 text_of(f, "rule_id"), std::nullopt);
  for (const auto& g : rule_groups)
    out.rule_runs.push_back({some_ids(g.ids) + " in " + g.keys[1] + of_account(g.keys[0], with_account) + ": " +
                                 g.keys[2] + (g.count > 1 ? " (" + counted_text(g.count, "rule run", "rule runs") + ")" : ""),
                             g.count});
  // A service the identity was refused (an SCP that denies it, a policy without it) fails every read
  // of it in every region: its refusals are one entry, "kafka refused in 2 regions (<why>): <its
  // operations> for <the rules>; <the regions>", why being what AWS said (the same for every refusal) or "an SCP or a
  // policy denies it"; "kafka closed in ..." when the organization closed it whole there. Reads that
  // failed otherwise fold per region and error, their operations on one
  // line; a read that names its item ("cloudwatch:GetMetricStatistics AWS/EC2/CPUUtilization", a
  // resource that refused the read) keeps a line of its own.
  struct LookupGroup {
    std::vector<std::string> keys;
    bool refused = false;
    std::vector<std::string> ids, regions, operations, denials;
    std::size_t count = 0;
    std::optional<long long> unjudged;
  };
  std::vector<LookupGroup> lookup_groups;
  for (const auto& l : envelope.failed_lookups) {
    if (unread.contains(text_of(l, "account_id"), text_of(l, "region"))) continue;
    const std::string operation = text_of(l, "operation"), code = text_of(l, "error_code");
    const std::string service = operation_service(operation);
    const bool names_item = operation.find(' ') != std::string::npos;
    const failure::Verdict verdict = failure::of(code, text_of(l, "denied_by"));
    const bool refused = !service.empty() && !names_item && (verdict.refused() || verdict.closed());
    std::vector<std::string> keys = {text_of(l, "account_id"), text_of(l, "region"), names_item ? operation : "", code};
    if (refused) keys = {text_of(l, "account_id"), "", service, verdict.closed() ? "closed" : "refused"};
    auto it = std::find_if(lookup_groups.begin(), lookup_groups.end(), [&](const LookupGroup& g) { return g.keys == keys; });
    if (it == lookup_groups.end()) it = lookup_groups.insert(lookup_groups.end(), LookupGroup{.keys = keys, .refused = refused});
    add_once(it->ids, text_of(l, "rule_id"));
    add_once(it->regions, text_of(l, "region"));
    add_once(it->operations, operation);
    if (std::find(it->denials.begin(), it->denials.end(), text_of(l, "denied_by")) == it->denials.end())
      it->denials.push_back(text_of(l, "denied_by"));
    ++it->count;
    if (auto unjudged = count_of(l, "unjudged")) it->unjudged = it->unjudged.value_or(0) + *unjudged;
  }
  for (const LookupGroup& g : lookup_groups) {
    const std::string repeats = g.count > 1 ? " (" + counted_text(g.count, "look-up", "look-ups") + ")" : "";
    const std::string unjudged =
        g.unjudged && *g.unjudged > 0
            ? ", " + counted_text(static_cast<std::size_t>(*g.unjudged), "resource", "resources") + " unjudged"
            : "";
    if (g.refused) {
      const std::string why = g.denials.size() == 1 && !g.denials.front().empty() ? g.denials.front()
                                                                                   : "an SCP or a policy denies it";
      const std::string where = g.regions.size() == 1 ? g.regions.front()
                                                      : counted_text(g.regions.size(), "region", "regions");
      std::string text = g.keys[2] + " " + g.keys[3] + " in " + where + of_account(g.keys[0], with_account) + " (" + why +
                         "): " + joined_text(g.operations, ", ") + " for " + some_ids(g.ids);
      if (g.regions.size() > 1) text += "; " + joined_text(g.regions, ", ");
      out.lookups.push_back({text + unjudged + repeats, g.count});
      continue;
    }
    out.lookups.push_back({lookup_failure_text(some_ids(g.ids), g.keys[1], with_account ? g.keys[0] : "",
                                               some_ids(g.operations), g.keys[3], g.unjudged) +
                               repeats,
                           g.count});
  }
  for (const auto& i : envelope.failed_imports) {
    const std::string region = text_of(i, "region");
    if (!region.empty() && unread.contains("", region)) continue;  // the region's own line counts it
    out.imports.push_back(text_of(i, "source") + (region.empty() ? "" : " in " + region) + ": " + text_of(i, "error"));
  }
  return out;
}

std::vector<std::string> gap_lines(const manifest::ScanEnvelopeFields& envelope) {
  const FoldedGaps gaps = folded_gaps(envelope);
  std::vector<std::string> lines;
  for (const auto& e : gaps.regions) lines.push_back("Region not scanned: " + e);
  for (const auto& e : gaps.accounts) lines.push_back("Account not scanned: " + e);
  for (const auto& e : gaps.rule_runs) lines.push_back((e.count > 1 ? "Rule runs failed: " : "Rule run failed: ") + e.text);
  for (const auto& e : gaps.lookups) lines.push_back((e.count > 1 ? "Look-ups failed: " : "Look-up failed: ") + e.text);
  for (const auto& e : gaps.imports) lines.push_back("Import failed: " + e);
  return lines;
}

}  // namespace drossmark::output::coverage

namespace drossmark::output::coverage {

std::size_t distinct_reads(const std::vector<Json>& failed_lookups) {
  std::set<std::vector<std::string>> reads;
  for (const auto& l : failed_lookups)
    reads.insert(
        {text_of(l, "account_id"), text_of(l, "region"), text_of(l, "operation"), text_of(l, "error_code")});
  return reads.size();
}

bool withheld_for_unread(const core::schemas::Finding& f) {
  if (core::overlap::in_use(f) || !f.evidence.is_object()) return false;
  const auto it = f.evidence.find("dependency_checks_unread");
  if (it == f.evidence.end() || !it->is_array() || it->empty()) return false;
  const auto rule = rules::registry::find_rule(f.rule_id);
  if (!rule) return true;
  core::schemas::Finding read_whole = f;
  read_whole.evidence["dependency_checks_unread"] = Json::array();
  read_whole.remediation = std::nullopt;
  try {
    const core::schemas::Remediation r = rule->generate_remediation(read_whole);
    return r.cli_script && !r.cli_script->empty();
  } catch (const std::exception&) {
    return true;
  }
}

namespace {
// A cause line is read on a terminal: it stays within this many characters, its lists of names giving
// way to their counts.
constexpr std::size_t LINE_LIMIT = 158;  // and the two blanks it is indented by

std::size_t width_of(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// At most `limit` characters of an outside text (an error, a reason), cut on a character boundary.
std::string clipped(const std::string& s, std::size_t limit) {
  if (width_of(s) <= limit) return s;
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80 && ++n > limit - 3) break;
    out += s[i];
  }
  return out + "...";
}

// A region the organization closed: each call there was refused with its words.
bool closed_region_reason(const std::string& reason) { return failure::of_region_reason(reason).by_organization(); }

// What ends a failure that is no refusal.
std::string advice_for(const failure::Verdict& v) {
  switch (v.kind) {
    case failure::Kind::THROTTLED:
      return "AWS slowed the reads: scan again later";
    case failure::Kind::OUT_OF_TIME:
      return "The time limit stopped them: raise --time-limit";
    case failure::Kind::BUDGET:
      // Scanning again reads the same listing and stops again.
      return v.code == "ListingTooLarge" ? "Leave out the rules that read it (--rules)" : "Scan again";
    default:
      // A listing stopped for never ending (pages past any account's, a page token given again) ends
      // the same way when scanned again: it is AWS's to mend.
      return v.code == "PaginationError" ? "Report it: the listing did not end within the pages and time any "
                                           "account's takes, and scanning again reads the same listing"
                                         : "Scan again";
  }
}

// What failed for one cause, gathered over every failure told under it.
struct Tally {
  std::string label;                                         // "Closed by a service control policy"
  std::string advice;                                        // what to do
  std::string noun_one = "service", noun_many = "services";  // what `names` are
  std::vector<std::string> names;                            // services, resources, regions, sources...
  std::vector<std::string> actions;  // IAM actions, for the refusals the identity can be granted
  std::vector<std::string> regions;
  std::vector<std::string> accounts;
  std::set<std::vector<std::string>> reads;
  std::size_t rule_runs = 0;
  long long unjudged = 0, folded_unjudged = 0;  // see resource refusals below
  std::set<std::string> findings;               // ids of the findings left without a command
  std::set<std::string> unchecked;              // ids of findings keeping a command it could have touched
  std::string detail;                           // an error or reason, shown once
  std::size_t detail_limit = 48;                // characters of it shown
  std::size_t other_details = 0;
};

// "a, b and 3 more services": as many names as `room` characters hold, then how many more; the count
// alone ("5 services") when not even one fits.
std::string names_within(const std::vector<std::string>& names, const std::string& one,
                         const std::string& many, std::size_t room) {
  const std::string counted = counted_text(names.size(), one, many);
  for (std::size_t shown = names.size(); shown > 0; --shown) {
    // A name from outside (a resource's ARN) is cut to a length a line can hold.
    std::vector<std::string> part;
    for (std::size_t i = 0; i < shown; ++i) part.push_back(clipped(names[i], 48));
    std::string text = joined_text(part, ", ");
    if (shown < names.size()) text += " and " + std::to_string(names.size() - shown) + " more";
    if (shown < names.size()) text += " " + many;
    if (width_of(text) <= room) return text;
  }
  return counted;
}

std::string where_of(const Tally& t, bool with_account, bool named = true) {
  std::string where;
  if (!t.regions.empty())
    where = named && t.regions.size() <= 2 ? joined_text(t.regions, ", ")
                                           : counted_text(t.regions.size(), "region", "regions");
  if (with_account && !t.accounts.empty())
    where += (where.empty() ? "" : " of ") + (t.accounts.size() == 1
                                                  ? "account " + t.accounts.front()
                                                  : counted_text(t.accounts.size(), "account", "accounts"));
  return where;
}

// `counts_kept` says how much of the cost is told: 2 all of it, 1 without the failed reads' count, 0
// without the lost runs' count either (what a line gives up before the names it is about).
std::string cost_of(const Tally& t, int counts_kept = 2) {
  std::vector<std::string> parts;
  if (t.rule_runs > 0 && counts_kept >= 1)
    parts.push_back(counted_text(t.rule_runs, "rule run", "rule runs") + " lost");
  if (!t.reads.empty() && counts_kept >= 2)
    parts.push_back(counted_text(t.reads.size(), "read", "reads") + " failed");
  if (!t.findings.empty())
    parts.push_back(counted_text(t.findings.size(), "finding", "findings") + " without a command");
  if (!t.unchecked.empty())
    parts.push_back(counted_text(t.unchecked.size(), "finding", "findings") + " not checked there");
  if (const long long u = std::max(t.unjudged, t.folded_unjudged); u > 0)
    parts.push_back(counted_text(static_cast<std::size_t>(u), "resource", "resources") + " unjudged");
  return joined_text(parts, ", ");
}

// "<label>: <names> in <where>: <cost>. <advice>", the names shortened to keep the line within the limit.
// `all_named` says whether every name of the subject was shown.
std::string line_within(const Tally& t, bool with_account, bool regions_named, std::size_t detail_limit,
                        int counts_kept, bool& all_named);
std::string line_of(const Tally& t, bool with_account) {
  // What gives way first when the line is long: the accounts' ids, then the error's text, then the
  // regions' names, and only then the names the line is about (a region not read is told by its name).
  // A lone name (the one region a user asked for and cannot read) outlasts the counts of failed reads
  // and lost runs too: `findings --failures` keeps them, and "1 region" tells nothing.
  constexpr std::size_t SHORT_DETAIL = 24;
  const std::size_t short_detail = std::min(t.detail_limit, SHORT_DETAIL);
  struct Try {
    bool accounts, regions;
    std::size_t detail;
    int counts_kept = 2;
  };
  std::vector<Try> tries = {{true, true, t.detail_limit}};
  for (std::size_t detail = t.detail_limit; detail >= short_detail; --detail) {
    tries.push_back({false, true, detail});
    if (detail == short_detail) break;
  }
  tries.push_back({false, false, short_detail});
  if (t.names.size() == 1) {
    tries.push_back({false, false, short_detail, 1});
    tries.push_back({false, false, short_detail, 0});
  }
  for (const bool need_all_named : {true, false})
    for (const auto& attempt : tries) {
      bool all_named = true;
      std::string line = line_within(t, with_account && attempt.accounts, attempt.regions, attempt.detail,
                                     attempt.counts_kept, all_named);
      if (width_of(line) <= LINE_LIMIT && (all_named || !need_all_named)) return line;
    }
  bool all_named = true;
  return clipped(line_within(t, false, false, short_detail, 0, all_named), LINE_LIMIT);
}
std::string line_within(const Tally& t, bool with_account, bool regions_named, std::size_t detail_limit,
                        int counts_kept, bool& all_named) {
  all_named = true;
  const std::string where = where_of(t, with_account, regions_named);
  const std::string cost = cost_of(t, counts_kept);
  std::string detail = t.detail.empty() ? "" : " (" + clipped(t.detail, detail_limit) + ")";
  if (t.other_details > 0 && !detail.empty())
    detail.insert(detail.size() - 1, "; " + counted_text(t.other_details, "other error", "other errors"));
  const std::string tail =
      detail + (where.empty() ? "" : " in " + where) + (cost.empty() ? "" : ": " + cost) + ". " + t.advice;
  std::string subject;
  if (!t.actions.empty()) {
    // The refused actions, their services named as far as the line holds: "3 IAM actions (athena, glue)".
    std::vector<std::string> services;
    for (const auto& a : t.actions) add_once(services, a.substr(0, a.find(':')));
    subject = counted_text(t.actions.size(), "IAM action", "IAM actions");
    const std::size_t fixed = width_of(t.label) + 2 + width_of(subject) + 3 + width_of(tail);
    const std::string named =
        names_within(services, t.noun_one, t.noun_many, LINE_LIMIT > fixed ? LINE_LIMIT - fixed : 0);
    if (named != counted_text(services.size(), t.noun_one, t.noun_many) || services.size() == 1)
      if (width_of(named) + fixed <= LINE_LIMIT) subject += " (" + named + ")";
  } else if (!t.names.empty()) {
    const std::size_t fixed = width_of(t.label) + 2 + width_of(tail);
    subject = names_within(t.names, t.noun_one, t.noun_many, LINE_LIMIT > fixed ? LINE_LIMIT - fixed : 0);
    all_named = t.names.size() <= 1 ? subject == clipped(t.names.front(), 48)
                                    : subject.find(" more ") == std::string::npos &&
                                          subject != counted_text(t.names.size(), t.noun_one, t.noun_many);
  }
  return t.label + (subject.empty() ? "" : ": " + subject) + tail;
}

// The refusal kinds a read's error code and AWS's reason come to, told apart as a user acts on them.
enum class Cause { CLOSED, NOT_GRANTED, UNEXPLAINED, DENIED, RESOURCE, OTHER };

// Closed is what the map concluded of a service or region (every read there refused by the
// organization); one read a service control policy refused among answered ones is an ordinary deny.
Cause cause_of(const std::string& code, const std::string& refusal, bool resource_refuses_it) {
  const failure::Verdict v = failure::of(code, refusal);
  if (v.closed()) return Cause::CLOSED;
  if (!v.refused()) return Cause::OTHER;
  if (v.by == failure::Refuser::RESOURCE) return Cause::RESOURCE;
  if (v.grant_ends_it()) return Cause::NOT_GRANTED;
  // A bare refusal of a read some resource's own policy is known to refuse is that resource's.
  if (v.unexplained()) return resource_refuses_it ? Cause::RESOURCE : Cause::UNEXPLAINED;
  return Cause::DENIED;
}

}  // namespace

std::optional<UnreadEntry> parse_unread(const std::string& text) {
  const auto space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  UnreadEntry e{.operation = text.substr(0, space)};
  std::size_t at = space;
  if (text.compare(at, 4, " in ") == 0) {
    const auto open = text.find(" (", at + 4);
    if (open == std::string::npos) return std::nullopt;
    e.region = text.substr(at + 4, open - at - 4);
    at = open;
  }
  if (text.compare(at, 2, " (") != 0) return std::nullopt;
  auto close = text.find("): ", at);
  if (close == std::string::npos) close = text.rfind(')');
  if (close == std::string::npos || close < at + 2) return std::nullopt;
  std::tie(e.code, e.refusal) = references::split_failure_name(text.substr(at + 2, close - at - 2));
  return e;
}

std::vector<std::string> cause_lines(const manifest::ScanEnvelopeFields& envelope) {
  const bool with_account = names_accounts(envelope);
  const Unread unread = unread_of(envelope);
  std::vector<std::pair<std::string, Tally>> tallies;  // by key, first seen first
  auto tally = [&](const std::string& key, auto&& make) -> Tally& {
    auto it = std::find_if(tallies.begin(), tallies.end(), [&](const auto& p) { return p.first == key; });
    if (it == tallies.end()) it = tallies.insert(tallies.end(), {key, make()});
    return it->second;
  };

  // Regions where nothing could be read: those a control policy closes apart from those that did not
  // answer, one line per reason.
  auto region_key = [&](const std::string& account, const std::string& region) -> std::string {
    for (const auto& r : envelope.unscanned_regions)
      if (text_of(r, "region") == region &&
          (text_of(r, "account_id").empty() || text_of(r, "account_id") == account)) {
        const std::string reason = text_of(r, "reason");
        return closed_region_reason(reason) ? "region:closed" : "region:" + reason;
      }
    // A region closed whole that the user did not name: told once, and the scan is complete without it.
    for (const auto& c : envelope.closed_by_organization)
      if (text_of(c, "region") == region && text_of(c, "service").empty() &&
          (text_of(c, "account_id").empty() || account.empty() || text_of(c, "account_id") == account))
        return "region:closed-apart";
    return "";
  };
  for (const auto& c : envelope.closed_by_organization) {
    if (!text_of(c, "service").empty()) continue;
    const std::string account = text_of(c, "account_id");
    if (region_key(account, text_of(c, "region")) != "region:closed-apart") continue;
    Tally& t = tally("region:closed-apart", [] {
      return Tally{.label = "Region closed by a service control policy",
                   .advice = "No grant opens it; the scan is complete without it",
                   .noun_one = "region",
                   .noun_many = "regions"};
    });
    add_once(t.names, text_of(c, "region"));
    add_once(t.accounts, account);
  }
  for (const auto& r : envelope.unscanned_regions) {
    const std::string reason = text_of(r, "reason");
    const bool closed = closed_region_reason(reason);
    Tally& t = tally(closed ? "region:closed" : "region:" + reason, [&] {
      const bool refused = reason.find("refused") != std::string::npos;
      Tally n{.label = closed ? "Region closed by a service control policy" : "Region not read",
              .advice = closed           ? "Ask the organization's administrators, or leave it out (--regions)"
                        : failure::of_region_reason(reason).kind == failure::Kind::THROTTLED
                            ? "AWS slowed the reads: scan again later"
                        : refused          ? "Check the scan's access there, then scan again"
                                           : "Check the network, then scan again",
              .noun_one = "region",
              .noun_many = "regions"};
      if (!closed) n.detail = reason;
      n.detail_limit = 64;  // why nothing there answered is the line's point
      return n;
    });
    add_once(t.names, text_of(r, "region"));
    add_once(t.accounts, text_of(r, "account_id"));
  }
  for (const auto& f : envelope.failed_rules) {
    const std::string account = text_of(f, "account_id"), region = text_of(f, "region");
    if (const std::string key = region_key(account, region); !key.empty()) {
      ++tally(key, [] { return Tally{}; }).rule_runs;
      continue;
    }
    // Runs the time limit or the memory budget stopped are told with what ends that: scanning again
    // as before stops them again.
    const failure::Verdict verdict = failure::of_error_text(text_of(f, "error"));
    const bool bound = verdict.kind == failure::Kind::OUT_OF_TIME || verdict.kind == failure::Kind::BUDGET;
    // A run a service control policy refused (the organization did not close its service whole there: a
    // deny aimed at an action, or at the scan's role) is told with the organization's refusal: scanning
    // again meets it again.
    const bool by_organization = !bound && verdict.by_organization();
    Tally& t = tally(bound ? "rules:" + verdict.code : by_organization ? "rules:organization" : "rules", [&] {
      return Tally{.label = by_organization ? "Rule runs refused by a service control policy" : "Rule runs failed",
                   .advice = bound             ? advice_for(verdict)
                             : by_organization ? "Lift the deny: no grant ends it"
                                               : "Scan again",
                   .noun_one = "rule",
                   .noun_many = "rules"};
    });
    add_once(t.names, text_of(f, "rule_id"));
    add_once(t.regions, region);
    add_once(t.accounts, account);
    ++t.rule_runs;
    std::string error = text_of(f, "error");
    // What the organization refused says more than the start of AWS's message: the action.
    if (by_organization)
      if (const auto at = error.find("perform: "); at != std::string::npos)
        error = error.substr(at + 9, error.find(' ', at + 9) - at - 9);
    if (t.detail.empty())
      t.detail = error;
    else if (error != t.detail)
      ++t.other_details;  // counted per run: an approximation that never hides that errors differ
  }

  // The reads some resource's own policy refused, by account and operation.
  std::set<std::pair<std::string, std::string>> refused_by_resources;
  for (const auto& l : envelope.failed_lookups) {
    const std::string operation = text_of(l, "operation");
    const auto space = operation.find(' ');
    if (space != std::string::npos &&
        references::refusal_kind(text_of(l, "error_code"), text_of(l, "denied_by")) ==
            references::RefusalKind::BY_RESOURCE)
      refused_by_resources.emplace(text_of(l, "account_id"), operation.substr(0, space));
  }

  auto refusal_tally = [&](Cause cause, const std::string& code, const std::string& refusal) -> Tally& {
    switch (cause) {
      case Cause::CLOSED:
        return tally("closed", [] {
          return Tally{.label = "Closed by a service control policy",
                       .advice = "Ask the organization's administrators (no grant opens it)"};
        });
      case Cause::NOT_GRANTED:
        return tally("not-granted", [] {
          return Tally{.label = "Not granted", .advice = "Grant them: drossmark permissions"};
        });
      case Cause::UNEXPLAINED:
        return tally("unexplained", [] {
          return Tally{.label = "Refused, AWS did not say why",
                       .advice = "Grant them (drossmark permissions), or find the deny"};
        });
      case Cause::DENIED:
        return tally("denied:" + refusal, [&] {
          return Tally{.label = "Refused: " + refusal, .advice = "Lift the deny: no grant ends it"};
        });
      case Cause::RESOURCE:
        return tally("resource", [] {
          return Tally{.label = "Refused by their own policies",
                       .advice = "Open them to the scan's role",
                       .noun_one = "resource",
                       .noun_many = "resources"};
        });
      case Cause::OTHER:
        break;
    }
    return tally("other:" + code, [&] {
      return Tally{.label = "Reads failed (" + (code.empty() ? std::string("an error") : code) + ")",
                   .advice = advice_for(failure::of(code, ""))};
    });
  };

  for (const auto& l : envelope.failed_lookups) {
    const std::string account = text_of(l, "account_id"), region = text_of(l, "region");
    const std::string operation = text_of(l, "operation"), code = text_of(l, "error_code"),
                      refusal = text_of(l, "denied_by");
    const std::vector<std::string> read = {account, region, operation, code};
    if (const std::string key = region_key(account, region); !key.empty()) {
      tally(key, [] { return Tally{}; }).reads.insert(read);
      continue;
    }
    const auto space = operation.find(' ');
    const std::string head = operation.substr(0, space);
    const bool named_item = space != std::string::npos;
    const Cause cause =
        cause_of(code, refusal, !named_item && refused_by_resources.count({account, head}) > 0);
    Tally& t = refusal_tally(cause, code, refusal);
    add_once(t.regions, region);
    add_once(t.accounts, account);
    const auto unjudged = count_of(l, "unjudged").value_or(0);
    if (cause == Cause::RESOURCE) {
      // A resource's refusal may also be recorded by a rule without the resource: its unjudged count is
      // the same resources told again, so the larger of the two is told, and its read is not counted twice.
      if (named_item) {
        // The resource named is what its refusal leaves unjudged, however many rule runs asked it.
        add_once(t.names, operation.substr(space + 1));
        t.reads.insert(read);
        t.unjudged = static_cast<long long>(t.names.size());
      } else {
        if (refused_by_resources.count({account, head}) == 0) t.reads.insert(read);
        t.folded_unjudged += unjudged;
      }
      continue;
    }
    t.reads.insert(read);
    t.unjudged += unjudged;
    if (cause == Cause::NOT_GRANTED || cause == Cause::UNEXPLAINED || cause == Cause::DENIED) {
      if (const std::string action = references::iam_action_of(operation); !action.empty())
        add_once(t.actions, action);
    } else {
      add_once(t.names, operation_service(operation));
    }
  }

  // Services closed whole in a region: named on the closed line whether or not a look-up met them (a
  // rule run the organization refused there is no failure).
  for (const auto& c : envelope.closed_by_organization) {
    const std::string service = text_of(c, "service"), region = text_of(c, "region");
    if (service.empty() || !region_key(text_of(c, "account_id"), region).empty()) continue;
    Tally& t = refusal_tally(Cause::CLOSED, "", "");
    // Look-ups name a service as its client is named, the closure as IAM does: one name each.
    if (std::none_of(t.names.begin(), t.names.end(),
                     [&](const std::string& n) { return references::iam_prefix(n) == service; }))
      add_once(t.names, service);
    add_once(t.regions, region);
    add_once(t.accounts, text_of(c, "account_id"));
  }

  // The findings each cause left without a command, by the unread sources their evidence names.
  for (const auto& f : envelope.findings) {
    if (!withheld_for_unread(f)) continue;
    for (const auto& entry : f.evidence["dependency_checks_unread"]) {
      if (!entry.is_string()) continue;
      const auto e = parse_unread(entry.get<std::string>());
      if (!e) continue;
      const std::string region = e->region.empty() ? f.region : e->region;
      if (const std::string key = region_key(f.account_id, region); !key.empty()) {
        tally(key, [] { return Tally{}; }).findings.insert(f.finding_id);
        continue;
      }
      const Cause cause =
          cause_of(e->code, e->refusal, refused_by_resources.count({f.account_id, e->operation}) > 0);
      refusal_tally(cause, e->code, e->refusal).findings.insert(f.finding_id);
    }
  }

  // The findings that keep their command though a closed service or region could use their resource.
  for (const auto& f : envelope.findings) {
    if (!f.evidence.is_object()) continue;
    const auto it = f.evidence.find(core::remediation_stamp::CLOSED_CHECKS_KEY);
    if (it == f.evidence.end() || !it->is_string()) continue;
    // "closed by a service control policy: not read: <what>" as the reference map writes it.
    std::string text = it->get<std::string>();
    constexpr std::string_view NOT_READ = "not read: ";
    if (const auto at = text.find(NOT_READ); at != std::string::npos)
      text.erase(0, at + NOT_READ.size());
    else if (const auto colon = text.find(": "); colon != std::string::npos)
      text.erase(0, colon + 2);
    bool service_closed = false;
    for (std::size_t at = 0; at <= text.size();) {
      const auto end = std::min(text.find("; ", at), text.size());
      const std::string part = text.substr(at, end - at);
      at = end + 2;
      constexpr std::string_view WHOLE = " (every service)";
      std::string key =
          part.ends_with(WHOLE) ? region_key(f.account_id, part.substr(0, part.size() - WHOLE.size())) : "";
      // "lambda in eu-west-1, ap-south-1": a service closed only in regions closed whole is theirs.
      if (const auto in = part.find(" in "); key.empty() && in != std::string::npos) {
        const std::string regions = part.substr(in + 4);
        for (std::size_t from = 0; from <= regions.size();) {
          const auto comma = std::min(regions.find(", ", from), regions.size());
          const std::string here = region_key(f.account_id, regions.substr(from, comma - from));
          if (here.empty() || (!key.empty() && here != key)) {
            key.clear();
            break;
          }
          key = here;
          from = comma + 2;
        }
      }
      if (!key.empty())
        tally(key, [] { return Tally{}; }).unchecked.insert(f.finding_id);
      else
        service_closed = true;
    }
    if (service_closed) refusal_tally(Cause::CLOSED, "", "").unchecked.insert(f.finding_id);
  }

  if (!envelope.failed_accounts.empty()) {
    Tally& t = tally("accounts", [] {
      return Tally{.label = "Accounts not scanned",
                   .advice = "Check the scan's role in them",
                   .noun_one = "account",
                   .noun_many = "accounts"};
    });
    for (const auto& a : envelope.failed_accounts) {
      add_once(t.names, text_of(a, "account_id"));
      const std::string error = text_of(a, "error");
      if (t.detail.empty())
        t.detail = error;
      else if (error != t.detail)
        ++t.other_details;
    }
  }
  for (const auto& i : envelope.failed_imports) {
    const std::string region = text_of(i, "region");
    if (!region.empty() && unread.contains("", region)) continue;  // the region's own line tells it
    const std::string source = text_of(i, "source");
    Tally& t = tally("import:" + source, [&] {
      return Tally{.label = "Import failed: " + source, .advice = "Check that source, then scan again"};
    });
    add_once(t.regions, region);
    if (t.detail.empty()) t.detail = text_of(i, "error");
  }

  // Told in the order a user acts on them: what cannot be granted first, then what can.
  static const std::vector<std::string> ORDER = {
      "region:closed", "region:closed-apart", "closed", "not-granted", "unexplained", "denied:", "resource",
      "region:",       "other:",              "rules",  "rules:",      "accounts",    "import:"};
  auto rank = [&](const std::string& key) {
    for (std::size_t i = 0; i < ORDER.size(); ++i)
      if (key == ORDER[i] || (ORDER[i].back() == ':' && key.rfind(ORDER[i], 0) == 0)) return i;
    return ORDER.size();
  };
  std::stable_sort(tallies.begin(), tallies.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  std::vector<std::string> lines;
  for (const auto& [key, t] : tallies) lines.push_back(line_of(t, with_account));
  return lines;
}

}  // namespace drossmark::output::coverage
