// Credentials as the AWS CLI takes them, through the real binary: an SSO profile with a fake portal,
// credential_process profiles with fake processes, and a verbose organization scan that logs every
// AWS call and not one secret.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "aws/credentials.hpp"
#include "aws/http.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/time.hpp"
#include "e2e/process.hpp"
#include "support/http_server.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {
namespace {
namespace fs = std::filesystem;

// Gives each test a home directory of its own, which is the only state its steps share. A test
// fills it with write() and script(), then drossmark() runs the real binary with an environment
// isolated to that home, so profiles, cached logins and the findings store come from there and not
// from the developer's machine. Files must be written before the run that is to read them.
class CredentialsEndToEnd : public ::testing::Test {
 protected:
  fs::path home;

  void SetUp() override {
    // The process id keeps parallel runs of the suite apart and the test name keeps the tests of
    // one process apart, so none finds the profiles or the store of another.
    home = fs::temp_directory_path() / ("drossmark-cred-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home / ".aws");
  }
  void TearDown() override { fs::remove_all(home); }

  void write(const fs::path& relative, const std::string& text) {
    // The parent is created first because an output stream makes a missing file but not a missing
    // folder.
    fs::create_directories((home / relative).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // process started next reads it. An existing file is replaced, which the single sign-on test
    // relies on to swap a live login for an expired one.
    std::ofstream(home / relative) << text;
  }
  std::string script(const std::string& name, const std::string& body) {
    write(name, "#!/bin/sh\n" + body);
    // A file written through a stream has no execute bit, and without it the credential process
    // could not be started by its path.
    fs::permissions(home / name, fs::perms::owner_all);
    return (home / name).string();
  }

  ProcessResult drossmark(std::vector<std::string> args, const MotoServer* moto,
                          const std::map<std::string, std::optional<std::string>>& extra = {}) {
    // The arguments are taken by value so that the binary's path can be put in front without
    // touching the caller's list, which one test uses for two runs.
    args.insert(args.begin(), DROSSMARK_BINARY);
    // A null moto leaves the run without an endpoint for the emulator.
    auto env = isolated_aws_env(home.string(),
                                moto ? std::optional<std::string>(moto->gap_filled_url()) : std::nullopt);
    // Applied last, so a test's own settings win over the isolated defaults of the same name.
    for (const auto& [k, v] : extra) env[k] = v;
    return run_process(args, env);
  }
  std::string db() const { return (home / "findings.db").string(); }
};

// Every secret the run was given, and the marks of signatures and presigned addresses.
void expect_no_secret(const ProcessResult& run, const std::vector<std::string>& secrets) {
  // Matching is by substring, so an entry must not be empty: an empty string is found at position
  // 0 of any output and would fail the check.
  std::vector<std::string> marks = secrets;
  for (const char* m : {"Signature=", "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token",
                        "x-amz-sso_bearer_token", "Authorization"})
    marks.push_back(m);
  for (const auto& m : marks) {
    EXPECT_EQ(run.out.find(m), std::string::npos) << m << " on stdout";
    EXPECT_EQ(run.err.find(m), std::string::npos) << m << " on stderr";
  }
}

TEST_F(CredentialsEndToEnd, SsoProfileScansWithThePortalsCredentialsAndAsksForALoginOnceExpired) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const std::string token = "sso-e2e-TOKEN-1f2e3d", secret = "sso-e2e-SECRET-9a8b",
                    session_token = "sso-e2e-SESSION-7c6d";
  HttpServer portal;
  // The portal states expiry in milliseconds since the epoch, so microseconds are divided by 1000:
  // 1700000000000000 becomes 1700000000000.
  const long long expires_ms = (default_clock().now().plus_seconds(3600).unix_micros()) / 1000;
  portal.http().Get("/federation/credentials", [&](const httplib::Request& req, httplib::Response& res) {
    // Any token but the cached one gets a 401, so a successful scan also shows that the binary
    // read the login from the cache file and sent it in this header.
    if (req.get_header_value("x-amz-sso_bearer_token") != token) {
      res.status = 401;
      res.set_content(R"({"message":"Session token not found or invalid"})", "application/json");
      return;
    }
    res.set_content(Json{{"roleCredentials",
                          {{"accessKeyId", "ASIASSOE2E"},
                           {"secretAccessKey", secret},
                           {"sessionToken", session_token},
                           {"expiration", expires_ms}}}}
                        .dump(),
                    "application/json");
  });
  portal.start();
  // The session's region differs from the profile's on purpose: the log line expected below names
  // eu-west-1, which shows that the portal call takes sso_region and not region.
  write(".aws/config", R"([profile sso-dev]
sso_session = corp
sso_account_id = 123456789012
sso_role_name = ReadOnly
region = us-east-1

[sso-session corp]
sso_start_url = https://corp.awsapps.com/start
sso_region = eu-west-1
)");
  // The file name is derived from the session name, not the profile, so both calls write the same
  // file and the second replaces the first login.
  auto cache = [&](const Timestamp& expires) {
    write(".aws/sso/cache/" + aws::sso_cache_key("corp") + ".json",
          Json{{"accessToken", token}, {"expiresAt", expires.isoformat()}}.dump());
  };
  cache(default_clock().now().plus_seconds(3600));

  // Both runs use the same arguments, so the expiry in the cache is all that differs between them.
  const std::vector<std::string> scan = {"scan",    "--profile",   "sso-dev", "--region", "us-east-1",
                                         "--rules", "AWS-NGW-001", "--db",    db(),       "-vv"};
  const auto ok = drossmark(scan, moto, {{"AWS_ENDPOINT_URL_SSO", portal.url()}});
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.err.find("Found credentials: sso"), std::string::npos) << ok.err;
  EXPECT_NE(ok.err.find("DEBUG aws.client: sso GetRoleCredentials eu-west-1: HTTP 200, attempt 1/"),
            std::string::npos)
      << ok.err;
  // Fatal on failure, because the next check reads the first request and there must be one.
  ASSERT_EQ(portal.request_count(), 1u);
  EXPECT_EQ(portal.requests()[0].target,
            "/federation/credentials?role_name=ReadOnly&account_id=123456789012");
  expect_no_secret(ok, {token, secret, session_token});

