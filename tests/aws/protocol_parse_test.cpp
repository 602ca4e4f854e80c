// Reading answers through the compiled model: member order, wire names shared by two members,
// flattened and namespaced elements, error paths from deep inside an answer, broken models, and one
// compiled model shared by threads that all reach it first.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "aws/protocol.hpp"
#include "aws/wire.hpp"
#include "drossmark/util/time.hpp"

using aws::HttpResponse;
using aws::Json;
using aws::ServiceModel;

namespace {

// A small model whose output reaches every trait the readers resolve.
Json service_doc(const std::string& protocol) {
  return Json::parse(R"({
    "metadata": {"protocol": ")" +
                     protocol + R"(", "endpointPrefix": "demo", "apiVersion": "2024-01-01"},
    "operations": {"Describe": {"name": "Describe", "output": {"shape": "Out"}}},
    "shapes": {
      "Out": {"type": "structure", "members": {
        "Alpha": {"shape": "Str", "locationName": "alpha"},
        "Count": {"shape": "Int", "locationName": "count"},
        "Copy": {"shape": "Str", "locationName": "alpha"},
        "Items": {"shape": "ItemList", "locationName": "itemSet"},
        "Flat": {"shape": "FlatList", "locationName": "flat", "flattened": true},
        "Kind": {"shape": "Str", "locationName": "kind", "xmlAttribute": true},
        "Doc": {"shape": "Doc", "locationName": "doc"},
        "Header": {"shape": "Str", "location": "header", "locationName": "x-demo"},
        "Flag": {"shape": "Bool", "locationName": "flag"}
      }},
      "ItemList": {"type": "list", "member": {"shape": "Item", "locationName": "item"}},
      "FlatList": {"type": "list", "member": {"shape": "Str"}},
      "Item": {"type": "structure", "members": {
        "Id": {"shape": "Str", "locationName": "id"},
        "State": {"shape": "State", "locationName": "state"}
      }},
      "State": {"type": "structure", "members": {"Code": {"shape": "Int", "locationName": "code"}}},
      "Doc": {"type": "structure", "members": {}, "document": true},
      "Str": {"type": "string"},
      "Int": {"type": "integer"},
      "Bool": {"type": "boolean"}
    }})");
}

Json parse(const ServiceModel& model, const std::string& body) {
  return aws::parse_response(model, "Describe", HttpResponse{.status = 200, .headers = {}, .body = body});
}

