/*
 * Keeps scan envelopes as JSON objects in one S3 bucket and finds them again by key, by tenant or
 * by age. The constructor settles the region and builds the client that the other operations
 * share. Saving writes the scan under its own key first, then decides from the metadata of the
 * tenant's newest copy whether to replace that copy too. Reading goes the other way: a listing
 * turns keys into records sorted by timestamp, and loading fetches one key, bounds its size and
 * nesting, and parses it. Tenant ids, timestamps, scan ids and keys pass through the validators
 * before they reach a request, because the key text alone carries the tenant and the order of
 * scans.
 */
#include "drossmark/store/bucket_vault.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>

#include "aws/session.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::store::bucket_vault {
namespace {
const char* const kLogger = "drossmark.store.bucket_vault";
// Written by save and read back by existing_latest_is_newer. Under a different name, the copies
// already in the bucket would count as having no scan timestamp and be replaced by the next save,
// whatever its time.
const char* const kTimestampMeta = "drossmark-scan-timestamp";

// Compiled once, on first use, and shared by validate_tenant_id and validate_scan_key, so both
// accept exactly the same tenants.
const std::regex& tenant_pattern() {
  static const std::regex re(TENANT_ID_PATTERN);
  return re;
}

// Plain ASCII ranges keep the answer independent of the locale. "/" is not accepted, which is how
// validate_scan_key refuses a key with a further folder below the tenant.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The closing slash matters when this serves as a listing prefix: "scans/acme/" does not match the
// keys of a tenant "acme2", while "scans/acme" would.
std::string tenant_prefix(const std::string& tenant_id) {
  return std::string(SCANS_PREFIX) + "/" + tenant_id + "/";
}

// The regional S3 endpoint over HTTPS (the resolver's default for us-east-1 is the global host),
// unless the session or the environment points the AWS layer elsewhere (a local emulator): an
// explicit endpoint would override theirs.
std::optional<std::string> regional_endpoint(const aws::Session& session, const std::string& region) {
  // Only an AwsSession has options to look at; with another kind of session the cast gives null
  // and the environment alone decides.
  if (const auto* configured = dynamic_cast<const aws::AwsSession*>(&session);
      configured && configured->options().endpoint_url)
    return std::nullopt;
  // A variable that is set but empty counts as not set.
  for (const char* var : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    const char* v = std::getenv(var);
    if (v && *v) return std::nullopt;
  }
  const bool china = region.rfind("cn-", 0) == 0;
  return "https://s3." + region + (china ? ".amazonaws.com.cn" : ".amazonaws.com");
}

std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7F as
  // well. "/" is 0x2F: the high half 2 and the low half 15 give "%2F". A "%" already in the text
  // becomes "%25", so decoding once restores the input exactly.
  for (unsigned char c : text) {
    if (is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// A saved scan's name is its timestamp, then "_" and the scan id (earlier versions: the timestamp
// alone); the timestamp orders the scans.
std::string key_timestamp(const std::string& name) {
  // "20250102T030405Z_ab-12" gives "20250102T030405Z". A name that does not match comes back
  // whole, which for a bare timestamp is already the right answer.
  static const std::regex with_id("^([0-9]{8}T[0-9]{6}Z)_[A-Za-z0-9-]+$");
  std::smatch m;
  if (std::regex_match(name, m, with_id)) return m[1];
  return name;
}

// A stored object's text as JSON, within the size and nesting any envelope of ours keeps to.
Json parse_scan_text(const std::string& text) {
  // Size and depth are checked on the raw text, before the parser builds anything from it. Each
  // refusal is an exception, as is malformed JSON, so a caller that wants to go on must catch.
  if (text.size() > output::manifest::MAX_ENVELOPE_BYTES)
    throw std::invalid_argument("the stored scan is larger than any scan envelope");
  if (!json_depth_within(text))
    throw std::invalid_argument("the stored scan is nested more than " + std::to_string(MAX_JSON_DEPTH) +
                                " levels deep");
  return Json::parse(text);
}

// The body may arrive as a JSON string or as binary bytes; both become the same byte string. Any
// other kind, null included, throws.
std::string body_text(const Json& body) {
  if (body.is_string()) return body.get<std::string>();
  if (body.is_binary()) {
    const auto& bytes = body.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  throw aws::Error("GetObject returned no readable body");
}
}  // namespace

// The id becomes a folder name in the key, so a "/" in it would move the scan to another place in
// the bucket. regex_match needs the whole string to fit, and the first character must be a letter
// or digit, which rules out "." and "..". The input is returned unchanged so that the check can be
// used inside an expression.
std::string validate_tenant_id(const std::string& tenant_id) {
  if (!std::regex_match(tenant_id, tenant_pattern())) {
    throw std::invalid_argument(
        "Invalid tenant_id '" + tenant_id +
        "': must be 1-128 alphanumeric characters (hyphens, underscores, dots allowed, "
        "no path separators)");
  }
  return tenant_id;
}

// Checks the shape, not the calendar: "20251399T000000Z" passes. The fixed width of 16 characters,
// largest unit first, is what lets the rest of the store compare times as plain text.
std::string validate_timestamp(const std::string& timestamp) {
  static const std::regex re("^[0-9]{8}T[0-9]{6}Z$");
  if (!std::regex_match(timestamp, re)) {
    throw std::invalid_argument("Invalid timestamp '" + timestamp +
                                "': must have the form YYYYMMDDTHHMMSSZ (for example 20250102T030405Z)");
  }
  return timestamp;
}

std::string validate_scan_id(const std::string& scan_id) {
  // An underscore is not allowed here because "_" separates the timestamp from the id in a key,
  // and key_timestamp splits names by that rule.
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9-]{0,63}$");
  if (!std::regex_match(scan_id, re))
    throw std::invalid_argument("Invalid scan id '" + scan_id +
                                "': must be 1-64 letters, digits or hyphens, a letter or digit first");
  return scan_id;
}

std::string validate_scan_key(const std::string& s3_key) {
  // Never returns; the std::string return type only lets the checks below write "return refuse()".
  auto refuse = [&]() -> std::string {
    throw std::invalid_argument("Invalid scan key '" + s3_key + "': must be " + SCANS_PREFIX +
                                "/<tenant_id>/<name>.json, a key this store writes");
  };
  const std::string head = std::string(SCANS_PREFIX) + "/";
  if (s3_key.rfind(head, 0) != 0) return refuse();
  const std::string rest = s3_key.substr(head.size());
  // For "scans/acme/20250102T030405Z_ab.json" the rest is "acme/20250102T030405Z_ab.json" and the
  // slash is at 4, which splits it into the tenant "acme" and the file name.
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return refuse();
  const std::string tenant = rest.substr(0, slash);
  const std::string file = rest.substr(slash + 1);
  if (!std::regex_match(tenant, tenant_pattern())) return refuse();
  const std::string suffix = ".json";
  // A file called just ".json" is refused here, so the name below has at least one character and
  // name.front() is valid.
  if (file.size() <= suffix.size() || file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
    return refuse();
  const std::string name = file.substr(0, file.size() - suffix.size());
  if (!is_alnum(name.front()) || name.find("..") != std::string::npos ||
      !std::all_of(name.begin(), name.end(), is_name_char))
    return refuse();
  return s3_key;
}

S3ScanStore::S3ScanStore(std::shared_ptr<aws::Session> session, std::string bucket,
                         std::optional<std::string> expected_owner)
    : session_(std::move(session)), bucket_(std::move(bucket)), expected_owner_(std::move(expected_owner)) {
  if (!session_) throw std::invalid_argument("S3ScanStore needs an AWS session");
  if (expected_owner_ && !is_account_id(*expected_owner_))
    throw std::invalid_argument("Invalid expected bucket owner '" + *expected_owner_ +
                                "': must be an AWS account id (12 digits)");
  // The read-only wrapper would refuse the store's writes: use the session it wraps.
  std::shared_ptr<aws::Session> raw = session_;
  if (const auto* guarded = dynamic_cast<const providers::aws::session::ReadOnlySession*>(session_.get()))
    raw = guarded->raw();
  std::string region;
  // The region is not known yet, so this first client is made with default options. A failure does
  // not stop construction, it only selects the fallback region; a store that was built is
  // therefore no proof that the bucket can be reached. check_bucket is the call that shows it.
  try {
    auto probe = raw->client("s3", aws::ClientOptions{});
    Json out = probe->call("GetBucketLocation", bucket_params({{"Bucket", bucket_}}));
    region = json_string(out, "LocationConstraint").value_or("");
    // S3 reports no location constraint for buckets in us-east-1, so an empty answer is a valid
    // one and not a failed look-up.
    if (region.empty()) region = "us-east-1";
    // The legacy constraint of buckets made in Ireland.
    if (region == "EU") region = "eu-west-1";
  } catch (const std::exception&) {
    region = raw->region_name().value_or("");
    if (region.empty()) region = "us-east-1";
  }
  region_ = region;
  client_ = raw->client(
      "s3", aws::ClientOptions{.region = region_, .endpoint_url = regional_endpoint(*raw, region_)});
}

// Takes the parameters by value and adds to its own copy. A new bucket operation should build its
// parameters through this, or S3 will not compare the bucket's owner for it.
Json S3ScanStore::bucket_params(Json params) const {
  if (expected_owner_) params["ExpectedBucketOwner"] = *expected_owner_;
  return params;
}

std::string S3ScanStore::save(const Json& envelope_dict, const std::string& tenant_id,
                              const std::optional<std::string>& timestamp,
                              const std::optional<std::string>& scan_id) {
  // The tenant, timestamp and id are all checked before the first request, so a bad argument
  // leaves nothing written.
  validate_tenant_id(tenant_id);
  const std::string ts =
      timestamp ? validate_timestamp(*timestamp) : default_clock().now().to_utc().strftime("%Y%m%dT%H%M%SZ");
  // With no id given, each call makes a new one, so repeating a save stores a second object.
  // Repeating it with the same timestamp and id writes the same key again.
  const std::string id = scan_id ? validate_scan_id(*scan_id) : uuid4();
  // The id keeps two scans of the tenant in one second apart: neither replaces the other.
  const std::string key = tenant_prefix(tenant_id) + ts + "_" + id + ".json";
  const std::string body = json_text(envelope_dict, JsonStyle::Indent2);
  const Json metadata = {{kTimestampMeta, ts}};

  // The scan's own object goes first. If a later step throws, the caller gets no key back, but the
  // scan is already stored and a listing will find it.
  client_->call("PutObject", bucket_params({{"Bucket", bucket_},
                                            {"Key", key},
                                            {"Body", body},
                                            {"ContentType", "application/json"},
                                            {"ServerSideEncryption", "aws:kms"},
                                            {"Metadata", metadata}}));

  const std::string latest_key = tenant_prefix(tenant_id) + "latest.json";
  // Only the newest copy depends on this answer. Saving an older scan after a newer one still
  // stores it under its own key and leaves latest.json alone.
  if (existing_latest_is_newer(latest_key, ts)) {
    log::get(kLogger)->info(fmt::format(
        "Skipping latest.json overwrite — newer scan already published for tenant {}", tenant_id));
  } else {
    client_->call("PutObject", bucket_params({{"Bucket", bucket_},
                                              {"Key", latest_key},
                                              {"Body", body},
                                              {"ContentType", "application/json"},
                                              {"CacheControl", "no-cache, must-revalidate"},
                                              {"ServerSideEncryption", "aws:kms"},
                                              {"Metadata", metadata}}));
  }
  log::get(kLogger)->info(fmt::format("Saved scan to s3://{}/{}", bucket_, key));
  return key;
}

void S3ScanStore::check_bucket() {
  client_->call("HeadBucket", bucket_params({{"Bucket", bucket_}}));
}

bool S3ScanStore::existing_latest_is_newer(const std::string& latest_key, const std::string& new_timestamp) {
  // Ends each case where the present copy cannot be relied on: it logs the reason and answers
  // false, which tells save to overwrite the copy.
  auto unreadable = [&](const std::string& why) {
    log::get(kLogger)->warn(
        fmt::format("s3://{}/{} cannot be read ({}); replacing it with this scan", bucket_, latest_key, why));
    return false;
  };
  Json head;
  try {
    // HeadObject returns the metadata without the body, so the usual case, a new scan later than
    // the copy, is settled without a download.
    head = client_->call("HeadObject", bucket_params({{"Bucket", bucket_}, {"Key", latest_key}}));
  } catch (const aws::ServiceError& e) {
    // No copy yet: publishing the new scan is the only answer.
    if (e.http_status() == 404 || e.code() == "NotFound" || e.code() == "NoSuchKey" || e.code() == "404")
      return false;
    return unreadable(e.code().empty() ? "HeadObject failed" : e.code());
  } catch (const std::exception&) {
    return unreadable("HeadObject failed");
  }
  const Json* metadata = json_object(head, "Metadata");
  auto stored = metadata ? json_string(*metadata, kTimestampMeta) : std::nullopt;
  if (!stored || stored->empty()) return unreadable("no scan timestamp");
  try {
    // The text comparisons below put times in order only when both sides have the fixed form, so
    // any other value is turned away first.
    validate_timestamp(*stored);
  } catch (const std::exception&) {
    return unreadable("malformed scan timestamp");
  }
  // Equal timestamps count as not newer, so of two scans in the same second the one saved last
  // becomes the copy. 20250102T030405Z against a new 20250102T030406Z also ends here.
  if (*stored <= new_timestamp) return false;
  // A copy from the future (a clock far ahead, a planted object) would otherwise stay "newest" for
  // as long as that future is away and hide every scan saved meanwhile.
  if (*stored > default_clock().now().to_utc().strftime("%Y%m%dT%H%M%SZ")) {
    log::get(kLogger)->warn(
        fmt::format("s3://{}/{} carries a scan time in the future ({}); replacing it with "
                    "this scan",
                    bucket_, latest_key, *stored));
    return false;
  }
  // A newer copy is kept only when it is a scan we could load: a corrupt one would otherwise stay
  // "newest" forever and hide every later scan.
  try {
    Json out = client_->call("GetObject", bucket_params({{"Bucket", bucket_}, {"Key", latest_key}}));
    auto it = out.find("Body");
    // A missing body or a value that is not a map returns from here. A failed download, a text
    // over the limits or broken JSON throws instead and is answered by the handler below.
    if (it == out.end() || !parse_scan_text(body_text(*it)).is_object()) return unreadable("not a scan map");
  } catch (const std::exception&) {
    return unreadable("its body cannot be read as JSON");
  }
  return true;
}

Json S3ScanStore::load(const std::string& s3_key) {
  // Checked before the request, so a key outside the store's layout is never fetched. latest.json
  // fits the layout and can be loaded by its key.
  validate_scan_key(s3_key);
  Json out = client_->call("GetObject", bucket_params({{"Bucket", bucket_}, {"Key", s3_key}}));
  auto it = out.find("Body");
  if (it == out.end()) throw aws::Error("GetObject returned no body for s3://" + bucket_ + "/" + s3_key);
  Json data = parse_scan_text(body_text(*it));
  if (!data.is_object())
    throw std::invalid_argument("s3://" + bucket_ + "/" + s3_key + " does not hold a JSON map");
  return data;
}

std::optional<Json> S3ScanStore::load_latest(const std::string& tenant_id) {
  // An empty id would mean "every tenant": never hand one tenant another tenant's scan.
  validate_tenant_id(tenant_id);
  // The newest scan is taken from the listing, not from latest.json, so the result does not depend
  // on whether that copy was replaced.
  auto records = list_scans(tenant_id, 1);
  if (records.empty()) return std::nullopt;
  return load(records.front().s3_key);
}

std::vector<ScanRecord> S3ScanStore::list_scans(const std::optional<std::string>& tenant_id, int limit) {
  return try_list_scans(tenant_id, limit).records;
}

ScanListing S3ScanStore::try_list_scans(const std::optional<std::string>& tenant_id, int limit) {
  // A negative limit or a bad tenant id throws to the caller, since both are checked outside the
  // try block. Failures while listing end up in the listing's error instead.
  if (limit < 0) throw std::invalid_argument(fmt::format("limit must not be negative (got {})", limit));
  std::string prefix = std::string(SCANS_PREFIX) + "/";
  if (tenant_id && !tenant_id->empty()) prefix = tenant_prefix(validate_tenant_id(*tenant_id));

  ScanListing listing;
  try {
    client_->paginate(
        "ListObjectsV2", bucket_params({{"Bucket", bucket_}, {"Prefix", prefix}}), [&](const Json& page) {
          const Json* contents = json_array(page, "Contents");
          if (!contents) return true;
          for (const auto& entry : *contents) {
            auto key = json_string(entry, "Key");
            // Throwing from the callback leaves the pagination and fails the listing as a whole,
            // rather than dropping one entry silently.
            if (!key) throw aws::Error("listing entry without a key");
            const std::string latest_suffix = "/latest.json";
            // The layout check below would accept this key. It would then become a record with the
            // timestamp "latest", which sorts above any digit, and load_latest would pick the copy
            // instead of a scan.
            if (key->size() >= latest_suffix.size() &&
                key->compare(key->size() - latest_suffix.size(), latest_suffix.size(), latest_suffix) == 0)
              continue;
            // Only keys of this store's layout become records, so every record can be loaded.
            try {
              validate_scan_key(*key);
            } catch (const std::invalid_argument&) {
              continue;
            }
            // "scans/acme/20250102T030405Z_ab-12.json" loses its first 6 characters, splits at the
            // slash into "acme" and the file, and the file loses the 5 characters of ".json". The
            // validation above guarantees that the slash and the suffix are there.
            const std::string rest = key->substr(std::string(SCANS_PREFIX).size() + 1);
            const auto slash = rest.find('/');
            std::string file = rest.substr(slash + 1);
            ScanRecord record{
                .tenant_id = rest.substr(0, slash),
                .timestamp = key_timestamp(file.substr(0, file.size() - 5)),
                .s3_key = *key,
                .size_bytes = json_int(entry, "Size").value_or(0),
            };
            if (auto lm = json_string(entry, "LastModified"))
              record.last_modified = Timestamp::try_parse_iso(*lm);
            listing.records.push_back(std::move(record));
          }
          return true;
        });
  } catch (const std::exception& e) {
    log::get(kLogger)->error(fmt::format("Failed to list scans from S3: {}", e.what()));
    // Pages read before the failure are dropped, so a partial list is not mistaken for a complete
    // one.
    listing.records.clear();
    listing.error = e.what();
    return listing;
  }
  // Scans saved in the same second: the one S3 took last is the newer.
  std::stable_sort(listing.records.begin(), listing.records.end(),
                   [](const ScanRecord& a, const ScanRecord& b) {
                     if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
                     return a.last_modified && b.last_modified &&
                            b.last_modified->unix_micros() < a.last_modified->unix_micros();
                   });
  // The cut comes after the sort because S3 lists keys in ascending order, which puts a tenant's
  // oldest scans first. The newest are known only once the last page is read, so a small limit
  // shortens the result, not the work.
  if (listing.records.size() > static_cast<std::size_t>(limit))
    listing.records.resize(static_cast<std::size_t>(limit));
  return listing;
}

std::string S3ScanStore::get_presigned_url(const std::string& s3_key, int expires_in) {
  validate_scan_key(s3_key);
  // Too small a value is refused while too large a one is lowered: 0 throws, 700000 becomes
  // 604800.
  if (expires_in < 1)
    throw std::invalid_argument(fmt::format("expires_in must be at least 1 second (got {})", expires_in));
  return client_->presign("GetObject", {{"Bucket", bucket_}, {"Key", s3_key}},
                          std::min(expires_in, MAX_PRESIGN_SECONDS));
}

std::string S3ScanStore::get_dashboard_url(const std::string& s3_key, int expires_in) {
  const char* env = std::getenv("DROSSMARK_DASHBOARD_URL");
  std::string base = env ? env : DEFAULT_DASHBOARD_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The presigned address has its own "?" and "&". Unencoded, its later parameters would be read
  // as parameters of the dashboard; encoded, with "&" as "%26", it stays one value.
  return base + "/?source=" + percent_encode(get_presigned_url(s3_key, expires_in));
}

std::vector<std::string> S3ScanStore::list_tenants() {
  const std::string head = std::string(SCANS_PREFIX) + "/";
  std::set<std::string> tenants;
  try {
    // With the delimiter, S3 groups keys by folder and returns "scans/acme/" once instead of each
    // scan below it. Removing the head and the closing slash leaves "acme".
    client_->paginate("ListObjectsV2",
                      bucket_params({{"Bucket", bucket_}, {"Prefix", head}, {"Delimiter", "/"}}),
                      [&](const Json& page) {
                        const Json* prefixes = json_array(page, "CommonPrefixes");
                        if (!prefixes) return true;
                        for (const auto& entry : *prefixes) {
                          auto p = json_string(entry, "Prefix");
                          if (!p) throw aws::Error("listing entry without a prefix");
                          std::string t = p->rfind(head, 0) == 0 ? p->substr(head.size()) : *p;
                          while (!t.empty() && t.back() == '/') t.pop_back();
                          if (!t.empty()) tenants.insert(t);
                        }
                        return true;
                      });
  } catch (const std::exception& e) {
    // The names gathered before the failure are still returned, possibly none. Unlike
    // try_list_scans, the result does not show that something failed; only the log does.
    log::get(kLogger)->warn(fmt::format("Failed to list tenants from S3: {}", e.what()));
  }
  return {tenants.begin(), tenants.end()};
}

// Removes just the named object. When it was the tenant's newest scan, latest.json still holds its
// full copy. S3 also reports success for a key that does not exist, so a normal return does not
// prove that there was a scan to delete.
void S3ScanStore::delete_scan(const std::string& s3_key) {
  validate_scan_key(s3_key);
  client_->call("DeleteObject", bucket_params({{"Bucket", bucket_}, {"Key", s3_key}}));
  log::get(kLogger)->info(fmt::format("Deleted scan s3://{}/{}", bucket_, s3_key));
}

}  // namespace drossmark::store::bucket_vault
