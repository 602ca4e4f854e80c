#pragma once
// The one guarded command every proposal that changes or removes something is built from, whatever form
// it takes (the script a user runs, the action an approved workflow runs): the account check, then the
// resource's own tags read again (a parking or exemption tag put on since the scan stops it, named), then
// what the finding's verdict rested on read again where one read can say it (what uses the resource now
// stops it, named), and only then the change. A form that writes before these is a fault.
#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"

namespace drossmark::rules::kit {

struct GuardedChange {
  OwnTags tags;          // whose tag read the resource takes
  std::string resource;  // placed for a command, as tag_recheck_lines takes it
  std::string subject;   // what the messages name ("AMI ami-0abc")
  Parking parking = Parking::Honoured;
  // Script lines re-reading what the finding rested on; each stops the script (exit 1) naming what uses
  // the resource now. Run after the tag read, before the change.
  std::vector<std::string> rechecks = {};
};

// Script lines that read again what may use the resource now and stop (exit 1, nothing changed) naming
// it when the read finds any: "<subject> is used now by <what>: <names>; nothing was changed.". read is
// one AWS CLI call printing the names it finds with --output text (nothing, or "None", when it finds
// none); a failed read stops the script under strict mode, as an unread source must.
std::vector<std::string> used_now_lines(const std::string& subject, const std::string& what,
                                        const std::string& read);

// The checks made right before the change: the tag re-read, then the re-checks. A script places them
// after its approval gate (an answer may come long after the script started).
std::vector<std::string> change_checks(const core::schemas::Finding& finding, const GuardedChange& change);

// The guarded command as a workflow's script action (its approval step stands in for the typed
// confirmation): strict mode, the account check (left out for an account that is not a 12-digit id,
// whose commands are withheld), change_checks, then the commands.
std::vector<std::string> guarded_action(const core::schemas::Finding& finding, const GuardedChange& change,
                                        const std::vector<std::string>& commands);

}  // namespace drossmark::rules::kit
