#pragma once
// An RDS DB instance or a Redshift cluster that a rule would resize, upgrade, pause or remove, asked
// about through the reference map (kit/references): what the account's services name it in (an RDS
// proxy, a DMS endpoint, a Glue connection, a scheduled action...) comes from the map; what its own
// record says ties it to others (its read replicas, the source it replicates from, its cluster, the
// cross-region copy of its snapshots) is read from the entry the rule already holds.
#include <string>
#include <string_view>
#include <vector>

#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/references.hpp"

namespace drossmark::rules::kit {

// The DB instance (a DescribeDBInstances entry) as the map's candidate: its identifier and ARN, and the
// names services also use for it: its endpoint address (connection settings, a DMS endpoint's server
// name, a Glue connection's JDBC URL) and its resource id (IAM database authentication).
Candidate database_candidate(const Scan& s, const Json& db);

// The instance's usage: the map's answer, with what its own record names as depending on it (read
// replicas of it, the instance or cluster it is a read replica of: both block a change made to it alone).
// A member of a DB cluster is also reached through the cluster's endpoints (writer, reader and custom,
// from DescribeDBClusters, read once for the scan): what connects to one of them names it. Without them
// (the read failed) what holds an endpoint may name it: unknown.
Usage database_usage(const Scan& s, const Json& db);

// Why a command on the instance alone would break what depends on it, from its own record (it is a
// member of a DB cluster, has read replicas, or is one); "" when a command may stand on that count.
std::string database_topology_reason(const Json& db);

// Writes the usage (mark_usage) and, when there is one, the "advice_only_reason" of the instance's topology.
void mark_database_usage(Json& evidence, const Usage& usage, const Json& db);

// The "advice_only_reason" of a finding's evidence ("" when absent).
std::string advice_only_reason(const Json& evidence);

// The proposal for a change of the instance that must not run on its own (its evidence does not allow
// commands, or names an "advice_only_reason"): every command withheld, the advice of apply_usage (or
// the header for the resource when the usage allows commands), followed by the rule's own lines.
core::schemas::Remediation database_advice(core::schemas::Remediation remediation, std::string_view rule_id,
                                           std::string_view resource, const Json& evidence,
                                           const std::vector<std::string>& more);

// The Redshift cluster (a DescribeClusters entry) as the map's candidate: its identifier, ARN, namespace
// ARN (datashares name the producer by it) and endpoint address.
Candidate warehouse_candidate(const Scan& s, const Json& cluster);

// The cluster's usage: the map's answer, with the cross-region copy of its snapshots its own record names.
Usage warehouse_usage(const Scan& s, const Json& cluster);

// The preconditions an advisory proposal adds for a finding's usage: one per reference that blocks or
// owns the resource ("Before you <action>, settle what uses the <noun>: ..."), and one naming the
// places that could not be read.
std::vector<std::string> usage_preconditions(const Json& evidence, const std::string& action, const std::string& noun);

}  // namespace drossmark::rules::kit
