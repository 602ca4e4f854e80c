#include "drossmark/rules/kit/findings.hpp"

namespace drossmark::rules::kit {

Remediation stamped_remediation(const BaseRule& rule, const Finding& finding) {
  return BaseRule::stamp_proposal_headers(rule.generate_remediation(finding));
}

void attach_remediation(const BaseRule& rule, Finding& finding) {
  finding.remediation = stamped_remediation(rule, finding);
}

}  // namespace drossmark::rules::kit
