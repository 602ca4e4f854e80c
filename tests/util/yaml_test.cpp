// YAML text read as the JSON value it stands for, and what is no YAML document.
#include "drossmark/util/yaml.hpp"

#include <gtest/gtest.h>

namespace drossmark {
namespace {

TEST(YamlDocument, MappingsAndSequencesAreDocumentsAndTagsStayApart) {
  const auto doc = yaml_document(R"(schemaVersion: '0.3'
parameters:
  FunctionName:
    type: String
    default: nightly-report
mainSteps:
  - name: invoke
    inputs: {FunctionName: '{{ FunctionName }}', Count: 3, Enabled: true, Nothing: ~}
Resources:
  Fn:
    Properties:
      FunctionName: !Ref Name
      Role: !GetAtt [Role, Arn]
)");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["parameters"]["FunctionName"]["default"], "nightly-report");
  EXPECT_EQ((*doc)["mainSteps"][0]["inputs"]["FunctionName"], "{{ FunctionName }}");
  EXPECT_EQ((*doc)["mainSteps"][0]["inputs"]["Count"], "3");  // scalars stay text
  EXPECT_EQ((*doc)["mainSteps"][0]["inputs"]["Enabled"], "true");
  EXPECT_TRUE((*doc)["mainSteps"][0]["inputs"]["Nothing"].is_null());
  // An application's tag is never the plain value it tags.
  EXPECT_EQ((*doc)["Resources"]["Fn"]["Properties"]["FunctionName"], Json({{"Ref", "Name"}}));
  EXPECT_EQ((*doc)["Resources"]["Fn"]["Properties"]["Role"], Json({{"GetAtt", {"Role", "Arn"}}}));

  const auto list = yaml_document("- a\n- b\n");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, Json({"a", "b"}));
}

TEST(YamlDocument, TextThatIsNoDocumentIsNone) {
  const char* const texts[] = {
      "",
      "just a sentence",
      "#!/bin/bash\necho hi",
      "key: [unclosed",
      "\tkey: value",  // YAML refuses tabs as indentation
  };
  for (const char* text : texts) EXPECT_FALSE(yaml_document(text)) << text;
  // Aliases that would expand to billions of nodes, and nesting past the limit.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // "b: &b [*a, *a, *a, *a, *a, *a, *a, *a]", each level eight of the one before.
  for (char c = 'b'; c <= 'k'; ++c) {
    const char before = static_cast<char>(c - 1);
    bomb.push_back(c);
    bomb += ": &";
    bomb.push_back(c);
    bomb += " [";
    for (int i = 0; i < 8; ++i) {
      if (i > 0) bomb += ", ";
      bomb.push_back('*');
      bomb.push_back(before);
    }
    bomb += "]\n";
  }
  EXPECT_FALSE(yaml_document(bomb));
  EXPECT_FALSE(yaml_document(std::string(MAX_JSON_DEPTH + 10, '[') + std::string(MAX_JSON_DEPTH + 10, ']')));
}

}  // namespace
}  // namespace drossmark
