#include "drossmark/rules/orphaned/dormant_credentials.hpp"

#include <stdexcept>

#include "drossmark/core/confidence.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/providers/aws/access_grants.hpp"
#include "drossmark/rules/kit.hpp"
#include "drossmark/rules/kit/dependents.hpp"
#include "drossmark/rules/kit/references.hpp"
#include "drossmark/util/log.hpp"
#include "drossmark/util/numbers.hpp"

namespace drossmark::rules::orphaned::dormant_credentials {
namespace {
using core::confidence::ConfidenceEngine;
using core::rehearsal::ApiCallDescriptor;
using kit::TagMap;

const char* LOGGER = "drossmark.rules.orphaned.dormant_credentials";
constexpr const char* IMPACT_REACH_REASON =
    "Deleting a secret that is still referenced by applications will cause authentication failures. "
    "Secret names cannot be reused for 7 days after deletion.";

// An entry present with null counts as absent.
bool present(const Json& record, const std::string& key) {
  auto it = record.find(key);
  return it != record.end() && !it->is_null();
}

std::vector<std::string> permissions() {
  if (const auto* entry = providers::aws::access_grants::find_rule_permissions("AWS-SECRETS-001"))
    return *entry;
  return {"secretsmanager:ListSecrets"};
}

// The last read, UTC when it carries no offset; none when never read or not a readable time.
std::optional<Timestamp> last_access(const Json& secret, const std::string& name) {
  if (!present(secret, "LastAccessedDate")) return std::nullopt;
  const Json& value = secret.at("LastAccessedDate");
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  auto parsed = Timestamp::try_parse_iso(text);
  if (!parsed) {
    log::get(LOGGER)->debug("Could not parse LastAccessedDate for {}: {}", name, text);
    return std::nullopt;
  }
  return parsed->aware() ? *parsed : parsed->with_offset(0);
}

std::string created_text(const Json& secret) {
  if (!present(secret, "CreatedDate")) return "";
  const Json& value = secret.at("CreatedDate");
  return value.is_string() ? value.get<std::string>() : value_text(value);
}

bool truth(const Json& record, const std::string& key) {
  if (!present(record, key)) return false;
  const Json& v = record.at(key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

// The creation time, UTC when it carries no offset; none when absent or not a readable time.
std::optional<Timestamp> created_at(const Json& secret) {
  if (!present(secret, "CreatedDate")) return std::nullopt;
  const Json& value = secret.at("CreatedDate");
  if (!value.is_string()) return std::nullopt;
  auto parsed = Timestamp::try_parse_iso(value.get<std::string>());
  if (!parsed) return std::nullopt;
  return parsed->aware() ? *parsed : parsed->with_offset(0);
}

// The read of a primary secret's replication.
Json replication_read(aws::Client& secretsmanager, const std::string& arn) {
  return secretsmanager.call("DescribeSecret", {{"SecretId", arn}});
}

// Whether the walk reads the secret's replication: a live secret of the account's own, no exemption
// keeps it in, not read within the window (never read: older than the window), replicated from this
// region. Asked ahead: nothing is noted as skipped.
bool replication_wanted(const kit::Scan& s, const Json& secret) {
  if (present(secret, "DeletedDate")) return false;
  if (auto owner = json_string(secret, "OwningService"); owner && !owner->empty()) return false;
  const TagMap tags = kit::tags_of(secret, "Tags", kit::MissingTagField::Empty);
  if (kit::is_exempt(s.exemption_checker(), tags, s.scan_time())) return false;
  const std::string name = json_string(secret, "Name").value_or("unknown");
  if (const auto accessed = last_access(secret, name)) {
    if (s.scan_time().days_since(*accessed) < ACCESS_LOOKBACK_DAYS) return false;
  } else {
    const auto created = created_at(secret);
    if (!created || s.scan_time().days_since(*created) < ACCESS_LOOKBACK_DAYS) return false;
  }
  const std::string primary = json_string(secret, "PrimaryRegion").value_or("");
  return !primary.empty() && primary == s.region();
}

std::optional<Finding> evaluate_secret(const kit::Scan& s, aws::Client& secretsmanager, const Json& secret,
                                       const kit::CallAhead& ahead) {
  if (present(secret, "DeletedDate")) return std::nullopt;
  const std::string name = json_string(secret, "Name").value_or("unknown");
  const std::string arn = json_string(secret, "ARN").value_or("unknown");
  // A secret another service created and manages (an RDS master password, ...) lives as long as that
  // service needs it: it cannot be deleted on its own, so it is no saving to propose.
  if (auto owner = json_string(secret, "OwningService"); owner && !owner->empty()) {
    log::get(LOGGER)->debug("Skipping secret {}: managed by {}", name, *owner);
    return std::nullopt;
  }
  const TagMap tags = kit::tags_of(secret, "Tags", kit::MissingTagField::Empty);
  // Parking tags and expired exemptions do not apply to this rule: only a live exemption skips.
  if (s.is_exempt(arn, tags)) {
    log::get(LOGGER)->debug("Skipping exempt secret {}", name);
    return std::nullopt;
  }

  const auto accessed = last_access(secret, name);
  std::optional<double> days_since_access;
  if (accessed) {
    days_since_access = s.scan_time().days_since(*accessed);
    if (*days_since_access < ACCESS_LOOKBACK_DAYS) return std::nullopt;
  } else {
    // Never read: only waste once it has existed for the whole window (an unknown age is not old).
    const auto created = created_at(secret);
    if (!created || s.scan_time().days_since(*created) < ACCESS_LOOKBACK_DAYS) return std::nullopt;
  }
  const bool rotation = truth(secret, "RotationEnabled");
  const bool has_owner = kit::has_owner_tag(tags, kit::OWNER_TAG_KEYS_WITH_CREATOR);
  const double access_score = days_since_access && !(*days_since_access > 180) ? 0.7 : 1.0;

  const auto confidence = ConfidenceEngine().evaluate({
      {.name = "no_recent_access", .value = true, .weight = 0.5, .score = access_score},
      {.name = "rotation_disabled", .value = !rotation, .weight = 0.2, .score = rotation ? 0.3 : 1.0},
      {.name = "ownership", .value = !has_owner, .weight = 0.3, .score = has_owner ? 0.3 : 1.0},
  });

  // Replication: a replica is read in its own region and removed from its primary; a primary's
  // replicas are read elsewhere, so its own last access does not tell whether it is used.
  const std::string primary = json_string(secret, "PrimaryRegion").value_or("");
  Json replica_regions = Json::array();
  // What names the secret (a task definition, a function's environment, a database's master user...);
  // the replica regions that could not be read are a place unread as well.
  kit::Usage usage = kit::usage_of(s, kit::Candidate{.type = kit::ResourceType::SECRET, .id = name, .arn = arn});
  if (!primary.empty() && primary == s.region()) {
    try {
      const Json described = ahead.take([&] { return replication_read(secretsmanager, arn); });
      for (const Json& replica : kit::members(described, "ReplicationStatus"))
        if (auto region = json_string(replica, "Region"); region && !region->empty())
          replica_regions.push_back(*region);
    } catch (const aws::Error& e) {
      log::get(LOGGER)->debug("Could not describe the replication of secret {}: {}", name, kit::error_name(e));
      s.absorb_failure("secretsmanager:DescribeSecret", e);
      usage.unread.push_back(
          {.operation = "secretsmanager:DescribeSecret", .reason = kit::error_name(e), .detail = "replica regions"});
    }
  }
  kit::PriceTrail price_trail;
  const double monthly = secret_price_per_month(s.region(), pricing::snapshot::shared_loader(), &price_trail);
  Json evidence = {
      {"secret_name", name},
      {"secret_arn", arn},
      {"last_accessed_date", accessed ? Json(accessed->isoformat()) : Json(nullptr)},
      {"days_since_access", days_since_access ? Json(round_half_even(*days_since_access, 1)) : Json(nullptr)},
      {"created_date", created_text(secret)},
      {"rotation_enabled", rotation},
      {"lookback_days", ACCESS_LOOKBACK_DAYS},
      {"impact_reach_reason", IMPACT_REACH_REASON},
      {"cost_estimate_quality", "exact"},
  };
  if (auto rotation_fn = json_string(secret, "RotationLambdaARN"); rotation_fn && !rotation_fn->empty())
    evidence["rotation_function_arn"] = *rotation_fn;
  if (!primary.empty() && primary != s.region()) evidence["replica_of_region"] = primary;
  if (!replica_regions.empty()) evidence["replica_regions"] = replica_regions;
  kit::mark_usage(evidence, usage);
  price_trail.mark(evidence);
  return s.finding({
      .resource_id = arn,
      .confidence = confidence,
      .evidence = std::move(evidence),
      .tags = tags,
      .impact_reach = kit::reach(usage, BlastRadiusLevel::HIGH),
      .ownership_signal = has_owner ? kit::OwnershipSignal::OWNED : kit::OwnershipSignal::UNOWNED,
      .estimated_monthly_waste_usd = monthly,
      .adjusted_monthly_waste_usd = s.adjusted_waste(monthly),
  });
}
}  // namespace

double secret_price_per_month(const std::string& region, const pricing::snapshot::SnapshotLoader& snapshot,
                              pricing::price_source::PriceTrail* trail) {
  bool unreadable = false;
  try {
    if (auto price = snapshot.get_price("secretsmanager", region, "secret_month")) return *price;
  } catch (const std::exception& e) {
    log::get(LOGGER)->debug("Failed to load pricing snapshot for Secrets Manager lookup: {}", e.what());
    unreadable = true;
  }
  if (trail)
    trail->fallback(
        pricing::price_source::missing_price("secretsmanager", "secret_month", region, unreadable) +
        ": priced at the built-in $" + fixed_text(SECRET_COST_PER_MONTH, 2) + " per secret-month");
  return SECRET_COST_PER_MONTH;
}

UnusedSecret::UnusedSecret()
    : BaseRule({
          .rule_id = "AWS-SECRETS-001",
          .resource_type = "secretsmanager:secret",
          .category = kit::Category::ORPHANED,
          .cloud = kit::Cloud::AWS,
          .required_permissions = permissions(),
          .api_calls = kit::with_calls(
              {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
               ApiCallDescriptor("secretsmanager", "list_secrets", "fixed", 1,
                                 "Paginated list of all secrets (includes LastAccessedDate)"),
               ApiCallDescriptor("secretsmanager", "describe_secret", "per_resource_conditional", 1,
                                 "Replica regions of a dormant secret that is the primary of a "
                                 "replicated secret")},
              kit::usage_calls({kit::ResourceType::SECRET})),
      }) {}

std::vector<Finding> UnusedSecret::scan(aws::Session& session, const std::string& region,
                                        const std::string& tenant_id, ScanOptions options) const {
  kit::Scan s(*this, session, region, tenant_id, std::move(options));
  auto secretsmanager = s.client("secretsmanager");
  s.account_id_from_sts();

  // The whole listing first: a listing refused part-way must not leave a partial answer that reads
  // as "these are all the secrets".
  std::vector<Json> secrets;
  try {
    for (const Json& page : secretsmanager->paginate_all("ListSecrets", Json::object()))
      for (const Json& secret : kit::members(page, "SecretList")) secrets.push_back(secret);
  } catch (const std::exception& e) {
    log::get(LOGGER)->warn("AWS-SECRETS-001: Could not list Secrets Manager secrets — skipping");
    s.absorb_failure("secretsmanager:ListSecrets", e);
    return {};
  }

  std::vector<Finding> findings;
  // Each item's own reads, announced once the listing is read: a progress display tells their time at
  // AWS's rates.
  kit::ItemReads item_reads(s, {{"secretsmanager", "DescribeSecret"}}, secrets.size());
  // The dormant primaries' replication is read side by side; the walk judges each secret in order.
  kit::walk_with_reads_ahead<kit::CallAhead>(
      secrets.size(), kit::reads_at_once({{"secretsmanager", "DescribeSecret"}}),
      [&](std::size_t i, kit::CallAhead& ahead) {
        if (!replication_wanted(s, secrets[i])) return;
        const std::string arn = json_string(secrets[i], "ARN").value_or("unknown");
        ahead.make([&] { return replication_read(*secretsmanager, arn); });
      },
      [&](std::size_t i, kit::CallAhead& ahead) {
        const Json& secret = secrets[i];
        try {
          const auto turn = item_reads.item();
          if (auto finding = evaluate_secret(s, *secretsmanager, secret, ahead))
            findings.push_back(std::move(*finding));
        } catch (...) {
          s.skip_item("secretsmanager:ListSecrets", secret, "Name");
        }
      });
  return findings;
}

Remediation UnusedSecret::generate_remediation(const Finding& finding) const {
  const std::string name = kit::evidence_string(finding.evidence, "secret_name", "unknown");
  // A step meant to be pasted names the secret only in its placed form, and only when placing kept the
  // name AWS holds: a changed name would restore some other secret, or none.
  const auto placed = kit::place_shell_arg(name);
  const std::string rollback =
      placed.executable()
          ? "Restore the secret within the 7-30 day recovery window using: aws secretsmanager restore-secret "
            "--secret-id " +
                placed.text
          : "Restore the secret within the 7-30 day recovery window with aws secretsmanager restore-secret, "
            "naming it by the ARN shown in the Secrets Manager console";
  std::vector<std::string> preconditions = {"Search codebase for references to this secret name/ARN",
                                            "Verify no Lambda functions or ECS tasks reference this secret",
                                            "Check CloudTrail for recent GetSecretValue API calls"};
  const Json& ev = finding.evidence;
  if (ev.is_object() && (ev.contains("replica_regions") || ev.contains("replica_of_region")))
    preconditions.push_back(
        "Replicated secret: a replica is read in its own region and is removed from its primary "
        "(remove-regions-from-replication); check the replicas' use before deleting the primary");
  if (ev.is_object() && ev.contains("rotation_function_arn"))
    preconditions.push_back("Its rotation function (rotation_function_arn) rotates it: disable rotation first");
  Remediation remediation{
      .safe_to_automate = false,
      .requires_approval = true,
      .cli_script = std::nullopt,
      .terraform = std::nullopt,
      .openops = std::nullopt,
      .preconditions = preconditions,
      .estimated_effort_minutes = 20,
      .rollback_steps = {rollback},
      .reversible = true,
      .risk_summary =
          "Secret deletion breaks any application referencing it. AWS has a 7-30 day recovery window.",
  };
  // Something names the secret, or a place that could was not read: the advice says which.
  return kit::apply_usage(std::move(remediation), rule_id(), placed.sanitized, finding.evidence);
}

BlastRadiusLevel UnusedSecret::assess_impact_reach(aws::Session&, const Json& resource,
                                                   const std::string&) const {
  if (!resource.is_object()) throw std::invalid_argument("resource must be a map");
  return BlastRadiusLevel::HIGH;
}

}  // namespace drossmark::rules::orphaned::dormant_credentials
