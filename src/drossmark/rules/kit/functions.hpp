#pragma once
// A region's Lambda functions, listed once for the account's scan (core::shared_call) and shared by the
// function rules and the reference map, whose reads of each function follow the same listing; and what
// a function's own configuration says of who reaches it (its URLs, its policies on every qualifier).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drossmark/core/shared_call.hpp"
#include "drossmark/references/reference_map.hpp"
#include "drossmark/rules/kit/scan_context.hpp"

namespace drossmark::rules::kit {

// The region's functions (ListFunctions without a version filter: each function's unpublished version),
// every page; errors kept (pages_or_throw()).
std::shared_ptr<const core::CallResult> region_functions(const Scan& s);

// The region's functions with every published version (ListFunctions with FunctionVersion ALL, the
// listing the reference map reads too): each function's versions taken from it instead of one
// ListVersionsByFunction a function. Read on first use (only a function without invocations needs its
// versions), once, from any thread.
class FunctionVersions {
 public:
  explicit FunctionVersions(const Scan& s) : s_(s) {}
  // The function's published version numbers ("1", "2"); none when the listing could not be read or
  // does not hold the function (made since): its versions are then listed on their own.
  const std::vector<std::string>* of(const std::string& function_name) const;

 private:
  const Scan& s_;
  mutable std::once_flag read_;
  mutable bool listed_ = false;
  mutable std::map<std::string, std::vector<std::string>> by_name_;
};

// The hosts of the function's URLs, its own and its aliases' ("abc123.lambda-url.eu-west-1.on.aws",
// lower-case), from ListFunctionUrlConfigs (every page) asked by the function's name, as the reference
// map asks: one read of each function for the account's scan. A subscription or an API destination that
// calls one of them names the function. Throws the read's failure.
std::vector<std::string> function_url_hosts(const Scan& s, const std::string& function_name);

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
// `versions`: the region's listing of every version (FunctionVersions), else each function's versions
// are listed on their own. A function the listing does not hold (made since) has its own read too.
FunctionPolicies function_policies(const Scan& s, const std::string& function_arn, const std::string& function_name,
                                   const FunctionVersions* versions = nullptr);
// The same reads made ahead (side by side with other functions' reads, and the policies of one function's
// qualifiers side by side too), recording nothing: the walk's function_policies then finds each answer,
// or its failure, in the scan's shared reads.
void read_function_policies_ahead(const Scan& s, const std::string& function_arn, const std::string& function_name,
                                  const FunctionVersions* versions);

}  // namespace drossmark::rules::kit
