// The product end to end: a local AWS emulator seeded by the demo's script, scanned by the real
// binary, the scan read back through the other commands, and the emulator's request log checked
// for anything that is not a read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "aws/http.hpp"
#include "aws/wire.hpp"
#include "drossmark/references/source_table.hpp"
#include "drossmark/output/manifest.hpp"
#include "drossmark/pricing/snapshot.hpp"
#include "drossmark/store/database.hpp"
#include "drossmark/util/numbers.hpp"
#include "drossmark/util/time.hpp"
#include "e2e/process.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {
namespace {

// Runs the binary against a local Moto server and checks what a scan prints and writes, what later
// commands read back from its database, and which AWS operations the server recorded. The helpers
// turn a recorded request into an operation name: operation_of looks at the target header, then
// the Action parameter, then the REST path through rest_operation, and is_read judges the result
// by its prefix. Tests that inspect the log reset and start the recorder just before the scan and
// stop it right after, so that seeding and later checks stay out of it.
std::string base64_decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  for (char c : in) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) continue;  // padding, line breaks
    // For "TWE=", T is 19 and W is 22, which makes 1238 with 12 bits; shifting by the 4 left over
    // gives 77, "M". E adds 4, making 79236 with 10 bits, and shifting by 2 and masking gives 97,
    // "a". The last two bits are dropped. The mask is needed because older bits stay in value.
    value = (value << 6) | static_cast<int>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

bool is_read(const std::string& operation) {
  for (const char* prefix : {"Describe", "List", "Get", "BatchGet", "Lookup", "Head", "GET ", "HEAD "})
    if (operation.rfind(prefix, 0) == 0) return true;
  return false;
}

// The REST operation of the services the reference map reads that a method and URL answer to, by the
// models' request templates ("POST /agents/" is bedrock-agent's ListAgents); none when no such service's
// operation does.
std::optional<std::string> rest_operation(const std::string& method, const std::string& url) {
  // Built on the first call and kept, since it loads a model for each service and compiles a
  // pattern for each REST operation.
  static const auto templates = [] {
    std::vector<std::tuple<std::string, std::regex, std::string>> out;  // method, path, operation
    std::set<std::string> services;
    for (const auto& source : references::source_table()->sources) services.insert(source.service);
    for (const auto& service : services) {
      std::shared_ptr<const aws::ServiceModel> model;
      try {
        model = aws::ServiceModel::load(service);
      } catch (const aws::Error&) {
        // A service whose model does not load adds no templates; the others still count.
        continue;
      }
      // Lets through the protocols whose names start with "rest-"; the others are named by header
      // or Action before this function is asked.
      if (model->protocol().rfind("rest-", 0) != 0) continue;
      for (const auto& name : model->operation_names()) {
        const Json& http = model->operation(name).value("http", Json::object());
        std::string uri = http.value("requestUri", "");
        // The query is cut off here because the URL below is matched by its path alone.
        uri = uri.substr(0, uri.find('?'));
        std::string pattern;
        for (std::size_t i = 0; i < uri.size(); ++i) {
          if (uri[i] == '{') {
            const auto end = uri.find('}', i);
            // A label ending in "+" may span slashes, any other label stays within one segment:
            // "/{Bucket}/{Key+}" becomes "/[^/]+/.+". Moving i to the closing brace lets the
            // loop's increment step over it.
            pattern += uri[end - 1] == '+' ? ".+" : "[^/]+";
            i = end;
          } else {
            const char c = uri[i];
            // Other characters are escaped, so that a dot in a template matches only a dot.
            pattern += std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_'
                           ? std::string(1, c)
                           : std::string("\\") + c;
          }
        }
        out.emplace_back(http.value("method", ""), std::regex(pattern), name);
      }
    }
    return out;
  }();
  const auto from = url.find('/', url.find("//") == std::string::npos ? 0 : url.find("//") + 2);
  if (from == std::string::npos) return std::nullopt;
  // Without a "?" the length is still far beyond the end, and substr stops at the end of the
  // string.
  const std::string path = url.substr(from, url.find('?', from) - from);
  // Different services can share a method and path. A read is returned as soon as one matches; the
  // first other match is kept in case no read follows.
  std::optional<std::string> found;
  for (const auto& [m, pattern, name] : templates)
    if (m == method && std::regex_match(path, pattern)) {
      if (is_read(name)) return name;
      if (!found) found = name;
    }
  return found;
}

