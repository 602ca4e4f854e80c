// Response parsing for the ec2, query, json, rest-json and rest-xml protocols: typed output from a
// 2xx answer, a ServiceError from any other.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <stdexcept>

#include <pugixml.hpp>

#include "aws/protocol.hpp"
#include "drossmark/util/hash.hpp"

namespace aws {
using namespace protocol;

namespace {

// A body that does not fit the model; turned into an aws::Error naming the operation.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool blank(const std::string& body) {
  return std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string shown(const std::string& text) {
  std::string s = text;
  if (s.size() > 40) {
    s.resize(37);
    s.append("...");
  }
  return "\"" + s + "\"";
}

bool skipped_location(const ShapeRef& member) {
  const std::string loc = member.ref_text("location");
  return loc == "header" || loc == "headers" || loc == "statusCode";
}

// A scalar from its text (XML element, header, query-protocol field).
Json scalar_from_text(const ShapeRef& ref, const std::string& text, const std::string& path) {
  const std::string& type = ref.type();
  if (type == "integer" || type == "long") {
    if (auto v = parse_int_text(text)) return *v;
    throw Malformed("expected an integer for " + path + ", got " + shown(text));
  }
  if (type == "float" || type == "double") {
    if (auto v = parse_float_text(text)) return float_value(*v);
    throw Malformed("expected a number for " + path + ", got " + shown(text));
  }
  if (type == "boolean") {
    const std::string t = lower(trim(text));
    if (t == "true") return true;
    if (t == "false") return false;
    throw Malformed("expected true or false for " + path + ", got " + shown(text));
  }
  if (type == "timestamp") {
    if (auto micros = parse_wire_timestamp(text)) return output_timestamp(*micros);
    throw Malformed("expected a timestamp for " + path + ", got " + shown(text));
  }
  if (type == "blob") {
    try {
      return drossmark::base64_decode(trim(text));
    } catch (const std::exception&) {
      throw Malformed("expected base64 data for " + path);
    }
  }
  return text;
}

// --- XML ------------------------------------------------------------------------------------------

std::string local_name(const char* name) {
  std::string n(name);
  const auto colon = n.rfind(':');
  return colon == std::string::npos ? n : n.substr(colon + 1);
}

std::string node_text(pugi::xml_node node) {
  std::string out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

pugi::xml_node child_named(pugi::xml_node node, const std::string& name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

void load_xml(pugi::xml_document& doc, const std::string& body) {
  const auto result =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (!result) throw Malformed(std::string("invalid XML (") + result.description() + " at byte " +
                               std::to_string(result.offset) + ")");
  if (!doc.document_element()) throw Malformed("XML without a root element");
}

class XmlReader {
 public:
  Json value(const ShapeRef& ref, pugi::xml_node node, const std::string& path) {
    const std::string& type = ref.type();
    if (type == "structure") return structure(ref, node, path);
    if (type == "list") {
      Json out = Json::array();
      const ShapeRef member = ref.list_member();
      std::size_t i = 0;
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) out.push_back(value(member, c, path + "[" + std::to_string(i++) + "]"));
      return out;
    }
    if (type == "map") {
      Json out = Json::object();
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) map_entry(ref, c, out, path);
      return out;
    }
    return scalar_from_text(ref, node_text(node), path);
  }

  Json structure(const ShapeRef& ref, pugi::xml_node node, const std::string& path) {
    Json out = Json::object();
    std::map<std::string, std::vector<pugi::xml_node>> children;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) children[local_name(c.name())].push_back(c);
    for (auto it = ref.members().begin(); it != ref.members().end(); ++it) {
      const ShapeRef member(ref.model(), it.value());
      if (skipped_location(member)) continue;
      const std::string member_path = path.empty() ? it.key() : path + "." + it.key();
      const std::string xml_name = member.ref_text("locationName", it.key());
      if (member.flag("xmlAttribute")) {
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
          if (xml_name == a.name() || local_name(xml_name.c_str()) == local_name(a.name())) {
            out[it.key()] = a.value();
            break;
          }
        continue;
      }
      auto found = children.find(xml_name);
      if (found == children.end()) continue;
      const bool flat = member.flag("flattened");
      if (flat && member.type() == "list") {
        Json list = Json::array();
        const ShapeRef item = member.list_member();
        for (std::size_t i = 0; i < found->second.size(); ++i)
          list.push_back(value(item, found->second[i], member_path + "[" + std::to_string(i) + "]"));
        out[it.key()] = std::move(list);
      } else if (flat && member.type() == "map") {
        Json map = Json::object();
        for (pugi::xml_node entry : found->second) map_entry(member, entry, map, member_path);
        out[it.key()] = std::move(map);
      } else {
        out[it.key()] = value(member, found->second.front(), member_path);
      }
    }
    return out;
  }

