// Runs every public AWS protocol test case (tests/data/aws-conformance/protocols) through
// serialize_request and parse_response. Cases we deliberately do not support are listed, each
// with its reason, in tests/aws/conformance_skips.txt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <pugixml.hpp>

#include "aws/protocol.hpp"
#include "aws/wire.hpp"

namespace fs = std::filesystem;
using aws::Json;
using aws::ServiceModel;
using aws::protocol::ShapeRef;

namespace {

// Checks a client's request and response code against recorded cases, one parameterised suite per
// protocol file. A case's operation is joined to its suite's metadata and shapes to make a small
// service model, and that model drives the code under test. The input path compares the method,
// path, query, host, headers and body of the request; the output path feeds in a canned response
// and compares the parsed result or the error raised. Differences gather in a list of strings and
// are reported together, so one case can show several. The skip list is consulted before a case's
// model is built, and a last test checks the list itself.
const char* const kToken = "00000000-0000-4000-8000-000000000000";

// The conformance data is carried by the repository (tests/data/aws-conformance, with its licence and
// sources); DROSSMARK_AWS_CONFORMANCE_DIR points at another copy.
fs::path data_dir() {
  // The variable names the directory above "protocols", as that part is appended here. A variable
  // that is set but empty counts as unset.
  if (const char* dir = std::getenv("DROSSMARK_AWS_CONFORMANCE_DIR"); dir && *dir) return fs::path(dir) / "protocols";
  return fs::path(DROSSMARK_SOURCE_DIR) / "tests" / "data" / "aws-conformance" / "protocols";
}

// Reads one entry per line: the first word is the case id and the rest is the reason, kept with
// its leading blank. "CaseA no support" gives skips["CaseA"] = " no support". Blank lines and
// lines starting with # are passed over, and when an id is repeated the later line wins. If the
// file cannot be opened the map is empty, so no case is skipped.
std::map<std::string, std::string> load_skips() {
  std::map<std::string, std::string> skips;
  std::ifstream in(fs::path(DROSSMARK_SOURCE_DIR) / "tests" / "aws" / "conformance_skips.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string id, reason;
    s >> id;
    std::getline(s, reason);
    if (!id.empty()) skips[id] = reason;
  }
  return skips;
}

Json read_json(const fs::path& p) {
  std::ifstream in(p);
  return Json::parse(in);
}

// Turns %XX into the byte it stands for, so "a%20b" becomes "a b". A plus sign is left as it is,
// and a % with fewer than two characters after it is copied literally.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // i + 2 must still be a valid index: in "%41" it is 2 with size 3, so the escape is decoded,
    // while in "%4" it is 2 with size 2 and the % is copied.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits a query into decoded name and value pairs, keeping order and duplicates, since the caller
// compares the list position by position. "a=1&b" gives (a, 1) and (b, empty), so a bare name
// equals one with an empty value.
std::vector<std::pair<std::string, std::string>> split_query(const std::string& q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < q.size()) {
    auto amp = q.find('&', start);
    std::string part = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = part.find('=');
    // Decoding comes after the split, so an escaped & or = inside a value does not act as a
    // separator. Only the first = divides the pair; later ones stay in the value.
    out.emplace_back(percent_decode(part.substr(0, eq)), eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1)));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// --- XML comparison: names, attributes (as a set), element children in order, leaf text exactly.