// The operation of one recorded request: the JSON protocols' X-Amz-Target, the query protocols'
// Action, else the REST method and path.
std::string operation_of(const Json& request) {
  if (const Json* headers = json_object(request, "headers"))
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      std::string name = it.key();
      // Header names are case-insensitive in HTTP, so they are compared in lower case.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "x-amz-target" && it->is_string()) {
        const std::string target = it->get<std::string>();
        // Keeps what follows the last dot: "DynamoDB_20120810.ListTables" gives "ListTables".
        // Without a dot, npos + 1 wraps to 0 and the whole value is returned.
        return target.substr(target.rfind('.') + 1);
      }
    }
  std::string body = json_string(request, "body").value_or("");
  if (json_bool(request, "body_encoded").value_or(false)) body = base64_decode(body);
  const std::string url = json_string(request, "url").value_or("");
  // The body is tried first, then the query of the URL. With no "?" the min turns npos into the
  // length, which gives an empty text.
  for (const std::string& text : {body, url.substr(std::min(url.size(), url.find('?')))}) {
    auto at = text.find("Action=");
    // The name must start the text or follow a separator, so a longer parameter name ending in
    // "Action" does not pass for it.
    if (at != std::string::npos && (at == 0 || text[at - 1] == '&' || text[at - 1] == '?')) {
      // 7 is the length of "Action=". In "Action=DescribeRegions&Version=1" the value runs from 7
      // to the "&" at 22, which is 15 characters.
      const auto start = at + 7;
      return text.substr(start, text.find('&', start) - start);
    }
  }
  const std::string method = json_string(request, "method").value_or("?");
  // Reads of REST services that take their input in a body are POSTs ("POST /agents/" lists agents).
  if (method != "POST") return method + " " + url;
  return rest_operation(method, url).value_or(method + " " + url);
}


