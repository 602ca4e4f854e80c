#include "drossmark/core/overlap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drossmark/util/numbers.hpp"

namespace drossmark::core::overlap {
using schemas::Finding;

namespace {

// Rules whose proposal takes the resource away (terminate, delete, deregister, release).
const std::map<std::string_view, Action, std::less<>> RULE_ACTIONS = {
    {"AWS-EC2-001", Action::REMOVE},
    {"AWS-AMI-001", Action::REMOVE},
    {"AWS-SNAP-001", Action::REMOVE},
    {"AWS-ELB-001", Action::REMOVE},
    {"AWS-NGW-001", Action::REMOVE},
    {"AWS-LAMBDA-001", Action::REMOVE},
    {"AWS-SM-002", Action::REMOVE},
    {"AWS-CWL-001", Action::REMOVE},
    {"AWS-DDB-001", Action::REMOVE},
    {"AWS-RS-002", Action::REMOVE},
    {"AWS-S3-001", Action::REMOVE},
    {"AWS-SG-001", Action::REMOVE},
    {"AWS-BEDROCK-001", Action::REMOVE},
    {"AWS-BEDROCK-003", Action::REMOVE},
    {"AWS-SECRETS-001", Action::REMOVE},
    // A new instance type, instance class or volume type for the same resource.
    {"AWS-EC2-002", Action::CHANGE_TYPE},
    {"AWS-EC2-004", Action::CHANGE_TYPE},
    {"AWS-RDS-001", Action::CHANGE_TYPE},
    {"AWS-RDS-002", Action::CHANGE_TYPE},
    {"AWS-EBS-002", Action::CHANGE_TYPE},
    {"CO-EC2-RIGHTSIZE", Action::CHANGE_TYPE},
    {"CO-EBS-RIGHTSIZE", Action::CHANGE_TYPE},
};

// Evidence lists naming the resources a removal takes with it, whose storage its money includes: a
// stopped instance is priced by its attached volumes, an image by its own snapshots.
const std::map<std::string_view, std::vector<std::string_view>, std::less<>> PART_KEYS = {
    {"AWS-EC2-001", {"volume_ids"}},
    {"AWS-AMI-001", {"snapshot_ids"}},
};

// Imported savings recommendations say what they do in "action_type".
Action hub_action(const Finding& f) {
  if (!f.evidence.is_object()) return Action::OTHER;
  auto it = f.evidence.find("action_type");
  if (it == f.evidence.end() || !it->is_string()) return Action::OTHER;
  const std::string& type = it->get_ref<const std::string&>();
  if (type == "Delete") return Action::REMOVE;
  if (type == "Rightsize" || type == "Upgrade" || type == "MigrateToGraviton") return Action::CHANGE_TYPE;
  return Action::OTHER;
}

// One resource of one account and region.
std::string resource_key(const Finding& f, const std::string& resource_id) {
  std::string key = f.account_id;
  key += '\x1f';
  key += f.region;
  key += '\x1f';
  key += resource_id;
  return key;
}

// Only a finding whose evidence is a map can carry the marks.
bool takes_part_in(const Finding& f) {
  return f.evidence.is_object();
}

// Larger known money first, unknown money last, then the earlier finding.
bool ahead_of(const std::vector<Finding>& fs, std::size_t a, std::size_t b) {
  const auto& wa = fs[a].estimated_monthly_waste_usd;
  const auto& wb = fs[b].estimated_monthly_waste_usd;
  if (wa.has_value() != wb.has_value()) return wa.has_value();
  if (wa && *wa != *wb) return *wa > *wb;
  return a < b;
}

}  // namespace

bool in_use(const Finding& finding) {
  if (!finding.evidence.is_object()) return false;
  for (const char* key : {DEPENDED_ON_BY_KEY, OWNED_BY_KEY}) {
    auto it = finding.evidence.find(key);
    if (it != finding.evidence.end() && it->is_array() && !it->empty()) return true;
  }
  return false;
}

bool saves_nothing_while_used(const Finding& finding) {
  return in_use(finding) && action_of(finding) == Action::REMOVE;
}

Action action_of(const Finding& finding) {
  if (auto it = RULE_ACTIONS.find(finding.rule_id); it != RULE_ACTIONS.end()) return it->second;
  if (finding.rule_id.rfind("HUB-", 0) == 0) return hub_action(finding);
  return Action::OTHER;
}

void mark_overlaps(std::vector<Finding>& findings) {
  const std::size_t n = findings.size();
  for (auto& f : findings) {
    if (!f.evidence.is_object()) continue;
    f.evidence.erase(OVERLAPS_WITH_KEY);
    f.evidence.erase(COUNTED_IN_KEY);
  }

  std::vector<std::string> keys(n);
  std::vector<Action> actions(n, Action::OTHER);
  for (std::size_t i = 0; i < n; ++i) {
    if (!takes_part_in(findings[i])) continue;
    keys[i] = resource_key(findings[i], findings[i].resource_id);
    // A resource in use is not removed: its removal counts no other finding's dollars (a gp2 volume
    // of a stopped instance a group manages still saves its own).
    actions[i] = saves_nothing_while_used(findings[i]) ? Action::OTHER : action_of(findings[i]);
  }

  // Every removal that covers a resource, as its own resource or as one of its parts.
  struct Cover {
    std::size_t removal;
    bool as_part;
  };
  std::unordered_map<std::string, std::vector<Cover>> covers;
  for (std::size_t i = 0; i < n; ++i) {
    if (actions[i] != Action::REMOVE) continue;
    covers[keys[i]].push_back({i, false});
    auto parts = PART_KEYS.find(findings[i].rule_id);
    if (parts == PART_KEYS.end()) continue;
    for (std::string_view key : parts->second) {
      auto it = findings[i].evidence.find(std::string(key));
      if (it == findings[i].evidence.end() || !it->is_array()) continue;
      for (const auto& id : *it) {
        if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
        const std::string part = resource_key(findings[i], id.get<std::string>());
        if (part != keys[i]) covers[part].push_back({i, true});
      }
    }
  }

  // The removal that counts a resource's money: one that removes it with a larger resource (an image
  // over its snapshot) before one that removes the resource itself; among equals the largest.
  auto best_cover = [&](const std::vector<Cover>& list) {
    const Cover* best = nullptr;
    for (const auto& c : list) {
      if (!best || (c.as_part && !best->as_part) ||
          (c.as_part == best->as_part && ahead_of(findings, c.removal, best->removal)))
        best = &c;
    }
    return best->removal;
  };

  // counted_in[i]: the finding whose money holds i's (i itself when i counts).
  std::vector<std::size_t> counted_in(n);
  for (std::size_t i = 0; i < n; ++i) counted_in[i] = i;
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i].empty()) continue;
    auto it = covers.find(keys[i]);
    if (it == covers.end()) continue;
    counted_in[i] = best_cover(it->second);
  }
  // A removal taken in by a larger one (a snapshot by its image) passes its findings on, up to the
  // removal that counts; a loop (two removals naming each other) stops at the first repeat.
  auto root_of = [&](std::size_t i) {
    std::size_t at = i;
    for (std::size_t steps = 0; counted_in[at] != at && steps < n; ++steps) at = counted_in[at];
    return at;
  };
  std::vector<std::size_t> root(n);
  for (std::size_t i = 0; i < n; ++i) root[i] = root_of(i);
  for (std::size_t i = 0; i < n; ++i) {
    if (root[root[i]] != root[i]) root[i] = i;  // a loop: the finding keeps its own money
  }

  // Proposals that change the same property of a resource no removal takes: the largest counts.
  std::unordered_map<std::string, std::size_t> type_winner;
  for (std::size_t i = 0; i < n; ++i) {
    if (actions[i] != Action::CHANGE_TYPE || root[i] != i) continue;
    auto [it, added] = type_winner.try_emplace(keys[i], i);
    if (!added && ahead_of(findings, i, it->second)) it->second = i;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (actions[i] != Action::CHANGE_TYPE || root[i] != i) continue;
    root[i] = type_winner.at(keys[i]);
  }

  // Findings share dollars when one counts the other's money, or when both are counted in the same
  // finding and sit on the same resource.
  std::vector<std::vector<std::size_t>> members(n);
  for (std::size_t i = 0; i < n; ++i)
    if (root[i] != i) members[root[i]].push_back(i);
  std::vector<std::vector<std::size_t>> overlaps(n);
  for (std::size_t r = 0; r < n; ++r) {
    const auto& group = members[r];
    for (std::size_t a = 0; a < group.size(); ++a) {
      overlaps[r].push_back(group[a]);
      overlaps[group[a]].push_back(r);
      for (std::size_t b = 0; b < group.size(); ++b)
        if (a != b && keys[group[a]] == keys[group[b]]) overlaps[group[a]].push_back(group[b]);
    }
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (overlaps[i].empty()) continue;
    std::sort(overlaps[i].begin(), overlaps[i].end());
    Json ids = Json::array();
    for (std::size_t j : overlaps[i]) ids.push_back(findings[j].finding_id);
    findings[i].evidence[OVERLAPS_WITH_KEY] = std::move(ids);
    if (root[i] != i) findings[i].evidence[COUNTED_IN_KEY] = findings[root[i]].finding_id;
  }
}

