// Request serialisation for the ec2, query, json, rest-json and rest-xml protocols.
#include <algorithm>
#include <cctype>
#include <set>

#include "aws/protocol.hpp"
#include "drossmark/util/hash.hpp"
#include "drossmark/util/json.hpp"

namespace aws {
using namespace protocol;

namespace {

// --- shared -----------------------------------------------------------------------------------

// Null members mean "absent": drop them (shape-aware, so documents keep their nulls).
Json prune_nulls(const ShapeRef& ref, const Json& value) {
  if (ref.is_document()) return value;
  const std::string& type = ref.type();
  if (type == "structure" && value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it->is_null()) continue;
      // A key the shape does not name is copied as it is, since ref.member is asked only for known
      // names. Such keys can arrive here because serialize_request prunes before it throws the
      // validation errors.
      out[it.key()] = ref.members().contains(it.key()) ? prune_nulls(ref.member(it.key()), it.value()) : it.value();
    }
    return out;
  }
  if (type == "list" && value.is_array()) {
    Json out = Json::array();
    const ShapeRef member = ref.list_member();
    // Items are pruned inside but not dropped, so the positions hold: a list of three with a null
    // in the middle still has three items.
    for (const auto& item : value) out.push_back(prune_nulls(member, item));
    return out;
  }
  if (type == "map" && value.is_object()) {
    Json out = Json::object();
    const ShapeRef val = ref.map_value();
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!it->is_null()) out[it.key()] = prune_nulls(val, it.value());
    return out;
  }
  // Scalars end here, and so do values whose JSON kind does not fit the shape; those come back
  // untouched and are reported by the validation errors.
  return value;
}

std::string lower(std::string s) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The wire text of a timestamp parameter in the member's format, else the protocol's default.
std::string timestamp_text(const ShapeRef& ref, const Json& value, const std::string& default_format) {
  const auto micros = parse_param_timestamp(value);
  if (!micros) throw ParamValidationError("invalid timestamp " + value.dump());
  // Lowercasing lets a model spelling such as "unixTimestamp" match the comparisons below. A
  // format that is neither of the two tested ends as ISO 8601, whatever the default was.
  const std::string format = lower(ref.text("timestampFormat", default_format));
  if (format == "rfc822") return rfc822_text(*micros);
  if (format == "unixtimestamp") return epoch_seconds_text(*micros);
  return iso8601_text(*micros);
}

// Returns Json rather than text so that epoch_seconds goes into the body in its own JSON form. The
// fallback also differs from timestamp_text: an unrecognised format gives epoch seconds here, not
// ISO 8601.
Json json_timestamp(const ShapeRef& ref, const Json& value) {
  const auto micros = parse_param_timestamp(value);
  if (!micros) throw ParamValidationError("invalid timestamp " + value.dump());
  const std::string format = lower(ref.text("timestampFormat", "unixtimestamp"));
  if (format == "rfc822") return rfc822_text(*micros);
  if (format == "iso8601") return iso8601_text(*micros);
  return epoch_seconds(*micros);
}

// Text of a scalar in a query string, form body, URI label or XML element.
std::string text_of(const ShapeRef& ref, const Json& value, const std::string& timestamp_default) {
  // Only timestamps use timestamp_default, so callers can pass their location's default without
  // looking at the type first. Blobs hold raw bytes and are base64-encoded to fit into text.
  const std::string& type = ref.type();
  if (type == "timestamp") return timestamp_text(ref, value, timestamp_default);
  if (type == "blob") return drossmark::base64_encode(value.get<std::string>());
  return scalar_text(value);
}

