/*
 * Turns a request into its canonical text, hashes that into a string to sign, and signs it with a
 * key derived from the secret, day, region and service. sign() puts the result in the headers and
 * presign() puts it in the query; both change the request they are given. The order of steps
 * matters throughout: whatever is to be signed must be in the request before the canonical text is
 * built, and the signature is added last. The only state kept between calls is a per-thread cache
 * of derived keys.
 */
#include "aws/sigv4.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "drossmark/util/hash.hpp"

namespace aws::sigv4 {
namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char above 127
// can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trimmed, with every run of white space (folded lines included) turned into one space.
std::string normalise_value(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (is_space(c)) {
      // Only remembers that a space is due; it is written when the next visible character comes.
      // Leading space is dropped because out is still empty, trailing space because nothing
      // follows: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// Headers a proxy or the HTTP library may add or change: signing them would break the signature.
bool unsigned_header(const std::string& lower_name) {
  // Expects a name already in lower case. "authorization" is here because it carries the signature
  // and so cannot be part of what is signed.
  return lower_name == "user-agent" || lower_name == "expect" || lower_name == "x-amzn-trace-id" ||
         lower_name == "authorization" || lower_name == "content-length" || lower_name == "transfer-encoding";
}

void remove_header(Request& request, std::string_view name) {
  std::erase_if(request.headers, [&](const auto& h) { return iequals(h.first, name); });
}

// Resolves segments with a stack: a name is pushed, ".." pops one if there is any, "." and empty
// segments add nothing. So "/a/../b//c/" gives "/b/c/", and a ".." at the root stays at the root.
std::string remove_dot_segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  bool trailing = false;
  // Runs while i equals the size too, so that the empty segment after a final slash is seen and
  // sets trailing.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else if (seg == ".") {
      trailing = last;
    } else if (seg.empty()) {
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    i = j + 1;
  }
  std::string result;
  for (const auto& s : out) result += "/" + s;
  // An empty result still has to be "/", and a path that ended in "/", "/." or "/.." keeps its
  // final slash.
  if (result.empty() || trailing) result += "/";
  return result;
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. Hex digits are
// upper case, as the signature requires: "/" without keep_slash becomes "%2F", from hex[2] and
// hex[15].
std::string uri_encode(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Three output characters for each input byte is the worst case, so the string never grows
  // again.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string uri_decode(std::string_view text) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands, so "%4" and "%zz" pass through
    // unchanged and no input is refused.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Outside S3 the path, already encoded for the wire, is encoded a second time: "/a%20b" is signed
// as "/a%2520b". For S3 a key may really contain "//" or "..", so nothing is touched.
std::string canonical_uri(const std::string& path, bool s3) {
  if (path.empty()) return "/";
  if (s3) return path;
  return uri_encode(remove_dot_segments(path), true);
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorted after encoding, because the order is that of the encoded bytes: "{" sorts after "a" as
  // it is, but its encoded form "%7B" sorts before. Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    // The "=" is written even for an empty value, so a bare "acl" is signed as "acl=".
    out += k + "=" + v;
  }
  return out;
}

// Encodes as canonical_query() does but keeps the caller's order; the two may differ, since only
// the canonical form is sorted.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += uri_encode(k, false) + "=" + uri_encode(v, false);
  }
  return out;
}

// Names are lower-cased before merging, so "X-A: 1" and "x-a: 2" give the one line "x-a:1,2". The
// search is linear, which suits the few headers of a request.
CanonicalHeaders canonical_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  // Values of a repeated name are joined by "," in the order they were given.
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& [name, value] : headers) {
    std::string n = lower(normalise_value(name));
    if (unsigned_header(n)) continue;
    std::string v = normalise_value(value);
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.first == n; });
    if (it == merged.end())
      merged.emplace_back(n, v);
    else
      it->second += "," + v;
  }
  // Names are unique by now. The text and the list of names are built in the same pass, so they
  // always agree in content and order.
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  for (const auto& [n, v] : merged) {
    out.text += n + ":" + v + "\n";
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += n;
  }
  return out;
}

std::string amz_date(const drossmark::Timestamp& time) { return time.to_utc().strftime("%Y%m%dT%H%M%SZ"); }

std::string credential_scope(const Params& params) {
  return params.time.to_utc().strftime("%Y%m%d") + "/" + params.region + "/" + params.service + "/aws4_request";
}

std::string payload_hash(const Request& request, const Params& params) {
  if (params.unsigned_payload) return UNSIGNED_PAYLOAD;
  return drossmark::sha256_hex(request.body);
}

std::string canonical_request(const Request& request, const Params& params, const std::string& payload_hash) {
  CanonicalHeaders h = canonical_headers(request.headers);
  std::string method = request.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The header text already ends in a newline, so the one added after it makes the blank line the
  // format asks for between headers and signed names.
  return method + "\n" + canonical_uri(request.path, params.s3) + "\n" + canonical_query(request.query) + "\n" +
         h.text + "\n" + h.signed_headers + "\n" + payload_hash;
}