bool counts_toward_totals(const Finding& finding) {
  if (!finding.evidence.is_object()) return true;
  auto it = finding.evidence.find(COUNTED_IN_KEY);
  return it == finding.evidence.end() || it->is_null();
}

double counted_monthly_waste(const Finding& finding) {
  return counts_toward_totals(finding) ? in_cents(finding.estimated_monthly_waste_usd.value_or(0.0)) : 0.0;
}

std::optional<double> counted_adjusted_monthly_waste(const Finding& finding) {
  if (!counts_toward_totals(finding)) return std::nullopt;
  return finding.adjusted_monthly_waste_usd;
}

double in_cents(double amount) {
  return round_half_even(amount, 2);
}

double sum_of_cents(const std::vector<double>& amounts) {
  // Whole cents add up exactly, in any order: the total of a view and the rows it shows agree. They do
  // while the count fits the 53 bits a double holds exactly; past that (no bill is that large, but an
  // edited envelope can say so) the plain sum, which reaches infinity where a count of cents would wrap.
  constexpr double EXACT = 9007199254740992.0;  // 2^53
  long long cents = 0;
  double plain = 0.0;
  bool exact = true;
  for (double a : amounts) {
    const double amount = in_cents(a);
    const double c = std::round(amount * 100.0);
    plain += amount;
    if (!exact || !std::isfinite(c) || std::fabs(c) >= EXACT || std::fabs(static_cast<double>(cents) + c) >= EXACT) {
      exact = false;
      continue;
    }
    cents += static_cast<long long>(c);
  }
  return exact ? static_cast<double>(cents) / 100.0 : plain;
}