class EndToEnd : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::string db, envelope_path;

  void SetUp() override {
    // The name holds the process id alone: tests of one process use the same path in turn, each
    // after the previous TearDown has removed it.
    dir = std::filesystem::temp_directory_path() / ("drossmark-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = (dir / "findings.db").string();
    envelope_path = (dir / "envelope.json").string();
    // The emulator inherits this: its request log goes to a file of this test alone.
    ::setenv("MOTO_RECORDER_FILEPATH", (dir / "requests.jsonl").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The binary against the emulator: dummy keys, no profile or shared files of this machine.
  ProcessResult drossmark(std::vector<std::string> args, const MotoServer* moto,
                          const std::map<std::string, std::optional<std::string>>& extra_env = {}) {
    args.insert(args.begin(), DROSSMARK_BINARY);
    // A null moto means no endpoint is set, which is how the tests run commands that should do
    // without AWS.
    auto env =
        emulator_env(dir.string(), moto ? std::optional<std::string>(moto->gap_filled_url()) : std::nullopt);
    // Applied last, so a test's own values win over the emulator's defaults.
    for (const auto& [k, v] : extra_env) env[k] = v;
    return run_process(args, env);
  }

  static void recorder(const MotoServer& moto, const std::string& action) {
    auto resp =
        aws::http::send("POST", moto.url() + "/moto-api/recorder/" + action, {}, "", {.bypass_proxy = true});
    // An ASSERT in a helper leaves only the helper; the test is marked as failed but carries on.
    ASSERT_EQ(resp.status, 200) << action;
  }
  static std::vector<Json> recording(const MotoServer& moto) {
    auto resp = aws::http::send("GET", moto.url() + "/moto-api/recorder/download-recording", {}, "",
                                {.bypass_proxy = true});
    // The recording holds one JSON document per line; blank lines are skipped.
    std::vector<Json> requests;
    std::istringstream lines(resp.body);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) requests.push_back(Json::parse(line));
    return requests;
  }
};

using FindingKey = std::tuple<std::string, std::string, double>;  // resource, rule, monthly waste

std::set<FindingKey> keys_of(const std::vector<core::schemas::Finding>& findings) {
  // Rounding to six places lets amounts computed in different ways compare equal. A missing
  // estimate becomes -1, which no expected amount equals. Findings with the same resource, rule
  // and amount collapse into one key.
  std::set<FindingKey> keys;
  for (const auto& f : findings)
    keys.insert({f.resource_id, f.rule_id, round_half_even(f.estimated_monthly_waste_usd.value_or(-1), 6)});
  return keys;
}

TEST_F(EndToEnd, ScansTheSeededAccountReadOnlyAndReadsTheScanBack) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();

  // The resources are minutes old: the scan looks at them from 60 days on.
  const Timestamp scan_time = default_clock().now().plus_days(60).date_only();
  ::setenv("DEMO_SCAN_TIME", scan_time.isoformat().c_str(), 1);
  // The script runs as the main program and prints a JSON object, which gives the ids of the
  // seeded resources by name.
  const Json seeded = Json::parse(moto->run_python("import runpy\nrunpy.run_path('" DROSSMARK_SOURCE_DIR
                                                   "/scripts/demo_seed.py', run_name='__main__')\n"));
  ::unsetenv("DEMO_SCAN_TIME");  // read by the seed only; later tests must not inherit it

  // Started after the seeding, whose calls create resources and would fail the check for reads.
  recorder(*moto, "reset-recording");
  recorder(*moto, "start-recording");
  const auto scan = drossmark({"scan", "--region", "us-east-1", "--scan-time", scan_time.isoformat(), "--db",
                               db, "--output", envelope_path, "--tenant", "demo"},
                              moto);
  recorder(*moto, "stop-recording");
  ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;

  // Exactly the seeded waste, priced from the pricing snapshot; nothing for the healthy resources.
  pricing::snapshot::SnapshotLoader prices;
  const double gp3 = *prices.get_price("ec2_volume", "us-east-1", "gp3");
  const double nat = *prices.get_price("nat_gateway", "us-east-1");
  const double alb = *prices.get_price("elb", "us-east-1", "alb");
  const std::set<FindingKey> expected = {
      {seeded["stopped_instance"].get<std::string>(), "AWS-EC2-001", round_half_even(100 * gp3, 6)},
      {seeded["idle_nat_gateway"].get<std::string>(), "AWS-NGW-001", round_half_even(nat * 730, 6)},
      {seeded["idle_load_balancer"].get<std::string>(), "AWS-ELB-001", round_half_even(alb * 730, 6)},
  };
  // Pins the snapshot prices behind the computed set: 100 x 0.08 is 8.0, 730 x 0.045 is 32.85 and
  // 730 x 0.0225 is 16.425. A changed price shows up here, apart from a scan that finds the wrong
  // things.
  EXPECT_EQ(expected,
            (std::set<FindingKey>{{seeded["stopped_instance"].get<std::string>(), "AWS-EC2-001", 8.0},
                                  {seeded["idle_nat_gateway"].get<std::string>(), "AWS-NGW-001", 32.85},
                                  {seeded["idle_load_balancer"].get<std::string>(), "AWS-ELB-001", 16.425}}));

  // The envelope verifies and holds them, scored.
  std::ifstream in(envelope_path);
  const auto envelope = output::manifest::ScanEnvelope::from_dict(Json::parse(in));
  EXPECT_EQ(keys_of(envelope.findings), expected);
  EXPECT_EQ(envelope.tenant_id, "demo");
  EXPECT_EQ(envelope.regions, std::vector<std::string>{"us-east-1"});
  // Money is rounded once: the total is the sum of the findings' cents (16.425 is 16.43).
  EXPECT_DOUBLE_EQ(envelope.total_monthly_waste_usd, 57.28);
  for (const auto& f : envelope.findings) {
    EXPECT_TRUE(f.priority_label.has_value()) << f.resource_id;
    EXPECT_EQ(f.account_id, "123456789012") << f.resource_id;  // the emulator's account
  }
  EXPECT_NE(scan.out.find("3 findings in 1 account, 1 region"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("$57.28"), std::string::npos) << scan.out;  // 57.275 to cents

  // The executive narrative travels in the envelope; the summary ends with its headline and advice.
  ASSERT_TRUE(envelope.narrative);
  const std::string headline = "$687.36 Annual Savings Opportunity Identified Across 3 Findings";  // 12 x 57.28
  EXPECT_EQ(envelope.narrative->at("headline"), headline);
  EXPECT_TRUE(envelope.narrative->at("opening").get<std::string>().starts_with("DrossMark identified 3 cloud waste"));
  // The leading newline requires the headline to start a line, with the first recommendation
  // directly below it.
  const auto printed = scan.out.find("\n" + headline + "\n  1. Terminate or repurpose 3 idle resources (");
  EXPECT_NE(printed, std::string::npos) << scan.out;
  // This also fails when "Top findings" is missing, because nothing is greater than npos.
  EXPECT_GT(printed, scan.out.find("Top findings")) << scan.out;

  // Only reads reached the emulator during the scan.
  const auto requests = recording(*moto);
  // A set, so that an operation called many times is reported once.
  std::set<std::string> operations;
  for (const auto& r : requests) operations.insert(operation_of(r));
  for (const auto& op : operations) EXPECT_TRUE(is_read(op)) << "not a read: " << op;
  for (const char* op :
       {"GetCallerIdentity", "DescribeRegions", "DescribeInstances", "DescribeVolumes", "DescribeNatGateways",
        "DescribeLoadBalancers", "DescribeTargetHealth", "GetMetricStatistics"})
    EXPECT_TRUE(operations.count(op)) << op << " was not recorded; the request log may be empty";

  // The stored scan, read back by the other commands.
  const std::vector<std::string> store = {"--db", db, "--tenant", "demo"};
  // Adds the same database and tenant to each command, so that they all read the scan stored
  // above.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), store.begin(), store.end());
    return args;
  };
  // Run without the emulator's endpoint, so the findings have to come from the database.
  const auto listed = drossmark(with({"findings", "--json"}), nullptr);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<core::schemas::Finding> stored;
  for (const auto& d : Json::parse(listed.out)) stored.push_back(core::schemas::Finding::from_dict(d));
  EXPECT_EQ(keys_of(stored), expected);

  const auto summary = drossmark(with({"summary", "--json"}), nullptr);
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  const Json totals = Json::parse(summary.out);
  EXPECT_EQ(totals["total_findings"], 3);
  // Here the raw sum, 57.275, is rounded once, while the envelope adds amounts already in cents:
  // 8.00 + 32.85 + 16.43. Both have to come to 57.28.
  EXPECT_EQ(totals["total_monthly_waste_usd"], round_half_even(8.0 + 32.85 + 16.425, 2));

  const auto scans = drossmark(with({"scans", "--json"}), nullptr);
  ASSERT_EQ(scans.exit_code, 0) << scans.err;
  EXPECT_EQ(Json::parse(scans.out).size(), 1u);

  // The finding ids come from the listing above, so this also shows that a listed id can be handed
  // to another command.
  for (const auto& f : stored) {
    const auto fix = drossmark(with({"remediate", f.finding_id}), nullptr);
    EXPECT_EQ(fix.exit_code, 0) << f.rule_id << fix.err;
    // What this scan stored is what this build makes: no note that they differ.
    EXPECT_EQ(fix.err, "") << f.rule_id;
    EXPECT_NE(fix.out.find(f.resource_id), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("PROPOSED REMEDIATION -- generated by DrossMark"), std::string::npos) << fix.out;
  }
}

