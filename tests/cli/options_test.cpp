/*
 * Checks how command-line values become typed settings and how bad ones are refused with a
 * UsageError. The option tests call a parser directly: accepted input is compared with the value
 * returned or stored, and refused input goes through usage_error, which turns the exception into
 * text the test can search. Expected messages are fragments, so the wording around them may change
 * without breaking a test. Time checks take a fixed "now" and do not depend on the day they run.
 * The cost model tests share a temporary file path, and the last test changes process-wide
 * environment variables and puts them back.
 */
#include "drossmark/cli/options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "drossmark/scan/errors.hpp"

namespace drossmark::cli::options {
namespace {
using scan::errors::UsageError;

// Runs f and returns the UsageError's message ("" when none was thrown).
template <class F>
std::string usage_error(F f) {
  // Only UsageError is caught. Another exception type leaves the helper and fails the test, so a
  // parser that lets a library's own exception through does not pass as a refusal.
  try {
    f();
  } catch (const UsageError& e) {
    return e.what();
  }
  // The empty string doubles as "accepted": comparing with "" shows that a refusal happened, and
  // searching it for a message fragment gives npos, so a missing throw fails both styles of check.
  return "";
}

TEST(Options, ListsSplitOnCommasAcrossRepeatsWithoutDuplicates) {
  // The three arguments hold two names, one repeat, and one name between blank pieces. Names are
  // trimmed, blanks and the second us-east-1 are dropped, and the order of first mention is kept.
  EXPECT_EQ(split_list({"us-east-1, eu-west-1", "us-east-1", " ,ap-south-1,"}),
            (std::vector<std::string>{"us-east-1", "eu-west-1", "ap-south-1"}));
  EXPECT_TRUE(split_list({}).empty());
}

TEST(Options, RegionsAreCheckedForFormAndAllStandsAlone) {
  auto choice = parse_regions({"us-east-1,us-gov-west-1", "eu-central-2"});
  EXPECT_FALSE(choice.all);
  EXPECT_EQ(choice.regions, (std::vector<std::string>{"us-east-1", "us-gov-west-1", "eu-central-2"}));
  EXPECT_TRUE(parse_regions({"all"}).all);
  EXPECT_TRUE(parse_regions({}).regions.empty());
  // Each value breaks the form in one way: no number, capitals, missing hyphens, a zone letter at
  // the end, underscores, and extra text after a good region. The last one shows that the whole
  // string must match, not just its start.
  for (const char* bad : {"us-east", "US-EAST-1", "useast1", "us-east-1a", "us_east_1", "eu-west-1; rm -rf /"})
    EXPECT_NE(usage_error([&] { parse_regions({bad}); }), "") << bad;
  EXPECT_NE(usage_error([] { parse_regions({"all,us-east-1"}); }).find("cannot be combined"), std::string::npos);
}

TEST(Options, ThresholdsGoIntoTheirRuleAndName) {
  // The known list decides which rule IDs are accepted. AWS-NGW-001 is in it so that its case
  // below gets past the unknown-rule check and reaches the "has no threshold to set" message.
  const std::vector<std::string> known = {"AWS-EC2-001", "AWS-RI-002", "AWS-NGW-001", "AWS-SM-002",
                                          "AWS-EBS-002", "AWS-EC2-004", "AWS-SM-004"};
  core::Thresholds t;
  add_threshold(t, "AWS-EC2-001.idle_days=30", known);
  add_threshold(t, "AWS-RI-002.warning_days=45.5", known);
  add_threshold(t, "AWS-EC2-001.idle_days=14", known);  // a later value wins
  EXPECT_EQ(t["AWS-EC2-001"]["idle_days"], 14.0);
  EXPECT_EQ(t["AWS-RI-002"]["warning_days"], 45.5);
  add_threshold(t, "AWS-SM-002.lookback_days=455", known);  // the bounds themselves are taken
  add_threshold(t, "AWS-SM-002.lookback_days=1", known);
  add_threshold(t, "AWS-RI-002.warning_days=0", known);  // a window that keeps only what ends now
  // Upper bounds are inclusive. The refused cases below go one past several of these: 3651 days,
  // 1096 days and a generation gap of 11.
  for (const char* bound : {"AWS-EC2-001.idle_days=3650", "AWS-RI-002.warning_days=1095",
                            "AWS-EBS-002.io_threshold=256000", "AWS-EC2-004.min_generation_gap=10",
                            "AWS-SM-004.lookback_days=3650"})
    EXPECT_NO_THROW(add_threshold(t, bound, known)) << bound;
  // The same threshold was set to 455 and then to 1, so this also shows the lower bound being
  // stored over the upper one.
  EXPECT_EQ(t["AWS-SM-002"]["lookback_days"], 1.0);

  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"AWS-EC2-001.idle_days", "RULE_ID.NAME=VALUE"},
      {"idle_days=3", "RULE_ID.NAME=VALUE"},
      {"AWS-EC2-001.=3", "RULE_ID.NAME=VALUE"},
      {"AWS-XYZ-001.idle_days=3", "unknown rule 'AWS-XYZ-001'"},
      {"AWS-EC2-001.idle_day=3", "has no threshold 'idle_day'"},
      {"AWS-NGW-001.idle_days=3", "has no threshold to set"},
      {"AWS-EC2-001.idle_days=thirty", "is not a number"},
      {"AWS-EC2-001.idle_days=", "is not a number"},
      {"AWS-EC2-001.idle_days=nan", "is not a number"},
      {"AWS-EC2-001.idle_days=1e999", "is not a number"},
      // What the rule would refuse (or replace) in every region is refused up front.
      {"AWS-EC2-001.idle_days=0",
       "AWS-EC2-001.idle_days must be greater than 0 and at most 3650 (ten years), got 0.0"},
      {"AWS-EC2-001.idle_days=-7", "must be greater than 0"},
      {"AWS-SM-002.lookback_days=0", "must be a whole number of days from 1 to 455, got 0.0"},
      {"AWS-SM-002.lookback_days=456", "from 1 to 455"},
      {"AWS-SM-002.lookback_days=7.5", "from 1 to 455"},
      {"AWS-RI-002.warning_days=-100",
       "AWS-RI-002.warning_days must be a number of days from 0 to 1095 (the longest reservation term), got "
       "-100.0"},
      // Every threshold has an upper bound: past it a value hides every resource (or calls every
      // volume idle), or leaves the numbers a date or a count can hold.
      {"AWS-EC2-001.idle_days=3651", "must be greater than 0 and at most 3650 (ten years), got 3651.0"},
      {"AWS-EC2-001.idle_days=1e300", "at most 3650"},
      {"AWS-RI-002.warning_days=1096", "from 0 to 1095"},
      {"AWS-EBS-002.io_threshold=1e19",
       "AWS-EBS-002.io_threshold must be a number from 0 to 256000 (the most IOPS an EBS volume has)"},
      {"AWS-EC2-004.min_generation_gap=11", "must be a number from 0 to 10, got 11.0"},
      {"AWS-SM-004.lookback_days=1e18", "must be greater than 0 and at most 3650 (ten years)"},
  };
  for (const auto& c : cases) {
    // A fresh map for each case keeps one case's result from affecting the next.
    core::Thresholds scratch;
    EXPECT_NE(usage_error([&] { add_threshold(scratch, c.text, known); }).find(c.message), std::string::npos) << c.text;
  }
}

