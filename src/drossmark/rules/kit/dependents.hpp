#pragma once
// What else uses a resource that a proposal would delete, stop or change, as a rule gathers it from the
// places AWS lets something depend on it: what was found to depend on it, and the places that could not
// be read. A resource is a low-risk change only when every place was read and none names it; each
// unreadable place is recorded with the rule run (the scan is partial) and named in the evidence.
// Also the proposals for a resource something still depends on: the commands are withheld and the
// advice says what depends on it.
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/core/rehearsal.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

struct Dependents {
  std::vector<std::string> found;   // what uses the resource ("subscription filter 'f' to arn:...")
  std::vector<std::string> unread;  // the places that could not be read ("logs:DescribeSubscriptionFilters")

  void add(std::string what) { found.push_back(std::move(what)); }
  void add_unread(std::string place) { unread.push_back(std::move(place)); }
  void merge(const Dependents& other);
  bool any_found() const { return !found.empty(); }
  // Every place was read and none names the resource.
  bool clear() const { return found.empty() && unread.empty(); }
  // The rule's own level when clear; otherwise at least MEDIUM.
  BlastRadiusLevel reach(BlastRadiusLevel when_clear) const;
  // Adds "depended_on_by" (the found list) and "dependency_checks_unread" (the unread list).
  void mark(Json& evidence) const;
};

// Adds "dependency_checks_unread": the places that could not be read (an empty list says every place
// was read). The one writer of that key, so every rule's findings name unread places alike. Rules whose
// findings keep a fixed set of evidence keys call it only when a place could not be read.
void mark_unread_checks(Json& evidence, const std::vector<std::string>& places);

// Whether a finding's evidence names something that depends on its resource ("depended_on_by" not empty).
bool evidence_names_dependents(const Json& evidence);
// The "depended_on_by" texts of a finding's evidence (none when absent or not a list of texts).
std::vector<std::string> evidence_dependents(const Json& evidence);

// A rule's own declared calls followed by those of a shared dependency look-up (for the dry-run plan).
std::vector<core::rehearsal::ApiCallDescriptor> with_calls(std::vector<core::rehearsal::ApiCallDescriptor> own,
                                                            const std::vector<core::rehearsal::ApiCallDescriptor>& more);

// A region-wide look-up made once for the account's scan (Scan::shared), or none after recording the
// failure with this rule run as a failed look-up of operation (every resource it would have judged is
// then judged with that place unread). Only AWS errors are absorbed; anything else propagates.
template <class T, class Make>
std::shared_ptr<const T> shared_recorded(const Scan& s, const std::string& name, std::string_view operation,
                                         Make&& make) {
  try {
    return s.shared<T>(name, std::forward<Make>(make));
  } catch (const ::aws::Error& e) {
    s.absorb_failure(operation, e);
    return nullptr;
  }
}

// The same for a look-up of the whole account that does not depend on the scanned region (every
// bucket's configuration, CloudFront's distributions): made once for the account's scan when the runner
// shares its reads, else once for this rule run.
template <class T, class Make>
std::shared_ptr<const T> shared_account_recorded(const Scan& s, const std::string& name, std::string_view operation,
                                                 Make&& make) {
  try {
    return s.shared_account<T>(name, std::forward<Make>(make));
  } catch (const ::aws::Error& e) {
    s.absorb_failure(operation, e);
    return nullptr;
  }
}

// The region's VPC flow logs (every DescribeFlowLogs entry), read once for the account's scan: they name
// the log groups and the buckets they deliver to. None after recording "ec2:DescribeFlowLogs".
std::shared_ptr<const std::vector<Json>> region_flow_logs(const Scan& s);

// ---------------------------------------------------------------------------------------------------
// Advice instead of commands
// The texts of evidence[key] when it is a list of texts (absent, or not a list: none).
std::vector<std::string> evidence_texts(const Json& evidence, const std::string& key);

// The remediation with every command withheld (withhold_commands) when something still depends on the
// resource: the advisory is the header for the resource (placed as given: pass it sanitised), the rule's
// intro lines, one "#   - " line per dependent (each sanitised here) and the rule's closing lines; intro
// and closing are comment lines ("# ..."). Unchanged when dependents is empty. dependents_advisory is
// that advisory's text, for a rule that withholds its commands for a reason of its own.
std::string dependents_advisory(std::string_view rule_id, std::string_view resource,
                                const std::vector<std::string>& dependents, const std::vector<std::string>& intro,
                                const std::vector<std::string>& closing);
core::schemas::Remediation advice_for_dependents(core::schemas::Remediation remediation,
                                                 std::string_view rule_id, std::string_view resource,
                                                 const std::vector<std::string>& dependents,
                                                 const std::vector<std::string>& intro,
                                                 const std::vector<std::string>& closing);

// The intro and closing of a removal that something still depends on.
inline const std::vector<std::string> STILL_DEPENDED_ON = {
    "# No command is proposed: these still depend on the resource, and deleting or changing it would",
    "# break them. Move each of them off it (or retire it) first, then scan again.",
};

}  // namespace drossmark::rules::kit
