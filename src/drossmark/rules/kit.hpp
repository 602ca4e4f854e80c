#pragma once
// What every detection rule shares, written once: reading the scan options with their defaults, the
// account id, exemptions and parking, tag maps and ownership, building findings, attaching stamped
// remediations, and the small pieces of remediation text that recur across rules.
//
// A rule's scan reads:
//
//   std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
//                             core::ScanOptions options) const override {
//     kit::Scan s(*this, session, region, tenant_id, std::move(options));
//     auto ec2 = s.client("ec2");
//     s.account_id_from_sts();
//     std::vector<Finding> findings;
//     for (const Json& page : ec2->paginate_all("DescribeInstances", params))
//       for (const Json& inst : kit::members(page, "Reservations") ...) {
//         const std::string id = kit::required_text(inst, "InstanceId", "DescribeInstances");
//         TagMap tags = kit::tags_of(inst);
//         if (s.skip(id, tags, kit::Parking::Honoured)) continue;
//         ... the rule's own test, signals, money ...
//         Json evidence = {...};
//         s.mark_expired_exemption(evidence, tags);
//         findings.push_back(s.finding({.resource_id = id, .confidence = c, .evidence = std::move(evidence),
//                                       .tags = tags, .impact_reach = BlastRadiusLevel::LOW,
//                                       .ownership_signal = kit::ownership(tags), ...}));
//       }
//     return findings;
//   }
//
// The kit lives in topic files under rules/kit/, all included here, so a rule includes this file alone:
//   findings.hpp       FindingFields, the stamped remediation a finding carries, the record type names
//   scan_context.hpp   Scan (options, thresholds, clients, account id, exemptions and parking, absorbed
//                      look-up failures, building findings); reading AWS answers (members,
//                      required_text, MissingField, error_name, aws_time_utc)
//   tags.hpp           tag maps from AWS answers; owner tags and ownership
//   money.hpp          monthly amounts from Cost Explorer windows; snapshot prices and their fallbacks
//   ec2.hpp            instance families and sizes: generation gap, offered sizes, next size down
//   item_reads.hpp     the reads made one listed item at a time, announced to the progress display
//   metrics.hpp        CloudWatch datapoint sums and values; metric call names; skipped-resource warning
//   evidence.hpp       evidence values as proposal text (plain, text-only, numbers-only)
//   proposal_text.hpp  lines, headers, Terraform names, amounts, placed values, withheld-command advisories
//   scripts.hpp        shell passages: approval gates, appending passages, single quoting
//   s3.hpp             bucket tags and region, lifecycle pre-checks and script, bucket removal checks
// Helpers of a few rule families have their own files there too (account_guard, account_bound_proposal,
// activity_recheck, bucket_lookups, cost_scope, removal_finding, resize_support, resource_policy):
// include those where they are used.
#include "drossmark/rules/kit/ec2.hpp"
#include "drossmark/rules/kit/evidence.hpp"
#include "drossmark/rules/kit/findings.hpp"
#include "drossmark/rules/kit/item_reads.hpp"
#include "drossmark/rules/kit/metrics.hpp"
#include "drossmark/rules/kit/money.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"
#include "drossmark/rules/kit/s3.hpp"
#include "drossmark/rules/kit/scan_context.hpp"
#include "drossmark/rules/kit/scripts.hpp"
#include "drossmark/rules/kit/tags.hpp"