 private:
  void map_entry(const ShapeRef& ref, pugi::xml_node entry, Json& out, const std::string& path) {
    const ShapeRef key = ref.map_key();
    const ShapeRef val = ref.map_value();
    pugi::xml_node k = child_named(entry, key.ref_text("locationName", "key"));
    pugi::xml_node v = child_named(entry, val.ref_text("locationName", "value"));
    if (!k) throw Malformed("a map entry without a key in " + path);
    const std::string key_text = node_text(k);
    out[key_text] = v ? value(val, v, path + "." + key_text) : Json(nullptr);
    if (out[key_text].is_null()) out.erase(key_text);
  }
};

// The element holding the output of a query/ec2 answer.
pugi::xml_node query_result_node(pugi::xml_node root, const ShapeRef& out, const std::string& operation, bool ec2) {
  if (ec2) return root;
  const std::string wrapper = out.ref_text("resultWrapper");
  if (!wrapper.empty()) return child_named(root, wrapper);
  if (pugi::xml_node n = child_named(root, operation + "Result")) return n;
  return root;
}

// --- JSON -----------------------------------------------------------------------------------------

Json parse_json_body(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    throw Malformed(std::string("invalid JSON (") + e.what() + ")");
  }
}

class JsonReader {
 public:
  // nullopt: the value is null (absent).
  std::optional<Json> value(const ShapeRef& ref, const Json& v, const std::string& path) {
    if (v.is_null()) return std::nullopt;
    if (ref.is_document()) return v;
    const std::string& type = ref.type();
    if (type == "structure") {
      if (!v.is_object()) throw Malformed("expected an object for " + (path.empty() ? "the answer" : path));
      Json out = Json::object();
      for (auto it = ref.members().begin(); it != ref.members().end(); ++it) {
        const ShapeRef member(ref.model(), it.value());
        if (skipped_location(member)) continue;
        auto found = v.find(member.ref_text("locationName", it.key()));
        if (found == v.end()) continue;
        if (auto parsed = value(member, *found, path.empty() ? it.key() : path + "." + it.key()))
          out[it.key()] = std::move(*parsed);
      }
      return out;
    }
    if (type == "list") {
      if (!v.is_array()) throw Malformed("expected a list for " + path);
      Json out = Json::array();
      const ShapeRef member = ref.list_member();
      for (std::size_t i = 0; i < v.size(); ++i)
        if (auto parsed = value(member, v[i], path + "[" + std::to_string(i) + "]")) out.push_back(std::move(*parsed));
      return out;
    }
    if (type == "map") {
      if (!v.is_object()) throw Malformed("expected an object for " + path);
      Json out = Json::object();
      const ShapeRef val = ref.map_value();
      for (auto it = v.begin(); it != v.end(); ++it)
        if (auto parsed = value(val, it.value(), path + "." + it.key())) out[it.key()] = std::move(*parsed);
      return out;
    }
    if (type == "timestamp") {
      if (v.is_number()) {
        if (auto micros = parse_param_timestamp(v)) return output_timestamp(*micros);
      } else if (v.is_string()) {
        if (auto micros = parse_wire_timestamp(v.get<std::string>())) return output_timestamp(*micros);
      }
      throw Malformed("expected a timestamp for " + path + ", got " + v.dump());
    }
    if (type == "integer" || type == "long") {
      if (v.is_number_integer()) return v;
      if (v.is_number_float()) {
        // A whole number that a long long holds; casting any other double is undefined.
        const double d = v.get<double>();
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
          return static_cast<long long>(d);
      }
      if (v.is_string()) return scalar_from_text(ref, v.get<std::string>(), path);
      throw Malformed("expected an integer for " + path + ", got " + v.dump());
    }
    if (type == "float" || type == "double") {
      if (v.is_number()) return float_value(v.get<double>());
      if (v.is_string()) return scalar_from_text(ref, v.get<std::string>(), path);
      throw Malformed("expected a number for " + path + ", got " + v.dump());
    }
    if (type == "boolean") {
      if (v.is_boolean()) return v;
      if (v.is_string()) return scalar_from_text(ref, v.get<std::string>(), path);
      throw Malformed("expected true or false for " + path + ", got " + v.dump());
    }
    if (type == "blob") {
      if (v.is_string()) return scalar_from_text(ref, v.get<std::string>(), path);
      throw Malformed("expected base64 data for " + path);
    }
    if (v.is_string()) return v;
    throw Malformed("expected a string for " + path + ", got " + v.dump());
  }
};

