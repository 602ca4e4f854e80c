#pragma once
// The IAM policy a scanning identity needs, built from the permission tables of the rules it runs.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/rules/registry.hpp"
#include "drossmark/util/json.hpp"

namespace drossmark::scan::policy {

struct PolicyRequest {
  std::vector<rules::registry::RulePtr> rules;  // the rules the scan runs
  bool org = false;                             // organization scan: list accounts, assume member roles
  std::optional<std::string> role_name;         // scopes sts:AssumeRole to this role in every account
  std::optional<std::string> s3_bucket;         // the S3 scan store's bucket
  bool cur = false;                             // CUR repricing through Athena
  std::optional<std::string> cur_bucket;        // the bucket the CUR report files lie in (with cur)
  std::optional<std::string> athena_output;     // s3://bucket/prefix/ of Athena's query results (with cur)
  bool import_recommendations = false;          // Compute Optimizer / Cost Optimization Hub imports
};

// An IAM policy document: a read-only statement with the common actions and those of every rule
// (distinct, sorted), then one statement per optional part asked for. Resources are "*" except for
// the scan store (its bucket and its scans/ folder) and role assumption when a role name is given.
// With CUR, Athena's own S3 access is granted too: reading the CUR report bucket, and reading and
// writing the query results location, each limited to the bucket (and prefix) when it is named and
// on every bucket ("*") otherwise.
Json build_policy(const PolicyRequest& request);

// What the reader of build_policy(request) should know: one line per statement that had to grant S3
// access on every bucket because its bucket was not named. Empty when nothing is that wide.
std::vector<std::string> policy_notes(const PolicyRequest& request);

// Every action of build_policy(request), distinct and sorted: what the dry-run plan lists, so the
// plan and the policy never disagree.
std::vector<std::string> required_actions(const PolicyRequest& request);

}  // namespace drossmark::scan::policy
