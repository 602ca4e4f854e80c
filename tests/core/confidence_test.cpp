#include "drossmark/core/confidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace c = drossmark::core::confidence;
using c::ConfidenceSignal;
using drossmark::Json;
using drossmark::core::schemas::Confidence;
using Signals = std::vector<ConfidenceSignal>;

namespace {

// Each builder makes the signal list the rule sends, from the quantities the rule measures,
// with the rule's own weights and scores, so the table reads as "this resource gets this level".
double cap(double x) {
  return std::min(1.0, x);
}
double floor0(double x) {
  return std::max(0.0, x);
}
ConfidenceSignal owner_signal(bool untagged) {
  return untagged ? ConfidenceSignal{"untagged_owner", true, 0.4, 1.0}
                  : ConfidenceSignal{"has_owner", false, 0.4, 0.3};
}

Signals idle_instance(double days, bool untagged, int threshold = 7) {
  return {{"days_stopped", days, 0.6, cap(days / (threshold * 2))}, owner_signal(untagged)};
}
Signals nat_gateway(double bytes, bool connection) {
  return {{"low_bytes_out", bytes, 0.4, floor0(1.0 - bytes / 1048576)},
          {"no_active_connections", !connection, 0.4, connection ? 0.0 : 1.0},
          {"observation_days", 14, 0.2, 1.0}};
}
Signals load_balancer(bool no_targets, bool no_healthy, bool no_requests) {
  return {{"no_targets", no_targets, 0.4, no_targets ? 1.0 : 0.0},
          {"no_healthy_targets", no_healthy, 0.3, no_healthy ? 1.0 : 0.0},
          {"no_requests", no_requests, 0.3, no_requests ? 1.0 : 0.0}};
}
Signals idle_function(bool untagged) {  // AWS-LAMBDA-001 and AWS-SM-002 alike
  return {{"no_invocations", true, 0.7, 1.0}, {"ownership", untagged, 0.3, untagged ? 1.0 : 0.3}};
}
Signals idle_table(bool untagged) {
  return {{"no_activity", true, 0.6, 1.0}, {"ownership", untagged, 0.4, untagged ? 1.0 : 0.3}};
}
// last_event_age < 0: the group has no streams; tags: "untagged", "tagged" or "tag_fetch_failed".
Signals idle_log_group(double last_event_age, bool retention, const std::string& tags) {
  Signals s;
  if (last_event_age < 0)
    s.push_back({"no_streams", true, 0.4, 1.0});
  else
    s.push_back({"last_event_age", last_event_age, 0.4, cap(last_event_age / 60.0)});
  s.push_back(retention ? ConfidenceSignal{"has_retention", false, 0.3, 0.2}
                        : ConfidenceSignal{"no_retention", true, 0.3, 1.0});
  if (tags == "tag_fetch_failed") s.push_back({"tag_fetch_failed", true, 0.3, 0.5});
  if (tags == "untagged") s.push_back({"untagged", true, 0.3, 1.0});
  if (tags == "tagged") s.push_back({"tagged", false, 0.3, 0.2});
  return s;
}
Signals idle_warehouse(double cpu, double connections, bool owned) {
  return {{.name = "low_cpu", .value = cpu, .weight = 0.5, .score = cpu < 2.0 ? 1.0 : 0.7},
          {.name = "low_connections",
           .value = connections,
           .weight = 0.3,
           .score = connections < 0.5 ? 1.0 : 0.7},
          {.name = "ownership", .value = !owned, .weight = 0.2, .score = owned ? 0.5 : 1.0}};
}
Signals orphan_image(double age, int snapshots) {
  return {{"no_instances", true, 0.5, 1.0},
          {"age_days", age, 0.3, cap(age / 90)},
          {"snapshot_count", snapshots, 0.2, cap(snapshots / 3.0)}};
}
Signals orphan_snapshot(double age, bool description) {
  return {{"volume_deleted", true, 0.5, 1.0},
          {"age_days", age, 0.3, cap(age / 30)},
          {"has_description", description, 0.2, description ? 0.0 : 1.0}};
}
Signals repository(double gb, int images) {
  return {{"no_lifecycle_policy", true, 0.5, 1.0},
          {"total_size_gb", gb, 0.3, cap(gb / 5.0)},
          {"image_count", images, 0.2, cap(images / 50.0)}};
}
Signals stale_uploads(int count, double max_age) {
  return {{"stale_upload_count", count, 0.3, cap(count / 5.0)},
          {"max_age_days", max_age, 0.4, cap(max_age / 30)},
          {"no_abort_rule", true, 0.3, 1.0}};
}
Signals orphan_bucket(double age, bool untagged) {
  Signals s{{"is_empty", true, 0.3, 1.0}, {"no_lifecycle", true, 0.2, 1.0}};
  if (untagged) s.push_back({"untagged", true, 0.2, 1.0});
  s.push_back({"age_days", age, 0.3, cap(age / 60.0)});
  return s;
}
Signals oversized_instance(double avg, double max) {
  return {{"cpu_max_utilization", max, 0.5, floor0(1.0 - max / 30.0)},
          {"cpu_avg_utilization", avg, 0.3, floor0(1.0 - avg / 10.0)},
          {"observation_completeness", 14, 0.2, 1.0}};
}
Signals fargate_service(int desired, bool owned) {
  return {{"no_autoscaling", true, 0.5, 1.0},
          {"task_count", desired, 0.3, desired > 2 ? 1.0 : 0.6},
          {"ownership", !owned, 0.2, owned ? 0.3 : 1.0}};
}
// A negative maximum CPU or connection count stands for "not reported" (the signal is left out).
Signals oversized_database(double avg, double max, double connections) {
  Signals s{{"cpu_avg_utilization", avg, 0.4, floor0(1.0 - avg / 10.0)}};
  if (max >= 0) s.push_back({"cpu_max_utilization", max, 0.3, floor0(1.0 - max / 30.0)});
  if (connections >= 0) s.push_back({"low_connections", connections, 0.3, floor0(1.0 - connections / 10.0)});
  return s;
}
Signals gp2_volume() {
  return {{"gp2_to_gp3_savings", true, 1.0, 1.0}};
}
Signals io_volume(double iops) {
  return {{"low_iops", iops, 0.7, floor0(1.0 - iops / 100.0)}, {"provisioned_type", "io1", 0.3, 1.0}};
}
Signals large_bucket(double gb, bool lifecycle, bool tiering) {
  return {{"no_lifecycle", !lifecycle, 0.4, lifecycle ? 0.0 : 1.0},
          {"large_bucket", gb, 0.3, cap(gb / 500.0)},
          {"no_intelligent_tiering", !tiering, 0.3, tiering ? 0.0 : 1.0}};
}
Signals versioned_bucket(double gb) {
  return {{"versioning_enabled", true, 0.3, 1.0},
          {"no_noncurrent_expiration", true, 0.4, 1.0},
          {"large_bucket", gb, 0.3, cap(gb / 100.0)}};
}
Signals log_group_forever(double gb) {
  return {{"no_retention", true, 0.5, 1.0}, {"stored_bytes", gb, 0.5, gb > 1.0 ? 1.0 : 0.6}};
}
Signals trails(int count) {
  return {{"trail_count", count, 0.7, count >= 3 ? 1.0 : 0.6},
          {"redundancy_type", "duplicate_multi_region", 0.3, 0.8}};
}
Signals expiring_reservation(double days, int instances, int window = 60) {
  return {{"days_until_expiry", days, 0.7, floor0(1.0 - days / window)},
          {"instance_count", instances, 0.3, cap(instances / 5.0)}};
}
Signals older_generation(int gap, bool untagged) {  // AWS-EC2-004 and AWS-RDS-002 alike
  return {{"generation_gap", gap, 0.6, cap(gap / 3.0)}, owner_signal(untagged)};
}

struct Case {
  const char* what;
  Signals signals;
  Confidence want;
};

void expect_levels(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c::ConfidenceEngine{}.evaluate(c.signals), c.want) << c.what;
}

}  // namespace

