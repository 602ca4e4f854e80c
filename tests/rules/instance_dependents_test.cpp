// What else uses an instance or a load balancer: groups, fleets and stacks that manage instances,
// routes, Elastic IPs and target groups that name them, endpoint services behind load balancers. Each
// rule that stops, resizes, terminates or deletes must read them (once per region), never call a
// resource they name a low-risk removal, and give advice where a command would break them.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "drossmark/core/shared_reads.hpp"
#include "drossmark/rules/idle/dormant_load_balancer.hpp"
#include "drossmark/rules/idle/dormant_nat_gateway.hpp"
#include "drossmark/rules/idle/idle_instance.hpp"
#include "drossmark/rules/modernization/older_generation_instance.hpp"
#include "drossmark/rules/overprovisioned/oversized_instance.hpp"
#include "drossmark/rules/schedule_blindness/schedule_blind_instance.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules {
namespace {
using core::ScanOptions;
using core::schemas::BlastRadiusLevel;
using core::schemas::Finding;
using core::schemas::Remediation;
using drossmark::testing::FakeAws;
using drossmark::testing::scan_time;

Json tagged(Json instance, const std::string& key, const std::string& value) {
  instance["Tags"] = Json::array({{{"Key", key}, {"Value", value}}});
  return instance;
}

Json with(Json object, const std::string& key, const Json& value) {
  object[key] = value;
  return object;
}

Json stopped_instance(const std::string& id, const Json& extra = Json::object()) {
  Json i = {{"InstanceId", id},
            {"InstanceType", "t3.micro"},
            {"State", {{"Name", "stopped"}}},
            {"StateTransitionReason", "User initiated (2025-01-01 12:00:00 GMT)"},
            {"PrivateIpAddress", "10.0.1.5"},
            {"NetworkInterfaces", {{{"NetworkInterfaceId", "eni-1"},
                                    {"PrivateIpAddresses", {{{"PrivateIpAddress", "10.0.1.5"}}}}}}}};
  i.update(extra);
  return i;
}

std::shared_ptr<FakeAws> account_listing(const std::vector<Json>& instances) {
  auto aws = drossmark::testing::fake_account();
  drossmark::testing::script_no_dependents(*aws);
  aws->on("ec2", "DescribeInstances", {{"Reservations", {{{"Instances", instances}}}}});
  return aws;
}

// How a dependency is put into the account.
using Shape = std::function<void(FakeAws&)>;

void member_of_group(FakeAws& aws) {
  aws.handle("autoscaling", "DescribeAutoScalingInstances", [](const Json&, const std::string&) {
    return Json{{"AutoScalingInstances", {{{"InstanceId", "i-1"}, {"AutoScalingGroupName", "web-asg"}}}}};
  });
}
void membership_denied(FakeAws& aws) {
  aws.fail("autoscaling", "DescribeAutoScalingInstances", "AccessDenied", "no");
}

TEST(InstanceDependents, IdleInstanceOutcomePerDependencyShape) {
  struct Case {
    std::string name;
    Json instance;
    Shape shape;
    BlastRadiusLevel reach;
    bool script;            // a terminate script is proposed
    std::string evidence;   // an evidence key that names the dependency ("" for none)
    Json evidence_value;    // its value
    std::string advice;     // a phrase of the workflow/advisory text
    std::string failed;     // the failed look-up recorded ("" for none)
  };
  const Json plain = stopped_instance("i-1");
  const Case cases[] = {
      {"nothing names it", plain, [](FakeAws&) {}, BlastRadiusLevel::LOW, true, "", nullptr, "terminate-instances",
       ""},
      {"group tag", tagged(plain, "aws:autoscaling:groupName", "web-asg"), [](FakeAws&) {},
       BlastRadiusLevel::MEDIUM, false, "managed_by", "auto_scaling_group", "Lower the group's capacity", ""},
      {"group membership read from Auto Scaling (no tag)", plain, member_of_group, BlastRadiusLevel::MEDIUM, false,
       "managed_by_source", "autoscaling:DescribeAutoScalingInstances", "warm pool", ""},
      {"EKS node group", tagged(plain, "eks:nodegroup-name", "ng"), [](FakeAws&) {}, BlastRadiusLevel::MEDIUM,
       false, "managed_by", "eks_node_group", "Scale the node group down", ""},
      {"Karpenter", tagged(plain, "karpenter.sh/nodepool", "default"), [](FakeAws&) {}, BlastRadiusLevel::MEDIUM,
       false, "managed_by", "karpenter_node_pool", "NodeClaim", ""},
      {"Spot fleet", tagged(plain, "aws:ec2spot:fleet-request-id", "sfr-1"), [](FakeAws&) {},
       BlastRadiusLevel::MEDIUM, false, "managed_by", "spot_fleet", "target capacity", ""},
      {"EC2 fleet", tagged(plain, "aws:ec2:fleet-id", "fleet-1"), [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, false,
       "managed_by", "ec2_fleet", "target capacity", ""},
      {"EMR", tagged(plain, "aws:elasticmapreduce:job-flow-id", "j-1"), [](FakeAws&) {}, BlastRadiusLevel::MEDIUM,
       false, "managed_by", "emr_cluster", "through EMR", ""},
      {"Elastic Beanstalk", tagged(plain, "elasticbeanstalk:environment-name", "prod"), [](FakeAws&) {},
       BlastRadiusLevel::MEDIUM, false, "managed_by", "elastic_beanstalk_environment", "Elastic Beanstalk", ""},
      {"OpsWorks", tagged(plain, "opsworks:stack", "s"), [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, false,
       "managed_by", "opsworks_stack", "OpsWorks stack", ""},
      {"CloudFormation", tagged(plain, "aws:cloudformation:stack-name", "app"), [](FakeAws&) {},
       BlastRadiusLevel::MEDIUM, false, "managed_by", "cloudformation_stack", "update the stack", ""},
      {"Spot request", stopped_instance("i-1", {{"InstanceLifecycle", "spot"}, {"SpotInstanceRequestId", "sir-1"}}),
       [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, false, "managed_by_name", "sir-1", "Cancel the Spot request", ""},
      {"route to the instance", plain,
       [](FakeAws& aws) {
         aws.handle("ec2", "DescribeRouteTables", [](const Json&, const std::string&) {
           return Json{{"RouteTables",
                        {{{"RouteTableId", "rtb-1"}, {"Routes", {{{"InstanceId", "i-1"}}}}},
                         {{"RouteTableId", "rtb-2"}, {"Routes", {{{"GatewayId", "igw-1"}}}}}}}};
         });
       },
       BlastRadiusLevel::MEDIUM, false, "routed_by_route_tables", Json::array({"rtb-1"}), "route table(s) rtb-1",
       ""},
      {"route to its network interface", plain,
       [](FakeAws& aws) {
         aws.handle("ec2", "DescribeRouteTables", [](const Json&, const std::string&) {
           return Json{{"RouteTables",
                        {{{"RouteTableId", "rtb-9"}, {"Routes", {{{"NetworkInterfaceId", "eni-1"}}}}}}}};
         });
       },
       BlastRadiusLevel::MEDIUM, false, "routed_by_route_tables", Json::array({"rtb-9"}), "rtb-9", ""},
      {"instance target", plain,
       [](FakeAws& aws) {
         aws.handle("elbv2", "DescribeTargetGroups", [](const Json&, const std::string&) {
           return Json{{"TargetGroups", {{{"TargetGroupArn", "arn:tg/a"}, {"TargetType", "instance"}}}}};
         });
         aws.on("elbv2", "DescribeTargetHealth",
                {{"TargetHealthDescriptions", {{{"Target", {{"Id", "i-1"}}}, {"TargetHealth", {{"State", "unused"}}}}}}});
       },
       BlastRadiusLevel::MEDIUM, false, "registered_in_target_groups", Json::array({"arn:tg/a"}),
       "target group(s) arn:tg/a", ""},
      {"IP target at its address", plain,
       [](FakeAws& aws) {
         aws.handle("elbv2", "DescribeTargetGroups", [](const Json&, const std::string&) {
           return Json{{"TargetGroups", {{{"TargetGroupArn", "arn:tg/ip"}, {"TargetType", "ip"}}}}};
         });
         aws.on("elbv2", "DescribeTargetHealth", {{"TargetHealthDescriptions", {{{"Target", {{"Id", "10.0.1.5"}}}}}}});
       },
       BlastRadiusLevel::MEDIUM, false, "registered_in_target_groups", Json::array({"arn:tg/ip"}), "arn:tg/ip", ""},
      {"Elastic IP", plain,
       [](FakeAws& aws) {
         aws.handle("ec2", "DescribeAddresses", [](const Json&, const std::string&) {
           return Json{{"Addresses", {{{"AllocationId", "eipalloc-1"}, {"InstanceId", "i-1"}}}}};
         });
       },
       BlastRadiusLevel::MEDIUM, true, "elastic_ip_allocation_ids", Json::array({"eipalloc-1"}),
       "terminate-instances", ""},
      {"membership unreadable", plain, membership_denied, BlastRadiusLevel::MEDIUM, true,
       "dependency_checks_unread", Json::array({"autoscaling:DescribeAutoScalingInstances"}),
       "describe-auto-scaling-instances", "autoscaling:DescribeAutoScalingInstances"},
      {"target health unreadable", plain,
       [](FakeAws& aws) {
         aws.handle("elbv2", "DescribeTargetGroups", [](const Json&, const std::string&) {
           return Json{{"TargetGroups", {{{"TargetGroupArn", "arn:tg/a"}}}}};
         });
         aws.fail("elbv2", "DescribeTargetHealth", "AccessDenied", "no");
       },
       BlastRadiusLevel::MEDIUM, true, "dependency_checks_unread",
       Json::array({"elasticloadbalancing:DescribeTargetGroups"}), "terminate-instances",
       "elasticloadbalancing:DescribeTargetHealth"},
      {"route tables unreadable", plain,
       [](FakeAws& aws) { aws.fail("ec2", "DescribeRouteTables", "UnauthorizedOperation", "no"); },
       BlastRadiusLevel::MEDIUM, true, "dependency_checks_unread", Json::array({"ec2:DescribeRouteTables"}),
       "terminate-instances", "ec2:DescribeRouteTables"},
  };
  const idle::idle_instance::IdleEC2Instance rule;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_listing({c.instance});
    c.shape(*aws);
    const auto run = drossmark::testing::scan_recording_lookups(rule, *aws->session(), "us-east-1");
    ASSERT_EQ(run.findings.size(), 1u);
    const Finding& f = run.findings[0];
    EXPECT_EQ(f.impact_reach, c.reach);
    if (!c.evidence.empty()) {
      EXPECT_EQ(f.evidence[c.evidence], c.evidence_value) << f.evidence.dump();
    }
    if (c.reach != BlastRadiusLevel::LOW) {
      EXPECT_NE(f.evidence["impact_reach_reason"], "Stopped instance; EBS volumes persist independently");
    }
    const Remediation r = rule.generate_remediation(f);
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_EQ(r.cli_script.has_value(), c.script);
    if (!c.script) {
      EXPECT_FALSE(r.terraform);
      EXPECT_EQ(r.openops->find("aws ec2"), std::string::npos) << *r.openops;
    }
    const std::string text = r.cli_script ? *r.cli_script + *r.openops : *r.openops;
    EXPECT_NE(text.find(c.advice), std::string::npos) << text;
    if (c.failed.empty()) {
      EXPECT_TRUE(run.lookups.empty());
    } else {
      ASSERT_EQ(run.lookups.size(), 1u);
      EXPECT_EQ(run.lookups[0].operation, c.failed);
    }
  }
}

// Reads are made once per region for all candidates, and once for all the rules of the account's scan.
TEST(InstanceDependents, RegionWideReadsAreMadeOnceAndShared) {
  auto aws = account_listing({stopped_instance("i-1"), stopped_instance("i-2", {{"InstanceType", "m4.large"}})});
  core::SharedReads shared;
  ScanOptions options{.scan_time = scan_time()};
  options.shared_reads = &shared;
  const auto idle = idle::idle_instance::IdleEC2Instance().scan(*aws->session(), "us-east-1", "t", options);
  EXPECT_EQ(idle.size(), 2u);
  const auto older =
      modernization::older_generation_instance::OlderGenEC2Instance().scan(*aws->session(), "us-east-1", "t", options);
  EXPECT_EQ(older.size(), 1u);
  EXPECT_EQ(aws->calls("autoscaling", "DescribeAutoScalingInstances").size(), 1u);
  EXPECT_EQ(aws->calls("ec2", "DescribeRouteTables").size(), 1u);
  EXPECT_EQ(aws->calls("ec2", "DescribeAddresses").size(), 1u);
  EXPECT_EQ(aws->calls("elbv2", "DescribeTargetGroups").size(), 1u);
  // Another region reads its own.
  idle::idle_instance::IdleEC2Instance().scan(*aws->session(), "eu-west-1", "t", options);
  EXPECT_EQ(aws->calls("autoscaling", "DescribeAutoScalingInstances").size(), 2u);
}

// The running-instance rules: a managed instance gets advice (resize) or no finding (schedule), never a
// command; an unread membership is named and recorded.
TEST(InstanceDependents, RunningInstanceRulesTreatManagedInstancesAlike) {
  const Json m4 = {{"InstanceId", "i-1"}, {"InstanceType", "m4.large"}, {"State", {{"Name", "running"}}}};
  const modernization::older_generation_instance::OlderGenEC2Instance older;
  struct Case {
    std::string name;
    Json instance;
    Shape shape;
    Json managed_by;
    std::string failed;
  };
  const Case cases[] = {
      {"plain", m4, [](FakeAws&) {}, nullptr, ""},
      {"group tag", tagged(m4, "aws:autoscaling:groupName", "web"), [](FakeAws&) {}, "auto_scaling_group", ""},
      {"group membership", m4, member_of_group, "auto_scaling_group", ""},
      {"EKS", tagged(m4, "eks:nodegroup-name", "ng"), [](FakeAws&) {}, "eks_node_group", ""},
      {"Spot", with(m4, "InstanceLifecycle", "spot"), [](FakeAws&) {}, "spot_request", ""},
      {"unreadable", m4, membership_denied, nullptr, "autoscaling:DescribeAutoScalingInstances"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_listing({c.instance});
    c.shape(*aws);
    const auto run = drossmark::testing::scan_recording_lookups(older, *aws->session(), "us-east-1");
    ASSERT_EQ(run.findings.size(), 1u);
    const Finding& f = run.findings[0];
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);
    EXPECT_EQ(f.evidence["managed_by"], c.managed_by);
    const Remediation r = older.generate_remediation(f);
    EXPECT_FALSE(r.safe_to_automate);
    if (!c.managed_by.is_null()) {
      EXPECT_FALSE(r.cli_script);
      EXPECT_EQ(r.openops->find("aws ec2"), std::string::npos) << *r.openops;
      EXPECT_NE(r.openops->find("m6i.large"), std::string::npos) << *r.openops;
    } else {
      ASSERT_TRUE(r.cli_script);
      // The script and the workflow both look at the membership again before stopping anything.
      EXPECT_NE(r.cli_script->find("describe-auto-scaling-instances"), std::string::npos);
      EXPECT_NE(r.openops->find("describe-auto-scaling-instances"), std::string::npos);
    }
    if (c.failed.empty()) {
      EXPECT_TRUE(run.lookups.empty());
      EXPECT_EQ(f.evidence["dependency_checks_unread"], Json::array());
    } else {
      ASSERT_EQ(run.lookups.size(), 1u);
      EXPECT_EQ(run.lookups[0].operation, c.failed);
      EXPECT_EQ(f.evidence["dependency_checks_unread"], Json::array({c.failed}));
    }
  }
}

// The guards run before anything changes, in the script and in the workflow alike.
TEST(InstanceDependents, IdleInstanceScriptAndWorkflowCheckBeforeActing) {
  auto aws = account_listing({stopped_instance("i-1")});
  const idle::idle_instance::IdleEC2Instance rule;
  const auto findings = rule.scan(*aws->session(), "us-east-1", "t", {.scan_time = scan_time()});
  ASSERT_EQ(findings.size(), 1u);
  const Remediation r = rule.generate_remediation(findings[0]);
  // The workflow's action block, as the script it runs.
  const std::string& yml = *r.openops;
  const auto at = yml.find("      action: |\n");
  ASSERT_NE(at, std::string::npos) << yml;
  std::string workflow_script;
  std::istringstream rest(yml.substr(at + 16));
  for (std::string line; std::getline(rest, line);) workflow_script += (line.size() >= 8 ? line.substr(8) : line) + "\n";
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(workflow_script), "");

  struct Case {
    std::string name;
    std::string state, protection, group;
    bool terminated;
  };
  const Case cases[] = {
      {"still stopped, unprotected, no group", "stopped", "False", "None", true},
      {"started again since the scan", "running", "False", "None", false},
      {"termination protection", "stopped", "True", "None", false},
      {"joined an Auto Scaling group", "stopped", "False", "web-asg", false},
  };
  for (const auto& c : cases) {
    const std::vector<const std::string*> scripts = {&*r.cli_script, &workflow_script};
    for (const std::string* script : scripts) {
      SCOPED_TRACE(c.name + (script == &workflow_script ? " (workflow)" : " (script)"));
      const auto ran = drossmark::testing::run_with_stub_aws(
          *script, {{"sts get-caller-identity", {{"111122223333\n", 0}}},
                    {"ec2 describe-instances", {{c.state + "\n", 0}}},
                    {"ec2 describe-instance-attribute", {{c.protection + "\n", 0}}},
                    {"autoscaling describe-auto-scaling-instances", {{c.group + "\n", 0}}},
                    {"ec2 create-image", {{"ami-1\n", 0}}}});
      EXPECT_EQ(ran.status, c.terminated ? 0 : 1) << ran.output;
      EXPECT_EQ(ran.calls_starting("ec2 create-image").size(), c.terminated ? 1u : 0u) << ran.call_log();
      EXPECT_EQ(ran.calls_starting("ec2 terminate-instances").size(), c.terminated ? 1u : 0u);
    }
  }
}

Json load_balancer(const std::string& name, const std::string& type) {
  return {{"LoadBalancerArn", "arn:aws:elasticloadbalancing:us-east-1:111122223333:loadbalancer/" +
                                  std::string(type == "network" ? "net/" : "app/") + name + "/1"},
          {"LoadBalancerName", name},
          {"Type", type},
          {"CreatedTime", "2024-01-01T00:00:00+00:00"}};
}

TEST(LoadBalancerDependents, OutcomePerDependencyShape) {
  struct Case {
    std::string name;
    Json lb;
    Json tags;
    Shape shape;
    BlastRadiusLevel reach;
    bool script;
    std::string evidence;
    Json evidence_value;
    std::string failed;
  };
  const Json nlb = load_balancer("nlb", "network");
  const std::string nlb_arn = nlb["LoadBalancerArn"];
  const Case cases[] = {
      {"nothing names it", nlb, Json::array(), [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, true, "", nullptr, ""},
      {"endpoint service", nlb, Json::array(),
       [nlb_arn](FakeAws& aws) {
         aws.handle("ec2", "DescribeVpcEndpointServiceConfigurations", [nlb_arn](const Json&, const std::string&) {
           return Json{{"ServiceConfigurations", {{{"ServiceId", "vpce-svc-1"}, {"NetworkLoadBalancerArns", {nlb_arn}}}}}};
         });
       },
       BlastRadiusLevel::HIGH, false, "vpc_endpoint_service_ids", Json::array({"vpce-svc-1"}), ""},
      {"Kubernetes controller", nlb, Json::array({{{"Key", "elbv2.k8s.aws/cluster"}, {"Value", "prod"}}}),
       [](FakeAws&) {}, BlastRadiusLevel::MEDIUM, false, "managed_by", "kubernetes_load_balancer_controller", ""},
      {"CloudFormation", load_balancer("alb", "application"),
       Json::array({{{"Key", "aws:cloudformation:stack-name"}, {"Value", "app"}}}), [](FakeAws&) {},
       BlastRadiusLevel::MEDIUM, false, "managed_by", "cloudformation_stack", ""},
      {"endpoint services unreadable", nlb, Json::array(),
       [](FakeAws& aws) { aws.fail("ec2", "DescribeVpcEndpointServiceConfigurations", "UnauthorizedOperation"); },
       BlastRadiusLevel::MEDIUM, true, "dependency_checks_unread",
       Json::array({"ec2:DescribeVpcEndpointServiceConfigurations"}), "ec2:DescribeVpcEndpointServiceConfigurations"},
  };
  const idle::dormant_load_balancer::IdleLoadBalancer rule;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = drossmark::testing::fake_account();
    aws->on("ec2", "DescribeVpcEndpointServiceConfigurations", {{"ServiceConfigurations", Json::array()}});
    aws->pages("elbv2", "DescribeLoadBalancers", {{{"LoadBalancers", {c.lb}}}});
    aws->on("elbv2", "DescribeTags", {{"TagDescriptions", {{{"ResourceArn", c.lb["LoadBalancerArn"]}, {"Tags", c.tags}}}}});
    aws->on("elbv2", "DescribeTargetGroups", {{"TargetGroups", Json::array()}});
    aws->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", Json::array()}});
    c.shape(*aws);
    const auto run = drossmark::testing::scan_recording_lookups(rule, *aws->session(), "us-east-1");
    ASSERT_EQ(run.findings.size(), 1u);
    const Finding& f = run.findings[0];
    EXPECT_EQ(f.impact_reach, c.reach);
    if (!c.evidence.empty()) {
      EXPECT_EQ(f.evidence[c.evidence], c.evidence_value) << f.evidence.dump();
    }
    // What the scan does not read is named in every finding.
    EXPECT_TRUE(f.evidence["unchecked_dependency_points"].is_array());
    Finding with_account = f;
    const Remediation r = rule.generate_remediation(with_account);
    EXPECT_FALSE(r.safe_to_automate);
    EXPECT_EQ(r.cli_script.has_value(), c.script);
    // The workflow never deletes by itself: the guarded script does, or no command is proposed.
    EXPECT_EQ(r.openops->find("delete-load-balancer"), std::string::npos) << *r.openops;
    if (c.failed.empty()) {
      EXPECT_TRUE(run.lookups.empty());
    } else {
      ASSERT_EQ(run.lookups.size(), 1u);
      EXPECT_EQ(run.lookups[0].operation, c.failed);
    }
  }
  // An application load balancer serves no endpoint service: nothing is read for it.
  auto aws = drossmark::testing::fake_account();
  aws->pages("elbv2", "DescribeLoadBalancers", {{{"LoadBalancers", {load_balancer("alb", "application")}}}});
  aws->on("elbv2", "DescribeTags", {{"TagDescriptions", Json::array()}});
  aws->on("elbv2", "DescribeTargetGroups", {{"TargetGroups", Json::array()}});
  aws->on("cloudwatch", "GetMetricStatistics", {{"Datapoints", Json::array()}});
  EXPECT_EQ(rule.scan(*aws->session(), "us-east-1", "t", {.scan_time = scan_time()}).size(), 1u);
  EXPECT_TRUE(aws->calls("ec2", "DescribeVpcEndpointServiceConfigurations").empty());
}

TEST(NatGatewayDependents, WorkflowLeavesTheDeletionToTheGuardedScript) {
  Finding f;
  f.resource_id = "nat-0abc";
  f.region = "us-east-1";
  f.account_id = drossmark::testing::TEST_ACCOUNT;
  f.evidence = {{"route_tables_referencing", 0}, {"route_table_ids", Json::array()}};
  const Remediation r = idle::dormant_nat_gateway::IdleNATGateway().generate_remediation(f);
  ASSERT_TRUE(r.cli_script);
  EXPECT_NE(r.cli_script->find("aws ec2 delete-nat-gateway"), std::string::npos);
  EXPECT_EQ(r.openops->find("delete-nat-gateway"), std::string::npos) << *r.openops;
  EXPECT_NE(r.openops->find("Run the proposed script for nat-0abc"), std::string::npos) << *r.openops;
}

}  // namespace
}  // namespace drossmark::rules
