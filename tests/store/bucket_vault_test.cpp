/*
 * Checks the S3 scan store against a scripted AWS, looking both at what it returns and at the
 * exact requests it sends. The first tests cover the rules for tenant ids, keys and timestamps
 * that the store's methods apply before a request goes out. The others script answers or failures
 * on a FakeAws, build a store on one of its sessions, and then read back the recorded calls and
 * captured log lines. Building a store already looks up the bucket's location, so that answer has
 * to be scripted first. Tests that replace the default clock or an environment variable put it
 * back, because later tests share the process.
 */
#include "drossmark/store/bucket_vault.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "drossmark/providers/aws/session.hpp"
#include "drossmark/util/log.hpp"
#include "support/fake_aws.hpp"

namespace {
using drossmark::Json;
using drossmark::json_string;
using drossmark::testing::FakeAws;
using namespace drossmark::store::bucket_vault;

// Sets or removes an environment variable for one test and puts it back afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the variable changes, since the text getenv
    // points to may not survive setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value means that the variable is removed for the test, which is different from
    // setting it to empty text.
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    // A variable that didn't exist before is removed again, not left behind as an empty one.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Entries made here share one write time, so the order of a listing built from them rests on the
// timestamps in the keys.
Json listing_entry(const std::string& key, long long size = 10) {
  return {{"Key", key}, {"Size", size}, {"LastModified", "2025-01-02T03:04:05+00:00"}};
}

class BucketVaultFake : public ::testing::Test {
 protected:
  // The bucket is placed in eu-central-1 while make() uses a session for us-west-2, so a request
  // sent to the session's region instead of the bucket's shows up.
  BucketVaultFake() { aws->on("s3", "GetBucketLocation", {{"LocationConstraint", "eu-central-1"}}); }
  S3ScanStore make() { return S3ScanStore(aws->session("us-west-2"), "scan-bucket"); }
  std::shared_ptr<FakeAws> aws = std::make_shared<FakeAws>();
};

TEST(TenantId, PatternAndMessage) {
  // The accepted ids include the longest one, 128 characters, and "a..b", since dots inside a name
  // are allowed.
  for (const std::string& ok :
       std::vector<std::string>{"a", std::string(128, 'x'), "a..b", "A-1_b.c", "default"})
    EXPECT_EQ(validate_tenant_id(ok), ok);
  // Refused are 129 characters, a leading hyphen or dot, a slash, a space, a letter outside ASCII
  // and a trailing newline. The slash matters most, because the id becomes one segment of the key.
  for (const std::string& bad : std::vector<std::string>{std::string(129, 'x'), std::string(), "-a", ".a",
                                                         "a/b", "a b", "é", "acme\n"})
    EXPECT_THROW(validate_tenant_id(bad), std::invalid_argument) << bad;
  // The loop above has shown that this id throws; here the wording is compared, including the id
  // quoted back to the caller.
  try {
    validate_tenant_id("a/b");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        "Invalid tenant_id 'a/b': must be 1-128 alphanumeric characters (hyphens, underscores, dots allowed, "
        "no path separators)");
  }
}

TEST(ScanKey, OnlyTheStoresOwnLayout) {
  // A key is scans, a tenant and one file name ending in .json; latest.json fits that layout too.
  for (const std::string ok :
       {"scans/acme/20240101T000000Z.json", "scans/acme/latest.json", "scans/a..b/x.json"})
    EXPECT_EQ(validate_scan_key(ok), ok);
  // These break the layout one way at a time: a missing or extra segment, another root, a leading
  // slash, a bad tenant, a name starting with a dot, another ending, a space or a trailing
  // newline. The key with /../ would name another tenant's scan if it were resolved as a path.
  for (const std::string bad :
       {"", "scans/acme", "scans/acme/", "scans//x.json", "scans/acme/../other/x.json", "scans/acme/x/y.json",
        "other/acme/x.json", "/scans/acme/x.json", "scans/-a/x.json", "scans/acme/.json", "scans/acme/..json",
        "scans/acme/x.txt", "scans/acme/a b.json", "scans/acme/..hidden.json", "scans/acme/x.json\n"})
    EXPECT_THROW(validate_scan_key(bad), std::invalid_argument) << bad;
}