// Every rule's stated band, at the points where one level turns into the next.
TEST(ConfidenceEngine, EachRuleGetsItsStatedBand) {
  const auto H = Confidence::HIGH, M = Confidence::MEDIUM, L = Confidence::LOW;
  expect_levels({
      // AWS-EC2-001  HIGH: stopped > 14 days AND untagged owner; MEDIUM: stopped > 7 days
      {"EC2-001 untagged, 8.2 days", idle_instance(8.2, true), M},
      {"EC2-001 untagged, 13.9 days", idle_instance(13.9, true), M},
      {"EC2-001 untagged, 14 days", idle_instance(14.0, true), H},
      {"EC2-001 owned, 7 days", idle_instance(7.0, false), M},
      {"EC2-001 owned, 400 days", idle_instance(400.0, false), M},
      {"EC2-001 untagged, threshold 30, 45 days", idle_instance(45.0, true, 30), M},
      // AWS-NGW-001  HIGH: < 1 MB out AND 0 connections; MEDIUM: < 1 MB out
      {"NGW-001 700 KB, no connection", nat_gateway(700 * 1024, false), H},
      {"NGW-001 one byte under 1 MiB, no connection", nat_gateway(1048575, false), H},
      {"NGW-001 nothing at all", nat_gateway(0, false), H},
      {"NGW-001 300 KB and a connection", nat_gateway(300 * 1024, true), M},
      {"NGW-001 one byte under 1 MiB and a connection", nat_gateway(1048575, true), M},
      {"NGW-001 no bytes but a connection", nat_gateway(0, true), M},
      // AWS-LAMBDA-001, AWS-SM-002, AWS-DDB-001  HIGH: idle AND untagged; MEDIUM: idle AND tagged
      {"LAMBDA-001/SM-002 untagged", idle_function(true), H},
      {"LAMBDA-001/SM-002 tagged", idle_function(false), M},
      {"DDB-001 untagged", idle_table(true), H},
      {"DDB-001 tagged", idle_table(false), M},
      // AWS-CWL-001  HIGH: no streams + no retention + untagged; MEDIUM: no streams OR no events > 30 days
      {"CWL-001 no streams, no retention, untagged", idle_log_group(-1, false, "untagged"), H},
      {"CWL-001 no streams, no retention, tags unreadable", idle_log_group(-1, false, "tag_fetch_failed"), M},
      {"CWL-001 no streams, retention, untagged", idle_log_group(-1, true, "untagged"), M},
      {"CWL-001 streams silent 200 days, no retention, untagged", idle_log_group(200, false, "untagged"), M},
      {"CWL-001 streams silent 31 days, retention, tagged", idle_log_group(31, true, "tagged"), M},
      // AWS-RS-002  HIGH: CPU < 2% AND connections < 0.5; MEDIUM: CPU < 5% AND connections < 1
      {"RS-002 1.99% CPU, 0.49 connections, owned", idle_warehouse(1.99, 0.49, true), H},
      {"RS-002 1% CPU, 0.5 connections", idle_warehouse(1.0, 0.5, false), M},
      {"RS-002 2% CPU, no connections", idle_warehouse(2.0, 0.0, false), M},
      {"RS-002 4.9% CPU, 0.9 connections, owned", idle_warehouse(4.9, 0.9, true), M},
      // AWS-AMI-001  HIGH: unused > 90 days; MEDIUM: unused > 30 days
      {"AMI-001 91 days, no snapshots", orphan_image(91, 0), H},
      {"AMI-001 60 days, 3 snapshots", orphan_image(60, 3), M},
      {"AMI-001 30 days, no snapshots", orphan_image(30, 0), M},
      // AWS-SNAP-001  HIGH: volume deleted, > 30 days; MEDIUM: > 14 days
      {"SNAP-001 31 days, described", orphan_snapshot(31, true), H},
      {"SNAP-001 29 days, no description", orphan_snapshot(29, false), M},
      {"SNAP-001 14 days, described", orphan_snapshot(14, true), M},
      // AWS-ECR-001  HIGH: no lifecycle policy and > 1 GB; MEDIUM: no lifecycle policy
      {"ECR-001 1.01 GB in one image", repository(1.01, 1), H},
      {"ECR-001 1 GB in 50 images", repository(1.0, 50), M},
      {"ECR-001 empty", repository(0.0, 0), M},
      // AWS-S3-003  HIGH: > 5 stale uploads older than 30 days; MEDIUM: any stale upload > 7 days
      {"S3-003 6 uploads, 31 days", stale_uploads(6, 31), H},
      {"S3-003 5 uploads, 45 days", stale_uploads(5, 45), M},
      {"S3-003 12 uploads, 29 days", stale_uploads(12, 29), M},
      {"S3-003 1 upload, 7 days", stale_uploads(1, 7), M},
      // AWS-S3-001  HIGH: all signals and > 60 days; MEDIUM: all signals and > 30 days
      {"S3-001 untagged, 61 days", orphan_bucket(61, true), H},
      {"S3-001 untagged, 45 days", orphan_bucket(45, true), M},
      {"S3-001 untagged, 10 days", orphan_bucket(10, true), L},
      {"S3-001 owner-tagged, 400 days", orphan_bucket(400, false), L},
      // AWS-EC2-002  HIGH: max CPU < 10%; MEDIUM: avg < 5% and max < 30%
      {"EC2-002 max 9.99%, avg 9.9%", oversized_instance(9.9, 9.99), H},
      {"EC2-002 max 10%, avg 0.1%", oversized_instance(0.1, 10.0), M},
      {"EC2-002 max 29.9%, avg 4.9%", oversized_instance(4.9, 29.9), M},
      // AWS-ECS-001  HIGH: no autoscaling AND desiredCount > 2; MEDIUM: desiredCount <= 2
      {"ECS-001 3 tasks, owned", fargate_service(3, true), H},
      {"ECS-001 2 tasks, unowned", fargate_service(2, false), M},
      // AWS-RDS-001  HIGH: avg CPU < 5% AND max connections < 5; MEDIUM: avg CPU < 10%
      {"RDS-001 4.9% CPU, 4 connections, max CPU 100%", oversized_database(4.9, 100, 4), H},
      {"RDS-001 0% CPU, 5 connections", oversized_database(0, 1, 5), M},
      {"RDS-001 1% CPU, connections not reported", oversized_database(1, 2, -1), M},
      {"RDS-001 9.9% CPU, 100 connections", oversized_database(9.9, 100, 100), M},
      // AWS-EBS-002  HIGH: gp2; MEDIUM: io1/io2 with avg IOPS < 100
      {"EBS-002 gp2", gp2_volume(), H},
      {"EBS-002 io1 without any I/O", io_volume(0), M},
      {"EBS-002 io1 at 99 IOPS", io_volume(99), M},
      // AWS-S3-002  HIGH: > 500 GB, no lifecycle, no IT; MEDIUM: > 100 GB, no lifecycle or no IT
      {"S3-002 501 GB, neither", large_bucket(501, false, false), H},
      {"S3-002 2 TB with Intelligent-Tiering", large_bucket(2000, false, true), M},
      {"S3-002 101 GB with a lifecycle", large_bucket(101, true, false), M},
      // AWS-S3-004  HIGH: > 100 GB; MEDIUM: > 10 GB
      {"S3-004 101 GB", versioned_bucket(101), H},
      {"S3-004 100 GB", versioned_bucket(100), M},
      {"S3-004 11 GB", versioned_bucket(11), M},
      {"S3-004 5 GB", versioned_bucket(5), L},
      // AWS-CWL-002  HIGH: > 1 GB stored; MEDIUM: > 0
      {"CWL-002 1.5 GB", log_group_forever(1.5), H},
      {"CWL-002 exactly 1 GB", log_group_forever(1.0), M},
      // AWS-CT-001  HIGH: 3+ trails; MEDIUM: 2 trails
      {"CT-001 3 trails", trails(3), H},
      {"CT-001 2 trails", trails(2), M},
      // AWS-RI-002  HIGH: expiry within 30 days; MEDIUM: within 60 days
      {"RI-002 29.9 days, 1 instance", expiring_reservation(29.9, 1), H},
      {"RI-002 45.5 days, 2 instances", expiring_reservation(45.5, 2), M},
      {"RI-002 60 days, 10 instances", expiring_reservation(60, 10), M},
      // AWS-EC2-004 (AWS-RDS-002 sends the same signals)  HIGH: gap >= 2 untagged; MEDIUM: gap >= 1
      {"EC2-004 gap 2, untagged", older_generation(2, true), H},
      {"EC2-004 gap 3, owned", older_generation(3, false), M},
      {"EC2-004 gap 1, untagged", older_generation(1, true), M},
      {"EC2-004 gap 1, owned", older_generation(1, false), M},
  });
}

