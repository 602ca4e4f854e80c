#pragma once
// The IAM policy a scanning identity needs, built from the permission tables of the rules it runs.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/references/reference_map.hpp"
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
// (distinct, sorted), then the reference map's reads for those rules ("DrossmarkReferenceMap":
// references::source_actions over the types the rules ask the map about), then one statement per
// optional part asked for. Resources are "*" except for
// the scan store (its bucket and its scans/ folder) and role assumption when a role name is given.
// With CUR, Athena's own S3 access is granted too: reading the CUR report bucket, and reading and
// writing the query results location, each limited to the bucket (and prefix) named. Never on every
// bucket: a place not named stands as a placeholder that is not an ARN, which IAM refuses until it is
// replaced (the command refuses to print such a policy: cur_names_missing).
Json build_policy(const PolicyRequest& request);

// IAM refuses a managed policy of more than this many characters, whitespace not counted.
inline constexpr std::size_t MANAGED_POLICY_MAX_CHARS = 6144;

// build_policy(request) as documents IAM accepts: the one document when it fits within
// MANAGED_POLICY_MAX_CHARS, else several, filled in statement order, a statement too long for what is
// left of a document continued in the next under its Sid and a number ("DrossmarkReferenceMap2").
// Together they grant exactly build_policy's actions on the same resources.
std::vector<Json> build_policies(const PolicyRequest& request);

// The types these rules ask the reference map about (a rule asks about a type when its plan entries
// hold every references::source_calls of that type), in the enumeration's order.
std::vector<references::ResourceType> reference_map_types(const std::vector<rules::registry::RulePtr>& rules);

// The IAM actions of the reference map's reads for the types these rules ask about (a rule asks about a
// type when its plan entries hold references::source_calls of that type), sorted.
std::vector<std::string> reference_map_actions(const std::vector<rules::registry::RulePtr>& rules);

// With cur, the options that name Athena's S3 places and were not given ("--cur-bucket",
// "--athena-output"); empty when both are named or cur is off.
std::vector<std::string> cur_names_missing(const PolicyRequest& request);

// Every action of build_policy(request), distinct and sorted: what the dry-run plan lists, so the
// plan and the policy never disagree.
std::vector<std::string> required_actions(const PolicyRequest& request);

}  // namespace drossmark::scan::policy
