// The reference map reads every source of data/reference_sources.json (and the listing each follows)
// through the real client: each must have a model, pass the read-only guard, serialise with the inputs
// the table gives it, and read an empty answer of its protocol. A source the client could not call
// would stay unread on every scan, making every candidate it could name unknown.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "aws/env_guard.hpp"
#include "aws/session.hpp"
#include "aws/wire.hpp"
#include "drossmark/providers/aws/session.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/util/embedded.hpp"
#include "support/http_server.hpp"

using drossmark::Json;
using drossmark::testing::EnvGuard;
using drossmark::testing::HttpServer;

namespace {

const Json& table() {
  static const Json doc = [] {
    auto text = drossmark::embedded::get("data/reference_sources.json");
    if (!text) throw std::runtime_error("data/reference_sources.json is not embedded");
    return Json::parse(*text);
  }();
  return doc;
}

// The protocol the fake endpoint answers in, and the operation it answers, set before each call.
struct Expected {
  std::mutex mu;
  std::string protocol;
  std::string operation;
  std::string xml_root;  // rest-xml: the answer's root element ("" for a payload that is not a structure)
};

// The root element of a rest-xml answer, as the model names it.
std::string xml_root(const aws::ServiceModel& model, const std::string& operation) {
  const Json& op = model.operation(operation);
  if (!op.contains("output")) return "";
  const std::string output = op["output"]["shape"];
  const Json& shape = model.shape(output);
  if (shape.contains("payload")) {
    const Json& ref = shape["members"][shape["payload"].get<std::string>()];
    const Json& target = model.shape(ref["shape"].get<std::string>());
    if (target.value("type", "") != "structure") return "";
    return ref.value("locationName", target.value("locationName", shape["payload"].get<std::string>()));
  }
  return shape.value("locationName", operation + "Result");
}

void answer_empty(Expected& expected, httplib::Response& res) {
  std::lock_guard lock(expected.mu);
  const std::string& op = expected.operation;
  if (expected.protocol == "ec2") {
    res.set_content("<" + op + "Response xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId></" +
                        op + "Response>",
                    "text/xml");
  } else if (expected.protocol == "query") {
    res.set_content("<" + op + "Response><" + op + "Result/><ResponseMetadata><RequestId>r</RequestId>" +
                        "</ResponseMetadata></" + op + "Response>",
                    "text/xml");
  } else if (expected.protocol == "json") {
    res.set_content("{}", "application/x-amz-json-1.1");
  } else if (expected.protocol == "rest-json") {
    res.set_content("{}", "application/json");
  } else {
    res.set_content(expected.xml_root.empty() ? "" : "<" + expected.xml_root + "/>", "application/xml");
  }
}

// The request a read sends: its fixed input (the scanned account's id where the table asks for it), with
// each member the feeding follow binds given a value (a list of one for the member a batch fills).
Json params_of(const Json& input, const Json* feeding) {
  Json params =
      input.is_object() ? drossmark::references::with_account_id(input, "111122223333") : Json::object();
  if (!feeding) return params;
  const std::string batched = (*feeding).contains("batch") ? (*feeding)["batch"].value("member", "") : "";
  for (const auto& [member, path] : (*feeding)["bind"].items())
    params[member] = member == batched ? Json::array({"ref-" + member}) : Json("ref-" + member);
  return params;
}

}  // namespace

