#pragma once
// IAM's own names for what the scan calls, and the IAM action behind a read the scan made, for telling an
// identity which rights it lacks.
//
// IAM names an action by its service prefix and action name, which are not always the model's signing
// name and operation: CloudWatch signs as "monitoring" where IAM says "cloudwatch", S3's ListBuckets is
// s3:ListAllMyBuckets, API Gateway's actions are HTTP methods. Those that differ are kept in
// data/iam_names.json with the page of AWS's Service Authorization Reference each comes from; the
// generator of the reference table reads the same file.
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drossmark::references {

struct IamNames {
  struct Prefix {
    std::string service;       // the client name ("cloudwatch")
    std::string signing_name;  // the model's signing name ("monitoring"); "" when it is the same
    std::string iam_prefix;    // IAM's ("cloudwatch")
  };
  struct Renamed {
    std::string service, operation, iam_action;
  };
  std::vector<Prefix> prefixes;
  std::vector<Prefix> http_method_services;  // actions are the HTTP method of the operation
  std::vector<Renamed> renamed;
  // Actions another service takes with the caller's rights (Athena reading the Glue catalogue): granted
  // although the program makes no such call itself.
  std::vector<std::string> on_behalf;
};
// The embedded table (data/iam_names.json), parsed once.
const IamNames& iam_names();

// IAM's service prefix of a service however the program names it: its client name ("cloudwatch",
// "elbv2", "stepfunctions"), its signing name ("monitoring") or already its IAM prefix
// ("elasticloadbalancing", "states").
std::string iam_prefix(const std::string& service);

// IAM's action for an operation of a service (named as for iam_prefix): a renamed one by its IAM name,
// an HTTP-method service's by its method, else "<IAM prefix>:<Operation>".
std::string iam_action_for(const std::string& service, const std::string& operation);

// The IAM action a read needs, from its operation as failed look-ups name it ("<service>:<Operation>",
// maybe followed by a space and what it read): the reference map's own reads take their table's action
// (a listing's too); any other read takes iam_action_for. "" when the text is not of that form.
std::string iam_action_of(const std::string& operation);

// The distinct actions of these operations, sorted, without the "" of malformed ones.
std::vector<std::string> iam_actions_of(const std::vector<std::string>& operations);

// How an access-denied answer came about, as AWS's message says it ("User: ... is not authorized to
// perform: sagemaker:ListEndpoints ... with an explicit deny in a service control policy", "... because
// no identity-based policy allows the sagemaker:ListEndpoints action"): "explicit deny in a service
// control policy", "explicit deny in an identity-based policy", "no identity-based policy allows it",
// "explicit deny in a resource-based policy"... "" when the message does not say (older messages).
std::string refusal_of(std::string_view message);
// Whether the refusal is the resource's own policy (a bucket policy keeping the scanner out).
bool refused_by_resource_policy(std::string_view refusal);
// Whether the refusal is the organization's: a service control policy's explicit deny, or an allow-list
// of them that allows none of it ("no service control policy allows it"). The policy closes the service
// (or region) to the accounts it covers, not to the scanner alone: what lives there cannot use what the
// scan judges elsewhere.
bool closed_by_organization(std::string_view refusal);
// The same of a failed read as it is recorded (failure_name, "AccessDenied: explicit deny in a service
// control policy"): a refusal code with such a refusal.
bool failure_closed_by_organization(std::string_view failure_name);

// Whether an AWS error code says a policy refused the caller: AccessDenied (S3, STS, IAM and the query
// services), AccessDeniedException (JSON services), UnauthorizedOperation (EC2), AuthorizationError
// (SNS), UnauthorizedException, ForbiddenException, and a 403 without an error document ("Forbidden").
// Not an identity AWS rejects (wrong or expired keys) nor a service the account has not subscribed to:
// no policy decides those.
bool is_refusal_code(std::string_view code);

// What a refused read asks of the user, from its error code and what AWS said (refusal_of; the
// reference map's REFUSED_BY_RESOURCE code is a resource's own refusal).
enum class RefusalKind {
  NONE,         // not a refusal: throttled, unreachable, a rejected identity...
  NOT_GRANTED,  // "no identity-based policy allows it": a grant in the identity's policy ends it
  UNEXPLAINED,  // AWS did not say why: the identity's policy may lack it, or an SCP or the resource's
                // policy may deny it
  DENIED,       // an explicit deny, or a control, boundary, session or endpoint policy that allows
                // none: no grant in the identity's policy ends it
  BY_RESOURCE,  // the resource's own policy keeps the caller out
};
RefusalKind refusal_kind(std::string_view error_code, std::string_view refusal);

// The name a failed read is recorded under: its error's kind (aws::error_kind_name), with ": " and
// refusal_of its message after it when AWS said why it refused ("AccessDenied: explicit deny in a
// service control policy").
std::string failure_name(const std::exception& e);
// A failure name split again: the error's kind and the refusal ("" when none was said).
std::pair<std::string, std::string> split_failure_name(std::string_view name);

}  // namespace drossmark::references
