#pragma once
// The dry run: the plan of AWS calls a scan would make, rule by rule and region by region, with the
// permissions it needs and, when a cost model prices them, what the billable calls cost. It needs no
// credentials and makes no AWS call.
#include <functional>
#include <string>

#include "drossmark/scan/request.hpp"
#include "drossmark/scan/services.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::scan::plan {

// The plan document, in the planner's keys, made compact and counted:
//   - each rule's entries hold the rule's own calls; the reference map's reads, which every rule of a
//     region shares, stand once in "reference_map" (grouped by the candidate type that makes the map read
//     them: its listings once per region, or once per account for a global service, and its reads one per
//     listed item), and the summary's totals and bounds are those of the rules' own calls;
//   - "other_regions": what the map reads in the regions the scan does not cover (every region enabled
//     for the account is read for what its services can name of a scanned region's resources): the
//     regions (those AWS enables by default: the plan makes no call to list the account's), their
//     listings in all, by service, and per region with the per-item reads that follow them;
//   - the summary adds "planned_calls" (the counted calls: the rules' fixed calls, what an account with
//     nothing to read one by one costs, the map's listings when a candidate of every type is present,
//     the other regions' listings, and all of them per region and service in "by_region"; the same
//     total split in two: "without_candidates", what an account with nothing idle makes (the rules'
//     fixed calls, their listings among them, and the other regions' listings, read from the scan's
//     start), and "conditional", what is made only where a candidate is present (the map's listings in
//     the scanned regions); "per_account" with --org (every count is one account's); and
//     "per_listed_item", for each
//     kind of item ("per"; "<kind> in another region" for the items of the regions the scan does not
//     cover), its per-item reads made for every item listed ("every_item"), those of them
//     a rule makes whatever the item is, so an account with nothing idle makes them too
//     ("every_item_without_candidates": the map's are made only where a candidate is present), and the
//     reads made only for an item a rule judges further ("judged_items"). An account's calls with nothing
//     idle are without_candidates plus, for each kind, its items times every_item_without_candidates),
//     "per_item_reads" (each read made once per listed resource, one row per service, operation and
//     kind of item over every rule and the map, with the rate AWS allows it, what one item is ("per"), its
//     "seconds_per_item" at that rate, the limit it shares ("rate_limit") and its "time" as people read
//     it: "+0.2 s per log group at 5 a second") and "estimated_seconds_at_aws_rates" (the time the
//     published rates set for the counted calls: each operation's calls in a region after each other at
//     its rate, operations and regions side by side: only the fixed part, as "time_at_aws_rates"'s
//     "rate_seconds", under the name earlier plans gave it; "fixed_seconds" adds "latency_seconds", the
//     calls' round trips: each call × a typical 0.1 s ÷ the --concurrency calls in flight);
//   - "time_at_aws_rates" says the same as text and never states a total: the plan makes no AWS call,
//     so it cannot know how many resources each per-item read will be made for ("fixed_seconds",
//     "fixed", "per_item" texts, "total"). A note on the error stream gives the fixed part and the
//     slowest per-item reads.
// The regions are the named ones, else the configured one, else those AWS enables by
// default (a note says so); without a cost model the billable calls' cost is unknown (null), not zero
// (a note says how many there are). Notes are lines without their line break.
using Notes = std::function<void(const std::string& line)>;
Json make_plan(const ScanRequest& request, const services::Services& services, const Notes& note);

// The requests a second AWS allows one account in one region for a call as the plan spells it
// ("logs", "describe_subscription_filters"): the published limit where AWS publishes one, else a
// conservative 10.
double published_rate(const std::string& service, const std::string& operation);

}  // namespace drossmark::scan::plan