std::string xml_text(pugi::xml_node n) {
  // Joins the text and CDATA directly under the element, so a value split over several nodes
  // compares as one string. Text of nested elements is not included.
  std::string out;
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// Walks both trees together and stops at the first difference, which it leaves in why; on success
// why is not touched.
bool xml_equal(pugi::xml_node a, pugi::xml_node b, std::string& why) {
  if (std::string(a.name()) != b.name()) {
    why = std::string("element ") + a.name() + " vs " + b.name();
    return false;
  }
  // Maps sorted by name make the order in which attributes are written irrelevant.
  std::map<std::string, std::string> aa, ba;
  for (auto x = a.first_attribute(); x; x = x.next_attribute()) aa[x.name()] = x.value();
  for (auto x = b.first_attribute(); x; x = x.next_attribute()) ba[x.name()] = x.value();
  if (aa != ba) {
    why = std::string("attributes of ") + a.name();
    return false;
  }
  std::vector<pugi::xml_node> ac, bc;
  for (auto c = a.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) ac.push_back(c);
  for (auto c = b.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) bc.push_back(c);
  if (ac.size() != bc.size()) {
    why = std::string("child count of ") + a.name();
    return false;
  }
  // Text counts only in leaves. The child counts are already known to be equal here, so an empty
  // ac means that b has no child elements either; whitespace between the children of a parent is
  // thus ignored.
  if (ac.empty() && xml_text(a) != xml_text(b)) {
    why = std::string("text of ") + a.name() + ": \"" + xml_text(a) + "\" vs \"" + xml_text(b) + "\"";
    return false;
  }
  for (std::size_t i = 0; i < ac.size(); ++i)
    if (!xml_equal(ac[i], bc[i], why)) return false;
  return true;
}

// Compares a body as JSON, XML or bytes; returns "" when equal, else a description.
std::string compare_body(const std::string& expected, const std::string& actual, const std::string& protocol) {
  // An empty body equals only another empty body; settling that first keeps empty text away from
  // the parsers below.
  if (expected.empty() || actual.empty()) return expected == actual ? "" : "body \"" + actual + "\" expected \"" + expected + "\"";
  if (protocol == "json" || protocol == "rest-json") {
    // Parsed values are compared so that spacing and key order do not matter. If either side fails
    // to parse, control leaves the try and reaches the byte comparison at the end.
    try {
      if (nlohmann::json::parse(expected) == nlohmann::json::parse(actual)) return "";
      return "JSON body " + actual + " expected " + expected;
    } catch (const std::exception&) {
      // Not JSON (a raw payload): bytes.
    }
  }
  if ((protocol == "rest-xml") && expected.find('<') != std::string::npos) {
    pugi::xml_document e, a;
    // By default pugixml drops text made only of whitespace. The extra flag keeps it when it is an
    // element's sole child, so a leaf holding one space still differs from an empty leaf.
    const auto flags = pugi::parse_default | pugi::parse_ws_pcdata_single;
    if (!e.load_string(expected.c_str(), flags)) return "unparsable expected XML";
    if (!a.load_string(actual.c_str(), flags)) return "unparsable XML body " + actual;
    std::string why;
    if (xml_equal(e.document_element(), a.document_element(), why)) return "";
    return "XML body differs (" + why + "): " + actual;
  }
  // The remaining protocols and raw payloads need identical bytes, so for form-encoded bodies the
  // order of the parameters counts too.
  return expected == actual ? "" : "body \"" + actual + "\" expected \"" + expected + "\"";
}

// Builds a service with a single operation, keyed by its own name, because parsing and serializing
// look operations up by name. It is made anew for each case, as the operation's definition belongs
// to the case while metadata and shapes belong to the suite.
ServiceModel suite_model(const Json& suite, const Json& given) {
  Json service = {{"metadata", suite["metadata"]},
                  {"operations", {{given["name"].get<std::string>(), given}}},
                  {"shapes", suite["shapes"]}};
  return ServiceModel(service);
}

// --- result comparison, shape-aware: timestamps (ISO text) against epoch seconds, floats loosely.
void compare_value(const ShapeRef& ref, const Json& expected, const Json& actual, const std::string& path,
                   std::vector<std::string>& errors) {
  // Adds a message and returns nothing, so "return fail(...)" both records the difference and ends
  // the comparison at this level. Siblings are still compared by the caller.
  auto fail = [&](const std::string& what) {
    errors.push_back(path + ": " + what + " (got " + actual.dump() + ", expected " + expected.dump() + ")");
  };
  if (ref.is_document()) {
    // A document has no shape to descend by, so it is compared whole. Both sides go through text
    // into the same JSON type, whose objects ignore key order.
    if (nlohmann::json::parse(expected.dump()) != nlohmann::json::parse(actual.dump())) fail("document differs");
    return;
  }
  const std::string& type = ref.type();
  if (type == "structure") {
    if (!actual.is_object()) return fail("not an object");
    // Expected members must be present and match; the second loop then reports members that nobody
    // expected. Together they require the same set of names on both sides.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      if (!actual.contains(it.key())) {
        errors.push_back(path + "." + it.key() + ": missing");
        // Indexing a const object with a missing key is not allowed, so the comparison below must
        // not be reached.
        continue;
      }
      compare_value(ref.member(it.key()), it.value(), actual[it.key()], path + "." + it.key(), errors);
    }
    for (auto it = actual.begin(); it != actual.end(); ++it)
      if (!expected.contains(it.key())) errors.push_back(path + "." + it.key() + ": unexpected " + it->dump());
  } else if (type == "list") {
    // Equal lengths are checked first, since the loop indexes both lists by the expected size.
    if (!actual.is_array() || actual.size() != expected.size()) return fail("list differs");
    for (std::size_t i = 0; i < expected.size(); ++i)
      compare_value(ref.list_member(), expected[i], actual[i], path + "[" + std::to_string(i) + "]", errors);
  } else if (type == "map") {
    // With equal sizes, finding each expected key in the actual map proves that there are no extra
    // ones.
    if (!actual.is_object() || actual.size() != expected.size()) return fail("map differs");
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      if (!actual.contains(it.key())) return fail("map key " + it.key() + " missing");
      compare_value(ref.map_value(), it.value(), actual[it.key()], path + "." + it.key(), errors);
    }
  } else if (type == "timestamp") {
    if (!actual.is_string()) return fail("timestamp not text");
    // The parser gives microseconds and the case gives seconds: 1500000 / 1e6 matches an expected
    // 1.5. The margin of a microsecond absorbs rounding in the double.
    auto micros = aws::protocol::parse_wire_timestamp(actual.get<std::string>());
    if (!micros || std::fabs(static_cast<double>(*micros) / 1e6 - expected.get<double>()) > 1e-6)
      return fail("timestamp differs");
    // The typed form is exactly Timestamp::isoformat of the UTC instant.
    if (aws::protocol::output_timestamp(*micros) != actual.get<std::string>()) fail("not in isoformat form");
  } else if (type == "float" || type == "double") {
    // JSON numbers cannot express NaN or the infinities, so such values travel as text and must
    // match exactly. For ordinary numbers the margin grows with the value: 1e-9 up to magnitude 1,
    // and 1e-6 for an expected 1000.
    if (expected.is_string() || actual.is_string()) {
      if (expected != actual) fail("special float differs");
    } else if (!actual.is_number() || std::fabs(actual.get<double>() - expected.get<double>()) > 1e-9 * std::max(1.0, std::fabs(expected.get<double>()))) {
      fail("number differs");
    }
  } else if (type == "integer" || type == "long") {
    // The JSON value must itself be of integer type, so a result of 3.0 fails where 3 passes.
    if (!actual.is_number_integer() || actual.get<long long>() != expected.get<long long>()) fail("integer differs");
  } else {
    if (actual != expected) fail("value differs");
  }
}