  // One minute in the past. The token itself is unchanged, so only its expiry can make the second
  // run fail.
  cache(default_clock().now().plus_seconds(-60));
  const auto expired = drossmark(scan, moto, {{"AWS_ENDPOINT_URL_SSO", portal.url()}});
  EXPECT_EQ(expired.exit_code, 4) << expired.out << expired.err;
  EXPECT_NE(expired.err.find("run aws sso login --profile sso-dev"), std::string::npos) << expired.err;
  EXPECT_EQ(portal.request_count(), 1u);  // an expired login is not sent
  expect_no_secret(expired, {token});
}

TEST_F(CredentialsEndToEnd, CredentialProcessProfileScansAndAFailingProcessSaysWhy) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  // The single quotes let the shell pass the JSON through with its double quotes intact.
  const std::string good = script(
      "bin/creds",
      "echo '{\"Version\": 1, \"AccessKeyId\": \"ASIAPROCE2E\", \"SecretAccessKey\": \"proc-e2e-SECRET\", "
      "\"SessionToken\": \"proc-e2e-SESSION\"}'\n");
  const std::string bad = script("bin/expired", "echo 'not logged in: run corp-login' >&2\nexit 1\n");
  // The good profile carries extra arguments after the path, so its value has to be run as a
  // command line and not as a bare file name. The script ignores them.
  write(".aws/config", "[profile proc]\ncredential_process = " + good +
                           " --account audit\n\n[profile broken]\n" + "credential_process = " + bad + "\n");

  const auto ok = drossmark(
      {"scan", "--profile", "proc", "--region", "us-east-1", "--rules", "AWS-NGW-001", "--db", db(), "-vv"},
      moto);
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.err.find("Found credentials: custom-process"), std::string::npos) << ok.err;
  expect_no_secret(ok, {"proc-e2e-SECRET", "proc-e2e-SESSION"});

  // Run without -vv: the reason, with the exit status and what the process wrote to standard
  // error, has to show at the default verbosity.
  const auto failed = drossmark(
      {"scan", "--profile", "broken", "--region", "us-east-1", "--rules", "AWS-NGW-001", "--db", db()}, moto);
  EXPECT_EQ(failed.exit_code, 4) << failed.out << failed.err;
  EXPECT_NE(
      failed.err.find("credential_process of profile \"broken\" exited with status 1: not logged in: run "
                      "corp-login"),
      std::string::npos)
      << failed.err;
}