std::string malformed_text(const ServiceModel& model, const std::string& body) {
  try {
    parse(model, body);
  } catch (const aws::Error& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

TEST(AnswerReader, XmlMembersInModelOrderWhateverTheAnswersOrder) {
  const ServiceModel model(service_doc("ec2"));
  // Elements out of model order, a namespaced element, a flattened list split by other elements,
  // a repeated plain element (the first counts, in or out of order), text joined across CDATA (before
  // and after it), unknown elements.
  const Json out = parse(model, R"(<DescribeResponse xmlns="x" kind="k1">
      <flat>f1</flat>
      <itemSet><item><state><code>16</code></state><id>i-<![CDATA[1]]></id></item><item><id>i-2</id></item><item><id>i-3</id><id>i-4</id><state><code>0</code></state></item></itemSet>
      <unknown>u</unknown>
      <flat>f2</flat>
      <ns:count xmlns:ns="y">3</ns:count>
      <count>4</count>
      <alpha>a<![CDATA[b]]>c</alpha>
      <flat>f3</flat>
    </DescribeResponse>)");
  EXPECT_EQ(out.dump(),
            R"({"Alpha":"abc","Count":3,"Copy":"abc","Items":[{"Id":"i-1","State":{"Code":16}},{"Id":"i-2"},{"Id":"i-3","State":{"Code":0}}],)"
            R"("Flat":["f1","f2","f3"],"Kind":"k1"})");
}

TEST(AnswerReader, JsonMembersInModelOrderSharedWireNamesAndDocuments) {
  const ServiceModel model(service_doc("json"));
  const Json out = parse(model, R"({"doc": {"z": [1, {"y": null}], "a": "b"}, "flat": ["f1", null, "f2"],
      "itemSet": [{"state": {"code": 16}, "id": "i-1"}, null], "alpha": "a", "count": null, "zz": 1,
      "x-demo": "not from the body"})");
  // Both members reading "alpha" get it; nulls are absent; documents are kept as they came.
  EXPECT_EQ(out.dump(), R"({"Alpha":"a","Copy":"a","Items":[{"Id":"i-1","State":{"Code":16}}],)"
                        R"("Flat":["f1","f2"],"Doc":{"z":[1,{"y":null}],"a":"b"}})");
}

TEST(AnswerReader, MalformedValuesNameTheirPlaceInTheAnswer) {
  const ServiceModel xml(service_doc("ec2"));
  const ServiceModel json(service_doc("json"));
  struct Case {
    const ServiceModel* model;
    std::string body, expected;
  };
  const std::vector<Case> cases = {
      {&xml, "<R><itemSet><item/><item><state><code>up</code></state></item></itemSet></R>",
       R"(expected an integer for Items[1].State.Code, got "up")"},
      {&xml, "<R><count>1.5</count></R>", R"(expected an integer for Count, got "1.5")"},
      // Two bad values: the one first in the model is named, though the answer lists it last.
      {&xml, "<R><itemSet><item><state><code>up</code></state></item></itemSet><count>x</count></R>",
       R"(expected an integer for Count, got "x")"},
      {&json, R"({"itemSet": [{}, {"state": {"code": "up"}}]})",
       R"(expected an integer for Items[1].State.Code, got "up")"},
      {&json, R"({"itemSet": [{}, {"state": [1]}]})", "expected an object for Items[1].State"},
      {&json, R"([1])", "expected an object for the answer"},
      {&json, R"({"flat": {"a": 1}})", "expected a list for Flat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string what = malformed_text(*c.model, c.body);
    EXPECT_NE(what.find("malformed answer to demo Describe: " + c.expected), std::string::npos) << what;
  }
}

TEST(AnswerReader, IntegersAndBooleansReadFromTheirText) {
  const ServiceModel model(service_doc("ec2"));
  struct Case {
    std::string body, expected;  // expected: the output, or the start of the error
  };
  const std::vector<Case> cases = {
      {"<count>9223372036854775807</count>", R"({"Count":9223372036854775807})"},
      {"<count>-9223372036854775808</count>", R"({"Count":-9223372036854775808})"},
      {"<count>9223372036854775808</count>", "expected an integer for Count"},
      {"<count>-9223372036854775809</count>", "expected an integer for Count"},
      {"<count>99999999999999999999</count>", "expected an integer for Count"},
      {"<count> +0042 </count>", R"({"Count":42})"},
      {"<count>-0</count>", R"({"Count":0})"},
      {"<count>-</count>", "expected an integer for Count"},
      {"<count>+-1</count>", "expected an integer for Count"},
      {"<count>1 2</count>", "expected an integer for Count"},
      {"<count></count>", "expected an integer for Count"},
      {"<flag>true</flag>", R"({"Flag":true})"},
      {"<flag> FALSE </flag>", R"({"Flag":false})"},
      {"<flag>True</flag>", R"({"Flag":true})"},
      {"<flag>truey</flag>", "expected true or false for Flag"},
      {"<flag>1</flag>", "expected true or false for Flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string body = "<R>" + c.body + "</R>";
    if (c.expected.front() == '{') {
      EXPECT_EQ(parse(model, body).dump(), c.expected);
    } else {
      const std::string what = malformed_text(model, body);
      EXPECT_NE(what.find("malformed answer to demo Describe: " + c.expected), std::string::npos) << what;
    }
  }
}

TEST(AnswerReader, ABrokenModelFailsOnlyWhereItIsReached) {
  Json doc = service_doc("json");
  doc["shapes"]["State"]["members"]["Code"]["shape"] = "Missing";
  const ServiceModel model(doc);
  // The broken reference sits under Items[].State: answers that do not reach it are read.
  EXPECT_EQ(parse(model, R"({"alpha": "a", "itemSet": []})").dump(),
            R"({"Alpha":"a","Copy":"a","Items":[]})");
  const std::string what = malformed_text(model, R"({"itemSet": [{"state": {}}]})");
  EXPECT_NE(what.find("has no shape named Missing"), std::string::npos) << what;
}

TEST(AnswerReader, OneCompiledModelSharedByThreadsAndKeptAcrossAMove) {
  const std::string body =
      "<R><itemSet><item><id>i-1</id><state><code>16</code></state></item></itemSet><alpha>a</alpha></R>";
  const std::string expected = R"({"Alpha":"a","Copy":"a","Items":[{"Id":"i-1","State":{"Code":16}}]})";
  // A fresh model each round, so the threads race to compile it.
  for (int round = 0; round < 20; ++round) {
    const ServiceModel model(service_doc("ec2"));
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) seen[t] = parse(model, body).dump();
      });
    for (auto& th : threads) th.join();
    for (const auto& s : seen) ASSERT_EQ(s, expected);
    EXPECT_EQ(&model.compiled(), &model.compiled());
  }
  // The look-up indexes point into the model's own documents, which a move keeps in place.
  ServiceModel first(service_doc("ec2"));
  ASSERT_EQ(parse(first, body).dump(), expected);
  const ServiceModel moved(std::move(first));
  EXPECT_EQ(parse(moved, body).dump(), expected);
  EXPECT_EQ(moved.shape("State").value("type", ""), "structure");
}

