#include "drossmark/rules/kit/bucket_lookups.hpp"

#include <algorithm>
#include <map>

#include "drossmark/core/shared_call.hpp"
#include "drossmark/references/iam_actions.hpp"
#include "drossmark/references/matching.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/resource_policy.hpp"
#include "drossmark/rules/kit/resize_support.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::kit {

std::vector<Json> account_buckets(const Scan& s) {
  const auto listing = core::shared_call(s.session(), s.shared_reads(), s.region(), "s3", "ListBuckets",
                                         {{"MaxBuckets", core::MAX_BUCKETS_PAGE}});
  std::vector<Json> buckets;
  for (const Json& page : listing->pages_or_throw())
    for (const Json& bucket : members(page, "Buckets")) buckets.push_back(bucket);
  return buckets;
}

Json bucket_read(const Scan& s, const std::string& operation, const std::string& bucket) {
  return core::shared_call(s.session(), s.shared_reads(), s.region(), "s3", operation, {{"Bucket", bucket}})
      ->answer_or_throw();
}

std::string listed_bucket_region(const Scan& s, const Json& listed) {
  // AWS writes BucketRegion for a listing asked with a parameter; an answer without it (an older
  // endpoint, an emulator) leaves GetBucketLocation to tell.
  if (const auto listed_region = json_string(listed, "BucketRegion"); listed_region && !listed_region->empty())
    return *listed_region;
  const Json location = bucket_read(s, "GetBucketLocation", required_text(listed, "Name", "ListBuckets"));
  const std::string constraint = json_string(location, "LocationConstraint").value_or("");
  if (constraint.empty()) return "us-east-1";
  if (constraint == "EU") return "eu-west-1";
  return constraint;
}

core::rehearsal::ApiCallDescriptor bucket_location_call() {
  return core::rehearsal::ApiCallDescriptor(
      "s3", "get_bucket_location", "per_resource_conditional", 1,
      "Per bucket, only one ListBuckets lists without its BucketRegion (AWS lists every bucket's), once for "
      "the account");
}

TagMap bucket_tags(const Scan& s, const std::string& bucket) {
  // The tagging listing places a bucket in the region it is located in: the scanned region's, as asked.
  return listed_tags(s, BUCKET_TAGS, bucket);
}

std::optional<std::vector<Json>> list_buckets_recorded(const Scan& s) {
  try {
    return account_buckets(s);
  } catch (const ::aws::Error& e) {
    s.absorb_failure("s3:ListBuckets", e);
    return std::nullopt;
  }
}

std::optional<std::string> bucket_region_recorded(const Scan& s, const Json& listed) {
  try {
    return listed_bucket_region(s, listed);
  } catch (const ::aws::Error& e) {
    s.absorb_resource_failure("s3:GetBucketLocation", json_string(listed, "Name").value_or(""), e, 1);
    return std::nullopt;
  }
}

std::optional<TagMap> bucket_tags_recorded(const Scan& s, const std::string& bucket) {
  return s.checked_tags(TAG_LISTING_OPERATION, [&] { return bucket_tags(s, bucket); });
}

