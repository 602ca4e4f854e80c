#include "drossmark/references/closures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/references/iam_actions.hpp"

namespace drossmark::references {
namespace {

const std::string SCP = "AccessDeniedException: explicit deny in a service control policy";
const std::string ALLOW_LIST = "AccessDenied: no service control policy allows it";
const std::string IDENTITY = "AccessDeniedException: no identity-based policy allows it";
const std::string CLOSED = "ClosedByOrganization: explicit deny in a service control policy";

struct Read {
  std::string region, service, operation, failure;  // failure "" when it answered
};

// What the organization answers a probe read in a region with ("" answered), as the scan's prober returns
// it; every probe sent is counted.
struct Policy {
  std::function<std::string(const std::string& region, const ProbeRead& read)> answer;
  std::map<std::string, int> sent;  // "region service:Operation"
};

// The reads as the scan's client tells them, each refusal the organization made judged when it comes.
void tally(const Closures& c, const std::vector<Read>& reads) {
  for (const auto& r : reads) {
    if (r.failure.empty()) {
      c.answered(r.region, r.service, r.operation);
      continue;
    }
    c.failed(r.region, r.service, r.operation, r.failure);
    if (r.failure.find("service control policy") != std::string::npos) c.judge(r.region, r.service);
  }
}

void install(const Closures& c, Policy& policy, std::vector<std::string> regions = {"us-east-1", "eu-west-1"}) {
  c.set_prober(
      [&policy](const std::string& region, const ProbeRead& read) {
        ++policy.sent[region + " " + read.service + ":" + read.operation];
        return policy.answer(region, read);
      },
      std::move(regions));
}

// The organization's shapes as a scan's reads meet them, each judged on the probe reads: a deny of some
// actions of a service, an allow-list refusing services everywhere, a region guardrail whose exempt actions
// (one the code knows, one it does not) still answer in the region it closes, an allow-list that leaves out
// the probes' services themselves, and refusals that are not the organization's.
TEST(Closures, ARegionOrServiceIsClosedOnlyOnTheProbesEvidence) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&, const ProbeRead&)> probes;
    std::vector<Read> reads;
    std::vector<std::string> closed_regions;
    std::vector<std::pair<std::string, std::string>> closed_services;
    // (region, service, operation) -> what refusal_for tells ("" sent)
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> sent_or_not;
  };
  const auto answers = [](const std::string&, const ProbeRead&) { return std::string(); };
  const auto eu_west_denied = [](const std::string& region, const ProbeRead&) {
    return region == "eu-west-1" ? SCP : std::string();
  };
  const std::vector<Case> cases = {
      {"lambda:List* denied in every region: the account's settings answer, an ordinary refusal",
       answers,
       {{"eu-west-1", "lambda", "ListFunctions", SCP},
        {"eu-west-1", "lambda", "ListEventSourceMappings", SCP},
        {"us-east-1", "lambda", "ListFunctions", SCP},
        {"us-east-1", "lambda", "ListEventSourceMappings", SCP}},
       {},
       {},
       {{"eu-west-1", "lambda", "ListFunctions", ""}, {"us-east-1", "lambda", "ListLayers", ""}}},
      {"an allow-list without kafka: refused everywhere, its account-level read too",
       [](const std::string&, const ProbeRead& read) { return read.service == "kafka" ? ALLOW_LIST : std::string(); },
       {{"us-east-1", "kafka", "ListClustersV2", ALLOW_LIST}, {"eu-west-1", "kafka", "ListClustersV2", ALLOW_LIST}},
       {},
       {{"eu-west-1", "kafka"}, {"us-east-1", "kafka"}},
       {{"eu-west-1", "kafka", "ListReplicators", "ClosedByOrganization: no service control policy allows it"},
        {"us-east-1", "lambda", "ListFunctions", ""}}},
      {"a region guardrail on eu-west-1, an exempt read the code knows and one it does not answering there",
       eu_west_denied,
       {{"eu-west-1", "ec2", "DescribeRegions", ""},
        {"eu-west-1", "s3control", "GetStorageLensConfiguration", ""},
        {"eu-west-1", "logs", "DescribeLogGroups", SCP},
        {"eu-west-1", "sns", "ListTopics", SCP}},
       {"eu-west-1"},
       {},
       {{"eu-west-1", "sns", "ListTopics", CLOSED},
        {"eu-west-1", "lambda", "ListFunctions", CLOSED},
        {"eu-west-1", "ec2", "DescribeRegions", ""},
        {"eu-west-1", "s3", "GetBucketLocation", ""},
        // The exempt read the code does not know keeps its own service open, not the region.
        {"eu-west-1", "s3control", "ListAccessPoints", ""},
        {"us-east-1", "sns", "ListTopics", ""}}},
      {"an allow-list leaving out the probes' services everywhere: no region is closed for it",
       [](const std::string&, const ProbeRead& read) {
         for (const auto& p : region_probes())
           if (p.service == read.service) return ALLOW_LIST;
         return std::string();
       },
       {{"eu-west-1", "logs", "DescribeLogGroups", ALLOW_LIST}},
       {},
       {},
       {{"eu-west-1", "logs", "DescribeLogGroups", ""}}},
      {"the organization refuses a listing, the identity the probe: not closed",
       [](const std::string&, const ProbeRead&) { return IDENTITY; },
       {{"eu-west-1", "glue", "GetJobs", SCP}, {"eu-west-1", "glue", "GetTables", SCP}},
       {},
       {},
       {{"eu-west-1", "glue", "GetDatabases", ""}}},
      {"a throttled read says nothing of a policy and is judged on nothing",
       eu_west_denied,
       {{"eu-west-1", "logs", "DescribeLogGroups", "ThrottlingException"}},
       {},
       {},
       {{"eu-west-1", "logs", "DescribeLogGroups", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Closures closures;
    Policy policy{.answer = c.probes};
    install(closures, policy);
    tally(closures, c.reads);
    EXPECT_EQ(closures.closed_regions(), c.closed_regions);
    EXPECT_EQ(closures.closed_services(), c.closed_services);
    for (const auto& [region, service, operation, told] : c.sent_or_not) {
      SCOPED_TRACE(region + " " + service + ":" + operation);
      EXPECT_EQ(closures.refusal_for(region, service, operation).value_or(""), told);
      if (!told.empty()) {
        EXPECT_TRUE(closures.service_closed(region, service));
      }
    }
    // Each probe is sent once in a region, however many refusals asked for the judgement.
    for (const auto& [probe, count] : policy.sent) EXPECT_EQ(count, 1) << probe;
    // The same reads in another order (rules run side by side) come to the same judgement.
    Closures reversed;
    Policy again{.answer = c.probes};
    install(reversed, again);
    tally(reversed, std::vector<Read>(c.reads.rbegin(), c.reads.rend()));
    EXPECT_EQ(reversed.closed_regions(), c.closed_regions);
    EXPECT_EQ(reversed.closed_services(), c.closed_services);
  }
}

// Without a prober nothing is closed, whatever the organization refused: the evidence is short.
TEST(Closures, NothingIsClosedWithoutTheProbes) {
  Closures c;
  for (const char* service : {"lambda", "ec2", "dynamodb", "logs"})
    for (const char* op : {"ListA", "ListB"}) {
      c.failed("eu-west-1", service, op, SCP);
      c.judge("eu-west-1", service);
    }
  EXPECT_TRUE(c.closed_regions().empty());
  EXPECT_TRUE(c.closed_services().empty());
  EXPECT_FALSE(c.refusal_for("eu-west-1", "lambda", "ListFunctions"));
}

// A closed region is judged once: the region probes there and in the first open region compared, then
// nothing more (a second closed region compares with the same open one, already probed).
TEST(Closures, ProbesGoOnceToEachRegion) {
  Closures c;
  Policy policy{.answer = [](const std::string& region, const ProbeRead&) {
    return region == "us-east-1" ? std::string() : SCP;
  }};
  install(c, policy, {"us-east-1", "eu-west-1", "ap-south-1"});
  for (const char* region : {"eu-west-1", "ap-south-1"})
    for (const char* service : {"logs", "sns", "sqs"}) {
      c.failed(region, service, "List", SCP);
      c.judge(region, service);
    }
  EXPECT_EQ(c.closed_regions(), (std::vector<std::string>{"ap-south-1", "eu-west-1"}));
  std::map<std::string, int> per_region;
  for (const auto& [probe, count] : policy.sent) per_region[probe.substr(0, probe.find(' '))] += count;
  const int probes = static_cast<int>(region_probes().size());
  EXPECT_EQ(per_region, (std::map<std::string, int>{{"ap-south-1", probes}, {"eu-west-1", probes}, {"us-east-1", probes}}));
}

// Every probe read is one the permissions policy grants: a probe the scan's role may not send is refused by
// its own policy, which judges nothing.
TEST(Closures, ThePermissionsPolicyGrantsEveryProbe) {
  const auto& granted = providers::aws::access_grants::PROBE_PERMISSIONS;
  std::set<std::string> probes;
  for (const auto& p : probe_reads()) probes.insert(iam_action_for(p.service, p.operation));
  EXPECT_EQ(probes, std::set<std::string>(granted.begin(), granted.end()));
}

}  // namespace
}  // namespace drossmark::references
