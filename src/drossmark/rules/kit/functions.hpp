#pragma once
// A region's Lambda functions, listed once for the account's scan (core::shared_call) and shared by the
// function rules and the reference map, whose reads of each function follow the same listing; and what
// a function's own configuration says of who reaches it (its URLs, its policies on every qualifier).
#include <memory>
#include <string>
#include <vector>

#include "drossmark/core/shared_call.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

// The region's functions (ListFunctions without a version filter: each function's unpublished version),
// every page; errors kept (pages_or_throw()).
std::shared_ptr<const core::CallResult> region_functions(const Scan& s);

// The hosts of the function's URLs, its own and its aliases' ("abc123.lambda-url.eu-west-1.on.aws",
// lower-case), from ListFunctionUrlConfigs (every page), read once for the account's scan: a subscription
// or an API destination that calls one of them names the function. Throws the read's failure.
std::vector<std::string> function_url_hosts(const Scan& s, const std::string& function_arn);

// The function's resource-based policies on every qualifier AWS keeps one for: the function's own and
// each alias's and published version's (a permission written for an alias, as SAM writes it, sits on the
// alias's policy: GetPolicy with the alias as Qualifier), each read once for the account's scan.
struct QualifiedPolicy {
  std::string qualifier;  // "" the function's own; an alias's name or a version's number
  bool alias = false;     // the qualifier is an alias (else a version)
  Json policy;            // the parsed document (text that is no JSON reads as no object); null: none
};
struct FunctionPolicies {
  std::vector<QualifiedPolicy> policies;
  // Reads that failed (the aliases or versions not listed, a policy not read): their policies are not
  // known. Each failure is recorded with the rule run.
  std::vector<references::UnreadSource> unread;
};
FunctionPolicies function_policies(const Scan& s, const std::string& function_arn);

}  // namespace drossmark::rules::kit
