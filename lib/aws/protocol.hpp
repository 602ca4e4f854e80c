#pragma once
// Internals shared by the request serialisers and response parsers of lib/aws (not part of the
// public face: callers use aws/wire.hpp). Tests reach them for the protocol conformance cases.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/wire.hpp"

namespace aws::protocol {

// A shape reached through a reference (an operation's input/output, a structure member, a list
// member, a map key or value). Serialisation traits on the reference win over the shape's own.
class ShapeRef {
 public:
  ShapeRef(const ServiceModel& model, const Json& ref);

  const std::string& name() const { return name_; }  // the shape's name
  const std::string& type() const { return type_; }
  const Json& shape() const { return *shape_; }
  const Json& ref() const { return *ref_; }

  // A trait from the reference, else from the shape; nullptr when neither has it.
  const Json* trait(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::string text(std::string_view key, const std::string& fallback = "") const;
  // A trait of the reference only (locationName of a member is not inherited from its shape).
  std::string ref_text(std::string_view key, const std::string& fallback = "") const;

  bool is_document() const { return shape_->value("document", false); }
  // Structure members in model order, list member, map key and value.
  const Json& members() const;
  ShapeRef member(const std::string& name) const;
  ShapeRef list_member() const;
  ShapeRef map_key() const;
  ShapeRef map_value() const;
  const ServiceModel& model() const { return *model_; }

 private:
  const ServiceModel* model_;
  const Json* ref_;
  const Json* shape_;
  std::string name_;
  std::string type_;
};

// The operation's input or output reference; nullopt when the operation has none.
std::optional<ShapeRef> input_ref(const ServiceModel& model, const Json& operation);
std::optional<ShapeRef> output_ref(const ServiceModel& model, const Json& operation);

// --- timestamps -------------------------------------------------------------------------------
// Microseconds since the epoch of a wire timestamp in any format AWS sends: ISO 8601 (any fraction,
// "Z" or an offset), RFC 822 / HTTP date, or epoch seconds as text. nullopt when it is none of them.
std::optional<std::int64_t> parse_wire_timestamp(std::string_view text);
// A caller's timestamp parameter: ISO text (a naive time is read as UTC) or epoch seconds.
std::optional<std::int64_t> parse_param_timestamp(const Json& value);
// The typed output form: "2015-01-25T08:00:00+00:00" (Timestamp::isoformat of the UTC instant).
std::string output_timestamp(std::int64_t micros);
// Wire forms: "iso8601" ("2015-01-25T08:00:00Z", microseconds only when non-zero), "rfc822"
// ("Sun, 25 Jan 2015 08:00:00 GMT"), "unixtimestamp" (seconds; a fraction only when non-zero).
std::string iso8601_text(std::int64_t micros);
std::string rfc822_text(std::int64_t micros);
Json epoch_seconds(std::int64_t micros);
std::string epoch_seconds_text(std::int64_t micros);

// --- texts ------------------------------------------------------------------------------------
// RFC 3986 percent-encoding of everything but unreserved characters ("/" kept when keep_slash).
std::string percent_encode(std::string_view text, bool keep_slash = false);
// The wire text of a scalar parameter: ints as ints, floats in shortest form ("10.8", "1.0"), the
// special float texts as given, booleans "true"/"false", strings as they are.
std::string scalar_text(const Json& value);
// A float output value: the number, or the text "NaN"/"Infinity"/"-Infinity".
Json float_value(double x);
// Reads "NaN", "Infinity", "-Infinity" or a decimal number; nullopt for anything else.
std::optional<double> parse_float_text(std::string_view text);
std::optional<long long> parse_int_text(std::string_view text);

// --- validation -------------------------------------------------------------------------------
// Every problem of params against the input shape: missing required members, wrong types, unknown
// members; paths such as "Filters[0].Name". Empty when the parameters fit.
std::vector<std::string> validate(const ShapeRef& input, const Json& params);

// --- errors -----------------------------------------------------------------------------------
struct ParsedError {
  std::string code;
  std::string message;
  std::string request_id;
  Json fields = Json::object();  // members of the modelled error shape, when the code names one
};
// The error of a non-2xx answer, per protocol. Never throws for a malformed body: the code then
// comes from the HTTP status.
ParsedError parse_error(const ServiceModel& model, const std::string& operation, const HttpResponse& response);
// "NotFound" for 404 and the like: the code of an error answer without a body.
std::string status_code_name(int status);

// Case-insensitive header look-up (answers carry lower-case names, but tests and fakes may not).
const std::string* find_header(const std::map<std::string, std::string>& headers, std::string_view name);

}  // namespace aws::protocol
