#pragma once
// Shared reading of recommendation records for the two importers (Compute Optimizer, Cost
// Optimization Hub). Internal to drossmark.ingestion.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drossmark/util/json.hpp"

namespace drossmark::ingestion::feed_common {

// A record value of the wrong shape.
class RecordError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The member, or nullptr when absent.
const Json* find(const Json& obj, const std::string& key);
// The member's value, or the fallback when absent (a present null is kept, as the service sent it).
Json value_or(const Json& rec, const std::string& key, Json fallback);
// A map member (absent: empty map); null or another type is a RecordError.
const Json& map_member(const Json& obj, const std::string& key);
// The ARN: none when absent, null or empty; text otherwise; another type is a RecordError.
std::optional<std::string> arn_text(const Json* value, const std::string& key);
// A number that is no usable amount (too large for a double, or negative money). Only the record
// that holds it is skipped: the rest of the import stands.
class BadAmount : public RecordError {
 public:
  using RecordError::RecordError;
};

// A number, or a text holding a number, as a double; anything else is a RecordError, a number too
// large for a double a BadAmount.
double to_number(const Json& value, const std::string& what);
// to_number of an amount of money or a quantity: a negative one is a BadAmount as well.
double to_amount(const Json& value, const std::string& what);
std::vector<std::string> split(const std::string& text, char sep);
// Account (fifth ":" piece, else "unknown") and region (fourth piece, else "us-east-1") of an ARN.
std::string arn_account(const std::vector<std::string>& pieces);
std::string arn_region(const std::vector<std::string>& pieces);
// The listing's next token: none when absent, null or empty; a non-text token is a RecordError.
std::optional<std::string> next_token(const Json& response);
// The response's list (absent: empty); null or another type is a RecordError.
const Json& list_member(const Json& response, const std::string& key);

}  // namespace drossmark::ingestion::feed_common
