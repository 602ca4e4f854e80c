/*
 * Exercises the rule that reports ECR repositories without a lifecycle policy, from the scan to
 * the policy it proposes, against scripted AWS answers. Image fixtures come from image_of, which
 * also stores each image's manifest in a map shared by the whole test program; the scripted
 * BatchGetImage reads that map, so an image has to be made before the scan that asks for it.
 * account_with sets up an account where manifests may be read, each test then overrides single
 * answers, and run scans at the fixed time the image ages are counted from. The money tests follow
 * bytes from manifests to freed layers to dollars. The later tests hand findings to
 * generate_remediation, compare the texts and run the script against a stub aws command.
 */
#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "drossmark/exemptions/label_waiver.hpp"
#include "drossmark/pricing/cost_estimator.hpp"
#include "drossmark/util/log.hpp"
#include "rules/rule_test_support.hpp"
#include "support/bash_check.hpp"
#include "support/references_support.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules::orphaned::registry_without_lifecycle {
namespace {
using core::schemas::Confidence;
using core::schemas::OwnershipSignal;
using drossmark::testing::fake_account;
using drossmark::testing::FakeAws;
using drossmark::testing::finding_for;
using drossmark::testing::scan_time;

// Image and layer sizes in the fixtures are bytes, while the evidence is in GiB. The expected
// amounts follow from 0.1 USD per GiB and month: 1.5 GiB gives 0.15 and 6 GiB gives 0.6.
constexpr double GIB = 1073741824.0;

// The ARN ends in the repository name, which lets a scripted ListTagsForResource, whose request
// carries only the ARN, tell the repositories apart. The URI is what a task definition's image
// reference has to begin with to count as naming this repository.
Json repo(const std::string& name) {
  return {{"repositoryName", name},
          {"repositoryArn", "arn:aws:ecr:us-east-1:1:repository/" + name},
          {"repositoryUri", "1.dkr.ecr.us-east-1.amazonaws.com/" + name},
          {"createdAt", "2024-03-01T10:00:00+00:00"}};
}

// The manifests BatchGetImage answers, by image digest: what the fixtures' images are made of.
std::map<std::string, Json>& manifests() {
  // One map for the whole test program, never cleared between tests. Entries do not collide
  // because image_of gives each image a new digest; a test that needs a manifest to be missing
  // erases that one entry.
  static std::map<std::string, Json> known;
  return known;
}

using Layers = std::vector<std::pair<std::string, double>>;  // digest, bytes

// Builds a Docker schema 2 manifest whose config blob has size 0, so the expected gigabytes are
// the sum of the layer sizes alone. Two images share a layer when their lists hold the same
// digest, since that is how a registry identifies a blob.
Json manifest_of(const Layers& layers, const std::string& config_digest) {
  Json manifest = {{"schemaVersion", 2},
                   {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                   {"config",
                    {{"mediaType", "application/vnd.docker.container.image.v1+json"},
                     {"size", 0},
                     {"digest", config_digest}}},
                   {"layers", Json::array()}};
  // Sizes are handled as double so that fractions of GIB can be written in the cases, and cut to
  // whole bytes here because a manifest holds integers.
  for (const auto& [digest, size] : layers)
    manifest["layers"].push_back({{"mediaType", "application/vnd.docker.image.rootfs.diff.tar.gzip"},
                                  {"size", static_cast<long long>(size)},
                                  {"digest", digest}});
  return manifest;
}

// An image record: untagged unless tags are given, pushed days_ago before the scan time, with a digest
// of its own; its manifest holds the given layers, or one layer of its own of the image's size.
Json image_of(double size, double days_ago = 30, Json tags = nullptr,
              std::optional<Json> manifest = std::nullopt) {
  // The counter makes the digest differ for every image made in the program. The default layer and
  // config digests are derived from it, so images built without an explicit manifest share
  // nothing, and three of 0.5 GiB free the full 1.5 GiB.
  static int made = 0;
  const std::string digest = "sha256:" + std::to_string(++made) + "e3b0c44298fc1c149afbf4c8996fb924";
  Json image = {{"imageDigest", digest},
                {"imageSizeInBytes", static_cast<long long>(size)},
                {"imagePushedAt", scan_time().plus_days(-days_ago).isoformat()}};
  // Null tags leave the imageTags key out, while an empty array keeps the key with nothing in it.
  // Both forms mean untagged, and the pricing test uses both to check that the rule treats them
  // alike.
  if (!tags.is_null()) image["imageTags"] = std::move(tags);
  // Registering the manifest is a side effect the scan depends on: without the entry,
  // batch_get_image would answer ImageNotFound. substr(7) drops the "sha256:" prefix, so the parts
  // after it can be joined into new digests.
  manifests()[digest] =
      manifest ? *manifest
               : manifest_of({{"sha256:layer-" + digest.substr(7), size}}, "sha256:cfg-" + digest.substr(7));
  return image;
}

// BatchGetImage as ECR answers it: each asked digest's manifest, as text, or an ImageNotFound failure.
Json batch_get_image(const Json& p, const std::string&) {
  // Found and missing images come back in one successful answer, so the rule has to look at
  // failures as well as at thrown errors. A deleted image is therefore a per-image result here,
  // not a failed request.
  Json images = Json::array(), failures = Json::array();
  for (const Json& id : p.at("imageIds")) {
    const std::string digest = id.at("imageDigest");
    auto it = manifests().find(digest);
    if (it == manifests().end()) {
      failures.push_back({{"imageId", {{"imageDigest", digest}}},
                          {"failureCode", "ImageNotFound"},
                          {"failureReason", "Requested image not found"}});
      continue;
    }
    // The manifest goes out as a JSON string, as in the real service, so the rule has to parse it
    // a second time. The schema 1 fixture has no mediaType field, and its media type is answered
    // as an empty string.
    images.push_back({{"registryId", "1"},
                      {"repositoryName", p.at("repositoryName")},
                      {"imageId", {{"imageDigest", digest}}},
                      {"imageManifest", it->second.dump()},
                      {"imageManifestMediaType", it->second.value("mediaType", "")}});
  }
  return {{"images", images}, {"failures", failures}};
}

// The fake account's scanning identity, on the registry's pull time update exclusion list unless a test
// says otherwise.
const char* SCANNER = "arn:aws:iam::111122223333:user/t";

// image sizes per repository (untagged images pushed 30 days before the scan)
std::shared_ptr<FakeAws> account_with(const std::vector<Json>& repos,
                                      std::map<std::string, std::vector<double>> sizes,
                                      std::set<std::string> with_policy = {}) {
  // The defaults let a scan reach an amount: nothing refers to the images, the scanning identity
  // is on the exclusion list and blob mounting is disabled. Change any of these and the tests
  // expect a different amount or proposal, so each test overrides only the answer it is about.
  auto aws = fake_account();
  drossmark::testing::script_no_references(*aws);
  aws->pages("ecr", "DescribeRepositories", {{{"repositories", repos}}});
  aws->on("ecr", "ListTagsForResource", {{"tags", Json::array()}});
  // Having no policy is reported by ECR as an error, not as an empty answer. The rule must read
  // this one code as "report the repository" and treat other errors as a failed look-up.
  aws->handle("ecr", "GetLifecyclePolicy", [with_policy](const Json& p, const std::string&) {
    if (with_policy.count(p.at("repositoryName"))) return Json{{"lifecyclePolicyText", "{}"}};
    throw aws::ServiceError("LifecyclePolicyNotFoundException", "none", 400, "GetLifecyclePolicy");
  });
  // Images are made afresh on each call, with new digests each time. A test that has to know a
  // digest, or wants tags, ages or shared layers, makes the images itself and scripts
  // DescribeImages through answer().
  aws->handle("ecr", "DescribeImages", [sizes](const Json& p, const std::string&) {
    Json details = Json::array();
    auto it = sizes.find(p.at("repositoryName"));
    if (it != sizes.end())
      for (double s : it->second) details.push_back(image_of(s));
    return Json{{"imageDetails", details}};
  });
  aws->handle("ecr", "BatchGetImage", batch_get_image);
  aws->on("ecr", "ListPullTimeUpdateExclusions", {{"pullTimeUpdateExclusions", {SCANNER}}});
  aws->on("ecr", "GetAccountSetting", {{"name", "BLOB_MOUNTING"}, {"value", "DISABLED"}});
  return aws;
}

// Replaces the scripted answer of an operation.
void answer(FakeAws& aws, const std::string& service, const std::string& operation, const Json& result) {
  aws.handle(service, operation, [result](const Json&, const std::string&) { return result; });
}

// Any scan time in the options is overwritten: image_of counts ages back from the same
// scan_time(), and another clock would move images across the 14 day limit. Failed look-ups are
// not returned here, so tests that check them call scan_recording_lookups instead.
std::vector<Finding> run(const std::shared_ptr<FakeAws>& aws, ScanOptions options = {}) {
  options.scan_time = scan_time();
  return ECRNoLifecyclePolicy().scan(*aws->session(), "us-east-1", "tenant-1", std::move(options));
}

TEST(ECRNoLifecyclePolicy, SizesRoundingAndSignals) {
  struct Case {
    std::string name;
    std::vector<double> sizes;
    Json total_size_gb;
    std::optional<double> waste;
    Confidence band;  // the rule's documented bands: HIGH above 1 GB
  };
  const std::vector<double> fifty(50, 0.0);
  // All images here are untagged and 30 days old, so the whole size is priced. Rounding is to two
  // places with ties to even: 1.25 GiB costs 0.125, which becomes 0.12, and an eighth of a GiB is
  // 0.125, shown as 0.12 and priced from 0.0125 to 0.01. A saving of nothing is an absent amount,
  // not 0.0.
  const Case cases[] = {
      {"no images", {}, 0.0, std::nullopt, Confidence::MEDIUM},
      {"three images, 1.5 GiB", {0.5 * GIB, 0.5 * GIB, 0.5 * GIB}, 1.5, 0.15, Confidence::HIGH},
      {"1.25 GiB: the waste tie goes to even", {1.25 * GIB}, 1.25, 0.12, Confidence::HIGH},
      {"an eighth of a GiB", {GIB / 8}, 0.12, 0.01, Confidence::MEDIUM},
      {"6 GiB", {6 * GIB}, 6.0, 0.6, Confidence::HIGH},
      {"fifty empty images", fifty, 0.0, std::nullopt, Confidence::MEDIUM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto findings = run(account_with({repo("r")}, {{"r", c.sizes}}));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].evidence["total_size_gb"], c.total_size_gb);
    EXPECT_EQ(findings[0].evidence["image_count"], static_cast<long long>(c.sizes.size()));
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    // The discounted amount is set only when the scan is given a cost estimator, and run passes
    // none by default.
    EXPECT_FALSE(findings[0].adjusted_monthly_waste_usd);
    EXPECT_EQ(findings[0].confidence, c.band);
  }
}

// The money is what the proposed policy would expire: untagged images pushed more than 14 days before
// the scan. Tagged images stay whatever the policy, so they are no saving.
TEST(ECRNoLifecyclePolicy, PricesOnlyWhatThePolicyWouldExpire) {
  auto aws = account_with({repo("r")}, {});
  // Six images, 6.5 GiB in all. Only the 30 day image (1 GiB) and the 200 day one with an empty
  // tag list (0.5 GiB) count as expiring, which makes 1.5 GiB and 0.15. The tagged one, the 10 day
  // one and the one pushed exactly 14 days ago stay, as the limit is "more than". The record
  // without a push date counts in the totals but not as expiring, because its age is unknown.
  answer(*aws, "ecr", "DescribeImages",
         {{"imageDetails",
           {image_of(2 * GIB, 300, {"v1"}),
            image_of(GIB, 30),
            image_of(0.5 * GIB, 200, Json::array()),
            image_of(GIB, 10),
            image_of(GIB, 14.0),
            {{"imageSizeInBytes", static_cast<long long>(GIB)}}}}});
  const auto findings = run(aws);
  ASSERT_EQ(findings.size(), 1u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.evidence["image_count"], 6);
  EXPECT_EQ(f.evidence["total_size_gb"], 6.5);
  EXPECT_EQ(f.evidence["expirable_image_count"], 2);
  EXPECT_EQ(f.evidence["expirable_size_gb"], 1.5);
  EXPECT_EQ(f.evidence["freed_size_gb"], 1.5);
  EXPECT_EQ(f.evidence["expiry_rule"], "untagged images pushed more than 14 days before the scan");
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.15);

