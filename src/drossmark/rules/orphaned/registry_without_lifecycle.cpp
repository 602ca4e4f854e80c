#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/account_bound_proposal.hpp"
#include "drossmark/rules/kit/account_guard.hpp"
#include "drossmark/rules/kit/approval_workflow.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/listed_permissions.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::registry_without_lifecycle {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.registry_without_lifecycle";
constexpr double BYTES_PER_GB = 1073741824.0;
// The proposed policy's rule: untagged images pushed more than this many days ago are expired.
constexpr int EXPIRE_AFTER_DAYS = 14;
// What the proposed policy does to images in use: ECR expires by tag status and age only, so an untagged
// image that a task definition, function or pod pulls by digest is expired like any other, for good.
// Which images clusters outside ECS and Lambda pull cannot be read from the account: never LOW.
constexpr const char* IMPACT_REACH_REASON =
    "Adding a lifecycle policy expires untagged images pushed more than 14 days ago, including images that "
    "running tasks, services or deployments pull by digest; expired images cannot be restored";
constexpr const char* MANIFESTS_NOT_READ =
    "the images' manifests were not read: ECR would record each read as a pull of the image, as the scanning "
    "identity is not on the registry's pull time update exclusion list (aws ecr "
    "register-pull-time-update-exclusion), so the layers the expiring images share with the images kept are "
    "not known";
constexpr const char* POLICY =
    R"({"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days","selection":{"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days","countNumber":14},"action":{"type":"expire"}}]})";

// A repository's reads made ahead (read_ahead): its tags, its lifecycle policy, its images and their
// manifests (one BatchGetImage answer a request, in order), each as answered or as it failed.
struct RepositoryAhead {
  kit::CallAhead tags;
  kit::CallAhead policy;
  kit::PagesAhead images;
  std::vector<kit::CallAhead> manifests;
};

// Every read the rule makes for a repository, the conditional ones included: announced once the listing
// is read, and what sets how many repositories' reads go at once.
const std::vector<kit::ItemRead> REPOSITORY_READS = {{"ecr", "ListTagsForResource"},
                                                     {"ecr", "GetLifecyclePolicy"},
                                                     {"ecr", "DescribeImages"},
                                                     {"ecr", "BatchGetImage"}};

Json tags_read(aws::Client& ecr, const std::string& arn) {
  return ecr.call("ListTagsForResource", {{"resourceArn", arn}});
}
TagMap tags_in(const Json& answer) {
  return kit::tags_from_list(kit::members(answer, "tags"), kit::MissingTagField::Empty);
}
Json policy_read(aws::Client& ecr, const std::string& name) {
  return ecr.call("GetLifecyclePolicy", {{"repositoryName", name}});
}
bool no_policy(const aws::ServiceError& e) {
  return e.code() == "LifecyclePolicyNotFoundException";
}
kit::PagesAhead::Paginate images_read(aws::Client& ecr, const std::string& name) {
  return [&ecr, name](const kit::PagesAhead::OnPage& on_page) {
    ecr.paginate("DescribeImages", {{"repositoryName", name}}, on_page);
  };
}

TagMap repository_tags(aws::Client& ecr, const std::string& arn, const RepositoryAhead& ahead) {
  return tags_in(ahead.tags.take([&] { return tags_read(ecr, arn); }));
}

// true: no lifecycle policy; false: a policy, or the look-up failed (never waste on an unread answer).
bool lacks_lifecycle_policy(aws::Client& ecr, const std::string& name, const kit::Scan& s,
                            const RepositoryAhead& ahead) {
  try {
    ahead.policy.take([&] { return policy_read(ecr, name); });
    return false;
  } catch (const aws::ServiceError& e) {
    if (no_policy(e)) return true;
    log::get(LOGGER)->debug("Could not check lifecycle policy for {}", name);
    s.absorb_failure("ecr:GetLifecyclePolicy", e, 1);
    return false;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Could not check lifecycle policy for {}", name);
    s.absorb_failure("ecr:GetLifecyclePolicy", e, 1);
    return false;
  }
}

struct Image {
  std::string digest;
  bool expiring = false;  // what the proposed policy would expire
};

struct Images {
  std::vector<Image> listed;  // every image with a digest, as listed
  long long count = 0;
  double bytes = 0;
  // What the proposed policy would expire: untagged images pushed more than 14 days before the scan.
  long long expirable_count = 0;
  double expirable_bytes = 0;
  bool complete = true;  // false: a page could not be read
  std::string error;     // the error of the page that could not be read
};

