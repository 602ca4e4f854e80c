/*
 * Connects the shared emulator to the real scanner for fixture-based tests. SetUp empties the
 * emulator, seed fills it, and scan runs the named rules over it, turning partial failures into
 * test failures.
 */
#include "support/moto_scan.hpp"

#include <stdexcept>
#include <utility>

#include "drossmark/core/scan_options.hpp"
#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/rules/registry.hpp"
#include "drossmark/util/time.hpp"
#include "support/script_runs.hpp"

namespace drossmark::testing {

// GTEST_SKIP returns from SetUp, so the reset is never reached with a null moto.
void MotoScanTest::SetUp() {
  moto = MotoServer::shared();
  if (!moto) GTEST_SKIP() << MotoServer::unavailable_reason();
  if (scripts_ == Scripts::Run && !aws_cli_installed()) GTEST_SKIP() << "the AWS CLI is not installed";
  moto->reset();
}

// The snippet's whole output is parsed, so it should print one JSON document and nothing else.
Json MotoScanTest::seed(const std::string& code) const {
  return Json::parse(moto->run_python(code));
}

providers::aws::scanner::ScanResult MotoScanTest::scan(const std::vector<std::string>& rule_ids,
                                                       const std::vector<std::string>& regions, int days_ahead,
                                                       std::shared_ptr<::aws::Session> session) const {
  std::vector<rules::registry::RulePtr> rules;
  for (const auto& id : rule_ids) {
    rules.push_back(rules::registry::find_rule(id));
    if (!rules.back()) throw std::runtime_error("no rule " + id + " is registered");
  }
  // The scanner receives addresses of these two, so they are declared before it and outlive it.
  const pricing::cost_estimator::CostEstimator estimator;
  const exemptions::label_waiver::ExemptionChecker checker;
  if (!session) session = moto->gap_filled_session();
  providers::aws::scanner::AWSScanner runner(std::move(session), rules, &estimator, &checker, "demo");
  // Shifting the clock ages fresh resources: with days_ahead 70, something seeded now is judged as
  // 70 days old.
  auto result = runner.scan_with_status(regions, nullptr,
                                        core::ScanOptions{.scan_time = default_clock().now().plus_days(days_ahead)});
  // ADD_FAILURE does not stop the test, so all failures are listed and the result is still
  // returned.
  for (const auto& failure : result.failed_rules) ADD_FAILURE() << failure.rule_id << ": " << failure.error;
  for (const auto& failure : result.failed_lookups)
    ADD_FAILURE() << failure.rule_id << ": " << failure.operation << " " << failure.error_code;
  return result;
}

}  // namespace drossmark::testing
