#pragma once
// The scan road: one account or an organization, from the checks of what the scan will write to the
// stored scan and its outputs, as a short sequence of named steps (road.cpp reads top to bottom).
// The front end fills the request, observes the road and prints its result.
#include "drossmark/scan/observer.hpp"
#include "drossmark/scan/request.hpp"
#include "drossmark/scan/result.hpp"
#include "drossmark/scan/services.hpp"

namespace drossmark::scan {

// Runs the scan. A scan that cannot start, or that scanned nothing, throws (errors::CliError and the
// AWS layer's errors; errors::classify reports them). A scan that ran returns its result: stored, or
// refused by the store with its envelope saved elsewhere (result.store_error), or stopped by the user
// once stored (result.interrupted).
ScanResult run_scan(const ScanRequest& request, const services::Services& services, Observer& observer);

}  // namespace drossmark::scan