TEST_F(EndToEnd, ScansAnOrganizationThroughMemberRoles) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Timestamp scan_time = default_clock().now().plus_days(60).date_only();
  ::setenv("DEMO_SCAN_TIME", scan_time.isoformat().c_str(), 1);
  const Json seeded = Json::parse(moto->run_python("import runpy\nrunpy.run_path('" DROSSMARK_SOURCE_DIR
                                                   "/scripts/demo_seed.py', run_name='__main__')\n"));
  ::unsetenv("DEMO_SCAN_TIME");  // read by the seed only; later tests must not inherit it
  // Creates the organization with three member accounts. The seeded resources stay in the account
  // that owns it, so the members start empty.
  const Json org = Json::parse(moto->run_python(R"(import boto3, json
org = boto3.client("organizations")
org.create_organization(FeatureSet="ALL")
ids = [org.create_account(Email=f"m{i}@example.com", AccountName=f"member-{i}")["CreateAccountStatus"]["AccountId"]
       for i in range(3)]
print(json.dumps({"members": ids}))
)"));
  // The other two members are excluded by the scan below, which leaves the management account and
  // this one.
  const std::string kept = org["members"][0];

  recorder(*moto, "reset-recording");
  recorder(*moto, "start-recording");
  const auto scan =
      drossmark({"scan", "--org", "--role-name", "OrganizationAccountAccessRole", "--exclude-account",
                 org["members"][1].get<std::string>(), "--exclude-account",
                 org["members"][2].get<std::string>(), "--max-workers", "2", "--region", "us-east-1",
                 "--scan-time", scan_time.isoformat(), "--db", db, "--output", envelope_path},
                moto);
  recorder(*moto, "stop-recording");
  ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;

  std::ifstream in(envelope_path);
  const auto envelope = output::manifest::ScanEnvelope::from_dict(Json::parse(in));
  // The management account's waste; the member account (scanned through its role) is empty.
  std::set<std::string> resources;
  for (const auto& f : envelope.findings) {
    resources.insert(f.resource_id);
    EXPECT_EQ(f.account_id, "123456789012");
  }
  EXPECT_EQ(resources, (std::set<std::string>{seeded["stopped_instance"], seeded["idle_nat_gateway"],
                                              seeded["idle_load_balancer"]}));
  EXPECT_EQ(envelope.org_management_account_id, "123456789012");
  std::map<std::string, long long> counts;
  for (const auto& a : envelope.account_summaries) counts[a["account_id"]] = a["finding_count"];
  // The empty member has to be listed with a count of 0, not left out.
  EXPECT_EQ(counts, (std::map<std::string, long long>{{"123456789012", 3}, {kept, 0}}));
  EXPECT_NE(scan.err.find("Excluded 2 account(s)"), std::string::npos) << scan.err;
  // The management account is said to be one (the emulator names it "master"); the accounts' rows add
  // up to the organization's total, to the cent, in the console lines and the envelope.
  EXPECT_NE(scan.err.find("Scanning 123456789012 (master, management account)... "), std::string::npos) << scan.err;
  EXPECT_EQ(scan.err.find("(master)"), std::string::npos) << scan.err;
  // Whole cents add up exactly, where sums of doubles could drift and fail the comparison.
  long long row_cents = 0, line_cents = 0;
  for (const auto& a : envelope.account_summaries) row_cents += std::llround(a["monthly_waste_usd"].get<double>() * 100);
  EXPECT_EQ(row_cents, std::llround(envelope.total_monthly_waste_usd * 100));
  // Captures the amount at the end of each account's progress line; the name in brackets may be
  // anything without a closing bracket.
  static const std::regex account_line(R"(Scanning \d{12} \([^)]*\)\.\.\. \d+ findings? \(\$([0-9,]+\.\d\d)/mo\))");
  for (std::sregex_iterator it(scan.err.begin(), scan.err.end(), account_line), end; it != end; ++it) {
    std::string amount = (*it)[1];
    // Thousands separators have to go, since stod would stop at the comma: "1,234.50" would be
    // read as 1.
    amount.erase(std::remove(amount.begin(), amount.end(), ','), amount.end());
    line_cents += std::llround(std::stod(amount) * 100);
  }
  // If no line matched the pattern, line_cents is still 0 and differs from the seeded waste, so a
  // changed line format fails too.
  EXPECT_EQ(line_cents, row_cents) << scan.err;
  EXPECT_NE(scan.out.find("Monthly waste: $" + money_text(envelope.total_monthly_waste_usd)), std::string::npos)
      << scan.out;
  // The summary's top findings name their account once the scan covers several.
  EXPECT_TRUE(std::regex_search(
      scan.out,
      std::regex("Top findings\n +PRIORITY +WASTE +RULE +REGION +ACCOUNT +RESOURCE\n.* 123456789012 ")))
      << scan.out;

  std::set<std::string> operations;
  for (const auto& r : recording(*moto)) operations.insert(operation_of(r));
  // AssumeRole does not pass is_read, yet the scan needs it to enter the member account, so it is
  // allowed by its exact name.
  for (const auto& op : operations) EXPECT_TRUE(is_read(op) || op == "AssumeRole") << "not a read: " << op;
  EXPECT_TRUE(operations.count("ListAccounts"));
  EXPECT_TRUE(operations.count("AssumeRole"));
}

