// The credential chain with temporary config files and fake STS, container and instance metadata
// endpoints on 127.0.0.1.
#include "aws/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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
