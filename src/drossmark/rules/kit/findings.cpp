#include "drossmark/rules/kit/findings.hpp"

#include <string_view>

#include "drossmark/core/remediation_stamp.hpp"

namespace drossmark::rules::kit {

// The kit's names for what lives in core (core/remediation_stamp.hpp), where the per-account runner
// reaches it too: one key, one rule for what a finding's remediation may be.
static_assert(std::string_view(UNREADABLE_EXEMPTION_KEY) ==
              std::string_view(core::remediation_stamp::UNREADABLE_EXEMPTION_KEY));

Remediation settled_remediation(Remediation remediation, const Json& evidence) {
  return core::remediation_stamp::settled_remediation(std::move(remediation), evidence);
}

Remediation stamped_remediation(const BaseRule& rule, const Finding& finding) {
  return core::remediation_stamp::stamped_remediation(rule, finding);
}

void attach_remediation(const BaseRule& rule, Finding& finding) {
  finding.remediation = stamped_remediation(rule, finding);
}

}  // namespace drossmark::rules::kit