std::string string_to_sign(const std::string& canonical_request, const Params& params) {
  // Appended piece by piece: g++ 12 warns falsely (array-bounds) on the chained operator+ form.
  std::string out = ALGORITHM;
  out += '\n';
  out += amz_date(params.time);
  out += '\n';
  out += credential_scope(params);
  out += '\n';
  out += drossmark::sha256_hex(canonical_request);
  return out;
}

std::string signing_key(const std::string& secret_access_key, const Params& params) {
  const std::string date = params.time.to_utc().strftime("%Y%m%d");
  // The key depends only on the secret, the day, the region and the service, so a thread keeps the
  // keys it derived: a scan signs thousands of requests with a handful of them. Bounded, as a
  // long-running thread may see many days and (assumed-role) secrets.
  thread_local std::unordered_map<std::string, std::string> derived;
  std::string id;
  // Each part is preceded by its length, so different parts cannot run together into one id:
  // "ab","c" gives "2:ab1:c" while "a","bc" gives "1:a2:bc".
  for (const std::string* part : {&secret_access_key, &date, &params.region, &params.service}) {
    id += std::to_string(part->size());
    id += ':';
    id += *part;
  }
  if (auto it = derived.find(id); it != derived.end()) return it->second;
  // Each step's raw digest is the key of the next, so the order of day, region, service and
  // terminator is fixed.
  std::string k = drossmark::hmac_sha256("AWS4" + secret_access_key, date);
  k = drossmark::hmac_sha256(k, params.region);
  k = drossmark::hmac_sha256(k, params.service);
  k = drossmark::hmac_sha256(k, "aws4_request");
  // Empties the whole map at 64 entries rather than tracking use; a key dropped this way is simply
  // derived again.
  if (derived.size() >= 64) derived.clear();
  derived.emplace(std::move(id), k);
  return k;
}

// Can be called again on the same request, as for a retry with a new time: the earlier signing
// headers are removed first, in whatever case they were written.
Signed sign(Request& request, const Credentials& credentials, const Params& params) {
  for (const char* name : {"Authorization", "X-Amz-Date", "X-Amz-Security-Token", "X-Amz-Content-Sha256"})
    remove_header(request, name);
  request.headers.emplace_back("X-Amz-Date", amz_date(params.time));
  if (credentials.session_token && !credentials.session_token->empty())
    request.headers.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  // Must precede the canonical request, which takes the hash as its last line and, for S3, also
  // covers the header carrying it.
  std::string hash = payload_hash(request, params);
  if (params.s3) request.headers.emplace_back("X-Amz-Content-Sha256", hash);

  Signed out;
  out.canonical_request = canonical_request(request, params, hash);
  out.string_to_sign = string_to_sign(out.canonical_request, params);
  std::string signature =
      drossmark::hex_encode(drossmark::hmac_sha256(signing_key(credentials.secret_access_key, params), out.string_to_sign));
  // Recomputing the signed names gives the same list as before, since no header has changed since
  // the canonical request was built.
  out.authorization = std::string(ALGORITHM) + " Credential=" + credentials.access_key_id + "/" +
                      credential_scope(params) + ", SignedHeaders=" +
                      canonical_headers(request.headers).signed_headers + ", Signature=" + signature;
  request.headers.emplace_back("Authorization", out.authorization);
  return out;
}

// The signing values travel in the query, so leftover signing headers are removed: they would be
// signed, and the user of the URL would have to send them.
Signed presign(Request& request, const Credentials& credentials, const Params& params, int expires_in) {
  // Out-of-range values are adjusted without an error: 0 becomes 1 and 1000000 becomes 604800.
  int expires = std::clamp(expires_in, 1, MAX_PRESIGN_EXPIRES);
  for (const char* name : {"Authorization", "X-Amz-Date", "X-Amz-Security-Token", "X-Amz-Content-Sha256"})
    remove_header(request, name);
  // Clears an earlier presigning, its signature included. The prefix is matched with its exact
  // case, the form written below.
  std::erase_if(request.query, [](const auto& q) { return q.first.rfind("X-Amz-", 0) == 0; });
  // Needed before the query is complete, because the list of signed headers is itself a signed
  // parameter. The headers must not change after this.
  CanonicalHeaders h = canonical_headers(request.headers);
  request.query.emplace_back("X-Amz-Algorithm", ALGORITHM);
  request.query.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + credential_scope(params));
  request.query.emplace_back("X-Amz-Date", amz_date(params.time));
  request.query.emplace_back("X-Amz-Expires", std::to_string(expires));
  request.query.emplace_back("X-Amz-SignedHeaders", h.signed_headers);
  if (credentials.session_token && !credentials.session_token->empty())
    request.query.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  // The payload of a presigned request is unknown when the URL is made.
  std::string hash = params.s3 ? std::string(UNSIGNED_PAYLOAD) : drossmark::sha256_hex(request.body);
  Signed out;
  out.canonical_request = canonical_request(request, params, hash);
  out.string_to_sign = string_to_sign(out.canonical_request, params);
  std::string signature =
      drossmark::hex_encode(drossmark::hmac_sha256(signing_key(credentials.secret_access_key, params), out.string_to_sign));
  // Added only once everything else is signed, as a signature cannot cover itself. The
  // authorization field of the result stays empty.
  request.query.emplace_back("X-Amz-Signature", signature);
  return out;
}

}  // namespace aws::sigv4