TEST(Options, ScanTimeIsAwareAndUtc) {
  // January 2030 lies within a year of this "now", so the results below depend on parsing alone
  // and not on the range check.
  const Timestamp now = Timestamp::utc(2029, 12, 1);
  EXPECT_EQ(parse_scan_time("2030-01-15", now).isoformat(), "2030-01-15T00:00:00+00:00");
  EXPECT_EQ(parse_scan_time("2030-01-15T10:30:00", now).isoformat(), "2030-01-15T10:30:00+00:00");
  // The offset is applied, not dropped: 12:30 at +02:00 is 10:30 UTC. A time without an offset, as
  // in the line above, is read as UTC.
  EXPECT_EQ(parse_scan_time("2030-01-15T12:30:00+02:00", now).isoformat(), "2030-01-15T10:30:00+00:00");
  EXPECT_EQ(parse_scan_time("2030-01-15T10:30:00Z", now).isoformat(), "2030-01-15T10:30:00+00:00");
  for (const char* bad : {"", "tomorrow", "2030-13-01", "15/01/2030"})
    EXPECT_NE(usage_error([&] { parse_scan_time(bad, now); }), "") << bad;
}

TEST(Options, ScanTimeLiesBetween2006AndAYearAhead) {
  const Timestamp now = Timestamp::utc(2026, 12, 14, 15, 0);
  // 366 days ahead, compared as instants: an offset cannot push a time past the bound.
  EXPECT_EQ(parse_scan_time("2027-12-15T15:00:00Z", now).isoformat(), "2027-12-15T15:00:00+00:00");
  EXPECT_EQ(parse_scan_time("2006-01-01", now).isoformat(), "2006-01-01T00:00:00+00:00");
  // The offset cases look at the instant, not the written digits: 16:00 at +00:30 is 15:30 UTC,
  // half an hour past the limit, and 00:30 at +01:00 on 1 January 2006 is 23:30 UTC on the last
  // day of 2005.
  const std::pair<const char*, const char*> refused[] = {
      {"2027-12-15T15:00:01Z", "is more than a year ahead"},
      {"2027-12-15T16:00:00+00:30", "is more than a year ahead"},
      {"9999-12-31", "is more than a year ahead"},
      {"2005-12-31T23:59:59Z", "is before 2006"},
      {"2006-01-01T00:30:00+01:00", "is before 2006"},
  };
  for (const auto& [text, message] : refused) {
    const std::string error = usage_error([&] { parse_scan_time(text, now); });
    EXPECT_NE(error.find(message), std::string::npos) << text << ": " << error;
  }
}

