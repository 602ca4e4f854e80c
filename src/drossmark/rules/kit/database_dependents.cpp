/*
 * Finds what depends on an RDS instance and why changes to it may be advice only. Three
 * region-wide listings (clusters, proxy targets, blue/green deployments) are read once and
 * indexed, then of() joins them with the instance's own description. A listing that could not be
 * read is noted as an unread source, so that it is not mistaken for "nothing depends on it".
 * mark() writes the result into the evidence, and advice_only_reason() reads the reason back from
 * there.
 */
#include "drossmark/rules/kit/database_dependents.hpp"

namespace drossmark::rules::kit {
namespace {

// A missing key, a null and a value of another type all read as "", so callers need only test for
// empty.
std::string field(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Keyed by cluster identifier, the value an instance carries in DBClusterIdentifier. Clusters
// without one are dropped, and emplace keeps the first of a repeated id.
std::map<std::string, Json> read_clusters(::aws::Client& rds) {
  std::map<std::string, Json> out;
  for (const Json& page : rds.paginate_all("DescribeDBClusters"))
    for (const Json& c : members(page, "DBClusters"))
      if (auto id = field(c, "DBClusterIdentifier"); !id.empty()) out.emplace(id, c);
  return out;
}

// Targets can be listed only per proxy, so the proxy names are collected first and each is then
// queried. An error in any of these calls leaves the function, and the targets gathered so far are
// lost with it.
DatabaseDependents::Uses read_proxy_targets(::aws::Client& rds) {
  DatabaseDependents::Uses uses;
  std::vector<std::string> proxies;
  for (const Json& page : rds.paginate_all("DescribeDBProxies"))
    for (const Json& p : members(page, "DBProxies"))
      if (auto n = field(p, "DBProxyName"); !n.empty()) proxies.push_back(n);
  for (const std::string& proxy : proxies)
    for (const Json& page : rds.paginate_all("DescribeDBProxyTargets", {{"DBProxyName", proxy}}))
      for (const Json& t : members(page, "Targets")) {
        const std::string what = "RDS Proxy '" + proxy + "' routes connections to it";
        if (auto id = field(t, "RdsResourceId"); !id.empty()) uses.emplace(id, what);
        // The "cluster:" prefix keeps cluster ids apart from instance ids in the same index, so a
        // cluster and an instance both named "orders" do not share a key. of() must build the same
        // prefix.
        if (auto cluster = field(t, "TrackedClusterId"); !cluster.empty())
          uses.emplace("cluster:" + cluster, "RDS Proxy '" + proxy + "' routes connections to its cluster");
      }
  return uses;
}

DatabaseDependents::Uses read_blue_green(::aws::Client& rds) {
  DatabaseDependents::Uses uses;
  for (const Json& page : rds.paginate_all("DescribeBlueGreenDeployments"))
    for (const Json& d : members(page, "BlueGreenDeployments")) {
      const std::string status = field(d, "Status");
      // These two states no longer count as holding the databases; a deployment in any other
      // state, failed ones included, does.
      if (status == "SWITCHOVER_COMPLETED" || status == "DELETING") continue;
      const std::string what = "blue/green deployment " + field(d, "BlueGreenDeploymentIdentifier") + " (" +
                               status + ") holds it";
      // The deployment's top-level pair may be clusters, so the switchover details are read too:
      // they name the member instances. Everything is keyed by ARN, unlike the proxy index.
      for (const char* key : {"Source", "Target"})
        if (auto arn = field(d, key); !arn.empty()) uses.emplace(arn, what);
      for (const Json& sw : members(d, "SwitchoverDetails"))
        for (const char* key : {"SourceMember", "TargetMember"})
          if (auto arn = field(sw, key); !arn.empty()) uses.emplace(arn, what);
    }
  return uses;
}

void add_all(Dependents& d, const DatabaseDependents::Uses& uses, const std::string& key) {
  // A description without an identifier or ARN matches nothing.
  if (key.empty()) return;
  auto [lo, hi] = uses.equal_range(key);
  for (auto it = lo; it != hi; ++it) d.add(it->second);
}

}  // namespace

void DatabaseDependents::read_region() {
  if (read_) return;
  // Set before the reads, so a listing that failed is not asked for again by this object; its
  // member stays empty and of() reports it as unread.
  read_ = true;
  auto rds = s_.client("rds");
  clusters_ = shared_recorded<std::map<std::string, Json>>(s_, "rds:db-clusters", "rds:DescribeDBClusters",
                                                           [&] { return read_clusters(*rds); });
  proxies_ = shared_recorded<Uses>(s_, "rds:proxy-targets", "rds:DescribeDBProxyTargets",
                                   [&] { return read_proxy_targets(*rds); });
  blue_green_ = shared_recorded<Uses>(s_, "rds:blue-green-deployments", "rds:DescribeBlueGreenDeployments",
                                      [&] { return read_blue_green(*rds); });
}

// Dependents collects who uses the instance, reasons why it should not be changed on its own. Some
// facts go to both; a proxy goes only to the dependents.
DatabaseUse DatabaseDependents::of(const Json& db) {
  read_region();
  DatabaseUse use;
  Dependents& d = use.dependents;
  const std::string id = field(db, "DBInstanceIdentifier");
  std::vector<std::string> reasons;

  for (const Json& replica : members(db, "ReadReplicaDBInstanceIdentifiers"))
    if (replica.is_string()) d.add("read replica '" + replica.get<std::string>() + "' replicates from it");
  for (const Json& cluster : members(db, "ReadReplicaDBClusterIdentifiers"))
    if (cluster.is_string()) d.add("DB cluster '" + cluster.get<std::string>() + "' replicates from it");
  if (!members(db, "ReadReplicaDBInstanceIdentifiers").empty() || !members(db, "ReadReplicaDBClusterIdentifiers").empty())
    reasons.emplace_back("its read replicas must keep pace with it");
  if (auto source = field(db, "ReadReplicaSourceDBInstanceIdentifier"); !source.empty()) {
    d.add("it is a read replica of '" + source + "'");
    reasons.emplace_back("it is a read replica, sized and versioned in step with its source");
  }
  if (auto source = field(db, "ReadReplicaSourceDBClusterIdentifier"); !source.empty()) {
    d.add("it is a read replica of DB cluster '" + source + "'");
    reasons.emplace_back("it is a read replica, sized and versioned in step with its source");
  }

  if (auto cluster_id = field(db, "DBClusterIdentifier"); !cluster_id.empty()) {
    reasons.emplace_back("it is a member of DB cluster '" + cluster_id +
                         "', whose members fail over to each other and whose engine is set on the cluster");
    // Membership is known from the instance itself, so it is added even when the cluster listing
    // failed or does not hold the cluster; only the failure is marked unread.
    if (!clusters_) {
      d.add("it is a member of DB cluster '" + cluster_id + "'");
      d.add_unread("rds:DescribeDBClusters");
    } else if (auto it = clusters_->find(cluster_id); it == clusters_->end()) {
      d.add("it is a member of DB cluster '" + cluster_id + "'");
    } else {
      // One pass finds this instance's role and the names of the others. For db-1 as writer beside
      // db-2 and db-3 in cluster c1 the text is "it is the writer of DB cluster 'c1' (other
      // members: db-2, db-3)".
      bool writer = false;
      std::string others;
      for (const Json& m : members(it->second, "DBClusterMembers")) {
        const std::string member = field(m, "DBInstanceIdentifier");
        if (member == id)
          writer = m.value("IsClusterWriter", false);
        else
          others += (others.empty() ? "" : ", ") + member;
      }
      d.add(std::string("it is the ") + (writer ? "writer" : "a reader") + " of DB cluster '" + cluster_id + "'" +
            (others.empty() ? "" : " (other members: " + others + ")"));
      if (auto global = field(it->second, "GlobalClusterIdentifier"); !global.empty())
        d.add("its cluster belongs to global database '" + global + "'");
    }
    // A failed proxy listing is passed over here because the look-up by instance id below marks it
    // unread once for both.
    if (proxies_) add_all(d, *proxies_, "cluster:" + cluster_id);
  }

  if (proxies_)
    add_all(d, *proxies_, id);
  else
    d.add_unread("rds:DescribeDBProxyTargets");
  if (blue_green_) {
    // The growth of found shows whether the ARN matched a deployment, as add_all returns nothing.
    const std::size_t before = d.found.size();
    add_all(d, *blue_green_, field(db, "DBInstanceArn"));
    if (d.found.size() != before) reasons.emplace_back("a blue/green deployment holds it");
  } else {
    d.add_unread("rds:DescribeBlueGreenDeployments");
  }

  // Joined with "; " and left empty when no reason applies, which mark() takes as nothing to
  // write.
  for (const auto& r : reasons) use.advice_only_reason += (use.advice_only_reason.empty() ? "" : "; ") + r;
  return use;
}

void DatabaseDependents::mark(const DatabaseUse& use, Json& evidence) {
  use.dependents.mark(evidence);
  if (!use.advice_only_reason.empty()) evidence["advice_only_reason"] = use.advice_only_reason;
}

// Gives "" for evidence that mark() left without a reason, so callers can test for empty.
std::string advice_only_reason(const Json& evidence) {
  if (!evidence.is_object()) return "";
  auto it = evidence.find("advice_only_reason");
  return it != evidence.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace drossmark::rules::kit
