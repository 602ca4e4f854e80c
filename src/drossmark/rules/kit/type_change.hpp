#pragma once
// The script steps of every proposal that moves an EC2 instance to another type (a successor family, a
// smaller size): before anything is stopped, the checks that the new type can run this instance; then
// the stop, the change and the start, with the status checks waited for and the old type put back on
// any failure. The texts that name the rule's question and its finding stay with each rule.
//
//   const kit::InstanceTypeChange change{.instance_id = id, .region = region, .current = current,
//                                        .target = target, .finding = finding};
//   script += kit::type_change_checks(change);   // exits 1, nothing changed, when the move cannot work
//   script += kit::instance_store_loss(change, true);   // a workflow: kit::instance_store_loss(change, false)
//   script += the rule's typed confirmation;
//   script += kit::type_change_steps(change, "echo \"Resized ...\"");
#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

struct InstanceTypeChange {
  const PlacedArg& instance_id;
  const PlacedArg& region;
  const PlacedArg& current;  // the type the finding saw: the instance must still be on it, and a failure
                             // puts it back
  const PlacedArg& target;
  // The finding the change is proposed for: the instance's own tags are read again before anything is
  // stopped, and an exemption tag it did not carry then (the finding's tags, under the exemption key the
  // scan honoured) stops the change.
  const core::schemas::Finding& finding;
  // Whether a parking tag stops it too: as the rule's scan judges the instance (Parking::Ignored for a
  // rule that reports parked instances, whose proposal must be able to run on them).
  Parking parking = Parking::Honoured;
  // A stopped instance is changed and left stopped (its status checks run when it is next started);
  // false: only a running instance is changed.
  bool stopped_allowed = false;
};

// Lines that stop the script (exit 1, nothing stopped or changed) with the reason when the move cannot
// work: the instance belongs to an Auto Scaling group, is neither running nor (when allowed) stopped,
// is no longer on the current type, or the new type is not offered in its zone, would not start it
// without ENA, does not run its architecture or cannot boot it in its boot mode; or when its owner keeps
// it by its tags as they are now (kit::tag_recheck_lines: an exemption tag the finding did not see, or
// a parking tag where the change's parking is honoured), or they cannot be read. What the AWS API
// cannot show (an NVMe or ENA driver inside the operating system, volumes mounted by device name) is
// printed as a note before the change. An instance whose root device is instance store (it cannot be
// stopped), or whose current type's instance store cannot be read, is refused too. Sets STATE (the
// instance's state) for type_change_steps and CUR_STORE... for instance_store_loss.
std::vector<std::string> type_change_checks(const InstanceTypeChange& change);

// Lines, after type_change_checks, about what the stop erases: a running instance on a type with
// instance-store volumes (m3, c3, r3, i2, d2, the "d" types...) loses their data when it stops. They name
// the volumes (count, size and kind, as DescribeInstanceTypes gives them) and, with ask, stop the script
// (exit 1, nothing changed) unless the operator types ERASE; without ask (a workflow, where nobody can
// answer) they refuse. A stopped instance has nothing left there to lose.
std::vector<std::string> instance_store_loss(const InstanceTypeChange& change, bool ask);

// Lines that make the change: a stopped instance (when allowed) is changed and left stopped; a running
// one is stopped, changed and started, and must reach running and pass its status checks (the CLI's
// waiters: 40 checks 15 seconds apart). Any failure after the stop puts the old type back (stop,
// change back, start), says so and exits 1. done: the line that reports success.
std::vector<std::string> type_change_steps(const InstanceTypeChange& change, const std::string& done);

}  // namespace drossmark::rules::kit
