// The credential chain with temporary config files and fake STS, container and instance metadata
// endpoints on 127.0.0.1.
#include "aws/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "aws/env_guard.hpp"
#include "aws/session.hpp"
#include "drossmark/util/log.hpp"
#include "support/http_server.hpp"

namespace fs = std::filesystem;
using drossmark::Json;
using drossmark::Timestamp;
using drossmark::testing::EnvGuard;
using drossmark::testing::HttpServer;

namespace {

std::string sts_answer(const std::string& action, const std::string& key, const std::string& expiration) {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>role-secret</SecretAccessKey><SessionToken>role-token</SessionToken>"
         "<Expiration>" + expiration + "</Expiration></Credentials></" + action + "Result><ResponseMetadata>"
         "<RequestId>req-1</RequestId></ResponseMetadata></" + action + "Response>";
}

class CredentialsTest : public ::testing::Test {
 protected:
  CredentialsTest() : clock_(Timestamp::utc(2025, 1, 15, 10, 30)) {
    drossmark::set_default_clock(&clock_);
    dir_ = fs::temp_directory_path() / ("drossmark-creds-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  ~CredentialsTest() override {
    drossmark::set_default_clock(nullptr);
    fs::remove_all(dir_);
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  void use_files(const std::string& config, const std::string& credentials) {
    write("config", config);
    write("credentials", credentials);
    env_.set("AWS_CONFIG_FILE", (dir_ / "config").string());
    env_.set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / "credentials").string());
  }

  EnvGuard env_;
  drossmark::ManualClock clock_;
  fs::path dir_;
};

const char* kCredentialsFile = R"(# keys per profile
[default]
aws_access_key_id = AKIDDEFAULT
aws_secret_access_key = default-secret

[dev]
aws_access_key_id=AKIDDEV
aws_secret_access_key=dev-secret
aws_session_token=dev-token
)";

const char* kConfigFile = "[default]\r\nregion = eu-west-1\r\n"
                          R"(
[profile dev]
region = us-west-2
s3 =
    max_concurrent_requests = 20
output = json

[profile cfgonly]
aws_access_key_id = AKIDCFG
aws_secret_access_key = cfg-secret

[profile role]
role_arn = arn:aws:iam::111122223333:role/Audit
source_profile = dev
external_id = ext-42
role_session_name = audit-session
duration_seconds = 1800

[profile loop1]
role_arn = arn:aws:iam::111122223333:role/A
source_profile = loop2

[profile loop2]
role_arn = arn:aws:iam::111122223333:role/B
source_profile = loop1

[profile mfa]
role_arn = arn:aws:iam::111122223333:role/A
source_profile = dev
mfa_serial = arn:aws:iam::111122223333:mfa/me

[sso-session corp]
sso_region = us-east-1

[notaprofile]
aws_access_key_id = AKIDWRONG
aws_secret_access_key = wrong
)";

}  // namespace

TEST(SharedFiles, ParsesProfilesCommentsAndNestedKeys) {
  auto config = aws::parse_shared_file(kConfigFile, true);
  EXPECT_EQ(config.at("default").at("region"), "eu-west-1");
  EXPECT_EQ(config.at("dev").at("region"), "us-west-2");
  EXPECT_EQ(config.at("dev").at("output"), "json");
  EXPECT_EQ(config.at("dev").count("max_concurrent_requests"), 0u);
  EXPECT_EQ(config.count("notaprofile"), 0u);  // config sections need "profile "
  EXPECT_EQ(config.count("corp"), 0u);
  auto creds = aws::parse_shared_file(kCredentialsFile, false);
  EXPECT_EQ(creds.at("dev").at("aws_session_token"), "dev-token");
}

