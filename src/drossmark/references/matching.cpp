#include "drossmark/references/matching.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "drossmark/references/source_table.hpp"

namespace drossmark::references {

namespace {

struct Arn {
  std::string service, region, account, resource;
};

std::optional<Arn> parse_arn(std::string_view text) {
  if (text.substr(0, 4) != "arn:") return std::nullopt;
  std::size_t pos = 4;
  std::string parts[4];
  for (int i = 0; i < 4; ++i) {  // partition, service, region, account
    const auto colon = text.find(':', pos);
    if (colon == std::string_view::npos) return std::nullopt;
    parts[i] = std::string(text.substr(pos, colon - pos));
    pos = colon + 1;
  }
  if (pos >= text.size() || parts[1].empty()) return std::nullopt;
  return Arn{.service = parts[1], .region = parts[2], .account = parts[3], .resource = std::string(text.substr(pos))};
}

bool suffix_like_secret(std::string_view name) {
  // Secrets Manager ends a secret's ARN with "-" and six random letters or digits.
  if (name.size() < 8 || name[name.size() - 7] != '-') return false;
  return std::all_of(name.end() - 6, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The resource part in every usual form: as written, and without what only narrows it down.
std::vector<std::string> resource_forms(const Arn& arn) {
  std::vector<std::string> forms = {arn.resource};
  const std::string& r = arn.resource;
  auto cut_at = [&](std::string_view prefix, char stop) {
    if (r.compare(0, prefix.size(), prefix) != 0) return;
    const auto end = r.find(stop, prefix.size());
    if (end != std::string::npos) forms.push_back(r.substr(0, end));
  };
  if (arn.service == "lambda") {
    cut_at("function:", ':');  // a version or alias qualifier
  } else if (arn.service == "logs") {
    cut_at("log-group:", ':');  // ":*", ":log-stream:..."
  } else if (arn.service == "s3" && arn.region.empty() && arn.account.empty()) {
    const auto slash = r.find('/');  // an object or prefix of the bucket
    if (slash != std::string::npos) forms.push_back(r.substr(0, slash));
  } else if (arn.service == "dynamodb") {
    if (r.compare(0, 6, "table/") == 0) {
      const auto slash = r.find('/', 6);  // a stream or index of the table
      if (slash != std::string::npos) forms.push_back(r.substr(0, slash));
    }
  } else if (arn.service == "secretsmanager") {
    cut_at("secret:", ':');  // a JSON key, stage or version (ECS "valueFrom")
    const std::string full = forms.back();
    if (full.compare(0, 7, "secret:") == 0 && suffix_like_secret(std::string_view(full).substr(7)))
      forms.push_back(full.substr(0, full.size() - 7));  // the partial ARN services also accept
  } else if (arn.service == "elasticloadbalancing") {
    // A listener or listener rule belongs to its load balancer: ".../app/<name>/<id>/...".
    for (std::string_view prefix : {"listener/", "listener-rule/"}) {
      if (r.compare(0, prefix.size(), prefix) != 0) continue;
      std::size_t pos = prefix.size();
      for (int i = 0; i < 3 && pos != std::string::npos; ++i) pos = r.find('/', pos + (i == 0 ? 0 : 1));
      const std::string rest = pos == std::string::npos ? r.substr(prefix.size()) : r.substr(prefix.size(), pos - prefix.size());
      forms.push_back("loadbalancer/" + rest);
    }
  }
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

void add_arn_keys(std::vector<std::string>& keys, const Arn& arn, const std::vector<std::string>& accounts) {
  for (const auto& form : resource_forms(arn))
    for (const auto& account : accounts) keys.push_back("A" + arn.service + "|" + arn.region + "|" + account + "|" + form);
}

bool account_known(const std::string& account_id) { return !account_id.empty() && account_id != "unknown"; }

// An image URI of a registry ("<acct>.dkr.ecr.<region>.amazonaws.com/<repo>[:tag][@sha256:...]"): its
// repository URI, digest and repository ARN.
void add_image_uri_keys(std::vector<std::string>& keys, const std::string& value) {
  const auto dkr = value.find(".dkr.ecr.");
  const auto slash = value.find('/');
  if (dkr == std::string::npos || slash == std::string::npos || dkr > slash) return;
  std::string repo = value;
  if (const auto at = repo.find('@'); at != std::string::npos) {
    keys.push_back("=" + repo.substr(at + 1));
    repo.resize(at);
  }
  if (const auto colon = repo.rfind(':'); colon != std::string::npos && colon > repo.rfind('/')) repo.resize(colon);
  keys.push_back("=" + repo);
  const std::string account = repo.substr(0, dkr);
  const auto region_start = dkr + 9;
  const auto region_end = repo.find('.', region_start);
  if (region_end == std::string::npos || region_end > slash) return;
  const std::string region = repo.substr(region_start, region_end - region_start);
  const std::string name = repo.substr(slash + 1);
  keys.push_back("Aecr|" + region + "|" + account + "|repository/" + name);
  keys.push_back("Aecr|" + region + "|*|repository/" + name);
}


bool id_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

}  // namespace

std::vector<std::string> runs_of(const std::string& text) {
  std::vector<std::string> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !id_char(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && id_char(text[j])) ++j;
    if (j > i) runs.push_back(text.substr(i, j - i));
    i = j;
  }
  return runs;
}

namespace {

void collect_strings(const Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array() || value.is_object()) {
    for (const auto& v : value) collect_strings(v, out);
  }
}

}  // namespace

std::vector<std::string> value_keys(const std::string& value) {
  std::vector<std::string> keys;
  if (value.empty()) return keys;
  keys.push_back("=" + value);
  if (auto arn = parse_arn(value)) {
    add_arn_keys(keys, *arn, {arn->account, "*"});
  } else {
    add_image_uri_keys(keys, value);
  }
  return keys;
}

std::vector<std::string> s3_uri_keys(const std::string& value) {
  std::vector<std::string> keys;
  if (value.rfind("s3://", 0) != 0) return keys;
  const std::string rest = value.substr(5);
  const std::string bucket = rest.substr(0, rest.find('/'));
  if (bucket.empty()) return keys;
  keys.push_back("As3|||" + bucket);
  keys.push_back("As3||*|" + bucket);
  return keys;
}

std::string usual_arn(ResourceType type, const std::string& id, const std::string& region,
                      const std::string& account_id) {
  if (id.empty() || id.rfind("arn:", 0) == 0) return "";
  const std::string head = "arn:" + partition_of_region(region) + ":";
  const std::string& a = account_id;
  switch (type) {
    case ResourceType::INSTANCE: return head + "ec2:" + region + ":" + a + ":instance/" + id;
    case ResourceType::IMAGE: return head + "ec2:" + region + "::image/" + id;
    case ResourceType::SNAPSHOT: return head + "ec2:" + region + "::snapshot/" + id;
    case ResourceType::VOLUME: return head + "ec2:" + region + ":" + a + ":volume/" + id;
    case ResourceType::SECURITY_GROUP: return head + "ec2:" + region + ":" + a + ":security-group/" + id;
    case ResourceType::NAT_GATEWAY: return head + "ec2:" + region + ":" + a + ":natgateway/" + id;
    case ResourceType::FUNCTION: return head + "lambda:" + region + ":" + a + ":function:" + id;
    case ResourceType::LOG_GROUP: return head + "logs:" + region + ":" + a + ":log-group:" + id;
    case ResourceType::BUCKET: return head + "s3:::" + id;
    case ResourceType::TABLE: return head + "dynamodb:" + region + ":" + a + ":table/" + id;
    case ResourceType::REPOSITORY: return head + "ecr:" + region + ":" + a + ":repository/" + id;
    case ResourceType::SECRET: return head + "secretsmanager:" + region + ":" + a + ":secret:" + id;
    case ResourceType::DATABASE: return head + "rds:" + region + ":" + a + ":db:" + id;
    default: return "";  // clusters, endpoints, load balancers and digests: the rule gives the ARN
  }
}

std::vector<std::string> candidate_keys(const Candidate& candidate, const std::string& region,
                                        const std::string& account_id) {
  std::vector<std::string> keys;
  const std::vector<std::string> accounts =
      account_known(account_id) ? std::vector<std::string>{account_id, ""} : std::vector<std::string>{"*"};
  auto add_text = [&](const std::string& text) {
    if (text.empty()) return;
    keys.push_back("=" + text);
    if (auto arn = parse_arn(text)) {
      // The candidate's own ARN names its account; an ARN that leaves the account out matches it too.
      std::vector<std::string> own = {arn->account, ""};
      if (arn->account.empty()) own = accounts;
      add_arn_keys(keys, *arn, own);
    }
  };
  add_text(candidate.id);
  add_text(candidate.arn);
  for (const auto& alias : candidate.aliases) add_text(alias);
  const std::string usual = usual_arn(candidate.type, candidate.id, region, account_known(account_id) ? account_id : "*");
  if (auto arn = parse_arn(usual)) add_arn_keys(keys, *arn, arn->account.empty() ? std::vector<std::string>{""} : accounts);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<std::string> candidate_needles(const Candidate& candidate, const std::string& region,
                                           const std::string& account_id) {
  std::vector<std::string> needles;
  auto add = [&](const std::string& text) {
    if (!text.empty() && std::find(needles.begin(), needles.end(), text) == needles.end()) needles.push_back(text);
  };
  add(candidate.id);
  add(candidate.arn);
  for (const auto& alias : candidate.aliases) add(alias);
  if (account_known(account_id) || candidate.type == ResourceType::BUCKET || candidate.type == ResourceType::IMAGE ||
      candidate.type == ResourceType::SNAPSHOT)
    add(usual_arn(candidate.type, candidate.id, region, account_id));
  return needles;
}

std::vector<std::string> document_strings(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (text[first] == '{' || text[first] == '[') && json_depth_within(text)) {
      Json parsed = Json::parse(text, nullptr, false);
      if (!parsed.is_discarded()) {
        collect_strings(parsed, out);
        return out;
      }
    }
    out.push_back(text);
    return out;
  }
  collect_strings(value, out);
  return out;
}

DocumentText::DocumentText(std::vector<std::string> strings_in) : strings(std::move(strings_in)) {
  for (const auto& s : strings)
    for (auto& run : runs_of(s)) tokens.insert(std::move(run));
}

bool DocumentText::holds(const std::string& needle) const { return holds(needle, runs_of(needle)); }

bool DocumentText::holds(const std::string& needle, const std::vector<std::string>& runs) const {
  if (runs.empty()) return false;
  for (const auto& run : runs)
    if (!tokens.count(run)) return false;
  const bool starts_id = id_char(needle.front());
  const bool ends_id = id_char(needle.back());
  for (const auto& s : strings) {
    for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) {
      const bool open = !starts_id || pos == 0 || !id_char(s[pos - 1]);
      const std::size_t end = pos + needle.size();
      const bool close = !ends_id || end == s.size() || !id_char(s[end]);
      if (open && close) return true;
    }
  }
  return false;
}

}  // namespace drossmark::references
