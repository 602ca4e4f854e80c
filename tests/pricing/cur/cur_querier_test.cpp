/*
 * Runs the Athena cost client against a scripted service and a manual clock, so polling and
 * time-outs take no real time. A call builds SQL, starts a query, polls its state, reads the
 * result pages and turns the rows into costs. AthenaScript plays the service side: it records each
 * statement and answers by query number, which lets one test give successive queries different
 * outcomes. The tests cover the query loop first, then the exact SQL text, then the cost lookups
 * built on both, including which failures raise and which end in a warning and an empty result.
 */
#include "drossmark/pricing/cur/cur_querier.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "drossmark/util/log.hpp"
#include "drossmark/util/time.hpp"
#include "support/fake_aws.hpp"

using drossmark::Json;
using drossmark::Timestamp;
using drossmark::testing::FakeAws;
using namespace drossmark::pricing::cur::cur_querier;

namespace {
// A scripted Athena: each started query gets an id "q1", "q2", ...; its states and result pages
// come from the test's functions.
struct AthenaScript {
  std::shared_ptr<FakeAws> aws = std::make_shared<FakeAws>();
  // Statements in the order they were started. The size after each push is also the query number,
  // so sql[0] belongs to q1.
  std::vector<std::string> sql;
  // Query number (1-based) -> states returned by successive polls (the last repeats).
  std::function<std::vector<Json>(int)> states = [](int) { return std::vector<Json>{"SUCCEEDED"}; };
  // Query number -> result pages; a page's "NextToken" is added unless it is the last.
  std::function<std::vector<Json>(int)> pages = [](int) { return std::vector<Json>{Json::array()}; };
  // Polls answered so far for each query id; operator[] starts a new id at zero.
  std::map<std::string, int> polls;

  // The handlers capture this, so the object must stay where it was built. A copy would share aws,
  // but its handlers would still read the first object's script.
  AthenaScript() {
    aws->handle("athena", "StartQueryExecution", [this](const Json& p, const std::string&) {
      sql.push_back(p["QueryString"].get<std::string>());
      return Json{{"QueryExecutionId", "q" + std::to_string(sql.size())}};
    });
    aws->handle("athena", "GetQueryExecution", [this](const Json& p, const std::string&) {
      const std::string id = p["QueryExecutionId"];
      auto list = states(std::stoi(id.substr(1)));
      // The index stops at the last entry: with QUEUED, RUNNING the polls see QUEUED, RUNNING,
      // RUNNING and so on. The list must not be empty, or size() - 1 would wrap around.
      const std::size_t i = std::min<std::size_t>(polls[id]++, list.size() - 1);
      // A plain string is short for a status with only a State; an object passes through whole, so
      // a test can add a StateChangeReason.
      Json status = list[i].is_string() ? Json{{"State", list[i]}} : list[i];
      return Json{{"QueryExecution", {{"QueryExecutionId", id}, {"Status", status}}}};
    });
    aws->handle("athena", "GetQueryResults", [this](const Json& p, const std::string&) {
      const std::string id = p["QueryExecutionId"];
      auto list = pages(std::stoi(id.substr(1)));
      // The token is simply the index of the next page in decimal. The pages function runs again
      // for each fetch, so it must return the same list for the same query number.
      std::size_t i = p.contains("NextToken") ? std::stoul(p["NextToken"].get<std::string>()) : 0;
      Json out = {{"ResultSet", {{"Rows", list[i]}}}};
      if (i + 1 < list.size()) out["NextToken"] = std::to_string(i + 1);
      return out;
    });
    // StopQueryExecution gets no handler above, although the client sends it when a query times
    // out.
    aws->lenient();
  }
  // Clients made from one script share its fake service, so query numbers run on across them
  // instead of starting again at q1.
  AthenaClient client(std::optional<std::string> output = std::nullopt, const std::string& table = "my_cur") {
    return AthenaClient(*aws->session(), "athenacurcfn_my_cur", table, std::move(output), "eu-west-1");
  }
};

// A missing value becomes a cell without VarCharValue, which is how Athena reports NULL. An empty
// string still carries the key, so the two stay distinct on the wire.
Json row(std::vector<std::optional<std::string>> cells) {
  Json data = Json::array();
  for (auto& c : cells) data.push_back(c ? Json{{"VarCharValue", *c}} : Json::object());
  return Json{{"Data", data}};
}
// Stands for the row of column names that Athena puts before the data. The text is the same in
// each cell because the tests depend only on the row being dropped.
Json header(int n) {
  std::vector<std::optional<std::string>> cells(n, std::string("col"));
  return row(cells);
}

// Installs a manual clock as the process-wide default and records the sleeps made on it. TearDown
// must reset the default, since the clock is a member and the pointer would otherwise outlive it.
// The two aliases below give the same fixture two suite names.
class ClockFixture : public ::testing::Test {
 protected:
  drossmark::ManualClock clock{Timestamp::utc(2025, 1, 1)};
  void SetUp() override { drossmark::set_default_clock(&clock); }
  void TearDown() override { drossmark::set_default_clock(nullptr); }
};
using AthenaQuery = ClockFixture;
using CurCosts = ClockFixture;
}  // namespace