  // Only tagged (or recent) images: the policy saves nothing, so no money is claimed.
  auto tagged = account_with({repo("r")}, {});
  answer(*tagged, "ecr", "DescribeImages",
         {{"imageDetails", {image_of(4 * GIB, 300, {"latest"}), image_of(GIB, 3)}}});
  const auto none = run(tagged);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].evidence["expirable_image_count"], 0);
  EXPECT_FALSE(none[0].estimated_monthly_waste_usd);
}

// ECR stores a layer once per repository: expiring an image frees only the layers no kept image holds,
// each once. The money follows the manifests, not the images' listed sizes (which count every layer of
// every image).
TEST(ECRNoLifecyclePolicy, FreesOnlyLayersNoKeptImageHolds) {
  const Layers base = {{"sha256:base", GIB}};
  // Takes the layers by value, so adding the image's own layer leaves the shared base list
  // unchanged for the next image.
  auto with = [](Layers layers, std::pair<std::string, double> own) {
    layers.push_back(std::move(own));
    return layers;
  };
  // The listed size is the sum of all the image's layers, shared ones included, as ECR lists it.
  // It is therefore larger than what expiry frees whenever a layer is shared, and a rule that
  // priced listed sizes would fail the cases below.
  auto image = [](double days_ago, Json tags, const Layers& layers, const std::string& config) {
    double size = 0;
    for (const auto& layer : layers) size += layer.second;
    return image_of(size, days_ago, std::move(tags), manifest_of(layers, config));
  };
  // An index holds no layers, only the digests of its platform images. The rule has to follow
  // those digests to learn which images, and through them which layers, the index keeps.
  auto index_of = [](const std::vector<Json>& children) {
    Json index = {{"schemaVersion", 2},
                  {"mediaType", "application/vnd.oci.image.index.v1+json"},
                  {"manifests", Json::array()}};
    for (const Json& child : children)
      index["manifests"].push_back({{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                    {"digest", child["imageDigest"]},
                                    {"size", 1000},
                                    {"platform", {{"architecture", "arm64"}, {"os", "linux"}}}});
    return index;
  };
  struct Case {
    std::string name;
    // A function rather than a ready list, so that the images and their manifests are made when
    // the case runs, and a case can alter the shared map first. The captures by reference stay
    // valid because the helpers live in the same test body.
    std::function<std::vector<Json>()> images;
    std::optional<double> waste;
    Json freed_size_gb;
  };
  const Case cases[] = {
      {"two expiring builds on the base a tagged release keeps: only their own layers",
       [&] {
         // The listed sizes of the two expiring builds add up to 3 GiB, but the 1 GiB base stays
         // with the tagged release. Only 0.5 + 0.5 = 1 GiB is freed, hence 0.1 and not 0.3.
         return std::vector<Json>{image(100, {"release"}, with(base, {"sha256:rel", GIB / 4}), "sha256:c1"),
                                  image(40, nullptr, with(base, {"sha256:a", GIB / 2}), "sha256:c2"),
                                  image(30, nullptr, with(base, {"sha256:b", GIB / 2}), "sha256:c3")};
       },
       0.1, 1.0},
      {"two expiring builds share a base nothing kept holds: the base counted once",
       [&] {
         // The same two builds without the release: the base goes too, once, so 1 + 0.5 + 0.5 = 2
         // GiB and 0.2.
         return std::vector<Json>{image(40, nullptr, with(base, {"sha256:a", GIB / 2}), "sha256:c2"),
                                  image(30, nullptr, with(base, {"sha256:b", GIB / 2}), "sha256:c3")};
       },
       0.2, 2.0},
      {"a recent untagged build keeps the layer it shares",
       [&] {
         // Being kept is not only a matter of tags: the 3 day build is untagged but inside the 14
         // days, so the base it shares stays and only the older build's own 1 GiB is freed.
         return std::vector<Json>{image(3, nullptr, with(base, {"sha256:new", GIB}), "sha256:c4"),
                                  image(30, nullptr, with(base, {"sha256:old", GIB}), "sha256:c5")};
       },
       0.1, 1.0},
      {"a tagged multi-platform index keeps its untagged platform images",
       [&] {
         const Json arm = image(60, nullptr, {{"sha256:arm", 2 * GIB}}, "sha256:c6");
         const Json amd = image(60, nullptr, {{"sha256:amd", 2 * GIB}}, "sha256:c7");
         const Json stray = image(60, nullptr, {{"sha256:stray", GIB}}, "sha256:c8");
         // The two platform images are untagged and 60 days old, so judged one by one they would
         // look expired. The tagged index refers to both, which leaves only the stray image's 1
         // GiB; ignoring the index would give 5 GiB.
         return std::vector<Json>{arm, amd, stray, image_of(2 * GIB, 60, {"latest"}, index_of({arm, amd}))};
       },
       0.1, 1.0},
      {"an expiring untagged index frees its expiring platform images",
       [&] {
         const Json arm = image(60, nullptr, {{"sha256:arm", 2 * GIB}}, "sha256:c6");
         const Json amd = image(60, nullptr, {{"sha256:amd", GIB}}, "sha256:c7");
         // Here the index is untagged and old as well, so nothing holds its children: 2 + 1 = 3
         // GiB. The index's own listed 2 GiB adds nothing, because its manifest has no layers and
         // the bytes belong to the children.
         return std::vector<Json>{arm, amd, image_of(2 * GIB, 60, nullptr, index_of({arm, amd}))};
       },
       0.3, 3.0},
      {"a foreign layer is pulled from its own URLs, not stored",
       [&] {
         Json manifest = manifest_of({{"sha256:win", GIB}}, "sha256:c9");
         // The image is listed at 5 GiB, but the 4 GiB layer has a foreign media type and its own
         // URLs, so ECR does not hold it and expiry cannot free it. Only the ordinary 1 GiB layer
         // is priced.
         manifest["layers"].push_back({{"mediaType", "application/vnd.docker.image.rootfs.foreign.diff.tar"},
                                       {"size", static_cast<long long>(4 * GIB)},
                                       {"digest", "sha256:servercore"},
                                       {"urls", {"https://mcr.microsoft.com/v2/blobs/sha256:servercore"}}});
         return std::vector<Json>{image_of(5 * GIB, 30, nullptr, manifest)};
       },
       0.1, 1.0},
      {"an archived image is not in standard storage and not expired by the policy",
       [&] {
         Json archived = image(60, nullptr, {{"sha256:cold", 3 * GIB}}, "sha256:c10");
         // The status alone takes this image out of the sum: it is untagged and 60 days old like
         // its neighbour, yet its 3 GiB are left out and only the 1 GiB of the other is freed.
         archived["imageStatus"] = "ARCHIVED";
         return std::vector<Json>{archived, image(60, nullptr, {{"sha256:warm", GIB}}, "sha256:c11")};
       },
       0.1, 1.0},
      {"an image deleted since the listing frees nothing more",
       [&] {
         Json gone = image(60, nullptr, {{"sha256:gone", 3 * GIB}}, "sha256:c12");
         // Erasing the manifest after the image was made imitates a deletion between
         // DescribeImages and BatchGetImage. ImageNotFound must count as zero bytes and not make
         // the whole amount unknown, unlike other failure codes such as KmsError in the next test.
         manifests().erase(gone["imageDigest"].get<std::string>());
         return std::vector<Json>{gone, image(60, nullptr, {{"sha256:here", GIB}}, "sha256:c13")};
       },
       0.1, 1.0},
      {"a schema 1 manifest gives no layer sizes: the amount is unknown",
       [&] {
         // A schema 1 manifest lists layer digests without sizes. The freed size is then null and
         // no amount is given, as falling back to the listed 1 GiB would claim a saving that may
         // be shared.
         return std::vector<Json>{
             image_of(GIB, 60, nullptr,
                      Json{{"schemaVersion", 1}, {"name", "r"}, {"fsLayers", {{{"blobSum", "sha256:x"}}}}})};
       },
       std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({repo("r")}, {});
    answer(*aws, "ecr", "DescribeImages", {{"imageDetails", c.images()}});
    const auto findings = run(aws);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].estimated_monthly_waste_usd, c.waste);
    EXPECT_EQ(findings[0].evidence["freed_size_gb"], c.freed_size_gb);
    // An amount and a reason for its absence exclude each other in these cases: the reason has to
    // be there exactly when no money is given.
    EXPECT_EQ(findings[0].evidence.contains("cost_unknown_reason"), !c.waste) << findings[0].evidence;
  }

  // 250 images: the manifests are read 100 a request, each image once.
  auto many = account_with({repo("r")}, {{"r", std::vector<double>(250, GIB / 100)}});
  const auto priced = run(many);
  ASSERT_EQ(priced.size(), 1u);
  EXPECT_EQ(priced[0].estimated_monthly_waste_usd, 0.25);
  const auto requests = many->calls("ecr", "BatchGetImage");
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> asked;
  for (const auto& request : requests) {
    EXPECT_LE(request.params["imageIds"].size(), 100u);
    for (const auto& id : request.params["imageIds"]) asked.insert(id["imageDigest"]);
    // Asked as pushed: an image index or OCI manifest is not converted or refused.
    EXPECT_NE(
        std::find(request.params["acceptedMediaTypes"].begin(), request.params["acceptedMediaTypes"].end(),
                  "application/vnd.oci.image.index.v1+json"),
        request.params["acceptedMediaTypes"].end());
  }
  EXPECT_EQ(asked.size(), 250u);

  // Nothing would expire: no manifest is read.
  auto tagged = account_with({repo("r")}, {});
  answer(*tagged, "ecr", "DescribeImages", {{"imageDetails", {image_of(GIB, 300, {"v1"})}}});
  run(tagged);
  EXPECT_TRUE(tagged->calls("ecr", "BatchGetImage").empty());
}