std::string capitalised(std::string s) {
  // The empty check guards the write to s[0]. Only the first byte changes: "instanceId" becomes
  // "InstanceId".
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Keeps the order of the pairs and encodes both sides, so an '&' or '=' inside a value cannot
// split a pair. The pairs (A, 1) and (B, empty) give "A=1&B=".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

// --- ec2 / query --------------------------------------------------------------------------------

class QueryWriter {
 public:
  explicit QueryWriter(bool ec2) : ec2_(ec2) {}
  // Filled in the order of sending: serialize_request puts Action and Version in first, lets
  // value() append the parameters, then hands the whole to form_encode.
  std::vector<std::pair<std::string, std::string>> pairs;

  // Walks shape and value together, lengthening the dotted prefix at each level until a scalar
  // adds one pair. A list Ids of a and b gives "Ids.member.1=a" and "Ids.member.2=b" for query,
  // but "Ids.1=a" and "Ids.2=b" for ec2.
  void value(const ShapeRef& ref, const Json& v, const std::string& prefix) {
    const std::string& type = ref.type();
    if (type == "structure") {
      for (auto it = v.begin(); it != v.end(); ++it) {
        const ShapeRef member = ref.member(it.key());
        const std::string name = member_name(member, it.key());
        // The outermost call passes an empty prefix, and the test keeps a leading dot off the
        // top-level names.
        value(member, it.value(), prefix.empty() ? name : prefix + "." + name);
      }
    } else if (type == "list") {
      if (v.empty()) {
        // An empty list is sent as "Name=" so the service sees it cleared; EC2 sends nothing.
        if (!ec2_) pairs.emplace_back(prefix, "");
        return;
      }
      std::string list_prefix = prefix;
      const ShapeRef member = ref.list_member();
      // The extra name level exists only for query lists that are not flattened; ec2 lists number
      // their items directly under the list's own name whatever the flag says.
      if (!ec2_ && !ref.flag("flattened")) list_prefix += "." + member.ref_text("locationName", "member");
      for (std::size_t i = 0; i < v.size(); ++i) value(member, v[i], list_prefix + "." + std::to_string(i + 1));
    } else if (type == "map") {
      // A map Attrs holding k: v gives "Attrs.entry.1.key=k" and "Attrs.entry.1.value=v";
      // flattened, the names are "Attrs.1.key" and "Attrs.1.value". An empty map adds no pair in
      // either protocol.
      const std::string base = ref.flag("flattened") ? prefix : prefix + ".entry";
      const ShapeRef key = ref.map_key();
      const ShapeRef val = ref.map_value();
      const std::string key_name = key.ref_text("locationName", "key");
      const std::string val_name = val.ref_text("locationName", "value");
      std::size_t i = 0;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The pre-increment makes the numbering start at 1, as it does for lists.
        const std::string entry = base + "." + std::to_string(++i);
        // The key is wrapped as a JSON string so that it takes the same route as a value and
        // follows the key shape's type.
        value(key, Json(it.key()), entry + "." + key_name);
        value(val, it.value(), entry + "." + val_name);
      }
    } else {
      pairs.emplace_back(prefix, text_of(ref, v, "iso8601"));
    }
  }

 private:
  // For ec2 a queryName is used exactly as written, and only the fallback is capitalised:
  // locationName "instanceId" becomes "InstanceId". For query the locationName, or else the
  // member's key, is used unchanged.
  std::string member_name(const ShapeRef& member, const std::string& key) const {
    if (!ec2_) return member.ref_text("locationName", key);
    if (std::string q = member.ref_text("queryName"); !q.empty()) return q;
    return capitalised(member.ref_text("locationName", key));
  }
  bool ec2_;
};

// --- json bodies ----------------------------------------------------------------------------------

Json json_body_value(const ShapeRef& ref, const Json& v) {
  // A document's keys are data and not model members, so they must not go through the locationName
  // renaming below.
  if (ref.is_document()) return v;
  const std::string& type = ref.type();
  if (type == "structure") {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const ShapeRef member = ref.member(it.key());
      // The input is keyed by member name and the output by wire name, so this conversion must run
      // once only on a value.
      out[member.ref_text("locationName", it.key())] = json_body_value(member, it.value());
    }
    return out;
  }
  if (type == "list") {
    Json out = Json::array();
    const ShapeRef member = ref.list_member();
    for (const auto& item : v) out.push_back(json_body_value(member, item));
    return out;
  }
  if (type == "map") {
    Json out = Json::object();
    const ShapeRef val = ref.map_value();
    // Map keys belong to the caller and are kept, whereas structure members are renamed.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = json_body_value(val, it.value());
    return out;
  }
  if (type == "timestamp") return json_timestamp(ref, v);
  if (type == "blob") return drossmark::base64_encode(v.get<std::string>());
  // Numbers, booleans and strings keep their JSON type, unlike in the query and XML forms, where
  // each scalar becomes text.
  return v;
}

std::string json_text(const Json& v) { return drossmark::json_text(v, drossmark::JsonStyle::Compact); }

