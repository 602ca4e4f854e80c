// Paths and the forms code writes a name in: a bucket's location in each of S3's forms, "bucket/prefix"
// and "/bucket/prefix", a function's qualified name and partial ARN, a secret's name before its JSON key.

#include <algorithm>
#include <cctype>

#include "drossmark/references/matching_parts.hpp"

namespace drossmark::references {

using namespace parts;

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

bool parts::wanted(const std::vector<ResourceType>& types, ResourceType type) {
  return types.empty() || std::find(types.begin(), types.end(), type) != types.end();
}

std::string parts::path_bucket(const std::string& path) {
  if (path.empty() || path.find("://") != std::string::npos) return "";
  const std::size_t start = path[0] == '/' ? 1 : 0;
  // "bucket/prefix" needs its prefix (a bare word is no path); "/bucket" is a bucket's root.
  const auto end = path.find('/', start);
  if (end == start || (end == std::string::npos && start == 0)) return "";
  const std::string bucket = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return could_be_named(ResourceType::BUCKET, bucket) ? bucket : "";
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

std::vector<std::string> s3_path_keys(const std::string& value) {
  std::vector<std::string> keys;
  const std::string bucket = path_bucket(trimmed(value));
  if (bucket.empty()) return keys;
  keys.push_back("=" + bucket);  // an access point's alias stands where a bucket's name does
  add_bucket_keys(keys, bucket);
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

}  // namespace drossmark::references