// The management identity signs with a session token; each member account is scanned with a role
// that a fake STS hands out, so every secret of the run is known here and can be looked for.
TEST_F(CredentialsEndToEnd, VerboseOrganizationScanLogsEachAwsCallAndNoSecret) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  // The script prints one JSON object, so the member's account id, which the emulator chooses, can
  // be read back here. The bucket is created now because the scan is told to store its result
  // there.
  const Json org = Json::parse(moto->run_python(R"(import boto3, json
org = boto3.client("organizations")
org.create_organization(FeatureSet="ALL")
member = org.create_account(Email="m@example.com", AccountName="member")["CreateAccountStatus"]["AccountId"]
boto3.client("s3").create_bucket(Bucket="scan-history")
print(json.dumps({"member": member}))
)"));
  const std::string member = org["member"];
  const std::string management_secret = "management-SECRET-8d7c",
                    management_token = "management-SESSION-6b5a", member_secret = "member-SECRET-5e4f",
                    member_token = "member-SESSION-3a2b";

  HttpServer sts;
  const std::string expiration = default_clock().now().plus_seconds(3600).isoformat();
  // STS takes its actions as form posts to the same path, so one handler serves both and tells
  // them apart by the Action in the body.
  sts.http().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string ns = " xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"";
    if (req.body.find("Action=AssumeRole") != std::string::npos) {
      res.set_content("<AssumeRoleResponse" + ns +
                          "><AssumeRoleResult><Credentials><AccessKeyId>ASIAMEMBERE2E" +
                          "</AccessKeyId><SecretAccessKey>" + member_secret +
                          "</SecretAccessKey><SessionToken>" + member_token + "</SessionToken><Expiration>" +
                          expiration + "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>",
                      "text/xml");
      return;
    }
    // The caller is known by the key id that signed the request. A request signed with
    // ASIAMEMBERE2E, the key handed out above, is answered with the member's account, and one
    // signed with AKIAMANAGEMENTE2E with 123456789012.
    const bool as_member =
        req.get_header_value("Authorization").find("Credential=ASIAMEMBERE2E/") != std::string::npos;
    const std::string account = as_member ? member : "123456789012";
    res.set_content("<GetCallerIdentityResponse" + ns + "><GetCallerIdentityResult><Arn>arn:aws:iam::" +
                        account + ":user/audit</Arn><UserId>AIDA</UserId><Account>" + account +
                        "</Account></GetCallerIdentityResult></GetCallerIdentityResponse>",
                    "text/xml");
  });
  sts.start();

  // Only STS is pointed at the fake; the other services go to the emulator.
  const auto run = drossmark({"scan", "--org", "--role-name", "Audit", "--region", "us-east-1", "--rules",
                              "AWS-NGW-001,AWS-S3-001", "--s3-bucket", "scan-history", "--db", db(), "-vv"},
                             moto,
                             {{"AWS_ACCESS_KEY_ID", "AKIAMANAGEMENTE2E"},
                              {"AWS_SECRET_ACCESS_KEY", management_secret},
                              {"AWS_SESSION_TOKEN", management_token},
                              {"AWS_ENDPOINT_URL_STS", sts.url()}});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  int assumed = 0;
  // Each comparison adds 1 or 0. The role must be assumed once although two rules run, and not for
  // the management account.
  for (const auto& r : sts.requests()) assumed += r.body.find("Action=AssumeRole") != std::string::npos;
  EXPECT_EQ(assumed, 1) << "the member account's role";

  // One line per call: service, operation, region, status, attempt and time.
  for (const std::string call :
       {"sts GetCallerIdentity", "sts AssumeRole",
        "organizations ListAccounts us-east-1: HTTP 200, attempt 1/",
        "ec2 DescribeNatGateways us-east-1: HTTP 200, attempt 1/", "s3 ListBuckets", "s3 PutObject"})
    EXPECT_NE(run.err.find("DEBUG aws.client: " + call), std::string::npos) << call << "\n" << run.err;
  EXPECT_NE(run.err.find(" ms\n"), std::string::npos) << run.err;
  expect_no_secret(run, {management_secret, management_token, member_secret, member_token});
}

// No command prints a presigned address; the AWS layer that makes them and the transport that
// fetches them must not log one either, even at debug level.
TEST_F(CredentialsEndToEnd, PresignedAddressesNeverReachTheLog) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  moto->run_python(
      "import boto3\nboto3.client('s3').create_bucket(Bucket='reports')\n"
      "boto3.client('s3').put_object(Bucket='reports', Key='scan.json', Body=b'{}')\n");
  // Set up before the first AWS call, so that signing, fetching and the ordinary call below are
  // all recorded.
  log::Capture capture;  // every level, debug included
  auto s3 = moto->session()->client("s3");
  const std::string url = s3->presign("GetObject", {{"Bucket", "reports"}, {"Key", "scan.json"}}, 600);
  const auto fetched = aws::http::send("GET", url, {}, "", {.bypass_proxy = true});
  // An ordinary call that is expected to log. Its line, checked below, proves that debug records
  // reach the capture; with no records the loop at the end would pass without checking anything.
  s3->call("GetObject", {{"Bucket", "reports"}, {"Key", "scan.json"}});
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  const std::string query = url.substr(url.find('?') + 1);
  // The 16 skips the length of "X-Amz-Signature=". The rest of the query is taken as the
  // signature, which relies on it being the last parameter.
  const std::string signature = query.substr(query.find("X-Amz-Signature=") + 16);
  // An empty signature would be found in every message, so the search below needs a value of real
  // length.
  ASSERT_GT(signature.size(), 20u) << url;
  EXPECT_TRUE(capture.contains("s3 GetObject us-east-1: HTTP 200, attempt 1/"));
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(signature), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("X-Amz-"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(query), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace drossmark::testing