TEST_F(CredentialsTest, EnvironmentAndProfilesInTheirOrder) {
  use_files(kConfigFile, kCredentialsFile);
  auto get = [](std::optional<std::string> profile) { return aws::default_credentials_provider({.profile = profile})->get(); };

  EXPECT_EQ(get(std::nullopt).access_key_id, "AKIDDEFAULT");
  auto dev = get("dev");
  EXPECT_EQ(dev.access_key_id, "AKIDDEV");
  EXPECT_EQ(dev.session_token, "dev-token");
  EXPECT_EQ(get("cfgonly").access_key_id, "AKIDCFG");

  env_.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env_.set("AWS_SECRET_ACCESS_KEY", "env-secret");
  env_.set("AWS_SESSION_TOKEN", "env-token");
  auto env_creds = aws::default_credentials_provider({});
  EXPECT_EQ(env_creds->get().access_key_id, "AKIDENV");
  EXPECT_EQ(env_creds->get().session_token, "env-token");
  EXPECT_EQ(env_creds->method(), "env");
  // AWS_PROFILE does not outrank the environment's keys; a profile named explicitly does.
  env_.set("AWS_PROFILE", "dev");
  EXPECT_EQ(get(std::nullopt).access_key_id, "AKIDENV");
  EXPECT_EQ(get("dev").access_key_id, "AKIDDEV");

  env_.unset("AWS_SECRET_ACCESS_KEY");
  try {
    get(std::nullopt);
    FAIL();
  } catch (const aws::CredentialsError& e) {
    EXPECT_NE(std::string(e.what()).find("AWS_SECRET_ACCESS_KEY"), std::string::npos) << e.what();
  }
}

TEST_F(CredentialsTest, UnknownProfileAndMissingCredentialsAreClearErrors) {
  use_files(kConfigFile, kCredentialsFile);
  try {
    aws::make_session({.profile = "nosuch"});
    FAIL() << "an unknown profile must fail";
  } catch (const aws::CredentialsError& e) {
    EXPECT_NE(std::string(e.what()).find("(nosuch)"), std::string::npos) << e.what();
  }
  env_.set("AWS_PROFILE", "alsonot");
  EXPECT_THROW(aws::default_credentials_provider({}), aws::CredentialsError);
  env_.unset("AWS_PROFILE");

  use_files("", "");
  try {
    aws::default_credentials_provider({})->get();
    FAIL() << "nothing is configured";
  } catch (const aws::CredentialsError& e) {
    std::string what = e.what();
    for (const char* tried : {"AWS_ACCESS_KEY_ID", "web identity", "shared credentials file", "config file",
                              "container credentials", "EC2 instance metadata (disabled by AWS_EC2_METADATA_DISABLED)"})
      EXPECT_NE(what.find(tried), std::string::npos) << tried << " in: " << what;
  }
  use_files(kConfigFile, kCredentialsFile);
  for (std::string bad : {"loop1", "mfa"}) EXPECT_THROW(aws::default_credentials_provider({.profile = bad})->get(), aws::CredentialsError) << bad;
}

TEST_F(CredentialsTest, SessionRegionResolution) {
  use_files(kConfigFile, kCredentialsFile);
  EXPECT_EQ(aws::make_session({})->region_name(), "eu-west-1");
  EXPECT_EQ(aws::make_session({.profile = "dev"})->region_name(), "us-west-2");
  EXPECT_EQ(aws::make_session({.profile = "cfgonly"})->region_name(), std::nullopt);
  env_.set("AWS_DEFAULT_REGION", "ap-south-1");
  EXPECT_EQ(aws::make_session({.profile = "dev"})->region_name(), "ap-south-1");
  env_.set("AWS_REGION", "sa-east-1");
  EXPECT_EQ(aws::make_session({.profile = "dev"})->region_name(), "sa-east-1");
  EXPECT_EQ(aws::make_session({.profile = "dev", .region = "eu-north-1"})->region_name(), "eu-north-1");
  EXPECT_EQ(aws::make_session({.profile = "dev"})->profile_name(), "dev");
}

TEST_F(CredentialsTest, AssumeRoleProfileSignsWithTheSourceAndRenewsBeforeExpiry) {
  HttpServer sts;
  std::atomic<int> calls{0};
  sts.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++calls;
    // Each answer is valid for one hour from the fake clock's start plus n-1 hours.
    res.set_content(sts_answer("AssumeRole", "ASIAROLE" + std::to_string(n),
                               "2025-01-15T" + std::to_string(10 + n) + ":30:00Z"),
                    "text/xml");
  });
  sts.start();
  use_files(kConfigFile, kCredentialsFile);
  env_.set("AWS_ENDPOINT_URL_STS", sts.url());

  auto provider = aws::default_credentials_provider({.profile = "role"});
  auto first = provider->get();
  EXPECT_EQ(first.access_key_id, "ASIAROLE1");
  EXPECT_EQ(first.session_token, "role-token");
  EXPECT_EQ(first.expiration, Timestamp::utc(2025, 1, 15, 11, 30));
  auto reqs = sts.requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (const char* part : {"Action=AssumeRole", "RoleArn=arn%3Aaws%3Aiam%3A%3A111122223333%3Arole%2FAudit",
                           "ExternalId=ext-42", "RoleSessionName=audit-session", "DurationSeconds=1800"})
    EXPECT_NE(reqs[0].body.find(part), std::string::npos) << part << " in " << reqs[0].body;
  EXPECT_NE(reqs[0].header("Authorization").find("Credential=AKIDDEV/"), std::string::npos);
  EXPECT_EQ(reqs[0].header("X-Amz-Security-Token"), "dev-token");

  clock_.advance(50 * 60);  // ten minutes left: kept
  EXPECT_EQ(provider->get().access_key_id, "ASIAROLE1");
  clock_.advance(6 * 60);  // four minutes left: renewed, once, however many threads ask
  std::vector<std::thread> threads;
  std::atomic<int> renewed{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (provider->get().access_key_id == "ASIAROLE2") ++renewed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(renewed, 8);
  EXPECT_EQ(calls, 2);
}