// Tallies for one file. A case that fails adds to neither number; it shows up as a test failure
// instead.
struct Counts {
  int passed = 0, skipped = 0;
};

// Serializes each case that is not skipped and checks the request part by part. A throw is
// recorded as a failure of that case and the loop goes on to the next.
void run_input_file(const std::string& file, const std::map<std::string, std::string>& skips, Counts& counts) {
  const Json suites = read_json(data_dir() / "input" / file);
  for (const auto& suite : suites) {
    for (const auto& c : suite["cases"]) {
      const std::string id = c["id"].get<std::string>();
      if (skips.count(id)) {
        ++counts.skipped;
        continue;
      }
      SCOPED_TRACE(file + " " + id);
      const ServiceModel model = suite_model(suite, c["given"]);
      const Json& expected = c["serialized"];
      aws::HttpRequest req;
      try {
        // The token generator is replaced by a constant, so requests that carry an idempotency
        // token can be compared with fixed expected text.
        req = aws::serialize_request(model, c["given"]["name"].get<std::string>(), c.value("params", Json::object()),
                                     aws::SerializeOptions{.idempotency_token = [] { return std::string(kToken); }});
      } catch (const std::exception& e) {
        ADD_FAILURE() << "serialize_request threw: " << e.what();
        continue;
      }
      std::vector<std::string> errors;
      if (req.method != expected["method"].get<std::string>()) errors.push_back("method " + req.method);

      // A custom endpoint with a path ("example.com/custom") puts its path in front of ours.
      std::string endpoint_path;
      std::string host = expected.value("host", std::string());
      // "example.com/custom" splits into host "example.com" and endpoint path "/custom". A request
      // path of "/a" is then expected as "/custom/a", and "/" as "/custom/".
      if (auto slash = host.find('/'); slash != std::string::npos) {
        endpoint_path = host.substr(slash);
        host = host.substr(0, slash);
      }
      const std::string uri = expected["uri"].get<std::string>();
      const auto q = uri.find('?');
      std::string path = endpoint_path.empty() ? req.path
                         : req.path == "/" ? endpoint_path + "/"
                                           : endpoint_path + req.path;
      if (path != uri.substr(0, q)) errors.push_back("path " + path + " expected " + uri.substr(0, q));
      // A URI without a question mark expects no query parameters. The decltype spells the type of
      // the empty list so that both branches agree.
      const auto expected_query = q == std::string::npos ? decltype(split_query("")){} : split_query(uri.substr(q + 1));
      if (req.query != expected_query) {
        std::string got;
        for (const auto& [k, v] : req.query) got += k + "=" + v + "&";
        // substr throws when its start lies past the end, as npos would; starting at uri.size()
        // gives an empty string instead.
        errors.push_back("query " + got + " expected " + uri.substr(q == std::string::npos ? uri.size() : q));
      }
      // The request holds only the prefix, so the fixed domain is added back before comparing:
      // prefix "foo." must give "foo.example.com". Cases that name no host skip this check.
      if (!host.empty() && req.host_prefix + "example.com" != host) errors.push_back("host prefix " + req.host_prefix);

      if (expected.contains("headers"))
        for (auto it = expected["headers"].begin(); it != expected["headers"].end(); ++it) {
          const std::string* got = aws::protocol::find_header(req.headers, it.key());
          if (!got) errors.push_back("missing header " + it.key());
          else if (*got != it->get<std::string>()) errors.push_back("header " + it.key() + ": " + *got);
        }
      if (expected.contains("forbidHeaders"))
        for (const auto& h : expected["forbidHeaders"])
          if (aws::protocol::find_header(req.headers, h.get<std::string>())) errors.push_back("forbidden header " + h.get<std::string>());
      if (expected.contains("requireHeaders"))
        for (const auto& h : expected["requireHeaders"])
          // Content-Length is the transport's to set from the body.
          if (h != "Content-Length" && !aws::protocol::find_header(req.headers, h.get<std::string>()))
            errors.push_back("required header " + h.get<std::string>());
      // A case without a body entry leaves the body unchecked. The protocol comes from the model,
      // not from the file name.
      if (expected.contains("body")) {
        const std::string protocol = model.protocol();
        if (auto diff = compare_body(expected["body"].get<std::string>(), req.body, protocol); !diff.empty())
          errors.push_back(diff);
      }
      for (const auto& e : errors) ADD_FAILURE() << e;
      if (errors.empty()) ++counts.passed;
    }
  }
}