bool untagged(const Json& image) {
  auto it = image.find("imageTags");
  return it == image.end() || it->is_null() || (it->is_array() && it->empty());
}

// The proposed policy selects images in standard storage only: an archived image (or one being
// restored) is not expired by it and is not billed at the storage price.
bool in_standard_storage(const Json& image) {
  const auto status = json_string(image, "imageStatus");
  return !status || status->empty() || *status == "ACTIVE";
}

// Every image of the repository, tagged or not; a failing page keeps what the earlier pages gave. The
// walk records the failure (`record`); the reads ahead only look.
Images repository_images(aws::Client& ecr, const std::string& name, const kit::Scan& s,
                         const RepositoryAhead& ahead, bool record) {
  Images images;
  try {
    ahead.images.take(images_read(ecr, name), [&](const Json& page) {
      for (const Json& image : kit::members(page, "imageDetails")) {
        const double size = json_number(image, "imageSizeInBytes").value_or(0);
        ++images.count;
        images.bytes += size;
        bool expiring = false;
        if (untagged(image) && in_standard_storage(image)) {
          // An image without a readable push time cannot be placed against the 14 days: not counted.
          const auto pushed = json_string(image, "imagePushedAt");
          const auto when = pushed ? Timestamp::try_parse_iso(*pushed) : std::nullopt;
          if (when) {
            const Timestamp at = when->aware() ? *when : when->with_offset(0);
            expiring = s.scan_time().days_since(at) > EXPIRE_AFTER_DAYS;
          }
        }
        if (expiring) {
          ++images.expirable_count;
          images.expirable_bytes += size;
        }
        if (auto digest = json_string(image, "imageDigest"); digest && !digest->empty())
          images.listed.push_back({.digest = *digest, .expiring = expiring});
      }
      return true;
    });
  } catch (const std::exception& e) {
    if (record) {
      log::get(LOGGER)->debug("Could not describe images for {}", name);
      s.absorb_failure("ecr:DescribeImages", e, 1);
    }
    images.complete = false;
    images.error = kit::error_name(e);
  }
  return images;
}

// What an image's manifest says it is made of.
struct Manifest {
  std::vector<std::string> children;                  // an index's (manifest list's) images
  std::vector<std::pair<std::string, double>> blobs;  // config and layers the registry stores: digest, bytes
  bool sized = true;                                  // false: a layer's size is not written (schema 1)
};

// A layer the registry does not store: a foreign (Windows base) or non-distributable layer is pulled
// from its own URLs.
bool stored_in_registry(const Json& descriptor) {
  const std::string media_type = json_string(descriptor, "mediaType").value_or("");
  return media_type.find(".foreign.") == std::string::npos &&
         media_type.find("nondistributable") == std::string::npos;
}

std::optional<Manifest> parse_manifest(const std::string& text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  Manifest manifest;
  auto add_blob = [&](const Json& descriptor) {
    if (!descriptor.is_object() || !stored_in_registry(descriptor)) return;
    const auto digest = json_string(descriptor, "digest");
    const auto size = json_number(descriptor, "size");
    if (!digest || digest->empty()) return void(manifest.sized = false);
    if (!size || *size < 0) manifest.sized = false;
    manifest.blobs.emplace_back(*digest, size.value_or(0));
  };
  if (const Json* list = json_array(doc, "manifests"))
    for (const Json& entry : *list)
      if (auto digest = json_string(entry, "digest"); digest && !digest->empty())
        manifest.children.push_back(*digest);
  if (auto it = doc.find("config"); it != doc.end()) add_blob(*it);
  if (const Json* layers = json_array(doc, "layers"))
    for (const Json& layer : *layers) add_blob(layer);
  // Schema 1 names its layers without their sizes.
  if (const Json* layers = json_array(doc, "fsLayers")) {
    for (const Json& layer : *layers)
      if (auto digest = json_string(layer, "blobSum"); digest && !digest->empty())
        manifest.blobs.emplace_back(*digest, 0);
    manifest.sized = false;
  }
  return manifest;
}

// The images' manifests, by digest (BatchGetImage, 100 images a request). Any media type is asked
// for, so that ECR answers each manifest as it was pushed instead of converting it.
constexpr std::size_t MANIFESTS_PER_REQUEST = 100;
const Json ACCEPTED_MEDIA_TYPES = {
    "application/vnd.docker.distribution.manifest.v2+json",
    "application/vnd.docker.distribution.manifest.list.v2+json", "application/vnd.oci.image.manifest.v1+json",
    "application/vnd.oci.image.index.v1+json", "application/vnd.docker.distribution.manifest.v1+json"};

