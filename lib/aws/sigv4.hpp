#pragma once
// AWS Signature Version 4: pure functions over a request, credentials and a time.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/credentials.hpp"
#include "drossmark/util/time.hpp"

namespace aws::sigv4 {

inline constexpr const char* ALGORITHM = "AWS4-HMAC-SHA256";
inline constexpr const char* UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";
inline constexpr int MAX_PRESIGN_EXPIRES = 604800;  // seven days, the longest SigV4 allows

struct Request {
  std::string method = "GET";
  std::string path = "/";  // as sent on the wire (percent-encoded for real requests)
  std::vector<std::pair<std::string, std::string>> query;    // decoded names and values, in order
  std::vector<std::pair<std::string, std::string>> headers;  // may repeat a name; include "Host"
  std::string body;
};

struct Params {
  std::string region;
  std::string service;               // the signing name ("s3", "ec2", "execute-api", ...)
  drossmark::Timestamp time;         // the signing time (UTC)
  bool s3 = false;                   // S3 rules: no path normalisation, x-amz-content-sha256 header
  bool unsigned_payload = false;     // S3: sign "UNSIGNED-PAYLOAD" instead of the body's hash
};

// RFC 3986 encoding of everything but unreserved characters; '/' kept when keep_slash.
std::string uri_encode(std::string_view text, bool keep_slash);
// Percent-decoding ('+' stays '+').
std::string uri_decode(std::string_view text);

// The path as signed: for S3 the path as sent; for other services with "." and ".." segments removed,
// repeated slashes collapsed, then encoded once more.
std::string canonical_uri(const std::string& path, bool s3);
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

struct CanonicalHeaders {
  std::string text;            // "name:value\n" lines
  std::string signed_headers;  // "host;x-amz-date"
};
// Every header except those a proxy or the transport may change (user-agent, expect, ...).
CanonicalHeaders canonical_headers(const std::vector<std::pair<std::string, std::string>>& headers);

std::string amz_date(const drossmark::Timestamp& time);  // "20150830T123600Z"
std::string credential_scope(const Params& params);      // "20150830/us-east-1/service/aws4_request"
std::string canonical_request(const Request& request, const Params& params, const std::string& payload_hash);
std::string string_to_sign(const std::string& canonical_request, const Params& params);
std::string signing_key(const std::string& secret_access_key, const Params& params);  // raw bytes
std::string payload_hash(const Request& request, const Params& params);

struct Signed {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
};

// Signs in place: sets X-Amz-Date, X-Amz-Security-Token (session credentials), x-amz-content-sha256
// (S3) and Authorization, replacing any earlier values of them.
Signed sign(Request& request, const Credentials& credentials, const Params& params);

// Query-string signing: adds X-Amz-Algorithm, -Credential, -Date, -Expires, -SignedHeaders,
// -Security-Token and -Signature to request.query. expires_in is clamped to 1..604800 seconds.
Signed presign(Request& request, const Credentials& credentials, const Params& params, int expires_in);

// "name=value&..." with names and values encoded, in the given order.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace aws::sigv4
