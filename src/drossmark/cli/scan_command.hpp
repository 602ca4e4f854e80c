#pragma once
// `drossmark scan`: hands the checked options to the scan road (scan/road.hpp) or the dry-run plan
// (scan/plan.hpp), shows the road's progress on standard error and prints its outcome.
#include <string>
#include <vector>

#include "drossmark/cli/app.hpp"
#include "drossmark/scan/errors.hpp"
#include "drossmark/core/region_codes.hpp"
#include "drossmark/scan/request.hpp"

namespace drossmark::cli::scan_command {

// The scan's options after checking (options.hpp); what a scan needs and nothing raw.
using scan::ScanRequest;
using core::region_codes::default_enabled_regions;

// Runs the scan (or the dry run) and prints its outcome; returns the exit code. Errors that end the
// scan are thrown (scan::errors::classify turns them into their report).
scan::errors::ExitCode run_scan(const ScanRequest& request, app::Context& context);

}  // namespace drossmark::cli::scan_command