// --- REST headers ---------------------------------------------------------------------------------

// Splits a header list: "a, b", quoted items ("\"b,c\"") kept whole; HTTP dates keep their comma.
std::vector<std::string> split_header_list(const std::string& text, bool http_dates) {
  std::vector<std::string> items;
  if (http_dates) {
    std::size_t start = 0;
    while (start < text.size()) {
      const auto gmt = text.find("GMT", start);
      const std::size_t end = gmt == std::string::npos ? text.size() : gmt + 3;
      if (std::string item = trim(std::string_view(text).substr(start, end - start)); !item.empty()) items.push_back(item);
      start = end;
      while (start < text.size() && (text[start] == ',' || text[start] == ' ')) ++start;
    }
    return items;
  }
  std::string current;
  bool quoted = false, was_quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"' && trim(current).empty()) {
      quoted = was_quoted = true;
      current.clear();
    } else if (c == ',') {
      items.push_back(was_quoted ? current : trim(current));
      current.clear();
      was_quoted = false;
    } else if (!(was_quoted && std::isspace(static_cast<unsigned char>(c)))) {
      current += c;
    }
  }
  if (!current.empty() || was_quoted || !items.empty()) items.push_back(was_quoted ? current : trim(current));
  return items;
}

Json header_value(const ShapeRef& ref, const std::string& text, const std::string& path) {
  if (ref.type() == "list") {
    const ShapeRef member = ref.list_member();
    const bool dates = member.type() == "timestamp" && lower(member.text("timestampFormat", "rfc822")) == "rfc822";
    Json out = Json::array();
    for (const auto& item : split_header_list(text, dates)) out.push_back(header_value(member, item, path));
    return out;
  }
  if (ref.type() == "string" && ref.flag("jsonvalue")) {
    try {
      return drossmark::base64_decode(trim(text));
    } catch (const std::exception&) {
      throw Malformed("expected base64 data in header for " + path);
    }
  }
  return scalar_from_text(ref, text, path);
}

// Members bound to headers and the status code.
void read_http_bindings(const ShapeRef& out_ref, const HttpResponse& response, Json& out) {
  for (auto it = out_ref.members().begin(); it != out_ref.members().end(); ++it) {
    const ShapeRef member(out_ref.model(), it.value());
    const std::string location = member.ref_text("location");
    const std::string name = member.ref_text("locationName", it.key());
    if (location == "header") {
      if (const std::string* v = find_header(response.headers, name)) {
        try {
          out[it.key()] = header_value(member, *v, it.key());
        } catch (const Malformed&) {
          // One odd header (S3 passes a stored "Expires" through as given) must not lose the
          // whole answer: the member stays absent.
        }
      }
    } else if (location == "headers") {
      const std::string prefix = lower(name);
      Json map = Json::object();
      for (const auto& [h, v] : response.headers) {
        const std::string lh = lower(h);
        if (lh.compare(0, prefix.size(), prefix) == 0) map[lh.substr(prefix.size())] = v;
      }
      out[it.key()] = std::move(map);
    } else if (location == "statusCode") {
      out[it.key()] = response.status;
    }
  }
}

