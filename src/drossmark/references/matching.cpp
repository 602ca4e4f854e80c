#include "drossmark/references/matching.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <regex>

#include "drossmark/references/source_table.hpp"
#include "drossmark/util/yaml.hpp"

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
  return Arn{.service = parts[1],
             .region = parts[2],
             .account = parts[3],
             .resource = std::string(text.substr(pos))};
}

bool suffix_like_secret(std::string_view name) {
  // Secrets Manager ends a secret's ARN with "-" and six random letters or digits.
  if (name.size() < 8 || name[name.size() - 7] != '-') return false;
  return std::all_of(name.end() - 6, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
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
    // A version or alias qualifier, or what follows the ARN in a URI it is nested in ("/invocations").
    if (r.compare(0, 9, "function:") == 0)
      if (const auto end = r.find_first_of(":/", 9); end != std::string::npos)
        forms.push_back(r.substr(0, end));
  } else if (arn.service == "logs") {
    cut_at("log-group:", ':');  // ":*", ":log-stream:..."
  } else if (arn.service == "s3" && arn.region.empty() && arn.account.empty()) {
    const auto slash = r.find('/');  // an object or prefix of the bucket
    if (slash != std::string::npos) forms.push_back(r.substr(0, slash));
  } else if (arn.service == "s3") {
    // An access point's objects: "accesspoint/<name>/object/<key>".
    if (r.compare(0, 12, "accesspoint/") == 0)
      if (const auto slash = r.find('/', 12); slash != std::string::npos) forms.push_back(r.substr(0, slash));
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
      const std::string rest =
          pos == std::string::npos ? r.substr(prefix.size()) : r.substr(prefix.size(), pos - prefix.size());
      forms.push_back("loadbalancer/" + rest);
    }
  }
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// A region or account written "*" in an ARN (an identity policy's "arn:aws:dynamodb:*:*:table/orders")
// stands for every one: its key part is "~", which a candidate also carries for its region and account.
// (A key's account "*" is another thing: the form of a value for a candidate whose account is unknown.)
constexpr const char* WILDCARD = "~";

void add_arn_keys(std::vector<std::string>& keys, const Arn& arn, const std::vector<std::string>& accounts) {
  const std::string region = arn.region == "*" ? WILDCARD : arn.region;
  for (const auto& form : resource_forms(arn))
    for (const auto& account : accounts)
      keys.push_back("A" + arn.service + "|" + region + "|" + account + "|" + form);
}

// The keys of a value's ARN: under its account (a literal "*" read as the wildcard) and under "*".
void add_value_arn_keys(std::vector<std::string>& keys, const Arn& arn) {
  add_arn_keys(keys, arn, {arn.account == "*" ? std::string(WILDCARD) : arn.account, "*"});
}

// The keys of a candidate's ARN, also under the wildcard region and account a policy may write.
void add_candidate_arn_keys(std::vector<std::string>& keys, const Arn& arn,
                            std::vector<std::string> accounts) {
  if (!arn.account.empty()) accounts.push_back(WILDCARD);
  add_arn_keys(keys, arn, accounts);
  if (!arn.region.empty()) {
    Arn any_region = arn;
    any_region.region = "*";
    add_arn_keys(keys, any_region, accounts);
  }
}

bool account_known(const std::string& account_id) {
  return !account_id.empty() && account_id != "unknown";
}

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
  if (const auto colon = repo.rfind(':'); colon != std::string::npos && colon > repo.rfind('/'))
    repo.resize(colon);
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

bool id_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Text that cannot be inside an identifier of interest: a word of free text ends there.
bool word_break(char c) {
  return std::isspace(static_cast<unsigned char>(c)) ||
         std::string_view("\"'`,;()[]{}<>|\\=").find(c) != std::string_view::npos;
}

// Where an ARN starts in a word ("Resource:arn:aws:..." or "arn:aws:..."), npos when none does.
std::size_t find_arn(const std::string& word) {
  for (auto pos = word.find("arn:"); pos != std::string::npos; pos = word.find("arn:", pos + 1))
    if ((pos == 0 || !std::isalnum(static_cast<unsigned char>(word[pos - 1]))) &&
        parse_arn(std::string_view(word).substr(pos)))
      return pos;
  return std::string::npos;
}

std::string lower_scheme(const std::string& word) {
  const auto colon = word.find("://");
  if (colon == std::string::npos || colon > 5) return word;
  return lower(word.substr(0, colon)) + word.substr(colon);
}

// An AWS id with its kind in front: "i-0abc12345", "sg-0123456789abcdef0", "ami-...", "snap-...",
// "vol-...", "nat-...", "eni-..." (one of EC2's id prefixes, "-", hex digits).
bool prefixed_id(const std::string& run) {
  static const char* const PREFIXES[] = {"i",      "ami", "snap",     "vol", "sg",  "nat",  "eni", "lt",
                                         "subnet", "vpc", "eipalloc", "igw", "rtb", "vpce", "tgw", "fs"};
  const auto dash = run.find('-');
  if (dash == std::string::npos || dash + 1 >= run.size()) return false;
  const std::string prefix = run.substr(0, dash);
  if (std::find(std::begin(PREFIXES), std::end(PREFIXES), prefix) == std::end(PREFIXES)) return false;
  for (std::size_t k = dash + 1; k < run.size(); ++k)
    if (!std::isxdigit(static_cast<unsigned char>(run[k])) ||
        std::isupper(static_cast<unsigned char>(run[k])))
      return false;
  return true;
}

