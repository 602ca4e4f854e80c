#pragma once
// IAM actions per detection rule, and the actions the other parts of a scan need.
//
// The tables are read by the rules (their required_permissions), the dry-run planner and the front
// end's policy builder and doctor command. Every rule action is a List, Describe or Get action.
// Orders are part of the data: a rule lists its actions in the order given here.
//
// All tables are built on first use (function-local statics), so a rule's static data may read them
// at any time.
#include <string>
#include <utility>
#include <vector>

namespace drossmark::providers::aws::access_grants {

using ActionList = std::vector<std::string>;
// (rule id, actions) in definition order, "AWS-EBS-001" first.
using RulePermissionTable = std::vector<std::pair<std::string, ActionList>>;

const RulePermissionTable& rule_permission_table();
// The actions of one rule; throws std::out_of_range naming the id when the table has no entry.
const ActionList& rule_permissions(const std::string& rule_id);
// nullptr when the table has no entry for the id.
const ActionList* find_rule_permissions(const std::string& rule_id);

const ActionList& common_permissions();        // every scan: caller identity, regions
const ActionList& org_permissions();           // organization-wide scans
const ActionList& pricing_permissions();       // the AWS price list
const ActionList& cur_permissions();           // CUR queries through Athena and Glue
const ActionList& bucket_vault_permissions();  // the S3 scan store
const ActionList& ingestion_permissions();     // Compute Optimizer and Cost Optimization Hub feeds
const ActionList& tagging_permissions();       // the tagging API
const ActionList& bedrock_permissions();       // the Bedrock rules together
// The account-level reads a scan sends where a service control policy refuses it, to tell a region or a
// whole service the organization closes from a deny of some actions (references::probe_reads).
const ActionList& probe_permissions();
const std::string& spend_probe_caveat();

// The same tables under their constant names (references to the function-local statics above).
inline const RulePermissionTable& RULE_PERMISSIONS = rule_permission_table();
inline const ActionList& COMMON_PERMISSIONS = common_permissions();
inline const ActionList& ORG_PERMISSIONS = org_permissions();
inline const ActionList& PRICING_PERMISSIONS = pricing_permissions();
inline const ActionList& CUR_PERMISSIONS = cur_permissions();
inline const ActionList& BUCKET_VAULT_PERMISSIONS = bucket_vault_permissions();
inline const ActionList& INGESTION_PERMISSIONS = ingestion_permissions();
inline const ActionList& TAGGING_PERMISSIONS = tagging_permissions();
inline const ActionList& BEDROCK_PERMISSIONS = bedrock_permissions();
inline const ActionList& PROBE_PERMISSIONS = probe_permissions();
inline const std::string& SPEND_PROBE_CAVEAT = spend_probe_caveat();

}  // namespace drossmark::providers::aws::access_grants
