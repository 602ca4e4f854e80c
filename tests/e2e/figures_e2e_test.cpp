// One figure everywhere: a scan of the emulator's seeded account, with and without a discount, with
// and without imported recommendations (one of them on a resource a rule already prices, so its
// money is counted once), with the envelope in a file or on standard output, read back from every
// place a user reads totals: the scan's own lines, the envelope it wrote, `summary` and
// `summary --json` with their rows, the HTML report and the PDF report's text. Each finding's money is
// rounded to cents once and every total is the sum of those cents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "drossmark/util/json.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/time.hpp"
#include "e2e/process.hpp"
#include "support/http_server.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {
namespace {

class Figures : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("drossmark-figures-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  ProcessResult drossmark(std::vector<std::string> args, const MotoServer* moto,
                          const std::map<std::string, std::optional<std::string>>& extra = {}) {
    return run_drossmark(std::move(args), dir.string(),
                         moto ? std::optional<std::string>(moto->gap_filled_url()) : std::nullopt, extra);
  }
};

std::string file_text(const std::filesystem::path& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

// "$1,234.56" as the command line prints an amount; "~$1,234.56" as the reports do.
std::string usd(double amount) { return "$" + money_text(round_half_even(amount, 2)); }
// "~$14,815" as the reports print a yearly amount (whole dollars).
std::string whole_usd(double amount) {
  std::string text = money_text(round_half_even(amount, 0));
  return "~$" + text.substr(0, text.size() - 3);
}

double number(const Json& doc, const char* key) {
  EXPECT_TRUE(doc.contains(key) && doc[key].is_number()) << key << " in " << doc.dump();
  return doc.value(key, 0.0);
}

TEST_F(Figures, EveryViewGivesTheSameTotalsWithAndWithoutADiscount) {
  DROSSMARK_REQUIRE_MOTO(moto);
  if (run_process({"/bin/sh", "-c", "command -v pdftotext"}).exit_code != 0)
    GTEST_SKIP() << "pdftotext is not installed (poppler-utils)";
  moto->reset();
  const std::string scan_time = default_clock().now().plus_days(60).date_only().isoformat();
  ::setenv("DEMO_SCAN_TIME", scan_time.c_str(), 1);
  const Json seeded = Json::parse(moto->run_python("import runpy\nrunpy.run_path('" DROSSMARK_SOURCE_DIR
                                                   "/scripts/demo_seed.py', run_name='__main__')\n"));
  ::unsetenv("DEMO_SCAN_TIME");
  const std::string stopped = seeded.at("stopped_instance").get<std::string>();

  // Cost Optimization Hub, with the account's own rates: a Savings Plans purchase (money no rule
  // prices) and a rightsizing of the stopped instance, whose money the instance's removal counts.
  HttpServer hub;
  hub.http().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Amz-Target") != "CostOptimizationHubService.ListRecommendations") {
      res.status = 400;
      res.set_content(R"({"__type":"UnknownOperationException","message":"?"})", "application/x-amz-json-1.0");
      return;
    }
    const Json items = Json::array(
        {{{"recommendationId", "r-sp"},
          {"resourceArn", "arn:aws:savingsplans::123456789012:savingsplan/sp-new"},
          {"currentResourceType", "ComputeSavingsPlans"},
          {"actionType", "PurchaseSavingsPlans"},
          {"estimatedMonthlySavings", 100.0},
          {"estimatedSavingsPercentage", 22.0}},
         {{"recommendationId", "r-ec2"},
          {"resourceArn", "arn:aws:ec2:us-east-1:123456789012:instance/" + stopped},
          {"currentResourceType", "Ec2Instance"},
          {"actionType", "Rightsize"},
          {"estimatedMonthlySavings", 20.0},
          {"estimatedSavingsPercentage", 30.0}}});
    res.set_content(Json{{"items", items}}.dump(), "application/x-amz-json-1.0");
  });
  hub.start();

  struct Case {
    const char* name;
    std::optional<std::string> discount;  // percent
    bool imports;
    bool to_stdout = false;  // --output -: the envelope on standard output, the summary on standard error
  };
  const std::vector<Case> cases = {
      {"list prices", std::nullopt, false},
      {"20% off", "20", false},
      {"20% off, with imports", "20", true},
      {"list prices, with imports", std::nullopt, true},
      {"20% off, envelope on standard output", "20", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run_dir = dir / (c.discount.value_or("0") + (c.imports ? "-imports" : "") + (c.to_stdout ? "-stdout" : ""));
    std::filesystem::create_directories(run_dir);
    const std::string db = (run_dir / "findings.db").string();
    const auto envelope_path = run_dir / "envelope.json";
    std::vector<std::string> args = {"scan",          "--region", "us-east-1", "--scan-time",
                                     scan_time,       "--db",     db,          "--output",
                                     c.to_stdout ? "-" : envelope_path.string()};
    if (c.discount) args.insert(args.end(), {"--discount", *c.discount});
    if (c.imports) args.insert(args.end(), {"--import", "cost-optimization-hub"});
    const auto scan = drossmark(args, moto, {{"AWS_ENDPOINT_URL_COST_OPTIMIZATION_HUB", hub.url()}});
    ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;
    // Standard output holds the envelope alone (it parses whole); the summary went to standard error.
    if (c.to_stdout) {
      EXPECT_FALSE(std::filesystem::exists(run_dir / "-") || std::filesystem::exists(dir / "-"));
      std::ofstream(envelope_path) << scan.out;
    }
    const std::string scan_lines = c.to_stdout ? scan.err : scan.out;

    // What the figures must be, from the findings the envelope holds: each counted finding once, in
    // cents, list-priced money discounted, the imported ("actual") money as it is.
    const Json envelope = Json::parse(file_text(envelope_path));
    const double factor = c.discount ? 0.8 : 1.0;
    double monthly = 0.0, after = 0.0, imported = 0.0;
    bool overlap = false;
    for (const auto& f : envelope.at("findings")) {
      const double waste = f["estimated_monthly_waste_usd"].is_number() ? f["estimated_monthly_waste_usd"].get<double>() : 0.0;
      if (f["evidence"].contains("counted_in")) {
        overlap = true;
        continue;
      }
      const bool billed = f["pricing_basis"] == "actual";
      monthly += round_half_even(waste, 2);
      after += round_half_even(billed ? waste : waste * factor, 2);
      if (billed) imported += waste;
    }
    ASSERT_GT(monthly, 0.0);
    EXPECT_EQ(overlap, c.imports);  // the rightsizing of the stopped instance is counted in its removal
    EXPECT_DOUBLE_EQ(imported, c.imports ? 100.0 : 0.0);
    monthly = round_half_even(monthly, 2);
    after = round_half_even(after, 2);
    const double annual = round_half_even(monthly * 12, 2);
    const double after_annual = round_half_even(after * 12, 2);

    // The envelope.
    EXPECT_DOUBLE_EQ(number(envelope, "total_monthly_waste_usd"), round_half_even(monthly, 2));
    EXPECT_DOUBLE_EQ(number(envelope, "total_annual_waste_usd"), annual);
    ASSERT_EQ(envelope.at("account_summaries").size(), 1u);
    EXPECT_DOUBLE_EQ(number(envelope["account_summaries"][0], "monthly_waste_usd"), round_half_even(monthly, 2));
    if (c.discount) {
      EXPECT_DOUBLE_EQ(number(envelope, "discount_factor"), 0.8);
      EXPECT_DOUBLE_EQ(number(envelope, "adjusted_total_monthly_waste_usd"), round_half_even(after, 2));
      EXPECT_DOUBLE_EQ(number(envelope, "adjusted_total_annual_waste_usd"), after_annual);
    } else {
      EXPECT_TRUE(envelope["discount_factor"].is_null());
      EXPECT_TRUE(envelope["adjusted_total_monthly_waste_usd"].is_null());
    }

    // The scan's own lines.
    EXPECT_NE(scan_lines.find("Monthly waste: " + usd(monthly)), std::string::npos) << scan_lines;
    EXPECT_NE(scan_lines.find("Annual waste: " + usd(annual)), std::string::npos) << scan_lines;
    const std::string scan_after = "After 20% discount: " + usd(after) + "/mo, " + usd(after_annual) + "/yr";
    EXPECT_EQ(scan_lines.find(scan_after) != std::string::npos, c.discount.has_value()) << scan_lines;

    // summary --json and summary.
    const auto json = drossmark({"summary", "--json", "--db", db}, nullptr);
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const Json summary = Json::parse(json.out);
    EXPECT_DOUBLE_EQ(number(summary, "total_monthly_waste_usd"), round_half_even(monthly, 2));
    EXPECT_DOUBLE_EQ(number(summary, "total_annual_waste_usd"), annual);
    EXPECT_DOUBLE_EQ(number(summary, "total_adjusted_monthly_waste_usd"), round_half_even(after, 2));
    EXPECT_DOUBLE_EQ(number(summary, "total_adjusted_annual_waste_usd"), after_annual);
    EXPECT_EQ(summary["discount_factor"], c.discount ? Json(0.8) : Json(nullptr));
    // Its rows add up to its total, to the cent.
    for (const char* group : {"by_category", "by_priority", "by_confidence"}) {
      double rows = 0.0;
      for (const auto& [key, row] : summary[group].items()) rows += number(row, "monthly_waste_usd");
      EXPECT_DOUBLE_EQ(round_half_even(rows, 2), monthly) << group;
    }
    const auto text = drossmark({"summary", "--db", db}, nullptr);
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("Monthly waste:  " + usd(monthly)), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Annual waste:   " + usd(annual)), std::string::npos) << text.out;
    const std::string summary_after =
        "After discount: " + usd(after) + "/mo, " + usd(after_annual) + "/yr (20% off list prices";
    EXPECT_EQ(text.out.find(summary_after) != std::string::npos, c.discount.has_value()) << text.out;
    EXPECT_EQ(text.out.find("negotiated rates") == std::string::npos, c.discount.has_value()) << text.out;

    // The reports: HTML from the store, PDF from the envelope file.
    const auto html_path = run_dir / "report.html", pdf_path = run_dir / "report.pdf";
    ASSERT_EQ(drossmark({"report", "--format", "html", "--db", db, "--out", html_path.string()}, nullptr).exit_code, 0);
    ASSERT_EQ(drossmark({"report", "--format", "pdf", "--envelope", envelope_path.string(), "--out",
                         pdf_path.string()},
                        nullptr)
                  .exit_code,
              0);
    // Words as they read, whatever the lines they were laid out on.
    const auto words = [](const std::string& text) {
      std::string out;
      for (char ch : text) {
        const bool space = ch == ' ' || ch == '\n' || ch == '\t';
        if (!space || (!out.empty() && out.back() != ' ')) out += space ? ' ' : ch;
      }
      return out;
    };
    const std::string html = words(file_text(html_path)), pdf = words(pdf_layout_text(pdf_path.string()));
    const std::string report_after =
        "After the 20% discount off list prices: ~" + usd(after) + " / month, " + whole_usd(after_annual) + " / year";
    for (const std::string* report : {&html, &pdf}) {
      const char* which = report == &html ? "HTML" : "PDF";
      EXPECT_NE(report->find("~" + usd(monthly) + " / month (estimated)"), std::string::npos) << which;
      EXPECT_NE(report->find(whole_usd(annual)), std::string::npos) << which;
      EXPECT_EQ(report->find(report_after) != std::string::npos, c.discount.has_value()) << which << "\n" << *report;
      // The pricing note says which discount was applied, and no longer that none is reflected.
      EXPECT_EQ(report->find("less the 20% discount given for this scan") != std::string::npos,
                c.discount.has_value())
          << which;
      EXPECT_EQ(report->find("negotiated rates") == std::string::npos, c.discount.has_value()) << which;
    }
  }
}

}  // namespace
}  // namespace drossmark::testing