// Manifests that cannot be read leave the amount unknown (never the images' listed sizes) and the scan
// partial; the finding and its proposal stay.
TEST(ECRNoLifecyclePolicy, UnreadManifestsLeaveTheAmountUnknown) {
  struct Case {
    std::string name;
    std::function<void(FakeAws&)> answers;
    std::string error_code;
  };
  const Case cases[] = {
      {"BatchGetImage refused",
       [](FakeAws& a) { a.fail("ecr", "BatchGetImage", "AccessDeniedException", "no"); },
       "AccessDeniedException"},
      {"a kept image's manifest behind a key that cannot be used",
       [](FakeAws& a) {
         a.handle("ecr", "BatchGetImage", [](const Json& p, const std::string& region) {
           // Takes the regular answer and moves its first image over to the failures. The request
           // itself succeeds and the other manifest is readable, so the test shows that a single
           // unread manifest is enough to make the freed amount unknown.
           Json answer = batch_get_image(p, region);
           const Json first = answer["images"][0];
           answer["images"].erase(0);
           answer["failures"].push_back(
               {{"imageId", first["imageId"]}, {"failureCode", "KmsError"}, {"failureReason", "x"}});
           return answer;
         });
       },
       "KmsError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aws = account_with({repo("r")}, {});
    answer(*aws, "ecr", "DescribeImages",
           {{"imageDetails", {image_of(GIB, 300, {"v1"}), image_of(GIB, 30)}}});
    c.answers(*aws);
    auto result =
        drossmark::testing::scan_recording_lookups(ECRNoLifecyclePolicy(), *aws->session(), "us-east-1");
    ASSERT_EQ(result.findings.size(), 1u);
    const Finding& f = result.findings[0];
    EXPECT_FALSE(f.estimated_monthly_waste_usd);
    EXPECT_EQ(f.evidence["freed_size_gb"], nullptr);
    // The listed size of the expiring image is still reported, since it comes from DescribeImages.
    // Only freed_size_gb and the money depend on the manifests, so only those are withheld.
    EXPECT_EQ(f.evidence["expirable_size_gb"], 1.0);
    EXPECT_EQ(f.evidence["cost_unknown_reason"],
              "ecr:BatchGetImage failed (" + c.error_code +
                  "): the layers the expiring images share with the images kept are not known");
    ASSERT_EQ(result.lookups.size(), 1u);
    EXPECT_EQ(result.lookups[0].operation, "ecr:BatchGetImage");
    EXPECT_EQ(result.lookups[0].error_code, c.error_code);
    EXPECT_TRUE(ECRNoLifecyclePolicy().generate_remediation(f).cli_script);
  }
}

// ECR records a read of a manifest as a pull of the image: manifests are read only by an identity on
// the registry's pull time update exclusion list, in a registry that stores layers per repository (both
// read once per region); otherwise the amount is unknown, said why, and no manifest was read.
TEST(ECRNoLifecyclePolicy, ManifestsAreReadOnlyByAnIdentityEcrRecordsNoPullsFor) {
  // A session's ARN names the role but leaves out the role's path, while the exclusion list holds
  // IAM role ARNs with the path. The rule therefore has to match on the account and the whole last
  // part of the role name; the cases below cover a path, another account and a name that merely
  // ends the same.
  const std::string session = "arn:aws:sts::111122223333:assumed-role/DrossmarkAudit/scan-1";
  struct Case {
    std::string name;
    std::string caller;
    std::vector<Json> pages;  // of ListPullTimeUpdateExclusions
    bool read;
  };
  const Case cases[] = {
      {"the list is empty", SCANNER, {{{"pullTimeUpdateExclusions", Json::array()}}}, false},
      {"the user itself",
       SCANNER,
       {{{"pullTimeUpdateExclusions", {"arn:aws:iam::111122223333:user/other", SCANNER}}}},
       true},
      {"an assumed role's session: its role, with a path",
       session,
       {{{"pullTimeUpdateExclusions", {"arn:aws:iam::111122223333:role/audit/DrossmarkAudit"}}}},
       true},
      {"a role of that name in another account",
       session,
       {{{"pullTimeUpdateExclusions", {"arn:aws:iam::444455556666:role/DrossmarkAudit"}}}},
       false},
      {"a role whose name only ends alike",
       session,
       {{{"pullTimeUpdateExclusions", {"arn:aws:iam::111122223333:role/OldDrossmarkAudit"}}}},
       false},
      {"on the second page",
       session,
       {{{"pullTimeUpdateExclusions", {"arn:aws:iam::111122223333:role/ci"}}, {"nextToken", "t1"}},
        {{"pullTimeUpdateExclusions", {"arn:aws:iam::111122223333:role/DrossmarkAudit"}}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two repositories in one region, so that the call counts tell a look-up made once per region
    // from one made for each repository: the manifests take one request each, the exclusion list
    // and the account setting one for both.
    auto aws = account_with({repo("a"), repo("b")}, {{"a", {GIB}}, {"b", {GIB}}});
    answer(*aws, "sts", "GetCallerIdentity", {{"Account", "111122223333"}, {"Arn", c.caller}});
    aws->pages("ecr", "ListPullTimeUpdateExclusions", c.pages);
    auto result =
        drossmark::testing::scan_recording_lookups(ECRNoLifecyclePolicy(), *aws->session(), "us-east-1");
    ASSERT_EQ(result.findings.size(), 2u);
    // Not being on the list is an answer, not a failed look-up: the scan counts as complete and
    // only the amount is missing, with its reason in the evidence.
    EXPECT_TRUE(result.lookups.empty());
    EXPECT_EQ(aws->calls("ecr", "BatchGetImage").size(), c.read ? 2u : 0u);
    EXPECT_EQ(aws->calls("ecr", "ListPullTimeUpdateExclusions").size(), 1u);  // once for both (every page)
    EXPECT_EQ(aws->calls("ecr", "GetAccountSetting").size(), 1u);
    for (const auto& f : result.findings) {
      EXPECT_EQ(f.estimated_monthly_waste_usd, c.read ? std::optional<double>(0.1) : std::nullopt);
      if (!c.read) {
        EXPECT_EQ(
            f.evidence["cost_unknown_reason"],
            "the images' manifests were not read: ECR would record each read as a pull of the image, as the "
            "scanning identity is not on the registry's pull time update exclusion list (aws ecr "
            "register-pull-time-update-exclusion), so the layers the expiring images share with the images "
            "kept are not known");
      }
      EXPECT_TRUE(ECRNoLifecyclePolicy().generate_remediation(f).cli_script);
    }
  }

  // With blob mounting a layer may be stored once for several repositories: one repository's manifests
  // cannot say what expiry frees, so none is read (nor who may read them).
  auto mounting = account_with({repo("a")}, {{"a", {GIB}}});
  // The order of the checks matters: the mounting setting comes first, and when it is ENABLED
  // neither the exclusion list nor a manifest is asked for, because no answer from them could give
  // an amount.
  answer(*mounting, "ecr", "GetAccountSetting", {{"name", "BLOB_MOUNTING"}, {"value", "ENABLED"}});
  const auto shared = run(mounting);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_FALSE(shared[0].estimated_monthly_waste_usd);
  EXPECT_EQ(
      shared[0].evidence["cost_unknown_reason"],
      "the registry's blob mounting setting is ENABLED: an image's layers may be stored once for several "
      "repositories, so the layers expiry frees are not known");
  EXPECT_TRUE(mounting->calls("ecr", "ListPullTimeUpdateExclusions").empty());
  EXPECT_TRUE(mounting->calls("ecr", "BatchGetImage").empty());
  EXPECT_EQ(mounting->calls("ecr", "GetAccountSetting").at(0).params, Json({{"name", "BLOB_MOUNTING"}}));

  // The list cannot be read: a failed look-up, no manifest read, no amount.
  auto refused = account_with({repo("a")}, {{"a", {GIB}}});
  refused->fail("ecr", "ListPullTimeUpdateExclusions", "AccessDeniedException", "no");
  auto result =
      drossmark::testing::scan_recording_lookups(ECRNoLifecyclePolicy(), *refused->session(), "us-east-1");
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_FALSE(result.findings[0].estimated_monthly_waste_usd);
  EXPECT_EQ(result.findings[0].evidence["cost_unknown_reason"],
            "ecr:ListPullTimeUpdateExclusions failed (AccessDeniedException): the images' manifests were not "
            "read, so "
            "the layers the expiring images share with the images kept are not known");
  // Unlike a list that was read and does not name the caller, a list that could not be read is
  // recorded as a failed look-up, so the scan is known to be partial.
  ASSERT_EQ(result.lookups.size(), 1u);
  EXPECT_EQ(result.lookups[0].operation, "ecr:ListPullTimeUpdateExclusions");
  EXPECT_TRUE(refused->calls("ecr", "BatchGetImage").empty());
}

TEST(ECRNoLifecyclePolicy, PolicyExemptionAndFailedLookUps) {
  const exemptions::label_waiver::ExemptionChecker checker;
  const pricing::cost_estimator::CostEstimator estimator(20.0);
  // Each repository takes its own way through the rule: one has a policy, one is exempt, one has
  // an unreadable policy, one has unreadable tags, and "paged" is the ordinary finding. The last
  // record has no name and must still give a finding, under the id "unknown", with its missing
  // fields defaulted.
  auto aws = account_with({repo("with-policy"), repo("exempt"), repo("denied"), repo("tag-denied"),
                           repo("paged"), Json{{"repositoryArn", "arn:x"}}},
                          {{"paged", {GIB}}}, {"with-policy"});
  aws->handle("ecr", "ListTagsForResource", [](const Json& p, const std::string&) {
    const std::string arn = p.at("resourceArn");
    // The request carries no repository name, so the handler matches the end of the ARN, with the
    // slash so that only the whole name fits. Everything else, including the nameless record's
    // "arn:x", gets a "team" tag with an empty value, which must be enough for the OWNED signal.
    if (arn.ends_with("/exempt"))
      return Json{{"tags", {{{"Key", "drossmark:exempt"}, {"Value", "2026-01-01"}}}}};
    if (arn.ends_with("/tag-denied"))
      throw aws::ServiceError("AccessDeniedException", "no", 400, "ListTagsForResource");
    return Json{{"tags", {{{"Key", "team"}, {"Value", ""}}}}};
  });
  // Replaces the policy handler from account_with because this test needs a third outcome. An
  // access error says nothing about whether "denied" has a policy, so that repository must appear
  // among the failed look-ups and not among the findings.
  auto lifecycle = [](const Json& p, const std::string&) -> Json {
    const std::string name = p.at("repositoryName");
    if (name == "with-policy") return Json{{"lifecyclePolicyText", "{}"}};
    if (name == "denied") throw aws::ServiceError("AccessDeniedException", "no", 400, "GetLifecyclePolicy");
    throw aws::ServiceError("LifecyclePolicyNotFoundException", "none", 400, "GetLifecyclePolicy");
  };
  aws->handle("ecr", "GetLifecyclePolicy", lifecycle);
  log::Capture logs;
  auto result = drossmark::testing::scan_recording_lookups(
      ECRNoLifecyclePolicy(), *aws->session(), "us-east-1",
      {.exemption_checker = &checker, .cost_estimator = &estimator});
  const auto& findings = result.findings;
  std::vector<std::string> ids;
  for (const auto& f : findings) ids.push_back(f.resource_id);
  // Unread tags leave the exemption unknown: that repository is not judged.
  EXPECT_EQ(ids, (std::vector<std::string>{"paged", "unknown"}));
  EXPECT_TRUE(logs.contains("Could not check lifecycle policy for denied"));
  EXPECT_TRUE(logs.contains("Could not fetch tags for tag-denied"));
  ASSERT_EQ(result.lookups.size(), 2u);
  EXPECT_EQ(result.lookups[0].operation, "ecr:GetLifecyclePolicy");  // "denied" is listed first
  EXPECT_EQ(result.lookups[1].operation, "ecr:ListTagsForResource");
  EXPECT_EQ(result.lookups[1].error_code, "AccessDeniedException");
  // Counts the resources left out because of the failure: here the single repository whose tags,
  // and so its exemption, could not be read.
  EXPECT_EQ(result.lookups[1].unjudged, 1);
  // One policy request per repository judged, the rule's own: a lifecycle policy selects images by tag
  // and age and names no digest, so the reference map does not read policies; none for the exempt one.
  // Image pages only for those without a policy.
  auto calls_for = [&](const char* operation, const char* name) {
    // Adds 1 for each recorded request that names the repository; a request without a name
    // compares as the empty string and is not counted.
    int n = 0;
    for (const auto& call : aws->calls("ecr", operation)) n += call.params.value("repositoryName", "") == name;
    return n;
  };
  EXPECT_EQ(calls_for("GetLifecyclePolicy", "exempt"), 0);
  EXPECT_EQ(calls_for("GetLifecyclePolicy", "paged"), 1);
  EXPECT_EQ(calls_for("DescribeImages", "with-policy"), 0);
  EXPECT_EQ(calls_for("DescribeImages", "paged"), 1);

  EXPECT_EQ(finding_for(findings, "unknown")->ownership_signal, OwnershipSignal::OWNED);
  const Finding& paged = *finding_for(findings, "paged");
  EXPECT_EQ(paged.ownership_signal, OwnershipSignal::OWNED);  // "team", even empty
  EXPECT_EQ(paged.estimated_monthly_waste_usd, 0.1);
  // With an estimator in the options the finding carries a second, discounted amount. It is
  // compared with the estimator's own result, so the test does not repeat the discount arithmetic.
  EXPECT_EQ(paged.adjusted_monthly_waste_usd, estimator.apply_discount(0.1));
  // The policy expires untagged images that tasks or pods may pull by digest, and expired images cannot
  // be restored: the evidence, the blast radius and the proposal say the same as its risk.
  EXPECT_EQ(paged.impact_reach, BlastRadiusLevel::MEDIUM);
  // Nothing names its image's digest; the unreadable lifecycle policy of "denied" could not name one.
  Json paged_evidence = paged.evidence;
  EXPECT_EQ(paged_evidence["pinned_image_digests"], Json::array());
  EXPECT_EQ(paged_evidence["depended_on_by"], Json::array());
  EXPECT_EQ(paged_evidence["dependency_checks_unread"], Json::array());
  // The three dependency keys were checked above and are removed from the copy, so that the rest
  // can be compared as a whole. That comparison is exact: a new evidence key fails here until it
  // is added. The finding itself stays complete, as the proposal below is made from its dependency
  // evidence.
  for (const char* key : {"pinned_image_digests", "depended_on_by", "dependency_checks_unread"}) paged_evidence.erase(key);
  EXPECT_EQ(paged_evidence, Json::parse(R"({"repository_name": "paged",
      "repository_uri": "1.dkr.ecr.us-east-1.amazonaws.com/paged", "image_count": 1, "total_size_gb": 1.0,
      "created_at": "2024-03-01T10:00:00+00:00", "has_lifecycle_policy": false, "lookback_days": 0,
      "impact_reach_reason": "Adding a lifecycle policy expires untagged images pushed more than 14 days ago, including images that running tasks, services or deployments pull by digest; expired images cannot be restored",
      "cost_estimate_quality": "approximate", "expirable_image_count": 1, "expirable_size_gb": 1.0,
      "freed_size_gb": 1.0, "expiry_rule": "untagged images pushed more than 14 days before the scan",
      "expires_images_pulled_by_digest": true, "expired_images_restorable": false})"));
  // Nothing names its images: the guarded script is proposed, never to run unattended.
  const Remediation proposal = ECRNoLifecyclePolicy().generate_remediation(paged);
  EXPECT_TRUE(proposal.cli_script);
  EXPECT_FALSE(proposal.reversible);
  EXPECT_FALSE(proposal.safe_to_automate);
  EXPECT_NE(proposal.risk_summary.find("cannot be restored"), std::string::npos);
  EXPECT_FALSE(core::schemas::is_quick_win(paged));
  // Absent fields of the nameless record have different defaults: the creation time is null and
  // the URI an empty string.
  EXPECT_EQ(finding_for(findings, "unknown")->evidence["created_at"], nullptr);
  EXPECT_EQ(finding_for(findings, "unknown")->evidence["repository_uri"], "");
}

TEST(ECRNoLifecyclePolicy, ImagePagesAndListingErrors) {
  auto aws = fake_account();
  aws->pages("ecr", "DescribeRepositories", {{{"repositories", {repo("r")}}}});
  aws->on("ecr", "ListTagsForResource", {{"tags", Json::array()}});
  aws->fail("ecr", "GetLifecyclePolicy", "LifecyclePolicyNotFoundException", "none");
  // One image on each of two pages. Reading only the first page would give 1 GiB and 0.1, so 2.0
  // and 0.2 show that the paging was followed to its end.
  aws->pages("ecr", "DescribeImages",
             {{{"imageDetails", {image_of(GIB)}}}, {{"imageDetails", {image_of(GIB)}}}});
  aws->handle("ecr", "BatchGetImage", batch_get_image);
  aws->on("ecr", "ListPullTimeUpdateExclusions", {{"pullTimeUpdateExclusions", {SCANNER}}});
  aws->on("ecr", "GetAccountSetting", {{"name", "BLOB_MOUNTING"}, {"value", "DISABLED"}});
  auto findings = run(aws);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].evidence["image_count"], 2);
  EXPECT_EQ(findings[0].evidence["total_size_gb"], 2.0);
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, 0.2);  // every page counts

  // Images that could not all be read: the money is unknown, not the part that was read.
  auto failing = account_with({repo("r")}, {});
  failing->fail("ecr", "DescribeImages", "ThrottlingException", "slow");
  auto partial =
      drossmark::testing::scan_recording_lookups(ECRNoLifecyclePolicy(), *failing->session(), "us-east-1");
  // A failed image listing does not drop the repository: that it has no policy is already known,
  // so the finding stays, without an amount.
  ASSERT_EQ(partial.findings.size(), 1u);
  EXPECT_FALSE(partial.findings[0].estimated_monthly_waste_usd);
  EXPECT_EQ(partial.findings[0].evidence["cost_unknown_reason"],
            "ecr:DescribeImages failed part-way: the images the policy would expire are not all known");
  ASSERT_EQ(partial.lookups.size(), 1u);
  EXPECT_EQ(partial.lookups[0].operation, "ecr:DescribeImages");
  // An image that was not listed may be pinned by digest: unknown, no command.
  EXPECT_EQ(partial.findings[0].evidence["dependency_checks_unread"],
            Json({"ecr:DescribeImages (ThrottlingException): not every image of the repository was listed, so "
                  "not every digest could be looked for"}));
  EXPECT_FALSE(ECRNoLifecyclePolicy().generate_remediation(partial.findings[0]).cli_script);

  auto denied = fake_account();
  denied->fail("ecr", "DescribeRepositories", "AccessDeniedException", "no");
  // Without the list of repositories there is nothing to judge, so this error leaves the scan as
  // an exception. Failures for a single repository are recorded instead and the scan goes on.
  EXPECT_THROW(run(denied), aws::ServiceError);
}

// What the account's services name of the repository's images decides the proposal. The policy
// expires untagged images by age, and ECR's policies select by tag status, tag and age only: an image a
// task definition (or job, model, function) pins by digest cannot be kept by any policy, and once its tag
// moves it would be expired for good. A pinned digest, or a source that could name one and was not read,
// leaves advice naming it and no command; a reference by tag pins nothing.
TEST(ECRNoLifecyclePolicy, ImagesPinnedByDigestWithholdTheExpiryPolicy) {
  // Must equal the URI that repo("r") gives, since the references in the task definitions below
  // are built on it.
  const std::string uri = "1.dkr.ecr.us-east-1.amazonaws.com/r";
  // Returns a function that scripts one task family with one container. The image reference is
  // captured by value because the returned function runs later, in the loop, when the parameter is
  // gone.
  auto task_definition = [](const std::string& image) {
    return [image](FakeAws& a) {
      a.on("ecs", "ListTaskDefinitionFamilies", {{"families", {"web"}}});
      a.on("ecs", "DescribeTaskDefinition",
           {{"taskDefinition",
             {{"taskDefinitionArn", "arn:aws:ecs:us-east-1:1:task-definition/web:3"},
              {"containerDefinitions", {{{"name", "web"}, {"image", image}}}}}}});
    };
  };
  // pinned and command are separate because no command does not imply a pin: when the task
  // definitions cannot be listed, nothing is known to be pinned and the command is still withheld.
  // The default amount is the 1 GiB of the loose image; an empty pinned_digest stands for the
  // tagged image's digest.
  struct Row {
    std::string name;
    std::function<void(FakeAws&)> answers;
    bool pinned;
    bool command;
    std::optional<double> waste = 0.1;
    std::string pinned_digest = "";
  };
  // Made once, before the rows, because the rows need the digests for their image references and
  // every account in the loop has to list these same two images. The first is tagged and kept, the
  // second is untagged, 30 days old and would expire.
  const Json old_image = image_of(GIB, 300, {"v1"});
  const Json loose = image_of(GIB, 30);
  const std::string pin = old_image["imageDigest"];
  const std::string loose_pin = loose["imageDigest"];
  // A pin is recognised by the digest after "@", with or without a tag before it. A denied source
  // matters only if it could name an image digest: failing the task definition list withholds the
  // command, failing the network interfaces does not.
  const Row rows[] = {
      {"nothing names an image", [](FakeAws&) {}, false, true},
      {"a task definition pins a tagged image by digest", task_definition(uri + "@" + pin), true, false},
      {"a task definition pins it with a tag and a digest", task_definition(uri + ":v1@" + pin), true, false},
      {"a task definition names the repository by tag", task_definition(uri + ":v1"), false, true},
      {"the task definitions could not be listed",
       [](FakeAws& a) { a.fail("ecs", "ListTaskDefinitionFamilies", "AccessDeniedException"); }, false,
       false},
      {"a source that names no image digest is denied",
       [](FakeAws& a) { a.fail("ec2", "DescribeNetworkInterfaces", "UnauthorizedOperation"); }, false, true},
      // In use: expiring it is no saving anyone may take.
      {"a task definition pins the expiring untagged image", task_definition(uri + "@" + loose_pin), true,
       false, std::nullopt, loose_pin},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto aws = account_with({repo("r")}, {});
    answer(*aws, "ecr", "DescribeImages", {{"imageDetails", {old_image, loose}}});
    row.answers(*aws);
    auto findings = run(aws);
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.impact_reach, BlastRadiusLevel::MEDIUM);  // never LOW, used or not
    EXPECT_EQ(f.estimated_monthly_waste_usd, row.waste);
    const std::string pinned_digest = row.pinned_digest.empty() ? pin : row.pinned_digest;
    EXPECT_EQ(f.evidence["pinned_image_digests"], row.pinned ? Json({pinned_digest}) : Json::array());
    const Remediation r = ECRNoLifecyclePolicy().generate_remediation(f);
    EXPECT_EQ(r.cli_script.has_value(), row.command);
    EXPECT_EQ(r.openops->find("put-lifecycle-policy") != std::string::npos, row.command) << *r.openops;
    if (row.pinned) {
      // The image member first (the container definitions, a document, name it too).
      ASSERT_FALSE(f.evidence["depended_on_by"].empty());
      EXPECT_EQ(f.evidence["depended_on_by"][0],
                "web pins " + pinned_digest +
                    " (ecs:DescribeTaskDefinition taskDefinition.containerDefinitions[].image)");
      EXPECT_NE(r.openops->find("web pins " + pinned_digest), std::string::npos) << *r.openops;
    }
  }
}

