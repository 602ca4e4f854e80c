/*
 * Checks that a guarded AWS session lets reads through and stops writes before anything is sent.
 * The allowlist is tried first as a plain function of service and operation name. The guard is
 * then put round a recording fake, to show that call, paginate and presign are all held to it, and
 * round a real client pointed at a local HTTP server, to show that a refused write makes no
 * request. Both guard tests try the refused calls before the permitted ones, so an empty record
 * can only mean that the guard stopped them.
 */
#include "drossmark/providers/aws/session.hpp"

#include <gtest/gtest.h>

#include "aws/session.hpp"
#include "support/fake_aws.hpp"
#include "support/http_server.hpp"

namespace {
using drossmark::Json;
using drossmark::providers::aws::session::is_read_only_operation;
using drossmark::providers::aws::session::read_only;
using drossmark::providers::aws::session::ReadOnlySession;
using drossmark::testing::FakeAws;

TEST(ReadOnlySession, Allowlist) {
  struct Case {
    const char* service;
    const char* operation;
    bool allowed;
  };
  // The refused rows mark the edges of the name match. A read verb alone ("Describe"), one that
  // merely begins another word ("Getaway") and the snake_case spelling all fail, so a bare prefix
  // test would be too wide. The Athena and STS exceptions hold for the exact operation under its
  // own service: "StartQueryExecution" passes for athena and fails for glue.
  const Case cases[] = {
      {"ec2", "DescribeInstances", true},
      {"s3", "ListObjectsV2", true},
      {"s3", "GetObject", true},
      {"s3", "HeadBucket", true},
      {"dynamodb", "BatchGetItem", true},
      {"cloudtrail", "LookupEvents", true},
      {"cloudwatch", "GetMetricStatistics", true},
      {"sts", "GetCallerIdentity", true},
      {"sts", "AssumeRole", true},
      {"athena", "StartQueryExecution", true},
      {"athena", "StopQueryExecution", true},
      {"ec2", "TerminateInstances", false},
      {"ec2", "DeleteVolume", false},
      {"ec2", "CreateTags", false},
      {"s3", "PutObject", false},
      {"s3", "DeleteObject", false},
      {"sts", "AssumeRoleWithWebIdentity", false},
      {"ec2", "AssumeRole", false},  // by name for STS only
      {"glue", "StartQueryExecution", false},
      {"athena", "StartCalculationExecution", false},
      {"ec2", "Describe", false},
      {"ec2", "Getaway", false},
      {"ec2", "describe_instances", false},
      {"ec2", "", false},
      {"dynamodb", "BatchWriteItem", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_read_only_operation(c.service, c.operation), c.allowed) << c.service << " " << c.operation;
}

TEST(ReadOnlySession, RefusedCallsNeverReachTheWrappedClient) {
  auto fake = std::make_shared<FakeAws>();
  fake->lenient();
  auto raw = fake->session("eu-west-1");
  ReadOnlySession guarded(raw);
  EXPECT_EQ(guarded.region_name(), std::optional<std::string>("eu-west-1"));
  EXPECT_EQ(guarded.raw(), raw);

  // The region differs from the session's eu-west-1 to show that the guard hands on the one asked
  // for.
  auto ec2 = guarded.client("ec2", "us-east-2");
  EXPECT_EQ(ec2->service_name(), "ec2");
  EXPECT_EQ(ec2->region(), "us-east-2");
  EXPECT_THROW(ec2->call("TerminateInstances", {{"InstanceIds", {"i-1"}}}), aws::ReadOnlyViolation);
  EXPECT_THROW(ec2->paginate("DeleteSnapshots", Json::object(), [](const Json&) { return true; }),
               aws::ReadOnlyViolation);
  EXPECT_THROW(guarded.client("s3")->presign("PutObject", {{"Bucket", "b"}, {"Key", "k"}}, 60),
               aws::ReadOnlyViolation);
  // Must stay ahead of the permitted calls below, which fill the same record.
  EXPECT_TRUE(fake->calls().empty());
  try {
    ec2->call("TerminateInstances");
  } catch (const aws::ReadOnlyViolation& e) {
    EXPECT_NE(std::string(e.what()).find("ec2 TerminateInstances"), std::string::npos);
  }

  ec2->call("DescribeVolumes");
  ec2->paginate("DescribeInstances", Json::object(), [](const Json&) { return true; });
  guarded.client("s3")->presign("GetObject", {{"Bucket", "b"}, {"Key", "k"}}, 60);
  auto calls = fake->calls();
  // ASSERT stops the test here if a call is absent, since the lines below index into the list. The
  // fake records a presign under a "presign:" prefix, in the same sequence as the calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].operation, "DescribeVolumes");
  EXPECT_EQ(calls[2].operation, "presign:GetObject");

  // Wrapping twice keeps one guard; the raw session stays reachable.
  auto once = read_only(raw);
  EXPECT_EQ(read_only(once), once);
  EXPECT_EQ(once->raw(), raw);
}

// A real client behind the guard: a write sends no request at all, a read does.
TEST(ReadOnlySession, WriteSendsNoRequestToTheEndpoint) {
  drossmark::testing::HttpServer server;
  server.http().Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<DescribeVolumesResponse "
        "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r1</requestId>"
        "<volumeSet/></DescribeVolumesResponse>",
        "text/xml");
  });
  server.start();
  auto session =
      aws::make_session(aws::Credentials{.access_key_id = "AKIDEXAMPLE", .secret_access_key = "secret"},
                        "us-east-1", server.url());
  ReadOnlySession guarded(session);
  auto ec2 = guarded.client("ec2", "us-east-1");
  EXPECT_THROW(ec2->call("TerminateInstances", {{"InstanceIds", {"i-1"}}}), aws::ReadOnlyViolation);
  EXPECT_THROW(ec2->call("DeleteVolume", {{"VolumeId", "vol-1"}}), aws::ReadOnlyViolation);
  // Read before DescribeVolumes goes out, so that the count of 1 further down belongs to the read
  // alone.
  EXPECT_EQ(server.request_count(), 0u);
  Json out = ec2->call("DescribeVolumes");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_NE(server.requests()[0].body.find("Action=DescribeVolumes"), std::string::npos);
  EXPECT_TRUE(out.contains("Volumes"));
}
}  // namespace