TEST_F(EndToEnd, SavesTheEnvelopeInTheS3ScanStoreAndWritesNothingElse) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  moto->run_python("import boto3\nboto3.client('s3').create_bucket(Bucket='scan-history')\n");
  moto->run_python("import runpy\nrunpy.run_path('" DROSSMARK_SOURCE_DIR
                   "/scripts/demo_seed.py', run_name='__main__')\n");

  // The bucket and the seeded resources are created before this, so their writes are not in the
  // log.
  recorder(*moto, "reset-recording");
  recorder(*moto, "start-recording");
  // AWS-S3-001 runs too: the store's own bucket, new and empty, is the system's output, not an orphan.
  const auto scan = drossmark({"scan", "--region", "us-east-1", "--db", db, "--tenant", "acme", "--s3-bucket",
                               "scan-history", "--rules", "AWS-NGW-001,AWS-S3-001"},
                              moto);
  recorder(*moto, "stop-recording");
  ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;

  // These calls go to the emulator directly, after the recorder has stopped, and so do not show up
  // among the scan's requests.
  const auto s3 = moto->session()->client("s3");
  std::set<std::string> keys;
  const Json listed = s3->call("ListObjectsV2", {{"Bucket", "scan-history"}});
  for (const auto& o : listed["Contents"]) keys.insert(o["Key"].get<std::string>());
  // Fatal, because the search below is dereferenced unchecked: of two different keys at least one
  // is not latest.json.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.count("scans/acme/latest.json"));
  const std::string key =
      *std::find_if(keys.begin(), keys.end(), [](auto& k) { return k != "scans/acme/latest.json"; });
  EXPECT_NE(scan.out.find(key), std::string::npos) << scan.out;
  const Json body = Json::parse(
      s3->call("GetObject", {{"Bucket", "scan-history"}, {"Key", key}})["Body"].get<std::string>());
  const auto envelope = output::manifest::ScanEnvelope::from_dict(body);
  EXPECT_EQ(envelope.tenant_id, "acme");
  EXPECT_EQ(envelope.findings.size(), 1u);  // the idle NAT gateway, not the store's bucket
  ASSERT_TRUE(envelope.narrative);
  // Twelve times the gateway's 32.85 a month.
  EXPECT_EQ(envelope.narrative->at("headline"), "$394.20 Annual Savings Opportunity Identified Across 1 Findings");

  // The scan store's own objects are the only writes.
  for (const auto& r : recording(*moto)) {
    const std::string op = operation_of(r);
    if (is_read(op)) continue;
    // operation_of leaves a PUT as its method and URL, so the text can be checked for both the
    // method and the key's prefix.
    EXPECT_EQ(op.rfind("PUT ", 0), 0u) << op;
    EXPECT_NE(op.find("scans/acme/"), std::string::npos) << op;
  }
}

