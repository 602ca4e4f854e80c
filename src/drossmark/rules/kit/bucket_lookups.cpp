#include "drossmark/rules/kit/bucket_lookups.hpp"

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
    for (const Json& bucket : members(page, "Buckets")) {
      const std::string name = required_text(bucket, "Name", "ListBuckets");
      if (s.is_scan_store(name)) continue;
      if (bucket_region_recorded(s, s3, name) != s.region()) continue;
      const auto tags = bucket_tags_recorded(s, s3, name);
      if (!tags) continue;  // exemption and parking unknown
      if (s.skip(*tags, Parking::Honoured)) continue;
      visit(name, *tags);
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