bool for_each_region_bucket(const Scan& s, providers::aws::cloudwatch::CloudWatchMetricsCollector& rules_cw,
                            const BucketVisit& visit, const BucketReadsAhead& ahead,
                            const std::vector<ItemRead>& per_bucket) {
  const auto buckets = list_buckets_recorded(s);
  if (!buckets) return false;
  ItemReads item_reads(s, per_bucket, buckets->size());
  walk_with_reads_ahead<MetricsAhead>(
      buckets->size(), [&] { return reads_at_once(per_bucket, BUCKET_READS_AT_ONCE); },
      [&](std::size_t i, MetricsAhead& metrics) {
        const auto turn = item_reads.item();  // counted off as the bucket's reads ahead end
        const Json& listed = (*buckets)[i];
        const std::string name = required_text(listed, "Name", "ListBuckets");
        if (s.is_scan_store(name) || listed_bucket_region(s, listed) != s.region()) return;
        // The rule's own reads only for a bucket it will judge: not one an exemption or parking keeps out
        // (asked without counting it as skipped: the walk does that).
        if (kept_out(s, bucket_tags(s, name))) return;
        if (ahead) ahead(name, metrics_ahead(s, metrics));
      },
      [&](std::size_t i, MetricsAhead& metrics) {
        // One malformed bucket (or one whose own answers cannot be judged) is skipped, its neighbours visited.
        const Json& bucket = (*buckets)[i];
        try {
          const std::string name = required_text(bucket, "Name", "ListBuckets");
          if (s.is_scan_store(name)) return;
          if (bucket_region_recorded(s, bucket) != s.region()) return;
          const auto tags = bucket_tags_recorded(s, name);
          if (!tags) return;  // exemption and parking unknown
          if (s.skip(name, *tags, Parking::Honoured)) return;
          visit(name, *tags, item_metrics(metrics, rules_cw));
        } catch (...) {
          s.skip_item("s3:ListBuckets", bucket, "Name");
        }
      });
  return true;
}

namespace {
std::optional<providers::aws::cloudwatch::AverageMax> standard_storage_read(
    const Scan& s, providers::aws::cloudwatch::CloudWatchMetricsCollector& cw, const std::string& bucket,
    int lookback_days) {
  const Json dimensions = Json::array(
      {{{"Name", "BucketName"}, {"Value", bucket}}, {{"Name", "StorageType"}, {"Value", "StandardStorage"}}});
  return cw.get_average_and_max_checked("AWS/S3", "BucketSizeBytes", dimensions,
                                        {.lookback_days = lookback_days, .scan_time = s.scan_time()});
}
}  // namespace

std::optional<double> standard_storage_bytes_ahead(const Scan& s,
                                                   providers::aws::cloudwatch::CloudWatchMetricsCollector& cw,
                                                   const std::string& bucket, int lookback_days) {
  const auto size = standard_storage_read(s, cw, bucket, lookback_days);
  if (!size) return std::nullopt;
  return size->second.value_or(0.0);
}

