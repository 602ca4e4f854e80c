#pragma once
// YAML documents read as JSON values: definitions, runbooks and templates AWS keeps as YAML text (an
// SSM Automation document, a CloudFormation template) are walked as their JSON form is.
#include <optional>
#include <string_view>

#include "drossmark/util/json.hpp"

namespace drossmark {

// The first document of a YAML text as a JSON value, when it is a mapping or a sequence; none for text
// that is not YAML, a lone scalar (free text, a script), a document nested deeper than MAX_JSON_DEPTH or
// one whose aliases would expand past MAX_YAML_NODES. Scalars are strings (YAML's "1" and "true" stay
// text); null stays null. A node with an application's own tag (CloudFormation's "!Ref Name",
// "!Sub '...'") is an object of one member, the tag without "!" ({"Ref": "Name"}), as the long form
// writes it ({"Ref": "Name"}, {"Fn::Sub": ...} are objects too): never a plain value.
std::optional<Json> yaml_document(std::string_view text);

// Nodes a YAML document may expand to: aliases repeat a node wherever they stand, so a few lines can
// stand for billions of them.
inline constexpr std::size_t MAX_YAML_NODES = 200000;

}  // namespace drossmark