TEST_F(CredentialsTest, FailedRenewalKeepsValidCredentialsAndFailsOnceExpired) {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  aws::RefreshingCredentials provider("test", [&] {
    ++calls;
    if (fail) throw aws::CredentialsError("source down");
    return aws::Credentials{.access_key_id = "A", .secret_access_key = "S", .expiration = clock_.now().plus_seconds(3600)};
  });
  EXPECT_EQ(provider.get().access_key_id, "A");
  fail = true;
  clock_.advance(3600 - 60);
  drossmark::log::Capture capture;
  EXPECT_EQ(provider.get().access_key_id, "A");
  EXPECT_TRUE(capture.contains("source down"));
  clock_.advance(120);
  EXPECT_THROW(provider.get(), aws::CredentialsError);
  EXPECT_EQ(calls, 3);
}

TEST_F(CredentialsTest, WebIdentityFromEnvironmentIsUnsigned) {
  HttpServer sts;
  sts.http().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(sts_answer("AssumeRoleWithWebIdentity", "ASIAWEB", "2025-01-15T11:30:00Z"), "text/xml");
  });
  sts.start();
  write("token", "eyJ.web.token\n");
  env_.set("AWS_ENDPOINT_URL_STS", sts.url());
  env_.set("AWS_WEB_IDENTITY_TOKEN_FILE", (dir_ / "token").string());
  env_.set("AWS_ROLE_ARN", "arn:aws:iam::111122223333:role/Web");
  env_.set("AWS_ROLE_SESSION_NAME", "pod-1");
  auto provider = aws::default_credentials_provider({});
  EXPECT_EQ(provider->get().access_key_id, "ASIAWEB");
  EXPECT_EQ(provider->method(), "assume-role-with-web-identity");
  auto reqs = sts.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  // The token file's trailing line break is not part of the token.
  EXPECT_NE((reqs[0].body + "&").find("WebIdentityToken=eyJ.web.token&"), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[0].body.find("RoleSessionName=pod-1"), std::string::npos) << reqs[0].body;
}

TEST_F(CredentialsTest, ContainerCredentialsWithAuthorizationToken) {
  HttpServer ecs;
  ecs.http().Get("/creds", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "auth-token") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"AccessKeyId":"ASIAECS","SecretAccessKey":"ecs-secret","Token":"ecs-token",)"
                    R"("Expiration":"2025-01-15T16:30:00Z"})",
                    "application/json");
  });
  ecs.http().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"AccessKeyId":"ASIAECS","SecretAccessKey":"LEAKED-SECRET")", "application/json");
  });
  ecs.start();
  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", ecs.url() + "/creds");
  env_.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "auth-token");
  auto creds = aws::default_credentials_provider({})->get();
  EXPECT_EQ(creds.access_key_id, "ASIAECS");
  EXPECT_EQ(creds.session_token, "ecs-token");
  EXPECT_EQ(creds.expiration, Timestamp::utc(2025, 1, 15, 16, 30));

  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", ecs.url() + "/broken");
  try {
    aws::default_credentials_provider({})->get();
    FAIL();
  } catch (const aws::CredentialsError& e) {
    EXPECT_EQ(std::string(e.what()).find("LEAKED"), std::string::npos) << e.what();
  }
  // Plain http only to loopback or the container metadata hosts.
  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds");
  EXPECT_THROW(aws::default_credentials_provider({})->get(), aws::CredentialsError);
}