TEST_F(AthenaQuery, FinishedAtFirstPollReadsResultsWithoutSleeping) {
  AthenaScript athena;
  athena.pages = [](int) { return std::vector<Json>{Json::array({header(2), row({"a", std::nullopt})})}; };
  auto client = athena.client("s3://results/prefix/");
  // The header is dropped and the NULL cell arrives as an empty string, so callers of
  // execute_query cannot tell NULL from empty text.
  EXPECT_EQ(client.execute_query("SELECT 1"), (Rows{{"a", ""}}));
  // No sleep at all means the first poll comes before the first wait.
  EXPECT_TRUE(clock.sleeps().empty());
  auto start = athena.aws->calls("athena", "StartQueryExecution");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].region, "eu-west-1");
  EXPECT_EQ(start[0].params, (Json{{"QueryString", "SELECT 1"},
                                   {"QueryExecutionContext", {{"Database", "athenacurcfn_my_cur"}}},
                                   {"ResultConfiguration", {{"OutputLocation", "s3://results/prefix/"}}}}));
  // An empty output location, like none, sends no result configuration.
  auto bare = athena.client("");
  bare.execute_query("SELECT 2");
  // Index 1, because this second client started its query on the same fake service as the first.
  EXPECT_FALSE(athena.aws->calls("athena", "StartQueryExecution")[1].params.contains("ResultConfiguration"));
}

TEST_F(AthenaQuery, PollsEveryTenSecondsAndStopsAQueryThatTimesOut) {
  AthenaScript athena;
  // The last state repeats, so this query never finishes.
  athena.states = [](int) { return std::vector<Json>{"QUEUED", "RUNNING"}; };
  auto client = athena.client();
  try {
    client.execute_query("SELECT 1");
    FAIL() << "no time-out";
  } catch (const AthenaTimeoutError& e) {
    EXPECT_STREQ(e.what(), "Athena query q1 did not complete within 300s");
  }
  // The 300 second limit at 10 seconds a round gives 30 rounds of poll, then sleep. After the
  // thirtieth sleep the client stops the query without polling a 31st time.
  EXPECT_EQ(athena.aws->calls("athena", "GetQueryExecution").size(), 30u);
  EXPECT_EQ(clock.sleeps(), std::vector<double>(30, 10.0));
  auto stop = athena.aws->calls("athena", "StopQueryExecution");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].params, (Json{{"QueryExecutionId", "q1"}}));
  EXPECT_TRUE(athena.aws->calls("athena", "GetQueryResults").empty());
}