void merge_into(Json& out, const Json& more) {
  for (auto it = more.begin(); it != more.end(); ++it) out[it.key()] = it.value();
}

Json parse_rest(const ShapeRef& out_ref, const HttpResponse& response, bool json) {
  Json out = Json::object();
  read_http_bindings(out_ref, response, out);
  const std::string payload = out_ref.shape().value("payload", std::string());
  if (!payload.empty()) {
    const ShapeRef member = out_ref.member(payload);
    if (member.type() == "blob" || member.type() == "string") {
      if (!response.body.empty()) out[payload] = response.body;
    } else if (!blank(response.body)) {
      if (json) {
        if (auto v = JsonReader().value(member, parse_json_body(response.body), payload)) out[payload] = std::move(*v);
      } else {
        pugi::xml_document doc;
        load_xml(doc, response.body);
        out[payload] = XmlReader().value(member, doc.document_element(), payload);
      }
    }
  } else if (!blank(response.body)) {
    if (json) {
      if (auto v = JsonReader().value(out_ref, parse_json_body(response.body), "")) merge_into(out, *v);
    } else {
      pugi::xml_document doc;
      load_xml(doc, response.body);
      pugi::xml_node root = doc.document_element();
      // S3 GetBucketLocation answers with the member itself as the root element
      // (<LocationConstraint>eu-west-1</LocationConstraint>), not inside a wrapper.
      for (auto it = out_ref.members().begin(); it != out_ref.members().end(); ++it) {
        const ShapeRef member(out_ref.model(), it.value());
        if (!skipped_location(member) && member.type() != "structure" && member.type() != "list" &&
            member.type() != "map" && member.ref_text("locationName", it.key()) == local_name(root.name()) &&
            !root.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; })) {
          out[it.key()] = XmlReader().value(member, root, it.key());
          return out;
        }
      }
      merge_into(out, XmlReader().structure(out_ref, root, ""));
    }
  }
  return out;
}

// --- errors ---------------------------------------------------------------------------------------

std::string reason_phrase(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "HTTP status " + std::to_string(status);
  }
}

// "aws.protocoltests#FooError:http://..." -> "FooError"
std::string clean_code(std::string code) {
  code = trim(code);
  if (auto colon = code.find(':'); colon != std::string::npos) code = code.substr(0, colon);
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  return code;
}

std::optional<ShapeRef> modelled_error(const ServiceModel& model, const Json& op, const std::string& code) {
  auto errors = op.find("errors");
  if (errors == op.end() || !errors->is_array()) return std::nullopt;
  for (const auto& ref : *errors) {
    if (!ref.is_object() || !ref.contains("shape")) continue;
    ShapeRef shape(model, ref);
    std::string shape_code = shape.name();
    if (auto e = shape.shape().find("error"); e != shape.shape().end() && e->is_object() && e->contains("code"))
      shape_code = (*e)["code"].get<std::string>();
    if (shape_code == code || shape.name() == code) return shape;
  }
  return std::nullopt;
}

// The <Error> element of an XML error answer: the root itself (S3), <ErrorResponse><Error> (query)
// or <Response><Errors><Error> (EC2).
pugi::xml_node xml_error_node(pugi::xml_node root) {
  if (local_name(root.name()) == "Error") return root;
  if (pugi::xml_node e = child_named(root, "Error")) return e;
  if (pugi::xml_node errors = child_named(root, "Errors"))
    if (pugi::xml_node e = child_named(errors, "Error")) return e;
  return {};
}

}  // namespace

