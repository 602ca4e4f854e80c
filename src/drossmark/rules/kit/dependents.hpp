#pragma once
// The evidence and advice of what else uses a resource a proposal would delete, stop or change (the
// reference map, kit/references, says what): the one writer of the unread-places key, a rule's declared
// calls joined with a shared look-up's, and the proposals whose commands are withheld because something
// still depends on the resource.
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/core/rehearsal.hpp"
#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

// Adds "dependency_checks_unread": the places that could not be read (an empty list says every place
// was read). The one writer of that key, so every rule's findings name unread places alike. Rules whose
// findings keep a fixed set of evidence keys call it only when a place could not be read.
void mark_unread_checks(Json& evidence, const std::vector<std::string>& places);

// A rule's own declared calls followed by those of a shared dependency look-up (for the dry-run plan).
std::vector<core::rehearsal::ApiCallDescriptor> with_calls(std::vector<core::rehearsal::ApiCallDescriptor> own,
                                                            const std::vector<core::rehearsal::ApiCallDescriptor>& more);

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