// A finding as it would come back from storage, with no scan behind it. The region differs from
// the scans' us-east-1, so the texts show that it is taken from the finding. The resource id is a
// bare "x" because the name comes from the evidence; without one there the proposal says
// "unknown".
Finding finding_of(const Json& evidence, const std::string& region = "eu-west-1") {
  return Finding{.account_id = "111122223333",
                 .region = region,
                 .resource_id = "x",
                 .rule_id = "AWS-ECR-001",
                 .evidence = evidence};
}

TEST(ECRNoLifecyclePolicyRemediation, ExactTexts) {
  const Remediation r =
      ECRNoLifecyclePolicy().generate_remediation(finding_of({{"repository_name", "my-repo"}}));
  // The guards have to come before the put: the account, then that there is still no policy, then
  // the keep tags, then the typed YES. The policy query joins stderr to its output because the
  // error code is the only sign of "no policy", and it runs inside an if so that set -e does not
  // end the script on that expected failure.
  EXPECT_EQ(r.cli_script, R"SH(#!/bin/bash
# DrossMark — AWS-ECR-001: Add lifecycle policy to my-repo
set -euo pipefail
EXPECTED_ACCOUNT="111122223333"
CALLER_ACCOUNT=$(aws sts get-caller-identity --region eu-west-1 --query Account --output text) || {
  echo "Cannot read the account of these credentials (aws sts get-caller-identity); nothing was changed." >&2
  exit 1
}
if [ "$CALLER_ACCOUNT" != "$EXPECTED_ACCOUNT" ]; then
  echo "These credentials are for account $CALLER_ACCOUNT, but this proposal is for account $EXPECTED_ACCOUNT; nothing was changed." >&2
  exit 1
fi

if CURRENT=$(aws ecr get-lifecycle-policy --repository-name my-repo --region eu-west-1 2>&1); then
  echo "Repository my-repo has a lifecycle policy now; nothing was changed."
  exit 1
fi
case "$CURRENT" in
  *LifecyclePolicyNotFoundException*) ;;
  *)
    echo "Cannot read the lifecycle policy of my-repo; nothing was changed." >&2
    echo "$CURRENT" >&2
    exit 1
    ;;