std::optional<double> standard_storage_bytes(const Scan& s,
                                             providers::aws::cloudwatch::CloudWatchMetricsCollector& cw,
                                             const std::string& bucket, int lookback_days) {
  const auto size = standard_storage_read(s, cw, bucket, lookback_days);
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

namespace {

std::string str_of(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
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

// A reference of the bucket's own configuration: what it lets in, where it says so.
references::Reference own_reference(const std::string& operation, std::string what, const std::string& field) {
  return {.service = "s3", .operation = operation, .resource = std::move(what), .field = field};
}

}  // namespace

std::vector<std::string> bucket_policy_grants(const std::string& policy_text, const std::string& account_id) {
  std::vector<std::string> out;
  const Json policy = Json::parse(policy_text, nullptr, false);
  if (policy.is_discarded() || !policy.is_object()) {
    out.emplace_back("a bucket policy that could not be read");
    return out;
  }
  const auto statements = policy_statements(policy);
  if (!statements) return out;
  for (const auto& st : *statements) {
    if (!st.allow) continue;
    const std::string named = st.sid.empty() ? "" : " (statement '" + st.sid + "')";
    for (const auto& principal : st.principals) {
      const auto& [kind, value] = principal;
      // Another account's principal, or everyone's, is a use the scan cannot see (bucket_policy_uses).
      if (foreign_principal(st, principal, account_id)) continue;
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

std::vector<std::string> bucket_policy_uses(const std::string& policy_text, const std::string& account_id) {
  std::vector<std::string> out;
  const Json policy = Json::parse(policy_text, nullptr, false);
  const auto statements = policy_statements(policy.is_discarded() ? Json() : policy);
  if (!statements) return out;
  for (const auto& st : *statements) {
    const std::string named = st.sid.empty() ? "" : " (statement '" + st.sid + "')";
    for (auto& grant : foreign_grants(st, account_id)) out.push_back(grant + named);
  }
  return out;
}

Candidate bucket_candidate(const Scan& s, const std::string& bucket) {
  Candidate candidate{.type = ResourceType::BUCKET,
                      .id = bucket,
                      .arn = references::usual_arn(ResourceType::BUCKET, bucket, s.region(), s.account_id())};
  try {
    const Json versioning = bucket_read(s, "GetBucketVersioning", bucket);
    // "Enabled" or "Suspended" once versioning was ever turned on; no Status when it never was.
    if (str_of(versioning, "Status").empty()) candidate.traits.emplace_back("unversioned");
  } catch (const ::aws::Error& e) {
    s.absorb_resource_failure("s3:GetBucketVersioning", bucket, e, 0);
  }
  // A bucket that hosts no website is no host a website's redirect can send browsers to. Any other
  // failure leaves the trait out: the redirects of a bucket that refuses the scanner stay unknown.
  try {
    const Json website = bucket_read(s, "GetBucketWebsite", bucket);
    if (!website.contains("IndexDocument") && !website.contains("RedirectAllRequestsTo"))
      candidate.traits.emplace_back("no_website");
  } catch (const ::aws::ServiceError& e) {
    if (e.code() == "NoSuchWebsiteConfiguration") candidate.traits.emplace_back("no_website");
  } catch (const ::aws::Error&) {
  }
  return candidate;
}

namespace {

// Whether a bucket policy lets the S3 service deliver into the bucket (inventory reports, analytics
// exports, access logs): an Allow of s3.amazonaws.com, logging.s3.amazonaws.com or everyone whose actions
// take s3:PutObject. A policy that cannot be read may.
bool lets_s3_service_write(const std::string& policy_text) {
  return policy_lets_service(Json::parse(policy_text, nullptr, false), {"s3.amazonaws.com", "logging.s3.amazonaws.com"},
                             {"s3:PutObject"})
      .value_or(true);
}

// The bucket's own usage; *s3_may_write (when asked) is whether its policy or ACL lets the S3 service
// deliver into it, true when either could not be read.
Usage own_usage(const Scan& s, const std::string& bucket, bool* s3_may_write) {
  Usage usage;
  bool may_write = false;
  auto own = [&](const std::string& operation, std::initializer_list<const char*> none_codes) -> std::optional<Json> {
    try {
      return bucket_read(s, operation, bucket);
    } catch (const ::aws::ServiceError& e) {
      for (const char* code : none_codes)
        if (e.code() == code) return std::nullopt;
      s.absorb_resource_failure("s3:" + operation, bucket, e, 1);
      // The bucket's own policy refusing the read is the bucket's refusal: the identity lacks nothing.
      const bool own_policy = references::refused_by_resource_policy(references::refusal_of(e.message()));
      usage.unread.push_back({.operation = "s3:" + operation, .reason = e.code(), .refused_by = own_policy ? bucket : ""});
    } catch (const ::aws::Error& e) {
      s.absorb_failure("s3:" + operation, e, 1);
      usage.unread.push_back({.operation = "s3:" + operation, .reason = ::aws::error_kind_name(e)});
    }
    return std::nullopt;
  };
  auto policy = own("GetBucketPolicy", {"NoSuchBucketPolicy"});
  if (policy && !json_string(*policy, "Policy")) {
    // Answered without the policy (S3 answers NoSuchBucketPolicy where there is none): what it lets in
    // is not known.
    s.absorb_failure("s3:GetBucketPolicy", references::ANSWER_WITHOUT_ITEM, 1);
    usage.unread.push_back({.operation = "s3:GetBucketPolicy", .reason = references::ANSWER_WITHOUT_ITEM});
    policy.reset();
  }
  if (policy) {
    may_write = may_write || lets_s3_service_write(str_of(*policy, "Policy"));
    for (auto& grant : bucket_policy_grants(str_of(*policy, "Policy"), s.account_id()))
      usage.references.push_back(own_reference("s3:GetBucketPolicy", std::move(grant), "Policy"));
    // Another account may use it: its money and level stay, its commands are withheld.
    for (auto& grant : bucket_policy_uses(str_of(*policy, "Policy"), s.account_id())) {
      auto use = own_reference("s3:GetBucketPolicy", "its bucket policy lets another account act on it", "Policy");
      use.value = std::move(grant);
      usage.possible.push_back(std::move(use));
    }
  }
  if (own("GetBucketWebsite", {"NoSuchWebsiteConfiguration"}))
    usage.references.push_back(own_reference(
        "s3:GetBucketWebsite",
        "static website hosting is configured (a DNS record or CDN may point to it; a deleted name can be "
        "claimed by another account)",
        "IndexDocument"));
  if (auto acl = own("GetBucketAcl", {})) {
    const std::string owner = json_object(*acl, "Owner") ? str_of(*json_object(*acl, "Owner"), "ID") : "";
    for (const Json& grant : members(*acl, "Grants")) {
      const Json* grantee = json_object(grant, "Grantee");
      if (!grantee) continue;
      const std::string uri = str_of(*grantee, "URI");
      const std::string id = str_of(*grantee, "ID");
      const std::string permission = str_of(grant, "Permission");
      std::string what;
      if (uri.find("/groups/s3/LogDelivery") != std::string::npos) {
        what = "its ACL lets the S3 log delivery group write (" + permission + "): a log target";
        may_write = may_write || permission == "WRITE" || permission == "FULL_CONTROL";
      }
      else if (!uri.empty())
        what = "its ACL grants " + permission + " to " + uri;
      else if (!id.empty() && id != owner)
        what = "its ACL grants " + permission + " to canonical user " + id;
      if (!what.empty()) usage.references.push_back(own_reference("s3:GetBucketAcl", std::move(what), "Grants[]"));
    }
  }
  // A policy or ACL not read (an unread source) may let the service write.
  if (s3_may_write) *s3_may_write = may_write || !usage.unread.empty();
  return usage;
}

}  // namespace

Usage bucket_own_usage(const Scan& s, const std::string& bucket) { return own_usage(s, bucket, nullptr); }

Usage bucket_usage(const Scan& s, const Candidate& candidate) {
  // What AWS lets another bucket's inventory, analytics or access logs name: a bucket the S3 service may
  // write to (reference_map.hpp, Candidate::traits), as its own policy and ACL say.
  bool s3_may_write = true;
  const Usage own = own_usage(s, candidate.id, &s3_may_write);
  Candidate judged = candidate;
  if (!s3_may_write) judged.traits.emplace_back("s3_cannot_write");
  Usage usage = usage_of(s, judged);
  usage.merge(own);
  return usage;
}

void read_bucket_usage_ahead(const Scan& s, const std::string& bucket) {
  for (const auto& read : bucket_usage_reads()) try {
      bucket_read(s, read.operation, bucket);
    } catch (const std::exception&) {
      // Kept with the read: the walk meets it.
    }
}

const std::vector<ItemRead>& bucket_usage_reads() {
  static const std::vector<ItemRead> reads = {{"s3", "GetBucketVersioning"},
                                              {"s3", "GetBucketWebsite"},
                                              {"s3", "GetBucketPolicy"},
                                              {"s3", "GetBucketAcl"}};
  return reads;
}

std::vector<core::rehearsal::ApiCallDescriptor> bucket_usage_calls() {
  using core::rehearsal::ApiCallDescriptor;
  std::vector<ApiCallDescriptor> calls = {
      ApiCallDescriptor("s3", "get_bucket_versioning", "per_resource_conditional", 1,
                        "Per bucket, one the rule would propose: a bucket never versioned is no replication destination"),
      ApiCallDescriptor("s3", "get_bucket_policy", "per_resource_conditional", 1,
                        "Per bucket, one the rule would propose: access granted to other accounts or services"),
      ApiCallDescriptor("s3", "get_bucket_website", "per_resource_conditional", 1,
                        "Per bucket, one the rule would propose: website hosting"),
      ApiCallDescriptor("s3", "get_bucket_acl", "per_resource_conditional", 1,
                        "Per bucket, one the rule would propose: log delivery and cross-account grants")};
  for (auto& call : usage_calls({ResourceType::BUCKET})) calls.push_back(std::move(call));
  return calls;
}

}  // namespace drossmark::rules::kit
