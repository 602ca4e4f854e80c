#include "drossmark/scan/errors.hpp"

#include "aws/api.hpp"
#include "drossmark/core/exceptions.hpp"
#include "drossmark/core/failure_verdict.hpp"

namespace drossmark::scan::errors {
namespace {
namespace failure = core::failure_verdict;

// The identity is known but may not make the call: a policy refused it, or the account has not
// subscribed to the service.
bool is_refused_right_code(const std::string& code) {
  return failure::is_refusal_code(code) || code == "OptInRequired";
}

const char* CREDENTIALS_HINT =
    "Give credentials as the AWS CLI takes them: --profile NAME (or AWS_PROFILE), or AWS_ACCESS_KEY_ID and "
    "AWS_SECRET_ACCESS_KEY in the environment, or a role of the machine you run on.";
const char* PERMISSIONS_HINT = "`drossmark permissions` prints the IAM policy the scan needs.";
// AWS's message says nothing of why (S3's "Access Denied", an older "User: ... is not authorized to
// perform: X"): the policy may lack the action, or a deny the policy cannot end may be what refused it.
const char* UNEXPLAINED_HINT =
    "AWS did not say why it refused: the identity's policy may lack the action, or a service control policy "
    "or the resource's own policy may deny it. `drossmark permissions` prints the IAM policy the scan needs.";
}  // namespace

bool is_access_denied_code(const std::string& code) {
  return failure::is_rejected_identity_code(code) || is_refused_right_code(code);
}

Report classify(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CliError& e) {
    return {e.code(), e.what(), e.hint()};
  } catch (const aws::CredentialsError& e) {
    const std::string text = e.what();
    if (text.find("profile") != std::string::npos && text.find("could not be found") != std::string::npos)
      return {ExitCode::ACCESS, "Unknown AWS profile: " + text,
              "`aws configure list-profiles` lists the profiles of this machine."};
    return {ExitCode::ACCESS, "No usable AWS credentials: " + text, CREDENTIALS_HINT};
  } catch (const aws::ServiceError& e) {
    const failure::Verdict verdict = failure::of(e);
    if (verdict.kind == failure::Kind::REJECTED)
      return {ExitCode::ACCESS, std::string("AWS rejected the credentials: ") + e.what(), CREDENTIALS_HINT};
    if (is_refused_right_code(e.code())) {
      // A deny no grant ends (a service control policy, an explicit deny, a boundary) is not fixed by the
      // policy `drossmark permissions` prints: say what AWS said instead.
      if (verdict.denied() || verdict.by == failure::Refuser::RESOURCE)
        return {ExitCode::ACCESS, std::string("Access denied: ") + e.what(),
                "AWS says why: " + verdict.reason +
                    ". No grant in the identity's own policy ends that: the policy that refuses it must change."};
      if (verdict.unexplained())
        return {ExitCode::ACCESS, std::string("Access denied: ") + e.what(), UNEXPLAINED_HINT};
      return {ExitCode::ACCESS, std::string("Access denied: ") + e.what(), PERMISSIONS_HINT};
    }
    return {ExitCode::ERROR, e.what(), ""};
  } catch (const aws::ReadOnlyViolation& e) {
    return {ExitCode::ERROR, std::string("Refused a call that is not read-only: ") + e.what(), ""};
  } catch (const aws::TransportError& e) {
    return {ExitCode::ERROR, std::string("Could not reach AWS: ") + e.what(),
            "Check the network, a proxy (HTTPS_PROXY) or AWS_ENDPOINT_URL."};
  } catch (const core::exceptions::PricingError& e) {
    return {ExitCode::ERROR, e.what(), "--pricing-snapshot FILE names another pricing snapshot."};
  } catch (const std::exception& e) {
    return {ExitCode::ERROR, e.what(), ""};
  } catch (...) {
    return {ExitCode::ERROR, "unknown error", ""};
  }
}

}  // namespace drossmark::scan::errors
