// Configuration files kept whole in a value (an environment variable, an SSM parameter, a secret's
// text): INI and Java properties, TOML, HCL and XML, each read into the JSON form the other documents
// take, so that their keys are judged by the key vocabulary as a JSON or YAML document's members are.
// Parsers: inih (INI, properties), toml++ (TOML), pugixml (XML); HCL by its attribute and block syntax
// only, which is all a name can be written in.

#include <ini.h>

#include <algorithm>
#include <cctype>
#include <pugixml.hpp>

// Debian's toml++ is a compiled shared library (its pkg-config's flags): the header declares, the
// library defines.
#define TOML_HEADER_ONLY 0
#define TOML_SHARED_LIB 1
#include <toml++/toml.h>

#include "drossmark/references/matching_parts.hpp"

namespace drossmark::references {

using namespace parts;

namespace {

constexpr std::size_t MAX_DOCUMENT = 256 * 1024;  // a configuration file, not a data set
constexpr int MAX_NESTING = 64;

std::string trimmed(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

bool key_char(char c) {
  return alnum(c) || c == '_' || c == '.' || c == '-';
}

// ---- XML ----

Json xml_element(const pugi::xml_node& node, int depth) {
  Json out = Json::object();
  if (depth > MAX_NESTING) return out;
  for (const auto& a : node.attributes()) out[a.name()] = a.value();
  // <property name="table" value="orders"/>, <entry key="table">orders</entry>: a setting by its name.
  std::string named;
  for (const char* n : {"name", "key"})
    if (auto a = node.attribute(n); a && named.empty()) named = a.value();
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string name = child.name();
    const bool leaf = !child.first_child() || (child.first_child() == child.last_child() &&
                                               (child.first_child().type() == pugi::node_pcdata ||
                                                child.first_child().type() == pugi::node_cdata));
    Json value = leaf && !child.first_attribute() ? Json(trimmed(child.text().get())) : xml_element(child, depth + 1);
    if (!out.contains(name)) {
      out[name] = std::move(value);
    } else {
      if (!out[name].is_array()) out[name] = Json::array({out[name]});
      out[name].push_back(std::move(value));
    }
  }
  if (!named.empty()) {
    if (auto v = node.attribute("value"); v) out[named] = v.value();
    else if (const std::string text = trimmed(node.text().get()); !text.empty()) out[named] = text;
  }
  return out;
}

std::optional<Json> xml_document(const std::string& text) {
  if (text.front() != '<') return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype)) return std::nullopt;
  const auto root = doc.document_element();
  if (!root) return std::nullopt;
  Json out = Json::object();
  out[root.name()] = xml_element(root, 0);
  return out;
}

// ---- TOML ----

