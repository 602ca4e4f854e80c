// Input validation against the operation's input shape, before anything is serialised: a wrong
// parameter is the caller's fault and must not reach the service (nor cost a request).
#include <cmath>

#include "aws/protocol.hpp"

namespace aws::protocol {
namespace {

// Supplies the "got" half of an error message. Integers are tested before floats, so 3 is "an
// integer" and 3.0 "a number".
std::string kind_of(const Json& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer()) return "an integer";
  if (v.is_number_float()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "a map";
  return "null";
}

// Keeps error messages short: up to 60 bytes are shown whole, and anything longer is cut to 57
// plus three dots, 60 again.
std::string shown(const Json& v) {
  std::string text = v.dump();
  if (text.size() > 60) {
    text.resize(57);
    text.append("...");
  }
  return text;
}

class Validator {
 public:
  // Problems are collected instead of thrown, so one run reports them all.
  std::vector<std::string> errors;

  // Descends through shape and value together, building the path for the messages, such as
  // "Filters[0].Name". A value of the wrong kind is reported once and not entered. A type name
  // that no branch tests is accepted.
  void check(const ShapeRef& ref, const Json& value, const std::string& path) {
    if (ref.is_document()) return;  // any JSON value
    const std::string& type = ref.type();
    if (type == "structure") {
      structure(ref, value, path);
    } else if (type == "list") {
      if (!value.is_array()) return wrong(path, "a list", value);
      const ShapeRef member = ref.list_member();
      for (std::size_t i = 0; i < value.size(); ++i) check(member, value[i], path + "[" + std::to_string(i) + "]");
    } else if (type == "map") {
      if (!value.is_object()) return wrong(path, "a map", value);
      const ShapeRef val = ref.map_value();
      for (auto it = value.begin(); it != value.end(); ++it) check(val, it.value(), path + "." + it.key());
    } else if (type == "string") {
      if (!value.is_string()) return wrong(path, "a string", value);
    } else if (type == "integer" || type == "long") {
      // A float is refused even when it is whole: 3.0 does not pass for 3.
      if (!value.is_number_integer()) return wrong(path, "an integer", value);
    } else if (type == "float" || type == "double") {
      if (value.is_number()) return;
      // Text is accepted only if it parses to a value that is not finite, because JSON numbers
      // cannot express those. "1.5" as a string is still an error.
      if (value.is_string() && parse_float_text(value.get<std::string>()) &&
          !std::isfinite(*parse_float_text(value.get<std::string>())))
        return;  // "NaN", "Infinity", "-Infinity"
      return wrong(path, "a number", value);
    } else if (type == "boolean") {
      if (!value.is_boolean()) return wrong(path, "a boolean", value);
    } else if (type == "blob") {
      if (!value.is_string()) return wrong(path, "a string of bytes", value);
    } else if (type == "timestamp") {
      // The kind is tested first, so parse_param_timestamp sees only strings and numbers. The
      // serialisers call it again for the actual conversion.
      if (!(value.is_string() || value.is_number()) || !parse_param_timestamp(value))
        return wrong(path, "a timestamp (ISO 8601 text or epoch seconds)", value);
    }
  }

 private:
  void wrong(const std::string& path, const std::string& expected, const Json& value) {
    errors.push_back("invalid type for " + where(path) + ": expected " + expected + ", got " + kind_of(value) +
                     " " + shown(value));
  }
  static std::string where(const std::string& path) { return path.empty() ? "the parameters" : "parameter " + path; }

  void structure(const ShapeRef& ref, const Json& value, const std::string& path) {
    if (!value.is_object()) return wrong(path, "a map of members", value);
    const Json& members = ref.members();
    if (auto req = ref.shape().find("required"); req != ref.shape().end() && req->is_array()) {
      for (const auto& name : *req) {
        if (!name.is_string()) continue;
        auto it = value.find(name.get<std::string>());
        // A required member given as null counts as missing, in line with prune_nulls, which would
        // drop it before sending.
        if (it == value.end() || it->is_null())
          errors.push_back("missing required parameter " + join(path, name.get<std::string>()));
      }
    }
    std::size_t set = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!members.contains(it.key())) {
        // Lists the names the shape does accept, so that a misspelt parameter can be corrected
        // from the message alone.
        std::string valid;
        for (auto m = members.begin(); m != members.end(); ++m) valid += (valid.empty() ? "" : ", ") + m.key();
        errors.push_back("unknown parameter " + join(path, it.key()) +
                         (valid.empty() ? " (it takes none)" : " (valid: " + valid + ")"));
        continue;
      }
      if (it->is_null()) continue;  // null means absent
      // Counts only known members that are not null, so a union with one real value and several
      // nulls passes.
      ++set;
      check(ref.member(it.key()), it.value(), join(path, it.key()));
    }
    if (ref.flag("union") && set > 1)
      errors.push_back("invalid " + where(path) + ": exactly one member may be set, got " + std::to_string(set));
  }

  // The top level has an empty path, so its names appear without a leading dot.
  static std::string join(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "." + name;
  }
};
}  // namespace

// Starts with an empty path, which where() words as "the parameters". An empty result means the
// input is valid.
std::vector<std::string> validate(const ShapeRef& input, const Json& params) {
  Validator v;
  v.check(input, params, "");
  return v.errors;
}

}  // namespace aws::protocol