// --- xml bodies -----------------------------------------------------------------------------------

std::string xml_escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // A double quote would end an attribute value, but it may stand as it is in element text.
      case '"': out += attribute ? "&quot;" : "\""; break;
      // XML parsers turn a literal carriage return into a line feed, so it is written as a
      // character reference to survive the trip.
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

// The result starts with a space, or is empty without the trait, so that callers can append it
// straight after an element name. A prefix of "p" with the uri "u" gives xmlns:p="u"; without a
// prefix it is a default namespace.
std::string xml_namespace_attr(const ShapeRef& ref) {
  const Json* ns = ref.trait("xmlNamespace");
  if (!ns) return "";
  if (ns->is_string()) return " xmlns=\"" + xml_escape(ns->get<std::string>(), true) + "\"";
  if (ns->is_object() && ns->contains("uri")) {
    std::string attr = " xmlns";
    if (std::string prefix = ns->value("prefix", std::string()); !prefix.empty()) attr += ":" + prefix;
    return attr + "=\"" + xml_escape(ns->value("uri", std::string()), true) + "\"";
  }
  return "";
}

// Appends one element called name to out and recurses for the children. The name comes from the
// caller because it depends on the reference to the shape: a member's locationName, a list's item
// name or the payload root.
void xml_element(std::string& out, const ShapeRef& ref, const Json& v, const std::string& name) {
  const std::string& type = ref.type();
  if (type == "structure") {
    std::string attrs = xml_namespace_attr(ref);
    // The members are walked twice because attributes belong in the start tag, which must be
    // complete before the first child is written. The second walk skips what this one has taken.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const ShapeRef member = ref.member(it.key());
      if (member.flag("xmlAttribute"))
        attrs += " " + member.ref_text("locationName", it.key()) + "=\"" + xml_escape(scalar_text(it.value()), true) + "\"";
    }
    out += "<" + name + attrs + ">";
    for (auto it = v.begin(); it != v.end(); ++it) {
      const ShapeRef member = ref.member(it.key());
      if (member.flag("xmlAttribute")) continue;
      xml_element(out, member, it.value(), member.ref_text("locationName", it.key()));
    }
    out += "</" + name + ">";
  } else if (type == "list") {
    const ShapeRef member = ref.list_member();
    if (ref.flag("flattened")) {
      // A flattened list has no wrapper: each item repeats the list's own name, so an empty list
      // leaves no trace. Without the flag an empty list still writes its empty wrapper element.
      for (const auto& item : v) xml_element(out, member, item, name);
      return;
    }
    out += "<" + name + xml_namespace_attr(ref) + ">";
    const std::string item_name = member.ref_text("locationName", "member");
    for (const auto& item : v) xml_element(out, member, item, item_name);
    out += "</" + name + ">";
  } else if (type == "map") {
    const ShapeRef key = ref.map_key();
    const ShapeRef val = ref.map_value();
    const std::string key_name = key.ref_text("locationName", "key");
    const std::string val_name = val.ref_text("locationName", "value");
    const bool flat = ref.flag("flattened");
    if (!flat) out += "<" + name + xml_namespace_attr(ref) + ">";
    for (auto it = v.begin(); it != v.end(); ++it) {
      // In a flattened map each entry takes the map's own name, and the outer wrapper is left out;
      // otherwise the entries are called "entry" inside one wrapper.
      out += flat ? "<" + name + ">" : std::string("<entry>");
      xml_element(out, key, Json(it.key()), key_name);
      xml_element(out, val, it.value(), val_name);
      out += flat ? "</" + name + ">" : std::string("</entry>");
    }
    if (!flat) out += "</" + name + ">";
  } else {
    // text_of yields raw text, so escaping happens here, once, after the conversion.
    out += "<" + name + xml_namespace_attr(ref) + ">" + xml_escape(text_of(ref, v, "iso8601"), false) + "</" + name + ">";
  }
}

// --- rest (json and xml) ----------------------------------------------------------------------------

