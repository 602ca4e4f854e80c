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

// The plan document. The regions are the named ones, else the configured one, else those AWS enables by
// default (a note says so); without a cost model the billable calls' cost is unknown (null), not zero
// (a note says how many there are). Notes are lines without their line break.
using Notes = std::function<void(const std::string& line)>;
Json make_plan(const ScanRequest& request, const services::Services& services, const Notes& note);

}  // namespace drossmark::scan::plan