TEST_F(CredentialsTest, InstanceMetadataWithSessionToken) {
  HttpServer imds;
  imds.http().Put("/latest/api/token", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
      res.status = 400;
      return;
    }
    res.set_content("imds-token", "text/plain");
  });
  auto need_token = [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-token") {
      res.status = 401;
      return false;
    }
    return true;
  };
  imds.http().Get("/latest/meta-data/iam/security-credentials/", [&](const httplib::Request& req, httplib::Response& res) {
    if (need_token(req, res)) res.set_content("instance-role\n", "text/plain");
  });
  imds.http().Get("/latest/meta-data/iam/security-credentials/instance-role",
                  [&](const httplib::Request& req, httplib::Response& res) {
                    if (need_token(req, res))
                      res.set_content(R"({"Code":"Success","AccessKeyId":"ASIAIMDS","SecretAccessKey":"imds-secret",)"
                                      R"("Token":"imds-session","Expiration":"2025-01-15T16:30:00Z"})",
                                      "application/json");
                  });
  imds.start();
  env_.unset("AWS_EC2_METADATA_DISABLED");
  env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url() + "/");
  auto provider = aws::default_credentials_provider({});
  auto creds = provider->get();
  EXPECT_EQ(creds.access_key_id, "ASIAIMDS");
  EXPECT_EQ(creds.session_token, "imds-session");
  EXPECT_EQ(provider->method(), "iam-role");
  EXPECT_EQ(imds.request_count(), 3u);  // token, role name, credentials; not fetched twice
}

TEST_F(CredentialsTest, AssumedRoleSessionFailsAtOnceWithStsMessage) {
  HttpServer sts;
  sts.http().Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not authorized to "
                    "perform sts:AssumeRole</Message></Error><RequestId>r-9</RequestId></ErrorResponse>",
                    "text/xml");
  });
  sts.start();
  auto base = aws::make_session(aws::Credentials{.access_key_id = "AKIDBASE", .secret_access_key = "base-secret"},
                                "us-east-1", sts.url());
  try {
    aws::make_assumed_role_session(base, {.role_arn = "arn:aws:iam::444455556666:role/Audit",
                                          .role_session_name = "drossmark", .external_id = "x"});
    FAIL() << "the role cannot be assumed";
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "AccessDenied");
    EXPECT_NE(std::string(e.what()).find("not authorized"), std::string::npos);
  }
  EXPECT_EQ(sts.request_count(), 1u);  // AccessDenied is not retried
}

// ---- credential_process ---------------------------------------------------------------------------

TEST(CredentialProcessCommandLine, SplitsLikeTheCliWithoutAShell) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"prog a  b\tc", {"prog", "a", "b", "c"}},
      {"'/opt/my tools/prog' --name 'two words'", {"/opt/my tools/prog", "--name", "two words"}},
      {R"("say \"hi\" \\ \d" x)", {R"(say "hi" \ \d)", "x"}},
      {R"(a\ b c\'d)", {"a b", "c'd"}},
      {"x''y \"\" end", {"xy", "", "end"}},
      // Nothing is expanded or interpreted: no variables, substitutions, pipes or separators.
      {"prog $HOME $(id) `id` ~ *;ls|cat", {"prog", "$HOME", "$(id)", "`id`", "~", "*;ls|cat"}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(aws::split_command_line(line), words) << line;
  for (const std::string bad : {"prog 'open", "prog \"open", "prog trailing\\", "   ", ""})
    EXPECT_THROW(aws::split_command_line(bad), aws::CredentialsError) << bad;
}

class ProcessCredentialsTest : public CredentialsTest {
 protected:
  // An executable script in the test folder; its path.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
};

TEST_F(ProcessCredentialsTest, RunsTheCommandWithoutAShellAndRenewsAtItsExpiration) {
  // Each run counts itself and records its arguments, one a line.
  script("cred proc", R"(n=$(cat "$0.count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$0.count"
printf '%s\n' "$@" > "$0.args"
printf '{"Version": 1, "AccessKeyId": "ASIAPROC%s", "SecretAccessKey": "proc-secret", "SessionToken": "proc-token", "Expiration": "2025-01-15T11:30:00Z"}' "$n"
)");
  const std::string pwned = (dir_ / "pwned").string();
  use_files("[profile proc]\ncredential_process = '" + (dir_ / "cred proc").string() +
                "' --profile 'two words' \"$(touch " + pwned + ")\" ;touch " + pwned + "\n",
            "");
  auto provider = aws::default_credentials_provider({.profile = "proc"});
  auto first = provider->get();
  EXPECT_EQ(first.access_key_id, "ASIAPROC1");
  EXPECT_EQ(first.secret_access_key, "proc-secret");
  EXPECT_EQ(first.session_token, "proc-token");
  EXPECT_EQ(first.expiration, Timestamp::utc(2025, 1, 15, 11, 30));
  EXPECT_EQ(provider->method(), "custom-process");
  std::ifstream args(dir_ / "cred proc.args");
  std::stringstream got;
  got << args.rdbuf();
  EXPECT_EQ(got.str(), "--profile\ntwo words\n$(touch " + pwned + ")\n;touch\n" + pwned + "\n");
  EXPECT_FALSE(fs::exists(pwned)) << "the command line went through a shell";

  clock_.advance(50 * 60);  // ten minutes left: the process is not asked again
  EXPECT_EQ(provider->get().access_key_id, "ASIAPROC1");
  clock_.advance(6 * 60);  // four minutes left: renewed
  EXPECT_EQ(provider->get().access_key_id, "ASIAPROC2");
}

