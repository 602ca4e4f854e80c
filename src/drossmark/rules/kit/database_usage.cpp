/*
 * Turns a database or warehouse record into a candidate carrying the names it goes by, asks
 * usage_of about that candidate, then appends the ties the record itself states. The answer
 * travels on through the finding's evidence: mark_database_usage writes it, and database_advice
 * and usage_preconditions read it back, so evidence has to be marked before a proposal is built
 * from it. The cluster listing comes through the scan's shared reads; nothing else is kept between
 * calls.
 */
#include "drossmark/rules/kit/database_usage.hpp"

#include "drossmark/core/shared_call.hpp"
#include "drossmark/providers/aws/organizations.hpp"
#include "drossmark/references/matching.hpp"
#include "drossmark/rules/kit/proposal_text.hpp"

namespace drossmark::rules::kit {
namespace {

// A non-object, a missing key and a value that is not text all give "", so callers need a single
// emptiness test.
std::string field(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string endpoint_address(const Json& record) {
  const Json* endpoint = json_object(record, "Endpoint");
  return endpoint ? field(*endpoint, "Address") : "";
}

// A reference the resource's own record holds (the rule's own listing answered it).
references::Reference own_reference(const std::string& service, const std::string& operation, std::string what,
                                    const std::string& path) {
  return {.service = service, .operation = operation, .resource = std::move(what), .field = path};
}

// Drops empty and non-text items, so an empty result means that the record names nothing usable
// under the key; database_topology_reason relies on that.
std::vector<std::string> texts_of(const Json& record, const std::string& key) {
  std::vector<std::string> out;
  for (const Json& v : members(record, key))
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

Candidate database_candidate(const Scan& s, const Json& db) {
  const std::string id = field(db, "DBInstanceIdentifier");
  Candidate candidate{.type = ResourceType::DATABASE, .id = id, .arn = field(db, "DBInstanceArn")};
  // A record without its ARN gets one derived from the id, region and account, so the candidate
  // can still be matched by ARN.
  if (candidate.arn.empty()) candidate.arn = references::usual_arn(ResourceType::DATABASE, id, s.region(), s.account_id());
  // Either name can be missing, as with an instance still being created, which has no endpoint
  // yet. An empty alias identifies nothing and is left out.
  for (const std::string& alias : {endpoint_address(db), field(db, "DbiResourceId")})
    if (!alias.empty()) candidate.aliases.push_back(alias);
  return candidate;
}

Usage database_usage(const Scan& s, const Json& db) {
  Candidate candidate = database_candidate(s, db);
  // Held aside because the usage it belongs to does not exist until usage_of has run.
  std::optional<references::UnreadSource> endpoints_unread;
  if (const std::string cluster = field(db, "DBClusterIdentifier"); !cluster.empty()) {
    try {
      // The region's clusters in one listing, shared by every instance asked about.
      const auto read = core::shared_call(s.session(), s.shared_reads(), s.region(), "rds",
                                          "DescribeDBClusters", Json::object());
      for (const Json& page : read->pages_or_throw())
        for (const Json& c : members(page, "DBClusters")) {
          // The listing covers the whole region. Taking endpoints from another cluster would
          // credit this instance with connections that never reach it.
          if (field(c, "DBClusterIdentifier") != cluster) continue;
          for (const char* endpoint : {"Endpoint", "ReaderEndpoint"})
            if (const std::string host = field(c, endpoint); !host.empty()) candidate.aliases.push_back(host);
          for (const auto& host : texts_of(c, "CustomEndpoints")) candidate.aliases.push_back(host);
        }
    } catch (const ::aws::Error& e) {
      // A failed listing does not end the look-up: the instance is still asked about under its own
      // names. The failure is kept as an unread source, so that finding no references is not
      // mistaken for proof that nothing connects through the cluster. Exceptions other than AWS
      // errors pass to the caller.
      s.absorb_failure("rds:DescribeDBClusters", e);
      endpoints_unread = references::UnreadSource{.operation = "rds:DescribeDBClusters",
                                                  .reason = error_name(e),
                                                  .detail = "the endpoints of DB cluster " + cluster};
    }
  }
  // Has to follow the cluster block, since the endpoints added there are part of what is asked
  // about.
  Usage usage = usage_of(s, candidate);
  if (endpoints_unread) usage.unread.push_back(*endpoints_unread);
  constexpr const char* LISTING = "rds:DescribeDBInstances";
  for (const auto& replica : texts_of(db, "ReadReplicaDBInstanceIdentifiers"))
    usage.references.push_back(own_reference("rds", LISTING, "read replica " + replica,
                                             "DBInstances[].ReadReplicaDBInstanceIdentifiers[]"));
  for (const auto& cluster : texts_of(db, "ReadReplicaDBClusterIdentifiers"))
    usage.references.push_back(own_reference("rds", LISTING, "DB cluster " + cluster + " replicating from it",
                                             "DBInstances[].ReadReplicaDBClusterIdentifiers[]"));
  // An instance can have replicas and be a replica itself, as in a chain; each tie then gets its
  // own reference.
  if (auto source = field(db, "ReadReplicaSourceDBInstanceIdentifier"); !source.empty())
    usage.references.push_back(own_reference("rds", LISTING, "its replication source " + source,
                                             "DBInstances[].ReadReplicaSourceDBInstanceIdentifier"));
  if (auto source = field(db, "ReadReplicaSourceDBClusterIdentifier"); !source.empty())
    usage.references.push_back(own_reference("rds", LISTING, "its replication source DB cluster " + source,
                                             "DBInstances[].ReadReplicaSourceDBClusterIdentifier"));
  return usage;
}

std::string database_topology_reason(const Json& db) {
  std::vector<std::string> reasons;
  if (auto cluster = field(db, "DBClusterIdentifier"); !cluster.empty())
    reasons.push_back("it is a member of DB cluster '" + cluster +
                      "', whose members fail over to each other and whose engine is set on the cluster");
  if (!texts_of(db, "ReadReplicaDBInstanceIdentifiers").empty() || !texts_of(db, "ReadReplicaDBClusterIdentifiers").empty())
    reasons.emplace_back("its read replicas must keep pace with it");
  if (!field(db, "ReadReplicaSourceDBInstanceIdentifier").empty() || !field(db, "ReadReplicaSourceDBClusterIdentifier").empty())
    reasons.emplace_back("it is a read replica, sized and versioned in step with its source");
  std::string out;
  // Joins the reasons with "; " between them and none at the ends: a cluster member that also has
  // read replicas yields two reasons and one separator. With no reasons the text stays "", which
  // mark_database_usage takes as nothing to write.
  for (const auto& r : reasons) out += (out.empty() ? "" : "; ") + r;
  return out;
}

void mark_database_usage(Json& evidence, const Usage& usage, const Json& db) {
  mark_usage(evidence, usage);
  // The key is written only when there is a reason, and advice_only_reason reads its absence as
  // "".
  if (const std::string reason = database_topology_reason(db); !reason.empty()) evidence["advice_only_reason"] = reason;
}

std::string advice_only_reason(const Json& evidence) {
  if (!evidence.is_object()) return "";
  auto it = evidence.find("advice_only_reason");
  return it != evidence.end() && it->is_string() ? it->get<std::string>() : "";
}

// Commands are withheld on both branches, so the caller must have decided beforehand that this
// change is advice only; nothing here hands the commands back.
core::schemas::Remediation database_advice(core::schemas::Remediation remediation, std::string_view rule_id,
                                           std::string_view resource, const Json& evidence,
                                           const std::vector<std::string>& more) {
  std::string advice;
  // Usage alone would let the commands stand, so apply_usage has no advice to give, and the
  // explanation has to come from the lines in more.
  if (usage_from_evidence(evidence).allows_commands()) {
    advice = lines({header_line(rule_id, resource)});
  } else {
    // The advice apply_usage leaves in openops is copied out first, because withhold_commands
    // below takes the remediation together with the complete text, the rule's own lines included.
    remediation = apply_usage(std::move(remediation), rule_id, resource, evidence);
    advice = remediation.openops.value_or("");
  }
  return withhold_commands(std::move(remediation), advice + lines(more));
}

Candidate warehouse_candidate(const Scan& s, const Json& cluster) {
  const std::string id = field(cluster, "ClusterIdentifier");
  Candidate candidate{.type = ResourceType::CLUSTER, .id = id};
  // Built by hand with the region's own partition, since ARNs outside the standard regions do not
  // start with "arn:aws:". Without an id it stays empty rather than ending in "cluster:" and
  // naming no cluster.
  if (!id.empty())
    candidate.arn = "arn:" + providers::aws::organizations::partition_for_region(s.region()) + ":redshift:" +
                    s.region() + ":" + s.account_id() + ":cluster:" + id;
  for (const std::string& alias : {field(cluster, "ClusterNamespaceArn"), endpoint_address(cluster)})
    if (!alias.empty()) candidate.aliases.push_back(alias);
  return candidate;
}

Usage warehouse_usage(const Scan& s, const Json& cluster) {
  Usage usage = usage_of(s, warehouse_candidate(s, cluster));
  // A cluster that copies no snapshots to another region lacks this object, and its usage is then
  // the map's answer alone.
  if (const Json* copy = json_object(cluster, "ClusterSnapshotCopyStatus"))
    if (const std::string to = field(*copy, "DestinationRegion"); !to.empty())
      usage.references.push_back(own_reference("redshift", "redshift:DescribeClusters",
                                                "cross-region snapshot copy to " + to,
                                                "Clusters[].ClusterSnapshotCopyStatus.DestinationRegion"));
  return usage;
}

std::vector<std::string> usage_preconditions(const Json& evidence, const std::string& action, const std::string& noun) {
  const UsageEvidence usage = usage_from_evidence(evidence);
  std::vector<std::string> out;
  for (const auto& used : usage.blocking) out.push_back("Before you " + action + ", settle what uses the " + noun + ": " + used);
  for (const auto& owner : usage.owners) out.push_back("Before you " + action + ", change what manages the " + noun + ": " + owner);
  // Unread places share one sentence, unlike the references above: two places "a" and "b" give a
  // single precondition ending in "could not be read: a, b". With nothing blocking, owning or
  // unread, the returned list is empty.
  if (!usage.unread.empty()) {
    std::string places;
    for (const auto& place : usage.unread) places += (places.empty() ? "" : ", ") + place;
    out.push_back("Before you " + action + ", check the places that could name the " + noun +
                  " and could not be read: " + places);
  }
  return out;
}

}  // namespace drossmark::rules::kit