esac
REPO_ARN=$(aws ecr describe-repositories --repository-names my-repo --region eu-west-1 --query 'repositories[0].repositoryArn' --output text)
# Owners keep a resource by its tags, and a tag may have been put on since the scan: stop while a
# parking tag, or an exemption tag the scan did not see, is there
OWN_TAGS=$(aws ecr list-tags-for-resource --resource-arn "$REPO_ARN" --region eu-west-1 --query 'tags[].[Key,Value]' --output text)
KEEP_TAG=$(printf '%s\n' "$OWN_TAGS" | awk -F'\t' -v exempt='drossmark:exempt' -v seen='' 'function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s } { k = tolower(trim($1)); v = tolower(trim($2)) } k ~ /^(backup|drossmark:parked|do-not-delete)$/ && v ~ /^(true|yes|1|aws|manual|preserve)$/ { print $1 "=" $2; exit } k == exempt && trim($2) != "" && $2 != seen { print $1 "=" $2; exit }')
if [ -n "$KEEP_TAG" ]; then
  echo "Repository my-repo is kept by its tag $KEEP_TAG; nothing was changed." >&2
  exit 1
fi

POLICY='{"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days","selection":{"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days","countNumber":14},"action":{"type":"expire"}}]}'

echo "This policy expires every untagged image pushed more than 14 days ago, including images that running services pull by digest."
read -p "Add lifecycle policy to my-repo? Type YES: " CONFIRM
if [ "$CONFIRM" != "YES" ]; then echo "Aborted."; exit 0; fi

