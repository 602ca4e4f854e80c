#include "drossmark/core/schemas.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "drossmark/core/region_codes.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/time.hpp"

namespace drossmark::core::schemas {
namespace {

template <class E>
struct EnumInfo;

template <>
struct EnumInfo<Category> {
  static constexpr const char* type = "Category";
  static constexpr std::array<std::pair<Category, const char*>, 6> names{{
      {Category::ORPHANED, "ORPHANED"},
      {Category::IDLE, "IDLE"},
      {Category::OVERPROVISIONED, "OVERPROVISIONED"},
      {Category::COMMITMENT_MISMATCH, "COMMITMENT_MISMATCH"},
      {Category::SCHEDULE_BLINDNESS, "SCHEDULE_BLINDNESS"},
      {Category::MODERNIZATION, "MODERNIZATION"},
  }};
  static constexpr bool lower_value = true;
};
template <>
struct EnumInfo<Cloud> {
  static constexpr const char* type = "Cloud";
  static constexpr std::array<std::pair<Cloud, const char*>, 1> names{{{Cloud::AWS, "AWS"}}};
  static constexpr bool lower_value = true;
};
template <>
struct EnumInfo<Confidence> {
  static constexpr const char* type = "Confidence";
  static constexpr std::array<std::pair<Confidence, const char*>, 3> names{
      {{Confidence::HIGH, "HIGH"}, {Confidence::MEDIUM, "MEDIUM"}, {Confidence::LOW, "LOW"}}};
  static constexpr bool lower_value = false;
};
template <>
struct EnumInfo<BlastRadiusLevel> {
  static constexpr const char* type = "BlastRadiusLevel";
  static constexpr std::array<std::pair<BlastRadiusLevel, const char*>, 3> names{
      {{BlastRadiusLevel::HIGH, "HIGH"},
       {BlastRadiusLevel::MEDIUM, "MEDIUM"},
       {BlastRadiusLevel::LOW, "LOW"}}};
  static constexpr bool lower_value = false;
};
template <>
struct EnumInfo<OwnershipSignal> {
  static constexpr const char* type = "OwnershipSignal";
  static constexpr std::array<std::pair<OwnershipSignal, const char*>, 3> names{
      {{OwnershipSignal::OWNED, "OWNED"},
       {OwnershipSignal::UNOWNED, "UNOWNED"},
       {OwnershipSignal::UNKNOWN, "UNKNOWN"}}};
  static constexpr bool lower_value = false;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

template <class E>
std::string enum_text(E v) {
  for (const auto& [member, name] : EnumInfo<E>::names)
    if (member == v) return EnumInfo<E>::lower_value ? lower(name) : std::string(name);
  throw std::invalid_argument(std::string("invalid ") + EnumInfo<E>::type + " value");
}

[[noreturn]] void bad_field(const std::string& field, const std::string& why) {
  throw std::invalid_argument("Finding." + field + ": " + why);
}

// Typed field readers: absent and null read as nullopt, a wrong type is an error naming the field.
std::optional<std::string> opt_text(const Json& d, const std::string& key, const char* owner = "Finding") {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string(owner) + "." + key + ": expected text");
  return it->get<std::string>();
}

std::string req_text(const Json& d, const std::string& key) {
  auto v = opt_text(d, key);
  if (!v) bad_field(key, "missing");
  return *v;
}

std::optional<double> opt_number(const Json& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) bad_field(key, "expected a number");
  return it->get<double>();
}

template <class E>
E req_enum(const Json& d, const std::string& key) {
  try {
    return from_text<E>(req_text(d, key));
  } catch (const std::invalid_argument& e) {
    if (std::string(e.what()).rfind("Finding.", 0) == 0) throw;
    bad_field(key, e.what());
  }
}

// A JSON column of a stored row: text holding JSON. Empty text counts as absent.
std::optional<Json> json_column(const Json& d, const std::string& key) {
  auto text = opt_text(d, key);
  if (!text || text->empty()) return std::nullopt;
  try {
    return Json::parse(*text);
  } catch (const Json::exception& e) {  // out_of_range too: "1e400" overflows a double
    bad_field(key, std::string("not valid JSON: ") + e.what());
  }
}

// The value under `key`, or the parsed JSON text under `key + "_json"` (stored rows).
std::optional<Json> map_or_column(const Json& d, const std::string& key) {
  auto it = d.find(key);
  if (it != d.end() && !it->is_null()) {
    if (!it->is_object()) bad_field(key, "expected a map");
    return *it;
  }
  auto parsed = json_column(d, key + "_json");
  if (parsed && !parsed->is_null() && !parsed->is_object())
    bad_field(key + "_json", "expected a JSON object");
  if (parsed && parsed->is_null()) return std::nullopt;
  return parsed;
}

Json opt_json(const std::optional<double>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json opt_json(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::vector<std::string> text_list(const Json& d, const std::string& key) {
  std::vector<std::string> out;
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::invalid_argument("Remediation." + key + ": expected a list of texts");
  for (const auto& item : *it) {
    if (!item.is_string()) throw std::invalid_argument("Remediation." + key + ": expected a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool opt_bool(const Json& d, const std::string& key, bool fallback) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) throw std::invalid_argument("Remediation." + key + ": expected true or false");
  return it->get<bool>();
}

}  // namespace

std::string to_text(Category v) {
  return enum_text(v);
}
std::string to_text(Cloud v) {
  return enum_text(v);
}
std::string to_text(Confidence v) {
  return enum_text(v);
}
std::string to_text(BlastRadiusLevel v) {
  return enum_text(v);
}
std::string to_text(OwnershipSignal v) {
  return enum_text(v);
}

template <class E>
E from_text(const std::string& text) {
  std::string want = lower(text);
  for (const auto& [member, name] : EnumInfo<E>::names)
    if (lower(name) == want) return member;
  throw std::invalid_argument("'" + text + "' is not a valid " + EnumInfo<E>::type);
}

template Category from_text<Category>(const std::string&);
template Cloud from_text<Cloud>(const std::string&);
template Confidence from_text<Confidence>(const std::string&);
template BlastRadiusLevel from_text<BlastRadiusLevel>(const std::string&);
template OwnershipSignal from_text<OwnershipSignal>(const std::string&);

Json Remediation::to_dict() const {
  Json d = Json::object();
  d["safe_to_automate"] = safe_to_automate;
  d["requires_approval"] = requires_approval;
  d["cli_script"] = opt_json(cli_script);
  d["terraform"] = opt_json(terraform);
  d["openops"] = opt_json(openops);
  d["preconditions"] = preconditions;
  d["estimated_effort_minutes"] = estimated_effort_minutes;
  d["rollback_steps"] = rollback_steps;
  d["reversible"] = reversible;
  d["risk_summary"] = risk_summary;
  return d;
}

void Remediation::append_json_text(std::string& out) const {
  const auto flag = [&](const char* key, bool value) {
    out += key;
    out += value ? "true" : "false";
  };
  const auto text = [&](const char* key, const std::optional<std::string>& value) {
    out += key;
    if (value)
      append_json_string(out, *value);
    else
      out += "null";
  };
  const auto list = [&](const char* key, const std::vector<std::string>& items) {
    out += key;
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      append_json_string(out, items[i]);
    }
    out += ']';
  };
  // The members and order of to_dict, in JsonStyle::Spaced.
  flag("{\"safe_to_automate\": ", safe_to_automate);
  flag(", \"requires_approval\": ", requires_approval);
  text(", \"cli_script\": ", cli_script);
  text(", \"terraform\": ", terraform);
  text(", \"openops\": ", openops);
  list(", \"preconditions\": ", preconditions);
  out += ", \"estimated_effort_minutes\": ";
  out += std::to_string(estimated_effort_minutes);
  list(", \"rollback_steps\": ", rollback_steps);
  flag(", \"reversible\": ", reversible);
  out += ", \"risk_summary\": ";
  append_json_string(out, risk_summary);
  out += '}';
}

Remediation Remediation::from_dict(const Json& d) {
  if (!d.is_object()) throw std::invalid_argument("Remediation: expected a map");
  Remediation r;
  r.safe_to_automate = opt_bool(d, "safe_to_automate", r.safe_to_automate);
  r.requires_approval = opt_bool(d, "requires_approval", r.requires_approval);
  r.cli_script = opt_text(d, "cli_script", "Remediation");
  r.terraform = opt_text(d, "terraform", "Remediation");
  r.openops = opt_text(d, "openops", "Remediation");
  r.preconditions = text_list(d, "preconditions");
  if (auto it = d.find("estimated_effort_minutes"); it != d.end() && !it->is_null()) {
    bool whole = it->is_number_integer() || (it->is_number_float() && std::isfinite(it->get<double>()) &&
                                             std::trunc(it->get<double>()) == it->get<double>());
    if (!whole) throw std::invalid_argument("Remediation.estimated_effort_minutes: expected a whole number");
    r.estimated_effort_minutes =
        it->is_number_integer() ? it->get<int>() : static_cast<int>(it->get<double>());
  }
  r.rollback_steps = text_list(d, "rollback_steps");
  r.reversible = opt_bool(d, "reversible", r.reversible);
  r.risk_summary = opt_text(d, "risk_summary", "Remediation").value_or("");
  return r;
}

std::string compute_finding_hash(const std::string& tenant_id, const std::string& account_id,
                                 const std::string& region, const std::string& resource_id,
                                 const std::string& rule_id) {
  return sha256_hex(tenant_id + "|" + account_id + "|" + region + "|" + resource_id + "|" + rule_id);
}

namespace {
// Earlier builds wrote the audit-trail rule's findings (placed in the trail's home region) with the
// digest of the region the account's scan ran them in: such a stored hash stays readable, for that
// rule only, when it is the digest of the same finding in some region AWS offers.
constexpr const char* PLACED_IN_HOME_REGION_RULE = "AWS-CT-001";

bool placed_elsewhere_hash(const Finding& f, const std::string& hash) {
  if (f.rule_id != PLACED_IN_HOME_REGION_RULE) return false;
  for (const std::string& region : region_codes::known_regions())
    if (compute_finding_hash(f.tenant_id, f.account_id, region, f.resource_id, f.rule_id) == hash)
      return true;
  return false;
}
}  // namespace

std::string default_scanned_at() {
  return default_clock().now().to_utc().isoformat();
}

std::string Finding::new_finding_id() {
  return uuid4();
}

Json Finding::to_dict() const {
  Json d = Json::object();
  d["tenant_id"] = tenant_id;
  d["cloud"] = to_text(cloud);
  d["account_id"] = account_id;
  d["region"] = region;
  d["resource_id"] = resource_id;
  d["resource_type"] = resource_type;
  d["rule_id"] = rule_id;
  d["category"] = to_text(category);
  d["confidence"] = to_text(confidence);
  d["evidence"] = evidence;
  Json tag_map = Json::object();
  for (const auto& [k, v] : tags) tag_map[k] = v;
  d["tags"] = std::move(tag_map);
  d["impact_reach"] = to_text(impact_reach);
  d["ownership_signal"] = to_text(ownership_signal);
  d["estimated_monthly_waste_usd"] = opt_json(estimated_monthly_waste_usd);
  d["cumulative_waste_usd"] = opt_json(cumulative_waste_usd);
  d["adjusted_monthly_waste_usd"] = opt_json(adjusted_monthly_waste_usd);
  d["pricing_basis"] = pricing_basis;
  d["remediation"] = remediation ? remediation->to_dict() : Json(nullptr);
  d["scanned_at"] = scanned_at;
  d["drift_status"] = opt_json(drift_status);
  d["priority_score"] = opt_json(priority_score);
  d["priority_label"] = opt_json(priority_label);
  d["finding_id"] = finding_id;
  d["finding_hash"] = finding_hash;
  return d;
}

Finding Finding::from_dict(const Json& d) {
  if (!d.is_object()) throw std::invalid_argument("Finding: expected a map");
  Finding f;
  f.tenant_id = req_text(d, "tenant_id");
  f.cloud = req_enum<Cloud>(d, "cloud");
  f.account_id = req_text(d, "account_id");
  f.region = req_text(d, "region");
  f.resource_id = req_text(d, "resource_id");
  f.resource_type = req_text(d, "resource_type");
  f.rule_id = req_text(d, "rule_id");
  f.category = req_enum<Category>(d, "category");
  f.confidence = req_enum<Confidence>(d, "confidence");
  f.evidence = map_or_column(d, "evidence").value_or(Json::object());
  if (auto tags = map_or_column(d, "tags")) {
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      if (!it.value().is_string()) bad_field("tags", "value of '" + it.key() + "' is not text");
      f.tags[it.key()] = it.value().get<std::string>();
    }
  }
  f.impact_reach = req_enum<BlastRadiusLevel>(d, "impact_reach");
  if (opt_text(d, "ownership_signal")) f.ownership_signal = req_enum<OwnershipSignal>(d, "ownership_signal");
  f.estimated_monthly_waste_usd = opt_number(d, "estimated_monthly_waste_usd");
  f.cumulative_waste_usd = opt_number(d, "cumulative_waste_usd");
  f.adjusted_monthly_waste_usd = opt_number(d, "adjusted_monthly_waste_usd");
  f.pricing_basis = opt_text(d, "pricing_basis").value_or("on-demand");
  if (auto rem = map_or_column(d, "remediation")) f.remediation = Remediation::from_dict(*rem);
  if (auto at = opt_text(d, "scanned_at")) f.scanned_at = *at;
  f.drift_status = opt_text(d, "drift_status");
  f.priority_score = opt_number(d, "priority_score");
  f.priority_label = opt_text(d, "priority_label");
  // Kept exactly: the integrity checksum of a stored scan covers these hashes.
  if (auto id = opt_text(d, "finding_id")) f.finding_id = *id;
  // The hash is the digest of the finding's identity, so it is made again from what was read: a record
  // whose tenant, account, region, resource or rule was changed after it was written (a swapped
  // resource_id keeping its neighbour's hash) is refused rather than taken for the finding it was.
  f.finding_hash = compute_finding_hash(f.tenant_id, f.account_id, f.region, f.resource_id, f.rule_id);
  if (auto hash = opt_text(d, "finding_hash"); hash && *hash != f.finding_hash) {
    if (!placed_elsewhere_hash(f, *hash))
      throw std::invalid_argument(
          "Finding.finding_hash: not the digest of the finding's tenant, account, region, resource and rule "
          "(the record was changed after it was written)");
    f.finding_hash = *hash;
  }
  return f;
}

bool is_quick_win(const Finding& finding) {
  // A win is money: an unpriced finding, or one of a few cents, is no quick win however safe.
  return finding.confidence == Confidence::HIGH && finding.impact_reach == BlastRadiusLevel::LOW &&
         finding.estimated_monthly_waste_usd.value_or(0.0) >= QUICK_WIN_MIN_MONTHLY_USD &&
         finding.remediation.has_value() && finding.remediation->estimated_effort_minutes <= 30;
}

std::optional<std::string> amount_fault(const std::string& resource_id, std::optional<double> estimated,
                                        std::optional<double> cumulative, std::optional<double> adjusted) {
  for (const auto& [what, amount] :
       {std::pair{"estimated monthly waste", estimated}, std::pair{"cumulative waste", cumulative},
        std::pair{"adjusted monthly waste", adjusted}}) {
    if (amount && (!std::isfinite(*amount) || *amount < 0.0))
      return std::string(what) + " of " + resource_id + " is " + float_text(*amount) +
             ", not an amount of money";
  }
  return std::nullopt;
}

}  // namespace drossmark::core::schemas
