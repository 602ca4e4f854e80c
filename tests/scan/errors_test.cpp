/*
 * Checks how classify turns a thrown error into an exit code, a message and a hint. Errors are
 * wrapped by report_of, so classify sees them as exception pointers without a throw in each case.
 * One table covers codes and messages; the checks after it cover hints, where the wording of an
 * AWS refusal matters. The last test fixes the numbers behind the codes.
 */
#include "drossmark/scan/errors.hpp"

#include <gtest/gtest.h>

#include "aws/api.hpp"

namespace drossmark::scan::errors {
namespace {

// E is deduced from the argument's static type, and make_exception_ptr stores a copy of that type.
// Pass the concrete error: one passed through a base reference would be sliced, and classify would
// see only the base.
template <class E>
Report report_of(E error) {
  return classify(std::make_exception_ptr(error));
}

// Neither the exception type nor the HTTP status settles the outcome alone. ExpiredToken and
// ThrottlingException are both a ServiceError with status 400, yet the first gives ACCESS and the
// second ERROR, so the AWS error code decides.
TEST(Errors, EachKindOfFailureHasItsExitCode) {
  struct Case {
    Report report;
    ExitCode code;
    // A part of the message, not all of it: "No findings database" is enough for "No findings
    // database at x".
    const char* text;
  } cases[] = {
      {report_of(UsageError("--discount: bad")), ExitCode::USAGE, "--discount: bad"},
      {report_of(CliError(ExitCode::ERROR, "No findings database at x")), ExitCode::ERROR, "No findings database"},
      {report_of(aws::CredentialsError("Unable to locate credentials")), ExitCode::ACCESS, "No usable AWS credentials"},
      {report_of(aws::CredentialsError("The config profile (nope) could not be found in ~/.aws/config")),
       ExitCode::ACCESS, "Unknown AWS profile: The config profile (nope)"},
      {report_of(aws::ServiceError("InvalidClientTokenId", "bad token", 403, "GetCallerIdentity")), ExitCode::ACCESS,
       "AWS rejected the credentials"},
      {report_of(aws::ServiceError("ExpiredToken", "expired", 400, "GetCallerIdentity")), ExitCode::ACCESS,
       "AWS rejected the credentials"},
      {report_of(aws::ServiceError("AccessDenied", "no", 403, "ListAccounts")), ExitCode::ACCESS, "Access denied"},
      {report_of(aws::ServiceError("UnauthorizedOperation", "no", 403, "DescribeRegions")), ExitCode::ACCESS,
       "Access denied"},
      {report_of(aws::ServiceError("AuthorizationError", "no", 403, "ListTopics")), ExitCode::ACCESS,
       "Access denied"},  // SNS's code for a refusal
      {report_of(aws::ServiceError("ThrottlingException", "slow down", 400, "DescribeRegions")), ExitCode::ERROR,
       "ThrottlingException"},
      {report_of(aws::TransportError("connection refused")), ExitCode::ERROR, "Could not reach AWS"},
      {report_of(std::runtime_error("disk full")), ExitCode::ERROR, "disk full"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.report.code, c.code) << c.report.message;
    EXPECT_NE(c.report.message.find(c.text), std::string::npos) << c.report.message;
  }
  EXPECT_NE(report_of(aws::CredentialsError("none")).hint.find("--profile"), std::string::npos);
  EXPECT_NE(report_of(aws::ServiceError("AccessDenied", "no")).hint.find("drossmark permissions"), std::string::npos);
  // A missing grant is what the printed policy fixes; a service control policy's deny is not.
  const std::string prefix = "User: arn:aws:sts::111122223333:assumed-role/Scan/s is not authorized to perform: "
                             "organizations:ListAccounts ";
  EXPECT_NE(report_of(aws::ServiceError("AccessDenied", prefix + "because no identity-based policy allows the "
                                                                 "organizations:ListAccounts action"))
                .hint.find("drossmark permissions"),
            std::string::npos);
  // Without a reason (S3's "Access Denied", an older "is not authorized to perform") the hint does not
  // claim the policy lacks the action; with "no identity-based policy allows" it need not hedge.
  EXPECT_NE(report_of(aws::ServiceError("AccessDenied", "Access Denied")).hint.find("AWS did not say why"),
            std::string::npos);
  EXPECT_NE(report_of(aws::ServiceError("AccessDenied", prefix + "on resource: arn:aws:organizations::111122223333:"
                                                                 "account/*"))
                .hint.find("AWS did not say why"),
            std::string::npos);
  EXPECT_EQ(report_of(aws::ServiceError("AccessDenied", prefix + "because no identity-based policy allows the "
                                                                 "organizations:ListAccounts action"))
                .hint.find("AWS did not say why"),
            std::string::npos);
  // The prefix is the same as in the missing-grant case above, so only the reason at its end can
  // change the hint. The exit code stays ACCESS either way.
  const Report denied =
      report_of(aws::ServiceError("AccessDenied", prefix + "with an explicit deny in a service control policy"));
  EXPECT_EQ(denied.code, ExitCode::ACCESS);
  EXPECT_EQ(denied.hint.find("drossmark permissions"), std::string::npos) << denied.hint;
  EXPECT_NE(denied.hint.find("explicit deny in a service control policy"), std::string::npos) << denied.hint;
}

TEST(Errors, ExitCodesAreDistinctAndStable) {
  // Literal numbers make a reordered or inserted enumerator fail here. The table above has no case
  // for OK or PARTIAL.
  EXPECT_EQ(to_int(ExitCode::OK), 0);
  EXPECT_EQ(to_int(ExitCode::ERROR), 1);
  EXPECT_EQ(to_int(ExitCode::USAGE), 2);
  EXPECT_EQ(to_int(ExitCode::PARTIAL), 3);
  EXPECT_EQ(to_int(ExitCode::ACCESS), 4);
}

}  // namespace
}  // namespace drossmark::scan::errors