// --s3-bucket-owner names the account expected to own the scan store's bucket: every request to the
// bucket carries it (S3 refuses a bucket someone else owns); a value that is no account id is refused
// before anything is scanned.
TEST_F(EndToEnd, TheS3ScanStoreSendsTheNamedBucketOwner) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  moto->run_python("import boto3\nboto3.client('s3').create_bucket(Bucket='scan-history')\n");
  // Being different from the caller's account, this value can reach the header only from the
  // option.
  const std::string owner = "210987654321";  // not the emulator's own account
  recorder(*moto, "reset-recording");
  recorder(*moto, "start-recording");
  const auto scan = drossmark({"scan", "--region", "us-east-1", "--db", db, "--tenant", "acme", "--s3-bucket",
                               "scan-history", "--s3-bucket-owner", owner, "--rules", "AWS-NGW-001"},
                              moto);
  recorder(*moto, "stop-recording");
  // Counts the requests that name the bucket. Without the check that it is above zero, a log
  // without such requests would pass the loop unnoticed. The scan's exit code is not checked, only
  // what it sent.
  std::size_t store_requests = 0;
  for (const auto& r : recording(*moto)) {
    if (json_string(r, "url").value_or("").find("/scan-history") == std::string::npos) continue;
    ++store_requests;
    // Stays empty when the header is absent, which then fails the comparison with owner.
    std::string sent;
    if (const Json* headers = json_object(r, "headers"))
      for (auto it = headers->begin(); it != headers->end(); ++it) {
        std::string name = it.key();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "x-amz-expected-bucket-owner" && it->is_string()) sent = it->get<std::string>();
      }
    EXPECT_EQ(sent, owner) << operation_of(r);
  }
  EXPECT_GT(store_requests, 0u) << scan.out << scan.err;

  // In turn: too few digits, 13 digits, a letter in the last of 12 places, and a valid id followed
  // by a newline.
  for (const char* bad : {"12345", "2109876543210", "21098765432a", "210987654321\n"}) {
    SCOPED_TRACE(bad);
    recorder(*moto, "reset-recording");
    recorder(*moto, "start-recording");
    const auto refused = drossmark({"scan", "--region", "us-east-1", "--db", db, "--tenant", "acme", "--s3-bucket",
                                    "scan-history", "--s3-bucket-owner", bad, "--rules", "AWS-NGW-001"},
                                   moto);
    recorder(*moto, "stop-recording");
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("--s3-bucket-owner"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("not an AWS account id"), std::string::npos) << refused.err;
    EXPECT_TRUE(recording(*moto).empty());  // nothing was asked of AWS
  }
}