TEST(Options, ChoicesMatchWithoutRegardToCase) {
  const std::vector<std::string> choices = {"HIGH", "MEDIUM", "LOW", "commitment_mismatch"};
  // The result is the spelling from the choices list, not what the user typed, so later code can
  // compare it exactly.
  EXPECT_EQ(choose("--confidence", "high", choices), "HIGH");
  EXPECT_EQ(choose("--confidence", " Medium ", choices), "MEDIUM");
  EXPECT_EQ(choose("--category", "Commitment_Mismatch", choices), "commitment_mismatch");
  const std::string error = usage_error([&] { choose("--confidence", "certain", choices); });
  EXPECT_NE(error.find("--confidence: unknown value 'certain'"), std::string::npos) << error;
  // An empty value is refused like an unknown one; it does not mean "no choice".
  EXPECT_NE(usage_error([&] { choose("--confidence", "", choices); }), "");
}

TEST(Options, NumbersAndNamesAreChecked) {
  EXPECT_EQ(check_discount(0), 0);
  EXPECT_EQ(check_discount(12.5), 12.5);
  // Zero is a valid discount but 100 is not, so the upper end is exclusive.
  for (double bad : {-1.0, 100.0, 250.0}) EXPECT_NE(usage_error([&] { check_discount(bad); }), "") << bad;
  EXPECT_EQ(check_max_workers(1), 1);
  EXPECT_NE(usage_error([] { check_max_workers(0); }), "");

  EXPECT_EQ(check_account_id("123456789012", "--exclude-account"), "123456789012");
  // One digit short, one digit long, a letter in the last place, and empty. The option's name is
  // passed in so that the message can say which option was wrong.
  for (const char* bad : {"12345678901", "1234567890123", "12345678901a", ""})
    EXPECT_NE(usage_error([&] { check_account_id(bad, "--exclude-account"); }).find("--exclude-account"),
              std::string::npos)
        << bad;

  for (const char* ok : {"my-bucket", "scans.example.com", "abc"}) EXPECT_EQ(check_bucket_name(ok), ok);
  // In order: too short, capitals, a hyphen at the start, a hyphen at the end, two dots in a row,
  // the shape of an IP address, and a slash that would make it a path.
  for (const char* bad : {"ab", "My-Bucket", "-bucket", "bucket-", "a..b", "192.168.1.1", "bucket/scans"})
    EXPECT_NE(usage_error([&] { check_bucket_name(bad); }), "") << bad;

  for (const char* ok : {"default", "acme.prod_1-eu", "A"}) EXPECT_EQ(check_tenant_id(ok), ok);
  // Letters outside ASCII are refused along with spaces, slashes, a leading hyphen and the empty
  // string, while a single letter is enough.
  for (const char* bad : {"", "-acme", "acme corp", "acme/../x", "ünïcode"})
    EXPECT_NE(usage_error([&] { check_tenant_id(bad); }), "") << bad;

  EXPECT_EQ(check_s3_location("s3://athena-results/cur/", "--athena-output"), "s3://athena-results/cur/");
  EXPECT_NE(usage_error([] { check_s3_location("athena-results/cur", "--athena-output"); }), "");
}

