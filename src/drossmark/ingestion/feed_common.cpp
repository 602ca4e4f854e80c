/*
 * Turns loosely shaped JSON records and ARN texts into checked values, or throws an error that
 * tells the caller how much to give up. A plain RecordError means a wrong shape, while its
 * subclasses BadAmount and BadArn mark a well-shaped value that cannot be used, so a caller can
 * catch those two alone and skip one record. The member readers build on find, to_amount builds on
 * to_number, and checked_arn does its own splitting before it tests each piece.
 */
#include "drossmark/ingestion/feed_common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "drossmark/core/region_codes.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/screen_text.hpp"
#include "drossmark/util/text.hpp"

namespace drossmark::ingestion::feed_common {

const Json* find(const Json& obj, const std::string& key) {
  if (!obj.is_object()) throw RecordError("recommendation record is " + std::string(obj.type_name()) + ", not a map");
  auto it = obj.find(key);
  // The pointer refers into obj and is valid only as long as obj is. A member that is present but
  // null gives a pointer to a JSON null, not nullptr.
  return it == obj.end() ? nullptr : &*it;
}

const Json& map_member(const Json& obj, const std::string& key) {
  // Static, because the function returns a reference: callers can chain lookups through an absent
  // map without a dangling result.
  static const Json empty = Json::object();
  const Json* v = find(obj, key);
  if (!v) return empty;
  if (!v->is_object()) throw RecordError("\"" + key + "\" is " + std::string(v->type_name()) + ", not a map");
  return *v;
}

std::optional<std::string> arn_text(const Json* value, const std::string& key) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw RecordError("\"" + key + "\" is " + std::string(value->type_name()) + ", not text");
  const auto& s = value->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

double to_number(const Json& value, const std::string& what) {
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) throw BadAmount(what + " is out of range");
    return v;
  }
  if (value.is_string()) {
    static const std::regex number(R"(^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$)");
    const auto& s = value.get_ref<const std::string&>();
    // The pattern has to run before strtod, which would also accept "nan", "inf" and hex, and
    // would read "12abc" as 12. " 1.5e3 " passes and gives 1500.
    if (!std::regex_match(s, number)) throw RecordError(what + " is not a number: '" + s + "'");
    // Too large for a double reads as infinity, which would make every total infinite.
    const double v = std::strtod(s.c_str(), nullptr);
    if (!std::isfinite(v)) throw BadAmount(what + " is out of range: '" + s + "'");
    return v;
  }
  throw RecordError(what + " is " + std::string(value.type_name()) + ", not a number");
}

double to_amount(const Json& value, const std::string& what) {
  const double v = to_number(value, what);
  if (!std::isfinite(v)) throw BadAmount(what + " is out of range");
  if (v < 0.0) throw BadAmount(what + " is negative (" + float_text(v) + ")");
  return v;
}

// Empty pieces are kept and the result has at least one entry: "a::b" gives "a", "" and "b", and
// an empty text gives one empty piece.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

ResourceArn checked_arn(const std::string& arn, const std::string& service, ArnRegion region) {
  // Allows up to two suffixes, so "aws", "aws-cn" and "aws-us-gov" all match.
  static const std::regex partition("^aws(-[a-z]+){0,2}$");
  static const std::regex service_name("^[a-z0-9][a-z0-9-]{0,62}$");
  auto bad = [&](const std::string& why) -> BadArn {
    return BadArn("ARN '" + screen_line(arn) + "' " + why);
  };
  // The resource part may hold ":" itself (a function's qualifier): only the first five split.
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // After five colons start points at the resource, which is taken whole: "function:resize:prod"
  // stays one piece.
  for (int i = 0; i < 5; ++i) {
    const auto colon = arn.find(':', start);
    if (colon == std::string::npos) throw bad("is not an ARN of the form arn:partition:service:region:account:resource");
    pieces.push_back(arn.substr(start, colon - start));
    start = colon + 1;
  }
  ResourceArn out{.partition = pieces[1],
                  .service = pieces[2],
                  .region = pieces[3],
                  .account = pieces[4],
                  .resource = arn.substr(start)};
  if (pieces[0] != "arn" || !std::regex_match(out.partition, partition))
    throw bad("is not an ARN of the form arn:partition:service:region:account:resource");
  // A given service must match exactly; the general name pattern applies only when the caller
  // passes an empty one.
  if (service.empty() ? !std::regex_match(out.service, service_name) : out.service != service)
    throw bad(service.empty() ? "does not name a service" : "is not an ARN of service " + service);
  // MayBeEmpty excuses only an empty region; one that is filled in must still be a region code.
  if (!(region == ArnRegion::MayBeEmpty && out.region.empty()) && !core::region_codes::is_region_code(out.region))
    throw bad("does not name a region code");
  if (!is_account_id(out.account)) throw bad("does not name a 12-digit account id");
  if (out.resource.empty()) throw bad("names no resource");
  return out;
}

// The fallbacks depend only on the number of pieces: a piece that is present but empty is returned
// empty.
std::string arn_account(const std::vector<std::string>& pieces) { return pieces.size() >= 5 ? pieces[4] : "unknown"; }
std::string arn_region(const std::vector<std::string>& pieces) { return pieces.size() >= 4 ? pieces[3] : "us-east-1"; }

std::optional<std::string> next_token(const Json& response) {
  // An answer that is no map simply ends the paging here, whereas list_member throws on the same
  // answer.
  if (!response.is_object()) return std::nullopt;
  auto it = response.find("nextToken");
  if (it == response.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw RecordError("\"nextToken\" is " + std::string(it->type_name()) + ", not text");
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

const Json& list_member(const Json& response, const std::string& key) {
  static const Json empty = Json::array();
  if (!response.is_object()) throw RecordError("listing answer is not a map");
  auto it = response.find(key);
  if (it == response.end()) return empty;
  if (!it->is_array()) throw RecordError("\"" + key + "\" is " + std::string(it->type_name()) + ", not a list");
  return *it;
}

Json value_or(const Json& rec, const std::string& key, Json fallback) {
  const Json* v = find(rec, key);
  return v ? *v : std::move(fallback);
}

}  // namespace drossmark::ingestion::feed_common