// The host part of a URL or "host:port", as written (an IPv4 address stays one).
std::string url_host(const std::string& value) {
  std::string host = value;
  if (const auto scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // An IPv6 address in a URL is bracketed ("http://[2600:1f18::5]:8080/"): the port follows the "]".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string::npos ? "" : host.substr(1, close - 1);
  }
  if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

// The host a DNS name or URL names, lower-case, without a trailing dot, port or "dualstack."
// ("dualstack.api-1.eu-west-1.elb.amazonaws.com." as Route 53 aliases write it); none for text that is
// no host name (it needs a dot between labels of letters, digits and "-", the last one not all digits).
std::optional<std::string> dns_host(const std::string& value) {
  std::string host = url_host(value);
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = lower(host);
  if (host.rfind("dualstack.", 0) == 0) host = host.substr(10);
  if (host.find('.') == std::string::npos || host.front() == '.' || host.find("..") != std::string::npos)
    return std::nullopt;
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return std::nullopt;
  const std::string last = host.substr(host.rfind('.') + 1);
  if (std::all_of(last.begin(), last.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;  // an IP address or a version number
  return host;
}

// Whether a host (without ".amazonaws.com") is one of S3's own endpoints, where a URL names its bucket
// by its path: "s3", "s3.eu-west-1", "s3-eu-west-1", "s3.dualstack.eu-west-1", "s3-website-eu-west-1",
// "s3-website.eu-west-1", "s3-external-1", "s3-fips.us-east-1", "s3-accelerate.dualstack". A bucket
// named "s3-logs" or "s3.data" is none: its host is "s3-logs.s3.amazonaws.com".
bool s3_endpoint(const std::string& host) {
  static const std::regex ENDPOINT(
      "s3(-website|-accelerate|-fips|-external-1|-[a-z]{2}(-[a-z]+)+-[0-9]+)*"
      "(\\.(dualstack|[a-z]{2}(-[a-z]+)+-[0-9]+))*");
  return std::regex_match(host, ENDPOINT);
}

// The bucket an S3 host names: virtual-hosted ("b.s3.amazonaws.com", "b.s3.eu-west-1.amazonaws.com",
// "b.s3-eu-west-1.amazonaws.com", "b.s3-website-eu-west-1.amazonaws.com", "b.s3-website.eu-west-1...",
// "b.s3.dualstack.eu-west-1.amazonaws.com", ".com.cn"), or the first path segment of a path-style URL
// ("https://s3.eu-west-1.amazonaws.com/b/key", "s3.amazonaws.com/b"). Lower-case: DNS names are read
// whatever their case.
std::optional<std::string> bucket_of_s3_host(const std::string& host, const std::string& value) {
  std::string inner;
  for (std::string_view end : {".amazonaws.com", ".amazonaws.com.cn"})
    if (host.size() > end.size() && host.compare(host.size() - end.size(), end.size(), end) == 0)
      inner = host.substr(0, host.size() - end.size());
  if (inner.empty()) return std::nullopt;
  if (s3_endpoint(inner)) {
    const auto scheme = value.find("://");
    const auto slash = value.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) return std::nullopt;
    const std::string rest = value.substr(slash + 1);
    std::string bucket = lower(rest.substr(0, rest.find_first_of("/?#")));
    if (bucket.empty()) return std::nullopt;
    return bucket;
  }
  // The longest endpoint the host ends with: a bucket's name may hold dots ("my.s3.data.s3.amazonaws.com").
  for (auto dot = inner.find('.'); dot != std::string::npos; dot = inner.find('.', dot + 1))
    if (dot > 0 && s3_endpoint(inner.substr(dot + 1))) return inner.substr(0, dot);
  return std::nullopt;
}

}  // namespace

bool distinctive_id(const std::string& text) {
  return prefixed_id(text);
}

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

namespace {

void add_bucket_keys(std::vector<std::string>& keys, const std::string& bucket) {
  if (bucket.empty()) return;
  keys.push_back("As3|||" + bucket);
  keys.push_back("As3||*|" + bucket);
  keys.push_back("B" + lower(bucket));
}

// The keys of an ARN and of every ARN nested in it: API Gateway's integration and authorizer URIs
// ("arn:aws:apigateway:<region>:lambda:path/2015-03-31/functions/<function ARN>/invocations") and its
// S3 integrations by path ("arn:aws:apigateway:<region>:s3:path/<bucket>/<key>").
void add_nested_arn_keys(std::vector<std::string>& keys, const Arn& arn, int depth) {
  add_value_arn_keys(keys, arn);
  if (arn.service == "apigateway" && arn.account == "s3" && arn.resource.compare(0, 5, "path/") == 0) {
    const std::string rest = arn.resource.substr(5);
    add_bucket_keys(keys, rest.substr(0, rest.find_first_of("/?#")));
  }
  if (depth > 4) return;
  const std::string& r = arn.resource;
  for (auto pos = r.find("arn:"); pos != std::string::npos; pos = r.find("arn:", pos + 1)) {
    if (pos > 0 && std::isalnum(static_cast<unsigned char>(r[pos - 1]))) continue;
    if (auto inner = parse_arn(std::string_view(r).substr(pos))) {
      const std::string whole = r.substr(pos);
      keys.push_back("=" + whole);
      add_nested_arn_keys(keys, *inner, depth + 1);
      break;  // the inner ARN's own nested ones are read by the call above
    }
  }
}

bool dotted_quad(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i || j - i > 3 || std::stoi(text.substr(i, j - i)) > 255) return false;
    ++parts;
    if (j == text.size()) break;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// An IPv4 address ("10.0.0.12", a record's value may end with a dot), or an IPv6 address in any case
// and any of its written forms, as its short lower-case form ("2600:1F18:0:0::5" -> "2600:1f18::5").
std::optional<std::string> ip_address(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (dotted_quad(text)) return text;
  if (std::count(text.begin(), text.end(), ':') < 2) return std::nullopt;
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  char written[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &address, written, sizeof written)) return std::nullopt;
  return std::string(written);
}

// "10.0.3.7:5432", "[2600:1f18::5]:443": an address with a port, as connection settings write them.
bool host_and_port(const std::string& value) {
  const auto colon = value.rfind(':');
  if (colon == std::string::npos || colon + 1 == value.size()) return false;
  if (!std::all_of(value.begin() + static_cast<long>(colon) + 1, value.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  return value.front() == '[' ? value[colon - 1] == ']' : value.find(':') == colon;
}

// The keys of an address: "I<address>" (in_vpc places a private one in its VPC).
std::string address_key(const std::string& address) {
  return "I" + address;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::vector<std::string> value_keys(const std::string& value) {
  std::vector<std::string> keys;
  if (value.empty()) return keys;
  // An address is keyed as one only, so that a source saying which VPC it is in can place it there.
  if (auto ip = ip_address(value)) return {address_key(*ip)};
  keys.push_back("=" + value);
  if (auto arn = parse_arn(value)) {
    add_nested_arn_keys(keys, *arn, 0);
  } else {
    add_image_uri_keys(keys, value);
  }
  return keys;
}

namespace {

// What a shown use keeps of a long value: a value may be long, and only its start is needed to find it.
constexpr std::size_t SHOWN_MAX = 160;

std::string shown_text(const std::string& key, const std::string& text) {
  std::string out = key.empty() ? text : key + "=" + text;
  if (out.size() > SHOWN_MAX) out = out.substr(0, SHOWN_MAX - 3) + "...";
  return out;
}

void add_uses(std::vector<ValueUse>& uses, const std::vector<std::string>& keys, const std::string& shown) {
  for (const auto& k : keys) uses.push_back({k, shown});
}

// The distinctive identifiers in free text, each shown as itself (a URL's host, never its user or
// password).
std::vector<ValueUse> text_uses(const std::string& text) {
  std::vector<ValueUse> uses;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && word_break(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !word_break(text[j])) ++j;
    if (j == i) break;
    std::string word = text.substr(i, j - i);
    i = j;
    while (!word.empty() && (word.back() == '.' || word.back() == ':'))
      word.pop_back();  // the end of a sentence
    if (word.empty()) continue;
    if (const auto at = find_arn(word); at != std::string::npos) {
      add_uses(uses, value_keys(word.substr(at)), shown_text("", word.substr(at)));
      continue;
    }
    if (auto uri = s3_uri_keys(lower_scheme(word)); !uri.empty()) {
      add_uses(uses, uri, shown_text("", word));
      continue;
    }
    if (word.find(".dkr.ecr.") != std::string::npos) {
      add_uses(uses, value_keys(word),
               shown_text("", word));  // a registry image URI: its repository and digest
      continue;
    }
    if (word.rfind("sha256:", 0) == 0) {
      uses.push_back({"=" + word, shown_text("", word)});
      continue;
    }
    if (auto dns = dns_keys(word); !dns.empty()) {
      add_uses(uses, dns, shown_text("", url_host(word)));
      continue;
    }
    for (const auto& run : runs_of(word))
      if (prefixed_id(run)) uses.push_back({"=" + run, run});
  }
  return uses;
}

std::vector<std::string> keys_of(const std::vector<ValueUse>& uses) {
  std::vector<std::string> keys;
  keys.reserve(uses.size());
  for (const auto& u : uses) keys.push_back(u.key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

std::vector<std::string> text_keys(const std::string& text) {
  return keys_of(text_uses(text));
}

namespace {

std::optional<ResourceType> parameter_type(const std::string& key);  // below

bool all_of_chars(const std::string& text, const char* others) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(others, c) != nullptr;
  });
}

bool alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// A plain word: letters only, no digit or separator. Alone it is no evidence of a name.
bool plain_word(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// The words of a key, lower-case: split at every character that is no letter or digit, at digits, and
// where camelCase starts a word ("targetTableName" -> target, table, name; "DBInstanceId" -> db,
// instance, id).
std::vector<std::string> key_words(const std::string& key) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(lower(word));
    word.clear();
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (!std::isalpha(c)) {
      flush();
      continue;
    }
    if (std::isupper(c) && !word.empty()) {
      const bool after_lower = std::islower(static_cast<unsigned char>(word.back()));
      const bool ends_caps = i + 1 < key.size() && std::islower(static_cast<unsigned char>(key[i + 1])) &&
                             std::isupper(static_cast<unsigned char>(word.back()));
      if (after_lower || ends_caps) flush();
    }
    word += static_cast<char>(c);
  }
  flush();
  return words;
}

// The words (or two words in a row) of a key that name each type.
struct TypeWords {
  ResourceType type;
  std::vector<const char*> words;
  std::vector<std::pair<const char*, const char*>> pairs;
};

const std::vector<TypeWords>& type_words() {
  static const std::vector<TypeWords> table = {
      {ResourceType::TABLE, {"table", "tables", "tablename", "tablenames", "ddb", "dynamodb", "dynamo"}, {}},
      {ResourceType::BUCKET, {"bucket", "buckets", "bucketname", "bucketnames"}, {}},
      {ResourceType::FUNCTION,
       {"function", "functions", "functionname", "func", "fn", "lambda", "lambdas"},
       {}},
      {ResourceType::LOG_GROUP,
       {"loggroup", "loggroups", "loggroupname"},
       {{"log", "group"}, {"logs", "group"}, {"awslogs", "group"}, {"log", "groups"}}},
      {ResourceType::SECRET, {"secret", "secrets", "secretid", "secretname"}, {}},
      {ResourceType::REPOSITORY,
       {"repository", "repositories", "repo", "repos", "repositoryname", "ecr"},
       {}},
      {ResourceType::DATABASE,
       {"rds", "dbinstance", "dbinstanceidentifier", "dbidentifier", "dbcluster"},
       {{"db", "instance"},
        {"db", "identifier"},
        {"db", "cluster"},
        {"database", "instance"},
        {"database", "identifier"}}},
      {ResourceType::CLUSTER, {"cluster", "clusters", "clustername", "redshift", "emr"}, {}},
      {ResourceType::ENDPOINT, {"endpoint", "endpoints", "endpointname"}, {}},
      {ResourceType::LOAD_BALANCER,
       {"loadbalancer", "loadbalancers", "elb", "alb", "nlb", "lb"},
       {{"load", "balancer"}}},
  };
  return table;
}

bool wanted(const std::vector<ResourceType>& types, ResourceType type) {
  return types.empty() || std::find(types.begin(), types.end(), type) != types.end();
}

// A flag that takes the next element as its value ("--table", "-b"): a dash, then a letter.
bool flag_like(const std::string& text) {
  if (text.size() < 2 || text[0] != '-') return false;
  const char next = text[1] == '-' && text.size() > 2 ? text[2] : text[1];
  return std::isalpha(static_cast<unsigned char>(next)) != 0;
}

// "KEY=value", "--table=orders": where the key ends, npos when the element is none.
std::size_t key_assignment(const std::string& element) {
  const auto eq = element.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 >= element.size()) return std::string::npos;
  std::size_t start = 0;
  while (start < eq && element[start] == '-') ++start;
  if (start == eq || !std::isalpha(static_cast<unsigned char>(element[start]))) return std::string::npos;
  for (std::size_t i = start; i < eq; ++i)
    if (!alnum(element[i]) && element[i] != '_' && element[i] != '-' && element[i] != '.')
      return std::string::npos;
  return eq;
}

// An element without the quotes or brackets code writes around it ("\"bucket\"", "'a'", "[a").
std::string unquoted(std::string text) {
  auto wrapper = [](char c) { return c == '"' || c == '\'' || c == '`' || c == '[' || c == ']'; };
  std::size_t b = 0, e = text.size();
  while (b < e && wrapper(text[b])) ++b;
  while (e > b && wrapper(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// A list of texts handed to code as a command line is one value, its elements in order: a container's
// arguments ["--table", "orders"] pair a flag with what follows it.
std::optional<std::string> joined_arguments(const Json& list) {
  if (!list.is_array() || list.empty()) return std::nullopt;
  std::string joined;
  bool flags = false;
  for (const auto& x : list) {
    if (!x.is_string()) return std::nullopt;
    if (!joined.empty()) joined += ' ';
    joined += x.get_ref<const std::string&>();
    flags = flags || flag_like(x.get_ref<const std::string&>());
  }
  if (!flags) return std::nullopt;
  return joined;
}

// A value with the references a template or runbook writes into it ("{{ TableName }}",
// "${Env}-orders") each made one "{": what they stand for is not known here, and the name of a
// parameter is no value.
std::string without_placeholders(std::string value) {
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"{{", "}}"}, {"${", "}"}})
    for (auto at = value.find(open); at != std::string::npos; at = value.find(open, at + 1)) {
      const auto end = value.find(close, at + open.size());
      if (end == std::string::npos) break;
      value.replace(at, end + close.size() - at, "{");
    }
  return value;
}

// The keys of one element of a value under its key.
void element_uses(std::vector<ValueUse>& uses, const std::string& element, const std::string& key,
                  const std::vector<ResourceType>& types) {
  if (element.empty() || key_names_no_resource(key)) return;
  const std::string shown = shown_text(key, element);
  if (plain_word(element)) {
    // Only as a resource of a type its key names, or of the one type the field holds.
    std::vector<ResourceType> named = types_named_by_key(key);
    if (types.size() == 1) named.push_back(types.front());
    for (auto type : named)
      if (wanted(types, type) && could_be_named(type, element))
        uses.push_back({"P" + to_text(type) + "|" + element, shown});
    return;
  }
  add_uses(uses, value_keys(element), shown);
  // What follows a colon is shown no further: "user:password" reads like "name:alias".
  const auto colon = element.find(':');
  add_uses(uses, name_form_keys(element, types),
           colon == std::string::npos ? shown : shown_text(key, element.substr(0, colon + 1) + "..."));
}

// Keys of a JSON value handed to code, each leaf under its member's name.
void collect_json_uses(const Json& value, const std::string& key, const std::vector<ResourceType>& types,
                       std::vector<ValueUse>& uses, int depth) {
  if (depth > 64) return;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (text[first] == '{' || text[first] == '[') && json_depth_within(text)) {
      Json parsed = Json::parse(text, nullptr, false);
      if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) {
        collect_json_uses(parsed, key, types, uses, depth + 1);
        return;
      }
    }
    for (auto& u : whole_value_uses(text, key, types)) uses.push_back(std::move(u));
  } else if (value.is_array()) {
    if (auto joined = joined_arguments(value)) {
      for (auto& u : whole_value_uses(*joined, key, types)) uses.push_back(std::move(u));
      return;
    }
    for (const auto& v : value) collect_json_uses(v, key, types, uses, depth + 1);
  } else if (value.is_object()) {
    for (const auto& [member, v] : value.items()) {
      if (member.size() >= 2 && member.compare(member.size() - 2, 2, ".$") == 0) continue;
      collect_json_uses(v, member, types, uses, depth + 1);
    }
  }
}

}  // namespace

