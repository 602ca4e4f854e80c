#pragma once
// What the proposals of the idle rules share when they delete a resource by its name (a function, an
// endpoint, a table, a log group): a name outlives its resource, so between the scan and the run the
// resource may have been recreated, or put back to work. Right before the destructive command the
// script asks AWS again for the signal that made the resource waste and stops when it no longer holds.
// Withholding every command of a proposal whose account is not known is in account_bound_proposal.hpp.
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/core/schemas.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"

namespace drossmark::rules::kit {

// Two lines setting START to the time `days` days ago and END to now, both UTC in ISO form (GNU date,
// else BSD date), for the metric re-checks below.
std::string recheck_window_lines(int days);

// One CloudWatch metric read again by the script, over START..END in daily periods.
struct MetricRecheck {
  std::string_view metric_namespace;    // "AWS/Lambda"
  std::string_view metric;              // "Invocations"
  std::vector<std::string> dimensions;  // shell words, each "Name=...,Value=..." quoted for the shell
  std::string region;                   // the placed region text (a shell word)
  int days = 30;                        // the window, as the messages name it
  std::string subject;                  // what the messages name, sanitised: "Lambda function fn"
  std::string activity;                 // what a datapoint above 0 means: "was invoked"
};

// Lines that count the days of the window with a "Sum" above 0 and stop the script (status 1,
// nothing changed) unless there is none. A failed read stops it as well (set -e): an unknown count
// is never taken for zero. START and END must have been set (recheck_window_lines).
std::string metric_recheck_lines(const MetricRecheck& recheck);

// Lines that add up the daily "Sum"s of the window and stop the script (status 1, nothing changed)
// unless the total stays under `below`: the re-check of a rule that judges a total against a
// threshold (a NAT gateway's outbound bytes) rather than days of activity; its message reads
// "<subject> had a total of <below> or more in the last <days> days (<namespace>/<metric>), ...".
// A failed read, or an answer the AWS CLI does not print as False, stops it as well.
std::string metric_total_recheck_lines(const MetricRecheck& recheck, long long below);

}  // namespace drossmark::rules::kit