TEST(ReferenceSourcesWire, EverySourceAndListingIsCallableThroughTheReadOnlyClient) {
  EnvGuard env;
  Expected expected;
  HttpServer server;
  auto handler = [&](const httplib::Request&, httplib::Response& res) { answer_empty(expected, res); };
  server.http().Get(".*", handler);
  server.http().Post(".*", handler);
  server.http().Put(".*", handler);
  server.start();

  const std::string region = "eu-west-1";
  auto session = drossmark::providers::aws::session::read_only(
      aws::make_session(aws::Credentials{.access_key_id = "AKIDTEST", .secret_access_key = "secret"}, region,
                        server.url()));

  // (service, operation, params) of every read, each once.
  std::map<std::pair<std::string, std::string>, Json> reads;
  for (const auto& source : table()["sources"]) {
    const std::string service = source["service"];
    const Json* feeding = source["follows"].is_object() ? &source["follows"] : nullptr;
    reads.emplace(std::pair{service, source["operation"].get<std::string>()}, params_of(source["input"], feeding));
    // Every listing of a chain, in its own service, fed by the listing after it.
    for (const Json* f = feeding; f && f->is_object(); f = f->contains("follows") ? &(*f)["follows"] : nullptr) {
      const Json* next = f->contains("follows") && (*f)["follows"].is_object() ? &(*f)["follows"] : nullptr;
      reads.emplace(std::pair{f->value("service", service), (*f)["operation"].get<std::string>()},
                    params_of(f->value("input", Json::object()), next));
    }
  }
  ASSERT_GT(reads.size(), 500u);

  std::vector<std::string> failures;
  for (const auto& [key, params] : reads) {
    const auto& [service, operation] = key;
    try {
      auto model = aws::ServiceModel::load(service);
      {
        std::lock_guard lock(expected.mu);
        expected.protocol = model->protocol();
        expected.operation = operation;
        expected.xml_root = model->protocol() == "rest-xml" ? xml_root(*model, operation) : "";
      }
      // A bound member the model types as a number (an image's version) gets a number, as the listing
      // that feeds it answers one.
      Json typed = params;
      const Json& op = model->operation(operation);
      if (op.contains("input"))
        if (const Json& in = model->shape(op["input"]["shape"].get<std::string>()); in.contains("members"))
          for (auto& [member, value] : typed.items())
            if (value.is_string() && in["members"].contains(member)) {
              const std::string type =
                  model->shape(in["members"][member]["shape"].get<std::string>()).value("type", "");
              if (type == "integer" || type == "long") value = 1;
            }
      session->client(service, aws::ClientOptions{.max_attempts = 1})->call(operation, typed);
    } catch (const std::exception& e) {
      failures.push_back(service + " " + operation + ": " + e.what());
    }
  }
  std::string text;
  for (const auto& f : failures) text += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << reads.size() << " reads failed:" << text;
  EXPECT_GE(server.request_count(), reads.size());
}

const Json NONE;  // the end of a chain of follows

TEST(ReferenceSourcesWire, TheTableKeepsItsShape) {
  // What the reference map relies on: every source names its action, kind and outcome from the fixed
  // sets; a follow names the listing, its items and a binding for every member it fills.
  const std::set<std::string> kinds = {"id",       "name",   "arn",         "document",  "text",     "value",
                                       "dns_name", "s3_uri", "s3_location", "ssm_image", "image_uri", "grant"};
  const std::set<std::string> outcomes = {"blocks", "owns", "rides_along"};
  const std::set<std::string> types = {"instance",     "image",  "snapshot",   "volume",   "security_group",
                                       "function",     "log_group", "bucket",  "table",    "repository",
                                       "image_digest", "secret", "database",   "cluster",  "endpoint",
                                       "load_balancer", "nat_gateway"};
  EXPECT_EQ(table()["generated_by"], "scripts/gen-reference-sources");
  for (const auto& s : table()["sources"]) {
    SCOPED_TRACE(s["service"].get<std::string>() + " " + s["operation"].get<std::string>());
    EXPECT_NE(s["iam_action"].get<std::string>().find(':'), std::string::npos);
    EXPECT_TRUE(s["global"].is_boolean());
    if (s["global"].get<bool>()) {
      EXPECT_TRUE(s["home_region"].is_string());
    }
    ASSERT_FALSE(s["fields"].empty());
    for (const auto& f : s["fields"]) {
      EXPECT_TRUE(kinds.count(f["kind"].get<std::string>())) << f.dump();
      EXPECT_TRUE(outcomes.count(f["outcome"].get<std::string>())) << f.dump();
      for (const auto& t : f["types"]) EXPECT_TRUE(types.count(t.get<std::string>())) << f.dump();
    }
    // Every level of a follow binds what it feeds; its items are a list's elements, the answer itself
    // ("": a per-item read's answer feeding the next read), or a document whose pinned names it feeds.
    for (const Json* f = &s["follows"]; f->is_object(); f = f->contains("follows") ? &(*f)["follows"] : &NONE) {
      // An empty bind reads once per listed item with the source's own input: the listing only says
      // whether there is anything to read (an Access Grants instance, one a region at most).
      EXPECT_TRUE((*f)["bind"].is_object());
      const std::string items = (*f)["items"];
      // A one-item read feeding the next (DescribeTable's Table) hands on the object it answers.
      EXPECT_TRUE(items.empty() || items.find("[]") != std::string::npos || f->contains("pins") ||
                  f->contains("follows"))
          << items;
      if (f->contains("batch")) {
        EXPECT_TRUE((*f)["bind"].contains((*f)["batch"].value("member", ""))) << f->dump();
      }
    }
  }
}