// Signal sets without a stated band: full support of every weighty signal for HIGH, the
// weighted mean for MEDIUM and LOW.
TEST(ConfidenceEngine, GeneralRuleForOtherSignalSets) {
  const auto H = Confidence::HIGH, M = Confidence::MEDIUM, L = Confidence::LOW;
  expect_levels({
      {"nothing", {}, L},
      {"weightless evidence says nothing", {{"idle", true, 0.0, 1.0}}, L},
      {"not a number", {{"x", 1, 1.0, std::nan("")}}, L},
      {"one full signal", {{"cpu", 0.5, 1.0, 1.0}}, H},
      {"weights need not sum to 1", {{.name = "a", .value = 1, .weight = 2.0, .score = 1.0}}, H},
      // AWS-ELB-001: HIGH only with nothing behind it and nothing sent to it
      {"ELB-001 no targets, no requests", load_balancer(true, true, true), H},
      {"ELB-001 no targets, but requests", load_balancer(true, true, false), M},
      {"ELB-001 unhealthy targets, no requests", load_balancer(false, true, true), M},
      // a corroborating signal (weight 0.2) does not block HIGH; a weighty partial one does
      {"RS-001 3 nodes, owned",
       {{"no_schedule", true, 0.5, 1.0}, {"node_count", 3, 0.3, 1.0}, {"ownership", false, 0.2, 0.5}},
       H},
      {"RS-001 2 nodes",
       {{"no_schedule", true, 0.5, 1.0}, {"node_count", 2, 0.3, 0.6}, {"ownership", true, 0.2, 1.0}},
       M},
      {"SECRETS-001 100 days, tagged",
       {{"no_recent_access", true, 0.5, 0.7},
        {"rotation_disabled", true, 0.2, 1.0},
        {"ownership", false, 0.3, 0.3}},
       M},
      {"SP-001 70% used, small plan",
       {{"utilization_pct", 70.0, 0.5, 1.0 - 70.0 / 80.0},
        {"commitment_size", 50.0, 0.3, 0.05},
        {"observation_days", 30, 0.2, 1.0}},
       L},
  });
}

// A signal list that resembles a rule's but is not what that rule sends is graded by the
// general rule, not by that rule's band.
TEST(ConfidenceEngine, BandsApplyOnlyToTheirRulesExactSignalList) {
  auto extra = nat_gateway(700 * 1024, false);
  extra.push_back({"flow_logs_checked", true, 0.0, 1.0});
  EXPECT_EQ(c::ConfidenceEngine{}.evaluate(extra), Confidence::MEDIUM);  // 0.73 and a partial weighty signal
  auto twice = idle_function(true);
  twice.push_back({"ownership", false, 0.3, 0.3});
  EXPECT_EQ(c::ConfidenceEngine{}.evaluate(twice), Confidence::MEDIUM);  // 0.79, a partial weighty signal
  Signals reordered{{"untagged_owner", true, 0.4, 1.0}, {"days_stopped", 20.0, 0.6, 1.0}};
  EXPECT_EQ(c::ConfidenceEngine{}.evaluate(reordered), Confidence::HIGH);  // order does not matter
}
