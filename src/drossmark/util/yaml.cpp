#include "drossmark/util/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <string>

namespace drossmark {

namespace {

struct TooLarge {};

// Whether a tag is YAML's own (none, "!" of a quoted scalar, "?" of a plain one, a core schema's
// "tag:yaml.org,2002:...") rather than an application's.
bool plain_tag(const std::string& tag) {
  return tag.empty() || tag == "!" || tag == "?" || tag.rfind("tag:yaml.org,2002:", 0) == 0;
}

Json convert(const YAML::Node& node, std::size_t depth, std::size_t& nodes);

Json untagged(const YAML::Node& node, std::size_t depth, std::size_t& nodes) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      return node.Scalar();
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& element : node) out.push_back(convert(element, depth + 1, nodes));
      return out;
    }
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& member : node) {
        // A key that is no scalar (a complex key) names no member a reader looks for.
        if (!member.first.IsScalar()) continue;
        out[member.first.Scalar()] = convert(member.second, depth + 1, nodes);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

Json convert(const YAML::Node& node, std::size_t depth, std::size_t& nodes) {
  if (depth > MAX_JSON_DEPTH || ++nodes > MAX_YAML_NODES) throw TooLarge{};
  const std::string& tag = node.Tag();
  if (plain_tag(tag)) return untagged(node, depth, nodes);
  std::string name = tag;
  while (!name.empty() && name.front() == '!') name.erase(0, 1);
  Json out = Json::object();
  out[name.empty() ? tag : name] = untagged(node, depth + 1, nodes);
  return out;
}

}  // namespace

std::optional<Json> yaml_document(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap() && !root.IsSequence()) return std::nullopt;
    std::size_t nodes = 0;
    return convert(root, 0, nodes);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  } catch (const TooLarge&) {
    return std::nullopt;
  }
}

}  // namespace drossmark