std::vector<ResourceType> types_named_by_key(const std::string& key) {
  std::vector<ResourceType> types;
  if (auto type = parameter_type(key)) types.push_back(*type);
  const std::vector<std::string> words = key_words(key);
  for (const auto& entry : type_words()) {
    bool named = false;
    for (const auto& w : words)
      named = named || std::find_if(entry.words.begin(), entry.words.end(),
                                    [&](const char* x) { return w == x; }) != entry.words.end();
    for (std::size_t i = 0; !named && i + 1 < words.size(); ++i)
      for (const auto& [a, b] : entry.pairs) named = named || (words[i] == a && words[i + 1] == b);
    if (named && std::find(types.begin(), types.end(), entry.type) == types.end())
      types.push_back(entry.type);
  }
  return types;
}

bool key_names_no_resource(const std::string& key) {
  // The awslogs log driver's options other than its group, and the CloudWatch output plugin's settings
  // for the streams it writes (FireLens): a stream prefix, a format or a mode is no resource's name.
  static const char* const KEYS[] = {
      "awslogs-stream-prefix",
      "awslogs-stream",
      "awslogs-datetime-format",
      "awslogs-multiline-pattern",
      "awslogs-create-group",
      "awslogs-region",
      "awslogs-endpoint",
      "awslogs-credentials-endpoint",
      "awslogs-force-flush-interval-seconds",
      "mode",
      "max-buffer-size",
      "log_stream_prefix",
      "log_stream_name",
      "auto_create_group",
      "log_key",
      "log_format",
      "log_retention_days",
  };
  const std::string k = lower(key);
  return std::find_if(std::begin(KEYS), std::end(KEYS), [&](const char* x) { return k == x; }) !=
         std::end(KEYS);
}

