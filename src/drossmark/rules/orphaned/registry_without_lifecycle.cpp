#include "drossmark/rules/orphaned/registry_without_lifecycle.hpp"

#include <algorithm>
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
constexpr const char* POLICY =
    R"({"rules":[{"rulePriority":1,"description":"Expire untagged images after 14 days","selection":{"tagStatus":"untagged","countType":"sinceImagePushed","countUnit":"days","countNumber":14},"action":{"type":"expire"}}]})";

TagMap repository_tags(aws::Client& ecr, const std::string& arn) {
  Json out = ecr.call("ListTagsForResource", {{"resourceArn", arn}});
  return kit::tags_from_list(kit::members(out, "tags"), kit::MissingTagField::Empty);
}

// true: no lifecycle policy; false: a policy, or the look-up failed (never waste on an unread answer).
bool lacks_lifecycle_policy(aws::Client& ecr, const std::string& name, const kit::Scan& s) {
  try {
    ecr.call("GetLifecyclePolicy", {{"repositoryName", name}});
    return false;
  } catch (const aws::ServiceError& e) {
    if (e.code() == "LifecyclePolicyNotFoundException") return true;
    log::get(LOGGER)->debug("Could not check lifecycle policy for {}", name);
    s.absorb_failure("ecr:GetLifecyclePolicy", e, 1);
    return false;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Could not check lifecycle policy for {}", name);
    s.absorb_failure("ecr:GetLifecyclePolicy", e, 1);
    return false;
  }
}

struct Images {
  std::vector<std::string> digests;  // every image's digest, as listed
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

// Every image of the repository, tagged or not; a failing page keeps what the earlier pages gave.
Images repository_images(aws::Client& ecr, const std::string& name, const kit::Scan& s) {
  Images images;
  try {
    ecr.paginate("DescribeImages", {{"repositoryName", name}}, [&](const Json& page) {
      for (const Json& image : kit::members(page, "imageDetails")) {
        const double size = json_number(image, "imageSizeInBytes").value_or(0);
        if (auto digest = json_string(image, "imageDigest"); digest && !digest->empty())
          images.digests.push_back(*digest);
        ++images.count;
        images.bytes += size;
        if (!untagged(image)) continue;
        // An image without a readable push time cannot be placed against the 14 days: not counted.
        const auto pushed = json_string(image, "imagePushedAt");
        const auto when = pushed ? Timestamp::try_parse_iso(*pushed) : std::nullopt;
        if (!when) continue;
        const Timestamp at = when->aware() ? *when : when->with_offset(0);
        if (s.scan_time().days_since(at) > EXPIRE_AFTER_DAYS) {
          ++images.expirable_count;
          images.expirable_bytes += size;
        }
      }
      return true;
    });
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Could not describe images for {}", name);
    s.absorb_failure("ecr:DescribeImages", e, 1);
    images.complete = false;
    images.error = kit::error_name(e);
  }
  return images;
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
                                          "calculate image count and total size")},
              kit::usage_calls({kit::ResourceType::IMAGE_DIGEST})),
      }) {}