double counted_total(const std::vector<Finding>& findings) {
  std::vector<double> amounts;
  amounts.reserve(findings.size());
  for (const auto& f : findings) amounts.push_back(counted_monthly_waste(f));
  return sum_of_cents(amounts);
}

namespace {
// Pricing bases of money taken from the bill (see is_list_priced).
constexpr std::array<std::string_view, 3> BILLED_BASES = {"actual", "cur-amortized", "ce-amortized"};
// Rules whose amount is a Cost Explorer figure of the account's Savings Plans (unused commitment,
// uncovered spend) while their findings keep the default pricing basis.
constexpr std::array<std::string_view, 2> BILLED_RULES = {"AWS-SP-001", "AWS-SP-002"};

std::string sql_list(const auto& texts) {
  std::string out;
  for (std::string_view t : texts) out += (out.empty() ? "'" : ", '") + std::string(t) + "'";
  return out;
}
}  // namespace

bool is_list_priced(const Finding& finding) {
  return std::find(BILLED_BASES.begin(), BILLED_BASES.end(), finding.pricing_basis) == BILLED_BASES.end() &&
         std::find(BILLED_RULES.begin(), BILLED_RULES.end(), finding.rule_id) == BILLED_RULES.end();
}

double after_discount_monthly_waste(const Finding& finding, std::optional<double> discount_factor) {
  const double monthly = finding.estimated_monthly_waste_usd.value_or(0.0);
  if (!discount_factor || !is_list_priced(finding)) return monthly;
  return monthly * *discount_factor;
}

double counted_after_discount_monthly_waste(const Finding& finding, std::optional<double> discount_factor) {
  return counts_toward_totals(finding) ? in_cents(after_discount_monthly_waste(finding, discount_factor)) : 0.0;
}

double counted_after_discount_total(const std::vector<Finding>& findings, std::optional<double> discount_factor) {
  std::vector<double> amounts;
  amounts.reserve(findings.size());
  for (const auto& f : findings) amounts.push_back(counted_after_discount_monthly_waste(f, discount_factor));
  return sum_of_cents(amounts);
}

double annual_total(double monthly_total) { return round_half_even(monthly_total * 12, 2); }

std::string discount_percent_text(double discount_factor) {
  // 1 - 0.8 is 0.19999999999999996: the percentage is read to four decimals, as given on the
  // command line, and printed without trailing zeros.
  std::string text = fixed_text(round_half_even((1.0 - discount_factor) * 100.0, 4), 4);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string counted_after_discount_sql(const std::string& discount_factor_sql) {
  return "CASE WHEN counted_in IS NULL THEN cents(CASE WHEN pricing_basis IN (" + sql_list(BILLED_BASES) +
         ") OR rule_id IN (" + sql_list(BILLED_RULES) +
         ") THEN estimated_monthly_waste_usd ELSE estimated_monthly_waste_usd * COALESCE(" +
         discount_factor_sql + ", 1.0) END) END";
}

}  // namespace drossmark::core::overlap
