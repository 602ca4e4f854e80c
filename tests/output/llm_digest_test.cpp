/*
 * Checks the path from a scan envelope to an executive narrative written by a language model:
 * building an anonymised payload, wrapping it in a prompt, sending it, and parsing the reply. The
 * payload and parser tests call build_payload, build_prompt and parse_response directly. The
 * request tests run generate_llm_digest over real HTTP against a scripted local server, reached
 * through the client factory in the options. They also install a manual clock as the process-wide
 * default, so the pause before a retry can be read back, and that clock must be taken out again
 * before it is destroyed.
 */
#include "drossmark/output/llm_digest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "drossmark/util/log.hpp"
#include "drossmark/util/time.hpp"
#include "support/http_server.hpp"

namespace drossmark::output::llm_digest {
namespace {
using core::schemas::BlastRadiusLevel;
using core::schemas::Category;
using core::schemas::Confidence;
using core::schemas::Finding;
using core::schemas::OwnershipSignal;
using manifest::ScanEnvelope;
using manifest::ScanEnvelopeFields;

// The account, region, ARN and owner tag are the same in each finding, and the anonymity test
// searches the prompt for them. Only the resource, category, waste and label vary; a waste of
// nullopt means that no estimate is known.
Finding finding(const std::string& resource, Category category, std::optional<double> waste,
                std::optional<std::string> label = std::nullopt) {
  Finding f{.tenant_id = "acme",
            .account_id = "123456789012",
            .region = "ap-south-1",
            .resource_id = resource,
            .resource_type = "ec2:instance",
            .rule_id = "AWS-EC2-001",
            .category = category,
            .confidence = Confidence::HIGH,
            .evidence = {{"arn", "arn:aws:ec2:ap-south-1:123456789012:instance/" + resource}},
            .tags = {{"Owner", "alice@example.com"}},
            .estimated_monthly_waste_usd = waste};
  // Assigned as given, so nullopt and an empty string stay distinct inputs; the payload has to
  // treat both as P4.
  f.priority_label = label;
  return f;
}

// The envelope's region is us-east-1 while its findings lie in ap-south-1. The scan's own regions
// do go into the prompt, so an ap-south-1 there could only have come from a finding.
ScanEnvelope envelope(std::vector<Finding> findings, std::vector<Json> accounts = {}) {
  return ScanEnvelope({.tenant_id = "acme",
                       .provider = "aws",
                       .regions = {"us-east-1"},
                       .scan_profile = "quick",
                       .findings = std::move(findings),
                       .account_summaries = std::move(accounts)});
}

// Compares the whole user message byte for byte, which fixes key order, two-space indentation and
// the instructions around the JSON. Any edit to the prompt text has to be repeated here.
TEST(LlmPayload, EmptyScanIsWrittenExactly) {
  auto env = ScanEnvelope({.tenant_id = "acme",
                           .provider = "aws",
                           .regions = {"us-east-1"},
                           .scan_profile = "qu\u00e9ck",
                           .findings = {}});
  const auto [system, user] = build_prompt(env);
  EXPECT_EQ(system, SYSTEM_PROMPT);
  // With no findings the ratios are 0.0 instead of a division by zero, while spend_context_pct and
  // recurring_drift_pct are null, meaning unknown. Whole dollar amounts keep their decimal, as 0.0
  // and not 0.
  const std::string expected =
      "Generate an executive audit narrative for the following DrossMark scan results.\n\n"
      "{\n"
      "  \"total_findings\": 0,\n"
      "  \"total_monthly_waste_usd\": 0.0,\n"
      "  \"total_annual_waste_usd\": 0.0,\n"
      "  \"spend_context_pct\": null,\n"
      "  \"provider\": \"aws\",\n"
      "  \"regions\": [\n"
      "    \"us-east-1\"\n"
      "  ],\n"
      "  \"scan_profile\": \"qu\\u00e9ck\",\n"
      "  \"categories\": {},\n"
      "  \"priority_distribution\": {},\n"
      "  \"top_findings\": [],\n"
      "  \"maturity_signals\": {\n"
      "    \"categories_affected\": 0,\n"
      "    \"has_orphaned_resources\": false,\n"
      "    \"has_commitment_issues\": false,\n"
      "    \"has_scheduling_gaps\": false,\n"
      "    \"top_3_waste_concentration_pct\": 0.0,\n"
      "    \"orphaned_ratio_pct\": 0.0,\n"
      "    \"p1_ratio_pct\": 0.0,\n"
      "    \"ownership_coverage_pct\": 0.0,\n"
      "    \"recurring_drift_pct\": null\n"
      "  }\n"
      "}\n\n"
      "Return valid JSON with exactly these keys:\n"
      "{\n"
      "  \"headline\": \"string -- one-line executive headline with dollar figure\",\n"
      "  \"opening\": \"string -- 2-3 sentence opening paragraph with key stats\",\n"
      "  \"category_breakdown\": \"string -- multi-line breakdown by category\",\n"
      "  \"top_finding\": \"string -- description of highest-impact finding (anonymized)\",\n"
      "  \"maturity_assessment\": \"string -- FinOps maturity assessment paragraph using Crawl/Walk/Run\",\n"
      "  \"recommendations\": [\"string -- actionable recommendation 1\", \"...up to 5\"],\n"
      "  \"pricing_caveat\": \"string -- pricing methodology caveat\"\n"
      "}";
  EXPECT_EQ(user, expected);
  // The fixed system prompt: 3,111 characters (the em dash is one) in 41 lines, no final line feed.
  std::size_t chars = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10, so masking with
  // 0xC0 gives 0x80 and they add nothing. The em dash takes three bytes, of which only the first
  // is counted.
  for (unsigned char c : SYSTEM_PROMPT) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 3111u);
  // 40 line feeds separate 41 lines; a line feed at the end would make this 41.
  EXPECT_EQ(std::count(SYSTEM_PROMPT.begin(), SYSTEM_PROMPT.end(), '\n'), 40);
  EXPECT_NE(SYSTEM_PROMPT.find("Rightsizing & Optimization \u2014 Generation Upgrades"), std::string::npos);
}

TEST(LlmPayload, AnonymisedAggregatesOfAScan) {
  // Findings a and e tie at 10.0, which tests the stable order of the top list. The missing
  // estimate on c and the 0.004 on f both count as findings but add no cents, and f still takes
  // fifth place ahead of c.
  std::vector<Finding> findings = {
      finding("i-secret-a", Category::ORPHANED, 10.0, "P1"),
      finding("i-secret-b", Category::IDLE, 50.0, "P2"),
      finding("i-secret-c", Category::ORPHANED, std::nullopt, ""),
      finding("i-secret-d", Category::SCHEDULE_BLINDNESS, 30.0, "P1"),
      finding("i-secret-e", Category::IDLE, 10.0, "P3"),
      finding("i-secret-f", Category::IDLE, 0.004, std::nullopt),
  };
  // The other three findings keep the default signal and so stay out of the ownership ratio
  // altogether, rather than counting as unowned.
  findings[0].ownership_signal = OwnershipSignal::OWNED;
  findings[1].ownership_signal = OwnershipSignal::OWNED;
  findings[2].ownership_signal = OwnershipSignal::UNOWNED;
  // RESOLVED counts in the divisor like the other statuses, but the empty string on d counts as no
  // status. That leaves three findings, of which one is RECURRING.
  findings[0].drift_status = "RECURRING";
  findings[1].drift_status = "NEW";
  findings[2].drift_status = "RESOLVED";
  findings[3].drift_status = "";
  // The second summary has neither a count nor a waste, and must come out as 0 and 0.0 rather than
  // fail or be dropped. The first one's 70.004 is rounded to 70.0.
  auto env = envelope(findings, {{{"account_id", "111111111111"},
                                  {"account_name", "prod-payments"},
                                  {"finding_count", 4},
                                  {"monthly_waste_usd", 70.004}},
                                 {{"account_id", "222222222222"}, {"account_name", "staging"}}});
  const Json p = build_payload(env);

  EXPECT_EQ(p["total_findings"], 6);
  // Categories stand in order of first occurrence, not by name or by waste. Idle is 50 + 10 + 0.00
  // = 60.0 over three findings; orphaned counts two although only one has an estimate.
  EXPECT_EQ(json_text(p["categories"], JsonStyle::Compact),
            R"({"orphaned":{"count":2,"monthly_waste_usd":10.0},"idle":{"count":3,"monthly_waste_usd":60.0},)"
            R"("schedule_blindness":{"count":1,"monthly_waste_usd":30.0}})");
  // Absent or empty labels count as P4, in order of first occurrence.
  EXPECT_EQ(json_text(p["priority_distribution"], JsonStyle::Compact), R"({"P1":2,"P2":1,"P4":2,"P3":1})");
  // Largest waste first; equal wastes keep envelope order; at most five; no identifier.
  EXPECT_EQ(
      json_text(p["top_findings"], JsonStyle::Compact),
      R"([{"label":"Resource-1","rule_id":"AWS-EC2-001","category":"idle","monthly_waste_usd":50.0,"confidence":"HIGH"},)"
      R"({"label":"Resource-2","rule_id":"AWS-EC2-001","category":"schedule_blindness","monthly_waste_usd":30.0,"confidence":"HIGH"},)"
      R"({"label":"Resource-3","rule_id":"AWS-EC2-001","category":"orphaned","monthly_waste_usd":10.0,"confidence":"HIGH"},)"
      R"({"label":"Resource-4","rule_id":"AWS-EC2-001","category":"idle","monthly_waste_usd":10.0,"confidence":"HIGH"},)"
      R"({"label":"Resource-5","rule_id":"AWS-EC2-001","category":"idle","monthly_waste_usd":0.0,"confidence":"HIGH"}])");
  const Json& m = p["maturity_signals"];
  EXPECT_EQ(m["categories_affected"], 3);
  EXPECT_EQ(m["has_orphaned_resources"], true);
  EXPECT_EQ(m["has_commitment_issues"], false);
  EXPECT_EQ(m["has_scheduling_gaps"], true);
  EXPECT_EQ(m["top_3_waste_concentration_pct"], 90.0);  // (50 + 30 + 10) / 100.004
  // This ratio and the next are taken over all six findings: two are orphaned and two are P1, and
  // 2 / 6 is 33.3 to one decimal.
  EXPECT_EQ(m["orphaned_ratio_pct"], 33.3);
  EXPECT_EQ(m["p1_ratio_pct"], 33.3);
  EXPECT_EQ(m["ownership_coverage_pct"], 66.7);  // 2 owned of 3 with a known owner
  EXPECT_EQ(m["recurring_drift_pct"], 33.3);     // 1 of the 3 with a drift status
  EXPECT_EQ(p["account_count"], 2);
  EXPECT_EQ(json_text(p["accounts"], JsonStyle::Compact),
            R"([{"label":"Account-1","finding_count":4,"monthly_waste_usd":70.0},)"
            R"({"label":"Account-2","finding_count":0,"monthly_waste_usd":0.0}])");

  const auto [system, user] = build_prompt(env);
  // Searches the full prompt rather than the payload, so the instructions around it are covered as
  // well. The short "i-secret" catches each of the six resource names.
  for (const char* secret : {"i-secret", "123456789012", "111111111111", "prod-payments", "staging",
                             "arn:aws", "alice", "ap-south-1"})
    EXPECT_EQ(user.find(secret), std::string::npos) << secret << " left the machine";
  // find returns npos, the largest value, when the text is absent. A missing account line
  // therefore fails accounts < category, and the order check below also proves that the line is
  // there.
  const auto opening = user.find("  \"opening\"");
  const auto accounts = user.find(
      "  \"account_breakdown\": \"string -- per-account waste distribution (use Account-N labels)\",\n");
  const auto category = user.find("  \"category_breakdown\"");
  EXPECT_TRUE(opening < accounts && accounts < category);
  EXPECT_EQ(user.back(), '}');
}

// The model is given the headline and the parts it may quote beside it: each part is a sum of the
// findings' cents, as the headline is, so no sentence it writes is a cent from the headline.
TEST(LlmPayload, CategoriesAndTheTopThreeShareAreSumsOfCents) {
  // The waste lists are inputs per category; the other numbers are what the payload must report
  // for the total, the two categories and the share of the three largest findings.
  struct Case {
    const char* name;
    std::vector<double> idle, orphaned;
    double headline, idle_usd, orphaned_usd, top_3_pct;
  };
  // In the first row each 16.425 becomes 16.43 before adding, so idle is 32.86, orphaned 16.43 and
  // the total 49.29; with just three findings the top three hold 100%. In the second row idle is 3
  // + 1 cents and orphaned 1 + 1, which makes 6 cents in total.
  const std::vector<Case> cases = {
      // Two $16.425 load balancers: $32.86 in cents, $32.85 summed unrounded.
      {"half cents that round up", {16.425, 16.425}, {16.425}, 49.29, 32.86, 16.43, 100.0},
      // 3 + 1 + 1 + 1 cents: the top three are 5 of 6 cents (83.3%), not 4 of 4.5 (88.9%).
      {"top three in cents", {0.03, 0.005}, {0.005, 0.005}, 0.06, 0.04, 0.02, 83.3},
  };
  for (const auto& c : cases) {
    // The ids come from the size of the growing vector, so they stay unique across both loops.
    std::vector<Finding> findings;
    for (double w : c.idle)
      findings.push_back(finding("i-" + std::to_string(findings.size()), Category::IDLE, w));
    for (double w : c.orphaned)
      findings.push_back(finding("i-" + std::to_string(findings.size()), Category::ORPHANED, w));
    const Json p = build_payload(envelope(findings));
    EXPECT_EQ(p["total_monthly_waste_usd"], c.headline) << c.name;
    EXPECT_EQ(p["categories"]["idle"]["monthly_waste_usd"], c.idle_usd) << c.name;
    EXPECT_EQ(p["categories"]["orphaned"]["monthly_waste_usd"], c.orphaned_usd) << c.name;
    // Checks the row itself and not the payload: the expected parts must add up to the expected
    // headline, compared as exact doubles. A new row needs numbers for which that holds.
    EXPECT_EQ(c.idle_usd + c.orphaned_usd, c.headline) << c.name;
    EXPECT_EQ(p["maturity_signals"]["top_3_waste_concentration_pct"], c.top_3_pct) << c.name;
  }
}

// The findings carry neither an ownership signal nor a drift status, so both ratios have nothing
// to divide by. They must be null, since 0.0 would tell the model that nothing is owned or
// recurring.
TEST(LlmPayload, OwnershipAndDriftAbsentWhenUnknown) {
  auto env = envelope({finding("a", Category::IDLE, 5.0), finding("b", Category::IDLE, 5.0)},
                      {{{"account_id", "111111111111"}, {"finding_count", 2}}});
  const Json p = build_payload(env);
  EXPECT_TRUE(p["maturity_signals"]["ownership_coverage_pct"].is_null());
  EXPECT_TRUE(p["maturity_signals"]["recurring_drift_pct"].is_null());
  // One account summary adds neither the accounts nor the account line.
  EXPECT_FALSE(p.contains("accounts"));
  // The request for account_breakdown follows the same condition as the accounts list, so the
  // model is not asked about accounts it was not shown.
  EXPECT_EQ(build_prompt(env).second.find("account_breakdown"), std::string::npos);
}

// The answer used for success throughout. It deliberately holds a number among the
// recommendations, which must be turned into the string "2", and an unknown key, which must be
// ignored.
const char* const FULL_ANSWER =
    R"({"headline": "H", "opening": "O", "category_breakdown": "C", "top_finding": "T",)"
    R"( "maturity_assessment": "M", "recommendations": ["r1", 2], "pricing_caveat": "P", "extra": 1})";

// Covers what parse_response accepts by itself and which of three exception types it raises. The
// request tests further down show how generate_llm_digest turns the first two into messages of its
// own.
TEST(LlmResponse, ParsesFencedAndPlainAnswersAndRefusesBadOnes) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" for success; else the start of AINarrativeError's message, or "json" / "type"
  };
  // A fence is removed only when the answer begins with it. With prose in front, the same text is
  // handed to the JSON parser as it is and fails there.
  const std::string fenced = std::string("```json\n") + FULL_ANSWER + "\n```";
  const std::vector<Case> cases = {
      {"plain with white space", std::string("\n  ") + FULL_ANSWER + "  \n", ""},
      {"fenced", fenced, ""},
      {"prose before the fence", "Here it is:\n" + fenced, "json"},
      {"blank", "   ", "json"},
      {"array", "[1, 2]", "type"},
      {"only pricing_caveat missing",
       R"({"headline": "", "opening": "", "category_breakdown": "", "top_finding": "", "maturity_assessment": "", "recommendations": []})",
       "AI response missing required fields: {'pricing_caveat'}"},
      {"missing field reported before the list check",
       R"({"opening": "", "category_breakdown": "", "top_finding": "",
        "maturity_assessment": "", "recommendations": "x", "pricing_caveat": ""})",
       "AI response missing required fields: {'headline'}"},
      {"recommendations not a list",
       R"({"headline": "", "opening": "", "category_breakdown": "", "top_finding": "",
        "maturity_assessment": "", "recommendations": "x", "pricing_caveat": ""})",
       "'recommendations' must be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error column picks the branch: empty means success, "json" and "type" name an exception
    // type, and anything else is the message to compare in full.
    if (c.error.empty()) {
      const auto n = parse_response(c.text);
      EXPECT_EQ(n.headline, "H");
      EXPECT_EQ(n.recommendations, (std::vector<std::string>{"r1", "2"}));
      EXPECT_EQ(n.pricing_caveat, "P");
      // FULL_ANSWER has no account_breakdown, and its absence is no error, unlike that of the
      // seven required keys.
      EXPECT_FALSE(n.account_breakdown.has_value());
    } else if (c.error == "json") {
      EXPECT_THROW(parse_response(c.text), Json::parse_error);
    } else if (c.error == "type") {
      EXPECT_THROW(parse_response(c.text), std::invalid_argument);
    } else {
      try {
        parse_response(c.text);
        // Reached only if nothing was thrown. Without it, an answer wrongly accepted would pass
        // this branch unnoticed.
        ADD_FAILURE() << "no error";
      } catch (const AINarrativeError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

// A model may fill the optional key with an empty value of some type. Null, "", 0, false, [] and
// {} must all read as absent, so that no empty account section arises.
TEST(LlmResponse, AccountBreakdownOnlyWhenItSaysSomething) {
  // The object is left open without its closing brace, so each use appends its own
  // account_breakdown and then the brace. The numeric headline must come back as the string "7".
  const std::string base =
      R"({"headline": 7, "opening": "", "category_breakdown": "", "top_finding": "", "maturity_assessment": "",)"
      R"( "recommendations": [], "pricing_caveat": "")";
  for (const char* empty : {"null", "\"\"", "0", "false", "[]", "{}"})
    EXPECT_FALSE(
        parse_response(base + ", \"account_breakdown\": " + empty + "}").account_breakdown.has_value())
        << empty;
  const auto n = parse_response(base + R"(, "account_breakdown": "Account-1 holds most"})");
  EXPECT_EQ(n.account_breakdown, "Account-1 holds most");
  EXPECT_EQ(n.headline, "7");
  EXPECT_TRUE(n.recommendations.empty());
}

// A fake Messages endpoint answering from a script, one answer per request.
class FakeMessages {
 public:
  // The delay holds back this one reply, which lets a case outlast the client's time-out.
  struct Answer {
    int status;
    std::string body;
    double delay_seconds = 0;
  };
  // The route is registered before the server starts, so no request can arrive without a handler.
  // The handler captures this, which stays valid because the mutex member makes the object
  // impossible to copy or move.
  explicit FakeMessages(std::vector<Answer> script) : script_(std::move(script)) {
    server_.http().Post("/v1/messages", [this](const httplib::Request&, httplib::Response& res) {
      // The answer once the script is used up. An unexpected extra request gets a 500 and is still
      // counted, so it shows in received() instead of reading past the end of the script.
      Answer a{500, "{}"};
      {
        // The lock covers only the choice of the answer. It is released before the delay, so
        // received() can return while a slow reply is still pending.
        std::lock_guard lock(mu_);
        if (next_ < script_.size()) a = script_[next_];
        ++next_;
      }
      if (a.delay_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(a.delay_seconds));
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    server_.start();
  }
  std::string url() const { return server_.url(); }
  // Requests received so far (counted on arrival, also those still being answered).
  std::size_t received() {
    std::lock_guard lock(mu_);
    return next_;
  }
  std::vector<testing::RecordedRequest> requests() const { return server_.requests(); }

 private:
  testing::HttpServer server_;
  std::mutex mu_;
  std::vector<Answer> script_;
  // Guarded by mu_, as the handler raises it on a server thread while the test reads it from its
  // own.
  std::size_t next_ = 0;
};

// Builds the least the client needs of a reply: one content block of type text. The text is
// escaped by dump, so a JSON answer travels as a string inside JSON and is parsed a second time by
// parse_response.
std::string message_with_text(const std::string& text) {
  return Json{
      {"id", "msg_1"}, {"type", "message"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}
      .dump();
}

// Replaces only the client factory and the time-out, so the model stays at its default.
// generate_llm_digest supplies the key and the time-out when it calls the factory. The url is
// captured by value because the factory outlives this function's argument.
LlmDigestOptions options_for(const std::string& url, double timeout = 5) {
  LlmDigestOptions o;
  o.timeout = timeout;
  o.client = [url](const std::string& key, double t) -> std::unique_ptr<llm::MessagesClient> {
    return std::make_unique<llm::HttpMessagesClient>(
        llm::ClientOptions{.api_key = key, .timeout_seconds = t, .base_url = url});
  };
  return o;
}

// Installs a manual clock for each test. The default clock is a plain pointer to a member of the
// fixture, so TearDown must reset it before the fixture is destroyed.
class LlmRequest : public ::testing::Test {
 protected:
  ManualClock clock{Timestamp::utc(2026, 1, 1)};
  void SetUp() override { set_default_clock(&clock); }
  void TearDown() override { set_default_clock(nullptr); }
};

// A 429 earns one more attempt after a pause of two seconds; other failures are reported after the
// first request. If the second attempt fails, its message carries the retry prefix whatever the
// status, so a 401 then no longer reads as an invalid key.
TEST_F(LlmRequest, RetriesOnlyRateLimitingOnceAndMapsEveryFailure) {
  const std::string rate_limited =
      R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";
  const std::string unauthorised =
      R"({"type":"error","error":{"type":"authentication_error","message":"bad key"}})";
  // The warnings column also says whether a pause is expected, since the loop derives the recorded
  // sleeps from it.
  struct Case {
    const char* name;
    std::vector<FakeMessages::Answer> script;
    std::string expected;  // "" for a narrative; else the message, or its start when it ends with "*"
    std::size_t requests;
    std::size_t warnings;
  };
  // Spaces alone and empty text end differently: "" is an empty response, while "   " reaches the
  // JSON parser and is reported as malformed. Statuses without a mapping of their own, such as 500
  // and 529, keep their number in the message, with the raw body when it is not JSON.
  const std::vector<Case> cases = {
      {"answer", {{200, message_with_text(FULL_ANSWER)}}, "", 1, 0},
      {"rate limited, then an answer",
       {{429, rate_limited}, {200, message_with_text(FULL_ANSWER)}},
       "",
       2,
       1},
      {"rate limited twice",
       {{429, rate_limited}, {429, rate_limited}},
       "Rate limit retry failed: Error code: 429 - slow down",
       2,
       1},
      {"rate limited, then refused",
       {{429, rate_limited}, {401, unauthorised}},
       "Rate limit retry failed: Error code: 401 - bad key",
       2,
       1},
      {"refused key", {{401, unauthorised}}, "Invalid Anthropic API key", 1, 0},
      {"server error is not retried",
       {{500, R"({"error":{"message":"boom"}})"}},
       "Anthropic API error: Error code: 500 - boom",
       1,
       0},
      {"overloaded", {{529, "overloaded"}}, "Anthropic API error: Error code: 529 - overloaded", 1, 0},
      {"no content", {{200, R"({"content": []})"}}, "Empty response from Anthropic API", 1, 0},
      {"first block without text",
       {{200, R"({"content": [{"type": "tool_use", "id": "x"}]})"}},
       "Empty response from Anthropic API",
       1,
       0},
      {"empty text", {{200, message_with_text("")}}, "Empty response from Anthropic API", 1, 0},
      {"spaces only", {{200, message_with_text("   ")}}, "Malformed JSON in API response: *", 1, 0},
      {"JSON array answer", {{200, message_with_text("[1]")}}, "Failed to parse API response: *", 1, 0},
      {"missing keys",
       {{200, message_with_text(R"({"headline": "x"})")}},
       "AI response missing required fields: *",
       1,
       0},
      {"reply that is no message", {{200, "<html>proxy</html>"}}, "Anthropic API error: *", 1, 0},
      {"time-out is not retried",
       {{200, message_with_text(FULL_ANSWER), 1.5}},
       "Anthropic API request timed out",
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMessages fake(c.script);
    // A fresh clock for each row, so the sleeps of one row do not add to those of the next.
    ManualClock case_clock{Timestamp::utc(2026, 1, 1)};
    set_default_clock(&case_clock);
    log::Capture logs;
    // The short limit is chosen by the row's name. Renaming the time-out row would give it 5
    // seconds, more than its delay of 1.5, and the call would succeed. This wait runs in real
    // time, not on the manual clock.
    const double timeout = std::string(c.name).find("time-out") != std::string::npos ? 0.3 : 5;
    const auto env = envelope({finding("i-secret-a", Category::IDLE, 12.5, "P1")});
    if (c.expected.empty()) {
      const auto n = generate_llm_digest(env, "sk-test-key", options_for(fake.url(), timeout));
      EXPECT_EQ(n.headline, "H");
    } else {
      try {
        generate_llm_digest(env, "sk-test-key", options_for(fake.url(), timeout));
        ADD_FAILURE() << "no error";
      } catch (const AINarrativeError& e) {
        const std::string msg = e.what();
        // The asterisk marks a prefix, for messages that end in text from the JSON library. rfind
        // with position 0 can match only at the start, so 0 means that the message begins with the
        // prefix.
        if (c.expected.back() == '*')
          EXPECT_EQ(msg.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << msg;
        else
          EXPECT_EQ(msg, c.expected);
        // Holds for each failing row: the message may be shown or logged, so the key must not be
        // part of it.
        EXPECT_EQ(msg.find("sk-test-key"), std::string::npos);
      }
    }
    // Requests are counted on arrival, so the time-out row sees its one request even if the server
    // is still holding back the reply.
    EXPECT_EQ(fake.received(), c.requests);
    const auto warnings = logs.messages(spdlog::level::warn);
    EXPECT_EQ(warnings.size(), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(warnings[0], "Rate limited by Anthropic API, retrying in 2s...");
    }
    // Compares the whole list, so a second pause or one of another length fails. Rows without a
    // warning must not have slept at all.
    EXPECT_EQ(case_clock.sleeps(), c.warnings ? std::vector<double>{2.0} : std::vector<double>{});
    // Must come before the end of the loop body, where case_clock is destroyed and the default
    // would be left pointing at it.
    set_default_clock(&clock);
  }
}

// Sends the same envelope twice, first with the default model and then with another, and reads
// both recorded requests back from the server.
TEST_F(LlmRequest, SendsTheFixedRequestWithTheKeyInItsHeader) {
  FakeMessages fake({{200, message_with_text(FULL_ANSWER)}, {200, message_with_text(FULL_ANSWER)}});
  const auto env = envelope({finding("i-secret-a", Category::IDLE, 12.5, "P1")});
  generate_llm_digest(env, "sk-test-key", options_for(fake.url()));
  auto custom = options_for(fake.url());
  custom.model = "claude-other";
  generate_llm_digest(env, "sk-test-key", custom);

  const auto requests = fake.requests();
  // An ASSERT, because requests[0] and requests[1] are indexed below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-test-key");
  // Only presence is checked, so the version sent can change without touching this test, unlike
  // the model, token limit and temperature below.
  EXPECT_FALSE(requests[0].header("anthropic-version").empty());
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["system"], SYSTEM_PROMPT);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  // The prompt is built again from the same envelope and must be identical, so it may not hold
  // anything that changes between calls, such as a time.
  EXPECT_EQ(body["messages"][0]["content"], build_prompt(env).second);
  EXPECT_EQ(requests[0].body.find("i-secret-a"), std::string::npos);
  EXPECT_EQ(Json::parse(requests[1].body)["model"], "claude-other");
}

// The model learns that the scan is partial from counts and service names only, and whatever it
// writes, the narrative says so and claims no maturity level; a complete scan's payload and answer are
// as before.
TEST_F(LlmRequest, PartialScanIsToldToTheModelAndMarkedInItsAnswer) {
  const auto complete = envelope({finding("i-secret-a", Category::IDLE, 12.5, "P1")});
  // Starts from the complete scan's fields, so the two envelopes differ in failed_lookups and
  // nothing else.
  ScanEnvelopeFields fields = complete;
  // Of this record the coverage block keeps a count and the service name. The account, region,
  // error code and number of unjudged resources do not appear in it.
  fields.failed_lookups = {Json{{"rule_id", "AWS-EC2-001"},
                                {"account_id", "123456789012"},
                                {"region", "ap-south-1"},
                                {"operation", "ec2:DescribeTags"},
                                {"error_code", "UnauthorizedOperation"},
                                {"unjudged", 4}}};
  const ScanEnvelope partial(fields);

  EXPECT_FALSE(build_payload(complete).contains("scan_coverage"));
  // at() throws when the key is missing, so a payload without the block fails here and not in the
  // comparison below.
  const Json coverage = build_payload(partial).at("scan_coverage");
  EXPECT_EQ(
      json_text(coverage, JsonStyle::Compact),
      R"({"partial":true,"failed_rule_runs":0,"failed_lookups":1,"failed_accounts":0,"failed_imports":0,"unscanned_regions":0,"services":["ec2"]})");
  EXPECT_EQ(build_prompt(partial).second.find("123456789012"), std::string::npos);

  // Both calls get the same answer from the server, so differences between the two narratives come
  // from the envelope.
  FakeMessages fake({{200, message_with_text(FULL_ANSWER)}, {200, message_with_text(FULL_ANSWER)}});
  const auto plain = generate_llm_digest(complete, "sk-test-key", options_for(fake.url()));
  EXPECT_EQ(plain.opening, "O");
  EXPECT_EQ(plain.maturity_assessment, "M");
  const auto marked = generate_llm_digest(partial, "sk-test-key", options_for(fake.url()));
  // The sentence is added after the model's opening and before its pricing caveat, while the
  // maturity assessment "M" is replaced as a whole. The recommendations pass through unchanged.
  const std::string sentence =
      "This scan is partial: 1 look-up failed. Its findings and totals leave out what "
      "those checks would have found.";
  EXPECT_EQ(marked.opening, "O " + sentence);
  EXPECT_EQ(marked.pricing_caveat, sentence + " P");
  EXPECT_EQ(marked.maturity_assessment, narrative::partial_scan_assessment(sentence));
  EXPECT_EQ(marked.recommendations, plain.recommendations);
}

// Three ways to fail without any reply: nothing listens, no client is configured, and the key is
// refused. Each must arrive as an AINarrativeError, the type callers are shown to catch here.
TEST_F(LlmRequest, UnreachableEndpointAndMissingClient) {
  // A port that was free a moment ago: nothing listens there.
  std::string url;
  {
    testing::HttpServer s;
    s.start();
    url = s.url();
  }
  const auto env = envelope({});
  try {
    generate_llm_digest(env, "k", options_for(url));
    ADD_FAILURE() << "no error";
  } catch (const AINarrativeError& e) {
    EXPECT_EQ(std::string(e.what()), "Network unreachable \u2014 cannot connect to Anthropic API");
  }
  LlmDigestOptions none;
  // Clears the factory outright. The message is checked only for the option's name, so its wording
  // may change as long as it tells the user which option is affected.
  none.client = nullptr;
  try {
    generate_llm_digest(env, "k", none);
    ADD_FAILURE() << "no error";
  } catch (const AINarrativeError& e) {
    EXPECT_NE(std::string(e.what()).find("--ai-narrative"), std::string::npos);
  }
  // A key that would end its header early is refused before anything is sent.
  try {
    // The url still points at the port where nothing listens. Getting the message about the key,
    // and not the one about the network, shows that the check comes before any attempt to connect.
    generate_llm_digest(env, "k\r\nx-evil: 1", options_for(url));
    ADD_FAILURE() << "no error";
  } catch (const AINarrativeError& e) {
    EXPECT_EQ(std::string(e.what()), "Anthropic API error: the API key holds control characters");
  }
}

}  // namespace
}  // namespace drossmark::output::llm_digest