bool could_be_named(ResourceType type, const std::string& name) {
  const std::size_t n = name.size();
  auto prefixed = [&](const char* prefix) {
    const std::size_t p = std::strlen(prefix);
    return name.compare(0, p, prefix) == 0 && prefixed_id(name);
  };
  switch (type) {
    case ResourceType::BUCKET:
      return n >= 3 && n <= 63 && alnum(name.front()) && alnum(name.back()) &&
             std::all_of(name.begin(), name.end(), [](char c) {
               return std::islower(static_cast<unsigned char>(c)) ||
                      std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-';
             });
    case ResourceType::LOG_GROUP:
      return n >= 1 && n <= 512 && all_of_chars(name, "_-/.#");
    case ResourceType::TABLE:
      return n >= 3 && n <= 255 && all_of_chars(name, "_.-");
    case ResourceType::FUNCTION:
      return n >= 1 && n <= 64 && all_of_chars(name, "_-");
    case ResourceType::SECRET:
      return n >= 1 && n <= 512 && all_of_chars(name, "/_+=.@-");
    case ResourceType::REPOSITORY:
      return n >= 2 && n <= 256 && alnum(name.front()) && lower(name) == name && all_of_chars(name, "._/-");
    case ResourceType::DATABASE:
      return n >= 1 && n <= 63 && std::isalpha(static_cast<unsigned char>(name.front())) &&
             name.back() != '-' && all_of_chars(name, "-");
    case ResourceType::CLUSTER:
      return n >= 1 && n <= 255 && all_of_chars(name, "_-");
    case ResourceType::ENDPOINT:
      return n >= 1 && n <= 63 && alnum(name.front()) && all_of_chars(name, "-");
    case ResourceType::LOAD_BALANCER:
      return n >= 1 && n <= 32 && alnum(name.front()) && alnum(name.back()) && all_of_chars(name, "-");
    case ResourceType::INSTANCE:
      return prefixed("i-");
    case ResourceType::IMAGE:
      return prefixed("ami-");
    case ResourceType::SNAPSHOT:
      return prefixed("snap-");
    case ResourceType::VOLUME:
      return prefixed("vol-");
    case ResourceType::SECURITY_GROUP:
      return prefixed("sg-");
    case ResourceType::NAT_GATEWAY:
      return prefixed("nat-");
    case ResourceType::IMAGE_DIGEST:
      return n == 71 && name.compare(0, 7, "sha256:") == 0 &&
             std::all_of(name.begin() + 7, name.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }
  return false;
}

std::vector<std::string> name_form_keys(const std::string& element, const std::vector<ResourceType>& types) {
  std::vector<std::string> keys;
  if (element.empty() || element.find("://") != std::string::npos || parse_arn(element)) return keys;
  auto bucket = [&](const std::string& name) {
    if (!could_be_named(ResourceType::BUCKET, name)) return;
    keys.push_back("P" + to_text(ResourceType::BUCKET) + "|" + name);
    keys.push_back("B" + name);
  };
  const auto slash = element.find('/');
  const auto colon = element.find(':');
  if (wanted(types, ResourceType::BUCKET)) {
    // "bucket/incoming/" (a bucket and a prefix, as CodeBuild and code write it); "/path" is a file's.
    if (slash != std::string::npos && slash > 0 && (colon == std::string::npos || colon > slash))
      bucket(element.substr(0, slash));
    if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || slash > colon))
      bucket(element.substr(0, colon));  // "bucket:prefix"
  }
  if (wanted(types, ResourceType::FUNCTION))
    for (auto& k : function_name_keys(element)) keys.push_back(std::move(k));
  // "name:json-key[:version-stage[:version-id]]": the form CodeBuild and ECS take a secret's value in.
  if (wanted(types, ResourceType::SECRET) && colon != std::string::npos && colon > 0) {
    const std::string name = element.substr(0, colon);
    if (could_be_named(ResourceType::SECRET, name))
      keys.push_back("P" + to_text(ResourceType::SECRET) + "|" + name);
  }
  return keys;
}