// Parses each canned response that is not skipped. The presence of errorCode decides whether the
// response must raise an error or yield a result.
void run_output_file(const std::string& file, const std::map<std::string, std::string>& skips, Counts& counts) {
  const Json suites = read_json(data_dir() / "output" / file);
  for (const auto& suite : suites) {
    for (const auto& c : suite["cases"]) {
      const std::string id = c["id"].get<std::string>();
      if (skips.count(id)) {
        ++counts.skipped;
        continue;
      }
      SCOPED_TRACE(file + " " + id);
      const ServiceModel model = suite_model(suite, c["given"]);
      const std::string op = c["given"]["name"].get<std::string>();
      aws::HttpResponse resp;
      resp.status = c["response"]["status_code"].get<int>();
      resp.body = c["response"].value("body", std::string());
      if (c["response"].contains("headers"))
        for (auto it = c["response"]["headers"].begin(); it != c["response"]["headers"].end(); ++it) {
          std::string name = it.key();
          // HTTP header names ignore case, so the spelling in the data is reduced to lower case.
          // The cast to unsigned char is needed because tolower is undefined for negative values.
          for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          resp.headers[name] = it->get<std::string>();
        }
      std::vector<std::string> errors;
      if (c.contains("errorCode")) {
        try {
          aws::parse_response(model, op, resp);
          // Reached only when parse_response returned normally, which is itself a failure for an
          // error case.
          errors.push_back("no error raised");
        } catch (const aws::ServiceError& e) {
          if (e.code() != c["errorCode"].get<std::string>()) errors.push_back("code " + e.code());
          if (c.contains("errorMessage") && e.message() != c["errorMessage"].get<std::string>())
            errors.push_back("message " + e.message());
          if (e.http_status() != resp.status) errors.push_back("status " + std::to_string(e.http_status()));
        } catch (const std::exception& e) {
          errors.push_back(std::string("wrong exception: ") + e.what());
        }
        if (c.contains("error")) {
          // The exception is checked for code, message and status; the modelled fields of the
          // error are taken from parse_error, run on the same response.
          const auto parsed = aws::protocol::parse_error(model, op, resp);
          const Json& errs = c["given"]["errors"];
          // The expected fields belong to the error shape named by the code.
          for (const auto& ref : errs) {
            ShapeRef shape(model, ref);
            // The shape's name serves as its code unless the shape declares one: a shape FooError
            // with the declared code "Foo" is matched by an errorCode of "Foo".
            std::string code = shape.name();
            if (shape.shape().contains("error") && shape.shape()["error"].contains("code"))
              code = shape.shape()["error"]["code"].get<std::string>();
            if (code == c["errorCode"].get<std::string>())
              compare_value(shape, c["error"], parsed.fields, "error", errors);
          }
        }
      } else {
        try {
          const Json result = aws::parse_response(model, op, resp);
          // An operation without an output shape offers nothing to compare by, so its result must
          // simply be empty.
          if (auto out = aws::protocol::output_ref(model, model.operation(op)))
            compare_value(*out, c["result"], result, "result", errors);
          else if (!result.empty())
            errors.push_back("result of an operation without output: " + result.dump());
        } catch (const std::exception& e) {
          errors.push_back(std::string("parse_response threw: ") + e.what());
        }
      }
      for (const auto& e : errors) ADD_FAILURE() << e;
      if (errors.empty()) ++counts.passed;
    }
  }
}

