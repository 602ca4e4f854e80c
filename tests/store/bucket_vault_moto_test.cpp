// The S3 scan store over the wire, against the local AWS emulator.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>

#include "drossmark/output/manifest.hpp"
#include "drossmark/store/bucket_vault.hpp"
#include "drossmark/util/time.hpp"
#include "support/moto.hpp"

namespace {
using drossmark::Json;
using drossmark::output::manifest::ScanEnvelope;
using namespace drossmark::store::bucket_vault;

// A bucket of its own for every test, so tests may share one emulator.
std::string make_bucket(const drossmark::testing::MotoServer& moto, const std::string& region = "us-east-1") {
  // The counter separates buckets within a process and the process id separates processes, as in
  // scan-vault-4711-0 and then scan-vault-4711-1.
  static std::atomic<int> counter{0};
  std::string name = "scan-vault-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // S3 takes no location constraint for us-east-1, its default region, but needs one for a bucket
  // made elsewhere.
  std::string config =
      region == "us-east-1" ? "" : ", CreateBucketConfiguration={'LocationConstraint': '" + region + "'}";
  moto.run_python("import boto3\nboto3.client('s3').create_bucket(Bucket='" + name + "'" + config + ")",
                  region);
  return name;
}

// What boto3 sees of an object: its body, encryption, metadata and cache control.
Json inspect(const drossmark::testing::MotoServer& moto, const std::string& bucket, const std::string& key) {
  // Reads the object with boto3 and not with the store, so a mistake shared by the store's writing
  // and reading can't hide. Fields that S3 left out arrive as null, because o.get is used for
  // them.
  return Json::parse(moto.run_python(
      "import boto3, json\n"
      "o = boto3.client('s3').get_object(Bucket='" +
      bucket + "', Key='" + key +
      "')\n"
      "print(json.dumps({'body': o['Body'].read().decode(), 'sse': o.get('ServerSideEncryption'),\n"
      "                  'metadata': o.get('Metadata'), 'cache': o.get('CacheControl')}))\n"));
}

// Builds an envelope with a single finding, so the monthly amount passed in also decides the
// envelope's total.
ScanEnvelope envelope(const std::string& tenant, double monthly) {
  drossmark::core::schemas::Finding f{.tenant_id = tenant,
                                      .account_id = "111122223333",
                                      .region = "us-east-1",
                                      .resource_id = "vol-1",
                                      .resource_type = "ebs:volume",
                                      .rule_id = "AWS-EBS-001"};
  f.estimated_monthly_waste_usd = monthly;
  f.remediation = drossmark::core::schemas::Remediation{.preconditions = {"Snapshot first"}};
  return ScanEnvelope({.tenant_id = tenant,
                       .provider = "aws",
                       .regions = {"us-east-1"},
                       .scan_profile = "default",
                       .findings = {f}});
}

// The write callback for libcurl, which may call it several times for one body, so it appends. It
// must return the number of bytes it was given; another number makes libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET an address with libcurl; returns the status and body.
std::pair<long, std::string> download(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The star turns proxies off for every host, so proxy settings in the environment can't divert
  // the request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  long status = 0;
  // The status stays 0 when the transfer itself fails, which a test can tell from any HTTP answer.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {status, body};
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only when two characters follow the percent sign: in "%3A" they give
    // 0x3A, a colon, and the index moves past them. A percent sign too near the end is copied as
    // it is, and so is a plus sign.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(BucketVaultMoto, SaveWritesEncryptedScanAndNewestCopy) {
  DROSSMARK_REQUIRE_MOTO(moto);
  const std::string bucket = make_bucket(*moto);
  // The emulator's account owns the bucket: the owner check goes with every request and passes.
  S3ScanStore store(moto->session(), bucket, "123456789012");
  EXPECT_EQ(store.region(), "us-east-1");

  const Json map = envelope("acme", 12.5).to_dict();
  const std::string key = store.save(map, "acme", "20240101T000000Z", "scan-a");
  EXPECT_EQ(key, "scans/acme/20240101T000000Z_scan-a.json");

  Json scan = inspect(*moto, bucket, key);
  // The stored body is the indented JSON text of the map, byte for byte, and the newest copy below
  // must hold the same text.
  EXPECT_EQ(scan["body"], drossmark::json_text(map, drossmark::JsonStyle::Indent2));
  EXPECT_EQ(scan["sse"], "aws:kms");
  EXPECT_EQ(scan["metadata"], (Json{{"drossmark-scan-timestamp", "20240101T000000Z"}}));
  Json latest = inspect(*moto, bucket, "scans/acme/latest.json");
  EXPECT_EQ(latest["body"], scan["body"]);
  EXPECT_EQ(latest["sse"], "aws:kms");
  EXPECT_EQ(latest["cache"], "no-cache, must-revalidate");
  EXPECT_EQ(latest["metadata"], scan["metadata"]);

  // An older scan saved later leaves the newest copy alone; an equal or newer one replaces it.
  const Json older = envelope("acme", 1.0).to_dict();
  // The older scan is still saved under its own key; its time, 2023 against the 2024 of the copy,
  // only keeps it out of latest.json.
  store.save(older, "acme", "20230101T000000Z");
  EXPECT_EQ(inspect(*moto, bucket, "scans/acme/latest.json")["body"], scan["body"]);
  const Json newer = envelope("acme", 2.0).to_dict();
  store.save(newer, "acme", "20250101T000000Z");
  EXPECT_EQ(inspect(*moto, bucket, "scans/acme/latest.json")["body"],
            drossmark::json_text(newer, drossmark::JsonStyle::Indent2));
}

TEST(BucketVaultMoto, LoadListAndDelete) {
  DROSSMARK_REQUIRE_MOTO(moto);
  const std::string bucket = make_bucket(*moto, "eu-west-1");
  S3ScanStore store(moto->session("us-east-1"), bucket);
  // The session is for us-east-1 but the bucket lies in eu-west-1, and the store must follow the
  // bucket.
  EXPECT_EQ(store.region(), "eu-west-1");

  // The fraction below a cent is there on purpose: 10.004 counts as 10.00 in the total checked
  // after loading.
  ScanEnvelope first = envelope("acme", 10.004);
  const std::string first_key = store.save(first.to_dict(), "acme", "20240101T000000Z");
  // The scans are saved out of time order, June before March, so the order of the listing has to
  // come from sorting. The tenants acme2 and myscans catch a prefix match that is too wide and a
  // search for "scans" in the wrong part of the key.
  const std::string june_key = store.save(envelope("acme", 2.0).to_dict(), "acme", "20240601T000000Z");
  store.save(envelope("acme", 3.0).to_dict(), "acme", "20240301T000000Z");
  store.save(envelope("acme2", 4.0).to_dict(), "acme2", "20250101T000000Z");
  store.save(envelope("myscans", 5.0).to_dict(), "myscans", "20220101T000000Z");

  // The loaded map verifies against its checksum and gives back the same envelope.
  ScanEnvelope back = ScanEnvelope::from_dict(store.load(first_key));
  EXPECT_EQ(back.integrity_checksum, first.integrity_checksum);
  EXPECT_EQ(back.total_monthly_waste_usd, 10.0);  // the sum of the findings' cents
  EXPECT_EQ(back.findings.at(0).finding_id, first.findings.at(0).finding_id);

  auto acme = store.list_scans("acme");
  ASSERT_EQ(acme.size(), 3u);  // never latest.json, never acme2's scans
  EXPECT_EQ(acme[0].timestamp, "20240601T000000Z");
  EXPECT_EQ(acme[1].timestamp, "20240301T000000Z");
  EXPECT_EQ(acme[2].timestamp, "20240101T000000Z");
  EXPECT_GT(acme[0].size_bytes, 0);
  EXPECT_TRUE(acme[0].last_modified);
  auto all = store.list_scans();
  // Three scans of acme and one for each of the other two tenants; the three latest.json copies
  // don't count.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].label(), "acme2 / 20250101T000000Z");
  EXPECT_EQ(all[4].label(), "myscans / 20220101T000000Z");
  EXPECT_EQ(store.list_tenants(), (std::vector<std::string>{"acme", "acme2", "myscans"}));

  // Keeps the text of the newest copy, which holds the June scan, to show that deleting that scan
  // leaves the copy as it was.
  const std::string latest_before = drossmark::json_text(store.load("scans/acme/latest.json"));
  store.delete_scan(june_key);
  auto newest = store.load_latest("acme");
  ASSERT_TRUE(newest);
  // With June gone, March is the newest saved scan, so the total is 3.0. The answer comes from the
  // listing, since latest.json still holds June's 2.0.
  EXPECT_EQ((*newest)["total_monthly_waste_usd"], 3.0);
  EXPECT_EQ(drossmark::json_text(store.load("scans/acme/latest.json")), latest_before);
  EXPECT_FALSE(store.load_latest("nobody"));
  // A tenant without scans is an empty listing that succeeded, not a failed one.
  EXPECT_TRUE(store.try_list_scans("nobody").ok());
  EXPECT_THROW(store.load(june_key), aws::ServiceError);
}

// Two scans of one tenant in the same second both stay (each key holds its scan id), and a key of the
// earlier layout without an id is still listed and loaded beside them.
TEST(BucketVaultMoto, ScansOfOneSecondAreKeptApartBesideEarlierKeys) {
  DROSSMARK_REQUIRE_MOTO(moto);
  const std::string bucket = make_bucket(*moto);
  // Written past the store, because save() puts a scan id into the keys it makes.
  moto->run_python("import boto3\nboto3.client('s3').put_object(Bucket='" + bucket +
                   "', Key='scans/acme/20240101T000000Z.json', Body=b'{\"n\": 0}')");
  S3ScanStore store(moto->session(), bucket);
  // No scan id is passed in either call, so the store has to make one for each; with the timestamp
  // alone, the second save would replace the first.
  const std::string a = store.save(Json{{"n", 1}}, "acme", "20250101T000000Z");
  const std::string b = store.save(Json{{"n", 2}}, "acme", "20250101T000000Z");
  EXPECT_NE(a, b);
  EXPECT_EQ(store.load(a), (Json{{"n", 1}}));
  EXPECT_EQ(store.load(b), (Json{{"n", 2}}));
  const auto records = store.list_scans("acme");
  ASSERT_EQ(records.size(), 3u);
  // The two scans share a timestamp, so the order between them is left open here and only their
  // place before the 2024 scan is checked.
  EXPECT_EQ(records[0].timestamp, "20250101T000000Z");
  EXPECT_EQ(records[1].timestamp, "20250101T000000Z");
  EXPECT_EQ(records[2].label(), "acme / 20240101T000000Z");
  EXPECT_EQ(store.load(records[2].s3_key), (Json{{"n", 0}}));
}

TEST(BucketVaultMoto, PresignedAddressDownloadsTheScan) {
  DROSSMARK_REQUIRE_MOTO(moto);
  const std::string bucket = make_bucket(*moto);
  S3ScanStore store(moto->session(), bucket);
  const Json map = envelope("acme", 1.0).to_dict();
  const std::string key = store.save(map, "acme", "20240101T000000Z");

  const std::string url = store.get_presigned_url(key, 30 * 86400);
  // Thirty days are 2592000 seconds, but a presigned address can last at most seven days, 7 *
  // 86400 = 604800, so the store lowers the request to that.
  EXPECT_NE(url.find("X-Amz-Expires=604800"), std::string::npos);
  // A plain GET without credentials: the signature in the address is all that opens the object.
  auto [status, body] = download(url);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, drossmark::json_text(map, drossmark::JsonStyle::Indent2));

  // The dashboard address carries the same presigned address, fully encoded.
  drossmark::ManualClock clock(drossmark::default_clock().now());
  // A presigned address includes its signing time, so the clock is held still while two are made.
  // If a second passed between the calls, the addresses would differ and the comparison below
  // would fail.
  drossmark::set_default_clock(&clock);
  const std::string presigned = store.get_presigned_url(key);
  const std::string dashboard = store.get_dashboard_url(key);
  // Put back before the next assertion, which can leave the test early, so that the default clock
  // doesn't keep pointing at a local object.
  drossmark::set_default_clock(nullptr);
  const std::string marker = "/?source=";
  const auto at = dashboard.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string encoded = dashboard.substr(at + marker.size());
  // A raw & or = from the presigned address would otherwise be read as part of the dashboard's own
  // query.
  EXPECT_EQ(encoded.find_first_of("/:?&="), std::string::npos);
  EXPECT_EQ(percent_decode(encoded), presigned);
}
}  // namespace