TEST(Timestamp, OnlyTheKeyForm) {
  EXPECT_EQ(validate_timestamp("20250102T030405Z"), "20250102T030405Z");
  // "latest" has to fail, or a scan could be saved under the name of the newest copy. The dashed
  // form is also refused, because keys are compared and sorted by the compact one.
  for (const std::string bad :
       {"", "latest", "2025-01-02T03:04:05Z", "../20250102T030405Z", "20250102T030405Z/x", "20250102T030405"})
    EXPECT_THROW(validate_timestamp(bad), std::invalid_argument) << bad;
}

TEST_F(BucketVaultFake, ClientIsMadeForTheBucketRegion) {
  struct Case {
    std::optional<Json> location;  // nullopt: the look-up is refused
    std::string session_region;
    std::string expected;
  };
  // S3 reports us-east-1 by leaving the constraint out and may answer EU, an old name for
  // eu-west-1. When the look-up is refused, the session's region is used, as with us-west-2 here.
  const std::vector<Case> cases = {
      {Json{{"LocationConstraint", "ap-south-1"}}, "us-west-2", "ap-south-1"},
      {Json{{"LocationConstraint", ""}}, "us-west-2", "us-east-1"},
      {Json::object(), "us-west-2", "us-east-1"},
      {Json{{"LocationConstraint", "EU"}}, "us-west-2", "eu-west-1"},
      {std::nullopt, "us-west-2", "us-west-2"},
      {std::nullopt, "", "us-east-1"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeAws>();
    if (c.location)
      fake->on("s3", "GetBucketLocation", *c.location);
    else
      fake->fail("s3", "GetBucketLocation", "AccessDenied");
    S3ScanStore store(fake->session(c.session_region), "b");
    EXPECT_EQ(store.region(), c.expected);
    // The client made last is compared, since the location has to be asked for through a client
    // before the bucket's region is known.
    EXPECT_EQ(fake->clients_made().back(), "s3@" + c.expected);
  }
}

TEST_F(BucketVaultFake, SaveWritesTheScanAndTheNewestCopy) {
  // A 404 for the newest copy means that none exists yet, so the save goes on to write one.
  aws->fail("s3", "HeadObject", "NoSuchKey", "", 404);
  // Lets calls without a scripted answer succeed, here the PutObject calls.
  aws->lenient();
  auto store = make();
  drossmark::log::Capture capture;
  Json envelope = {{"tenant_id", "acme"}, {"total", 10.0}, {"name", "café"}, {"findings", Json::array()}};
  EXPECT_EQ(store.save(envelope, "acme", "20240101T000000Z", "scan-1"),
            "scans/acme/20240101T000000Z_scan-1.json");

  auto puts = aws->calls("s3", "PutObject");
  ASSERT_EQ(puts.size(), 2u);
  // The body keeps the order in which the fields were added, writes 10.0 with its decimal and
  // escapes the é, so the text is plain ASCII.
  const std::string body =
      "{\n  \"tenant_id\": \"acme\",\n  \"total\": 10.0,\n  \"name\": \"caf\\u00e9\",\n  \"findings\": []\n}";
  EXPECT_EQ(puts[0].region, "eu-central-1");
  // The whole parameter map is compared, so an extra field would fail as well. There is no
  // expected owner in it because make() names no account.
  EXPECT_EQ(puts[0].params, (Json{{"Bucket", "scan-bucket"},
                                  {"Key", "scans/acme/20240101T000000Z_scan-1.json"},
                                  {"Body", body},
                                  {"ContentType", "application/json"},
                                  {"ServerSideEncryption", "aws:kms"},
                                  {"Metadata", {{"drossmark-scan-timestamp", "20240101T000000Z"}}}}));
  // The newest copy goes second, after the scan itself. It alone carries the cache header, as its
  // content changes under a fixed key.
  EXPECT_EQ(puts[1].params["Key"], "scans/acme/latest.json");
  EXPECT_EQ(puts[1].params["Body"], body);
  EXPECT_EQ(puts[1].params["CacheControl"], "no-cache, must-revalidate");
  EXPECT_EQ(puts[1].params["ServerSideEncryption"], "aws:kms");
  EXPECT_EQ(puts[1].params["Metadata"], puts[0].params["Metadata"]);
  EXPECT_TRUE(capture.contains("Saved scan to s3://scan-bucket/scans/acme/20240101T000000Z_scan-1.json"));
}

TEST_F(BucketVaultFake, NewestCopyIsKeptWhenItIsNewerAndReadable) {
  // One state of the stored newest copy and what a save stamped 20240101T000000Z must do about it.
  struct Case {
    Json head;
    std::optional<std::string> body;  // what GetObject answers for the stored copy
    bool overwritten;
    bool warned;  // the copy could not be read and is replaced
  };
  const Json newer = {{"Metadata", {{"drossmark-scan-timestamp", "20250101T000000Z"}}}};
  // The copy is kept only if its time is later than the scan's, not in the future, and its body
  // parses as a JSON object. The first row meets all three; cut-off text and the array [1, 2] fail
  // the last. A malformed or missing time counts as unreadable and is replaced with a warning,
  // while an equal or older time is an ordinary replacement without one.
  const std::vector<Case> cases = {
      {newer, "{\"tenant_id\": \"acme\"}", false, false},
      {newer, "{\"tenant_id\": tru", true, true},  // a corrupt newer copy never blocks later scans
      {newer, "[1, 2]", true, true},
      {{{"Metadata", {{"drossmark-scan-timestamp", "99999999T999999"}}}}, std::nullopt, true, true},
      {{{"Metadata", {{"drossmark-scan-timestamp", "20240101T000000Z"}}}},
       std::nullopt,
       true,
       false},  // equal
      {{{"Metadata", {{"drossmark-scan-timestamp", "20230101T000000Z"}}}}, std::nullopt, true, false},
      {{{"Metadata", {{"drossmark-scan-timestamp", ""}}}}, std::nullopt, true, true},
      {{{"Metadata", Json::object()}}, std::nullopt, true, true},
      {Json::object(), std::nullopt, true, true},
      // A copy stamped in the future (a planted object, a clock far ahead) would hide every later scan.
      {{{"Metadata", {{"drossmark-scan-timestamp", "29990101T000000Z"}}}},
       "{\"tenant_id\": \"acme\"}",
       true,
       false},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeAws>();
    fake->on("s3", "GetBucketLocation", Json::object()).on("s3", "HeadObject", c.head);
    // Scripted just for the rows whose time is later than the scan's, where the body can matter.
    if (c.body) fake->on("s3", "GetObject", {{"Body", *c.body}});
    fake->lenient();
    S3ScanStore store(fake->session(), "b");
    drossmark::log::Capture capture;
    store.save(Json::object(), "acme", "20240101T000000Z");
    // Two writes are the scan and the newest copy; one write means that the copy was left alone.
    // The scan is saved in either case.
    EXPECT_EQ(fake->calls("s3", "PutObject").size(), c.overwritten ? 2u : 1u) << c.head.dump();
    EXPECT_EQ(fake->calls("s3", "HeadObject").at(0).params["Key"], "scans/acme/latest.json");
    EXPECT_EQ(
        capture.contains("Skipping latest.json overwrite — newer scan already published for tenant acme"),
        !c.overwritten);
    EXPECT_EQ(capture.contains("s3://b/scans/acme/latest.json cannot be read"), c.warned) << c.head.dump();
    // The expected value is worked out from the row itself: only the copy stamped 2999 should
    // bring this warning, which is separate from the one about an unreadable copy.
    EXPECT_EQ(capture.contains("carries a scan time in the future"),
              json_string(c.head.value("Metadata", Json::object()), "drossmark-scan-timestamp") ==
                  "29990101T000000Z");
  }

  // No copy yet: written without a warning.
  auto fake = std::make_shared<FakeAws>();
  // The error code here is the bare "404", unlike the NoSuchKey used in the test before; both must
  // be taken as no copy yet.
  fake->on("s3", "GetBucketLocation", Json::object())
      .fail("s3", "HeadObject", "404", "Not Found", 404)
      .lenient();
  S3ScanStore store(fake->session(), "b");
  drossmark::log::Capture capture;
  store.save(Json::object(), "acme", "20240101T000000Z");
  EXPECT_EQ(fake->calls("s3", "PutObject").size(), 2u);
  EXPECT_FALSE(capture.contains("cannot be read"));
}

TEST_F(BucketVaultFake, ReadOnlyWrapperIsUnwrappedForWrites) {
  aws->lenient();
  // The wrapper is meant for scanning, but the store has to write, so it works on the session
  // inside.
  auto guarded = drossmark::providers::aws::session::read_only(aws->session("us-west-2"));
  S3ScanStore store(guarded, "scan-bucket");
  // The caller still gets back the wrapped session it passed in, although the store's own writes
  // go round the wrapper.
  EXPECT_EQ(store.session(), guarded);
  EXPECT_EQ(store.region(), "eu-central-1");
  store.save(Json::object(), "acme", "20240101T000000Z");
  store.delete_scan("scans/acme/20240101T000000Z.json");
  // One save makes two writes, the scan and the newest copy.
  EXPECT_EQ(aws->calls("s3", "PutObject").size(), 2u);
  EXPECT_EQ(aws->calls("s3", "DeleteObject").size(), 1u);
}

TEST_F(BucketVaultFake, SaveRefusesBadInputBeforeAnyRequest) {
  aws->lenient();
  auto store = make();
  EXPECT_THROW(store.save(Json::object(), "../evil", "20240101T000000Z"), std::invalid_argument);
  EXPECT_THROW(store.save(Json::object(), "acme", "latest"), std::invalid_argument);
  EXPECT_THROW(store.save(Json::object(), "acme", "../../x"), std::invalid_argument);
  // An underscore is refused because it separates the timestamp from the id in the key, as in
  // 20240101T000000Z_scan-1. The last id has 65 characters and is too long.
  for (const std::string& bad_id :
       std::vector<std::string>{"", "../x", "a/b", "a_b", "-a", "a.json", std::string(65, 'a')})
    EXPECT_THROW(store.save(Json::object(), "acme", "20240101T000000Z", bad_id), std::invalid_argument)
        << bad_id;
  // The checks come before the first write, so a refused save leaves nothing half done in the
  // bucket.
  EXPECT_TRUE(aws->calls("s3", "PutObject").empty());
}

TEST_F(BucketVaultFake, SaveWithoutTimestampUsesTheClock) {
  aws->lenient();
  // The 678 milliseconds are dropped: the key's timestamp goes down to the second,
  // 20250102T030405Z.
  drossmark::ManualClock clock(drossmark::Timestamp::utc(2025, 1, 2, 3, 4, 5, 678));
  drossmark::set_default_clock(&clock);
  auto store = make();
  std::string key = store.save(Json::object(), "acme");
  // The clock is a local object, so the default must stop pointing at it before the test ends.
  drossmark::set_default_clock(nullptr);
  // The timestamp, then a fresh scan id: two scans in this second would not share a key.
  EXPECT_EQ(key.rfind("scans/acme/20250102T030405Z_", 0), 0u) << key;
  // The id the store makes is 36 characters long, the length of a UUID in text form.
  EXPECT_EQ(key.size(), std::string("scans/acme/20250102T030405Z_.json").size() + 36) << key;
  // The same second again, this time passed in as text, still gives another key.
  EXPECT_NE(store.save(Json::object(), "acme", "20250102T030405Z"), key);
}

// The scanning account must own the bucket: every request on it carries that account, so S3 refuses
// a bucket of the same name that someone else owns (or took over after ours was deleted).
TEST_F(BucketVaultFake, EveryRequestNamesTheExpectedBucketOwner) {
  aws->lenient();
  // load() accepts just a JSON object as the body, so the fake has to answer with one.
  aws->on("s3", "GetObject", {{"Body", "{}"}});
  S3ScanStore store(aws->session("us-west-2"), "scan-bucket", "123456789012");
  // The calls from here on make the store send the operations listed below at least once; leaving
  // one out would fail the check for empty calls.
  store.check_bucket();
  const std::string key = store.save(Json::object(), "acme", "20240101T000000Z", "s1");
  store.load(key);
  store.list_scans("acme");
  store.list_tenants();
  store.delete_scan(key);
  std::size_t seen = 0;
  for (const char* op : {"GetBucketLocation", "HeadBucket", "PutObject", "HeadObject", "GetObject",
                         "ListObjectsV2", "DeleteObject"}) {
    const auto calls = aws->calls("s3", op);
    // Without this check, an operation that was not sent would pass the loop below unseen.
    EXPECT_FALSE(calls.empty()) << op;
    for (const auto& call : calls) {
      EXPECT_EQ(call.params.value("ExpectedBucketOwner", ""), "123456789012") << op;
      ++seen;
    }
  }
  // Seven operations, with PutObject sent twice by the save, make at least eight requests.
  EXPECT_GE(seen, 8u);
  // A malformed account id is refused when the store is built, not at the first request.
  EXPECT_THROW(S3ScanStore(aws->session(), "b", "not-an-account"), std::invalid_argument);
}

TEST_F(BucketVaultFake, ListingReadsBothKeyLayoutsAndOrdersOneSecondByWriteTime) {
  // Unlike listing_entry, this takes the write time, which decides the order here.
  auto entry = [](const std::string& key, const std::string& modified) {
    return Json{{"Key", key}, {"Size", 1}, {"LastModified", modified}};
  };
  // The key ending in aaaa sorts before bbbb by name but was written a second later, at :02
  // against :01. Newest first therefore puts aaaa at the top, which sorting by key in descending
  // order would not.
  aws->pages("s3", "ListObjectsV2",
             {Json{{"Contents",
                    {entry("scans/acme/20240101T000000Z.json", "2024-01-01T00:00:01+00:00"),
                     entry("scans/acme/20250101T000000Z_aaaa.json", "2025-01-01T00:00:02+00:00"),
                     entry("scans/acme/20250101T000000Z_bbbb.json", "2025-01-01T00:00:01+00:00")}}}});
  const auto records = make().list_scans("acme");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].s3_key, "scans/acme/20250101T000000Z_aaaa.json");  // written last
  EXPECT_EQ(records[0].label(), "acme / 20250101T000000Z");
  EXPECT_EQ(records[1].s3_key, "scans/acme/20250101T000000Z_bbbb.json");
  EXPECT_EQ(records[2].timestamp, "20240101T000000Z");
}