std::vector<ValueUse> whole_value_uses(const std::string& written, const std::string& key,
                                       const std::vector<ResourceType>& types) {
  std::vector<ValueUse> uses;
  if (key_names_no_resource(key)) return uses;
  // "a-bkt;b-bkt", "orders,customers", "/ecs/web /ecs/worker", "--table orders --bucket b-1": each
  // element is a value of its own, under the flag before it or the key it carries.
  const std::string value = without_placeholders(written);
  std::string flag;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto j = value.find_first_of(";|, \t\r\n", i);
    const std::string element = unquoted(value.substr(i, j == std::string::npos ? std::string::npos : j - i));
    i = j == std::string::npos ? value.size() : j + 1;
    if (element.empty()) continue;
    if (const auto eq = key_assignment(element); eq != std::string::npos) {
      element_uses(uses, element, flag.empty() ? key : flag, types);
      element_uses(uses, unquoted(element.substr(eq + 1)), element.substr(0, eq), types);
      flag.clear();
      continue;
    }
    if (flag_like(element)) {
      flag = element;
      continue;
    }
    element_uses(uses, element, flag.empty() ? key : flag, types);
    flag.clear();
  }
  // The distinctive identifiers anywhere in it, after the elements: a use is shown with its key where
  // an element is the identifier whole ("AMI=ami-0abc").
  for (auto& u : text_uses(written)) uses.push_back(std::move(u));
  return uses;
}

std::vector<std::string> whole_value_keys(const std::string& value, const std::string& key,
                                          const std::vector<ResourceType>& types) {
  return keys_of(whole_value_uses(value, key, types));
}

std::vector<ValueUse> json_value_uses(const Json& value, const std::string& key,
                                      const std::vector<ResourceType>& types) {
  std::vector<ValueUse> uses;
  collect_json_uses(value, key, types, uses, 0);
  return uses;
}

std::vector<std::string> s3_location_keys(const std::string& value) {
  const std::string location = trimmed(value);
  if (location.empty()) return {};
  if (auto arn = parse_arn(location)) {
    std::vector<std::string> keys = value_keys(location);
    // "arn:aws:s3:<region>:<account>:bucket/<name>", the form S3 Control documents a Storage Lens export
    // bucket in (elsewhere a bucket's ARN has neither region nor account).
    if (arn->service == "s3" && !(arn->region.empty() && arn->account.empty()) &&
        arn->resource.compare(0, 7, "bucket/") == 0)
      add_bucket_keys(keys, arn->resource.substr(7, arn->resource.find('/', 7) - 7));
    return keys;
  }
  // Where a bucket's name stands, an access point's alias may stand too: each bucket is also keyed as
  // written, which the alias's candidate carries.
  std::vector<std::string> keys;
  auto bucket = [&](const std::string& name) {
    if (name.empty()) return;
    keys.push_back("=" + name);
    add_bucket_keys(keys, name);
  };
  const std::string uri = lower_scheme(location);
  if (!s3_uri_keys(uri).empty()) {
    const std::string rest = uri.substr(uri.find("://") + 3);
    if (rest.compare(0, 4, "arn:") == 0 && parse_arn(rest)) return value_keys(rest);  // an access point's ARN
    bucket(rest.substr(0, rest.find_first_of("/?#")));
    return keys;
  }
  const auto dns = dns_keys(location);
  if (std::any_of(dns.begin(), dns.end(), [](const std::string& k) { return k[0] == 'B'; })) {
    keys.insert(keys.end(), dns.begin(), dns.end());  // an S3 host or URL: "b.s3.amazonaws.com"
    return keys;
  }
  if (location.find("://") != std::string::npos) return keys;  // another scheme's URL: no bucket
  // A bare name, "bucket/prefix" (CodeBuild) or "/bucket/prefix" (Transfer Family home directories).
  const std::size_t start = location[0] == '/' ? 1 : 0;
  bucket(location.substr(start, location.find('/', start) - start));
  return keys;
}

std::vector<std::string> function_name_keys(const std::string& value) {
  std::vector<std::string> keys;
  if (value.empty() || parse_arn(value)) return keys;
  const auto first = value.find(':');
  if (first == std::string::npos) return keys;
  // "123456789012:function:name[:qualifier]", the partial ARN Lambda and Step Functions accept.
  if (value.compare(first, 10, ":function:") == 0 && first == 12 &&
      std::all_of(value.begin(), value.begin() + 12,
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    add_value_arn_keys(keys, Arn{.service = "lambda",
                                 .region = "*",
                                 .account = value.substr(0, 12),
                                 .resource = value.substr(first + 1)});
    return keys;
  }
  // "name:qualifier" (a version or an alias).
  const std::string name = value.substr(0, first);
  if (value.find(':', first + 1) == std::string::npos && !name.empty() &&
      std::all_of(name.begin(), name.end(), [](char c) { return id_char(c); }))
    keys.push_back("P" + to_text(ResourceType::FUNCTION) + "|" + name);
  return keys;
}

std::vector<std::string> s3_uri_keys(const std::string& value) {
  std::vector<std::string> keys;
  // Hadoop's connectors (EMR, Glue) write the same bucket as "s3a://" or "s3n://".
  std::size_t start = 0;
  for (std::string_view scheme : {"s3://", "s3a://", "s3n://"})
    if (value.compare(0, scheme.size(), scheme) == 0) start = scheme.size();
  if (start == 0) return keys;
  const std::string rest = value.substr(start);
  // The AWS CLI takes an access point's ARN where the bucket stands ("s3://arn:aws:s3:REGION:ACCOUNT:
  // accesspoint/NAME/prefix"): the ARN, not its first segment, names it.
  if (rest.compare(0, 4, "arn:") == 0 && parse_arn(rest)) return value_keys(rest);
  add_bucket_keys(keys, rest.substr(0, rest.find_first_of("/?#")));
  return keys;
}

std::vector<std::string> dns_keys(const std::string& value) {
  std::vector<std::string> keys;
  if (auto ip = ip_address(value)) return {address_key(*ip)};  // a record holding an instance's address
  if (auto ip = ip_address(url_host(value));
      ip && (value.find("://") != std::string::npos || host_and_port(value)))
    return {address_key(*ip)};  // a URL to an address: "jdbc:mysql://10.0.3.7:3306/app", "http://[2600::5]/"
  auto host = dns_host(value);
  if (!host) return keys;
  keys.push_back("D" + *host);
  if (auto bucket = bucket_of_s3_host(*host, value)) keys.push_back("B" + *bucket);
  return keys;
}

bool private_address(const std::string& address) {
  const auto ip = ip_address(address);
  if (!ip) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, ip->c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    auto within = [a](std::uint32_t base, int bits) { return (a >> (32 - bits)) == (base >> (32 - bits)); };
    return within(0x0A000000u, 8) || within(0xAC100000u, 12) || within(0xC0A80000u, 16) ||
           within(0x64400000u, 10) || within(0xC6120000u, 15) || within(0xA9FE0000u, 16);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip->c_str(), &v6) != 1) return false;
  return (v6.s6_addr[0] & 0xFE) == 0xFC || (v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80);
}

