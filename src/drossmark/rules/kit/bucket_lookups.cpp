#include "drossmark/rules/kit/bucket_lookups.hpp"

#include <algorithm>
#include <regex>

#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/resize_support.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::kit {

std::optional<std::vector<Json>> list_buckets_recorded(const Scan& s, ::aws::Client& s3) {
  try {
    return s3.paginate_all("ListBuckets");
  } catch (const ::aws::Error& e) {
    s.absorb_failure("s3:ListBuckets", e);
    return std::nullopt;
  }
}

std::optional<std::string> bucket_region_recorded(const Scan& s, ::aws::Client& s3, const std::string& bucket) {
  Json location;
  try {
    location = s3.call("GetBucketLocation", {{"Bucket", bucket}});
  } catch (const ::aws::Error& e) {
    s.absorb_failure("s3:GetBucketLocation", e, 1);
    return std::nullopt;
  }
  // As s3_bucket_region reads it: no constraint is us-east-1, the legacy "EU" is eu-west-1.
  const std::string constraint = json_string(location, "LocationConstraint").value_or("");
  if (constraint.empty()) return "us-east-1";
  if (constraint == "EU") return "eu-west-1";
  return constraint;
}

std::optional<TagMap> bucket_tags_recorded(const Scan& s, ::aws::Client& s3, const std::string& bucket) {
  return s.checked_tags("s3:GetBucketTagging", [&] { return s3_bucket_tags(s3, bucket); });
}

bool for_each_region_bucket(const Scan& s, ::aws::Client& s3,
                            const std::function<void(const std::string& name, const TagMap& tags)>& visit) {
  const auto pages = list_buckets_recorded(s, s3);
  if (!pages) return false;
  for (const Json& page : *pages) {
    // One malformed bucket (or one whose own answers cannot be judged) is skipped, its neighbours visited.
    for (const Json& bucket : members(page, "Buckets")) try {
      const std::string name = required_text(bucket, "Name", "ListBuckets");
      if (s.is_scan_store(name)) continue;
      if (bucket_region_recorded(s, s3, name) != s.region()) continue;
      const auto tags = bucket_tags_recorded(s, s3, name);
      if (!tags) continue;  // exemption and parking unknown
      if (s.skip(*tags, Parking::Honoured)) continue;
      visit(name, *tags);
    } catch (...) {
      s.skip_item("s3:ListBuckets", bucket, "Name");
    }
  }
  return true;
}

std::optional<double> standard_storage_bytes(const Scan& s,
                                             providers::aws::cloudwatch::CloudWatchMetricsCollector& cw,
                                             const std::string& bucket, int lookback_days) {
  const Json dimensions = Json::array(
      {{{"Name", "BucketName"}, {"Value", bucket}}, {{"Name", "StorageType"}, {"Value", "StandardStorage"}}});
  const auto size = cw.get_average_and_max_checked(
      "AWS/S3", "BucketSizeBytes", dimensions, {.lookback_days = lookback_days, .scan_time = s.scan_time()});
  if (!size) {
    s.absorb_failure(metric_operation("AWS/S3", "BucketSizeBytes"), cw.last_failure(), 1);
    return std::nullopt;
  }
  return size->second.value_or(0.0);
}

void mark_builtin_standard_price(Json& evidence, const std::string& region, double price_per_gb) {
  PriceTrail trail;
  trail.fallback(pricing::price_source::missing_price("s3_storage", "STANDARD", region) +
                 ": priced at the built-in us-east-1 price of $" + float_text(price_per_gb) + "/GB-month");
  trail.mark(evidence);
}

std::optional<std::string> with_account_guard(const std::string& script, const std::string& account_id,
                                              const std::string& region) {
  const auto guard = account_guard(account_id, region);
  if (!guard) return std::nullopt;
  return after_strict_mode(script, *guard);
}

}  // namespace drossmark::rules::kit

