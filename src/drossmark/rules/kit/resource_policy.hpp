#pragma once
// The statements of a resource's own policy (a bucket policy, a function's permissions), read in every
// form AWS writes them: "Statement" one object or a list; "Principal" "*" or a map from a kind ("AWS",
// "Service", "Federated", "CanonicalUser") to one text or a list; "Action" or "NotAction" one text or a
// list, matched as IAM matches them (any case, "*" and "?" anywhere in the pattern).
//
// Used to tell whether a service may act on the resource (S3 writing into a bucket, S3 invoking a
// function): a statement's Deny and its conditions are not weighed, since they only take away and the
// question is whether a use may be there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/util/json.hpp"

namespace drossmark::rules::kit {

struct PolicyPrincipal {
  std::string kind;   // "AWS" (also for "Principal": "*"), "Service", "Federated", "CanonicalUser"
  std::string value;  // "*" for everyone, an account, an ARN, a service's name ("s3.amazonaws.com")
};

struct PolicyStatement {
  std::string sid;
  bool allow = false;                      // "Effect": "Allow"
  std::vector<PolicyPrincipal> principals; // in the order written; none when it names no principal
  std::vector<std::string> actions;        // "Action" patterns
  bool not_action = false;                 // it has "NotAction" instead: every action but its patterns
  std::vector<std::string> not_actions;    // "NotAction" patterns
  Json condition;                          // "Condition" as written; null when it has none

  // Whether it allows one of the actions ("s3:PutObject"): an Allow whose Action matches one, or whose
  // NotAction leaves one out.
  bool allows_any(const std::vector<std::string>& wanted) const;
  // Whether it names everyone ("*", of any kind) or one of these service principals.
  bool names_service(const std::vector<std::string>& services) const;
};

// The statements of a policy document, those that are no object left out ("Statement" absent: none).
// None when the document is no object or its "Statement" is neither an object nor a list: it says
// nothing that can be read.
std::optional<std::vector<PolicyStatement>> policy_statements(const Json& document);

// Whether the policy lets one of the services (or everyone) take one of the actions; none when it cannot
// be read (policy_statements).
std::optional<bool> policy_lets_service(const Json& document, const std::vector<std::string>& services,
                                        const std::vector<std::string>& actions);

// What the statement lets a principal of another account do with the resource, one text per principal
// ("arn:aws:iam::444455556666:root: s3:PutObject", "*: lambda:InvokeFunction"): an Allow's "AWS"
// principal of another account, or everyone ("*") unless a condition holds the caller to own_account
// (references::foreign_grants). Principals of own_account and services acting for it are no such grant.
std::vector<std::string> foreign_grants(const PolicyStatement& statement, const std::string& own_account);
// Whether the principal, as the statement writes it (its conditions), is another account's or everyone's.
bool foreign_principal(const PolicyStatement& statement, const PolicyPrincipal& principal,
                       const std::string& own_account);

// One text or a list of them, as a policy member (a principal, an action, a condition's value) may hold
// either; what is no text is left out.
std::vector<std::string> policy_texts(const Json& value);

// IAM's match of an action against a policy's pattern: any case, "*" any run of characters, "?" one.
bool action_matches(std::string_view pattern, std::string_view action);

}  // namespace drossmark::rules::kit