Json toml_value(const toml::node& node, int depth) {
  if (depth > MAX_NESTING) return Json();
  if (const auto* table = node.as_table()) {
    Json out = Json::object();
    for (const auto& [k, v] : *table) out[std::string(k.str())] = toml_value(v, depth + 1);
    return out;
  }
  if (const auto* array = node.as_array()) {
    Json out = Json::array();
    for (const auto& v : *array) out.push_back(toml_value(v, depth + 1));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  // Numbers, dates and booleans name nothing; kept as text so nothing is lost.
  std::string other;
  if (const auto* i = node.as_integer()) other = std::to_string(i->get());
  return other.empty() ? Json() : Json(other);
}

// TOML: a key with a quoted or typed value ("table = \"orders\""), or a [table] header. A bare word
// after "=" is no TOML (an INI file's).
std::optional<Json> toml_document(const std::string& text) {
  if (text.find('=') == std::string::npos) return std::nullopt;
  try {
    const toml::table table = toml::parse(text);
    if (table.empty()) return std::nullopt;
    return toml_value(table, 0);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// ---- INI and Java properties ----

// Whether every line is a section header, a comment, blank, "key = value" or "key: value" (a space
// after the colon: "https://..." and "arn:aws:..." are no settings).
bool ini_shaped(const std::string& text) {
  bool any = false;
  for (const auto& raw : lines_of(text)) {
    const std::string line = trimmed(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '!') continue;
    if (line.front() == '[' && line.back() == ']') continue;
    std::size_t k = 0;
    while (k < line.size() && key_char(line[k])) ++k;
    if (k == 0 || !std::isalpha(static_cast<unsigned char>(line[0]))) return false;
    std::size_t sep = k;
    while (sep < line.size() && (line[sep] == ' ' || line[sep] == '\t')) ++sep;
    if (sep >= line.size()) return false;
    if (line[sep] == ':' && !(sep + 1 < line.size() && (line[sep + 1] == ' ' || line[sep + 1] == '\t'))) return false;
    if (line[sep] != '=' && line[sep] != ':') return false;
    any = true;
  }
  return any;
}

int ini_entry(void* user, const char* section, const char* name, const char* value) {
  auto& out = *static_cast<Json*>(user);
  Json& into = section && *section ? out[section] : out;
  if (!into.is_object()) into = Json::object();
  std::string v = value ? value : "";
  // Quotes around a value are the writer's, not the name's.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  into[name ? name : ""] = v;
  return 1;
}

std::optional<Json> ini_document(const std::string& text) {
  if (!ini_shaped(text)) return std::nullopt;
  Json out = Json::object();
  if (ini_parse_string(text.c_str(), ini_entry, &out) != 0 || out.empty()) return std::nullopt;
  return out;
}

// ---- HCL: attributes ("name = \"orders\"") and blocks ("resource \"aws_dynamodb_table\" \"t\" { ... }") ----

class Hcl {
 public:
  explicit Hcl(const std::string& text) : text_(text) {}

  std::optional<Json> document() {
    Json out = Json::object();
    if (!body(out, 0) || !at_end()) return std::nullopt;
    if (!blocks_) return std::nullopt;  // attributes alone are an INI or TOML file's
    return out;
  }

 private:
  void space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
        ++at_;
      } else if (c == '#' || (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '/')) {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '*') {
        const auto end = text_.find("*/", at_ + 2);
        at_ = end == std::string::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }
  bool at_end() {
    space();
    return at_ >= text_.size();
  }
  std::string identifier() {
    const std::size_t from = at_;
    while (at_ < text_.size() && (key_char(text_[at_]) || text_[at_] == ':')) ++at_;
    return text_.substr(from, at_ - from);
  }
  std::optional<std::string> quoted() {
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    std::string out;
    for (++at_; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '\\' && at_ + 1 < text_.size()) {
        out += text_[++at_];
      } else if (c == '"') {
        ++at_;
        return out;
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }
  // A value: a string, a list, an object, or an expression kept as written up to the line's end.
  std::optional<Json> value(int depth) {
    space();
    if (at_ >= text_.size() || depth > MAX_NESTING) return std::nullopt;
    if (text_[at_] == '"') {
      auto s = quoted();
      if (!s) return std::nullopt;
      return Json(*s);
    }
    if (text_[at_] == '[') {
      ++at_;
      Json list = Json::array();
      while (!at_end() && text_[at_] != ']') {
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      }
      if (at_ >= text_.size()) return std::nullopt;
      ++at_;
      return list;
    }
    if (text_[at_] == '{') {
      ++at_;
      Json object = Json::object();
      if (!body(object, depth + 1) || at_ >= text_.size() || text_[at_] != '}') return std::nullopt;
      ++at_;
      return object;
    }
    // A number, a boolean, a reference (var.table, aws_s3_bucket.logs.id): no name written out.
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']')
      ++at_;
    return Json(trimmed(text_.substr(from, at_ - from)));
  }
  // Attributes and blocks until a "}" or the end.
  bool body(Json& into, int depth) {
    if (depth > MAX_NESTING) return false;
    while (!at_end() && text_[at_] != '}') {
      std::string key;
      if (text_[at_] == '"') {
        auto q = quoted();
        if (!q) return false;
        key = *q;
      } else {
        key = identifier();
      }
      if (key.empty()) return false;
      space();
      if (at_ < text_.size() && (text_[at_] == '=' || text_[at_] == ':')) {
        ++at_;
        auto v = value(depth);
        if (!v) return false;
        into[key] = std::move(*v);
        continue;
      }
      // A block: its labels, then its body; nested under its type and each label.
      std::vector<std::string> labels;
      while (at_ < text_.size() && text_[at_] != '{') {
        std::string label;
        if (text_[at_] == '"') {
          auto q = quoted();
          if (!q) return false;
          label = *q;
        } else {
          label = identifier();
        }
        if (label.empty()) return false;
        labels.push_back(label);
        space();
      }
      if (at_ >= text_.size()) return false;
      ++at_;
      Json block = Json::object();
      if (!body(block, depth + 1) || at_ >= text_.size() || text_[at_] != '}') return false;
      ++at_;
      blocks_ = true;
      Json* at = &into[key];
      for (const auto& l : labels) {
        if (!at->is_object()) *at = Json::object();
        at = &(*at)[l];
      }
      if (at->is_null()) {
        *at = std::move(block);
      } else {
        if (!at->is_array()) *at = Json::array({*at});
        at->push_back(std::move(block));
      }
    }
    return true;
  }

  const std::string& text_;
  std::size_t at_ = 0;
  bool blocks_ = false;
};

}  // namespace

std::optional<Json> parts::config_document(const std::string& written) {
  if (written.size() > MAX_DOCUMENT) return std::nullopt;
  const std::string text = trimmed(written);
  if (text.empty()) return std::nullopt;
  if (auto xml = xml_document(text)) return xml;
  if (text.find('{') != std::string::npos)
    if (auto hcl = Hcl(text).document()) return hcl;
  if (auto toml = toml_document(text)) return toml;
  return ini_document(text);
}

}  // namespace drossmark::references