TEST_F(AthenaQuery, FailedAndCancelledQueriesRaiseWithTheirReason) {
  struct Case {
    Json status;
    const char* text;
  };
  const Case cases[] = {
      {{{"State", "FAILED"}}, "Athena query FAILED: Unknown"},
      {{{"State", "FAILED"}, {"StateChangeReason", "COLUMN_NOT_FOUND: line 3"}},
       "Athena query FAILED: COLUMN_NOT_FOUND: line 3"},
      {{{"State", "CANCELLED"}, {"StateChangeReason", "user"}}, "Athena query CANCELLED: user"},
  };
  for (const auto& c : cases) {
    AthenaScript athena;
    // RUNNING comes first so that the failure is met on a later poll, inside the loop, and not
    // only on the first one.
    athena.states = [&](int) { return std::vector<Json>{"RUNNING", c.status}; };
    auto client = athena.client();
    try {
      client.execute_query("SELECT 1");
      // ADD_FAILURE lets the remaining cases run, whereas FAIL would return from the test.
      ADD_FAILURE() << "no error";
    } catch (const AthenaQueryError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(AthenaQuery, DropsOnlyTheFirstHeaderAcrossPages) {
  struct Case {
    std::vector<Json> pages;
    Rows rows;
  };
  // The header is the first row of the whole result, not of each page. In the second case "2"
  // opens page two and must be kept; in the third, page one is empty, so the header is still to
  // come on page two.
  const Case cases[] = {
      {{Json::array({header(1)})}, {}},
      {{Json::array({header(1), row({"1"})}), Json::array({row({"2"}), row({"3"})})}, {{"1"}, {"2"}, {"3"}}},
      {{Json::array(), Json::array({header(1), row({"x"})})}, {{"x"}}},
      {{Json::array({header(2), row({"a"}), row({"b", "c"})})}, {{"a"}, {"b", "c"}}},  // cells kept as sent
  };
  for (const auto& c : cases) {
    AthenaScript athena;
    athena.pages = [&](int) { return c.pages; };
    auto client = athena.client();
    EXPECT_EQ(client.execute_query("SELECT 1"), c.rows);
  }
}

TEST_F(AthenaQuery, EmptyNextTokenEndsReadingAndLongStatementsAreLoggedShort) {
  AthenaScript athena;
  // Replaces the scripted handler, which leaves the token out on the last page and so cannot send
  // an empty one. This handler gives the same page each time, so a client that followed the empty
  // token would never finish.
  athena.aws->handle("athena", "GetQueryResults", [](const Json&, const std::string&) {
    return Json{{"ResultSet", {{"Rows", Json::array({header(1), row({"only"})})}}}, {"NextToken", ""}};
  });
  auto client = athena.client();
  drossmark::log::Capture cap;
  const std::string sql(500, 'x');
  EXPECT_EQ(client.execute_query(sql), (Rows{{"only"}}));
  EXPECT_EQ(athena.aws->calls("athena", "GetQueryResults").size(), 1u);
  // Only the first 200 of the 500 characters are logged, and this is the only debug message of the
  // whole call.
  EXPECT_EQ(cap.messages(spdlog::level::debug),
            std::vector<std::string>{"Executing Athena query: " + std::string(200, 'x')});
}

TEST_F(AthenaQuery, ServiceErrorsPropagateUnchanged) {
  AthenaScript athena;
  athena.aws->fail("athena", "GetQueryExecution", "AccessDeniedException", "no");
  auto client = athena.client();
  try {
    client.execute_query("SELECT 1");
    FAIL();
  } catch (const aws::ServiceError& e) {
    // The service's own error code reaches the caller; the failure is not turned into an
    // AthenaQueryError.
    EXPECT_EQ(e.code(), "AccessDeniedException");
  }
}

TEST(CurSql, StatementsAreWrittenExactly) {
  auto aws = std::make_shared<FakeAws>();
  AthenaClient client(*aws->session(), "db", "my_cur");
  // A quote inside an id is doubled, the SQL way to keep it within the literal.
  EXPECT_EQ(build_id_list({"i-1", "a'b"}), "'i-1', 'a''b'");
  // The comparison includes the leading newline and the indentation, so even a layout change fails
  // here. COALESCE sets the order for the amortized cost: savings plan, then reservation, then the
  // blended cost when both are NULL.
  EXPECT_EQ(client.build_resource_cost_sql("'i-1'", 30),
            "\n"
            "        SELECT\n"
            "            line_item_resource_id,\n"
            "            SUM(line_item_blended_cost) AS blended_total,\n"
            "            SUM(COALESCE(\n"
            "                savings_plan_savings_plan_effective_cost,\n"
            "                reservation_effective_cost,\n"
            "                line_item_blended_cost\n"
            "            )) AS amortized_total,\n"
            "            MAX(line_item_usage_type) AS usage_type,\n"
            "            MAX(pricing_term) AS pricing_term,\n"
            "            MAX(product_region) AS region\n"
            "        FROM \"my_cur\"\n"
            "        WHERE line_item_resource_id IN ('i-1')\n"
            "          AND line_item_usage_start_date >= DATE_ADD('day', -30, CURRENT_DATE)\n"
            "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage')\n"
            "        GROUP BY line_item_resource_id\n"
            "        ");
  // Passing false drops the region column together with the comma before it; a comma left after
  // pricing_term would make the statement invalid.
  const std::string without = client.build_resource_cost_sql("'i-1'", 7, false);
  EXPECT_NE(without.find("            MAX(pricing_term) AS pricing_term\n        FROM \"my_cur\"\n"), std::string::npos);
  EXPECT_EQ(without.find("product_region"), std::string::npos);
  EXPECT_NE(without.find("DATE_ADD('day', -7, CURRENT_DATE)"), std::string::npos);
  // Total spend also counts Tax lines, which the per-resource statement leaves out.
  EXPECT_EQ(client.build_total_spend_sql(30),
            "\n"
            "        SELECT SUM(line_item_blended_cost) AS total\n"
            "        FROM \"my_cur\"\n"
            "        WHERE line_item_usage_start_date >= DATE_ADD('day', -30, CURRENT_DATE)\n"
            "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage', 'Tax')\n"
            "        ");
  EXPECT_EQ(client.build_validate_sql(), "SELECT 1 FROM \"my_cur\" LIMIT 1");
  // Each part of a dotted name is quoted separately; one pair of quotes around the whole would
  // name a single table with a dot in it.
  AthenaClient qualified(*aws->session(), "db", "cur_db.my_cur");
  EXPECT_EQ(qualified.build_validate_sql(), "SELECT 1 FROM \"cur_db\".\"my_cur\" LIMIT 1");
}

TEST(CurSql, TableNamesMustBePlainIdentifiers) {
  auto aws = std::make_shared<FakeAws>();
  // The name is written into the SQL text, so it is limited to an identifier with at most one dot
  // and no empty part on either side.
  for (const char* bad : {"", "my-cur", "a.b.c", "x\" WHERE 1=1 --", "cur table", ".cur", "db."})
    EXPECT_THROW(AthenaClient(*aws->session(), "db", bad), std::invalid_argument) << bad;
  // The name is checked before a service client is made, so a rejected one leaves nothing behind.
  EXPECT_TRUE(aws->clients_made().empty());
}

TEST_F(CurCosts, RowsBecomeMonthlyCostsPerResource) {
  AthenaScript athena;
  athena.pages = [](int) {
    return std::vector<Json>{Json::array({header(6), row({"i-1", "100", "90", "BoxUsage:m5.large", "", "us-east-1"}),
                                          row({"vol-1", "1.25E1", std::nullopt, "", "Reserved", "us-east-1"}),
                                          row({"short", "1", "1", "", ""})})};
  };
  auto client = athena.client();
  drossmark::log::Capture cap;
  auto costs = client.get_resource_costs({"i-1", "vol-1", "i-unknown", "i-1"});
  // Of the three data rows, "short" is dropped: it has five cells where the statement selects six
  // columns.
  ASSERT_EQ(costs.size(), 2u);
  // Sums over the default 30 days are scaled to a month of 30.44 days and rounded to cents: 100 /
  // 30 * 30.44 = 101.47 and 90 / 30 * 30.44 = 91.32. An empty pricing term is reported as
  // OnDemand.
  EXPECT_EQ(costs.at("i-1"), (ResourceCost{.resource_id = "i-1",
                                           .blended_cost_monthly = 101.47,
                                           .amortized_cost_monthly = 91.32,
                                           .usage_type = "BoxUsage:m5.large",
                                           .pricing_term = "OnDemand",
                                           .region = "us-east-1"}));
  EXPECT_EQ(costs.at("vol-1").blended_cost_monthly, 12.68);  // 12.5 / 30 * 30.44
  EXPECT_EQ(costs.at("vol-1").amortized_cost_monthly, 0.0);  // NULL sum
  EXPECT_EQ(costs.at("vol-1").pricing_term, "Reserved");
  EXPECT_EQ(client.has_region(), true);
  // The 4 counts the ids as passed in, with i-1 twice, although the statement holds only three.
  EXPECT_TRUE(cap.contains("CUR lookup: 2/4 resources found"));
  // Each distinct id is asked once.
  EXPECT_NE(athena.sql[0].find("IN ('i-1', 'vol-1', 'i-unknown')"), std::string::npos);
}

TEST_F(CurCosts, EmptyListAsksNothing) {
  AthenaScript athena;
  auto client = athena.client();
  EXPECT_TRUE(client.get_resource_costs({}).empty());
  EXPECT_TRUE(athena.aws->calls().empty());
  // has_region has no value until a lookup has run, so "not yet known" stays apart from "the
  // column is absent".
  EXPECT_EQ(client.has_region(), std::nullopt);
  // The window length must be positive because the sums are divided by it. A bad length raises,
  // unlike a failed query, which gives an empty result.
  EXPECT_THROW(client.get_resource_costs({"i-1"}, 0), std::invalid_argument);
  EXPECT_THROW(client.get_total_spend(-1), std::invalid_argument);
}

TEST_F(CurCosts, TableWithoutRegionColumnIsAskedAgainWithoutIt) {
  AthenaScript athena;
  // Only query 1 fails, and its reason names product_region, which is what sets off the retry.
  athena.states = [](int n) {
    if (n == 1)
      return std::vector<Json>{Json{{"State", "FAILED"},
                                    {"StateChangeReason", "COLUMN_NOT_FOUND: Column 'product_region' cannot be resolved"}}};
    return std::vector<Json>{"SUCCEEDED"};
  };
  // Five columns match the second statement, which has no region; a row of five would be skipped
  // if six were still expected.
  athena.pages = [](int) { return std::vector<Json>{Json::array({header(5), row({"i-1", "30", "30", "u", "OnDemand"})})}; };
  auto client = athena.client();
  drossmark::log::Capture cap;
  auto costs = client.get_resource_costs({"i-1"});
  ASSERT_EQ(costs.size(), 1u);
  EXPECT_EQ(costs.at("i-1").region, "");
  EXPECT_EQ(costs.at("i-1").blended_cost_monthly, 30.44);
  // The missing column is remembered in the client, which is what spares later calls the failing
  // first attempt.
  EXPECT_EQ(client.has_region(), false);
  EXPECT_TRUE(cap.contains("CUR table lacks product_region column, retrying without it"));
  ASSERT_EQ(athena.sql.size(), 2u);
  EXPECT_NE(athena.sql[0].find("product_region"), std::string::npos);
  EXPECT_EQ(athena.sql[1].find("product_region"), std::string::npos);
  client.get_resource_costs({"i-2"});  // later calls leave the column out at once
  ASSERT_EQ(athena.sql.size(), 3u);
  EXPECT_EQ(athena.sql[2].find("product_region"), std::string::npos);
}

TEST_F(CurCosts, OtherFailuresAreNotRetriedAndGiveNothing) {
  struct Case {
    const char* name;
    std::vector<Json> states;
  };
  // Neither case may set off the retry: the first has the right error code but names another
  // column, and the second runs into the time limit on the manual clock.
  const Case cases[] = {
      {"other column", {Json{{"State", "FAILED"}, {"StateChangeReason", "COLUMN_NOT_FOUND: 'pricing_term'"}}}},
      {"time-out", {"RUNNING"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AthenaScript athena;
    athena.states = [&](int) { return c.states; };
    auto client = athena.client();
    drossmark::log::Capture cap;
    EXPECT_TRUE(client.get_resource_costs({"i-1"}).empty());
    EXPECT_EQ(athena.sql.size(), 1u);
    EXPECT_EQ(cap.messages(spdlog::level::warn).size(), 1u);
    // Both the failure and the time-out message begin with "Athena query ", so one check serves
    // both cases.
    EXPECT_TRUE(cap.contains("CUR query failed: Athena query "));
    // These failures say nothing about the region column, so it still counts as present.
    EXPECT_EQ(client.has_region(), true);
  }
}

TEST_F(CurCosts, RowsWithTooFewCellsAreSkippedAndBadNumbersRaise) {
  AthenaScript athena;
  // The answer depends on the query number, so the two identical calls below get a short row first
  // and a full row with a bad number second.
  athena.pages = [](int n) {
    if (n == 1) return std::vector<Json>{Json::array({header(6), row({"i-1", "1", "1", "u", "t"})})};
    return std::vector<Json>{Json::array({header(6), row({"i-1", "lots", "1", "u", "t", "r"})})};
  };
  auto client = athena.client();
  EXPECT_TRUE(client.get_resource_costs({"i-1"}).empty());
  // Text that is not a number raises out of the lookup, while a short row is passed over.
  EXPECT_THROW(client.get_resource_costs({"i-1"}), std::invalid_argument);
}

// A cost too large for a double is no cost (it would make every total infinite): its row is skipped
// with a line saying so, and the other rows stand.
TEST_F(CurCosts, CostsTooLargeForADoubleSkipTheirRowNotInfinite) {
  // This has 401 digits, far beyond the largest double of about 1.8e308, yet it is a well-formed
  // number. It therefore takes a different path from text such as "lots", which raises.
  const std::string huge = "1" + std::string(400, '2');
  AthenaScript athena;
  athena.pages = [&huge](int) {
    return std::vector<Json>{Json::array(
        {header(6), row({"i-1", huge, "1", "u", "t", "r"}), row({"i-2", "30", "30", "u", "t", "r"})})};
  };
  auto client = athena.client();
  drossmark::log::Capture cap;
  const auto costs = client.get_resource_costs({"i-1", "i-2"});
  EXPECT_EQ(costs.count("i-1"), 0u);
  ASSERT_EQ(costs.count("i-2"), 1u);
  EXPECT_TRUE(std::isfinite(costs.at("i-2").blended_cost_monthly));
  EXPECT_TRUE(cap.contains("Skipping the CUR row of i-1: cost out of range"));
}

TEST_F(CurCosts, ManyIdsAreAskedInBatchesAndMerged) {
  AthenaScript athena;
  std::vector<std::string> ids;
  for (int i = 0; i < 2500; ++i) ids.push_back("i-" + std::to_string(i));
  // Query n returns the first id of its own batch: i-0, i-1000, then i-2000. Three entries in the
  // result therefore show that the answers of all batches were merged.
  athena.pages = [](int n) {
    return std::vector<Json>{Json::array({header(6), row({"i-" + std::to_string((n - 1) * 1000), "3", "3", "", "", ""})})};
  };
  auto client = athena.client();
  auto costs = client.get_resource_costs(ids);
  // 2500 ids make batches of 1000, 1000 and 500. The brackets in the searches below pin where a
  // batch begins or ends, not just that an id occurs.
  ASSERT_EQ(athena.sql.size(), 3u);
  EXPECT_NE(athena.sql[0].find("'i-999')"), std::string::npos);
  EXPECT_NE(athena.sql[1].find("('i-1000', "), std::string::npos);
  EXPECT_NE(athena.sql[2].find("'i-2499')"), std::string::npos);
  EXPECT_EQ(costs.size(), 3u);
  EXPECT_TRUE(costs.count("i-2000"));
}

TEST_F(CurCosts, TotalSpendAndTableCheck) {
  AthenaScript athena;
  athena.pages = [](int n) {
    if (n == 1) return std::vector<Json>{Json::array({header(1), row({"300"})})};
    if (n == 2) return std::vector<Json>{Json::array({header(1), row({std::nullopt})})};
    return std::vector<Json>{Json::array({header(1)})};
  };
  auto client = athena.client();
  // 300 over the default 30 days gives 300 / 30 * 30.44 = 304.4.
  EXPECT_EQ(client.get_total_spend(), 304.4);
  EXPECT_EQ(client.get_total_spend(), 0.0);  // NULL sum
  // The third query returns only a header; the check asks whether the statement runs, not whether
  // it finds rows.
  EXPECT_TRUE(client.validate_table());       // an empty table passes
  EXPECT_NE(athena.sql[0].find("'Tax'"), std::string::npos);

  AthenaScript failing;
  failing.states = [](int) { return std::vector<Json>{Json{{"State", "FAILED"}, {"StateChangeReason", "no table"}}}; };
  auto broken = failing.client();
  drossmark::log::Capture cap;
  // Neither call throws when the query fails. The 0.0 looks the same as a real zero, so the
  // warning is what tells them apart.
  EXPECT_EQ(broken.get_total_spend(), 0.0);
  EXPECT_FALSE(broken.validate_table());
  EXPECT_EQ(cap.messages(spdlog::level::warn),
            (std::vector<std::string>{"CUR total spend query failed: Athena query FAILED: no table",
                                      "CUR table validation failed: Athena query FAILED: no table"}));
}
