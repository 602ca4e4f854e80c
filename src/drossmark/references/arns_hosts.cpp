// ARNs and hosts: the keys of a value that is (or holds) an ARN, a registry image URI, a DNS name or an
// S3 URI, the distinctive identifiers of free text, and the keys of a candidate.

#include <algorithm>
#include <cctype>
#include <regex>

#include "drossmark/references/matching_parts.hpp"
#include "drossmark/references/source_table.hpp"

namespace drossmark::references {

using namespace parts;

std::optional<Arn> parts::parse_arn(std::string_view text) {
  if (text.substr(0, 4) != "arn:") return std::nullopt;
  std::size_t pos = 4;
  std::string field[4];
  for (int i = 0; i < 4; ++i) {  // partition, service, region, account
    const auto colon = text.find(':', pos);
    if (colon == std::string_view::npos) return std::nullopt;
    field[i] = std::string(text.substr(pos, colon - pos));
    pos = colon + 1;
  }
  if (pos >= text.size() || field[1].empty()) return std::nullopt;
  return Arn{.service = field[1],
             .region = field[2],
             .account = field[3],
             .resource = std::string(text.substr(pos))};
}

namespace {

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

}  // namespace

// The keys of a value's ARN: under its account (a literal "*" read as the wildcard) and under "*".
void parts::add_value_arn_keys(std::vector<std::string>& keys, const Arn& arn) {
  add_arn_keys(keys, arn, {arn.account == "*" ? std::string(WILDCARD) : arn.account, "*"});
}

namespace {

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

}  // namespace

bool parts::id_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

std::string parts::lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

namespace {

// Text that cannot be inside an identifier of interest: a word of free text ends there.
bool word_break(char c) {
  return std::isspace(static_cast<unsigned char>(c)) ||
         std::string_view("\"'`,;()[]{}<>|\\=").find(c) != std::string_view::npos;
}

}  // namespace

// Where an ARN starts in a word ("Resource:arn:aws:..." or "arn:aws:..."), npos when none does.
std::size_t parts::find_arn(const std::string& word) {
  for (auto pos = word.find("arn:"); pos != std::string::npos; pos = word.find("arn:", pos + 1))
    if ((pos == 0 || !std::isalnum(static_cast<unsigned char>(word[pos - 1]))) &&
        parse_arn(std::string_view(word).substr(pos)))
      return pos;
  return std::string::npos;
}

std::string parts::lower_scheme(const std::string& word) {
  const auto colon = word.find("://");
  if (colon == std::string::npos || colon > 5) return word;
  return lower(word.substr(0, colon)) + word.substr(colon);
}

namespace {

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

}  // namespace

// The host part of a URL or "host:port", as written (an IPv4 address stays one).
std::string parts::url_host(const std::string& value) {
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

namespace {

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

// The end of a template's placeholder starting at `at` ("${AWS::Region}", "{{ region }}"), npos when none
// starts there.
std::size_t placeholder_end(const std::string& text, std::size_t at) {
  if (text.compare(at, 2, "${") == 0) {
    const auto end = text.find('}', at + 2);
    return end == std::string::npos ? end : end + 1;
  }
  if (text.compare(at, 2, "{{") == 0) {
    const auto end = text.find("}}", at + 2);
    return end == std::string::npos ? end : end + 2;
  }
  return std::string::npos;
}

}  // namespace

std::string parts::arn_placeholders_as_wildcards(const std::string& text) {
  if (text.find("arn:") == std::string::npos ||
      (text.find("${") == std::string::npos && text.find("{{") == std::string::npos))
    return text;
  std::string out;
  std::size_t done = 0;
  for (auto at = text.find("arn:"); at != std::string::npos; at = text.find("arn:", at + 4)) {
    if (at < done || (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1])))) continue;
    // Partition, service, region, account: each written, or (all but the service) a placeholder.
    std::string field[4];
    std::size_t pos = at + 4;
    bool whole = true, templated = false;
    for (int k = 0; k < 4 && whole; ++k) {
      if (const auto end = k == 1 ? std::string::npos : placeholder_end(text, pos); end != std::string::npos) {
        whole = end < text.size() && text[end] == ':';
        field[k] = k == 0 ? "aws" : "*";
        templated = true;
        pos = end + 1;
        continue;
      }
      std::size_t end = pos;
      while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                   std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-'))
        ++end;
      whole = end < text.size() && text[end] == ':' && (k != 1 || end > pos);
      field[k] = text.substr(pos, end - pos);
      pos = end + 1;
    }
    if (!whole || !templated) continue;
    out += text.substr(done, at - done) + "arn:" + field[0] + ":" + field[1] + ":" + field[2] + ":" + field[3] + ":";
    done = pos;
  }
  return out + text.substr(done);
}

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