// Header text: lists joined by ", " (strings quoted when they hold a comma or quote), timestamps
// in HTTP-date form unless the model says otherwise, JSON-valued strings base64-encoded.
std::string header_text(const ShapeRef& ref, const Json& v) {
  const std::string& type = ref.type();
  if (type == "list") {
    const ShapeRef member = ref.list_member();
    std::string out;
    for (const auto& item : v) {
      std::string text = header_text(member, item);
      // The items a and b,c become a, "b,c" so that the comma inside the second is not read as a
      // separator. Only string members are quoted: an rfc822 date also holds a comma and goes out
      // bare.
      if (member.type() == "string" && (text.find(',') != std::string::npos || text.find('"') != std::string::npos)) {
        std::string quoted = "\"";
        for (char c : text) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        text = quoted + "\"";
      }
      if (!out.empty()) out += ", ";
      out += text;
    }
    return out;
  }
  if (type == "timestamp") return timestamp_text(ref, v, "rfc822");
  // A string is encoded as it stands, and any other value is first written as compact JSON. Base64
  // keeps quotes and line breaks out of the header.
  if (ref.flag("jsonvalue")) return drossmark::base64_encode(v.is_string() ? v.get<std::string>() : json_text(v));
  return text_of(ref, v, "rfc822");
}

// The path still holds its {label} placeholders; query holds the fixed pairs that the model writes
// after the '?'.
struct UriTemplate {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};