TEST_F(BucketVaultFake, FailedScanWriteLeavesTheNewestCopyAlone) {
  aws->fail("s3", "PutObject", "AccessDenied", "no");
  auto store = make();
  EXPECT_THROW(store.save(Json::object(), "acme", "20240101T000000Z"), aws::ServiceError);
  // The scan is written first and its failure ends the save, so latest.json can't come to hold a
  // scan that has no key of its own.
  EXPECT_EQ(aws->calls("s3", "PutObject").size(), 1u);
  EXPECT_TRUE(aws->calls("s3", "HeadObject").empty());
}

TEST_F(BucketVaultFake, LoadReadsAMapOfTheStoresLayoutOnly) {
  // The answer depends on the key: list.json holds valid JSON that is an array, which load() must
  // refuse after reading it.
  aws->handle("s3", "GetObject", [](const Json& params, const std::string&) {
    if (params["Key"] == "scans/acme/list.json") return Json{{"Body", "[1, 2]"}};
    return Json{{"Body", "{\"tenant_id\": \"acme\"}"}};
  });
  auto store = make();
  EXPECT_EQ(store.load("scans/acme/20240101T000000Z.json"), (Json{{"tenant_id", "acme"}}));
  EXPECT_THROW(store.load("scans/acme/list.json"), std::invalid_argument);
  EXPECT_THROW(store.load("scans/other/../acme/x.json"), std::invalid_argument);
  EXPECT_THROW(store.load("secrets/config.json"), std::invalid_argument);
  // Of the four further loads, two got as far as a request; the keys outside the layout were
  // refused before one was sent.
  EXPECT_EQ(aws->calls("s3", "GetObject").size(), 2u);
}

