#pragma once
// What a scan covered: the rule-coverage table of the executive report (the rules the scan ran, in
// catalogue order, those that failed marked) and what the scan could not see (failed rule runs,
// look-ups and accounts), which makes it partial.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/output/manifest.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::output::coverage {

// Maps with "rule_id", "category_label" (the report's category label) and "description" (what the
// rule detects), all texts: one per rule of this build's registry, in catalogue order.
std::vector<Json> get_rule_coverage_data();

// The rows of the rules the scan ran (the envelope's rules_run; every rule of this build for an
// envelope that does not record them), each with two more texts: "status" ("ran"; "failed": a run of
// the rule failed, in some region or account; "partial": its runs finished but look-ups of it failed)
// and "note" (where it failed and how many of its look-ups failed: "in eu-west-1; 1 look-up failed.",
// "2 look-ups failed."; "" when it ran whole). Rules of this build come in catalogue order, others
// after them as recorded.
std::vector<Json> get_rule_coverage_data(const manifest::ScanEnvelope& envelope);

// What a rule detects, by rule id; nullptr for a rule without a written description.
const std::string* rule_description(const std::string& rule_id);

// What a scan could not see, counted from its envelope.
struct ScanGaps {
  std::size_t failed_rule_runs = 0;
  std::size_t failed_lookups = 0;
  std::size_t failed_accounts = 0;
  // The AWS services of the failed rule runs and look-ups ("ec2", "rds", "cloudwatch"), sorted, each once.
  std::vector<std::string> services;

  bool partial() const { return failed_rule_runs + failed_lookups + failed_accounts > 0; }
  // "2 rule runs and 3 look-ups failed (ec2, rds)", then ", and 1 account could not be scanned" (or
  // only the accounts when no rule run or look-up failed). "" for a complete scan.
  std::string counts_text() const;
  // "This scan is partial: <counts_text>. Its findings and totals leave out what those checks would
  // have found." "" for a complete scan.
  std::string partial_sentence() const;
};

ScanGaps scan_gaps(const manifest::ScanEnvelope& envelope);

// The AWS service a rule reads (the prefix of its resource type, "ec2" for "ec2:volume"); for a rule
// this build does not know, the service part of its id in lower case ("AWS-FOO-001" -> "foo").
std::string rule_service(const std::string& rule_id);

// One failed look-up for people: "AWS-RDS-003 in us-east-1: rds:ListTagsForResource (AccessDenied),
// 2 resources unjudged", with " of account ID" after the region when account_id is not empty.
std::string lookup_failure_text(const std::string& rule_id, const std::string& region,
                                const std::string& account_id, const std::string& operation,
                                const std::string& error_code, std::optional<long long> unjudged);

// One line per failure of the envelope, rule runs first, then look-ups, then accounts:
// "Rule run failed: AWS-EC2-001 in us-east-1: <error>", "Look-up failed: <lookup_failure_text>",
// "Account not scanned: 222233334444 (Dev): <error>".
std::vector<std::string> gap_lines(const manifest::ScanEnvelope& envelope);

}  // namespace drossmark::output::coverage
