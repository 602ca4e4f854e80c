// Scoped reads of the reference map over the wire, against the emulator (which, like AWS, answers only
// what the request asks for): an ECS cluster not named "default" with its configuration, a rule on a
// custom event bus, and DataSync locations of two kinds, each described only by its own kind's read.
#include <gtest/gtest.h>

#include "drossmark/references/reference_map.hpp"
#include "support/moto.hpp"

namespace drossmark::references {
namespace {

const char* SEED = R"PY(
import boto3, json
ecs = boto3.client("ecs")
cluster = ecs.create_cluster(clusterName="payments", configuration={"executeCommandConfiguration": {
    "logging": "OVERRIDE", "logConfiguration": {"cloudWatchLogGroupName": "/ecs/exec/payments"}}})["cluster"]
logs = boto3.client("logs")
for group in ("/ecs/exec/payments", "/ecs/exec/idle"):
    logs.create_log_group(logGroupName=group)

events = boto3.client("events")
events.create_event_bus(Name="orders")
events.put_rule(Name="settle-orders", EventBusName="orders", EventPattern=json.dumps({"source": ["orders"]}))
settle = "arn:aws:lambda:us-east-1:123456789012:function:settle"
events.put_targets(Rule="settle-orders", EventBusName="orders", Targets=[{"Id": "1", "Arn": settle}])

s3 = boto3.client("s3")
s3.create_bucket(Bucket="landing")
datasync = boto3.client("datasync")
datasync.create_location_s3(S3BucketArn="arn:aws:s3:::landing", Subdirectory="/incoming",
                            S3Config={"BucketAccessRoleArn": "arn:aws:iam::123456789012:role/datasync"})
datasync.create_location_smb(ServerHostname="files.corp.example", Subdirectory="/share", User="sync",
                             Password="p", AgentArns=["arn:aws:datasync:us-east-1:123456789012:agent/agent-0"])
print(json.dumps({"cluster": cluster["clusterArn"], "settle": settle}))
)PY";

TEST(ScopedReadsAgainstMoto, WhatTheDefaultRequestLeavesOutIsRead) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Json ids = Json::parse(moto->run_python(SEED));
  auto session = moto->gap_filled_session();
  core::SharedReads reads;
  ReferenceMap map(*session, "123456789012", reads);

  struct Row {
    const char* what;
    Candidate used;
    Candidate twin;
    std::string operation;  // the read that names it
  };
  const std::vector<Row> rows = {
      {"the ECS Exec log group of a cluster not named default",
       {.type = ResourceType::LOG_GROUP, .id = "/ecs/exec/payments"},
       {.type = ResourceType::LOG_GROUP, .id = "/ecs/exec/idle"},
       "ecs:DescribeClusters"},
      {"a function a rule on a custom event bus invokes",
       {.type = ResourceType::FUNCTION, .id = "settle", .arn = ids["settle"].get<std::string>()},
       {.type = ResourceType::FUNCTION,
        .id = "idle",
        .arn = "arn:aws:lambda:us-east-1:123456789012:function:idle"},
       "events:ListTargetsByRule"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Usage used = map.usage("us-east-1", row.used);
    EXPECT_EQ(used.verdict(), Verdict::USED) << ::testing::PrintToString(used.unread_texts());
    bool found = false;
    for (const auto& r : used.references) found = found || r.operation == row.operation;
    EXPECT_TRUE(found) << "named by: " << ::testing::PrintToString(used.blocking_texts());
    const Usage twin = map.usage("us-east-1", row.twin);
    EXPECT_EQ(twin.verdict(), Verdict::NOT_USED)
        << ::testing::PrintToString(twin.blocking_texts()) << ::testing::PrintToString(twin.unread_texts());
  }
  // An SMB location's describe sent to the S3 location would fail: each kind is read for its own.
  const Usage secret =
      map.usage("us-east-1", {.type = ResourceType::SECRET,
                              .id = "sync",
                              .arn = "arn:aws:secretsmanager:us-east-1:123456789012:secret:sync-AbCdEf"});
  EXPECT_EQ(secret.verdict(), Verdict::NOT_USED) << ::testing::PrintToString(secret.unread_texts());
}

}  // namespace
}  // namespace drossmark::references
