/*
 * Sorts failures into verdicts: what kind of failure it was and, for a refusal, which policy
 * refused and whether by explicit deny. Exceptions, stored names, error texts and region reasons
 * are each reduced to a code and a reason where possible, and of(code, reason) decides. Names are
 * also written here and read back later: name_of pairs with split_name, and refused_region_reason
 * with of_region_reason. The reason texts and separators therefore act as a format, and both
 * directions must change together.
 */
#include "drossmark/core/failure_verdict.hpp"

#include <algorithm>
#include <iterator>

#include "aws/api.hpp"
#include "aws/client.hpp"

namespace drossmark::core::failure_verdict {
namespace {
// The phrases AWS ends an access-denied message with, each the reason it is told as and the policy it
// names. "no identity-based policy allows" is looked for last: the other phrases are more particular.
struct Phrase {
  // The phrase is searched for in AWS's message; the reason is the text stored in names and must
  // be matched whole when read back. They differ in the "no ... allows" rows, where the reason
  // adds "it".
  std::string_view phrase, reason;
  Refuser by;
  bool explicit_deny;
};
// The first matching row wins, so order matters: a message holding both "no session policy allows"
// and "no identity-based policy allows" is laid to the session policy.
constexpr Phrase PHRASES[] = {
    {"explicit deny in a service control policy", "explicit deny in a service control policy",
     Refuser::CONTROL_POLICY, true},
    {"explicit deny in a resource control policy", "explicit deny in a resource control policy",
     Refuser::RESOURCE_CONTROL, true},
    {"explicit deny in an identity-based policy", "explicit deny in an identity-based policy", Refuser::IDENTITY,
     true},
    {"explicit deny in a permissions boundary", "explicit deny in a permissions boundary", Refuser::BOUNDARY, true},
    {"explicit deny in a session policy", "explicit deny in a session policy", Refuser::SESSION, true},
    {"explicit deny in a resource-based policy", "explicit deny in a resource-based policy", Refuser::RESOURCE, true},
    {"explicit deny in a VPC endpoint policy", "explicit deny in a VPC endpoint policy", Refuser::ENDPOINT, true},
    {"no service control policy allows", "no service control policy allows it", Refuser::CONTROL_POLICY, false},
    {"no resource control policy allows", "no resource control policy allows it", Refuser::RESOURCE_CONTROL, false},
    {"no permissions boundary allows", "no permissions boundary allows it", Refuser::BOUNDARY, false},
    {"no session policy allows", "no session policy allows it", Refuser::SESSION, false},
    {"no resource-based policy allows", "no resource-based policy allows it", Refuser::RESOURCE, false},
    {"no VPC endpoint policy allows", "no VPC endpoint policy allows it", Refuser::ENDPOINT, false},
    {"no identity-based policy allows", "no identity-based policy allows it", Refuser::IDENTITY, false},
};
constexpr std::string_view SEPARATOR = ": ";

constexpr std::string_view REFUSAL_CODES[] = {"AccessDenied",       "AccessDeniedException", "UnauthorizedOperation",
                                              "AuthorizationError", "UnauthorizedException", "ForbiddenException",
                                              "Forbidden"};
constexpr std::string_view REJECTED_IDENTITY_CODES[] = {
    "InvalidClientTokenId",        "SignatureDoesNotMatch", "ExpiredToken",       "ExpiredTokenException",
    "UnrecognizedClientException", "AuthFailure",           "InvalidAccessKeyId", "InvalidToken"};

// Taking the array by reference deduces its length, so both code lists can share this. The match
// is exact and case-sensitive.
template <std::size_t N>
bool listed(const std::string_view (&codes)[N], std::string_view code) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// AWS names what does not exist "NoSuch<Thing>", "<Thing>NotFound", "<Thing>NotFoundException",
// "InvalidInstanceID.NotFound", "ResourceNotFoundException", or a bare "NotFound" (a HEAD's 404).
bool absent_code(std::string_view code) {
  return code.rfind("NoSuch", 0) == 0 || code.find("NotFound") != std::string_view::npos;
}

// Finds a phrase anywhere in a raw message. The pointer refers to the static table, so it stays
// valid; null means no known phrase.
const Phrase* phrase_of(std::string_view text) {
  for (const auto& p : PHRASES)
    if (text.find(p.phrase) != std::string_view::npos) return &p;
  return nullptr;
}

// The way back from a stored reason to its row. It needs the whole text to be equal, unlike
// phrase_of, which searches inside a longer message.
const Phrase* told_as(std::string_view reason) {
  for (const auto& p : PHRASES)
    if (reason == p.reason) return &p;
  return nullptr;
}
}  // namespace

bool is_refusal_code(std::string_view code) { return listed(REFUSAL_CODES, code); }

bool is_rejected_identity_code(std::string_view code) { return listed(REJECTED_IDENTITY_CODES, code); }

std::string reason_in(std::string_view message) {
  const Phrase* p = phrase_of(message);
  return p ? std::string(p->reason) : "";
}

// Order decides here: the two special codes come first, then refusals, then the rest, with the
// broad "NotFound" search last so that it cannot claim a code matched earlier. A code that matches
// nothing keeps the default kind.
Verdict of(std::string_view code, std::string_view reason) {
  Verdict v{.code = std::string(code), .reason = std::string(reason)};
  if (code == REFUSED_BY_RESOURCE) {
    v.kind = Kind::REFUSED;
    v.by = Refuser::RESOURCE;
    // For these two codes the reason is kept as given and need not come from the table, so the
    // deny is found by searching the text.
    v.explicit_deny = reason.find("explicit deny") != std::string_view::npos;
    return v;
  }
  if (code == CLOSED_BY_ORGANIZATION) {
    v.kind = Kind::CLOSED;
    v.by = Refuser::CONTROL_POLICY;
    v.explicit_deny = reason.find("explicit deny") != std::string_view::npos;
    return v;
  }
  if (is_refusal_code(code)) {
    v.kind = Kind::REFUSED;
    // Only AWS's own words, as told, name a policy: a reason of other words is no reason.
    if (const Phrase* p = told_as(reason)) {
      v.by = p->by;
      v.explicit_deny = p->explicit_deny;
    } else {
      v.by = Refuser::UNSAID;
      v.reason.clear();
    }
    return v;
  }
  if (is_rejected_identity_code(code))
    v.kind = Kind::REJECTED;
  else if (code == "OutOfTime")
    v.kind = Kind::OUT_OF_TIME;
  else if (code == "AnswerBudgetError" || code == "ListingTooLarge")
    v.kind = Kind::BUDGET;
  else if (code == "TransportError")
    v.kind = Kind::TIMED_OUT;
  else if (::aws::is_throttling_error(std::string(code)) || code == "SlowDown")
    v.kind = Kind::THROTTLED;
  else if (absent_code(code))
    v.kind = Kind::ABSENT;
  return v;
}

Verdict of_name(std::string_view name) {
  const auto [code, reason] = split_name(name);
  return of(code, reason);
}

Verdict of(const std::exception& e) {
  // Only a ServiceError carries a code and message to read. Other exceptions are judged by their
  // kind name alone, which is how names such as "TransportError" reach the checks in of().
  if (const auto* se = dynamic_cast<const ::aws::ServiceError*>(&e)) {
    // The message is first cut down to a table reason, since of() accepts no other wording for a
    // refusal. The 429 status below counts only when the code decided nothing, so a refusal sent
    // with 429 stays REFUSED.
    Verdict v = of(se->code(), reason_in(se->message()));
    // A 429 says "slow down" whatever its code.
    if (v.kind == Kind::OTHER && se->http_status() == 429) v.kind = Kind::THROTTLED;
    return v;
  }
  return of(::aws::error_kind_name(e), "");
}

// Gives, for example, "AccessDenied: no session policy allows it", or the bare kind name when the
// message holds no known phrase. of_name can read either back.
std::string name_of(const std::exception& e) {
  std::string name = ::aws::error_kind_name(e);
  if (const auto* se = dynamic_cast<const ::aws::ServiceError*>(&e))
    if (const std::string reason = reason_in(se->message()); !reason.empty()) name += std::string(SEPARATOR) + reason;
  return name;
}

std::pair<std::string, std::string> split_name(std::string_view name) {
  // Cuts at the first separator, so later ones stay in the reason. Without a separator the whole
  // name is the code.
  const auto at = name.find(SEPARATOR);
  if (at == std::string_view::npos) return {std::string(name), ""};
  return {std::string(name.substr(0, at)), std::string(name.substr(at + SEPARATOR.size()))};
}

Verdict of_error_text(std::string_view text) {
  constexpr std::string_view AWS_ERROR = "An error occurred (";
  if (text.rfind(AWS_ERROR, 0) == 0) {
    // In "An error occurred (AccessDenied) when calling ...", the code is the text between the
    // parentheses and the phrase search covers what follows. Without a closing parenthesis the
    // text falls through to the checks below.
    const auto close = text.find(')', AWS_ERROR.size());
    if (close != std::string_view::npos)
      return of(text.substr(AWS_ERROR.size(), close - AWS_ERROR.size()), reason_in(text.substr(close)));
  }
  // The time limit's and the memory budget's own texts (aws::OutOfTime, aws::ListingTooLarge).
  if (text.find("the scan's time limit") != std::string_view::npos) return {.kind = Kind::OUT_OF_TIME, .code = "OutOfTime"};
  if (text.rfind("listing too large for the memory budget", 0) == 0) return {.kind = Kind::BUDGET, .code = "ListingTooLarge"};
  return {.kind = Kind::OTHER};
}

namespace {
// Both the writer and the reader of region reasons depend on this prefix, including its open
// parenthesis.
constexpr std::string_view REFUSED_REGION = "every call was refused (";
constexpr std::string_view NO_ANSWER_REGION = "no answer from its endpoints";
}  // namespace

std::string refused_region_reason(std::string_view failure_name) {
  return std::string(REFUSED_REGION) + std::string(failure_name) + ")";
}

Verdict of_region_reason(std::string_view reason) {
  // The size check ensures there is something after the prefix, and the extra 1 drops only the
  // final parenthesis, so parentheses within the name survive.
  if (reason.rfind(REFUSED_REGION, 0) == 0 && reason.size() > REFUSED_REGION.size() && reason.back() == ')')
    return of_name(reason.substr(REFUSED_REGION.size(), reason.size() - REFUSED_REGION.size() - 1));
  if (reason.rfind(NO_ANSWER_REGION, 0) == 0) return {.kind = Kind::TIMED_OUT, .code = "TransportError"};
  // An unrecognised reason is kept whole as the code and is not passed through of(), so even a
  // bare "AccessDenied" is OTHER here.
  return {.kind = Kind::OTHER, .code = std::string(reason)};
}

}  // namespace drossmark::core::failure_verdict