// Splits "/b/{Key+}?acl&x=1" into the path "/b/{Key+}" and the pairs (acl, empty) and (x, 1). No
// decoding takes place.
UriTemplate split_request_uri(const std::string& request_uri) {
  UriTemplate t;
  const auto q = request_uri.find('?');
  // Without a '?' q is npos, and substr then returns the whole string.
  t.path = request_uri.substr(0, q);
  if (q == std::string::npos) return t;
  std::string rest = request_uri.substr(q + 1);
  std::size_t start = 0;
  // start may equal rest.size() after a trailing '&'; substr accepts that position and returns an
  // empty part, which is skipped just as in "a&&b".
  while (start <= rest.size()) {
    const auto amp = rest.find('&', start);
    const std::string part = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      const auto eq = part.find('=');
      // A part without '=' has eq at npos, so the name is the whole part and the value is empty.
      t.query.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return t;
}

// Replaces each "{label}" of a URI or host template by what value_of returns for it.
template <class ValueOf>
std::string expand_labels(const std::string& templ, const char* what, ValueOf value_of) {
  std::string out;
  std::size_t i = 0;
  while (i < templ.size()) {
    if (templ[i] != '{') {
      out += templ[i++];
      continue;
    }
    const auto close = templ.find('}', i);
    // An unclosed brace is a mistake in the model, so it raises Error and not the
    // ParamValidationError used for a caller's input.
    if (close == std::string::npos) throw Error(std::string("service model: unterminated ") + what + " in " + templ);
    // value_of receives the text between the braces. Its result is appended and not scanned again,
    // so braces inside a value are not expanded.
    out += value_of(templ.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return out;
}

// Fills the path from labels, which rest_request keys by wire name. It throws instead of leaving a
// gap, because a missing or empty segment would make a different path.
std::string render_path(const std::string& op_name, const std::string& templ,
                        const std::map<std::string, std::string>& labels) {
  return expand_labels(templ, "label", [&](std::string label) {
    // A trailing '+' marks a greedy label. It is cut off before the lookup, as the labels map has
    // plain names: "{Key+}" looks up "Key" and passes the mark on to percent_encode.
    const bool greedy = !label.empty() && label.back() == '+';
    if (greedy) label.pop_back();
    auto it = labels.find(label);
    // Nulls were pruned earlier, so a path parameter given as null ends here like one left out,
    // even when the shape does not list it as required.
    if (it == labels.end())
      throw ParamValidationError("Parameter validation failed for " + op_name + ": missing required parameter " + label);
    if (it->second.empty())
      throw ParamValidationError("Parameter validation failed for " + op_name + ": parameter " + label +
                                 " must not be empty (it is part of the request path)");
    return percent_encode(it->second, greedy);
  });
}

// Looks at the model and not at the given parameters. This lets rest_request tell an operation
// whose body happens to be empty, which sends "{}" in rest-json, from one whose members are all
// bound elsewhere and which sends no body.
bool has_body_members(const ShapeRef& input) {
  for (auto it = input.members().begin(); it != input.members().end(); ++it)
    if (!it->contains("location")) return true;
  return false;
}

// Element name of a structure sent as the whole XML payload: the member's own XML name when it
// differs from the member name, else the shape's XML name, else the shape name.
std::string payload_root_name(const ShapeRef& member, const std::string& member_name) {
  std::string name = member.ref_text("locationName");
  if (!name.empty() && name != member_name) return name;
  if (auto it = member.shape().find("locationName"); it != member.shape().end() && it->is_string())
    return it->get<std::string>();
  return member.name();
}

// Expects params already validated and pruned. It first sorts each parameter to its place by
// location, then completes the query and the path, builds the body, and last sets the headers that
// depend on the body. input is null for an operation without an input shape.
void rest_request(HttpRequest& req, const std::string& op_name, const Json& op, const ShapeRef* input,
                  const Json& params, bool json) {
  const Json http = op.value("http", Json::object());
  req.method = http.value("method", std::string("POST"));
  const UriTemplate templ = split_request_uri(http.value("requestUri", std::string("/")));
  req.query = templ.query;
  std::map<std::string, std::string> labels;
  // Held back until all named query parameters are known, since params may list the map before
  // them.
  std::vector<std::pair<std::string, std::string>> map_query;
  Json body_members = Json::object();

  if (input) {
    for (auto it = params.begin(); it != params.end(); ++it) {
      const ShapeRef member = input->member(it.key());
      const Json& v = it.value();
      const std::string location = member.ref_text("location");
      const std::string name = member.ref_text("locationName", it.key());
      if (location == "uri") {
        // Stored unencoded; render_path does the encoding because only it knows whether the label
        // is greedy.
        labels[name] = text_of(member, v, "iso8601");
      } else if (location == "querystring") {
        if (member.type() == "map") {
          const ShapeRef val = member.map_value();
          for (auto e = v.begin(); e != v.end(); ++e) {
            // A list as map value repeats its key: k with a and b gives k=a and k=b.
            if (e->is_array()) {
              for (const auto& item : *e) map_query.emplace_back(e.key(), text_of(val.list_member(), item, "iso8601"));
            } else {
              map_query.emplace_back(e.key(), text_of(val, e.value(), "iso8601"));
            }
          }
        } else if (member.type() == "list") {
          const ShapeRef item_ref = member.list_member();
          // A list repeats the parameter name once for each item, and an empty list adds nothing.
          for (const auto& item : v) req.query.emplace_back(name, text_of(item_ref, item, "iso8601"));
        } else {
          req.query.emplace_back(name, text_of(member, v, "iso8601"));
        }
      } else if (location == "header") {
        req.headers[name] = header_text(member, v);
      } else if (location == "headers") {
        // Here the locationName is a prefix for each header: with "x-meta-", the entry color
        // becomes the header "x-meta-color".
        for (auto e = v.begin(); e != v.end(); ++e) req.headers[name + e.key()] = scalar_text(e.value());
      } else if (location == "statusCode") {
        // Only ever an output binding.
      } else {
        // Kept under the member name, not the wire name, because json_body_value and xml_element
        // look members up by it and do the renaming themselves.
        body_members[it.key()] = v;
      }
    }
  }
  // Named query parameters win over the same names coming from a map of parameters.
  std::set<std::string> named;
  // The set is taken before any map pair is added, and it includes the fixed pairs of the
  // template. Adding to it in the loop below would drop the second value of a key that a map
  // repeats.
  for (const auto& [k, v] : req.query) named.insert(k);
  for (auto& pair : map_query)
    if (!named.count(pair.first)) req.query.push_back(pair);

  req.path = render_path(op_name, templ.path, labels);

  // A Content-Type that the caller set through a header member wins over the one derived from the
  // body, so it is looked up before the default is written.
  const bool has_content_type = find_header(req.headers, "Content-Type") != nullptr;
  std::string content_type;
  const std::string payload = input ? input->shape().value("payload", std::string()) : std::string();
  // A payload member is the whole body, without an enclosing object or element, so body_members
  // plays no part in this branch.
  if (!payload.empty()) {
    const ShapeRef member = input->member(payload);
    auto it = params.find(payload);
    if (it != params.end()) {
      const Json& v = *it;
      if (member.type() == "blob" || member.type() == "string") {
        // Blob and string payloads are sent byte for byte; base64 applies only to blobs placed
        // inside a larger text.
        req.body = v.get<std::string>();
        content_type = member.type() == "blob" ? "application/octet-stream" : "text/plain";
      } else if (json) {
        req.body = json_text(json_body_value(member, v));
        content_type = "application/json";
      } else {
        xml_element(req.body, member, v, payload_root_name(member, payload));
        content_type = "application/xml";
      }
    } else if (json && member.type() == "structure" && !member.is_document() && !member.flag("union")) {
      // An absent structure payload is still an (empty) JSON object; an unset union sends nothing.
      req.body = "{}";
      content_type = "application/json";
    }
  } else if (input && !body_members.empty()) {
    if (json) {
      req.body = json_text(json_body_value(*input, body_members));
      content_type = "application/json";
    } else {
      // The root element takes the input shape's own locationName, then the one on the reference
      // to it, and last the shape's name.
      std::string root = input->shape().value("locationName", std::string());
      if (root.empty()) root = input->ref_text("locationName", input->name());
      xml_element(req.body, *input, body_members, root);
      content_type = "application/xml";
    }
  } else if (json && input && has_body_members(*input)) {
    req.body = "{}";
    content_type = "application/json";
  }
  // An empty body gets no Content-Type, so an empty blob payload sends none either.
  if (!req.body.empty() && !content_type.empty() && !has_content_type) req.headers["Content-Type"] = content_type;

  const bool checksum_required =
      op.value("httpChecksumRequired", false) ||
      (op.contains("httpChecksum") && op["httpChecksum"].value("requestChecksumRequired", false));
  // Must come after the body is final, since the digest covers its exact bytes. A digest supplied
  // by the caller is kept, and an empty body is hashed too.
  if (checksum_required && find_header(req.headers, "Content-MD5") == nullptr) {
    const std::string hex = drossmark::md5_hex(req.body);
    std::string raw;
    // The header carries the base64 of the 16 raw digest bytes, not of their 32 hex digits. Each
    // pair of digits is turned back into one byte: "d4" becomes 212.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    req.headers["Content-MD5"] = drossmark::base64_encode(raw);
  }
}

// --- host prefix ------------------------------------------------------------------------------------

std::string host_prefix(const std::string& op_name, const Json& op, const Json& params) {
  auto ep = op.find("endpoint");
  if (ep == op.end() || !ep->is_object() || !ep->contains("hostPrefix")) return "";
  // Labels are looked up by member name in the parameters. With the template "{AccountId}." and
  // the value 123 the prefix is "123.".
  return expand_labels((*ep)["hostPrefix"].get<std::string>(), "host label", [&](const std::string& label) {
    auto it = params.find(label);
    const std::string value = it != params.end() && it->is_string() ? it->get<std::string>() : "";
    // std::all_of is true for an empty range, so emptiness needs its own test. An absent or
    // non-string parameter was turned into an empty value above and fails here as well.
    const bool valid = !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '-' || c == '.';
    });
    if (!valid)
      throw ParamValidationError("Parameter validation failed for " + op_name + ": parameter " + label +
                                 " must be letters, digits, hyphens or periods (it is part of the host name)");
    return value;
  });
}

// Route 53 answers ids with their kind in front ("/hostedzone/Z1D633PJN98FT9", "/change/C2682N5HXP0BZ4",
// "/delegationset/N9INWVYQ6Q0FN") but takes them bare in a request's path and query: a zone id passed on
// from ListHostedZones as AWS wrote it would otherwise ask for "/2013-04-01/hostedzone//hostedzone/Z.../rrset"
// and be refused. Every SDK strips the prefixes of the members of these id shapes before sending.
void strip_route53_id_prefixes(const ShapeRef& input, Json& params) {
  static const char* const ID_SHAPES[] = {"ResourceId", "DelegationSetId", "ChangeId"};
  static const char* const PREFIXES[] = {"/hostedzone/", "/change/", "/delegationset/"};
  for (auto it = params.begin(); it != params.end(); ++it) {
    // Runs before validation, so values of the wrong type and unknown names are left alone for
    // validate to report. Only top-level members are looked at.
    if (!it->is_string() || !input.members().contains(it.key())) continue;
    const std::string shape = input.member(it.key()).name();
    // Compares the shape's name and not the member's, so the rule follows the id type whatever the
    // member is called.
    if (std::find(std::begin(ID_SHAPES), std::end(ID_SHAPES), shape) == std::end(ID_SHAPES)) continue;
    std::string value = it->get<std::string>();
    // rfind with position 0 matches only at the start of the text: "/hostedzone/Z1" becomes "Z1",
    // and a bare "Z1" stays as it is.
    for (const char* prefix : PREFIXES)
      if (value.rfind(prefix, 0) == 0) value.erase(0, std::string_view(prefix).size());
    *it = value;
  }
}

}  // namespace

