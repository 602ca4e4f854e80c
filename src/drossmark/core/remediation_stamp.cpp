#include "drossmark/core/remediation_stamp.hpp"

namespace drossmark::core::remediation_stamp {

Remediation settled_remediation(Remediation remediation, const Json& evidence) {
  if (evidence.is_object() && evidence.contains(UNREADABLE_EXEMPTION_KEY)) remediation.safe_to_automate = false;
  return remediation;
}

Remediation stamped_remediation(const BaseRule& rule, const Finding& finding) {
  return settled_remediation(BaseRule::stamp_proposal_headers(rule.generate_remediation(finding)),
                             finding.evidence);
}

}  // namespace drossmark::core::remediation_stamp