namespace protocol {
ParsedError parse_error(const ServiceModel& model, const std::string& operation, const HttpResponse& response) {
  ParsedError e;
  if (const std::string* id = find_header(response.headers, "x-amzn-requestid")) e.request_id = *id;
  else if (const std::string* id2 = find_header(response.headers, "x-amz-request-id")) e.request_id = *id2;

  const std::string protocol = model.protocol();
  const bool json = protocol == "json" || protocol == "rest-json";
  const Json* op = model.has_operation(operation) ? &model.operation(operation) : nullptr;
  bool unreadable = false;
  Json json_body;
  pugi::xml_document doc;
  pugi::xml_node error_node;

  if (json) {
    if (const std::string* type = find_header(response.headers, "x-amzn-errortype")) e.code = *type;
    if (!blank(response.body)) {
      try {
        json_body = Json::parse(response.body);
      } catch (const Json::exception&) {
        unreadable = true;
      }
      if (json_body.is_object()) {
        for (const char* key : {"__type", "code", "Code"})
          if (e.code.empty() && json_body.contains(key) && json_body[key].is_string()) e.code = json_body[key].get<std::string>();
        for (const char* key : {"message", "Message", "errorMessage"})
          if (e.message.empty() && json_body.contains(key) && json_body[key].is_string())
            e.message = json_body[key].get<std::string>();
      } else if (!unreadable) {
        unreadable = true;
      }
    }
  } else if (!blank(response.body)) {
    const auto result = doc.load_buffer(response.body.data(), response.body.size(),
                                        pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    pugi::xml_node root = result ? doc.document_element() : pugi::xml_node();
    error_node = root ? xml_error_node(root) : pugi::xml_node();
    if (!error_node) {
      unreadable = true;
    } else {
      e.code = trim(node_text(child_named(error_node, "Code")));
      e.message = node_text(child_named(error_node, "Message"));
      if (e.request_id.empty()) {
        for (pugi::xml_node where : {root, error_node})
          for (const char* key : {"RequestId", "RequestID", "requestId"})
            if (e.request_id.empty())
              if (pugi::xml_node n = child_named(where, key)) e.request_id = trim(node_text(n));
      }
    }
  }

  e.code = clean_code(e.code);
  if (e.code.empty()) {
    e.code = status_code_name(response.status);
    if (e.message.empty())
      e.message = reason_phrase(response.status) + (unreadable ? " (the error details in the answer could not be read)" : "");
  }

  // Members of the modelled error shape (the extra fields some services send with an error).
  if (op) {
    if (auto shape = modelled_error(model, *op, e.code)) {
      try {
        Json fields = Json::object();
        if (protocol == "rest-json" || protocol == "rest-xml") read_http_bindings(*shape, response, fields);
        if (json && json_body.is_object()) {
          if (auto v = JsonReader().value(*shape, json_body, "")) merge_into(fields, *v);
        } else if (error_node) {
          merge_into(fields, XmlReader().structure(*shape, error_node, ""));
        }
        e.fields = std::move(fields);
      } catch (const std::exception&) {
        // The code and message are what callers act on; odd extra fields must not hide them.
      }
    }
  }
  return e;
}
}  // namespace protocol

Json parse_response(const ServiceModel& model, const std::string& operation, const HttpResponse& response) {
  if (response.status < 200 || response.status >= 300) {
    ParsedError e = parse_error(model, operation, response);
    throw ServiceError(e.code, e.message, response.status, operation, e.request_id);
  }
  const Json& op = model.operation(operation);
  const auto out = output_ref(model, op);
  if (!out) return Json::object();
  const std::string protocol = model.protocol();
  try {
    if (protocol == "ec2" || protocol == "query") {
      if (blank(response.body)) return Json::object();
      pugi::xml_document doc;
      load_xml(doc, response.body);
      pugi::xml_node start = query_result_node(doc.document_element(), *out, operation, protocol == "ec2");
      if (!start) return Json::object();
      return XmlReader().structure(*out, start, "");
    }
    if (protocol == "json") {
      if (blank(response.body)) return Json::object();
      auto v = JsonReader().value(*out, parse_json_body(response.body), "");
      return v ? *v : Json::object();
    }
    if (protocol == "rest-json" || protocol == "rest-xml") return parse_rest(*out, response, protocol == "rest-json");
  } catch (const Malformed& m) {
    throw Error("malformed answer to " + model.endpoint_prefix() + " " + operation + ": " + m.what());
  }
  throw Error("unsupported protocol \"" + protocol + "\" for " + operation);
}

}  // namespace aws