TEST(AnswerReader, TimestampsInTheFormIsoformatGives) {
  // Answers' timestamps are written without Timestamp on the hot path; the text must stay its own.
  std::vector<std::int64_t> instants = {0,
                                        1,
                                        -1,
                                        1714557600000000,     // 2024-05-01T10:00:00
                                        1714557600123456,     // with a fraction
                                        951782400000000,      // 2000-02-29
                                        -62135596800000000,   // 0001-01-01T00:00:00
                                        253402300799999999,   // 9999-12-31T23:59:59.999999
                                        -62135596800000001,   // before year 1
                                        253402300800000000};  // after year 9999
  for (std::int64_t t = -62135596800000000; t < 253402300800000000; t += 7777777777777777)
    instants.push_back(t);
  for (std::int64_t t : instants)
    EXPECT_EQ(aws::protocol::output_timestamp(t), drossmark::Timestamp::from_unix_micros(t, 0).isoformat())
        << t;
}

// An answer nested far past any real one must fail as a malformed answer, not exhaust the stack of
// the readers (or of whatever later copies or writes a document member).
TEST(AnswerReader, DeeplyNestedAnswersAreRefused) {
  Json doc = service_doc("ec2");
  doc["shapes"]["Out"]["members"]["Tree"] = {{"shape", "Node"}, {"locationName", "tree"}};
  doc["shapes"]["Node"] = {{"type", "structure"},
                           {"members", {{"Child", {{"shape", "Node"}, {"locationName", "child"}}}}}};
  const ServiceModel xml(doc);
  doc["metadata"]["protocol"] = "json";
  const ServiceModel json(doc);

  const std::size_t deep = 200000;
  std::string nested_xml = "<R><tree>";
  for (std::size_t i = 0; i < deep; ++i) nested_xml += "<child>";
  for (std::size_t i = 0; i < deep; ++i) nested_xml += "</child>";
  nested_xml += "</tree></R>";
  std::string nested_doc = R"({"doc": )" + std::string(deep, '[') + std::string(deep, ']') + "}";
  std::string nested_tree = R"({"tree": )";
  for (std::size_t i = 0; i < deep; ++i) nested_tree += R"({"child": )";
  nested_tree += "{}" + std::string(deep + 1, '}');

  for (const auto& [model, body] : {std::pair{&xml, nested_xml}, std::pair{&json, nested_doc},
                                    std::pair{&json, nested_tree}}) {
    const std::string what = malformed_text(*model, body);
    EXPECT_NE(what.find("nested more than 256 levels deep"), std::string::npos) << what.substr(0, 200);
  }
  // Brackets inside strings are text, and real nesting well within the limit is read.
  EXPECT_EQ(parse(json, R"({"alpha": "[[[[{{{{", "doc": [[[[[[[[1]]]]]]]]})").dump(),
            R"({"Alpha":"[[[[{{{{","Copy":"[[[[{{{{","Doc":[[[[[[[[1]]]]]]]]})");
  std::string tree = "<R><tree>";
  for (int i = 0; i < 50; ++i) tree += "<child>";
  for (int i = 0; i < 50; ++i) tree += "</child>";
  EXPECT_NO_THROW(parse(xml, tree + "</tree></R>"));
}