TEST_F(BucketVaultFake, ListScansNewestFirstWithoutNewestCopies) {
  // The middle page has no Contents, and the listing must go on past it to the third. Skipped are
  // latest.json and scans/stray.json, which has no tenant segment, so four scans remain. The last
  // entry has neither size nor time and is still listed.
  aws->pages(
      "s3", "ListObjectsV2",
      {Json{{"Contents",
             {listing_entry("scans/acme/20240101T000000Z.json", 5), listing_entry("scans/acme/latest.json"),
              listing_entry("scans/stray.json"), listing_entry("scans/myscans/20250101T000000Z.json")}}},
       Json{{"KeyCount", 0}},
       Json{{"Contents",
             {listing_entry("scans/acme/20240601T000000Z.json"),
              Json{{"Key", "scans/zeta/20230101T000000Z.json"}}}}}});
  auto store = make();
  auto records = store.list_scans();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].label(), "myscans / 20250101T000000Z");
  EXPECT_EQ(records[1].s3_key, "scans/acme/20240601T000000Z.json");
  // The acme scan of January 2024, third by time, is the one entry given a size of 5.
  EXPECT_EQ(records[2].size_bytes, 5);
  ASSERT_TRUE(records[2].last_modified);
  EXPECT_EQ(records[2].last_modified->isoformat(), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(records[3].tenant_id, "zeta");
  // A missing size reads as 0 and a missing write time stays empty, so neither drops the record.
  EXPECT_EQ(records[3].size_bytes, 0);
  EXPECT_FALSE(records[3].last_modified);
  EXPECT_EQ(aws->calls("s3", "ListObjectsV2").at(0).params,
            (Json{{"Bucket", "scan-bucket"}, {"Prefix", "scans/"}}));

  EXPECT_EQ(store.list_scans(std::nullopt, 2).size(), 2u);
  // A limit of 0 means no records, not an unlimited listing.
  EXPECT_TRUE(store.list_scans(std::nullopt, 0).empty());
  store.list_scans("acme");
  // The slash at the end keeps the listing of acme from taking in a tenant such as acme2.
  EXPECT_EQ(aws->calls("s3", "ListObjectsV2").back().params["Prefix"], "scans/acme/");
  EXPECT_THROW(store.list_scans("a/b"), std::invalid_argument);
}

