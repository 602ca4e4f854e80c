#pragma once
// Internals shared by the request serialisers and response parsers of lib/aws (not part of the
// public face: callers use aws/wire.hpp). Tests reach them for the protocol conformance cases.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// --- compiled shapes --------------------------------------------------------------------------
// The model as the answer readers walk it: every shape compiled once per model (on first use) with
// its type as an enum, its members' wire names and traits resolved and a hash index from wire name to
// member, so reading an answer never searches the model's JSON. Read-only once built: threads share it.
enum class ShapeKind : std::uint8_t {
  structure,
  list,
  map,
  string,
  integer,
  floating,
  boolean,
  timestamp,
  blob
};
ShapeKind shape_kind(const std::string& type);

struct CompiledShape;
struct CompiledRef;

// Wire name -> first member reading it. Open addressing over a hash taken in the same pass that finds
// the name's end, so a look-up for an XML element (a NUL-terminated name) neither measures the name
// first nor allocates.
class WireIndex {
 public:
  // Every member but those bound to headers; members sharing a wire name are chained by the caller.
  void build(const std::vector<CompiledRef>& members);
  // The first member whose wire name is exactly `name` (a JSON key); -1 when none.
  int find(std::string_view name) const;
  // The first member whose wire name is the local part (after the last ':') of an element name.
  int find_local(const char* element) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string_view name;
    int member = -1;
  };
  int probe(std::uint64_t hash, std::string_view name) const;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// A reference to a shape with the reference's own traits resolved (a trait on the reference wins
// over the shape's). A reference the model cannot resolve keeps the error its use raises.
struct CompiledRef {
  const CompiledShape* shape = nullptr;  // nullptr: broken, see error
  std::string error;
  std::string name;           // member name (the output key); "" for list items and map keys/values
  std::string wire_name;      // locationName of the reference, else the member name ("key"/"value" in maps)
  bool header_bound = false;  // location header/headers/statusCode: not read from the body
  bool xml_attribute = false;
  bool flattened = false;
  bool shared_wire = false;  // another member reads the same wire name
  // Read from the body, the only member of its wire name, and that name has no prefix: an element
  // whose full name equals it is this member's, no look-up needed.
  bool sole_plain_wire = false;
  int next_same_wire = -1;   // index of the next member with this wire name, -1 at the end
};

struct CompiledShape {
  std::string name;
  ShapeKind kind = ShapeKind::string;
  bool document = false;
  // structure: members in model order, the first broken member's error, wire name -> first member
  std::vector<CompiledRef> members;
  std::string broken;
  WireIndex by_wire;
  // list item; map key and value
  CompiledRef item, key, value;
};

class CompiledModel {
 public:
  explicit CompiledModel(const ServiceModel& model);
  CompiledModel(const CompiledModel&) = delete;
  CompiledModel& operator=(const CompiledModel&) = delete;
  // nullptr when the model has no such shape.
  const CompiledShape* shape(std::string_view name) const;

 private:
  std::vector<std::unique_ptr<CompiledShape>> shapes_;
  std::unordered_map<std::string_view, const CompiledShape*> by_name_;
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
ParsedError parse_error(const ServiceModel& model, const std::string& operation,
                        const HttpResponse& response);
// "NotFound" for 404 and the like: the code of an error answer without a body.
std::string status_code_name(int status);

// Case-insensitive header look-up (answers carry lower-case names, but tests and fakes may not).
const std::string* find_header(const std::map<std::string, std::string>& headers, std::string_view name);

}  // namespace aws::protocol