struct Manifests {
  std::map<std::string, Manifest> by_digest;
  std::set<std::string> gone;  // deleted since they were listed
  std::string failure;         // why a manifest could not be read; "" when all were
};

// The images' manifests, 100 a request, until a request fails. The reads ahead (`ahead`) make each
// request and keep its answer or error in `requests`, recording nothing; the walk takes each request
// made ahead from there (making the others now) and records a failure.
Manifests image_manifests(aws::Client& ecr, const std::string& name, const std::vector<Image>& images,
                          const kit::Scan& s, std::vector<kit::CallAhead>& requests, bool ahead) {
  Manifests out;
  for (std::size_t at = 0, request = 0; at < images.size() && out.failure.empty();
       at += MANIFESTS_PER_REQUEST, ++request) {
    Json ids = Json::array();
    for (std::size_t i = at; i < std::min(images.size(), at + MANIFESTS_PER_REQUEST); ++i)
      ids.push_back({{"imageDigest", images[i].digest}});
    const auto read = [&] {
      return ecr.call("BatchGetImage", {{"repositoryName", name},
                                        {"imageIds", ids},
                                        {"acceptedMediaTypes", ACCEPTED_MEDIA_TYPES}});
    };
    Json answer;
    try {
      if (ahead) requests.emplace_back().make(read);
      answer = request < requests.size() ? requests[request].take(read) : read();
    } catch (const std::exception& e) {
      if (!ahead) {
        log::get(LOGGER)->debug("Could not read the image manifests of {}", name);
        s.absorb_failure("ecr:BatchGetImage", e);
      }
      out.failure = kit::error_name(e);
      break;
    }
    for (const Json& image : kit::members(answer, "images")) {
      const Json* id = json_object(image, "imageId");
      const auto digest = id ? json_string(*id, "imageDigest") : std::nullopt;
      const auto text = json_string(image, "imageManifest");
      if (!digest || !text) continue;
      if (auto manifest = parse_manifest(*text)) out.by_digest.emplace(*digest, std::move(*manifest));
    }
    for (const Json& failure : kit::members(answer, "failures")) {
      const std::string code = json_string(failure, "failureCode").value_or("");
      const Json* id = json_object(failure, "imageId");
      const auto digest = id ? json_string(*id, "imageDigest") : std::nullopt;
      if (code == "ImageNotFound" && digest) {
        out.gone.insert(*digest);
        continue;
      }
      // One failed look-up per repository: the first image that could not be read says why.
      out.failure = code.empty() ? "failure" : code;
      if (!ahead) s.absorb_failure("ecr:BatchGetImage", out.failure);
      break;
    }
  }
  return out;
}

// An exclusion names the caller: the same ARN, or, for an assumed role's session, the role's own ARN
// (whatever its path: a role's name is unique in its account).
bool excludes(const std::string& entry, const std::string& caller) {
  if (entry == caller) return true;
  // arn:PARTITION:SERVICE:REGION:ACCOUNT:RESOURCE (role and session names hold no colon)
  const auto who = kit::split(caller, ':'), named = kit::split(entry, ':');
  if (who.size() != 6 || named.size() != 6 || who[2] != "sts" || who[5].rfind("assumed-role/", 0) != 0)
    return false;
  const std::string session = who[5].substr(std::string("assumed-role/").size());
  const std::string role = session.substr(0, session.find('/'));
  return named[1] == who[1] && named[2] == "iam" && named[4] == who[4] && named[5].rfind("role/", 0) == 0 &&
         !role.empty() && named[5].substr(named[5].rfind('/') + 1) == role;
}

// Whether the repositories' manifests can price expiry: "" when they can, or why not; and the read that
// failed, if one did.
//  - With blob mounting enabled, a repository's image may hold layers another repository's images
//    hold, stored once for the registry: the layers expiry frees cannot be told from one repository.
//  - ECR records a read of a manifest as a pull of that image (its lastRecordedPullTime, which people
//    and tools read as "still pulled") unless the reading principal is on the registry's pull time
//    update exclusion list. The scan leaves the account as it found it: manifests are read only by an
//    identity on that list.
struct Readable {
  std::string why_not;
  std::string failed_operation;
  std::exception_ptr error;
};