// The rule runs of a scan go several at once against the emulator, and the envelope still lists
// the findings and failures of a one-at-a-time scan, in the same order, with the same totals.
TEST_F(EndToEnd, ConcurrentScanFindsWhatASerialScanFinds) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  const Timestamp scan_time = default_clock().now().plus_days(60).date_only();
  ::setenv("DEMO_SCAN_TIME", scan_time.isoformat().c_str(), 1);
  moto->run_python("import runpy\nrunpy.run_path('" DROSSMARK_SOURCE_DIR
                   "/scripts/demo_seed.py', run_name='__main__')\n");

  // Runs one scan and cuts its envelope down to the fields that must not depend on concurrency.
  // The findings stay in an array, so a different order makes the results unequal. The output file
  // is named after the concurrency, which keeps the two runs apart.
  auto scan_with = [&](const std::string& concurrency) {
    const std::string out = (dir / ("envelope-" + concurrency + ".json")).string();
    const auto scan =
        drossmark({"scan", "--regions", "us-east-1,eu-west-1", "--scan-time", scan_time.isoformat(), "--db",
                   db, "--output", out, "--concurrency", concurrency},
                  moto);
    // A scan that lost a rule run exits with 3. That is accepted here because failed_rules is
    // among the compared fields: both runs have to lose the same ones.
    EXPECT_TRUE(scan.exit_code == 0 || scan.exit_code == 3) << scan.out << scan.err;
    std::ifstream in(out);
    Json envelope = Json::parse(in);
    Json kept = Json::object();
    Json findings = Json::array();
    for (const auto& f : envelope["findings"])
      findings.push_back({f["rule_id"], f["region"], f["resource_id"], f["estimated_monthly_waste_usd"],
                          f["confidence"], f["priority_label"], f["finding_hash"]});
    kept["findings"] = findings;
    for (const char* key : {"failed_rules", "integrity_checksum", "total_monthly_waste_usd", "finding_count"})
      kept[key] = envelope[key];
    return kept;
  };
  const Json serial = scan_with("1");
  // Keeps two equally empty scans from passing as a match.
  EXPECT_GE(serial["findings"].size(), 3u) << serial.dump(2);
  EXPECT_EQ(scan_with("16"), serial);
}

TEST_F(EndToEnd, DryRunNeedsNoCredentialsAndAScanWithoutThemSaysSo) {
  // No emulator is passed, so the plan has to be made without an endpoint.
  const auto plan = drossmark({"scan", "--dry-run", "--region", "us-east-1"}, nullptr);
  ASSERT_EQ(plan.exit_code, 0) << plan.err;
  const Json doc = Json::parse(plan.out);
  EXPECT_EQ(doc["rehearsal"], true);
  EXPECT_EQ(doc["regions"], Json::array({"us-east-1"}));
  EXPECT_GE(doc["rule_count"].get<int>(), 3);

  const auto scan = drossmark({"scan", "--region", "us-east-1", "--db", db}, nullptr);
  EXPECT_EQ(scan.exit_code, 4) << scan.out << scan.err;
  EXPECT_NE(scan.err.find("No usable AWS credentials"), std::string::npos) << scan.err;
  // Has to come before anything else uses this path; the scan must give up before it creates the
  // database.
  EXPECT_FALSE(std::filesystem::exists(db)) << "nothing is stored without a scan";

  const auto profile = drossmark({"scan", "--profile", "nope", "--region", "us-east-1", "--db", db}, nullptr);
  EXPECT_EQ(profile.exit_code, 4) << profile.err;
  EXPECT_NE(profile.err.find("nope"), std::string::npos) << profile.err;
}

}  // namespace