std::vector<Finding> ECRNoLifecyclePolicy::scan(aws::Session& session, const std::string& region,
                                                const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto ecr = s.client("ecr");
  s.account_id_from_sts();

  std::vector<Finding> findings;
  // Errors of the listing requests leave the scan: a partial listing is no account of the repositories.
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  const auto listed_pages = ecr->paginate_all("DescribeRepositories", Json::object());
  kit::ItemReads item_reads(
      s, {{"ecr", "ListTagsForResource"}, {"ecr", "GetLifecyclePolicy"}, {"ecr", "DescribeImages"}},
      listed_pages, "repositories");
  for (const Json& page : listed_pages) {
    for (const Json& repo : kit::members(page, "repositories")) try {
      const auto turn = item_reads.item();
      const std::string name = json_string(repo, "repositoryName").value_or("unknown");
      const std::string arn = json_string(repo, "repositoryArn").value_or("unknown");
      // Tags that cannot be read leave the exemption unknown: the repository is not judged.
      const auto read_tags =
          s.checked_tags("ecr:ListTagsForResource", [&] { return repository_tags(*ecr, arn); });
      if (!read_tags) {
        log::get(LOGGER)->debug("Could not fetch tags for {}", name);
        continue;
      }
      const TagMap& tags = *read_tags;
      if (s.is_exempt(tags)) continue;
      if (!lacks_lifecycle_policy(*ecr, name, s)) continue;

      const Images images = repository_images(*ecr, name, s);
      const double size_gb = images.bytes / BYTES_PER_GB;
      const double expirable_gb = images.expirable_bytes / BYTES_PER_GB;
      // The money is what the proposed policy would remove: untagged images older than 14 days. Tagged
      // images stay whatever the policy, so they are no saving.
      const double monthly = round_half_even(expirable_gb * ECR_COST_PER_GB, 2);
      const std::optional<double> waste =
          images.complete && monthly > 0 ? std::optional<double>(monthly) : std::nullopt;

      const auto confidence = ConfidenceEngine().evaluate({
          {.name = "no_lifecycle_policy", .value = true, .weight = 0.5, .score = 1.0},
          {.name = "total_size_gb", .value = size_gb, .weight = 0.3, .score = std::min(size_gb / 5.0, 1.0)},
          {.name = "image_count",
           .value = images.count,
           .weight = 0.2,
           .score = std::min(static_cast<double>(images.count) / 50.0, 1.0)},
      });

      Json evidence = {
          {"repository_name", name},
          {"repository_uri", json_string(repo, "repositoryUri").value_or("")},
          {"image_count", images.count},
          {"total_size_gb", round_half_even(size_gb, 2)},
          {"created_at", created_at(repo)},
          {"has_lifecycle_policy", false},
          {"lookback_days", 0},
          {"impact_reach_reason", IMPACT_REACH_REASON},
          {"cost_estimate_quality", "approximate"},
          {"expirable_image_count", images.expirable_count},
          {"expirable_size_gb", round_half_even(expirable_gb, 2)},
          {"expiry_rule", "untagged images pushed more than 14 days before the scan"},
          {"expires_images_pulled_by_digest", true},
          {"expired_images_restorable", false},
      };
      if (!images.complete)
        evidence["cost_unknown_reason"] =
            "ecr:DescribeImages failed part-way: the images the policy would expire are not all known";
      // An image a task definition, function, job or model names by digest stays pulled by that digest
      // whatever its tags: once untagged (its tag moved to a newer push) the proposed policy expires it
      // for good. ECR selects images by tag status, tag and age only, so no policy can keep one digest:
      // a pinned image leaves advice naming the pin and no command. Every image of the repository is
      // asked about, tagged or not, as a tag may move at the next push.
      std::vector<kit::Candidate> asked;
      const std::string uri = json_string(repo, "repositoryUri").value_or("");
      for (const auto& digest : images.digests)
        asked.push_back({.type = kit::ResourceType::IMAGE_DIGEST,
                         .id = digest,
                         .aliases = uri.empty() ? std::vector<std::string>{} : std::vector<std::string>{uri + "@" + digest}});
      kit::Usage usage;
      Json pinned = Json::array();
      const std::vector<kit::Usage> answers = asked.empty() ? std::vector<kit::Usage>{} : kit::usage_of(s, asked);
      for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].blocked() || answers[i].owned()) pinned.push_back(asked[i].id);
        for (auto r : answers[i].references) {
          r.resource += " pins " + asked[i].id;
          usage.references.push_back(std::move(r));
        }
        for (const auto& u : answers[i].unread)
          if (std::find(usage.unread.begin(), usage.unread.end(), u) == usage.unread.end()) usage.unread.push_back(u);
      }
      // Images that were not listed may be pinned as well.
      if (!images.complete)
        usage.unread.push_back({.operation = "ecr:DescribeImages",
                                .reason = images.error,
                                .detail = "not every image of the repository was listed, so not every digest could be looked for"});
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
  }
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
  const std::vector<std::string> guarded_put = {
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
      "",
      std::string("POLICY='") + POLICY + "'",
  };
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