Readable manifests_readable(aws::Client& ecr, const kit::Scan& s) {
  std::string operation = "ecr:GetAccountSetting";
  try {
    const std::string mounting =
        json_string(ecr.call("GetAccountSetting", {{"name", "BLOB_MOUNTING"}}), "value").value_or("");
    if (mounting != "DISABLED")
      return {.why_not = "the registry's blob mounting setting is " +
                         (mounting.empty() ? std::string("not given") : mounting) +
                         ": an image's layers may be stored once for several repositories, so the layers "
                         "expiry frees are not known"};
    operation = "sts:GetCallerIdentity";
    const std::string caller = json_string(s.client("sts")->call("GetCallerIdentity"), "Arn").value_or("");
    operation = "ecr:ListPullTimeUpdateExclusions";
    bool excluded = false;
    ecr.paginate("ListPullTimeUpdateExclusions", Json::object(), [&](const Json& page) {
      for (const Json& entry : kit::members(page, "pullTimeUpdateExclusions"))
        excluded = excluded || (entry.is_string() && !caller.empty() && excludes(entry.get<std::string>(), caller));
      return !excluded;
    });
    return {.why_not = excluded ? "" : MANIFESTS_NOT_READ};
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Could not read whether the registry's manifests can be read ({})", operation);
    return {.why_not = operation + " failed (" + kit::error_name(e) +
                       "): the images' manifests were not read, so the layers the expiring images share with "
                       "the images kept are not known",
            .failed_operation = operation,
            .error = std::current_exception()};
  }
}

// The region's answer, read once by whichever asks first: the reads ahead of a repository whose policy
// would expire images, or the walk. A failed read is recorded by the walk, the first time it asks.
class ManifestsReadable {
 public:
  ManifestsReadable(aws::Client& ecr, const kit::Scan& s) : ecr_(ecr), s_(s) {}

  // "" when the manifests can be read, else why not; from any thread, nothing recorded.
  const std::string& why_not() const {
    std::call_once(read_, [&] { readable_ = manifests_readable(ecr_, s_); });
    return readable_.why_not;
  }

  // The same for the walk, which records the failed read once.
  const std::string& why_not_recorded() {
    const std::string& why = why_not();
    if (!told_ && readable_.error) {
      try {
        std::rethrow_exception(readable_.error);
      } catch (const std::exception& e) {
        s_.absorb_failure(readable_.failed_operation, e);
      }
    }
    told_ = true;
    return why;
  }

 private:
  aws::Client& ecr_;
  const kit::Scan& s_;
  mutable std::once_flag read_;
  mutable Readable readable_;
  bool told_ = false;
};

// What the policy frees: the bytes of the layers and configs that only expiring images hold, each
// counted once. Without blob mounting ECR stores a layer once per repository, so a layer a kept image
// also holds stays billed; an image a kept index (manifest list) names is kept with it (ECR refuses to
// remove an image a manifest list references). nullopt when a manifest needed for the sum could not be
// read or sized.
struct Freed {
  std::optional<double> bytes;
  std::string unknown_reason;
};

Freed freed_bytes(const std::vector<Image>& images, const std::set<std::string>& pinned,
                  const Manifests& manifests) {
  if (!manifests.failure.empty())
    return {std::nullopt, "ecr:BatchGetImage failed (" + manifests.failure +
                              "): the layers the expiring images share with the images kept are not known"};
  std::set<std::string> kept;
  std::vector<std::string> frontier;
  for (const auto& image : images)
    if ((!image.expiring || pinned.count(image.digest)) && !manifests.gone.count(image.digest) &&
        kept.insert(image.digest).second)
      frontier.push_back(image.digest);
  // An index keeps its images, at any depth.
  while (!frontier.empty()) {
    const std::string digest = frontier.back();
    frontier.pop_back();
    auto it = manifests.by_digest.find(digest);
    if (it == manifests.by_digest.end()) continue;
    for (const auto& child : it->second.children)
      if (kept.insert(child).second) frontier.push_back(child);
  }
  const std::string unreadable = "an image's manifest could not be read or does not give its layers' sizes";
  std::set<std::string> kept_blobs;
  for (const auto& image : images) {
    if (!kept.count(image.digest) || manifests.gone.count(image.digest)) continue;
    auto it = manifests.by_digest.find(image.digest);
    if (it == manifests.by_digest.end()) return {std::nullopt, unreadable};
    for (const auto& blob : it->second.blobs) kept_blobs.insert(blob.first);
  }
  std::map<std::string, double> freed;
  for (const auto& image : images) {
    if (kept.count(image.digest) || manifests.gone.count(image.digest)) continue;
    auto it = manifests.by_digest.find(image.digest);
    if (it == manifests.by_digest.end() || !it->second.sized) return {std::nullopt, unreadable};
    for (const auto& [digest, size] : it->second.blobs)
      if (!kept_blobs.count(digest)) freed.emplace(digest, size);
  }
  double total = 0;
  for (const auto& entry : freed) total += entry.second;
  return {total, ""};
}