namespace drossmark::rules::kit {
namespace {

std::string str_of(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string service_code(const std::exception& e) { return error_name(e); }

// A read of one bucket's configuration: its answer, none when the bucket has no such configuration
// (none_codes) or is gone, and a recorded failure otherwise.
std::optional<Json> bucket_config(::aws::Client& s3, const std::string& operation, const std::string& bucket,
                                  std::initializer_list<const char*> none_codes, BucketDependents::Uses& out) {
  try {
    return s3.call(operation, {{"Bucket", bucket}});
  } catch (const ::aws::ServiceError& e) {
    if (e.code() == "NoSuchBucket") return std::nullopt;
    for (const char* code : none_codes)
      if (e.code() == code) return std::nullopt;
    out.failures.emplace_back("s3:" + operation + " of bucket " + bucket, e.code());
  } catch (const ::aws::Error& e) {
    out.failures.emplace_back("s3:" + operation + " of bucket " + bucket, service_code(e));
  }
  return std::nullopt;
}

// Replication, inventory and analytics destinations of every bucket of the account.
BucketDependents::Uses read_bucket_configurations(::aws::Client& s3) {
  BucketDependents::Uses uses;
  std::vector<std::string> names;
  for (const Json& page : s3.paginate_all("ListBuckets"))
    for (const Json& b : members(page, "Buckets"))
      if (auto n = str_of(b, "Name"); !n.empty()) names.push_back(n);
  for (const std::string& source : names) {
    if (auto r = bucket_config(s3, "GetBucketReplication", source, {"ReplicationConfigurationNotFoundError"}, uses)) {
      const Json& conf = r->contains("ReplicationConfiguration") ? (*r)["ReplicationConfiguration"] : *r;
      for (const Json& rule : members(conf, "Rules")) {
        if (str_of(rule, "Status") == "Disabled") continue;
        const Json dest = rule.contains("Destination") ? rule["Destination"] : Json::object();
        if (auto target = bucket_of_s3_location(str_of(dest, "Bucket")))
          uses.by_bucket.emplace(*target, "bucket '" + source + "' replicates into it (rule '" + str_of(rule, "ID") + "')");
      }
    }
    if (auto inv = bucket_config(s3, "ListBucketInventoryConfigurations", source, {}, uses)) {
      for (const Json& c : members(*inv, "InventoryConfigurationList")) {
        const Json* dest = json_object(c, "Destination");
        const Json* to = dest ? json_object(*dest, "S3BucketDestination") : nullptr;
        if (auto target = to ? bucket_of_s3_location(str_of(*to, "Bucket")) : std::nullopt)
          uses.by_bucket.emplace(*target, "bucket '" + source + "' writes its inventory '" + str_of(c, "Id") + "' to it");
      }
    }
    if (auto an = bucket_config(s3, "ListBucketAnalyticsConfigurations", source, {}, uses)) {
      for (const Json& c : members(*an, "AnalyticsConfigurationList")) {
        const Json* sca = json_object(c, "StorageClassAnalysis");
        const Json* exp = sca ? json_object(*sca, "DataExport") : nullptr;
        const Json* dest = exp ? json_object(*exp, "Destination") : nullptr;
        const Json* to = dest ? json_object(*dest, "S3BucketDestination") : nullptr;
        if (auto target = to ? bucket_of_s3_location(str_of(*to, "Bucket")) : std::nullopt)
          uses.by_bucket.emplace(*target,
                                 "bucket '" + source + "' exports its storage class analysis '" + str_of(c, "Id") + "' to it");
      }
    }
  }
  return uses;
}

BucketDependents::Uses read_distributions(::aws::Client& cloudfront) {
  BucketDependents::Uses uses;
  for (const Json& page : cloudfront.paginate_all("ListDistributions")) {
    const Json* list = json_object(page, "DistributionList");
    if (!list) continue;
    for (const Json& d : members(*list, "Items")) {
      const Json* origins = json_object(d, "Origins");
      if (!origins) continue;
      for (const Json& o : members(*origins, "Items"))
        if (auto b = bucket_of_origin_domain(str_of(o, "DomainName")))
          uses.by_bucket.emplace(*b, "CloudFront distribution " + str_of(d, "Id") + " serves it as origin '" +
                                         str_of(o, "Id") + "'");
    }
  }
  return uses;
}

BucketDependents::Uses read_workgroups(::aws::Client& athena) {
  BucketDependents::Uses uses;
  Json params = Json::object();
  std::vector<std::string> names;
  while (true) {
    Json page = athena.call("ListWorkGroups", params);
    for (const Json& wg : members(page, "WorkGroups"))
      if (auto n = str_of(wg, "Name"); !n.empty()) names.push_back(n);
    const std::string next = str_of(page, "NextToken");
    if (next.empty()) break;
    params["NextToken"] = next;
  }
  for (const std::string& name : names) {
    Json out = athena.call("GetWorkGroup", {{"WorkGroup", name}});
    const Json* wg = json_object(out, "WorkGroup");
    const Json* conf = wg ? json_object(*wg, "Configuration") : nullptr;
    const Json* result = conf ? json_object(*conf, "ResultConfiguration") : nullptr;
    if (auto b = result ? bucket_of_s3_location(str_of(*result, "OutputLocation")) : std::nullopt)
      uses.by_bucket.emplace(*b, "Athena workgroup '" + name + "' writes its query results to it");
  }
  return uses;
}

BucketDependents::Uses read_delivery_channels(::aws::Client& config) {
  BucketDependents::Uses uses;
  Json out = config.call("DescribeDeliveryChannels");
  for (const Json& ch : members(out, "DeliveryChannels"))
    if (auto b = str_of(ch, "s3BucketName"); !b.empty())
      uses.by_bucket.emplace(b, "AWS Config delivery channel '" + str_of(ch, "name") + "' delivers to it");
  return uses;
}

// The principals of a policy statement, as texts ("*" for everyone).
std::vector<std::pair<std::string, std::string>> principals(const Json& principal) {
  std::vector<std::pair<std::string, std::string>> out;  // (kind, value)
  if (principal.is_string()) {
    out.emplace_back("AWS", principal.get<std::string>());
    return out;
  }
  if (!principal.is_object()) return out;
  for (auto it = principal.begin(); it != principal.end(); ++it) {
    if (it->is_string())
      out.emplace_back(it.key(), it->get<std::string>());
    else if (it->is_array())
      for (const Json& v : *it)
        if (v.is_string()) out.emplace_back(it.key(), v.get<std::string>());
  }
  return out;
}

// The account of an AWS principal ("123456789012", "arn:aws:iam::123456789012:root"); "" when none.
std::string principal_account(const std::string& p) {
  if (p.size() == 12 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return p;
  if (p.rfind("arn:", 0) == 0) {
    std::size_t pos = 0;
    for (int i = 0; i < 4 && pos != std::string::npos; ++i) pos = p.find(':', pos + 1);
    if (pos == std::string::npos) return "";
    const auto end = p.find(':', pos + 1);
    return end == std::string::npos ? "" : p.substr(pos + 1, end - pos - 1);
  }
  return "";
}

}  // namespace

std::optional<std::string> bucket_of_s3_location(const std::string& location) {
  std::string rest;
  for (const char* prefix : {"arn:aws:s3:::", "arn:aws-cn:s3:::", "arn:aws-us-gov:s3:::", "s3://"})
    if (location.rfind(prefix, 0) == 0) {
      rest = location.substr(std::string(prefix).size());
      break;
    }
  const std::string bucket = rest.substr(0, rest.find('/'));
  if (bucket.empty()) return std::nullopt;
  return bucket;
}

std::optional<std::string> bucket_of_origin_domain(const std::string& domain) {
  // "<bucket>.s3", "<bucket>.s3.<region>", "<bucket>.s3-<region>", "<bucket>.s3-website-<region>",
  // "<bucket>.s3-website.<region>", "<bucket>.s3.dualstack.<region>", under amazonaws.com(.cn); the
  // bucket part is the longest one that leaves such a tail (bucket names may hold ".s3" themselves).
  static const std::regex form(R"(^(.+)\.s3(?:[.-][a-z0-9-]+)?(?:\.[a-z0-9-]+)?\.amazonaws\.com(?:\.cn)?\.?$)");
  std::smatch m;
  if (!std::regex_match(domain, m, form)) return std::nullopt;
  return m[1].str();
}

std::vector<std::string> bucket_policy_grants(const std::string& policy_text, const std::string& account_id) {
  std::vector<std::string> out;
  const Json policy = Json::parse(policy_text, nullptr, false);
  if (policy.is_discarded() || !policy.is_object()) {
    out.emplace_back("a bucket policy that could not be read");
    return out;
  }
  Json statements = policy.contains("Statement") ? policy["Statement"] : Json::array();
  if (statements.is_object()) statements = Json::array({statements});
  if (!statements.is_array()) return out;
  for (const Json& st : statements) {
    if (str_of(st, "Effect") != "Allow" || !st.contains("Principal")) continue;
    const std::string sid = str_of(st, "Sid");
    const std::string named = sid.empty() ? "" : " (statement '" + sid + "')";
    for (const auto& [kind, value] : principals(st["Principal"])) {
      if (value == "*") {
        out.push_back("its bucket policy allows any principal" + named);
      } else if (kind == "Service") {
        out.push_back("its bucket policy allows the service " + value + named);
      } else if (kind == "AWS" || kind == "CanonicalUser" || kind == "Federated") {
        const std::string account = principal_account(value);
        if (account.empty() || account != account_id)
          out.push_back("its bucket policy allows " + value + named);
      }
    }
  }
  return out;
}

void BucketDependents::read_shared() {
  if (read_) return;
  read_ = true;
  auto s3 = s_.client("s3");
  auto add = [&](std::string operation, std::shared_ptr<const Uses> uses) {
    if (uses)
      for (const auto& [op, code] : uses->failures) s_.absorb_failure(op, code);
    sources_.push_back({std::move(operation), std::move(uses)});
  };
  add("s3:GetBucketReplication", shared_account_recorded<Uses>(s_, "s3:bucket-configuration-targets", "s3:ListBuckets",
                                                              [&] { return read_bucket_configurations(*s3); }));
  auto cloudfront = s_.client("cloudfront");
  add("cloudfront:ListDistributions",
      shared_account_recorded<Uses>(s_, "cloudfront:distribution-origin-buckets", "cloudfront:ListDistributions",
                                    [&] { return read_distributions(*cloudfront); }));
  auto athena = s_.client("athena");
  add("athena:GetWorkGroup", shared_recorded<Uses>(s_, "athena:workgroup-result-buckets", "athena:GetWorkGroup",
                                                   [&] { return read_workgroups(*athena); }));
  auto config = s_.client("config");
  add("config:DescribeDeliveryChannels",
      shared_recorded<Uses>(s_, "config:delivery-channel-buckets", "config:DescribeDeliveryChannels",
                            [&] { return read_delivery_channels(*config); }));
  std::shared_ptr<Uses> flow_uses;
  if (const auto flows = region_flow_logs(s_)) {
    flow_uses = std::make_shared<Uses>();
    for (const Json& flow : *flows) {
      if (str_of(flow, "LogDestinationType") != "s3") continue;
      if (auto b = bucket_of_s3_location(str_of(flow, "LogDestination")))
        flow_uses->by_bucket.emplace(*b, "VPC flow log " + str_of(flow, "FlowLogId") + " of " +
                                             str_of(flow, "ResourceId") + " delivers to it");
    }
  }
  sources_.push_back({"ec2:DescribeFlowLogs", flow_uses});
}

Dependents BucketDependents::of(::aws::Client& s3, const std::string& bucket) {
  read_shared();
  Dependents d;
  for (const auto& src : sources_) {
    if (!src.uses) {
      d.add_unread(src.operation);
      continue;
    }
    auto [lo, hi] = src.uses->by_bucket.equal_range(bucket);
    for (auto it = lo; it != hi; ++it) d.add(it->second);
    for (const auto& [op, code] : src.uses->failures) d.add_unread(op + " (" + code + ")");
  }

  auto own = [&](const std::string& operation, std::initializer_list<const char*> none_codes) -> std::optional<Json> {
    try {
      return s3.call(operation, {{"Bucket", bucket}});
    } catch (const ::aws::ServiceError& e) {
      for (const char* code : none_codes)
        if (e.code() == code) return std::nullopt;
      s_.absorb_failure("s3:" + operation, e, 1);
      d.add_unread("s3:" + operation);
    } catch (const ::aws::Error& e) {
      s_.absorb_failure("s3:" + operation, e, 1);
      d.add_unread("s3:" + operation);
    }
    return std::nullopt;
  };
  if (auto policy = own("GetBucketPolicy", {"NoSuchBucketPolicy"}))
    for (auto& grant : bucket_policy_grants(str_of(*policy, "Policy"), s_.account_id())) d.add(std::move(grant));
  if (own("GetBucketWebsite", {"NoSuchWebsiteConfiguration"}))
    d.add("static website hosting is configured (a DNS record or CDN may point to it; a deleted name can be "
          "claimed by another account)");
  if (auto acl = own("GetBucketAcl", {})) {
    const std::string owner = json_object(*acl, "Owner") ? str_of(*json_object(*acl, "Owner"), "ID") : "";
    for (const Json& grant : members(*acl, "Grants")) {
      const Json* grantee = json_object(grant, "Grantee");
      if (!grantee) continue;
      const std::string uri = str_of(*grantee, "URI");
      const std::string id = str_of(*grantee, "ID");
      const std::string permission = str_of(grant, "Permission");
      if (uri.find("/groups/s3/LogDelivery") != std::string::npos)
        d.add("its ACL lets the S3 log delivery group write (" + permission + "): a log target");
      else if (!uri.empty())
        d.add("its ACL grants " + permission + " to " + uri);
      else if (!id.empty() && id != owner)
        d.add("its ACL grants " + permission + " to canonical user " + id);
    }
  }
  return d;
}

std::vector<core::rehearsal::ApiCallDescriptor> bucket_user_calls() {
  using core::rehearsal::ApiCallDescriptor;
  return {ApiCallDescriptor("s3", "get_bucket_replication", "per_resource_conditional", 1,
                            "Once per account scan, per bucket: replication into a candidate"),
          ApiCallDescriptor("s3", "list_bucket_inventory_configurations", "per_resource_conditional", 1,
                            "Once per account scan, per bucket: inventory destinations"),
          ApiCallDescriptor("s3", "list_bucket_analytics_configurations", "per_resource_conditional", 1,
                            "Once per account scan, per bucket: analytics export destinations"),
          ApiCallDescriptor("cloudfront", "list_distributions", "fixed", 1,
                            "Once per account scan: buckets serving as CloudFront origins"),
          ApiCallDescriptor("athena", "list_work_groups", "fixed", 1,
                            "Once per region with a candidate: workgroup result locations"),
          ApiCallDescriptor("athena", "get_work_group", "per_resource_conditional", 1,
                            "Result location of each workgroup"),
          ApiCallDescriptor("config", "describe_delivery_channels", "fixed", 1,
                            "Once per region with a candidate: AWS Config delivery buckets"),
          ApiCallDescriptor("ec2", "describe_flow_logs", "fixed", 1,
                            "Once per region with a candidate: flow log delivery buckets"),
          ApiCallDescriptor("s3", "get_bucket_policy", "per_resource_conditional", 1,
                            "1 call per candidate: access granted to other accounts or services"),
          ApiCallDescriptor("s3", "get_bucket_website", "per_resource_conditional", 1,
                            "1 call per candidate: website hosting"),
          ApiCallDescriptor("s3", "get_bucket_acl", "per_resource_conditional", 1,
                            "1 call per candidate: log delivery and cross-account grants")};
}

}  // namespace drossmark::rules::kit