TEST_F(EndToEnd, UnusableStoreOrOutputIsRefusedBeforeAnyAwsCall) {
  DROSSMARK_REQUIRE_MOTO(moto);
  {
    // The inner scope destroys the store object before the file's mode is changed, so the binary
    // meets a finished database that has only lost its write permission.
    store::database::FindingsStore store(db);
    store.init_db();
  }
  std::filesystem::permissions(db, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                       std::filesystem::perms::others_read);
  recorder(*moto, "reset-recording");
  recorder(*moto, "start-recording");
  const auto read_only = drossmark({"scan", "--region", "us-east-1", "--db", db}, moto);
  // The parent folder of the output file is never created. This counts as a usage error, exit code
  // 2, while the read-only database gives 1.
  const auto no_folder =
      drossmark({"scan", "--region", "us-east-1", "--output", (dir / "missing" / "e.json").string()}, moto);
  recorder(*moto, "stop-recording");
  EXPECT_EQ(read_only.exit_code, 1) << read_only.err;
  EXPECT_NE(read_only.err.find(db + " is read-only"), std::string::npos) << read_only.err;
  EXPECT_EQ(no_folder.exit_code, 2) << no_folder.err;
  EXPECT_NE(no_folder.err.find("missing does not exist"), std::string::npos) << no_folder.err;
  // An empty log means that neither scan got as far as asking who the caller is.
  EXPECT_TRUE(recording(*moto).empty());
}

TEST_F(EndToEnd, AServiceThatDiesMidScanLeavesAPartialScanThatSaysSo) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  // Load balancing answers nothing (a closed port), one attempt per call: that rule fails, the others
  // run against the emulator.
  const auto scan = drossmark(
      {"scan", "--region", "us-east-1", "--db", db}, moto,
      {{"AWS_ENDPOINT_URL_ELASTIC_LOAD_BALANCING_V2", "http://127.0.0.1:9"}, {"AWS_MAX_ATTEMPTS", "1"}});
  ASSERT_EQ(scan.exit_code, 3) << scan.out << scan.err;
  // Told once, as its cause: the rule, the region and what to do.
  const std::regex told("Rule runs? failed: AWS-ELB-001 \\(Could not connect[^\n]*\\) in us-east-1: 1 rule run lost\\. Scan again");
  // The same pattern is applied to the summary below, which shows that the cause was stored with
  // the scan and not just printed by it.
  EXPECT_TRUE(std::regex_search(scan.out, told)) << scan.out;

  const auto summary = drossmark({"summary", "--db", db}, nullptr);
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  EXPECT_NE(summary.out.find("This scan is partial"), std::string::npos) << summary.out;
  EXPECT_TRUE(std::regex_search(summary.out, told)) << summary.out;
  const auto scans = drossmark({"scans", "--json", "--db", db}, nullptr);
  ASSERT_EQ(scans.exit_code, 0) << scans.err;
  // The database is new in this test, so the first entry is the scan above.
  EXPECT_EQ(Json::parse(scans.out).at(0)["status"], "partial");
}

TEST_F(EndToEnd, TwoScansIntoOneDatabaseBothLand) {
  DROSSMARK_REQUIRE_MOTO(moto);
  moto->reset();
  // Each thread writes its own element, and both are read only after the join, so no lock is
  // needed.
  ProcessResult results[2];
  std::thread second([&] { results[1] = drossmark({"scan", "--region", "us-east-1", "--db", db}, moto); });
  results[0] = drossmark({"scan", "--region", "us-east-1", "--db", db}, moto);
  second.join();
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto scans = drossmark({"scans", "--json", "--db", db}, nullptr);
  ASSERT_EQ(scans.exit_code, 0) << scans.err;
  // Two entries show that neither process overwrote or dropped the other's scan while both used
  // the same file.
  EXPECT_EQ(Json::parse(scans.out).size(), 2u);
}

}  // namespace drossmark::testing
