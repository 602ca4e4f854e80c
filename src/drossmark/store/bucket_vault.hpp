#pragma once
// The S3 scan store: scan envelopes as JSON objects in one bucket, one folder per tenant, plus a
// copy of the newest scan per tenant.
//
//   scans/{tenant_id}/{YYYYMMDDTHHMMSSZ}_{scan_id}.json   one object per saved scan
//   scans/{tenant_id}/latest.json                         full copy of the newest saved scan
//
// The scan id keeps two scans of one tenant in the same second apart. Keys of earlier versions,
// scans/{tenant_id}/{YYYYMMDDTHHMMSSZ}.json, are still listed and loaded.
//
// Writing scan history is the system's own output, not a change to audited resources, so the store
// works on the raw AWS session: given the read-only wrapper, it uses the wrapper's raw() session.
//
//   S3ScanStore store(raw_session, "my-bucket", "123456789012");   // the bucket's expected owner
//   std::string key = store.save(envelope.to_dict(), "acme", std::nullopt, scan_id);
//   auto latest = store.load_latest("acme");               // std::optional<Json>
//   auto env = ScanEnvelope::from_dict(store.load(key));
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/api.hpp"
#include "drossmark/util/json.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::store::bucket_vault {

inline constexpr const char* SCANS_PREFIX = "scans";
inline constexpr const char* TENANT_ID_PATTERN = "^[a-zA-Z0-9][a-zA-Z0-9._-]{0,127}$";
inline constexpr const char* DEFAULT_DASHBOARD_URL = "https://dashboard.drossmark.dev";
// Longest validity of a presigned address that Signature Version 4 allows: 7 days.
inline constexpr int MAX_PRESIGN_SECONDS = 604800;

// Returns the id when it is 1-128 characters, an ASCII letter or digit first, then letters, digits,
// ".", "_" or "-"; otherwise std::invalid_argument.
std::string validate_tenant_id(const std::string& tenant_id);

// Returns the timestamp when it has the store's key form YYYYMMDDTHHMMSSZ; otherwise
// std::invalid_argument.
std::string validate_timestamp(const std::string& timestamp);

// Returns the id when it can be part of a key: 1-64 ASCII letters, digits or "-", a letter or digit
// first; otherwise std::invalid_argument.
std::string validate_scan_id(const std::string& scan_id);

// Returns the key when it is of the store's own layout "scans/{tenant_id}/{name}.json" (a valid
// tenant id, a name of letters, digits, ".", "_" or "-" that begins with a letter or digit);
// otherwise std::invalid_argument.
std::string validate_scan_key(const std::string& s3_key);

struct ScanRecord {
  std::string tenant_id;
  std::string timestamp;  // YYYYMMDDTHHMMSSZ (the key's name less its scan id, for keys of this layout)
  std::string s3_key;
  long long size_bytes = 0;
  std::optional<Timestamp> last_modified;

  std::string label() const { return tenant_id + " / " + timestamp; }
};

// A listing that says whether it could be read at all.
struct ScanListing {
  std::vector<ScanRecord> records;   // newest first
  std::optional<std::string> error;  // set when the listing failed (records then empty)
  bool ok() const { return !error.has_value(); }
};

class S3ScanStore {
 public:
  // session: a raw session or the read-only wrapper (whose raw() session is then used).
  // Looks the bucket's region up once (GetBucketLocation; a refused look-up falls back to the
  // session's region, then "us-east-1") and makes the regional S3 client every operation uses.
  // expected_owner: the account that must own the bucket (x-amz-expected-bucket-owner on every
  // request, so S3 refuses a bucket of the same name that someone else owns); none sends no check.
  S3ScanStore(std::shared_ptr<aws::Session> session, std::string bucket,
              std::optional<std::string> expected_owner = std::nullopt);

  const std::string& bucket() const { return bucket_; }
  const std::string& region() const { return region_; }
  const std::optional<std::string>& expected_owner() const { return expected_owner_; }
  const std::shared_ptr<aws::Session>& session() const { return session_; }

  // Writes the envelope map (JSON, indented by 2) under scans/{tenant}/{timestamp}_{scan_id}.json
  // and, unless the stored newest copy carries a later timestamp, under scans/{tenant}/latest.json
  // too. Returns the scan key. timestamp defaults to now (UTC) in the form YYYYMMDDTHHMMSSZ, scan_id
  // to a new random id.
  std::string save(const Json& envelope_dict, const std::string& tenant_id = "default",
                   const std::optional<std::string>& timestamp = std::nullopt,
                   const std::optional<std::string>& scan_id = std::nullopt);
  // HeadBucket: the bucket exists and this identity may use it. Errors propagate (a scan checks the
  // store before it starts, so a finished scan does not fail to save).
  void check_bucket();
  // True when the stored newest copy's "drossmark-scan-timestamp" is later than new_timestamp and
  // the copy itself can be read as a scan map; false when there is none. A copy that cannot be read
  // (its metadata, its body) or whose timestamp lies in the future is not kept over a new scan:
  // false, with a warning naming the key.
  bool existing_latest_is_newer(const std::string& latest_key, const std::string& new_timestamp);

  // The stored map of a scan key of this store's layout.
  Json load(const std::string& s3_key);
  // The newest saved scan of the tenant (a valid, non-empty id), or nullopt when it has none or
  // the listing failed.
  std::optional<Json> load_latest(const std::string& tenant_id = "default");
  // Saved scans (never latest.json), newest first, at most limit. A failed listing is logged as an
  // error and gives an empty list; try_list_scans tells the two apart.
  std::vector<ScanRecord> list_scans(const std::optional<std::string>& tenant_id = std::nullopt,
                                     int limit = 50);
  ScanListing try_list_scans(const std::optional<std::string>& tenant_id = std::nullopt, int limit = 50);
  // Presigned GetObject address; expires_in is clamped to 7 days. Never logged.
  std::string get_presigned_url(const std::string& s3_key, int expires_in = 3600);
  // The dashboard base (DROSSMARK_DASHBOARD_URL or DEFAULT_DASHBOARD_URL, trailing "/" removed),
  // "/?source=" and the percent-encoded presigned address. Never logged.
  std::string get_dashboard_url(const std::string& s3_key, int expires_in = 3600);
  // Tenant folders under scans/, ascending, every page.
  std::vector<std::string> list_tenants();
  void delete_scan(const std::string& s3_key);

 private:
  std::shared_ptr<aws::Session> session_;
  std::string bucket_;
  std::string region_;
  std::optional<std::string> expected_owner_;
  std::shared_ptr<aws::Client> client_;

  // The request parameters of an operation on the bucket, with the expected owner when there is one.
  Json bucket_params(Json params) const;
};

}  // namespace drossmark::store::bucket_vault