TEST_F(ProcessCredentialsTest, FailuresAreClearAndNeverShowTheOutput) {
  struct Case {
    std::string body;     // the script's body
    std::string message;  // expected in the error
  };
  const std::vector<Case> cases = {
      {"echo 'SSO token expired; log in again' >&2; echo '{\"LEAK\": 1}'; exit 3\n",
       "exited with status 3: SSO token expired; log in again"},
      {"echo 'AKIDLEAK LEAK-secret'\n", "is not JSON"},
      {"echo '[\"LEAK\"]'\n", "is not a JSON object"},
      {"echo '{\"AccessKeyId\": \"AKIDLEAK\", \"SecretAccessKey\": \"LEAK\"}'\n",
       "has no Version; Version 1 is expected"},
      {"echo '{\"Version\": 2, \"AccessKeyId\": \"AKIDLEAK\", \"SecretAccessKey\": \"LEAK\"}'\n",
       "has Version 2; only Version 1 is supported"},
      {"echo '{\"Version\": \"1\", \"AccessKeyId\": \"AKIDLEAK\", \"SecretAccessKey\": \"LEAK\"}'\n",
       "has Version of another type"},
      {"echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDLEAK\"}'\n", "lacks SecretAccessKey"},
      {"echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDLEAK\", \"SecretAccessKey\": \"LEAK\", \"Expiration\": "
       "\"soon\"}'\n",
       "is not an ISO 8601 time"},
      {"kill -9 $$\n", "was ended by signal 9"},
  };
  std::string config;
  for (std::size_t i = 0; i < cases.size(); ++i)
    config += "[profile p" + std::to_string(i) +
              "]\ncredential_process = " + script("c" + std::to_string(i), cases[i].body) + "\n";
  config += "[profile missing]\ncredential_process = " + (dir_ / "no-such-program").string() + " --x\n";
  use_files(config, "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string profile = "p" + std::to_string(i);
    try {
      aws::default_credentials_provider({.profile = profile})->get();
      ADD_FAILURE() << cases[i].message;
    } catch (const aws::CredentialsError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("credential_process of profile \"" + profile + "\""), std::string::npos) << what;
      EXPECT_NE(what.find(cases[i].message), std::string::npos) << what;
      EXPECT_EQ(what.find("LEAK"), std::string::npos) << what;
    }
  }
  try {
    aws::default_credentials_provider({.profile = "missing"})->get();
    ADD_FAILURE() << "the program does not exist";
  } catch (const aws::CredentialsError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot run"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("no-such-program"), std::string::npos) << e.what();
  }
}

// ---- IAM Identity Center (SSO) --------------------------------------------------------------------

namespace {
const char* kSsoToken = "sso-bearer-TOKEN-value";

const char* kSsoConfig = R"([profile sso-dev]
sso_session = corp
sso_account_id = 111122223333
sso_role_name = ReadOnly
region = us-west-2

[sso-session corp]
sso_start_url = https://corp.awsapps.com/start
sso_region = eu-west-1

[profile legacy]
sso_start_url = https://legacy.awsapps.com/start
sso_region = us-east-1
sso_account_id = 444455556666
sso_role_name = Audit

[profile via-sso]
role_arn = arn:aws:iam::777788889999:role/Scan
source_profile = sso-dev

[profile lost]
sso_session = nowhere
sso_account_id = 111122223333
sso_role_name = ReadOnly
)";
}  // namespace

