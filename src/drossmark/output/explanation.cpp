/*
 * Turns a finding into the sentences a user reads before acting on it. Two constant tables map a
 * rule id to a kind and an action phrase; build_remediation_explanation picks its wording from
 * them, then adds preconditions, reach, reason and closed sources taken from the remediation and
 * the evidence. finding_with_explanation writes that text into the finding's map and leaves the
 * finding itself unchanged. in_use_names and in_use_note serve findings whose resource is in use
 * and that carry no command, the note being a shortened form of the names. Nothing is cached, so a
 * changed finding gives a changed text on the next call.
 */
#include "drossmark/output/explanation.hpp"

#include "drossmark/core/overlap.hpp"
#include "drossmark/core/remediation_stamp.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::output::explanation {
namespace {
// Linear search that returns the first match as a pointer into the table itself, so it stays valid
// as long as the constant table does. Null means the rule is not listed, and the two look-ups
// below turn that into their fallback.
const std::string* find(const RuleTable& table, const std::string& rule_id) {
  for (const auto& [id, value] : table)
    if (id == rule_id) return &value;
  return nullptr;
}

// The reason as text; an absent, null or empty value counts as no reason at all.
std::string reason_text(const Json& evidence) {
  if (!evidence.is_object()) throw std::invalid_argument("Finding evidence must be a map");
  auto it = evidence.find("impact_reach_reason");
  if (it == evidence.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // False, zero and empty containers also count as no reason, so the sentence about the blast
  // radius ends after the level. Other non-string values, such as true or a filled list, are
  // written out by value_text.
  if (it->is_boolean() && !it->get<bool>()) return "";
  if (it->is_number() && it->get<double>() == 0.0) return "";
  if ((it->is_array() || it->is_object()) && it->empty()) return "";
  return value_text(*it);
}
// Looks at the last byte alone, so a period followed by a closing quote or a space does not count.
// Empty text ends no sentence, which is what puts the period after the level when there is no
// reason.
bool ends_sentence(const std::string& text) {
  return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}
}  // namespace

// Of these kinds, "advisory" is the one that changes the wording in build_remediation_explanation.
// A new advisory rule must be listed here, because an unlisted rule falls back to "delete" and is
// described as a script.
const RuleTable RULE_REMEDIATION_TYPE = {
    {"AWS-EBS-001", "delete"},  {"AWS-EIP-001", "delete"},    {"AWS-SG-001", "delete"},
    {"AWS-AMI-001", "delete"},  {"AWS-SNAP-001", "delete"},   {"AWS-S3-001", "delete"},
    {"AWS-EC2-001", "delete"},  {"AWS-ELB-001", "delete"},    {"AWS-CWL-001", "delete"},
    {"AWS-NGW-001", "delete"},  {"AWS-EC2-002", "modify"},    {"AWS-EBS-002", "modify"},
    {"AWS-RDS-001", "modify"},  {"AWS-S3-002", "add_config"}, {"AWS-EC2-003", "tag"},
    {"AWS-RI-001", "advisory"}, {"AWS-SP-001", "advisory"},   {"AWS-SP-002", "advisory"},
};

// Each phrase must read on from both "This script will " and "No command is proposed to ", hence
// the bare lower-case verb. The ending " to recommended type" is matched literally by
// action_sentence, so rewording it there or here alone loses the special word order.
const RuleTable RULE_ACTION = {
    {"AWS-EBS-001", "delete orphaned EBS volume"},
    {"AWS-EIP-001", "release unassociated Elastic IP"},
    {"AWS-SG-001", "delete unused security group"},
    {"AWS-AMI-001", "deregister orphaned AMI"},
    {"AWS-SNAP-001", "delete orphaned EBS snapshot"},
    {"AWS-S3-001", "delete empty S3 bucket"},
    {"AWS-EC2-001", "terminate idle EC2 instance"},
    {"AWS-ELB-001", "delete idle load balancer"},
    {"AWS-CWL-001", "delete empty CloudWatch log group"},
    {"AWS-NGW-001", "delete idle NAT Gateway"},
    {"AWS-EC2-002", "rightsize overprovisioned EC2 instance"},
    {"AWS-EBS-002", "migrate EBS volume to recommended type"},
    {"AWS-RDS-001", "rightsize overprovisioned RDS instance"},
    {"AWS-S3-002", "add lifecycle policy to S3 bucket"},
    {"AWS-EC2-003", "add schedule tag to EC2 instance"},
    {"AWS-RI-001", "review underutilized Reserved Instance"},
    {"AWS-SP-001", "review low-coverage Savings Plan"},
    {"AWS-SP-002", "review expiring Savings Plan"},
};

std::string remediation_type(const std::string& rule_id) {
  const std::string* v = find(RULE_REMEDIATION_TYPE, rule_id);
  return v ? *v : "delete";
}

std::string rule_action(const std::string& rule_id) {
  const std::string* v = find(RULE_ACTION, rule_id);
  return v ? *v : "remediate";
}

namespace {
// The action on the resource, as a sentence: "terminate idle EC2 instance i-0abc." A phrase that
// names where the resource goes reads with the resource before it: "migrate EBS volume vol-1 to the
// recommended type.", not "migrate EBS volume to recommended type vol-1."
std::string action_sentence(const std::string& rule_id, const std::string& resource_id) {
  // The size test comes first so that the subtraction cannot wrap around. "migrate EBS volume to
  // recommended type" has 38 characters and the tail 20, so the first 18, "migrate EBS volume",
  // are kept and the resource id follows them.
  const std::string action = rule_action(rule_id);
  const std::string tail = " to recommended type";
  if (action.size() > tail.size() && action.compare(action.size() - tail.size(), tail.size(), tail) == 0)
    return action.substr(0, action.size() - tail.size()) + " " + resource_id + " to the recommended type.";
  return action + " " + resource_id + ".";
}
}  // namespace

std::string build_remediation_explanation(const core::schemas::Finding& finding,
                                          const std::optional<core::schemas::Remediation>& remediation) {
  // The advisory case returns before preconditions or evidence are read, so evidence that is not a
  // map raises no error there. In the other cases reason_text throws std::invalid_argument for it.
  if (!remediation) return "";
  if (remediation_type(finding.rule_id) == "advisory") {
    return "This is an advisory finding for " + finding.resource_id +
           ". No automated remediation is available — review the recommendation and take action "
           "through your AWS console or FinOps workflow.";
  }
  // A proposal whose commands were withheld (something names the resource, or may) promises no script.
  std::string text = (remediation->cli_script ? "This script will " : "No command is proposed to ") +
                     action_sentence(finding.rule_id, finding.resource_id);
  // A resource in use gets no checklist for a change nobody is asked to make.
  const bool in_use = !remediation->cli_script && core::overlap::in_use(finding);
  // The non-empty test also protects the back() call below. Preconditions "A" and "B." give "
  // Before proceeding: A; B." without a second period, since the last one already ends its
  // sentence.
  if (!remediation->preconditions.empty() && !in_use) {
    text += " Before proceeding: ";
    for (std::size_t i = 0; i < remediation->preconditions.size(); ++i) {
      if (i) text += "; ";
      text += remediation->preconditions[i];
    }
    if (!ends_sentence(remediation->preconditions.back())) text += ".";
  }
  const std::string level = core::schemas::to_text(finding.impact_reach);
  const std::string reason = reason_text(finding.evidence);
  // A reason that ends its own sentence gets no second period ("irreversible.." reads as a typo).
  text += " Blast radius is " + level + (reason.empty() ? "" : " — " + reason) + (ends_sentence(reason) ? "" : ".");
  // What the organization closed to the scan was not read: said where the user decides to run it.
  if (const std::string closed = core::remediation_stamp::closed_sources_note(finding.evidence); !closed.empty())
    text += " " + closed;
  return text;
}

Json finding_with_explanation(const core::schemas::Finding& finding) {
  Json m = finding.to_dict();
  if (finding.remediation) {
    // The text is computed from the typed finding but stored in the copied map, and an absent or
    // empty remediation map gets no new key.
    auto it = m.find("remediation");
    if (it != m.end() && it->is_object() && !it->empty())
      (*it)["explanation"] = build_remediation_explanation(finding, finding.remediation);
  }
  return m;
}

std::vector<std::string> in_use_names(const core::schemas::Finding& f) {
  std::vector<std::string> names;
  if (!core::overlap::in_use(f)) return names;
  if (f.remediation && f.remediation->cli_script && !f.remediation->cli_script->empty()) return names;
  // Names under the first key come before those under the second, duplicates included. A value
  // that is not a list, or a list entry that is not a string, is skipped without an error.
  for (const char* key : {core::overlap::DEPENDED_ON_BY_KEY, core::overlap::OWNED_BY_KEY}) {
    const auto it = f.evidence.find(key);
    if (it == f.evidence.end() || !it->is_array()) continue;
    for (const auto& v : *it)
      if (v.is_string()) names.push_back(v.get<std::string>());
  }
  return names;
}

std::string in_use_note(const core::schemas::Finding& f) {
  // These two conditions repeat those of in_use_names and must change together with them. Four
  // names a, b, c, d give "in use: named by a, b and 2 more".
  if (!core::overlap::in_use(f)) return "";
  if (f.remediation && f.remediation->cli_script && !f.remediation->cli_script->empty()) return "";
  const std::vector<std::string> names = in_use_names(f);
  constexpr std::size_t SHOWN = 2, LONGEST = 60;
  std::string out = "in use: named by ";
  for (std::size_t i = 0; i < names.size() && i < SHOWN; ++i) {
    std::string name = names[i];
    if (name.size() > LONGEST) {
      // Lengths are in bytes, and a shortened name has at most 57 bytes plus the three dots. The
      // loop steps back over UTF-8 continuation bytes so no character is split: if a three-byte
      // character starts at byte 56, cut moves from 57 to 56 and the result is 59 bytes long.
      std::size_t cut = LONGEST - 3;
      while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
      name = name.substr(0, cut) + "...";
    }
    out += (i == 0 ? "" : ", ") + name;
  }
  if (names.size() > SHOWN) out += " and " + std::to_string(names.size() - SHOWN) + " more";
  return out;
}

}  // namespace drossmark::output::explanation