class ProtocolConformance : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so absent data is reported once
    // with its path.
    ASSERT_TRUE(fs::exists(data_dir())) << "no conformance data at " << data_dir();
  }
};

TEST_P(ProtocolConformance, SerialisesEveryInputCase) {
  Counts counts;
  run_input_file(GetParam() + ".json", load_skips(), counts);
  // Requires at least 11 passes, so a file with hardly any cases, or with nearly all of them
  // skipped, does not count as success.
  EXPECT_GT(counts.passed, 10);
  RecordProperty("passed", counts.passed);
  RecordProperty("skipped", counts.skipped);
}

TEST_P(ProtocolConformance, ParsesEveryOutputCase) {
  Counts counts;
  run_output_file(GetParam() + ".json", load_skips(), counts);
  EXPECT_GT(counts.passed, 10);
  RecordProperty("passed", counts.passed);
  RecordProperty("skipped", counts.skipped);
}

// Each value is both the stem of a JSON file and part of the test name. GoogleTest does not accept
// a hyphen in such names, so "rest-json" is shown as "rest_json" while the parameter itself keeps
// its hyphen.
INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolConformance,
                         ::testing::Values("ec2", "query", "json", "json_1_0", "rest-json", "rest-xml"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (auto& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// Every id in the skip list names a real case and carries a reason, so the list cannot rot.
TEST(ProtocolConformanceSkips, EveryEntryNamesAnExistingCaseWithAReason) {
  ASSERT_TRUE(fs::exists(data_dir())) << "no conformance data at " << data_dir();
  // Ids are gathered from both directions because input and output cases share the one skip list.
  std::set<std::string> ids;
  for (const char* kind : {"input", "output"})
    for (const auto& entry : fs::directory_iterator(data_dir() / kind))
      for (const auto& suite : read_json(entry.path()))
        for (const auto& c : suite["cases"]) ids.insert(c["id"].get<std::string>());
  for (const auto& [id, reason] : load_skips()) {
    EXPECT_TRUE(ids.count(id)) << "skip list names an unknown case " << id;
    // The reason still carries the blank that followed the id, so it is searched for a visible
    // character rather than tested for being empty.
    EXPECT_FALSE(reason.find_first_not_of(" \t") == std::string::npos) << id << " has no reason";
  }
}

}  // namespace