class SsoCredentialsTest : public CredentialsTest {
 protected:
  SsoCredentialsTest() {
    portal_.http().Get("/federation/credentials", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("x-amz-sso_bearer_token") != kSsoToken) {
        res.status = 401;
        res.set_content(R"({"message":"Session token not found or invalid"})", "application/json");
        return;
      }
      res.set_content(R"({"roleCredentials":{"accessKeyId":"ASIASSO","secretAccessKey":"sso-secret",)"
                      R"("sessionToken":"sso-session","expiration":1736944200000}})",
                      "application/json");
    });
    portal_.start();
    env_.set("HOME", dir_.string());
    env_.set("AWS_ENDPOINT_URL_SSO", portal_.url());
    use_files(kSsoConfig, "");
  }
  void cache_token(const std::string& key, const std::string& token, const std::string& expires_at) {
    fs::create_directories(dir_ / ".aws/sso/cache");
    std::ofstream(dir_ / ".aws/sso/cache" / (aws::sso_cache_key(key) + ".json")) << Json{
        {"startUrl", "https://corp.awsapps.com/start"},
        {"region", "eu-west-1"},
        {"accessToken", token},
        {"expiresAt", expires_at}}.dump();
  }
  HttpServer portal_;
};

TEST_F(SsoCredentialsTest, ProfilesGetRoleCredentialsFromThePortalWithTheCachedToken) {
  // The cache file is named by the SHA-1 of the session name, or of the start URL for a legacy profile.
  EXPECT_EQ(aws::sso_cache_key("corp"), "ee0bfd2552fbd840c02cc48b6e823320543c450f");
  cache_token("corp", kSsoToken, "2025-01-15T18:30:00Z");
  // Older CLI versions write the expiry with a "UTC" suffix.
  cache_token("https://legacy.awsapps.com/start", kSsoToken, "2025-01-15T18:30:00UTC");

  auto provider = aws::default_credentials_provider({.profile = "sso-dev"});
  auto creds = provider->get();
  EXPECT_EQ(creds.access_key_id, "ASIASSO");
  EXPECT_EQ(creds.secret_access_key, "sso-secret");
  EXPECT_EQ(creds.session_token, "sso-session");
  EXPECT_EQ(creds.expiration, Timestamp::utc(2025, 1, 15, 12, 30));
  EXPECT_EQ(provider->method(), "sso");
  EXPECT_EQ(aws::default_credentials_provider({.profile = "legacy"})->get().access_key_id, "ASIASSO");

  auto reqs = portal_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/federation/credentials?role_name=ReadOnly&account_id=111122223333");
  EXPECT_EQ(reqs[1].target, "/federation/credentials?role_name=Audit&account_id=444455556666");
  EXPECT_EQ(reqs[0].header("Authorization"), "");  // the bearer token is the only proof

  // An SSO profile can be the source of a role profile.
  HttpServer sts;
  sts.http().Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(sts_answer("AssumeRole", "ASIAROLE", "2025-01-15T11:30:00Z"), "text/xml");
  });
  sts.start();
  env_.set("AWS_ENDPOINT_URL_STS", sts.url());
  EXPECT_EQ(aws::default_credentials_provider({.profile = "via-sso"})->get().access_key_id, "ASIAROLE");
  ASSERT_EQ(sts.request_count(), 1u);
  EXPECT_NE(sts.requests()[0].header("Authorization").find("Credential=ASIASSO/"), std::string::npos);
  EXPECT_EQ(sts.requests()[0].header("X-Amz-Security-Token"), "sso-session");
}

TEST_F(SsoCredentialsTest, AMissingExpiredOrRefusedLoginAsksForANewOne) {
  auto expect_login = [&](const std::string& why) {
    try {
      aws::default_credentials_provider({.profile = "sso-dev"})->get();
      ADD_FAILURE() << why;
    } catch (const aws::CredentialsError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("run aws sso login --profile sso-dev"), std::string::npos) << why << ": " << what;
      EXPECT_EQ(what.find("TOKEN"), std::string::npos) << why << ": " << what;
    }
  };
  expect_login("no cached login");
  cache_token("corp", kSsoToken, "2025-01-15T10:29:59Z");
  expect_login("the cached login expired a second ago");
  EXPECT_EQ(portal_.request_count(), 0u);
  cache_token("corp", "revoked-TOKEN", "2025-01-15T18:30:00Z");
  expect_login("the portal refuses the token");
  EXPECT_EQ(portal_.request_count(), 1u);  // 401 is not retried

  try {
    aws::default_credentials_provider({.profile = "lost"})->get();
    ADD_FAILURE() << "the session section is missing";
  } catch (const aws::CredentialsError& e) {
    EXPECT_NE(std::string(e.what()).find("no [sso-session nowhere] section"), std::string::npos) << e.what();
  }
}