Json created_at(const Json& repo) {
  auto it = repo.find("createdAt");
  if (it == repo.end() || it->is_null()) return nullptr;
  if (it->is_string()) return it->get<std::string>().empty() ? Json(nullptr) : *it;
  return kit::plain_text(*it);
}

// A Terraform label from a repository name: [A-Za-z0-9_] only, never starting with a digit (names such
// as "2024/app" are valid in ECR, not as labels).
std::string repository_label(std::string_view sanitized_name) {
  std::string label = kit::terraform_identifier(sanitized_name);
  if (label.empty() || (label[0] >= '0' && label[0] <= '9')) label = "ecr_" + label;
  return label;
}

// A repository's reads ahead, the walk's own in its order and under its conditions: its tags, for a
// repository no exemption keeps out its policy, for one without a policy its images, and for one whose
// policy would expire images their manifests, where the region's manifests can be read. Which images a
// task or function pins is the reference map's answer, known to the walk only: manifests are read ahead
// whatever the pins, so a repository whose every expiring image is pinned has them read and not used.
// Nothing recorded; the reads made are kept whatever stops the next.
void read_ahead(const kit::Scan& s, aws::Client& ecr, const Json& repo, const ManifestsReadable& readable,
                RepositoryAhead& ahead) {
  const std::string name = json_string(repo, "repositoryName").value_or("unknown");
  const std::string arn = json_string(repo, "repositoryArn").value_or("unknown");
  const Json* tags = ahead.tags.make([&] { return tags_read(ecr, arn); });
  try {
    if (!tags || kit::is_exempt(s.exemption_checker(), tags_in(*tags), s.scan_time())) return;
  } catch (const std::exception&) {
    return;  // tags the walk cannot read: it stops there
  }
  bool lacks = false;
  ahead.policy.make([&] {
    try {
      return policy_read(ecr, name);
    } catch (const aws::ServiceError& e) {
      lacks = no_policy(e);
      throw;
    }
  });
  if (!lacks) return;
  ahead.images.make(images_read(ecr, name));
  const Images images = repository_images(ecr, name, s, ahead, false);
  const bool expires_any = std::any_of(images.listed.begin(), images.listed.end(),
                                       [](const Image& image) { return image.expiring; });
  if (images.complete && expires_any && readable.why_not().empty())
    image_manifests(ecr, name, images.listed, s, ahead.manifests, true);
}
}  // namespace

ECRNoLifecyclePolicy::ECRNoLifecyclePolicy()
    : BaseRule({
          .rule_id = "AWS-ECR-001",
          .resource_type = "ecr:repository",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = kit::listed_permissions("AWS-ECR-001"),
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
               ApiCallDescriptor("ecr", "describe_repositories", "fixed", 1,
                                 "Paginated; returns all ECR repositories in the region"),
               ApiCallDescriptor("ecr", "list_tags_for_resource", "per_resource", 1,
                                 "1 call per repository for exemption/ownership check"),
               ApiCallDescriptor("ecr", "get_lifecycle_policy", "per_resource", 1,
                                 "1 call per repository to check for lifecycle policy"),
               ApiCallDescriptor("ecr", "describe_images", "per_resource_conditional", 1,
                                 "Paginated; 1+ calls per repository without a lifecycle policy to "
                                 "calculate image count and total size"),
               ApiCallDescriptor("ecr", "get_account_setting", "fixed", 1,
                                 "Once per region, when some image would expire: whether layers are "
                                 "shared across repositories (BLOB_MOUNTING)"),
               ApiCallDescriptor("ecr", "list_pull_time_update_exclusions", "fixed", 1,
                                 "Once per region, when some image would expire: manifests are read only "
                                 "by an identity ECR records no pulls for"),
               ApiCallDescriptor("ecr", "batch_get_image", "per_resource_conditional", 1,
                                 "1 call per 100 images of a repository whose policy would expire "
                                 "images, to read the layers they share with the images kept")},
              kit::usage_calls({kit::ResourceType::IMAGE_DIGEST})),
      }) {}