aws ecr put-lifecycle-policy --repository-name my-repo --lifecycle-policy-text "$POLICY" --region eu-west-1
echo "Lifecycle policy added to my-repo"
)SH");
  // The whole resource is commented out, so applying the file as it stands creates nothing. The
  // label turns the dash of my-repo into an underscore, while the repository argument keeps the
  // real name.
  EXPECT_EQ(r.terraform, R"TF(# DrossMark — AWS-ECR-001: my-repo
# Add lifecycle policy to ECR repository:
# resource "aws_ecr_lifecycle_policy" "my_repo" {
#   repository = "my-repo"
#   policy     = jsonencode({
#     rules = [{
#       rulePriority = 1
#       description  = "Expire untagged images after 14 days"
#       selection = {
#         tagStatus   = "untagged"
#         countType   = "sinceImagePushed"
#         countUnit   = "days"
#         countNumber = 14
#       }
#       action = { type = "expire" }
#     }]
#   })
# }
)TF");
  // The unattended workflow runs the script's own guard (the account, and no policy to replace) and
  // puts the real policy, not a placeholder.
  ASSERT_TRUE(r.openops);
  // rfind with position 0 tests that the text starts with this block, and find_last semantics make
  // it cheap: no later match is considered. The rest of the workflow is checked by single lines,
  // not as a whole.
  EXPECT_EQ(r.openops->rfind(R"YML(name: add-lifecycle-my-repo
steps:
  - notify:
      message: "ECR repository my-repo has no lifecycle policy"
  - approve:
      timeout: 48h
  - execute:
      action: |
        set -euo pipefail
)YML", 0), 0u) << *r.openops;
  // The lines carry eight spaces more than in the script because they sit inside the YAML block
  // under "action: |". Less indentation would end that block early.
  for (const std::string& line :
       {std::string("        if CURRENT=$(aws ecr get-lifecycle-policy --repository-name my-repo --region eu-west-1 2>&1); then\n"),
        std::string("          *LifecyclePolicyNotFoundException*) ;;\n"),
        std::string("        aws ecr put-lifecycle-policy --repository-name my-repo --lifecycle-policy-text \"$POLICY\" --region eu-west-1\n")})
    EXPECT_NE(r.openops->find(line), std::string::npos) << line;
  EXPECT_NE(r.openops->find("111122223333"), std::string::npos);
  EXPECT_EQ(r.openops->find("'...'"), std::string::npos);
  // Expiry cannot tell unused images from ones running services pull by digest: approval, not automation.
  EXPECT_FALSE(r.safe_to_automate);
  EXPECT_TRUE(r.requires_approval);
  EXPECT_EQ(
      r.risk_summary,
      "Expires every untagged image pushed more than 14 days ago, including images that running tasks, "
      "services or deployments pull by digest (repository@sha256:...); expired images cannot be restored");
  EXPECT_EQ(drossmark::testing::bash_syntax_errors(*r.cli_script), "");
  EXPECT_EQ(drossmark::testing::shellcheck_findings(*r.cli_script), "");

  // The script puts a policy only in the right account and while the repository still has none (a put
  // would replace the policy someone added since the scan).
  struct Run {
    std::string name, account, policy_answer;
    int status;
    bool put;
  };
  // The first stub answer has the form of a real CLI failure, with the error code on stderr and a
  // non-zero status. In the last row the policy answer is never reached, as the account check ends
  // the script first.
  const Run runs[] = {
      {"still no policy", "111122223333",
       "echo 'An error occurred (LifecyclePolicyNotFoundException) when calling the GetLifecyclePolicy "
       "operation' >&2; "
       "exit 254",
       0, true},
      {"a policy was added since", "111122223333", "echo '{\"lifecyclePolicyText\": \"{}\"}'", 1, false},
      {"the policy cannot be read", "111122223333",
       "echo 'An error occurred (AccessDeniedException)' >&2; exit 254", 1, false},
      {"another account", "999999999999", "exit 254", 1, false},
  };
  for (const auto& c : runs) {
    SCOPED_TRACE(c.name);
    // The stub answers only these two commands. For others the case statement matches nothing, so
    // no tags are printed and the keep-tag check passes.
    const auto ran = drossmark::testing::run_with_stub_aws(
        *r.cli_script, "case \"$1 $2\" in\n  'sts get-caller-identity') echo " + c.account +
                           ";;\n  'ecr get-lifecycle-policy') " + c.policy_answer + ";;\nesac");
    EXPECT_EQ(ran.status, c.status) << ran.output;
    // The status alone does not prove that the policy was put, because the script also exits 0
    // when the prompt is declined. The log of aws calls is what shows whether the change was made.
    EXPECT_EQ(ran.call_log().find("put-lifecycle-policy") != std::string::npos, c.put) << ran.call_log();
  }

  // A repository name may begin with a digit, a Terraform label may not.
  const Remediation digit =
      ECRNoLifecyclePolicy().generate_remediation(finding_of({{"repository_name", "2024/app.v2"}}));
  // Slash and dot become underscores, and the prefix "ecr_" is added because of the leading digit:
  // 2024/app.v2 becomes ecr_2024_app_v2.
  EXPECT_NE(digit.terraform->find("\"aws_ecr_lifecycle_policy\" \"ecr_2024_app_v2\""), std::string::npos);

  const Remediation nested =
      ECRNoLifecyclePolicy().generate_remediation(finding_of({{"repository_name", "team/app-1"}}));
  // The slash is legal in a repository name and must reach the CLI unchanged; the space at the end
  // of the searched text shows that the name was not extended or quoted. Only the Terraform label
  // is rewritten.
  EXPECT_NE(nested.cli_script->find("--repository-name team/app-1 "), std::string::npos);
  EXPECT_NE(nested.terraform->find("\"team_app_1\""), std::string::npos);

  EXPECT_EQ(ECRNoLifecyclePolicy()
                .generate_remediation(finding_of(Json::object()))
                .openops->rfind("name: add-lifecycle-unknown\n", 0),
            0u);
  // A changed name would act on another repository.
  const Remediation altered =
      ECRNoLifecyclePolicy().generate_remediation(finding_of({{"repository_name", "web$(x)"}}));
  // Stripping the unusable characters from "web$(x)" leaves "webx", which could be the name of a
  // different repository. So no script is made and only the advice shows the cleaned name.
  EXPECT_FALSE(altered.cli_script);
  EXPECT_NE(altered.openops->find("webx"), std::string::npos);
  // A name that is not a string is refused with an exception instead of being turned into the text
  // "5".
  EXPECT_THROW(ECRNoLifecyclePolicy().generate_remediation(finding_of({{"repository_name", 5}})),
               std::invalid_argument);
}

}  // namespace
}  // namespace drossmark::rules::orphaned::registry_without_lifecycle
