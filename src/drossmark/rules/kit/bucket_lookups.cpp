#include "drossmark/rules/kit/bucket_lookups.hpp"

#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/resize_support.hpp"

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

std::optional<std::string> with_account_guard(const std::string& script, const std::string& account_id) {
  const auto guard = account_guard(account_id);
  if (!guard) return std::nullopt;
  return after_strict_mode(script, *guard);
}

}  // namespace drossmark::rules::kit
