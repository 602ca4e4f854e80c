#include "drossmark/references/closures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drossmark::references {
namespace {

const std::string SCP = "AccessDeniedException: explicit deny in a service control policy";
const std::string ALLOW_LIST = "AccessDenied: no service control policy allows it";

struct Read {
  std::string region, service, operation, failure;  // failure "" when it answered
};

Closures tally(const std::vector<Read>& reads) {
  Closures c;
  for (const auto& r : reads) {
    if (r.failure.empty())
      c.answered(r.region, r.service, r.operation);
    else
      c.failed(r.region, r.service, r.operation, r.failure);
  }
  return c;
}

// The organization's shapes as a scan's reads meet them: a deny aimed at one action, an allow-list that
// refuses the services an account does not use everywhere, a region guardrail whose exempt actions still
// answer in the region it closes. Closed only what is refused whole; nothing sent there again but what the
// guardrail leaves open.
TEST(Closures, OnlyWhatTheOrganizationRefusesWholeIsClosed) {
  const std::vector<Read> open_elsewhere = {{"us-east-1", "lambda", "ListFunctions", ""},
                                            {"us-east-1", "ec2", "DescribeInstances", ""},
                                            {"us-east-1", "logs", "DescribeLogGroups", ""},
                                            {"us-east-1", "sns", "ListTopics", ""}};
  {
    SCOPED_TRACE("a deny aimed at one action, the service's other reads answered");
    auto reads = open_elsewhere;
    reads.push_back({"eu-west-1", "lambda", "ListFunctions", SCP});
    reads.push_back({"eu-west-1", "lambda", "ListEventSourceMappings", ""});
    reads.push_back({"eu-west-1", "ec2", "DescribeInstances", ""});
    const Closures c = tally(reads);
    EXPECT_FALSE(c.service_closed("eu-west-1", "lambda"));
    EXPECT_FALSE(c.refused_whole("eu-west-1", "lambda"));
    EXPECT_FALSE(c.region_closed("eu-west-1"));
    EXPECT_FALSE(c.refusal_for("eu-west-1", "lambda", "ListFunctions"));
  }
  {
    SCOPED_TRACE("one action refused, nothing else of the service tried yet");
    auto reads = open_elsewhere;
    reads.push_back({"eu-west-1", "lambda", "ListFunctions", SCP});
    const Closures c = tally(reads);
    EXPECT_TRUE(c.one_refusal_only("eu-west-1", "lambda"));
    EXPECT_FALSE(c.service_closed("eu-west-1", "lambda"));  // one more read tells
    EXPECT_FALSE(c.refusal_for("eu-west-1", "lambda", "ListLayers"));
  }
  {
    SCOPED_TRACE("an allow-list: kafka refused in every region, the account's other services answered");
    auto reads = open_elsewhere;
    for (const char* region : {"us-east-1", "eu-west-1"})
      for (const char* op : {"ListClustersV2", "ListReplicators"}) reads.push_back({region, "kafka", op, ALLOW_LIST});
    const Closures c = tally(reads);
    EXPECT_TRUE(c.service_closed("us-east-1", "kafka"));
    EXPECT_FALSE(c.region_closed("us-east-1"));
    EXPECT_FALSE(c.region_closed("eu-west-1"));  // a service refused everywhere is no region's closure
    EXPECT_EQ(c.refusal_for("eu-west-1", "kafka", "ListConfigurations"), ALLOW_LIST);
    EXPECT_FALSE(c.refusal_for("us-east-1", "lambda", "ListFunctions"));
    EXPECT_EQ(c.closed_services(),
              (std::vector<std::pair<std::string, std::string>>{{"eu-west-1", "kafka"}, {"us-east-1", "kafka"}}));
  }
  {
    SCOPED_TRACE("a region guardrail: every regional read of eu-west-1 refused, its exempt ones answered");
    auto reads = open_elsewhere;
    reads.push_back({"eu-west-1", "ec2", "DescribeRegions", ""});
    reads.push_back({"eu-west-1", "s3", "ListBuckets", ""});
    reads.push_back({"eu-west-1", "iam", "ListRoles", ""});
    reads.push_back({"eu-west-1", "lambda", "ListFunctions", SCP});
    reads.push_back({"eu-west-1", "ec2", "DescribeInstances", SCP});
    reads.push_back({"eu-west-1", "sns", "ListTopics", SCP});
    // A throttled read says nothing of a policy.
    reads.push_back({"eu-west-1", "logs", "DescribeLogGroups", "ThrottlingException"});
    const Closures c = tally(reads);
    EXPECT_TRUE(c.region_closed("eu-west-1"));
    EXPECT_TRUE(c.service_closed("eu-west-1", "logs"));
    EXPECT_EQ(c.closed_regions(), std::vector<std::string>{"eu-west-1"});
    EXPECT_EQ(c.refusal_for("eu-west-1", "logs", "DescribeLogGroups"), SCP);
    // What the guardrail leaves open is still asked.
    EXPECT_FALSE(c.refusal_for("eu-west-1", "ec2", "DescribeRegions"));
    EXPECT_FALSE(c.refusal_for("eu-west-1", "s3", "GetBucketLocation"));
    EXPECT_FALSE(c.region_closed("us-east-1"));
  }
  {
    SCOPED_TRACE("two denies aimed at single actions, met before the region answered anything else");
    auto reads = open_elsewhere;
    reads.push_back({"eu-west-1", "lambda", "ListFunctions", SCP});
    reads.push_back({"eu-west-1", "ec2", "DescribeInstances", SCP});
    const Closures c = tally(reads);
    EXPECT_FALSE(c.region_closed("eu-west-1"));
    EXPECT_FALSE(c.refusal_for("eu-west-1", "logs", "DescribeLogGroups"));
  }
  {
    SCOPED_TRACE("a regional read answered there: the region is open");
    auto reads = open_elsewhere;
    reads.push_back({"eu-west-1", "lambda", "ListFunctions", SCP});
    reads.push_back({"eu-west-1", "ec2", "DescribeInstances", SCP});
    reads.push_back({"eu-west-1", "sns", "ListTopics", SCP});
    reads.push_back({"eu-west-1", "logs", "DescribeLogGroups", ""});
    EXPECT_FALSE(tally(reads).region_closed("eu-west-1"));
  }
  {
    SCOPED_TRACE("the organization's refusal beside the identity's: not closed");
    const Closures c = tally({{"eu-west-1", "glue", "GetJobs", SCP},
                              {"eu-west-1", "glue", "GetDatabases", "AccessDeniedException: no identity-based policy allows it"},
                              {"eu-west-1", "glue", "GetTables", SCP}});
    EXPECT_FALSE(c.service_closed("eu-west-1", "glue"));
    EXPECT_FALSE(c.refused_whole("eu-west-1", "glue"));
  }
}

}  // namespace
}  // namespace drossmark::references
