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

// An ARN that is not the resource ARN the import expects: another partition form, service or resource
// type, a region code or account id of the wrong form, an id or name AWS does not give. Imported
// findings carry its pieces into the store, the reports and the proposed commands, so they are held
// to what AWS writes. Only the record that holds it is skipped.
class BadArn : public RecordError {
 public:
  using RecordError::RecordError;
};

// The pieces of a resource ARN "arn:PARTITION:SERVICE:REGION:ACCOUNT:RESOURCE".
struct ResourceArn {
  std::string partition;
  std::string service;
  std::string region;   // a region code ("eu-west-1")
  std::string account;  // a 12-digit account id
  std::string resource; // everything after the account ("instance/i-0abc...", "function:name:alias")
};
// Whether an ARN's region piece may be empty: resources AWS keeps outside any region (a Savings Plan).
enum class ArnRegion { Required, MayBeEmpty };
// The ARN's pieces, each checked: partition "aws" or "aws-<name>", the given service (an empty service:
// any service name of AWS's form, lower-case letters, digits and "-"), a region code (or none, when
// allowed), a 12-digit account and a non-empty resource. A BadArn naming the ARN (shown on one line)
// otherwise.
ResourceArn checked_arn(const std::string& arn, const std::string& service,
                        ArnRegion region = ArnRegion::Required);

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