TEST(Options, RuleSelectionNamesUnknownRules) {
  const std::vector<std::string> known = {"AWS-EC2-001", "AWS-NGW-001"};
  // The result follows the order the user named the rules in, not the order of the known list, and
  // the repeated AWS-NGW-001 appears once.
  EXPECT_EQ(select_rules({"AWS-NGW-001", "AWS-EC2-001,AWS-NGW-001"}, known),
            (std::vector<std::string>{"AWS-NGW-001", "AWS-EC2-001"}));
  // No selection gives an empty list and is not expanded to the known rules, so a caller has to
  // treat empty as its own case.
  EXPECT_TRUE(select_rules({}, known).empty());
  const auto message = usage_error([&] { select_rules({"AWS-EC2-001,AWS-EC2-999"}, known); });
  EXPECT_NE(message.find("unknown rule 'AWS-EC2-999'"), std::string::npos);
}

// The process ID in the file name keeps test processes running at the same time from overwriting
// each other's file. Tests within one process reuse the path, so it is removed after each of them.
class CostModelFile : public ::testing::Test {
 protected:
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("drossmark-cost-model-" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader opens the file. Opening it also truncates, so a shorter text leaves nothing of a longer
  // one behind.
  void write(const std::string& text) { std::ofstream(path) << text; }
  void TearDown() override { std::filesystem::remove(path); }
};

TEST_F(CostModelFile, ReadsServiceOperationEntries) {
  write(R"({"ce": {"get_cost_and_usage": {"cost_per_request": 0.01, "free_tier": 2}},
            "cloudwatch": {"get_metric_statistics": {"cost_per_request": 1e-05}, "list_metrics": {}}})");
  auto model = load_cost_model(path);
  // Entries are keyed by service and operation together: one under ce and two under cloudwatch.
  // The empty list_metrics object counts as an entry and stays empty, with no defaults filled in.
  ASSERT_EQ(model.size(), 3u);
  EXPECT_EQ(model.at({"ce", "get_cost_and_usage"}), (Json{{"cost_per_request", 0.01}, {"free_tier", 2}}));
  EXPECT_EQ(model.at({"cloudwatch", "list_metrics"}), Json::object());
}

TEST_F(CostModelFile, RefusesWhatThePlannerCannotPrice) {
  // 1e400 is too large for a double and is reported as invalid JSON, not as a bad price. A
  // negative price gets the same message as one given as a string, and a misspelled or unknown
  // member is refused, not ignored.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "not valid JSON"},
      {R"({"ce": {"op": {"cost_per_request": 1e400}}})", "not valid JSON"},
      {"[1]", "expected an object"},
      {R"({"ce": 3})", "must map operations"},
      {R"({"ce": {"op": 3}})", "must be an object"},
      {R"({"ce": {"op": {"cost_per_request": "0.01"}}})", "cost_per_request must be a number"},
      {R"({"ce": {"op": {"cost_per_request": -1}}})", "cost_per_request must be a number"},
      {R"({"ce": {"op": {"free_tier": 1.5}}})", "free_tier must be a whole number"},
      {R"({"ce": {"op": {"price": 1}}})", "unknown member \"price\""},
  };
  for (const auto& [text, message] : cases) {
    write(text);
    EXPECT_NE(usage_error([&] { load_cost_model(path); }).find(message), std::string::npos) << text;
  }
  // With the file gone, the message must carry the system's own reason. TearDown then finds
  // nothing to remove, which std::filesystem::remove does not treat as an error.
  std::filesystem::remove(path);
  EXPECT_NE(usage_error([&] { load_cost_model(path); }).find("cannot be read: No such file or directory"), std::string::npos);
}

TEST(Options, DefaultDatabaseFollowsXdgThenHome) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // The values are copied before the first setenv, because changing the environment may invalidate
  // the pointers getenv returned. After this, those pointers are only tested for null.
  const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";

  ::setenv("XDG_DATA_HOME", "/data/u", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_db_path(), std::filesystem::path("/data/u/drossmark/findings.db"));
  ::setenv("XDG_DATA_HOME", "relative/dir", 1);  // ignored, as XDG asks
  EXPECT_EQ(default_db_path(), std::filesystem::path("/home/u/.local/share/drossmark/findings.db"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(default_db_path(), std::filesystem::path("/home/u/.local/share/drossmark/findings.db"));
  ::unsetenv("HOME");
  // Both variables are unset by now, so there is no base directory left to build a path from.
  EXPECT_NE(usage_error([] { default_db_path(); }).find("neither XDG_DATA_HOME nor HOME"), std::string::npos);

  // A variable that was unset at the start needs no action, since both have just been unset. The
  // others get their saved value back, so later tests in this process see the original
  // environment.
  if (xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace drossmark::cli::options