std::vector<Finding> ECRNoLifecyclePolicy::scan(aws::Session& session, const std::string& region,
                                                const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ecr = s.client("ecr");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  ManifestsReadable readable(*ecr, s);  // read once, when a repository's expiry is first priced
  // Errors of the listing requests leave the scan: a partial listing is no account of the repositories.
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = ecr->paginate_all("DescribeRepositories", Json::object());
  kit::ItemReads item_reads(s, REPOSITORY_READS, listed_pages, "repositories");
  std::vector<const Json*> repositories = kit::items_of(listed_pages, "repositories");
  // The repositories' tags, policies, images and manifests are read side by side; the walk judges each
  // in order.
  kit::walk_with_reads_ahead<RepositoryAhead>(
      repositories.size(), [] { return kit::reads_at_once(REPOSITORY_READS); },
      [&](std::size_t i, RepositoryAhead& ahead) { read_ahead(s, *ecr, *repositories[i], readable, ahead); },
      [&](std::size_t at, RepositoryAhead& ahead) {
        const Json& repo = *repositories[at];
        try {
          const auto turn = item_reads.item();
          const std::string name = json_string(repo, "repositoryName").value_or("unknown");
          const std::string arn = json_string(repo, "repositoryArn").value_or("unknown");
          // Tags that cannot be read leave the exemption unknown: the repository is not judged.
          const auto read_tags =
              s.checked_tags("ecr:ListTagsForResource", [&] { return repository_tags(*ecr, arn, ahead); });
          if (!read_tags) {
            log::get(LOGGER)->debug("Could not fetch tags for {}", name);
            return;
          }
          const TagMap& tags = *read_tags;
          if (s.is_exempt(name, tags)) return;
          if (!lacks_lifecycle_policy(*ecr, name, s, ahead)) return;

          const Images images = repository_images(*ecr, name, s, ahead, true);
          const double size_gb = images.bytes / BYTES_PER_GB;
          const double expirable_gb = images.expirable_bytes / BYTES_PER_GB;

          // An image a task definition, function, job or model names by digest stays pulled by that digest
          // whatever its tags: once untagged (its tag moved to a newer push) the proposed policy expires it
          // for good. ECR selects images by tag status, tag and age only, so no policy can keep one digest:
          // a pinned image leaves advice naming the pin and no command. Every image of the repository is
          // asked about, tagged or not, as a tag may move at the next push.
          std::vector<kit::Candidate> asked;
          const std::string uri = json_string(repo, "repositoryUri").value_or("");
          for (const auto& image : images.listed)
            asked.push_back({.type = kit::ResourceType::IMAGE_DIGEST,
                             .id = image.digest,
                             .aliases = uri.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{uri + "@" + image.digest}});
          kit::Usage usage;
          Json pinned = Json::array();
          std::set<std::string> pinned_digests;
          const std::vector<kit::Usage> answers =
              asked.empty() ? std::vector<kit::Usage>{} : kit::usage_of(s, asked);
          for (std::size_t i = 0; i < answers.size(); ++i) {
            if (answers[i].blocked() || answers[i].owned()) {
              pinned.push_back(asked[i].id);
              pinned_digests.insert(asked[i].id);
            }
            for (auto r : answers[i].references) {
              r.resource += " pins " + asked[i].id;
              usage.references.push_back(std::move(r));
            }
            for (const auto& u : answers[i].unread)
              if (std::find(usage.unread.begin(), usage.unread.end(), u) == usage.unread.end())
                usage.unread.push_back(u);
            for (auto r : answers[i].possible) {
              r.resource += " may pin " + asked[i].id;
              usage.possible.push_back(std::move(r));
            }
          }
          // The repository's own policy letting another account pull from it: a use the scan cannot see of
          // the images the policy would expire (a possible use); its policy not read leaves that unknown.
          {
            const std::string name = json_string(repo, "repositoryName").value_or("");
            const kit::Usage own = kit::usage_of(
                s, kit::Candidate{.type = kit::ResourceType::REPOSITORY,
                                  .id = name,
                                  .arn = json_string(repo, "repositoryArn").value_or("")});
            for (const auto& r : own.possible)
              if (r.operation == "ecr:GetRepositoryPolicy") usage.possible.push_back(r);
            for (const auto& u : own.unread)
              if (u.operation == "ecr:GetRepositoryPolicy" || u.operation == "ecr:DescribeRepositories")
                if (std::find(usage.unread.begin(), usage.unread.end(), u) == usage.unread.end())
                  usage.unread.push_back(u);
          }
          // Images that were not listed may be pinned as well.
          if (!images.complete)
            usage.unread.push_back({.operation = "ecr:DescribeImages",
                                    .reason = images.error,
                                    .detail = "not every image of the repository was listed, so not every "
                                              "digest could be looked for"});

          // The money is what the proposed policy would free: the layers only the expiring images hold.
          // Tagged images stay whatever the policy, a pinned image is in use (no saving one may take), and
          // a layer a kept image shares stays billed.
          Freed freed{.bytes = 0.0, .unknown_reason = ""};
          const bool frees_any = std::any_of(
              images.listed.begin(), images.listed.end(),
              [&](const Image& image) { return image.expiring && !pinned_digests.count(image.digest); });
          if (!images.complete) {
            freed = {
                std::nullopt,
                "ecr:DescribeImages failed part-way: the images the policy would expire are not all known"};
          } else if (frees_any) {
            if (const std::string& why_not = readable.why_not_recorded(); !why_not.empty())
              freed = {std::nullopt, why_not};
            else
              freed = freed_bytes(images.listed, pinned_digests,
                                  image_manifests(*ecr, name, images.listed, s, ahead.manifests, false));
          }
          const bool priced = freed.bytes.has_value();
          const double freed_gb = freed.bytes.value_or(0.0) / BYTES_PER_GB;
          const double monthly = round_half_even(freed_gb * ECR_COST_PER_GB, 2);
          const std::optional<double> waste =
              priced && monthly > 0 ? std::optional<double>(monthly) : std::nullopt;

          const auto confidence = ConfidenceEngine().evaluate({
              {.name = "no_lifecycle_policy", .value = true, .weight = 0.5, .score = 1.0},
              {.name = "total_size_gb",
               .value = size_gb,
               .weight = 0.3,
               .score = std::min(size_gb / 5.0, 1.0)},
              {.name = "image_count",
               .value = images.count,
               .weight = 0.2,
               .score = std::min(static_cast<double>(images.count) / 50.0, 1.0)},
          });

          Json evidence = {
              {"repository_name", name},
              {"repository_uri", uri},
              {"image_count", images.count},
              {"total_size_gb", round_half_even(size_gb, 2)},
              {"created_at", created_at(repo)},
              {"has_lifecycle_policy", false},
              {"lookback_days", 0},
              {"impact_reach_reason", IMPACT_REACH_REASON},
              {"cost_estimate_quality", "approximate"},
              {"expirable_image_count", images.expirable_count},
              {"expirable_size_gb", round_half_even(expirable_gb, 2)},
              {"freed_size_gb", priced ? Json(round_half_even(freed_gb, 2)) : Json(nullptr)},
              {"expiry_rule", "untagged images pushed more than 14 days before the scan"},
              {"expires_images_pulled_by_digest", true},
              {"expired_images_restorable", false},
          };
          if (!priced) evidence["cost_unknown_reason"] = freed.unknown_reason;
          evidence["pinned_image_digests"] = std::move(pinned);
          kit::mark_usage(evidence, usage);
          findings.push_back(s.finding({
              .resource_id = name,
              .confidence = confidence,
              .evidence = std::move(evidence),
              .tags = tags,
              .impact_reach = BlastRadiusLevel::MEDIUM,
              .ownership_signal = kit::ownership(tags),
              .estimated_monthly_waste_usd = waste,
              .adjusted_monthly_waste_usd = s.adjusted_waste(waste),
          }));
        } catch (...) {
          s.skip_item("ecr:DescribeRepositories", repo, "repositoryName");
        }
      });
  return findings;
}