// With default options the idempotency tokens come from drossmark::uuid4.
HttpRequest serialize_request(const ServiceModel& model, const std::string& operation, const Json& params) {
  return serialize_request(model, operation, params, SerializeOptions{});
}

// Prepares the input in a fixed order (strip ids, fill tokens, validate, prune), throws if
// anything was wrong, and only then builds the request for the model's protocol. The serialisers
// rely on this: they index members and read values without checking types again.
HttpRequest serialize_request(const ServiceModel& model, const std::string& operation, const Json& params,
                              const SerializeOptions& options) {
  const Json& op = model.operation(operation);
  const std::string failed = "Parameter validation failed for " + operation + ": ";
  // A copy, because the steps below change it while the caller's params stay as given. Null counts
  // as an empty map.
  Json input = params.is_null() ? Json::object() : params;
  if (!input.is_object()) throw ParamValidationError(failed + "the parameters must be a map, got " + input.dump());

  const auto in = input_ref(model, op);
  std::vector<std::string> errors;
  if (in && model.service_id() == "Route 53") strip_route53_id_prefixes(*in, input);
  if (in) {
    for (auto it = in->members().begin(); it != in->members().end(); ++it) {
      const ShapeRef member(model, it.value());
      auto given = input.find(it.key());
      // Filled in before validation, so that a token the shape lists as required is not reported
      // missing. An explicit null is replaced as well.
      if (member.flag("idempotencyToken") && (given == input.end() || given->is_null()))
        input[it.key()] = options.idempotency_token ? options.idempotency_token() : drossmark::uuid4();
    }
    errors = validate(*in, input);
    input = prune_nulls(*in, input);
  } else {
    // Without an input shape each non-null parameter is an error, while nulls are let through as
    // absent.
    for (auto it = input.begin(); it != input.end(); ++it)
      if (!it->is_null()) errors.push_back("unknown parameter " + it.key() + " (it takes none)");
    input = Json::object();
  }
  if (!errors.empty()) {
    std::string text;
    // All the errors go into one message, so the caller can correct them in one go.
    for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
    throw ParamValidationError(failed + text);
  }

  HttpRequest req;
  const std::string protocol = model.protocol();
  if (protocol == "ec2" || protocol == "query") {
    const Json http = op.value("http", Json::object());
    req.method = http.value("method", std::string("POST"));
    // Only the path is taken from the URI; the parameters travel in the form body.
    req.path = split_request_uri(http.value("requestUri", std::string("/"))).path;
    QueryWriter w(protocol == "ec2");
    w.pairs.emplace_back("Action", operation);
    w.pairs.emplace_back("Version", model.api_version());
    if (in) w.value(*in, input, "");
    req.body = form_encode(w.pairs);
    req.headers["Content-Type"] = "application/x-www-form-urlencoded";
  } else if (protocol == "json") {
    const Json http = op.value("http", Json::object());
    req.method = http.value("method", std::string("POST"));
    req.path = split_request_uri(http.value("requestUri", std::string("/"))).path;
    const std::string target_prefix = model.metadata().value("targetPrefix", std::string());
    // With the prefix "Svc_1" and the operation ListX the header reads "Svc_1.ListX"; without a
    // prefix it is the bare operation name.
    req.headers["X-Amz-Target"] = target_prefix.empty() ? operation : target_prefix + "." + operation;
    req.headers["Content-Type"] = "application/x-amz-json-" + model.metadata().value("jsonVersion", std::string("1.0"));
    // The body is a JSON object even with no parameters or no input shape, in which case it is
    // "{}".
    req.body = json_text(in ? json_body_value(*in, input) : Json::object());
  } else if (protocol == "rest-json" || protocol == "rest-xml") {
    rest_request(req, operation, op, in ? &*in : nullptr, input, protocol == "rest-json");
  } else {
    throw Error("unsupported protocol \"" + protocol + "\" for " + operation);
  }
  // Uses the pruned input, so a null host label counts as missing and is refused.
  req.host_prefix = host_prefix(operation, op, input);
  return req;
}

}  // namespace aws