std::vector<std::string> in_vpc(std::vector<std::string> keys, const std::string& vpc_id) {
  if (vpc_id.empty()) return keys;
  for (auto& k : keys)
    if (k.size() > 1 && k[0] == 'I' && k.find('|') == std::string::npos && private_address(k.substr(1)))
      k = "I" + vpc_id + "|" + k.substr(1);
  return keys;
}

std::string usual_arn(ResourceType type, const std::string& id, const std::string& region,
                      const std::string& account_id) {
  if (id.empty() || id.rfind("arn:", 0) == 0) return "";
  const std::string head = "arn:" + partition_of_region(region) + ":";
  const std::string& a = account_id;
  switch (type) {
    case ResourceType::INSTANCE:
      return head + "ec2:" + region + ":" + a + ":instance/" + id;
    case ResourceType::IMAGE:
      return head + "ec2:" + region + "::image/" + id;
    case ResourceType::SNAPSHOT:
      return head + "ec2:" + region + "::snapshot/" + id;
    case ResourceType::VOLUME:
      return head + "ec2:" + region + ":" + a + ":volume/" + id;
    case ResourceType::SECURITY_GROUP:
      return head + "ec2:" + region + ":" + a + ":security-group/" + id;
    case ResourceType::NAT_GATEWAY:
      return head + "ec2:" + region + ":" + a + ":natgateway/" + id;
    case ResourceType::FUNCTION:
      return head + "lambda:" + region + ":" + a + ":function:" + id;
    case ResourceType::LOG_GROUP:
      return head + "logs:" + region + ":" + a + ":log-group:" + id;
    case ResourceType::BUCKET:
      return head + "s3:::" + id;
    case ResourceType::TABLE:
      return head + "dynamodb:" + region + ":" + a + ":table/" + id;
    case ResourceType::REPOSITORY:
      return head + "ecr:" + region + ":" + a + ":repository/" + id;
    case ResourceType::SECRET:
      return head + "secretsmanager:" + region + ":" + a + ":secret:" + id;
    case ResourceType::DATABASE:
      return head + "rds:" + region + ":" + a + ":db:" + id;
    default:
      return "";  // clusters, endpoints, load balancers and digests: the rule gives the ARN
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
    if (auto ip = ip_address(text)) {
      keys.push_back(address_key(*ip));  // named by any source that does not say which VPC holds it
    } else if (auto arn = parse_arn(text)) {
      // The candidate's own ARN names its account; an ARN that leaves the account out matches it too.
      std::vector<std::string> own = {arn->account, ""};
      if (arn->account.empty()) own = accounts;
      add_candidate_arn_keys(keys, *arn, own);
    } else if (auto host = dns_host(text)) {
      keys.push_back("D" + *host);  // a load balancer's DNS name, named in any case
    }
  };
  add_text(candidate.id);
  add_text(candidate.arn);
  for (const auto& alias : candidate.aliases) add_text(alias);
  for (const auto& [vpc, address] : candidate.vpc_addresses)
    if (auto ip = ip_address(address)) {
      keys.push_back(address_key(*ip));
      if (!vpc.empty() && private_address(*ip)) keys.push_back("I" + vpc + "|" + *ip);
    }
  if (candidate.type == ResourceType::BUCKET && !candidate.id.empty())
    keys.push_back("B" + lower(candidate.id));
  // Its name as an API parameter of its own type holds it (see parameter_keys).
  if (!candidate.id.empty()) keys.push_back("P" + to_text(candidate.type) + "|" + candidate.id);
  const std::string usual =
      usual_arn(candidate.type, candidate.id, region, account_known(account_id) ? account_id : "*");
  if (auto arn = parse_arn(usual))
    add_candidate_arn_keys(keys, *arn, arn->account.empty() ? std::vector<std::string>{""} : accounts);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<std::string> access_point_keys(const std::string& arn, const std::string& alias,
                                           const std::string& account_id) {
  // The alias is a bucket's name to S3 (the candidate's forms of a name); the ARN an ARN of the
  // candidate's; the hosts DNS names.
  Candidate through{.type = ResourceType::BUCKET, .id = alias, .arn = arn, .aliases = {}};
  std::string region;
  if (const auto parsed = parse_arn(arn); parsed && parsed->service == "s3" && !parsed->account.empty() &&
                                          parsed->resource.compare(0, 12, "accesspoint/") == 0) {
    region = parsed->region;
    const std::string name = parsed->resource.substr(12, parsed->resource.find('/', 12) - 12);
    const std::string suffix =
        arn.compare(0, 11, "arn:aws-cn:") == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
    if (!name.empty() && region.empty()) {
      // A Multi-Region Access Point ("arn:aws:s3::ACCOUNT:accesspoint/ALIAS.mrap"): one global host.
      through.aliases.push_back(name + ".accesspoint.s3-global" + suffix);
    } else if (!name.empty()) {
      for (std::string_view endpoint : {"s3-accesspoint.", "s3-accesspoint.dualstack.",
                                        "s3-accesspoint-fips.", "s3-accesspoint-fips.dualstack."})
        through.aliases.push_back(name + "-" + parsed->account + "." + std::string(endpoint) + region +
                                  suffix);
    }
  }
  if (through.id.empty() && through.arn.empty()) return {};
  return candidate_keys(through, region, account_id);
}

namespace {

// The parameter names that name their type: the parameter is the resource's name, id or list of them
// by definition ("FunctionName" of a Lambda invocation, "SourceImageId" of an image's copy, an SSM
// Automation step's "SecurityGroupIds", a template's "InputBucket"), so the whole value is compared as a
// name of that type only. A name ending in one of these at a word's start ("SourceImageId",
// "ArtifactBucket") names the same type.
struct TypedName {
  const char* name;
  ResourceType type;
};
constexpr TypedName TYPED_NAMES[] = {
    {"FunctionName", ResourceType::FUNCTION},
    {"FunctionNames", ResourceType::FUNCTION},
    {"TableName", ResourceType::TABLE},
    {"TableNames", ResourceType::TABLE},
    {"Bucket", ResourceType::BUCKET},
    {"BucketName", ResourceType::BUCKET},
    {"BucketNames", ResourceType::BUCKET},
    {"LogGroup", ResourceType::LOG_GROUP},
    {"LogGroupName", ResourceType::LOG_GROUP},
    {"LogGroupNames", ResourceType::LOG_GROUP},
    {"SecretId", ResourceType::SECRET},
    {"SecretName", ResourceType::SECRET},
    {"RepositoryName", ResourceType::REPOSITORY},
    {"EndpointName", ResourceType::ENDPOINT},
    {"DBInstanceIdentifier", ResourceType::DATABASE},
    {"DBClusterIdentifier", ResourceType::DATABASE},
    {"ClusterIdentifier", ResourceType::CLUSTER},
    {"LoadBalancerName", ResourceType::LOAD_BALANCER},
    {"LoadBalancerNames", ResourceType::LOAD_BALANCER},
    {"ImageId", ResourceType::IMAGE},
    {"ImageIds", ResourceType::IMAGE},
    {"AmiId", ResourceType::IMAGE},
    {"SnapshotId", ResourceType::SNAPSHOT},
    {"SnapshotIds", ResourceType::SNAPSHOT},
    {"VolumeId", ResourceType::VOLUME},
    {"VolumeIds", ResourceType::VOLUME},
    {"InstanceId", ResourceType::INSTANCE},
    {"InstanceIds", ResourceType::INSTANCE},
    {"SecurityGroupId", ResourceType::SECURITY_GROUP},
    {"SecurityGroupIds", ResourceType::SECURITY_GROUP},
    {"NatGatewayId", ResourceType::NAT_GATEWAY},
};

std::optional<ResourceType> parameter_type(const std::string& key) {
  if (key.empty()) return std::nullopt;
  // The ECS and Batch log driver's option.
  if (key == "awslogs-group") return ResourceType::LOG_GROUP;
  const TypedName* best = nullptr;
  for (const auto& typed : TYPED_NAMES) {
    const std::string_view name = typed.name;
    if (key.size() < name.size()) continue;
    const std::size_t at = key.size() - name.size();
    bool matches = false;
    if (at == 0) {
      // JSON services write the same parameter with a lower-case first letter ("tableName").
      matches = std::toupper(static_cast<unsigned char>(key[0])) == name[0] &&
                key.compare(1, std::string::npos, name.substr(1)) == 0;
    } else {
      // "SourceImageId", "ArtifactBucket": the type's name starts a word of the parameter's.
      matches = key.compare(at, std::string::npos, name) == 0;
    }
    if (matches && (!best || name.size() > std::strlen(best->name))) best = &typed;
  }
  if (best) return best->type;
  return std::nullopt;
}

// A text a document writes where a value goes that is no value itself: a runbook's parameter reference
// ("{{ FunctionName }}", "{{ssm:/app/fn}}"), a template's substitution ("${Env}-orders"), a path into a
// state's input ("$.table"), a parameter an image is resolved from ("resolve:ssm:...").
bool placeholder(const std::string& text) {
  return text.find("{{") != std::string::npos || text.find("${") != std::string::npos ||
         text.rfind("$.", 0) == 0 || text.rfind("$$.", 0) == 0 || text.rfind("resolve:", 0) == 0;
}

// The members of an object that say in which region its names live: a Region of its own ("Region" of a
// pipeline's action, the log driver's "awslogs-region"), or the region a copy reads its source from
// ("SourceRegion" of an image's or a snapshot's copy: its "Source..." names) or writes to.
std::string region_member(const Json& object, std::initializer_list<const char*> names) {
  if (!object.is_object()) return "";
  for (const char* name : names)
    if (auto it = object.find(name);
        it != object.end() && it->is_string() && region_code(it->get<std::string>()))
      return it->get<std::string>();
  return "";
}

// The region the names of an object live in, for a parameter of that object; "" when it says none.
std::string region_for(const Json& object, const std::string& key, const std::string& inherited) {
  if (key.rfind("Source", 0) == 0)
    if (auto r = region_member(object, {"SourceRegion", "sourceRegion"}); !r.empty()) return r;
  if (key.rfind("Destination", 0) == 0)
    if (auto r = region_member(object, {"DestinationRegion", "destinationRegion"}); !r.empty()) return r;
  if (auto r = region_member(object, {"Region", "region", "awslogs-region"}); !r.empty()) return r;
  return inherited;
}

struct ParameterWalk {
  std::vector<std::string>& out;
  const std::string& home;  // the region the document was read in ("" not known)
};

void add_named(const ParameterWalk& walk, ResourceType type, const std::string& name,
               const std::string& region) {
  if (name.empty() || placeholder(name) || parse_arn(name)) return;  // an ARN is read as one anyway
  std::vector<std::string> keys = {"P" + to_text(type) + "|" + name};
  // The forms a name of the type is written in, as in any other field: a function with its version or
  // alias ("export:prod") or by its partial ARN, a bucket with a prefix, a secret with its JSON key.
  for (auto& k : name_form_keys(name, {type})) keys.push_back(std::move(k));
  // A name placed in another region is that region's resource, not the home region's namesake. Where
  // the home region is not known, both may be meant.
  if (!region.empty() && region != walk.home) {
    auto placed = placed_in_region(keys, {type}, region);
    if (!walk.home.empty()) keys.clear();
    keys.insert(keys.end(), placed.begin(), placed.end());
  }
  for (auto& k : keys) walk.out.push_back(std::move(k));
}

// A typed parameter's value: a name, a list of names, or a declared parameter whose default is one
// (a runbook's or a template's "parameters" section: {"FunctionName": {"type": "String", "default": "x"}}).
void add_typed_value(const ParameterWalk& walk, ResourceType type, const Json& value,
                     const std::string& region) {
  if (value.is_string()) {
    add_named(walk, type, value.get<std::string>(), region);
  } else if (value.is_array()) {
    for (const auto& x : value)
      if (x.is_string()) add_named(walk, type, x.get<std::string>(), region);
  } else if (value.is_object()) {
    for (const char* member : {"default", "Default", "DefaultValue"})
      if (auto it = value.find(member); it != value.end()) add_typed_value(walk, type, *it, region);
  }
}

void collect_parameter_keys(const ParameterWalk& walk, const Json& value, const std::string& inherited,
                            int depth) {
  if (depth > 64) return;
  if (value.is_array()) {
    for (const auto& v : value) collect_parameter_keys(walk, v, inherited, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  const std::string own = region_for(value, "", inherited);
  // A declared parameter written as a list entry: {"Name": "InputBucket", "DefaultValue": "x"} (a
  // SageMaker pipeline), {"ParameterKey": "TableName", "ParameterValue": "orders"} (a stack's).
  struct Declared {
    const char* name;
    const char* values[2];
  };
  static constexpr Declared DECLARED[] = {{"Name", {"DefaultValue", "Default"}},
                                          {"name", {"defaultValue", "default"}},
                                          {"ParameterKey", {"ParameterValue", nullptr}}};
  for (const auto& declared : DECLARED) {
    auto n = value.find(declared.name);
    if (n == value.end() || !n->is_string()) continue;
    if (auto type = parameter_type(n->get<std::string>()))
      for (const char* member : declared.values)
        if (member)
          if (auto v = value.find(member); v != value.end()) add_typed_value(walk, *type, *v, own);
  }
  for (const auto& [key, v] : value.items()) {
    // "TableName.$" is a path into the state's input, not a name.
    if (auto type = parameter_type(key)) add_typed_value(walk, *type, v, region_for(value, key, inherited));
    collect_parameter_keys(walk, v, own, depth + 1);
  }
}

// The members through which a document hands values to code: a Lambda invocation's payload and a
// nested execution's input in a state machine's task or a runbook's step, a script step's input, the
// environment a pipeline's processing or training step runs with, the arguments of its container (a
// member ending ".$" is a path, not a value).
bool handing_member(const std::string& key) {
  return key == "Payload" || key == "Input" || key == "InputPayload" || key == "Environment" ||
         key == "ContainerArguments";
}

// The members of a handed value that name a variable rather than hold one ({"name": "TABLE",
// "value": "orders"}).
bool variable_name_member(const std::string& key) {
  return key == "name" || key == "Name" || key == "key" || key == "Key";
}

// The texts a document hands to code, each under the name of what holds it: the member's, or the
// variable's a {"name": "TABLE", "value": "orders"} entry sets.
void collect_handed_values(const Json& value, std::vector<std::pair<std::string, std::string>>& out,
                           const std::string& key, bool handed, int depth) {
  if (depth > 64) return;
  if (value.is_string()) {
    if (!handed) return;
    const std::string& text = value.get_ref<const std::string&>();
    // A payload written as JSON text (an SSM runbook's "Payload": "{\"table\": \"orders\"}"): its values.
    if (auto inner = parsed_document(text); inner && inner->is_object()) {
      collect_handed_values(*inner, out, key, true, depth + 1);
      return;
    }
    out.emplace_back(key, text);
    return;
  }
  if (value.is_array()) {
    if (auto joined = joined_arguments(value); joined && handed) {
      out.emplace_back(key, *joined);
      return;
    }
    for (const auto& v : value) collect_handed_values(v, out, key, handed, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  std::string variable;
  if (handed)
    for (const auto& [member, v] : value.items())
      if (variable_name_member(member) && v.is_string() && variable.empty()) variable = v.get<std::string>();
  for (const auto& [member, v] : value.items()) {
    if (member.size() >= 2 && member.compare(member.size() - 2, 2, ".$") == 0) continue;
    if (handed && variable_name_member(member) && v.is_string()) continue;
    const bool variable_value = handed && !variable.empty() && (member == "value" || member == "Value");
    collect_handed_values(v, out, variable_value ? variable : member, handed || handing_member(member),
                          depth + 1);
  }
}

// The document a value holds: a parsed JSON or YAML text, or the value itself.
const Json* document_of(const Json& value, std::optional<Json>& parsed) {
  if (!value.is_string()) return &value;
  parsed = parsed_document(value.get_ref<const std::string&>());
  return parsed ? &*parsed : nullptr;
}

}  // namespace

std::optional<Json> parsed_document(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  if ((text[first] == '{' || text[first] == '[') && json_depth_within(text)) {
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  // YAML: only a mapping or a sequence is a document (a lone line of text is a scalar).
  if (text.find(':') == std::string::npos && text.find("- ") == std::string::npos) return std::nullopt;
  return yaml_document(text);
}

bool region_code(const std::string& text) {
  // "<area>-[<kind>-]<direction>-<number>": "eu-west-1", "us-gov-west-1", "ap-southeast-7".
  static const std::regex REGION(R"(^[a-z]{2}(-[a-z]+)+-[0-9]{1,2}$)");
  return text.size() <= 32 && std::regex_match(text, REGION);
}

std::vector<std::string> placed_in_region(const std::vector<std::string>& keys,
                                          const std::vector<ResourceType>& types, const std::string& region) {
  std::vector<std::string> out;
  auto place = [&](ResourceType type, const std::string& name) {
    // A partial ARN or a function's qualifier: its name alone ("worker:live" is "worker" there).
    std::string bare = name;
    if (type == ResourceType::FUNCTION)
      if (const auto colon = bare.find(':'); colon != std::string::npos) bare.resize(colon);
    if (auto arn = parse_arn(usual_arn(type, bare, region, ""))) add_value_arn_keys(out, *arn);
  };
  for (const auto& k : keys) {
    if (k.rfind('P', 0) == 0) {
      const auto bar = k.find('|');
      if (bar == std::string::npos) continue;
      try {
        place(resource_type_from_text(k.substr(1, bar - 1)), k.substr(bar + 1));
      } catch (const std::invalid_argument&) {
      }
      continue;
    }
    const bool bare_name = k.rfind('=', 0) == 0 && k.rfind("=arn:", 0) != 0 && k.rfind("=sha256:", 0) != 0 &&
                           k.find(".dkr.ecr.") == std::string::npos && !ip_address(k.substr(1));
    if (!bare_name) {
      out.push_back(k);  // what carries its own region or none (an ARN, a host, a bucket, an address)
      continue;
    }
    for (auto type : types) place(type, k.substr(1));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> handed_value_keys(const Json& document) {
  std::optional<Json> parsed;
  const Json* doc = document_of(document, parsed);
  if (!doc) return {};
  std::vector<std::pair<std::string, std::string>> values;
  collect_handed_values(*doc, values, "", false, 0);
  std::vector<std::string> keys;
  for (const auto& [key, v] : values)
    for (auto& k : whole_value_keys(v, key, {})) keys.push_back(std::move(k));
  return keys;
}

std::vector<std::string> parameter_keys(const Json& value, const std::string& region) {
  std::vector<std::string> out;
  std::optional<Json> parsed;
  const Json* doc = document_of(value, parsed);
  if (!doc) return out;
  collect_parameter_keys(ParameterWalk{.out = out, .home = region}, *doc, "", 0);
  return out;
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

std::string percent_decoded(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];  // "+" stays: IAM encodes a space as "%20"
  }
  return out;
}

bool looks_percent_encoded(const std::string& text) {
  // An IAM policy document as IAM answers it: "%7B%22Version%22..." (never a raw "{").
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  return text.compare(first, 3, "%7B") == 0 || text.compare(first, 3, "%7b") == 0;
}

}  // namespace drossmark::references