Remediation ECRNoLifecyclePolicy::generate_remediation(const Finding& finding) const {
  const Json name_value = finding.evidence.is_object()
                              ? finding.evidence.value("repository_name", Json("unknown"))
                              : Json("unknown");
  if (!name_value.is_string()) throw std::invalid_argument("evidence \"repository_name\" must be text");
  const auto repo = kit::place_shell_arg(name_value.get<std::string>());
  const auto region = kit::place_shell_arg(finding.region);
  const std::string& rule = rule_id();
  const std::string put_policy = "aws ecr put-lifecycle-policy --repository-name " + repo.text;
  const auto guard = kit::account_guard(finding.account_id, finding.region);
  // A put replaces any policy the repository has: go on only while it still has none. The script and
  // the unattended workflow run the same lines.
  std::vector<std::string> guarded_put = {
      "if CURRENT=$(aws ecr get-lifecycle-policy --repository-name " + repo.text + " --region " + region.text +
          " 2>&1); then",
      "  echo \"Repository " + repo.sanitized + " has a lifecycle policy now; nothing was changed.\"",
      "  exit 1",
      "fi",
      "case \"$CURRENT\" in",
      "  *LifecyclePolicyNotFoundException*) ;;",
      "  *)",
      "    echo \"Cannot read the lifecycle policy of " + repo.sanitized + "; nothing was changed.\" >&2",
      "    echo \"$CURRENT\" >&2",
      "    exit 1",
      "    ;;",
      "esac",
      // Expiry deletes images: a repository its owner parks (or exempts) since the scan keeps them.
      "REPO_ARN=$(aws ecr describe-repositories --repository-names " + repo.text + " --region " + region.text +
          " --query 'repositories[0].repositoryArn' --output text)",
  };
  for (auto& line : kit::tag_recheck_lines(kit::OwnTags::REPOSITORY, "\"$REPO_ARN\"", region.text,
                                           "Repository " + repo.sanitized, finding, kit::Parking::Honoured))
    guarded_put.push_back(std::move(line));
  kit::append(guarded_put, {"", std::string("POLICY='") + POLICY + "'"});
  const std::string put_command = put_policy + " --lifecycle-policy-text \"$POLICY\" --region " + region.text;
  std::vector<std::string> workflow_action = guarded_put;
  workflow_action.push_back(put_command);

  std::vector<std::string> script = {
      "#!/bin/bash",
      kit::header_line(rule, "Add lifecycle policy to " + repo.sanitized),
      "set -euo pipefail",
      guard.value_or(""),
      "",
  };
  script.insert(script.end(), guarded_put.begin(), guarded_put.end());
  for (std::string line :
       {std::string(""),
        std::string("echo \"This policy expires every untagged image pushed more than 14 days ago, including "
                    "images that running services pull by digest.\""),
        kit::confirm_or_stop("Add lifecycle policy to " + repo.sanitized + "?"), std::string(""), put_command,
        "echo \"Lifecycle policy added to " + repo.sanitized + "\""})
    script.push_back(std::move(line));

  Remediation remediation{
      // Expiry cannot tell an image nobody pulls from one a running service pulls by digest.
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = kit::lines(script),
      .terraform = kit::lines({
          kit::header_line(rule, repo.sanitized),
          "# Add lifecycle policy to ECR repository:",
          "# resource \"aws_ecr_lifecycle_policy\" \"" + repository_label(repo.sanitized) + "\" {",
          "#   repository = \"" + repo.sanitized + "\"",
          "#   policy     = jsonencode({",
          "#     rules = [{",
          "#       rulePriority = 1",
          "#       description  = \"Expire untagged images after 14 days\"",
          "#       selection = {",
          "#         tagStatus   = \"untagged\"",
          "#         countType   = \"sinceImagePushed\"",
          "#         countUnit   = \"days\"",
          "#         countNumber = 14",
          "#       }",
          "#       action = { type = \"expire\" }",
          "#     }]",
          "#   })",
          "# }",
      }),
      .openops = kit::lines(kit::approved_action_workflow(
          "add-lifecycle-" + repo.sanitized,
          {"      message: \"ECR repository " + repo.sanitized + " has no lifecycle policy\""},
          kit::checked_action(guard, workflow_action))),
      .preconditions = {"Review which images are still in use before applying policy",
                        "Ensure CI/CD pipelines tag images appropriately",
                        "No task definition, service or deployment pulls an untagged image by digest"},
      .estimated_effort_minutes = 10,
      .rollback_steps = {"Delete the lifecycle policy with aws ecr delete-lifecycle-policy: this stops further "
                         "expiry, but images already expired cannot be restored (push them again from "
                         "their build)"},
      .reversible = false,
      .risk_summary =
          "Expires every untagged image pushed more than 14 days ago, including images that running tasks, "
          "services or deployments pull by digest (repository@sha256:...); expired images cannot be restored",
  };
  remediation = kit::withhold_commands_unless_executable(std::move(remediation), rule, {&repo, &region});
  remediation = kit::withhold_commands_unless_account_known(std::move(remediation), rule, finding.account_id);
  return kit::apply_usage(std::move(remediation), rule, repo.sanitized, finding.evidence);
}

BlastRadiusLevel ECRNoLifecyclePolicy::assess_impact_reach(aws::Session&, const Json& resource,
                                                           const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::MEDIUM;
}

}  // namespace drossmark::rules::orphaned::registry_without_lifecycle
