#pragma once
// What a failed call comes to, decided in one place: refused (and by which policy), throttled, timed out,
// absent, out of the scan's time, over the answer budget, or another error. The reference map, the
// scan, the exit code, the tellers and the reports all read this verdict, so that a refusal a service
// control policy made is told as one everywhere, and never from a looser reading of AWS's words.
//
// A failure is recorded as its "name": the error's kind (AWS's error code, or a fixed name for other
// errors: "TransportError", "OutOfTime", "AnswerBudgetError"...) with ": " and AWS's reason after it when
// AWS said why it refused ("AccessDenied: explicit deny in a service control policy"). The verdict is
// read back from that name, from a code and reason kept apart (a failed look-up's `error_code` and
// `denied_by`), or from the exception itself.
//
// Closed (a service or region a service control policy closes whole) is never the verdict of one
// failure: it is what the map and the scan conclude from every read of the service or region there
// (failure_verdict::closed_whole), each of them refused by the organization.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace drossmark::core::failure_verdict {

enum class Kind {
  REFUSED,      // a policy refused the call (Verdict::by says which)
  CLOSED,       // not read: the organization closed the source's service (or region) whole there, each
                // read tried refused by a service control policy (recorded as CLOSED_BY_ORGANIZATION)
  THROTTLED,    // AWS kept slowing the caller until the call's retries were spent
  TIMED_OUT,    // no answer: the connection was lost, or the endpoint gave nothing in time
  ABSENT,       // what the call asks about does not exist, or its service is not offered there
  OUT_OF_TIME,  // the scan's time limit (--time-limit) came before the answer
  BUDGET,       // the answer was refused for the memory it would take (the answer budget; "ListingTooLarge":
                // one listing past its share of it, which scanning again meets again)
  REJECTED,     // AWS does not take the credentials (wrong, expired, unknown keys)
  OTHER,        // any other error: a server error, a malformed answer, an unknown code
};

// Which policy refused, as AWS's message says it.
enum class Refuser {
  NONE,             // not a refusal
  UNSAID,           // AWS did not say (S3's bare "Access Denied", older messages)
  IDENTITY,         // the identity's own policies: none allows it, or one denies it
  CONTROL_POLICY,   // the organization's service control policies: one denies it, or none allows it
  RESOURCE_CONTROL, // the organization's resource control policies
  BOUNDARY,         // the identity's permissions boundary
  SESSION,          // the policy of the session the identity assumed
  RESOURCE,         // the resource's own policy (a bucket policy keeping the scanner out)
  ENDPOINT,         // the VPC endpoint's policy
};

struct Verdict {
  Kind kind = Kind::OTHER;
  Refuser by = Refuser::NONE;
  bool explicit_deny = false;  // "explicit deny in ..." rather than "no ... allows it"
  std::string code;            // the error's kind (an AWS error code, or a fixed name)
  std::string reason;          // AWS's reason for a refusal, as told ("explicit deny in a service control
                               // policy"); "" when AWS said none

  bool refused() const { return kind == Kind::REFUSED; }
  bool closed() const { return kind == Kind::CLOSED; }
  // The organization's words: a service control policy refused it (or closed what it reads). The service
  // or region is not closed by one such refusal (see closed_whole).
  bool by_organization() const { return (refused() || closed()) && by == Refuser::CONTROL_POLICY; }
  // A grant in the identity's policy ends it: AWS said no identity-based policy allows it.
  bool grant_ends_it() const { return refused() && by == Refuser::IDENTITY && !explicit_deny; }
  // AWS refused and did not say why: the identity's policy may lack it, or a deny may refuse it.
  bool unexplained() const { return refused() && by == Refuser::UNSAID; }
  // A policy no grant in the identity's policy ends (an explicit deny, a boundary, a control, session or
  // endpoint policy that allows none of it), other than the resource's own.
  bool denied() const { return refused() && !grant_ends_it() && !unexplained() && by != Refuser::RESOURCE; }
  // Asking again later may answer: AWS slowed the reads, or gave no answer.
  bool transient() const { return kind == Kind::THROTTLED || kind == Kind::TIMED_OUT; }
};

// The code a failed look-up is recorded under when the resource's own policy refused it (its operation
// then names the resource): no IAM action is missing.
inline constexpr const char* REFUSED_BY_RESOURCE = "RefusedByResource";
// The code a failed look-up is recorded under when the organization closed what it reads whole (AWS's
// reason after it as for a refusal): told once with the closure, never as a right to grant.
inline constexpr const char* CLOSED_BY_ORGANIZATION = "ClosedByOrganization";

// Whether a failed look-up records what the organization closed whole: it is told as closed and makes no
// scan partial (what a closed service or region would hold, a scan cannot read; a region the user asked for
// and that is closed whole is an unscanned region instead).
inline bool closed_code(std::string_view code) { return code == CLOSED_BY_ORGANIZATION; }

// The verdict of a failure as it was thrown.
Verdict of(const std::exception& e);
// The verdict of a recorded failure: its code and AWS's reason kept apart.
Verdict of(std::string_view code, std::string_view reason);
// The verdict of a failure's recorded name ("AccessDenied: explicit deny in a service control policy").
Verdict of_name(std::string_view name);

// The name a failure is recorded under (see above).
std::string name_of(const std::exception& e);
// A name split again: the error's kind and AWS's reason ("" when none was said).
std::pair<std::string, std::string> split_name(std::string_view name);

// AWS's reason in an access-denied message ("User: ... is not authorized to perform: sagemaker:ListEndpoints
// ... with an explicit deny in a service control policy", "... because no identity-based policy allows the
// sagemaker:ListEndpoints action"), as told: "explicit deny in a service control policy", "no
// identity-based policy allows it"...; "" when the message does not say.
std::string reason_in(std::string_view message);

// Whether an AWS error code says a policy refused the caller: AccessDenied (S3, STS, IAM and the query
// services), AccessDeniedException (JSON services), UnauthorizedOperation (EC2), AuthorizationError
// (SNS), UnauthorizedException, ForbiddenException, and a 403 without an error document ("Forbidden").
// Not an identity AWS rejects (wrong or expired keys) nor a service the account has not subscribed to:
// no policy decides those.
bool is_refusal_code(std::string_view code);
// Whether an AWS error code says AWS does not take the credentials.
bool is_rejected_identity_code(std::string_view code);

// Closed whole: every read of a service (or region) tried there failed, and each was refused by the
// organization. `reads` holds the names of the reads tried (a read answered is ""). A refusal among
// answered reads, or among failures of other kinds, is an ordinary refusal: nothing is closed.
template <class Names>
bool closed_whole(const Names& reads) {
  bool any = false;
  for (const auto& name : reads) {
    if (!of_name(name).by_organization()) return false;
    any = true;
  }
  return any;
}

// A rule run that failed is recorded with its error's text (what() of what ended it): "An error occurred
// (<code>) when calling the <Operation> operation: <AWS's message>" for an AWS error, the time limit's and
// the memory budget's own texts. The verdict that text carries.
Verdict of_error_text(std::string_view text);

// A region the scan could not read is recorded with its reason; "every call was refused (<failure
// name>)" when each call there was refused alike. The verdict of that refusal, or of what else the
// reason says (no answer, throttled).
std::string refused_region_reason(std::string_view failure_name);
Verdict of_region_reason(std::string_view reason);

}  // namespace drossmark::core::failure_verdict