void parts::add_bucket_keys(std::vector<std::string>& keys, const std::string& bucket) {
  if (bucket.empty()) return;
  keys.push_back("As3|||" + bucket);
  keys.push_back("As3||*|" + bucket);
  keys.push_back("B" + lower(bucket));
}

namespace {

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

}  // namespace

std::string parts::shown_text(const std::string& key, const std::string& text) {
  std::string out = key.empty() ? text : key + "=" + text;
  if (out.size() > SHOWN_MAX) out = out.substr(0, SHOWN_MAX - 3) + "...";
  return out;
}

void parts::add_uses(std::vector<ValueUse>& uses, const std::vector<std::string>& keys, const std::string& shown) {
  for (const auto& k : keys) uses.push_back({k, shown});
}

// The distinctive identifiers in free text, each shown as itself (a URL's host, never its user or
// password).
std::vector<ValueUse> parts::text_uses(const std::string& written) {
  std::vector<ValueUse> uses;
  // A template's ARN of its own region and account ("arn:aws:dynamodb:${AWS::Region}:...") is read as one.
  const std::string text = arn_placeholders_as_wildcards(written);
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

std::vector<std::string> parts::keys_of(const std::vector<ValueUse>& uses) {
  std::vector<std::string> keys;
  keys.reserve(uses.size());
  for (const auto& u : uses) keys.push_back(u.key);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<std::string> text_keys(const std::string& text) {
  return keys_of(text_uses(text));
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

std::string usual_arn(ResourceType type, const std::string& id, const std::string& region,
                      const std::string& account_id) {
  if (id.empty() || id.rfind("arn:", 0) == 0) return "";
  const std::string head = "arn:" + partition_of_region(region) + ":";
  // "arn:<partition>:<service>:<region>:<account>:<kind><id>"; images and snapshots name no account.
  auto arn = [&](const char* service, const std::string& account, const char* kind) {
    return head + service + ":" + region + ":" + account + ":" + kind + id;
  };
  const std::string& a = account_id;
  switch (type) {
    case ResourceType::INSTANCE:
      return arn("ec2", a, "instance/");
    case ResourceType::IMAGE:
      return arn("ec2", "", "image/");
    case ResourceType::SNAPSHOT:
      return arn("ec2", "", "snapshot/");
    case ResourceType::VOLUME:
      return arn("ec2", a, "volume/");
    case ResourceType::SECURITY_GROUP:
      return arn("ec2", a, "security-group/");
    case ResourceType::NAT_GATEWAY:
      return arn("ec2", a, "natgateway/");
    case ResourceType::FUNCTION:
      return arn("lambda", a, "function:");
    case ResourceType::LOG_GROUP:
      return arn("logs", a, "log-group:");
    case ResourceType::BUCKET:
      return head + "s3:::" + id;
    case ResourceType::TABLE:
      return arn("dynamodb", a, "table/");
    case ResourceType::REPOSITORY:
      return arn("ecr", a, "repository/");
    case ResourceType::SECRET:
      return arn("secretsmanager", a, "secret:");
    case ResourceType::DATABASE:
      return arn("rds", a, "db:");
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

std::vector<std::string> possible_keys(const Candidate& candidate) {
  std::vector<std::string> out;
  if (!candidate.id.empty()) out.push_back(possible_key(candidate.type, candidate.id));
  // A grant's subject may be the item's ARN (a secret, a table read by its ARN).
  if (!candidate.arn.empty() && candidate.arn != candidate.id) out.push_back(possible_key(candidate.type, candidate.arn));
  return out;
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

}  // namespace drossmark::references