TEST_F(BucketVaultFake, FailedListingIsAnErrorCallersCanTellApart) {
  aws->fail("s3", "ListObjectsV2", "AccessDenied", "denied");
  auto store = make();
  drossmark::log::Capture capture;
  // list_scans() turns a failure into an empty list and one logged error, so its result alone
  // can't tell a failure from a tenant without scans. try_list_scans() reports the difference
  // through ok().
  EXPECT_TRUE(store.list_scans("acme").empty());
  // Read before the next two calls, which might log errors of their own and change the count.
  auto errors = capture.messages(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to list scans from S3: ", 0), 0u);
  ScanListing listing = store.try_list_scans("acme");
  EXPECT_FALSE(listing.ok());
  EXPECT_TRUE(listing.records.empty());
  EXPECT_FALSE(store.load_latest("acme"));
}

TEST_F(BucketVaultFake, LoadLatestTakesTheNewestSavedScan) {
  // The newest scan comes last on the page and latest.json lies between the two, so taking the
  // first entry or the fixed copy would be noticed.
  aws->pages(
      "s3", "ListObjectsV2",
      {Json{{"Contents",
             {listing_entry("scans/acme/20240101T000000Z.json"), listing_entry("scans/acme/latest.json"),
              listing_entry("scans/acme/20240601T000000Z.json")}}}});
  aws->on("s3", "GetObject", {{"Body", "{\"n\": 2}"}});
  auto store = make();
  EXPECT_EQ(store.load_latest("acme"), (Json{{"n", 2}}));
  // The scan is picked from the listing by its time, and then that key is read.
  EXPECT_EQ(aws->calls("s3", "GetObject").at(0).params["Key"], "scans/acme/20240601T000000Z.json");
  EXPECT_THROW(store.load_latest(""), std::invalid_argument);

  // A bucket without scans gives no result, yet its listing succeeded, unlike the refused listing
  // in the test before.
  auto empty = std::make_shared<FakeAws>();
  empty->on("s3", "GetBucketLocation", Json::object()).pages("s3", "ListObjectsV2", {Json{{"KeyCount", 0}}});
  S3ScanStore none(empty->session(), "b");
  EXPECT_FALSE(none.load_latest("acme"));
  EXPECT_TRUE(none.try_list_scans("acme").ok());
}

TEST_F(BucketVaultFake, ListTenantsFollowsEveryPage) {
  // The tenants are spread over two pages and out of order. "scans/acme//" and "scans/" yield no
  // valid tenant name and are left out, while the rest come back sorted.
  aws->pages(
      "s3", "ListObjectsV2",
      {Json{{"CommonPrefixes", {{{"Prefix", "scans/zeta/"}}, {{"Prefix", "scans/acme/"}}}}},
       Json{{"CommonPrefixes",
             {{{"Prefix", "scans/myscans/"}}, {{"Prefix", "scans/acme//"}}, {{"Prefix", "scans/"}}}}}});
  auto store = make();
  EXPECT_EQ(store.list_tenants(), (std::vector<std::string>{"acme", "myscans", "zeta"}));
  // The delimiter makes S3 group keys by tenant, so the store gets one prefix for each tenant and
  // needn't read every scan's key.
  EXPECT_EQ(aws->calls("s3", "ListObjectsV2").at(0).params,
            (Json{{"Bucket", "scan-bucket"}, {"Prefix", "scans/"}, {"Delimiter", "/"}}));

  auto failing = std::make_shared<FakeAws>();
  failing->on("s3", "GetBucketLocation", Json::object()).fail("s3", "ListObjectsV2", "AccessDenied");
  S3ScanStore broken(failing->session(), "b");
  drossmark::log::Capture capture;
  EXPECT_TRUE(broken.list_tenants().empty());
  // A failed tenant listing is a warning and an empty list, whereas a failed scan listing is
  // logged as an error.
  EXPECT_EQ(capture.messages(spdlog::level::warn).size(), 1u);
}

TEST_F(BucketVaultFake, PresignedAndDashboardAddresses) {
  aws->lenient();
  auto store = make();
  drossmark::log::Capture capture;
  store.get_presigned_url("scans/acme/latest.json", 30 * 86400);
  // Presigning is recorded under a name of its own, so it can be told from a real GetObject
  // request.
  auto presigns = aws->calls("s3", "presign:GetObject");
  ASSERT_EQ(presigns.size(), 1u);
  EXPECT_EQ(presigns[0].params, (Json{{"Bucket", "scan-bucket"}, {"Key", "scans/acme/latest.json"}}));
  // Thirty days, 2592000 seconds, are lowered to 604800, the seven days a presigned address can
  // last.
  EXPECT_EQ(store.get_presigned_url("scans/acme/latest.json", 30 * 86400),
            "https://fake.example/s3/GetObject?expires=604800");
  EXPECT_THROW(store.get_presigned_url("../etc/passwd"), std::invalid_argument);
  // A lifetime that is too long is lowered, but one of 0 is refused.
  EXPECT_THROW(store.get_presigned_url("scans/acme/latest.json", 0), std::invalid_argument);

  // The dashboard address is built from a presigned address with the default lifetime, 3600
  // seconds, encoded so that it fits into one query value.
  const std::string encoded = "https%3A%2F%2Ffake.example%2Fs3%2FGetObject%3Fexpires%3D3600";
  {
    // The block ends the change to the variable before the next one starts, so each case sees its
    // own setting.
    EnvVar unset("DROSSMARK_DASHBOARD_URL", nullptr);
    EXPECT_EQ(store.get_dashboard_url("scans/acme/latest.json"),
              std::string(DEFAULT_DASHBOARD_URL) + "/?source=" + encoded);
  }
  {
    // The slashes at the end of the base are trimmed, so the address has a single one before the
    // query.
    EnvVar base("DROSSMARK_DASHBOARD_URL", "https://dash.example.com///");
    EXPECT_EQ(store.get_dashboard_url("scans/acme/latest.json"),
              "https://dash.example.com/?source=" + encoded);
  }
  {
    EnvVar empty("DROSSMARK_DASHBOARD_URL", "");
    EXPECT_EQ(store.get_dashboard_url("scans/acme/latest.json"), "/?source=" + encoded);
  }
  EXPECT_THROW(store.get_dashboard_url("scans/acme/../x.json"), std::invalid_argument);
  // Whoever holds a presigned address can read the scan until it expires, so it must not appear in
  // any log line.
  for (const auto& r : capture.records())
    EXPECT_EQ(r.message.find("fake.example"), std::string::npos) << r.message;
}

TEST_F(BucketVaultFake, DeleteScanOfTheStoresLayout) {
  aws->lenient();
  auto store = make();
  drossmark::log::Capture capture;
  store.delete_scan("scans/acme/20240101T000000Z.json");
  // Just the named object is deleted; the request doesn't touch latest.json, even if that holds
  // the same scan.
  EXPECT_EQ(aws->calls("s3", "DeleteObject").at(0).params,
            (Json{{"Bucket", "scan-bucket"}, {"Key", "scans/acme/20240101T000000Z.json"}}));
  EXPECT_TRUE(capture.contains("Deleted scan s3://scan-bucket/scans/acme/20240101T000000Z.json"));
  EXPECT_THROW(store.delete_scan("scans/"), std::invalid_argument);
  // The count is still one, so the refused key led to no request.
  EXPECT_EQ(aws->calls("s3", "DeleteObject").size(), 1u);
}
}  // namespace
